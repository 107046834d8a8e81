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

} // namespace
