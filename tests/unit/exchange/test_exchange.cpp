// Requests and responses over a loopback connection to the scripted
// server: writing, connecting on the first request, routing responses to
// their rows, handing them out one by one or as a chain, time-outs, and
// what a broken or malicious response stream does.
#include <atomic>
#include <chrono>
#include <thread>

#include "common/alloc.h"
#include "exchange_test_util.h"
#include "net/net.h"

using namespace extest;
using velorn_test::concat;
using velorn_test::hex;
using velorn_test::ldap_result_message;
using velorn_test::ScriptedServer;
using velorn_test::search_entry;

namespace {

Bytes element_bytes(BerElement *ber) {
    return Bytes(reinterpret_cast<uint8_t *>(ber->ber_buf), reinterpret_cast<uint8_t *>(ber->ber_ptr));
}

// A loopback port on which nothing listens.
int closed_port() {
    ldap_net::startup();
    int fd = ldap_net::open_socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    ldap_net::close_socket(fd);
    ldap_net::cleanup();
    return ntohs(a.sin_port);
}

bool has_waiter(ldap_msg_table *t, int id) {
    LDAP_LOCK_GUARD(g, &t->table_lock);
    return t->rows[id].owner != pthread_t{};
}

struct ExchangeTest : ::testing::Test {
    ScriptedServer server;
    Session s{server.port()};
    struct timeval five{5, 0};
    void SetUp() override { ASSERT_NE(s.ld, nullptr); }
};

TEST_F(ExchangeTest, FirstRequestConnectsAndResponsesFindTheirRows) {
    server.expect_requests(2)
        .reply(ldap_result_message(2, 0x69, LDAP_ALREADY_EXISTS))
        .reply(ldap_result_message(1, 0x67, LDAP_SUCCESS));
    EXPECT_EQ(s.lc->lc_connected, 0);
    int a = send_request(s, 0x66, "cn=one");
    int b = send_request(s, 0x68, "cn=two");
    ASSERT_EQ(a, 1);
    ASSERT_EQ(b, 2);
    EXPECT_EQ(s.lc->lc_connected, 1);

    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(s.ld, a, LDAP_MSG_ALL, &five, &res), 0x67);
    EXPECT_EQ(res->lm_msgid, a);
    EXPECT_EQ(result_code(res), LDAP_SUCCESS);
    EXPECT_EQ(ldap_msgfree(res), 0x67);
    ASSERT_EQ(ldap_result(s.ld, b, LDAP_MSG_ALL, &five, &res), 0x69);
    EXPECT_EQ(result_code(res), LDAP_ALREADY_EXISTS);
    ldap_msgfree(res);

    ASSERT_TRUE(server.wait_done()) << server.failure();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    BerElement *want = request_element(s.ld, 1, 0x66, "cn=one");
    EXPECT_EQ(reqs[0].octets, element_bytes(want));
    fber_free(want);
    EXPECT_EQ(reqs[1].msgid, 2);
    EXPECT_EQ(reqs[1].op_tag, 0x68);
    EXPECT_EQ(server.connections_accepted(), 1);
    EXPECT_EQ(s.t->free_rows, static_cast<int>(s.t->row_count)) << "finished rows were given back";
}

TEST_F(ExchangeTest, MsgOneHandsOutEachResponseAlone) {
    server.expect_request().reply(
        concat({search_entry(1, "cn=a"), search_entry(1, "cn=b"), ldap_result_message(1, 0x65, 0)}));
    int id = send_request(s);
    ASSERT_EQ(id, 1);
    std::vector<LDAPMessage *> got;
    for (int want : {0x64, 0x64, 0x65}) {
        LDAPMessage *m = nullptr;
        ASSERT_EQ(ldap_result(s.ld, id, LDAP_MSG_ONE, &five, &m), want);
        EXPECT_TRUE(m->lm_flags & LDAP_MSG_FLAG_ALONE);
        EXPECT_EQ(ldap_count_messages(s.ld, m), 1);
        got.push_back(m);
    }
    EXPECT_NE(got[0], got[1]);
    // Everything was handed out: nothing is left to wait for.
    LDAPMessage *m = nullptr;
    EXPECT_EQ(ldap_result(s.ld, id, LDAP_MSG_ONE, &five, &m), -1);
    EXPECT_EQ(ldap_get_errno(s.ld), LDAP_LOCAL_ERROR);
    int free_before = s.t->free_rows;
    for (LDAPMessage *x : got) ldap_msgfree(x);
    EXPECT_EQ(s.t->free_rows, free_before + 1);
}

// An entry taken alone stays the caller's: the chain a later LDAP_MSG_ALL
// hands out starts after it, so releasing both releases each once.
TEST_F(ExchangeTest, MsgAllAfterMsgOneLeavesOutWhatWasHandedOutAlone) {
    server.expect_request().reply(
        concat({search_entry(1, "cn=a"), search_entry(1, "cn=b"), ldap_result_message(1, 0x65, 0)}));
    int id = send_request(s);
    LDAPMessage *alone = nullptr, *chain = nullptr;
    ASSERT_EQ(ldap_result(s.ld, id, LDAP_MSG_ONE, &five, &alone), 0x64);
    ASSERT_EQ(ldap_result(s.ld, id, LDAP_MSG_ALL, &five, &chain), 0x65);
    EXPECT_NE(chain, alone);
    EXPECT_EQ(ldap_count_messages(s.ld, chain), 2);
    char *dn = ldap_get_dn(s.ld, chain);
    EXPECT_STREQ(dn, "cn=b");
    ldap_memfree(dn);
    ldap_msgfree(alone);
    ldap_msgfree(chain);
}

TEST_F(ExchangeTest, MsgAllHandsOutTheWholeChainEndingInTheResult) {
    server.expect_request().reply(
        concat({search_entry(1, "cn=a"), search_entry(1, "cn=b"), ldap_result_message(1, 0x65, 0)}));
    int id = send_request(s);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(s.ld, id, LDAP_MSG_ALL, &five, &res), 0x65);
    EXPECT_EQ(chain_length(res), 3);
    EXPECT_EQ(ldap_count_entries(s.ld, res), 2);
    EXPECT_EQ(res->lm_msgtype, 0x64);
    EXPECT_EQ(res->lm_next->lm_next->lm_msgtype, 0x65);
    ldap_msgfree(res);
}

TEST_F(ExchangeTest, TimedOutChainIsHandedOutWholeByTheNextCall) {
    server.expect_request()
        .reply(concat({search_entry(1, "cn=a"), search_entry(1, "cn=b")}))
        .stall(600)
        .reply(ldap_result_message(1, 0x65, 0));
    int id = send_request(s);
    struct timeval short_wait {0, 250000};
    LDAPMessage *res = reinterpret_cast<LDAPMessage *>(&short_wait);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ldap_result(s.ld, id, LDAP_MSG_ALL, &short_wait, &res), 0);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(ldap_get_errno(s.ld), LDAP_TIMEOUT);
    EXPECT_GE(waited, std::chrono::milliseconds(240));
    EXPECT_LT(waited, std::chrono::milliseconds(550));
    ASSERT_EQ(ldap_result(s.ld, id, LDAP_MSG_ALL, &five, &res), 0x65);
    ASSERT_EQ(chain_length(res), 3);
    EXPECT_EQ(ldap_count_entries(s.ld, res), 2);
    ldap_msgfree(res);
}

TEST_F(ExchangeTest, ZeroTimeoutPollsOnceAndRecordsTimeout) {
    server.expect_request().hold();
    int id = send_request(s);
    struct timeval zero {0, 0};
    LDAPMessage *res = nullptr;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ldap_result(s.ld, id, LDAP_MSG_ONE, &zero, &res), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(ldap_get_errno(s.ld), LDAP_TIMEOUT);
    EXPECT_EQ(ldap_result(s.ld, id, LDAP_MSG_ALL, &zero, &res), 0);
    EXPECT_EQ(s.lc->lc_closed, 0);
}

// A caller that polls with a zero time-out gets what has already arrived:
// the poll reads the socket once before it gives up.
TEST_F(ExchangeTest, ZeroTimeoutHandsOutWhatHasArrived) {
    server.expect_request().reply(concat({search_entry(1, "cn=a"), ldap_result_message(1, 0x65, 0)})).hold();
    int id = send_request(s);
    struct timeval zero {0, 0};
    LDAPMessage *res = nullptr;
    int rc = 0;
    for (int i = 0; i < 200 && rc == 0; ++i) {
        rc = ldap_result(s.ld, id, LDAP_MSG_ALL, &zero, &res);
        if (rc == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(rc, 0x65);
    EXPECT_EQ(chain_length(res), 2);
    ldap_msgfree(res);
}

TEST_F(ExchangeTest, ResponseSplitIntoSingleOctetsArrivesWhole) {
    server.expect_request().reply_split(
        concat({search_entry(1, "cn=a", {{"cn", {"a"}}}), ldap_result_message(1, 0x65, 0)}), 1);
    int id = send_request(s);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(s.ld, id, LDAP_MSG_ALL, &five, &res), 0x65);
    ASSERT_EQ(chain_length(res), 2);
    char *dn = ldap_get_dn(s.ld, res);
    EXPECT_STREQ(dn, "cn=a");
    ldap_memfree(dn);
    ldap_msgfree(res);
}

// Responses that have no row are dropped and the stream goes on; responses
// that break the framing end the connection.
TEST(ExchangeStream, StrayAndMalformedResponses) {
    struct Case {
        const char *name;
        Bytes junk;
        bool stream_survives;
        int err = LDAP_SERVER_DOWN;   // when it does not
    } cases[] = {
        {"unknown id", ldap_result_message(7, 0x65, 0), true},
        {"id equal to the row count", ldap_result_message(256, 0x65, 0), true},
        {"id far beyond the table", ldap_result_message(70000, 0x65, 0), true},
        {"negative id", ldap_result_message(-3, 0x65, 0), true},
        {"unsolicited notice", ldap_result_message(0, 0x78, 0), true},
        {"not an LDAPMessage", hex("04 03 61 62 63"), true},
        {"no message id", hex("30 03 04 01 00"), true},
        {"id but no operation", hex("30 03 02 01 01"), true},
        {"length of five octets", hex("30 85 00 00 00 00 05"), false},
        {"length beyond the limit", hex("30 84 7f ff ff ff"), false, LDAP_NO_MEMORY},
        {"multi-octet tag", hex("3f 01 00"), false},
        {"zero length", hex("30 00"), false},
        {"truncated then closed", hex("30 0c 02 01 01 61 07"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        Session s(server.port());
        server.expect_request().reply(c.junk);
        if (c.stream_survives) server.reply(ldap_result_message(1, 0x67, 0)).hold();
        else server.close();
        int id = send_request(s, 0x66);
        ASSERT_EQ(id, 1);
        struct timeval tv {5, 0};
        LDAPMessage *res = nullptr;
        int rc = ldap_result(s.ld, id, LDAP_MSG_ALL, &tv, &res);
        if (c.stream_survives) {
            ASSERT_EQ(rc, 0x67);
            EXPECT_EQ(res->lm_msgid, 1);
            EXPECT_EQ(chain_length(res), 1);
            ldap_msgfree(res);
            EXPECT_EQ(s.lc->lc_closed, 0);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(res, nullptr);
            EXPECT_EQ(ldap_get_errno(s.ld), c.err);
            EXPECT_EQ(s.lc->lc_closed, 1);
            // The connection stays closed for later requests.
            EXPECT_EQ(send_request(s, 0x66), -LDAP_SERVER_DOWN);
        }
    }
}

TEST_F(ExchangeTest, ConnectionClosedMidMessageFailsEveryWaiter) {
    Bytes done = ldap_result_message(1, 0x65, 0);
    server.expect_requests(3).reply(Bytes(done.begin(), done.begin() + 5)).stall(200).close();
    int ids[3];
    for (int &id : ids) id = send_request(s);
    std::atomic<int> rcs[3];
    std::atomic<int> errs[3];
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&, i] {
            LDAPMessage *res = nullptr;
            // One waits without limit, the others with a generous limit.
            struct timeval tv {10, 0};
            rcs[i] = ldap_result(s.ld, ids[i], i == 0 ? LDAP_MSG_ALL : LDAP_MSG_ONE, i == 0 ? nullptr : &tv, &res);
            errs[i] = ldap_get_errno(s.ld);
        });
    for (auto &t : threads) t.join();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rcs[i].load(), -1) << "waiter " << i;
        EXPECT_EQ(errs[i].load(), LDAP_SERVER_DOWN) << "waiter " << i;
    }
}

TEST_F(ExchangeTest, ASecondWaiterOnTheSameIdIsRefused) {
    server.expect_request().stall(300).reply(ldap_result_message(1, 0x67, 0)).hold();
    int id = send_request(s, 0x66);
    std::atomic<int> first_rc{-100};
    std::thread first([&] {
        LDAPMessage *res = nullptr;
        first_rc = ldap_result(s.ld, id, LDAP_MSG_ALL, nullptr, &res);
        if (res) ldap_msgfree(res);
    });
    // Until the first waiter owns the row, a second one could still win.
    for (int i = 0; i < 200 && !has_waiter(s.t, id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(has_waiter(s.t, id));
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_result(s.ld, id, LDAP_MSG_ONE, &five, &res), -1);
    EXPECT_EQ(ldap_get_errno(s.ld), LDAP_LOCAL_ERROR);
    first.join();
    EXPECT_EQ(first_rc.load(), 0x67);
}

// Every allocation of a request and its wait fails in turn: each run
// either works or ends cleanly, and nothing leaks.
TEST(ExchangeAlloc, EachFailedAllocationEndsCleanly) {
    int worked = 0;
    for (long n = 1; n <= 40; ++n) {
        SCOPED_TRACE(n);
        ScriptedServer server;
        Session s(server.port());
        server.expect_request().reply(concat({search_entry(1, "cn=a"), ldap_result_message(1, 0x65, 0)})).hold();
        ldap_int_alloc_fail_after(n);
        int id = send_request(s);
        int rc = -1;
        LDAPMessage *res = nullptr;
        if (id > 0) {
            struct timeval tv {2, 0};
            rc = ldap_result(s.ld, id, LDAP_MSG_ALL, &tv, &res);
        }
        ldap_int_alloc_fail_after(0);
        if (rc == 0x65) {
            ++worked;
            EXPECT_EQ(chain_length(res), 2);
            ldap_msgfree(res);
        } else {
            EXPECT_EQ(res, nullptr);
            EXPECT_TRUE(rc == -1 || rc == 0) << rc;
        }
    }
    EXPECT_GT(worked, 0) << "allocation failures were injected past the whole sequence";
}

TEST(ExchangeConnect, FailedConnectFailsThisAndEveryLaterRequest) {
    Session s(closed_port());
    int rc = 0;
    EXPECT_EQ(send_request(s, 0x63, "x", nullptr, &rc), -LDAP_SERVER_DOWN);
    EXPECT_EQ(rc, LDAP_SERVER_DOWN);
    EXPECT_EQ(ldap_get_errno(s.ld), LDAP_SERVER_DOWN);
    EXPECT_EQ(s.lc->lc_closed, 1);
    EXPECT_EQ(s.lc->lc_connected, 0);
    EXPECT_EQ(send_request(s, 0x63, "x"), -LDAP_SERVER_DOWN);
    EXPECT_EQ(s.t->free_rows, static_cast<int>(s.t->row_count)) << "failed sends gave their ids back";
}

// Far more than the socket buffers hold while the server does not read:
// the write goes through many would-block rounds. A zero time value from
// a polling search must not turn a full buffer into a closed connection.
TEST(ExchangeWrite, LargeRequestIsWrittenAcrossWouldBlock) {
    struct timeval zero {0, 0};
    struct timeval *timeouts[] = {nullptr, &zero};
    for (struct timeval *tv : timeouts) {
        SCOPED_TRACE(tv ? "zero timeout" : "no timeout");
        ScriptedServer server;
        Session s(server.port());
        server.stall(400).expect_request().reply(ldap_result_message(1, 0x67, 0));
        std::string payload(16 * 1024 * 1024, 'x');
        for (size_t i = 0; i < payload.size(); i += 4096) payload[i] = static_cast<char>('a' + (i / 4096) % 26);
        int rc = -1;
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(send_request(s, 0x66, payload, tv, &rc), 1);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300)) << "never blocked";
        struct timeval five {5, 0};
        LDAPMessage *res = nullptr;
        ASSERT_EQ(ldap_result(s.ld, 1, LDAP_MSG_ALL, &five, &res), 0x67);
        ldap_msgfree(res);
        ASSERT_TRUE(server.wait_done()) << server.failure();
        auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 1u);
        BerElement *want = request_element(s.ld, 1, 0x66, payload);
        EXPECT_TRUE(reqs[0].octets == element_bytes(want)) << "request octets differ";
        fber_free(want);
    }
}

} // namespace

// ---- abandon -------------------------------------------------------------------

TEST_F(ExchangeTest, AbandonRefusesIdsWithoutAnOutstandingRequest) {
    for (int id : {0, -1}) {
        EXPECT_EQ(ldap_abandon(s.ld, id), -1);
        EXPECT_EQ(ldap_get_errno(s.ld), LDAP_PARAM_ERROR);
        EXPECT_EQ(ldap_abandon_ext(s.ld, id, nullptr, nullptr), LDAP_PARAM_ERROR);
    }
    EXPECT_EQ(ldap_abandon_ext(s.ld, 7, nullptr, nullptr), LDAP_PARAM_ERROR);      // never used
    EXPECT_EQ(ldap_abandon_ext(s.ld, 70000, nullptr, nullptr), LDAP_PARAM_ERROR);  // beyond the table
}

// A search in progress: one AbandonRequest under a new id, the entry not
// yet read is discarded, later responses are dropped, the id cannot be
// waited on, and a second abandon is refused.
TEST_F(ExchangeTest, AbandonStopsASearchInProgress) {
    std::atomic<bool> abandoned{false};
    server.expect_request()
        .reply(search_entry(1, "cn=a"))
        .then([&](ScriptedServer::Conn &) {
            for (int i = 0; i < 500 && !abandoned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return true;
        })
        .expect_request()
        .reply(concat({search_entry(1, "cn=late"), ldap_result_message(1, 0x65, 0)}))
        .hold();
    int id = send_request(s);
    // Wait until the entry is in the row, without taking it.
    for (int i = 0; i < 500; ++i) {
        {
            LDAP_LOCK_GUARD(g, &s.t->table_lock);
            flush_queue(s.t);
            if (s.t->rows[id].pending) break;
        }
        LDAPMessage *res = nullptr;
        struct timeval zero {0, 0};
        ASSERT_EQ(ldap_result(s.ld, 0, LDAP_MSG_ONE, &zero, &res), 0);  // a read turn for the socket
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(ldap_abandon(s.ld, id), 0);
    abandoned = true;
    EXPECT_EQ(ldap_abandon_ext(s.ld, id, nullptr, nullptr), LDAP_PARAM_ERROR);
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_result(s.ld, id, LDAP_MSG_ONE, &five, &res), -1);
    EXPECT_EQ(ldap_get_errno(s.ld), LDAP_PARAM_ERROR);
    for (int i = 0; i < 200 && server.requests().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].octets, hex("30 84 00 00 00 06 02 01 02 50 01 01"));
    // The late final response gives the id back: the next request gets it
    // again once the ids wrap, and nothing of the old search reaches it.
    struct timeval zero {0, 0};
    for (int i = 0; i < 200; ++i) {
        ldap_result(s.ld, 0, LDAP_MSG_ONE, &zero, &res);
        LDAP_LOCK_GUARD(g, &s.t->table_lock);
        if (!(s.t->rows[id].flags & LDAP_ROW_IN_USE)) break;
        g.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    LDAP_LOCK_GUARD(g, &s.t->table_lock);
    EXPECT_FALSE(s.t->rows[id].flags & LDAP_ROW_IN_USE);
}

// The final response came but was not read: it is discarded, nothing is
// sent, and the row goes back.
TEST_F(ExchangeTest, AbandonAfterTheFinalResponseDiscardsItWithoutSending) {
    server.expect_request().reply(ldap_result_message(1, 0x67, 0)).hold();
    int id = send_request(s, 0x66);
    for (int i = 0; i < 500; ++i) {
        LDAPMessage *res = nullptr;
        struct timeval zero {0, 0};
        ldap_result(s.ld, 0, LDAP_MSG_ONE, &zero, &res);
        LDAP_LOCK_GUARD(g, &s.t->table_lock);
        if (s.t->rows[id].flags & LDAP_ROW_FINAL) break;
        g.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(ldap_abandon_ext(s.ld, id, nullptr, nullptr), LDAP_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server.requests().size(), 1u);
    LDAP_LOCK_GUARD(g, &s.t->table_lock);
    EXPECT_FALSE(s.t->rows[id].flags & LDAP_ROW_IN_USE);
}

// A thread waiting without a time-out on the id is told at once.
TEST_F(ExchangeTest, AbandonWakesTheThreadWaitingOnTheId) {
    server.expect_request().hold();
    int id = send_request(s);
    std::atomic<int> rc{-100};
    std::atomic<long long> waited_ms{0};
    std::thread waiter([&] {
        LDAPMessage *res = nullptr;
        auto t0 = std::chrono::steady_clock::now();
        rc = ldap_result(s.ld, id, LDAP_MSG_ALL, nullptr, &res);
        waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                        .count();
    });
    for (int i = 0; i < 200 && !has_waiter(s.t, id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ldap_abandon(s.ld, id), 0);
    // Should the wake be lost, a second one after 3 s ends the wait and
    // the test fails on the time instead of hanging.
    std::thread guard([&] {
        for (int i = 0; i < 300 && rc == -100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (rc == -100) ldap_msg_table_wake_all(s.t);
    });
    guard.join();
    waiter.join();
    EXPECT_EQ(rc.load(), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_GE(waited_ms.load(), 40);
}

// Servers need not answer an abandoned request at all: ids so held are
// taken back before a new request would wait for one.
TEST_F(ExchangeTest, AbandonedRowsWithoutAFinalResponseAreTakenBack) {
    server.expect_request().hold();
    for (int i = 0; i < 70000; ++i) {
        int id = send_request(s, 0x66);
        ASSERT_GT(id, 0) << "request " << i;
        ASSERT_EQ(ldap_abandon_ext(s.ld, id, nullptr, nullptr), LDAP_SUCCESS) << "request " << i;
    }
    LDAP_LOCK_GUARD(g, &s.t->table_lock);
    EXPECT_LE(s.t->row_count, LDAP_MAX_MSGID + 1u);
}
