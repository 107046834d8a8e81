/*
 * xlate.h - code-page translation as the BER codec and the filter encoder
 * use it. Each procedure owns its output buffer: on success *buf and *len
 * are replaced by the new buffer (malloc'd, released by the caller with
 * free) and its byte count; on failure the caller's buffer is untouched.
 * Results are LDAP result codes (0 on success), except the ascii pair,
 * which returns 0 or 1.
 */
#ifndef VELORN_LIBXLATE_XLATE_H
#define VELORN_LIBXLATE_XLATE_H

#include <stddef.h>

/* Local code page to UTF-8, and back. free_input != 0 releases the old
 * *buf (when not NULL) on success. */
int xlate_local_to_utf8(char **buf, size_t *len, int free_input) noexcept;
int xlate_utf8_to_local(char **buf, size_t *len, int free_input) noexcept;
/* Version-2 sessions: a terminated copy, and a no-op. */
int xlate_local_to_ascii(char **buf, size_t *len, int ignored) noexcept;
int xlate_ascii_to_local(char **buf, size_t *len, int ignored) noexcept;

/* ---- inside the translation subsystem ----------------------------------
 * The process-wide state lives in ldap_charset.cpp; converters are opened
 * and used only under the translation lock (ldap_global_lock of
 * common/lock.h). */
#include <stdint.h>

#include "iconv/zepiconv.h"

/* The four converters, and the four families of callers whose flags mark
 * them for reopening; a type of ldap_xlate_codepage names both. */
enum { XLATE_LOCAL_TO_UTF8 = 0, XLATE_UTF8_TO_LOCAL = 1,
       XLATE_LOCAL_TO_UCS2 = 2, XLATE_UCS2_TO_LOCAL = 3, XLATE_KINDS = 4 };

struct xlate_converter {
    ldap_iconv_t xc_cd;     /* NULL until first use */
    char *xc_name;          /* converter name it was opened with */
    unsigned xc_gen;        /* code-page generation it was opened for */
};

struct xlate_state {
    char *xs_locale;        /* setlocale's answer at the last ldap_set_locale */
    char *xs_codepage;      /* the local code page, or NULL */
    unsigned xs_gen;        /* bumped by every change of the code page */
    int xs_reopen[XLATE_KINDS];
    xlate_converter xs_conv[XLATE_KINDS];
};

/* The one state record. Callers hold the translation lock. */
xlate_state *xlate_state_get() noexcept;
/* Closes the converters and forgets locale and code page, as at load
 * time (for tests, which need a fresh process state). */
void xlate_state_reset() noexcept;

/* Puts <home>/bin/locale into LOCPATH. 0 or a result code. */
int xlate_set_locpath() noexcept;

/* Makes converter `kind` ready for `name` (under the translation lock).
 * `reopen` is the calling family's flag. 0 or a result code. */
int xlate_open_converter(int kind, const char *name, int *reopen) noexcept;

/* Runs the converter over the input in pieces of XLATE_PIECE octets. */
#define XLATE_PIECE 2000
int xlate_convert_pieces(ldap_iconv_t cd, char **in, size_t *inlen, char **out,
                         size_t *outlen) noexcept;

/* The library's own UTF-8 steps (one to six octets, and seven starting
 * with 0xFE for values above 31 bits). xlate_utf8_encode writes at most 7
 * octets and returns their count. xlate_utf8_decode reads one character:
 * 0, LDAP_DECODING_ERROR (not a valid sequence) or LDAP_XLATE_EINVAL
 * (the input ends inside it); *used is its length. */
size_t xlate_utf8_encode(uint32_t value, unsigned char *out) noexcept;
int xlate_utf8_decode(const unsigned char *in, size_t len, uint32_t *value,
                      size_t *used) noexcept;

/* The Unicode route of ldap_xlate_codepage for types 0 and 1: local ->
 * UCS-2 converter -> own UTF-8 step, and own UCS-2 step -> UCS-2 -> local
 * converter. Same arguments and results as ldap_xlate_codepage; the
 * output pointer is advanced. */
int xlate_unicode_local_to_utf8(ldap_iconv_t cd, char **in, size_t *inlen, char **out,
                                size_t *outlen) noexcept;
int xlate_unicode_utf8_to_local(ldap_iconv_t cd, char **in, size_t *inlen, char **out,
                                size_t *outlen) noexcept;

#endif
