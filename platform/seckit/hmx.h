/*
 * hmx.h - the security kit's interface (libhmx8ssl.so and its companions
 * libhmx8sys.so, libhmx8cms.so and libhmx8mrbs.so).
 *
 * The LDAP library never links the kit: it opens the four libraries by
 * absolute path (sys, cms, ssl, mrbs) and resolves the functions below by
 * name from the ssl library. The function-pointer types exist for that
 * loader. This header pulls in nothing of OpenSSL.
 *
 * Every call returns 0 or a kit code (HMX_ERR_*); hmx_strerror gives its text.
 * Handles are opaque; an environment and a secure socket are both handles,
 * and the attribute calls take either (HMX_ERR_INVALID_HANDLE when the
 * attribute does not belong to the kind given).
 *
 * Threads: one environment serves any number of secure sockets in any
 * threads. A secure socket has a mutex of its own, so one thread may read
 * while another writes; its reads and writes never wait for the network
 * (HMX_ERR_WOULD_BLOCK). Only the handshake waits, bounded.
 */
#ifndef VELORN_HMX_H
#define VELORN_HMX_H

#include <stdint.h>

#if defined(__GNUC__)
# define HMX_API __attribute__((visibility("default")))
#else
# define HMX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void *hmx_handle;

/* ---- kit codes --------------------------------------------------------- */
#define HMX_OK                      0
#define HMX_ERR_INVALID_HANDLE      1
#define HMX_ERR_INTERNAL            3
#define HMX_ERR_NO_MEMORY           4
#define HMX_ERR_INVALID_STATE       5
#define HMX_ERR_LABEL_NOT_FOUND     6
#define HMX_ERR_NO_CERTIFICATE      7
#define HMX_ERR_VALIDATE_CERT       8
#define HMX_ERR_KEYFILE_IO          102
#define HMX_ERR_KEYFILE_FORMAT      103
#define HMX_ERR_KEYFILE_DUP_LABEL   105
#define HMX_ERR_BAD_FORMAT_OR_PW    106
#define HMX_ERR_PENDING_CLOSE       109
#define HMX_ERR_NO_PASSWORD         201
#define HMX_ERR_KEYRING_OPEN        202
#define HMX_ERR_FIPS_UNAVAILABLE    207  /* retry without the FIPS provider */
#define HMX_ERR_BAD_DATE            401
#define HMX_ERR_NO_CIPHERS          402
#define HMX_ERR_BAD_CERTIFICATE     404
#define HMX_ERR_IO                  406
#define HMX_ERR_BAD_KEYFILE_LABEL   407
#define HMX_ERR_BAD_KEYFILE_PW      408
#define HMX_ERR_BAD_MESSAGE         410
#define HMX_ERR_UNSUPPORTED         412
#define HMX_ERR_BAD_CERT_SIGNATURE  413
#define HMX_ERR_BAD_CERT            414
#define HMX_ERR_BAD_PEER            415
#define HMX_ERR_PERMISSION_DENIED   416
#define HMX_ERR_SELF_SIGNED         417
#define HMX_ERR_SOCKET_CLOSED       420
#define HMX_ERR_NO_PRIVATE_KEY      428
#define HMX_ERR_PKCS11_NOT_LOADED   429
#define HMX_ERR_PKCS11_NO_TOKEN     431
#define HMX_ERR_PKCS11_BAD_PASSWORD 432
#define HMX_ERR_BUFFER_SIZE         501
#define HMX_ERR_WOULD_BLOCK         502
#define HMX_ERR_INVALID_ATTRIBUTE   701
#define HMX_ERR_INVALID_LENGTH      702
#define HMX_ERR_INVALID_ENUM        703
#define HMX_ERR_INVALID_NUMBER      705
#define HMX_ERR_INVALID_SETTING     706

/* ---- attributes -------------------------------------------------------- */
/* text, environment */
#define HMX_KEYRING_FILE            201  /* key database: PKCS#12 or PEM */
#define HMX_KEYRING_PW              202  /* its password (never read back) */
#define HMX_KEYRING_LABEL           203  /* identity label (also per socket) */
#define HMX_KEYRING_STASH_FILE      204  /* password on its first line */
#define HMX_CIPHER_SPEC             206  /* cipher string (also per socket) */
#define HMX_CONNECTION_CIPHER       207  /* read: cipher of the connection */
#define HMX_PKCS11_DRIVER_PATH      213
#define HMX_PKCS11_TOKEN_LABEL      214
#define HMX_PKCS11_TOKEN_PWD        215
/* Text, secure socket, this kit's own: the host as the connection's host
 * list wrote it. Names are sent as SNI and matched against the
 * certificate's DNS names, address literals against its IP addresses;
 * nothing is looked up. A handshake without it is refused. */
#define HMX_PEER_HOST               240
/* numeric */
#define HMX_FD                      300  /* secure socket: the connected socket */
#define HMX_SESSION_TIMEOUT         302  /* environment: seconds, 1..86400 */
/* enumerations, environment */
#define HMX_PROTOCOL_SSLV2          403
#define HMX_PROTOCOL_SSLV3          404
#define HMX_PROTOCOL_TLSV1          407
#define HMX_FIPS_MODE_PROCESSING    415
#define HMX_BASE_CRYPTO_LIBRARY     416
#define HMX_PKCS11_ACCELERATOR      417
#define HMX_SSL_FIPS_MODE_PROCESSING 420
/* certificate data, secure socket */
#define HMX_CERT_INFO               700
/* callback, environment */
#define HMX_IO_CALLBACK             800

/* enumeration values */
#define HMX_PROTOCOL_SSLV2_ON       510
#define HMX_PROTOCOL_SSLV2_OFF      511
#define HMX_PROTOCOL_SSLV3_ON       512
#define HMX_PROTOCOL_SSLV3_OFF      513
#define HMX_PROTOCOL_TLSV1_ON       518  /* TLS; never below version 1.2 */
#define HMX_PROTOCOL_TLSV1_OFF      519
#define HMX_FIPS_MODE_PROCESSING_ON  544
#define HMX_FIPS_MODE_PROCESSING_OFF 545
#define HMX_BASE_CRYPTO_DEFAULT     546
#define HMX_BASE_CRYPTO_MRB         547
#define HMX_PKCS11_ACCEL_SYMMETRIC  549
#define HMX_PKCS11_ACCEL_DIGEST     551
#define HMX_PKCS11_ACCEL_RANDOM     553
#define HMX_SSL_FIPS_MODE_PROCESSING_OFF 572
#define HMX_SSL_FIPS_MODE_PROCESSING_ON  573  /* FIPS-approved suites, groups, signatures */

/* Items of HMX_CERT_INFO: the peer's certificate. */
#define HMX_CERT_SUBJECT_DN         610  /* RFC 2253 form */
#define HMX_CERT_ISSUER_DN          611
#define HMX_CERT_SERIAL             612  /* hexadecimal */
#define HMX_CERT_NOT_BEFORE         613  /* "YYYYMMDDHHMMSSZ" */
#define HMX_CERT_NOT_AFTER          614
#define HMX_CERT_SUBJECT_ALT_NAMES  673  /* "DNS:a, IP:127.0.0.1, ..." */

typedef struct hmx_cert_item {
    int32_t ci_number;
    char *ci_text;       /* zero-terminated, owned by the kit */
    int32_t ci_length;   /* without the terminator */
} hmx_cert_item;

/* ---- I/O callbacks (HMX_IO_CALLBACK) ----------------------------------- */
/* The mode text holds the current mode in decimal and belongs to the kit,
 * one per secure socket of at least HMX_MODE_TEXT_SIZE octets. Before the
 * handshake the kit calls set_socket_options with HMX_MODE_HANDSHAKE, after
 * it with HMX_MODE_DATA. In handshake mode the kit asks for exactly the
 * octets it needs; read and write may wait for all of them. In data mode a
 * call must not wait: -1 with errno EAGAIN is "nothing now". read returns
 * the count moved, 0 when the peer closed, -1 with errno on failure. */
#define HMX_MODE_HANDSHAKE          900
#define HMX_MODE_DATA               901
#define HMX_MODE_TEXT_SIZE          8

typedef int (*hmx_io_read_fn)(int sd, void *buf, int count, char *mode_text);
typedef int (*hmx_io_write_fn)(int sd, const void *buf, int count, char *mode_text);
typedef int (*hmx_io_sockopt_fn)(int sd, int mode, char *mode_text);
typedef void (*hmx_io_unused_fn)(void);

typedef struct hmx_io_callbacks {
    hmx_io_read_fn io_read;
    hmx_io_write_fn io_write;
    hmx_io_unused_fn io_unused1;
    hmx_io_sockopt_fn io_set_socket_options;
    hmx_io_unused_fn io_unused2;
    hmx_io_unused_fn io_unused3;
} hmx_io_callbacks;

/* ---- the eighteen functions, in the loader's order --------------------- */
HMX_API int hmx_environment_open(hmx_handle *env);
/* Refused (HMX_ERR_PENDING_CLOSE) while secure sockets of it are open. */
HMX_API int hmx_environment_close(hmx_handle *env);
/* Reads the key database, builds the TLS context. HMX_ERR_FIPS_UNAVAILABLE
 * when FIPS processing is on and no FIPS provider can be loaded. */
HMX_API int hmx_environment_init(hmx_handle env);
HMX_API int hmx_secure_soc_open(hmx_handle env, hmx_handle *soc);
/* The handshake, bounded: 5 s of silence or 30 s in all fail it. */
HMX_API int hmx_secure_soc_init(hmx_handle soc);
HMX_API int hmx_secure_soc_close(hmx_handle *soc);
/* buf NULL and count 1: *done is the count of decrypted octets the kit
 * holds (after decrypting any whole records it has buffered). A closed
 * peer reads as 0 with *done 0. */
HMX_API int hmx_secure_soc_read(hmx_handle soc, char *buf, int count, int *done);
HMX_API int hmx_secure_soc_write(hmx_handle soc, const char *buf, int count, int *done);
/* length 0: text is zero-terminated. */
HMX_API int hmx_attribute_set_buffer(hmx_handle h, int attr, const char *text, int length);
/* The text stays valid until the attribute is set again or the handle is
 * closed. */
HMX_API int hmx_attribute_get_buffer(hmx_handle h, int attr, const char **text, int *length);
HMX_API int hmx_attribute_set_callback(hmx_handle env, int attr, const hmx_io_callbacks *table);
/* The array stays valid until the secure socket is closed. */
HMX_API int hmx_attribute_get_cert_info(hmx_handle soc, int attr, const hmx_cert_item **items,
                                        int *count);
HMX_API int hmx_attribute_set_numeric_value(hmx_handle h, int attr, int value);
HMX_API int hmx_attribute_get_numeric_value(hmx_handle h, int attr, int *value);
HMX_API int hmx_attribute_set_enum(hmx_handle h, int attr, int value);
HMX_API int hmx_attribute_get_enum(hmx_handle h, int attr, int *value);
HMX_API const char *hmx_strerror(int code);
/* DER of the certificate under a label of an initialised environment;
 * valid while the environment is. */
HMX_API int hmx_get_cert_by_label(hmx_handle env, const char *label, const unsigned char **der,
                                  int *length);

typedef int (*hmx_environment_open_fn)(hmx_handle *);
typedef int (*hmx_environment_close_fn)(hmx_handle *);
typedef int (*hmx_environment_init_fn)(hmx_handle);
typedef int (*hmx_secure_soc_open_fn)(hmx_handle, hmx_handle *);
typedef int (*hmx_secure_soc_init_fn)(hmx_handle);
typedef int (*hmx_secure_soc_close_fn)(hmx_handle *);
typedef int (*hmx_secure_soc_read_fn)(hmx_handle, char *, int, int *);
typedef int (*hmx_secure_soc_write_fn)(hmx_handle, const char *, int, int *);
typedef int (*hmx_attribute_set_buffer_fn)(hmx_handle, int, const char *, int);
typedef int (*hmx_attribute_get_buffer_fn)(hmx_handle, int, const char **, int *);
typedef int (*hmx_attribute_set_callback_fn)(hmx_handle, int, const hmx_io_callbacks *);
typedef int (*hmx_attribute_get_cert_info_fn)(hmx_handle, int, const hmx_cert_item **, int *);
typedef int (*hmx_attribute_set_numeric_value_fn)(hmx_handle, int, int);
typedef int (*hmx_attribute_get_numeric_value_fn)(hmx_handle, int, int *);
typedef int (*hmx_attribute_set_enum_fn)(hmx_handle, int, int);
typedef int (*hmx_attribute_get_enum_fn)(hmx_handle, int, int *);
typedef const char *(*hmx_strerror_fn)(int);
typedef int (*hmx_get_cert_by_label_fn)(hmx_handle, const char *, const unsigned char **, int *);

#ifdef __cplusplus
}
#endif

#endif
