/*
 * hmx_int.h - how the four kit libraries share the work.
 *
 *   libhmx8sys.so   kit codes and their texts, OpenSSL's reasons into the
 *                   trace library, bounded socket waits
 *   libhmx8mrbs.so  the base crypto: a library context of the kit's own
 *                   with its providers (default and legacy, or FIPS), and
 *                   the FIPS-approved suites, groups and signatures
 *   libhmx8cms.so   key databases (PKCS#12 and PEM) and stash files
 *   libhmx8ssl.so   environments, secure sockets and the exported calls
 *
 * Only libhmx8ssl.so is the kit's interface; these functions are for the
 * companions and the kit's own tests.
 */
#ifndef VELORN_HMX_INT_H
#define VELORN_HMX_INT_H

#include <stddef.h>
#include <stdint.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "seckit/hmx.h"

#if defined(__GNUC__)
# define HMX_INT_API __attribute__((visibility("default")))
#else
# define HMX_INT_API
#endif

extern "C" {

/* ---- sys ---- */
HMX_INT_API const char *hmxsys_text(int code);
/* Sends the calling thread's OpenSSL error queue to the trace library (it is
 * emptied either way), headed by who and the kit code it became. */
HMX_INT_API void hmxsys_trace_openssl(const char *who, int code);
HMX_INT_API int64_t hmxsys_now_ms(void);
/* Waits for events on sd until deadline_ms (hmxsys_now_ms clock): 1 ready,
 * 0 time is up, -1 error (errno). */
HMX_INT_API int hmxsys_wait(int sd, short events, int64_t deadline_ms);
HMX_INT_API void hmxsys_nodelay(int sd);

/* ---- mrbs ---- */
struct hmxmrb_ctx;
/* A new library context with the providers for the mode: FIPS on loads fips
 * and base (HMX_ERR_FIPS_UNAVAILABLE without them); off loads default and,
 * when present, legacy (older PKCS#12 files). */
HMX_INT_API int hmxmrb_open(int fips, hmxmrb_ctx **out);
HMX_INT_API OSSL_LIB_CTX *hmxmrb_libctx(const hmxmrb_ctx *c);
HMX_INT_API int hmxmrb_has_legacy(const hmxmrb_ctx *c);
HMX_INT_API void hmxmrb_close(hmxmrb_ctx *c);
/* Limits a context to FIPS-approved TLS suites, groups and signatures. */
HMX_INT_API int hmxmrb_restrict_fips(SSL_CTX *ctx);

/* ---- cms ---- */
struct hmxcms_identity {
    char *label;            /* the friendly name */
    EVP_PKEY *key;
    X509 *cert;
};
struct hmxcms_keydb {
    STACK_OF(X509) *anchors;   /* certificates without a key */
    hmxcms_identity *ids;
    int nids;
    int pkcs12;                /* 0: PEM */
};
/* Reads the first line of a stash file into *pw (malloc'd, released with
 * hmxcms_free_secret). Refused when group or others may read or write it. */
HMX_INT_API int hmxcms_read_stash(const char *path, char **pw);
HMX_INT_API void hmxcms_free_secret(char *pw);
/* True when the file's content is a PKCS#12 store (else it is taken as PEM). */
HMX_INT_API int hmxcms_needs_password(const char *path, int *needs);
/* Parses a key database held in memory; all crypto in libctx. */
HMX_INT_API int hmxcms_parse(OSSL_LIB_CTX *libctx, const unsigned char *data, size_t len,
                             const char *pw, hmxcms_keydb **out);
HMX_INT_API int hmxcms_load(OSSL_LIB_CTX *libctx, const char *path, const char *pw,
                            hmxcms_keydb **out);
HMX_INT_API const hmxcms_identity *hmxcms_find(const hmxcms_keydb *db, const char *label);
HMX_INT_API void hmxcms_free(hmxcms_keydb *db);
/* The peer certificate's items for HMX_CERT_INFO, malloc'd. */
HMX_INT_API int hmxcms_cert_items(X509 *cert, hmx_cert_item **items, int *count);
HMX_INT_API void hmxcms_free_items(hmx_cert_item *items, int count);

/* A PKCS#11 device through libp11's pkcs11 engine: the module by absolute
 * path, the token by label (NULL: any), the PIN (NULL: no login, and so no
 * keys). With a PIN the login is made here: HMX_ERR_PKCS11_BAD_PASSWORD when
 * the device refuses it (or it differs from the PIN this process logged the
 * token in with), HMX_ERR_PKCS11_NO_TOKEN when no such token holds a key,
 * HMX_ERR_PKCS11_NOT_LOADED when the engine or the module cannot be loaded. */
struct hmxcms_token;
HMX_INT_API int hmxcms_token_open(const char *module, const char *token_label, const char *pin,
                                  hmxcms_token **out);
/* The private key and certificate under label on the token (objects of that
 * CKA_LABEL); HMX_ERR_LABEL_NOT_FOUND when either is missing. */
HMX_INT_API int hmxcms_token_identity(hmxcms_token *t, const char *label, hmxcms_identity **out);
HMX_INT_API void hmxcms_token_free_identity(hmxcms_identity *id);
/* Identities taken from the token must be freed first. */
HMX_INT_API void hmxcms_token_close(hmxcms_token *t);

}

#endif
