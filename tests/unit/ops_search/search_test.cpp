// The search calls against the scripted server: byte-exact SearchRequests
// for every argument and option that reaches the wire, controls from the
// session and from the request, refusals that must send nothing, the
// synchronous forms' results, entries streamed one by one, a client-side
// time-out whose late result must still free its row, and allocation
// failures.
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/alloc.h"
#include "common/lock.h"
#include "exchange/exchange.h"
#include "ldap.h"
#include "session/session.h"
#include "support/scripted_server.h"

namespace {

using velorn_test::Bytes;
using velorn_test::ber_int;
using velorn_test::ber_str;
using velorn_test::concat;
using velorn_test::ldap_result_message;
using velorn_test::ScriptedServer;
using velorn_test::search_entry;

// Constructed elements of the request encoder always carry a five-octet
// length.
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

// The fields expected in one SearchRequest. The tests fill it by position, so the member order is
// part of its use: scope, deref, size and time are plain ints, and swapping two of them would
// still compile. The filter and the controls come already encoded.
struct Wire {
    std::string base;
    int scope, deref, size, time;
    bool attrsonly;
    Bytes filter;
    std::vector<std::string> attrs;
    Bytes controls;   // the whole [0] element, or nothing
};

// Builds the expected message from the inside out, since an outer length needs the finished
// contents. The controls follow the operation inside the envelope; empty controls add no octets,
// so the element is then absent rather than empty.
Bytes search_request(int msgid, const Wire &w) {
    Bytes attrs;
    for (const auto &a : w.attrs) attrs = concat({attrs, ber_str(0x04, a)});
    Bytes op = seq5(0x63, concat({ber_str(0x04, w.base), ber_int(0x0a, w.scope), ber_int(0x0a, w.deref),
                                  ber_int(0x02, w.size), ber_int(0x02, w.time), boolean(w.attrsonly), w.filter,
                                  seq5(0x30, attrs)}));
    return seq5(0x30, concat({ber_int(0x02, msgid), op, w.controls}));
}

// Criticality is written even when false, although the protocol gives it that default and allows
// it to be left out. A null value leaves the value element out.
Bytes control(const std::string &oid, bool critical, const char *value) {
    Bytes c = concat({ber_str(0x04, oid), boolean(critical)});
    if (value) c = concat({c, ber_str(0x04, value)});
    return seq5(0x30, c);
}

// A control record that lives as long as the test.
struct Ctrl {
    // The control record points into these two strings, so a Ctrl has to stay where it was built:
    // a copy's record would still point into the strings of the first object.
    std::string oid;
    std::string value;
    LDAPControl c{};
    Ctrl(const char *o, bool critical, const char *v = nullptr) : oid(o), value(v ? v : "") {
        c.ldctl_oid = &oid[0];
        c.ldctl_iscritical = critical ? 1 : 0;
        // Without a value, ldctl_value keeps the null pointer and zero length from the
        // initialiser, which marks the value as absent.
        if (v) {
            c.ldctl_value.bv_val = &value[0];
            c.ldctl_value.bv_len = static_cast<ber_len_t>(value.size());
        }
    }
};

// Takes the value by copy, so that callers can pass constants although ldap_set_option wants an
// address.
int set_int(LDAP *ld, int option, int v) { return ldap_set_option(ld, option, &v); }

// Owns one session handle and gives a view of its message table. ldap_init does not connect yet:
// the refusal tests still find lc_connected at 0 after their calls. The handle may be null, so
// tests check ld before they use the accessors, which dereference it.
struct Session {
    LDAP *ld = nullptr;
    explicit Session(int port) : ld(ldap_init("127.0.0.1", port)) {}
    ~Session() {
        if (ld) ldap_unbind(ld);
    }
    ldap_msg_table *table() const { return ld->ld_defconn->lc_table; }
    // Takes table_lock itself, so call it outside a block that already holds the lock, as the test
    // that edits the rows does.
    int free_rows() const {
        LDAP_LOCK_GUARD(g, &table()->table_lock);
        return table()->free_rows;
    }
    // The message id is the index into rows, with no search or offset. A result of 0 means the row
    // has been released.
    unsigned int row_flags(int id) const {
        LDAP_LOCK_GUARD(g, &table()->table_lock);
        return table()->rows[id].flags;
    }
};

// The member order matters: the session takes its port from the server, so the server must be
// built first. Destruction runs the other way, so the session unbinds while the server still
// exists.
struct SearchTest : ::testing::Test {
    ScriptedServer server;
    Session s{server.port()};
    // The bound for waits that should end at once; a lost answer then fails the test after five
    // seconds instead of hanging it.
    struct timeval five{5, 0};
    void SetUp() override {
        ASSERT_NE(s.ld, nullptr);
        // Pins the three options that reach the wire, so the expected octets do not depend on the
        // library's defaults.
        ASSERT_EQ(set_int(s.ld, LDAP_OPT_DEREF, LDAP_DEREF_NEVER), LDAP_SUCCESS);
        ASSERT_EQ(set_int(s.ld, LDAP_OPT_SIZELIMIT, 0), LDAP_SUCCESS);
        ASSERT_EQ(set_int(s.ld, LDAP_OPT_TIMELIMIT, 0), LDAP_SUCCESS);
    }
    // Zero switches the injected allocation failure off, so a test that stops early cannot pass it
    // on to the next one.
    void TearDown() override { ldap_int_alloc_fail_after(0); }
};

// ---- what goes on the wire ---------------------------------------------------

struct EncodingCase {
    const char *name;
    // Session options set before the call.
    int deref, session_size, session_time;
    bool session_controls;
    // The call: ldap_search (old form) or ldap_search_ext with these.
    bool old_form;
    // May be null, which is expected on the wire as a zero-length base.
    const char *base;
    int scope;
    const char *filter;
    std::vector<const char *> attrs;   // empty: NULL list; {nullptr}: empty list
    int attrsonly;
    bool has_timeout;
    // Read only when has_timeout is set. This keeps a NULL timeout, which falls back to the
    // session's time limit, apart from a pointer to a zero timeout, which sends 0.
    struct timeval timeout;
    // Reaches only ldap_search_ext; the old form has no such argument and takes the session's
    // limit.
    int sizelimit;
    int request_controls;   // 0: NULL list, 1: its own control, 2: an empty list
    bool noncritical_client_control;
    Wire want;
};

// These three constants must stand above kCases, which copies them: objects in one source file are
// initialised in the order of their definitions.
const Bytes kEqA = eq("cn", "a");
const Bytes kSessionCtrl = seq5(0xa0, control("1.2.3.4", false, "sv"));
const Bytes kOwnCtrl = seq5(0xa0, control("1.2.3.5", true, nullptr));

// The limit cases use different numbers for the session and the call, so the octets show which one
// won. With a session time limit of 77, a timeout of 7 s sends 7, half a second is rounded up to
// 1, and zero sends 0. With no timeout the session's 9 goes out. For the size, the extended call
// sends its own 25 or 3 and not the session's 99, while the old form sends the session's 11.
const EncodingCase kCases[] = {
    {"plain subtree", 0, 0, 0, false, false, "dc=example", LDAP_SCOPE_SUBTREE, "(cn=a)", {}, 0, false, {0, 0}, 0, 0,
     false, {"dc=example", 2, 0, 0, 0, false, kEqA, {}, {}}},
    {"null base, attribute list, attrsonly", 0, 0, 0, false, false, nullptr, LDAP_SCOPE_BASE, "cn=a",
     {"cn", "mail"}, 1, false, {0, 0}, 0, 0, false, {"", 0, 0, 0, 0, true, kEqA, {"cn", "mail"}, {}}},
    {"empty attribute list", 0, 0, 0, false, false, "o=x", LDAP_SCOPE_ONELEVEL, "(cn=a)", {nullptr}, 0, false,
     {0, 0}, 0, 0, false, {"o=x", 1, 0, 0, 0, false, kEqA, {}, {}}},
    {"session deref, caller size and time limits", 3, 99, 77, false, false, "o=x", LDAP_SCOPE_ONELEVEL, "(cn=a)",
     {}, 0, true, {7, 0}, 25, 0, false, {"o=x", 1, 3, 25, 7, false, kEqA, {}, {}}},
    {"sub-second timeout sends one second", 1, 0, 77, false, false, "o=x", LDAP_SCOPE_SUBTREE, "(cn=a)", {}, 0,
     true, {0, 500000}, 0, 0, false, {"o=x", 2, 1, 0, 1, false, kEqA, {}, {}}},
    {"zero timeout sends zero", 0, 0, 77, false, false, "o=x", LDAP_SCOPE_SUBTREE, "(cn=a)", {}, 0, true, {0, 0},
     0, 0, false, {"o=x", 2, 0, 0, 0, false, kEqA, {}, {}}},
    {"no timeout takes the session time limit", 2, 99, 9, false, false, "o=x", LDAP_SCOPE_SUBTREE, "(cn=a)", {}, 0,
     false, {0, 0}, 3, 0, false, {"o=x", 2, 2, 3, 9, false, kEqA, {}, {}}},
    {"old form takes both session limits", 2, 11, 4, false, true, "o=x", LDAP_SCOPE_SUBTREE, "(cn=a)", {"sn"}, 0,
     false, {0, 0}, 0, 0, false, {"o=x", 2, 2, 11, 4, false, kEqA, {"sn"}, {}}},
    {"nested filter", 0, 0, 0, false, false, "o=x", LDAP_SCOPE_SUBTREE, "(&(cn=a)(!(sn=b)))", {}, 0, false, {0, 0},
     0, 0, false,
     {"o=x", 2, 0, 0, 0, false, seq5(0xa0, concat({kEqA, seq5(0xa2, eq("sn", "b"))})), {}, {}}},
    {"presence and substrings", 0, 0, 0, false, false, "o=x", LDAP_SCOPE_SUBTREE, "(|(mail=*)(cn=a*b))", {}, 0,
     false, {0, 0}, 0, 0, false,
     {"o=x", 2, 0, 0, 0, false,
      seq5(0xa1, concat({ber_str(0x87, "mail"),
                         seq5(0xa4, concat({ber_str(0x04, "cn"),
                                            seq5(0x30, concat({ber_str(0x80, "a"), ber_str(0x82, "b")}))}))})),
      {}, {}}},
    {"session server controls on every request", 0, 0, 0, true, false, "o=x", LDAP_SCOPE_SUBTREE, "(cn=a)", {}, 0,
     false, {0, 0}, 0, 0, false, {"o=x", 2, 0, 0, 0, false, kEqA, {}, kSessionCtrl}},
    {"session controls on the old form too", 0, 0, 0, true, true, "o=x", LDAP_SCOPE_SUBTREE, "(cn=a)", {}, 0, false,
     {0, 0}, 0, 0, false, {"o=x", 2, 0, 0, 0, false, kEqA, {}, kSessionCtrl}},
    {"request's own list overrides the session's", 0, 0, 0, true, false, "o=x", LDAP_SCOPE_SUBTREE, "(cn=a)", {},
     0, false, {0, 0}, 0, 1, false, {"o=x", 2, 0, 0, 0, false, kEqA, {}, kOwnCtrl}},
    {"an empty own list suppresses the session's", 0, 0, 0, true, false, "o=x", LDAP_SCOPE_SUBTREE, "(cn=a)", {},
     0, false, {0, 0}, 0, 2, false, {"o=x", 2, 0, 0, 0, false, kEqA, {}, {}}},
    {"a non-critical client control is ignored", 0, 0, 0, false, false, "o=x", LDAP_SCOPE_SUBTREE, "(cn=a)", {}, 0,
     false, {0, 0}, 0, 0, true, {"o=x", 2, 0, 0, 0, false, kEqA, {}, {}}},
};

TEST(SearchEncoding, RequestsAreByteExact) {
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        // A fresh server and session for each case, so the message id is 1 every time and no
        // option carries over.
        ScriptedServer server;
        server.expect_request();
        Session s(server.port());
        ASSERT_NE(s.ld, nullptr);
        ASSERT_EQ(set_int(s.ld, LDAP_OPT_DEREF, c.deref), LDAP_SUCCESS);
        ASSERT_EQ(set_int(s.ld, LDAP_OPT_SIZELIMIT, c.session_size), LDAP_SUCCESS);
        ASSERT_EQ(set_int(s.ld, LDAP_OPT_TIMELIMIT, c.session_time), LDAP_SUCCESS);
        Ctrl session_ctrl("1.2.3.4", false, "sv");
        LDAPControl *session_list[] = {&session_ctrl.c, nullptr};
        if (c.session_controls) {
            ASSERT_EQ(ldap_set_option(s.ld, LDAP_OPT_SERVER_CONTROLS, session_list), 0);
        }

        std::vector<char *> attrs;
        for (const char *a : c.attrs) attrs.push_back(const_cast<char *>(a));
        // Keeps the two empty forms apart. No entries at all become a NULL list, a lone nullptr
        // stays as a list with just its terminator, and {"cn", "mail"} gets the terminator added
        // here.
        if (!attrs.empty() && attrs.back()) attrs.push_back(nullptr);
        char **attrp = attrs.empty() ? nullptr : attrs.data();

        int msgid = -1;
        if (c.old_form) {
            msgid = ldap_search(s.ld, c.base, c.scope, c.filter, attrp, c.attrsonly);
        } else {
            Ctrl own("1.2.3.5", true);
            LDAPControl *own_list[] = {&own.c, nullptr};
            LDAPControl *empty_list[] = {nullptr};
            // A NULL list lets the session's controls through, while a list holding just its
            // terminator replaces them with nothing.
            LDAPControl **sctrls = c.request_controls == 1 ? own_list : c.request_controls == 2 ? empty_list : nullptr;
            Ctrl client("1.9.9", false);
            LDAPControl *client_list[] = {&client.c, nullptr};
            // The case is const, so the call gets the address of a copy.
            struct timeval tv = c.timeout;
            ASSERT_EQ(ldap_search_ext(s.ld, c.base, c.scope, c.filter, attrp, c.attrsonly, sctrls,
                                      c.noncritical_client_control ? client_list : nullptr,
                                      c.has_timeout ? &tv : nullptr, c.sizelimit, &msgid),
                      LDAP_SUCCESS);
        }
        EXPECT_EQ(msgid, 1);
        EXPECT_EQ(ldap_get_errno(s.ld), LDAP_SUCCESS);
        // The recorded requests are read only after the script has ended, so the message is
        // complete by then.
        ASSERT_TRUE(server.wait_done()) << server.failure();
        auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 1u);
        // Compares the whole message, so a different length form or field order fails as surely as
        // a wrong value.
        EXPECT_EQ(reqs[0].octets, search_request(1, c.want));
    }
}

// ---- refusals: nothing reaches the wire ------------------------------------------

TEST_F(SearchTest, CriticalClientControlIsRefusedBeforeAnythingIsSent) {
    Ctrl client("1.9.9", true);
    LDAPControl *client_list[] = {&client.c, nullptr};
    int before = s.free_rows();
    // Neither a failure mark nor an id this call would give, so the -1 expected below must have
    // been written by the call.
    int msgid = 7;
    EXPECT_EQ(ldap_search_ext(s.ld, "o=x", LDAP_SCOPE_SUBTREE, "(cn=a)", nullptr, 0, nullptr, client_list, nullptr,
                              0, &msgid),
              LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
    EXPECT_EQ(msgid, -1);
    // A non-null pointer that must not be followed. It shows that the call stores null on refusal
    // instead of leaving the argument as it was.
    LDAPMessage *res = reinterpret_cast<LDAPMessage *>(&msgid);
    EXPECT_EQ(ldap_search_ext_s(s.ld, "o=x", LDAP_SCOPE_SUBTREE, "(cn=a)", nullptr, 0, nullptr, client_list,
                                nullptr, 0, &res),
              LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(ldap_get_errno(s.ld), LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
    // Equal counts mean that the refused calls kept no row, and with it no message id.
    EXPECT_EQ(s.free_rows(), before);
    EXPECT_EQ(s.ld->ld_defconn->lc_connected, 0);   // the first write would have connected
    EXPECT_EQ(server.connections_accepted(), 0);
}

TEST_F(SearchTest, BadFilterGives87AndSendsNothing) {
    int before = s.free_rows();
    // Among these are an unclosed and a surplus parenthesis, a backslash without two hex digits,
    // an extensible match and a tab between the operator and its first operand.
    for (const char *bad : {"(cn=a", "(cn=a))", "(cn=a\\zz)", "(cn:=x)", "((cn=a)", "(&\t(cn=a))", ""}) {
        SCOPED_TRACE(bad);
        int msgid = 7;
        EXPECT_EQ(ldap_search_ext(s.ld, "o=x", LDAP_SCOPE_SUBTREE, bad, nullptr, 0, nullptr, nullptr, nullptr, 0,
                                  &msgid),
                  LDAP_FILTER_ERROR);
        EXPECT_EQ(msgid, -1);
        EXPECT_EQ(ldap_get_errno(s.ld), LDAP_FILTER_ERROR);
        // The old form can return only an id or -1, so the reason has to be read from the session.
        EXPECT_EQ(ldap_search(s.ld, "o=x", LDAP_SCOPE_SUBTREE, bad, nullptr, 0), -1);
        EXPECT_EQ(ldap_get_errno(s.ld), LDAP_FILTER_ERROR);
        LDAPMessage *res = nullptr;
        EXPECT_EQ(ldap_search_s(s.ld, "o=x", LDAP_SCOPE_SUBTREE, bad, nullptr, 0, &res), LDAP_FILTER_ERROR);
        EXPECT_EQ(ldap_search_st(s.ld, "o=x", LDAP_SCOPE_SUBTREE, bad, nullptr, 0, &five, &res),
                  LDAP_FILTER_ERROR);
        EXPECT_EQ(res, nullptr);
        EXPECT_EQ(s.free_rows(), before);   // every id went back
    }
    EXPECT_EQ(s.ld->ld_defconn->lc_connected, 0);
    EXPECT_EQ(server.connections_accepted(), 0);
}

TEST_F(SearchTest, MissingOrBadArgumentsGive89WithoutRecording) {
    // Plants a code that no call below would record. It must still be there at the end, which
    // proves that argument errors are returned without touching the session's last error.
    ASSERT_EQ(ldap_set_lderrno(s.ld, LDAP_SIZELIMIT_EXCEEDED, nullptr, nullptr), LDAP_SUCCESS);
    int msgid = 7;
    LDAPMessage *res = nullptr;
    const char *f = "(cn=a)";
    EXPECT_EQ(ldap_search_ext(nullptr, "", 2, f, nullptr, 0, nullptr, nullptr, nullptr, 0, &msgid), 89);
    EXPECT_EQ(msgid, -1);
    // The values just outside the valid range, which runs from LDAP_SCOPE_BASE at 0 to
    // LDAP_SCOPE_SUBTREE at 2.
    for (int scope : {-1, 3}) {
        msgid = 7;
        EXPECT_EQ(ldap_search_ext(s.ld, "", scope, f, nullptr, 0, nullptr, nullptr, nullptr, 0, &msgid), 89);
        EXPECT_EQ(msgid, -1);
        EXPECT_EQ(ldap_search(s.ld, "", scope, f, nullptr, 0), -1);
        EXPECT_EQ(ldap_search_s(s.ld, "", scope, f, nullptr, 0, &res), 89);
        EXPECT_EQ(ldap_search_st(s.ld, "", scope, f, nullptr, 0, &five, &res), 89);
    }
    EXPECT_EQ(ldap_search_ext(s.ld, "", 2, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, &msgid), 89);
    // With no place to store the id the call must refuse, since the caller could not collect the
    // answer.
    EXPECT_EQ(ldap_search_ext(s.ld, "", 2, f, nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr), 89);
    EXPECT_EQ(ldap_search(nullptr, "", 2, f, nullptr, 0), -1);
    EXPECT_EQ(ldap_search(s.ld, "", 2, nullptr, nullptr, 0), -1);
    EXPECT_EQ(ldap_search_ext_s(nullptr, "", 2, f, nullptr, 0, nullptr, nullptr, nullptr, 0, &res), 89);
    EXPECT_EQ(ldap_search_ext_s(s.ld, "", 2, f, nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr), 89);
    EXPECT_EQ(ldap_search_s(s.ld, "", 2, nullptr, nullptr, 0, &res), 89);
    EXPECT_EQ(ldap_search_st(nullptr, "", 2, f, nullptr, 0, &five, &res), 89);
    EXPECT_EQ(ldap_search_st(s.ld, "", 2, nullptr, nullptr, 0, &five, &res), 89);
    EXPECT_EQ(ldap_search_st(s.ld, "", 2, f, nullptr, 0, &five, nullptr), 89);
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(ldap_get_errno(s.ld), LDAP_SIZELIMIT_EXCEEDED);
    EXPECT_EQ(server.connections_accepted(), 0);
}

// Every row marked taken while the table still counts free ones: the id
// step fails as it does when the table cannot be locked. The record made
// for the request before the id must go, and nothing may reach the wire.
TEST_F(SearchTest, NoIdFromTheTableGivesLocalErrorAndLeavesNothing) {
    ldap_msg_table *t = s.table();
    std::vector<unsigned int> saved;
    {
        LDAP_LOCK_GUARD(g, &t->table_lock);
        for (unsigned int i = 0; i < t->row_count; ++i) {
            // The flags are saved whole because the OR below cannot be undone by clearing the bit:
            // a row that was in use before would then look free.
            saved.push_back(t->rows[i].flags);
            t->rows[i].flags |= LDAP_ROW_IN_USE;
        }
    }
    const int before = s.free_rows();
    ASSERT_GE(before, 2);   // else the table would grow instead of failing
    int msgid = 7;
    EXPECT_EQ(ldap_search_ext(s.ld, "o=x", 2, "(cn=a)", nullptr, 0, nullptr, nullptr, &five, 0, &msgid),
              LDAP_LOCAL_ERROR);
    EXPECT_EQ(msgid, -1);
    EXPECT_EQ(ldap_get_errno(s.ld), LDAP_LOCAL_ERROR);
    // Clears the code recorded by the call above, so that the next check sees what ldap_search
    // itself recorded.
    ASSERT_EQ(ldap_set_lderrno(s.ld, LDAP_SUCCESS, nullptr, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(ldap_search(s.ld, "o=x", 2, "(cn=a)", nullptr, 0), -1);
    EXPECT_EQ(ldap_get_errno(s.ld), LDAP_LOCAL_ERROR);
    LDAPMessage *res = reinterpret_cast<LDAPMessage *>(&msgid);
    EXPECT_EQ(ldap_search_s(s.ld, "o=x", 2, "(cn=a)", nullptr, 0, &res), LDAP_LOCAL_ERROR);
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(ldap_search_st(s.ld, "o=x", 2, "(cn=a)", nullptr, 0, &five, &res), LDAP_LOCAL_ERROR);
    EXPECT_EQ(res, nullptr);
    // The count was left alone when the rows were marked, so any difference here would come from
    // the four failed calls.
    EXPECT_EQ(s.free_rows(), before);
    {
        LDAP_LOCK_GUARD(g, &t->table_lock);
        // A request pointer left in a row would be the record made before the id step failed.
        for (unsigned int i = 0; i < t->row_count; ++i) EXPECT_EQ(t->rows[i].request, nullptr) << i;
        // The flags go back before the next search, which needs a free row to get an id.
        for (unsigned int i = 0; i < t->row_count; ++i) t->rows[i].flags = saved[i];
    }
    EXPECT_EQ(s.ld->ld_defconn->lc_connected, 0);
    EXPECT_EQ(server.connections_accepted(), 0);

    // The table as it was hands out the first id again.
    server.expect_request().reply(ldap_result_message(1, 0x65, LDAP_SUCCESS));
    // The scripted answer carries id 1, so this search succeeds only if the failed calls used up
    // no id.
    ASSERT_EQ(ldap_search_s(s.ld, "o=x", 2, "(cn=a)", nullptr, 0, &res), LDAP_SUCCESS);
    ldap_msgfree(res);
    ASSERT_TRUE(server.wait_done()) << server.failure();
}

// ---- synchronous results ---------------------------------------------------------------

TEST_F(SearchTest, SearchSReturnsEntriesAndTheFinalCode) {
    // One scripted search: the final code, the matched DN and the number of entries sent ahead of
    // the result. The cases cover a full success, a partial result and an error without entries.
    struct Case {
        int code;
        const char *matched;
        int entries;
    } cases[] = {{LDAP_SUCCESS, "", 2}, {LDAP_SIZELIMIT_EXCEEDED, "", 1}, {LDAP_NO_SUCH_OBJECT, "dc=example", 0}};
    // A non-zero session limit, so that the zero expected in the request below can be told from a
    // limit that was merely unset.
    ASSERT_EQ(set_int(s.ld, LDAP_OPT_SIZELIMIT, 50), LDAP_SUCCESS);
    ASSERT_EQ(set_int(s.ld, LDAP_OPT_TIMELIMIT, 6), LDAP_SUCCESS);
    int id = 0;
    for (const auto &c : cases) {
        // One session runs the cases in turn and its ids count up from 1, so the script can be
        // written with ids 1, 2 and 3 before the first search starts.
        ++id;
        server.expect_request();
        for (int e = 0; e < c.entries; ++e)
            server.reply(search_entry(id, "cn=e" + std::to_string(e) + ",o=x", {{"cn", {"e" + std::to_string(e)}}}));
        server.reply(ldap_result_message(id, 0x65, c.code, c.matched, "said so"));
    }
    int before = s.free_rows();
    id = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        ++id;
        LDAPMessage *res = nullptr;
        // The server's code is the return value, and the messages are handed over with it. After a
        // size limit error, the one entry that did arrive is still in res.
        EXPECT_EQ(ldap_search_s(s.ld, "o=x", LDAP_SCOPE_SUBTREE, "(cn=*)", nullptr, 0, &res), c.code);
        // Read before the walking calls below record their own success.
        char *matched = nullptr, *text = nullptr;
        EXPECT_EQ(ldap_get_lderrno(s.ld, &matched, &text), c.code);
        // A zero-length matched DN may come back as null, so both forms are compared as the same.
        EXPECT_STREQ(matched ? matched : "", c.matched);
        EXPECT_STREQ(text, "said so");
        ldap_memfree(matched);
        ldap_memfree(text);
        ASSERT_NE(res, nullptr);
        EXPECT_EQ(ldap_count_entries(s.ld, res), c.entries);
        // The final result is a message of its own in the chain: two entries make three messages.
        EXPECT_EQ(ldap_count_messages(s.ld, res), c.entries + 1);
        if (c.entries) {
            char *dn = ldap_get_dn(s.ld, ldap_first_entry(s.ld, res));
            EXPECT_STREQ(dn, "cn=e0,o=x");
            ldap_memfree(dn);
        }
        // ldap_msgfree returns the type of the last message it freed, so 0x65 shows that the chain
        // ended with the search result.
        EXPECT_EQ(ldap_msgfree(res), 0x65);
        EXPECT_EQ(s.free_rows(), before);
    }
    ASSERT_TRUE(server.wait_done()) << server.failure();
    // ldap_search_s asks for no size limit whatever the session says, and
    // the session's time limit.
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    // The filter (cn=*) is a presence test, encoded as the bare attribute name under tag 0x87.
    EXPECT_EQ(reqs[0].octets,
              search_request(1, {"o=x", 2, 0, 0, 6, false, ber_str(0x87, "cn"), {}, {}}));
}

TEST_F(SearchTest, ExtSWithZeroTimeoutWaitsWithoutLimitButSendsZero) {
    // The answer comes 300 ms late, so a zero timeout taken as "do not wait" would end in a
    // time-out instead of success.
    server.expect_request().stall(300).reply(ldap_result_message(1, 0x65, LDAP_SUCCESS));
    ASSERT_EQ(set_int(s.ld, LDAP_OPT_TIMELIMIT, 8), LDAP_SUCCESS);
    struct timeval zero{0, 0};
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_search_ext_s(s.ld, "o=x", LDAP_SCOPE_BASE, "(cn=a)", nullptr, 0, nullptr, nullptr, &zero, 5,
                                &res),
              LDAP_SUCCESS);
    ASSERT_NE(res, nullptr);
    ldap_msgfree(res);
    ASSERT_TRUE(server.wait_done()) << server.failure();
    // The size 5 comes from the call. The time is 0 and not the session's 8, because a timeout was
    // given, even though it is zero.
    EXPECT_EQ(server.requests()[0].octets, search_request(1, {"o=x", 0, 0, 5, 0, false, kEqA, {}, {}}));
}

TEST_F(SearchTest, MsgOneStreamsEntriesBeforeTheResultIsSent) {
    // Set by the test and polled by the server's script step, hence atomic.
    std::atomic<bool> got_first{false};
    server.expect_request()
        .reply(search_entry(1, "cn=a,o=x", {{"cn", {"a"}}}))
        .then([&](ScriptedServer::Conn &) {
            // Holds the second entry back until the client has the first, for at most 500 rounds
            // of 10 ms, about 5 s. On giving up it returns false, which fails the script.
            for (int i = 0; i < 500 && !got_first; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return got_first.load();
        })
        .reply(search_entry(1, "cn=b,o=x", {{"cn", {"b"}}}))
        .reply(ldap_result_message(1, 0x65, LDAP_SUCCESS));
    int msgid = -1;
    ASSERT_EQ(ldap_search_ext(s.ld, "o=x", LDAP_SCOPE_SUBTREE, "(cn=*)", nullptr, 0, nullptr, nullptr, nullptr, 0,
                              &msgid),
              LDAP_SUCCESS);
    const char *want_dn[] = {"cn=a,o=x", "cn=b,o=x"};
    for (int i = 0; i < 2; ++i) {
        LDAPMessage *m = nullptr;
        // If entries were kept until the final result, both sides would wait for each other: the
        // server for got_first, this call for a result not yet sent. The five-second limit would
        // then end the wait and fail the test.
        ASSERT_EQ(ldap_result(s.ld, msgid, LDAP_MSG_ONE, &five, &m), LDAP_RES_SEARCH_ENTRY);
        if (i == 0) got_first = true;
        EXPECT_EQ(ldap_count_messages(s.ld, m), 1);
        char *dn = ldap_get_dn(s.ld, m);
        EXPECT_STREQ(dn, want_dn[i]);
        ldap_memfree(dn);
        ldap_msgfree(m);
    }
    LDAPMessage *m = nullptr;
    ASSERT_EQ(ldap_result(s.ld, msgid, LDAP_MSG_ONE, &five, &m), LDAP_RES_SEARCH_RESULT);
    // The last argument makes this call free the message as well, so m must not be used or freed
    // afterwards.
    EXPECT_EQ(ldap_result2error(s.ld, m, 1), LDAP_SUCCESS);
    EXPECT_EQ(s.row_flags(msgid), 0u);   // all released: the row went back
    ASSERT_TRUE(server.wait_done()) << server.failure();
}

TEST_F(SearchTest, ZeroTimeoutDoesNotLimitTheWriteOfALargeRequest) {
    // Far more than the loopback send buffers hold, and a server that reads
    // only later: the write meets "would block" and must wait it out.
    std::string big(16u << 20, 'a');
    char *attrs[] = {&big[0], nullptr};
    server.stall(300).expect_request();
    // If this zero limited the write as well, the call would fail as soon as the send buffer was
    // full and the server was not yet reading.
    struct timeval zero{0, 0};
    int msgid = -1;
    EXPECT_EQ(ldap_search_ext(s.ld, "o=x", 2, "(cn=a)", attrs, 0, nullptr, nullptr, &zero, 0, &msgid),
              LDAP_SUCCESS);
    EXPECT_EQ(msgid, 1);
    // A longer limit than the other tests use, to cover the server's pause and the transfer of 16
    // MiB.
    ASSERT_TRUE(server.wait_done(20000)) << server.failure();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The envelope adds octets around the name, so a message cut short inside the name could not
    // pass.
    EXPECT_GT(reqs[0].octets.size(), big.size());
}

// ---- client-side time-out ------------------------------------------------------

TEST_F(SearchTest, TimedOutWaitLeavesARowThatTheLateResultReleases) {
    // Both synchronous forms that take a timeout go through the same script, each with its own
    // server and session, so the ids start at 1 in both rounds.
    for (bool st : {true, false}) {
        SCOPED_TRACE(st ? "ldap_search_st" : "ldap_search_ext_s");
        ScriptedServer srv;
        Session ss(srv.port());
        ASSERT_NE(ss.ld, nullptr);
        std::atomic<bool> timed_out{false};
        // An entry at once, the result only after the client gave up, then
        // the answer to a second search that drives the reading.
        srv.expect_request()
            .reply(search_entry(1, "cn=a,o=x"))
            .then([&](ScriptedServer::Conn &) {
                // The late messages wait here for timed_out, so the result cannot arrive within
                // the client's 200 ms, however slowly the test runs.
                for (int i = 0; i < 500 && !timed_out; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                return timed_out.load();
            })
            .reply(concat({search_entry(1, "cn=b,o=x"), ldap_result_message(1, 0x65, LDAP_SUCCESS)}))
            .expect_request()
            .reply(ldap_result_message(2, 0x65, LDAP_SUCCESS));
        int before = ss.free_rows();
        struct timeval short_wait{0, 200000};
        // A non-null start value, so that the null expected after the time-out must come from the
        // call. It is not followed.
        LDAPMessage *res = reinterpret_cast<LDAPMessage *>(&before);
        int rc = st ? ldap_search_st(ss.ld, "o=x", 2, "(cn=*)", nullptr, 0, &short_wait, &res)
                    : ldap_search_ext_s(ss.ld, "o=x", 2, "(cn=*)", nullptr, 0, nullptr, nullptr, &short_wait, 0, &res);
        EXPECT_EQ(rc, LDAP_TIMEOUT);
        EXPECT_EQ(res, nullptr);
        EXPECT_EQ(ldap_get_errno(ss.ld), LDAP_TIMEOUT);
        // The row has to stay taken, because the server will still answer id 1: freed now, the id
        // could go to a new search, which would then receive the old one's messages. The second
        // flag marks the row for release when the final result arrives.
        EXPECT_EQ(ss.row_flags(1) & (LDAP_ROW_IN_USE | LDAP_ROW_FREE_ON_FINAL),
                  LDAP_ROW_IN_USE | LDAP_ROW_FREE_ON_FINAL);
        EXPECT_EQ(ss.free_rows(), before - 1);
        // Lets the server go on. It follows the row checks, which describe the state while the
        // result is still outstanding.
        timed_out = true;

        int second = -1;
        ASSERT_EQ(ldap_search_ext(ss.ld, "o=y", 0, "(cn=b)", nullptr, 0, nullptr, nullptr, nullptr, 0, &second),
                  LDAP_SUCCESS);
        // Id 1 is still held by the abandoned search, so the next one gets 2, as the script
        // expects.
        ASSERT_EQ(second, 2);
        // The late entry and result for id 1 were sent ahead of the answer to id 2, so this wait
        // has to read through them. That reading releases row 1.
        ASSERT_EQ(ldap_result(ss.ld, second, LDAP_MSG_ALL, &five, &res), LDAP_RES_SEARCH_RESULT);
        EXPECT_EQ(ldap_count_messages(ss.ld, res), 1);   // nothing of the first search leaked in
        ldap_msgfree(res);
        EXPECT_EQ(ss.row_flags(1), 0u);
        EXPECT_EQ(ss.free_rows(), before);
        ASSERT_TRUE(srv.wait_done()) << srv.failure();
    }
}

// ---- allocation failures ----------------------------------------------------------

// Answers every search with a success result of the same id.
ScriptedServer::Step answer_all() {
    // Echoes the id of each request, so it serves any number of searches, also when ids are used
    // again. The step ends well when no further request can be read, and fails only when an answer
    // cannot be sent.
    return [](ScriptedServer::Conn &c) {
        velorn_test::Request r;
        while (c.read_request(&r, 3000))
            if (!c.send(ldap_result_message(r.msgid, 0x65, LDAP_SUCCESS))) return false;
        return true;
    };
}

TEST_F(SearchTest, AllocationFailuresReportAndLeaveNothingBehind) {
    server.accept().then(answer_all());
    Ctrl sc("1.2.3.4", false, "sv");
    LDAPControl *session_list[] = {&sc.c, nullptr};
    // A session control adds its encoding to the path on which the allocations are made to fail.
    ASSERT_EQ(ldap_set_option(s.ld, LDAP_OPT_SERVER_CONTROLS, session_list), 0);
    char cn[] = "cn", mail[] = "mail";
    char *attrs[] = {cn, mail, nullptr};
    // Connect first: a connection that failed to open stays closed.
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_search_s(s.ld, "o=x", 2, "(cn=a)", attrs, 0, &res), LDAP_SUCCESS);
    ldap_msgfree(res);
    // Counted after the first search has given its row back, so it is the level each later round
    // must return to.
    const int before = s.free_rows();

    bool done = false;
    // Each round lets the injected failure strike one allocation later, until the call has fewer
    // allocations than that and succeeds. The bound of 200 only stops a loop that would not end by
    // itself.
    for (long n = 1; n < 200 && !done; ++n) {
        SCOPED_TRACE(n);
        int msgid = -1;
        ldap_int_alloc_fail_after(n);
        // A nested filter with a substring part, an attribute list and the session's control take
        // the failure through the different parts of the encoder.
        int rc = ldap_search_ext(s.ld, "o=x", 2, "(&(cn=a)(sn=b*))", attrs, 0, nullptr, nullptr, nullptr, 0, &msgid);
        // Switched off before any check, so the wait for the result and the clean-up run with
        // working allocations.
        ldap_int_alloc_fail_after(0);
        if (rc == LDAP_SUCCESS) {
            done = true;
            ASSERT_EQ(ldap_result(s.ld, msgid, LDAP_MSG_ALL, &five, &res), LDAP_RES_SEARCH_RESULT);
            ldap_msgfree(res);
        } else {
            // The filter encoder cannot tell its caller why it failed.
            EXPECT_TRUE(rc == LDAP_NO_MEMORY || rc == LDAP_FILTER_ERROR) << rc;
            EXPECT_EQ(msgid, -1);
        }
        // Holds in both branches: a failed call gives its row back itself, a successful one when
        // its result has been collected.
        EXPECT_EQ(s.free_rows(), before);
    }
    // Without this check, a call that failed in every round would pass the loop unnoticed.
    EXPECT_TRUE(done);

    // Failures while a request is being built must not cost the session its connection, which the
    // rounds above share.
    EXPECT_TRUE(s.ld->ld_defconn->lc_closed == 0);
}

// The synchronous form with a failure anywhere on the road, each time on a
// fresh session: a failed read may close the connection, which would end
// the loop early on a shared one.
TEST(SearchAllocation, SyncSearchFailsCleanlyAndDropsOrphanedResponses) {
    char cn[] = "cn";
    char *attrs[] = {cn, nullptr};
    bool done = false;
    for (long n = 1; n < 400 && !done; ++n) {
        SCOPED_TRACE(n);
        ScriptedServer server;
        server.accept().then(answer_all());
        Session s(server.port());
        ASSERT_NE(s.ld, nullptr);
        const int before = s.free_rows();
        LDAPMessage *res = nullptr;
        // Armed after ldap_init, so the count starts with the search itself. The connection is
        // opened by the first write, which puts the connect, the send and the reading of the
        // answer within reach of the failure.
        ldap_int_alloc_fail_after(n);
        int rc = ldap_search_s(s.ld, "o=x", 2, "(cn=a)", attrs, 0, &res);
        ldap_int_alloc_fail_after(0);
        if (rc == LDAP_SUCCESS) {
            done = true;
            EXPECT_EQ(ldap_count_messages(s.ld, res), 1);
        } else {
            // A failed wait reports the connection as down (the exchange's
            // rule for any failed read); a result whose texts could not be
            // copied is a decoding failure, with the chain handed over.
            EXPECT_TRUE(rc == LDAP_NO_MEMORY || rc == LDAP_FILTER_ERROR || rc == LDAP_SERVER_DOWN ||
                        rc == LDAP_DECODING_ERROR)
                << rc;
            // A decoding error may leave a chain in res. With the other codes the pointer must be
            // null, so a caller has nothing to free.
            if (rc != LDAP_DECODING_ERROR) {
                EXPECT_EQ(res, nullptr);
            }
        }
        // Serves every outcome of the search: the result, the chain kept after a decoding error,
        // or null.
        ldap_msgfree(res);
        // A closed connection does not open again, so the follow-up search makes sense only while
        // it is still up.
        if (!s.ld->ld_defconn->lc_closed) {
            // A response whose waiter failed is dropped when it arrives,
            // here while the next search reads its own.
            ASSERT_EQ(ldap_search_s(s.ld, "o=x", 2, "(cn=a)", attrs, 0, &res), LDAP_SUCCESS);
            ldap_msgfree(res);
            // Covers both searches: the row of the failed one must have been released as well, at
            // the latest when its late response was dropped.
            EXPECT_EQ(s.free_rows(), before);
        }
    }
    // Shows that some round ran with the failure beyond the last allocation, so the sweep covered
    // the whole call.
    EXPECT_TRUE(done);
}

} // namespace
