// test_extended_slapd.cpp - extended operations through the generic calls
// against the private directory server: who am I, password modify, cancel,
// transactions (RFC 5805), and the answers slapd gives to the operations
// it does not know.
//
// No locks: each test runs on the main thread with its own session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/ops/ops_session.h"
#include "ldap.h"
#include "support/slapd/slapd_fixture.h"

namespace {

using namespace velorn_ops_test;

constexpr const char *kWhoAmI = "1.3.6.1.4.1.4203.1.11.3";
constexpr const char *kPasswdModify = "1.3.6.1.4.1.4203.1.11.1";
constexpr const char *kCancel = "1.3.6.1.1.8";
constexpr const char *kTxnStart = "1.3.6.1.1.21.1";
constexpr const char *kTxnSpec = "1.3.6.1.1.21.2";
constexpr const char *kTxnEnd = "1.3.6.1.1.21.3";
// noSuchOperation (RFC 3909), a code the library has no name for.
constexpr int kNoSuchOperation = 119;

// BER pieces for the request values the tests send (definite short and
// long lengths).
std::string tlv(unsigned char tag, const std::string &contents) {
    std::string out(1, static_cast<char>(tag));
    size_t n = contents.size();
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else {
        std::string len;
        for (; n; n >>= 8) len.insert(len.begin(), static_cast<char>(n & 0xff));
        out += static_cast<char>(0x80 | len.size());
        out += len;
    }
    return out + contents;
}
std::string integer(int v) {
    std::string c;
    do {
        c.insert(c.begin(), static_cast<char>(v & 0xff));
        v >>= 8;
    } while (v > 0 || (static_cast<unsigned char>(c[0]) & 0x80));
    return tlv(0x02, c);
}
berval as_berval(const std::string &s) { return berval{static_cast<ber_len_t>(s.size()), const_cast<char *>(s.data())}; }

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

// ---- password modify (RFC 3062) -----------------------------------------------------------------

// A person below ou=People with a known password, removed at scope end.
struct TempUser {
    LDAP *admin;
    std::string dn;
    TempUser(LDAP *ld, const std::string &password) : admin(ld) {
        dn = "uid=" + unique_name("pw") + ",ou=People,dc=example,dc=com";
        std::string uid = dn.substr(4, dn.find(',') - 4);
        Mods m;
        m.add(LDAP_MOD_ADD, "objectClass", {"inetOrgPerson"})
            .add(LDAP_MOD_ADD, "uid", {uid})
            .add(LDAP_MOD_ADD, "cn", {uid})
            .add(LDAP_MOD_ADD, "sn", {"Temp"})
            .add(LDAP_MOD_ADD, "userPassword", {password});
        added = ldap_add_ext_s(ld, dn.c_str(), m.get(), nullptr, nullptr);
    }
    ~TempUser() { ldap_delete_ext_s(admin, dn.c_str(), nullptr, nullptr); }
    int added = -1;
};

// PasswdModifyRequestValue: [0] user, [1] old, [2] new, each optional.
std::string passwd_value(const char *user, const char *oldpw, const char *newpw) {
    std::string body;
    if (user) body += tlv(0x80, user);
    if (oldpw) body += tlv(0x81, oldpw);
    if (newpw) body += tlv(0x82, newpw);
    return tlv(0x30, body);
}

int passwd(LDAP *ld, const std::string &value, std::string *generated = nullptr) {
    berval v = as_berval(value);
    char *oid = nullptr;
    berval *data = nullptr;
    int rc = ldap_extended_operation_s(ld, kPasswdModify, &v, nullptr, nullptr, &oid, &data);
    if (generated) {
        generated->clear();
        // PasswdModifyResponseValue: SEQUENCE { [0] genPasswd }.
        std::string r = data ? std::string(data->bv_val, data->bv_len) : "";
        if (r.size() >= 4 && r[0] == 0x30 && static_cast<unsigned char>(r[2]) == 0x80 &&
            static_cast<size_t>(r[3]) + 4 <= r.size())
            *generated = r.substr(4, static_cast<size_t>(r[3]));
    }
    ldap_memfree(oid);
    ber_bvfree(data);
    return rc;
}

int bind_as(const velorn_test::SlapdInstance &srv, const std::string &dn, const std::string &pw) {
    Session s(srv);
    return s.ld ? ldap_simple_bind_s(s.ld, dn.c_str(), pw.c_str()) : -1;
}

TEST(ExtendedSlapd, PasswordModify) {
    VELORN_SHARED_SLAPD_OR_SKIP(srv);
    Session admin(*srv);
    ASSERT_NE(admin.ld, nullptr);
    ASSERT_TRUE(bind_admin(admin.ld, *srv));
    TempUser user(admin.ld, "first-pw-1");
    ASSERT_EQ(user.added, LDAP_SUCCESS);

    {
        Session anon(*srv);
        ASSERT_NE(anon.ld, nullptr);
        EXPECT_EQ(passwd(anon.ld, passwd_value(user.dn.c_str(), "first-pw-1", "x-new")),
                  LDAP_STRONG_AUTH_REQUIRED);
    }
    Session self(*srv);
    ASSERT_NE(self.ld, nullptr);
    ASSERT_EQ(ldap_simple_bind_s(self.ld, user.dn.c_str(), "first-pw-1"), LDAP_SUCCESS);
    EXPECT_EQ(passwd(self.ld, passwd_value(nullptr, "not-it", "second-pw-2")), LDAP_UNWILLING_TO_PERFORM);
    EXPECT_EQ(passwd(self.ld, passwd_value(nullptr, "first-pw-1", "second-pw-2")), LDAP_SUCCESS);
    EXPECT_EQ(bind_as(*srv, user.dn, "second-pw-2"), LDAP_SUCCESS);
    EXPECT_EQ(bind_as(*srv, user.dn, "first-pw-1"), LDAP_INVALID_CREDENTIALS);

    // The administrator without a new password: the server makes one and
    // sends it back in the response value.
    std::string generated;
    EXPECT_EQ(passwd(admin.ld, passwd_value(user.dn.c_str(), nullptr, nullptr), &generated), LDAP_SUCCESS);
    ASSERT_FALSE(generated.empty());
    EXPECT_EQ(bind_as(*srv, user.dn, generated), LDAP_SUCCESS);
    EXPECT_EQ(bind_as(*srv, user.dn, "second-pw-2"), LDAP_INVALID_CREDENTIALS);
}

// ---- cancel (RFC 3909) --------------------------------------------------------------------

TEST(ExtendedSlapd, CancelOfAnUnknownOperation) {
    VELORN_SHARED_SLAPD_OR_SKIP(srv);
    Session s(*srv);
    ASSERT_NE(s.ld, nullptr);
    ASSERT_TRUE(bind_admin(s.ld, *srv));
    std::string value = tlv(0x30, integer(4242));
    berval v = as_berval(value);
    EXPECT_EQ(ldap_extended_operation_s(s.ld, kCancel, &v, nullptr, nullptr, nullptr, nullptr),
              kNoSuchOperation);
    EXPECT_EQ(ldap_get_errno(s.ld), kNoSuchOperation);
}

// ---- transactions (RFC 5805) through the generic calls ------------------------------------------

struct Txn {
    LDAP *ld;
    std::string id;
    bool have_id = false;
    int start() {
        char *oid = nullptr;
        berval *data = nullptr;
        int rc = ldap_extended_operation_s(ld, kTxnStart, nullptr, nullptr, nullptr, &oid, &data);
        id = data ? std::string(data->bv_val, data->bv_len) : "";
        have_id = data != nullptr;
        ldap_memfree(oid);
        ber_bvfree(data);
        return rc;
    }
    // TxnEndReq: SEQUENCE { commit BOOLEAN DEFAULT TRUE, identifier }.
    int end(bool commit) {
        std::string body = commit ? "" : std::string("\x01\x01\x00", 3);
        std::string value = tlv(0x30, body + tlv(0x04, id));
        berval v = as_berval(value);
        char *oid = nullptr;
        berval *data = nullptr;
        int rc = ldap_extended_operation_s(ld, kTxnEnd, &v, nullptr, nullptr, &oid, &data);
        ldap_memfree(oid);
        ber_bvfree(data);
        return rc;
    }
    int add(const std::string &dn) {
        std::string rdn = dn.substr(3, dn.find(',') - 3);
        Mods m;
        m.add(LDAP_MOD_ADD, "objectClass", {"organizationalUnit"}).add(LDAP_MOD_ADD, "ou", {rdn});
        LDAPControl txn_ctrl{const_cast<char *>(kTxnSpec), as_berval(id), 1};
        LDAPControl *ctrls[] = {&txn_ctrl, nullptr};
        return ldap_add_ext_s(ld, dn.c_str(), m.get(), ctrls, nullptr);
    }
};

bool exists(LDAP *ld, const std::string &dn) {
    int rc = -1;
    read_entry(ld, dn, &rc);
    return rc == LDAP_SUCCESS;
}

TEST(ExtendedSlapd, CommittedAndAbortedTransactions) {
    VELORN_SHARED_SLAPD_OR_SKIP(srv);
    Session s(*srv);
    ASSERT_NE(s.ld, nullptr);
    ASSERT_TRUE(bind_admin(s.ld, *srv));
    const std::string base = "dc=example,dc=com";
    for (bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "commit" : "abort");
        const std::string a = "ou=" + unique_name("txa") + "," + base;
        const std::string b = "ou=" + unique_name("txb") + "," + base;
        Txn t{s.ld, "", false};
        ASSERT_EQ(t.start(), LDAP_SUCCESS);
        // slapd keeps one transaction per connection and names it with
        // an empty identifier; the value is there all the same.
        ASSERT_TRUE(t.have_id);
        EXPECT_EQ(t.add(a), LDAP_SUCCESS);
        EXPECT_EQ(t.add(b), LDAP_SUCCESS);
        // Nothing is applied before the end.
        {
            Session other(*srv);
            ASSERT_TRUE(bind_admin(other.ld, *srv));
            EXPECT_FALSE(exists(other.ld, a));
        }
        EXPECT_EQ(t.end(commit), LDAP_SUCCESS);
        EXPECT_EQ(exists(s.ld, a), commit);
        EXPECT_EQ(exists(s.ld, b), commit);
        ldap_delete_ext_s(s.ld, a.c_str(), nullptr, nullptr);
        ldap_delete_ext_s(s.ld, b.c_str(), nullptr, nullptr);
    }
}

// The directory's own transaction and backup operations are not slapd's:
// protocolError, and the calls pass it on.
TEST(ExtendedSlapd, TheDirectorysOwnOperationsAreUnknownToSlapd) {
    VELORN_SHARED_SLAPD_OR_SKIP(srv);
    Session s(*srv);
    ASSERT_NE(s.ld, nullptr);
    ASSERT_TRUE(bind_admin(s.ld, *srv));
    berval *tx = reinterpret_cast<berval *>(1);
    EXPECT_EQ(ldap_start_transaction_s(s.ld, nullptr, nullptr, &tx), LDAP_PROTOCOL_ERROR);
    ber_bvfree(tx);
    EXPECT_EQ(ldap_end_transaction_s(s.ld, "tx-1", 0, nullptr, nullptr), LDAP_PROTOCOL_ERROR);
    EXPECT_EQ(ldap_end_transaction_s(s.ld, "tx-1", 1, nullptr, nullptr), LDAP_PROTOCOL_ERROR);
    EXPECT_EQ(ldap_prepare_transaction_s(s.ld, "tx-1", nullptr, nullptr), LDAP_PROTOCOL_ERROR);
    int status = -1;
    EXPECT_EQ(ldap_backup(s.ld, &status), LDAP_PROTOCOL_ERROR);
    EXPECT_EQ(status, 5);
    EXPECT_EQ(ldap_restore(s.ld, &status), LDAP_PROTOCOL_ERROR);
    EXPECT_EQ(status, 10);
    std::string who;
    EXPECT_EQ(whoami(s.ld, &who), LDAP_SUCCESS);
}

} // namespace
