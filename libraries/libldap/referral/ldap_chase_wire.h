/*
 * ldap_chase_wire.h - a bounded reader of BER elements over raw octets, for
 * taking requests and referral responses apart without moving the read
 * position of the messages they belong to. Header-only, no allocation.
 */
#ifndef VELORN_REFERRAL_LDAP_CHASE_WIRE_H
#define VELORN_REFERRAL_LDAP_CHASE_WIRE_H

#include <stddef.h>
#include <stdint.h>

namespace velorn_ref {

/* One element: its tag, where it starts (the tag octet) and its contents. */
struct Tlv {
    unsigned int tag = 0;
    const unsigned char *start = nullptr;
    const unsigned char *body = nullptr;
    size_t len = 0;
    size_t whole() const noexcept { return static_cast<size_t>(body - start) + len; }
    const unsigned char *end() const noexcept { return body + len; }
};

class Wire {
public:
    Wire() noexcept = default;
    Wire(const void *p, size_t n) noexcept
        : p_(static_cast<const unsigned char *>(p)), end_(static_cast<const unsigned char *>(p) + n) {}
    explicit Wire(const Tlv &t) noexcept : p_(t.body), end_(t.body + t.len) {}

    bool at_end() const noexcept { return p_ >= end_; }
    const unsigned char *pos() const noexcept { return p_; }
    size_t remaining() const noexcept { return at_end() ? 0 : static_cast<size_t>(end_ - p_); }

    /* The tag of the next element, or -1 when there is none. */
    int peek_tag() const noexcept { return at_end() ? -1 : *p_; }

    /* Reads the next element (single-octet tags and definite lengths of at
     * most four octets); false, nothing moved, when it is not whole. */
    bool next(Tlv *out) noexcept {
        if (remaining() < 2) return false;
        const unsigned char *q = p_;
        unsigned int tag = *q++;
        if ((tag & 0x1Fu) == 0x1Fu) return false;
        size_t len = *q++;
        if (len & 0x80u) {
            size_t n = len & 0x7Fu;
            if (n == 0 || n > 4 || static_cast<size_t>(end_ - q) < n) return false;
            len = 0;
            for (size_t i = 0; i < n; ++i) len = (len << 8) | *q++;
        }
        if (static_cast<size_t>(end_ - q) < len) return false;
        out->tag = tag;
        out->start = p_;
        out->body = q;
        out->len = len;
        p_ = q + len;
        return true;
    }

    /* The next element, which must carry tag. */
    bool expect(unsigned int tag, Tlv *out) noexcept {
        Wire save = *this;
        if (!next(out) || out->tag != tag) {
            *this = save;
            return false;
        }
        return true;
    }

    /* An INTEGER or ENUMERATED of at most four octets. */
    static bool int_of(const Tlv &t, long *value) noexcept {
        if (t.len == 0 || t.len > 4) return false;
        long v = (t.body[0] & 0x80u) ? -1 : 0;
        for (size_t i = 0; i < t.len; ++i) v = static_cast<long>((static_cast<unsigned long>(v) << 8) | t.body[i]);
        *value = static_cast<long>(static_cast<int32_t>(v));
        return true;
    }

private:
    const unsigned char *p_ = nullptr;
    const unsigned char *end_ = nullptr;
};

} // namespace velorn_ref

#endif
