// fencode.cpp - the internal (fber) element kind and its encoder: one
// allocation holding record, inline buffer and nesting stack; the growth
// rule; the primitive writers; fber_printf and its untranslated twin.
//
// The wire shape is fixed on purpose: one-octet tags, lengths in one octet
// or 0x84 plus four octets, and a reserved five-octet length on every
// constructed element, filled in place when it closes, so contents are
// never moved.
//
// Takes no locks: an element belongs to one thread at a time.
#include "liblber/lber_int.h"

#include <string.h>

#include "common/alloc.h"
#include "debug/ldapdbg.h"

namespace {

constexpr size_t kNestAlign = alignof(fber_nest);

// Rounds n up to the next multiple of a, so 13 with an alignment of 8 gives (13 + 7) / 8 * 8 = 16;
// an exact multiple is returned as it is.
size_t round_up(size_t n, size_t a) noexcept { return (n + a - 1) / a * a; }

char *inline_buf(BerElement *ber) noexcept { return reinterpret_cast<char *>(ber + 1); }

// True when ber_buf must be released separately. The inline area is part of the record's own
// allocation, and a buffer marked LBER_OPT_BORROWED is not this element's to free.
bool owns_heap_buf(BerElement *ber) noexcept {
    return ber->ber_buf != nullptr && ber->ber_buf != inline_buf(ber) && !(ber->ber_options & LBER_OPT_BORROWED);
}

// Writes without a bounds check, so the caller must first have made room with fber_ensure for all
// the octets it is about to put.
inline void put_octet(BerElement *ber, unsigned int v) noexcept {
    *ber->ber_ptr++ = static_cast<char>(v & 0xffu);
}

inline void put_be32(BerElement *ber, uint32_t v) noexcept {
    put_octet(ber, v >> 24);
    put_octet(ber, v >> 16);
    put_octet(ber, v >> 8);
    put_octet(ber, v);
}

// Must agree with put_len on the 128 boundary, because callers reserve this many octets and
// put_len then writes them unchecked.
inline size_t len_octets(size_t len) noexcept { return len < 128 ? 1 : 5; }

// A length of 5 goes out as 05, and 200 as 84 00 00 00 C8: the long form takes four octets even
// where fewer would do.
inline void put_len(BerElement *ber, uint32_t len) noexcept {
    if (len < 128) {
        put_octet(ber, len);
    } else {
        put_octet(ber, 0x84);
        put_be32(ber, len);
    }
}

// LBER_DEFAULT means that the caller chose no tag. The mask keeps the low octet, as tags here are
// one octet wide.
inline unsigned int tag_or(ber_tag_t tag, ber_tag_t deftag) noexcept {
    return static_cast<unsigned int>(tag == LBER_DEFAULT ? deftag : tag) & 0xffu;
}

// The common writer of OCTET STRINGs: the tag, then (when asked) the
// translation, then room for what will finally be written.
int put_ostring(BerElement *ber, const char *str, ber_len_t len, ber_tag_t tag,
                bool translate) noexcept {
    // A null string is accepted with length zero and encodes as an empty value.
    if (!ber || (!str && len)) return -1;
    // Room for the tag is reserved by itself, because the size of the rest is not known until
    // translation has produced the final length.
    if (fber_ensure(ber, 1) != 0) return -1;
    put_octet(ber, tag_or(tag, LBER_OCTETSTRING));
    char *val = const_cast<char *>(str);
    ber_len_t vlen = len;
    if (translate && len != 0) {
        if (lber_xlate_out(ber, str, len, &val, &vlen) != 0) return -1;
    }
    // Frees the translated copy on each return below. If val is still the caller's string, this
    // holds null and the caller keeps ownership.
    ldap_unique<char> owned(val != str ? val : nullptr);
    if (vlen > 0x7FFFFFFEu) return -1;
    if (fber_ensure(ber, len_octets(vlen) + vlen) != 0) return -1;
    put_len(ber, vlen);
    if (vlen) memcpy(ber->ber_ptr, val, vlen);
    ber->ber_ptr += vlen;
    return 0;
}

} // namespace

// Lays out one block: the record, n inline octets, padding up to kNestAlign, then the nesting
// stack. A zero or negative n gives an empty inline area, so the first write moves to a heap
// buffer. Returns null when memory runs out.
BerElement *fber_alloc_sized(int n) noexcept {
    size_t inl = n > 0 ? static_cast<size_t>(n) : 0;
    size_t nest_at = round_up(sizeof(BerElement) + inl, kNestAlign);
    // Only the record and the nesting count must start zeroed: the inline
    // area is written before it is read, and zeroing its 6 KiB cost more
    // than encoding a small request.
    void *mem = ldap_int_malloc(nest_at + sizeof(fber_nest));
    if (!mem) return nullptr;
    auto *ber = static_cast<BerElement *>(mem);
    memset(static_cast<void *>(ber), 0, sizeof(BerElement));
    static_cast<fber_nest *>(static_cast<void *>(static_cast<char *>(mem) + nest_at))->count = 0;
    ber->ber_buf = ber->ber_ptr = inline_buf(ber);
    ber->ber_end = ber->ber_buf + inl;
    // The stack's position depends on n, so its address is kept in the record.
    ber->ber_sos = static_cast<char *>(mem) + nest_at;
    ber->ber_tag = LBER_DEFAULT;
    ber->ber_options = LBER_OPT_FBER;
    return ber;
}

extern "C" BerElement *fber_alloc(void) noexcept { return fber_alloc_sized(FBER_INLINE_SIZE); }

// Makes room for n more octets at ber_ptr, or returns -1 with the element unchanged. The new
// capacity is the used part plus the larger of used and n: 6000 used and 100 wanted gives 12000,
// 100 used and 8000 wanted gives 8100. The buffer may move, so pointers into it must not be held
// across a call.
int fber_ensure(BerElement *ber, size_t n) noexcept {
    if (static_cast<size_t>(ber->ber_end - ber->ber_ptr) > n) return 0;
    size_t used = static_cast<size_t>(ber->ber_ptr - ber->ber_buf);
    size_t cap = used + (used > n ? used : n);
    // Elements carry 32-bit lengths; nothing larger can ever be sent.
    if (cap > 0x7FFFFFFFu) return -1;
    // A fresh block and a copy rather than a realloc, because the old buffer may be the inline
    // area, which is not a heap block of its own.
    char *nb = static_cast<char *>(ldap_int_malloc(cap));
    if (!nb) return -1;
    if (used) memcpy(nb, ber->ber_buf, used);
    // The nesting offsets are relative to ber_buf and stay valid; a pending
    // write position into the buffer moves with it.
    if (ber->ber_rwptr) ber->ber_rwptr = nb + (ber->ber_rwptr - ber->ber_buf);
    // Has to follow the copy and the ber_rwptr adjustment, which both still use the old ber_buf.
    if (owns_heap_buf(ber)) free(ber->ber_buf);
    ber->ber_buf = nb;
    ber->ber_ptr = nb + used;
    ber->ber_end = nb + cap;
    return 0;
}

// Accepts both element kinds, and null. The nesting stack and inline buffer need no step of their
// own, since they go with the record, which is freed last because the tests before it read its
// fields.
extern "C" void fber_free(BerElement *ber) noexcept {
    if (!ber) return;
    if (ber_is_fber(ber)) {
        if (owns_heap_buf(ber)) free(ber->ber_buf);
        free(ber->ber_version);
        free(ber->ber_no_xlate);
    } else if (!ber_buf_inline(ber)) {
        free(ber->ber_buf);
    }
    free(ber);
}

// Appends raw octets with no tag or length. The count comes back as an int, hence the upper limit
// on len; a zero length returns 0 without touching the buffer.
extern "C" int fber_write(BerElement *ber, const char *buf, ber_len_t len) noexcept {
    if (!ber || !ber_is_fber(ber) || (!buf && len) || len > 0x7FFFFFFFu) return -1;
    if (len == 0) return 0;
    if (fber_ensure(ber, len) != 0) return -1;
    memcpy(ber->ber_ptr, buf, len);
    ber->ber_ptr += len;
    return static_cast<int>(len);
}

// Turns an element between writing and reading. After 40 octets are written, a nonzero was_writing
// puts ber_end at offset 40 and ber_ptr at 0; a zero one moves ber_ptr to ber_end. Once ber_end
// marks the end of the data instead of the capacity, a later write at that point makes fber_ensure
// allocate a new buffer.
extern "C" void fber_reset(BerElement *ber, int was_writing) noexcept {
    if (!ber) return;
    ber->ber_rwptr = nullptr;
    if (was_writing) {
        ber->ber_end = ber->ber_ptr;
        ber->ber_ptr = ber->ber_buf;
    } else {
        ber->ber_ptr = ber->ber_end;
    }
}

// Builds a readable element from a copy, so bv stays the caller's. The length limit leaves room
// for the spare octet within an int.
extern "C" BerElement *fber_init2(const struct berval *bv) noexcept {
    if (!bv || (!bv->bv_val && bv->bv_len) || bv->bv_len > 0x7FFFFFFEu) return nullptr;
    // One spare octet after the value: the decoder terminates alias strings
    // in place.
    BerElement *ber = fber_alloc_sized(static_cast<int>(bv->bv_len + 1));
    if (!ber) return nullptr;
    // The spare octet also keeps this write inline, as fber_ensure wants strictly more room than
    // asked: a 10-octet value has 11 free, and 11 > 10.
    if (bv->bv_len &&
        fber_write(ber, bv->bv_val, bv->bv_len) != static_cast<int>(bv->bv_len)) {
        fber_free(ber);
        return nullptr;
    }
    // Ends the data before the spare octet, so readers don't count it as content.
    ber->ber_end = ber->ber_ptr;
    *ber->ber_end = '\0';   // the spare octet
    ber->ber_ptr = ber->ber_buf;
    ber->ber_rwptr = nullptr;
    return ber;
}

// Copies the octets from ber_buf up to ber_ptr into a new berval that the caller must free, along
// with its bv_val. A null ber still succeeds, giving a null value of length 0. On failure *bvPtr
// is null.
extern "C" int fber_flatten(BerElement *ber, struct berval **bvPtr) noexcept {
    if (!bvPtr) return -1;
    *bvPtr = nullptr;
    auto *bv = static_cast<struct berval *>(ldap_int_calloc(1, sizeof(struct berval)));
    if (!bv) return -1;
    if (ber) {
        size_t n = ber->ber_buf ? static_cast<size_t>(ber->ber_ptr - ber->ber_buf) : 0;
        bv->bv_val = static_cast<char *>(ldap_int_malloc(n + 1));
        if (!bv->bv_val) {
            free(bv);
            return -1;
        }
        if (n) memcpy(bv->bv_val, ber->ber_buf, n);
        // The terminator is an extra that bv_len does not count.
        bv->bv_val[n] = '\0';
        bv->bv_len = static_cast<ber_len_t>(n);
    }
    *bvPtr = bv;
    return 0;
}

// Uses one content octet for 0 to 127 and four for all else, negatives included. As INTEGER, 5
// becomes 02 01 05, 300 becomes 02 04 00 00 01 2C, and -1 becomes 02 04 FF FF FF FF.
extern "C" int fber_put_int_or_enum(BerElement *ber, ber_int_t num, ber_tag_t tag,
                                    ber_tag_t deftag) noexcept {
    if (!ber) return -1;
    bool small = num >= 0 && num <= 127;
    if (fber_ensure(ber, small ? 3 : 6) != 0) return -1;
    put_octet(ber, tag_or(tag, deftag));
    if (small) {
        put_octet(ber, 1);
        put_octet(ber, static_cast<unsigned int>(num));
    } else {
        put_octet(ber, 4);
        put_be32(ber, static_cast<uint32_t>(num));
    }
    return 0;
}

// Asks for translation unconditionally; the check of whether the element wants it is made in
// fber_vprintf, before it picks this writer or its untranslated twin.
int fber_put_ostring(BerElement *ber, const char *str, ber_len_t len, ber_tag_t tag) noexcept {
    return put_ostring(ber, str, len, tag, true);
}

extern "C" int fber_put_ostring_w(BerElement *ber, const char *str, ber_len_t len,
                                  ber_tag_t tag) noexcept {
    return put_ostring(ber, str, len, tag, false);
}

// blen counts bits, not octets. Ten bits need k = 2 octets, and the leading content octet says 8 *
// 2 - 10 = 6 bits are unused, so the content is 3 octets long. Zero bits give a single content
// octet of 0.
extern "C" int fber_put_bitstring(BerElement *ber, const char *bits, ber_len_t blen,
                                  ber_tag_t tag) noexcept {
    if (!ber) return -1;
    size_t k = (static_cast<size_t>(blen) + 7) / 8;
    if (k && !bits) return -1;
    size_t clen = k + 1;
    if (clen > 0x7FFFFFFEu) return -1;
    if (fber_ensure(ber, 1 + len_octets(clen) + clen) != 0) return -1;
    put_octet(ber, tag_or(tag, LBER_BITSTRING));
    put_len(ber, static_cast<uint32_t>(clen));
    put_octet(ber, static_cast<unsigned int>(8 * k - blen));
    if (k) memcpy(ber->ber_ptr, bits, k);
    ber->ber_ptr += k;
    return 0;
}

extern "C" int fber_put_null(BerElement *ber, ber_tag_t tag) noexcept {
    if (!ber || fber_ensure(ber, 2) != 0) return -1;
    put_octet(ber, tag_or(tag, LBER_NULL));
    put_octet(ber, 0);
    return 0;
}

extern "C" int fber_put_boolean(BerElement *ber, ber_int_t val, ber_tag_t tag) noexcept {
    if (!ber || fber_ensure(ber, 3) != 0) return -1;
    put_octet(ber, tag_or(tag, LBER_BOOLEAN));
    put_octet(ber, 1);
    put_octet(ber, val ? 0xff : 0x00);
    return 0;
}

// Opens a constructed element by writing the tag and 0x84 and skipping four octets, which hold no
// meaningful value until fber_put_seqorset fills them. Nesting beyond FBER_MAX_NEST is refused
// before anything is written.
extern "C" int fber_start_seqorset(BerElement *ber, ber_tag_t tag, ber_tag_t deftag) noexcept {
    if (!ber || !ber_is_fber(ber)) return -1;
    fber_nest *nest = fber_nest_of(ber);
    if (nest->count >= FBER_MAX_NEST) return -1;
    if (fber_ensure(ber, 6) != 0) return -1;
    put_octet(ber, tag_or(tag, deftag));
    put_octet(ber, 0x84);
    // An offset, not a pointer, because writing the contents may move the buffer.
    nest->off[nest->count++] = static_cast<uint32_t>(ber->ber_ptr - ber->ber_buf);
    ber->ber_ptr += 4;
    return 0;
}

// Closes the most recently opened element and fails if none is open. It needs no fber_ensure, as
// the length octets were reserved at the opening.
extern "C" int fber_put_seqorset(BerElement *ber) noexcept {
    if (!ber || !ber_is_fber(ber)) return -1;
    fber_nest *nest = fber_nest_of(ber);
    if (nest->count == 0) return -1;
    uint32_t off = nest->off[--nest->count];
    char *lenp = ber->ber_buf + off;
    // For a sequence holding the integer 5, off is 2 and ber_ptr stands at 9, so n = 9 - (2 + 4) =
    // 3, and the result is 30 84 00 00 00 03 02 01 05.
    uint32_t n = static_cast<uint32_t>(ber->ber_ptr - (lenp + 4));
    lenp[0] = static_cast<char>(n >> 24);
    lenp[1] = static_cast<char>(n >> 16);
    lenp[2] = static_cast<char>(n >> 8);
    lenp[3] = static_cast<char>(n);
    return 0;
}

// Walks fmt, one letter per item, and stops at the first failure, leaving what was already written
// in place and ber_len not updated. An element of the other kind gets no output and reads no
// arguments, yet the call returns 0.
int fber_vprintf(BerElement *ber, const char *fmt, va_list ap, bool translate) noexcept {
    if (!ber || !fmt) return -1;
    if (!ber_is_fber(ber)) {
        LDAP_TRACE(LDAP_DBG_BER, "BerElement %p is not an FBER!!!\n", static_cast<void *>(ber));
        ber->ber_len = static_cast<ber_len_t>(ber->ber_ptr - ber->ber_buf);
        return 0;
    }
    bool legacy = lber_legacy_mode(lber_legacy_encoder);
    // Can switch translation off but never on, so a caller that passes false gets untranslated
    // strings whatever the element's settings.
    if (legacy || !ber_wants_xlate(ber)) translate = false;
    auto put_str = [&](const char *s, ber_len_t n) {
        return translate ? fber_put_ostring(ber, s, n, ber->ber_tag)
                         : fber_put_ostring_w(ber, s, n, ber->ber_tag);
    };

    for (const char *f = fmt; *f; ++f) {
        int rc = 0;
        switch (*f) {
        case 'b':
            rc = fber_put_boolean(ber, va_arg(ap, int), ber->ber_tag);
            break;
        case 'i':
            rc = fber_put_int_or_enum(ber, va_arg(ap, int), ber->ber_tag, LBER_INTEGER);
            break;
        case 'e':
            rc = fber_put_int_or_enum(ber, va_arg(ap, int), ber->ber_tag, LBER_ENUMERATED);
            break;
        case 'n':
            rc = fber_put_null(ber, ber->ber_tag);
            break;
        // Takes a pointer and then an int length, so callers must pass an int here, not a
        // ber_len_t. A negative length fails.
        case 'o': {
            const char *s = va_arg(ap, const char *);
            int n = va_arg(ap, int);
            rc = n < 0 ? -1 : put_str(s, static_cast<ber_len_t>(n));
            break;
        }
        case 's': {
            const char *s = va_arg(ap, const char *);
            rc = s ? put_str(s, static_cast<ber_len_t>(strlen(s))) : -1;
            break;
        }
        case 'B': {
            const char *s = va_arg(ap, const char *);
            int n = va_arg(ap, int);
            rc = n < 0 ? -1 : fber_put_bitstring(ber, s, static_cast<ber_len_t>(n), ber->ber_tag);
            break;
        }
        case 't':
            ber->ber_tag = va_arg(ap, int);
            // Survives the clearing below once, so it reaches exactly the
            // next letter (of this call or, at the end, of the next call).
            ber->ber_usertag = 1;
            break;
        // A null vector writes nothing and succeeds, unlike a null string for 's'. A tag set by
        // 't' applies to each string, because it is cleared after the whole letter.
        case 'v': {
            char **v = va_arg(ap, char **);
            for (int i = 0; v && v[i] && rc == 0; ++i)
                rc = put_str(v[i], static_cast<ber_len_t>(strlen(v[i])));
            break;
        }
        case 'V': {
            struct berval **v = va_arg(ap, struct berval **);
            for (int i = 0; v && v[i] && rc == 0; ++i)
                rc = put_str(v[i]->bv_val, v[i]->bv_len);
            break;
        }
        case '{':
            rc = fber_start_seqorset(ber, ber->ber_tag, LBER_SEQUENCE);
            break;
        case '[':
            rc = fber_start_seqorset(ber, ber->ber_tag, LBER_SET);
            break;
        // The two closers are interchangeable: the tag was written at the opening, and closing
        // just fills in the innermost length.
        case '}':
        case ']':
            rc = fber_put_seqorset(ber);
            break;
        default:
            LDAP_TRACE(LDAP_DBG_BER, "unknown fmt %c\n", *f);
            rc = -1;
            break;
        }
        // For "t{i", 't' leaves ber_usertag at 1, so this pass clears the flag and keeps the tag;
        // '{' uses the tag and its pass resets it; 'i' then gets its default. Running before the
        // error return keeps a failed letter's tag from reaching the next call.
        if (ber->ber_usertag)
            ber->ber_usertag = 0;
        else
            ber->ber_tag = LBER_DEFAULT;
        if (rc == -1) return -1;
    }
    // Counts from the start of the buffer, so it includes output of earlier calls on the same
    // element.
    ber->ber_len = static_cast<ber_len_t>(ber->ber_ptr - ber->ber_buf);
    return 0;
}

extern "C" int fber_printf(BerElement *ber, const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    int rc = fber_vprintf(ber, fmt, ap, true);
    va_end(ap);
    return rc;
}

int fber_printf_w(BerElement *ber, const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    int rc = fber_vprintf(ber, fmt, ap, false);
    va_end(ap);
    return rc;
}
