/*
 * ldap_dn.cpp - the DN parser and the exported DN utilities built on it:
 * ldap_explode_dn, ldap_explode_rdn, ldap_dn2ufn, ldap_explode_dns and
 * ldap_is_dns_dn.
 *
 * Every DN-taking function runs ldap_parse_dn, so all of them accept and
 * refuse exactly the same strings. The parser never looks past the string's
 * terminating zero, builds nothing until a whole value has been checked,
 * and on any error releases what it built: callers see NULL, and the reason
 * only in the trace. A value that would hold a zero byte is refused too:
 * every result is a C string, and a value cut short there would show the
 * caller a different name than the one given. Values are measured by a first pass of the same scanner
 * before they are decoded, so each value costs one allocation of its own
 * size however long the DN is.
 *
 * No locks are taken; nothing here touches a session.
 */
#include <string.h>

#include "common/alloc.h"
#include "common/cursor.h"
#include "debug/ldapdbg.h"
#include "ldap.h"
#include "text/dn.h"

namespace {

using velorn::Cursor;

/* Reasons a DN is refused; they appear only in traces. */
enum DnReason : int {
    DN_OK = 0,
    DN_BAD_TYPE_START = 1,   /* a type must start with a letter or a digit */
    DN_BAD_TYPE_CHAR = 2,    /* something other than blanks between type and "=" */
    DN_BAD_OID = 3,          /* empty digit group in a numeric OID */
    DN_NO_EQUALS = 4,        /* the string ends before "=" */
    DN_EMPTY_VALUE = 5,
    DN_UNTERMINATED_QUOTE = 6,
    DN_AFTER_VALUE = 7,      /* non-blank text after a quoted or hex value */
    DN_BAD_HEX = 8,
    DN_BAD_PLAIN_CHAR = 9,   /* unescaped '"', '<', '=' or '>' */
    DN_BAD_ESCAPE = 10,
    DN_BAD_ESCAPED_BLANK = 11, /* an escaped blank in the middle of a value */
    DN_NO_MEMORY = 12,
    DN_ZERO_BYTE = 13,       /* an escape or hex octet of 0: no string could carry it */
};

enum class St { B4TYPE, INIDENT, INOID, TYPEDONE, B4VALUE, INPLAIN, INQUOTE, INHEX, AFTERVALUE };

constexpr const char *st_name(St s) {
    switch (s) {
    case St::B4TYPE: return "B4TYPE";
    case St::INIDENT: return "INIDENT";
    case St::INOID: return "INOID";
    case St::TYPEDONE: return "TYPEDONE";
    case St::B4VALUE: return "B4VALUE";
    case St::INPLAIN: return "INPLAIN";
    case St::INQUOTE: return "INQUOTE";
    case St::INHEX: return "INHEX";
    case St::AFTERVALUE: return "AFTERVALUE";
    }
    return "?";
}

void tx(St from, St to) {
    LDAP_TRACE(LDAP_DBG_DN, "State tx %s -> %s.\n", st_name(from), st_name(to));
}

/* Character classes are ASCII only: a DN's meaning must not follow the
 * process locale. */
constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }
constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_sep(char c) { return c == ',' || c == ';' || c == '+'; }
constexpr bool is_hex(char c) { return velorn::hex_digit(c) >= 0; }
constexpr bool is_keychar(char c) { return is_alpha(c) || is_digit(c) || c == '-'; }
/* What may follow a backslash as itself. */
constexpr bool is_escapable(char c) {
    return is_blank(c) || c == '"' || c == '#' || c == '+' || c == ',' || c == ';' ||
           c == '<' || c == '=' || c == '>' || c == '\\';
}
/* What a written-back value must escape wherever it stands. */
constexpr bool is_special(char c) {
    return c == '"' || c == '+' || c == ',' || c == ';' || c == '<' || c == '=' || c == '>' ||
           c == '\\';
}

void skip_blanks(Cursor &c) { c.take_while(is_blank); }

/* Where a value's bytes go: out == nullptr only counts them, which is how a
 * value is measured before its buffer exists. */
struct Sink {
    char *out;
    size_t len = 0;
    size_t peak = 0;          /* bytes written before trailing blanks were cut */
    size_t keep = 0;          /* length up to the last byte that trimming must keep */
    bool pending_blank = false; /* an escaped blank that must stay the last byte */

    void put(char c) {
        if (out) out[len] = c;
        if (++len > peak) peak = len;
    }
    /* A byte that stays in the value: anything but a plain trailing blank. */
    int put_kept(char c, bool escaped_blank) {
        if (pending_blank) return DN_BAD_ESCAPED_BLANK;
        if (c == '\0') return DN_ZERO_BYTE;
        if (escaped_blank && len > 0) pending_blank = true;
        put(c);
        keep = len;
        return DN_OK;
    }
};

/* c is at a backslash. A backslash that ends the string escapes nothing:
 * the end reads as a zero byte, which no escape takes. */
int take_escape(Cursor &c, Sink &s) {
    c.take();
    int octet = c.take_hex_octet();
    if (octet >= 0) return s.put_kept(static_cast<char>(octet), false);
    char e = c.peek();
    if (!is_escapable(e)) return DN_BAD_ESCAPE;
    c.take();
    return s.put_kept(e, is_blank(e));
}

int scan_quoted(Cursor &c, Sink &s) {
    tx(St::B4VALUE, St::INQUOTE);
    c.take();
    while (!c.expect('"')) {
        if (c.at_end()) return DN_UNTERMINATED_QUOTE;
        int r = c.peek() == '\\' ? take_escape(c, s) : s.put_kept(c.take(), false);
        if (r) return r;
    }
    tx(St::INQUOTE, St::AFTERVALUE);
    return DN_OK;
}

/* "#04" + BER length + octets; the length is not checked against the octets
 * that follow, and an odd last digit is dropped. */
int scan_hex(Cursor &c, Sink &s) {
    tx(St::B4VALUE, St::INHEX);
    c.take();
    Cursor digits(c.take_while(is_hex));
    if (!c.at_end() && !is_blank(c.peek()) && !is_sep(c.peek())) return DN_BAD_HEX;
    size_t pairs = digits.remaining() / 2;
    if (pairs < 2 || digits.take_hex_octet() != 0x04) return DN_BAD_HEX;
    int len0 = digits.take_hex_octet();
    if (len0 & 0x80) {
        size_t more = static_cast<size_t>(len0 & 0x7f);
        if (more == 0 || more > 4 || pairs < 2 + more) return DN_BAD_HEX;
        digits.take(2 * more);
    }
    for (int octet; (octet = digits.take_hex_octet()) >= 0;)
        if (int r = s.put_kept(static_cast<char>(octet), false)) return r;
    tx(St::INHEX, St::AFTERVALUE);
    return DN_OK;
}

int scan_plain(Cursor &c, Sink &s) {
    tx(St::B4VALUE, St::INPLAIN);
    while (!c.at_end() && !is_sep(c.peek())) {
        char ch = c.peek();
        int r = DN_OK;
        if (ch == '\\') {
            r = take_escape(c, s);
        } else if (ch == '"' || ch == '<' || ch == '=' || ch == '>') {
            r = DN_BAD_PLAIN_CHAR;
        } else if (is_blank(ch)) {
            s.put(c.take());   /* kept only if something follows */
        } else {
            r = s.put_kept(c.take(), false);
        }
        if (r) return r;
    }
    s.len = s.keep;
    return DN_OK;
}

/* From the value's first byte (blanks after "=" already skipped) through
 * the blanks that follow it; c is left at a separator or the end. */
int scan_value(Cursor &c, Sink &s) {
    int r;
    if (c.peek() == '"')
        r = scan_quoted(c, s);
    else if (c.peek() == '#')
        r = scan_hex(c, s);
    else
        return scan_plain(c, s);
    if (r) return r;
    skip_blanks(c);
    if (!c.at_end() && !is_sep(c.peek())) return DN_AFTER_VALUE;
    return DN_OK;
}

int scan_oid(Cursor &c) {
    do {
        if (c.take_while(is_digit).empty()) return DN_BAD_OID;
    } while (c.expect('.'));
    return DN_OK;
}

bool ci_equal(std::string_view a, const char *b) {
    if (a.size() != strlen(b)) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

int scan_type(Cursor &c) {
    if (is_alpha(c.peek())) {
        tx(St::B4TYPE, St::INIDENT);
        if (ci_equal(c.take_while(is_keychar), "oid") && c.expect('.')) {
            tx(St::INIDENT, St::INOID);
            if (int r = scan_oid(c)) return r;
            tx(St::INOID, St::TYPEDONE);
            return DN_OK;
        }
        tx(St::INIDENT, St::TYPEDONE);
        return DN_OK;
    }
    if (is_digit(c.peek())) {
        tx(St::B4TYPE, St::INOID);
        if (int r = scan_oid(c)) return r;
        tx(St::INOID, St::TYPEDONE);
        return DN_OK;
    }
    return DN_BAD_TYPE_START;
}

char *copy_type(std::string_view t) {
    if (ci_equal(t, "velorn-kerberosname")) return ldap_int_strdup("velorn-kn");
    return ldap_int_strndup(t.data(), t.size());
}

void free_avas(parsed_ava *a) {
    while (a) {
        parsed_ava *next = a->next;
        free(a->type);
        free(a->value);
        free(a);
        a = next;
    }
}

void free_rdn(parsed_rdn *r) {
    if (!r) return;
    free_avas(r->avas);
    free(r);
}

/* Reads one "type = value" at c (blanks before the type already skipped)
 * and appends it to rdn. */
int parse_ava(Cursor &c, parsed_rdn *rdn, parsed_ava **tail) {
    const char *tstart = c.pos();
    if (int r = scan_type(c)) {
        LDAP_TRACE(LDAP_DBG_CALLS, "BAD RDN type, code=%d.\n", r);
        return r;
    }
    std::string_view type(tstart, static_cast<size_t>(c.pos() - tstart));
    skip_blanks(c);
    if (c.at_end()) {
        LDAP_TRACE(LDAP_DBG_CALLS, "BAD RDN type, code=%d.\n", DN_NO_EQUALS);
        return DN_NO_EQUALS;
    }
    if (!c.expect('=')) {
        LDAP_TRACE(LDAP_DBG_DNERR, "Found bad type spec, bad char %c after type.\n", c.peek());
        return DN_BAD_TYPE_CHAR;
    }
    tx(St::TYPEDONE, St::B4VALUE);
    skip_blanks(c);
    if (c.at_end() || is_sep(c.peek())) {
        LDAP_TRACE(LDAP_DBG_CALLS, "BAD RDN value, code=%d.\n", DN_EMPTY_VALUE);
        return DN_EMPTY_VALUE;
    }

    Cursor measure = c;
    Sink counter{nullptr};
    if (int r = scan_value(measure, counter)) {
        LDAP_TRACE(LDAP_DBG_CALLS, "BAD RDN value, code=%d.\n", r);
        return r;
    }

    ldap_unique<parsed_ava> ava(static_cast<parsed_ava *>(ldap_int_calloc(1, sizeof(parsed_ava))));
    if (!ava) return DN_NO_MEMORY;
    ava->value = static_cast<char *>(ldap_int_malloc(counter.peak + 1));
    ava->type = ava->value ? copy_type(type) : nullptr;
    if (!ava->type) {
        free(ava->value);
        return DN_NO_MEMORY;
    }
    Sink writer{ava->value};
    scan_value(c, writer);   /* same bytes as the measuring pass: cannot fail now */
    ava->value[writer.len] = '\0';
    ava->value_len = writer.len;

    *tail = ava.release();
    rdn->count++;
    return DN_OK;
}

} // namespace

void ldap_free_parsed_dn(parsed_dn *dn) noexcept {
    if (!dn) return;
    parsed_rdn *r = dn->rdns;
    while (r) {
        parsed_rdn *next = r->next;
        free_rdn(r);
        r = next;
    }
    dn->rdns = nullptr;
    dn->count = 0;
}

int ldap_parse_dn(const char *dn, parsed_dn *out) noexcept {
    out->rdns = nullptr;
    out->count = 0;
    if (!dn || !*dn) {
        LDAP_TRACE(LDAP_DBG_CALLS, "NULL DN value.\n");
        return LDAP_SUCCESS;
    }
    LDAP_TRACE(LDAP_DBG_DN, "Start in state B4TYPE.\n");

    Cursor c(dn, strlen(dn));
    parsed_rdn **rdn_tail = &out->rdns;
    parsed_rdn *rdn = nullptr;       /* the RDN being read, not yet in the list */
    parsed_ava **ava_tail = nullptr;
    bool after_rdn_sep = false;
    int reason = DN_OK;

    for (;;) {
        skip_blanks(c);
        if (c.at_end()) {
            /* Only a trailing "," or ";" may end the string here; after "+"
             * or on a blank string a pair is missing. */
            if (!(after_rdn_sep && !rdn)) reason = DN_NO_EQUALS;
            break;
        }
        if (!rdn) {
            rdn = static_cast<parsed_rdn *>(ldap_int_calloc(1, sizeof(parsed_rdn)));
            if (!rdn) {
                reason = DN_NO_MEMORY;
                break;
            }
            ava_tail = &rdn->avas;
        }
        reason = parse_ava(c, rdn, ava_tail);
        if (reason) break;
        ava_tail = &(*ava_tail)->next;

        char sep = c.take();   /* '\0' at the end */
        if (sep == '+') {
            tx(St::AFTERVALUE, St::B4TYPE);
            after_rdn_sep = false;
            continue;
        }
        *rdn_tail = rdn;
        rdn_tail = &rdn->next;
        rdn = nullptr;
        out->count++;
        if (sep == '\0') break;
        tx(St::AFTERVALUE, St::B4TYPE);
        after_rdn_sep = true;
    }

    if (reason == DN_OK) return LDAP_SUCCESS;
    free_rdn(rdn);
    ldap_free_parsed_dn(out);
    if (reason == DN_NO_MEMORY) return LDAP_NO_MEMORY;
    LDAP_TRACE(LDAP_DBG_DNERR, "Bad DN %s.\n", dn);
    return LDAP_INVALID_DN_SYNTAX;
}

size_t ldap_dn_escaped_len(const char *v, size_t len) noexcept {
    size_t n = len;
    for (size_t i = 0; i < len; ++i) {
        char ch = v[i];
        if (is_special(ch) || (i == 0 && (is_blank(ch) || ch == '#')) ||
            (i + 1 == len && is_blank(ch)))
            ++n;
    }
    return n;
}

char *ldap_dn_escape_into(char *out, const char *v, size_t len) noexcept {
    for (size_t i = 0; i < len; ++i) {
        char ch = v[i];
        if (is_special(ch) || (i == 0 && (is_blank(ch) || ch == '#')) ||
            (i + 1 == len && is_blank(ch)))
            *out++ = '\\';
        *out++ = ch;
    }
    return out;
}

namespace {

void free_array(char **a) {
    if (!a) return;
    for (char **p = a; *p; ++p) free(*p);
    free(a);
}

bool is_dns_style(const char *s) {
    return s && *s && !strchr(s, '=') && !strchr(s, ',');
}

/* Pairs [first, stop) written back as text: joined by "+", each
 * "type=value" or just the value, escaped or not. */
char *write_avas(const parsed_ava *first, const parsed_ava *stop, bool notypes, bool escape) {
    size_t n = 0;
    for (const parsed_ava *a = first; a != stop; a = a->next) {
        if (a != first) ++n;
        if (!notypes) n += strlen(a->type) + 1;
        n += escape ? ldap_dn_escaped_len(a->value, a->value_len) : a->value_len;
    }
    char *s = static_cast<char *>(ldap_int_malloc(n + 1));
    if (!s) return nullptr;
    char *o = s;
    for (const parsed_ava *a = first; a != stop; a = a->next) {
        if (a != first) *o++ = '+';
        if (!notypes) {
            size_t tl = strlen(a->type);
            memcpy(o, a->type, tl);
            o += tl;
            *o++ = '=';
        }
        if (escape) {
            o = ldap_dn_escape_into(o, a->value, a->value_len);
        } else {
            memcpy(o, a->value, a->value_len);
            o += a->value_len;
        }
    }
    *o = '\0';
    return s;
}

} // namespace

char **ldap_explode_dns(const char *dn) noexcept {
    if (!dn) return nullptr;
    size_t cap = 8, count = 0;
    char **arr = static_cast<char **>(ldap_int_calloc(cap, sizeof(char *)));
    if (!arr) return nullptr;
    const char *p = dn;
    while (*p) {
        size_t piece = strcspn(p, ".@");
        if (piece > 0) {
            if (count + 1 >= cap) {   /* keep a slot for the terminating NULL */
                char **bigger = static_cast<char **>(ldap_int_realloc(arr, 2 * cap * sizeof(char *)));
                if (!bigger) {
                    free_array(arr);
                    return nullptr;
                }
                arr = bigger;
                cap *= 2;
            }
            arr[count] = ldap_int_strndup(p, piece);
            if (!arr[count]) {
                free_array(arr);
                return nullptr;
            }
            arr[++count] = nullptr;
            p += piece;
        }
        if (*p) ++p;
    }
    return arr;
}

int ldap_is_dns_dn(const char *dn) noexcept { return is_dns_style(dn) ? 1 : 0; }

char **ldap_explode_dn(const char *dn, int notypes) noexcept {
    if (!dn) return nullptr;
    if (is_dns_style(dn)) return ldap_explode_dns(dn);
    parsed_dn pd;
    if (ldap_parse_dn(dn, &pd) != LDAP_SUCCESS || pd.count == 0) return nullptr;
    char **arr = static_cast<char **>(ldap_int_calloc(static_cast<size_t>(pd.count) + 1, sizeof(char *)));
    if (arr) {
        int i = 0;
        for (const parsed_rdn *r = pd.rdns; r; r = r->next, ++i) {
            arr[i] = write_avas(r->avas, nullptr, notypes != 0, true);
            if (!arr[i]) {
                free_array(arr);
                arr = nullptr;
                break;
            }
        }
    }
    ldap_free_parsed_dn(&pd);
    return arr;
}

char **ldap_explode_rdn(const char *rdn, int notypes) noexcept {
    if (!rdn) return nullptr;
    parsed_dn pd;
    if (ldap_parse_dn(rdn, &pd) != LDAP_SUCCESS || pd.count == 0) return nullptr;
    const parsed_rdn *first = pd.rdns;
    char **arr = static_cast<char **>(ldap_int_calloc(static_cast<size_t>(first->count) + 1, sizeof(char *)));
    if (arr) {
        int i = 0;
        for (const parsed_ava *a = first->avas; a; a = a->next, ++i) {
            arr[i] = write_avas(a, a->next, notypes != 0, false);
            if (!arr[i]) {
                free_array(arr);
                arr = nullptr;
                break;
            }
        }
    }
    ldap_free_parsed_dn(&pd);
    return arr;
}

char *ldap_dn2ufn(const char *dn) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_dn2ufn\n");
    if (!dn) return nullptr;
    if (is_dns_style(dn)) return ldap_int_strdup(dn);
    parsed_dn pd;
    if (ldap_parse_dn(dn, &pd) != LDAP_SUCCESS || pd.count == 0) return nullptr;
    size_t n = 0;
    for (const parsed_rdn *r = pd.rdns; r; r = r->next) {
        if (r != pd.rdns) ++n;
        for (const parsed_ava *a = r->avas; a; a = a->next) {
            if (a != r->avas) ++n;
            n += ldap_dn_escaped_len(a->value, a->value_len);
        }
    }
    char *s = static_cast<char *>(ldap_int_malloc(n + 1));
    if (s) {
        char *o = s;
        for (const parsed_rdn *r = pd.rdns; r; r = r->next) {
            if (r != pd.rdns) *o++ = ',';
            for (const parsed_ava *a = r->avas; a; a = a->next) {
                if (a != r->avas) *o++ = '+';
                o = ldap_dn_escape_into(o, a->value, a->value_len);
            }
        }
        *o = '\0';
    }
    ldap_free_parsed_dn(&pd);
    return s;
}
