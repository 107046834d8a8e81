/*
 * registry.cpp - the settings store that stands in for the system
 * registry, and the library's home directory.
 *
 * The store is read whole into memory on every query: it is small, read
 * rarely (home directory, library paths), and a fresh read picks up edits
 * without a reload step. No locks: readers share nothing, and writers
 * replace the file by rename, so a reader sees the old or the new store.
 */
#include "registry/registry.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "common/alloc.h"
#include "common/cursor.h"
#include "debug/ldapdbg.h"
#include "ldap.h"

#ifndef VELORN_INSTALL_PREFIX
#define VELORN_INSTALL_PREFIX "/usr/local"
#endif

namespace {

using sv = std::string_view;
using velorn::Cursor;

// Larger stores are not settings files.
constexpr size_t kMaxStore = 1024 * 1024;

sv trim(sv s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool same(sv a, const char *b) {
    size_t n = strlen(b);
    return a.size() == n && strncasecmp(a.data(), b, n) == 0;
}

// One line of the store.
enum class LineKind { Blank, Section, Value, Bad };

struct Line {
    LineKind kind;
    sv text;   // the whole line, without its newline
    sv key;    // Section
    sv name;   // Value
    sv value;  // Value, quotes removed
};

Line classify(sv raw) {
    Line l{LineKind::Blank, raw, {}, {}, {}};
    Cursor c(trim(raw));
    if (c.at_end() || c.peek() == '#' || c.peek() == ';') return l;
    l.kind = LineKind::Bad;
    if (c.expect('[')) {
        // The last "]" closes the key: one inside it belongs to the path.
        sv body = c.rest();
        if (body.size() < 2 || body.back() != ']') return l;
        l.key = trim(body.substr(0, body.size() - 1));
        if (!l.key.empty()) l.kind = LineKind::Section;
        return l;
    }
    l.name = trim(c.take_while([](char ch) { return ch != '='; }));
    if (!c.expect('=')) return l;
    l.value = trim(c.rest());
    if (l.value.size() >= 2 && l.value.front() == '"' && l.value.back() == '"')
        l.value = l.value.substr(1, l.value.size() - 2);
    if (!l.name.empty()) l.kind = LineKind::Value;
    return l;
}

// Calls f(line, in_key) for every line; false when the store is malformed
// (a NUL byte, a bad line, or a value before any key).
template <class F> bool walk(sv text, const char *key, F &&f) {
    if (text.find('\0') != sv::npos) return false;
    bool have_section = false, in_key = false;
    Cursor c(text);
    while (!c.at_end()) {
        sv raw = c.take_while([](char ch) { return ch != '\n'; });
        c.expect('\n');
        Line l = classify(raw);
        if (l.kind == LineKind::Bad) return false;
        if (l.kind == LineKind::Section) {
            have_section = true;
            in_key = key && same(l.key, key);
        } else if (l.kind == LineKind::Value && !have_section) {
            return false;
        }
        f(l, in_key);
    }
    return true;
}

#ifndef _WIN32
// Reads the store named by the environment into a malloc'd buffer.
int read_store(char **text, size_t *len) {
    *text = nullptr;
    *len = 0;
    ldap_unique<char> path(ldap_getenv(VELORN_REGISTRY_ENV));
    if (!path || !*path) return LDAP_REG_FILE_NOT_FOUND;
    int fd = open(path.get(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        LDAP_TRACE(LDAP_DBG_ERRORS, "read_store: cannot open %s, errno %d\n", path.get(), e);
        return e == ENOENT || e == ENOTDIR ? LDAP_REG_FILE_NOT_FOUND : LDAP_REG_CANNOT_OPEN;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<unsigned long long>(st.st_size) > kMaxStore) {
        close(fd);
        return LDAP_REG_CANNOT_OPEN;
    }
    size_t cap = static_cast<size_t>(st.st_size) + 1;
    char *buf = static_cast<char *>(ldap_int_malloc(cap));
    if (!buf) {
        close(fd);
        return LDAP_NO_MEMORY;
    }
    size_t got = 0;
    for (;;) {
        if (got == cap) {
            // The file grew while we read it; take what fits in the limit.
            if (cap > kMaxStore) {
                free(buf);
                close(fd);
                return LDAP_REG_CANNOT_OPEN;
            }
            char *nb = static_cast<char *>(ldap_int_realloc(buf, cap * 2));
            if (!nb) {
                free(buf);
                close(fd);
                return LDAP_NO_MEMORY;
            }
            buf = nb;
            cap *= 2;
        }
        ssize_t n = read(fd, buf + got, cap - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            free(buf);
            close(fd);
            return LDAP_REG_CANNOT_OPEN;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    *text = buf;
    *len = got;
    return 0;
}

#endif
} // namespace

int ldap_reg_parse_value(const char *text, size_t len, const char *key, const char *name,
                         char **value) noexcept {
    if (!key || !name || !value || (!text && len)) return LDAP_PARAM_ERROR;
    *value = nullptr;
    bool key_seen = false;
    sv found;
    bool have = false;
    bool ok = walk(sv(text ? text : "", len), key, [&](const Line &l, bool in_key) {
        if (l.kind == LineKind::Section && in_key) key_seen = true;
        if (l.kind == LineKind::Value && in_key && same(l.name, name)) {
            found = l.value;  // the last line wins
            have = true;
        }
    });
    if (!ok) return LDAP_REG_CANNOT_OPEN;
    if (!key_seen) return LDAP_REG_FILE_NOT_FOUND;
    if (!have) return LDAP_REG_ENTRY_NOT_FOUND;
    *value = ldap_int_strndup(found.data(), found.size());
    return *value ? 0 : LDAP_NO_MEMORY;
}

#ifndef _WIN32
// The Linux form: the text file that VELORNLDAP_REGISTRY names. The Windows
// form of these three is the system registry (registry_win.cpp).
int ldap_reg_get_value(const char *key, const char *name, char **value) noexcept {
    if (!key || !name || !value) return LDAP_PARAM_ERROR;
    *value = nullptr;
    char *text = nullptr;
    size_t len = 0;
    int rc = read_store(&text, &len);
    if (rc != 0) return rc;
    ldap_unique<char> hold(text);
    return ldap_reg_parse_value(text, len, key, name, value);
}

namespace {

// A growing malloc'd text for rewriting the store.
struct Text {
    char *p = nullptr;
    size_t len = 0, cap = 0;
    bool ok = true;
    ~Text() { free(p); }
    void add(sv s) {
        if (!ok) return;
        if (len + s.size() + 1 > cap) {
            size_t nc = cap ? cap : 256;
            while (nc < len + s.size() + 1) nc *= 2;
            char *np = static_cast<char *>(ldap_int_realloc(p, nc));
            if (!np) {
                ok = false;
                return;
            }
            p = np;
            cap = nc;
        }
        memcpy(p + len, s.data(), s.size());
        len += s.size();
        p[len] = '\0';
    }
};

bool has_any(sv s, const char *bad) { return s.find_first_of(bad) != sv::npos; }

void add_value_line(Text &t, const char *name, const char *value) {
    t.add(name);
    t.add(" = ");
    sv v(value);
    // Quotes keep blanks at the ends, and a value that is itself quoted.
    bool quote = !v.empty() && (v.front() == ' ' || v.front() == '\t' || v.back() == ' ' ||
                                v.back() == '\t' || (v.front() == '"' && v.back() == '"'));
    if (quote) t.add("\"");
    t.add(v);
    if (quote) t.add("\"");
    t.add("\n");
}

// Writes the store through a temporary file beside it and a rename.
int write_store(const char *path, const Text &t) {
    size_t n = strlen(path);
    char *tmp = static_cast<char *>(ldap_int_malloc(n + 8));
    if (!tmp) return LDAP_NO_MEMORY;
    ldap_unique<char> hold(tmp);
    memcpy(tmp, path, n);
    memcpy(tmp + n, ".XXXXXX", 8);
    int fd = mkstemp(tmp);
    if (fd < 0) return LDAP_REG_CANNOT_OPEN;
    size_t off = 0;
    while (off < t.len) {
        ssize_t w = write(fd, t.p + off, t.len - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        off += static_cast<size_t>(w);
    }
    bool ok = off == t.len && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp, path) != 0) {
        unlink(tmp);
        return LDAP_REG_CANNOT_OPEN;
    }
    return 0;
}

// Rewrites the store with `name` under `key` set to `value`, or removed
// when value is NULL.
int update(const char *key, const char *name, const char *value) {
    if (!key || !name || !*key || !*name || has_any(key, "\n\r]") ||
        has_any(name, "\n\r=") || strchr("[#; \t", name[0]) ||
        sv(name).back() == ' ' || sv(name).back() == '\t' || sv(key).front() == ' ' ||
        sv(key).back() == ' ' || (value && has_any(value, "\n\r")))
        return LDAP_PARAM_ERROR;
    ldap_unique<char> path(ldap_getenv(VELORN_REGISTRY_ENV));
    if (!path || !*path) return LDAP_REG_FILE_NOT_FOUND;
    char *old = nullptr;
    size_t oldlen = 0;
    int rc = read_store(&old, &oldlen);
    ldap_unique<char> hold(old);
    if (rc == LDAP_REG_FILE_NOT_FOUND && value) rc = 0;  // a new store
    if (rc != 0) return rc;

    Text t;
    bool done = false, key_seen = false, found = false, pending = false;
    bool ok = walk(sv(old ? old : "", oldlen), key, [&](const Line &l, bool in_key) {
        // Leaving the key without having set the value: add it at its end.
        if (l.kind == LineKind::Section && pending && !done && value) {
            add_value_line(t, name, value);
            done = true;
        }
        if (l.kind == LineKind::Section) pending = in_key;
        if (in_key) key_seen = true;
        if (l.kind == LineKind::Value && in_key && same(l.name, name)) {
            found = true;
            if (value && !done) add_value_line(t, name, value);
            done = done || value;
            return;  // every other line of that value goes
        }
        t.add(l.text);
        t.add("\n");
    });
    if (!ok) return LDAP_REG_CANNOT_OPEN;
    if (!value && !found) return key_seen ? LDAP_REG_ENTRY_NOT_FOUND : LDAP_REG_FILE_NOT_FOUND;
    if (value && !done) {
        if (!pending) {
            t.add("[");
            t.add(key);
            t.add("]\n");
        }
        add_value_line(t, name, value);
    }
    if (!t.ok) return LDAP_NO_MEMORY;
    return write_store(path.get(), t);
}

} // namespace

int ldap_reg_set_value(const char *key, const char *name, const char *value) noexcept {
    if (!value) return LDAP_PARAM_ERROR;
    return update(key, name, value);
}

int ldap_reg_delete_value(const char *key, const char *name) noexcept {
    return update(key, name, nullptr);
}

#endif

int regGetLdapHome(char **home) noexcept {
    if (!home) return LDAP_PARAM_ERROR;
    *home = nullptr;
    char *env = ldap_getenv(VELORN_HOME_ENV);
    if (env && *env) {
        // The trace library's copy comes from its own allocator; hand out
        // ours so that every failure path of the caller stays testable.
        *home = ldap_int_strdup(env);
        free(env);
        return *home ? 0 : LDAP_NO_MEMORY;
    }
    free(env);
    char *value = nullptr;
    int rc = ldap_reg_get_value(VELORN_REG_HOME_KEY, VELORN_REG_HOME_VALUE, &value);
    if (rc == 0 && *value) {
        *home = value;
        return 0;
    }
    free(value);
    if (rc == LDAP_NO_MEMORY || rc == LDAP_REG_CANNOT_OPEN) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "regGetLdapHome: settings store unusable, rc=%d\n", rc);
        return rc;
    }
    // Nothing configured: the library lives where it was installed.
    *home = ldap_int_strdup(VELORN_INSTALL_PREFIX);
    return *home ? 0 : LDAP_NO_MEMORY;
}
