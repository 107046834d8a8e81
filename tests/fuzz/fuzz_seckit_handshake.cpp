// fuzz_seckit_handshake.cpp - arbitrary octets as everything a server sends
// during the handshake: the kit reads them over a socket pair through the
// library's own I/O callbacks, as a secure connection does, and must fail
// cleanly (nothing a server can send without the key of a trusted
// certificate gets through). The peer's side ends after the octets, so no
// wait lasts longer than the octets take to read.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "seckit/hmx.h"
#include "transport/ldap_ssl.h"

namespace {

// A throw-away CA as the only trust anchor.
const char *anchor_file() {
    static char path[64] = "";
    if (*path) return path;
    snprintf(path, sizeof path, "/tmp/fuzz-handshake-%d.pem", static_cast<int>(getpid()));
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME *n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Fuzz CA"), -1, -1, 0);
    X509_set_issuer_name(x, n);
    X509_sign(x, key, EVP_sha256());
    FILE *f = fopen(path, "w");
    if (!f) abort();
    PEM_write_X509(f, x);
    fclose(f);
    X509_free(x);
    EVP_PKEY_free(key);
    return path;
}

hmx_handle environment() {
    static hmx_handle env = [] {
        hmx_handle e = nullptr;
        static const hmx_io_callbacks cb = {ssl_read, ssl_write, nullptr, ssl_set_socket_options, nullptr, nullptr};
        if (hmx_environment_open(&e) != 0 || hmx_attribute_set_buffer(e, HMX_KEYRING_FILE, anchor_file(), 0) != 0 ||
            hmx_attribute_set_callback(e, HMX_IO_CALLBACK, &cb) != 0 || hmx_environment_init(e) != 0)
            abort();
        unlink(anchor_file());
        return e;
    }();
    return env;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 60000) return 0;   // what a socket pair holds unread
    hmx_handle env = environment();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    int buf = 1 << 18;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    size_t off = 0;
    while (off < size) {
        ssize_t w = write(sv[1], data + off, size - off);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
    }
    shutdown(sv[1], SHUT_WR);
    hmx_handle soc = nullptr;
    if (hmx_secure_soc_open(env, &soc) != 0) abort();
    if (hmx_attribute_set_numeric_value(soc, HMX_FD, sv[0]) != 0) abort();
    if (hmx_attribute_set_buffer(soc, HMX_PEER_HOST, (size & 1) ? "localhost" : "127.0.0.1", 0) != 0) abort();
    int rc = hmx_secure_soc_init(soc);
    // No server without the key of a certificate the CA signed can
    // complete a handshake.
    if (rc == 0) abort();
    char byte;
    int done = -1;
    if (hmx_secure_soc_read(soc, &byte, 1, &done) == 0 && done > 0) abort();
    if (hmx_secure_soc_close(&soc) != 0) abort();
    close(sv[0]);
    close(sv[1]);
    return 0;
}
