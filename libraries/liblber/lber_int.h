/*
 * lber_int.h - the BER element record and what the codec offers the rest
 * of the library: the internal (fber) kind's allocation and untranslated
 * writer, the helpers shared by the encoders and decoders of both kinds,
 * and the hook through which the transport hands the codec its secure
 * socket calls.
 *
 * Nothing here locks: an element belongs to one thread at a time, and the
 * process-wide legacy-mode flags are set without a lock (a race only repeats
 * the environment lookup).
 */
#ifndef VELORN_LIBLBER_LBER_INT_H
#define VELORN_LIBLBER_LBER_INT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "lber.h"

/* One record for both kinds; the fber kind has bit LBER_OPT_FBER in
 * ber_options and carries its data buffer and nesting stack in the same
 * allocation (see fber_alloc_sized). */
struct berelement {
    char *ber_buf;          /* first octet of the data */
    char *ber_ptr;          /* next octet to write or read */
    char *ber_end;          /* writing: end of capacity; reading: end of data */
    void *ber_sos;          /* fber: fber_nest; classic: innermost Seqorset */
    ber_tag_t ber_tag;      /* writing: tag of the next element (-1: default) */
    ber_len_t ber_len;      /* writing: octets so far; reading: content length */
    ber_int_t ber_usertag;  /* ber_tag came from a 't' letter */
    unsigned char ber_options;
    char *ber_rwptr;        /* written to the connection up to here */
    ber_int_t *ber_no_xlate;  /* owned; nonzero: no code-page translation */
    ber_int_t *ber_version;   /* owned; protocol version of the session */
    char *ber_alias_end;    /* where the pending alias terminator goes */
    ber_len_t ber_lenbuf;   /* long-form length octets received so far */
    ber_int_t ber_lenread;  /* how many of them */
};

#define LBER_OPT_FBER    0x80   /* ber_options: element of the fber kind */
#define LBER_OPT_BORROWED 0x40  /* ber_options: an fber element reading octets
                                   it does not own (never released with it) */
#define FBER_INLINE_SIZE 6144   /* inline buffer of fber_alloc */
#define FBER_MAX_NEST    100    /* open sequences and sets of one fber element */

/* The nesting stack of an fber element: offsets from ber_buf of the four
 * reserved length octets of each open sequence or set. */
struct fber_nest {
    uint32_t count;
    uint32_t off[FBER_MAX_NEST];
};

/* One open sequence or set of a classic element, innermost first. */
struct seqorset {
    BerElement *sos_ber;
    ber_len_t sos_clen;     /* content octets written so far */
    ber_tag_t sos_tag;
    char *sos_first;        /* where its tag goes */
    char *sos_ptr;          /* where its next content octet goes */
    Seqorset *sos_next;     /* next outer one */
};

inline bool ber_is_fber(const BerElement *ber) noexcept {
    return (ber->ber_options & LBER_OPT_FBER) != 0;
}
inline fber_nest *fber_nest_of(BerElement *ber) noexcept {
    return static_cast<fber_nest *>(ber->ber_sos);
}

/* ---- fber kind: encoder (fencode) -------------------------------------- */

/* An fber element whose inline buffer holds n octets (n <= 0: none). */
BerElement *fber_alloc_sized(int n) noexcept;
/* As fber_printf, but strings are never translated. */
int fber_printf_w(BerElement *ber, const char *fmt, ...) noexcept;
int fber_vprintf(BerElement *ber, const char *fmt, va_list ap, bool translate) noexcept;
/* An OCTET STRING translated from the local code page first. */
int fber_put_ostring(BerElement *ber, const char *str, ber_len_t len, ber_tag_t tag) noexcept;
/* Makes room for n more octets at ber_ptr (growth rule); 0 or -1. */
int fber_ensure(BerElement *ber, size_t n) noexcept;

/* ---- shared helpers ---------------------------------------------------- */

/* Legacy mode (LDAP_LEGACY_UTF8_XLATE_MODE set): strings pass through
 * untranslated. Each caller keeps its own once-flag, so each of encoder,
 * decoder and classic interface traces its own outcome once. */
struct lber_legacy_flag {
    std::atomic<int> looked{0};   /* lookup done */
    std::atomic<int> on{0};
};
extern lber_legacy_flag lber_legacy_encoder;   /* fber_printf */
extern lber_legacy_flag lber_legacy_decoder;   /* fber_scanf */
extern lber_legacy_flag lber_legacy_classic;   /* ber_printf */
bool lber_legacy_mode(lber_legacy_flag &flag) noexcept;
/* Test hook: forget every lookup, so the next call looks again. */
void lber_legacy_forget() noexcept;

/* True when the element's strings are to be translated (no pass-through
 * integer set to nonzero). */
inline bool ber_wants_xlate(const BerElement *ber) noexcept {
    return ber->ber_no_xlate == nullptr || *ber->ber_no_xlate == 0;
}
inline bool ber_is_v3(const BerElement *ber) noexcept {
    return ber->ber_version != nullptr && *ber->ber_version > 2;
}

/* Octets left between the read position and the end of the element. */
inline size_t ber_remaining(const BerElement *ber) noexcept {
    return ber->ber_ptr && ber->ber_ptr < ber->ber_end ? static_cast<size_t>(ber->ber_end - ber->ber_ptr) : 0;
}

/* Enters the constructed element at the read position of an fber element
 * and bounds the element to its contents; false when the header cannot be
 * read, the contents run past the end, or the tag is not the one required
 * (LBER_DEFAULT: any tag of the constructed form). */
inline bool fber_enter_bounded(BerElement *ber, ber_tag_t want = LBER_DEFAULT) noexcept {
    ber_len_t len = 0;
    ber_tag_t tag = fber_skip_tag(ber, &len);
    if (tag == LBER_ERROR || len > ber_remaining(ber)) return false;
    if (want == LBER_DEFAULT ? (static_cast<unsigned int>(tag) & 0x20) == 0 : tag != want) return false;
    ber->ber_end = ber->ber_ptr + len;
    return true;
}

/* Content buffers of the stream readers start at this size (or the
 * announced length when smaller) and grow as the contents arrive. */
#define LBER_FIRST_CONTENTS 16384
/* Doubles a content buffer being filled (its start, the next octet to
 * fill, the end of the buffer so far), never past the announced length,
 * keeping one spare octet; 0, or -1 with the buffer unchanged. */
int lber_grow_contents(char *&start, char *&next, char *&end, ber_len_t announced) noexcept;

/* Translates a freshly allocated, zero-terminated string of *len octets
 * from the wire form to the local code page. On success *buf is replaced by
 * a new zero-terminated buffer and the old one released; on failure *buf is
 * released and set to NULL. Returns 0 or -1. */
int lber_xlate_in(const BerElement *ber, char **buf, ber_len_t *len) noexcept;
/* Translates caller octets from the local code page to the wire form. On
 * success *out is either str itself (nothing to release) or a new buffer
 * to release with free, and *outlen its length. Returns 0 or -1. */
int lber_xlate_out(const BerElement *ber, const char *str, ber_len_t len,
                   char **out, ber_len_t *outlen) noexcept;

/* Hex dump of octets through the trace library, with any value following
 * the attribute name "userpassword" masked; only when BER packet dumps are
 * on. */
void lber_trace_dump(const char *data, size_t len) noexcept;
/* Traces "<who>: buf=... ptr=... end=...[ sd=...]" and dumps the unread
 * (mode 1) or written octets of an element; sd may be NULL. */
void lber_dump_element(const char *who, BerElement *ber, int mode, const int *sd) noexcept;
bool lber_packet_dumps_on() noexcept;

/* ---- secure sockets ---------------------------------------------------- */

/* The security kit's secure read and write, as the transport resolved them.
 * The stream functions call them with the handle that is the first member
 * of the record a socket part's sb_ssl points at. Both return 0 or a kit
 * code (LBER_KIT_WOULD_BLOCK, LBER_KIT_IO_ERROR, ...). */
struct lber_secure_ops {
    int (*soc_read)(void *handle, char *buf, int count, int *done);
    int (*soc_write)(void *handle, const char *buf, int count, int *done);
    const char *(*strerror)(int code);
};
#define LBER_KIT_WOULD_BLOCK 502
#define LBER_KIT_IO_ERROR    406
/* Installed by the transport once the kit is loaded; NULL removes them.
 * Without them a secure socket part gives -1. */
void lber_set_secure_ops(const lber_secure_ops *ops) noexcept;
const lber_secure_ops *lber_get_secure_ops() noexcept;

/* Releases the classic read-ahead buffer of a socket part (ber_get_next);
 * whoever closes a connection calls it. */
void ber_sockbuf_free_readahead(Sockbuf *sb) noexcept;
/* Size of a socket part's read-ahead buffer (sb_rabuf, one spare octet
 * beyond it), shared by the classic and the non-blocking reader. */
constexpr size_t kLberReadAhead = 16384;

#endif
