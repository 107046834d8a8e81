/*
 * ldap_filter.cpp - the string filter encoder (put_filter): filter text to
 * the BER Filter choice, written into a request element with the
 * untranslated writer, and the exported blank predicate ldap_isspace.
 *
 * Takes no lock of its own: the encoder works on a private copy of the
 * filter (the caller's string is never touched); the code-page conversion
 * of a whole filter takes the translation lock inside xlate_local_to_utf8.
 *
 * Every parser below works on (pointer, length) slices of that one copy, so
 * values may hold any byte after unescaping, NUL included. Values are
 * unescaped in place: a slice is always delimited before it is unescaped,
 * and unescaping only shrinks it.
 */
#include <limits.h>
#include <stddef.h>
#include <string.h>

#include "common/alloc.h"
#include "debug/ldapdbg.h"
#include "ldap.h"
#include "liblber/lber_ldap.h"
#include "libxlate/xlate.h"
#include "ops/ops.h"

namespace {

/* Filter choice tags. */
constexpr int kTagAnd = 0xA0;
constexpr int kTagOr = 0xA1;
constexpr int kTagNot = 0xA2;
constexpr int kTagEquality = 0xA3;
constexpr int kTagSubstrings = 0xA4;
constexpr int kTagGreater = 0xA5;
constexpr int kTagLess = 0xA6;
constexpr int kTagPresent = 0x87;
constexpr int kTagApprox = 0xA8;
constexpr int kTagExtensible = 0xA9;
/* Pieces of a substrings item and members of an extensible item. */
constexpr int kTagInitial = 0x80;
constexpr int kTagAny = 0x81;
constexpr int kTagFinal = 0x82;
constexpr int kTagRule = 0x81;
constexpr int kTagType = 0x82;
constexpr int kTagMatchValue = 0x83;
constexpr int kTagDnAttrs = 0x84;

/* and/or/not levels; the element's own nesting limit stops a deep filter
 * earlier, this only bounds recursion for any element. */
constexpr int kMaxDepth = FBER_MAX_NEST;

inline bool blank(char c) noexcept { return ldap_isspace(static_cast<unsigned char>(c)) != 0; }

int hexval(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Position (relative to s) of the ')' that closes an item whose '(' lies
 * just before s, skipping parentheses protected by an unescaped backslash.
 * False when the text ends first. */
bool find_matching_paren(const char *s, size_t n, size_t *close) noexcept {
    int depth = 1;
    bool escaped = false;
    for (size_t i = 0; i < n; ++i) {
        char c = s[i];
        if (escaped) {
            escaped = false;
            continue;
        }
        if (c == '\\') {
            escaped = true;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && --depth == 0) {
            *close = i;
            return true;
        }
    }
    return false;
}

/* Unescapes \XX in place; any other backslash makes the item bad. */
int compress_hex(char *v, size_t *len) noexcept {
    size_t r = 0, w = 0, n = *len;
    while (r < n) {
        if (v[r] != '\\') {
            v[w++] = v[r++];
            continue;
        }
        if (r + 2 >= n) return -1;   // fewer than two characters follow
        int hi = hexval(v[r + 1]), lo = hexval(v[r + 2]);
        if (hi < 0 || lo < 0) return -1;
        v[w++] = static_cast<char>(hi << 4 | lo);
        r += 3;
    }
    *len = w;
    return 0;
}

int put_pair(BerElement *ber, int tag, const char *attr, size_t alen, const char *v,
             size_t vlen) noexcept {
    return fber_printf_w(ber, "t{oo}", tag, attr, static_cast<int>(alen), v,
                         static_cast<int>(vlen));
}

int put_substring_filter(BerElement *ber, const char *attr, size_t alen, char *v,
                         size_t vlen) noexcept {
    if (fber_printf_w(ber, "t{o{", kTagSubstrings, attr, static_cast<int>(alen)) != 0) return -1;
    // Split before unescaping, so an escaped \2a never separates pieces.
    size_t start = 0;
    for (size_t k = 0; k <= vlen; ++k) {
        if (k < vlen && v[k] != '*') continue;
        size_t plen = k - start;
        if (plen > 0) {
            int tag = start == 0 ? kTagInitial : (k == vlen ? kTagFinal : kTagAny);
            if (compress_hex(v + start, &plen) != 0) return -1;
            if (fber_printf_w(ber, "to", tag, v + start, static_cast<int>(plen)) != 0) return -1;
        }
        start = k + 1;
    }
    return fber_printf_w(ber, "}}");
}

/* left: the text before ":=", without that colon. */
int put_extensible_filter(BerElement *ber, const char *left, size_t llen, char *v,
                          size_t vlen) noexcept {
    const char *colon = static_cast<const char *>(memchr(left, ':', llen));
    if (!colon) return -1;
    size_t tlen = static_cast<size_t>(colon - left);
    const char *rest = colon + 1;
    size_t rlen = llen - tlen - 1;
    if (rlen > 0 && rest[0] == ':') return -1;
    bool dn = false;
    if (rlen >= 2 && rest[0] == 'd' && rest[1] == 'n' && (rlen == 2 || rest[2] == ':')) {
        dn = true;
        size_t skip = rlen == 2 ? 2 : 3;
        rest += skip;
        rlen -= skip;
    }
    if (rlen > 0 && rest[0] == ':') return -1;
    // Neither a type nor a rule leaves the server nothing to match with.
    if (tlen == 0 && rlen == 0) return -1;
    if (compress_hex(v, &vlen) != 0) return -1;
    if (fber_printf_w(ber, "t{", kTagExtensible) != 0) return -1;
    if (rlen > 0 && fber_printf_w(ber, "to", kTagRule, rest, static_cast<int>(rlen)) != 0)
        return -1;
    if (tlen > 0 && fber_printf_w(ber, "to", kTagType, left, static_cast<int>(tlen)) != 0)
        return -1;
    return fber_printf_w(ber, "totb}", kTagMatchValue, v, static_cast<int>(vlen), kTagDnAttrs,
                         dn ? 1 : 0);
}

/* One item without its parentheses: attr op value. */
int put_simple_filter(BerElement *ber, char *s, size_t n) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "put_filter: simple\n");
    char *eq = static_cast<char *>(memchr(s, '=', n));
    if (!eq) return -1;
    size_t alen = static_cast<size_t>(eq - s);
    char *v = eq + 1;
    size_t vlen = n - alen - 1;
    while (vlen > 0 && blank(*v)) {
        ++v;
        --vlen;
    }
    // An escaped blank stays; it then fails as a bad escape below, which is
    // what a backslash before anything but two hex digits is.
    while (vlen > 0 && blank(v[vlen - 1]) && !(vlen >= 2 && v[vlen - 2] == '\\')) --vlen;

    int tag;
    switch (alen > 0 ? s[alen - 1] : '\0') {
    case '<':
        tag = kTagLess;
        --alen;
        break;
    case '>':
        tag = kTagGreater;
        --alen;
        break;
    case '~':
        tag = kTagApprox;
        --alen;
        break;
    case ':':
        return put_extensible_filter(ber, s, alen - 1, v, vlen);
    default:
        if (!memchr(v, '*', vlen)) {
            tag = kTagEquality;
        } else if (vlen == 1) {
            return fber_printf_w(ber, "to", kTagPresent, s, static_cast<int>(alen));
        } else {
            return put_substring_filter(ber, s, alen, v, vlen);
        }
        break;
    }
    if (compress_hex(v, &vlen) != 0) return -1;
    return put_pair(ber, tag, s, alen, v, vlen);
}

int put_filter_text(BerElement *ber, char *s, size_t n, int depth, int *items) noexcept;

/* The items of an and, or or not: each must be parenthesised; only spaces
 * may separate them. *count gets the number of items written. */
int put_filter_list(BerElement *ber, char *s, size_t n, int depth, int *count) noexcept {
    *count = 0;
    size_t i = 0;
    for (;;) {
        while (i < n && s[i] == ' ') ++i;
        if (i >= n) return 0;
        if (s[i] != '(') return -1;
        size_t close;
        if (!find_matching_paren(s + i + 1, n - i - 1, &close)) return -1;
        size_t len = close + 2;
        int one = 0;
        if (put_filter_text(ber, s + i, len, depth, &one) != 0) return -1;
        *count += one;
        i += len;
    }
}

/* A whole filter or one list item. Exactly one item must be present:
 * text after it would end up where the request expects its next field. */
int put_filter_text(BerElement *ber, char *s, size_t n, int depth, int *items) noexcept {
    if (depth > kMaxDepth) return -1;
    *items = 0;
    size_t i = 0;
    while (i < n) {
        char c = s[i];
        if (c == ' ') {
            ++i;
            continue;
        }
        if (*items > 0) return -1;
        if (c == ')') return -1;   // closes nothing
        if (c != '(') {
            // Unparenthesised: the rest, trimmed, is one simple item.
            size_t end = n;
            while (i < end && blank(s[i])) ++i;
            while (end > i && blank(s[end - 1])) --end;
            if (put_simple_filter(ber, s + i, end - i) != 0) return -1;
            *items = 1;
            break;
        }
        ++i;
        while (i < n && blank(s[i])) ++i;
        if (i >= n) return -1;
        c = s[i];
        size_t close;
        if (c == '&' || c == '|' || c == '!') {
            int tag = c == '&' ? kTagAnd : c == '|' ? kTagOr : kTagNot;
            LDAP_TRACE(LDAP_DBG_CALLS, "%s\n",
                       c == '&' ? "put_filter: AND" : c == '|' ? "put_filter: OR" : "put_filter: NOT");
            size_t start = i + 1;
            if (!find_matching_paren(s + start, n - start, &close)) return -1;
            if (fber_printf_w(ber, "t{", tag) != 0) return -1;
            int count = 0;
            if (put_filter_list(ber, s + start, close, depth + 1, &count) != 0) return -1;
            // A not holds exactly one filter; more would be dropped or
            // refused by the server, none has no meaning.
            if (c == '!' && count != 1) return -1;
            if (fber_printf_w(ber, "}") != 0) return -1;
            i = start + close + 1;
        } else {
            if (!find_matching_paren(s + i, n - i, &close)) return -1;
            if (put_simple_filter(ber, s + i, close) != 0) return -1;
            i += close + 1;
        }
        *items = 1;
    }
    return *items == 1 ? 0 : -1;
}

/* Some local code pages give U+203E for byte 0x7E, which would hide the
 * approximate operator; only the text before the first operator is an
 * attribute description, so only there is it read back as '~'. */
void repair_approx(char *s, size_t *n) noexcept {
    size_t len = *n, op = 0;
    while (op < len && s[op] != '=' && s[op] != '<' && s[op] != '>') ++op;
    size_t r = 0, w = 0;
    while (r < op) {
        if (r + 3 <= op && static_cast<unsigned char>(s[r]) == 0xE2 &&
            static_cast<unsigned char>(s[r + 1]) == 0x80 &&
            static_cast<unsigned char>(s[r + 2]) == 0xBE) {
            s[w++] = '~';
            r += 3;
        } else {
            s[w++] = s[r++];
        }
    }
    if (w != r) memmove(s + w, s + r, len - r);
    *n = len - (r - w);
}

} // namespace

extern "C" int ldap_isspace(int c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int put_filter(BerElement *ber, const char *filter, int nested) noexcept {
    // Only the fber writer is used here; a classic element would silently
    // take nothing.
    if (!ber || !filter || !ber_is_fber(ber)) return -1;
    LDAP_TRACE(LDAP_DBG_CALLS, "putting filter %s into ber\n", filter);
    size_t n = strlen(filter);
    if (n > INT_MAX) return -1;
    char *copy = static_cast<char *>(ldap_int_malloc(n + 1));
    if (!copy) return -1;
    memcpy(copy, filter, n + 1);
    // A version-2 session sends its strings as they are, the filter too.
    bool v2 = ber->ber_version != nullptr && *ber->ber_version <= 2;
    if (nested == 0 && ber_wants_xlate(ber) && !v2) {
        size_t len = n;
        if (xlate_local_to_utf8(&copy, &len, 1) != 0) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "put_filter: cannot convert the filter to UTF-8\n");
            free(copy);
            return -1;
        }
        n = len;
        if (n > INT_MAX) {
            free(copy);
            return -1;
        }
        repair_approx(copy, &n);
    }
    int items = 0;
    int rc = put_filter_text(ber, copy, n, 0, &items);
    free(copy);
    if (rc != 0) LDAP_TRACE(LDAP_DBG_ERRORS, "put_filter: bad filter %s\n", filter);
    return rc;
}
