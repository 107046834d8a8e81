/*
 * sockbuf.h - the socket part of a connection: the record the stream
 * functions of the codec read from and write to. The connection record of
 * libldap (core.h) embeds one; the codec never sees the rest of it.
 */
#ifndef VELORN_LIBLBER_SOCKBUF_H
#define VELORN_LIBLBER_SOCKBUF_H

#include "lber.h"

/* The socket part handed to the stream layer: the descriptor first, the
 * secure-socket reference second. */
struct ldap_sockbuf {
    int sb_sd;
    void *sb_ssl;
    /* Read-ahead of both stream readers (ber_get_next, fber_get_next_nb):
     * kLberReadAhead octets and a spare, allocated on first use; released
     * with ber_sockbuf_free_readahead() of liblber/lber_ldap.h. */
    char *sb_rabuf;
    char *sb_raptr;
    char *sb_raend;
    /* The last receive filled all the room there was: the kernel may hold
     * more than was taken. */
    int sb_ra_full;
    /* Largest element fber_get_next_nb accepts (0: the codec's 0x7FFFFFFE),
     * and why its last call failed (0, or LBER_ERR_TOO_LARGE of
     * liblber/lber_ldap.h). */
    ber_len_t sb_max_incoming;
    int sb_last_error;
};

#endif
