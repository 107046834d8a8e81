/*
 * ber_header.h - the one reader of a BER header (tag and length octets)
 * behind every decoder and stream reader of the codec.
 *
 * Each caller states its rules once, in a ber_header_rules record, and
 * hands the octets it has; the reader answers whether they hold a complete
 * header, need more octets, or can never become a header under those
 * rules. It reads nothing past the octets given and keeps no state, so a
 * stream reader can call it again with more octets after a would-block.
 */
#ifndef VELORN_LIBLBER_BER_HEADER_H
#define VELORN_LIBLBER_BER_HEADER_H

#include <stddef.h>

#include "lber.h"
#include "liblber/lber_ldap.h"

struct ber_header_rules {
    unsigned char max_tag_octets;   /* 1: single-octet tags only; up to 4 */
    ber_len_t max_len;              /* longest content length accepted */
    bool empty_ok;                  /* a content length of 0 is accepted */
};

enum ber_header_status {
    BER_HEADER_MALFORMED = -1,
    BER_HEADER_MORE = 0,
    BER_HEADER_COMPLETE = 1,
};

struct ber_header {
    ber_tag_t tag;   /* the tag's octets, big-endian */
    ber_len_t len;   /* content length */
    size_t size;     /* complete: octets of the header; more: octets the
                        header needs at least (always more than were given) */
};

/* The tag alone: complete with h->tag and h->size set (h->len untouched),
 * more, or malformed. */
ber_header_status ber_read_tag(const unsigned char *p, size_t have, const ber_header_rules &rules,
                               ber_header *h) noexcept;
/* Tag and length. The indefinite length form (0x80) and length fields of
 * more than four octets are malformed under every rule: nothing the
 * library reads may leave its length open. */
ber_header_status ber_read_header(const unsigned char *p, size_t have, const ber_header_rules &rules,
                                  ber_header *h) noexcept;

/* Rules of the readers: the classic decoder (tags of up to four octets,
 * any four-octet length), the fber decoder (one-octet tags), the classic
 * blocking stream reader (classic tags, no empty element, lengths up to
 * 0x7FFFFFFE) and the fber stream reader (one-octet tags, no empty element;
 * it applies its connection's limit to the length itself). */
extern const ber_header_rules ber_rules_classic;
extern const ber_header_rules ber_rules_fber;
extern const ber_header_rules ber_rules_classic_stream;
extern const ber_header_rules ber_rules_fber_stream;

/* The header at the read position of an element in memory, under rules:
 * moves past it and gives the tag (the length through len when not null),
 * or gives -1 and leaves the position alone. Octets missing at the end of
 * the data make the header malformed. With tag_only, the tag alone. */
ber_tag_t ber_take_header_general(BerElement *ber, const ber_header_rules &rules, ber_len_t *len,
                                  bool tag_only) noexcept;
inline ber_tag_t ber_take_header(BerElement *ber, const ber_header_rules &rules, ber_len_t *len,
                                 bool tag_only = false) noexcept {
    // Most headers are one tag octet and a length of one to five octets
    // (peers often send every constructed length in the four-octet form):
    // read those here and leave every other form to the general reader.
    if (ber && !tag_only && ber->ber_ptr && ber->ber_end - ber->ber_ptr >= 2) {
        const auto *p = reinterpret_cast<const unsigned char *>(ber->ber_ptr);
        size_t have = static_cast<size_t>(ber->ber_end - ber->ber_ptr);
        unsigned int t = p[0], l = p[1];
        size_t size = 2;
        ber_len_t v = l;
        bool simple = (t & 0x1f) != 0x1f;
        if (simple && l >= 0x80) {
            size_t n = l & 0x7f;
            simple = n >= 1 && n <= 4 && have - 2 >= n;
            if (simple) {
                v = 0;
                for (size_t i = 0; i < n; ++i) v = (v << 8) | p[2 + i];
                size += n;
            }
        }
        if (simple && v <= rules.max_len && (v != 0 || rules.empty_ok)) {
            ber->ber_ptr += size;
            if (len) *len = v;
            return static_cast<ber_tag_t>(t);
        }
    }
    return ber_take_header_general(ber, rules, len, tag_only);
}

/* True for a tag of the constructed form (bit 0x20 of its first octet). */
inline bool ber_tag_is_constructed(ber_tag_t tag) noexcept {
    if (tag == LBER_ERROR) return false;
    unsigned int t = static_cast<unsigned int>(tag);
    while (t > 0xFF) t >>= 8;
    return (t & 0x20) != 0;
}

#endif
