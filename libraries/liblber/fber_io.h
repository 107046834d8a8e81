/*
 * fber_io.h - the resumable, non-blocking element reader and writer the
 * message layer drives, and the element dumps.
 *
 * Return conventions: the element reader and the exact-count read give 11
 * for would-block, the writer -11; -1 is failure.
 */
#ifndef VELORN_LIBLBER_FBER_IO_H
#define VELORN_LIBLBER_FBER_IO_H

#include <sys/time.h>

#include "liblber/lber_int.h"

#define FBER_WOULD_BLOCK       11
#define FBER_WRITE_WOULD_BLOCK (-11)

/* Reads one element; *state is the caller's reader state, 0 at the start.
 * Returns the element's tag when complete, 11, or -1. */
ber_tag_t fber_get_next_nb(Sockbuf *sb, BerElement *ber, ber_int_t *state) noexcept;
int FBerReadDirect_nb(ber_len_t count, Sockbuf *sb, char *dest, ber_len_t *missing) noexcept;
int fber_socket_read_nb(ber_len_t count, char *dest, int *would_block, Sockbuf *sb) noexcept;
/* Writes what is left of the element: 0, -11 or -1. */
int fber_flush_nb(Sockbuf *sb, BerElement *ber) noexcept;
int BerWrite_nb(Sockbuf *sb, const char *buf, ber_len_t count) noexcept;

#endif
