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
#include "common/cursor.h"
#include "debug/ldapdbg.h"
#include "ldap.h"
#include "liblber/lber_ldap.h"
#include "libxlate/xlate.h"
#include "ops/ops.h"

namespace {

using velorn::Cursor;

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

/* The writable byte of the slice base where c stands: the cursors read the
 * one copy of the filter that unescaping rewrites. */
inline char *here(char *base, const Cursor &c) noexcept { return base + (c.pos() - base); }

/* Position (relative to s) of the ')' that closes an item whose '(' lies
 * just before s, skipping parentheses protected by an unescaped backslash.
 * False when the text ends first. */
bool find_matching_paren(const char *s, size_t n, size_t *close) noexcept {
    Cursor c(s, n);
    int depth = 1;
    while (!c.at_end()) {
        char ch = c.take();
        if (ch == '\\') {
            c.take();   // the escaped character counts for nothing
        } else if (ch == '(') {
            ++depth;
        } else if (ch == ')' && --depth == 0) {
            *close = static_cast<size_t>(c.pos() - s) - 1;
            return true;
        }
    }
    return false;
}

/* Unescapes \XX in place; any other backslash makes the item bad. The
 * output never overtakes the input, so both walk the same bytes. */
int compress_hex(char *v, size_t *len) noexcept {
    Cursor in(v, *len);
    size_t w = 0;
    while (!in.at_end()) {
        if (!in.expect('\\')) {
            v[w++] = in.take();
            continue;
        }
        int octet = in.take_hex_octet();
        if (octet < 0) return -1;
        v[w++] = static_cast<char>(octet);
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
    Cursor c(left, llen);
    std::string_view type = c.take_while([](char ch) { return ch != ':'; });
    if (!c.expect(':') || c.peek() == ':') return -1;
    Cursor after_dn = c;
    bool dn = after_dn.expect("dn") && (after_dn.at_end() || after_dn.expect(':'));
    if (dn) c = after_dn;
    if (c.peek() == ':') return -1;
    std::string_view rule = c.rest();
    // Neither a type nor a rule leaves the server nothing to match with.
    if (type.empty() && rule.empty()) return -1;
    if (compress_hex(v, &vlen) != 0) return -1;
    if (fber_printf_w(ber, "t{", kTagExtensible) != 0) return -1;
    if (!rule.empty() &&
        fber_printf_w(ber, "to", kTagRule, rule.data(), static_cast<int>(rule.size())) != 0)
        return -1;
    if (!type.empty() &&
        fber_printf_w(ber, "to", kTagType, type.data(), static_cast<int>(type.size())) != 0)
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
    Cursor c(s, n);
    for (;;) {
        c.take_while([](char ch) { return ch == ' '; });
        if (c.at_end()) return 0;
        if (c.peek() != '(') return -1;
        size_t close;
        if (!find_matching_paren(c.pos() + 1, c.remaining() - 1, &close)) return -1;
        size_t len = close + 2;
        int one = 0;
        if (put_filter_text(ber, here(s, c), len, depth, &one) != 0) return -1;
        *count += one;
        c.take(len);
    }
}

/* A whole filter or one list item. Exactly one item must be present:
 * text after it would end up where the request expects its next field. */
int put_filter_text(BerElement *ber, char *s, size_t n, int depth, int *items) noexcept {
    if (depth > kMaxDepth) return -1;
    *items = 0;
    Cursor c(s, n);
    while (!c.at_end()) {
        if (c.expect(' ')) continue;
        if (*items > 0) return -1;
        if (c.peek() == ')') return -1;   // closes nothing
        if (!c.expect('(')) {
            // Unparenthesised: the rest, trimmed, is one simple item.
            c.take_while(blank);
            std::string_view item = c.rest();
            while (!item.empty() && blank(item.back())) item.remove_suffix(1);
            if (put_simple_filter(ber, here(s, c), item.size()) != 0) return -1;
            *items = 1;
            break;
        }
        c.take_while(blank);
        if (c.at_end()) return -1;
        char op = c.peek();
        size_t close;
        if (op == '&' || op == '|' || op == '!') {
            int tag = op == '&' ? kTagAnd : op == '|' ? kTagOr : kTagNot;
            LDAP_TRACE(LDAP_DBG_CALLS, "%s\n",
                       op == '&' ? "put_filter: AND" : op == '|' ? "put_filter: OR" : "put_filter: NOT");
            c.take();
            if (!find_matching_paren(c.pos(), c.remaining(), &close)) return -1;
            if (fber_printf_w(ber, "t{", tag) != 0) return -1;
            int count = 0;
            if (put_filter_list(ber, here(s, c), close, depth + 1, &count) != 0) return -1;
            // A not holds exactly one filter; more would be dropped or
            // refused by the server, none has no meaning.
            if (op == '!' && count != 1) return -1;
            if (fber_printf_w(ber, "}") != 0) return -1;
        } else {
            if (!find_matching_paren(c.pos(), c.remaining(), &close)) return -1;
            if (put_simple_filter(ber, here(s, c), close) != 0) return -1;
        }
        c.take(close + 1);
        *items = 1;
    }
    return *items == 1 ? 0 : -1;
}

/* Some local code pages give U+203E for byte 0x7E, which would hide the
 * approximate operator; only the text before the first operator is an
 * attribute description, so only there is it read back as '~'. */
void repair_approx(char *s, size_t *n) noexcept {
    size_t len = *n;
    size_t op = Cursor(s, len).take_while([](char ch) { return ch != '=' && ch != '<' && ch != '>'; }).size();
    Cursor in(s, op);
    size_t w = 0;
    while (!in.at_end()) s[w++] = in.expect("\xE2\x80\xBE") ? '~' : in.take();
    if (w != op) memmove(s + w, s + op, len - op);
    *n = len - (op - w);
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
