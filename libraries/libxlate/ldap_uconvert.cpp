/*
 * ldap_uconvert.cpp - the library's own UTF-8 <-> UCS-2 steps and the
 * Unicode route that chains them with the UCS-2 converters.
 *
 * UCS-2 units are big-endian. Characters beyond U+FFFF have no UCS-2 unit
 * and give LDAP_XLATE_NO_MAPPING on the way in.
 *
 * Locks: called by ldap_xlate_codepage with the translation lock held.
 */
#include <string.h>

#include "common/alloc.h"
#include "debug/ldapdbg.h"
#include "ldap.h"
#include "libxlate/xlate.h"

size_t xlate_utf8_encode(uint32_t v, unsigned char *out) noexcept {
    if (v < 0x80) {
        out[0] = static_cast<unsigned char>(v);
        return 1;
    }
    size_t n;
    unsigned char lead;
    if (v < 0x800) { n = 2; lead = 0xC0; }
    else if (v < 0x10000) { n = 3; lead = 0xE0; }
    else if (v < 0x200000) { n = 4; lead = 0xF0; }
    else if (v < 0x4000000) { n = 5; lead = 0xF8; }
    else if (v < 0x80000000u) { n = 6; lead = 0xFC; }
    else { n = 7; lead = 0xFE; }
    for (size_t i = n - 1; i > 0; --i) {
        out[i] = static_cast<unsigned char>(0x80 | (v & 0x3F));
        v >>= 6;
    }
    out[0] = static_cast<unsigned char>(lead | v);
    return n;
}

int xlate_utf8_decode(const unsigned char *in, size_t len, uint32_t *value,
                      size_t *used) noexcept {
    *value = 0;
    *used = 0;
    if (len == 0) return LDAP_XLATE_EINVAL;
    unsigned char c = in[0];
    size_t n;
    uint32_t v;
    if (c < 0x80) { n = 1; v = c; }
    else if (c < 0xC0) return LDAP_DECODING_ERROR;  // a continuation byte
    else if (c < 0xE0) { n = 2; v = c & 0x1F; }
    else if (c < 0xF0) { n = 3; v = c & 0x0F; }
    else if (c < 0xF8) { n = 4; v = c & 0x07; }
    else if (c < 0xFC) { n = 5; v = c & 0x03; }
    else if (c < 0xFE) { n = 6; v = c & 0x01; }
    else if (c == 0xFE) { n = 7; v = 0; }
    else return LDAP_DECODING_ERROR;
    for (size_t i = 1; i < n; ++i) {
        if (i >= len) return LDAP_XLATE_EINVAL;
        // A byte that does not continue the sequence would otherwise be
        // swallowed with it, and with it a delimiter or a terminator.
        if ((in[i] & 0xC0) != 0x80) return LDAP_DECODING_ERROR;
        v = (v << 6) | (in[i] & 0x3F);
    }
    *value = v;
    *used = n;
    return LDAP_SUCCESS;
}

int xlate_unicode_local_to_utf8(ldap_iconv_t cd, char **in, size_t *inlen, char **out,
                                size_t *outlen) noexcept {
    size_t room = *outlen;
    if (room > static_cast<size_t>(-1) / 3) return LDAP_NO_MEMORY;
    size_t ucs_room = 3 * room;
    ldap_unique<unsigned char> ucs(static_cast<unsigned char *>(ldap_int_malloc(ucs_room + 1)));
    if (!ucs) return LDAP_NO_MEMORY;
    char *in0 = *in;
    size_t inlen0 = *inlen;
    char *up = reinterpret_cast<char *>(ucs.get());
    size_t uleft = ucs_room;
    int rc = xlate_convert_pieces(cd, in, inlen, &up, &uleft);
    size_t ulen = ucs_room - uleft;
    if (ulen % 2 != 0) return LDAP_ENCODING_ERROR;

    size_t units = 0;
    unsigned char *op = reinterpret_cast<unsigned char *>(*out);
    size_t oleft = room;
    for (; units < ulen / 2; ++units) {
        uint32_t v = static_cast<uint32_t>(ucs.get()[2 * units]) << 8 | ucs.get()[2 * units + 1];
        unsigned char tmp[7];
        size_t n = xlate_utf8_encode(v, tmp);
        if (n > oleft) break;
        memcpy(op, tmp, n);
        op += n;
        oleft -= n;
    }
    *out = reinterpret_cast<char *>(op);
    *outlen = oleft;
    if (units == ulen / 2) return rc;

    // The UTF-8 form did not fit. Convert again into room for exactly the
    // units that did, so that the input stops right after them.
    *in = in0;
    *inlen = inlen0;
    up = reinterpret_cast<char *>(ucs.get());
    uleft = 2 * units;
    xlate_convert_pieces(cd, in, inlen, &up, &uleft);
    return LDAP_XLATE_E2BIG;
}

int xlate_unicode_utf8_to_local(ldap_iconv_t cd, char **in, size_t *inlen, char **out,
                                size_t *outlen) noexcept {
    size_t n = *inlen;
    if (n > (static_cast<size_t>(-1) - 2) / 2) return LDAP_NO_MEMORY;
    ldap_unique<unsigned char> ucs(static_cast<unsigned char *>(ldap_int_malloc(2 * n + 2)));
    if (!ucs) return LDAP_NO_MEMORY;
    const unsigned char *src = reinterpret_cast<const unsigned char *>(*in);
    size_t pos = 0, units = 0;
    int rc0 = LDAP_SUCCESS;
    while (pos < n) {
        uint32_t v;
        size_t used;
        rc0 = xlate_utf8_decode(src + pos, n - pos, &v, &used);
        if (rc0 == LDAP_SUCCESS && v > 0xFFFF) rc0 = LDAP_XLATE_NO_MAPPING;
        if (rc0 != LDAP_SUCCESS) break;
        ucs.get()[2 * units] = static_cast<unsigned char>(v >> 8);
        ucs.get()[2 * units + 1] = static_cast<unsigned char>(v);
        ++units;
        pos += used;
    }
    char *up = reinterpret_cast<char *>(ucs.get());
    size_t uleft = 2 * units;
    int rc = xlate_convert_pieces(cd, &up, &uleft, out, outlen);
    // Advance the caller's input by the UTF-8 sequences whose units went out.
    size_t done_units = units - uleft / 2;
    size_t adv = 0;
    for (size_t u = 0; u < done_units; ++u) {
        uint32_t v;
        size_t used;
        xlate_utf8_decode(src + adv, n - adv, &v, &used);
        adv += used;
    }
    *in += adv;
    *inlen -= adv;
    if (rc != LDAP_SUCCESS) return rc;
    return rc0;
}
