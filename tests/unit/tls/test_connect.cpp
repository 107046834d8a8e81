// Secure connections through the real kit against loopback LDAP peers:
// certificate and name verification over ldaps and StartTLS, what StartTLS
// leaves behind when the server refuses or the handshake fails, StopTLS,
// hostile peers during the handshake, client certificates and key
// database passwords.
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "support/softhsm.h"

#include "ldap.h"
#include "core.h"
#include "unit/tls/tls_fixture.h"

namespace {

using namespace tls_test;
using seckit_test::Materials;

// Drives the LDAP client library against peers that the test itself starts on loopback, and checks
// both what the client reports and what the peer counted. A test usually makes an environment
// current or takes the fixture's, starts a peer with the behaviour it wants, opens a handle to the
// peer's port and triggers the handshake with a bind, a search or a StartTLS call. The environment
// is process-wide, so it has to be in place before the handle that uses it. Peer counters are read
// after join, once the handle has been unbound or its TLS layer stopped.
struct VerifyCase {
    const char *what;
    // Points into the shared Materials object, which therefore has to outlive the case.
    const seckit_test::Cert *cert;
    const char *host;      // as the host list writes it
    int family;
    bool other_ca;         // the client trusts only the unrelated CA
    bool ok;
};

// Both verification tests run this one table, so ldaps and StartTLS are held to the same rules.
// The failing rows each spoil one thing: "another CA" keeps the good certificate and name and
// changes only what the client trusts.
std::vector<VerifyCase> verify_cases() {
    Materials &m = Materials::get();
    return {
        {"good name", &m.server, "localhost", AF_INET, false, true},
        {"IP literal in the certificate", &m.server, "127.0.0.1", AF_INET, false, true},
        {"IPv6 literal", &m.server, "[::1]", AF_INET6, false, true},
        {"another CA", &m.server, "localhost", AF_INET, true, false},
        {"expired", &m.expired, "localhost", AF_INET, false, false},
        {"self-signed", &m.self_signed, "localhost", AF_INET, false, false},
        {"wrong name", &m.wrong_name, "localhost", AF_INET, false, false},
        {"IP literal not in the certificate", &m.wrong_name, "127.0.0.1", AF_INET, false, false},
    };
}

TEST_F(Tls, VerificationOverLdaps) {
    Materials &m = Materials::get();
    for (const VerifyCase &c : verify_cases()) {
        SCOPED_TRACE(c.what);
        // Replaces the current environment in every round, because the trust anchors differ
        // between cases and belong to the environment, not to the handle.
        ASSERT_EQ(ldap_ssl_environment_init(c.other_ca ? m.other_pem.c_str() : m.ca_pem.c_str(), nullptr, 0, nullptr),
                  0);
        LdapTlsPeer peer({Mode::Ldaps, c.cert, c.family});
        std::string hostlist = std::string(c.host) + ":" + std::to_string(peer.port());
        LDAP *ld = ldap_ssl_init(hostlist.c_str(), 0, nullptr);
        // The handle is created even for a case that must fail; the certificate is judged when the
        // bind opens the connection.
        ASSERT_NE(ld, nullptr);
        int rc = ldap_simple_bind_s(ld, nullptr, nullptr);
        if (c.ok) {
            EXPECT_EQ(rc, LDAP_SUCCESS);
            EXPECT_TRUE(search_ok(ld, "cn=over ldaps"));
            int secure = 0;
            EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_SSL_SECURE, &secure), 0);
            EXPECT_EQ(secure, 1);
        } else {
            // A bind can only say that the server is unreachable; the handshake as the cause is
            // found in the extended error.
            EXPECT_EQ(rc, LDAP_SERVER_DOWN);
            EXPECT_EQ(ext_error(ld), LDAP_SSL_HANDSHAKE_FAILED);
        }
        EXPECT_EQ(ldap_unbind(ld), 0);
        peer.join();
        // Counted on the peer's side: a rejected certificate must also leave the server without a
        // completed handshake.
        EXPECT_EQ(peer.handshakes.load(), c.ok ? 1 : 0);
    }
}

TEST_F(Tls, VerificationOverStartTls) {
    Materials &m = Materials::get();
    for (const VerifyCase &c : verify_cases()) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(ldap_ssl_environment_init(c.other_ca ? m.other_pem.c_str() : m.ca_pem.c_str(), nullptr, 0, nullptr),
                  0);
        LdapTlsPeer peer({Mode::StartTls, c.cert, c.family});
        LDAP *ld = plain(std::string(c.host) + ":" + std::to_string(peer.port()), 389);
        ASSERT_NE(ld, nullptr);
        // Connects in the clear, sends the StartTLS request and then runs the handshake, so unlike
        // a bind it can return the handshake error itself.
        int rc = ldap_start_tls_s_np(ld, nullptr);
        if (c.ok) {
            EXPECT_EQ(rc, LDAP_SUCCESS);
            EXPECT_EQ(ldap_simple_bind_s(ld, nullptr, nullptr), LDAP_SUCCESS);
            EXPECT_TRUE(search_ok(ld, "cn=after starttls"));
        } else {
            EXPECT_EQ(rc, LDAP_SSL_HANDSHAKE_FAILED);
            // The handle keeps the same error that the call returned, for callers that ask later.
            EXPECT_EQ(ldap_get_errno(ld), LDAP_SSL_HANDSHAKE_FAILED);
            // The kit's own code tells why.
            int ext = ext_error(ld);
            EXPECT_NE(ext, 0);
            EXPECT_STRNE(ssl_err2string(ext), "Unknown SSL error") << ext;
            // Nothing more goes over that connection, in the clear or not.
            EXPECT_EQ(ldap_simple_bind_s(ld, "cn=someone", "secret"), LDAP_SERVER_DOWN);
        }
        EXPECT_EQ(ldap_unbind(ld), 0);
        peer.join();
        // A good case counts StartTLS, bind and search, which makes 3. A failed one stays at 1,
        // which also proves that the bind attempted after the failure did not reach the peer.
        EXPECT_EQ(peer.requests.load(), c.ok ? 3 : 1) << "StartTLS, then bind and search only when secure";
    }
}

// A refusal is an ordinary LDAP answer: the server's own result code comes back unchanged, no
// secure socket is attached, and the search that follows works on the connection.
TEST_F(Tls, StartTlsRefusedKeepsThePlainConnection) {
    for (int code : {LDAP_OPERATIONS_ERROR, LDAP_PROTOCOL_ERROR, LDAP_UNAVAILABLE}) {
        SCOPED_TRACE(code);
        // The fourth value is the result code with which the peer answers StartTLS.
        LdapTlsPeer peer({Mode::StartTls, &Materials::get().server, AF_INET, code});
        LDAP *ld = plain("127.0.0.1:" + std::to_string(peer.port()), 389);
        ASSERT_NE(ld, nullptr);
        EXPECT_EQ(ldap_start_tls_s_np(ld, nullptr), code);
        EXPECT_EQ(ld->ld_defconn->lc_sockbuf.sb_ssl, nullptr);
        EXPECT_TRUE(search_ok(ld, "cn=still plain"));
        EXPECT_EQ(ldap_unbind(ld), 0);
    }
}

TEST_F(Tls, StartTlsTwiceAndOverLdaps) {
    Materials &m = Materials::get();
    {
        LdapTlsPeer peer({Mode::StartTls, &m.server});
        LDAP *ld = plain("localhost:" + std::to_string(peer.port()), 389);
        ASSERT_EQ(ldap_start_tls_s_np(ld, nullptr), 0);
        // Refused locally, because the connection already has its secure layer; the search after
        // it shows that the session was not harmed.
        EXPECT_EQ(ldap_start_tls_s_np(ld, nullptr), LDAP_SSL_ALREADY_INITIALIZED);
        EXPECT_TRUE(search_ok(ld, "cn=x"));
        EXPECT_EQ(ldap_unbind(ld), 0);
        peer.join();
        // The two requests are the first StartTLS and the search.
        EXPECT_EQ(peer.requests.load(), 2) << "the second StartTLS sent nothing";
    }
    {
        // A fresh ldaps handle is not connected yet: the request goes out
        // over TLS and the server answers for itself.
        LdapTlsPeer peer({Mode::Ldaps, &m.server});
        LDAP *ld = ldap_ssl_init(("localhost:" + std::to_string(peer.port())).c_str(), 0, nullptr);
        EXPECT_EQ(ldap_start_tls_s_np(ld, nullptr), LDAP_OPERATIONS_ERROR);
        // The server's refusal of StartTLS inside TLS leaves the ldaps connection usable.
        EXPECT_TRUE(search_ok(ld, "cn=y"));
        EXPECT_EQ(ldap_unbind(ld), 0);
    }
}

// Each peer breaks off or stalls at a chosen point of the handshake, and the client must fail with
// the right error in bounded time. Garbage and closed connections have to be noticed within 2
// seconds; a silent peer has to be given up by the client's own time limit.
TEST_F(Tls, HostilePeersDuringTheHandshake) {
    using clock = std::chrono::steady_clock;
    struct Case {
        const char *what;
        Mode mode;
        Then then;
        // Upper bound in seconds for the whole connection attempt.
        double at_most;
    } cases[] = {
        {"ldaps, stalled", Mode::Ldaps, Then::Stall, 7.0},
        {"ldaps, garbage", Mode::Ldaps, Then::Garbage, 2.0},
        {"ldaps, closed", Mode::Ldaps, Then::Close, 2.0},
        {"StartTLS, stalled", Mode::StartTls, Then::Stall, 7.0},
        {"StartTLS, garbage", Mode::StartTls, Then::Garbage, 2.0},
        {"StartTLS, closed", Mode::StartTls, Then::Close, 2.0},
        {"ldaps, stalled inside the ServerHello", Mode::Ldaps, Then::PartStall, 7.0},
        {"ldaps, closed inside the ServerHello", Mode::Ldaps, Then::PartClose, 2.0},
        {"StartTLS, stalled inside the ServerHello", Mode::StartTls, Then::PartStall, 7.0},
        {"StartTLS, closed inside the ServerHello", Mode::StartTls, Then::PartClose, 2.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The 0 lets the peer accept StartTLS, so the misbehaviour starts in the handshake and not
        // in the LDAP answer.
        LdapTlsPeer peer({c.mode, &Materials::get().server, AF_INET, 0, c.then});
        std::string host = "localhost:" + std::to_string(peer.port());
        // The measured time covers connecting and, for StartTLS, the plain exchange before the
        // handshake. The steady clock keeps changes of the system time out of it.
        auto t0 = clock::now();
        int rc;
        LDAP *ld;
        if (c.mode == Mode::Ldaps) {
            ld = ldap_ssl_init(host.c_str(), 0, nullptr);
            ASSERT_NE(ld, nullptr);
            rc = ldap_simple_bind_s(ld, nullptr, nullptr);
            EXPECT_EQ(rc, LDAP_SERVER_DOWN);
            EXPECT_EQ(ext_error(ld), LDAP_SSL_HANDSHAKE_FAILED);
        } else {
            ld = plain(host, 389);
            ASSERT_NE(ld, nullptr);
            rc = ldap_start_tls_s_np(ld, nullptr);
            EXPECT_EQ(rc, LDAP_SSL_HANDSHAKE_FAILED);
        }
        // Taken before the unbind, so that closing the handle does not count against the limit.
        double s = std::chrono::duration<double>(clock::now() - t0).count();
        EXPECT_LT(s, c.at_most);
        if (c.then == Then::Stall || c.then == Then::PartStall) {
            // A stalled peer must take longer than 4 seconds: a quicker failure would mean that
            // the client gave up for some other reason than its time limit.
            EXPECT_GT(s, 4.0);
        }
        EXPECT_EQ(ldap_unbind(ld), 0);
    }
}

TEST_F(Tls, StopTlsEndsTheSession) {
    LdapTlsPeer peer({Mode::StartTls, &Materials::get().server});
    LDAP *ld = plain("localhost:" + std::to_string(peer.port()), 389);
    ASSERT_EQ(ldap_start_tls_s_np(ld, nullptr), 0);
    EXPECT_TRUE(search_ok(ld, "cn=z"));
    EXPECT_EQ(ldap_stop_tls_s_np(ld), LDAP_SUCCESS);
    // The peer finishes while the handle still exists, so the close_notify counted below comes
    // from ldap_stop_tls_s_np and not from an unbind.
    peer.join();
    EXPECT_EQ(peer.close_notify.load(), 1) << "the server was told the layer closed";
    EXPECT_EQ(ldap_stop_tls_s_np(nullptr), LDAP_PARAM_ERROR);
}

TEST_F(Tls, CertificateAndEnvironmentOptions) {
    Materials &m = Materials::get();
    // This handle has made no connection, so both the certificate and the environment options have
    // nothing to report and fail.
    LDAP *plain_ld = plain("localhost", 389);
    char *text = nullptr;
    EXPECT_EQ(ldap_get_option(plain_ld, LDAP_OPT_SERVER_CERT_673, &text), LDAP_PARAM_ERROR) << "no secure connection";
    EXPECT_EQ(ldap_get_option(plain_ld, LDAP_OPT_SSL_ENV_KEYRING, &text), LDAP_PARAM_ERROR) << "no environment";
    ldap_unbind(plain_ld);

    LdapTlsPeer peer({Mode::Ldaps, &m.server});
    LDAP *ld = ldap_ssl_init(("localhost:" + std::to_string(peer.port())).c_str(), 0, nullptr);
    ASSERT_NE(ld, nullptr);
    // The bind forces the handshake; the server certificate and the cipher are known only after
    // it.
    ASSERT_EQ(ldap_simple_bind_s(ld, nullptr, nullptr), 0);
    struct {
        int option;
        // A part is enough because the full text varies: the cipher depends on what both sides
        // negotiate, so only "TLS" is expected of it. The key ring must contain the path of the CA
        // file.
        std::string expect;   // a part of the text
    } cases[] = {{LDAP_OPT_SERVER_CERT_673, "DNS:localhost"}, {LDAP_OPT_SERVER_CERT_610, "CN=localhost"},
                 {LDAP_OPT_SSL_ENV_KEYRING, m.ca_pem}, {LDAP_OPT_SSL_ENV_CIPHER, "TLS"}};
    for (auto &c : cases) {
        // Reset in each round, so that a string freed in the round before cannot pass for a new
        // result.
        text = nullptr;
        EXPECT_EQ(ldap_get_option(ld, c.option, &text), 0) << c.option;
        EXPECT_NE(text, nullptr) << c.option;
        if (text) {
            EXPECT_NE(std::string(text).find(c.expect), std::string::npos) << text;
        }
        // The option hands out a string that the caller owns and has to release.
        ldap_memfree(text);
    }
    EXPECT_EQ(ldap_unbind(ld), 0);
}

// Stands outside the fixture and does its own setup: the trace variables and the registry store
// that names the kit's directory are set before the test's first library call.
TEST(TlsTrace, NoPasswordInTheTrace) {
    Materials &m = Materials::get();
    std::string trace = m.dir / "trace.log";
    setenv("VELORNLDAP_DEBUG", "0xffff", 1);
    setenv("VELORNLDAP_DEBUG_FILE", trace.c_str(), 1);
    std::string store = m.dir / "registry-trace";
    std::ofstream(store) << "[SOFTWARE\\Velorn\\HMX8\\CurrentVersion]\nLibPath = " << HMX_TEST_KIT_DIR << "\n";
    setenv("VELORNLDAP_REGISTRY", store.c_str(), 1);
    const char *db_pw = "Zq9-keydb-W7x";
    std::string db = m.dir / "traced.p12";
    // The password is made up of unusual text, so finding it in the trace could not be a
    // coincidence.
    seckit_test::write_file(db, seckit_test::pkcs12_of(db_pw, "client", &m.client, {m.ca.cert}));
    ASSERT_EQ(ldap_ssl_client_init(db.c_str(), db_pw, 0, nullptr), 0);
    LdapTlsPeer peer({Mode::StartTls, &m.server});
    LDAP *ld = Tls::plain("localhost:" + std::to_string(peer.port()), 389);
    ASSERT_EQ(ldap_start_tls_s_np(ld, nullptr), 0);
    // The trace is written by the client itself, so TLS on the wire would not hide this password
    // there.
    EXPECT_EQ(ldap_simple_bind_s(ld, "cn=traced", "Bind-pw-Q4r8"), 0);
    EXPECT_EQ(ldap_unbind(ld), 0);
    std::ifstream in(trace);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The two searches for passwords prove something only if the trace was really written; the
    // size and the function name make sure of that.
    EXPECT_GT(text.size(), 1000u) << "tracing was on";
    EXPECT_NE(text.find("ldap_start_tls_s_np"), std::string::npos);
    EXPECT_EQ(text.find(db_pw), std::string::npos);
    EXPECT_EQ(text.find("Bind-pw-Q4r8"), std::string::npos);
    unsetenv("VELORNLDAP_DEBUG");
    unsetenv("VELORNLDAP_DEBUG_FILE");
}

TEST_F(Tls, FipsModeWithoutAProviderFallsBackToApprovedSuites) {
    // Debian's OpenSSL has no FIPS provider: the kit refuses FIPS
    // processing and the retry limits the suites instead.
    Materials &m = Materials::get();
    // The mode is read when the environment is initialised, so it is set before that call.
    ldap_ssl_set_fips_mode_np(1);
    int reason = -1;
    // An EXPECT, not an ASSERT: a failure here must not skip the next line, or FIPS mode would
    // stay on for later tests.
    EXPECT_EQ(ldap_ssl_environment_init(m.ca_pem.c_str(), nullptr, 0, &reason), 0) << reason;
    ldap_ssl_set_fips_mode_np(0);
    LdapTlsPeer peer({Mode::Ldaps, &m.server});
    LDAP *ld = ldap_ssl_init(("localhost:" + std::to_string(peer.port())).c_str(), 0, nullptr);
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(ldap_simple_bind_s(ld, nullptr, nullptr), 0);
    char *cipher = nullptr;
    EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_SSL_ENV_CIPHER, &cipher), 0);
    ASSERT_NE(cipher, nullptr);
    // Both AES-GCM suites of TLS 1.3 carry "GCM" in their names, while the ChaCha20 suite does
    // not, so the check accepts 128 and 256 bit keys alike.
    EXPECT_TRUE(std::string(cipher).find("GCM") != std::string::npos) << cipher;
    ldap_memfree(cipher);
    EXPECT_EQ(ldap_unbind(ld), 0);
}

TEST_F(Tls, SocketsSendSmallWritesAtOnce) {
    // Without TCP_NODELAY every small request (and a StartTLS answer's
    // handshake) waits for the peer's delayed acknowledgement. The plain
    // connection never meets the kit, which sets it on its own sockets.
    PeerOptions o{Mode::StartTls, &Materials::get().server};
    // The refusal leaves a connected plain socket behind, which can then be asked for its options.
    o.starttls_code = LDAP_PROTOCOL_ERROR;
    LdapTlsPeer peer(o);
    LDAP *ld = plain("localhost:" + std::to_string(peer.port()), 389);
    ASSERT_NE(ld, nullptr);
    ASSERT_EQ(ldap_start_tls_s_np(ld, nullptr), LDAP_PROTOCOL_ERROR);
    int on = 0;
    socklen_t len = sizeof on;
    // Reads the option from the descriptor inside the handle, so the kernel's answer counts and
    // not a flag of the library.
    ASSERT_EQ(getsockopt(ld->ld_defconn->lc_sockbuf.sb_sd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_NE(on, 0);
    EXPECT_EQ(ldap_unbind(ld), 0);
}

// ldap_ssl_start works on a connection that is already open, and the test walks through its three
// states: none open, open in the clear, and already secured.
TEST_F(Tls, DeprecatedSslStartOnAnOpenConnection) {
    Materials &m = Materials::get();
    PeerOptions o{Mode::PlainThenTls, &m.server};
    LdapTlsPeer peer(o);
    LDAP *ld = plain("localhost:" + std::to_string(peer.port()), 389);
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(ldap_ssl_start(ld, m.ca_pem.c_str(), nullptr, nullptr), LDAP_SERVER_DOWN) << "nothing open yet";
    // This bind opens the connection in the clear; the peer expects plain LDAP first and TLS
    // afterwards.
    ASSERT_EQ(ldap_simple_bind_s(ld, nullptr, nullptr), 0);
    // The process is initialised already: that counts as success here.
    EXPECT_EQ(ldap_ssl_start(ld, m.ca_pem.c_str(), nullptr, nullptr), 0);
    EXPECT_TRUE(search_ok(ld, "cn=after ssl start"));
    EXPECT_EQ(ldap_ssl_start(ld, m.ca_pem.c_str(), nullptr, nullptr), LDAP_SSL_ALREADY_INITIALIZED);
    EXPECT_EQ(ldap_unbind(ld), 0);
    peer.join();
    // One handshake in all: neither the early call nor the repeated one started another.
    EXPECT_EQ(peer.handshakes.load(), 1);
}

// A key and certificate kept on a PKCS#11 token (SoftHSM2 in a directory
// of the test's own) serve as the client identity; the trust anchors stay
// in the key database. Devices that cannot be used fail the environment
// with the kit's reason.
TEST_F(Tls, Pkcs11TokenIdentity) {
    std::string why;
    // SoftHSM is optional on a test machine; without it the test is skipped with the reason and
    // not failed.
    if (!velorn_test::softhsm_installed(&why)) GTEST_SKIP() << why;
    Materials &m = Materials::get();
    velorn_test::SoftHsmToken tok;
    ASSERT_TRUE(velorn_test::softhsm_make_token(m.dir / "softhsm", "velorn-test", "4711-pin", &tok, &why)) << why;
    // The EC identity of the other tests, and an RSA one: its TLS 1.3
    // signatures (RSA-PSS) are padded by OpenSSL and made raw on the device.
    EVP_PKEY *rsa = EVP_RSA_gen(2048);
    ASSERT_NE(rsa, nullptr);
    X509 *rsa_cert = X509_new();
    // X.509 versions count from zero, so 2 means version 3.
    X509_set_version(rsa_cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(rsa_cert), 4242);
    // Valid from an hour ago until a day from now, both in seconds, so a small clock difference
    // does not make it invalid.
    X509_gmtime_adj(X509_getm_notBefore(rsa_cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(rsa_cert), 86400);
    X509_set_pubkey(rsa_cert, rsa);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(rsa_cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("rsa client"), -1, -1, 0);
    // The issuer name and the signature both come from the test CA, which is the one the peer
    // later accepts client certificates from.
    X509_set_issuer_name(rsa_cert, X509_get_subject_name(m.ca.cert));
    ASSERT_GT(X509_sign(rsa_cert, m.ca.key, EVP_sha256()), 0);
    struct {
        const char *object;
        EVP_PKEY *key;
        X509 *cert;
    } ids[] = {{"tlsclient", m.client.key, m.client.cert}, {"tlsclient-rsa", rsa, rsa_cert}};
    for (auto &id : ids) {
        std::string key = m.dir / (std::string(id.object) + ".key"), cert = m.dir / (std::string(id.object) + ".pem");
        FILE *f = fopen(key.c_str(), "w");
        ASSERT_NE(f, nullptr);
        PEM_write_PrivateKey(f, id.key, nullptr, nullptr, 0, nullptr, nullptr);
        fclose(f);
        seckit_test::write_file(cert, seckit_test::pem_of(id.cert));
        // The identity is read from the two files and stored under the object name, which later
        // serves as the label given to ldap_ssl_init.
        ASSERT_TRUE(velorn_test::softhsm_store_identity(tok, key, cert, id.object, &why)) << why;
    }
    // Released only after the loop, because the table of identities merely borrows these pointers.
    X509_free(rsa_cert);
    EVP_PKEY_free(rsa);

    struct Case {
        const char *what;
        std::string module, token, pin;
        // Tells the causes apart: 432 for the PIN, 431 for the token and 429 for a module that
        // cannot be loaded or is not named by an absolute path.
        int reason;   // 0: the environment comes up
    } cases[] = {
        {"wrong PIN", tok.module, tok.label, "0000", 432},
        {"no such token", tok.module, "elsewhere", tok.pin, 431},
        {"no such module", "/nonexistent/libp11.so", tok.label, tok.pin, 429},
        {"module not by absolute path", "libsofthsm2.so", tok.label, tok.pin, 429},
        {"the token", tok.module, tok.label, tok.pin, 0},
        // The last environment logged in went with the one replaced: the
        // device checks the PIN again.
        {"wrong PIN after the right one", tok.module, tok.label, "4711-pim", 432},
        {"the token again", tok.module, tok.label, tok.pin, 0},
    };
    // The order matters. The wrong PIN after the right one checks that an earlier login does not
    // carry over, and the last row must succeed because the connections below use its environment.
    // The cases are not const since the descriptor takes writable character pointers.
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        LDAP_PKCS11_DESC d{c.module.data(), c.token.data(), c.pin.data(), 1, 0};
        // Starts at -1 so that a success has to write the 0 expected below.
        int reason = -1;
        int rc = ldap_ssl_pkcs11_environment_init(m.ca_pem.c_str(), nullptr, 0, &reason, &d);
        EXPECT_EQ(rc, c.reason ? LDAP_SSL_INITIALIZE_FAILED : LDAP_SUCCESS);
        EXPECT_EQ(reason, c.reason) << ssl_err2string(reason);
    }

    // The environment of the token is current now.
    for (const char *label : {"tlsclient", "tlsclient-rsa", "not-on-the-token"}) {
        SCOPED_TRACE(label);
        // Compares the first 9 characters, so "tlsclient" and "tlsclient-rsa" both count as known
        // and "not-on-the-token" does not.
        const bool known = strncmp(label, "tlsclient", 9) == 0;
        PeerOptions o{Mode::Ldaps, &m.server};
        // Makes the peer check client certificates against the test CA, so client_certs shows
        // whether the token's key really signed.
        o.client_ca = m.ca.cert;
        LdapTlsPeer peer(o);
        LDAP *ld = ldap_ssl_init(("localhost:" + std::to_string(peer.port())).c_str(), 0, label);
        ASSERT_NE(ld, nullptr);
        if (known) {
            // No bind comes first: the search itself opens the connection and runs the handshake.
            EXPECT_TRUE(search_ok(ld, "cn=from the token"));
        } else {
            // An unknown label fails the handshake, not the handle.
            EXPECT_EQ(ldap_simple_bind(ld, nullptr, nullptr), -1);
            EXPECT_EQ(ext_error(ld), LDAP_SSL_HANDSHAKE_FAILED);
        }
        EXPECT_EQ(ldap_unbind(ld), 0);
        peer.join();
        EXPECT_EQ(peer.client_certs.load(), known ? 1 : 0);
    }

    // Without its PIN an environment does not get the token's keys, even
    // while the device is logged in for the process.
    LDAP_PKCS11_DESC nopin{tok.module.data(), tok.label.data(), nullptr, 1, 0};
    int reason = -1;
    // Leaving out the PIN does not fail the initialisation; it shows when a handshake needs the
    // key, which the connection below tries.
    ASSERT_EQ(ldap_ssl_pkcs11_environment_init(m.ca_pem.c_str(), nullptr, 0, &reason, &nopin), 0) << reason;
    {
        PeerOptions o{Mode::Ldaps, &m.server};
        o.client_ca = m.ca.cert;
        LdapTlsPeer peer(o);
        LDAP *ld = ldap_ssl_init(("localhost:" + std::to_string(peer.port())).c_str(), 0, "tlsclient");
        ASSERT_NE(ld, nullptr);
        EXPECT_EQ(ldap_simple_bind(ld, nullptr, nullptr), -1);
        EXPECT_EQ(ext_error(ld), LDAP_SSL_HANDSHAKE_FAILED);
        EXPECT_EQ(ldap_unbind(ld), 0);
        peer.join();
        EXPECT_EQ(peer.client_certs.load(), 0);
    }
    // SoftHSM finds its configuration through this variable; clearing it keeps later tests away
    // from this token directory.
    unsetenv("SOFTHSM2_CONF");
}

TEST_F(Tls, SixteenMebibytesEachWay) {
    // The base DN comes back as the entry's name: a 16 MiB request and a
    // 16 MiB response through the secure layer.
    LdapTlsPeer peer({Mode::Ldaps, &Materials::get().server});
    LDAP *ld = ldap_ssl_init(("localhost:" + std::to_string(peer.port())).c_str(), 0, nullptr);
    ASSERT_NE(ld, nullptr);
    // 16u << 20 is 16 * 1048576 = 16777216 letters, plus the 3 characters of "cn=".
    std::string base = "cn=" + std::string(16u << 20, 'a');
    EXPECT_TRUE(search_ok(ld, base));
    EXPECT_EQ(ldap_unbind(ld), 0);
}

TEST_F(Tls, ClientCertificateUnderALabel) {
    Materials &m = Materials::get();
    // Replaces the fixture's environment by one whose key database also holds a client identity,
    // from which the label picks.
    ASSERT_EQ(ldap_ssl_environment_init(m.client_p12.c_str(), "secret", 0, nullptr), 0);
    for (const char *label : {"client", "no such label"}) {
        SCOPED_TRACE(label);
        PeerOptions o{Mode::Ldaps, &m.server};
        o.client_ca = m.ca.cert;
        LdapTlsPeer peer(o);
        LDAP *ld = ldap_ssl_init(("localhost:" + std::to_string(peer.port())).c_str(), 0, label);
        ASSERT_NE(ld, nullptr);
        bool known = std::string(label) == "client";
        // A wrong label is not noticed when the handle is made; it fails the connection, and the
        // peer then counts no client certificate.
        EXPECT_EQ(ldap_simple_bind_s(ld, nullptr, nullptr), known ? LDAP_SUCCESS : LDAP_SERVER_DOWN);
        EXPECT_EQ(ldap_unbind(ld), 0);
        peer.join();
        EXPECT_EQ(peer.client_certs.load(), known ? 1 : 0);
    }
}

TEST_F(Tls, WrongKeyDatabasePassword) {
    Materials &m = Materials::get();
    int reason = -1;
    EXPECT_EQ(ldap_ssl_environment_init(m.client_p12.c_str(), "not the password", 0, &reason),
              LDAP_SSL_INITIALIZE_FAILED);
    EXPECT_NE(reason, 0);
    EXPECT_STRNE(ssl_err2string(reason), "Unknown SSL error");
    EXPECT_EQ(ldap_ssl_init("localhost", 636, nullptr), nullptr) << "no usable environment is current";
    // The stash file beside the database stands in for the password.
    std::string db = m.dir / "stashed.p12";
    std::ifstream in(m.client_p12, std::ios::binary);
    // The temporary stream is closed at the end of the statement, so the copy is complete on disk
    // before the environment opens it.
    std::ofstream(db, std::ios::binary) << in.rdbuf();
    // The stash has the database's name with another ending: stashed.p12 goes with stashed.sth.
    std::ofstream(m.dir / "stashed.sth") << "secret\n";
    chmod((m.dir / "stashed.sth").c_str(), 0600);
    // With a null password the stash is used. Success here also shows that an initialisation that
    // failed earlier does not block a later one.
    EXPECT_EQ(ldap_ssl_environment_init(db.c_str(), nullptr, 0, &reason), 0) << reason;
}

} // namespace
