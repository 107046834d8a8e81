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

namespace {

const char *const kFormats[] = {
    "{eaa}",          // LDAPResult
    "{iaa",           // result header, more to follow
    "{eaa{v}}",       // result with referrals
    "{eaaO}",         // extended / bind response tail
    "{a{",            // search entry: DN, then attributes
    "{a{{a[V]}}}",    // search entry with one attribute
    "{a[V]}",         // one attribute and its values
    "{a[v]}",
    "{abo}",          // control: type, criticality, value
    "{ao}",
    "{a}",
    "{i{v}}",
    "{iO}",
    "{e}",
    "tl",
    "{T",
    "{x}",
    "{B}",
    "{n}",
    "{{v}}",
    "{V}",
    "[{ia}]",
    "{is}",
    "{ib}",
    "{it}",
    "{xxa}",
};
constexpr size_t kNumFormats = sizeof(kFormats) / sizeof(kFormats[0]);

// One output slot per pointer argument a letter takes.
union Slot {
    char *str;
    char **strv;
    struct berval *bvp;
    struct berval **bvv;
    ber_int_t i;
    ber_len_t len;
};

struct Outs {
    Slot slot[32];
    struct berval bv[32];
    char sbuf[32][64];
    void *args[32];
    int nargs = 0;
};

// Lays out the arguments of fmt; false when they do not fit.
bool prepare(const char *fmt, Outs &o) {
    memset(o.slot, 0, sizeof(o.slot));
    memset(o.bv, 0, sizeof(o.bv));
    int k = 0;
    for (const char *f = fmt; *f; ++f) {
        if (o.nargs > 28) return false;
        switch (*f) {
        case 'a': case 'O': case 'b': case 'i': case 'e': case 't': case 'T': case 'l':
        case 'v': case 'V':
            o.args[o.nargs++] = &o.slot[k++];
            break;
        case 'o':
            o.args[o.nargs++] = &o.bv[k++];
            break;
        case 's':
            o.slot[k].len = sizeof(o.sbuf[0]);
            o.args[o.nargs++] = o.sbuf[k];
            o.args[o.nargs++] = &o.slot[k++].len;
            break;
        case 'B':
            o.args[o.nargs++] = &o.slot[k++];
            o.args[o.nargs++] = &o.slot[k++];
            break;
        default:
            break;
        }
    }
    while (o.nargs < 32) o.args[o.nargs++] = nullptr;
    return true;
}

void release(const char *fmt, Outs &o) {
    int k = 0;
    for (const char *f = fmt; *f; ++f) {
        switch (*f) {
        case 'a':
            free(o.slot[k++].str);
            break;
        case 'O':
            ber_bvfree(o.slot[k++].bvp);
            break;
        case 'o':
            free(o.bv[k++].bv_val);
            break;
        case 'v':
            if (char **v = o.slot[k++].strv) {
                for (char **p = v; *p; ++p) free(*p);
                free(v);
            }
            break;
        case 'V':
            ber_bvecfree(o.slot[k++].bvv);
            break;
        case 'B':
            free(o.slot[k].str);
            k += 2;
            break;
        case 'b': case 'i': case 'e': case 't': case 'T': case 'l': case 's':
            ++k;
            break;
        default:
            break;
        }
    }
}

} // namespace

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
