// Reading turns: a reader keeping up with a long run of entries pauses
// before it waits, so that what the server sends meanwhile is taken in one
// turn, and a turn takes a bounded run of what is waiting. These tests
// check that a paced stream loses and reorders nothing, when the reader
// must not pause (short results, a second open request, a caller that only
// polls, a slow stream, which backs off), and the bound.
// Pauses are seen in the trace ("paused ... us"), so the trace file is
// named before anything in the process starts the trace library.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "debug/ldapdbg.h"
#include "exchange_test_util.h"
#include "support/trace_file.h"

using namespace extest;
using velorn_test::concat;
using velorn_test::ldap_result_message;
using velorn_test::ScriptedServer;
using velorn_test::search_entry;

namespace {

velorn_test::TraceFile g_trace;

size_t pauses_in(const std::string &t) {
    size_t n = 0;
    for (size_t p = t.find("us for the stream to gather"); p != std::string::npos;
         p = t.find("us for the stream to gather", p + 1))
        ++n;
    return n;
}

std::string dn_of(int i) { return "uid=u" + std::to_string(i) + ",dc=example"; }

// Entries first .. first+count-1 of search msgid, one write.
Bytes entries(int msgid, int first, int count) {
    Bytes out;
    for (int i = first; i < first + count; ++i) {
        Bytes e = search_entry(msgid, dn_of(i), {{"cn", {"value " + std::to_string(i)}}});
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

// Scripts the answer to search 1: count entries in writes of burst
// entries with gap_ms between them, then its result unless told not to.
void script_bursts(ScriptedServer &server, int count, int burst, int gap_ms, bool result = true) {
    for (int first = 0; first < count; first += burst) server.reply(entries(1, first, burst)).stall(gap_ms);
    if (result) server.reply(ldap_result_message(1, 0x65, 0));
}

class Pacing : public ::testing::Test {
protected:
    void SetUp() override {
        write_ldap_debug(LDAP_DEBUG_WAITS);
        start_ = g_trace.size();
    }
    void TearDown() override { write_ldap_debug(0); }
    size_t pauses() const { return pauses_in(g_trace.read_from(start_)); }

    // Starts a one-level search; the scripted server sees it as a request.
    static int search(LDAP *ld) {
        int id = -1;
        EXPECT_EQ(ldap_search_ext(ld, "dc=example", LDAP_SCOPE_ONELEVEL, "(objectClass=*)", nullptr, 0, nullptr,
                                  nullptr, nullptr, 0, &id),
                  LDAP_SUCCESS);
        return id;
    }

    // Reads search id one message at a time until its result (or, with
    // closed, until the connection's end is reported): the entries must
    // be first .. want-1 in order. poll_after: entries read with a 5 s wait
    // before the caller switches to zero time-outs (-1: never).
    static void read_stream(LDAP *ld, int id, int want, int poll_after = -1, bool closed = false, int first = 0) {
        int seen = first;
        for (int guard = 0; guard < 10000000; ++guard) {
            struct timeval five = {5, 0}, zero = {0, 0};
            bool polling = poll_after >= 0 && seen >= poll_after;
            LDAPMessage *m = nullptr;
            int type = ldap_result(ld, id, LDAP_MSG_ONE, polling ? &zero : &five, &m);
            if (type == 0 && polling) continue;
            if (closed && type == -1) {
                EXPECT_EQ(ldap_get_errno(ld), LDAP_SERVER_DOWN);
                EXPECT_EQ(seen, want);
                return;
            }
            ASSERT_GT(type, 0) << "after " << seen << " entries";
            if (type == LDAP_RES_SEARCH_RESULT) {
                ldap_msgfree(m);
                EXPECT_FALSE(closed) << "a result where the close was due";
                EXPECT_EQ(seen, want);
                return;
            }
            ASSERT_EQ(type, LDAP_RES_SEARCH_ENTRY);
            char *dn = ldap_get_dn(ld, m);
            ASSERT_NE(dn, nullptr);
            EXPECT_EQ(std::string(dn), dn_of(seen));
            ldap_memfree(dn);
            ldap_msgfree(m);
            ++seen;
        }
        FAIL() << "no result";
    }

    long start_ = 0;
};

// 600 entries in bursts of 50 with pauses between: every entry arrives,
// in order, and the reader paused on the way.
TEST_F(Pacing, LongStreamIsPacedAndLosesNothing) {
    ScriptedServer server;
    server.expect_request();
    script_bursts(server, 600, 50, 2);
    Session s(server.port());
    ASSERT_NE(s.ld, nullptr);
    int id = search(s.ld);
    ASSERT_EQ(id, 1);
    read_stream(s.ld, id, 600);
    ASSERT_TRUE(server.wait_done()) << server.failure();
#ifdef _WIN32
    EXPECT_EQ(pauses(), 0u);   // no waits shorter than a millisecond here
#else
    EXPECT_GT(pauses(), 0u);
#endif
}

// The server goes away in the middle of a paced stream: every entry that
// came before the close is handed out, then the close is reported.
TEST_F(Pacing, ACloseMidStreamKeepsWhatArrived) {
    ScriptedServer server;
    server.expect_request();
    script_bursts(server, 300, 50, 2, false);
    server.close();
    Session s(server.port());
    ASSERT_NE(s.ld, nullptr);
    read_stream(s.ld, search(s.ld), 300, -1, true);
    ASSERT_TRUE(server.wait_done()) << server.failure();
}

// The reader that holds the turn must not pause when another request on
// the connection waits for its answer, nor for a result shorter than the
// run that starts pacing, nor for a caller that does not wait.
TEST_F(Pacing, NoPauseForShortResultsOtherRequestsOrPolls) {
    {
        ScriptedServer server;
        server.expect_request();
        script_bursts(server, 20, 1, 1);
        Session s(server.port());
        ASSERT_NE(s.ld, nullptr);
        read_stream(s.ld, search(s.ld), 20);
        ASSERT_TRUE(server.wait_done()) << server.failure();
        EXPECT_EQ(pauses(), 0u) << "20 entries";
    }
    {
        // A compare stays open while 300 entries of the search stream in.
        ScriptedServer server;
        server.expect_requests(2);
        script_bursts(server, 300, 50, 2);
        server.reply(ldap_result_message(2, 0x6f, 6));
        Session s(server.port());
        ASSERT_NE(s.ld, nullptr);
        int id = search(s.ld);
        int cmp = -1;
        struct berval v = {1, const_cast<char *>("x")};
        ASSERT_EQ(ldap_compare_ext(s.ld, "uid=u1,dc=example", "cn", &v, nullptr, nullptr, &cmp), LDAP_SUCCESS);
        read_stream(s.ld, id, 300);
        struct timeval five = {5, 0};
        LDAPMessage *m = nullptr;
        EXPECT_EQ(ldap_result(s.ld, cmp, LDAP_MSG_ALL, &five, &m), LDAP_RES_COMPARE);
        ldap_msgfree(m);
        ASSERT_TRUE(server.wait_done()) << server.failure();
        EXPECT_EQ(pauses(), 0u) << "with a compare open";
    }
    {
        // A caller that only polls (zero time-outs) never waits, so its
        // turns never pause either.
        ScriptedServer server;
        server.expect_request();
        script_bursts(server, 400, 50, 2);
        Session s(server.port());
        ASSERT_NE(s.ld, nullptr);
        long mark = g_trace.size();
        read_stream(s.ld, search(s.ld), 400, 0);
        ASSERT_TRUE(server.wait_done()) << server.failure();
        EXPECT_EQ(pauses_in(g_trace.read_from(mark)), 0u) << "polling only";
    }
}

// A stream slower than the pause: each pause brings one entry, so pacing
// rests for longer and longer runs of turns and pauses only a few times.
TEST_F(Pacing, SlowStreamBacksOff) {
#ifdef _WIN32
    GTEST_SKIP() << "no pacing here";
#endif
    ScriptedServer server;
    server.expect_request();
    for (int i = 0; i < 40; ++i) server.reply(entries(1, i, 1));
    for (int i = 40; i < 140; ++i) server.stall(2).reply(entries(1, i, 1));
    server.reply(ldap_result_message(1, 0x65, 0));
    Session s(server.port());
    ASSERT_NE(s.ld, nullptr);
    read_stream(s.ld, search(s.ld), 140);
    ASSERT_TRUE(server.wait_done()) << server.failure();
    size_t n = pauses();
    EXPECT_GE(n, 1u);
    // Rests of 1, 2, 4 ... 64 turns over the 100 slow entries: 7 pauses;
    // a pause now and then may catch two entries and reset the rests.
    EXPECT_LE(n, 20u);
}

// Everything the server sent is already waiting: the first call takes one
// bounded turn of it, not all, and the rest follows in order.
TEST_F(Pacing, ATurnReadsABoundedRun) {
    constexpr int kEntries = 3000;
    ScriptedServer server;
    server.expect_request()
        .flood(kEntries, [](int i) { return entries(1, i, 1); })
        .reply(ldap_result_message(1, 0x65, 0))
        .hold();
    Session s(server.port());
    ASSERT_NE(s.ld, nullptr);
    int id = search(s.ld);
    ASSERT_EQ(id, 1);
    // The whole answer is on its way once the server has written it.
    for (int i = 0; i < 500 && server.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    struct timeval five = {5, 0};
    LDAPMessage *m = nullptr;
    ASSERT_EQ(ldap_result(s.ld, id, LDAP_MSG_ONE, &five, &m), LDAP_RES_SEARCH_ENTRY);
    ldap_msgfree(m);
    {
        LDAP_LOCK_GUARD(g, &s.t->table_lock);
        ASSERT_TRUE(g.ok());
        int held = 0;
        for (LDAPMessage *x = s.t->rows[id].head; x; x = x->lm_next) ++held;
        EXPECT_GE(held, 1);
        EXPECT_LE(held, 256);
        EXPECT_FALSE(s.t->rows[id].flags & LDAP_ROW_FINAL);
    }
    read_stream(s.ld, id, kEntries, -1, false, 1);
}

} // namespace
