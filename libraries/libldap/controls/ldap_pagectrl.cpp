// ldap_pagectrl.cpp - the hand-written BER primitives and the simple paged
// results control built and read with them.
//
// The primitives trust the caller's buffer. The readers here never call
// one before checking, with ctrl_read_len and ctrl_read_uint, that the
// octets it will consume and the length it announces lie inside the value.
#include <limits.h>
#include <string.h>

#include "common/alloc.h"
#include "controls/controls.h"
#include "debug/ldapdbg.h"

// Sizes, writes and reads the BER value of the paged results control, and holds the checked
// readers and the control builder that the sort control shares. Writing takes two passes:
// getLength_len and getLength_int give the octet counts, then encode_len and encode_int fill a
// buffer of exactly that size through a moving cursor, using the same counts. Reading goes through
// ctrl_read_len and ctrl_read_uint, which check bounds before the decoders run. Lengths from 128
// to 255 take the three-octet form, so 200 becomes 82 00 C8.
extern "C" int getLength_len(unsigned int n) noexcept {
    if (n < 128) return 1;
    if (n < 65536) return 3;
    if (n < 16777216) return 4;
    return 5;
}

extern "C" void encode_len(char **cursor, int octets, unsigned int n) noexcept {
    char *p = *cursor;
    if (octets <= 1) {
        *p++ = static_cast<char>(n);
    } else {
        *p++ = static_cast<char>(0x80 + octets - 1);
        for (int i = octets - 2; i >= 0; --i) *p++ = static_cast<char>(n >> (8 * i));
    }
    *cursor = p;
}

// Smallest two's complement width that keeps the sign: 127 fits one octet, but 128 needs two (00
// 80), since 80 alone would mean -128.
extern "C" int getLength_int(int v) noexcept {
    if (v >= -128 && v <= 127) return 1;
    if (v >= -32768 && v <= 32767) return 2;
    if (v >= -8388608 && v <= 8388607) return 3;
    return 4;
}

extern "C" void encode_int(char **cursor, int octets, int v) noexcept {
    char *p = *cursor;
    auto u = static_cast<unsigned int>(v);
    // The most significant octet goes first. Shifting a 32-bit value by 32 or more is undefined,
    // so octets beyond the fourth are written as 0.
    for (int i = octets - 1; i >= 0; --i) *p++ = static_cast<char>(i < 4 ? u >> (8 * i) : 0);
    *cursor = p;
}

extern "C" int decode_len(char **cursor) noexcept {
    auto *p = reinterpret_cast<unsigned char *>(*cursor);
    unsigned int first = *p++;
    unsigned int v = 0;
    if (first < 0x80) {
        v = first;
    } else if (first >= 0x81 && first <= 0x84) {
        for (unsigned int i = 0; i < first - 0x80; ++i) v = (v << 8) | *p++;
    }
    // 0x80 (indefinite) and the forms longer than four octets read as 0.
    *cursor = reinterpret_cast<char *>(p);
    return static_cast<int>(v);
}

// Builds the value without sign extension, so the single octet FF gives 255. Beyond four octets
// the leading ones would be shifted out; ctrl_read_uint keeps such lengths away.
extern "C" int decode_int(char **cursor, int octets) noexcept {
    auto *p = reinterpret_cast<unsigned char *>(*cursor);
    unsigned int v = 0;
    for (int i = 0; i < octets; ++i) v = (v << 8) | *p++;
    *cursor = reinterpret_cast<char *>(p);
    return static_cast<int>(v);
}

bool ctrl_read_len(char **cursor, const char *end, ber_len_t *len) noexcept {
    if (*cursor >= end) return false;
    unsigned int first = static_cast<unsigned char>(**cursor);
    // need is the size of the length field itself, 1 to 5 octets; 0 marks the forms decode_len
    // cannot read, refused here instead of passing as length 0.
    size_t need = first < 0x80 ? 1 : (first >= 0x81 && first <= 0x84) ? 1 + (first - 0x80) : 0;
    if (need == 0 || static_cast<size_t>(end - *cursor) < need) return false;
    auto n = static_cast<ber_len_t>(decode_len(cursor));
    // The cursor is now behind the length field, so the rest up to end must hold the whole
    // announced body. On this failure the cursor has already moved.
    if (n > static_cast<size_t>(end - *cursor)) return false;
    *len = n;
    return true;
}

bool ctrl_read_uint(char **cursor, const char *end, unsigned int *value) noexcept {
    ber_len_t n = 0;
    if (!ctrl_read_len(cursor, end, &n) || n == 0 || n > 4) return false;
    *value = static_cast<unsigned int>(decode_int(cursor, static_cast<int>(n)));
    return true;
}

// The caller owns both blocks of the result. The added NUL is not counted in bv_len, and length 0
// gives an empty berval, not NULL.
struct berval *ctrl_dup_berval(const char *bytes, ber_len_t len) noexcept {
    auto *bv = static_cast<struct berval *>(ldap_int_calloc(1, sizeof(struct berval)));
    if (!bv) return nullptr;
    bv->bv_val = static_cast<char *>(ldap_int_malloc(static_cast<size_t>(len) + 1));
    if (!bv->bv_val) {
        free(bv);
        return nullptr;
    }
    if (len) memcpy(bv->bv_val, bytes, len);
    bv->bv_val[len] = '\0';
    bv->bv_len = len;
    return bv;
}

LDAPControl *ctrl_make(const char *oid, struct berval *value, int iscritical) noexcept {
    auto *c = static_cast<LDAPControl *>(ldap_int_calloc(1, sizeof(LDAPControl)));
    if (!c) return nullptr;
    if (!(c->ldctl_oid = ldap_int_strdup(oid))) {
        free(c);
        return nullptr;
    }
    // Only the struct is copied, so on success the control takes over the value's bytes. On
    // failure they stay with the caller, which must release them.
    if (value) c->ldctl_value = *value;
    c->ldctl_iscritical = iscritical;
    return c;
}

extern "C" int ldap_create_page_control(LDAP *ld, unsigned int pagesize, struct berval *cookie, char iscritical,
                                        LDAPControl **ctrlp) noexcept {
    if (!ld || !ctrlp) return LDAP_PARAM_ERROR;
    ber_len_t c = cookie && cookie->bv_len ? cookie->bv_len : 0;
    if (c && !cookie->bv_val) return LDAP_PARAM_ERROR;
    int size = static_cast<int>(pagesize);
    int s = getLength_int(size);
    // A cookie so long that the value's length would not fit in the length
    // field cannot be written.
    if (c > UINT_MAX - 64) return LDAP_PARAM_ERROR;
    // d counts the sequence contents: tag, length and s octets for the size, then tag, length and
    // c octets for the cookie, an empty one taking just 04 00. A page size of 1000 without a
    // cookie gives s = 2, d = 6 and total = 8: 30 06 02 02 03 E8 04 00.
    unsigned int d = c ? static_cast<unsigned int>(s) + 3 + c + static_cast<unsigned int>(getLength_len(c))
                       : static_cast<unsigned int>(s) + 4;
    size_t total = 1 + static_cast<size_t>(getLength_len(d)) + d;
    auto *buf = static_cast<char *>(ldap_int_malloc(total));
    if (!buf) return LDAP_NO_MEMORY;
    char *p = buf;
    *p++ = 0x30;
    encode_len(&p, getLength_len(d), d);
    *p++ = 0x02;
    encode_len(&p, 1, static_cast<unsigned int>(s));
    encode_int(&p, s, size);
    *p++ = 0x04;
    if (c) {
        encode_len(&p, getLength_len(c), c);
        memcpy(p, cookie->bv_val, c);
    } else {
        *p = 0x00;
    }
    struct berval value = {static_cast<ber_len_t>(total), buf};
    LDAPControl *ctrl = ctrl_make(LDAP_CONTROL_PAGEDRESULTS, &value, iscritical == 'T');
    if (!ctrl) {
        free(buf);
        return LDAP_NO_MEMORY;
    }
    *ctrlp = ctrl;
    return LDAP_SUCCESS;
}

namespace {

// One paged-results value: SEQUENCE { INTEGER size, OCTET STRING cookie }.
// *cookie receives a new berval when the value holds a cookie and is left
// alone otherwise.
int parse_page_value(const struct berval *v, unsigned int *count, struct berval **cookie) noexcept {
    if (!v->bv_val || v->bv_len == 0) return LDAP_DECODING_ERROR;
    char *p = v->bv_val;
    const char *end = p + v->bv_len;
    ber_len_t seqlen = 0, len = 0;
    if (static_cast<unsigned char>(*p++) != 0x30 || !ctrl_read_len(&p, end, &seqlen) || seqlen == 0)
        return LDAP_DECODING_ERROR;
    const char *contents = p, *cend = p + seqlen;
    // Nothing may follow the sequence inside the value.
    if (cend != end) return LDAP_DECODING_ERROR;
    if (static_cast<unsigned char>(*p++) != 0x02 || !ctrl_read_uint(&p, cend, count)) return LDAP_DECODING_ERROR;
    // A sequence that ends after the size is accepted without a cookie. Past this test at least
    // one octet is left for the cookie's tag.
    if (static_cast<size_t>(p - contents) >= seqlen) return LDAP_SUCCESS;
    if (static_cast<unsigned char>(*p++) != 0x04 || !ctrl_read_len(&p, cend, &len) || p + len != cend)
        return LDAP_DECODING_ERROR;
    *cookie = ctrl_dup_berval(p, len);
    return *cookie ? LDAP_SUCCESS : LDAP_NO_MEMORY;
}

} // namespace

extern "C" int ldap_parse_page_control(LDAP *ld, LDAPControl **ctrls, unsigned int *countp,
                                       struct berval **cookiep) noexcept {
    if (!ld || !ctrls || !countp || !cookiep) return LDAP_PARAM_ERROR;
    // Results are collected in locals, so the caller's variables stay unchanged on failure.
    // *cookiep is also left alone when the value holds no cookie, so the caller must set it
    // beforehand.
    unsigned int count = 0;
    struct berval *cookie = nullptr;
    int rc = ctrl_parse_matching(ctrls, LDAP_CONTROL_PAGEDRESULTS, &count, &cookie, parse_page_value, ber_bvfree);
    if (rc != LDAP_SUCCESS) return rc;
    *countp = count;
    if (cookie) *cookiep = cookie;
    return LDAP_SUCCESS;
}
