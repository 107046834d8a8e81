/*
 * fber_io.h - the resumable, non-blocking element reader and writer the
 * message layer drives, and the single read and write steps beneath them.
 * The element reader fber_get_next_nb, fber_select and the dumps are part
 * of the exported interface (lber.h).
 *
 * Return conventions: the element reader and the exact-count read give 11
 * for would-block, the writer and the write step -11; -1 is failure.
 * Nothing here locks: the message layer lets one thread read and one thread
 * write a connection at a time.
 */
#ifndef VELORN_LIBLBER_FBER_IO_H
#define VELORN_LIBLBER_FBER_IO_H

#include "liblber/lber_int.h"

#define FBER_WOULD_BLOCK       11
#define FBER_WRITE_WOULD_BLOCK (-11)

/* Why the element reader failed, in the socket part's sb_last_error: 0
 * for no reason of its own, LBER_ERR_TOO_LARGE when the element announced
 * more contents than sb_max_incoming allows (refused before anything was
 * allocated for it). */
#define LBER_ERR_TOO_LARGE 1

/* Plain sends hand the socket at most this many octets at once. */
#define FBER_MAX_SEND 65535

/* Reads exactly count octets into dest: 0 when all arrived, 11 when a read
 * would block (*missing then says how many are still to come), -1 on
 * failure or when the peer closed the connection. */
int FBerReadDirect_nb(ber_len_t count, Sockbuf *sb, char *dest, ber_len_t *missing) noexcept;

/* One read of at most count octets: the count read (0: the peer closed,
 * or, with *would_block set, nothing is there yet), or -1. */
int fber_socket_read_nb(ber_len_t count, char *dest, int *would_block, Sockbuf *sb) noexcept;

/* Writes what is left of the element (ber_rwptr up to ber_ptr): 0 when all
 * is written, -11 when the socket would block (call again once it is
 * writable; the element remembers its progress), -1 on failure. */
int fber_flush_nb(Sockbuf *sb, BerElement *ber) noexcept;

/* Octets already received and held in the socket part's read-ahead
 * buffer: a reader must take them before it waits for the socket. A
 * security layer may only be put on a socket part that holds none. */
size_t fber_buffered(const Sockbuf *sb) noexcept;

/* One write of at most count octets: the count written, -11, or -1. */
int BerWrite_nb(Sockbuf *sb, const char *buf, ber_len_t count) noexcept;

#endif
