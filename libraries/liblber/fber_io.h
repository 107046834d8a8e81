/*
 * fber_io.h - the single read and write steps beneath the resumable,
 * non-blocking element reader and writer the message layer drives. The
 * element reader fber_get_next_nb, fber_select and the dumps are part of
 * the exported interface (lber.h); the writer fber_flush_nb and the
 * would-block codes are in lber_ldap.h. Private to liblber.
 *
 * Return conventions: the element reader and the exact-count read give 11
 * for would-block, the writer and the write step -11; -1 is failure.
 * Nothing here locks: the message layer lets one thread read and one thread
 * write a connection at a time.
 */
#ifndef VELORN_LIBLBER_FBER_IO_H
#define VELORN_LIBLBER_FBER_IO_H

#include "liblber/lber_int.h"

/* Plain sends hand the socket at most this many octets at once. */
#define FBER_MAX_SEND 65535

/* Reads exactly count octets into dest: 0 when all arrived, 11 when a read
 * would block (*missing then says how many are still to come), -1 on
 * failure or when the peer closed the connection. */
int FBerReadDirect_nb(ber_len_t count, Sockbuf *sb, char *dest, ber_len_t *missing) noexcept;

/* One read of at most count octets: the count read (0: the peer closed,
 * or, with *would_block set, nothing is there yet), or -1. */
int fber_socket_read_nb(ber_len_t count, char *dest, int *would_block, Sockbuf *sb) noexcept;

/* One write of at most count octets: the count written, -11, or -1. */
int BerWrite_nb(Sockbuf *sb, const char *buf, ber_len_t count) noexcept;

#endif
