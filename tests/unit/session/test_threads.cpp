// Concurrency of the session frame: unbind waits for calls inside the gate,
// and each thread keeps its own error record.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "lifecycle/lifecycle.h"
#include "session/session.h"

namespace {

// Runs action on a second thread while a first one is inside the call
// gate; returns whether action had finished after settle_ms, before the
// first thread left. Both threads are joined before it returns.
template <class Action>
bool finished_while_inside(LDAP *ld, Action action, int settle_ms) {
    std::atomic<bool> inside{false}, release{false}, done{false};
    std::thread caller([&] {
        EXPECT_EQ(ldap_start_operation(ld), 0);
        inside = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ldap_end_operation(ld);
    });
    while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread other([&] {
        action();
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
    bool early = done;
    release = true;
    caller.join();
    other.join();
    EXPECT_TRUE(done);
    return early;
}

TEST(UnbindThreads, WaitsForCallInsideGate) {
    LDAP *ld = ldap_init("h", 0);
    ASSERT_NE(ld, nullptr);
    EXPECT_FALSE(finished_while_inside(ld, [&] { EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS); }, 100))
        << "unbind returned while a call was inside the gate";
}

TEST(UnbindThreads, CallsAfterTheMarkAreRefused) {
    LDAP *ld = ldap_init("h", 0);
    ASSERT_NE(ld, nullptr);
    EXPECT_FALSE(
        finished_while_inside(ld, [&] { EXPECT_EQ(ldap_unbind_wait_and_mark(ld), LDAP_SUCCESS); }, 50));
    // From now on every call is refused, from any thread.
    std::thread late([&] {
        EXPECT_EQ(ldap_start_operation(ld), LDAP_PARAM_ERROR);
        EXPECT_EQ(ldap_get_errno(ld), -1);
    });
    late.join();
    ldap_ld_free(ld);
}

TEST(ErrorThreads, EachThreadReadsItsOwnError) {
    LDAP *ld = ldap_init("h", 0);
    ASSERT_NE(ld, nullptr);
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0}, done{0};
    std::atomic<bool> may_exit{false};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::string dn = "cn=t" + std::to_string(t);
            for (int i = 0; i < 500; ++i) {
                int code = 0x10 + t;
                ldap_set_lderrno(ld, code, dn.c_str(), "text");
                char *m = nullptr, *e = nullptr;
                if (ldap_get_lderrno(ld, &m, &e) != code || !m || dn != m) mismatches++;
                ldap_memfree(m);
                ldap_memfree(e);
                int opt = 0;
                ldap_get_option(ld, LDAP_OPT_ERROR_NUMBER, &opt);
                if (opt != code) mismatches++;
            }
            // Stay alive so that no later thread can reuse this thread's id.
            done++;
            while (!may_exit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    }
    while (done < kThreads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(mismatches.load(), 0);
    // A thread that never recorded anything sees a clean record.
    std::thread fresh([&] {
        char *m = reinterpret_cast<char *>(1), *e = reinterpret_cast<char *>(1);
        EXPECT_EQ(ldap_get_lderrno(ld, &m, &e), 0);
        EXPECT_EQ(m, nullptr);
        EXPECT_EQ(e, nullptr);
        EXPECT_EQ(ldap_get_exterror(ld), 0);
    });
    fresh.join();
    may_exit = true;
    for (auto &t : threads) t.join();
    ldap_unbind(ld);
}

TEST(GateThreads, ManyThreadsEnterAndLeave) {
    LDAP *ld = ldap_init("h", 0);
    ASSERT_NE(ld, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                int v = i;
                ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &v);
                ldap_get_option(ld, LDAP_OPT_SIZELIMIT, &v);
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(ld->ld_active_ops, 0u);
    EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
}

} // namespace
