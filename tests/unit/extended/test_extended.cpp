// Extended operations against the scripted loopback server: the exact
// octets of every request the generic, transaction, backup and restore
// calls send; the request values the builders make; what the synchronous
// forms hand back (names, values, transaction ids, backup status);
// arguments refused before anything is sent; hostile responses; the
// effective password policy decoder; allocation failures across whole
// calls.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/alloc.h"
#include "core.h"
#include "exchange/exchange.h"
#include "ldap.h"
#include "support/scripted_server.h"

using velorn_test::Bytes;
using velorn_test::ber_int;
using velorn_test::ber_str;
using velorn_test::ber_tlv;
using velorn_test::concat;
using velorn_test::extended_response;
using velorn_test::hex;
using velorn_test::ldap_message;
using velorn_test::ScriptedServer;

namespace {

// The request encoder writes every constructed element with a four-octet
// length (0x84 form) and primitives in the shortest form.
Bytes cons(uint8_t tag, std::initializer_list<Bytes> parts) {
    // The contents have to be complete before the header is written, since the length goes out
    // ahead of them.
    Bytes body = concat(parts);
    Bytes out{tag, 0x84};
    // Writes the length with the highest octet first, zeros included: 10 octets of contents give
    // 00 00 00 0a, and 300 would give 00 00 01 2c.
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(body.size() >> (8 * i)));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
// The default tag is that of an OCTET STRING. Request and response names and values pass context
// tags such as 0x80 or 0x8b instead.
Bytes str(const std::string &s, uint8_t tag = 0x04) { return ber_str(tag, s); }
// Wraps an operation as a whole message: id, operation, controls. Empty controls add no octets, so
// a request without any ends right after its operation.
Bytes request(int msgid, const Bytes &op, const Bytes &ctrls = {}) {
    return cons(0x30, {ber_int(0x02, msgid), op, ctrls});
}
// The value is a pointer so that "no value" and "empty value" stay apart: nullptr leaves the [1]
// element out, while a pointer to empty Bytes writes 81 00.
Bytes ext_request(const std::string &oid, const Bytes *value = nullptr) {
    if (!value) return cons(0x77, {str(oid, 0x80)});
    return cons(0x77, {str(oid, 0x80), ber_tlv(0x81, *value)});
}
// A null berval and an empty one both come out as no octets, so callers check for null before they
// compare.
Bytes bytes_of(const berval *bv) {
    return bv ? Bytes(reinterpret_cast<const uint8_t *>(bv->bv_val),
                      reinterpret_cast<const uint8_t *>(bv->bv_val) + bv->bv_len)
              : Bytes{};
}
std::string text_of(const berval *bv) { return bv ? std::string(bv->bv_val, bv->bv_len) : "<none>"; }
// An ExtendedResponse whose operation contents are given raw.
Bytes raw_response(int msgid, const Bytes &contents) { return ldap_message(msgid, 0x78, contents); }
// The three elements that open every result: the code, an empty matched name and the text. Rows
// append a name, a value or broken octets to them.
Bytes result_part(int code, const std::string &text = "") {
    return concat({ber_int(0x0a, code), str(""), str(text)});
}

// Owns the handle and unbinds it on every way out of a test, failed assertions included. The tests
// declare it after the server, so the session is closed before the server goes away. ldap_init
// opens no connection yet, which the tests for refused arguments rely on.
struct Session {
    LDAP *ld = nullptr;
    explicit Session(int port) { ld = ldap_init("127.0.0.1", port); }
    ~Session() {
        if (ld) ldap_unbind(ld);
    }
    // A copy would unbind the same handle a second time.
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    int err() const { return ldap_get_errno(ld); }
};

char kSessOid[] = "1.2.840.113556.1.4.319";
char kSessVal[] = {'\x30', '\x00'};
// Name, value of two octets, critical. The arrays are not const because the control holds plain
// char pointers.
LDAPControl g_sess_ctrl{kSessOid, {2, kSessVal}, 1};
LDAPControl *g_sess_ctrls[] = {&g_sess_ctrl, nullptr};
// What g_sess_ctrls must look like on the wire: the outer A0 and the control's sequence have the
// four-octet length, the name, the TRUE and the value 30 00 the short one.
Bytes sess_ctrls_wire() {
    return cons(0xA0, {cons(0x30, {str(kSessOid), Bytes{0x01, 0x01, 0xff}, ber_tlv(0x04, Bytes{0x30, 0x00})})});
}
char kCritOid[] = "1.3.6.1.4.1.4203.1.10.1";
// A critical control without a value, passed as a client control to get a call refused before it
// sends anything.
LDAPControl g_crit_ctrl{kCritOid, {0, nullptr}, 1};
LDAPControl *g_crit_ctrls[] = {&g_crit_ctrl, nullptr};

// A value read as a C string would end at the 00, and a character conversion would alter the ff
// and fe, so a change on the way shows in the octets.
char kBinVal[] = {'\xff', '\x00', '\xfe'};
berval g_bin{3, kBinVal};
// Length 0 with a null pointer is a valid empty value. The null pointer is an error only when the
// length is not 0, as the berval named lying shows further down.
berval g_empty{0, nullptr};

// ---- requests as they go out ------------------------------------------------------------

struct EncodingRow {
    const char *name;
    std::function<int(LDAP *)> send;   // returns the message id, or -1
    // The operation alone; check_encodings puts the message id and the controls around it.
    Bytes op;
};

// The id is read after the call has stored it.
int via_ext(int rc, const int *id) { return rc == LDAP_SUCCESS ? *id : -1; }

std::vector<EncodingRow> encoding_rows() {
    static const Bytes bin{0xff, 0x00, 0xfe};
    static const Bytes none{};
    // Commit and abort differ in the first octet, 00 or 01, with the id behind it. Prepare has no
    // such octet.
    static const Bytes commit_ab{0x00, 'a', 'b'}, abort_ab{0x01, 'a', 'b'}, prep_ab{'a', 'b'};
    return {
        {"without a value no [1] goes out",
         [](LDAP *ld) {
             // The id is passed on by address because C++ does not fix the order in which
             // arguments are evaluated: passed by value, it could still be -1 from before the
             // call.
             int id = -1;
             return via_ext(ldap_extended_operation(ld, "1.3.6.1.4.1.4203.1.11.3", nullptr, nullptr, nullptr, &id), &id);
         },
         ext_request("1.3.6.1.4.1.4203.1.11.3")},
        {"a value of length 0 is an empty [1]",
         [](LDAP *ld) {
             // g_empty is a berval that is present but has length 0, so 81 00 must go out, unlike
             // the null pointer in the row before.
             int id = -1;
             return via_ext(ldap_extended_operation(ld, "1.2.3", &g_empty, nullptr, nullptr, &id), &id);
         },
         ext_request("1.2.3", &none)},
        {"binary value octets as they are",
         [](LDAP *ld) {
             int id = -1;
             return via_ext(ldap_extended_operation(ld, "1.2.3.4", &g_bin, nullptr, nullptr, &id), &id);
         },
         ext_request("1.2.3.4", &bin)},
        {"start transaction",
         [](LDAP *ld) {
             int id = -1;
             return via_ext(ldap_start_transaction(ld, nullptr, nullptr, &id), &id);
         },
         ext_request("1.3.18.0.2.12.5")},
        {"commit: 00 then the id",
         [](LDAP *ld) {
             int id = -1;
             return via_ext(ldap_end_transaction(ld, "ab", 0, nullptr, nullptr, &id), &id);
         },
         ext_request("1.3.18.0.2.12.6", &commit_ab)},
        {"abort: any nonzero flag gives 01",
         [](LDAP *ld) {
             int id = -1;
             return via_ext(ldap_end_transaction(ld, "ab", 7, nullptr, nullptr, &id), &id);
         },
         ext_request("1.3.18.0.2.12.6", &abort_ab)},
        {"prepare: the id alone",
         [](LDAP *ld) {
             int id = -1;
             return via_ext(ldap_prepare_transaction(ld, "ab", nullptr, nullptr, &id), &id);
         },
         ext_request("1.3.18.0.2.12.64", &prep_ab)},
    };
}

// Runs each row against a server and session of its own, so the message id is 1 each time, and
// compares the complete message octet by octet.
void check_encodings(bool with_session_ctrls, bool pass_through) {
    for (const auto &row : encoding_rows()) {
        SCOPED_TRACE(row.name);
        ScriptedServer server;
        server.expect_request().reply(extended_response(1, 0, ""));
        Session s(server.port());
        ASSERT_NE(s.ld, nullptr);
        if (with_session_ctrls) {
            // The rows pass no controls of their own, and the session's controls have to go out in
            // that case.
            ASSERT_EQ(ldap_set_option(s.ld, LDAP_OPT_SERVER_CONTROLS, g_sess_ctrls), 0);
        }
        if (!pass_through) {
            // Switches the conversion of strings on. The expected octets stay the same as with
            // pass-through.
            ASSERT_EQ(ldap_set_option(s.ld, LDAP_OPT_UTF8_IO, LDAP_OPT_OFF), 0);
        }
        int id = row.send(s.ld);
        // via_ext turns a failed call into -1, so this stops the row with the session's error
        // instead of waiting for an answer to a request that was never sent.
        ASSERT_EQ(id, 1) << "error " << s.err();
        EXPECT_EQ(s.err(), LDAP_SUCCESS);
        LDAPMessage *res = nullptr;
        // Bounds the wait, so a lost response fails the check after five seconds instead of
        // hanging the test.
        struct timeval five{5, 0};
        EXPECT_EQ(ldap_result(s.ld, id, LDAP_MSG_ALL, &five, &res), LDAP_RES_EXTENDED);
        ldap_msgfree(res);
        // The script has to be through before its recorded requests are read.
        ASSERT_TRUE(server.wait_done()) << server.failure();
        auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].octets, request(1, row.op, with_session_ctrls ? sess_ctrls_wire() : Bytes{}));
    }
}

// The first argument turns the session controls on, the second leaves UTF-8 pass-through on.
TEST(ExtendedEncoding, EveryRequestAsItGoesOut) { check_encodings(false, true); }
TEST(ExtendedEncoding, SessionControlsGoWithEveryRequest) { check_encodings(true, true); }
// Without UTF-8 pass-through the value is still octets: 0xFF 0x00 0xFE
// must reach the server unchanged.
TEST(ExtendedEncoding, ValuesAreNeverTranslated) { check_encodings(false, false); }

// Backup and restore send SEQUENCE { ENUMERATED 1 or 2 } under their OID,
// with the session's controls as for any request without its own.
TEST(ExtendedEncoding, BackupAndRestoreRequests) {
    struct Row {
        const char *name;
        int (*call)(LDAP *, int *);
        uint8_t which;
    };
    for (const Row &row : {Row{"backup", ldap_backup, 1}, Row{"restore", ldap_restore, 2}}) {
        SCOPED_TRACE(row.name);
        ScriptedServer server;
        server.expect_request().reply(extended_response(1, 0, ""));
        Session s(server.port());
        ASSERT_NE(s.ld, nullptr);
        ASSERT_EQ(ldap_set_option(s.ld, LDAP_OPT_SERVER_CONTROLS, g_sess_ctrls), 0);
        int status = -1;
        EXPECT_EQ(row.call(s.ld, &status), LDAP_SUCCESS);
        ASSERT_TRUE(server.wait_done()) << server.failure();
        ASSERT_EQ(server.requests().size(), 1u);
        // For backup this is 30 84 00 00 00 03 0a 01 01, and restore ends in 02. The two calls
        // share one name, so this octet is all that tells them apart on the wire.
        Bytes value = cons(0x30, {Bytes{0x0a, 0x01, row.which}});
        EXPECT_EQ(server.requests()[0].octets, request(1, ext_request("1.3.18.0.2.12.81", &value), sess_ctrls_wire()));
    }
}

// ---- request values -------------------------------------------------------------------

struct ValueRow {
    const char *name;
    std::function<berval *()> build;
    // The complete berval contents, without the name under which the value would be sent.
    Bytes want;
};

// The rows give tags and lengths in full so that a changed form shows up. For resume role the
// contents are 0a 01 03, 04 01 61 and 04 02 62 63, that is 3 + 3 + 4 = 10 octets, hence the length
// 00 00 00 0a. The 300 of bind finalize is 0x12c and goes out as the four octets 00 00 01 2c.
TEST(ExtendedValues, EveryBuilderByteForByte) {
    // Static, so the lambdas without captures below can use them.
    static char a1[] = "cn", a2[] = "pwdMaxAge";
    static char *attrs[] = {a1, a2, nullptr};
    // A list that holds just its terminator. It must still produce the inner sequence, whereas a
    // null list leaves that sequence out.
    static char *no_attrs[] = {nullptr};
    const std::vector<ValueRow> rows = {
        {"commit of a two-character id", [] { return ldap_create_commit_transaction_request("ab"); },
         hex("00 61 62")},
        {"abort of a two-character id", [] { return ldap_create_abort_transaction_request("ab"); }, hex("01 61 62")},
        {"commit of an empty id", [] { return ldap_create_commit_transaction_request(""); }, hex("00")},
        {"prepare", [] { return ldap_create_prepare_transaction_request("tx-9"); }, hex("74 78 2d 39")},
        {"resume role", [] { return ldap_create_resume_role_request(3, "a", "bc"); },
         concat({hex("30 84 00 00 00 0a"), hex("0a 01 03"), str("a"), str("bc")})},
        {"resume role with NULL strings written empty", [] { return ldap_create_resume_role_request(0, nullptr, nullptr); },
         concat({hex("30 84 00 00 00 07"), hex("0a 01 00 04 00 04 00")})},
        {"get file", [] { return ldap_create_get_file_request(2, "f.log"); },
         cons(0x30, {hex("0a 01 02"), str("f.log")})},
        {"get file with a NULL name", [] { return ldap_create_get_file_request(1, nullptr); },
         cons(0x30, {hex("0a 01 01"), str("")})},
        {"online backup", [] { return ldap_create_online_backup_request("/var/bk"); }, cons(0x30, {str("/var/bk")})},
        {"locate entry", [] { return ldap_create_locate_entry_request("cn=x"); }, cons(0x30, {str("cn=x")})},
        {"password policy bind init", [] { return ldap_create_password_policy_bind_init_request("cn=u"); },
         cons(0x30, {str("cn=u")})},
        {"password policy bind finalize", [] { return ldap_create_password_policy_bind_finalize_request("cn=u", 300); },
         cons(0x30, {str("cn=u"), hex("0a 04 00 00 01 2c")})},   // the encoder's four-octet form
        {"user type is empty", [] { return ldap_create_user_type_request(); }, Bytes{}},
        {"account status", [] { return ldap_create_account_status_request("uid=a,o=x"); },
         cons(0x30, {str("uid=a,o=x")})},
        {"group eval with attributes", [] { return ldap_create_group_eval_request("cn=g", attrs); },
         cons(0x30, {str("cn=g"), cons(0x30, {str("cn"), str("pwdMaxAge")})})},
        {"group eval with an empty list keeps the inner sequence",
         [] { return ldap_create_group_eval_request("cn=g", no_attrs); }, cons(0x30, {str("cn=g"), cons(0x30, {})})},
        {"group eval without attributes", [] { return ldap_create_group_eval_request("cn=g", nullptr); },
         cons(0x30, {str("cn=g")})},
        {"effective password policy", [] { return ldap_create_effective_pwdpolicy_request("uid=a"); },
         cons(0x30, {str("uid=a")})},
        // Strings are copied as they are: UTF-8 stays UTF-8 whatever the
        // local code page.
        {"UTF-8 DN untouched", [] { return ldap_create_locate_entry_request("cn=Zo\xc3\xab"); },
         cons(0x30, {str("cn=Zo\xc3\xab")})},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        berval *bv = row.build();
        ASSERT_NE(bv, nullptr);
        EXPECT_EQ(bytes_of(bv), row.want);
        // Even the empty user type value has a buffer, and a NUL follows the counted octets, so
        // bv_val can be read as a string without bv_len covering the terminator.
        ASSERT_NE(bv->bv_val, nullptr);
        EXPECT_EQ(bv->bv_val[bv->bv_len], '\0');
        ber_bvfree(bv);
    }
}

// The commit and abort values keep the id terminated inside them: two zero
// octets follow the counted ones.
TEST(ExtendedValues, CommitAndAbortKeepTheIdTerminated) {
    // Both builders take one string and return a berval, so one loop covers them.
    for (auto make : {ldap_create_commit_transaction_request, ldap_create_abort_transaction_request}) {
        berval *bv = make("tx-17");
        ASSERT_NE(bv, nullptr);
        // One flag octet and the five characters of tx-17. The id therefore starts at offset 1,
        // and offsets 6 and 7 lie behind the counted length but inside the buffer.
        ASSERT_EQ(bv->bv_len, 6u);
        EXPECT_STREQ(bv->bv_val + 1, "tx-17");
        EXPECT_EQ(bv->bv_val[6], '\0');
        EXPECT_EQ(bv->bv_val[7], '\0');
        ber_bvfree(bv);
    }
}

// Resume role and get file are absent because they write a NULL string as an empty one. In group
// eval it is the missing name that is refused, since a null attribute list alone is valid.
TEST(ExtendedValues, NullArgumentsAreRefused) {
    const std::vector<std::pair<const char *, std::function<berval *()>>> rows = {
        {"commit", [] { return ldap_create_commit_transaction_request(nullptr); }},
        {"abort", [] { return ldap_create_abort_transaction_request(nullptr); }},
        {"prepare", [] { return ldap_create_prepare_transaction_request(nullptr); }},
        {"online backup", [] { return ldap_create_online_backup_request(nullptr); }},
        {"locate entry", [] { return ldap_create_locate_entry_request(nullptr); }},
        {"bind init", [] { return ldap_create_password_policy_bind_init_request(nullptr); }},
        {"bind finalize", [] { return ldap_create_password_policy_bind_finalize_request(nullptr, 1); }},
        {"account status", [] { return ldap_create_account_status_request(nullptr); }},
        {"group eval", [] { return ldap_create_group_eval_request(nullptr, nullptr); }},
        {"effective policy", [] { return ldap_create_effective_pwdpolicy_request(nullptr); }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.first);
        EXPECT_EQ(row.second(), nullptr);
    }
}

// ---- transaction ids ------------------------------------------------------------------------

TEST(ExtendedTranId, ReadsUpToTheNulAndNeverPastTheLength) {
    // All nine characters are counted and the first NUL is at offset 4, so the id is the four
    // characters before it and junk is dropped.
    char terminated[] = "tx-1\0junk";
    // A read past the counted length would show up as more than abc.
    char unterminated[] = {'a', 'b', 'c', 'd', 'e', 'f'};   // only 3 counted, no NUL anywhere
    char leading_nul[] = {'\0', 'x'};
    struct Row {
        const char *name;
        berval bv;
        const char *want;
    } rows[] = {
        {"terminated inside the length", {9, terminated}, "tx-1"},
        {"no NUL within the length", {3, unterminated}, "abc"},
        {"NUL first", {2, leading_nul}, ""},
        {"empty", {0, nullptr}, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The id comes back as a string of its own, which the caller releases with ldap_memfree.
        char *id = ldap_get_tran_id(&row.bv);
        ASSERT_NE(id, nullptr);
        EXPECT_STREQ(id, row.want);
        ldap_memfree(id);
    }
    EXPECT_EQ(ldap_get_tran_id(nullptr), nullptr);
    // Claims four octets but has none, which gives null. The empty row above, with length 0 and
    // the same null pointer, gives an empty string instead.
    berval lying{4, nullptr};
    EXPECT_EQ(ldap_get_tran_id(&lying), nullptr);
}

// ---- synchronous forms ---------------------------------------------------------------------

TEST(ExtendedSync, NameValueAndCodeReachTheCaller) {
    // Expected outcome of one response. The value is a std::string with an explicit length where
    // it holds a NUL, as in v, 00, w.
    struct Row {
        const char *name;
        Bytes response;
        int want;
        const char *oid;     // nullptr: none handed out
        std::string value;   // "<none>": none handed out
        const char *text;
    };
    // Name and value are optional and independent of each other. An empty 8b element must arrive
    // as a berval of length 0, and a response without one as no berval. The intermediate response
    // must be passed over, and the final one behind it answers the call.
    const std::vector<Row> rows = {
        {"name and value", extended_response(1, 0, "", "1.2.3.9", std::string("v\0w", 3)), 0, "1.2.3.9",
         std::string("v\0w", 3), ""},
        {"value only", extended_response(1, 0, "", "", "dn:cn=a"), 0, nullptr, "dn:cn=a", ""},
        {"empty value present", raw_response(1, concat({result_part(0), ber_tlv(0x8b, {})})), 0, nullptr, "", ""},
        {"neither", extended_response(1, 0, ""), 0, nullptr, "<none>", ""},
        {"server's refusal with text", extended_response(1, LDAP_PROTOCOL_ERROR, "unsupported"), LDAP_PROTOCOL_ERROR,
         nullptr, "<none>", "unsupported"},
        {"an intermediate response first",
         concat({velorn_test::intermediate_response(1, "1.2.3.8"), extended_response(1, 0, "", "1.2.3.9", "x")}), 0,
         "1.2.3.9", "x", ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedServer server;
        server.expect_request().reply(row.response);
        Session s(server.port());
        ASSERT_NE(s.ld, nullptr);
        // Start values that are neither null nor usable. If the call left an output untouched when
        // there is nothing to hand out, the null checks below would fail.
        char *oid = reinterpret_cast<char *>(1);
        berval *data = reinterpret_cast<berval *>(1);
        EXPECT_EQ(ldap_extended_operation_s(s.ld, "1.2.3.9", nullptr, nullptr, nullptr, &oid, &data), row.want);
        EXPECT_EQ(s.err(), row.want);
        if (row.oid) {
            ASSERT_NE(oid, nullptr);
            EXPECT_STREQ(oid, row.oid);
        } else {
            EXPECT_EQ(oid, nullptr);
        }
        EXPECT_EQ(text_of(data), row.value);
        char *text = nullptr;
        // The text may come back as null when the server sent none, so null and empty count as the
        // same below.
        ldap_get_lderrno(s.ld, nullptr, &text);
        EXPECT_STREQ(text ? text : "", row.text);
        ldap_memfree(text);
        ldap_memfree(oid);
        ber_bvfree(data);
        ASSERT_TRUE(server.wait_done()) << server.failure();
        LDAPConn *lc = s.ld->ld_defconn;
        // All rows are free again once the call has returned: its message id was released, and no
        // response is left in the table.
        EXPECT_EQ(lc->lc_table->free_rows, static_cast<int>(lc->lc_table->row_count));
    }
}

// One session carries the three calls, so their message ids are 1, 2 and 3, and the scripted
// answers have to carry the same ids in the same order.
TEST(ExtendedSync, TransactionRoundTrip) {
    ScriptedServer server;
    server.expect_request()
        .reply(extended_response(1, 0, "", "1.3.18.0.2.12.5", "tx-42"))
        .expect_request()
        .reply(extended_response(2, 0, "", "1.3.18.0.2.12.6", "ignored"))
        .expect_request()
        .reply(extended_response(3, LDAP_UNWILLING_TO_PERFORM, "no such transaction"));
    Session s(server.port());
    ASSERT_NE(s.ld, nullptr);
    berval *tx = nullptr;
    ASSERT_EQ(ldap_start_transaction_s(s.ld, nullptr, nullptr, &tx), LDAP_SUCCESS);
    ASSERT_NE(tx, nullptr);
    // The id is a copy, so the berval it came from can be released before the id is used in the
    // next two calls.
    char *id = ldap_get_tran_id(tx);
    ber_bvfree(tx);
    ASSERT_NE(id, nullptr);
    EXPECT_STREQ(id, "tx-42");
    // The answer carries a value, but this form has no output for it and reports just the code.
    EXPECT_EQ(ldap_end_transaction_s(s.ld, id, 0, nullptr, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(ldap_prepare_transaction_s(s.ld, id, nullptr, nullptr), LDAP_UNWILLING_TO_PERFORM);
    ldap_memfree(id);
    ASSERT_TRUE(server.wait_done()) << server.failure();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    // Flag octet 00 for commit, then the id exactly as the server gave it. Prepare sends the same
    // id without the flag.
    Bytes commit = concat({Bytes{0x00}, Bytes{'t', 'x', '-', '4', '2'}});
    Bytes prep{'t', 'x', '-', '4', '2'};
    EXPECT_EQ(reqs[1].octets, request(2, ext_request("1.3.18.0.2.12.6", &commit)));
    EXPECT_EQ(reqs[2].octets, request(3, ext_request("1.3.18.0.2.12.64", &prep)));
}

// A call that gets no usable status from the server keeps its own: 5 for backup, 10 for restore. A
// value that cannot be decoded does not turn the success code into an error.
TEST(ExtendedSync, BackupAndRestoreStatus) {
    const std::string oid = "1.3.18.0.2.12.81";
    // Builds SEQUENCE { INTEGER st }, for 7 the octets 30 03 02 01 07. With more set, a string
    // follows the integer, and it must be ignored.
    auto status_value = [](int st, bool more) {
        Bytes body = ber_int(0x02, st);
        if (more) body = concat({body, str("extra")});
        Bytes v = ber_tlv(0x30, body);
        return std::string(v.begin(), v.end());
    };
    struct Row {
        const char *name;
        int (*call)(LDAP *, int *);
        Bytes response;
        int want_rc;
        int want_status;
    };
    // The value is read only under the expected name and with a success code. The truncated row
    // has an integer that announces two octets where its sequence holds one.
    const std::vector<Row> rows = {
        {"backup status from the server", ldap_backup, extended_response(1, 0, "", oid, status_value(7, false)), 0, 7},
        {"further elements after the status", ldap_backup, extended_response(1, 0, "", oid, status_value(3, true)), 0,
         3},
        {"restore status", ldap_restore, extended_response(1, 0, "", oid, status_value(12, false)), 0, 12},
        {"no value: the backup's own status stays", ldap_backup, extended_response(1, 0, "", oid), 0, 5},
        {"no value: the restore's own status stays", ldap_restore, extended_response(1, 0, "", oid), 0, 10},
        {"another name: the value is not read", ldap_backup,
         extended_response(1, 0, "", "1.3.18.0.2.12.82", status_value(7, false)), 0, 5},
        {"no name", ldap_backup, extended_response(1, 0, "", "", status_value(7, false)), 0, 5},
        {"a value that is no sequence", ldap_backup, extended_response(1, 0, "", oid, "\x02\x01\x07"), 0, 5},
        {"a truncated status", ldap_restore, extended_response(1, 0, "", oid, "\x30\x03\x02\x02\x01"), 0, 10},
        {"refused: the code and the first status", ldap_backup,
         extended_response(1, LDAP_PROTOCOL_ERROR, "", oid, status_value(7, false)), LDAP_PROTOCOL_ERROR, 5},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedServer server;
        server.expect_request().reply(row.response);
        Session s(server.port());
        ASSERT_NE(s.ld, nullptr);
        // -1 is none of the expected statuses, so a call that never stores one is noticed.
        int status = -1;
        EXPECT_EQ(row.call(s.ld, &status), row.want_rc);
        EXPECT_EQ(status, row.want_status);
        ASSERT_TRUE(server.wait_done()) << server.failure();
    }
}

// ---- refused before anything is sent -------------------------------------------------------

TEST(ExtendedRefused, NothingIsSent) {
    // Each call checks its arguments and returns want without opening a connection.
    struct Row {
        const char *name;
        std::function<int(LDAP *)> call;
        int want;
    };
    // Captured by reference in one of the rows; it is declared before them and so outlives them.
    berval lying{5, nullptr};
    const std::vector<Row> rows = {
        {"NULL request name", [](LDAP *ld) {
             // 7 must be overwritten with -1 even though the call fails. If it is not, the row
             // returns 1000, which matches no expected code.
             int id = 7;
             int rc = ldap_extended_operation(ld, nullptr, nullptr, nullptr, nullptr, &id);
             return id == -1 ? rc : 1000;
         }, LDAP_PARAM_ERROR},
        {"NULL msgidp", [](LDAP *ld) { return ldap_extended_operation(ld, "1.2.3", nullptr, nullptr, nullptr, nullptr); },
         LDAP_PARAM_ERROR},
        {"a value with a length and no octets", [&lying](LDAP *ld) {
             return ldap_extended_operation_s(ld, "1.2.3", &lying, nullptr, nullptr, nullptr, nullptr);
         }, LDAP_PARAM_ERROR},
        {"synchronous, NULL request name",
         [](LDAP *ld) { return ldap_extended_operation_s(ld, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); },
         LDAP_PARAM_ERROR},
        {"critical client control",
         [](LDAP *ld) { return ldap_extended_operation_s(ld, "1.2.3", nullptr, nullptr, g_crit_ctrls, nullptr, nullptr); },
         LDAP_UNAVAILABLE_CRITICAL_EXTENSION},
        {"end without an id", [](LDAP *ld) {
             // The same check for the message id. A missing transaction id gives LDAP_OTHER, while
             // a missing output pointer gives LDAP_PARAM_ERROR.
             int id = 7;
             int rc = ldap_end_transaction(ld, nullptr, 0, nullptr, nullptr, &id);
             return id == -1 ? rc : 1000;
         }, LDAP_OTHER},
        {"end_s without an id", [](LDAP *ld) { return ldap_end_transaction_s(ld, nullptr, 1, nullptr, nullptr); },
         LDAP_OTHER},
        {"prepare without an id", [](LDAP *ld) {
             int id;
             return ldap_prepare_transaction(ld, nullptr, nullptr, nullptr, &id);
         }, LDAP_OTHER},
        {"prepare_s without an id", [](LDAP *ld) { return ldap_prepare_transaction_s(ld, nullptr, nullptr, nullptr); },
         LDAP_OTHER},
        {"start without msgidp", [](LDAP *ld) { return ldap_start_transaction(ld, nullptr, nullptr, nullptr); },
         LDAP_PARAM_ERROR},
        {"backup without a status", [](LDAP *ld) { return ldap_backup(ld, nullptr); }, LDAP_PARAM_ERROR},
        {"restore without a status", [](LDAP *ld) { return ldap_restore(ld, nullptr); }, LDAP_PARAM_ERROR},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedServer server;
        server.hold();
        {
            // The inner scope ends the session before the server is asked about connections, so
            // one opened while unbinding would be noticed as well.
            Session s(server.port());
            ASSERT_NE(s.ld, nullptr);
            EXPECT_EQ(row.call(s.ld), row.want);
            // The code is not just returned but also stored in the session.
            EXPECT_EQ(s.err(), row.want);
            EXPECT_EQ(s.ld->ld_defconn->lc_connected, 0);
            // No message id stays taken after a refusal.
            EXPECT_EQ(s.ld->ld_defconn->lc_table->free_rows, static_cast<int>(s.ld->ld_defconn->lc_table->row_count));
        }
        EXPECT_EQ(server.connections_accepted(), 0);
        EXPECT_TRUE(server.requests().empty());
    }
}

// Without a session there is nowhere to store an error, so the return value is the only report,
// but the outputs are still reset: the id to -1 and the name to null.
TEST(ExtendedRefused, NoSessionIsAParamErrorOrMinusOne) {
    int id = 7;
    EXPECT_EQ(ldap_extended_operation(nullptr, "1.2.3", nullptr, nullptr, nullptr, &id), LDAP_PARAM_ERROR);
    EXPECT_EQ(id, -1);
    char *oid = reinterpret_cast<char *>(1);
    EXPECT_EQ(ldap_extended_operation_s(nullptr, "1.2.3", nullptr, nullptr, nullptr, &oid, nullptr),
              LDAP_PARAM_ERROR);
    EXPECT_EQ(oid, nullptr);
    int status = 0;
    EXPECT_EQ(ldap_backup(nullptr, &status), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_end_transaction_s(nullptr, "x", 0, nullptr, nullptr), LDAP_PARAM_ERROR);
}

// ---- hostile responses --------------------------------------------------------------------

TEST(ExtendedHostile, MalformedResponsesGiveDecodingErrorAndNoOutputs) {
    struct Row {
        const char *name;
        Bytes response;
        int want;
    };
    // Lengths that reach beyond the operation are the common theme: 8a 20 announces 32 octets
    // where 3 follow, 8b 7f announces 127 where 1 follows, and the referral a3 10 announces 16
    // where 6 follow. Decoding stops after the value, so the two ff octets behind a good one do no
    // harm to the result.
    const std::vector<Row> rows = {
        {"no result code", raw_response(1, str("")), LDAP_DECODING_ERROR},
        {"result code only", raw_response(1, ber_int(0x0a, 0)), LDAP_DECODING_ERROR},
        {"name announcing more than the operation holds",
         raw_response(1, concat({result_part(0), Bytes{0x8a, 0x20, '1', '.', '2'}})), LDAP_DECODING_ERROR},
        {"value announcing more than the operation holds",
         raw_response(1, concat({result_part(0), str("1.2", 0x8a), Bytes{0x8b, 0x7f, 'x'}})), LDAP_DECODING_ERROR},
        {"value with a five-octet length",
         raw_response(1, concat({result_part(0), Bytes{0x8b, 0x85, 0x01, 0, 0, 0, 0}})), LDAP_DECODING_ERROR},
        {"broken referral before the name",
         raw_response(1, concat({result_part(0), Bytes{0xa3, 0x10, 0x04}, str("1.2", 0x8a)})), LDAP_DECODING_ERROR},
        {"garbage after a good value is left alone",
         raw_response(1, concat({result_part(0), str("v", 0x8b), Bytes{0xff, 0xff}})), LDAP_SUCCESS},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedServer server;
        // The server keeps the connection open, so an error here comes from decoding and not from
        // a lost connection.
        server.expect_request().reply(row.response).hold();
        Session s(server.port());
        ASSERT_NE(s.ld, nullptr);
        char *oid = nullptr;
        berval *data = nullptr;
        EXPECT_EQ(ldap_extended_operation_s(s.ld, "1.2", nullptr, nullptr, nullptr, &oid, &data), row.want);
        // In the row with the bad value the name before it is intact, yet it must not be handed
        // out: the outputs come together or not at all.
        if (row.want != LDAP_SUCCESS) {
            EXPECT_EQ(oid, nullptr);
            EXPECT_EQ(data, nullptr);
        }
        ldap_memfree(oid);
        ber_bvfree(data);
        // The session survives: the next request is answered.
    }
}

// A server that drops the connection instead of answering: 81, promptly.
TEST(ExtendedHostile, ClosedConnectionIsServerDown) {
    ScriptedServer server;
    // The header announces 0x40 = 64 octets and four of them follow before the close, so the
    // client is left in the middle of a message.
    server.expect_request().reply(hex("30 84 00 00 00 40 02 01 01 78")).close();
    Session s(server.port());
    ASSERT_NE(s.ld, nullptr);
    char *oid = nullptr;
    berval *data = nullptr;
    EXPECT_EQ(ldap_extended_operation_s(s.ld, "1.2", nullptr, nullptr, nullptr, &oid, &data), LDAP_SERVER_DOWN);
    EXPECT_EQ(oid, nullptr);
    EXPECT_EQ(data, nullptr);
    int status = 0;
    // A second call on the same session must report the lost connection too, and the status it
    // leaves is the backup's own first one.
    EXPECT_EQ(ldap_backup(s.ld, &status), LDAP_SERVER_DOWN);
    EXPECT_EQ(status, 5);
}

// A server that reads the request and never answers: the synchronous
// calls return LDAP_TIMEOUT once the session's operation time-out has
// passed, each in a child process killed if it hangs.
TEST(ExtendedHostile, SilentServerIsBoundedByTheOperationTimeout) {
    // Plain numbers, since the result has to come back from a child process.
    struct Out {
        int rc;
        long ms;
    };
    const std::vector<std::pair<const char *, int (*)(LDAP *)>> calls = {
        {"extended_operation_s",
         [](LDAP *ld) { return ldap_extended_operation_s(ld, "1.2.3", nullptr, nullptr, nullptr, nullptr, nullptr); }},
        {"end_transaction_s", [](LDAP *ld) { return ldap_end_transaction_s(ld, "tx", 0, nullptr, nullptr); }},
        {"backup", [](LDAP *ld) {
             int status = 0;
             return ldap_backup(ld, &status);
         }},
    };
    for (const auto &c : calls) {
        SCOPED_TRACE(c.first);
        auto call = c.second;
        // Five seconds is far above the operation time-out, so reaching it means the call is not
        // bounded at all.
        velorn_test::Bounded<Out> r = velorn_test::run_bounded<Out>(5000, [call](Out &o) {
            ScriptedServer server;
            // Accepts the connection and then stays silent, so neither an answer nor a close can
            // end the wait.
            server.accept().hold();
            Session s(server.port());
            // 400 ms for the whole operation. The lower bound of 350 ms below leaves some room for
            // timer granularity, the upper one for a slow machine.
            struct timeval op{0, 400000};
            ldap_set_option(s.ld, LDAP_OPT_OPERATION_TIMEOUT, &op);
            auto t0 = std::chrono::steady_clock::now();
            o.rc = call(s.ld);
            o.ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - t0)
                                         .count());
        });
        ASSERT_TRUE(r.finished) << "the call hung";
        EXPECT_EQ(r.out.rc, LDAP_TIMEOUT);
        EXPECT_GE(r.out.ms, 350);
        EXPECT_LT(r.out.ms, 2500);
    }
}

// ---- effective password policy ------------------------------------------------------------

Bytes policy_attr(const std::string &type, const std::vector<std::string> &values) {
    // Collects the values as strings, then wraps them as SEQUENCE { type, SET { values } }. No
    // values give an empty set, 31 00.
    Bytes set;
    for (const auto &v : values) set = concat({set, str(v)});
    return ber_tlv(0x30, concat({str(type), ber_tlv(0x31, set)}));
}
// Attribute i is named pwdAttr followed by i and has the values i and v. inside_tail goes behind
// the attributes within the sequence and after goes behind the sequence, the two places where a DN
// list may stand.
Bytes policy_value(int nattrs, const Bytes &inside_tail = {}, const Bytes &after = {}) {
    Bytes body;
    for (int i = 0; i < nattrs; ++i)
        body = concat({body, policy_attr("pwdAttr" + std::to_string(i), {std::to_string(i), "v"})});
    return concat({ber_tlv(0x30, concat({body, inside_tail})), after});
}

// Holds the decoder's outputs and frees them on success only: after a failure the pointers are
// null or still the start value 1, which must not be freed. That start value also shows whether a
// failing call reset them.
struct PolicyOut {
    int rc = -1;
    LDAPPwdPolicyAttr **attrs = reinterpret_cast<LDAPPwdPolicyAttr **>(1);
    char **dns = reinterpret_cast<char **>(1);
    ~PolicyOut() {
        if (rc == LDAP_SUCCESS) {
            ldap_free_effective_pwdpolicy_attrs(attrs);
            ldap_value_free(dns);
        }
    }
};

void parse_policy(const Bytes &value, PolicyOut *out, const char *oid = "1.3.18.0.2.12.77") {
    // The berval just points at the octets. Callers pass temporaries that are gone by the time the
    // results are compared, so the decoder has to hand out copies.
    berval bv{static_cast<ber_len_t>(value.size()),
              const_cast<char *>(reinterpret_cast<const char *>(value.data()))};
    out->rc = ldap_parse_effective_pwdpolicy_response(oid, &bv, &out->attrs, &out->dns);
}

// The limit leaves one place for the terminator: 23 attributes fill indexes 0 to 22 and index 23
// is null. One attribute more fails the whole decode; the list is not cut short.
TEST(ExtendedPolicy, TwentyThreeAttributesFitTwentyFourDoNot) {
    PolicyOut ok;
    parse_policy(policy_value(23), &ok);
    ASSERT_EQ(ok.rc, LDAP_SUCCESS);
    ASSERT_NE(ok.attrs, nullptr);
    for (int i = 0; i < 23; ++i) {
        ASSERT_NE(ok.attrs[i], nullptr) << i;
        EXPECT_EQ(ok.attrs[i]->attr_type, "pwdAttr" + std::to_string(i));
        ASSERT_EQ(ldap_count_values(ok.attrs[i]->attr_values), 2);
        EXPECT_EQ(ok.attrs[i]->attr_values[0], std::to_string(i));
        EXPECT_STREQ(ok.attrs[i]->attr_values[1], "v");
    }
    EXPECT_EQ(ok.attrs[23], nullptr);
    // Without a DN list in the value the output is null, not an empty list.
    EXPECT_EQ(ok.dns, nullptr);

    PolicyOut over;
    parse_policy(policy_value(24), &over);
    EXPECT_EQ(over.rc, LDAP_DECODING_ERROR);
    // Nothing of the 23 attributes that would have fitted is handed out.
    EXPECT_EQ(over.attrs, nullptr);
    EXPECT_EQ(over.dns, nullptr);
}

TEST(ExtendedPolicy, DnListsAndEdgeShapes) {
    // The list is accepted with the primitive tag 80 and the constructed tag a0. The contents are
    // a row of strings either way.
    const Bytes dns_prim = ber_tlv(0x80, concat({str("cn=p1,o=x"), str("cn=p2,o=x")}));
    const Bytes dns_cons = ber_tlv(0xa0, str("cn=p1,o=x"));
    struct Row {
        const char *name;
        Bytes value;
        int nattrs;
        // An empty vector means a list that is present and holds nothing, which is not the same as
        // no list.
        std::vector<std::string> dns;   // {"<null>"}: no list
    };
    const std::vector<Row> rows = {
        {"DN list after the sequence", policy_value(2, {}, dns_prim), 2, {"cn=p1,o=x", "cn=p2,o=x"}},
        {"DN list closing the sequence", policy_value(1, dns_cons), 1, {"cn=p1,o=x"}},
        {"23 attributes and a DN list", policy_value(23, {}, dns_cons), 23, {"cn=p1,o=x"}},
        {"empty DN list", policy_value(1, {}, ber_tlv(0x80, {})), 1, {}},
        {"no attributes", policy_value(0), 0, {"<null>"}},
        {"something else after the sequence is left alone", policy_value(1, {}, str("junk")), 1, {"<null>"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        PolicyOut out;
        parse_policy(row.value, &out);
        ASSERT_EQ(out.rc, LDAP_SUCCESS);
        // Counts up to the terminator but never past 24 entries, so a missing terminator shows as
        // a wrong count.
        int n = 0;
        while (n < 24 && out.attrs[n]) ++n;
        EXPECT_EQ(n, row.nattrs);
        if (row.dns.size() == 1 && row.dns[0] == "<null>") {
            EXPECT_EQ(out.dns, nullptr);
        } else {
            // An empty DN list must still give an array, with the terminator as its first entry.
            ASSERT_NE(out.dns, nullptr);
            std::vector<std::string> got;
            for (int i = 0; out.dns[i]; ++i) got.emplace_back(out.dns[i]);
            EXPECT_EQ(got, row.dns);
        }
    }
    // A value set that holds nothing gives an empty list of values.
    PolicyOut empty_set;
    parse_policy(ber_tlv(0x30, policy_attr("pwdMinAge", {})), &empty_set);
    ASSERT_EQ(empty_set.rc, LDAP_SUCCESS);
    ASSERT_NE(empty_set.attrs[0], nullptr);
    // The same rule for values: 31 00 gives an array whose first entry is null, so a caller can
    // walk it without a special case.
    ASSERT_NE(empty_set.attrs[0]->attr_values, nullptr);
    EXPECT_EQ(empty_set.attrs[0]->attr_values[0], nullptr);
}

TEST(ExtendedPolicy, MalformedValuesAndBadArguments) {
    struct Row {
        const char *name;
        Bytes value;
    };
    // Each row breaks one level: the outer sequence, an attribute, its value set, a value or the
    // DN list. 30 10 announces 16 octets where 2 follow, and in 31 03 04 05 41 a value claims 5
    // octets where its set has 1 left. In the last row a string follows the DN list inside the
    // sequence, which is an error there, though foreign elements behind the sequence are ignored.
    const std::vector<Row> rows = {
        {"empty value", Bytes{}},
        {"not a sequence", str("x")},
        {"sequence longer than the value", hex("30 10 30 00")},
        {"attribute that is no sequence", ber_tlv(0x30, str("pwdMaxAge"))},
        {"attribute without values", ber_tlv(0x30, ber_tlv(0x30, str("pwdMaxAge")))},
        {"values in a sequence instead of a set", ber_tlv(0x30, ber_tlv(0x30, concat({str("a"), ber_tlv(0x30, str("1"))})))},
        {"a value that is no string", ber_tlv(0x30, ber_tlv(0x30, concat({str("a"), ber_tlv(0x31, ber_int(0x02, 1))})))},
        {"value running past its set", ber_tlv(0x30, ber_tlv(0x30, concat({str("a"), hex("31 03 04 05 41")})))},
        {"type longer than its attribute", ber_tlv(0x30, hex("30 03 04 09 41 31 00"))},
        {"broken DN list", policy_value(1, {}, hex("80 05 04 09 41"))},
        {"elements after a DN list inside the sequence", policy_value(1, concat({ber_tlv(0xa0, {}), str("x")}))},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        PolicyOut out;
        parse_policy(row.value, &out);
        EXPECT_EQ(out.rc, LDAP_DECODING_ERROR);
        // PolicyOut starts both pointers at 1, so these checks prove that the decoder set them to
        // null.
        EXPECT_EQ(out.attrs, nullptr);
        EXPECT_EQ(out.dns, nullptr);
    }
    PolicyOut wrong;
    // The value itself is valid, so the refusal comes from the name alone.
    parse_policy(policy_value(1), &wrong, "1.3.18.0.2.12.78");
    EXPECT_EQ(wrong.rc, LDAP_PARAM_ERROR);

    Bytes v = policy_value(1);
    berval bv{static_cast<ber_len_t>(v.size()), reinterpret_cast<char *>(v.data())};
    LDAPPwdPolicyAttr **attrs = nullptr;
    char **dns = nullptr;
    // One argument is null in each of these four calls while the others are valid, so each check
    // is reached by itself.
    EXPECT_EQ(ldap_parse_effective_pwdpolicy_response(nullptr, &bv, &attrs, &dns), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_parse_effective_pwdpolicy_response("1.3.18.0.2.12.77", nullptr, &attrs, &dns), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_parse_effective_pwdpolicy_response("1.3.18.0.2.12.77", &bv, nullptr, &dns), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_parse_effective_pwdpolicy_response("1.3.18.0.2.12.77", &bv, &attrs, nullptr), LDAP_PARAM_ERROR);
    ldap_free_effective_pwdpolicy_attrs(nullptr);
}

// ---- allocation failures ----------------------------------------------------------------------

// The n-th allocation fails, for growing n, until a run gets through. Each
// failed run gives a documented code; the leak checker sees to the rest.
void alloc_failure_loop(const char *name, Bytes response, int success, std::function<int(LDAP *)> call,
                        std::vector<int> allowed = {LDAP_NO_MEMORY, LDAP_ENCODING_ERROR, LDAP_LOCAL_ERROR,
                                                    LDAP_SERVER_DOWN, LDAP_DECODING_ERROR, LDAP_OTHER}) {
    SCOPED_TRACE(name);
    bool done = false;
    int failed_runs = 0;
    // The limit of 400 ends the loop if no run ever gets through, and done then stays false.
    for (long n = 1; n < 400 && !done; ++n) {
        // A new server and session for each n, so no run inherits a message id, a connection or an
        // error from a failed one.
        ScriptedServer server;
        server.expect_request().reply(response).hold();
        Session s(server.port());
        ASSERT_NE(s.ld, nullptr);
        ASSERT_EQ(ldap_set_option(s.ld, LDAP_OPT_SERVER_CONTROLS, g_sess_ctrls), 0);
        // Armed after the session and its controls are set up, so n counts from the start of the
        // call itself. It is switched off right after the call, before the session is unbound.
        ldap_int_alloc_fail_after(n);
        int rc = call(s.ld);
        ldap_int_alloc_fail_after(0);
        // Compared with the caller's value, since the backup case below counts as successful with
        // 9 and not with LDAP_SUCCESS.
        if (rc == success) {
            done = true;
        } else {
            ++failed_runs;
            EXPECT_NE(std::find(allowed.begin(), allowed.end(), rc), allowed.end()) << "n=" << n << " rc=" << rc;
        }
    }
    EXPECT_TRUE(done) << "never got through";
    // If the first few runs already succeeded, the loop would have proved nothing about the error
    // paths.
    EXPECT_GT(failed_runs, 3) << "the injected failures never reached the call";
}

TEST(ExtendedAlloc, FailuresAcrossWholeCalls) {
    alloc_failure_loop("extended_operation_s", extended_response(1, 0, "", "1.2.3.9", "dn:cn=a"), LDAP_SUCCESS,
                       [](LDAP *ld) {
                           // Both start null and are released whatever the code, so a failed run
                           // that left something behind is not hidden by the test.
                           char *oid = nullptr;
                           berval *data = nullptr;
                           int rc = ldap_extended_operation_s(ld, "1.2.3.9", &g_bin, nullptr, nullptr, &oid, &data);
                           // Success hands out both, or it is no success.
                           if (rc == LDAP_SUCCESS && (!oid || !data)) rc = -100;
                           ldap_memfree(oid);
                           ber_bvfree(data);
                           return rc;
                       });
    alloc_failure_loop("start_transaction_s", extended_response(1, 0, "", "1.3.18.0.2.12.5", "tx-1"), LDAP_SUCCESS,
                       [](LDAP *ld) {
                           berval *tx = nullptr;
                           int rc = ldap_start_transaction_s(ld, nullptr, nullptr, &tx);
                           // -100 is not among the allowed codes, so success without a transaction
                           // id fails the test.
                           if (rc == LDAP_SUCCESS && !tx) rc = -100;
                           ber_bvfree(tx);
                           return rc;
                       });
    alloc_failure_loop("end_transaction_s", extended_response(1, 0, ""), LDAP_SUCCESS,
                       [](LDAP *ld) { return ldap_end_transaction_s(ld, "tx-1", 1, nullptr, nullptr); });
    alloc_failure_loop("backup", extended_response(1, 0, "", "1.3.18.0.2.12.81", "\x30\x03\x02\x01\x09"), 9,
                       [](LDAP *ld) {
                           // The server sends status 9, so 9 stands for a run that got through.
                           // Success with status 5 means the decode of the status failed, which
                           // counts as a run out of memory so that the loop goes on. A failed call
                           // must leave 5; anything else becomes -100.
                           int status = -1;
                           int rc = ldap_backup(ld, &status);
                           // A failed decode of the status is only traced.
                           if (rc == LDAP_SUCCESS) return status == 9 ? 9 : (status == 5 ? LDAP_NO_MEMORY : -100);
                           return status == 5 ? rc : -100;
                       });
}

TEST(ExtendedAlloc, BuildersAndPolicyDecoder) {
    static char a1[] = "cn";
    static char *attrs[] = {a1, nullptr};
    const std::vector<std::function<berval *()>> builders = {
        [] { return ldap_create_commit_transaction_request("ab"); },
        [] { return ldap_create_prepare_transaction_request("ab"); },
        [] { return ldap_create_resume_role_request(1, "a", "b"); },
        [] { return ldap_create_group_eval_request("cn=g", attrs); },
        [] { return ldap_create_user_type_request(); },
    };
    for (size_t b = 0; b < builders.size(); ++b) {
        SCOPED_TRACE(b);
        // Built with no failure armed, as the reference for the value that finally gets through.
        berval *want = builders[b]();
        ASSERT_NE(want, nullptr);
        int failed = 0;
        // Has no end condition of its own: it stops at the first n that lets the builder finish,
        // and the assertion on n ends it otherwise.
        for (long n = 1;; ++n) {
            ldap_int_alloc_fail_after(n);
            berval *got = builders[b]();
            ldap_int_alloc_fail_after(0);
            if (got) {
                // A builder that overlooked a failed allocation could return a shortened value, so
                // the octets are compared, not just the pointer.
                EXPECT_EQ(bytes_of(got), bytes_of(want));
                ber_bvfree(got);
                break;
            }
            ++failed;
            ASSERT_LT(n, 50);
        }
        // Holds for the empty user type value as well, so that builder allocates too.
        EXPECT_GT(failed, 0);
        ber_bvfree(want);
    }
    // Three attributes and a DN list, so failures fall on attributes, types, values and names
    // alike.
    Bytes value = policy_value(3, {}, ber_tlv(0x80, str("cn=p,o=x")));
    int failed = 0;
    for (long n = 1;; ++n) {
        // Declared inside the loop, so each run starts with the pointers at 1 again and a
        // successful result is freed on leaving.
        PolicyOut out;
        ldap_int_alloc_fail_after(n);
        parse_policy(value, &out);
        ldap_int_alloc_fail_after(0);
        if (out.rc == LDAP_SUCCESS) {
            EXPECT_NE(out.attrs[2], nullptr);
            EXPECT_NE(out.dns, nullptr);
            break;
        }
        ++failed;
        // The decoder has to report LDAP_NO_MEMORY and nothing else, so a failed allocation is not
        // mistaken for a malformed value.
        EXPECT_EQ(out.rc, LDAP_NO_MEMORY) << n;
        EXPECT_EQ(out.attrs, nullptr);
        EXPECT_EQ(out.dns, nullptr);
        ASSERT_LT(n, 100);
    }
    // Makes sure that failures deep in the decode were reached, not just the first allocation.
    EXPECT_GT(failed, 5);
}

} // namespace
