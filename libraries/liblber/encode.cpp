// encode.cpp - the classic element kind and its encoder: a bare record
// whose buffer lives on the heap and grows in 1024-octet blocks, tags of
// one to four octets, minimal lengths and integers, open sequences kept in
// a list of nodes (innermost first), and ber_printf/ber_printf_w.
//
// Contents of an open sequence are written at its node's position after
// room for the tag and a five-octet length; closing writes the header in
// front, with the DER option moving the contents down to a minimal length.
//
// Takes no locks: an element belongs to one thread at a time.
#include "liblber/lber_int.h"

#include <string.h>

#include "common/alloc.h"
#include "debug/ldapdbg.h"

namespace {

constexpr size_t kBlock = 1024;

inline size_t tag_octets(ber_tag_t tag) noexcept {
    uint32_t t = static_cast<uint32_t>(tag);
    if (t < 0x100u) return 1;
    size_t n = 4;
    while (n > 1 && ((t >> (8 * (n - 1))) & 0xffu) == 0) --n;
    return n;
}

inline size_t put_tag_at(char *p, ber_tag_t tag) noexcept {
    uint32_t t = static_cast<uint32_t>(tag);
    if (t < 0x100u) {
        p[0] = static_cast<char>(t);
        return 1;
    }
    size_t n = tag_octets(tag);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>(t >> (8 * (n - 1 - i)));
    return n;
}

inline size_t len_octets(ber_len_t len) noexcept {
    if (len < 128) return 1;
    size_t n = 4;
    while (n > 1 && ((len >> (8 * (n - 1))) & 0xffu) == 0) --n;
    return 1 + n;
}

size_t put_len_at(char *p, ber_len_t len) noexcept {
    if (len < 128) {
        p[0] = static_cast<char>(len);
        return 1;
    }
    size_t n = len_octets(len) - 1;
    p[0] = static_cast<char>(0x80 | n);
    for (size_t i = 0; i < n; ++i) p[1 + i] = static_cast<char>(len >> (8 * (n - 1 - i)));
    return 1 + n;
}

// Octets of the shortest two's complement of v.
inline size_t int_octets(ber_int_t v) noexcept {
    if (v >= -128 && v < 128) return 1;
    uint32_t u = static_cast<uint32_t>(v);
    size_t n = 4;
    while (n > 1) {
        unsigned int top = (u >> (8 * (n - 1))) & 0xffu;
        unsigned int next_hi = (u >> (8 * (n - 2) + 7)) & 1u;
        if ((top == 0x00 && !next_hi) || (top == 0xff && next_hi))
            --n;
        else
            break;
    }
    return n;
}

inline ber_tag_t tag_or(ber_tag_t tag, ber_tag_t deftag) noexcept {
    return tag == LBER_DEFAULT ? deftag : tag;
}

bool classic(const BerElement *ber) noexcept { return ber && !ber_is_fber(ber); }

inline Seqorset *innermost(const BerElement *ber) noexcept { return static_cast<Seqorset *>(ber->ber_sos); }

inline char *write_pos(BerElement *ber) noexcept {
    Seqorset *sos = innermost(ber);
    return sos ? sos->sos_ptr : ber->ber_ptr;
}

// The write position with room for n octets after it, growing the buffer
// when needed; NULL when it cannot grow.
inline char *reserve(BerElement *ber, size_t n) noexcept {
    char *pos = write_pos(ber);
    if (ber->ber_buf && static_cast<size_t>(ber->ber_end - pos) >= n) return pos;
    if (n > 0x7FFFFFFFu || ber_realloc(ber, static_cast<ber_len_t>(n)) != 0) return nullptr;
    return write_pos(ber);
}

// Moves the write position past n octets just written at it.
inline void advance(BerElement *ber, size_t n) noexcept {
    Seqorset *sos = innermost(ber);
    if (sos) {
        sos->sos_ptr += n;
        sos->sos_clen += static_cast<ber_len_t>(n);
    } else {
        ber->ber_ptr += n;
    }
}

// One primitive: tag, minimal length, an optional leading octet (pre >= 0)
// and vlen octets of val, written in one reservation.
int put_primitive(BerElement *ber, ber_tag_t tag, int pre, const char *val, size_t vlen) noexcept {
    size_t clen = vlen + (pre >= 0 ? 1 : 0);
    if (clen > 0x7FFFFFF0u) return -1;
    size_t t = tag_octets(tag);
    size_t l = len_octets(static_cast<ber_len_t>(clen));
    size_t total = t + l + clen;
    char *p = reserve(ber, total);
    if (!p) return -1;
    if (t == 1)
        p[0] = static_cast<char>(tag);
    else
        put_tag_at(p, tag);
    p += t;
    if (l == 1)
        p[0] = static_cast<char>(clen);
    else
        put_len_at(p, static_cast<ber_len_t>(clen));
    p += l;
    if (pre >= 0) *p++ = static_cast<char>(pre);
    if (vlen) memcpy(p, val, vlen);
    advance(ber, total);
    return static_cast<int>(total);
}

// Strings of a session below version 3 are sent as they are: the
// translation to the wire form is the identity there.
inline bool translates(const BerElement *ber, bool translate) noexcept {
    return translate && ber_is_v3(ber);
}

int put_ostring(BerElement *ber, const char *str, ber_len_t len, ber_tag_t tag,
                bool translate) noexcept {
    if (!str && len) return -1;
    tag = tag_or(tag, LBER_OCTETSTRING);
    if (!translate || len == 0) return put_primitive(ber, tag, -1, str, len);
    char *val = nullptr;
    ber_len_t vlen = 0;
    if (lber_xlate_out(ber, str, len, &val, &vlen) != 0) return -1;
    ldap_unique<char> owned(val != str ? val : nullptr);
    return put_primitive(ber, tag, -1, val, vlen);
}

int put_int(BerElement *ber, ber_int_t num, ber_tag_t tag) noexcept {
    size_t n = int_octets(num);
    char v[4];
    uint32_t u = static_cast<uint32_t>(num);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>(u >> (8 * (n - 1 - i)));
    return put_primitive(ber, tag, -1, v, n);
}

// A node for a sequence opened inside `outer` (NULL: the outermost): one of
// the record's spares while they last, else a new one.
Seqorset *new_node(BerElement *ber, Seqorset *outer) noexcept {
    uint32_t depth = outer ? outer->sos_depth + 1 : 0;
    Seqorset *sos;
    if (depth < LBER_SPARE_NODES && ber->ber_spares_of == ber) {
        sos = reinterpret_cast<Seqorset *>(reinterpret_cast<char *>(ber) + sizeof(BerElement)) + depth;
        sos->sos_spare = true;
    } else {
        sos = static_cast<Seqorset *>(ldap_int_malloc(sizeof(Seqorset)));
        if (!sos) return nullptr;
        sos->sos_spare = false;
    }
    sos->sos_depth = depth;
    return sos;
}

inline void release_node(Seqorset *sos) noexcept {
    if (!sos->sos_spare) free(sos);
}

int start(BerElement *ber, ber_tag_t tag) noexcept {
    size_t t = tag_octets(tag);
    if (!reserve(ber, t + 5)) return -1;
    Seqorset *outer = innermost(ber);
    Seqorset *sos = new_node(ber, outer);
    if (!sos) return -1;
    sos->sos_ber = ber;
    sos->sos_clen = 0;
    sos->sos_tag = tag;
    sos->sos_first = outer ? outer->sos_ptr : ber->ber_ptr;
    sos->sos_ptr = sos->sos_first + t + 5;
    sos->sos_next = outer;
    ber->ber_sos = sos;
    return 0;
}

int finish(BerElement *ber) noexcept {
    if (!ber->ber_sos) return -1;
    Seqorset *sos = innermost(ber);
    size_t t = put_tag_at(sos->sos_first, sos->sos_tag);
    char *lenp = sos->sos_first + t;
    size_t l;
    if (ber->ber_options & LBER_USE_DER) {
        l = put_len_at(lenp, sos->sos_clen);
        if (l != 5 && sos->sos_clen) memmove(lenp + l, lenp + 5, sos->sos_clen);
    } else {
        lenp[0] = static_cast<char>(0x84);
        for (int i = 0; i < 4; ++i) lenp[1 + i] = static_cast<char>(sos->sos_clen >> (8 * (3 - i)));
        l = 5;
    }
    size_t total = t + l + sos->sos_clen;
    Seqorset *outer = sos->sos_next;
    if (outer) {
        outer->sos_clen += static_cast<ber_len_t>(total);
        outer->sos_ptr += total;
    } else {
        ber->ber_ptr += total;
    }
    ber->ber_sos = outer;
    release_node(sos);
    return total > 0x7FFFFFFFu ? -1 : static_cast<int>(total);
}

} // namespace

extern "C" BerElement *ber_alloc_t(int options) noexcept {
    // The spare nodes follow the record in the same allocation; only the
    // record starts zeroed, a node is set up whole when it is taken.
    static_assert(sizeof(BerElement) % alignof(Seqorset) == 0, "spare nodes follow the record");
    void *mem = ldap_int_malloc(sizeof(BerElement) + LBER_SPARE_NODES * sizeof(Seqorset));
    if (!mem) return nullptr;
    auto *ber = static_cast<BerElement *>(mem);
    memset(static_cast<void *>(ber), 0, sizeof(BerElement));
    ber->ber_spares_of = ber;
    ber->ber_tag = LBER_DEFAULT;
    ber->ber_options = static_cast<unsigned char>(options & ~LBER_OPT_FBER);
    return ber;
}

extern "C" BerElement *ber_alloc(void) noexcept { return ber_alloc_t(0); }
extern "C" BerElement *der_alloc(void) noexcept { return ber_alloc_t(LBER_USE_DER); }

extern "C" int ber_init(BerElement *ber, int options) noexcept {
    // Clearing an fber record would lose its buffer and integers.
    if (!classic(ber)) return -1;
    memset(ber, 0, sizeof(*ber));
    ber->ber_tag = LBER_DEFAULT;
    ber->ber_options = static_cast<unsigned char>(options & ~LBER_OPT_FBER);
    return ber->ber_options;
}

extern "C" BerElement *ber_init2(const struct berval *bv) noexcept {
    if (!bv || (!bv->bv_val && bv->bv_len) || bv->bv_len > 0x7FFFFFFEu) return nullptr;
    // The copy follows the record in one allocation, with one spare octet
    // after the value as in every element read from. A reading element
    // seldom writes, so it carries no spare sequence nodes.
    size_t n = bv->bv_len;
    void *mem = ldap_int_malloc(sizeof(BerElement) + n + 1);
    if (!mem) return nullptr;
    auto *ber = static_cast<BerElement *>(mem);
    memset(static_cast<void *>(ber), 0, sizeof(BerElement));
    ber->ber_tag = LBER_DEFAULT;
    ber->ber_buf_home = ber;
    ber->ber_buf = reinterpret_cast<char *>(ber + 1);
    if (n) memcpy(ber->ber_buf, bv->bv_val, n);
    ber->ber_buf[n] = '\0';
    ber->ber_ptr = ber->ber_buf;
    ber->ber_end = ber->ber_buf + n;
    return ber;
}

namespace {

// Points everything that pointed into the buffer at old to the same place
// in nb (ber_buf and ber_end are the caller's to set).
void moved_buffer(BerElement *ber, char *old, char *nb) noexcept {
    auto moved = [&](char *p) { return p ? nb + (p - old) : p; };
    ber->ber_ptr = moved(ber->ber_ptr);
    ber->ber_rwptr = moved(ber->ber_rwptr);
    ber->ber_alias_end = moved(ber->ber_alias_end);
    for (auto *sos = static_cast<Seqorset *>(ber->ber_sos); sos; sos = sos->sos_next) {
        sos->sos_first = moved(sos->sos_first);
        sos->sos_ptr = moved(sos->sos_ptr);
    }
}

// Moves a buffer that lies in the record's own allocation to a block of
// its own (same capacity and spare octet), so that it can be shared or
// grown like any other; 0 or -1 with nothing changed.
int detach_buffer(BerElement *ber) noexcept {
    char *old = ber->ber_buf;
    size_t cap = static_cast<size_t>(ber->ber_end - old);
    auto *nb = static_cast<char *>(ldap_int_malloc(cap + 1));
    if (!nb) return -1;
    memcpy(nb, old, cap + 1);
    moved_buffer(ber, old, nb);
    ber->ber_buf = nb;
    ber->ber_end = nb + cap;
    ber->ber_buf_home = nullptr;
    return 0;
}

} // namespace

extern "C" BerElement *ber_dup(const BerElement *ber) noexcept {
    // An fber record cannot be copied apart from its single allocation.
    if (!ber || ber_is_fber(ber)) return nullptr;
    auto *dup = static_cast<BerElement *>(ldap_int_malloc(sizeof(BerElement)));
    if (!dup) return nullptr;
    // A buffer inside the original's allocation could not outlive it: the
    // two share a block of its own instead.
    if (ber_buf_inline(ber) && detach_buffer(const_cast<BerElement *>(ber)) != 0) {
        free(dup);
        return nullptr;
    }
    *dup = *ber;
    // Open sequence nodes belong to the original; sharing them would free
    // them twice. The copy has no spare nodes of its own.
    dup->ber_sos = nullptr;
    dup->ber_spares_of = nullptr;
    return dup;
}

extern "C" void ber_free(BerElement *ber, int freebuf) noexcept {
    if (!ber) return;
    if (ber_is_fber(ber)) {
        fber_free(ber);
        return;
    }
    for (auto *sos = static_cast<Seqorset *>(ber->ber_sos); sos;) {
        Seqorset *next = sos->sos_next;
        release_node(sos);
        sos = next;
    }
    if (ber_buf_inline(ber)) {
        // The buffer is the record's allocation: kept, the record goes
        // with it, as a buffer of its own outlives a record freed without
        // it.
        if (freebuf) free(ber);
        return;
    }
    if (freebuf) free(ber->ber_buf);
    free(ber);
}

extern "C" void ber_reset(BerElement *ber, int was_writing) noexcept { fber_reset(ber, was_writing); }

extern "C" int ber_flatten(BerElement *ber, struct berval **bvPtr) noexcept {
    return fber_flatten(ber, bvPtr);
}

extern "C" int ber_realloc(BerElement *ber, ber_len_t len) noexcept {
    if (!classic(ber)) return -1;
    char *old = ber->ber_buf;
    size_t cap = old ? static_cast<size_t>(ber->ber_end - old) : 0;
    size_t want = (static_cast<size_t>(len) + kBlock - 1) / kBlock;
    if (want == 0) want = 1;
    size_t ncap = ((cap + 1) / kBlock + want) * kBlock;
    // A buffer from ber_init2 need not be whole blocks; never end up short
    // of what the caller asked for at the write position.
    size_t needed = (old ? static_cast<size_t>(write_pos(ber) - old) : 0) + len;
    if (ncap < needed) ncap = (needed + kBlock - 1) / kBlock * kBlock;
    if (ncap > 0x7FFFFFFFu) return -1;
    char *nb;
    if (ber_buf_inline(ber)) {
        // Out of the record's allocation, which cannot be reallocated.
        nb = static_cast<char *>(ldap_int_malloc(ncap + 1));
        if (!nb) return -1;
        memcpy(nb, old, cap + 1);
        ber->ber_buf_home = nullptr;
    } else {
        nb = static_cast<char *>(ldap_int_realloc(old, ncap + 1));
        if (!nb) return -1;
    }
    if (!old) {
        ber->ber_ptr = nb;
        ber->ber_rwptr = nullptr;
    } else if (nb != old) {
        moved_buffer(ber, old, nb);
    }
    ber->ber_buf = nb;
    ber->ber_end = nb + ncap;
    return 0;
}

extern "C" int ber_write(BerElement *ber, const char *buf, ber_len_t len, int nosos) noexcept {
    if (!classic(ber) || (!buf && len) || len > 0x7FFFFFFFu) return -1;
    auto *sos = static_cast<Seqorset *>(ber->ber_sos);
    bool outside = nosos || !sos;
    char *pos = outside ? ber->ber_ptr : sos->sos_ptr;
    if (!ber->ber_buf || static_cast<size_t>(ber->ber_end - pos) < len) {
        if (outside) {
            // ber_realloc measures from the innermost node; outside of it
            // only ber_ptr matters.
            size_t have = ber->ber_buf ? static_cast<size_t>(ber->ber_end - ber->ber_ptr) : 0;
            if (have < len && ber_realloc(ber, len) != 0) return -1;
        } else if (ber_realloc(ber, len) != 0) {
            return -1;
        }
        sos = static_cast<Seqorset *>(ber->ber_sos);
        pos = outside ? ber->ber_ptr : sos->sos_ptr;
    }
    if (len) memcpy(pos, buf, len);
    if (outside) {
        ber->ber_ptr += len;
    } else {
        sos->sos_ptr += len;
        sos->sos_clen += len;
    }
    return static_cast<int>(len);
}

namespace {

int put_bitstring(BerElement *ber, const char *bits, ber_len_t blen, ber_tag_t tag) noexcept {
    size_t k = (static_cast<size_t>(blen) + 7) / 8;
    if (k && !bits) return -1;
    unsigned char unused = static_cast<unsigned char>(8 * k - blen);
    return put_primitive(ber, tag_or(tag, LBER_BITSTRING), unused, bits, k);
}

int put_boolean(BerElement *ber, ber_int_t val, ber_tag_t tag) noexcept {
    char v = static_cast<char>(val ? 0xff : 0x00);
    return put_primitive(ber, tag_or(tag, LBER_BOOLEAN), -1, &v, 1);
}

} // namespace

extern "C" int ber_put_int(BerElement *ber, ber_int_t num, ber_tag_t tag) noexcept {
    if (!classic(ber)) return -1;
    return put_int(ber, num, tag_or(tag, LBER_INTEGER));
}

extern "C" int ber_put_enum(BerElement *ber, ber_int_t num, ber_tag_t tag) noexcept {
    if (!classic(ber)) return -1;
    return put_int(ber, num, tag_or(tag, LBER_ENUMERATED));
}

extern "C" int ber_put_ostring(BerElement *ber, const char *str, ber_len_t len,
                               ber_tag_t tag) noexcept {
    if (!classic(ber)) return -1;
    return put_ostring(ber, str, len, tag, translates(ber, ber_wants_xlate(ber)));
}

extern "C" int ber_put_ostring_w(BerElement *ber, const char *str, ber_len_t len,
                                 ber_tag_t tag) noexcept {
    if (!classic(ber)) return -1;
    return put_ostring(ber, str, len, tag, false);
}

extern "C" int ber_put_string(BerElement *ber, const char *str, ber_tag_t tag) noexcept {
    if (!str) return -1;
    return ber_put_ostring(ber, str, static_cast<ber_len_t>(strlen(str)), tag);
}

extern "C" int ber_put_string_w(BerElement *ber, const char *str, ber_tag_t tag) noexcept {
    if (!str || !classic(ber)) return -1;
    return put_ostring(ber, str, static_cast<ber_len_t>(strlen(str)), tag, false);
}

extern "C" int ber_put_bitstring(BerElement *ber, const char *bits, ber_len_t blen,
                                 ber_tag_t tag) noexcept {
    if (!classic(ber)) return -1;
    return put_bitstring(ber, bits, blen, tag);
}

extern "C" int ber_put_null(BerElement *ber, ber_tag_t tag) noexcept {
    if (!classic(ber)) return -1;
    return put_primitive(ber, tag_or(tag, LBER_NULL), -1, nullptr, 0);
}

extern "C" int ber_put_boolean(BerElement *ber, ber_int_t val, ber_tag_t tag) noexcept {
    if (!classic(ber)) return -1;
    return put_boolean(ber, val, tag);
}

extern "C" int ber_start_seq(BerElement *ber, ber_tag_t tag) noexcept {
    if (!classic(ber)) return -1;
    return start(ber, tag_or(tag, LBER_SEQUENCE));
}

extern "C" int ber_start_set(BerElement *ber, ber_tag_t tag) noexcept {
    if (!classic(ber)) return -1;
    return start(ber, tag_or(tag, LBER_SET));
}

extern "C" int ber_put_seq(BerElement *ber) noexcept { return classic(ber) ? finish(ber) : -1; }
extern "C" int ber_put_set(BerElement *ber) noexcept { return classic(ber) ? finish(ber) : -1; }

namespace {

// The one-pass form of the classic printf, for calls whose strings need no
// translation. Sequences opened within the call live on a local stack
// instead of as nodes: each takes its tag and a one-octet length (DER) or
// the five-octet form in place, and at its close the contents move up only
// when a DER length needs more octets, which small requests never do.
// Sequences still open when the call ends, or opened deeper than the local
// stack goes, become nodes, so later calls and ber_put_seq close them as
// any other; a close with no local sequence open is the node's. Positions
// are offsets from the write position the call started at, so growth may
// move the buffer.
constexpr size_t kLocalDepth = 16;
constexpr size_t kMaxContents = 0x7FFFFFF0u;

class one_pass {
public:
    explicit one_pass(BerElement *ber) noexcept : ber_(ber), der_((ber->ber_options & LBER_USE_DER) != 0) {
        rebase();
    }

    // A primitive: tag, minimal length, an optional leading octet (pre >=
    // 0) and vlen octets of val; its size, or -1.
    int primitive(ber_tag_t tag, int pre, const char *val, size_t vlen) noexcept {
        size_t clen = vlen + (pre >= 0 ? 1 : 0);
        if (clen > kMaxContents) return -1;
        size_t t = tag_octets(tag);
        size_t total = t + len_octets(static_cast<ber_len_t>(clen)) + clen;
        if (!room(total)) return -1;
        char *p = base_ + cur_;
        if (t == 1)
            *p++ = static_cast<char>(tag);
        else
            p += put_tag_at(p, tag);
        if (clen < 128)
            *p++ = static_cast<char>(clen);
        else
            p += put_len_at(p, static_cast<ber_len_t>(clen));
        if (pre >= 0) *p++ = static_cast<char>(pre);
        if (vlen) memcpy(p, val, vlen);
        cur_ += total;
        return static_cast<int>(total);
    }

    int integer(ber_tag_t tag, ber_int_t num) noexcept {
        size_t n = int_octets(num);
        char v[4];
        uint32_t u = static_cast<uint32_t>(num);
        for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>(u >> (8 * (n - 1 - i)));
        return primitive(tag, -1, v, n);
    }

    int open(ber_tag_t tag) noexcept {
        if (depth_ == kLocalDepth) {
            if (!flush()) return -1;
            int rc = start(ber_, tag);
            rebase();
            return rc;
        }
        size_t t = tag_octets(tag);
        size_t need = t + (der_ ? 1 : 5);
        if (!room(need)) return -1;
        stack_[depth_++] = {cur_, cur_ + need, tag};
        cur_ += need;
        return 0;
    }

    int close() noexcept {
        if (depth_ == 0) {
            if (!flush()) return -1;
            int rc = finish(ber_);
            rebase();
            return rc;
        }
        local_seq &sq = stack_[--depth_];
        size_t clen = cur_ - sq.body;
        size_t lenat = sq.hdr + tag_octets(sq.tag);
        size_t l = 5;
        if (der_) {
            l = len_octets(static_cast<ber_len_t>(clen));
            if (l > 1) {
                if (!room(l - 1)) return -1;
                memmove(base_ + sq.body + (l - 1), base_ + sq.body, clen);
                cur_ += l - 1;
            }
            put_len_at(base_ + lenat, static_cast<ber_len_t>(clen));
        } else {
            char *p = base_ + lenat;
            p[0] = static_cast<char>(0x84);
            for (int i = 0; i < 4; ++i) p[1 + i] = static_cast<char>(clen >> (8 * (3 - i)));
        }
        put_tag_at(base_ + sq.hdr, sq.tag);
        size_t total = lenat - sq.hdr + l + clen;
        return total > 0x7FFFFFFFu ? -1 : static_cast<int>(total);
    }

    // Hands what was written to the element: the octets before the first
    // open local sequence go to the enclosing write position, and each open
    // local sequence becomes a node with the five-octet room that nodes
    // keep for their length. False when a node cannot be had; the element
    // stays consistent for freeing.
    bool flush() noexcept {
        bool ok = true;
        if (depth_ && der_) {
            // Widen every open DER header from one length octet to five.
            if (!room(4 * depth_)) {
                // Their octets stay past the write position, unreferenced.
                if (stack_[0].hdr) advance(ber_, stack_[0].hdr);
                depth_ = 0;
                rebase();
                return false;
            }
            for (size_t i = 0; i < depth_; ++i) {
                size_t from = stack_[i].body;
                memmove(base_ + from + 4, base_ + from, cur_ - from);
                cur_ += 4;
                stack_[i].body += 4;
                for (size_t j = i + 1; j < depth_; ++j) {
                    stack_[j].hdr += 4;
                    stack_[j].body += 4;
                }
            }
        }
        size_t upto = depth_ ? stack_[0].hdr : cur_;
        if (upto) advance(ber_, upto);
        for (size_t i = 0; i < depth_ && ok; ++i) {
            Seqorset *outer = innermost(ber_);
            Seqorset *sos = new_node(ber_, outer);
            if (!sos) {
                ok = false;
                break;
            }
            size_t end = i + 1 < depth_ ? stack_[i + 1].hdr : cur_;
            sos->sos_ber = ber_;
            sos->sos_tag = stack_[i].tag;
            sos->sos_first = base_ + stack_[i].hdr;
            sos->sos_ptr = base_ + end;
            sos->sos_clen = static_cast<ber_len_t>(end - stack_[i].body);
            sos->sos_next = outer;
            ber_->ber_sos = sos;
        }
        depth_ = 0;
        rebase();
        return ok;
    }

private:
    struct local_seq {
        size_t hdr;    // where its tag goes
        size_t body;   // where its contents begin
        ber_tag_t tag;
    };

    void rebase() noexcept {
        base_ = write_pos(ber_);
        cap_ = ber_->ber_buf && base_ ? static_cast<size_t>(ber_->ber_end - base_) : 0;
        cur_ = 0;
    }

    // Room for n more octets at the current offset; the element's write
    // position has not moved, so growth keeps every offset valid. The
    // request covers what the call wrote, so the buffer at least doubles
    // and a long call grows it a few times at most.
    bool room(size_t n) noexcept {
        if (cap_ - cur_ >= n) return true;
        if (cur_ + n > 0x7FFFFFFFu || ber_realloc(ber_, static_cast<ber_len_t>(cur_ + n)) != 0) return false;
        base_ = write_pos(ber_);
        cap_ = static_cast<size_t>(ber_->ber_end - base_);
        return true;
    }

    BerElement *ber_;
    bool der_;
    char *base_ = nullptr;
    size_t cap_ = 0, cur_ = 0, depth_ = 0;
    local_seq stack_[kLocalDepth];
};

// The element is classic. translate: strings go through the code-page
// translation (already narrowed to the sessions where it is not the
// identity). The pending tag and its origin live in the record between
// calls; within one they are kept here and stored back on the way out.
int classic_vprintf(BerElement *ber, const char *fmt, va_list ap, bool translate) noexcept {
    one_pass w(ber);
    auto ostring = [&](ber_tag_t t, const char *str, size_t len) -> int {
        if (!translate || len == 0) return w.primitive(t, -1, str, len);
        char *val = nullptr;
        ber_len_t vlen = 0;
        if (lber_xlate_out(ber, str, len, &val, &vlen) != 0) return -1;
        ldap_unique<char> owned(val != str ? val : nullptr);
        return w.primitive(t, -1, val, vlen);
    };
    ber_tag_t tag = ber->ber_tag;
    ber_int_t usertag = ber->ber_usertag;
    int rc = 0;
    for (const char *f = fmt; *f; ++f) {
        switch (*f) {
        case 'b':
            rc = w.primitive(tag_or(tag, LBER_BOOLEAN), -1, va_arg(ap, int) ? "\xff" : "", 1);
            break;
        case 'i':
            rc = w.integer(tag_or(tag, LBER_INTEGER), va_arg(ap, int));
            break;
        case 'e':
            rc = w.integer(tag_or(tag, LBER_ENUMERATED), va_arg(ap, int));
            break;
        case 'n':
            rc = w.primitive(tag_or(tag, LBER_NULL), -1, nullptr, 0);
            break;
        case 'o': {
            const char *s = va_arg(ap, const char *);
            int n = va_arg(ap, int);
            rc = n < 0 || (!s && n) ? -1 : ostring(tag_or(tag, LBER_OCTETSTRING), s, static_cast<size_t>(n));
            break;
        }
        case 's': {
            const char *s = va_arg(ap, const char *);
            rc = s ? ostring(tag_or(tag, LBER_OCTETSTRING), s, strlen(s)) : -1;
            break;
        }
        case 'B': {
            const char *s = va_arg(ap, const char *);
            int n = va_arg(ap, int);
            size_t k = n < 0 ? 0 : (static_cast<size_t>(n) + 7) / 8;
            rc = n < 0 || (k && !s) ? -1
                                    : w.primitive(tag_or(tag, LBER_BITSTRING),
                                                  static_cast<int>(8 * k - static_cast<size_t>(n)), s, k);
            break;
        }
        case 't':
            tag = va_arg(ap, int);
            usertag = 1;
            break;
        case 'v': {
            char **v = va_arg(ap, char **);
            ber_tag_t t = tag_or(tag, LBER_OCTETSTRING);
            for (int i = 0; v && v[i] && rc != -1; ++i) rc = ostring(t, v[i], strlen(v[i]));
            break;
        }
        case 'V': {
            struct berval **v = va_arg(ap, struct berval **);
            ber_tag_t t = tag_or(tag, LBER_OCTETSTRING);
            for (int i = 0; v && v[i] && rc != -1; ++i)
                rc = !v[i]->bv_val && v[i]->bv_len ? -1 : ostring(t, v[i]->bv_val, v[i]->bv_len);
            break;
        }
        case '{':
            rc = w.open(tag_or(tag, LBER_SEQUENCE));
            break;
        case '[':
            rc = w.open(tag_or(tag, LBER_SET));
            break;
        case '}':
        case ']':
            rc = w.close();
            break;
        default:
            LDAP_TRACE(LDAP_DBG_BER, "unknown fmt %c\n", *f);
            rc = -1;
            break;
        }
        if (usertag)
            usertag = 0;
        else
            tag = LBER_DEFAULT;
        if (rc == -1) break;
    }
    if (!w.flush()) rc = -1;
    ber->ber_tag = tag;
    ber->ber_usertag = usertag;
    return rc;
}

} // namespace

extern "C" int ber_printf(BerElement *ber, const char *fmt, ...) noexcept {
    if (!classic(ber)) return -1;
    bool translate = ber_wants_xlate(ber) && !lber_legacy_mode(lber_legacy_classic);
    if (!fmt) return -1;
    va_list ap;
    va_start(ap, fmt);
    int rc = classic_vprintf(ber, fmt, ap, translates(ber, translate));
    va_end(ap);
    return rc;
}

extern "C" int ber_printf_w(BerElement *ber, const char *fmt, ...) noexcept {
    if (!ber || (!ber_is_fber(ber) && !fmt)) return -1;
    va_list ap;
    va_start(ap, fmt);
    int rc = ber_is_fber(ber) ? fber_vprintf(ber, fmt, ap, false)
                              : classic_vprintf(ber, fmt, ap, false);
    va_end(ap);
    return rc;
}
