// Sixteen threads share one ldaps handle for 30 seconds: every search's
// single entry must be the one its own request named. Eight handles
// present one identity from a PKCS#11 token at once.
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <openssl/pem.h>

#include "support/softhsm.h"
#include "unit/tls/tls_fixture.h"

namespace {

using namespace tls_test;

TEST_F(Tls, SixteenThreadsOnOneLdapsHandle) {
    constexpr int kThreads = 16;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    PeerOptions o{Mode::Ldaps, &Materials::get().server};
    LdapTlsPeer peer(o);
    LDAP *ld = ldap_ssl_init(("localhost:" + std::to_string(peer.port())).c_str(), 0, nullptr);
    ASSERT_NE(ld, nullptr);
    ASSERT_EQ(ldap_simple_bind_s(ld, nullptr, nullptr), 0);
    std::atomic<int> good{0}, bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
                if (search_ok(ld, "cn=t" + std::to_string(t) + "-" + std::to_string(i))) ++good;
                else ++bad;
            }
        });
    }
    for (auto &th : ts) th.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(good.load(), kThreads * 10);
    EXPECT_EQ(ldap_unbind(ld), 0);
}

// The first handshakes find the identity missing from the environment at
// the same time; only one of them may load it from the token.
TEST_F(Tls, TokenIdentityInEightHandshakesAtOnce) {
    std::string why;
    if (!velorn_test::softhsm_installed(&why)) GTEST_SKIP() << why;
    constexpr int kThreads = 8;
    Materials &m = Materials::get();
    velorn_test::SoftHsmToken tok;
    ASSERT_TRUE(velorn_test::softhsm_make_token(m.dir / "softhsm-threads", "velorn-threads", "pin-5150", &tok, &why))
        << why;
    std::string key = m.dir / "threads-client.key", cert = m.dir / "threads-client.pem";
    FILE *f = fopen(key.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_PrivateKey(f, m.client.key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
    seckit_test::write_file(cert, seckit_test::pem_of(m.client.cert));
    ASSERT_TRUE(velorn_test::softhsm_store_identity(tok, key, cert, "tlsclient", &why)) << why;
    LDAP_PKCS11_DESC d{tok.module.data(), tok.label.data(), tok.pin.data(), 1, 0};
    int reason = -1;
    ASSERT_EQ(ldap_ssl_pkcs11_environment_init(m.ca_pem.c_str(), nullptr, 0, &reason, &d), 0) << reason;

    PeerOptions o{Mode::Ldaps, &m.server};
    o.client_ca = m.ca.cert;
    o.connections = kThreads;
    LdapTlsPeer peer(o);
    std::atomic<int> good{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&, t] {
            LDAP *ld = ldap_ssl_init(("localhost:" + std::to_string(peer.port())).c_str(), 0, "tlsclient");
            if (ld && search_ok(ld, "cn=token thread " + std::to_string(t))) ++good;
            if (ld) ldap_unbind(ld);
        });
    }
    for (auto &th : ts) th.join();
    peer.join();
    EXPECT_EQ(good.load(), kThreads);
    EXPECT_EQ(peer.client_certs.load(), kThreads);
    unsetenv("SOFTHSM2_CONF");
}

TEST_F(Tls, StartTlsWhileAnotherThreadWaitsToRead) {
    // A thread waiting for any response holds the reader's turn on the
    // socket; StartTLS must take it from that thread, or the waiting
    // thread would read the server's handshake as LDAP.
    LdapTlsPeer peer({Mode::StartTls, &Materials::get().server});
    LDAP *ld = plain("localhost:" + std::to_string(peer.port()), 389);
    ASSERT_NE(ld, nullptr);
    // An asynchronous bind opens the connection; its answer comes in the
    // clear before StartTLS is sent.
    int id = ldap_simple_bind(ld, nullptr, nullptr);
    ASSERT_GT(id, 0);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(ld, id, 1, nullptr, &res), LDAP_RES_BIND);
    ldap_msgfree(res);
    std::atomic<bool> waiting{false};
    std::atomic<int> waited{-2};
    std::thread waiter([&] {
        waiting = true;
        timeval tv = {2, 0};
        LDAPMessage *r = nullptr;
        waited = ldap_result(ld, LDAP_RES_ANY, 1, &tv, &r);
        ldap_msgfree(r);
    });
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ldap_start_tls_s_np(ld, nullptr), 0);
    // Taken from the waiter at once, not after its two seconds ran out.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.5);
    EXPECT_TRUE(search_ok(ld, "cn=after"));
    waiter.join();
    EXPECT_NE(waited.load(), -2);
    EXPECT_EQ(ldap_unbind(ld), 0);
}

} // namespace
