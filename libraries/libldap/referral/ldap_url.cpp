// ldap_url.cpp - LDAP URLs: the raw parse that referral chasing uses, the
// parse with defaults that callers and URL search use, the quick check
// whether a string is an LDAP URL, the release of a parsed record, and the
// reading of a host argument made of URLs for session creation.
//
// The text is split into its components first and each component is
// percent-decoded on its own afterwards, so an encoded "?", "/" or ","
// never splits. Every component is copied straight out of the caller's
// string; nothing is written into it.
//
// No locks: every function here works on its arguments alone.
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "common/alloc.h"
#include "debug/ldapdbg.h"
#include "ldap.h"
#include "referral/referral.h"

namespace {

using std::string_view;

constexpr const char kDefaultFilter[] = "(objectClass=*)";
constexpr int kMaxPort = 65535;

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_nocase(string_view s, string_view prefix) noexcept {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (lower(s[i]) != prefix[i]) return false;
    return true;
}

bool blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Length of the scheme and "://" at the start of s (7 for ldap, 8 for
// ldaps), 0 when s starts with neither.
size_t scheme_length(string_view s) noexcept {
    if (starts_with_nocase(s, "ldap://")) return 7;
    if (starts_with_nocase(s, "ldaps://")) return 8;
    return 0;
}

// s without the optional "<" and "URL:" in front.
string_view skip_wrappers(string_view s) noexcept {
    if (!s.empty() && s.front() == '<') s.remove_prefix(1);
    if (starts_with_nocase(s, "url:")) s.remove_prefix(4);
    return s;
}

bool is_ldap_url_text(string_view s) noexcept { return scheme_length(skip_wrappers(s)) != 0; }

// The value of one character of an escape: hex digits as they read, any
// other character as if it were a lower-case letter.
int escape_digit(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return c - 87;
}

// A heap copy of in with its escapes decoded. An escape cut short by the
// end of the text, or one that spells a zero byte (which would end the
// string early and let the rest be read as something else), is refused.
// 0, LDAP_INVALID_SYNTAX or LDAP_URL_NO_MEMORY (traced with the field).
int decode_component(string_view in, const char *field, char **out) noexcept {
    *out = nullptr;
    // Decoding never makes the text longer.
    char *buf = static_cast<char *>(ldap_int_malloc(in.size() + 1));
    if (!buf) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_url_parse_internal: strdup for %s failed\n", field);
        return LDAP_URL_NO_MEMORY;
    }
    size_t n = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            buf[n++] = in[i];
            continue;
        }
        if (in.size() - i < 3) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_url_parse_internal: incomplete escape in %s\n", field);
            free(buf);
            return LDAP_INVALID_SYNTAX;
        }
        int v = escape_digit(static_cast<unsigned char>(in[i + 1])) * 16 +
                escape_digit(static_cast<unsigned char>(in[i + 2]));
        auto octet = static_cast<unsigned char>(static_cast<unsigned int>(v) & 0xFFu);
        if (octet == 0) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_url_parse_internal: escape for a zero octet in %s\n", field);
            free(buf);
            return LDAP_INVALID_SYNTAX;
        }
        buf[n++] = static_cast<char>(octet);
        i += 2;
    }
    buf[n] = '\0';
    *out = buf;
    return LDAP_SUCCESS;
}

int copy_component(string_view in, const char *field, char **out) noexcept {
    *out = ldap_int_strndup(in.data(), in.size());
    if (*out) return LDAP_SUCCESS;
    LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_url_parse_internal: strdup for %s failed\n", field);
    return LDAP_URL_NO_MEMORY;
}

// Decimal digits only, at most 65535; empty reads as 0.
int parse_port(string_view text, int *port) noexcept {
    long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || (v = v * 10 + (c - '0')) > kMaxPort) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_url_parse_internal: bad port=%.*s\n", static_cast<int>(text.size()),
                       text.data());
            return LDAP_INVALID_SYNTAX;
        }
    }
    *port = static_cast<int>(v);
    return LDAP_SUCCESS;
}

// hostport: "[" address "]" [":" port], or host [":" port] split at the
// first colon. Without a port, *port keeps what the caller put there.
int parse_hostport(string_view hp, LDAPURLDesc *lud) noexcept {
    for (char c : hp) {
        // A host never holds blanks or control characters; one here is
        // most often a list of URLs read as one.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_url_parse_internal: blank or control character in host\n");
            return LDAP_INVALID_SYNTAX;
        }
    }
    string_view host, port;
    bool has_port = false;
    if (!hp.empty() && hp.front() == '[') {
        size_t close = hp.find(']');
        if (close == string_view::npos || close == 1) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_url_parse_internal: bad address in brackets\n");
            return LDAP_INVALID_SYNTAX;
        }
        host = hp.substr(1, close - 1);
        string_view after = hp.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_url_parse_internal: text after the address in brackets\n");
                return LDAP_INVALID_SYNTAX;
            }
            port = after.substr(1);
            has_port = true;
        }
    } else {
        size_t colon = hp.find(':');
        host = hp.substr(0, colon);
        if (colon != string_view::npos) {
            port = hp.substr(colon + 1);
            has_port = true;
        }
    }
    if (has_port) {
        int rc = parse_port(port, &lud->lud_port);
        if (rc != LDAP_SUCCESS) return rc;
    }
    if (host.empty()) return LDAP_SUCCESS;
    // An address with colons is taken as it is: its "%" starts a zone.
    if (host.find(':') != string_view::npos) return copy_component(host, "lud_host", &lud->lud_host);
    int rc = decode_component(host, "lud_host", &lud->lud_host);
    if (rc != LDAP_SUCCESS) return rc;
    // Nor may an escape bring one in: a host list would split there.
    for (const char *p = lud->lud_host; *p; ++p) {
        if (static_cast<unsigned char>(*p) <= 0x20 || *p == 0x7f) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_url_parse_internal: blank or control character in host\n");
            return LDAP_INVALID_SYNTAX;
        }
    }
    return LDAP_SUCCESS;
}

int parse_attrs(string_view text, LDAPURLDesc *lud) noexcept {
    size_t count = 0;
    for (size_t pos = 0; pos <= text.size();) {
        size_t comma = text.find(',', pos);
        size_t end = comma == string_view::npos ? text.size() : comma;
        if (end > pos) ++count;
        pos = end + 1;
    }
    // Nothing but commas names no attribute: all of them.
    if (count == 0) return LDAP_SUCCESS;
    auto **attrs = static_cast<char **>(ldap_int_calloc(count + 1, sizeof(char *)));
    if (!attrs) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_url_parse_internal: calloc for lud_attrs failed\n");
        return LDAP_URL_NO_MEMORY;
    }
    lud->lud_attrs = attrs;
    size_t i = 0;
    for (size_t pos = 0; pos <= text.size();) {
        size_t comma = text.find(',', pos);
        size_t end = comma == string_view::npos ? text.size() : comma;
        if (end > pos) {
            int rc = decode_component(text.substr(pos, end - pos), "lud_attrs", &attrs[i++]);
            if (rc != LDAP_SUCCESS) return rc;
        }
        pos = end + 1;
    }
    return LDAP_SUCCESS;
}

int parse_scope(string_view text, int *scope) noexcept {
    if (text.empty()) return LDAP_SUCCESS;
    static constexpr string_view kScopes[] = {"base", "one", "sub"};
    for (int i = 0; i < 3; ++i) {
        if (text.size() == kScopes[i].size() && starts_with_nocase(text, kScopes[i])) {
            *scope = i;
            return LDAP_SUCCESS;
        }
    }
    LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_url_parse_internal: bad scope=%.*s\n", static_cast<int>(text.size()),
               text.data());
    return LDAP_URL_BAD_SCOPE;
}

// The next "?"-separated piece of *rest; last == true takes all that is
// left (the filter keeps any further "?").
string_view next_piece(string_view *rest, bool *present, bool last = false) noexcept {
    *present = rest->data() != nullptr;
    if (!*present) return {};
    size_t q = last ? string_view::npos : rest->find('?');
    string_view piece = rest->substr(0, q);
    *rest = q == string_view::npos ? string_view() : rest->substr(q + 1);
    return piece;
}

int parse_path(string_view path, LDAPURLDesc *lud) noexcept {
    bool present = false;
    string_view rest = path;
    string_view dn = next_piece(&rest, &present);
    if (!dn.empty()) {
        int rc = decode_component(dn, "lud_dn", &lud->lud_dn);
        if (rc != LDAP_SUCCESS) return rc;
    }
    string_view attrs = next_piece(&rest, &present);
    if (present) {
        int rc = parse_attrs(attrs, lud);
        if (rc != LDAP_SUCCESS) return rc;
    }
    string_view scope = next_piece(&rest, &present);
    if (present) {
        int rc = parse_scope(scope, &lud->lud_scope);
        if (rc != LDAP_SUCCESS) return rc;
    }
    string_view filter = next_piece(&rest, &present, true);
    if (present && !filter.empty()) return decode_component(filter, "lud_filter", &lud->lud_filter);
    return LDAP_SUCCESS;
}

// Whether the text after the scheme holds another LDAP URL after a blank:
// a list given where one URL is expected.
bool holds_second_url(string_view s) noexcept {
    for (size_t i = 0; i < s.size(); ++i) {
        if (!blank(s[i])) continue;
        size_t j = i;
        while (j < s.size() && blank(s[j])) ++j;
        if (is_ldap_url_text(s.substr(j))) return true;
        i = j;
    }
    return false;
}

int parse_raw(const char *url, LDAPURLDesc **ludpp) noexcept {
    string_view s(url);
    if (!s.empty() && s.front() == '<') {
        s.remove_prefix(1);
        if (!s.empty() && s.back() == '>') s.remove_suffix(1);
    }
    if (starts_with_nocase(s, "url:")) s.remove_prefix(4);
    size_t scheme_len = scheme_length(s);
    if (scheme_len == 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_url_parse_internal: Not an LDAP URL\n");
        return LDAP_URL_NOT_LDAP;
    }
    bool secure = scheme_len == 8;
    string_view rest = s.substr(scheme_len);
    if (holds_second_url(rest)) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_url_parse_internal: more than one URL in %s\n", url);
        return LDAP_INVALID_SYNTAX;
    }

    auto *lud = static_cast<LDAPURLDesc *>(ldap_int_calloc(1, sizeof(LDAPURLDesc)));
    if (!lud) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_url_parse_internal: calloc for LDAPURLDesc failed\n");
        return LDAP_URL_NO_MEMORY;
    }
    lud->lud_port = secure ? -2 : -1;
    lud->lud_scope = -1;
    int rc = copy_component(s.substr(0, scheme_len - 3), "lud_scheme", &lud->lud_scheme);
    if (rc == LDAP_SUCCESS) {
        size_t slash = rest.find('/');
        rc = parse_hostport(rest.substr(0, slash), lud);
        // An empty path after the slash is still a path: it is what keeps
        // the pieces that follow apart from the host.
        if (rc == LDAP_SUCCESS && slash != string_view::npos) {
            string_view path = rest.substr(slash + 1);
            rc = parse_path(path.data() ? path : string_view("", 0), lud);
        }
    }
    if (rc != LDAP_SUCCESS) {
        ldap_free_urldesc(lud);
        return rc;
    }
    *ludpp = lud;
    return LDAP_SUCCESS;
}

} // namespace

extern "C" int ldap_url_parse_internal(const char *url, LDAPURLDesc **ludpp) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_url_parse_internal: url(%s)\n", url ? url : "NULL");
    if (!ludpp) return LDAP_PARAM_ERROR;
    *ludpp = nullptr;
    if (!url) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_url_parse_internal: Not an LDAP URL\n");
        return LDAP_URL_NOT_LDAP;
    }
    return parse_raw(url, ludpp);
}

extern "C" int ldap_url_parse(const char *url, LDAPURLDesc **ludpp) noexcept {
    int rc = ldap_url_parse_internal(url, ludpp);
    if (rc != LDAP_SUCCESS) return rc;
    LDAPURLDesc *lud = *ludpp;
    if (lud->lud_port == -1) lud->lud_port = LDAP_PORT;
    else if (lud->lud_port == -2) lud->lud_port = LDAPS_PORT;
    if (lud->lud_scope == -1) lud->lud_scope = LDAP_SCOPE_BASE;
    if (!lud->lud_filter) {
        lud->lud_filter = ldap_int_strdup(kDefaultFilter);
        if (!lud->lud_filter) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_url_parse: strdup for default filter failed\n");
            ldap_free_urldesc(lud);
            *ludpp = nullptr;
            return LDAP_URL_NO_MEMORY;
        }
    }
    return LDAP_SUCCESS;
}

extern "C" int ldap_is_ldap_url(const char *url) noexcept {
    return url && is_ldap_url_text(url) ? 1 : 0;
}

extern "C" void ldap_free_urldesc(LDAPURLDesc *lud) noexcept {
    if (!lud) return;
    free(lud->lud_scheme);
    free(lud->lud_host);
    free(lud->lud_dn);
    if (lud->lud_attrs) {
        for (char **a = lud->lud_attrs; *a; ++a) free(*a);
        free(lud->lud_attrs);
    }
    free(lud->lud_filter);
    free(lud->lud_string);
    free(lud);
}

namespace {

// Calls each(lud) for every blank-separated entry of arg, parsed raw; stops
// at the first entry that does not parse or that each refuses (non-zero).
template <class F> int for_each_url_entry(const char *arg, F each) noexcept {
    string_view s(arg);
    size_t pos = 0;
    while (pos < s.size()) {
        while (pos < s.size() && blank(s[pos])) ++pos;
        if (pos == s.size()) break;
        size_t end = pos;
        while (end < s.size() && !blank(s[end])) ++end;
        char *entry = ldap_int_strndup(s.data() + pos, end - pos);
        pos = end;
        if (!entry) return LDAP_NO_MEMORY;
        LDAPURLDesc *lud = nullptr;
        int rc = ldap_url_parse_internal(entry, &lud);
        free(entry);
        if (rc == LDAP_URL_NO_MEMORY) return LDAP_NO_MEMORY;
        if (rc != LDAP_SUCCESS) return rc;
        rc = each(lud);
        ldap_free_urldesc(lud);
        if (rc != LDAP_SUCCESS) return rc;
    }
    return LDAP_SUCCESS;
}

} // namespace

int ldap_url_host_list(const char *arg, char **hosts, char **dn, int *secure) noexcept {
    if (hosts) *hosts = nullptr;
    if (dn) *dn = nullptr;
    if (secure) *secure = 0;
    if (!arg || !hosts || !dn || !secure) return LDAP_PARAM_ERROR;

    // First pass: every entry parses, all of one scheme, all with a host or
    // none; sizes the list.
    int entries = 0, with_host = 0, kind = -1;
    size_t room = 1;
    char *first_dn = nullptr;
    int rc = for_each_url_entry(arg, [&](LDAPURLDesc *lud) noexcept {
        int this_kind = strlen(lud->lud_scheme) == 5 ? 1 : 0;
        if (kind == -1) kind = this_kind;
        if (kind != this_kind) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_url_host_list: ldap and ldaps URLs in one list\n");
            return LDAP_PARAM_ERROR;
        }
        if (++entries == 1 && lud->lud_dn) {
            first_dn = ldap_int_strdup(lud->lud_dn);
            if (!first_dn) return LDAP_NO_MEMORY;
        }
        if (lud->lud_host) {
            // A host with a colon can only be written as an IPv6 address in
            // brackets, and the list reads that form only with two colons
            // and no bracket of its own.
            const char *h = lud->lud_host;
            size_t colons = 0;
            for (const char *p = h; *p; ++p) colons += *p == ':';
            if (colons != 0 && (colons < 2 || strpbrk(h, "[]") != nullptr)) {
                LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_url_host_list: host %s cannot go into a host list\n", h);
                return LDAP_INVALID_SYNTAX;
            }
            ++with_host;
            // "[" host "]:" five digits and a separating space.
            room += strlen(lud->lud_host) + 10;
        }
        return LDAP_SUCCESS;
    });
    if (rc == LDAP_SUCCESS && entries == 0) rc = LDAP_PARAM_ERROR;
    if (rc == LDAP_SUCCESS && with_host != 0 && with_host != entries) {
        // Some entries would go to server location and the others to their
        // hosts: no one host list means that.
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_url_host_list: URLs with and without a host in one list\n");
        rc = LDAP_PARAM_ERROR;
    }
    if (rc != LDAP_SUCCESS || with_host == 0) {
        if (rc == LDAP_SUCCESS) {
            *dn = first_dn;
            *secure = kind;
        } else {
            free(first_dn);
        }
        return rc;
    }
    free(first_dn);

    char *list = static_cast<char *>(ldap_int_malloc(room));
    if (!list) return LDAP_NO_MEMORY;
    size_t used = 0;
    rc = for_each_url_entry(arg, [&](LDAPURLDesc *lud) noexcept {
        const char *h = lud->lud_host;
        size_t hl = strlen(h);
        bool v6 = strchr(h, ':') != nullptr;
        if (used + hl + 10 > room) return LDAP_LOCAL_ERROR;   // the text changed under us
        if (used) list[used++] = ' ';
        if (v6) list[used++] = '[';
        memcpy(list + used, h, hl);
        used += hl;
        if (v6) list[used++] = ']';
        // Port 0 (an empty port) and no port leave the session's port.
        if (lud->lud_port > 0) {
            char digits[8];
            int n = 0;
            for (int p = lud->lud_port; p > 0; p /= 10) digits[n++] = static_cast<char>('0' + p % 10);
            list[used++] = ':';
            while (n > 0) list[used++] = digits[--n];
        }
        list[used] = '\0';
        return LDAP_SUCCESS;
    });
    if (rc != LDAP_SUCCESS) {
        free(list);
        return rc;
    }
    *hosts = list;
    *secure = kind;
    return LDAP_SUCCESS;
}
