// Sixteen threads share one ldaps handle for 30 seconds: every search's
// single entry must be the one its own request named.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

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
