// The public interface against hostile servers on loopback: responses that
// drip one octet at a time, connects that never complete, servers that
// accept and never answer, late and mistyped responses, floods of
// unsolicited messages, a Notice of Disconnection on an open connection,
// and element headers announcing more than the session accepts. Calls that
// could wait without limit run in a child process with a watchdog.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ldap.h"
#include "support/scripted_server.h"
#include "support/sockets.h"

using velorn_test::announced_header;
using velorn_test::ber_str;
using velorn_test::Bounded;
using velorn_test::Bytes;
using velorn_test::concat;
using velorn_test::extended_response;
using velorn_test::FullBacklogListener;
using velorn_test::hex;
using velorn_test::intermediate_response;
using velorn_test::ldap_message;
using velorn_test::ldap_result_message;
using velorn_test::notice_of_disconnection;
using velorn_test::Request;
using velorn_test::run_bounded;
using velorn_test::ScriptedServer;
using velorn_test::search_entry;

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the wall clock can't bend a measurement. The cast cuts off
// the fraction: 299.9 ms reads as 299, which matters to the lower bounds the tests check.
long ms_since(Clock::time_point t0) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// Owns one LDAP handle and unbinds it at the end of the scope, also when an ASSERT leaves the test
// early. Copying is deleted because two copies would unbind the same handle twice. ld is null when
// ldap_init failed.
struct Handle {
    LDAP *ld;
    explicit Handle(int port, bool referrals = true) : ld(ldap_init("127.0.0.1", port)) {
        // Turned off by tests that want a search reference to stay a plain message instead of
        // something the library may follow.
        if (ld && !referrals) ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    }
    ~Handle() {
        if (ld) ldap_unbind(ld);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
};

// Sends an asynchronous search and returns its message id, or -1 when it could not be sent. On a
// fresh handle the first id is 1, which is why the scripted replies can be addressed to 1 in
// advance.
int search(LDAP *ld) {
    int id = -1;
    int rc = ldap_search_ext(ld, "dc=example", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, nullptr, nullptr,
                             nullptr, 0, &id);
    return rc == LDAP_SUCCESS ? id : -1;
}

// Copies the handle's error text into a string and frees the library's copy. A failed lookup and a
// missing text both give an empty string, so callers can search the result without a null check.
std::string error_string(LDAP *ld) {
    char *text = nullptr;
    if (ldap_get_option(ld, LDAP_OPT_ERROR_STRING, &text) != LDAP_SUCCESS || !text) return "";
    std::string s(text);
    ldap_memfree(text);
    return s;
}

// The text of an LDAPResult-bearing message, "" when it has none.
std::string result_text(LDAP *ld, LDAPMessage *m, int *code = nullptr) {
    int c = -1;
    char *text = nullptr;
    // The result stands at the end of a chain, behind entries or intermediate responses, so the
    // walk goes to the last message before parsing.
    LDAPMessage *last = m;
    while (ldap_next_message(ld, last)) last = ldap_next_message(ld, last);
    // The last argument 0 leaves the message with the caller, who still has to free the chain. A
    // parse failure returns "?" so that it differs from an empty text, and *code then keeps its
    // old value.
    if (ldap_parse_result(ld, last, &c, nullptr, &text, nullptr, nullptr, 0) != LDAP_SUCCESS) return "?";
    if (code) *code = c;
    std::string s = text ? text : "";
    ldap_memfree(text);
    return s;
}

// Lists the message types in chain order, so one comparison with an expected vector checks number,
// kind and order together.
std::vector<int> chain_types(LDAP *ld, LDAPMessage *chain) {
    std::vector<int> out;
    for (LDAPMessage *m = ldap_first_message(ld, chain); m; m = ldap_next_message(ld, m)) out.push_back(ldap_msgtype(m));
    return out;
}

// A SearchResultDone of about `octets` octets, its text padding it out.
Bytes long_done(int id, size_t octets) {
    // The 16 stands in for the headers and fixed fields: 3000 asks for a text of 2984 characters,
    // 30 for one of 14. Length fields grow with the content, so the total is near the wanted size,
    // not equal to it. Sizes up to 16 give an empty text.
    return ldap_result_message(id, 0x65, 0, "", std::string(octets > 16 ? octets - 16 : 0, 'x'));
}

// A SearchResultEntry whose LDAPMessage announces exactly `announced`
// octets of contents.
Bytes entry_announcing(int id, size_t announced) {
    // The size of the nested headers depends on the lengths they hold, so the padding is found by
    // trial: start at the full announced size and shrink until the encoded entry fits exactly.
    for (size_t pad = announced; pad > 0; --pad) {
        Bytes e = search_entry(id, "cn=big", {{"description", {std::string(pad, 'v')}}});
        Bytes head = announced_header(0x30, announced);
        // The size is compared first, which also ensures that e is at least as long as head before
        // std::equal reads from it.
        if (e.size() == head.size() + announced && std::equal(head.begin(), head.end(), e.begin())) return e;
    }
    // No padding gave the exact size. The empty result would fail the size check in the builders
    // test.
    return {};
}

/* ---- the fixture itself ----------------------------------------------------- */

// A plain client: connects, writes, reads everything until the peer closes
// or limit_ms pass.
struct RawClient {
    // Stays -1 when the connect failed; write then returns false and read_all returns at once with
    // nothing read.
    int fd = -1;
    explicit RawClient(int port) {
        fd = ldap_net::open_socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = velorn_test::loopback4(port);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ldap_net::close_socket(fd);
            fd = -1;
        }
    }
    ~RawClient() { ldap_net::close_socket(fd); }
    // Counts a partial send as a failure instead of sending the rest, which suits the few small
    // messages the fixture tests write.
    bool write(const Bytes &b) {
        return fd >= 0 && ldap_net::send_some(fd, b.data(), b.size()) == static_cast<long>(b.size());
    }
    // Octets read and whether the peer closed.
    std::pair<Bytes, bool> read_all(int limit_ms) {
        // Waits in slices of 20 ms so that the overall limit is checked again even when no data
        // comes.
        Bytes got;
        auto t0 = Clock::now();
        while (fd >= 0 && ms_since(t0) < limit_ms) {
            if (velorn_test::wait_for(fd, POLLIN, 20) <= 0) continue;
            uint8_t buf[65536];
            long n = ldap_net::recv_some(fd, buf, sizeof buf);
            // A count of 0 is an orderly close by the peer and gives true. A negative count is an
            // error and gives false, with the octets read so far kept in both cases.
            if (n <= 0) return {got, n == 0};
            got.insert(got.end(), buf, buf + n);
        }
        return {got, false};
    }
};

// Later tests rely on these builders for exact octets, so their encoding is compared with literal
// bytes here, without the library under test.
TEST(HostileFixture, BuildersSpellTheElements) {
    EXPECT_EQ(notice_of_disconnection(52, "going down"),
              hex("30 2e 02 01 00 78 29 0a 01 34 04 00 04 0a 67 6f 69 6e 67 20 64 6f 77 6e"
                  "8a 16 31 2e 33 2e 36 2e 31 2e 34 2e 31 2e 31 34 36 36 2e 32 30 30 33 36"));
    EXPECT_EQ(extended_response(3, 0, "", "", "v"), hex("30 0f 02 01 03 78 0a 0a 01 00 04 00 04 00 8b 01 76"));
    EXPECT_EQ(intermediate_response(2, "1.2"), hex("30 0a 02 01 02 79 05 80 03 31 2e 32"));
    // 5000 is 0x1388, so the length takes two octets after the 82. In the next check 64 MiB + 1 is
    // 0x04000001 and takes four octets after the 84.
    EXPECT_EQ(announced_header(0x30, 5000), hex("30 82 13 88"));
    EXPECT_EQ(announced_header(0x30, 64 * 1024 * 1024 + 1), hex("30 84 04 00 00 01"));
    Bytes e = entry_announcing(1, 4096);
    // 4096 octets of contents plus a header of four octets (30 82 10 00) make 4100.
    ASSERT_EQ(e.size(), 4100u);
    EXPECT_EQ(Bytes(e.begin(), e.begin() + 4), hex("30 82 10 00"));
}

// The number in each text makes the messages distinct, so a lost, repeated or swapped one changes
// the octet string that is compared at the end.
TEST(HostileFixture, FloodArrivesWholeAndInOrder) {
    ScriptedServer server;
    auto make = [](int i) { return extended_response(0, 0, "flood " + std::to_string(i), "1.2.3"); };
    server.expect_request().flood(3000, make).close();
    RawClient c(server.port());
    // The script sends its flood after a request has come in, so the client has to write one
    // message first.
    ASSERT_TRUE(c.write(ldap_result_message(1, 0x42, 0)));
    auto [got, closed] = c.read_all(5000);
    Bytes want;
    for (int i = 0; i < 3000; ++i) {
        Bytes one = make(i);
        want.insert(want.end(), one.begin(), one.end());
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(got == want) << got.size() << " octets, " << want.size() << " expected";
    EXPECT_TRUE(server.wait_done()) << server.failure();
}

TEST(HostileFixture, AnswerThenCloseAnswersTheChosenRequestsAndCloses) {
    ScriptedServer server;
    server.answer_then_close(3, [](const Request &r) {
        // An empty answer sends nothing for id 2, yet that request still counts towards the three
        // after which the server closes.
        return r.msgid == 2 ? Bytes{} : ldap_result_message(r.msgid, 0x6f, 6);
    });
    RawClient c(server.port());
    for (int id = 1; id <= 3; ++id) ASSERT_TRUE(c.write(ldap_message(id, 0x4a, Bytes{'x'})));
    auto [got, closed] = c.read_all(5000);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, concat({ldap_result_message(1, 0x6f, 6), ldap_result_message(3, 0x6f, 6)}));
    ASSERT_TRUE(server.wait_done()) << server.failure();
    ASSERT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(server.requests()[2].op_tag, 0x4a);
}

TEST(HostileFixture, FullBacklogListenerLeavesANewConnectHanging) {
    FullBacklogListener l;
    ASSERT_NE(l.port(), 0);
    ASSERT_TRUE(l.full());
    int fd = ldap_net::open_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // A blocking connect would hang the test itself. Non-blocking, it returns -1 at once with the
    // code for a connect that has been started.
    ASSERT_EQ(ldap_net::set_nonblocking(fd, true), 0);
    struct sockaddr_in a = velorn_test::loopback4(l.port());
    int rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ASSERT_EQ(rc, -1);
    EXPECT_EQ(ldap_net::last_error(), velorn_test::kConnectStarted);
    // A socket becomes writable when its connect finishes, so 400 ms without POLLOUT shows that it
    // is still pending.
    EXPECT_EQ(velorn_test::wait_for(fd, POLLOUT, 400), 0) << "the connect completed";
    ldap_net::close_socket(fd);
}

TEST(HostileFixture, BoundedRunKillsAHangingChildAndKeepsWhatItWrote) {
    // The values cross from the child process to the parent, so the result types are plain
    // numbers: a pointer made in the child would mean nothing in the parent.
    struct Out {
        int before;
        int after;
    };
    Bounded<Out> hung = run_bounded<Out>(300, [](Out &o) {
        // Written before the hang, so it must survive the kill, while the line after the hang is
        // not reached and after stays 0.
        o.before = 7;
#ifdef _WIN32
        Sleep(INFINITE);
#else
        pause();
#endif
        o.after = 1;
    });
    EXPECT_FALSE(hung.finished);
    EXPECT_EQ(hung.out.before, 7);
    EXPECT_EQ(hung.out.after, 0);
    EXPECT_GE(hung.elapsed_ms, 300);
    EXPECT_LT(hung.elapsed_ms, 2000);
    // The counterpart: a body that returns within its limit is reported as finished, with its
    // result intact.
    Bounded<Out> quick = run_bounded<Out>(2000, [](Out &o) { o.after = 2; });
    EXPECT_TRUE(quick.finished);
    EXPECT_EQ(quick.out.after, 2);
}

/* ---- a time-out is a deadline ------------------------------------------------ */

struct Drip {
    int pause_ms;
    size_t octets;   // a response taking about 3 s to arrive
};
// Pause times octets is 3000 ms in each row, well past the time-outs of 300 ms and 1 s used below.
// The longest pause is 100 ms, so a time-out that started afresh with each octet would not run out
// while the response drips.
const Drip kDrips[] = {{1, 3000}, {10, 300}, {100, 30}};

TEST(HostileDeadline, ResultReturnsAtItsTimeoutWhileAResponseDrips) {
    for (const Drip &d : kDrips) {
        SCOPED_TRACE("one octet every " + std::to_string(d.pause_ms) + " ms");
        ScriptedServer server;
        server.expect_request().reply_split(long_done(1, d.octets), d.pause_ms);
        Handle h(server.port());
        int id = search(h.ld);
        ASSERT_EQ(id, 1);
        struct timeval tv {0, 300000};
        LDAPMessage *res = nullptr;
        auto t0 = Clock::now();
        int rc = ldap_result(h.ld, id, LDAP_MSG_ALL, &tv, &res);
        long waited = ms_since(t0);
        // ldap_result reports a time-out as 0 and leaves the reason in the handle's error number;
        // ldap_search_st below returns LDAP_TIMEOUT itself.
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(ldap_get_errno(h.ld), LDAP_TIMEOUT);
        // The window allows 10 ms below the 300 ms for clock and timer rounding, and 50 ms above
        // it for scheduling.
        EXPECT_GE(waited, 290);
        EXPECT_LE(waited, 350);
        if (res) ldap_msgfree(res);
    }
}

TEST(HostileDeadline, SearchStReturnsAtItsTimeoutWhileAResponseDrips) {
    for (const Drip &d : kDrips) {
        SCOPED_TRACE("one octet every " + std::to_string(d.pause_ms) + " ms");
        ScriptedServer server;
        server.expect_request().reply_split(long_done(1, d.octets), d.pause_ms);
        Handle h(server.port());
        struct timeval tv {1, 0};
        LDAPMessage *res = nullptr;
        auto t0 = Clock::now();
        int rc = ldap_search_st(h.ld, "dc=example", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &tv, &res);
        long waited = ms_since(t0);
        EXPECT_EQ(rc, LDAP_TIMEOUT);
        EXPECT_GE(waited, 990);
        EXPECT_LE(waited, 1050);
        if (res) ldap_msgfree(res);
    }
}

// The handle connects on its first request, so this search has to connect first, to a listener
// whose full backlog keeps the connect pending. The 1 s limit must cover that phase too, and the
// child process keeps an unlimited connect from hanging the test run.
TEST(HostileDeadline, TheImplicitConnectCountsAgainstTheCallersTimeout) {
    FullBacklogListener listener;
    ASSERT_TRUE(listener.full());
    struct Out {
        int returned;
        int rc;
        long ms;
    };
    int port = listener.port();
    Bounded<Out> r = run_bounded<Out>(5000, [port](Out &o) {
        Handle h(port);
        struct timeval tv {1, 0};
        LDAPMessage *res = nullptr;
        auto t0 = Clock::now();
        o.rc = ldap_search_st(h.ld, "dc=example", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &tv, &res);
        o.ms = ms_since(t0);
        // Set last: a child killed during the search leaves it 0, and the parent then knows that
        // rc and ms were not filled in.
        o.returned = 1;
        if (res) ldap_msgfree(res);
    });
    ASSERT_TRUE(r.out.returned) << "ldap_search_st still connecting after " << r.elapsed_ms << " ms";
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.out.rc, LDAP_TIMEOUT);
    EXPECT_LE(r.out.ms, 1100);
}

/* ---- the operation time-out ---------------------------------------------------- */

TEST(HostileOperationTimeout, OptionRoundTripAndRefusals) {
    // The port is not contacted, because this test sets and reads options without sending a
    // request.
    Handle h(1);
    ASSERT_NE(h.ld, nullptr);
    // Starts as a non-null pointer that must not be followed, so the null expected below can only
    // come from the call writing it.
    struct timeval *got = reinterpret_cast<struct timeval *>(&h);
    ASSERT_EQ(ldap_get_option(h.ld, LDAP_OPT_OPERATION_TIMEOUT, &got), LDAP_SUCCESS);
    EXPECT_EQ(got, nullptr) << "no limit by default";

    struct timeval set {2, 500000};
    ASSERT_EQ(ldap_set_option(h.ld, LDAP_OPT_OPERATION_TIMEOUT, &set), LDAP_SUCCESS);
    set.tv_sec = 9;   // the handle keeps its own copy
    ASSERT_EQ(ldap_get_option(h.ld, LDAP_OPT_OPERATION_TIMEOUT, &got), LDAP_SUCCESS);
    ASSERT_NE(got, nullptr);
    EXPECT_NE(got, &set);
    EXPECT_EQ(got->tv_sec, 2);
    EXPECT_EQ(got->tv_usec, 500000);
    // The option hands out an allocated timeval that belongs to the caller, so each successful
    // read with a value is followed by a free.
    free(got);

    // Covers negative seconds, negative microseconds, and microseconds of a full second or more;
    // 1000000 is the first value past the valid range of 0 to 999999.
    struct timeval bad[] = {{-1, 0}, {0, -1}, {0, 1000000}, {1, 2000000}};
    for (struct timeval &b : bad) {
        SCOPED_TRACE(std::to_string(b.tv_sec) + " s " + std::to_string(b.tv_usec) + " us");
        EXPECT_EQ(ldap_set_option(h.ld, LDAP_OPT_OPERATION_TIMEOUT, &b), LDAP_PARAM_ERROR);
        ASSERT_EQ(ldap_get_option(h.ld, LDAP_OPT_OPERATION_TIMEOUT, &got), LDAP_SUCCESS);
        ASSERT_NE(got, nullptr) << "a refused value removed the setting";
        EXPECT_EQ(got->tv_sec, 2);
        free(got);
    }

    // A null pointer removes the limit, and reading it back gives null again as on a fresh handle.
    ASSERT_EQ(ldap_set_option(h.ld, LDAP_OPT_OPERATION_TIMEOUT, nullptr), LDAP_SUCCESS);
    ASSERT_EQ(ldap_get_option(h.ld, LDAP_OPT_OPERATION_TIMEOUT, &got), LDAP_SUCCESS);
    EXPECT_EQ(got, nullptr);
}

// Against a server that accepts and never answers, every call without a
// time-out of its own ends at the operation time-out.
TEST(HostileOperationTimeout, BoundsEveryCallWithoutItsOwnTimeout) {
    enum Call { Bind, Search, Compare, ResultNull };
    // want_rc differs by the style of the call: the synchronous calls return the result code,
    // while ldap_result returns 0 for a time-out. The error number is LDAP_TIMEOUT in all four
    // cases.
    struct Case {
        const char *name;
        Call call;
        int want_rc;
    } cases[] = {
        {"ldap_simple_bind_s", Bind, LDAP_TIMEOUT},
        {"ldap_search_s", Search, LDAP_TIMEOUT},
        {"ldap_compare_s", Compare, LDAP_TIMEOUT},
        {"ldap_result with a NULL time-out", ResultNull, 0},
    };
    struct Out {
        int returned;
        int rc;
        int err;
        long ms;
        int accepted;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Call call = c.call;
        Bounded<Out> r = run_bounded<Out>(3000, [call](Out &o) {
            // The server is made inside the child next to the handle, so its count of accepted
            // connections has to travel back through Out.
            ScriptedServer server;
            server.accept().hold();
            Handle h(server.port());
            struct timeval op {0, 500000};
            ldap_set_option(h.ld, LDAP_OPT_OPERATION_TIMEOUT, &op);
            LDAPMessage *res = nullptr;
            auto t0 = Clock::now();
            switch (call) {
            case Bind: o.rc = ldap_simple_bind_s(h.ld, "cn=admin", "secret"); break;
            case Search:
                o.rc = ldap_search_s(h.ld, "dc=example", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res);
                break;
            case Compare: o.rc = ldap_compare_s(h.ld, "cn=x", "cn", "x"); break;
            case ResultNull: {
                int id = search(h.ld);
                // -100 marks a search that was not sent, which can't be mistaken for the 0 of a
                // time-out or the -1 of an error.
                o.rc = id > 0 ? ldap_result(h.ld, id, LDAP_MSG_ALL, nullptr, &res) : -100;
                break;
            }
            }
            o.ms = ms_since(t0);
            o.err = ldap_get_errno(h.ld);
            o.accepted = server.connections_accepted();
            o.returned = 1;
            if (res) ldap_msgfree(res);
        });
        EXPECT_TRUE(r.out.returned) << "still waiting after " << r.elapsed_ms << " ms";
        // When the child was killed the other fields hold no results, so checking them would only
        // add misleading failures.
        if (!r.out.returned) continue;
        EXPECT_TRUE(r.finished);
        // One accepted connection shows that the call got past connecting and ran out of time
        // while waiting for the answer.
        EXPECT_EQ(r.out.accepted, 1);
        EXPECT_EQ(r.out.rc, c.want_rc);
        EXPECT_EQ(r.out.err, LDAP_TIMEOUT);
        EXPECT_LE(r.out.ms, 600);
    }
}

/* ---- a finished row accepts nothing more --------------------------------------- */

TEST(HostileRows, LateResponsesDoNotGrowAChainTheCallerHolds) {
    // Each late message carries id 1, whose final response has already been handed out, and would
    // lengthen or alter the first chain if it were still accepted.
    struct Case {
        const char *name;
        Bytes late;
    } cases[] = {
        {"entry", search_entry(1, "cn=injected")},
        {"reference", ldap_message(1, 0x73, ber_str(0x04, "ldap://127.0.0.1:1/cn=x"))},
        {"second final result", ldap_result_message(1, 0x65, 0, "", "again")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        // The late message precedes the second search's answer in the same stream. Once the second
        // result is in hand, the late one must have been read and dealt with, so no pause is
        // needed.
        server.expect_request()
            .reply(concat({search_entry(1, "cn=a"), ldap_result_message(1, 0x65, 0)}))
            .expect_request()
            .reply(concat({c.late, search_entry(2, "cn=b"), ldap_result_message(2, 0x65, 0)}))
            .hold();
        Handle h(server.port(), false);
        struct timeval five {5, 0};
        LDAPMessage *first = nullptr, *second = nullptr;
        // The first chain is held unfreed through the whole second search, since the test is about
        // a chain that is still in the caller's hands.
        ASSERT_EQ(ldap_result(h.ld, search(h.ld), LDAP_MSG_ALL, &five, &first), 0x65);
        ASSERT_EQ(ldap_count_messages(h.ld, first), 2);
        int id2 = search(h.ld);
        ASSERT_EQ(id2, 2);
        ASSERT_EQ(ldap_result(h.ld, id2, LDAP_MSG_ALL, &five, &second), 0x65);
        EXPECT_EQ(chain_types(h.ld, second), (std::vector<int>{0x64, 0x65}));
        // Guards against the other wrong outcome, the late message being delivered to the request
        // that is now waiting.
        for (LDAPMessage *m = second; m; m = ldap_next_message(h.ld, m)) EXPECT_EQ(ldap_msgid(m), 2);
        EXPECT_EQ(chain_types(h.ld, first), (std::vector<int>{0x64, 0x65})) << "the first chain changed";
        EXPECT_EQ(ldap_count_entries(h.ld, first), 1);
        EXPECT_EQ(ldap_count_references(h.ld, first), 0);
        ldap_msgfree(second);
        ldap_msgfree(first);
    }
}

enum Kind { Search, Modify, Compare, Add, Delete, Bind };

// Sends one request of the kind; its message id or -1.
int send_kind(LDAP *ld, Kind k) {
    // For most kinds the call returns a result code and stores the id through the pointer. Search
    // and Bind return the id directly, hence their early returns.
    int id = -1, rc = -1;
    char *vals[] = {const_cast<char *>("y"), nullptr};
    LDAPMod mod{};
    mod.mod_op = LDAP_MOD_REPLACE;
    mod.mod_type = const_cast<char *>("description");
    mod.mod_values = vals;
    // The same null-terminated list serves both the modify and the add; it lives on the stack, so
    // it is valid just for the duration of the call.
    LDAPMod *mods[] = {&mod, nullptr};
    struct berval bv = {1, const_cast<char *>("x")};
    switch (k) {
    case Search: return search(ld);
    case Modify: rc = ldap_modify_ext(ld, "cn=x", mods, nullptr, nullptr, &id); break;
    case Compare: rc = ldap_compare_ext(ld, "cn=x", "cn", &bv, nullptr, nullptr, &id); break;
    case Add: rc = ldap_add_ext(ld, "cn=x", mods, nullptr, nullptr, &id); break;
    case Delete: rc = ldap_delete_ext(ld, "cn=x", nullptr, nullptr, &id); break;
    case Bind: return ldap_simple_bind(ld, "cn=admin", "secret");
    }
    return rc == LDAP_SUCCESS ? id : -1;
}

// A response of another kind does not end a request; an intermediate
// response belongs to any request and does not end it either.
TEST(HostileRows, ResponsesOfTheWrongKindAreDroppedAndTheRequestWaitsOn) {
    // The strays that are LDAPResults carry code 1 and the text "wrong", the right answer code 0
    // and "right", so accepting a stray shows in the tag, the text and the code.
    struct Case {
        const char *name;
        Kind kind;
        Bytes stray;
        int right_tag;
        bool stray_kept;
    } cases[] = {
        {"search gets a BindResponse", Search, ldap_result_message(1, 0x61, 1, "", "wrong"), 0x65, false},
        {"modify gets a DelResponse", Modify, ldap_result_message(1, 0x6b, 1, "", "wrong"), 0x67, false},
        {"compare gets a SearchResultDone", Compare, ldap_result_message(1, 0x65, 1, "", "wrong"), 0x6f, false},
        {"add gets a ModifyResponse", Add, ldap_result_message(1, 0x67, 1, "", "wrong"), 0x69, false},
        {"delete gets an AddResponse", Delete, ldap_result_message(1, 0x69, 1, "", "wrong"), 0x6b, false},
        {"modify gets an ExtendedResponse", Modify, extended_response(1, 1, "wrong", "1.2.3"), 0x67, false},
        {"bind gets a SearchResultEntry", Bind, search_entry(1, "cn=wrong"), 0x61, false},
        {"modify gets an IntermediateResponse", Modify, intermediate_response(1, "1.2.3"), 0x67, true},
        {"search gets an IntermediateResponse", Search, intermediate_response(1, "1.2.3"), 0x65, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        int right_tag = c.right_tag;
        // The pause of 50 ms separates the two messages, giving the client a chance to handle the
        // stray while the right answer has not been sent yet.
        server.expect_request().reply(c.stray).stall(50).reply(ldap_result_message(1, static_cast<uint8_t>(right_tag), 0, "", "right")).hold();
        Handle h(server.port(), false);
        int id = send_kind(h.ld, c.kind);
        ASSERT_EQ(id, 1);
        struct timeval tv {3, 0};
        LDAPMessage *res = nullptr;
        int rc = ldap_result(h.ld, id, LDAP_MSG_ALL, &tv, &res);
        EXPECT_EQ(rc, c.right_tag);
        if (!res) continue;
        std::vector<int> want;
        // A kept intermediate response comes before the final one in the chain: a modify then
        // yields 0x79, 0x67. A dropped stray leaves the final response alone.
        if (c.stray_kept) want.push_back(0x79);
        want.push_back(c.right_tag);
        EXPECT_EQ(chain_types(h.ld, res), want);
        int code = -1;
        EXPECT_EQ(result_text(h.ld, res, &code), "right");
        EXPECT_EQ(code, 0);
        ldap_msgfree(res);
    }
}

/* ---- bounded memory ----------------------------------------------------------- */

TEST(HostileMemory, AFloodOfUnsolicitedMessagesKeepsOnlyTheLatest) {
    constexpr int kFlood = 10000;
    ScriptedServer server;
    server.expect_request()
        .flood(kFlood, [](int i) { return extended_response(0, 0, "flood " + std::to_string(i), "1.3.6.1.4.1.4203.1.9.1.4"); })
        .reply(ldap_result_message(1, 0x6f, LDAP_COMPARE_TRUE))
        .hold();
    Handle h(server.port());
    int id = send_kind(h.ld, Compare);
    ASSERT_EQ(id, 1);
    struct timeval tv {30, 0};
    LDAPMessage *res = nullptr;
    // The compare's answer follows the flood in the stream, so when it arrives all 10000 messages
    // have been read and the kept set is final.
    ASSERT_EQ(ldap_result(h.ld, id, LDAP_MSG_ALL, &tv, &res), 0x6f);
    int code = -1;
    result_text(h.ld, res, &code);
    EXPECT_EQ(code, LDAP_COMPARE_TRUE);
    ldap_msgfree(res);

    std::vector<int> kept;
    struct timeval zero {0, 0};
    // Allows one poll for each flooded message and one more for the empty answer, so the loop ends
    // even if nothing was discarded.
    for (int i = 0; i <= kFlood; ++i) {
        LDAPMessage *m = nullptr;
        int rc = ldap_result(h.ld, LDAP_RES_UNSOLICITED, LDAP_MSG_ONE, &zero, &m);
        if (rc != 0x78) {
            EXPECT_EQ(rc, 0);
            break;
        }
        std::string text = result_text(h.ld, m);
        ldap_msgfree(m);
        // The number starts at index 6, behind "flood ". Any other text becomes -1, which matches
        // no expected position.
        kept.push_back(text.rfind("flood ", 0) == 0 ? std::stoi(text.substr(6)) : -1);
    }
    ASSERT_FALSE(kept.empty()) << "none kept";
    // With 16 kept, the loop below expects 9984 at position 0 (10000 - 16 + 0) up to 9999 at
    // position 15: the newest messages, oldest first, without a gap.
    EXPECT_LE(kept.size(), 16u);
    for (size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(kept[i], kFlood - static_cast<int>(kept.size()) + static_cast<int>(i)) << "position " << i;
}

TEST(HostileMemory, NoticeOfDisconnectionClosesTheConnectionAtOnce) {
    ScriptedServer server;
    // The server holds its side open after the notice, so the closed state seen below must come
    // from the client acting on the notice.
    server.expect_request().reply(notice_of_disconnection(LDAP_UNAVAILABLE, "going down")).hold();
    Handle h(server.port());
    int id = send_kind(h.ld, Compare);
    ASSERT_EQ(id, 1);
    struct timeval tv {3, 0};
    LDAPMessage *res = nullptr;
    auto t0 = Clock::now();
    EXPECT_EQ(ldap_result(h.ld, id, LDAP_MSG_ALL, &tv, &res), -1);
    // Well under the 3 s limit, so the wait was ended by the notice and not by the time-out.
    EXPECT_LT(ms_since(t0), 1000);
    EXPECT_EQ(ldap_get_errno(h.ld), LDAP_SERVER_DOWN);
    // The server's own text has to reach the handle's error string, so that a caller can tell why
    // the connection went away.
    EXPECT_NE(error_string(h.ld).find("going down"), std::string::npos) << "error string: " << error_string(h.ld);
    if (res) ldap_msgfree(res);

    int id2 = -1;
    struct berval bv = {1, const_cast<char *>("x")};
    EXPECT_EQ(ldap_compare_ext(h.ld, "cn=x", "cn", &bv, nullptr, nullptr, &id2), LDAP_SERVER_DOWN);
    // Time for the server to read a request that should not have gone out.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server.requests().size(), 1u) << "a request went out after the notice";

    struct timeval one {1, 0};
    LDAPMessage *notice = nullptr;
    // The notice stays queued as an unsolicited message and can be fetched after the connection
    // has been closed.
    ASSERT_EQ(ldap_result(h.ld, LDAP_RES_UNSOLICITED, LDAP_MSG_ONE, &one, &notice), 0x78);
    char *oid = nullptr;
    // The return value is the result code from the notice. The last argument 1 makes the call free
    // the message, so just the oid is left to free.
    EXPECT_EQ(ldap_parse_extended_result(h.ld, notice, &oid, nullptr, 1), LDAP_UNAVAILABLE);
    EXPECT_STREQ(oid, "1.3.6.1.4.1.1466.20036");
    ldap_memfree(oid);
}

// The limit applies to the announced contents, without the header: 4096 is accepted at a limit of
// 4096 although the whole entry has 4100 octets. The oversized replies consist of a header alone,
// so a refusal has to come from the announced length, with no contents to wait for.
TEST(HostileMemory, ElementsAnnouncedBeyondTheLimitFailAtOnce) {
    struct Case {
        const char *name;
        int max_incoming;   // -1: the default
        Bytes reply;
        int want_rc;        // -1 fails with LDAP_NO_MEMORY, 0 keeps waiting
    } cases[] = {
        {"5000 announced, 4096 accepted", 4096, announced_header(0x30, 5000), -1},
        {"4096 announced and sent, 4096 accepted", 4096,
         concat({entry_announcing(1, 4096), ldap_result_message(1, 0x65, 0)}), 0x65},
        {"64 MiB + 1 announced, the default", -1, announced_header(0x30, 64 * 1024 * 1024 + 1), -1},
        {"64 MiB + 1 announced, no limit of the session's own", 0, announced_header(0x30, 64 * 1024 * 1024 + 1), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.expect_request().reply(c.reply).hold();
        Handle h(server.port());
        // -1 leaves the option untouched so that the default applies, while 0 is set explicitly
        // and lifts the session's limit. The option is set before the search, hence before
        // anything is read.
        if (c.max_incoming >= 0) {
            ASSERT_EQ(ldap_set_option(h.ld, LDAP_OPT_MAX_INCOMING, &c.max_incoming), LDAP_SUCCESS);
        }
        int id = search(h.ld);
        ASSERT_EQ(id, 1);
        struct timeval tv {0, 800000};
        LDAPMessage *res = nullptr;
        auto t0 = Clock::now();
        int rc = ldap_result(h.ld, id, LDAP_MSG_ALL, &tv, &res);
        long waited = ms_since(t0);
        EXPECT_EQ(rc, c.want_rc);
        if (c.want_rc == -1) {
            EXPECT_EQ(ldap_get_errno(h.ld), LDAP_NO_MEMORY);
            // The connection is held open and the wait may last 800 ms, so returning within 100 ms
            // shows that the header itself caused the failure.
            EXPECT_LE(waited, 100) << "failed at the time-out, not at once";
        } else if (c.want_rc == 0x65 && res) {
            EXPECT_EQ(ldap_count_entries(h.ld, res), 1);
        } else if (c.want_rc == 0) {
            // With the limit lifted the header is accepted, and the call waits for contents that
            // don't come until its own time-out ends it.
            EXPECT_EQ(ldap_get_errno(h.ld), LDAP_TIMEOUT);
        }
        if (res) ldap_msgfree(res);
    }
}

TEST(HostileMemory, MaxIncomingOption) {
    Handle h(1);
    // Starts at a value that differs from the default, so a read that stored nothing would fail
    // the comparison.
    int v = -1;
    ASSERT_EQ(ldap_get_option(h.ld, LDAP_OPT_MAX_INCOMING, &v), LDAP_SUCCESS);
    EXPECT_EQ(v, LDAP_DEFAULT_MAX_INCOMING);
    EXPECT_EQ(LDAP_DEFAULT_MAX_INCOMING, 64 * 1024 * 1024);
    int set = 4096;
    ASSERT_EQ(ldap_set_option(h.ld, LDAP_OPT_MAX_INCOMING, &set), LDAP_SUCCESS);
    ASSERT_EQ(ldap_get_option(h.ld, LDAP_OPT_MAX_INCOMING, &v), LDAP_SUCCESS);
    EXPECT_EQ(v, 4096);
    // A negative limit is refused and must leave the 4096 set before in force, as the last read
    // checks.
    int bad = -1;
    EXPECT_EQ(ldap_set_option(h.ld, LDAP_OPT_MAX_INCOMING, &bad), LDAP_PARAM_ERROR);
    ASSERT_EQ(ldap_get_option(h.ld, LDAP_OPT_MAX_INCOMING, &v), LDAP_SUCCESS);
    EXPECT_EQ(v, 4096);
}

} // namespace
