/*
 * ldap_ssl.h - the security kit as the rest of the library meets it: the
 * loader that opens the kit's four libraries, the process-wide SSL
 * environment and its references, secure sockets on a connection's socket
 * part, and the kit's I/O callbacks.
 *
 * Locks: the environment references and the count of initialisations are
 * guarded by the global SSL lock (LdapGlobalLock::SslEnv); the kit's
 * functions, once loaded, stay loaded and are read without it.
 */
#ifndef VELORN_TRANSPORT_LDAP_SSL_H
#define VELORN_TRANSPORT_LDAP_SSL_H

#include <stdint.h>

#include "core.h"
#include "seckit/hmx.h"

/* One kit environment and the number of handles that use it
 * ("HmxEnvRef"). */
struct ldap_ssl_env {
    uint32_t count;
    hmx_handle env;
};
typedef ldap_ssl_env HmxEnvRef;

/* What a secure socket part's sb_ssl points at: the kit's handle first, as
 * the stream layer expects. */
struct ldap_secure_ref {
    hmx_handle soc;
};

/* The kit's functions, resolved by name from its ssl library in this
 * order. */
struct hmx_functions {
    hmx_environment_open_fn environment_open;
    hmx_environment_close_fn environment_close;
    hmx_environment_init_fn environment_init;
    hmx_secure_soc_open_fn secure_soc_open;
    hmx_secure_soc_init_fn secure_soc_init;
    hmx_secure_soc_close_fn secure_soc_close;
    hmx_secure_soc_read_fn secure_soc_read;
    hmx_secure_soc_write_fn secure_soc_write;
    hmx_attribute_set_buffer_fn attribute_set_buffer;
    hmx_attribute_get_buffer_fn attribute_get_buffer;
    hmx_attribute_set_callback_fn attribute_set_callback;
    hmx_attribute_get_cert_info_fn attribute_get_cert_info;
    hmx_attribute_set_numeric_value_fn attribute_set_numeric_value;
    hmx_attribute_get_numeric_value_fn attribute_get_numeric_value;
    hmx_attribute_set_enum_fn attribute_set_enum;
    hmx_attribute_get_enum_fn attribute_get_enum;
    hmx_strerror_fn strerror_fn;
    hmx_get_cert_by_label_fn get_cert_by_label;
};

/* ---- loading the kit ------------------------------------------------- */
/* Opens the kit once: 0, or LDAP_SSL_NOT_AVAILABLE with nothing left
 * mapped. Called under the global SSL lock. */
int loadHmxShared() noexcept;
/* The kit's file names for the version of HMX_CLIENT_VERSION (else "8"),
 * in the order ssl, sys, cms, mrbs. 0 or LDAP_SSL_NOT_AVAILABLE. */
int getHMXLibrary(char *ssl, char *sys, char *cms, char *mrbs, size_t size) noexcept;
/* The directory the kit is opened from: value LibPath of the kit's key in
 * the settings store, or with HMX_LOCAL_INSTALL_MODE set the directory this
 * library was loaded from; a malloc'd absolute path. 0, or
 * LDAP_SSL_NOT_AVAILABLE. */
int ldap_set_regpath(char **dir) noexcept;
/* Unloads whatever part of the kit is mapped; missing (may be NULL) names
 * the symbol that was not found. */
void clearLoadHmx(const char *missing) noexcept;
/* The loaded kit's functions, NULL before a successful load. */
const hmx_functions *hmx_fns() noexcept;
/* The kit's text for a code, or "Hmx not loaded". */
const char *hmx_text(int code) noexcept;

/* ---- environments --------------------------------------------------------- */
/* Whether an initialisation has succeeded in this process. */
bool ssl_initialised() noexcept;
/* Makes the handle use the current environment, giving up the one it held
 * (a handle holds one reference). 0, LDAP_SSL_CLIENT_INIT_NOT_CALLED or
 * LDAP_LOCK_ERROR. Takes the global SSL lock. */
int ssl_take_env_ref(LDAP *ld) noexcept;
/* Gives up the handle's reference; the environment is closed when no handle
 * uses it and it is no longer the current one. Takes the global SSL lock. */
void deleteHmxEnvRef(LDAP *ld) noexcept;

/* ---- secure sockets ------------------------------------------------------- */
/* Wraps the connected socket of sb in a secure socket of the handle's
 * environment and runs the handshake; host is the host-list entry that was
 * reached, as written (the name the certificate must carry). 0 or a result
 * code; on failure sb holds no secure socket. */
int open_ssl_connection(LDAP *ld, Sockbuf *sb, const char *host) noexcept;
/* Closes sb's secure socket; the reference stays when the kit refuses. */
void ssl_close_direct(Sockbuf *sb) noexcept;
/* Opens a secure socket on sd of env, with the handle's label and cipher
 * string and the peer host set; the handshake is left to the caller.
 * 0, or the result code (*kit_rc: the kit's code). who names the caller in
 * traces. */
int ssl_prepare_socket(LDAP *ld, HmxEnvRef *env, int sd, const char *host, const char *who, int *kit_rc,
                       ldap_secure_ref **out) noexcept;
/* A copy of the text of the peer certificate's first item numbered item
 * (HMX_CERT_*), or NULL. */
char *getSSLCertAltName(void *soc, int item) noexcept;
/* Closes a secure socket made by ssl_prepare_socket and releases it. */
void ssl_discard_socket(ldap_secure_ref *ref) noexcept;

/* ---- the kit's I/O callbacks ---------------------------------------------- */
int ssl_read(int sd, void *buf, int count, char *mode_text) noexcept;
int ssl_write(int sd, const void *buf, int count, char *mode_text) noexcept;
int ssl_set_socket_options(int sd, int mode, char *mode_text) noexcept;

#endif
