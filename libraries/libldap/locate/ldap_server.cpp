// ldap_server.cpp - the server list: ldap_server_locate and its search over
// name pairs, name servers and domains, the cache file (reading, lookup,
// saving), the suffix filter, the ordering by priority and weighted
// choice, auto_server_locate and the stored orvalis domain.
//
// The weighted choice has its own generator, seeded per priority group
// with the time in seconds: the C library's rand would change the
// application's sequence and is not safe across threads.
//
// No locks: each call works on its own state; the cache file is replaced
// by a rename, so a reader sees the old file or the new one.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <winsock2.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <string_view>

#include "common/alloc.h"
#include "debug/ldapdbg.h"
#include "ldap.h"
#include "locate/locate.h"
#include "registry/registry.h"

namespace {

using std::string_view;

constexpr size_t kLineBuffer = 1024;
// A cache file larger than this is not a list of servers.
constexpr size_t kMaxCacheFile = 16u << 20;

// A fixed ASCII set, so the split of a line does not change with the locale; isspace would also be
// undefined for a negative char, which a byte above 127 can be.
bool space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// splitmix64: small, well mixed even for consecutive seeds, and private.
struct WeightRng {
    uint64_t s;
    explicit WeightRng(time_t seed) noexcept : s(static_cast<uint64_t>(seed)) {}
    // Advances the state by a constant, then scrambles a copy of it. The caller divides by 32767,
    // so both 0.0 and 1.0 can come out.
    int draw() noexcept {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        return static_cast<int>(z >> 49);   // 0 to 32767
    }
};

// Puts e behind *tail and makes it the new tail; an empty list must have both pointers null. The
// old links of e are overwritten, so e must already be out of any other list.
void append(server_info **head, server_info **tail, server_info *e) noexcept {
    e->next = nullptr;
    e->prev = *tail;
    if (*tail) (*tail)->next = e;
    else *head = e;
    *tail = e;
}

// Takes e out of the list without freeing it. No tail pointer is updated here, so a caller that
// keeps one must not remove the last entry this way and then append.
void unlink(server_info **head, server_info *e) noexcept {
    if (e->prev) e->prev->next = e->next;
    else *head = e->next;
    if (e->next) e->next->prev = e->prev;
    // Cleared links mean that a loop which unlinks as it goes has to save the next pointer
    // beforehand, as ldapdns_collect does.
    e->prev = e->next = nullptr;
}

// Deep copy with null links. The numbers come over with the struct assignment, and each of the six
// strings is duplicated on its own; a null string stays null. Returns null when memory runs out.
server_info *copy_entry(const server_info *src) noexcept {
    server_info *e = static_cast<server_info *>(ldap_int_calloc(1, sizeof *e));
    if (!e) return nullptr;
    *e = *src;
    e->prev = e->next = nullptr;
    // The assignment above made these point at the strings of src. They must be null before the
    // first duplication, or the cleanup after a failed one would free memory that src still owns.
    e->host = e->suffix = e->service = e->domain = e->vendor = e->info = nullptr;
    const char *from[6] = {src->host, src->suffix, src->service, src->domain, src->vendor, src->info};
    char **to[6] = {&e->host, &e->suffix, &e->service, &e->domain, &e->vendor, &e->info};
    for (int i = 0; i < 6; ++i) {
        if (from[i] && !(*to[i] = ldap_int_strdup(from[i]))) {
            ldapdns_free_entry(e);
            return nullptr;
        }
    }
    return e;
}

// ---- cache file: reading ---------------------------------------------------

// A run of decimal digits of at most max; false for anything else.
bool read_number(string_view tok, unsigned long max, unsigned long *out) noexcept {
    // An empty token is no number, and a sign or any other non-digit fails too. The limit is
    // checked after each digit: with max 65535, "70000" passes as 7000 and fails on its last
    // digit. *out is written on success alone.
    if (tok.empty()) return false;
    unsigned long v = 0;
    for (char c : tok) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
        if (v > max) return false;
    }
    *out = v;
    return true;
}

// Cuts the next word off the front of *line and returns it as a view into the same text, so it
// lives no longer than that text. An empty result means that just white space, or nothing, was
// left.
string_view next_word(string_view *line) noexcept {
    while (!line->empty() && space(line->front())) line->remove_prefix(1);
    size_t k = 0;
    while (k < line->size() && !space((*line)[k])) ++k;
    string_view w = line->substr(0, k);
    line->remove_prefix(k);
    return w;
}

// A quoted field at the start of *line (after white space). 0 with *out
// (NULL for an empty field), 1 for a malformed field, or LDAP_NO_MEMORY.
int read_quoted(string_view *line, char **out) noexcept {
    *out = nullptr;
    string_view s = *line;
    if (s.empty() || s.front() != '"') return 1;
    // i walks the raw text and n counts the characters it stands for. For "a\"b" the scan ends
    // with i at the closing quote, index 5, and n = 3.
    size_t i = 1, n = 0;
    // First pass: find the end and the unescaped length.
    for (;; ++n) {
        // The line ended before a closing quote.
        if (i >= s.size()) return 1;
        if (s[i] == '"') break;
        // A backslash escapes a quote or another backslash; before any other character it is kept
        // as an ordinary character. The copying pass below must use the same test, or it would
        // write a different number of bytes than n allows for.
        if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) i += 2;
        else i += 1;
    }
    size_t end = i;
    // The closing quote has to be followed by white space or the end of the line, so two fields
    // that touch, as in "a""b", are malformed.
    if (end + 1 < s.size() && !space(s[end + 1])) return 1;
    if (n > 0) {
        char *v = static_cast<char *>(ldap_int_malloc(n + 1));
        if (!v) return LDAP_NO_MEMORY;
        size_t k = 0;
        for (i = 1; i < end;) {
            if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
                v[k++] = s[i + 1];
                i += 2;
            } else {
                v[k++] = s[i++];
            }
        }
        v[k] = '\0';
        *out = v;
    }
    // *line moves on only after success; a failed call leaves it where it was.
    line->remove_prefix(end + 1);
    return 0;
}

// One server line. 0 with *out, 1 for an invalid line, or LDAP_NO_MEMORY.
int read_server_line(string_view line, server_info **out) noexcept {
    // The words are declared in the order of the file, and each call consumes one from the line.
    // Every exit after the allocation below must either free e or hand it to *out.
    string_view service = next_word(&line), domain = next_word(&line), host = next_word(&line);
    if (service.empty() || domain.empty() || host.empty()) return 1;
    server_info *e = static_cast<server_info *>(ldap_int_calloc(1, sizeof *e));
    if (!e) return LDAP_NO_MEMORY;
    // The port for a line that stops before its third number. The other numbers stay 0 and the
    // quoted fields null from the calloc.
    e->port = LDAP_PORT;
    if (ldapdns_dup_view(service, &e->service) || ldapdns_dup_view(domain, &e->domain) || ldapdns_dup_view(host, &e->host)) {
        ldapdns_free_entry(e);
        return LDAP_NO_MEMORY;
    }
    // Numbers above their member's range are refused, not wrapped.
    const unsigned long max[5] = {65535, 65535, 65535, INT_MAX, INT_MAX};
    unsigned long v[5];
    int nums = 0;
    // Reads up to five numbers and stops early at the end of the line or at a quoted field. In
    // "ldap example.com h1 0 10 636" nums ends as 3: priority 0, weight 10, port 636.
    for (; nums < 5; ++nums) {
        string_view save = line;
        string_view tok = next_word(&line);
        if (tok.empty()) break;
        if (tok.front() == '"') {
            // The token is put back whole, because next_word splits at blanks and a quoted field
            // may contain them.
            line = save;
            break;
        }
        if (!read_number(tok, max[nums], &v[nums])) {
            ldapdns_free_entry(e);
            return 1;
        }
    }
    // Only the first nums elements of v have been set; the tests keep the rest from being read.
    if (nums > 0) e->priority = static_cast<unsigned short>(v[0]);
    if (nums > 1) e->weight = static_cast<unsigned short>(v[1]);
    if (nums > 2) e->port = static_cast<unsigned short>(v[2]);
    if (nums > 3) e->replica = static_cast<int>(v[3]);
    if (nums > 4) e->sec_flag = static_cast<int>(v[4]);
    char **quoted[3] = {&e->suffix, &e->vendor, &e->info};
    for (int q = 0; q < 3; ++q) {
        while (!line.empty() && space(line.front())) line.remove_prefix(1);
        // The quoted fields are optional from the right: suffix may stand alone, but info needs
        // suffix and vendor before it, if only as empty quotes.
        if (line.empty()) break;
        // A quoted field may only follow all five numbers.
        int rc = nums == 5 ? read_quoted(&line, quoted[q]) : 1;
        if (rc != 0) {
            ldapdns_free_entry(e);
            return rc;
        }
    }
    while (!line.empty() && space(line.front())) line.remove_prefix(1);
    // Anything after the third quoted field makes the line invalid.
    if (!line.empty()) {
        ldapdns_free_entry(e);
        return 1;
    }
    *out = e;
    return 0;
}

// ---- cache file: writing ---------------------------------------------------

struct TextBuf {
    // Growing text, kept terminated after each add. There is no destructor: ldapdns_format_cache
    // either frees p or hands it to its caller.
    char *p = nullptr;
    size_t len = 0, cap = 0;
    // Once set, later adds do nothing, so a long run of adds needs just one check at the end.
    // After a failed realloc p is still the old block and still has to be freed.
    bool failed = false;

    void add(const char *s, size_t n) noexcept {
        if (failed) return;
        // The extra 1 is room for the terminator. Capacity starts at 1024 and doubles until the
        // text fits: with len 1000 and n 100 it goes to 2048.
        if (len + n + 1 > cap) {
            size_t c = cap ? cap : 1024;
            while (c < len + n + 1) c *= 2;
            char *q = static_cast<char *>(ldap_int_realloc(p, c));
            if (!q) {
                failed = true;
                return;
            }
            p = q;
            cap = c;
        }
        memcpy(p + len, s, n);
        len += n;
        p[len] = '\0';
    }
    void add(const char *s) noexcept { add(s, strlen(s)); }
    // Writes a blank and the quoted text, with a backslash before each quote or backslash, which
    // is what read_quoted undoes. Null is written as "" and is read back as null. quoted_length
    // must be changed together with this.
    void quoted(const char *s) noexcept {
        add(" \"", 2);
        for (const char *c = s ? s : ""; *c; ++c) {
            if (*c == '"' || *c == '\\') add("\\", 1);
            add(c, 1);
        }
        add("\"", 1);
    }
};

// Length of a quoted field as TextBuf::quoted writes it, with its blank.
size_t quoted_length(const char *s) noexcept {
    // The 3 is the leading blank and the two quotes. For a"b the sum is 3 + 1 + 2 + 1 = 7.
    size_t n = 3;
    for (const char *c = s ? s : ""; *c; ++c) n += (*c == '"' || *c == '\\') ? 2 : 1;
    return n;
}

// Each of these lines starts with #, which the parser skips. The expiry number has to come right
// after them, since the first line that is neither blank nor a comment is read as the expiry.
const char *const kCacheHeader[] = {
    "# LDAP configuration file.\n",
    "# The following line hold the files expiration time, which is\n",
    "# a UNIX time_t value (time in seconds since January 1, 1970\n",
    "# UTC). A value of 0 indicates that the file will not expire.\n",
};
const char *const kCacheLegend[] = {
    "# Each of the following lines in this file represents a known\n",
    "# LDAP server. The lines have the following format:\n",
    "#\tservice domain host priority weight port replica sec_flag \"suffix\" \"vendor\" \"info\"\n",
    "# where:\n",
    "#\tservice = service_key[.orvalis_domain]\n",
    "# Only service, domain and host are required\n",
};

// The file operations of the cache: POSIX calls on Linux, the C run-time's
// and the system's on Windows, where a rename does not replace a file and
// the path separator may also be a backslash.
#ifdef _WIN32
bool path_separator(char c) noexcept { return c == '/' || c == '\\'; }
int make_dir(const char *p) noexcept { return _mkdir(p); }
int open_for_reading(const char *p) noexcept { return _open(p, _O_RDONLY | _O_BINARY | _O_NOINHERIT); }
// Fills in the template in place, so the caller learns the real name from tmpl. Finding a free
// name and creating the file are two steps; _O_EXCL makes the second fail if another process took
// the name in between.
int make_temporary(char *tmpl) noexcept {
    if (_mktemp_s(tmpl, strlen(tmpl) + 1) != 0) return -1;
    return _open(tmpl, _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}
int make_readable(int) noexcept { return 0; }   // the directory's access rules apply
int sync_file(int fd) noexcept { return _commit(fd); }
int replace_file(const char *from, const char *to) noexcept {
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    // MoveFileEx reports through GetLastError, but the caller reads errno, so a value is set for
    // it.
    errno = EACCES;
    return -1;
}
#else
bool path_separator(char c) noexcept { return c == '/'; }
int make_dir(const char *p) noexcept { return mkdir(p, 0755); }
int open_for_reading(const char *p) noexcept { return open(p, O_RDONLY | O_CLOEXEC); }
int make_temporary(char *tmpl) noexcept { return mkostemp(tmpl, O_CLOEXEC); }
// mkostemp creates the file with mode 0600; without this, other users could not read the cache
// after the rename.
int make_readable(int fd) noexcept { return fchmod(fd, 0644); }
int sync_file(int fd) noexcept { return fsync(fd); }
int replace_file(const char *from, const char *to) noexcept { return rename(from, to); }
#endif

// Creates every missing directory above the file of path.
int make_parents(const char *path) noexcept {
    // Works on a copy because the path is cut at each separator in turn: for /a/b/f it makes /a,
    // then /a/b. The last part has no separator behind it and is never made.
    char *copy = ldap_int_strdup(path);
    if (!copy) return LDAP_NO_MEMORY;
    int rc = LDAP_SUCCESS;
    // Starting at the second character skips a leading separator, which would otherwise leave an
    // empty name to create.
    for (char *p = copy + 1; *p; ++p) {
        if (!path_separator(*p)) continue;
        char sep = *p;
        *p = '\0';
        // "C:" is a drive, not a directory to make.
        bool drive = p == copy + 2 && copy[1] == ':';
        // A directory that already exists is the normal case and no error.
        if (!drive && make_dir(copy) != 0 && errno != EEXIST) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: Error creating configuration file path %s: rc = %d", copy, errno);
            rc = LDAP_LOCAL_ERROR;
            break;
        }
        *p = sep;
    }
    free(copy);
    return rc;
}

// Returns 0 or an errno value, not -1, so that the caller can store the result directly.
int write_all(int fd, const char *p, size_t n) noexcept {
    while (n > 0) {
        long w = write(fd, p, static_cast<unsigned>(n));
        if (w < 0 && errno == EINTR) continue;
        // A write that takes nothing sets no errno; EIO stands in for it, which also keeps the
        // loop from spinning.
        if (w <= 0) return w < 0 ? errno : EIO;
        // write may accept fewer bytes than asked for, so the loop goes on with the rest.
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

// ---- the search ------------------------------------------------------------

int set_query_name(ldapdns_state *st) noexcept {
    // Builds service.protocol.domain; the first snprintf only measures. All three members must be
    // set before the call: try_pair sets the first two and ldapdns_locate_all the third.
    int n = snprintf(nullptr, 0, "%s.%s.%s", st->service, st->protocol, st->domain);
    char *q = n < 0 ? nullptr : static_cast<char *>(ldap_int_malloc(static_cast<size_t>(n) + 1));
    if (!q) return LDAP_NO_MEMORY;
    snprintf(q, static_cast<size_t>(n) + 1, "%s.%s.%s", st->service, st->protocol, st->domain);
    // The old name goes only once the new one exists, so a failed allocation leaves the state
    // unchanged.
    free(st->query_name);
    st->query_name = q;
    return LDAP_SUCCESS;
}

// Sets the service to key.qualifier, such as ldap.sales, or to the bare key when the qualifier is
// null or empty. The cache lookup compares this same string with the service word of each line.
int set_service(ldapdns_state *st, const char *key, const char *qualifier) noexcept {
    char *s;
    if (qualifier && *qualifier) {
        size_t a = strlen(key), b = strlen(qualifier);
        s = static_cast<char *>(ldap_int_malloc(a + b + 2));
        if (s) {
            memcpy(s, key, a);
            s[a] = '.';
            // Copying b + 1 bytes brings the terminator along.
            memcpy(s + a + 1, qualifier, b + 1);
        }
    } else {
        s = ldap_int_strdup(key);
    }
    if (!s) return LDAP_NO_MEMORY;
    free(st->service);
    st->service = s;
    return LDAP_SUCCESS;
}

// One name pair: qualified by the request's orvalis domain, or by the
// default one D and then, when that finds nothing, by nothing.
int try_pair(ldapdns_state *st, const char *key, const char *label, const char *orvalis,
             const char *def) noexcept {
    // Borrowed, not copied: label must stay valid for as long as the state uses it.
    st->protocol = label;
    // An empty but non-null orvalis counts as given: the bare key is searched, and neither the
    // default nor a second attempt is used.
    const char *q = orvalis ? orvalis : def;
    int rc = set_service(st, key, q);
    if (rc != LDAP_SUCCESS) return rc;
    rc = ldapdns_locate_all(st);
    // Lack of memory and local errors end the search, since another name would not cure them.
    // Other failures lead to the unqualified attempt, provided that the first one used the default
    // domain.
    if (rc != LDAP_SUCCESS && rc != LDAP_NO_MEMORY && rc != LDAP_LOCAL_ERROR && !orvalis && def) {
        if ((rc = set_service(st, key, nullptr)) != LDAP_SUCCESS) return rc;
        rc = ldapdns_locate_all(st);
    }
    return rc;
}

} // namespace

#ifndef _WIN32
// The logon domain of the current user: there is none on this system.
char *ldapdns_logon_domain() noexcept { return nullptr; }
#endif

// ---- entries and lists -------------------------------------------------------

int ldapdns_dup_view(std::string_view v, char **out) noexcept {
    // A view has no terminator of its own, so the length is copied and the zero added here. *out
    // is left alone on failure.
    char *s = static_cast<char *>(ldap_int_malloc(v.size() + 1));
    if (!s) return LDAP_NO_MEMORY;
    memcpy(s, v.data(), v.size());
    s[v.size()] = '\0';
    *out = s;
    return LDAP_SUCCESS;
}

// Makes an unlinked entry whose service and domain are never null: null arguments become empty
// strings, so both can be passed to strcasecmp. Everything else starts as zero or null.
server_info *ldapdns_new_entry(const char *service, const char *domain) noexcept {
    server_info *e = static_cast<server_info *>(ldap_int_calloc(1, sizeof *e));
    if (!e) return nullptr;
    e->service = ldap_int_strdup(service ? service : "");
    e->domain = ldap_int_strdup(domain ? domain : "");
    if (!e->service || !e->domain) {
        ldapdns_free_entry(e);
        return nullptr;
    }
    return e;
}

// Frees the entry and its six strings, which must therefore be heap blocks of its own. Neighbours
// in a list are not touched, so a linked entry has to be unlinked first.
void ldapdns_free_entry(server_info *e) noexcept {
    if (!e) return;
    free(e->host);
    free(e->suffix);
    free(e->service);
    free(e->domain);
    free(e->vendor);
    free(e->info);
    free(e);
}

void ldapdns_free_list(server_info *list) noexcept {
    while (list) {
        server_info *next = list->next;
        ldapdns_free_entry(list);
        list = next;
    }
}

// Keeps the list in ascending priority. The <= places e behind entries of equal priority, so they
// keep their order of arrival, and equal priorities end up side by side, which
// ldapdns_load_balance depends on.
void ldapdns_insert_by_priority(server_info **head, server_info *e) noexcept {
    server_info *prev = nullptr, *cur = *head;
    while (cur && cur->priority <= e->priority) {
        prev = cur;
        cur = cur->next;
    }
    e->prev = prev;
    e->next = cur;
    if (prev) prev->next = e;
    else *head = e;
    if (cur) cur->prev = e;
}

// Compares comma-separated parts from the right, ignoring case and blanks around them. Filter
// "o=acme,c=us" accepts "ou=x, o=Acme, c=US" because the filter runs out first; "c=us" as suffix
// fails because the suffix does. A null filter accepts everything, a null suffix only a null
// filter.
bool ldapdns_suffix_match(const char *filter, const char *suffix) noexcept {
    if (!filter) return true;
    if (!suffix) return false;
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    // Both indexes are exclusive ends of what is still to be compared; they move left by one part
    // per round.
    size_t fi = strlen(filter), si = strlen(suffix);
    for (;;) {
        while (fi > 0 && blank(filter[fi - 1])) --fi;
        while (si > 0 && blank(suffix[si - 1])) --si;
        if (fi == 0) return true;
        if (si == 0) return false;
        size_t fs = fi, ss = si;
        while (fs > 0 && filter[fs - 1] != ',') --fs;
        while (ss > 0 && suffix[ss - 1] != ',') --ss;
        size_t fb = fs, sb = ss;
        while (fb < fi && blank(filter[fb])) ++fb;
        while (sb < si && blank(suffix[sb])) ++sb;
        size_t fl = fi - fb, sl = si - sb;
        if (fl != sl || fl == 1 || strncasecmp(filter + fb, suffix + sb, fl) != 0) return false;
        // Steps over the comma as well; 0 means that this was the leftmost part.
        fi = fs > 0 ? fs - 1 : 0;
        si = ss > 0 ? ss - 1 : 0;
    }
}

// Reorders the list in place without allocating or freeing. The input must be sorted by priority,
// since a group is a run of neighbours with equal values; the groups keep their order and only
// entries within one change places.
void ldapdns_load_balance(server_info **head, time_t now) noexcept {
    server_info *out = nullptr, *tail = nullptr;
    server_info *rest = *head;
    while (rest) {
        // Cut the next priority group off the list.
        server_info *group = rest, *last = rest;
        unsigned long total = 0;
        int n = 0;
        while (last->next && last->next->priority == group->priority) last = last->next;
        rest = last->next;
        if (rest) rest->prev = nullptr;
        last->next = nullptr;
        for (server_info *e = group; e; e = e->next) {
            total += e->weight;
            ++n;
        }
        // A single entry or a group without weights has nothing to draw for and falls through to
        // the plain move below.
        if (n > 1 && total > 0) {
            // The sequence depends on now alone, so equal groups balanced in the same second come
            // out in the same order.
            WeightRng rng(now);
            rng.draw();
            // Each pass picks one entry in proportion to its weight among those left. With weights
            // 10 and 30 the running sums are 0.25 and 1.0: r = 0.1 takes the first entry, r = 0.5
            // the second. If rounding leaves the last sum just below r, nothing is taken and the
            // loop draws again.
            while (total > 0 && group) {
                float r = static_cast<float>(rng.draw()) / 32767.0f;
                float sum = 0;
                for (server_info *e = group; e; e = e->next) {
                    // Without this, r = 0 would select an entry of weight 0, which is meant to
                    // come after the weighted ones.
                    if (e->weight == 0) continue;
                    sum += static_cast<float>(e->weight) / static_cast<float>(total);
                    if (r <= sum) {
                        LDAP_TRACE(LDAP_DBG_CALLS, "ldapdns: loadBalance select: %d %f %d/%d %s", e->priority,
                                   static_cast<double>(r), e->weight, static_cast<int>(total), e->host);
                        // The total has to shrink with the group so that the shares of the
                        // remaining entries add up to 1 again. It reaches 0 when just entries of
                        // weight 0 are left.
                        total -= e->weight;
                        unlink(&group, e);
                        append(&out, &tail, e);
                        break;
                    }
                }
            }
        }
        // Moves what was not drawn, in its existing order: the entries of weight 0, or the whole
        // group if no draw took place.
        while (group) {
            server_info *e = group;
            unlink(&group, e);
            append(&out, &tail, e);
        }
    }
    *head = out;
}

// ---- cache file ---------------------------------------------------------------

int ldapdns_parse_cache(const char *text, size_t len, time_t now, server_info **out) noexcept {
    *out = nullptr;
    server_info *head = nullptr, *tail = nullptr;
    bool have_expiry = false;
    int rc = LDAP_SUCCESS;
    // The entries get their own copies of the words, so the caller may free text after the call.
    // Any bad line discards the whole list instead of being skipped.
    string_view all(text, len);
    while (!all.empty() && rc == LDAP_SUCCESS) {
        size_t nl = all.find('\n');
        string_view line = all.substr(0, nl);
        // The last line may lack its newline; npos then means that the line takes all that is
        // left.
        all.remove_prefix(nl == string_view::npos ? all.size() : nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The longest accepted line has 1022 characters, without its line end.
        // ldapdns_format_cache applies the same limit and must change with this one.
        if (line.size() >= kLineBuffer - 1) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: Invalid configuration file: line is too long");
            rc = LDAP_DNS_CONF_FILE_ERROR;
            break;
        }
        string_view body = line;
        while (!body.empty() && space(body.front())) body.remove_prefix(1);
        if (body.empty() || body.front() == '#') continue;
        int lrc = 1;
        server_info *e = nullptr;
        // A line with a zero byte keeps lrc at 1 and is refused, even in the place of the expiry.
        if (body.find('\0') == string_view::npos) {
            if (!have_expiry) {
                unsigned long long expiry = 0;
                for (char c : body) {
                    if (c < '0' || c > '9') break;
                    // Below the limit, times ten plus nine still fits; above it the value sticks
                    // at ULLONG_MAX, so an enormous expiry lies in the far future instead of
                    // wrapping into the past.
                    expiry = expiry > (ULLONG_MAX - 9) / 10 ? ULLONG_MAX : expiry * 10 + static_cast<unsigned>(c - '0');
                }
                have_expiry = true;
                // 0 means no expiry. A file whose expiry equals now is still accepted; it expires
                // one second later.
                if (expiry != 0 && expiry < static_cast<unsigned long long>(now)) {
                    LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: configuration file has expired");
                    rc = LDAP_DNS_CONF_FILE_ERROR;
                }
                continue;
            }
            lrc = read_server_line(body, &e);
        }
        if (lrc == LDAP_NO_MEMORY) {
            rc = LDAP_NO_MEMORY;
        } else if (lrc != 0) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: invalid line in configuration file: %.*s",
                       static_cast<int>(strnlen(line.data(), line.size())), line.data());
            rc = LDAP_DNS_CONF_FILE_ERROR;
        } else {
            append(&head, &tail, e);
        }
    }
    if (rc != LDAP_SUCCESS) {
        ldapdns_free_list(head);
        return rc;
    }
    // A well-formed file without server lines gets its own code, distinct from a damaged or
    // expired one.
    if (!head) return LDAP_DNS_NO_SERVERS;
    *out = head;
    return LDAP_SUCCESS;
}

// Reads the whole file into memory and passes it to ldapdns_parse_cache with the current time. On
// success the caller owns the list in *out; on failure *out stays null.
int ldapdns_read_cache(const char *path, server_info **out) noexcept {
    *out = nullptr;
    int fd = open_for_reading(path);
    if (fd < 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: Error opening configuration file %s: rc = %d", path, errno);
        return LDAP_DNS_CONF_FILE_ERROR;
    }
    char *buf = nullptr;
    size_t len = 0, cap = 0;
    int rc = LDAP_SUCCESS;
    for (;;) {
        if (len == cap) {
            size_t c = cap ? cap * 2 : 4096;
            // The buffer may grow one byte past the limit. A file of exactly 16 MiB thus still
            // gets a read that returns 0 and is accepted, while a larger one fills the extra byte
            // and is refused in the next round.
            if (c > kMaxCacheFile + 1) c = kMaxCacheFile + 1;
            if (c <= len) {
                LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: Invalid configuration file: line is too long");
                rc = LDAP_DNS_CONF_FILE_ERROR;
                break;
            }
            char *b = static_cast<char *>(ldap_int_realloc(buf, c));
            if (!b) {
                rc = LDAP_NO_MEMORY;
                break;
            }
            buf = b;
            cap = c;
        }
        long r = read(fd, buf + len, static_cast<unsigned>(cap - len));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: Error opening configuration file %s: rc = %d", path, errno);
            rc = LDAP_DNS_CONF_FILE_ERROR;
            break;
        }
        if (r == 0) break;
        len += static_cast<size_t>(r);
    }
    close(fd);
    if (rc == LDAP_SUCCESS) rc = ldapdns_parse_cache(buf ? buf : "", len, time(nullptr), out);
    free(buf);
    return rc;
}

// Produces the text that ldapdns_parse_cache reads. On success the caller owns *text and releases
// it with free; *len does not count the terminator.
int ldapdns_format_cache(const server_info *list, unsigned long expiry, char **text, size_t *len) noexcept {
    *text = nullptr;
    *len = 0;
    TextBuf b;
    for (const char *h : kCacheHeader) b.add(h);
    char num[160];
    snprintf(num, sizeof num, "%lu\n", expiry);
    b.add(num);
    for (const char *h : kCacheLegend) b.add(h);
    for (const server_info *e = list; e; e = e->next) {
        // A line without its three words could not be read back.
        if (!e->service || !*e->service || !e->domain || !*e->domain || !e->host || !*e->host) continue;
        // num starts with its own blank. The length check below therefore adds 2 just for the
        // blanks between the three words.
        snprintf(num, sizeof num, " %d %d %d %d %d", e->priority, e->weight, e->port, e->replica, e->sec_flag);
        // Nor could a line longer than the reader's buffer, and it would
        // make the reader refuse the whole file.
        size_t line = strlen(e->service) + strlen(e->domain) + strlen(e->host) + 2 + strlen(num) +
                      quoted_length(e->suffix) + quoted_length(e->vendor) + quoted_length(e->info);
        if (line >= kLineBuffer - 1) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: server line too long for the configuration file, left out: %s",
                       e->host);
            continue;
        }
        b.add(e->service);
        b.add(" ", 1);
        b.add(e->domain);
        b.add(" ", 1);
        b.add(e->host);
        b.add(num);
        b.quoted(e->suffix);
        b.quoted(e->vendor);
        b.quoted(e->info);
        b.add("\n", 1);
    }
    // The one place where a failed add is noticed.
    if (b.failed) {
        free(b.p);
        return LDAP_NO_MEMORY;
    }
    *text = b.p;
    *len = b.len;
    return LDAP_SUCCESS;
}

// Fills st->current with copies of the cached entries for the state's service and domain, ordered
// by priority, then passes them on to st->collected. st->service and st->domain must be set.
int ldapdns_cache_lookup(ldapdns_state *st) noexcept {
    ldapdns_free_list(st->current);
    st->current = nullptr;
    for (const server_info *c = st->cache; c; c = c->next) {
        if (strcasecmp(c->service, st->service) != 0 || strcasecmp(c->domain, st->domain) != 0 ||
            !ldapdns_suffix_match(st->suffix_filter, c->suffix))
            continue;
        // Copied, not moved: st->cache is searched again for each further domain, name server and
        // name pair.
        server_info *e = copy_entry(c);
        if (!e) {
            ldapdns_free_list(st->current);
            st->current = nullptr;
            return LDAP_NO_MEMORY;
        }
        LDAP_TRACE(LDAP_DBG_CALLS, "ldapdns: CONF record found: %d %d %d %s", e->priority, e->weight, e->port,
                   e->host);
        ldapdns_insert_by_priority(&st->current, e);
    }
    if (!st->current) {
        LDAP_TRACE(LDAP_DBG_CALLS, "ldapdns: no LDAP servers found in configuration file");
        return LDAP_DNS_NO_SERVERS;
    }
    return ldapdns_collect(st, time(nullptr));
}

// Filters and balances st->current, then hands its entries to the end of st->collected. Each
// domain is balanced by itself, so priorities ascend within a domain's part and may start low
// again in the next. It succeeds even if the filter removes everything.
int ldapdns_collect(ldapdns_state *st, time_t now) noexcept {
    for (server_info *e = st->current, *next; e; e = next) {
        next = e->next;
        if (!ldapdns_suffix_match(st->suffix_filter, e->suffix)) {
            LDAP_TRACE(LDAP_DBG_CALLS, "ldapdns: non-matching suffix, removing %s from list", e->host);
            unlink(&st->current, e);
            ldapdns_free_entry(e);
        }
    }
    ldapdns_load_balance(&st->current, now);
    if (st->current) {
        server_info *tail = st->collected;
        while (tail && tail->next) tail = tail->next;
        if (tail) {
            tail->next = st->current;
            st->current->prev = tail;
        } else {
            st->collected = st->current;
        }
    }
    st->current = nullptr;
    return LDAP_SUCCESS;
}

// Tries the name servers in turn until one gives a usable result for the domains. Source 1 uses
// the cache alone, source 2 DNS alone, and other values the cache first and DNS for what it lacks.
// Success may still leave st->collected empty; ldap_server_locate checks that.
int ldapdns_locate_all(ldapdns_state *st) noexcept {
    if (!st->nameservers || !st->nameservers[0]) return LDAP_SUCCESS;
    int last = LDAP_SUCCESS;
    for (char **ns = st->nameservers; *ns; ++ns) {
        // Each name server starts afresh; otherwise the entries found during the previous one
        // would appear twice.
        ldapdns_free_list(st->collected);
        st->collected = nullptr;
        st->truncated = 0;
        int answered = 0, needed_dns = 0, dns_ok = 0;
        last = LDAP_SUCCESS;
        for (char **d = st->domains; d && *d; ++d) {
            st->domain = *d;
            int rc = set_query_name(st);
            if (rc != LDAP_SUCCESS) return rc;
            LDAP_TRACE(LDAP_DBG_CALLS, "ldapdns: Querying for %s", st->query_name);
            if (st->source != 2) {
                rc = ldapdns_cache_lookup(st);
                if (rc == LDAP_NO_MEMORY) return rc;
                if (rc == LDAP_SUCCESS) {
                    // A hit in the cache needs no query, so the name server is not contacted for
                    // this domain.
                    ++answered;
                    continue;
                }
                if (st->source == 1) {
                    last = rc;
                    continue;
                }
            }
            // Counts the domains the cache could not settle; the test after the loop needs it.
            ++needed_dns;
            rc = ldapdns_query_with_policy(st, *ns);
            if (rc == LDAP_SUCCESS) rc = ldapdns_collect(st, time(nullptr));
            last = rc;
            if (rc == LDAP_SUCCESS) {
                ++answered;
                ++dns_ok;
            } else if (rc == LDAP_NO_MEMORY || rc == LDAP_LOCAL_ERROR) {
                ldapdns_close(st);
                return rc;
            } else if (rc == LDAP_CONNECT_ERROR) {
                // The server could not be reached, so its remaining domains are skipped and the
                // next server is tried.
                break;
            }
        }
        ldapdns_close(st);
        // With two domains, one cached and one whose query fails, answered is 1 but dns_ok is 0,
        // so the next name server gets a chance. One successful query is enough, even if other
        // domains failed.
        if (answered && (needed_dns == 0 || dns_ok)) return LDAP_SUCCESS;
    }
    return last;
}

// ---- exported calls --------------------------------------------------------------

extern "C" int ldap_server_free_list(server_info *list) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_server_free_list(%p)", static_cast<void *>(list));
    ldapdns_free_list(list);
    return LDAP_SUCCESS;
}

// On success the caller owns *domain and frees it. Every failure other than lack of memory is
// reported as no such object, which ldap_server_locate treats as having no default domain.
extern "C" int ldap_orvalis_domain_get(char **domain, void *) noexcept {
    if (!domain) return LDAP_PARAM_ERROR;
    *domain = nullptr;
    char *v = nullptr;
    int rc = ldap_reg_get_value(LDAPDNS_ORVALIS_KEY, LDAPDNS_ORVALIS_VALUE, &v);
    if (rc == LDAP_NO_MEMORY) return rc;
    if (rc != 0 || !v) return LDAP_NO_SUCH_OBJECT;
    *domain = v;
    return LDAP_SUCCESS;
}

const char *ldapdns_default_cache_file() noexcept {
#ifdef _WIN32
    // Where the system's hosts file lives: <system directory>\drivers\etc.
    static const char *const path = [] {
        // Static storage filled on first use; C++ runs this initialization once even when several
        // threads arrive together, and the returned pointer stays valid.
        static char buf[MAX_PATH + 64];
        UINT n = GetSystemDirectoryA(buf, MAX_PATH);
        // 0 is a failure, and a result of MAX_PATH or more means that the buffer was too small;
        // both fall back to the usual directory.
        if (n == 0 || n >= MAX_PATH) snprintf(buf, sizeof buf, "C:\\Windows\\System32");
        size_t len = strlen(buf);
        snprintf(buf + len, sizeof buf - len, "\\drivers\\etc\\ldap_server_info.conf");
        return static_cast<const char *>(buf);
    }();
    return path;
#else
    return LDAPDNS_DEFAULT_CACHE_FILE;
#endif
}

extern "C" int ldap_server_conf_save(char *filename, unsigned long ttl, server_info *list) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_server_cache_save(%s, %lu, %p)", filename ? filename : "NULL", ttl,
               static_cast<void *>(list));
    const char *path = filename ? filename : ldapdns_default_cache_file();
    int rc = make_parents(path);
    if (rc != LDAP_SUCCESS) return rc;
    // A ttl of 0 gives expiry 0, which the reader takes as never expiring; otherwise the ttl
    // counts in seconds from now.
    unsigned long expiry = ttl ? static_cast<unsigned long>(time(nullptr)) + ttl : 0;
    char *text = nullptr;
    size_t len = 0;
    if ((rc = ldapdns_format_cache(list, expiry, &text, &len)) != LDAP_SUCCESS) return rc;
    // Written beside the file and renamed over it, so that a reader never
    // sees half a list and a failed write leaves the old file in place.
    size_t plen = strlen(path);
    // Room for the path, the seven characters of the suffix and the terminator. Keeping the
    // temporary file in the same directory keeps the rename within one file system.
    char *tmp = static_cast<char *>(ldap_int_malloc(plen + 8));
    if (!tmp) {
        free(text);
        return LDAP_NO_MEMORY;
    }
    memcpy(tmp, path, plen);
    memcpy(tmp + plen, ".XXXXXX", 8);
    int fd = make_temporary(tmp);
    // err holds the first failure, and each later step runs only while it is 0. close is the
    // exception: it runs whenever the file was opened, and its own error counts only if there was
    // none before.
    int err = fd < 0 ? errno : 0;
    if (!err && make_readable(fd) != 0) err = errno;
    if (!err) err = write_all(fd, text, len);
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file.
    if (!err && sync_file(fd) != 0) err = errno;
    if (fd >= 0 && close(fd) != 0 && !err) err = errno;
    if (!err && replace_file(tmp, path) != 0) err = errno;
    if (err) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: Error writing configuration file %s: rc = %d", path, err);
        // The one-argument unlink is the system call, not the list helper above. With no
        // descriptor there is no temporary file to remove.
        if (fd >= 0) unlink(tmp);
        rc = LDAP_LOCAL_ERROR;
    }
    free(tmp);
    free(text);
    return rc;
}

extern "C" int ldap_server_locate(server_request *req, server_info **server_info_listpp) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_server_locate");
    if (!server_info_listpp) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_server_locate: server_info_listpp is NULL");
        return LDAP_PARAM_ERROR;
    }
    server_request builtin;
    memset(&builtin, 0, sizeof builtin);
    // Used for a null request: source 0, thus the cache and then DNS, with a timeout of 10 and the
    // default names.
    builtin.timeout = 10;
    if (!req) {
        LDAP_TRACE(LDAP_DBG_CALLS, "ldap_server_locate: server_request is NULL");
        req = &builtin;
    } else {
        LDAP_TRACE(LDAP_DBG_CALLS,
                   "ldap_server_locate: source=%d cache_file=%s service_key=%s orvalis_domain=%s transport=%d "
                   "timeout=%d suffix_filter=%s protocol=%s",
                   req->source, req->cache_file ? req->cache_file : "NULL",
                   req->service_key ? req->service_key : "NULL", req->orvalis_domain ? req->orvalis_domain : "NULL",
                   req->transport, req->timeout, req->suffix_filter ? req->suffix_filter : "NULL",
                   req->protocol ? req->protocol : "NULL");
    }
    *server_info_listpp = nullptr;

    ldapdns_state st;
    ldapdns_state_init(&st);
    // The lists and the filter are borrowed from the request, which has to outlive the call.
    st.transport = req->transport;
    st.timeout = req->timeout;
    st.source = req->source;
    st.domains = req->domains;
    st.nameservers = req->nameservers;
    st.suffix_filter = req->suffix_filter;
    char *def = nullptr;
    char dummy[] = "dummyServer";
    // ldapdns_locate_all runs once per name server and finds nothing without one. A search of the
    // cache alone contacts no server, so a single made-up entry gives it exactly one pass.
    char *dummy_list[2] = {dummy, nullptr};
    int rc = LDAP_SUCCESS;

    if (st.source != 2) {
        rc = ldapdns_read_cache(req->cache_file ? req->cache_file : ldapdns_default_cache_file(), &st.cache);
        if (rc == LDAP_NO_MEMORY) goto done;
        if (st.source == 1 && rc != LDAP_SUCCESS) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: no LDAP servers found in configuration file");
            goto done;
        }
        // With DNS still to come, a missing, expired or damaged cache file is no error; the search
        // goes on with an empty cache.
        rc = LDAP_SUCCESS;
    }
    // The system's settings are read unless the request gives both lists, or gives the domains for
    // a search of the cache alone, which needs no name servers.
    if (!(st.domains && st.nameservers) && !(st.source == 1 && st.domains)) {
        rc = ldapdns_read_system_config(&st);
        if (rc != LDAP_SUCCESS) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: could not resolve system domain name(s) or name server list");
            goto done;
        }
    }
    if (st.source == 1) {
        if (st.own_nameservers) {
            for (char **p = st.nameservers; *p; ++p) free(*p);
            free(st.nameservers);
            st.own_nameservers = false;
        }
        st.nameservers = dummy_list;
    }
    if (!req->orvalis_domain) {
        rc = ldap_orvalis_domain_get(&def, nullptr);
        if (rc == LDAP_NO_MEMORY) goto done;
        // An empty stored domain counts as none, so that try_pair does not search the bare key
        // twice.
        if (def && !*def) {
            free(def);
            def = nullptr;
        }
        if (!def) def = ldapdns_logon_domain();
        rc = LDAP_SUCCESS;
    }
    {
        // The inner block keeps these initialized variables out of the scope that the jumps to
        // done enter, which C++ requires.
        const char *key = req->service_key, *label = req->protocol;
        rc = try_pair(&st, key ? key : "ldap", label ? label : "tcp", req->orvalis_domain, def);
        // The second pair uses underscore names for whatever the request left open. If it gave
        // both key and label, the pair would be the same as the first and is not tried again.
        if (rc != LDAP_SUCCESS && rc != LDAP_NO_MEMORY && rc != LDAP_LOCAL_ERROR && !(key && label))
            rc = try_pair(&st, key ? key : "_ldap", label ? label : "_tcp", req->orvalis_domain, def);
    }
    if (rc == LDAP_SUCCESS || rc == kDnsResponseCode) {
        server_info *list = st.collected;
        st.collected = nullptr;
        *server_info_listpp = list;
        // An empty list is reported as no servers even if an answer was truncated. With
        // LDAP_DNS_TRUNCATED the caller still receives a list and has to free it.
        rc = !list ? LDAP_DNS_NO_SERVERS : st.truncated > 0 ? LDAP_DNS_TRUNCATED : LDAP_SUCCESS;
    }
done:
    free(def);
    if (st.nameservers == dummy_list) st.nameservers = nullptr;
    ldapdns_state_release(&st);
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_server_locate: *server_info_listpp = %p", static_cast<void *>(*server_info_listpp));
    return rc;
}

// Returns the servers as one string, such as "h1:389 h2:636", which the caller frees, or null if
// the search fails or no host remains. A truncated result counts as a failure here.
extern "C" char *auto_server_locate(server_request *req, int ssl) noexcept {
    server_info *list = nullptr;
    int rc = ldap_server_locate(req, &list);
    if (rc != LDAP_SUCCESS) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "Error - auto_server_locate: ldap_server_locate rc=%d", rc);
        // A truncated list comes with the failure; it is ours to release.
        ldap_server_free_list(list);
        return nullptr;
    }
    // Entries flagged 1 are left out when ssl is set and entries flagged 2 when it is not; other
    // values, 0 included, are kept in both cases.
    int skip = ssl ? 1 : 2;
    // Starts at 1 for the terminator. The 8 per host covers the blank, the colon and a port of up
    // to five digits, with one byte to spare. This loop and the one that writes must skip the same
    // entries.
    size_t size = 1;
    for (server_info *e = list; e; e = e->next)
        if (e->sec_flag != skip) size += strlen(e->host ? e->host : "") + 8;
    char *hosts = static_cast<char *>(ldap_int_malloc(size));
    if (!hosts) {
        ldap_server_free_list(list);
        return nullptr;
    }
    size_t len = 0;
    for (server_info *e = list; e; e = e->next) {
        if (e->sec_flag == skip) continue;
        if (len) hosts[len++] = ' ';
        const char *h = e->host ? e->host : "";
        // A port of 0 is left out, so the host stands without a colon.
        int n = e->port ? snprintf(hosts + len, size - len, "%s%c%d", h, ':', e->port)
                        : snprintf(hosts + len, size - len, "%s", h);
        len += n > 0 ? static_cast<size_t>(n) : 0;
    }
    hosts[len] = '\0';
    ldap_server_free_list(list);
    if (len == 0) {
        free(hosts);
        return nullptr;
    }
    LDAP_TRACE(LDAP_DBG_CALLS, "auto_server_locate: hosts list=%s", hosts);
    return hosts;
}
