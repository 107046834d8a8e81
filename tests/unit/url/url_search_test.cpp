// URL search against the scripted server: the exact SearchRequest a URL
// gives (base, scope, filter and attributes from the URL, limits and
// dereferencing from the session, never a control), the synchronous
// forms' results and time-out, and the refusals that must send nothing,
// a URL naming another server among them.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "common/alloc.h"
#include "common/lock.h"
#include "exchange/exchange.h"
#include "ldap.h"
#include "referral/referral.h"
#include "support/scripted_server.h"

namespace {

using velorn_test::Bytes;
using velorn_test::ber_int;
using velorn_test::ber_str;
using velorn_test::concat;
using velorn_test::ldap_result_message;
using velorn_test::ScriptedServer;
using velorn_test::search_entry;

// Constructed elements of the request encoder carry a five-octet length.
Bytes seq5(uint8_t tag, const Bytes &contents) {
    size_t n = contents.size();
    // Sized first and filled in place: GCC 12 misreads an insert after the
    // six header octets as out of bounds (-Warray-bounds, 32-bit builds).
    Bytes out(6 + n);
    const uint8_t head[6] = {tag, 0x84, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    std::copy(head, head + 6, out.begin());
    std::copy(contents.begin(), contents.end(), out.begin() + 6);
    return out;
}
Bytes boolean(bool v) { return {0x01, 0x01, static_cast<uint8_t>(v ? 0xff : 0x00)}; }
Bytes eq(const std::string &a, const std::string &v) { return seq5(0xa3, concat({ber_str(0x04, a), ber_str(0x04, v)})); }
const Bytes kAnyObject = ber_str(0x87, "objectClass");

struct Wire {
    std::string base;
    int scope, deref, size, time;
    bool attrsonly;
    Bytes filter;
    std::vector<std::string> attrs;
};

Bytes search_request(int msgid, const Wire &w) {
    Bytes attrs;
    for (const auto &a : w.attrs) attrs = concat({attrs, ber_str(0x04, a)});
    Bytes op = seq5(0x63, concat({ber_str(0x04, w.base), ber_int(0x0a, w.scope), ber_int(0x0a, w.deref),
                                  ber_int(0x02, w.size), ber_int(0x02, w.time), boolean(w.attrsonly), w.filter,
                                  seq5(0x30, attrs)}));
    return seq5(0x30, concat({ber_int(0x02, msgid), op}));
}

int set_int(LDAP *ld, int option, int v) { return ldap_set_option(ld, option, &v); }

// "%P" in a URL stands for the server's port.
std::string with_port(std::string url, int port) {
    for (size_t p; (p = url.find("%P")) != std::string::npos;) url.replace(p, 2, std::to_string(port));
    return url;
}

struct Session {
    LDAP *ld = nullptr;
    explicit Session(int port) : ld(ldap_init("127.0.0.1", port)) {}
    ~Session() {
        if (ld) ldap_unbind(ld);
    }
    ldap_msg_table *table() const { return ld->ld_defconn->lc_table; }
    int free_rows() const {
        LDAP_LOCK_GUARD(g, &table()->table_lock);
        return table()->free_rows;
    }
};

// A session control that must never reach the wire with a URL search.
struct SessionControl {
    char oid[8] = "1.2.3.4";
    LDAPControl c{};
    LDAPControl *list[2] = {&c, nullptr};
    SessionControl() { c.ldctl_oid = oid; }
};

struct EncodingCase {
    const char *url;
    int attrsonly;
    int deref, size, time;   // session options
    Wire want;
};

const EncodingCase kEncodings[] = {
    {"ldap://127.0.0.1:%P/o=x??sub?(cn=a)", 0, 0, 0, 0, {"o=x", 2, 0, 0, 0, false, eq("cn", "a"), {}}},
    {"ldap:///o=x?cn,mail?one", 1, 0, 0, 0, {"o=x", 1, 0, 0, 0, true, kAnyObject, {"cn", "mail"}}},
    {"ldap:///", 0, 0, 0, 0, {"", 0, 0, 0, 0, false, kAnyObject, {}}},
    {"<URL:LDAP://127.0.0.1:%P>", 0, 0, 0, 0, {"", 0, 0, 0, 0, false, kAnyObject, {}}},
    {"ldap:///o=x??base", 0, 3, 5, 7, {"o=x", 0, 3, 5, 7, false, kAnyObject, {}}},
    {"ldap:///o=a%2cb?c%2cn,sn??(cn=%41%2a)", 0, 1, 0, 2,
     {"o=a,b", 0, 1, 0, 2, false, seq5(0xa4, concat({ber_str(0x04, "cn"), seq5(0x30, ber_str(0x80, "A"))})),
      {"c,n", "sn"}}},
    {"ldap://127.0.0.1:%P/cn=J%C3%A9r%C3%B4me,o=x??one?(&(cn=a)(sn=b))", 0, 0, 0, 0,
     {"cn=J\xC3\xA9r\xC3\xB4me,o=x", 1, 0, 0, 0, false, seq5(0xa0, concat({eq("cn", "a"), eq("sn", "b")})), {}}},
};

TEST(UrlSearch, RequestsAreByteExact) {
    for (const auto &c : kEncodings) {
        SCOPED_TRACE(c.url);
        ScriptedServer server;
        server.expect_request();
        Session s(server.port());
        ASSERT_NE(s.ld, nullptr);
        ASSERT_EQ(set_int(s.ld, LDAP_OPT_DEREF, c.deref), LDAP_SUCCESS);
        ASSERT_EQ(set_int(s.ld, LDAP_OPT_SIZELIMIT, c.size), LDAP_SUCCESS);
        ASSERT_EQ(set_int(s.ld, LDAP_OPT_TIMELIMIT, c.time), LDAP_SUCCESS);
        SessionControl ctrl;
        ASSERT_EQ(ldap_set_option(s.ld, LDAP_OPT_SERVER_CONTROLS, ctrl.list), LDAP_SUCCESS);
        std::string url = with_port(c.url, server.port());
        EXPECT_EQ(ldap_url_search(s.ld, url.c_str(), c.attrsonly), 1);
        EXPECT_EQ(ldap_get_errno(s.ld), LDAP_SUCCESS);
        ASSERT_TRUE(server.wait_done()) << server.failure();
        auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].octets, search_request(1, c.want));
    }
}

struct UrlSearchTest : ::testing::Test {
    ScriptedServer server;
    Session s{server.port()};
    void SetUp() override { ASSERT_NE(s.ld, nullptr); }
    void TearDown() override { ldap_int_alloc_fail_after(0); }
};

// The synchronous form hands over the whole chain and returns 0 whatever
// code the search ended with.
TEST_F(UrlSearchTest, SynchronousFormReturnsTheChain) {
    int before = s.free_rows();
    server.expect_request()
        .reply(search_entry(1, "cn=a,o=x", {{"cn", {"a"}}}))
        .reply(search_entry(1, "cn=b,o=x", {{"cn", {"b"}}}))
        .reply(ldap_result_message(1, 0x65, LDAP_SIZELIMIT_EXCEEDED, "", "two is all"));
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_url_search_s(s.ld, "ldap:///o=x??sub?(cn=*)", 0, &res), LDAP_SUCCESS);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(ldap_count_entries(s.ld, res), 2);
    char *dn = ldap_get_dn(s.ld, ldap_first_entry(s.ld, res));
    EXPECT_STREQ(dn, "cn=a,o=x");
    ldap_memfree(dn);
    EXPECT_EQ(ldap_result2error(s.ld, res, 0), LDAP_SIZELIMIT_EXCEEDED);
    ldap_msgfree(res);
    ASSERT_TRUE(server.wait_done()) << server.failure();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].octets,
              search_request(1, {"o=x", 2, 0, 0, 0, false, ber_str(0x87, "cn"), {}}));

    server.expect_request().reply(ldap_result_message(2, 0x65, LDAP_NO_SUCH_OBJECT, "o=x"));
    res = nullptr;
    struct timeval five{5, 0};
    EXPECT_EQ(ldap_url_search_st(s.ld, "ldap:///o=y", 0, &five, &res), LDAP_SUCCESS);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(ldap_result2error(s.ld, res, 1), LDAP_NO_SUCH_OBJECT);
    EXPECT_EQ(s.free_rows(), before);
}

// A session whose host list names the server with its port (a host:port
// entry, a URL, a list whose second entry is the server) searches a URL of
// that server as its own, before and after the connection is made.
TEST(UrlSearch, TheSessionsOwnServerByHostListEntry) {
    struct Case {
        const char *hosts;   // %P: the server's port
        const char *url;
    } cases[] = {
        {"127.0.0.1:%P", "ldap://127.0.0.1:%P/o=x"},
        {"ldap://127.0.0.1:%P", "ldap://127.0.0.1:%P/o=x"},
        {"ldap://LOCALHOST:%P/o=y", "ldap://localhost:%P/o=x"},
        {"127.0.0.1:1 127.0.0.1:%P", "ldap://127.0.0.1:%P/o=x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hosts);
        ScriptedServer server;
        server.expect_request().reply(ldap_result_message(1, 0x65, LDAP_SUCCESS, ""));
        server.expect_request().reply(ldap_result_message(2, 0x65, LDAP_SUCCESS, ""));
        std::string hosts = with_port(c.hosts, server.port()), url = with_port(c.url, server.port());
        LDAP *ld = ldap_init(hosts.c_str(), 0);
        ASSERT_NE(ld, nullptr);
        for (int round = 0; round < 2; ++round) {   // not connected yet, then connected
            LDAPMessage *res = nullptr;
            EXPECT_EQ(ldap_url_search_s(ld, url.c_str(), 0, &res), LDAP_SUCCESS) << "round " << round;
            EXPECT_NE(res, nullptr);
            ldap_msgfree(res);
        }
        // Another port of the same host is another server.
        std::string other = "ldap://127.0.0.1:" + std::to_string(server.port() == 65535 ? 1 : server.port() + 1) + "/";
        EXPECT_EQ(ldap_url_search(ld, other.c_str(), 0), -1);
        EXPECT_EQ(ldap_get_errno(ld), LDAP_NOT_SUPPORTED);
        ldap_unbind(ld);
        EXPECT_TRUE(server.wait_done()) << server.failure();
    }
}

TEST_F(UrlSearchTest, TimeOutGivesNullAndTheLateResultFreesTheRow) {
    server.expect_request().stall(400).reply(ldap_result_message(1, 0x65, 0));
    int before = s.free_rows();
    LDAPMessage *res = reinterpret_cast<LDAPMessage *>(1);
    struct timeval tv{0, 100000};
    EXPECT_EQ(ldap_url_search_st(s.ld, "ldap:///o=x", 0, &tv, &res), LDAP_TIMEOUT);
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(ldap_get_errno(s.ld), LDAP_TIMEOUT);
    EXPECT_EQ(s.free_rows(), before - 1);
    // Another request's wait reads the late result, and the table drops
    // the abandoned row with it.
    server.expect_request().reply(ldap_result_message(2, 0x65, 0));
    res = nullptr;
    ASSERT_EQ(ldap_url_search_s(s.ld, "ldap:///o=y", 0, &res), LDAP_SUCCESS);
    ldap_msgfree(res);
    for (int i = 0; i < 100 && s.free_rows() != before; ++i) {
        struct timeval poll{0, 10000};
        LDAPMessage *m = nullptr;
        if (ldap_result(s.ld, LDAP_RES_ANY, LDAP_MSG_ALL, &poll, &m) > 0) ldap_msgfree(m);
    }
    EXPECT_EQ(s.free_rows(), before);
}

// ---- refusals: nothing reaches the wire ----------------------------------------

TEST_F(UrlSearchTest, RefusedUrlsSendNothing) {
    ScriptedServer other;
    struct Case {
        std::string url;
        int recorded;
    } cases[] = {
        {"http://127.0.0.1/", LDAP_PARAM_ERROR},
        {"ldap:///o=x??subtree", LDAP_PARAM_ERROR},
        {"ldap:///o=%00", LDAP_PARAM_ERROR},
        {"ldap:///o=x%4", LDAP_PARAM_ERROR},
        {"ldap://127.0.0.1:65536/", LDAP_PARAM_ERROR},
        {"ldap://127.0.0.1:" + std::to_string(server.port()) + " ldap://127.0.0.1:1/", LDAP_PARAM_ERROR},
        {"ldap:///o=x???(cn=a", LDAP_FILTER_ERROR},
        {"ldap:///o=x???(a=b)?!ext", LDAP_FILTER_ERROR},
        // another server, even on the same host: only the referral
        // machinery answers for a request sent elsewhere
        {"ldap://127.0.0.1:" + std::to_string(other.port()) + "/o=x", LDAP_NOT_SUPPORTED},
        {"ldap://127.0.0.1/o=x", LDAP_NOT_SUPPORTED},   // no port is 389, not the session's
        {"ldap://localhost:" + std::to_string(other.port()) + "/", LDAP_NOT_SUPPORTED},
    };
    int before = s.free_rows();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(ldap_url_search(s.ld, c.url.c_str(), 0), -1);
        EXPECT_EQ(ldap_get_errno(s.ld), c.recorded);
        LDAPMessage *res = reinterpret_cast<LDAPMessage *>(1);
        EXPECT_EQ(ldap_url_search_s(s.ld, c.url.c_str(), 0, &res), c.recorded);
        EXPECT_EQ(res, nullptr);
    }
    EXPECT_EQ(s.free_rows(), before);
    EXPECT_EQ(server.connections_accepted(), 0);
    EXPECT_EQ(other.connections_accepted(), 0);
    EXPECT_EQ(s.ld->ld_servers->lc_next, nullptr);   // no connection was made for the other server
}

TEST_F(UrlSearchTest, MissingArguments) {
    EXPECT_EQ(ldap_url_search(s.ld, nullptr, 0), -1);
    EXPECT_EQ(ldap_get_errno(s.ld), LDAP_PARAM_ERROR);
    LDAPMessage *res = reinterpret_cast<LDAPMessage *>(1);
    EXPECT_EQ(ldap_url_search_s(s.ld, nullptr, 0, &res), LDAP_PARAM_ERROR);
    EXPECT_EQ(res, nullptr);
    res = reinterpret_cast<LDAPMessage *>(1);
    EXPECT_EQ(ldap_url_search_st(s.ld, "ldap:///", 0, nullptr, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_get_errno(s.ld), LDAP_PARAM_ERROR);
    // The gate refuses what is not a live session.
    EXPECT_EQ(ldap_url_search(nullptr, "ldap:///", 0), -1);
    EXPECT_EQ(ldap_url_search_s(nullptr, "ldap:///", 0, &res), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_url_search_st(nullptr, "ldap:///", 0, nullptr, &res), LDAP_PARAM_ERROR);
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(server.connections_accepted(), 0);
}

// Every allocation fails in turn: the call fails with the cause recorded,
// takes no message id for good and leaks nothing; then it succeeds and
// the request goes out as it should.
TEST_F(UrlSearchTest, AllocationFailures) {
    // Connected first: what is tried here is the search, not the connect.
    server.expect_request().reply(ldap_result_message(1, 0x65, 0)).expect_request();
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_url_search_s(s.ld, "ldap:///", 0, &res), LDAP_SUCCESS);
    ldap_msgfree(res);
    int before = s.free_rows();
    int msgid = -1;
    for (long nth = 1; nth < 200 && msgid < 0; ++nth) {
        ldap_int_alloc_fail_after(nth);
        msgid = ldap_url_search(s.ld, "ldap:///o=x?cn,sn?one?(cn=a)", 0);
        ldap_int_alloc_fail_after(0);
        if (msgid < 0) {
            int err = ldap_get_errno(s.ld);
            EXPECT_TRUE(err == LDAP_PARAM_ERROR || err == LDAP_NO_MEMORY || err == LDAP_ENCODING_ERROR ||
                        err == LDAP_FILTER_ERROR)
                << "allocation " << nth << ": " << err;
            EXPECT_EQ(s.free_rows(), before) << "allocation " << nth;
        }
    }
    ASSERT_GT(msgid, 1);
    EXPECT_EQ(s.free_rows(), before - 1);
    ASSERT_TRUE(server.wait_done()) << server.failure();
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].octets,
              search_request(msgid, {"o=x", 1, 0, 0, 0, false, eq("cn", "a"), {"cn", "sn"}}));
}

} // namespace
