// ldap_plugin.cpp - the plug-in configuration file and the registry of
// loaded plug-ins.
//
// The file is looked for in the directory VELORNLDAP_CONF names, then in
// the current directory, then in the library home's etc directory; a
// process with raised privileges (set-user-id and the like) looks only in
// the installed home, so neither its environment nor its working directory
// can choose the code it runs. A candidate is taken only when the system's
// trust rule for it holds (ldap_read_trusted_file); anything else is traced
// and passed over. The file is read once and kept; a failed read leaves
// nothing behind and is tried again later.
//
// Locks: the process-wide plug-in configuration lock, for the read flag,
// the configuration list and the registry, never across a plug-in's code:
// libraries are opened and initialisation functions called without it, so
// two threads may initialise one plug-in at once and the first to add it
// to the registry wins.
#include <atomic>

#include <stdint.h>
#include <string.h>

#include "common/alloc.h"
#include "common/lock.h"
#include "debug/ldapdbg.h"
#include "libzepstr/zepstr.h"
#include "plugin/plugin.h"
#include "registry/registry.h"
#include "transport/ldap_load.h"

namespace {

// Set only after g_conf has been stored, so that ldap_read_conf_file can return early without the
// lock once it reads true. The list itself is still walked under the lock.
std::atomic<bool> g_conf_read{false};
ldap_conf_entry *g_conf = nullptr;   // guarded by the plug-in configuration lock
ldap_gpt *g_registry = nullptr;      // likewise; in registration order

// ldap_query_plugin refuses once the registry holds this many entries, so the longest answer has
// 63 records and a closing NULL.
constexpr int kMaxQueryEntries = 64;

// Holds the configuration lock for a scope. Taking it can fail, so users test ok() before touching
// shared state, and the destructor releases only a lock that was really obtained.
class PluginLock {
public:
    PluginLock() noexcept : ok_(ldap_global_lock(LdapGlobalLock::PluginConfig) == 0) {}
    ~PluginLock() { if (ok_) ldap_global_unlock(LdapGlobalLock::PluginConfig); }
    PluginLock(const PluginLock &) = delete;
    PluginLock &operator=(const PluginLock &) = delete;
    bool ok() const noexcept { return ok_; }
private:
    bool ok_;
};

// Frees the five strings but not the structure, which may be embedded in a larger one. Zeroing it
// afterwards makes a second call harmless.
void free_info(plugin_info *pi) noexcept {
    free(pi->pi_type);
    free(pi->pi_name);
    free(pi->pi_library);
    free(pi->pi_init);
    free(pi->pi_args);
    memset(pi, 0, sizeof *pi);
}

// All or nothing: when one duplicate fails, the strings copied so far are freed and dst is left
// zeroed. A NULL field stays NULL and is no failure.
bool copy_info(const plugin_info *src, plugin_info *dst) noexcept {
    memset(dst, 0, sizeof *dst);
    // The two arrays pair up by index, so a field added to one must be added to the other at the
    // same place, and the loop bound raised.
    const char *from[] = {src->pi_type, src->pi_name, src->pi_library, src->pi_init, src->pi_args};
    char **to[] = {&dst->pi_type, &dst->pi_name, &dst->pi_library, &dst->pi_init, &dst->pi_args};
    for (size_t i = 0; i < 5; ++i) {
        if (!from[i]) continue;
        *to[i] = ldap_int_strdup(from[i]);
        if (!*to[i]) {
            free_info(dst);
            return false;
        }
    }
    return true;
}

// Where configuration fields end (the same class as ldap_isspace).
bool field_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// NULL matches nothing, not even another NULL, so a lookup with a missing type or name finds no
// entry.
bool equal(const char *a, const char *b) noexcept { return a && b && strcmp(a, b) == 0; }

// ---- lines ----------------------------------------------------------------

void free_entry(ldap_conf_entry *e) noexcept {
    // Also takes a half-built entry from parse_line: the block came zeroed, so strings not yet set
    // are NULL and free ignores them.
    if (!e) return;
    free(e->ce_line);
    free(e->ce_keyword);
    free_info(&e->ce_info);
    free(e);
}

struct Field {
    const char *p = nullptr;
    size_t n = 0;
};

// One line without its line end and without NUL octets: 0 with *out (a
// kept entry), 1 for a skipped line, LDAP_NO_MEMORY.
int parse_line(const char *line, size_t len, ldap_conf_entry **out) noexcept {
    *out = nullptr;
    // The comment sign counts only in the first column; after leading blanks it is read as the
    // start of an ordinary field.
    if (len == 0 || line[0] == '#') return 1;
    Field f[6];
    size_t i = 0;
    int nf = 0;
    while (nf < 5) {
        while (i < len && field_space(line[i])) ++i;
        if (i >= len) break;
        size_t start = i;
        while (i < len && !field_space(line[i])) ++i;
        f[nf++] = {line + start, i - start};
    }
    // Keyword, type, name and library are required. The initialisation function may be absent, and
    // its pointer then stays NULL.
    if (nf < 4) return 1;
    if (nf == 5) {
        // The argument text may hold blanks; it ends at a tab.
        while (i < len && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t start = i;
        while (i < len && line[i] != '\t') ++i;
        size_t end = i;
        while (end > start && field_space(line[end - 1])) --end;
        // Arguments made up only of blanks add no field, so pi_args stays NULL rather than
        // becoming an empty string.
        if (end > start) f[nf++] = {line + start, end - start};
    }
    auto *e = static_cast<ldap_conf_entry *>(ldap_int_calloc(1, sizeof(ldap_conf_entry)));
    if (!e) return LDAP_NO_MEMORY;
    // The targets stand in the order the fields are cut from the line, since f[k] is copied to
    // to[k].
    char **to[] = {&e->ce_keyword, &e->ce_info.pi_type, &e->ce_info.pi_name, &e->ce_info.pi_library,
                   &e->ce_info.pi_init, &e->ce_info.pi_args};
    e->ce_line = ldap_int_strndup(line, len);
    bool ok = e->ce_line != nullptr;
    // Stops at the first failed copy; free_entry then releases whatever had been set.
    for (int k = 0; ok && k < nf; ++k) {
        *to[k] = ldap_int_strndup(f[k].p, f[k].n);
        ok = *to[k] != nullptr;
    }
    if (!ok) {
        free_entry(e);
        return LDAP_NO_MEMORY;
    }
    *out = e;
    return 0;
}

// ---- locating and reading the file --------------------------------------------

int try_candidate(char *path, char **text, size_t *len) noexcept {
    if (!path) return LDAP_NO_MEMORY;
    int rc = ldap_read_trusted_file(path, LDAP_PLUGIN_CONF_SIZE_MAX, text, len);
    if (rc == 0) LDAP_TRACE(LDAP_DBG_CALLS, "ldap_locate_conf_file: using %s\n", path);
    free(path);
    return rc;
}

int locate_and_read(char **text, size_t *len) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_locate_conf_file() called\n");
    const bool secure = ldap_plugin_secure_probe && ldap_plugin_secure_probe() != 0;
    int rc;
    if (!secure) {
        char *dir = ldap_getenv(LDAP_PLUGIN_CONF_ENV);
        if (dir && *dir) {
            rc = try_candidate(ldap_path_join(dir, LDAP_PLUGIN_CONF_NAME), text, len);
            free(dir);
            if (rc != LDAP_PLUGIN_CONF_NOT_OPENED) return rc;
        } else {
            free(dir);
        }
        rc = try_candidate(ldap_int_strdup(LDAP_PLUGIN_CONF_NAME), text, len);
        if (rc != LDAP_PLUGIN_CONF_NOT_OPENED) return rc;
    }
    char *home = nullptr;
    if (secure) {
        home = ldap_int_strdup(VELORN_INSTALL_PREFIX);
        if (!home) return LDAP_NO_MEMORY;
    } else {
        rc = regGetLdapHome(&home);
        if (rc == LDAP_NO_MEMORY) return rc;
        if (rc != 0 || !home) {
            free(home);
            return LDAP_PLUGIN_CONF_NOT_OPENED;
        }
    }
    size_t n = strlen(home) + sizeof("/etc/") + sizeof(LDAP_PLUGIN_CONF_NAME);
    auto *path = static_cast<char *>(ldap_int_malloc(n));
    if (path && zep_snprintf(path, n, "%s%cetc%c%s", home, LDAP_PATH_SEP, LDAP_PATH_SEP, LDAP_PLUGIN_CONF_NAME) < 0) {
        free(path);
        path = nullptr;
    }
    free(home);
    return try_candidate(path, text, len);
}

// The caller must hold the plug-in configuration lock; taking it here would make
// ldap_register_plugin_direct lock twice.
const ldap_gpt *find_gpt_nolock(const char *type, const char *name) noexcept {
    for (const ldap_gpt *g = g_registry; g; g = g->gp_next)
        if (equal(g->gp_info.pi_type, type) && equal(g->gp_info.pi_name, name)) return g;
    return nullptr;
}

void free_gpt(ldap_gpt *g) noexcept {
    if (!g) return;
    free_info(&g->gp_info);
    free(g);
}

template <class Fn> Fn to_fn(void *p) noexcept { return reinterpret_cast<Fn>(p); }

} // namespace

int (*ldap_plugin_secure_probe)() = ldap_os_secure_process;

void ldap_conf_free(ldap_conf_entry *list) noexcept {
    while (list) {
        ldap_conf_entry *next = list->ce_next;
        free_entry(list);
        list = next;
    }
}

// Walks the text by length, so the last line needs no line end. Entries hold their own copies and
// the caller may free text afterwards.
int ldap_conf_parse(const char *text, size_t len, ldap_conf_entry **list) noexcept {
    if (!list) return LDAP_PARAM_ERROR;
    *list = nullptr;
    // No text with length zero is an empty configuration, while a length without text is a
    // caller's error.
    if (!text) return len ? LDAP_PARAM_ERROR : LDAP_SUCCESS;
    ldap_conf_entry *head = nullptr, *tail = nullptr;
    size_t pos = 0;
    int lineno = 0;
    while (pos < len) {
        ++lineno;
        const char *line = text + pos;
        const auto *nl = static_cast<const char *>(memchr(line, '\n', len - pos));
        size_t n = nl ? static_cast<size_t>(nl - line) : len - pos;
        // The position moves past the line before it is judged, so each continue below goes on
        // with the next line. For "ab\r\ncd" the first n is 3 and pos becomes 4; only then is the
        // carriage return trimmed, leaving n at 2.
        pos += n + (nl ? 1 : 0);
        if (n && line[n - 1] == '\r') --n;
        if (n > LDAP_PLUGIN_CONF_LINE_MAX) {
            // Cutting it would make an entry of its tail.
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_read_conf_file: line %d longer than %d octets dropped\n", lineno,
                       LDAP_PLUGIN_CONF_LINE_MAX);
            continue;
        }
        // The fields are kept as C strings, which a NUL inside the line would cut short.
        if (memchr(line, '\0', n)) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_read_conf_file: line %d holds a NUL, dropped\n", lineno);
            continue;
        }
        ldap_conf_entry *e = nullptr;
        int rc = parse_line(line, n, &e);
        if (rc == LDAP_NO_MEMORY) {
            ldap_conf_free(head);
            return LDAP_NO_MEMORY;
        }
        // Blank, comment and too-short lines come back without an entry and are no error.
        if (!e) continue;
        e->ce_prev = tail;
        (tail ? tail->ce_next : head) = e;
        tail = e;
    }
    *list = head;
    return LDAP_SUCCESS;
}

int ldap_read_conf_file() noexcept {
    // The acquire load pairs with the release store below, so callers after the first success skip
    // the lock.
    if (g_conf_read.load(std::memory_order_acquire)) return LDAP_SUCCESS;
    PluginLock lock;
    if (!lock.ok()) return LDAP_LOCK_ERROR;
    // Another thread may have finished the read while this one waited for the lock; reading again
    // would replace, and leak, its list.
    if (g_conf_read.load(std::memory_order_relaxed)) return LDAP_SUCCESS;
    char *text = nullptr;
    size_t len = 0;
    int rc = locate_and_read(&text, &len);
    if (rc == LDAP_SUCCESS) {
        ldap_conf_entry *list = nullptr;
        rc = ldap_conf_parse(text, len, &list);
        free(text);
        if (rc == LDAP_SUCCESS) {
            // The list goes in before the flag. On failure neither is touched, which is what lets
            // a later call try again.
            g_conf = list;
            g_conf_read.store(true, std::memory_order_release);
        }
    }
    if (rc != LDAP_SUCCESS) LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_read_conf_file: returning rc=%d\n", rc);
    return rc;
}

// A lock failure also gives NULL, so the caller cannot tell it from a missing entry. Where entries
// repeat, the earliest in the file wins.
const ldap_conf_entry *ldap_conf_entry_get(const char *keyword, const char *type, const char *name) noexcept {
    PluginLock lock;
    if (!lock.ok()) return nullptr;
    for (const ldap_conf_entry *e = g_conf; e; e = e->ce_next)
        if (equal(e->ce_keyword, keyword) && equal(e->ce_info.pi_type, type) && equal(e->ce_info.pi_name, name))
            return e;
    return nullptr;
}

// The pointer is used after the lock is gone. That holds because entries are only appended, and
// freed by nothing but ldap_plugin_reset_state.
const ldap_gpt *ldap_gpt_get(const char *type, const char *name) noexcept {
    PluginLock lock;
    if (!lock.ok()) return nullptr;
    return find_gpt_nolock(type, name);
}

bool ldap_plugin_registered(const char *type, const char *name) noexcept {
    return ldap_gpt_get(type, name) != nullptr;
}

int ldap_load_plugin(const char *library, void **handle) noexcept {
    if (!handle) return LDAP_PARAM_ERROR;
    *handle = nullptr;
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_load_plugin(): %s\n", library ? library : "NULL");
    if (!library || !*library) return LDAP_PLUGIN_NOT_LOADED;
    char *name = ldap_path_replace_ext(library, '.', LDAP_PLUGIN_LIB_EXT);
    if (!name) return LDAP_NO_MEMORY;
    int rc = ldapLoadLib(name, handle) == 0 ? LDAP_SUCCESS : LDAP_PLUGIN_NOT_LOADED;
    free(name);
    return rc;
}

// Runs in a fixed order: load the library, resolve and call its initialisation function with a
// fresh parameter block, then take the functions it left there into a registry entry. The result
// of reading the configuration file is ignored, since info already carries what is needed.
int ldap_register_plugin_direct(const plugin_info *info, int register_flag) noexcept {
    if (!info || !info->pi_type || !info->pi_name || !info->pi_library) return LDAP_PARAM_ERROR;
    (void)ldap_read_conf_file();
    // A plug-in not yet registered is added even when the caller did not ask for it. With the flag
    // 0 and an entry present, the library is still loaded and initialised, but the registry stays
    // as it is.
    if (!register_flag && !ldap_plugin_registered(info->pi_type, info->pi_name)) register_flag = 1;
    ldap_pblock *pb = ldap_pblock_new();
    if (!pb) return LDAP_NO_MEMORY;
    // Destroys the block on every return below. The type string stored in it is still the
    // caller's, and the block does not free it.
    struct BlockOwner {
        ldap_pblock *pb;
        ~BlockOwner() { ldap_pblock_destroy(pb); }
    } owner{pb};
    if (ldap_plugin_pblock_set(pb, LDAP_PLUGIN_TYPE, info->pi_type) != LDAP_SUCCESS) return LDAP_NO_MEMORY;
    // The entry's own library, whether or not it is registered yet: the
    // library opened last may belong to another plug-in.
    void *lib = nullptr;
    int rc = ldap_load_plugin(info->pi_library, &lib);
    if (rc != LDAP_SUCCESS) return rc;
    // An absent and an empty function name both select the default one.
    const char *init_name = info->pi_init && *info->pi_init ? info->pi_init : LDAP_PLUGIN_DEFAULT_INIT;
    auto init = to_fn<LDAP_PLUGIN_FN>(ldapGetSymAddress(lib, init_name));
    if (!init) return LDAP_PLUGIN_FUNCTION_NOT_RESOLVED;
    if (init(pb) != 0) return LDAP_PLUGIN_NOT_INITIALIZED;
    // Without registration the functions in the block are not needed, so a missing bind function
    // is no error here.
    if (!register_flag) return LDAP_SUCCESS;
    void *bind = nullptr, *closefn = nullptr;
    // The bind function is mandatory, and a key set to NULL counts as missing. The close function
    // is optional; closefn stays NULL when the plug-in sets none.
    if (ldap_plugin_pblock_get(pb, LDAP_PLUGIN_SASL_BIND_FN, &bind) != 0 || !bind) return LDAP_OPERATIONS_ERROR;
    (void)ldap_plugin_pblock_get(pb, LDAP_PLUGIN_CLOSE_FN, &closefn);
    auto *g = static_cast<ldap_gpt *>(ldap_int_calloc(1, sizeof(ldap_gpt)));
    if (!g) return LDAP_NO_MEMORY;
    // The entry outlives this call, so it needs its own strings. When copying fails copy_info has
    // already freed its part, and only the entry itself remains.
    if (!copy_info(info, &g->gp_info)) {
        free(g);
        return LDAP_NO_MEMORY;
    }
    g->gp_bind = to_fn<LDAP_PLUGIN_FN>(bind);
    g->gp_init = init;
    g->gp_close = to_fn<LDAP_PLUGIN_FN>(closefn);
    // Taken only now, after the plug-in's code has run and everything that can fail for memory is
    // done.
    PluginLock lock;
    if (!lock.ok()) {
        free_gpt(g);
        return LDAP_LOCK_ERROR;
    }
    // Looked up again because another thread may have added the plug-in while this one was
    // initialising it. The existing entry stays and the new one is dropped; the call still
    // succeeds, as the plug-in is registered either way.
    if (find_gpt_nolock(info->pi_type, info->pi_name)) {
        free_gpt(g);
        return LDAP_SUCCESS;
    }
    // Following the address of each link appends to an empty and a filled list alike. The new
    // entry's own link is NULL from the zeroed allocation.
    ldap_gpt **end = &g_registry;
    while (*end) end = &(*end)->gp_next;
    *end = g;
    return LDAP_SUCCESS;
}

extern "C" int ldap_register_plugin(plugin_info *info) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_register_plugin: plugin_info(%p)\n", static_cast<void *>(info));
    int rc = ldap_register_plugin_direct(info, 1);
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_register_plugin: returing rc=%d\n", rc);
    return rc;
}

namespace {

// Stops at the first NULL, so it also frees an array that ldap_query_plugin had only partly
// filled.
void free_query_array(plugin_info **arr) noexcept {
    if (!arr) return;
    for (size_t i = 0; arr[i]; ++i) {
        free_info(arr[i]);
        free(arr[i]);
    }
    free(arr);
}

} // namespace

// Hands out a deep copy of the registry's descriptions, made under one hold of the lock so that
// count and contents agree. The caller releases it with ldap_free_query_plugin. An empty registry
// is a success with *infop NULL.
extern "C" int ldap_query_plugin(plugin_info ***infop) noexcept {
    if (!infop) return LDAP_PARAM_ERROR;
    *infop = nullptr;
    PluginLock lock;
    if (!lock.ok()) return LDAP_LOCK_ERROR;
    size_t count = 0;
    for (const ldap_gpt *g = g_registry; g; g = g->gp_next) ++count;
    if (count == 0) return LDAP_SUCCESS;
    if (count >= kMaxQueryEntries) return LDAP_PARAM_ERROR;
    // The extra zeroed slot is the NULL that ends the array.
    auto **arr = static_cast<plugin_info **>(ldap_int_calloc(count + 1, sizeof(plugin_info *)));
    if (!arr) return LDAP_NO_MEMORY;
    size_t i = 0;
    for (const ldap_gpt *g = g_registry; g; g = g->gp_next, ++i) {
        auto *rec = static_cast<plugin_info *>(ldap_int_calloc(1, sizeof(plugin_info)));
        // rec is not in the array yet, so it is freed separately; its strings are already gone if
        // copy_info failed.
        if (!rec || !copy_info(&g->gp_info, rec)) {
            free(rec);
            free_query_array(arr);
            return LDAP_NO_MEMORY;
        }
        arr[i] = rec;
    }
    *infop = arr;
    return LDAP_SUCCESS;
}

// Clearing *infop afterwards makes a repeated call with the same variable harmless.
extern "C" int ldap_free_query_plugin(plugin_info ***infop) noexcept {
    if (!infop) return LDAP_PARAM_ERROR;
    PluginLock lock;
    free_query_array(*infop);
    *infop = nullptr;
    return LDAP_SUCCESS;
}

// Every pointer obtained earlier from ldap_conf_entry_get or ldap_gpt_get dangles after this. With
// the flag cleared, the next ldap_read_conf_file searches for the file again.
void ldap_plugin_reset_state() noexcept {
    PluginLock lock;
    ldap_conf_free(g_conf);
    g_conf = nullptr;
    g_conf_read.store(false, std::memory_order_release);
    while (g_registry) {
        ldap_gpt *next = g_registry->gp_next;
        free_gpt(g_registry);
        g_registry = next;
    }
}
