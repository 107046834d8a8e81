/*
 * zepiconv.h - the iconv wrapper library (libzepldapiconv.so).
 *
 * A thin layer over the C library's iconv that understands the LDAP
 * library's code-page names ("ISO88591", "850", "1252", "SJIS", "UCS-2",
 * ...) and the "@path=yes" suffix, which keeps the byte 0x5C a backslash in
 * code pages that show it as something else (Shift-JIS shows a yen sign).
 *
 * A handle is not thread-safe: one thread converts with it at a time.
 */
#ifndef VELORN_ZEPICONV_H
#define VELORN_ZEPICONV_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
# if defined(VELORN_BUILDING_ICONV)
#  define ZEPICONV_API __declspec(dllexport)
# else
#  define ZEPICONV_API
# endif
#elif defined(__GNUC__)
# define ZEPICONV_API __attribute__((visibility("default")))
#else
# define ZEPICONV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The code-set item of ldap_nl_langinfo. */
#define ZEP_CODESET 61

/* zi_status of a handle whose converter could not be opened. */
#define ZEP_ICONV_FAILED (-1)

typedef struct zep_iconv {
    int32_t zi_magic;
    int32_t zi_flags;
    int32_t zi_status;    /* 0 open, ZEP_ICONV_FAILED when no converter */
    int32_t zi_errno;     /* why the open failed */
    void *zi_cd;          /* the C library's converter */
    void *zi_decode;      /* source to UTF-32BE, opened when needed */
    void *zi_encode;      /* UTF-32BE to target, opened when needed */
} zep_iconv;
typedef zep_iconv *ldap_iconv_t;

/* Opens a converter from `fromcode` to `tocode`. Returns NULL only when
 * memory runs out; otherwise a handle whose zi_status tells whether the
 * converter exists. Every handle is released with ldap_iconv_close. */
ZEPICONV_API ldap_iconv_t ldap_iconv_open(const char *tocode, const char *fromcode);

/* Converts like iconv(3): advances *inbuf and *outbuf, lowers *inleft and
 * *outleft. Returns 0, or -1 with errno E2BIG (output full), EINVAL
 * (input ends inside a character), EILSEQ (invalid input) or ENOENT (a
 * valid character the target has no code for). NULL inbuf resets the shift
 * state and writes any closing sequence to the output. */
ZEPICONV_API int ldap_iconv(ldap_iconv_t cd, char **inbuf, size_t *inleft,
                            char **outbuf, size_t *outleft);

ZEPICONV_API int ldap_iconv_close(ldap_iconv_t cd);

/* ZEP_CODESET gives a malloc'd copy of the current locale's code-set name
 * (released with free); any other item gives NULL. */
ZEPICONV_API char *ldap_nl_langinfo(int item);

#ifdef __cplusplus
}
#endif

#endif
