// fuzz_fber_scanf.cpp - the fber decoder over arbitrary octets, with the
// format strings the library's message, entry and control parsers use.
// The first input octet picks the format and whether strings are
// translated; the rest is the element. Every output is released, so the
// leak checker sees any reader that forgets to.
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
    BerElement *ber = fber_init2(&in);
    if (!ber) return 0;
    if (sel & 0x40) {
        // A version-3 session without pass-through: UTF-8 to local.
        ber->ber_no_xlate = static_cast<ber_int_t *>(malloc(sizeof(ber_int_t)));
        ber->ber_version = static_cast<ber_int_t *>(malloc(sizeof(ber_int_t)));
        *ber->ber_no_xlate = 0;
        *ber->ber_version = 3;
    }
    Outs o;
    if (prepare(fmt, o)) {
        void **a = o.args;
        fber_scanf(ber, fmt, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10],
                   a[11], a[12], a[13], a[14], a[15], a[16], a[17], a[18], a[19]);
        release(fmt, o);
    }
    // The same octets again through the alias readers.
    fber_reset(ber, 0);
    ber->ber_ptr = ber->ber_buf;
    if (sel & 0x80) {
        char **vec = nullptr;
        if (fber_get_string_vector(ber, &vec) == 0) free(vec);
    } else {
        char *s = nullptr;
        ber_len_t len = 0;
        while (fber_get_string_alias(ber, &s, &len) != LBER_ERROR) {
        }
    }
    fber_terminate_string(ber);
    fber_free(ber);
    return 0;
}
