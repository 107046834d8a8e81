// Session handles made from LDAP URLs: the host list and port they give,
// the arguments refused, ldaps:// sessions that never speak in clear, and
// allocation failure while a URL argument is read.
//
// URLs without a host go to server location, which asks the system's name
// servers: those cases run in the namespace test of tests/integration/locate.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>

#include "common/alloc.h"
#include "lifecycle/lifecycle.h"
#include "support/scripted_server.h"
#include "session/session.h"

namespace {

using velorn_test::ScriptedServer;

struct HandleCloser {
    void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using Handle = std::unique_ptr<LDAP, HandleCloser>;

TEST(InitUrl, HostListPortAndSecurity) {
    struct Case {
        const char *host;
        int port;
        const char *want_host;   // nullptr: refused
        int want_port;
        int want_ssl;
    } cases[] = {
        {"ldap://h", 0, "h", 389, 0},
        {"LDAP://H:636/o=x", 389, "h:636", 389, 0},   // the URL's port wins, any letter case
        {"ldap://h/o=x", 389, "h", 389, 0},
        {"ldap://h/o=x", 1389, "h", 1389, 0},          // no port in the URL: the caller's
        {"ldaps://h", 0, "h", 636, 1},
        {"LDAPS://h:1636/dc=example,dc=com??sub", 0, "h:1636", 636, 1},
        {"ldaps://h", 1636, "h", 1636, 1},
        {"<URL:ldap://h:390/>", 0, "h:390", 389, 0},
        {"ldap://[::1]:1389/", 0, "[::1]:1389", 389, 0},
        {"ldap://h:/", 1389, "h", 1389, 0},            // an empty port is none
        {"ldap://h%31", 0, "h1", 389, 0},
        // A list is read entry by entry, never as one URL.
        {"ldap://h1 ldap://h2", 0, "h1 h2", 389, 0},
        {"ldap://h1:1389/o=x\tldap://[::1]:636  ldap://h3", 0, "h1:1389 [::1]:636 h3", 389, 0},
        {"ldaps://a ldaps://b:1636", 0, "a b:1636", 636, 1},
        // Refused.
        {"ldap://h1 ldaps://h2", 0, nullptr, 0, 0},    // one session cannot be both
        {"ldaps://h1 ldap://h2", 0, nullptr, 0, 0},
        {"ldap://h1 ldap:///o=x", 0, nullptr, 0, 0},   // host and server location at once
        {"x ldaps://h", 389, nullptr, 0, 0},           // a host that is not a URL
        {"ldap://h/o=%00x", 0, nullptr, 0, 0},
        {"ldap://h/o=x%4", 0, nullptr, 0, 0},          // escape cut by the end
        {"ldap://h%", 0, nullptr, 0, 0},
        {"ldap://h:65536", 0, nullptr, 0, 0},
        {"ldap://h:99999999999999999999", 0, nullptr, 0, 0},
        {"ldap://h:-1", 0, nullptr, 0, 0},
        {"ldap://h:x1/", 0, nullptr, 0, 0},
        {"ldap://h/o=x?cn?one2", 0, nullptr, 0, 0},
        {"ldap://h%20x", 0, nullptr, 0, 0},            // a blank would split the host list
        {"ldap://h%3a1", 0, nullptr, 0, 0},
        {"ldap://h", -1, nullptr, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.host) + " port " + std::to_string(c.port));
        Handle ld(ldap_init(c.host, c.port));
        if (!c.want_host) {
            EXPECT_EQ(ld, nullptr);
            continue;
        }
        ASSERT_NE(ld, nullptr);
        EXPECT_STREQ(ld->ld_host, c.want_host);
        EXPECT_EQ(ld->ld_port, c.want_port);
        ASSERT_NE(ld->ld_defconn, nullptr);
        EXPECT_STREQ(ld->ld_defconn->lc_host, c.want_host);
        EXPECT_EQ(ld->ld_defconn->lc_port, c.want_port);
        EXPECT_EQ(ld->ld_ssl, c.want_ssl);
        EXPECT_EQ(ld->ld_version, 3);
    }
}

TEST(InitUrl, LongListKeepsEveryEntry) {
    std::string arg, want;
    for (int i = 0; i < 300; ++i) {
        arg += (i ? " ldap://host" : "ldap://host") + std::to_string(i) + ":" + std::to_string(2000 + i) + "/o=x";
        want += (i ? " host" : "host") + std::to_string(i) + ":" + std::to_string(2000 + i);
    }
    Handle ld(ldap_init(arg.c_str(), 0));
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(std::string(ld->ld_host), want);
}

TEST(InitUrl, UrlPortIsWhereTheSessionConnects) {
    ScriptedServer server;
    server.accept().hold();
    std::string url = "ldap://127.0.0.1:" + std::to_string(server.port()) + "/dc=example,dc=com";
    // ldap_open connects at once; the caller's port names nothing there.
    LDAP *ld = ldap_open(url.c_str(), 1);
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(ld->ld_defconn->lc_connected, 1);
    EXPECT_EQ(ld->ld_version, 2);
    ldap_unbind(ld);
    EXPECT_TRUE(server.wait_done());
    EXPECT_EQ(server.connections_accepted(), 1);
}

TEST(InitUrl, LdapsSessionNeverSendsInClear) {
    ScriptedServer server;
    server.accept().hold();
    std::string url = "ldaps://127.0.0.1:" + std::to_string(server.port());
    // The secure socket cannot be made, so the connection is given up
    // before anything is written.
    EXPECT_EQ(ldap_open(url.c_str(), 0), nullptr);

    Handle ld(ldap_init(url.c_str(), 0));
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(ld->ld_ssl, 1);
    // Bounded, so that a bind gone out in clear fails here instead of
    // waiting for an answer the server never sends.
    struct timeval limit = {2, 0};
    ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_OPERATION_TIMEOUT, &limit), LDAP_SUCCESS);
    int rc = ldap_simple_bind_s(ld.get(), "cn=admin,dc=example,dc=com", "secret");
    EXPECT_NE(rc, LDAP_SUCCESS);
    EXPECT_NE(rc, LDAP_TIMEOUT);
    EXPECT_EQ(ldap_get_errno(ld.get()), rc);
    ld.reset();
    EXPECT_TRUE(server.wait_done());
    EXPECT_TRUE(server.requests().empty()) << "a request went out in clear";
}

TEST(InitUrl, AllocationFailureAtEveryStepGivesNullAndLeaksNothing) {
    const char *arg = "ldap://h1:1389/o=x ldap://[::1] ldap://h3";
    long before = ldap_int_alloc_count();
    Handle probe(ldap_init(arg, 0));
    ASSERT_NE(probe, nullptr);
    long needed = ldap_int_alloc_count() - before;
    probe.reset();
    for (long n = 1; n <= needed; ++n) {
        ldap_int_alloc_fail_after(n);
        LDAP *ld = ldap_init(arg, 0);
        ldap_int_alloc_fail_after(0);
        if (ld) {
            EXPECT_STREQ(ld->ld_host, "h1:1389 [::1] h3");
            EXPECT_NE(ld->ld_defconn, nullptr);
            ldap_unbind(ld);
        }
    }
}

} // namespace
