// test_extended_slapd.cpp - extended operations through the generic calls
// against the private directory server: who am I, password modify, cancel,
// transactions (RFC 5805), and the answers slapd gives to the operations
// it does not know.
//
// No locks: each test runs on the main thread with its own session.
#include <gtest/gtest.h>

#include <string>

#include "integration/ops/ops_session.h"
#include "ldap.h"
#include "support/slapd/slapd_fixture.h"

namespace {

using namespace velorn_ops_test;

constexpr const char *kWhoAmI = "1.3.6.1.4.1.4203.1.11.3";

bool bind_admin(LDAP *ld, const velorn_test::SlapdInstance &srv) {
    return ldap_simple_bind_s(ld, srv.admin_dn.c_str(), srv.admin_password.c_str()) == LDAP_SUCCESS;
}

std::string text_of(const berval *bv) { return bv ? std::string(bv->bv_val, bv->bv_len) : std::string("<none>"); }

// The authorization identity slapd reports, or "<none>" without a value;
// the response name in *name ("<none>" when absent).
int whoami(LDAP *ld, std::string *identity, std::string *name = nullptr) {
    char *oid = reinterpret_cast<char *>(1);
    berval *data = reinterpret_cast<berval *>(1);
    int rc = ldap_extended_operation_s(ld, kWhoAmI, nullptr, nullptr, nullptr, &oid, &data);
    *identity = text_of(data);
    if (name) *name = oid ? oid : "<none>";
    ldap_memfree(oid);
    ber_bvfree(data);
    return rc;
}

// ---- who am I ---------------------------------------------------------------------

TEST(ExtendedSlapd, WhoAmIAnswersTheBoundIdentity) {
    VELORN_SHARED_SLAPD_OR_SKIP(srv);
    Session s(*srv);
    ASSERT_NE(s.ld, nullptr);
    std::string id;
    // Anonymous: success with an empty identity.
    ASSERT_EQ(whoami(s.ld, &id), LDAP_SUCCESS);
    EXPECT_TRUE(id.empty() || id == "<none>") << id;

    ASSERT_TRUE(bind_admin(s.ld, *srv));
    ASSERT_EQ(whoami(s.ld, &id), LDAP_SUCCESS);
    EXPECT_EQ(lower_ascii(id), "dn:" + lower_ascii(srv->admin_dn));

    ASSERT_EQ(ldap_simple_bind_s(s.ld, srv->user_dn.c_str(), srv->user_password.c_str()), LDAP_SUCCESS);
    ASSERT_EQ(whoami(s.ld, &id), LDAP_SUCCESS);
    EXPECT_EQ(lower_ascii(id), "dn:" + lower_ascii(srv->user_dn));
}

// The asynchronous form: the id comes back, ldap_result brings the
// extended response, and the exported parser takes it apart.
TEST(ExtendedSlapd, WhoAmIAsynchronouslyWithTheResultParser) {
    VELORN_SHARED_SLAPD_OR_SKIP(srv);
    Session s(*srv);
    ASSERT_NE(s.ld, nullptr);
    ASSERT_TRUE(bind_admin(s.ld, *srv));
    int id = 0;
    ASSERT_EQ(ldap_extended_operation(s.ld, kWhoAmI, nullptr, nullptr, nullptr, &id), LDAP_SUCCESS);
    ASSERT_GT(id, 0);
    LDAPMessage *res = nullptr;
    struct timeval ten{10, 0};
    ASSERT_EQ(ldap_result(s.ld, id, LDAP_MSG_ALL, &ten, &res), LDAP_RES_EXTENDED);
    char *oid = nullptr;
    berval *data = nullptr;
    EXPECT_EQ(ldap_parse_extended_result(s.ld, res, &oid, &data, 1), LDAP_SUCCESS);
    EXPECT_EQ(lower_ascii(text_of(data)), "dn:" + lower_ascii(srv->admin_dn));
    ldap_memfree(oid);
    ber_bvfree(data);
}

// An operation slapd does not know: protocolError, no name, no value.
TEST(ExtendedSlapd, UnknownOperationGivesTheServersCode) {
    VELORN_SHARED_SLAPD_OR_SKIP(srv);
    Session s(*srv);
    ASSERT_NE(s.ld, nullptr);
    char *oid = nullptr;
    berval *data = nullptr;
    berval empty{0, nullptr};
    EXPECT_EQ(ldap_extended_operation_s(s.ld, "1.2.3.4.5.6.7", &empty, nullptr, nullptr, &oid, &data),
              LDAP_PROTOCOL_ERROR);
    EXPECT_EQ(ldap_get_errno(s.ld), LDAP_PROTOCOL_ERROR);
    ldap_memfree(oid);
    ber_bvfree(data);
    // The session goes on.
    std::string who;
    EXPECT_EQ(whoami(s.ld, &who), LDAP_SUCCESS);
}

} // namespace
