// test_ops_stress.cpp - sixteen threads share one session and run a mix of
// searches, compares and modifies against the private directory server for
// VELORN_STRESS_SECONDS (30 by default); every answer is checked.
//
// Each thread owns one entry, so that what it reads back after its own
// modify is known even while the others write. Failures are counted in
// atomics and reported by the main thread; gtest assertions are not made
// from the workers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "integration/ops/ops_session.h"
#include "ldap.h"
#include "support/slapd/slapd_fixture.h"

namespace {

using namespace velorn_ops_test;

// Unset, empty, non-numeric, zero and negative settings all end in 30 seconds, because atoi gives
// 0 for text that does not start with a number. "5" gives 5, and "abc" gives 30.
int stress_seconds() {
    const char *v = std::getenv("VELORN_STRESS_SECONDS");
    if (!v || !*v) return 30;
    int n = std::atoi(v);
    return n > 0 ? n : 30;
}

// Shared by all the workers through one pointer, so it has to outlive them. The counters are
// atomic; the plain string relies on a single writer, and on the main thread reading it only after
// every join.
struct Tally {
    std::atomic<long> ops{0};
    std::atomic<long> failures{0};
    std::atomic<bool> noted{false};
    std::string first; // written once, by the thread that set `noted`
    void fail(const std::string &what) {
        failures.fetch_add(1);
        bool expected = false;
        // Of several threads failing at once, just the one that turns the flag from false to true
        // writes the string. The others still add to the failure count, but their text is dropped.
        if (noted.compare_exchange_strong(expected, true)) first = what;
    }
};

// Runs rounds until the common deadline, which is looked at only between rounds, so a round
// already begun is finished. Rounds 0, 4, 8 search, rounds 1, 5, 9 compare, and the remaining half
// modify. A failed check ends at most its own round; the thread goes on with the next.
void worker(LDAP *ld, const std::string &dn, int index, std::chrono::steady_clock::time_point end, Tally *t) {
    const std::string people = "ou=People,dc=example,dc=com";
    const std::string alice = "uid=alice,ou=People,dc=example,dc=com";
    for (long round = 0; std::chrono::steady_clock::now() < end; ++round) {
        switch (round % 4) {
        case 0: {
            int rc = -1;
            auto dns = search_dns(ld, people, LDAP_SCOPE_SUBTREE, "(|(uid=bob)(uid=carol))", &rc);
            // The lookup is an exact match on the lower-case spelling of the DN, whatever case the
            // base was sent in.
            if (rc != LDAP_SUCCESS || dns.size() != 2 || !dns.count("uid=bob,ou=people,dc=example,dc=com"))
                t->fail("search rc " + std::to_string(rc) + " entries " + std::to_string(dns.size()));
            break;
        }
        case 1: {
            // A compare reports its answer as the result code, so both of these are successful
            // outcomes and neither equals LDAP_SUCCESS. The second asks about this worker's own
            // entry, whose sn the test set to "Worker".
            int yes = ldap_compare_s(ld, alice.c_str(), "sn", "Archer");
            int no = ldap_compare_s(ld, dn.c_str(), "sn", "Not-the-surname");
            if (yes != LDAP_COMPARE_TRUE || no != LDAP_COMPARE_FALSE)
                t->fail("compare " + std::to_string(yes) + "/" + std::to_string(no));
            break;
        }
        default: {
            // Thread and round make the value unique: worker 3 in round 6 writes "t3-r6". An
            // answer that belongs to another thread or an earlier round therefore cannot pass for
            // this one.
            const std::string value = "t" + std::to_string(index) + "-r" + std::to_string(round);
            Mods m;
            m.add(LDAP_MOD_REPLACE, "description", {value});
            int rc = ldap_modify_ext_s(ld, dn.c_str(), m.get(), nullptr, nullptr);
            if (rc != LDAP_SUCCESS) {
                t->fail("modify rc " + std::to_string(rc));
                break;
            }
            // Replace drops the former value, so exactly one value is expected here. That holds
            // because no other worker writes to this DN.
            Attrs a = read_entry(ld, dn, &rc);
            if (rc != LDAP_SUCCESS || a["description"] != Values{value})
                t->fail("read back rc " + std::to_string(rc) + " of " + dn);
            // An asynchronous compare, waited for by id among the others'.
            int id = ldap_compare(ld, dn.c_str(), "description", value.c_str());
            LDAPMessage *res = nullptr;
            // With no timeout this blocks until the answer for this id arrives, while other
            // threads wait on the same handle for theirs. A message of another type still has to
            // be freed in the branch below.
            if (id <= 0 || ldap_result(ld, id, LDAP_MSG_ALL, nullptr, &res) != LDAP_RES_COMPARE) {
                t->fail("async compare id " + std::to_string(id));
                if (res) ldap_msgfree(res);
                break;
            }
            if (ldap_msgid(res) != id) t->fail("result for another request");
            // The final 1 makes the call free the message, so res must not be touched or freed
            // after this line.
            int code = ldap_result2error(ld, res, 1);
            if (code != LDAP_COMPARE_TRUE) t->fail("async compare code " + std::to_string(code));
            break;
        }
        }
        // Reached after failed rounds too, since the breaks above leave the switch and not the
        // loop.
        t->ops.fetch_add(1);
    }
}

// The bind comes first, because the session's identity is what the adds and all the workers'
// modifies run under.
TEST(OpsStress, SixteenThreadsShareOneSession) {
    VELORN_SHARED_SLAPD_OR_SKIP(srv);
    Session s(*srv);
    ASSERT_NE(s.ld, nullptr);
    ASSERT_EQ(ldap_simple_bind_s(s.ld, srv->admin_dn.c_str(), srv->admin_password.c_str()), LDAP_SUCCESS);

    // A fresh container name keeps this run's entries apart from whatever else the shared server
    // holds. The container has to be added before the worker entries below it.
    const std::string box = "ou=" + unique_name("stress") + ",dc=example,dc=com";
    Mods ou;
    ou.add(LDAP_MOD_ADD, "objectClass", {"top", "organizationalUnit"});
    ASSERT_EQ(ldap_add_ext_s(s.ld, box.c_str(), ou.get(), nullptr, nullptr), LDAP_SUCCESS);
    constexpr int kThreads = 16;
    std::vector<std::string> dns;
    for (int i = 0; i < kThreads; ++i) {
        dns.push_back("cn=worker" + std::to_string(i) + "," + box);
        Mods m;
        m.add(LDAP_MOD_ADD, "objectClass", {"top", "inetOrgPerson"})
            .add(LDAP_MOD_ADD, "cn", {"worker" + std::to_string(i)})
            .add(LDAP_MOD_ADD, "sn", {"Worker"});
        ASSERT_EQ(ldap_add_ext_s(s.ld, dns.back().c_str(), m.get(), nullptr, nullptr), LDAP_SUCCESS);
    }

    Tally tally;
    // Computed once, so all the threads stop at the same moment however late each was started.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(stress_seconds());
    std::vector<std::thread> threads;
    // The thread keeps its own copy of the DN string, but the session and the tally go in as
    // pointers; both stay valid because the joins follow in this same scope.
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(worker, s.ld, dns[i], i, end, &tally);
    for (auto &th : threads) th.join();

    EXPECT_EQ(tally.failures.load(), 0) << "first failure: " << tally.first;
    EXPECT_GE(tally.ops.load(), kThreads) << "every thread should finish at least one round";
    std::printf("%ld rounds by %d threads\n", tally.ops.load(), kThreads);

    delete_subtree(s.ld, box);
    int rc;
    search_dns(s.ld, box, LDAP_SCOPE_BASE, "(objectClass=*)", &rc);
    EXPECT_EQ(rc, LDAP_NO_SUCH_OBJECT);
}

} // namespace
