/*
 * lber.h - the Basic Encoding Rules codec of the VelornLDAP client library.
 *
 * Conventions of this interface:
 *  1. Every function is plain C; none raises an exception or aborts.
 *  2. A berval made by the codec owns bv_val and always has one uncounted
 *     zero octet after the data; release it with ber_bvfree().
 *  3. Elements are released with ber_free() (classic kind) or fber_free()
 *     (internal kind); ldap_ber_free() in ldap.h releases either.
 *  4. Failure is reported as -1 (LBER_ERROR / LBER_DEFAULT) or NULL.
 */
#ifndef VELORN_LBER_H
#define VELORN_LBER_H

#include <stddef.h>

/* The one export macro of the library: the shared library is built with
 * hidden visibility, and only declarations carrying this are exported. */
#ifndef VELORN_API
# if defined(_WIN32)
#  if defined(VELORN_BUILDING_LIBRARY)
#   define VELORN_API __declspec(dllexport)
#  else
#   define VELORN_API
#  endif
# elif defined(VELORN_BUILDING_LIBRARY) && defined(__GNUC__)
#  define VELORN_API __attribute__((visibility("default")))
# else
#  define VELORN_API
# endif
#endif

/* On 32-bit Windows every exported function uses the C calling convention
 * (cdecl), the compiler's default there: callers need no declaration of
 * their own beyond these headers. */

/* Exported definitions never throw; C++ callers see that. */
#ifndef VELORN_NOEXCEPT
# ifdef __cplusplus
#  define VELORN_NOEXCEPT noexcept
# else
#  define VELORN_NOEXCEPT
# endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Published layout: a 32-bit length, then the octets. */
struct berval {
    unsigned int bv_len;
    char *bv_val;
};
typedef struct berval BerValue;

/* The element record is opaque to applications. */
typedef struct berelement BerElement;

#define LBER_ERROR   (-1)
#define LBER_DEFAULT (-1)

/* Default tags of the primitives. */
#define LBER_BOOLEAN     0x01
#define LBER_INTEGER     0x02
#define LBER_BITSTRING   0x03
#define LBER_OCTETSTRING 0x04
#define LBER_NULL        0x05
#define LBER_ENUMERATED  0x0a
#define LBER_SEQUENCE    0x30
#define LBER_SET         0x31

/* --- BER codec: element, encoder, decoder, classic interface ------------- */

/* Tags are 32-bit signed (-1 = the primitive's default tag); lengths are
 * 32-bit unsigned. */
typedef int ber_tag_t;
typedef unsigned int ber_len_t;
typedef int ber_int_t;
typedef unsigned int ber_uint_t;

/* A connection's socket part, and an open sequence of the classic kind;
 * both opaque here. */
struct ldap_sockbuf;
typedef struct ldap_sockbuf Sockbuf;
typedef struct seqorset Seqorset;

/* Classic element options. */
#define LBER_USE_DER 0x01

/* Internal kind: element, encoder. */
VELORN_API BerElement *fber_alloc(void) VELORN_NOEXCEPT;
VELORN_API void fber_free(BerElement *ber) VELORN_NOEXCEPT;
VELORN_API int fber_write(BerElement *ber, const char *buf, ber_len_t len) VELORN_NOEXCEPT;
VELORN_API void fber_reset(BerElement *ber, int was_writing) VELORN_NOEXCEPT;
VELORN_API BerElement *fber_init2(const struct berval *bv) VELORN_NOEXCEPT;
VELORN_API int fber_flatten(BerElement *ber, struct berval **bvPtr) VELORN_NOEXCEPT;
VELORN_API int fber_printf(BerElement *ber, const char *fmt, ...) VELORN_NOEXCEPT;
VELORN_API int fber_put_int_or_enum(BerElement *ber, ber_int_t num, ber_tag_t tag,
                                    ber_tag_t deftag) VELORN_NOEXCEPT;
VELORN_API int fber_put_ostring_w(BerElement *ber, const char *str, ber_len_t len,
                                  ber_tag_t tag) VELORN_NOEXCEPT;
VELORN_API int fber_put_bitstring(BerElement *ber, const char *bits, ber_len_t blen,
                                  ber_tag_t tag) VELORN_NOEXCEPT;
VELORN_API int fber_put_null(BerElement *ber, ber_tag_t tag) VELORN_NOEXCEPT;
VELORN_API int fber_put_boolean(BerElement *ber, ber_int_t val, ber_tag_t tag) VELORN_NOEXCEPT;
VELORN_API int fber_start_seqorset(BerElement *ber, ber_tag_t tag, ber_tag_t deftag) VELORN_NOEXCEPT;
VELORN_API int fber_put_seqorset(BerElement *ber) VELORN_NOEXCEPT;

/* Internal kind: decoder. Readers return the tag read, or LBER_ERROR. */
VELORN_API ber_tag_t fber_skip_tag(BerElement *ber, ber_len_t *len) VELORN_NOEXCEPT;
VELORN_API ber_tag_t fber_peek_tag(BerElement *ber, ber_len_t *len) VELORN_NOEXCEPT;
VELORN_API int fber_skip_element(BerElement *ber) VELORN_NOEXCEPT;
VELORN_API ber_tag_t fber_first_element(BerElement *ber, ber_len_t *len, char **last) VELORN_NOEXCEPT;
VELORN_API ber_tag_t fber_get_long(BerElement *ber, ber_int_t *num) VELORN_NOEXCEPT;
VELORN_API ber_tag_t fber_get_int(BerElement *ber, ber_int_t *num) VELORN_NOEXCEPT;
VELORN_API ber_tag_t fber_get_string_len(BerElement *ber, char **buf, ber_len_t *len) VELORN_NOEXCEPT;
VELORN_API ber_tag_t fber_get_string_alias(BerElement *ber, char **buf, ber_len_t *len) VELORN_NOEXCEPT;
VELORN_API void fber_terminate_string(BerElement *ber) VELORN_NOEXCEPT;
VELORN_API int fber_get_string_vector(BerElement *ber, char ***vec) VELORN_NOEXCEPT;
VELORN_API ber_tag_t fber_scanf(BerElement *ber, const char *fmt, ...) VELORN_NOEXCEPT;

/* Classic kind: elements. */
VELORN_API BerElement *ber_alloc_t(int options) VELORN_NOEXCEPT;
VELORN_API BerElement *ber_alloc(void) VELORN_NOEXCEPT;
VELORN_API BerElement *der_alloc(void) VELORN_NOEXCEPT;
VELORN_API int ber_init(BerElement *ber, int options) VELORN_NOEXCEPT;
VELORN_API BerElement *ber_init2(const struct berval *bv) VELORN_NOEXCEPT;
VELORN_API BerElement *ber_dup(const BerElement *ber) VELORN_NOEXCEPT;
VELORN_API void ber_free(BerElement *ber, int freebuf) VELORN_NOEXCEPT;
VELORN_API void ber_reset(BerElement *ber, int was_writing) VELORN_NOEXCEPT;
VELORN_API int ber_flatten(BerElement *ber, struct berval **bvPtr) VELORN_NOEXCEPT;
VELORN_API int ber_write(BerElement *ber, const char *buf, ber_len_t len, int nosos) VELORN_NOEXCEPT;
VELORN_API int ber_realloc(BerElement *ber, ber_len_t len) VELORN_NOEXCEPT;
VELORN_API int ber_read(BerElement *ber, char *buf, ber_len_t len) VELORN_NOEXCEPT;

/* Classic kind: encoder. Primitives return the octets written, or -1. */
VELORN_API int ber_put_int(BerElement *ber, ber_int_t num, ber_tag_t tag) VELORN_NOEXCEPT;
VELORN_API int ber_put_enum(BerElement *ber, ber_int_t num, ber_tag_t tag) VELORN_NOEXCEPT;
VELORN_API int ber_put_ostring(BerElement *ber, const char *str, ber_len_t len, ber_tag_t tag) VELORN_NOEXCEPT;
VELORN_API int ber_put_ostring_w(BerElement *ber, const char *str, ber_len_t len, ber_tag_t tag) VELORN_NOEXCEPT;
VELORN_API int ber_put_string(BerElement *ber, const char *str, ber_tag_t tag) VELORN_NOEXCEPT;
VELORN_API int ber_put_string_w(BerElement *ber, const char *str, ber_tag_t tag) VELORN_NOEXCEPT;
VELORN_API int ber_put_bitstring(BerElement *ber, const char *bits, ber_len_t blen, ber_tag_t tag) VELORN_NOEXCEPT;
VELORN_API int ber_put_null(BerElement *ber, ber_tag_t tag) VELORN_NOEXCEPT;
VELORN_API int ber_put_boolean(BerElement *ber, ber_int_t val, ber_tag_t tag) VELORN_NOEXCEPT;
VELORN_API int ber_start_seq(BerElement *ber, ber_tag_t tag) VELORN_NOEXCEPT;
VELORN_API int ber_start_set(BerElement *ber, ber_tag_t tag) VELORN_NOEXCEPT;
VELORN_API int ber_put_seq(BerElement *ber) VELORN_NOEXCEPT;
VELORN_API int ber_put_set(BerElement *ber) VELORN_NOEXCEPT;
VELORN_API int ber_printf(BerElement *ber, const char *fmt, ...) VELORN_NOEXCEPT;
VELORN_API int ber_printf_w(BerElement *ber, const char *fmt, ...) VELORN_NOEXCEPT;

/* Classic kind: decoder. */
VELORN_API ber_tag_t ber_get_tag(BerElement *ber) VELORN_NOEXCEPT;
VELORN_API ber_tag_t ber_skip_tag(BerElement *ber, ber_len_t *len) VELORN_NOEXCEPT;
VELORN_API ber_tag_t ber_peek_tag(BerElement *ber, ber_len_t *len) VELORN_NOEXCEPT;
VELORN_API ber_tag_t ber_first_element(BerElement *ber, ber_len_t *len, char **last) VELORN_NOEXCEPT;
VELORN_API ber_tag_t ber_next_element(BerElement *ber, ber_len_t *len, char *last) VELORN_NOEXCEPT;
VELORN_API int ber_skip_element(BerElement *ber) VELORN_NOEXCEPT;
VELORN_API ber_tag_t ber_get_int(BerElement *ber, ber_int_t *num) VELORN_NOEXCEPT;
VELORN_API ber_tag_t ber_get_boolean(BerElement *ber, ber_int_t *val) VELORN_NOEXCEPT;
VELORN_API ber_tag_t ber_get_null(BerElement *ber) VELORN_NOEXCEPT;
VELORN_API ber_tag_t ber_get_stringb(BerElement *ber, char *buf, ber_len_t *len) VELORN_NOEXCEPT;
VELORN_API ber_tag_t ber_get_stringb_w(BerElement *ber, char *buf, ber_len_t *len) VELORN_NOEXCEPT;
VELORN_API ber_tag_t ber_get_stringa(BerElement *ber, char **buf) VELORN_NOEXCEPT;
VELORN_API ber_tag_t ber_get_stringa_w(BerElement *ber, char **buf) VELORN_NOEXCEPT;
VELORN_API ber_tag_t ber_get_stringal(BerElement *ber, struct berval **bv) VELORN_NOEXCEPT;
VELORN_API ber_tag_t ber_get_stringal_w(BerElement *ber, struct berval **bv) VELORN_NOEXCEPT;
VELORN_API ber_tag_t ber_get_bitstringa(BerElement *ber, char **buf, ber_len_t *blen) VELORN_NOEXCEPT;
VELORN_API ber_tag_t ber_scanf(BerElement *ber, const char *fmt, ...) VELORN_NOEXCEPT;
VELORN_API ber_tag_t ber_scanf_w(BerElement *ber, const char *fmt, ...) VELORN_NOEXCEPT;

/* Counted strings. */
VELORN_API struct berval *ber_alloc_berval(void) VELORN_NOEXCEPT;
VELORN_API struct berval *ber_bvdup(const struct berval *bv) VELORN_NOEXCEPT;
VELORN_API void ber_bvfree(struct berval *bv) VELORN_NOEXCEPT;
VELORN_API void ber_bvecfree(struct berval **bv) VELORN_NOEXCEPT;

/* Blocking stream functions and dumps. */
VELORN_API ber_tag_t ber_get_next(Sockbuf *sb, ber_len_t *len, BerElement *ber) VELORN_NOEXCEPT;
VELORN_API int ber_flush(Sockbuf *sb, BerElement *ber, int freeit) VELORN_NOEXCEPT;
VELORN_API int ber_flush_nb(Sockbuf *sb, BerElement *ber) VELORN_NOEXCEPT;
VELORN_API void ber_dump(BerElement *ber, int mode) VELORN_NOEXCEPT;
VELORN_API void ber_dump_with_fd(BerElement *ber, int mode, int sd) VELORN_NOEXCEPT;
VELORN_API void ber_sos_dump(Seqorset *sos) VELORN_NOEXCEPT;

/* Non-blocking stream reader, readiness test and element dumps of the
 * internal kind. fber_get_next_nb returns the element's tag when it is
 * complete, 11 while it is not (call again with the same element and state,
 * 0 at the start, once the socket is readable), or -1. fber_select returns 1
 * when the socket is readable, 0 on time-out (NULL: no limit), negative on
 * error. */
struct timeval;
VELORN_API ber_tag_t fber_get_next_nb(Sockbuf *sb, BerElement *ber, ber_int_t *state) VELORN_NOEXCEPT;
VELORN_API int fber_select(Sockbuf *sb, struct timeval *timeout) VELORN_NOEXCEPT;
VELORN_API void fber_dump(BerElement *ber, int mode) VELORN_NOEXCEPT;
VELORN_API void fber_dump_with_fd(BerElement *ber, int mode, int sd) VELORN_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VELORN_LBER_H */
