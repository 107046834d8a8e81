/*
 * lber_ldap.h - what libldap may use of the codec beyond lber.h: the
 * element record, the fber allocation and untranslated writer, the bounded
 * readers' helpers, the non-blocking writer and its would-block codes, the
 * hook through which the transport hands the codec its secure socket
 * calls, and the release of a socket part's read-ahead. The rest of the
 * codec's internals (lber_int.h, fber_io.h) is private to liblber.
 *
 * Nothing here locks: an element belongs to one thread at a time.
 */
#ifndef VELORN_LIBLBER_LBER_LDAP_H
#define VELORN_LIBLBER_LBER_LDAP_H

#include <stddef.h>

#include "lber.h"
#include "liblber/sockbuf.h"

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
    void *ber_spares_of;    /* classic: the record whose allocation holds spare
                               sequence nodes (the record itself), else NULL;
                               a copy of the record never uses them */
    unsigned long long ber_walk_seen[2]; /* attribute walks: a two-bit mark
                               per name hash of the attributes returned */
    void *ber_buf_home;     /* classic: the record itself when ber_buf lies in
                               the record's own allocation (ber_init2 makes
                               it so), else NULL; such a buffer is released
                               with the record, never alone */
};

/* A classic record whose data buffer shares its allocation. */
inline bool ber_buf_inline(const BerElement *ber) noexcept {
    return ber->ber_buf_home == ber && ber->ber_buf != nullptr;
}

#define LBER_OPT_FBER    0x80   /* ber_options: element of the fber kind */
#define LBER_OPT_BORROWED 0x40  /* ber_options: an fber element reading octets
                                   it does not own (never released with it) */
#define FBER_MAX_NEST    100    /* open sequences and sets of one fber element */

inline bool ber_is_fber(const BerElement *ber) noexcept {
    return (ber->ber_options & LBER_OPT_FBER) != 0;
}

/* An fber element whose inline buffer holds n octets (n <= 0: none). */
BerElement *fber_alloc_sized(int n) noexcept;
/* As fber_printf, but strings are never translated. */
int fber_printf_w(BerElement *ber, const char *fmt, ...) noexcept;

/* True when the element's strings are to be translated (no pass-through
 * integer set to nonzero). */
inline bool ber_wants_xlate(const BerElement *ber) noexcept {
    return ber->ber_no_xlate == nullptr || *ber->ber_no_xlate == 0;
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

/* ---- non-blocking stream (fber_io) --------------------------------------
 * The element reader (fber_get_next_nb) gives 11 for would-block, the
 * writer -11; -1 is failure. */
#define FBER_WOULD_BLOCK       11
#define FBER_WRITE_WOULD_BLOCK (-11)

/* Why the element reader failed, in the socket part's sb_last_error: 0
 * for no reason of its own, LBER_ERR_TOO_LARGE when the element announced
 * more contents than sb_max_incoming allows (refused before anything was
 * allocated for it). */
#define LBER_ERR_TOO_LARGE 1

/* Writes what is left of the element (ber_rwptr up to ber_ptr): 0 when all
 * is written, -11 when the socket would block (call again once it is
 * writable; the element remembers its progress), -1 on failure. */
int fber_flush_nb(Sockbuf *sb, BerElement *ber) noexcept;

/* Octets already received and held in the socket part's read-ahead
 * buffer: a reader must take them before it waits for the socket. A
 * security layer may only be put on a socket part that holds none. */
size_t fber_buffered(const Sockbuf *sb) noexcept;
/* The same, and what the security kit has already decrypted but not yet
 * handed over (asked of the kit, which looks at what it holds and does
 * not read the socket): whether a reader has anything to take at once. */
size_t fber_held(Sockbuf *sb) noexcept;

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

/* Releases the classic read-ahead buffer of a socket part (ber_get_next);
 * whoever closes a connection calls it. */
void ber_sockbuf_free_readahead(Sockbuf *sb) noexcept;

#endif
