// fdecode.cpp - the decoder of the internal (fber) kind: primitive readers
// over one-octet tags and definite lengths of up to four octets, alias
// strings terminated in place, the string vector, and fber_scanf, over the
// engine both kinds share (ber_scan.cpp) with the fber policy.
//
// Readers keep all of their state in the element record, because result
// parsers read through field-by-field copies of it. Every read is checked
// against ber_end before it happens.
//
// Takes no locks: an element is read by one thread at a time.
#include "liblber/ber_scan.h"

#include <string.h>

#include "common/alloc.h"
#include "debug/ldapdbg.h"

namespace {

const ber_header_rules &kRules = ber_rules_fber;

// Array growth of the string vector: doubling while small, then linear.
bool grow(char **&arr, size_t &cap) noexcept {
    size_t ncap = cap < 1024 ? cap * 2 : cap + 1024;
    auto *n = static_cast<char **>(ldap_int_realloc(arr, ncap * sizeof(char *)));
    if (!n) return false;
    arr = n;
    cap = ncap;
    return true;
}

} // namespace

extern "C" ber_tag_t fber_skip_tag(BerElement *ber, ber_len_t *len) noexcept {
    return ber_take_header(ber, kRules, len);
}

extern "C" ber_tag_t fber_peek_tag(BerElement *ber, ber_len_t *len) noexcept {
    return lber_scan_peek(ber, kRules, len);
}

extern "C" int fber_skip_element(BerElement *ber) noexcept { return lber_scan_skip(ber, kRules); }

extern "C" ber_tag_t fber_first_element(BerElement *ber, ber_len_t *len, char **last) noexcept {
    ber_len_t outer = 0;
    if (fber_skip_tag(ber, &outer) == LBER_ERROR || outer == 0) return LBER_ERROR;
    // An end past the data is held at ber_end: nothing beyond it is read.
    size_t r = ber_remaining(ber);
    char *end = ber->ber_ptr + (outer < r ? outer : r);
    if (last) *last = end;
    return fber_peek_tag(ber, len);
}

extern "C" ber_tag_t fber_get_long(BerElement *ber, ber_int_t *num) noexcept {
    return lber_scan_int(ber, kRules, num);
}

extern "C" ber_tag_t fber_get_int(BerElement *ber, ber_int_t *num) noexcept {
    ber_int_t v = 0;
    if (num) *num = 0;
    ber_tag_t tag = fber_get_long(ber, &v);
    if (num) *num = v;
    return tag;
}

extern "C" ber_tag_t fber_get_string_len(BerElement *ber, char **buf, ber_len_t *len) noexcept {
    return lber_scan_string(ber, kRules, buf, len, false);
}

extern "C" ber_tag_t fber_get_string_alias(BerElement *ber, char **buf, ber_len_t *len) noexcept {
    if (!buf) return LBER_ERROR;
    *buf = nullptr;
    ber_len_t l = 0;
    ber_tag_t tag = lber_scan_contents(ber, kRules, &l);
    if (tag == LBER_ERROR) return LBER_ERROR;
    // The octet that takes the previous alias's terminator belongs to a
    // header already read (at the latest, this one's).
    if (ber->ber_alias_end) *ber->ber_alias_end = '\0';
    *buf = ber->ber_ptr;
    ber->ber_ptr += l;
    ber->ber_alias_end = ber->ber_ptr;
    if (len) *len = l;
    return tag;
}

extern "C" void fber_terminate_string(BerElement *ber) noexcept {
    if (!ber || !ber->ber_alias_end) return;
    *ber->ber_alias_end = '\0';
    ber->ber_alias_end = nullptr;
}

extern "C" int fber_get_string_vector(BerElement *ber, char ***vec) noexcept {
    if (!vec) return -1;
    *vec = nullptr;
    char *last = nullptr;
    if (fber_first_element(ber, nullptr, &last) == LBER_ERROR) return 0;
    size_t cap = 16, n = 0;
    auto **arr = static_cast<char **>(ldap_int_malloc(cap * sizeof(char *)));
    if (!arr) return -1;
    while (ber->ber_ptr < last) {
        if (n + 1 >= cap && !grow(arr, cap)) {
            free(arr);
            return -1;
        }
        if (fber_get_string_alias(ber, &arr[n], nullptr) == LBER_ERROR) {
            free(arr);
            return -1;
        }
        ++n;
        if (ber->ber_ptr >= last || fber_peek_tag(ber, nullptr) == LBER_ERROR) break;
    }
    arr[n] = nullptr;
    *vec = arr;
    return 0;
}

extern "C" ber_tag_t fber_scanf(BerElement *ber, const char *fmt, ...) noexcept {
    if (!ber || !fmt) return LBER_ERROR;
    if (lber_packet_dumps_on()) {
        if (ber->ber_ptr == ber->ber_buf) {
            LDAP_TRACE(LDAP_DBG_BER, "fber_scanf fmt (%s) ber:\n", fmt);
            lber_trace_dump(ber->ber_ptr, ber_remaining(ber));
        } else {
            LDAP_TRACE(LDAP_DBG_BER, "fber_scanf fmt (%s) offset=%ld length=%ld\n", fmt,
                       static_cast<long>(ber->ber_ptr - ber->ber_buf),
                       static_cast<long>(ber->ber_end - ber->ber_buf));
        }
    }
    bool translate = !lber_legacy_mode(lber_legacy_decoder) && ber_wants_xlate(ber);
    va_list ap;
    va_start(ap, fmt);
    ber_tag_t rc = lber_vscanf(ber, fmt, ap, lber_scan_fber, translate);
    va_end(ap);
    return rc;
}
