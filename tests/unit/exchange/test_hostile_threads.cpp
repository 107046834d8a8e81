// Many threads on one handle against hostile servers: a server that answers
// some requests and closes at once, a late response racing a caller that
// walks its chain, idle waiters that must not burn the processor, and an
// unbind that must wake a waiter without a time-out.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ldap.h"
#include "support/scripted_server.h"

using velorn_test::Bounded;
using velorn_test::Bytes;
using velorn_test::concat;
using velorn_test::ldap_result_message;
using velorn_test::Request;
using velorn_test::run_bounded;
using velorn_test::ScriptedServer;
using velorn_test::search_entry;

namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t0) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

int search(LDAP *ld) {
    int id = -1;
    int rc = ldap_search_ext(ld, "dc=example", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, nullptr, nullptr,
                             nullptr, 0, &id);
    return rc == LDAP_SUCCESS ? id : -1;
}

int compare(LDAP *ld) {
    int id = -1;
    struct berval bv = {1, const_cast<char *>("x")};
    int rc = ldap_compare_ext(ld, "cn=x", "cn", &bv, nullptr, nullptr, &id);
    return rc == LDAP_SUCCESS ? id : -1;
}

// Which requests of a round the server answers before it closes.
bool answered(int msgid, int round) { return (msgid * 7 + round) % 3 != 0; }

Bytes answer_for(const Request &r, int round) {
    if (!answered(r.msgid, round)) return {};
    std::string text = "for " + std::to_string(r.msgid);
    if (r.op_tag == 0x63)
        return concat({search_entry(r.msgid, "cn=" + std::to_string(r.msgid)),
                       ldap_result_message(r.msgid, 0x65, 0, "", text)});
    return ldap_result_message(r.msgid, 0x6f, r.msgid % 2 ? LDAP_COMPARE_TRUE : LDAP_COMPARE_FALSE, "", text);
}

// What one waiting thread saw, checked against what the server sent for
// its id; empty when it is right.
std::string check_waiter(LDAP *ld, bool is_search, int id, int round, int rc, int err, LDAPMessage *res) {
    std::string who = (is_search ? "search " : "compare ") + std::to_string(id);
    if (!answered(id, round)) {
        if (rc != -1 || err != LDAP_SERVER_DOWN)
            return who + " (unanswered): rc " + std::to_string(rc) + " err " + std::to_string(err);
        return "";
    }
    int want_type = is_search ? 0x65 : 0x6f;
    if (rc != want_type || !res)
        return who + " (answered): rc " + std::to_string(rc) + " err " + std::to_string(err);
    int n = 0;
    for (LDAPMessage *m = ldap_first_message(ld, res); m; m = ldap_next_message(ld, m), ++n)
        if (ldap_msgid(m) != id) return who + ": holds a message of id " + std::to_string(ldap_msgid(m));
    if (n != (is_search ? 2 : 1)) return who + ": " + std::to_string(n) + " messages";
    LDAPMessage *last = res;
    while (ldap_next_message(ld, last)) last = ldap_next_message(ld, last);
    int code = -1;
    char *text = nullptr;
    ldap_parse_result(ld, last, &code, nullptr, &text, nullptr, nullptr, 0);
    std::string t = text ? text : "";
    ldap_memfree(text);
    int want_code = is_search ? 0 : (id % 2 ? LDAP_COMPARE_TRUE : LDAP_COMPARE_FALSE);
    if (code != want_code || t != "for " + std::to_string(id))
        return who + ": code " + std::to_string(code) + " text '" + t + "'";
    if (is_search) {
        char *dn = ldap_get_dn(ld, ldap_first_entry(ld, res));
        std::string d = dn ? dn : "";
        ldap_memfree(dn);
        if (d != "cn=" + std::to_string(id)) return who + ": entry " + d;
    }
    return "";
}

// The server reads one request from every thread, answers a subset in
// one write and closes: what arrived before the close reaches its own
// waiter, and only the others fail.
TEST(HostileThreads, ResponsesThatArrivedBeforeTheCloseAreDelivered) {
    constexpr int kRounds = 4;
    for (int threads : {16, 32}) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(std::to_string(threads) + " threads, round " + std::to_string(round));
            ScriptedServer server;
            server.answer_then_close(threads, [round](const Request &r) { return answer_for(r, round); });
            LDAP *ld = ldap_init("127.0.0.1", server.port());
            ASSERT_NE(ld, nullptr);
            ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
            std::vector<std::string> problems(static_cast<size_t>(threads));
            std::vector<std::thread> pool;
            for (int t = 0; t < threads; ++t)
                pool.emplace_back([&, t] {
                    bool is_search = t % 2;
                    int id = is_search ? search(ld) : compare(ld);
                    if (id <= 0) {
                        problems[static_cast<size_t>(t)] = "send failed: " + std::to_string(ldap_get_errno(ld));
                        return;
                    }
                    struct timeval tv {10, 0};
                    LDAPMessage *res = nullptr;
                    int rc = ldap_result(ld, id, LDAP_MSG_ALL, &tv, &res);
                    int err = ldap_get_errno(ld);
                    problems[static_cast<size_t>(t)] = check_waiter(ld, is_search, id, round, rc, err, res);
                    if (res) ldap_msgfree(res);
                });
            for (auto &th : pool) th.join();
            int wrong = 0;
            std::string first_few;
            for (const std::string &p : problems)
                if (!p.empty() && ++wrong <= 3) first_few += "\n  " + p;
            EXPECT_EQ(wrong, 0) << "of " << threads << " waiters, for example:" << first_few;
            EXPECT_TRUE(server.wait_done()) << server.failure();
            ldap_unbind(ld);
        }
    }
}

// A late response for a finished request must not reach the chain its
// caller holds, while another thread walks that chain.
TEST(HostileThreads, LateResponsesDoNotRaceACallerWalkingItsChain) {
    constexpr int kLater = 40;
    ScriptedServer server;
    server.expect_request().reply(concat({search_entry(1, "cn=a"), ldap_result_message(1, 0x65, 0)}));
    for (int i = 0; i < kLater; ++i) {
        int id = i + 2;
        server.expect_request().reply(concat({search_entry(1, "cn=late"), ldap_result_message(1, 0x65, 0),
                                              ldap_result_message(id, 0x65, 0)}));
    }
    server.hold();
    LDAP *ld = ldap_init("127.0.0.1", server.port());
    ASSERT_NE(ld, nullptr);
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    struct timeval five {5, 0};
    LDAPMessage *first = nullptr;
    ASSERT_EQ(ldap_result(ld, search(ld), LDAP_MSG_ALL, &five, &first), 0x65);
    std::atomic<bool> stop{false};
    std::atomic<int> max_seen{0};
    std::atomic<int> walks{0};
    std::thread walker([&] {
        while (!stop.load()) {
            int n = 0;
            for (LDAPMessage *m = ldap_first_message(ld, first); m && n < 1000; m = ldap_next_message(ld, m)) ++n;
            if (n > max_seen.load()) max_seen.store(n);
            ++walks;
        }
    });
    // The walk runs while the later responses arrive, not only after.
    for (int i = 0; i < 2000 && walks.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < kLater; ++i) {
        LDAPMessage *res = nullptr;
        int id = search(ld);
        EXPECT_EQ(ldap_result(ld, id, LDAP_MSG_ALL, &five, &res), 0x65) << "search " << id;
        if (res) ldap_msgfree(res);
    }
    stop.store(true);
    walker.join();
    EXPECT_EQ(max_seen.load(), 2) << "the held chain grew";
    EXPECT_EQ(ldap_count_messages(ld, first), 2);
    ldap_msgfree(first);
    ldap_unbind(ld);
}

// 1% of one core over the 2 s wait. ThreadSanitizer makes every lock and
// system call many times dearer, so there the bar is 5%.
#if defined(__SANITIZE_THREAD__)
constexpr double kIdleLimitMs = 100.0;
#else
constexpr double kIdleLimitMs = 20.0;
#endif

// Processor time of the calling thread: the waits themselves, without the
// cost of starting threads (large under the sanitizers) or of the server.
double cpu_ms() {
    struct rusage u {};
    getrusage(RUSAGE_THREAD, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

TEST(HostileThreads, IdleWaitersCostNoProcessorTime) {
    constexpr int kWaiters = 16;
    ScriptedServer server;
    server.accept().hold();
    LDAP *ld = ldap_init("127.0.0.1", server.port());
    ASSERT_NE(ld, nullptr);
    int ids[kWaiters];
    for (int &id : ids) {
        id = search(ld);
        ASSERT_GT(id, 0);
    }
    std::atomic<int> timed_out{0};
    std::atomic<long> shortest{1000000};
    std::atomic<long long> used_us{0};
    auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int id : ids)
        pool.emplace_back([&, id] {
            struct timeval tv {2, 0};
            LDAPMessage *res = nullptr;
            auto w0 = Clock::now();
            double before = cpu_ms();
            int rc = ldap_result(ld, id, LDAP_MSG_ALL, &tv, &res);
            used_us += static_cast<long long>((cpu_ms() - before) * 1e3);
            long waited = ms_since(w0);
            if (rc == 0 && ldap_get_errno(ld) == LDAP_TIMEOUT) ++timed_out;
            if (waited < shortest.load()) shortest.store(waited);
            if (res) ldap_msgfree(res);
        });
    for (auto &th : pool) th.join();
    double used = used_us.load() / 1e3;
    long wall = ms_since(t0);
    EXPECT_EQ(timed_out.load(), kWaiters);
    EXPECT_GE(shortest.load(), 1990) << "a waiter gave up early";
    EXPECT_LT(used, kIdleLimitMs) << kWaiters << " idle waiters used " << used << " ms of processor time in " << wall
                          << " ms";
    ldap_unbind(ld);
}

// Without a time-out anywhere, only the unbind can end the wait; it must
// do so at once. A child process with a watchdog keeps a hang from
// stalling the run.
TEST(HostileThreads, UnbindWakesAWaiterWithoutTimeout) {
    struct Out {
        int sent;
        int early;           // the waiter returned before the unbind
        int unbind_returned;
        long unbind_ms;
        int waiter_returned;
        int waiter_rc;
    };
    Bounded<Out> r = run_bounded<Out>(4000, [](Out &o) {
        ScriptedServer server;
        server.accept().hold();
        LDAP *ld = ldap_init("127.0.0.1", server.port());
        int id = ld ? search(ld) : -1;
        if (id <= 0) return;
        o.sent = 1;
        std::thread waiter([&o, ld, id] {
            LDAPMessage *res = nullptr;
            int rc = ldap_result(ld, id, LDAP_MSG_ALL, nullptr, &res);
            // The handle may be gone: only the return value is looked at.
            if (res) ldap_msgfree(res);
            __atomic_store_n(&o.waiter_rc, rc, __ATOMIC_SEQ_CST);
            __atomic_store_n(&o.waiter_returned, 1, __ATOMIC_SEQ_CST);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        o.early = __atomic_load_n(&o.waiter_returned, __ATOMIC_SEQ_CST);
        auto t0 = Clock::now();
        ldap_unbind(ld);
        o.unbind_ms = ms_since(t0);
        o.unbind_returned = 1;
        while (!__atomic_load_n(&o.waiter_returned, __ATOMIC_SEQ_CST) && ms_since(t0) < 1000)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (__atomic_load_n(&o.waiter_returned, __ATOMIC_SEQ_CST)) waiter.join();
        else waiter.detach();
    });
    ASSERT_TRUE(r.out.sent);
    EXPECT_FALSE(r.out.early) << "the waiter returned before the unbind";
    EXPECT_TRUE(r.out.unbind_returned) << "ldap_unbind still running after " << r.elapsed_ms << " ms";
    if (r.out.unbind_returned) {
        EXPECT_LE(r.out.unbind_ms, 200);
    }
    EXPECT_TRUE(r.out.waiter_returned) << "the waiter never returned";
    if (r.out.waiter_returned) {
        EXPECT_EQ(r.out.waiter_rc, -1);
    }
    EXPECT_TRUE(r.finished) << "the child did not end cleanly";
}

} // namespace
