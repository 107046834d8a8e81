/*
 * ber_scan.h - the decoding engine both interpreters share: the primitive
 * readers under a header rules record, and the format interpreter behind
 * fber_scanf and ber_scanf.
 *
 * The two interpreters differ only in what one policy record names; each
 * caller decides translation itself (the fber kind also heeds the legacy
 * mode, the classic kind only the element's pass-through integer).
 */
#ifndef VELORN_LIBLBER_BER_SCAN_H
#define VELORN_LIBLBER_BER_SCAN_H

#include <stdarg.h>

#include "liblber/ber_header.h"
#include "liblber/lber_int.h"

struct lber_scan_policy {
    const ber_header_rules *rules;   /* tag and length forms */
    bool o_translates;               /* 'o' is translated, as 'O' is */
    bool b_zero_on_failure;          /* 'b' stores 0 when nothing was read */
};

/* fber_scanf: one-octet tags, 'o' untranslated, 'b' cleared on failure.
 * ber_scanf: tags of up to four octets, 'o' translated, 'b' untouched on
 * failure. Both: vectors end at the end of their enclosing element (a
 * malformed element inside fails the letter, the entries read so far stay,
 * terminated), and a failed array allocation releases the entries and the
 * array. */
extern const lber_scan_policy lber_scan_fber;
extern const lber_scan_policy lber_scan_classic;

/* Tag and length, with the contents within the data and shorter than
 * 0x7FFFFFF0 octets; -1 otherwise. */
ber_tag_t lber_scan_contents(BerElement *ber, const ber_header_rules &rules, ber_len_t *len) noexcept;
struct lber_header {
    ber_tag_t tag;
    ber_len_t len;
    size_t size;   /* octets of tag and length */
};

/* The header at the read position, without moving. A one-octet tag with a
 * length of up to four octets, nearly every header there is, is read here;
 * every other form goes to the general reader under the same rules. */
inline bool lber_peek_header(const BerElement *ber, const ber_header_rules &rules, lber_header &h) noexcept {
    const char *ptr = ber->ber_ptr;
    if (!ptr) return false;
    const auto *p = reinterpret_cast<const unsigned char *>(ptr);
    ptrdiff_t have = ber->ber_end - ptr;
    if (have >= 2 && (p[0] & 0x1f) != 0x1f) {
        ber_len_t v = p[1];
        size_t size = 2;
        if (v & 0x80) {
            size_t n = v & 0x7f;
            if (n == 0 || n > 4 || static_cast<size_t>(have) - 2 < n) return false;
            v = 0;
            for (size_t i = 0; i < n; ++i) v = (v << 8) | p[2 + i];
            size += n;
            if (v > rules.max_len) return false;
        }
        /* Every rule admits a short length; some refuse an empty element. */
        if (v == 0 && !rules.empty_ok) return false;
        h.tag = static_cast<ber_tag_t>(p[0]);
        h.len = v;
        h.size = size;
        return true;
    }
    if (have <= 0) return false;
    ber_header bh;
    if (ber_read_header(p, static_cast<size_t>(have), rules, &bh) != BER_HEADER_COMPLETE) return false;
    h.tag = bh.tag;
    h.len = bh.len;
    h.size = bh.size;
    return true;
}

/* Whether the element at the read position is constructed: bit 0x20 of
 * its first tag octet (the read position holds at least one octet). */
inline bool lber_at_constructed(const BerElement *ber) noexcept {
    return (static_cast<unsigned char>(*ber->ber_ptr) & 0x20) != 0;
}

/* Header without moving (-1 when malformed). */
inline ber_tag_t lber_scan_peek(BerElement *ber, const ber_header_rules &rules, ber_len_t *len) noexcept {
    lber_header h;
    if (!ber || !lber_peek_header(ber, rules, h)) return LBER_ERROR;
    if (len) *len = h.len;
    return h.tag;
}

/* Past the next element, never past ber_end: 0 or -1. */
int lber_scan_skip(BerElement *ber, const ber_header_rules &rules) noexcept;
/* An INTEGER of up to four octets, sign-extended; *num is set on success
 * only. */
ber_tag_t lber_scan_int(BerElement *ber, const ber_header_rules &rules, ber_int_t *num) noexcept;
/* A new zero-terminated copy of the contents (translated when asked);
 * *out is NULL on failure. */
ber_tag_t lber_scan_string(BerElement *ber, const ber_header_rules &rules, char **out, ber_len_t *len,
                           bool translate) noexcept;
/* The contents into buf of *size octets, which must hold them and a
 * terminator; *size becomes the length. */
ber_tag_t lber_scan_into(BerElement *ber, const ber_header_rules &rules, char *buf, ber_len_t *size,
                         bool translate) noexcept;
/* A new berval holding a new copy; *out is NULL on failure. */
ber_tag_t lber_scan_berval(BerElement *ber, const ber_header_rules &rules, struct berval **out,
                           bool translate) noexcept;
/* A BIT STRING: the bits in a new buffer and their number. */
ber_tag_t lber_scan_bits(BerElement *ber, const ber_header_rules &rules, char **bits, ber_len_t *nbits) noexcept;
/* The format interpreter. */
ber_tag_t lber_vscanf(BerElement *ber, const char *fmt, va_list ap, const lber_scan_policy &policy,
                      bool translate) noexcept;

#endif
