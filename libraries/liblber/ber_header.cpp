// ber_header.cpp - the BER header reader and the rules of the codec's
// readers. Takes no locks and keeps no state.
#include "liblber/ber_header.h"

#include <stdint.h>

#include "liblber/lber_int.h"

// Decodes tag and length octets from a caller's range under one of these rule records, answering
// complete, more or malformed. ber_read_header builds on ber_read_tag, and ber_take_header_general
// applies either to an element in memory, where an incomplete header is as much an error as a
// malformed one.
const ber_header_rules ber_rules_classic = {4, 0xFFFFFFFFu, true};
const ber_header_rules ber_rules_fber = {1, 0xFFFFFFFFu, true};
const ber_header_rules ber_rules_classic_stream = {4, 0x7FFFFFFEu, false};
const ber_header_rules ber_rules_fber_stream = {1, 0xFFFFFFFFu, false};

ber_header_status ber_read_tag(const unsigned char *p, size_t have, const ber_header_rules &rules,
                               ber_header *h) noexcept {
    if (have < 1) {
        h->size = 1;
        return BER_HEADER_MORE;
    }
    uint32_t tag = p[0];
    size_t i = 1;
    if ((tag & 0x1f) == 0x1f) {
        if (rules.max_tag_octets < 2) return BER_HEADER_MALFORMED;
        // Further octets while their top bit is set; the last has it clear.
        for (;;) {
            // The limit is tested before the supply, so an overlong tag is malformed rather than
            // short. With a limit of 4, 1F 81 82 83 ends here: the fourth octet still has its top
            // bit set.
            if (i == rules.max_tag_octets) return BER_HEADER_MALFORMED;
            if (i >= have) {
                h->size = i + 1;
                return BER_HEADER_MORE;
            }
            unsigned int o = p[i++];
            tag = (tag << 8) | o;
            if (!(o & 0x80)) break;
        }
    }
    h->tag = static_cast<ber_tag_t>(tag);
    h->size = i;
    return BER_HEADER_COMPLETE;
}

ber_header_status ber_read_header(const unsigned char *p, size_t have, const ber_header_rules &rules,
                                  ber_header *h) noexcept {
    ber_header_status st = ber_read_tag(p, have, rules, h);
    if (st != BER_HEADER_COMPLETE) {
        if (st == BER_HEADER_MORE) h->size += 1;   // and at least one length octet
        return st;
    }
    size_t i = h->size;
    if (i >= have) {
        h->size = i + 1;
        return BER_HEADER_MORE;
    }
    unsigned int lc = p[i++];
    ber_len_t len = lc;
    if (lc & 0x80) {
        size_t n = lc & 0x7f;
        if (n > 4) return BER_HEADER_MALFORMED;
        if (n == 0) return BER_HEADER_MALFORMED;   // the indefinite form
        // Compares with what is left after the length's first octet; i never exceeds have here, so
        // the subtraction cannot wrap.
        if (have - i < n) {
            h->size = i + n;
            return BER_HEADER_MORE;
        }
        // For 82 01 2C, n is 2 and len becomes 0x012C, 300; after a one-octet tag the header size
        // is 4.
        len = 0;
        for (size_t k = 0; k < n; ++k) len = (len << 8) | p[i++];
    }
    if (len > rules.max_len || (len == 0 && !rules.empty_ok)) return BER_HEADER_MALFORMED;
    h->len = len;
    h->size = i;
    return BER_HEADER_COMPLETE;
}

ber_tag_t ber_take_header_general(BerElement *ber, const ber_header_rules &rules, ber_len_t *len,
                                  bool tag_only) noexcept {
    if (!ber) return LBER_ERROR;
    const auto *p = reinterpret_cast<const unsigned char *>(ber->ber_ptr);
    ber_header h;
    ber_header_status st = tag_only ? ber_read_tag(p, ber_remaining(ber), rules, &h)
                                    : ber_read_header(p, ber_remaining(ber), rules, &h);
    if (st != BER_HEADER_COMPLETE) return LBER_ERROR;
    // The position moves only for a complete header, so a caller can try again from the same place
    // after an error.
    ber->ber_ptr += h.size;
    if (len && !tag_only) *len = h.len;
    return h.tag;
}
