// scanf_slots.h - what the two scanf fuzz targets share: the format strings
// the library's parsers use, and one output slot per pointer argument so
// every letter has somewhere to write and every output can be released.
#ifndef VELORN_FUZZ_SCANF_SLOTS_H
#define VELORN_FUZZ_SCANF_SLOTS_H

#include <stdlib.h>
#include <string.h>

#include "liblber/lber_int.h"

namespace velorn_fuzz {

inline const char *const kFormats[] = {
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
inline bool prepare(const char *fmt, Outs &o) {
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

inline void release(const char *fmt, Outs &o) {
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

} // namespace velorn_fuzz

#endif
