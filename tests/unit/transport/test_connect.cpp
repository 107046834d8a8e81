// test_connect.cpp - opening connections over loopback: host lists whose
// first entries refuse, IPv6 forms, the connect time-out, descriptor
// flags, referral connections, ldap_open, and release on unbind.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/alloc.h"
#include "session/session.h"
#include "transport/transport.h"
#include "support/sockets.h"
#include "transport_test_util.h"

using transport_test::open_fd_count;
using transport_test::Peer;
using transport_test::peer_family;
using transport_test::peer_port;

namespace {

// Drives the connection code against real loopback sockets. Tests build a session with ldap_init,
// call an open or lookup function directly, then look at the result code, the LDAPConn record, the
// socket it holds and the number of open descriptors. Peer objects play the servers that answer
// and the ports that refuse. A Handle ends in ldap_unbind, so records taken from a session are
// valid only while its Handle lives. Descriptor counts are taken just before the calls under test,
// so a difference afterwards points to those calls.
struct HandleCloser {
    void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using Handle = std::unique_ptr<LDAP, HandleCloser>;

// Only prepares the session; the connection is made by a later open or lookup. The port serves
// entries that carry none, so a list built with v4() ignores it.
Handle make_handle(const std::string &hosts, int port) {
    return Handle(ldap_init(hosts.c_str(), port));
}

std::string v4(int port) { return "127.0.0.1:" + std::to_string(port); }

// Accepts one pending connection; -1 when none arrives within a second.
int accept_one(const Peer &listener) {
    if (velorn_test::wait_for(listener.fd(), POLLIN, 1000) != 1) return -1;
    return velorn_test::accept_private(listener.fd());
}

// The refusers are bound but never listen, so a connect to them is refused while the port stays
// reserved and no other process can take it during the test. gtest builds a new fixture for each
// test, so ports and queues are not shared between tests.
class Connect : public ::testing::Test {
protected:
    Peer listener{AF_INET, 16};
    Peer refuser1{AF_INET, -1};
    Peer refuser2{AF_INET, -1};
    void SetUp() override {
        // Port 0 marks a Peer that could not be made. A fatal failure in SetUp keeps the test body
        // from running.
        ASSERT_NE(listener.port(), 0);
        ASSERT_NE(refuser1.port(), 0);
        ASSERT_NE(refuser2.port(), 0);
    }
};

TEST_F(Connect, LaterEntryAcceptsAfterRefusals) {
    Handle ld = make_handle(v4(refuser1.port()) + "  " + v4(refuser2.port()) + " " + v4(listener.port()), 389);
    ASSERT_TRUE(ld);
    LDAPConn *lc = ld->ld_defconn;
    ASSERT_EQ(open_default_connection(ld.get()), LDAP_SUCCESS);
    ASSERT_EQ(lc->lc_connected, 1);
    int sd = lc->lc_sockbuf.sb_sd;
    EXPECT_EQ(peer_port(sd), listener.port());
    // Left non-blocking for the message layer, and not inherited by
    // programs the application starts.
    EXPECT_TRUE(velorn_test::is_nonblocking(sd));
    EXPECT_FALSE(velorn_test::is_inherited(sd));
    int server = accept_one(listener);
    ASSERT_GE(server, 0);

    // Unbinding closes the socket: the server side reads end-of-file.
    ld.reset();
    char c;
    EXPECT_EQ(ldap_net::recv_some(server, &c, 1), 0);
    ldap_net::close_socket(server);
}

TEST_F(Connect, EveryEntryRefusesReportsServerDown) {
    Handle ld = make_handle(v4(refuser1.port()) + " " + v4(refuser2.port()), 389);
    ASSERT_TRUE(ld);
    int fds = open_fd_count();
    EXPECT_EQ(open_default_connection(ld.get()), LDAP_SERVER_DOWN);
    EXPECT_EQ(ld->ld_defconn->lc_connected, 0);
    // -1 is the mark for no socket. A stale number could later name a descriptor opened for
    // something else.
    EXPECT_EQ(ld->ld_defconn->lc_sockbuf.sb_sd, -1);
    EXPECT_EQ(open_fd_count(), fds);
}

TEST_F(Connect, DefaultPortAndNames) {
    // Entries without a port use the record's port; a name is resolved.
    for (const char *host : {"127.0.0.1", "localhost", "LocalHost"}) {
        SCOPED_TRACE(host);
        Handle ld = make_handle(host, listener.port());
        ASSERT_TRUE(ld);
        ASSERT_EQ(open_default_connection(ld.get()), LDAP_SUCCESS);
        EXPECT_EQ(peer_port(ld->ld_defconn->lc_sockbuf.sb_sd), listener.port());
    }
}

TEST_F(Connect, EmptyListAndRefusedEntries) {
    Handle ld = make_handle("x", 389);
    ASSERT_TRUE(ld);
    LDAPConn *lc = ld->ld_defconn;
    // The record owns lc_host, so the old string is freed and the new one is a heap copy that the
    // record can release in turn.
    free(lc->lc_host);
    lc->lc_host = ldap_int_strdup("   ");
    // A list without entries counts as success although nothing is connected, so callers must look
    // at lc_connected as well as the code.
    EXPECT_EQ(open_ldap_connection(ld.get(), lc), LDAP_SUCCESS);
    EXPECT_EQ(lc->lc_connected, 0);

    // An entry that cannot be parsed is skipped like one that refuses.
    free(lc->lc_host);
    // 99999 is above 65535, the highest port. The temporary string lives to the end of this
    // statement, long enough to be copied.
    lc->lc_host = ldap_int_strdup(("h:99999 " + v4(listener.port())).c_str());
    EXPECT_EQ(open_ldap_connection(ld.get(), lc), LDAP_SUCCESS);
    EXPECT_EQ(lc->lc_connected, 1);
}

TEST(OpenConnection, PathLikeHostRefusedWithoutLookup) {
    ldap_sockbuf sb{};
    sb.sb_sd = -1;
    // Cleared so that the value checked below must come from this call. It is an LDAP result code
    // stored in errno, not a system error number.
    errno = 0;
    EXPECT_EQ(open_connection(&sb, "/var/run/ldapi", htons(389), nullptr), LDAP_SERVER_DOWN);
    EXPECT_EQ(errno, LDAP_SERVER_DOWN);
    EXPECT_EQ(sb.sb_sd, -1);
}

TEST(ConnectV6, BracketAndBareForms) {
    Peer listener(AF_INET6, 16);
    if (listener.port() == 0) GTEST_SKIP() << "no IPv6 loopback";
    std::string p = std::to_string(listener.port());
    struct Case {
        std::string hosts;
        int port;
    } cases[] = {
        {"[::1]:" + p, 389},
        {"[::1]", listener.port()},
        {"::1", listener.port()},
        {"127.0.0.1:1 [::1]:" + p, 389},
    };
    // The first form must override 389 with its own port, the next two take c.port, and the last
    // must move on from a failing IPv4 entry to an IPv6 one.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hosts);
        Handle ld = make_handle(c.hosts, c.port);
        ASSERT_TRUE(ld);
        ASSERT_EQ(open_default_connection(ld.get()), LDAP_SUCCESS);
        int sd = ld->ld_defconn->lc_sockbuf.sb_sd;
        EXPECT_EQ(peer_family(sd), AF_INET6);
        EXPECT_EQ(peer_port(sd), listener.port());
    }
}

// A listener whose accept queue is full drops further connection requests,
// so a connect to it never completes: a peer that does not answer, on
// loopback. Returns the connects that filled the queue; empty when the
// queue never filled.
std::vector<int> fill_accept_queue(const Peer &listener) {
    std::vector<int> held;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(listener.port()));
    for (int i = 0; i < 16; ++i) {
        int sd = ldap_net::open_socket(AF_INET, SOCK_STREAM, 0);
        ldap_net::set_nonblocking(sd, true);
        held.push_back(sd);
        if (connect(sd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) continue;
        if (velorn_test::wait_for(sd, POLLOUT, 200) == 0) return held;   // this one hangs: full
    }
    for (int sd : held) ldap_net::close_socket(sd);
    return {};
}

TEST(ConnectTimeout, SilentPeerTimesOutAndClosesSocket) {
    Peer listener(AF_INET, 0);
    ASSERT_NE(listener.port(), 0);
    std::vector<int> held = fill_accept_queue(listener);
    if (held.empty()) GTEST_SKIP() << "the accept queue never filled on this system";

    Handle ld = make_handle(v4(listener.port()), 389);
    ASSERT_TRUE(ld);
    timeval tv{0, 300000};
    ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_CONNECT_TIMEOUT, &tv), LDAP_SUCCESS);
    int fds = open_fd_count();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(open_default_connection(ld.get()), LDAP_SERVER_DOWN);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 280);
    EXPECT_LT(ms, 3000);
    EXPECT_EQ(ld->ld_defconn->lc_connected, 0);
    EXPECT_EQ(open_fd_count(), fds);
    for (int sd : held) ldap_net::close_socket(sd);
}

TEST_F(Connect, TimeoutPathConnectsAndRefuses) {
    // With a time-out, a listening peer connects and the socket ends up
    // non-blocking (the open's own switch) ...
    Handle ld = make_handle(v4(refuser1.port()) + " " + v4(listener.port()), 389);
    ASSERT_TRUE(ld);
    timeval tv{5, 0};
    ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_CONNECT_TIMEOUT, &tv), LDAP_SUCCESS);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(open_default_connection(ld.get()), LDAP_SUCCESS);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // ... and a refusal is seen at once, not after the time-out.
    EXPECT_LT(ms, 2000);
    EXPECT_EQ(peer_port(ld->ld_defconn->lc_sockbuf.sb_sd), listener.port());

    // nox_connect itself leaves the socket blocking, whatever the outcome.
    for (int port : {listener.port(), refuser1.port()}) {
        int sd = ldap_net::open_socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        int rc = nox_connect(sd, reinterpret_cast<sockaddr *>(&a), sizeof a, &tv);
        EXPECT_EQ(rc == 0, port == listener.port()) << port;
        EXPECT_FALSE(velorn_test::is_nonblocking(sd));
        ldap_net::close_socket(sd);
    }
}

TEST(BlockingSwitches, FlipAndReportErrors) {
    // A connected socket, whose mode can be read back on both systems.
    int pair[2];
    ASSERT_TRUE(velorn_test::tcp_pair(pair));
    int sd = pair[1];
    EXPECT_EQ(set_socket_nb_sd(sd), 0);
    EXPECT_TRUE(velorn_test::is_nonblocking(sd));
    EXPECT_EQ(set_socket_blocking_sd(sd), 0);
    EXPECT_FALSE(velorn_test::is_nonblocking(sd));
    ldap_net::close_socket(sd);
    ldap_net::close_socket(pair[0]);
    EXPECT_EQ(set_socket_nb_sd(sd), velorn_test::kNotASocket);
    EXPECT_EQ(set_socket_blocking_sd(sd), velorn_test::kNotASocket);
}

TEST_F(Connect, SslSessionFailsWithoutSecureSocketLayer) {
    Handle ld = make_handle(v4(listener.port()), 389);
    ASSERT_TRUE(ld);
    // Set by hand after ldap_init. The peer does listen, so the failure must come from the absent
    // secure layer and not from a refusal.
    ld->ld_ssl = 1;
    int fds = open_fd_count();
    EXPECT_EQ(open_default_connection(ld.get()), LDAP_SSL_NOT_AVAILABLE);
    EXPECT_EQ(ld->ld_defconn->lc_connected, 0);
    EXPECT_EQ(open_fd_count(), fds);
}

TEST_F(Connect, FindConnectionReusesOrAppends) {
    Peer other(AF_INET, 16);
    ASSERT_NE(other.port(), 0);
    Handle ld = make_handle("127.0.0.1", listener.port());
    ASSERT_TRUE(ld);
    LDAPConn *def = ld->ld_defconn;
    int rc = -1;

    // A null host means the default connection whatever the port: 389 is not the listener's port
    // here.
    EXPECT_EQ(find_connection(ld.get(), nullptr, 389, 0, &rc, 1), def);
    EXPECT_EQ(find_connection(ld.get(), "127.0.0.1", listener.port(), 0, &rc, 1), def);
    EXPECT_EQ(rc, LDAP_SUCCESS);
    // Another name of the same address and port is the same server.
    EXPECT_EQ(find_connection(ld.get(), "localhost", listener.port(), 0, &rc, 1), def);
    // A last argument of 0 leaves the default connection out of the search, and a fourth argument
    // of 0 forbids opening a new one, so the host and port that matched above now give null.
    EXPECT_EQ(find_connection(ld.get(), "127.0.0.1", listener.port(), 0, &rc, 0), nullptr);
    EXPECT_EQ(find_connection(ld.get(), "127.0.0.1", other.port(), 0, &rc, 1), nullptr);

    // With the fourth argument 1, a miss opens a connection and links its record behind the
    // default one.
    LDAPConn *added = find_connection(ld.get(), "127.0.0.1", other.port(), 1, &rc, 1);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(rc, LDAP_SUCCESS);
    EXPECT_EQ(def->lc_next, added);
    EXPECT_EQ(added->lc_ld, ld.get());
    EXPECT_EQ(added->lc_connected, 1);
    EXPECT_EQ(peer_port(added->lc_sockbuf.sb_sd), other.port());
    // Opening is allowed here too, but the record just added matches by address, so it is returned
    // and the list does not grow.
    EXPECT_EQ(find_connection(ld.get(), "localhost", other.port(), 1, &rc, 0), added);
    EXPECT_EQ(added->lc_next, nullptr);

    // A server that cannot be reached adds nothing.
    EXPECT_EQ(find_connection(ld.get(), "127.0.0.1", refuser1.port(), 1, &rc, 1), nullptr);
    EXPECT_EQ(rc, LDAP_SERVER_DOWN);
    EXPECT_EQ(added->lc_next, nullptr);
}

TEST_F(Connect, ConcurrentFindConnectionAddsOneRecord) {
    Peer other(AF_INET, 32);
    ASSERT_NE(other.port(), 0);
    Handle ld = make_handle("127.0.0.1", listener.port());
    ASSERT_TRUE(ld);
    constexpr int kThreads = 4;
    // Each thread writes its own slot and has its own rc, so the session is the only thing they
    // compete for. The slots are read after the joins.
    LDAPConn *got[kThreads] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            int rc = -1;
            got[i] = find_connection(ld.get(), "127.0.0.1", other.port(), 1, &rc, 1);
        });
    for (auto &t : threads) t.join();
    ASSERT_NE(got[0], nullptr);
    // Different pointers would mean that two threads both missed and both added a record.
    for (LDAPConn *c : got) EXPECT_EQ(c, got[0]);
    EXPECT_EQ(ld->ld_defconn->lc_next, got[0]);
    EXPECT_EQ(got[0]->lc_next, nullptr);
}

TEST(FindConnection, DefaultPortFollowsSessionKind) {
    struct Case {
        int ssl;
        int port;
        bool found;
    } cases[] = {{0, 389, true}, {0, 636, false}, {1, 636, true}, {1, 389, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "ssl " << c.ssl << " port " << c.port);
        Handle ld = make_handle("127.0.0.1", c.port);
        ASSERT_TRUE(ld);
        ld->ld_ssl = c.ssl;
        int rc = -1;
        // Both values stand for the default port of the session's kind: 389 when ld_ssl is 0, 636
        // when it is 1. With {1, 389} the search is for 636 while the record has 389, so nothing
        // is found.
        for (int p : {-1, -2})
            EXPECT_EQ(find_connection(ld.get(), "127.0.0.1", p, 0, &rc, 1) != nullptr, c.found);
    }
}

TEST(SameServer, NamesAddressesAndPorts) {
    Handle ld = make_handle("localhost", 10389);
    ASSERT_TRUE(ld);
    LDAPConn *lc = ld->ld_defconn;
    struct Case {
        std::string host;
        int port;
        bool same;
    } cases[] = {
        {"localhost", 10389, true},
        {"127.0.0.1", 10389, true},
        {"127.0.0.1", 10390, false},
        {"localhos", 10389, false},
        {std::string(600, 'a'), 10389, false},   // refused by the lookup, no crash
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host.substr(0, 20));
        addrinfo *cache = nullptr;
        int resolved = 0;
        EXPECT_EQ(same_server(lc, c.host.c_str(), c.port, &cache, &resolved), c.same);
        // The host is looked up once per scan.
        addrinfo *first = cache;
        EXPECT_EQ(same_server(lc, c.host.c_str(), c.port, &cache, &resolved), c.same);
        EXPECT_EQ(cache, first);
        if (cache) ldap_net::free_addr_info(cache);
    }
}

TEST_F(Connect, LdapOpenConnectsWithVersionFromEnvironment) {
    struct Case {
        const char *env;
        int version;
    } cases[] = {{nullptr, 2}, {"3", 3}, {"2", 2}, {"3.0", 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        if (c.env) setenv("LDAP_VERSION", c.env, 1);
        else unsetenv("LDAP_VERSION");
        Handle ld(ldap_open("127.0.0.1", listener.port()));
        ASSERT_TRUE(ld);
        EXPECT_EQ(ld->ld_defconn->lc_connected, 1);
        int v = 0;
        ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &v), LDAP_SUCCESS);
        EXPECT_EQ(v, c.version);
        int server = accept_one(listener);
        EXPECT_GE(server, 0);
        ldap_net::close_socket(server);
    }
    unsetenv("LDAP_VERSION");
    int fds = open_fd_count();
    EXPECT_EQ(ldap_open(v4(refuser1.port()).c_str(), 389), nullptr);
    EXPECT_EQ(ldap_open("127.0.0.1", -1), nullptr);
    EXPECT_EQ(open_fd_count(), fds);
}

// Every allocation of the call failing in turn gives the documented
// result and leaks nothing (the leak checker runs at exit).
TEST_F(Connect, AllocationFailures) {
    Handle ld = make_handle("127.0.0.1", listener.port());
    ASSERT_TRUE(ld);
    bool succeeded = false;
    // The failing allocation moves one further each round until the call needs fewer than n and
    // succeeds. The limit of 200 ends the loop if that never happens.
    for (long n = 1; n < 200 && !succeeded; ++n) {
        int rc = -1;
        ldap_int_alloc_fail_after(n);
        // The default connection has this same address, so the last argument of 0 is needed to
        // make the call build a new record.
        LDAPConn *lc = find_connection(ld.get(), "localhost", listener.port(), 1, &rc, 0);
        // Switched off at once, so that allocations outside the call under test do not fail.
        ldap_int_alloc_fail_after(0);
        if (lc) {
            succeeded = true;
            EXPECT_EQ(rc, LDAP_SUCCESS);
        } else {
            EXPECT_EQ(rc, LDAP_NO_MEMORY) << "allocation " << n;
        }
    }
    EXPECT_TRUE(succeeded);

    succeeded = false;
    for (long n = 1; n < 200 && !succeeded; ++n) {
        ldap_int_alloc_fail_after(n);
        // ldap_open reports failure only as null, so a failed round has no code to compare.
        LDAP *opened = ldap_open("127.0.0.1", listener.port());
        ldap_int_alloc_fail_after(0);
        if (opened) {
            succeeded = true;
            EXPECT_EQ(opened->ld_defconn->lc_connected, 1);
            ldap_unbind(opened);
        }
    }
    EXPECT_TRUE(succeeded);
}

} // namespace
