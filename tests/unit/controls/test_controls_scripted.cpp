// Controls on the wire against the scripted server: what the builders send
// (critical, with their values), entry change notifications on search
// entries, a limit-number-of-values response on a result, and a critical
// control the server does not know, whose code and text reach the caller.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>

#include "ldap.h"
#include "support/scripted_server.h"

namespace {

using velorn_test::Bytes;
using velorn_test::ber_int;
using velorn_test::ber_str;
using velorn_test::ber_tlv;
using velorn_test::concat;

// Builds one Control: a SEQUENCE of the OID and the value, both OCTET STRINGs. The criticality
// BOOLEAN is left out, which LDAP reads as FALSE. The value is copied by range, so zero octets
// inside it survive.
Bytes control(const std::string &oid, const Bytes &value) {
    return ber_tlv(0x30, concat({ber_str(0x04, oid), ber_str(0x04, std::string(value.begin(), value.end()))}));
}

// Wraps a message id, a search result entry (0x64) with an empty attribute list, and the controls
// into one LDAPMessage. The tag 0xA0 takes the place of the list's own SEQUENCE tag, so ctrl is
// the bare output of control, or several of them joined, without another 0x30 around it.
Bytes entry_with(int msgid, const std::string &dn, const Bytes &ctrl) {
    return ber_tlv(0x30, concat({ber_int(0x02, msgid), ber_tlv(0x64, concat({ber_str(0x04, dn), ber_tlv(0x30, {})})),
                                 ber_tlv(0xA0, ctrl)}));
}

// Builds a response whose kind is chosen by op: 0x65 ends a search, 0x67 answers a modify. The
// body is the code as ENUMERATED, an empty matched DN and the text.
Bytes result_with(int msgid, uint8_t op, int code, const std::string &text, const Bytes &ctrls) {
    Bytes msg = concat({ber_int(0x02, msgid),
                        ber_tlv(op, concat({ber_int(0x0a, code), ber_str(0x04, ""), ber_str(0x04, text)}))});
    // With no controls the 0xA0 element is left out altogether rather than sent empty.
    if (!ctrls.empty()) msg = concat({msg, ber_tlv(0xA0, ctrls)});
    return ber_tlv(0x30, msg);
}

// Looks for needle as one unbroken run of octets, so a match proves both the content and the order
// of neighbouring elements. The rest of the request, such as its message id, does not matter.
bool contains(const Bytes &hay, const Bytes &needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Each test scripts its server first and calls connect afterwards, since the port comes from that
// server. TearDown also runs when connect was not reached or got no session, hence its null check.
class ScriptedControls : public ::testing::Test {
protected:
    void connect(int port) {
        ld = ldap_init("127.0.0.1", port);
        ASSERT_NE(ld, nullptr);
        // Controls exist only from version 3 of the protocol on, so the version is set before
        // anything is sent.
        int version = 3;
        ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version), LDAP_SUCCESS);
    }
    void TearDown() override {
        if (ld) ldap_unbind(ld);
    }
    LDAP *ld = nullptr;
};

// One persistent search receives two entries, the first with all the fields of a change
// notification and the second with only the mandatory one, followed by the final result that lets
// the synchronous call return.
TEST_F(ScriptedControls, PersistentSearchEntriesCarryChangeNotifications) {
    velorn_test::ScriptedServer server;
    server.then([](velorn_test::ScriptedServer::Conn &conn) {
        velorn_test::Request r;
        if (!conn.read_request(&r)) return false;
        const char *ecn = "2.16.840.1.113730.3.4.7";
        // Three messages are joined in one send, and the client has to split them by their own
        // lengths. The first notification holds 14 octets (0x0E): type 8 in 3, the previous DN
        // "cn=old" in 8 and change number 7 in 3. The second holds type 4 alone.
        return conn.send(concat({
            entry_with(r.msgid, "cn=new,o=x",
                       control(ecn, velorn_test::hex("30 0E 0A 01 08 04 06 63 6E 3D 6F 6C 64 02 01 07"))),
            entry_with(r.msgid, "cn=mod,o=x", control(ecn, velorn_test::hex("30 03 0A 01 04"))),
            result_with(r.msgid, 0x65, 0, "", {}),
        }));
    });
    connect(server.port());
    LDAPControl *ps = nullptr;
    ASSERT_EQ(ldap_create_persistentsearch_control(ld, 15, 1, 1, 1, &ps), LDAP_SUCCESS);
    LDAPControl *sctrls[] = {ps, nullptr};
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_search_ext_s(ld, "o=x", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, sctrls, nullptr,
                                nullptr, 0, &res),
              LDAP_SUCCESS);
    // The request is complete by now, so the control can go while the result is still in use.
    ldap_control_free(ps);

    struct Want { int type; const char *prevdn; int hasnum; long num; };
    // In the second row num is -1, the value the variable is given before parsing: without a
    // change number the parser must leave it alone.
    const Want want[] = {{8, "cn=old", 1, 7}, {4, nullptr, 0, -1}};
    int i = 0;
    for (LDAPMessage *e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e), ++i) {
        // Checked before want[i] is used, because a third entry would index past the table.
        ASSERT_LT(i, 2);
        LDAPControl **ec = nullptr;
        ASSERT_EQ(ldap_get_entry_controls(ld, e, &ec), LDAP_SUCCESS);
        // hasnum starts at -1, so finding 0 afterwards proves that the parser wrote it.
        int type = 0, hasnum = -1;
        long num = -1;
        char *prevdn = nullptr;
        EXPECT_EQ(ldap_parse_entrychange_control(ld, ec, &type, &prevdn, &hasnum, &num), LDAP_SUCCESS);
        EXPECT_EQ(type, want[i].type);
        if (want[i].prevdn) EXPECT_STREQ(prevdn, want[i].prevdn);
        else EXPECT_EQ(prevdn, nullptr);
        EXPECT_EQ(hasnum, want[i].hasnum);
        EXPECT_EQ(num, want[i].num);
        free(prevdn);
        ldap_controls_free(ec);
    }
    // The loop would also pass over a missing entry in silence, so the count is checked
    // separately.
    EXPECT_EQ(i, 2);
    ldap_msgfree(res);
    ASSERT_TRUE(server.wait_done()) << server.failure();
    // Sent critical, with the three INTEGERs.
    EXPECT_TRUE(contains(server.requests().at(0).octets,
                         concat({ber_str(0x04, "2.16.840.1.113730.3.4.3"), velorn_test::hex("01 01 FF 04 0F"),
                                 velorn_test::hex("30 84 00 00 00 09 02 01 0F 02 01 01 02 01 01")})));
}

// Three modifies on one session, each with a different critical control, get code 12 with a text.
// Both the returned code and the one kept on the session must show it, and the requests must carry
// the controls in the order sent.
TEST_F(ScriptedControls, UnknownCriticalControlsReachTheCaller) {
    velorn_test::ScriptedServer server;
    server.then([](velorn_test::ScriptedServer::Conn &conn) {
        // The number of rounds must match the number of modifies sent below, one request read for
        // each.
        for (int n = 0; n < 3; ++n) {
            velorn_test::Request r;
            if (!conn.read_request(&r)) return false;
            if (!conn.send(result_with(r.msgid, 0x67, 12, "critical extension is not recognized", {}))) return false;
        }
        return true;
    });
    connect(server.port());
    char attr[] = "description", value[] = "x";
    char *vals[] = {value, nullptr};
    LDAPMod mod = {};
    mod.mod_op = LDAP_MOD_REPLACE;
    mod.mod_type = attr;
    mod.mod_values = vals;
    LDAPMod *mods[] = {&mod, nullptr};
    char g[] = "cn=g,o=x";
    char *groups[] = {g, nullptr};
    LDAPControl *made[3] = {ldap_create_transaction_control("tx1"), ldap_create_group_control_from_list(groups, 0),
                            ldap_create_chaining_audit_control(groups, "audit", 1)};
    // Same order as made, because the recorded requests are compared by index.
    const char *oids[3] = {"1.3.18.0.2.10.5", "1.3.18.0.2.10.21", "1.3.18.0.2.10.22"};
    for (int n = 0; n < 3; ++n) {
        ASSERT_NE(made[n], nullptr);
        LDAPControl *sctrls[] = {made[n], nullptr};
        EXPECT_EQ(ldap_modify_ext_s(ld, "cn=a,o=x", mods, sctrls, nullptr), LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
        // The text comes back as a string the caller owns, released with ldap_memfree in each
        // round.
        char *msg = nullptr;
        EXPECT_EQ(ldap_get_lderrno(ld, nullptr, &msg), LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
        EXPECT_STREQ(msg, "critical extension is not recognized");
        ldap_memfree(msg);
        ldap_control_free(made[n]);
    }
    ASSERT_TRUE(server.wait_done()) << server.failure();
    auto reqs = server.requests();
    // Fatal on a mismatch, since the loop below indexes reqs without a check.
    ASSERT_EQ(reqs.size(), 3u);
    for (int n = 0; n < 3; ++n)
        EXPECT_TRUE(contains(reqs[n].octets, concat({ber_str(0x04, oids[n]), velorn_test::hex("01 01 FF")})))
            << oids[n];
}

TEST_F(ScriptedControls, LimitNumValuesResponseOnASearchResult) {
    velorn_test::ScriptedServer server;
    server.then([](velorn_test::ScriptedServer::Conn &conn) {
        velorn_test::Request r;
        if (!conn.read_request(&r)) return false;
        // The 25 octets (0x19) are the DN "d" in 3 and two attribute groups of 11 each: "a" with 1
        // and 2, then "b" with 3 and 4.
        Bytes value = velorn_test::hex("30 19 04 01 64 30 09 04 01 61 02 01 01 02 01 02 30 09 04 01 62 02 01 03 02 01 04");
        return conn.send(result_with(r.msgid, 0x65, 0, "", control("1.3.18.0.2.10.30", value)));
    });
    connect(server.port());
    LDAPControl *lc = nullptr;
    ASSERT_EQ(ldap_create_limit_num_values_control(ld, 2, 3, 1, 1, &lc), LDAP_SUCCESS);
    LDAPControl *sctrls[] = {lc, nullptr};
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_search_ext_s(ld, "o=x", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, sctrls, nullptr,
                                nullptr, 0, &res),
              LDAP_SUCCESS);
    ldap_control_free(lc);
    LDAPControl **rctrls = nullptr;
    // The final 1 makes the call free res, so there is no ldap_msgfree in this test. The controls
    // in rctrls outlive it and are freed on their own.
    ASSERT_EQ(ldap_parse_result(ld, res, nullptr, nullptr, nullptr, nullptr, &rctrls, 1), LDAP_SUCCESS);
    LDAPLimitNumValuesResponse *r = nullptr;
    ASSERT_EQ(ldap_parse_limit_num_values_response(ld, rctrls, &r), LDAP_SUCCESS);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->lnv_dn, "d");
    ASSERT_NE(r->lnv_attrs, nullptr);
    // The parsed list runs against the wire order: "a" was sent first, yet "b" heads the list.
    EXPECT_STREQ(r->lnv_attrs->nva_attribute, "b");
    ASSERT_NE(r->lnv_attrs->nva_next, nullptr);
    EXPECT_STREQ(r->lnv_attrs->nva_next->nva_attribute, "a");
    ldap_free_limit_num_values_response(&r);
    ldap_controls_free(rctrls);
    ASSERT_TRUE(server.wait_done()) << server.failure();
    EXPECT_TRUE(contains(server.requests().at(0).octets,
                         concat({ber_str(0x04, "1.3.18.0.2.10.30"), velorn_test::hex("01 01 FF")})));
}

} // namespace
