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
/* Header without moving (-1 when malformed). */
ber_tag_t lber_scan_peek(BerElement *ber, const ber_header_rules &rules, ber_len_t *len) noexcept;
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
