// Binds, adds, modifies, deletes, renames and compares against the
// scripted loopback server: the exact octets of every request (with and
// without the session's server controls), what the synchronous forms hand
// back from the server's answer, arguments refused before anything is
// sent, the SASL bind record and bind response controls, and allocation
// failures across whole operations.
#include <gtest/gtest.h>

#include <string.h>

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
using velorn_test::ldap_result_message;
using velorn_test::ScriptedServer;

namespace {

// The request encoder writes every constructed element with a four-octet
// length (0x84 form) and primitives in the shortest form.
Bytes cons(uint8_t tag, std::initializer_list<Bytes> parts) {
    // The length is written big-endian over four octets whatever its size: a body of 5 octets with
    // tag 0x30 becomes 30 84 00 00 00 05 and then the body. An expectation built with a short-form
    // length would fail the octet comparison although it means the same in BER.
    Bytes body = concat(parts);
    Bytes out{tag, 0x84};
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(body.size() >> (8 * i)));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
// The default tag is OCTET STRING. Callers pass a context tag where the protocol has one: 0x80 for
// a simple password or a new superior, 0x4A for the DN that makes up a delete request.
Bytes str(const std::string &s, uint8_t tag = 0x04) { return ber_str(tag, s); }
Bytes boolean(bool v) { return Bytes{0x01, 0x01, static_cast<uint8_t>(v ? 0xff : 0x00)}; }
// Wraps one operation into a complete message. Empty ctrls add no octets at all, so a message
// without controls ends right after the operation instead of carrying an empty 0xA0 element.
Bytes request(int msgid, const Bytes &op, const Bytes &ctrls = {}) {
    return cons(0x30, {ber_int(0x02, msgid), op, ctrls});
}

// Owns one library handle for the length of a scope. Copying is deleted because two owners would
// unbind the same handle twice. The constructor does not check the result, so tests assert that ld
// is not null before they use it.
struct Session {
    LDAP *ld = nullptr;
    // Creating the handle opens no connection; that waits for the first operation. The refusal
    // tests depend on this when they count accepted connections, and so does the rebind test,
    // which has no server.
    explicit Session(int port) { ld = ldap_init("127.0.0.1", port); }
    ~Session() {
        if (ld) ldap_unbind(ld);
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    int err() const { return ldap_get_errno(ld); }
    // Both strings have to be fetched and released here although only one is wanted, or the leak
    // checker would report the other. A null matched DN is returned as "", so callers can't tell
    // absent from empty.
    std::string matched() const {
        char *m = nullptr, *t = nullptr;
        ldap_get_lderrno(ld, &m, &t);
        std::string r = m ? m : "";
        ldap_memfree(m);
        ldap_memfree(t);
        return r;
    }
    // The counterpart of matched() for the server's error text, with the same release of both
    // strings and the same mapping of null to "".
    std::string text() const {
        char *m = nullptr, *t = nullptr;
        ldap_get_lderrno(ld, &m, &t);
        std::string r = t ? t : "";
        ldap_memfree(m);
        ldap_memfree(t);
        return r;
    }
};

// Controls the tests attach: a session control and a request's own.
char kSessOid[] = "1.2.840.113556.1.4.319";
// The second octet is zero, so the length 2 is given explicitly in the control below; measuring it
// as a C string would give 1.
char kSessVal[] = {'\x30', '\x00'};
// Critical and with a value, so its encoding has all three parts: OID, true, and the value as an
// OCTET STRING. Its counterpart g_own_ctrl is neither, which makes the two lists easy to tell
// apart on the wire.
LDAPControl g_sess_ctrl{kSessOid, {2, kSessVal}, 1};
LDAPControl *g_sess_ctrls[] = {&g_sess_ctrl, nullptr};
// Must be kept in step with g_sess_ctrl by hand: an outer 0xA0 list holding one SEQUENCE per
// control.
Bytes sess_ctrls_wire() {
    return cons(0xA0, {cons(0x30, {str(kSessOid), boolean(true), ber_tlv(0x04, Bytes{0x30, 0x00})})});
}

char kOwnOid[] = "2.16.840.1.113730.3.4.2";
LDAPControl g_own_ctrl{kOwnOid, {0, nullptr}, 0};
LDAPControl *g_own_ctrls[] = {&g_own_ctrl, nullptr};
// The encoder writes the criticality even when it is false, so the boolean is expected here. The
// null value, in contrast, leaves no element behind, not even an empty OCTET STRING.
Bytes own_ctrls_wire() { return cons(0xA0, {cons(0x30, {str(kOwnOid), boolean(false)})}); }

// A list with no entries, which differs from a null pointer: null lets an asynchronous request
// fall back on the session's controls, while this list turns them off.
LDAPControl *g_no_ctrls[] = {nullptr};

char kCritOid[] = "1.3.6.1.4.1.4203.1.10.1";
// Passed as a client control, mostly to provoke LDAP_UNAVAILABLE_CRITICAL_EXTENSION. It has no
// expected encoding, because client controls are not sent to the server.
LDAPControl g_crit_ctrl{kCritOid, {0, nullptr}, 1};
LDAPControl *g_crit_ctrls[] = {&g_crit_ctrl, nullptr};

// Values and modifications shared by the encoding rows.
char kBin[] = {'a', '\0', 'b'};
// The zero octet in the middle catches code that treats a value as a C string: that would send one
// octet, 'a', instead of three.
struct berval g_bin{3, kBin};
struct berval *g_bin_vals[] = {&g_bin, nullptr};
char kCn[] = "cn", kSn[] = "sn", kMail[] = "mail", kPhoto[] = "jpegPhoto", kOc[] = "objectClass";
char kTop[] = "top", kPerson[] = "person", kSmith[] = "Smith", kJohn[] = "John";
char *g_oc_vals[] = {kTop, kPerson, nullptr};
char *g_sn_vals[] = {kSmith, nullptr};
char *g_cn_vals[] = {kJohn, nullptr};

// The inner braces initialise the first member of the value union, the string list. Entries with
// binary values therefore start with null and get their list in set_bvalues().
LDAPMod g_add_oc{LDAP_MOD_ADD, kOc, {g_oc_vals}};
// No operation is named beside LDAP_MOD_BVALUES. LDAP_MOD_ADD is zero, so this still counts as an
// add with binary values.
LDAPMod g_add_photo{LDAP_MOD_BVALUES, kPhoto, {nullptr}};
LDAPMod *g_add_attrs[] = {&g_add_oc, &g_add_photo, nullptr};

LDAPMod g_mod_add{LDAP_MOD_ADD, kCn, {g_cn_vals}};
// A null value list asks for the whole attribute to be deleted; on the wire it becomes an empty
// SET, not a missing one.
LDAPMod g_mod_del{LDAP_MOD_DELETE, kMail, {nullptr}};
LDAPMod g_mod_rep{LDAP_MOD_REPLACE | LDAP_MOD_BVALUES, kPhoto, {nullptr}};
LDAPMod g_mod_sn{LDAP_MOD_REPLACE, kSn, {g_sn_vals}};
LDAPMod *g_mods[] = {&g_mod_add, &g_mod_del, &g_mod_rep, &g_mod_sn, nullptr};
// An empty change list is accepted and encoded as an empty SEQUENCE, whereas a null list pointer
// is refused with LDAP_PARAM_ERROR.
LDAPMod *g_no_mods[] = {nullptr};

// Fills in the union members that the static initialisers could not reach. A test has to call this
// before it uses g_add_attrs or g_mods, or the jpegPhoto entries would carry a null list. Calling
// it again is harmless, as it stores the same pointers.
void set_bvalues() {
    g_add_photo.mod_bvalues = g_bin_vals;
    g_mod_rep.mod_bvalues = g_bin_vals;
}

Bytes bin_value() { return ber_tlv(0x04, Bytes{'a', 0x00, 'b'}); }

// ---- encodings ----------------------------------------------------------------

// One asynchronous request: the call returns the message id (or -1).
struct EncodingRow {
    const char *name;
    std::function<int(LDAP *)> send;
    // Used twice: as the operation tag of the scripted answer and as the message type that
    // ldap_result must return.
    uint8_t response_tag;
    Bytes op;              // the protocol operation as it must go out
    // When false, own_ctrls is expected as it stands in both runs, with and without session
    // controls.
    bool takes_session_ctrls;
    Bytes own_ctrls = {};   // what goes out instead when it does not
};

// The id is read after the call has stored it.
int via_ext(int rc, const int *id) { return rc == LDAP_SUCCESS ? *id : -1; }

// Builds the table shared by both encoding tests. Each row is run on a fresh session, so its
// request has message id 1 and the rows don't depend on each other's order.
std::vector<EncodingRow> encoding_rows() {
    set_bvalues();
    std::vector<EncodingRow> rows;
    // A null DN and a null password must both go out as present but empty strings, since the
    // protocol has no way to leave them out of a simple bind.
    rows.push_back({"anonymous simple bind",
                    [](LDAP *ld) { return ldap_simple_bind(ld, nullptr, nullptr); }, 0x61,
                    cons(0x60, {ber_int(0x02, 3), str(""), str("", 0x80)}), true});
    rows.push_back({"simple bind through ldap_bind",
                    [](LDAP *ld) { return ldap_bind(ld, "cn=admin", "secret", LDAP_AUTH_SIMPLE); }, 0x61,
                    cons(0x60, {ber_int(0x02, 3), str("cn=admin"), str("secret", 0x80)}), true});
    rows.push_back({"SASL bind with binary credentials",
                    [](LDAP *ld) {
                        int id = -1;
                        // The id goes to via_ext by address because C++ doesn't fix the order in
                        // which arguments are evaluated. Passed by value, it could be read as -1
                        // before the bind had stored it.
                        return via_ext(ldap_sasl_bind(ld, "cn=u", "DIGEST-MD5", &g_bin, nullptr, nullptr, &id), &id);
                    },
                    0x61,
                    cons(0x60, {ber_int(0x02, 3), str("cn=u"), cons(0xA3, {str("DIGEST-MD5"), bin_value()})}),
                    true});
    // Two conversions are checked here: the lower-case mechanism is sent as EXTERNAL, and null
    // credentials leave their element out altogether, unlike an empty berval, which would be sent
    // as a zero-length string.
    rows.push_back({"SASL EXTERNAL without DN or credentials",
                    [](LDAP *ld) {
                        int id = -1;
                        return via_ext(ldap_sasl_bind(ld, nullptr, "external", nullptr, nullptr, nullptr, &id), &id);
                    },
                    0x61, cons(0x60, {ber_int(0x02, 3), str(""), cons(0xA3, {str("EXTERNAL")})}), true});
    // An empty mechanism selects simple authentication, so the credentials move from the 0xA3 SASL
    // element to tag 0x80. They keep their length of 3, zero octet included.
    rows.push_back({"SASL bind without mechanism binds simply with the credentials",
                    [](LDAP *ld) {
                        int id = -1;
                        return via_ext(ldap_sasl_bind(ld, "cn=u", "", &g_bin, nullptr, nullptr, &id), &id);
                    },
                    0x61, cons(0x60, {ber_int(0x02, 3), str("cn=u"), ber_tlv(0x80, Bytes{'a', 0x00, 'b'})}), true});
    rows.push_back({"add with string and binary values",
                    [](LDAP *ld) { return ldap_add(ld, "cn=John,o=x", g_add_attrs); }, 0x69,
                    cons(0x68, {str("cn=John,o=x"),
                                cons(0x30, {cons(0x30, {str("objectClass"), cons(0x31, {str("top"), str("person")})}),
                                            cons(0x30, {str("jpegPhoto"), cons(0x31, {bin_value()})})})}),
                    true});
    rows.push_back({"add without attributes",
                    [](LDAP *ld) {
                        int id = -1;
                        return via_ext(ldap_add_ext(ld, "o=x", g_no_mods, nullptr, nullptr, &id), &id);
                    },
                    0x69, cons(0x68, {str("o=x"), cons(0x30, {})}), true});
    // The enumerated codes are 0 for add, 1 for delete and 2 for replace. The binary replace must
    // also go out as a plain 2: LDAP_MOD_BVALUES only tells the library how to read the values and
    // has to be masked off before encoding.
    rows.push_back(
        {"modify: add, delete without values, binary replace, string replace",
         [](LDAP *ld) { return ldap_modify(ld, "cn=John,o=x", g_mods); }, 0x67,
         cons(0x66, {str("cn=John,o=x"),
                     cons(0x30, {cons(0x30, {ber_int(0x0a, 0), cons(0x30, {str("cn"), cons(0x31, {str("John")})})}),
                                 cons(0x30, {ber_int(0x0a, 1), cons(0x30, {str("mail"), cons(0x31, {})})}),
                                 cons(0x30, {ber_int(0x0a, 2), cons(0x30, {str("jpegPhoto"), cons(0x31, {bin_value()})})}),
                                 cons(0x30, {ber_int(0x0a, 2), cons(0x30, {str("sn"), cons(0x31, {str("Smith")})})})})}),
         true});
    rows.push_back({"modify without changes",
                    [](LDAP *ld) { return ldap_modify(ld, "o=x", g_no_mods); }, 0x67,
                    cons(0x66, {str("o=x"), cons(0x30, {})}), true});
    // A delete request has no inner elements. The operation tag is primitive and its content is
    // the DN itself, which is why str() is used here and not cons().
    rows.push_back({"delete", [](LDAP *ld) { return ldap_delete(ld, "cn=gone,o=x"); }, 0x6b,
                    str("cn=gone,o=x", 0x4A), true});
    rows.push_back({"modrdn keeps the old RDN, no new superior",
                    [](LDAP *ld) { return ldap_modrdn(ld, "cn=a,o=x", "cn=b", 0); }, 0x6d,
                    cons(0x6C, {str("cn=a,o=x"), str("cn=b"), boolean(false)}), true});
    // The new superior is optional and comes last under tag 0x80. The row before passes none and
    // expects the request to end after the boolean.
    rows.push_back({"rename under a new superior",
                    [](LDAP *ld) {
                        int id = -1;
                        return via_ext(ldap_rename(ld, "cn=a,o=x", "cn=b", "ou=new,o=x", 1, nullptr, nullptr, &id),
                                       &id);
                    },
                    0x6d, cons(0x6C, {str("cn=a,o=x"), str("cn=b"), boolean(true), str("ou=new,o=x", 0x80)}),
                    true});
    rows.push_back({"compare with a binary value",
                    [](LDAP *ld) {
                        int id = -1;
                        return via_ext(ldap_compare_ext(ld, "cn=a", "jpegPhoto", &g_bin, nullptr, nullptr, &id), &id);
                    },
                    0x6f, cons(0x6E, {str("cn=a"), cons(0x30, {str("jpegPhoto"), bin_value()})}), true});
    // An empty string is a valid value to compare with and is sent with length zero. Only a null
    // value is refused, as the refusal table checks.
    rows.push_back({"compare with an empty string value",
                    [](LDAP *ld) { return ldap_compare(ld, "cn=a", "sn", ""); }, 0x6f,
                    cons(0x6E, {str("cn=a"), cons(0x30, {str("sn"), str("")})}), true});
    // A request's own list replaces the session's; an empty one sends none.
    rows.push_back({"own server controls replace the session's",
                    [](LDAP *ld) {
                        int id = -1;
                        return via_ext(ldap_delete_ext(ld, "cn=c", g_own_ctrls, nullptr, &id), &id);
                    },
                    0x6b, str("cn=c", 0x4A), false, own_ctrls_wire()});
    // Here own_ctrls keeps its empty default, so the message must end after the operation even in
    // the run where the session has a control set.
    rows.push_back({"an empty server control list suppresses the session's",
                    [](LDAP *ld) {
                        int id = -1;
                        return via_ext(ldap_modify_ext(ld, "cn=c", g_no_mods, g_no_ctrls, nullptr, &id), &id);
                    },
                    0x67, cons(0x66, {str("cn=c"), cons(0x30, {})}), false});
    return rows;
}

// Runs each row against its own server and session and compares the complete message. The flag
// changes both sides: it sets the session option before sending and adds the session's controls to
// the expected octets of the rows that take them.
void check_encodings(bool with_session_ctrls) {
    for (const auto &row : encoding_rows()) {
        SCOPED_TRACE(row.name);
        ScriptedServer server;
        // The scripted answer is fixed to message id 1. It reaches the caller only because each
        // row sends the first request of a new session; a second request would wait for an answer
        // with id 2.
        server.expect_request().reply(ldap_result_message(1, row.response_tag, 0));
        Session s(server.port());
        ASSERT_NE(s.ld, nullptr);
        if (with_session_ctrls) {
            ASSERT_EQ(ldap_set_option(s.ld, LDAP_OPT_SERVER_CONTROLS, g_sess_ctrls), 0);
        }
        int id = row.send(s.ld);
        ASSERT_EQ(id, 1) << "error " << s.err();
        EXPECT_EQ(s.err(), LDAP_SUCCESS);
        LDAPMessage *res = nullptr;
        // A limit of five seconds turns a lost or mismatched answer into a failed expectation
        // instead of a test run that hangs.
        struct timeval five {5, 0};
        EXPECT_EQ(ldap_result(s.ld, id, LDAP_MSG_ALL, &five, &res), row.response_tag);
        ldap_msgfree(res);
        // Waits for the script to finish before the recorded requests are read, and stops this
        // test with the server's own message if it went wrong.
        ASSERT_TRUE(server.wait_done()) << server.failure();
        auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 1u);
        // Three outcomes: a row that takes session controls expects them in one run and nothing in
        // the other; a row with its own list expects that list in both.
        Bytes ctrls = row.takes_session_ctrls ? (with_session_ctrls ? sess_ctrls_wire() : Bytes{}) : row.own_ctrls;
        EXPECT_EQ(reqs[0].octets, request(1, row.op, ctrls));
    }
}

TEST(OpsUpdateEncoding, EveryRequestAsItGoesOut) { check_encodings(false); }

TEST(OpsUpdateEncoding, SessionServerControlsGoWithEveryRequest) { check_encodings(true); }

// Without UTF-8 pass-through strings are converted from the local code
// page, but berval values and SASL credentials are octets: they must reach
// the server unchanged (here bytes that are not UTF-8 at all).
TEST(OpsUpdateEncoding, BinaryValuesAndCredentialsAreNeverTranslated) {
    // 0xff and 0xfe occur in no UTF-8 text, so a conversion from any code page would have to
    // change them. The zero octet also checks that the length is taken from bv_len.
    static char raw[] = {'\xff', '\x00', '\xfe'};
    static struct berval rawbv{3, raw};
    static struct berval *rawvals[] = {&rawbv, nullptr};
    static LDAPMod rep{LDAP_MOD_REPLACE | LDAP_MOD_BVALUES, kPhoto, {nullptr}};
    rep.mod_bvalues = rawvals;
    // The same list serves the modify and the add. The modify sends the replace code 2, while the
    // add has no place for an operation code and sends only the type and values.
    static LDAPMod *mods[] = {&rep, nullptr};
    const Bytes raw_wire = ber_tlv(0x04, Bytes{0xff, 0x00, 0xfe});

    ScriptedServer server;
    // Ids are handed out in call order within a session, so the modify, add and bind must be sent
    // in this order to match answers 1, 2 and 3. The test looks only at the requests and does not
    // collect the results.
    server.expect_requests(3)
        .reply(ldap_result_message(1, 0x67, 0))
        .reply(ldap_result_message(2, 0x69, 0))
        .reply(ldap_result_message(3, 0x61, 0));
    Session s(server.port());
    ASSERT_NE(s.ld, nullptr);
    // Switches the conversion on for this session. It has to come before the first call, or the
    // requests would be built in the pass-through mode and prove nothing.
    ASSERT_EQ(ldap_set_option(s.ld, LDAP_OPT_UTF8_IO, LDAP_OPT_OFF), 0);
    EXPECT_EQ(ldap_modify(s.ld, "o=x", mods), 1) << s.err();
    EXPECT_EQ(ldap_add(s.ld, "o=x", mods), 2) << s.err();
    int id = -1;
    EXPECT_EQ(ldap_sasl_bind(s.ld, "", "X-RAW", &rawbv, nullptr, nullptr, &id), LDAP_SUCCESS);
    EXPECT_EQ(id, 3);
    ASSERT_TRUE(server.wait_done()) << server.failure();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].octets,
              request(1, cons(0x66, {str("o=x"), cons(0x30, {cons(0x30, {ber_int(0x0a, 2),
                                                                          cons(0x30, {str("jpegPhoto"),
                                                                                      cons(0x31, {raw_wire})})})})})));
    EXPECT_EQ(reqs[1].octets,
              request(2, cons(0x68, {str("o=x"), cons(0x30, {cons(0x30, {str("jpegPhoto"), cons(0x31, {raw_wire})})})})));
    EXPECT_EQ(reqs[2].octets,
              request(3, cons(0x60, {ber_int(0x02, 3), str(""), cons(0xA3, {str("X-RAW"), raw_wire})})));
}

// ---- refused before anything is sent ---------------------------------------------

struct RefusedRow {
    const char *name;
    std::function<int(LDAP *)> call;
    // The older asynchronous calls return a message id, so they can only signal failure with -1
    // and leave the reason in the session. Their rows have want -1 and the real code in recorded;
    // the other forms mostly return the code itself.
    int want;        // the call's result
    int recorded;    // the session error afterwards
};

TEST(OpsUpdateRefused, BadArgumentsAndCriticalClientControlsSendNothing) {
    set_bvalues();
    // A berval of length zero is still a supplied credential. The EXTERNAL row uses it to show
    // that the pointer decides, not the length. The lambda captures it by reference, which works
    // because it outlives the loop below.
    struct berval empty{0, nullptr};
    const std::vector<RefusedRow> rows = {
        {"modify without DN", [](LDAP *ld) { int id; return ldap_modify_ext(ld, nullptr, g_mods, nullptr, nullptr, &id); },
         LDAP_PARAM_ERROR, LDAP_PARAM_ERROR},
        {"modify without mods", [](LDAP *ld) { return ldap_modify_ext_s(ld, "o=x", nullptr, nullptr, nullptr); },
         LDAP_PARAM_ERROR, LDAP_PARAM_ERROR},
        {"modify without msgidp", [](LDAP *ld) { return ldap_modify_ext(ld, "o=x", g_mods, nullptr, nullptr, nullptr); },
         LDAP_PARAM_ERROR, LDAP_PARAM_ERROR},
        {"old modify", [](LDAP *ld) { return ldap_modify(ld, nullptr, g_mods); }, -1, LDAP_PARAM_ERROR},
        {"add without attributes", [](LDAP *ld) { return ldap_add_s(ld, "o=x", nullptr); }, LDAP_PARAM_ERROR,
         LDAP_PARAM_ERROR},
        {"old add without DN", [](LDAP *ld) { return ldap_add(ld, nullptr, g_add_attrs); }, -1, LDAP_PARAM_ERROR},
        {"delete without DN", [](LDAP *ld) { return ldap_delete_s(ld, nullptr); }, LDAP_PARAM_ERROR,
         LDAP_PARAM_ERROR},
        {"old delete", [](LDAP *ld) { return ldap_delete(ld, nullptr); }, -1, LDAP_PARAM_ERROR},
        {"rename without new RDN", [](LDAP *ld) {
             // Starts at a value the library would not store, to prove that a refused rename
             // resets the id to -1. If the id were left alone the lambda would return 1007, which
             // matches no expected code.
             int id = 7;
             int rc = ldap_rename(ld, "cn=a", nullptr, nullptr, 1, nullptr, nullptr, &id);
             return rc == LDAP_PARAM_ERROR && id == -1 ? rc : 1000 + id;
         }, LDAP_PARAM_ERROR, LDAP_PARAM_ERROR},
        {"modrdn without new RDN", [](LDAP *ld) { return ldap_modrdn(ld, "cn=a", nullptr, 1); }, -1,
         LDAP_PARAM_ERROR},
        {"rename_s without DN is -1", [](LDAP *ld) { return ldap_rename_s(ld, nullptr, "cn=b", nullptr, 1, nullptr, nullptr); },
         -1, LDAP_PARAM_ERROR},
        {"compare without value", [](LDAP *ld) { return ldap_compare_ext_s(ld, "cn=a", "sn", nullptr, nullptr, nullptr); },
         LDAP_PARAM_ERROR, LDAP_PARAM_ERROR},
        {"compare_s without attribute", [](LDAP *ld) { return ldap_compare_s(ld, "cn=a", nullptr, "v"); },
         LDAP_PARAM_ERROR, LDAP_PARAM_ERROR},
        {"old compare without value", [](LDAP *ld) { return ldap_compare(ld, "cn=a", "sn", nullptr); }, -1,
         LDAP_PARAM_ERROR},
        {"sasl_bind without msgidp", [](LDAP *ld) { return ldap_sasl_bind(ld, "", "PLAIN", nullptr, nullptr, nullptr, nullptr); },
         LDAP_PARAM_ERROR, LDAP_PARAM_ERROR},
        {"EXTERNAL with credentials", [&empty](LDAP *ld) { return ldap_sasl_bind_s(ld, nullptr, "EXTERNAL", &empty, nullptr, nullptr, nullptr); },
         LDAP_PARAM_ERROR, LDAP_PARAM_ERROR},
        {"EXTERNAL with a DN", [](LDAP *ld) { return ldap_sasl_bind_s(ld, "cn=me", "EXTERNAL", nullptr, nullptr, nullptr, nullptr); },
         LDAP_PARAM_ERROR, LDAP_PARAM_ERROR},
        {"bind_s with a SASL method", [](LDAP *ld) { return ldap_bind_s(ld, "cn=a", "pw", LDAP_AUTH_SASL); },
         LDAP_AUTH_UNKNOWN, LDAP_AUTH_UNKNOWN},
        {"bind with a SASL method", [](LDAP *ld) { return ldap_bind(ld, "cn=a", "pw", LDAP_AUTH_SASL); }, -1,
         LDAP_AUTH_UNKNOWN},
        {"critical client control: modify", [](LDAP *ld) { return ldap_modify_ext_s(ld, "o=x", g_mods, nullptr, g_crit_ctrls); },
         LDAP_UNAVAILABLE_CRITICAL_EXTENSION, LDAP_UNAVAILABLE_CRITICAL_EXTENSION},
        {"critical client control: add", [](LDAP *ld) { int id; return ldap_add_ext(ld, "o=x", g_add_attrs, nullptr, g_crit_ctrls, &id); },
         LDAP_UNAVAILABLE_CRITICAL_EXTENSION, LDAP_UNAVAILABLE_CRITICAL_EXTENSION},
        {"critical client control: delete", [](LDAP *ld) { return ldap_delete_ext_s(ld, "o=x", g_own_ctrls, g_crit_ctrls); },
         LDAP_UNAVAILABLE_CRITICAL_EXTENSION, LDAP_UNAVAILABLE_CRITICAL_EXTENSION},
        {"critical client control: rename", [](LDAP *ld) { int id; return ldap_rename(ld, "cn=a", "cn=b", nullptr, 1, nullptr, g_crit_ctrls, &id); },
         LDAP_UNAVAILABLE_CRITICAL_EXTENSION, LDAP_UNAVAILABLE_CRITICAL_EXTENSION},
        {"critical client control: compare", [](LDAP *ld) { return ldap_compare_ext_s(ld, "cn=a", "sn", &g_bin, nullptr, g_crit_ctrls); },
         LDAP_UNAVAILABLE_CRITICAL_EXTENSION, LDAP_UNAVAILABLE_CRITICAL_EXTENSION},
        {"critical client control: sasl_bind", [](LDAP *ld) { int id; return ldap_sasl_bind(ld, "", "PLAIN", nullptr, nullptr, g_crit_ctrls, &id); },
         LDAP_UNAVAILABLE_CRITICAL_EXTENSION, LDAP_UNAVAILABLE_CRITICAL_EXTENSION},
        {"critical client control: sasl_bind_s", [](LDAP *ld) { return ldap_sasl_bind_s(ld, "", "PLAIN", nullptr, nullptr, g_crit_ctrls, nullptr); },
         LDAP_UNAVAILABLE_CRITICAL_EXTENSION, LDAP_UNAVAILABLE_CRITICAL_EXTENSION},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedServer server;
        // No request is scripted, since a correct call contacts nobody; the server only has to be
        // there so that an unwanted connection would be noticed.
        server.hold();
        {
            Session s(server.port());
            ASSERT_NE(s.ld, nullptr);
            EXPECT_EQ(row.call(s.ld), row.want);
            EXPECT_EQ(s.err(), row.recorded);
            // Nothing written means nothing connected either.
            EXPECT_EQ(s.ld->ld_defconn->lc_connected, 0);
            // Compares the free rows with the table size: a call that reserved a message id before
            // checking its arguments, and didn't give it back, would leave one row fewer.
            EXPECT_EQ(s.ld->ld_defconn->lc_table->free_rows, static_cast<int>(s.ld->ld_defconn->lc_table->row_count));
        }
        // Checked after the inner scope has closed the session, so the unbind is covered as well:
        // it must not open a connection just to say goodbye.
        EXPECT_EQ(server.connections_accepted(), 0);
        EXPECT_TRUE(server.requests().empty());
    }
}

TEST(OpsUpdateRefused, UnbindIsNotBlockedAfterARefusedCall) {
    ScriptedServer server;
    // The handle is managed by hand here because the result of ldap_unbind is checked. A Session
    // would unbind the same handle a second time in its destructor.
    LDAP *ld = ldap_init("127.0.0.1", server.port());
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(ldap_sasl_bind(ld, "", "PLAIN", nullptr, nullptr, nullptr, nullptr), LDAP_PARAM_ERROR);
    // The refused call must leave the count of running operations as it found it. An early return
    // that skipped the decrement would show up here as 1.
    EXPECT_EQ(ld->ld_active_ops, 0u);
    EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
}

TEST(OpsUpdateRefused, RenameToAnUnreachableServerIsMinusOne) {
    int port;
    {
        // Takes a port from a live server and lets that server go, which leaves a number on which
        // nothing is expected to listen.
        ScriptedServer gone;
        port = gone.port();
    }
    Session s(port);
    ASSERT_NE(s.ld, nullptr);
    // The synchronous rename forms report a local failure as -1 and keep the reason in the
    // session, while ldap_delete_s returns LDAP_SERVER_DOWN directly. Callers rely on the
    // difference, so both conventions are pinned down.
    EXPECT_EQ(ldap_rename_s(s.ld, "cn=a", "cn=b", nullptr, 1, nullptr, nullptr), -1);
    EXPECT_EQ(s.err(), LDAP_SERVER_DOWN);
    EXPECT_EQ(ldap_modrdn_s(s.ld, "cn=a", "cn=b", 1), -1);
    EXPECT_EQ(ldap_delete_s(s.ld, "cn=a"), LDAP_SERVER_DOWN);
}

// ---- synchronous forms -------------------------------------------------------------

struct SyncRow {
    const char *name;
    std::function<int(LDAP *)> call;
    Bytes response;
    // Expected both as the return value and as the session error. It needn't be a failure: a
    // compare answers with LDAP_COMPARE_TRUE or LDAP_COMPARE_FALSE, and neither is LDAP_SUCCESS.
    int want;
    // An empty string here also covers a null from the library, since Session::matched() and
    // Session::text() map both to "".
    const char *matched;
    const char *text;
};

// Each row plays one server answer to a new session and checks the four places where it must
// arrive: return value, session error, matched DN and text.
TEST(OpsUpdateSync, ServerCodesMatchedDNAndTextReachTheCaller) {
    set_bvalues();
    const std::vector<SyncRow> rows = {
        {"simple bind with a wrong password", [](LDAP *ld) { return ldap_simple_bind_s(ld, "cn=admin", "wrong"); },
         ldap_result_message(1, 0x61, LDAP_INVALID_CREDENTIALS, "", "invalid credentials"),
         LDAP_INVALID_CREDENTIALS, "", "invalid credentials"},
        {"bind_s simple succeeds", [](LDAP *ld) { return ldap_bind_s(ld, "cn=admin", "pw", LDAP_AUTH_SIMPLE); },
         ldap_result_message(1, 0x61, 0), LDAP_SUCCESS, "", ""},
        {"delete of a missing entry", [](LDAP *ld) { return ldap_delete_ext_s(ld, "cn=x,ou=p,o=x", nullptr, nullptr); },
         ldap_result_message(1, 0x6b, LDAP_NO_SUCH_OBJECT, "ou=p,o=x", "no such entry"), LDAP_NO_SUCH_OBJECT,
         "ou=p,o=x", "no such entry"},
        {"add of an existing entry", [](LDAP *ld) { return ldap_add_s(ld, "cn=John,o=x", g_add_attrs); },
         ldap_result_message(1, 0x69, LDAP_ALREADY_EXISTS, "", "entry exists"), LDAP_ALREADY_EXISTS, "",
         "entry exists"},
        {"modify succeeds", [](LDAP *ld) { return ldap_modify_s(ld, "cn=John,o=x", g_mods); },
         ldap_result_message(1, 0x67, 0), LDAP_SUCCESS, "", ""},
        {"compare true", [](LDAP *ld) { return ldap_compare_s(ld, "cn=a", "sn", "Smith"); },
         ldap_result_message(1, 0x6f, LDAP_COMPARE_TRUE), LDAP_COMPARE_TRUE, "", ""},
        {"compare false", [](LDAP *ld) { return ldap_compare_ext_s(ld, "cn=a", "sn", &g_bin, nullptr, nullptr); },
         ldap_result_message(1, 0x6f, LDAP_COMPARE_FALSE), LDAP_COMPARE_FALSE, "", ""},
        {"compare of a missing attribute is passed on",
         [](LDAP *ld) { return ldap_compare_s(ld, "cn=a", "nope", "v"); },
         ldap_result_message(1, 0x6f, LDAP_NO_SUCH_ATTRIBUTE), LDAP_NO_SUCH_ATTRIBUTE, "", ""},
        {"rename refused", [](LDAP *ld) { return ldap_modrdn_s(ld, "cn=a,o=x", "cn=b", 1); },
         ldap_result_message(1, 0x6d, LDAP_NOT_ALLOWED_ON_NONLEAF, "", "has children"), LDAP_NOT_ALLOWED_ON_NONLEAF,
         "", "has children"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedServer server;
        server.expect_request().reply(row.response);
        Session s(server.port());
        ASSERT_NE(s.ld, nullptr);
        EXPECT_EQ(row.call(s.ld), row.want);
        EXPECT_EQ(s.err(), row.want);
        EXPECT_EQ(s.matched(), row.matched);
        EXPECT_EQ(s.text(), row.text);
        ASSERT_TRUE(server.wait_done()) << server.failure();
        // The response was consumed: the id went back with it.
        LDAPConn *lc = s.ld->ld_defconn;
        // If the row of a finished request stayed taken, a long-lived session would slowly run out
        // of message ids.
        EXPECT_EQ(lc->lc_table->free_rows, static_cast<int>(lc->lc_table->row_count));
    }
}

// ---- SASL bind record and response controls -------------------------------------------

Bytes sasl_in_progress_with_control() {
    // The bind response carries its server credentials under tag 0x87, after the result code,
    // matched DN and text. They contain a zero octet, so that a copy made by string length would
    // come out short.
    Bytes op = ber_tlv(0x61, concat({ber_int(0x0a, LDAP_SASL_BIND_IN_PROGRESS), str(""), str(""),
                                     ber_tlv(0x87, Bytes{'c', 0x00, 'h'})}));
    Bytes ctrls = ber_tlv(0xA0, ber_tlv(0x30, concat({str("1.3.6.1.4.1.42.2.27.8.5.1"), str("\x30\x00")})));
    return ber_tlv(0x30, concat({ber_int(0x02, 1), op, ctrls}));
}

TEST(OpsUpdateSasl, WithoutPluginConfigurationTheBindIsSentAndRemembered) {
    ScriptedServer server;
    server.expect_request().reply(sasl_in_progress_with_control());
    Session s(server.port());
    ASSERT_NE(s.ld, nullptr);
    // Set so that two effects can be seen: the request must go out without this control, and
    // afterwards the option must no longer hold it.
    ASSERT_EQ(ldap_set_option(s.ld, LDAP_OPT_SERVER_CONTROLS, g_sess_ctrls), 0);

    struct berval *servercred = nullptr;
    EXPECT_EQ(ldap_sasl_bind_s(s.ld, "cn=u", "DIGEST-MD5", &g_bin, nullptr, nullptr, &servercred),
              LDAP_SASL_BIND_IN_PROGRESS);
    ASSERT_NE(servercred, nullptr);
    // Both strings are built with an explicit length of 3. Without it the comparison would stop at
    // the zero octet and accept a truncated value.
    EXPECT_EQ(std::string(servercred->bv_val, servercred->bv_len), std::string("c\0h", 3));
    ber_bvfree(servercred);
    ASSERT_TRUE(server.wait_done()) << server.failure();
    // The synchronous form sends the caller's controls only.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].octets,
              request(1, cons(0x60, {ber_int(0x02, 3), str("cn=u"), cons(0xA3, {str("DIGEST-MD5"), bin_value()})})));

    // Remembered for referral servers, with a copy of the credentials.
    EXPECT_EQ(s.ld->ld_bind_method, 2);
    ASSERT_NE(s.ld->ld_bind_mech, nullptr);
    EXPECT_STREQ(s.ld->ld_bind_mech, "DIGEST-MD5");
    ASSERT_NE(s.ld->ld_bind_cred, nullptr);
    // Different pointers prove a copy was made. The caller may release or overwrite its
    // credentials after the bind, while the record has to last as long as the session may need it.
    EXPECT_NE(s.ld->ld_bind_cred->bv_val, g_bin.bv_val);
    EXPECT_EQ(std::string(s.ld->ld_bind_cred->bv_val, s.ld->ld_bind_cred->bv_len), std::string("a\0b", 3));
    // The bind's (absent) server controls became the session's.
    LDAPControl **sc = g_sess_ctrls;
    // The variable starts with a non-null list, so the null checked next can only come from the
    // call having written it.
    ASSERT_EQ(ldap_get_option(s.ld, LDAP_OPT_SERVER_CONTROLS, &sc), 0);
    EXPECT_EQ(sc, nullptr);

    LDAPControl **bc = nullptr;
    ASSERT_EQ(ldap_get_bind_controls(s.ld, &bc), LDAP_SUCCESS);
    ASSERT_NE(bc, nullptr);
    ASSERT_NE(bc[0], nullptr);
    EXPECT_STREQ(bc[0]->ldctl_oid, "1.3.6.1.4.1.42.2.27.8.5.1");
    EXPECT_EQ(bc[1], nullptr);
    // The list handed out belongs to the caller and has to be released here.
    ldap_controls_free(bc);
    EXPECT_EQ(ldap_get_bind_controls(s.ld, nullptr), LDAP_PARAM_ERROR);
}

// The EXTERNAL bind writes the record first, so that there is something for the simple bind after
// it to disturb. Mechanism and credentials must read the same after both.
TEST(OpsUpdateSasl, SimpleBindsLeaveTheRecordAsItWas) {
    ScriptedServer server;
    server.expect_request().reply(ldap_result_message(1, 0x61, 0));
    server.expect_request().reply(ldap_result_message(2, 0x61, 0));
    Session s(server.port());
    ASSERT_NE(s.ld, nullptr);
    EXPECT_EQ(ldap_sasl_bind_s(s.ld, nullptr, "EXTERNAL", nullptr, g_own_ctrls, nullptr, nullptr), LDAP_SUCCESS);
    EXPECT_STREQ(s.ld->ld_bind_mech, "EXTERNAL");
    EXPECT_EQ(s.ld->ld_bind_cred, nullptr);
    // A null mechanism selects simple authentication, like the empty one in the encoding table.
    // Credentials are passed, yet none of this may reach the SASL record.
    EXPECT_EQ(ldap_sasl_bind_s(s.ld, "cn=u", nullptr, &g_bin, nullptr, nullptr, nullptr), LDAP_SUCCESS);
    EXPECT_STREQ(s.ld->ld_bind_mech, "EXTERNAL");
    ASSERT_TRUE(server.wait_done()) << server.failure();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].octets,
              request(1, cons(0x60, {ber_int(0x02, 3), str(""), cons(0xA3, {str("EXTERNAL")})}), own_ctrls_wire()));
    // The synchronous SASL form sends its caller's controls only, even
    // after the EXTERNAL bind made its controls the session's.
    EXPECT_EQ(reqs[1].octets,
              request(2, cons(0x60, {ber_int(0x02, 3), str("cn=u"), ber_tlv(0x80, Bytes{'a', 0x00, 'b'})})));
    // The EXTERNAL bind's control is still the session's. The simple bind also passed no controls,
    // but only a SASL bind replaces the session's list, as the test before shows with a null list
    // clearing it.
    LDAPControl **sc = nullptr;
    ASSERT_EQ(ldap_get_option(s.ld, LDAP_OPT_SERVER_CONTROLS, &sc), 0);
    ASSERT_NE(sc, nullptr);
    ASSERT_NE(sc[0], nullptr);
    EXPECT_STREQ(sc[0]->ldctl_oid, kOwnOid);
    EXPECT_EQ(sc[1], nullptr);
    ldap_controls_free(sc);
    // Starts non-null for the same reason as above: the last answer had no controls, and the call
    // has to store null rather than leave the variable alone.
    LDAPControl **bc = g_own_ctrls;
    ASSERT_EQ(ldap_get_bind_controls(s.ld, &bc), LDAP_SUCCESS);
    EXPECT_EQ(bc, nullptr);
}

// slapd takes an EXTERNAL bind without credentials as the first of two
// steps (14, with empty server credentials) and settles it on an empty
// response. The synchronous form sends that response itself, once; the
// asynchronous one leaves the conversation to its caller.
TEST(OpsUpdateSasl, SynchronousExternalCompletesABindInProgress) {
    // The two requests differ in one element. The first has no credentials at all, the second has
    // them present with length zero (04 00), which is what the server takes as the response to its
    // challenge.
    const Bytes first = request(1, cons(0x60, {ber_int(0x02, 3), str(""), cons(0xA3, {str("EXTERNAL")})}));
    const Bytes second =
        request(2, cons(0x60, {ber_int(0x02, 3), str(""), cons(0xA3, {str("EXTERNAL"), str("")})}));
    auto in_progress = [](int id) {
        return ber_tlv(0x30, concat({ber_int(0x02, id),
                                     ber_tlv(0x61, concat({ber_int(0x0a, LDAP_SASL_BIND_IN_PROGRESS), str(""),
                                                           str(""), ber_tlv(0x87, Bytes{})}))}));
    };
    struct Case {
        const char *what;
        // Also fixes how many requests are expected, as each answer is scripted for one. The case
        // with two answers in progress shows that the follow-up is sent once and not repeated for
        // as long as the server asks.
        std::vector<Bytes> answers;
        int rc;
    } cases[] = {
        {"in progress, then success", {in_progress(1), ldap_result_message(2, 0x61, 0)}, LDAP_SUCCESS},
        {"in progress, then refused", {in_progress(1), ldap_result_message(2, 0x61, 49)}, 49},
        {"in progress twice: handed back", {in_progress(1), in_progress(2)}, LDAP_SASL_BIND_IN_PROGRESS},
        {"done at once: one request", {ldap_result_message(1, 0x61, 0)}, LDAP_SUCCESS},
        {"refused at once: one request", {ldap_result_message(1, 0x61, 48)}, 48},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server;
        // Answers are queued in order, and each has its own id: the follow-up is a new request
        // with id 2, so an answer to it with id 1 would not be matched.
        for (const Bytes &a : c.answers) server.expect_request().reply(a);
        Session s(server.port());
        ASSERT_NE(s.ld, nullptr);
        struct berval *servercred = nullptr;
        EXPECT_EQ(ldap_sasl_bind_s(s.ld, nullptr, "external", nullptr, nullptr, nullptr, &servercred), c.rc);
        ASSERT_TRUE(server.wait_done()) << server.failure();
        auto reqs = server.requests();
        // One request too few or too many fails here. In particular, a bind that is settled or
        // refused at once must not be followed by an empty response.
        ASSERT_EQ(reqs.size(), c.answers.size());
        EXPECT_EQ(reqs[0].octets, first);
        if (reqs.size() > 1) {
            EXPECT_EQ(reqs[1].octets, second);
        }
        // Server credentials of the last answer only; the empty ones of
        // the first step do not leak.
        if (c.rc == LDAP_SASL_BIND_IN_PROGRESS) {
            ASSERT_NE(servercred, nullptr);
            EXPECT_EQ(servercred->bv_len, 0u);
        }
        ber_bvfree(servercred);
        // No credentials are remembered for a referral server either way.
        EXPECT_STREQ(s.ld->ld_bind_mech, "EXTERNAL");
        // The empty credentials of the follow-up belong to the library, not to the caller, so they
        // must not turn up in the record either.
        EXPECT_EQ(s.ld->ld_bind_cred, nullptr);
    }

    // The asynchronous counterpart: the same first answer, but the result is simply handed to the
    // caller.
    ScriptedServer server;
    server.expect_request().reply(in_progress(1));
    Session s(server.port());
    ASSERT_NE(s.ld, nullptr);
    int id = -1;
    ASSERT_EQ(ldap_sasl_bind(s.ld, nullptr, "EXTERNAL", nullptr, nullptr, nullptr, &id), LDAP_SUCCESS);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(s.ld, id, 1, nullptr, &res), LDAP_RES_BIND);
    // The last argument frees the message along with reading its code, so res is not released
    // separately.
    EXPECT_EQ(ldap_result2error(s.ld, res, 1), LDAP_SASL_BIND_IN_PROGRESS);
    ASSERT_TRUE(server.wait_done()) << server.failure();
    // A count of 1 shows that reading the result did not start the second step on its own.
    EXPECT_EQ(server.requests().size(), 1u);
}

// The bind a SASL plug-in makes from inside another bind: no call gate, no
// bind record, but its response controls are kept like any SASL bind's.
TEST(OpsUpdateSasl, PluginBindKeepsResponseControlsAndNoRecord) {
    ScriptedServer server;
    server.expect_request().reply(sasl_in_progress_with_control());
    Session s(server.port());
    ASSERT_NE(s.ld, nullptr);
    struct berval *servercred = nullptr;
    // The critical client control would make ldap_sasl_bind_s refuse the call. Here the bind goes
    // ahead all the same, and the server control is sent with it.
    EXPECT_EQ(ldap_plugin_sasl_bind_s(s.ld, nullptr, "GSSAPI", &g_bin, g_own_ctrls, g_crit_ctrls, &servercred),
              LDAP_SASL_BIND_IN_PROGRESS);
    ASSERT_NE(servercred, nullptr);
    EXPECT_EQ(servercred->bv_len, 3u);
    ber_bvfree(servercred);
    // Still the values of a fresh session. Writing the record here would replace that of the outer
    // bind with the details of one of its inner steps.
    EXPECT_EQ(s.ld->ld_bind_mech, nullptr);
    EXPECT_EQ(s.ld->ld_bind_method, 0);
    ASSERT_TRUE(server.wait_done()) << server.failure();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].octets,
              request(1, cons(0x60, {ber_int(0x02, 3), str(""), cons(0xA3, {str("GSSAPI"), bin_value()})}),
                      own_ctrls_wire()));
    LDAPControl **bc = nullptr;
    ASSERT_EQ(ldap_get_bind_controls(s.ld, &bc), LDAP_SUCCESS);
    ASSERT_NE(bc, nullptr);
    EXPECT_STREQ(bc[0]->ldctl_oid, "1.3.6.1.4.1.42.2.27.8.5.1");
    ldap_controls_free(bc);
    // Without a session there is nowhere to record the error, so the return value is the only
    // report.
    EXPECT_EQ(ldap_plugin_sasl_bind_s(nullptr, nullptr, "GSSAPI", nullptr, nullptr, nullptr, nullptr),
              LDAP_PARAM_ERROR);
}

// Serves only as an address to store and compare; no test here makes the library call it.
int my_rebind(LDAP *, char **, char **, int *, int) { return 0; }

TEST(OpsUpdateSasl, RebindProcedureIsStored) {
    Session s(389);
    ASSERT_NE(s.ld, nullptr);
    ldap_set_rebind_proc(s.ld, my_rebind);
    EXPECT_EQ(s.ld->ld_rebind_proc, &my_rebind);
    // A null handle must be ignored without a crash. The call after it clears the procedure on the
    // real session, which shows that null is a valid setting and not an error.
    ldap_set_rebind_proc(nullptr, my_rebind);
    ldap_set_rebind_proc(s.ld, nullptr);
    EXPECT_EQ(s.ld->ld_rebind_proc, nullptr);
}

// ---- allocation failures -------------------------------------------------------------

// Each operation runs with the n-th allocation failing, for growing n, until
// one run gets through untouched. A failed run gives a documented code and
// leaks nothing (the leak checker sees to the latter).
void alloc_failure_loop(const char *name, Bytes response, int success, std::function<int(LDAP *)> call) {
    SCOPED_TRACE(name);
    bool done = false;
    int failed_runs = 0;
    // The bound of 400 ends the loop if an operation keeps failing, and the check after the loop
    // then reports it. Each n gets a new server and session, so nothing left by one failed run
    // affects the next and the answer's id 1 always fits.
    for (long n = 1; n < 400 && !done; ++n) {
        ScriptedServer server;
        // The script is not waited for at the end of a run, because a run whose allocation fails
        // early may send no request at all.
        server.expect_request().reply(response).hold();
        Session s(server.port());
        ASSERT_NE(s.ld, nullptr);
        ASSERT_EQ(ldap_set_option(s.ld, LDAP_OPT_SERVER_CONTROLS, g_sess_ctrls), 0);
        // Armed only now, so that creating the session and setting the option can't use up the
        // count. It is disarmed right after the call, before the expectations and the unbind
        // allocate or release memory of their own.
        ldap_int_alloc_fail_after(n);
        int rc = call(s.ld);
        ldap_int_alloc_fail_after(0);
        // Success is whatever the scripted answer should produce, which may itself be an LDAP
        // error code. That is why the expected code is passed in and not assumed to be
        // LDAP_SUCCESS.
        if (rc == success) {
            done = true;
        } else {
            ++failed_runs;
            // The list is broad because the same shortage shows up differently by place: while
            // encoding, while connecting or while reading the answer. A code outside it, such as a
            // false compare result, would mean that the failure was mistaken for an answer.
            EXPECT_TRUE(rc == LDAP_NO_MEMORY || rc == LDAP_ENCODING_ERROR || rc == LDAP_LOCAL_ERROR ||
                        rc == LDAP_SERVER_DOWN || rc == LDAP_DECODING_ERROR || rc == LDAP_PARAM_ERROR)
                << "n=" << n << " rc=" << rc;
        }
    }
    EXPECT_TRUE(done) << "never got through";
    // Guards against a test that passes without testing: if the injection were not wired in, the
    // run with n = 1 would succeed at once and leave failed_runs at 0.
    EXPECT_GT(failed_runs, 3) << "the injected failures never reached the operation";
}

TEST(OpsUpdateAlloc, FailuresAcrossWholeOperations) {
    set_bvalues();
    alloc_failure_loop("modify_ext_s", ldap_result_message(1, 0x67, 0), LDAP_SUCCESS, [](LDAP *ld) {
        return ldap_modify_ext_s(ld, "cn=a", g_mods, nullptr, nullptr);
    });
    // The answer has a matched DN and a text, so the copies of these strings are among the
    // allocations that get to fail.
    alloc_failure_loop("add_s", ldap_result_message(1, 0x69, LDAP_ALREADY_EXISTS, "o=x", "exists"),
                       LDAP_ALREADY_EXISTS, [](LDAP *ld) { return ldap_add_s(ld, "cn=a", g_add_attrs); });
    alloc_failure_loop("compare_s", ldap_result_message(1, 0x6f, LDAP_COMPARE_TRUE), LDAP_COMPARE_TRUE,
                       [](LDAP *ld) { return ldap_compare_s(ld, "cn=a", "sn", "x"); });
    alloc_failure_loop("rename_s", ldap_result_message(1, 0x6d, 0), LDAP_SUCCESS, [](LDAP *ld) {
        // This form hides local failures behind -1, which the loop doesn't accept. The session
        // error is returned in its place, so that the real cause is checked.
        int rc = ldap_rename_s(ld, "cn=a", "cn=b", "o=y", 1, nullptr, nullptr);
        return rc == -1 ? ldap_get_errno(ld) : rc;
    });
    // The answer brings server credentials and a response control, so this run also covers the
    // allocations for the bind record, the session's controls and the kept response controls.
    alloc_failure_loop("sasl_bind_s", sasl_in_progress_with_control(), LDAP_SASL_BIND_IN_PROGRESS, [](LDAP *ld) {
        struct berval *cred = nullptr;
        int rc = ldap_sasl_bind_s(ld, "cn=u", "DIGEST-MD5", &g_bin, g_own_ctrls, nullptr, &cred);
        // Released on each run, failed or not, so that a leak reported here comes from the library
        // and not from the test.
        ber_bvfree(cred);
        return rc;
    });
    alloc_failure_loop("simple_bind_s", ldap_result_message(1, 0x61, 0), LDAP_SUCCESS,
                       [](LDAP *ld) { return ldap_simple_bind_s(ld, "cn=u", "pw"); });
}

} // namespace
