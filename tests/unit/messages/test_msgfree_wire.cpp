// Releasing what ldap_result handed out for a request answered by the
// scripted server: the row stays in use while responses or the final
// result are outstanding, and goes back once the final chain is released.
#include <atomic>
#include <chrono>
#include <thread>

#include "msg_fixture.h"
#include "support/scripted_server.h"
#include "unit/exchange/exchange_test_util.h"

using namespace msgtest;

namespace {

// Copies by iterator range and not as a C string, because encoded messages contain zero bytes.
velorn_test::Bytes bytes_of(const std::string &s) { return velorn_test::Bytes(s.begin(), s.end()); }

// Takes the table lock for the read and returns a copy, so the value describes the row at that
// moment only.
unsigned int row_flags(extest::Session &s, int id) {
    LDAP_LOCK_GUARD(g, &s.t->table_lock);
    return s.t->rows[id].flags;
}

// The server holds the final result back until go is set, which keeps the row in the state where
// both entries have left but the request is still open.
TEST(MsgFreeWire, AloneBeforeTheFinalResultThenTheWholeChain) {
    velorn_test::ScriptedServer server;
    std::atomic<bool> go{false};
    // Request ids start at 1 on a fresh session.
    server.expect_request()
        .reply(bytes_of(message(1, entry_op("cn=a", attr("cn", {"a"})))))
        .reply(bytes_of(message(1, entry_op("cn=b", attr("cn", {"b"})))))
        .then([&](velorn_test::ScriptedServer::Conn &) {
            // At most 5000 sleeps of 1 ms, so the script step ends even if the test stops early;
            // it then returns false.
            for (int i = 0; i < 5000 && !go; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return go.load();
        })
        .reply(bytes_of(message(1, result_op(0x65, 0, "", "done"))))
        .hold();
    extest::Session s(server.port());
    ASSERT_NE(s.ld, nullptr);
    int id = extest::send_request(s);
    // The replies above have id 1 in their bytes and would not belong to a request with another
    // id.
    ASSERT_EQ(id, 1);

    for (const char *dn : {"cn=a", "cn=b"}) {
        LDAPMessage *e = nullptr;
        ASSERT_EQ(ldap_result(s.ld, id, LDAP_MSG_ONE, nullptr, &e), LDAP_RES_SEARCH_ENTRY);
        EXPECT_EQ(ldap_count_messages(s.ld, e), 1);
        char *got = ldap_get_dn(s.ld, e);
        EXPECT_STREQ(got, dn);
        ldap_memfree(got);
        EXPECT_EQ(ldap_msgfree(e), LDAP_RES_SEARCH_ENTRY);
        // The final flag cannot be set yet, because the server still waits for go; the mask leaves
        // other flags out of the check.
        EXPECT_EQ(row_flags(s, id) & (LDAP_ROW_IN_USE | LDAP_ROW_FINAL), LDAP_ROW_IN_USE);
    }

    // Set only after both row checks, or the final result could arrive in the middle of them.
    go = true;
    LDAPMessage *res = nullptr;
    timeval tv = {5, 0};
    ASSERT_EQ(ldap_result(s.ld, id, LDAP_MSG_ALL, &tv, &res), LDAP_RES_SEARCH_RESULT);
    EXPECT_EQ(ldap_count_messages(s.ld, res), 1);   // the entries already left the row
    int code = -1;
    char *text = nullptr;
    EXPECT_EQ(ldap_parse_result(s.ld, res, &code, nullptr, &text, nullptr, nullptr, 0), LDAP_SUCCESS);
    EXPECT_EQ(code, 0);
    EXPECT_STREQ(text, "done");
    ldap_memfree(text);
    EXPECT_EQ(ldap_msgfree(res), LDAP_RES_SEARCH_RESULT);
    EXPECT_EQ(row_flags(s, id), 0u);
}

TEST(MsgFreeWire, WholeChainAfterTheFinalResult) {
    velorn_test::ScriptedServer server;
    server.expect_request()
        .reply(bytes_of(message(1, entry_op("cn=a", "")) + message(1, tlv(0x73, ostr("ldap://x/"))) +
                        message(1, result_op(0x65, 4, "", "size limit"))))
        .hold();
    extest::Session s(server.port());
    ASSERT_NE(s.ld, nullptr);
    // The reference is to stay in the chain, not be followed.
    ASSERT_EQ(ldap_set_option(s.ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF), LDAP_SUCCESS);
    int id = extest::send_request(s);
    ASSERT_GT(id, 0);
    LDAPMessage *res = nullptr;
    timeval tv = {5, 0};
    ASSERT_EQ(ldap_result(s.ld, id, LDAP_MSG_ALL, &tv, &res), LDAP_RES_SEARCH_RESULT);
    EXPECT_EQ(ldap_count_messages(s.ld, res), 3);
    EXPECT_EQ(ldap_count_entries(s.ld, res), 1);
    EXPECT_EQ(ldap_count_references(s.ld, res), 1);
    // The server's code 4 comes back as the error; a result that reports failure still completes
    // the request.
    EXPECT_EQ(ldap_result2error(s.ld, res, 0), LDAP_SIZELIMIT_EXCEEDED);
    // The final result has arrived, yet the row stays taken until its chain is released.
    EXPECT_EQ(row_flags(s, id) & LDAP_ROW_IN_USE, LDAP_ROW_IN_USE);
    EXPECT_EQ(ldap_msgfree(res), LDAP_RES_SEARCH_RESULT);
    EXPECT_EQ(row_flags(s, id), 0u);
}

} // namespace
