// decode.cpp - the classic decoder: tags of up to four octets, lengths of
// up to four octets, the readers of the ber_get_ family, the berval
// helpers, and ber_scanf/ber_scanf_w.
//
// Readers work on elements of either kind; every read is checked against
// ber_end before it happens, and nothing is read past it.
//
// Takes no locks: an element is read by one thread at a time.
#include "liblber/lber_int.h"
#include "liblber/ber_header.h"

#include <string.h>

#include "common/alloc.h"
#include "debug/ldapdbg.h"

namespace {

constexpr ber_len_t kMaxContent = 0x7FFFFFF0u;

ber_tag_t header_with_contents(BerElement *ber, ber_len_t *len) noexcept {
    ber_tag_t tag = ber_skip_tag(ber, len);
    if (tag == LBER_ERROR) return LBER_ERROR;
    if (*len > ber_remaining(ber) || *len >= kMaxContent) return LBER_ERROR;
    return tag;
}

// Classic string readers translate by the element's pass-through integer
// alone.
bool wants_xlate(const BerElement *ber, bool allowed) noexcept {
    return allowed && ber_wants_xlate(ber);
}

ber_tag_t get_stringa(BerElement *ber, char **buf, ber_len_t *outlen, bool translate) noexcept {
    if (!buf) return LBER_ERROR;
    *buf = nullptr;
    ber_len_t len = 0;
    ber_tag_t tag = header_with_contents(ber, &len);
    if (tag == LBER_ERROR) return LBER_ERROR;
    char *s = static_cast<char *>(ldap_int_malloc(static_cast<size_t>(len) + 1));
    if (!s) return LBER_ERROR;
    memcpy(s, ber->ber_ptr, len);
    s[len] = '\0';
    ber->ber_ptr += len;
    if (translate && lber_xlate_in(ber, &s, &len) != 0) return LBER_ERROR;
    *buf = s;
    if (outlen) *outlen = len;
    return tag;
}

ber_tag_t get_stringb(BerElement *ber, char *buf, ber_len_t *size, bool translate) noexcept {
    if (!buf || !size) return LBER_ERROR;
    if (translate) {
        char *tmp = nullptr;
        ber_len_t len = 0;
        ber_tag_t tag = get_stringa(ber, &tmp, &len, true);
        if (tag == LBER_ERROR) return LBER_ERROR;
        if (static_cast<size_t>(len) + 1 > *size) {
            free(tmp);
            return LBER_ERROR;
        }
        memcpy(buf, tmp, static_cast<size_t>(len) + 1);
        free(tmp);
        *size = len;
        return tag;
    }
    ber_len_t len = 0;
    ber_tag_t tag = header_with_contents(ber, &len);
    if (tag == LBER_ERROR || static_cast<size_t>(len) + 1 > *size) return LBER_ERROR;
    memcpy(buf, ber->ber_ptr, len);
    buf[len] = '\0';
    ber->ber_ptr += len;
    *size = len;
    return tag;
}

ber_tag_t get_stringal(BerElement *ber, struct berval **bvp, bool translate) noexcept {
    if (!bvp) return LBER_ERROR;
    *bvp = nullptr;
    auto *bv = static_cast<struct berval *>(ldap_int_calloc(1, sizeof(struct berval)));
    if (!bv) return LBER_ERROR;
    ber_len_t len = 0;
    ber_tag_t tag = get_stringa(ber, &bv->bv_val, &len, translate);
    if (tag == LBER_ERROR) {
        free(bv);
        return LBER_ERROR;
    }
    bv->bv_len = len;
    *bvp = bv;
    return tag;
}

size_t next_cap(size_t cap) noexcept { return cap < 1024 ? cap * 2 : cap + 1024; }

template <class T, class ReadOne>
ber_tag_t read_vector(BerElement *ber, T ***out, ReadOne read_one, void (*free_one)(T *),
                      ber_tag_t prev) noexcept {
    *out = nullptr;
    // Absent or empty, the letter reads nothing; present, it must be a
    // constructed element with a definite length.
    if (ber_remaining(ber) == 0) return prev;
    if (!ber_tag_is_constructed(ber_peek_tag(ber, nullptr))) return LBER_ERROR;
    ber_len_t outer = 0;
    ber_skip_tag(ber, &outer);
    if (outer == 0) return prev;
    size_t r = ber_remaining(ber);
    char *last = ber->ber_ptr + (outer < r ? outer : r);
    size_t cap = 0, n = 0;
    T **arr = nullptr;
    ber_tag_t rc = prev;
    while (ber->ber_ptr < last) {
        if (n + 1 >= cap) {
            size_t ncap = cap ? next_cap(cap) : 2;
            auto *na = static_cast<T **>(ldap_int_realloc(arr, ncap * sizeof(T *)));
            if (!na) {
                for (size_t i = 0; i < n; ++i) free_one(arr[i]);
                free(arr);
                return LBER_ERROR;
            }
            arr = na;
            cap = ncap;
        }
        arr[n + 1] = nullptr;
        rc = read_one(&arr[n]);
        if (rc == LBER_ERROR) {
            arr[n] = nullptr;
            *out = arr;
            return LBER_ERROR;
        }
        ++n;
    }
    if (arr) arr[n] = nullptr;
    *out = arr;
    return rc;
}

void free_str(char *s) noexcept { free(s); }

ber_tag_t classic_vscanf(BerElement *ber, const char *fmt, va_list ap, bool translate) noexcept {
    if (!ber || !fmt) return LBER_ERROR;
    ber_tag_t rc = 0;
    for (const char *f = fmt; *f && rc != LBER_ERROR; ++f) {
        switch (*f) {
        case 'a':
            rc = get_stringa(ber, va_arg(ap, char **), nullptr, translate);
            break;
        case 's': {
            char *buf = va_arg(ap, char *);
            ber_len_t *size = va_arg(ap, ber_len_t *);
            rc = get_stringb(ber, buf, size, translate);
            break;
        }
        case 'o': {
            struct berval *bv = va_arg(ap, struct berval *);
            if (!bv) {
                rc = LBER_ERROR;
                break;
            }
            bv->bv_val = nullptr;
            bv->bv_len = 0;
            ber_len_t len = 0;
            rc = get_stringa(ber, &bv->bv_val, &len, translate);
            if (rc != LBER_ERROR) bv->bv_len = len;
            break;
        }
        case 'O':
            rc = get_stringal(ber, va_arg(ap, struct berval **), translate);
            break;
        case 'b':
            rc = ber_get_boolean(ber, va_arg(ap, ber_int_t *));
            break;
        case 'i':
        case 'e': {
            ber_int_t *out = va_arg(ap, ber_int_t *);
            ber_int_t v = 0;
            rc = ber_get_int(ber, &v);
            if (out) *out = rc == LBER_ERROR ? 0 : v;
            break;
        }
        case 'B': {
            char **bits = va_arg(ap, char **);
            int *nbits = va_arg(ap, int *);
            ber_len_t n = 0;
            rc = ber_get_bitstringa(ber, bits, &n);
            if (nbits) *nbits = rc == LBER_ERROR ? 0 : static_cast<int>(n);
            break;
        }
        case 'n':
            rc = ber_get_null(ber);
            break;
        case 't':
        case 'T':
        case 'l': {
            ber_int_t *out = va_arg(ap, ber_int_t *);
            ber_len_t len = 0;
            rc = *f == 'T' ? ber_skip_tag(ber, &len) : ber_peek_tag(ber, &len);
            if (out && rc != LBER_ERROR) *out = *f == 'l' ? static_cast<ber_int_t>(len) : rc;
            break;
        }
        case 'x':
            rc = ber_peek_tag(ber, nullptr);
            if (rc != LBER_ERROR && ber_skip_element(ber) != 0) rc = LBER_ERROR;
            break;
        case '{':
        case '[':
            // Only a constructed element is entered.
            if (f[1] != 'v' && f[1] != 'V')
                rc = ber_tag_is_constructed(ber_peek_tag(ber, nullptr)) ? ber_skip_tag(ber, nullptr) : LBER_ERROR;
            break;
        case '}':
        case ']':
            break;
        case 'v': {
            char ***out = va_arg(ap, char ***);
            if (!out) {
                rc = LBER_ERROR;
                break;
            }
            rc = read_vector<char>(
                ber, out, [&](char **slot) { return get_stringa(ber, slot, nullptr, translate); },
                free_str, rc);
            break;
        }
        case 'V': {
            struct berval ***out = va_arg(ap, struct berval ***);
            if (!out) {
                rc = LBER_ERROR;
                break;
            }
            rc = read_vector<struct berval>(
                ber, out, [&](struct berval **slot) { return get_stringal(ber, slot, translate); },
                ber_bvfree, rc);
            break;
        }
        default:
            LDAP_TRACE(LDAP_DBG_BER, "unknown fmt %c\n", *f);
            rc = LBER_ERROR;
            break;
        }
    }
    return rc;
}

} // namespace

extern "C" ber_tag_t ber_get_tag(BerElement *ber) noexcept {
    return ber_take_header(ber, ber_rules_classic, nullptr, true);
}

extern "C" ber_tag_t ber_skip_tag(BerElement *ber, ber_len_t *len) noexcept {
    return ber_take_header(ber, ber_rules_classic, len);
}

extern "C" ber_tag_t ber_peek_tag(BerElement *ber, ber_len_t *len) noexcept {
    if (!ber) return LBER_ERROR;
    char *save = ber->ber_ptr;
    ber_tag_t tag = ber_skip_tag(ber, len);
    ber->ber_ptr = save;
    return tag;
}

extern "C" ber_tag_t ber_first_element(BerElement *ber, ber_len_t *len, char **last) noexcept {
    ber_len_t outer = 0;
    if (ber_skip_tag(ber, &outer) == LBER_ERROR) return LBER_ERROR;
    size_t r = ber_remaining(ber);
    char *end = ber->ber_ptr + (outer < r ? outer : r);
    if (last) *last = end;
    if (outer == 0) return LBER_ERROR;
    return ber_peek_tag(ber, len);
}

extern "C" ber_tag_t ber_next_element(BerElement *ber, ber_len_t *len, char *last) noexcept {
    if (!ber || !ber->ber_ptr || ber->ber_ptr >= last) return LBER_ERROR;
    return ber_peek_tag(ber, len);
}

extern "C" int ber_skip_element(BerElement *ber) noexcept {
    ber_len_t len = 0;
    if (ber_skip_tag(ber, &len) == LBER_ERROR) return -1;
    size_t r = ber_remaining(ber);
    ber->ber_ptr += len < r ? len : r;
    return 0;
}

extern "C" int ber_read(BerElement *ber, char *buf, ber_len_t len) noexcept {
    if (!ber || (!buf && len)) return -1;
    size_t r = ber_remaining(ber);
    size_t n = len < r ? len : r;
    if (n) memcpy(buf, ber->ber_ptr, n);
    ber->ber_ptr += n;
    return static_cast<int>(n);
}

extern "C" ber_tag_t ber_get_int(BerElement *ber, ber_int_t *num) noexcept {
    ber_len_t len = 0;
    ber_tag_t tag = header_with_contents(ber, &len);
    if (tag == LBER_ERROR || len > 4) return LBER_ERROR;
    unsigned char oct[4];
    if (ber_read(ber, reinterpret_cast<char *>(oct), len) != static_cast<int>(len))
        return LBER_ERROR;
    uint32_t v = (len && (oct[0] & 0x80)) ? 0xFFFFFFFFu : 0;
    for (ber_len_t i = 0; i < len; ++i) v = (v << 8) | oct[i];
    if (num) *num = static_cast<ber_int_t>(v);
    return tag;
}

extern "C" ber_tag_t ber_get_boolean(BerElement *ber, ber_int_t *val) noexcept {
    return ber_get_int(ber, val);
}

extern "C" ber_tag_t ber_get_null(BerElement *ber) noexcept {
    ber_len_t len = 0;
    ber_tag_t tag = ber_skip_tag(ber, &len);
    if (tag == LBER_ERROR || len != 0) return LBER_ERROR;
    return tag;
}

extern "C" ber_tag_t ber_get_stringb(BerElement *ber, char *buf, ber_len_t *len) noexcept {
    return get_stringb(ber, buf, len, ber && wants_xlate(ber, true));
}

extern "C" ber_tag_t ber_get_stringb_w(BerElement *ber, char *buf, ber_len_t *len) noexcept {
    return get_stringb(ber, buf, len, false);
}

extern "C" ber_tag_t ber_get_stringa(BerElement *ber, char **buf) noexcept {
    return get_stringa(ber, buf, nullptr, ber && wants_xlate(ber, true));
}

extern "C" ber_tag_t ber_get_stringa_w(BerElement *ber, char **buf) noexcept {
    return get_stringa(ber, buf, nullptr, false);
}

extern "C" ber_tag_t ber_get_stringal(BerElement *ber, struct berval **bv) noexcept {
    return get_stringal(ber, bv, ber && wants_xlate(ber, true));
}

extern "C" ber_tag_t ber_get_stringal_w(BerElement *ber, struct berval **bv) noexcept {
    return get_stringal(ber, bv, false);
}

extern "C" ber_tag_t ber_get_bitstringa(BerElement *ber, char **buf, ber_len_t *blen) noexcept {
    if (!buf) return LBER_ERROR;
    *buf = nullptr;
    if (blen) *blen = 0;
    ber_len_t len = 0;
    ber_tag_t tag = header_with_contents(ber, &len);
    if (tag == LBER_ERROR || len == 0) return LBER_ERROR;
    unsigned int unused = static_cast<unsigned char>(*ber->ber_ptr);
    size_t k = len - 1;
    if (unused > 7 || (k == 0 && unused != 0) || k > 0x0FFFFFFFu) return LBER_ERROR;
    char *b = static_cast<char *>(ldap_int_malloc(k ? k : 1));
    if (!b) return LBER_ERROR;
    memcpy(b, ber->ber_ptr + 1, k);
    ber->ber_ptr += len;
    *buf = b;
    if (blen) *blen = static_cast<ber_len_t>(8 * k - unused);
    return tag;
}

extern "C" ber_tag_t ber_scanf(BerElement *ber, const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    ber_tag_t rc = classic_vscanf(ber, fmt, ap, ber && ber_wants_xlate(ber));
    va_end(ap);
    return rc;
}

extern "C" ber_tag_t ber_scanf_w(BerElement *ber, const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    ber_tag_t rc = classic_vscanf(ber, fmt, ap, false);
    va_end(ap);
    return rc;
}

extern "C" struct berval *ber_alloc_berval(void) noexcept {
    return static_cast<struct berval *>(ldap_int_calloc(1, sizeof(struct berval)));
}

extern "C" struct berval *ber_bvdup(const struct berval *bv) noexcept {
    if (!bv || (!bv->bv_val && bv->bv_len)) return nullptr;
    auto *n = static_cast<struct berval *>(ldap_int_malloc(sizeof(struct berval)));
    if (!n) return nullptr;
    n->bv_val = static_cast<char *>(ldap_int_malloc(static_cast<size_t>(bv->bv_len) + 1));
    if (!n->bv_val) {
        free(n);
        return nullptr;
    }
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

extern "C" void ber_bvecfree(struct berval **bv) noexcept {
    if (!bv) return;
    for (struct berval **p = bv; *p; ++p) ber_bvfree(*p);
    free(bv);
}
