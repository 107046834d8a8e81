// fuzz_ber_scanf.cpp - the classic decoder over arbitrary octets: ber_scanf
// with message, entry and control shaped formats, then a walk of the
// element with the ber_get_ readers. The first input octet picks the
// format and whether strings are translated; the rest is the element.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "liblber/lber_int.h"
#include "scanf_slots.h"

using namespace velorn_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    uint8_t sel = data[0];
    const char *fmt = kFormats[(sel & 0x3f) % kNumFormats];
    struct berval in = {static_cast<ber_len_t>(size - 1),
                        const_cast<char *>(reinterpret_cast<const char *>(data + 1))};
    BerElement *ber = ber_init2(&in);
    if (!ber) return 0;
    // Caller-owned integers on the classic kind.
    ber_int_t no_xlate = 0, version = 3;
    if (sel & 0x40) {
        ber->ber_no_xlate = &no_xlate;
        ber->ber_version = &version;
    }
    Outs o;
    if (prepare(fmt, o)) {
        void **a = o.args;
        if (sel & 0x80)
            ber_scanf_w(ber, fmt, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9],
                        a[10], a[11], a[12], a[13], a[14], a[15], a[16], a[17], a[18], a[19]);
        else
            ber_scanf(ber, fmt, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10],
                      a[11], a[12], a[13], a[14], a[15], a[16], a[17], a[18], a[19]);
        release(fmt, o);
    }
    // Walk the whole element: constructed elements are entered, primitive
    // ones read by their default tag's reader.
    ber->ber_ptr = ber->ber_buf;
    for (int steps = 0; steps < 4096; ++steps) {
        ber_len_t len = 0;
        ber_tag_t tag = ber_peek_tag(ber, &len);
        if (tag == LBER_ERROR) break;
        ber_tag_t rc;
        ber_int_t v = 0;
        if (tag & 0x20) {
            char *last = nullptr;
            rc = ber_first_element(ber, &len, &last);
            if (rc != LBER_ERROR) rc = ber_next_element(ber, &len, last);
            if (rc == LBER_ERROR && ber_skip_element(ber) != 0) break;
            continue;
        }
        switch (tag) {
        case LBER_INTEGER:
        case LBER_ENUMERATED:
            rc = ber_get_int(ber, &v);
            break;
        case LBER_BOOLEAN:
            rc = ber_get_boolean(ber, &v);
            break;
        case LBER_NULL:
            rc = ber_get_null(ber);
            break;
        case LBER_BITSTRING: {
            char *bits = nullptr;
            ber_len_t n = 0;
            rc = ber_get_bitstringa(ber, &bits, &n);
            free(bits);
            break;
        }
        case LBER_OCTETSTRING: {
            struct berval *bv = nullptr;
            rc = ber_get_stringal(ber, &bv);
            ber_bvfree(bv);
            break;
        }
        default: {
            char buf[16];
            ber_len_t n = sizeof(buf);
            rc = ber_get_stringb_w(ber, buf, &n);
            break;
        }
        }
        if (rc == LBER_ERROR && ber_skip_element(ber) != 0) break;
    }
    char tail[8];
    ber_read(ber, tail, sizeof(tail));
    ber->ber_no_xlate = ber->ber_version = nullptr;
    ber_free(ber, 1);
    return 0;
}
