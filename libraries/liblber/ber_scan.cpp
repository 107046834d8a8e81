// ber_scan.cpp - the decoding engine of both element kinds: primitive
// readers under a header rules record and the format interpreter, with the
// two kinds' differences in their policy records. Every read is checked
// against ber_end before it happens.
//
// Takes no locks: an element is read by one thread at a time.
#include "liblber/ber_scan.h"

#include <string.h>

#include "common/alloc.h"
#include "debug/ldapdbg.h"

const lber_scan_policy lber_scan_fber = {&ber_rules_fber, false, true};
const lber_scan_policy lber_scan_classic = {&ber_rules_classic, true, false};

namespace {

constexpr ber_len_t kMaxContent = 0x7FFFFFF0u;
constexpr size_t kShortString = 24;

// A new zero-terminated copy of the next element's contents. Translation is
// asked for only where it is not the identity.
inline ber_tag_t take_string(BerElement *ber, const ber_header_rules &rules, char **out, ber_len_t *outlen,
                             bool translate) noexcept {
    *out = nullptr;
    lber_header h;
    if (!lber_peek_header(ber, rules, h)) return LBER_ERROR;
    ber->ber_ptr += h.size;
    ber_len_t len = h.len;
    if (len > static_cast<size_t>(ber->ber_end - ber->ber_ptr) || len >= kMaxContent) return LBER_ERROR;
    // A short string is copied as one fixed-size move of kShortString
    // octets (what follows it in the element is overwritten by the
    // terminator or left unused), which needs no call and no branch on its
    // length; asking for that many octets takes the same allocator block as
    // asking for len + 1.
    const char *from = ber->ber_ptr;
    bool short_move = len < kShortString && static_cast<size_t>(ber->ber_end - from) >= kShortString;
    size_t want = short_move ? kShortString : static_cast<size_t>(len) + 1;
    char *s = static_cast<char *>(ldap_int_malloc(want));
    if (!s) return LBER_ERROR;
    if (short_move)
        memcpy(s, from, kShortString);
    else
        memcpy(s, from, len);
    s[len] = '\0';
    ber->ber_ptr += len;
    if (translate && lber_xlate_in(ber, &s, &len) != 0) return LBER_ERROR;
    *out = s;
    if (outlen) *outlen = len;
    return h.tag;
}

// How many elements a vector reader will take from the read position up to
// last: each one's header and contents must be whole within the data, as
// lber_scan_contents requires; the count stops at the first that is not.
size_t count_elements(const BerElement *ber, const ber_header_rules &rules, const char *last) noexcept {
    // The header readers look at the read position and the end alone.
    BerElement probe;
    probe.ber_ptr = ber->ber_ptr;
    probe.ber_end = ber->ber_end;
    size_t n = 0;
    while (probe.ber_ptr < last) {
        ber_len_t len = 0;
        if (lber_scan_contents(&probe, rules, &len) == LBER_ERROR) break;
        probe.ber_ptr += len;
        ++n;
    }
    return n;
}

inline void release_entry(char *s) noexcept { free(s); }
inline void release_entry(struct berval *bv) noexcept { ber_bvfree(bv); }

template <class T> void release_entries(T **arr, size_t n) noexcept {
    for (size_t i = 0; i < n; ++i) release_entry(arr[i]);
}

// 'v' and 'V': a SET or SEQUENCE OF strings into a new array. Absent or
// empty, the letter reads nothing; present, it must be a constructed
// element with a definite length. The entries are gathered on the stack
// and the array is made once, at its final size; a vector longer than the
// stack's room moves to the heap sized by one count of what is left. On a
// failed element read the entries so far stay, terminated, for the caller;
// a failed array allocation releases them and leaves no array.
template <class T, class ReadOne>
ber_tag_t read_vector(BerElement *ber, const ber_header_rules &rules, T ***out, ReadOne read_one,
                      ber_tag_t prev) noexcept {
    *out = nullptr;
    if (ber_remaining(ber) == 0) return prev;
    lber_header h;
    if (!lber_peek_header(ber, rules, h) || !lber_at_constructed(ber)) return LBER_ERROR;
    ber->ber_ptr += h.size;
    if (h.len == 0) return prev;
    size_t r = static_cast<size_t>(ber->ber_end - ber->ber_ptr);
    char *last = ber->ber_ptr + (h.len < r ? h.len : r);
    constexpr size_t kLocal = 16;
    T *local[kLocal];
    T **arr = local;
    size_t cap = kLocal, n = 0;
    ber_tag_t rc = prev;
    while (ber->ber_ptr < last) {
        if (n + 1 >= cap) {
            // Room for what is left, the one whose read is expected to
            // fail after it, and the terminator.
            size_t ncap = n + count_elements(ber, rules, last) + 2;
            auto **grown = static_cast<T **>(ldap_int_malloc(ncap * sizeof(T *)));
            if (!grown) {
                release_entries(arr, n);
                if (arr != local) free(arr);
                return LBER_ERROR;
            }
            memcpy(grown, arr, n * sizeof(T *));
            if (arr != local) free(arr);
            arr = grown;
            cap = ncap;
        }
        rc = read_one(&arr[n]);
        if (rc == LBER_ERROR) break;
        ++n;
    }
    if (arr == local) {
        auto **exact = static_cast<T **>(ldap_int_malloc((n + 1) * sizeof(T *)));
        if (!exact) {
            release_entries(arr, n);
            return LBER_ERROR;
        }
        for (size_t i = 0; i < n; ++i) exact[i] = arr[i];
        arr = exact;
    }
    arr[n] = nullptr;
    *out = arr;
    return rc;
}

} // namespace

ber_tag_t lber_scan_contents(BerElement *ber, const ber_header_rules &rules, ber_len_t *len) noexcept {
    lber_header h;
    if (!ber || !lber_peek_header(ber, rules, h)) return LBER_ERROR;
    ber->ber_ptr += h.size;
    *len = h.len;
    if (h.len > static_cast<size_t>(ber->ber_end - ber->ber_ptr) || h.len >= kMaxContent) return LBER_ERROR;
    return h.tag;
}

int lber_scan_skip(BerElement *ber, const ber_header_rules &rules) noexcept {
    ber_len_t len = 0;
    if (ber_take_header(ber, rules, &len) == LBER_ERROR) return -1;
    size_t r = ber_remaining(ber);
    ber->ber_ptr += len < r ? len : r;
    return 0;
}

ber_tag_t lber_scan_int(BerElement *ber, const ber_header_rules &rules, ber_int_t *num) noexcept {
    ber_len_t len = 0;
    ber_tag_t tag = lber_scan_contents(ber, rules, &len);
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

ber_tag_t lber_scan_string(BerElement *ber, const ber_header_rules &rules, char **out, ber_len_t *outlen,
                           bool translate) noexcept {
    if (!out) return LBER_ERROR;
    *out = nullptr;
    // Below version 3 the translation leaves the octets as they are.
    return ber ? take_string(ber, rules, out, outlen, translate && ber_is_v3(ber)) : LBER_ERROR;
}

ber_tag_t lber_scan_into(BerElement *ber, const ber_header_rules &rules, char *buf, ber_len_t *size,
                         bool translate) noexcept {
    if (!buf || !size || !ber) return LBER_ERROR;
    // Below version 3 the translation is the identity: read in place.
    translate = translate && ber_is_v3(ber);
    char *tmp = nullptr;
    ber_len_t len = 0;
    ber_tag_t tag = translate ? lber_scan_string(ber, rules, &tmp, &len, true)
                              : lber_scan_contents(ber, rules, &len);
    if (tag == LBER_ERROR) return LBER_ERROR;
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

ber_tag_t lber_scan_berval(BerElement *ber, const ber_header_rules &rules, struct berval **out,
                           bool translate) noexcept {
    if (!out) return LBER_ERROR;
    *out = nullptr;
    auto *bv = static_cast<struct berval *>(ldap_int_calloc(1, sizeof(struct berval)));
    if (!bv) return LBER_ERROR;
    ber_len_t len = 0;
    ber_tag_t tag = lber_scan_string(ber, rules, &bv->bv_val, &len, translate);
    if (tag == LBER_ERROR) {
        free(bv);
        return LBER_ERROR;
    }
    bv->bv_len = len;
    *out = bv;
    return tag;
}

ber_tag_t lber_scan_bits(BerElement *ber, const ber_header_rules &rules, char **bits, ber_len_t *nbits) noexcept {
    if (nbits) *nbits = 0;
    if (!bits) return LBER_ERROR;
    *bits = nullptr;
    ber_len_t len = 0;
    ber_tag_t tag = lber_scan_contents(ber, rules, &len);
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
    if (nbits) *nbits = static_cast<ber_len_t>(8 * k - unused);
    return tag;
}

ber_tag_t lber_vscanf(BerElement *ber, const char *fmt, va_list ap, const lber_scan_policy &policy,
                      bool translate) noexcept {
    if (!ber || !fmt) return LBER_ERROR;
    const ber_header_rules &rules = *policy.rules;
    // Below version 3 the translation leaves the octets as they are.
    const bool xlate = translate && ber_is_v3(ber);
    ber_tag_t rc = 0;
    for (const char *f = fmt; *f && rc != LBER_ERROR; ++f) {
        const char c = *f;
        // The letters of nearly every call are tried first, each a compare
        // that predicts well, before the jump table of the others ('[' and
        // ']' differ from '{' and '}' in bit 0x20 alone).
        const char lower = static_cast<char>(c | 0x20);
        if (lower == '{') {
            // v and V enter the constructed element themselves; only a
            // constructed element is entered.
            if (f[1] != 'v' && f[1] != 'V') {
                lber_header h;
                if (lber_peek_header(ber, rules, h) && lber_at_constructed(ber)) {
                    ber->ber_ptr += h.size;
                    rc = h.tag;
                } else {
                    rc = LBER_ERROR;
                }
            }
            continue;
        }
        if (c == 'a') {
            char **out = va_arg(ap, char **);
            rc = out ? take_string(ber, rules, out, nullptr, xlate) : LBER_ERROR;
            continue;
        }
        if (lower == '}') continue;
        if (c == 'v') {
            char ***out = va_arg(ap, char ***);
            rc = out ? read_vector<char>(
                           ber, rules, out,
                           [&](char **slot) { return take_string(ber, rules, slot, nullptr, xlate); }, rc)
                     : LBER_ERROR;
            continue;
        }
        switch (c) {
        case 's': {
            char *buf = va_arg(ap, char *);
            ber_len_t *size = va_arg(ap, ber_len_t *);
            rc = lber_scan_into(ber, rules, buf, size, translate);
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
            rc = lber_scan_string(ber, rules, &bv->bv_val, &len, translate && policy.o_translates);
            if (rc != LBER_ERROR) bv->bv_len = len;
            break;
        }
        case 'O':
            rc = lber_scan_berval(ber, rules, va_arg(ap, struct berval **), translate);
            break;
        case 'b': {
            ber_int_t *out = va_arg(ap, ber_int_t *);
            if (out && policy.b_zero_on_failure) *out = 0;
            rc = lber_scan_int(ber, rules, out);
            break;
        }
        case 'i':
        case 'e': {
            ber_int_t *out = va_arg(ap, ber_int_t *);
            ber_int_t v = 0;
            rc = lber_scan_int(ber, rules, &v);
            if (out) *out = rc == LBER_ERROR ? 0 : v;
            break;
        }
        case 'B': {
            char **bits = va_arg(ap, char **);
            int *nbits = va_arg(ap, int *);
            ber_len_t n = 0;
            rc = lber_scan_bits(ber, rules, bits, &n);
            if (nbits) *nbits = rc == LBER_ERROR ? 0 : static_cast<int>(n);
            break;
        }
        case 'n': {
            ber_len_t len = 0;
            rc = ber_take_header(ber, rules, &len);
            if (rc != LBER_ERROR && len != 0) rc = LBER_ERROR;
            break;
        }
        case 't':
        case 'T':
        case 'l': {
            ber_int_t *out = va_arg(ap, ber_int_t *);
            ber_len_t len = 0;
            rc = *f == 'T' ? ber_take_header(ber, rules, &len) : lber_scan_peek(ber, rules, &len);
            if (out && rc != LBER_ERROR) *out = *f == 'l' ? static_cast<ber_int_t>(len) : rc;
            break;
        }
        case 'x':
            rc = lber_scan_peek(ber, rules, nullptr);
            if (rc != LBER_ERROR && lber_scan_skip(ber, rules) != 0) rc = LBER_ERROR;
            break;
        case 'V': {
            struct berval ***out = va_arg(ap, struct berval ***);
            if (!out) {
                rc = LBER_ERROR;
                break;
            }
            rc = read_vector<struct berval>(
                ber, rules, out,
                [&](struct berval **slot) { return lber_scan_berval(ber, rules, slot, translate); },
                rc);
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
