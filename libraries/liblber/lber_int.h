/*
 * lber_int.h - the codec's own internals, private to liblber: the fber
 * nesting stack and the classic sequence record, the encoder's inner
 * steps, the helpers shared by the encoders and decoders of both kinds,
 * the dumps, and the secure socket calls as the stream functions find
 * them. What libldap may use is in lber_ldap.h, which this includes.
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
#include "liblber/lber_ldap.h"
#include "debug/ldapdbg.h"

/* Only liblber (and the white-box tests) see these. */
#ifndef VELORN_LIBLBER_INTERNALS
#error "lber_int.h is private to liblber; libldap includes liblber/lber_ldap.h"
#endif

#define FBER_INLINE_SIZE 6144   /* inline buffer of fber_alloc */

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
    uint32_t sos_depth;     /* 0 for the outermost */
    bool sos_spare;         /* one of the record's spare nodes (not freed alone) */
};

/* Spare sequence nodes allocated with a classic record by ber_alloc_t:
 * sequences nested up to this depth cost no allocation of their own. */
#define LBER_SPARE_NODES 8

inline fber_nest *fber_nest_of(BerElement *ber) noexcept {
    return static_cast<fber_nest *>(ber->ber_sos);
}

/* ---- fber kind: encoder (fencode) -------------------------------------- */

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
bool lber_legacy_lookup(lber_legacy_flag &flag) noexcept;
inline bool lber_legacy_mode(lber_legacy_flag &flag) noexcept {
    if (flag.looked.load(std::memory_order_acquire)) return flag.on.load(std::memory_order_relaxed) != 0;
    return lber_legacy_lookup(flag);
}
/* Test hook: forget every lookup, so the next call looks again. */
void lber_legacy_forget() noexcept;

inline bool ber_is_v3(const BerElement *ber) noexcept {
    return ber->ber_version != nullptr && *ber->ber_version > 2;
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
inline bool lber_packet_dumps_on() noexcept {
    return LDAP_DEBUG_UNLIKELY((LDAP_DEBUG_MASK() & levelmap[LDAP_LEVEL_BER]) != 0);
}

/* ---- secure sockets ---------------------------------------------------- */

const lber_secure_ops *lber_get_secure_ops() noexcept;

/* Size of a socket part's read-ahead buffer (sb_rabuf, one spare octet
 * beyond it), shared by the classic and the non-blocking reader. */
constexpr size_t kLberReadAhead = 16384;

#endif
