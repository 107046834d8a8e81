// fdecode.cpp - the decoder of the internal (fber) kind: primitive readers
// over one-octet tags and definite lengths of up to four octets, alias
// strings terminated in place, the string vector, and fber_scanf.
//
// Readers keep all of their state in the element record, because result
// parsers read through field-by-field copies of it. Every read is checked
// against ber_end before it happens.
//
// Takes no locks: an element is read by one thread at a time.
#include "liblber/lber_int.h"
#include "liblber/ber_header.h"

#include <string.h>

#include "common/alloc.h"
#include "debug/ldapdbg.h"

namespace {

constexpr ber_len_t kMaxContent = 0x7FFFFFF0u;

// Tag and length, then the check that the contents lie within the data.
ber_tag_t header_with_contents(BerElement *ber, ber_len_t *len) noexcept {
    ber_tag_t tag = fber_skip_tag(ber, len);
    if (tag == LBER_ERROR) return LBER_ERROR;
    if (*len > ber_remaining(ber) || *len >= kMaxContent) return LBER_ERROR;
    return tag;
}

// Array growth of the vectors: doubling while small, then linear.
size_t next_cap(size_t cap) noexcept { return cap < 1024 ? cap * 2 : cap + 1024; }

template <class T> bool grow(T **&arr, size_t &cap) noexcept {
    size_t ncap = next_cap(cap);
    auto *n = static_cast<T **>(ldap_int_realloc(arr, ncap * sizeof(T *)));
    if (!n) return false;
    arr = n;
    cap = ncap;
    return true;
}

void free_strvec(char **v) noexcept {
    if (!v) return;
    for (char **p = v; *p; ++p) free(*p);
    free(v);
}

void free_bvvec(struct berval **v) noexcept {
    if (!v) return;
    for (struct berval **p = v; *p; ++p) ber_bvfree(*p);
    free(v);
}

// A new zero-terminated copy of the next element's contents, translated
// when asked; *out is NULL on failure.
ber_tag_t read_string(BerElement *ber, char **out, ber_len_t *outlen, bool translate) noexcept {
    ber_len_t len = 0;
    ber_tag_t tag = fber_get_string_len(ber, out, &len);
    if (tag == LBER_ERROR) return LBER_ERROR;
    if (translate && lber_xlate_in(ber, out, &len) != 0) return LBER_ERROR;
    if (outlen) *outlen = len;
    return tag;
}

ber_tag_t read_berval(BerElement *ber, struct berval **out, bool translate) noexcept {
    *out = nullptr;
    auto *bv = static_cast<struct berval *>(ldap_int_calloc(1, sizeof(struct berval)));
    if (!bv) return LBER_ERROR;
    ber_len_t len = 0;
    ber_tag_t tag = read_string(ber, &bv->bv_val, &len, translate);
    if (tag == LBER_ERROR) {
        free(bv);
        return LBER_ERROR;
    }
    bv->bv_len = len;
    *out = bv;
    return tag;
}

// 's': into the caller's buffer, which must hold the string and its
// terminator.
ber_tag_t read_into(BerElement *ber, char *buf, ber_len_t *size, bool translate) noexcept {
    if (!buf || !size) return LBER_ERROR;
    char *tmp = nullptr;
    ber_len_t len = 0;
    ber_tag_t tag;
    if (translate) {
        tag = read_string(ber, &tmp, &len, true);
        if (tag == LBER_ERROR) return LBER_ERROR;
    } else {
        tag = header_with_contents(ber, &len);
        if (tag == LBER_ERROR) return LBER_ERROR;
    }
    if (static_cast<size_t>(len) + 1 > *size) {
        free(tmp);
        return LBER_ERROR;
    }
    if (translate) {
        memcpy(buf, tmp, len);
        free(tmp);
    } else {
        memcpy(buf, ber->ber_ptr, len);
        ber->ber_ptr += len;
    }
    buf[len] = '\0';
    *size = len;
    return tag;
}

// '{' and '[': past the header of a constructed element, and no other.
ber_tag_t enter_constructed(BerElement *ber) noexcept {
    ber_tag_t tag = fber_peek_tag(ber, nullptr);
    return ber_tag_is_constructed(tag) ? fber_skip_tag(ber, nullptr) : LBER_ERROR;
}

ber_tag_t read_bits(BerElement *ber, char **bits, int *nbits) noexcept {
    *bits = nullptr;
    if (nbits) *nbits = 0;
    ber_len_t len = 0;
    ber_tag_t tag = header_with_contents(ber, &len);
    if (tag == LBER_ERROR || len == 0) return LBER_ERROR;
    unsigned int unused = static_cast<unsigned char>(*ber->ber_ptr);
    size_t k = len - 1;
    // A count of unused bits that no octet string can have is refused
    // rather than handed out as a negative bit count.
    if (unused > 7 || (k == 0 && unused != 0) || k > 0x0FFFFFFFu) return LBER_ERROR;
    char *b = static_cast<char *>(ldap_int_malloc(k ? k : 1));
    if (!b) return LBER_ERROR;
    memcpy(b, ber->ber_ptr + 1, k);
    ber->ber_ptr += len;
    *bits = b;
    if (nbits) *nbits = static_cast<int>(8 * k - unused);
    return tag;
}

} // namespace

extern "C" ber_tag_t fber_skip_tag(BerElement *ber, ber_len_t *len) noexcept {
    return ber_take_header(ber, ber_rules_fber, len);
}

extern "C" ber_tag_t fber_peek_tag(BerElement *ber, ber_len_t *len) noexcept {
    if (!ber) return LBER_ERROR;
    char *save = ber->ber_ptr;
    ber_tag_t tag = fber_skip_tag(ber, len);
    ber->ber_ptr = save;
    return tag;
}

extern "C" int fber_skip_element(BerElement *ber) noexcept {
    ber_len_t len = 0;
    if (fber_skip_tag(ber, &len) == LBER_ERROR) return -1;
    size_t r = ber_remaining(ber);
    ber->ber_ptr += len < r ? len : r;
    return 0;
}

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
    ber_len_t len = 0;
    ber_tag_t tag = header_with_contents(ber, &len);
    if (tag == LBER_ERROR || len > 4) return LBER_ERROR;
    uint32_t v = 0;
    if (len) {
        auto *p = reinterpret_cast<unsigned char *>(ber->ber_ptr);
        v = (p[0] & 0x80) ? 0xFFFFFFFFu : 0;
        for (ber_len_t i = 0; i < len; ++i) v = (v << 8) | p[i];
        ber->ber_ptr += len;
    }
    if (num) *num = static_cast<ber_int_t>(v);
    return tag;
}

extern "C" ber_tag_t fber_get_int(BerElement *ber, ber_int_t *num) noexcept {
    ber_int_t v = 0;
    if (num) *num = 0;
    ber_tag_t tag = fber_get_long(ber, &v);
    if (num) *num = v;
    return tag;
}

extern "C" ber_tag_t fber_get_string_len(BerElement *ber, char **buf, ber_len_t *len) noexcept {
    if (!buf) return LBER_ERROR;
    *buf = nullptr;
    ber_len_t l = 0;
    ber_tag_t tag = header_with_contents(ber, &l);
    if (tag == LBER_ERROR) return LBER_ERROR;
    char *s = static_cast<char *>(ldap_int_malloc(static_cast<size_t>(l) + 1));
    if (!s) return LBER_ERROR;
    memcpy(s, ber->ber_ptr, l);
    s[l] = '\0';
    ber->ber_ptr += l;
    *buf = s;
    if (len) *len = l;
    return tag;
}

extern "C" ber_tag_t fber_get_string_alias(BerElement *ber, char **buf, ber_len_t *len) noexcept {
    if (!buf) return LBER_ERROR;
    *buf = nullptr;
    ber_len_t l = 0;
    ber_tag_t tag = header_with_contents(ber, &l);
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

namespace {

// 'v' and 'V': a SET or SEQUENCE OF strings into a new array. On a failed
// element read the entries so far stay, terminated, for the caller.
template <class T, class ReadOne>
ber_tag_t read_vector(BerElement *ber, T ***out, ReadOne read_one, void (*free_vec)(T **),
                      ber_tag_t prev) noexcept {
    *out = nullptr;
    // Absent or empty, the letter reads nothing; present, it must be a
    // constructed element with a definite length.
    if (ber_remaining(ber) == 0) return prev;
    if (!ber_tag_is_constructed(fber_peek_tag(ber, nullptr))) return LBER_ERROR;
    ber_len_t outer = 0;
    fber_skip_tag(ber, &outer);
    if (outer == 0) return prev;
    size_t r = ber_remaining(ber);
    char *last = ber->ber_ptr + (outer < r ? outer : r);
    size_t cap = 2, n = 0;
    T **arr = nullptr;
    ber_tag_t rc = prev;
    while (ber->ber_ptr < last) {
        if (n + 1 >= cap || !arr) {
            size_t ncap = arr ? next_cap(cap) : cap;
            auto *na = static_cast<T **>(ldap_int_realloc(arr, ncap * sizeof(T *)));
            if (!na) {
                if (arr) arr[n] = nullptr;
                free_vec(arr);
                *out = nullptr;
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

} // namespace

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
    ber_tag_t rc = 0;
    for (const char *f = fmt; *f && rc != LBER_ERROR; ++f) {
        switch (*f) {
        case 'a': {
            char **out = va_arg(ap, char **);
            rc = out ? read_string(ber, out, nullptr, translate) : LBER_ERROR;
            break;
        }
        case 's': {
            char *buf = va_arg(ap, char *);
            ber_len_t *size = va_arg(ap, ber_len_t *);
            rc = read_into(ber, buf, size, translate);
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
            rc = fber_get_string_len(ber, &bv->bv_val, &len);
            if (rc != LBER_ERROR) bv->bv_len = len;
            break;
        }
        case 'O': {
            struct berval **bvp = va_arg(ap, struct berval **);
            rc = bvp ? read_berval(ber, bvp, translate) : LBER_ERROR;
            break;
        }
        case 'b': {
            ber_int_t *out = va_arg(ap, ber_int_t *);
            rc = fber_get_int(ber, out);
            break;
        }
        case 'i':
        case 'e': {
            ber_int_t *out = va_arg(ap, ber_int_t *);
            ber_int_t v = 0;
            rc = fber_get_long(ber, &v);
            if (out) *out = rc == LBER_ERROR ? 0 : v;
            break;
        }
        case 'B': {
            char **bits = va_arg(ap, char **);
            int *nbits = va_arg(ap, int *);
            rc = bits ? read_bits(ber, bits, nbits) : LBER_ERROR;
            break;
        }
        case 'n': {
            ber_len_t len = 0;
            rc = fber_skip_tag(ber, &len);
            if (rc != LBER_ERROR && len != 0) rc = LBER_ERROR;
            break;
        }
        case 't':
        case 'T':
        case 'l': {
            ber_int_t *out = va_arg(ap, ber_int_t *);
            ber_len_t len = 0;
            rc = *f == 'T' ? fber_skip_tag(ber, &len) : fber_peek_tag(ber, &len);
            if (out && rc != LBER_ERROR) *out = *f == 'l' ? static_cast<ber_int_t>(len) : rc;
            break;
        }
        case 'x':
            rc = fber_peek_tag(ber, nullptr);
            if (rc != LBER_ERROR && fber_skip_element(ber) != 0) rc = LBER_ERROR;
            break;
        case '{':
        case '[':
            // v and V enter the constructed element themselves.
            if (f[1] != 'v' && f[1] != 'V') rc = enter_constructed(ber);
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
                ber, out, [&](char **slot) { return read_string(ber, slot, nullptr, translate); },
                free_strvec, rc);
            break;
        }
        case 'V': {
            struct berval ***out = va_arg(ap, struct berval ***);
            if (!out) {
                rc = LBER_ERROR;
                break;
            }
            rc = read_vector<struct berval>(
                ber, out, [&](struct berval **slot) { return read_berval(ber, slot, translate); },
                free_bvvec, rc);
            break;
        }
        default:
            LDAP_TRACE(LDAP_DBG_BER, "unknown fmt %c\n", *f);
            rc = LBER_ERROR;
            break;
        }
    }
    va_end(ap);
    return rc;
}
