// seckit_fixture.h - what the kit's tests share: certificates and key
// databases made on the spot in a private directory, loopback TLS peers
// run in a thread, and a client that drives the kit.
#ifndef VELORN_TESTS_SECKIT_FIXTURE_H
#define VELORN_TESTS_SECKIT_FIXTURE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include "seckit/hmx.h"

namespace seckit_test {

// Supplies the parts from which a TLS test of the kit is put together. Pki makes keys and
// certificates, pem_of and pkcs12_of turn them into bytes, and write_file stores these for KitEnv
// to open as a key database. TlsPeer or RawPeer serves one loopback connection in its own thread,
// while KitConn connects to its port and runs the kit's handshake in the constructor. Destructors
// clean up and join the threads, so declare a connection after its peer: it then closes first and
// lets the peer's thread finish.
inline void write_file(const std::string &path, const std::string &data, mode_t mode = 0600) {
    FILE *f = fopen(path.c_str(), "wb");
    // ASSERT returns from this helper only; the calling test carries on with the failure recorded.
    ASSERT_NE(f, nullptr) << path;
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    // fopen creates files with permissions cut by the umask and leaves those of an existing file
    // alone, so the mode is set explicitly.
    chmod(path.c_str(), mode);
}

inline std::string pem_of(X509 *x) {
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char *p = nullptr;
    // p points into the BIO's own buffer, so the text has to be copied before BIO_free.
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

// Plain pointers without ownership: copies share one key and one certificate, which the Pki that
// made them frees.
struct Cert {
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
};

// Certificates for the tests, with offsets in seconds from now.
class Pki {
  public:
    // A null issuer gives a self-signed certificate. Negative offsets lie in the past, so -86400
    // and 30 * 86400 mean valid since yesterday and for 30 more days.
    Cert make(const char *cn, const Cert *issuer, bool ca, long not_before, long not_after, const char *san) {
        Cert c;
        c.key = EVP_EC_gen("P-256");
        c.cert = X509_new();
        // Versions count from zero, so 2 means X.509 v3, the version that allows the extensions
        // added below.
        X509_set_version(c.cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(c.cert), serial_++);
        X509_gmtime_adj(X509_getm_notBefore(c.cert), not_before);
        X509_gmtime_adj(X509_getm_notAfter(c.cert), not_after);
        X509_set_pubkey(c.cert, c.key);
        X509_NAME *n = X509_get_subject_name(c.cert);
        X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
        // The subject must already be filled in, because a self-signed certificate takes its
        // issuer name from it.
        X509_set_issuer_name(c.cert, issuer ? X509_get_subject_name(issuer->cert) : n);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, issuer ? issuer->cert : c.cert, c.cert, nullptr, nullptr, 0);
        add_ext(&v3, c.cert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
        add_ext(&v3, c.cert, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
        // "hash" is computed from the subject's public key, so X509_set_pubkey has to come
        // earlier.
        add_ext(&v3, c.cert, NID_subject_key_identifier, "hash");
        if (san) add_ext(&v3, c.cert, NID_subject_alt_name, san);
        // The signature covers everything set above, so it comes last; a later change would make
        // it invalid.
        X509_sign(c.cert, issuer ? issuer->key : c.key, EVP_sha256());
        owned_.push_back(c);
        return c;
    }
    ~Pki() {
        for (Cert &c : owned_) {
            X509_free(c.cert);
            EVP_PKEY_free(c.key);
        }
    }

  private:
    static void add_ext(X509V3_CTX *v3, X509 *x, int nid, const char *value) {
        X509_EXTENSION *e = X509V3_EXT_conf_nid(nullptr, v3, nid, value);
        ASSERT_NE(e, nullptr) << value;
        // X509_add_ext stores a copy, at the end for -1, so the original is still ours to free.
        X509_add_ext(x, e, -1);
        X509_EXTENSION_free(e);
    }
    long serial_ = 1;
    std::vector<Cert> owned_;
};

// PKCS#12 bytes: one identity under `label` (may be null for none) and
// the anchors. libctx null: the default context and its default
// algorithms; otherwise the given algorithms in that context.
inline std::string pkcs12_of(const char *pw, const char *label, const Cert *id, std::vector<X509 *> anchors,
                             OSSL_LIB_CTX *libctx = nullptr, int nid_key = 0, int nid_cert = 0) {
    STACK_OF(X509) *ca = sk_X509_new_null();
    for (X509 *a : anchors) sk_X509_push(ca, a);
    PKCS12 *p12 = PKCS12_create_ex(pw, label, id ? id->key : nullptr, id ? id->cert : nullptr, ca, nid_key,
                                   nid_cert, 0, 0, 0, libctx, nullptr);
    // Frees the stack alone; the certificates pushed on it still belong to the caller.
    sk_X509_free(ca);
    EXPECT_NE(p12, nullptr);
    // EXPECT only records the failure, so this return is what keeps the null away from the
    // encoder.
    if (!p12) return "";
    unsigned char *der = nullptr;
    // Given a null der, OpenSSL allocates the buffer itself, hence the OPENSSL_free below.
    int n = i2d_PKCS12(p12, &der);
    std::string s(reinterpret_cast<char *>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    PKCS12_free(p12);
    return s;
}

// A private directory, removed with what it holds.
struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/seckit-test-XXXXXX";
        // mkdtemp writes the final name into t, which must therefore be a writable array. On
        // failure the path is empty and the destructor removes nothing.
        path = mkdtemp(t) ? t : "";
    }
    ~TempDir() {
        if (!path.empty()) (void)!system(("rm -rf '" + path + "'").c_str());
    }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// One loopback listener; each peer serves one connection in a thread.
struct Listener {
    int fd = -1;
    int port = 0;
    // Binds to port 0, so the kernel picks a free port that getsockname then reads back. If the
    // socket or bind fails, fd is -1 and port stays 0.
    explicit Listener(int family = AF_INET) {
        fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (family == AF_INET) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                close_it();
                return;
            }
            socklen_t l = sizeof a;
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
            port = ntohs(a.sin_port);
        } else {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                close_it();
                return;
            }
            socklen_t l = sizeof a;
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
            port = ntohs(a.sin6_port);
        }
        // From here on the kernel queues connections, so a client may connect before the peer's
        // thread reaches accept.
        listen(fd, 4);
    }
    void close_it() {
        if (fd >= 0) close(fd);
        // Makes a second call do nothing, as when the destructor follows a failed bind.
        fd = -1;
    }
    ~Listener() { close_it(); }
    // Accepts one connection within 10 s: -1 when none came.
    int accept_one() const {
        pollfd p = {fd, POLLIN, 0};
        // poll ignores a negative descriptor, so a listener that failed to open also ends here,
        // after the 10 s.
        if (poll(&p, 1, 10000) != 1) return -1;
        int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
            // Limits each later send and receive, so that a silent client cannot hold up the
            // thread, and the join on it, forever.
            timeval tv = {10, 0};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        }
        return c;
    }
};

inline int connect_to(int port, int family = AF_INET) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    if (rc != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits until the peer closes (or 10 s pass).
inline void drain_until_closed(int fd) {
    char buf[4096];
    for (;;) {
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        // 0 means the peer closed; -1 is an error or the receive timeout set in accept_one.
        // Arriving data is dropped and starts the wait anew.
        if (r <= 0) return;
    }
}

struct ServerOptions {
    // Required, since TlsPeer reads the certificate and key through it.
    const Cert *cert = nullptr;
    std::vector<X509 *> chain;
    // A max_version of 0 leaves the upper limit to OpenSSL.
    int min_version = TLS1_2_VERSION, max_version = 0;
    const char *ciphers = nullptr, *suites = nullptr;
    X509 *client_ca = nullptr;       // set: a client certificate is required
};

// A TLS peer in a thread. `serve` runs on the accepted SSL after the
// handshake; without it the peer reads until the client closes.
class TlsPeer {
  public:
    // lst_ is listening before the body runs, so port() can be used as soon as the constructor
    // returns. The thread starts last, once the context is fully configured.
    TlsPeer(const ServerOptions &o, std::function<void(SSL *)> serve = {}, int family = AF_INET)
        : lst_(family) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx_, o.cert->cert);
        SSL_CTX_use_PrivateKey(ctx_, o.cert->key);
        // add1 takes a reference of its own, so the caller keeps ownership of the chain
        // certificates.
        for (X509 *x : o.chain) SSL_CTX_add1_chain_cert(ctx_, x);
        // OpenSSL 3 refuses versions below TLS 1.2 at its default security level; level 0 lets a
        // test offer them.
        if (o.min_version < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx_, 0);
        SSL_CTX_set_min_proto_version(ctx_, o.min_version);
        if (o.max_version) SSL_CTX_set_max_proto_version(ctx_, o.max_version);
        if (o.ciphers) SSL_CTX_set_cipher_list(ctx_, o.ciphers);
        if (o.suites) SSL_CTX_set_ciphersuites(ctx_, o.suites);
        if (o.client_ca) {
            X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), o.client_ca);
            // With SSL_VERIFY_PEER alone the server would ask for a certificate but accept a
            // client that sends none.
            SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        }
        th_ = std::thread([this, serve] {
            int c = lst_.accept_one();
            if (c < 0) return;
            SSL *ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, c);
            if (SSL_accept(ssl) == 1) {
                handshake_ok = true;
                // get0 lends the pointer, so it is not freed. It is null unless the client sent a
                // certificate, which is requested only when client_ca is set.
                if (X509 *p = SSL_get0_peer_certificate(ssl)) {
                    char buf[256];
                    X509_NAME_oneline(X509_get_subject_name(p), buf, sizeof buf);
                    client_subject = buf;
                }
                if (serve) serve(ssl);
                else {
                    char b[4096];
                    while (SSL_read(ssl, b, sizeof b) > 0) {
                    }
                }
                SSL_shutdown(ssl);
            } else {
                // Closing a socket with unread data can reset the connection and cost the client
                // the alert that explains the failure, so the client closes first.
                drain_until_closed(c);
            }
            SSL_free(ssl);
            close(c);
            ERR_clear_error();
        });
    }
    ~TlsPeer() {
        // The thread uses ctx_ and the other members, so it has to end before anything is
        // released.
        if (th_.joinable()) th_.join();
        SSL_CTX_free(ctx_);
    }
    int port() const { return lst_.port; }
    void join() {
        if (th_.joinable()) th_.join();
    }
    // Atomic, so a test may read it while the thread still runs, unlike the string below.
    std::atomic<bool> handshake_ok{false};
    std::string client_subject;   // read after join()

  private:
    Listener lst_;
    SSL_CTX *ctx_ = nullptr;
    std::thread th_;
};

// A peer that is not TLS: `act` gets the accepted socket.
class RawPeer {
  public:
    explicit RawPeer(std::function<void(int)> act) {
        th_ = std::thread([this, act] {
            int c = lst_.accept_one();
            if (c < 0) return;
            // The socket is closed as soon as act returns, so act must neither close it nor keep
            // it.
            act(c);
            close(c);
        });
    }
    ~RawPeer() {
        if (th_.joinable()) th_.join();
    }
    int port() const { return lst_.port; }

  private:
    Listener lst_;
    std::thread th_;
};

// An initialised kit environment over one key database.
struct KitEnv {
    hmx_handle env = nullptr;
    int rc = -1;
    // A null pw or stash leaves that attribute unset, which lets a test try a database without a
    // password. `more` runs just before initialisation, for settings that must be in place by
    // then.
    KitEnv(const std::string &keydb, const char *pw, const char *stash = nullptr,
           std::function<void(hmx_handle)> more = {}) {
        EXPECT_EQ(hmx_environment_open(&env), 0);
        EXPECT_EQ(hmx_attribute_set_buffer(env, HMX_KEYRING_FILE, keydb.c_str(), 0), 0);
        if (pw) {

            EXPECT_EQ(hmx_attribute_set_buffer(env, HMX_KEYRING_PW, pw, 0), 0);
        }
        if (stash) {
            EXPECT_EQ(hmx_attribute_set_buffer(env, HMX_KEYRING_STASH_FILE, stash, 0), 0);
        }
        if (more) more(env);
        // Kept and not checked here, so a test can expect the initialisation to fail.
        rc = hmx_environment_init(env);
    }
    ~KitEnv() {
        if (env) {

            // Closed even when initialisation failed, because the handle dates from the open call.
            EXPECT_EQ(hmx_environment_close(&env), 0);
        }
    }
};

// One client connection through the kit.
struct KitConn {
    hmx_handle soc = nullptr;
    int fd = -1;
    int rc = -1;
    double seconds = 0;
    KitConn(hmx_handle env, int port, const char *host, const char *label = nullptr, int family = AF_INET) {
        fd = connect_to(port, family);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(hmx_secure_soc_open(env, &soc), 0);
        EXPECT_EQ(hmx_attribute_set_numeric_value(soc, HMX_FD, fd), 0);
        if (host) {

            EXPECT_EQ(hmx_attribute_set_buffer(soc, HMX_PEER_HOST, host, 0), 0);
        }
        if (label) {
            EXPECT_EQ(hmx_attribute_set_buffer(soc, HMX_KEYRING_LABEL, label, 0), 0);
        }
        // The clock starts after connecting, so seconds measures the handshake alone, whether it
        // succeeds or not.
        auto t0 = std::chrono::steady_clock::now();
        rc = hmx_secure_soc_init(soc);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    ~KitConn() {
        if (soc) {

            EXPECT_EQ(hmx_secure_soc_close(&soc), 0);
        }
        // Comes after the kit's handle is closed, since that handle was given this descriptor.
        if (fd >= 0) close(fd);
    }
    // Writes all of data, waiting when the kit would block.
    bool write_all(const std::string &data) {
        size_t off = 0;
        while (off < data.size()) {
            int done = 0;
            // The kit may take only part of the data; done tells how much, and the loop goes on
            // from there.
            int r = hmx_secure_soc_write(soc, data.data() + off, static_cast<int>(data.size() - off), &done);
            if (r == HMX_ERR_WOULD_BLOCK) {
                // Nothing was counted as written, so the same octets are offered again once the
                // socket has room or 1 s has passed.
                pollfd p = {fd, POLLOUT, 0};
                poll(&p, 1, 1000);
                continue;
            }
            if (r != 0) return false;
            off += static_cast<size_t>(done);
        }
        return true;
    }
    // Reads n octets, asking the kit for held octets before waiting on the
    // socket, as the library's reader does.
    std::string read_n(size_t n, int timeout_ms = 10000) {
        std::string out;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (out.size() < n && std::chrono::steady_clock::now() < until) {
            char buf[8192];
            int done = 0;
            // Never asks for more than is missing: for n = 10000, at most 8192 octets first and
            // then the remaining 1808.
            size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
            int r = hmx_secure_soc_read(soc, buf, static_cast<int>(want), &done);
            if (r == HMX_ERR_WOULD_BLOCK) {
                int held = 0;
                // A null buffer turns the read into a question about octets the kit already holds.
                // These have left the socket, so poll would not report them and the loop would
                // wait for nothing.
                hmx_secure_soc_read(soc, nullptr, 1, &held);
                if (held > 0) continue;
                pollfd p = {fd, POLLIN, 0};
                // Waits in slices of 100 ms so that the deadline in the loop condition is checked
                // regularly.
                poll(&p, 1, 100);
                continue;
            }
            if (r != 0 || done == 0) break;
            out.append(buf, static_cast<size_t>(done));
        }
        return out;
    }
};

} // namespace seckit_test

#endif
