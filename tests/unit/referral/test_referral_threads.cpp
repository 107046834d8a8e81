// Referral chasing and other threads: an abandon from another thread while
// the owner waits on a chased search reaches both servers and ends the
// owner's wait; threads chasing over one shared referral connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ldap.h"
#include "support/scripted_server.h"

using velorn_test::Bytes;
using velorn_test::Request;
using velorn_test::ScriptedServer;
using velorn_test::ldap_result_message;
using velorn_test::referral_result;
using velorn_test::search_entry;
using velorn_test::search_reference;

namespace {

// Drives one LDAP handle from several threads against two scripted loopback servers, where A
// answers with a pointer to B and the library has to open a second connection to carry on. One
// test abandons a search while another thread waits in ldap_result; the other lets eight threads
// delete through the same handle. Results are judged by the return codes and by how many requests
// of a given operation tag each server recorded.
size_t count_op(const ScriptedServer &s, int op) {
    size_t n = 0;
    for (const auto &r : s.requests()) n += r.op_tag == op;
    return n;
}

TEST(ReferralThreads, AbandonFromAnotherThreadWhileTheOwnerChases) {
    ScriptedServer b;
    // One entry, then nothing: the referred search stays outstanding.
    b.serve([](const Request &r) -> Bytes {
        if (r.op_tag != 0x63) return {};
        return search_entry(r.msgid, "cn=r1,o=y", {{"cn", {"r1"}}});
    });
    std::string url = "ldap://127.0.0.1:" + std::to_string(b.port()) + "/o=y??sub";
    ScriptedServer a;
    // A's own search stays outstanding too, after the reference.
    a.serve([url](const Request &r) -> Bytes {
        if (r.op_tag != 0x63) return {};
        return search_reference(r.msgid, {url});
    });
    LDAP *ld = ldap_init("127.0.0.1", a.port());
    ASSERT_NE(ld, nullptr);
    int v = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v);
    int id = -1;
    ASSERT_EQ(ldap_search_ext(ld, "o=x", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, nullptr, nullptr,
                              nullptr, 0, &id),
              LDAP_SUCCESS);
    // Starts at -2 so that the later check for -1 can pass only if the owner thread stored a
    // result.
    std::atomic<int> got{-2};
    std::atomic<bool> entry_seen{false};
    std::thread owner([&] {
        LDAPMessage *m = nullptr;
        timeval tv{10, 0};
        // A sends nothing but the reference, so the entry that ends this call must have come from
        // B over the chased search.
        if (ldap_result(ld, id, LDAP_MSG_ONE, &tv, &m) == LDAP_RES_SEARCH_ENTRY) entry_seen = true;
        ldap_msgfree(m);
        m = nullptr;
        // Neither server sends a final search result, so this call would run its full 10 s unless
        // the abandon ends it.
        got = ldap_result(ld, id, LDAP_MSG_ALL, &tv, &m);
        ldap_msgfree(m);
    });
    // Wait until the child is out and answered once.
    for (int i = 0; i < 500 && !entry_seen; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(entry_seen);
    // The flag goes up before the owner enters its second ldap_result; the pause gives it time to
    // be waiting there.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ldap_abandon(ld, id), 0);
    owner.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(got.load(), -1);
    // Half the owner's 10 s timeout, so a wait that merely ran out fails here.
    EXPECT_LT(secs, 5.0);
    // LDAP sends no response to an abandon, so both servers are polled for up to 200 x 5 ms = 1 s.
    for (int i = 0; i < 200 && (count_op(a, 0x50) == 0 || count_op(b, 0x50) == 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(count_op(a, 0x50), 1u);
    EXPECT_EQ(count_op(b, 0x50), 1u);
    ldap_unbind(ld);
}

TEST(ReferralThreads, ThreadsChaseOverOneReferralConnection) {
    ScriptedServer b;
    b.serve([](const Request &r) -> Bytes {
        if (r.op_tag != 0x4a) return {};
        return ldap_result_message(r.msgid, 0x6b, 0);
    });
    std::string url = "ldap://127.0.0.1:" + std::to_string(b.port()) + "/cn=x";
    ScriptedServer a;
    a.serve([url](const Request &r) -> Bytes {
        if (r.op_tag != 0x4a) return {};
        return referral_result(r.msgid, 0x6b, {url});
    });
    LDAP *ld = ldap_init("127.0.0.1", a.port());
    ASSERT_NE(ld, nullptr);
    int v = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v);
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i)
                if (ldap_delete_ext_s(ld, "cn=x", nullptr, nullptr) == LDAP_SUCCESS) ++ok;
        });
    for (auto &t : threads) t.join();
    ldap_unbind(ld);
    // 8 threads x 25 deletes = 200, each of which must also show up once at B.
    EXPECT_EQ(ok.load(), 200);
    EXPECT_EQ(count_op(b, 0x4a), 200u);
    // One accepted connection for 200 referrals shows that it was reused and that racing threads
    // did not open a second.
    EXPECT_EQ(b.connections_accepted(), 1);
}

} // namespace
