// decode.cpp - the classic decoder: tags of up to four octets, lengths of
// up to four octets, the readers of the ber_get_ family, the berval
// helpers, and ber_scanf/ber_scanf_w, over the engine both kinds share
// (ber_scan.cpp) with the classic policy.
//
// Readers work on elements of either kind; every read is checked against
// ber_end before it happens, and nothing is read past it.
//
// Takes no locks: an element is read by one thread at a time.
#include "liblber/ber_scan.h"

#include <string.h>

#include "common/alloc.h"

namespace {

// Bound to the same record that lber_scan_classic points at, so the single readers below and
// ber_scanf accept exactly the same headers.
const ber_header_rules &kRules = ber_rules_classic;

// Classic string readers translate by the element's pass-through integer
// alone.
bool wants_xlate(const BerElement *ber) noexcept { return ber && ber_wants_xlate(ber); }

} // namespace

extern "C" ber_tag_t ber_get_tag(BerElement *ber) noexcept { return ber_take_header(ber, kRules, nullptr, true); }

extern "C" ber_tag_t ber_skip_tag(BerElement *ber, ber_len_t *len) noexcept {
    return ber_take_header(ber, kRules, len);
}

extern "C" ber_tag_t ber_peek_tag(BerElement *ber, ber_len_t *len) noexcept {
    return lber_scan_peek(ber, kRules, len);
}

// Enters a constructed element and peeks at its first member. For the octets 30 06 02 01 05 02 01
// 07 the read position moves 2 octets on, *last is set 6 octets after that, and the result is tag
// 0x02 with *len 1.
extern "C" ber_tag_t ber_first_element(BerElement *ber, ber_len_t *len, char **last) noexcept {
    lber_header h;
    if (!ber || !lber_peek_header(ber, kRules, h)) return LBER_ERROR;
    ber->ber_ptr += h.size;
    size_t r = ber_remaining(ber);
    char *end = ber->ber_ptr + (h.len < r ? h.len : r);
    // Stored before the empty check: an empty element also returns LBER_ERROR, but with *last
    // equal to the read position, while a malformed header leaves *last untouched.
    if (last) *last = end;
    if (h.len == 0) return LBER_ERROR;
    return lber_scan_peek(ber, kRules, len);
}

// Only peeks, so the caller must read or skip each element between calls, or the same one is
// reported again.
extern "C" ber_tag_t ber_next_element(BerElement *ber, ber_len_t *len, char *last) noexcept {
    if (!ber || !ber->ber_ptr || ber->ber_ptr >= last) return LBER_ERROR;
    return lber_scan_peek(ber, kRules, len);
}

// A length that runs past the data is cut to what is left, and the skip still returns 0.
extern "C" int ber_skip_element(BerElement *ber) noexcept { return lber_scan_skip(ber, kRules); }

// Copies raw octets without parsing a header; near the end of the data the count returned is
// smaller than len.
extern "C" int ber_read(BerElement *ber, char *buf, ber_len_t len) noexcept {
    if (!ber || (!buf && len)) return -1;
    size_t r = ber_remaining(ber);
    size_t n = len < r ? len : r;
    if (n) memcpy(buf, ber->ber_ptr, n);
    ber->ber_ptr += n;
    return static_cast<int>(n);
}

extern "C" ber_tag_t ber_get_int(BerElement *ber, ber_int_t *num) noexcept {
    return lber_scan_int(ber, kRules, num);
}

// The value is sign-extended like any integer: a content octet of FF yields -1, not 1, so test for
// nonzero.
extern "C" ber_tag_t ber_get_boolean(BerElement *ber, ber_int_t *val) noexcept {
    return ber_get_int(ber, val);
}

extern "C" ber_tag_t ber_get_null(BerElement *ber) noexcept {
    ber_len_t len = 0;
    ber_tag_t tag = ber_skip_tag(ber, &len);
    // On a nonzero length the header has already been consumed, so the read position is left at
    // the contents.
    if (tag == LBER_ERROR || len != 0) return LBER_ERROR;
    return tag;
}

// On entry *len is the room in buf, terminator included: 5 octets of text need at least 6. On
// failure *len is unchanged, though the read position may have moved.
extern "C" ber_tag_t ber_get_stringb(BerElement *ber, char *buf, ber_len_t *len) noexcept {
    return lber_scan_into(ber, kRules, buf, len, wants_xlate(ber));
}

extern "C" ber_tag_t ber_get_stringb_w(BerElement *ber, char *buf, ber_len_t *len) noexcept {
    return lber_scan_into(ber, kRules, buf, len, false);
}

extern "C" ber_tag_t ber_get_stringa(BerElement *ber, char **buf) noexcept {
    return lber_scan_string(ber, kRules, buf, nullptr, wants_xlate(ber));
}

extern "C" ber_tag_t ber_get_stringa_w(BerElement *ber, char **buf) noexcept {
    return lber_scan_string(ber, kRules, buf, nullptr, false);
}

extern "C" ber_tag_t ber_get_stringal(BerElement *ber, struct berval **bv) noexcept {
    return lber_scan_berval(ber, kRules, bv, wants_xlate(ber));
}

extern "C" ber_tag_t ber_get_stringal_w(BerElement *ber, struct berval **bv) noexcept {
    return lber_scan_berval(ber, kRules, bv, false);
}

// The first content octet counts the unused bits at the end: contents 03 A8 give one octet and 8 *
// 1 - 3 = 5 bits.
extern "C" ber_tag_t ber_get_bitstringa(BerElement *ber, char **buf, ber_len_t *blen) noexcept {
    return lber_scan_bits(ber, kRules, buf, blen);
}

extern "C" ber_tag_t ber_scanf(BerElement *ber, const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    // Scanning stops at the first letter that fails; strings already stored by earlier letters
    // stay allocated and are the caller's to free.
    ber_tag_t rc = lber_vscanf(ber, fmt, ap, lber_scan_classic, wants_xlate(ber));
    va_end(ap);
    return rc;
}

extern "C" ber_tag_t ber_scanf_w(BerElement *ber, const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    ber_tag_t rc = lber_vscanf(ber, fmt, ap, lber_scan_classic, false);
    va_end(ap);
    return rc;
}

extern "C" struct berval *ber_alloc_berval(void) noexcept {
    return static_cast<struct berval *>(ldap_int_calloc(1, sizeof(struct berval)));
}

extern "C" struct berval *ber_bvdup(const struct berval *bv) noexcept {
    // A null value is accepted only with length 0, and its copy then holds an empty string rather
    // than a null pointer.
    if (!bv || (!bv->bv_val && bv->bv_len)) return nullptr;
    auto *n = static_cast<struct berval *>(ldap_int_malloc(sizeof(struct berval)));
    if (!n) return nullptr;
    n->bv_val = static_cast<char *>(ldap_int_malloc(static_cast<size_t>(bv->bv_len) + 1));
    if (!n->bv_val) {
        free(n);
        return nullptr;
    }
    // With length 0 the source pointer may be null, which memcpy must not be given.
    if (bv->bv_len) memcpy(n->bv_val, bv->bv_val, bv->bv_len);
    n->bv_val[bv->bv_len] = '\0';
    n->bv_len = bv->bv_len;
    return n;
}

extern "C" void ber_bvfree(struct berval *bv) noexcept {
    if (!bv) return;
    free(bv->bv_val);
    free(bv);
}

// Needs the null entry that ends the array, as the 'V' letter of ber_scanf writes it; the entries
// go first, then the array itself.
extern "C" void ber_bvecfree(struct berval **bv) noexcept {
    if (!bv) return;
    for (struct berval **p = bv; *p; ++p) ber_bvfree(*p);
    free(bv);
}
