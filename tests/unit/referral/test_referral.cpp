// Referral chasing against scripted servers: server A answers with a
// referral to server B, and B records what the library sent it.
//
// Re-encoding: the octets B receives per request kind; referral binds:
// version x rebind procedure x remembered SASL bind x method -> the bind B
// sees; hop limits against a self-referring server on a thread with a
// 256 KiB stack; search references, unfollowed referrals and their final
// result; bad input from the referring server.
#include <gtest/gtest.h>

#include <algorithm>
#include <pthread.h>
#include <string.h>

#include <chrono>
#include <climits>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/alloc.h"
#include "core.h"
#include "exchange/exchange.h"
#include "ldap.h"
#include "referral/referral.h"
#include "support/scripted_server.h"
#include "transport/transport.h"

using velorn_test::Bytes;
using velorn_test::Request;
using velorn_test::ScriptedServer;
using velorn_test::ber_int;
using velorn_test::ber_str;
using velorn_test::ber_tlv;
using velorn_test::concat;
using velorn_test::hex;
using velorn_test::ldap_message;
using velorn_test::ldap_result_message;
using velorn_test::referral_result;
using velorn_test::search_entry;
using velorn_test::search_reference;

namespace {

// Maps a request's operation tag to the tag of its final answer, so a delete (0x4a) gets 0x6b. A
// search (0x63) gets 0x65 and not the next number, because 0x64 marks a single entry. Anything
// else, abandon and unbind included, gives 0, which callers take as "send no answer".
int response_tag(int op) {
    switch (op) {
    case 0x4a: return 0x6b;
    case 0x60: return 0x61;
    case 0x63: return 0x65;
    case 0x66: return 0x67;
    case 0x68: return 0x69;
    case 0x6c: return 0x6d;
    case 0x6e: return 0x6f;
    case 0x77: return 0x78;
    default: return 0;
    }
}

// Success under the request's id; nothing for abandon and unbind.
Bytes success_for(const Request &r) {
    int tag = response_tag(r.op_tag);
    if (!tag) return {};
    return ldap_result_message(r.msgid, static_cast<uint8_t>(tag), 0, "", "ok");
}

// One BER element as offsets into a byte vector, so it stays usable when that vector is copied. A
// tag of -1 means that no header could be read at the given offset.
struct El {
    int tag = -1;
    size_t start = 0;
    size_t body = 0;
    size_t len = 0;
    size_t end() const { return body + len; }
};
// Reads the header at off and leaves the contents alone. The octets 30 84 00 00 00 0a at offset 0
// give tag 0x30, body 6, len 10 and end() 16. Nothing compares len with the buffer, so for a cut
// message end() can lie past the last octet; callers hand it complete messages.
El read_el(const Bytes &b, size_t off) {
    El e;
    if (off + 2 > b.size()) return e;
    e.start = off;
    e.tag = b[off];
    size_t len = b[off + 1];
    size_t p = off + 2;
    // With the high bit set, the low seven bits count the length octets that follow, most
    // significant first. Otherwise the octet is the length itself.
    if (len & 0x80) {
        size_t n = len & 0x7f;
        len = 0;
        for (size_t i = 0; i < n && p < b.size(); ++i) len = (len << 8) | b[p++];
    }
    e.body = p;
    e.len = len;
    return e;
}

// The entry name of a request (the first string of its operation).
std::string request_dn(const Request &r) {
    // Steps down by offsets: the message's body starts with the id, and the operation starts where
    // the id ends.
    El msg = read_el(r.octets, 0);
    El id = read_el(r.octets, msg.body);
    El op = read_el(r.octets, id.end());
    // A delete has no inner elements. Its contents are the DN itself, so no further header is
    // read.
    if (op.tag == 0x4a) return std::string(r.octets.begin() + op.body, r.octets.begin() + op.end());
    El name = read_el(r.octets, op.body);
    if (op.tag == 0x60) name = read_el(r.octets, name.end());   // after the version
    return std::string(r.octets.begin() + name.body, r.octets.begin() + name.end());
}

// The request with its one-octet message id replaced.
Bytes with_id(const Bytes &octets, int id) {
    Bytes b = octets;
    El msg = read_el(b, 0);
    El mid = read_el(b, msg.body);
    // Changing one octet in place leaves the enclosing lengths right. The new id has to stay below
    // 128 to remain a positive one-octet integer, and a message with a longer id comes back
    // unchanged.
    if (mid.len == 1) b[mid.body] = static_cast<uint8_t>(id);
    return b;
}

// Turns octets into text such as "30 0c 02 ", so that a failed comparison prints both messages
// legibly. The imported hex() goes the other way, from text to octets.
std::string hexs(const Bytes &b) {
    static const char *d = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += d[c >> 4];
        s += d[c & 15];
        s += ' ';
    }
    return s;
}

// Copies the recorded requests with the given operation tag and keeps their order, which the hop
// test relies on when it matches requests to DNs.
std::vector<Request> of_kind(const ScriptedServer &s, int op) {
    std::vector<Request> out;
    for (const auto &r : s.requests())
        if (r.op_tag == op) out.push_back(r);
    return out;
}

// A null handle is passed on for the caller to check, and the caller ends the session with
// ldap_unbind. The version option takes the address of an int, not its value.
LDAP *open_session(int port, int version = LDAP_VERSION3) {
    LDAP *ld = ldap_init("127.0.0.1", port);
    if (ld) ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    return ld;
}

std::string url_of(const ScriptedServer &s, const std::string &rest) {
    return "ldap://127.0.0.1:" + std::to_string(s.port()) + "/" + rest;
}

// The session's error text after a synchronous call.
std::string error_text(LDAP *ld) {
    // The option hands out a string that the caller must free, so it is copied first. A session
    // without error text gives an empty string.
    char *text = nullptr;
    ldap_get_option(ld, LDAP_OPT_ERROR_STRING, &text);
    std::string s = text ? text : "";
    ldap_memfree(text);
    return s;
}

// A refers every request (other than binds, answered with success) to
// the URL that refer() gives for it.
void refer_all(ScriptedServer &a, std::function<std::string(const Request &)> refer) {
    // refer is captured by value because the server calls this handler after refer_all has
    // returned.
    a.serve([refer](const Request &r) -> Bytes {
        if (r.op_tag == 0x60) return success_for(r);
        int tag = response_tag(r.op_tag);
        // Abandon and unbind have no response, so they cannot carry a referral either.
        if (!tag) return {};
        return referral_result(r.msgid, static_cast<uint8_t>(tag), {refer(r)});
    });
}

/* ---- re-encoding ------------------------------------------------------------ */

// The library writes the lengths of constructed elements in the four-octet
// form.
Bytes seq(uint8_t tag, const Bytes &contents) {
    // Encodes a constructed element the way the library does, which matters because the tests
    // compare octets and not decoded values. Ten octets under tag 0x30 become 30 84 00 00 00 0a
    // and then the contents, while a one-octet length would mean the same in BER and still fail
    // the comparison.
    size_t n = contents.size();
    // Sized first and filled in place: GCC 12 misreads an insert after the
    // six header octets as out of bounds (-Warray-bounds, 32-bit builds).
    Bytes b(6 + n);
    const uint8_t head[6] = {tag, 0x84, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    std::copy(head, head + 6, b.begin());
    std::copy(contents.begin(), contents.end(), b.begin() + 6);
    return b;
}

// Writable arrays, since the C API takes char pointers without const. The lists end with a null
// pointer, as the API requires.
char g_v1[] = "v1";
char *g_vals[] = {g_v1, nullptr};
char g_cn[] = "cn";
char *g_attrs[] = {g_cn, nullptr};

// Keeps the result code and drops the entries; the message is freed on failure too. The search
// always asks for the attribute cn, which is why that name closes the expected search requests
// below.
int search_s(LDAP *ld, const char *base, int scope, const char *filter, LDAPControl **ctrls = nullptr) {
    LDAPMessage *res = nullptr;
    int rc = ldap_search_ext_s(ld, base, scope, filter, g_attrs, 0, ctrls, nullptr, nullptr, 0, &res);
    ldap_msgfree(res);
    return rc;
}

// One request sent to A and what B must receive after the referral. The request code runs against
// a session on A, and the expected octets are built afterwards, once B's message id is known.
struct ReencodeCase {
    const char *name;
    const char *url_rest;              // after "ldap://127.0.0.1:PB/"
    std::function<int(LDAP *)> run;     // sends the request, returns the final code
    // B's request for id; null: A's request under B's id, byte for byte.
    std::function<Bytes(int id)> expected;
};

// Each row gets fresh servers and a fresh session. Rows without expected octets demand that A's
// request arrives at B unchanged but for the id; the others spell out the parts that the URL or
// the control rules change.
TEST(ReferralReencode, OctetsPerRequestKind) {
    // The first control is the simple paged results control, whose state belongs to the server
    // that issued it. The second has an unrelated OID and no value, to show that dropping the
    // first leaves its neighbour in place.
    LDAPControl paged{const_cast<char *>("1.2.840.113556.1.4.319"), {5, const_cast<char *>("\x30\x03\x02\x01\x05")}, 0};
    LDAPControl other{const_cast<char *>("1.2.3.4"), {0, nullptr}, 0};
    LDAPControl *ctrls[] = {&paged, &other, nullptr};
    const std::vector<ReencodeCase> cases = {
        {"modify keeps its changes", "",
         [](LDAP *ld) {
             LDAPMod m{LDAP_MOD_REPLACE, const_cast<char *>("description"), {g_vals}};
             LDAPMod *mods[] = {&m, nullptr};
             return ldap_modify_ext_s(ld, "cn=a,o=x", mods, nullptr, nullptr);
         },
         nullptr},
        {"add keeps its attributes", "",
         [](LDAP *ld) {
             LDAPMod m{LDAP_MOD_ADD, const_cast<char *>("objectClass"), {g_vals}};
             LDAPMod *mods[] = {&m, nullptr};
             return ldap_add_ext_s(ld, "cn=a,o=x", mods, nullptr, nullptr);
         },
         nullptr},
        {"delete", "", [](LDAP *ld) { return ldap_delete_ext_s(ld, "cn=a,o=x", nullptr, nullptr); }, nullptr},
        {"modrdn without newSuperior", "",
         [](LDAP *ld) { return ldap_rename_s(ld, "cn=a,o=x", "cn=b", nullptr, 1, nullptr, nullptr); }, nullptr},
        {"modrdn with newSuperior", "",
         [](LDAP *ld) { return ldap_rename_s(ld, "cn=a,o=x", "cn=b", "o=y", 0, nullptr, nullptr); }, nullptr},
        {"compare keeps its assertion", "",
         [](LDAP *ld) {
             berval bv{2, g_v1};
             return ldap_compare_ext_s(ld, "cn=a,o=x", "cn", &bv, nullptr, nullptr);
         },
         nullptr},
        {"search without URL parts keeps its filter bytes", "",
         [](LDAP *ld) { return search_s(ld, "o=x", LDAP_SCOPE_SUBTREE, "(&(cn=a*)(sn=b))"); }, nullptr},
        {"URL DN replaces the name", "cn=other,o=z",
         [](LDAP *ld) { return ldap_delete_ext_s(ld, "cn=a,o=x", nullptr, nullptr); },
         [](int id) { return seq(0x30, concat({ber_int(0x02, id), ber_str(0x4a, "cn=other,o=z")})); }},
        {"URL DN, scope one and filter (cn=x)", "ou=r,o=z??one?(cn=x)",
         [](LDAP *ld) { return search_s(ld, "o=x", LDAP_SCOPE_SUBTREE, "(sn=b)"); },
         [](int id) {
             // The URL overrides three things the caller asked for: the name o=x, the subtree
             // scope and the filter (sn=b). The leading 0a 01 01 is the scope one; the row for
             // scope base has 0a 01 00 there. The attribute list is still the caller's, because
             // the URL names none.
             Bytes op = concat({ber_str(0x04, "ou=r,o=z"), hex("0a 01 01 0a 01 00 02 01 00 02 01 00 01 01 00"),
                                seq(0xa3, concat({ber_str(0x04, "cn"), ber_str(0x04, "x")})),
                                seq(0x30, ber_str(0x04, "cn"))});
             return seq(0x30, concat({ber_int(0x02, id), seq(0x63, op)}));
         }},
        {"URL scope base keeps the filter", "??base",
         [](LDAP *ld) { return search_s(ld, "o=x", LDAP_SCOPE_SUBTREE, "(sn=b)"); },
         [](int id) {
             // Here the URL gives a scope and nothing else. The empty DN field keeps o=x, the
             // missing filter keeps (sn=b), and only the subtree scope becomes base.
             Bytes filt = seq(0xa3, concat({ber_str(0x04, "sn"), ber_str(0x04, "b")}));
             Bytes op = concat({ber_str(0x04, "o=x"), hex("0a 01 00 0a 01 00 02 01 00 02 01 00 01 01 00"), filt,
                                seq(0x30, ber_str(0x04, "cn"))});
             return seq(0x30, concat({ber_int(0x02, id), seq(0x63, op)}));
         }},
        {"paged control dropped, others kept", "",
         [&ctrls](LDAP *ld) { return search_s(ld, "o=x", LDAP_SCOPE_BASE, "(sn=b)", ctrls); },
         [](int id) {
             Bytes filt = seq(0xa3, concat({ber_str(0x04, "sn"), ber_str(0x04, "b")}));
             Bytes op = concat({ber_str(0x04, "o=x"), hex("0a 01 00 0a 01 00 02 01 00 02 01 00 01 01 00"), filt,
                                seq(0x30, ber_str(0x04, "cn"))});
             // The remaining control is written with its criticality FALSE spelled out (01 01 00)
             // and without a value element, since its value pointer is null. The paged control
             // leaves no trace in the list.
             return seq(0x30, concat({ber_int(0x02, id), seq(0x63, op),
                                          seq(0xa0, seq(0x30, concat({ber_str(0x04, "1.2.3.4"), hex("01 01 00")})))}));
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // B has to exist before A's handler is set up, because B's port goes into the URL that A
        // hands out.
        ScriptedServer b;
        b.serve(success_for);
        ScriptedServer a;
        std::string url = url_of(b, c.url_rest);
        refer_all(a, [url](const Request &) { return url; });
        LDAP *ld = open_session(a.port());
        ASSERT_NE(ld, nullptr);
        EXPECT_EQ(c.run(ld), LDAP_SUCCESS) << error_text(ld);
        // Unbinding here, ahead of the ASSERT lines below, means that a failed one cannot return
        // from the test with the session still open.
        ldap_unbind(ld);
        std::vector<Request> sent = a.requests();
        std::vector<Request> seen = b.requests();
        ASSERT_FALSE(sent.empty());
        ASSERT_FALSE(seen.empty());
        // No bind without a rebind procedure: the request is B's first.
        const Request &got = seen[0];
        // A and B may have numbered the request differently, so A's copy first gets B's id.
        // Everything else must match octet for octet.
        Bytes want = c.expected ? c.expected(got.msgid) : with_id(sent[0].octets, got.msgid);
        EXPECT_EQ(hexs(got.octets), hexs(want));
    }
}

TEST(ReferralReencode, KindsThatCannotGoElsewhere) {
    // A BindRequest and an ExtendedRequest as request records: neither is
    // re-encoded, and the refusal is LDAP_OTHER.
    LDAP *ld = ldap_init("127.0.0.1", 389);
    ASSERT_NE(ld, nullptr);
    // Each message is loaded into its own BerElement and wrapped in a request record by hand, so
    // re_encode_request is tested without a server or a connection.
    for (const Bytes &octets :
         {ber_tlv(0x30, concat({ber_int(0x02, 3), ber_tlv(0x60, concat({ber_int(0x02, 3), ber_str(0x04, "cn=a"),
                                                                         ber_str(0x80, "pw")}))})),
          ber_tlv(0x30, concat({ber_int(0x02, 3), ber_tlv(0x77, ber_str(0x80, "1.3.6.1.4.1.4203.1.11.3"))}))}) {
        BerElement *ber = fber_alloc();
        ASSERT_NE(ber, nullptr);
        ASSERT_EQ(fber_write(ber, reinterpret_cast<const char *>(octets.data()), static_cast<ber_len_t>(octets.size())),
                  static_cast<int>(octets.size()));
        LDAPMessage req{};
        req.lm_msgid = 3;
        // Index 5 is the operation tag as long as the outer length takes one octet: tag and length
        // at 0 and 1, the id 02 01 03 at 2 to 4. A message of 128 octets or more would move it.
        req.lm_msgtype = octets[5];
        req.lm_ber = ber;
        EXPECT_EQ(re_encode_request(nullptr, ld, &req, 7), nullptr);
        // The function returns just a pointer, so the reason for a refusal has to be read from the
        // session's error number.
        int err = 0;
        ldap_get_option(ld, LDAP_OPT_ERROR_NUMBER, &err);
        EXPECT_EQ(err, LDAP_OTHER);
        fber_free(ber);
    }
    // Cut requests are decoding errors, not crashes.
    Bytes cut = hex("30 10 02 01 03 66 0b 04 03 63 6e 3d");
    // The outer header promises 16 octets and 10 follow; the modify header promises 11 and 5
    // follow. The entry name is whole, but the list of changes after it is absent.
    BerElement *ber = fber_alloc();
    ASSERT_NE(ber, nullptr);
    fber_write(ber, reinterpret_cast<const char *>(cut.data()), static_cast<ber_len_t>(cut.size()));
    LDAPMessage req{};
    req.lm_msgtype = 0x66;
    req.lm_ber = ber;
    EXPECT_EQ(re_encode_request(nullptr, ld, &req, 7), nullptr);
    int err = 0;
    ldap_get_option(ld, LDAP_OPT_ERROR_NUMBER, &err);
    EXPECT_EQ(err, LDAP_DECODING_ERROR);
    fber_free(ber);
    ldap_unbind(ld);
}

/* ---- referral binds ----------------------------------------------------------- */

struct RebindResult {
    // Guards the fields of this record, both in the procedure and in the test that reads them. The
    // g_proc_ variables below are outside the lock, so a test sets them before it sends the
    // request.
    std::mutex mu;
    std::string host_seen;
    int calls = 0;
    int frees = 0;
};
RebindResult g_rebind;
// What the rebind procedure will answer. These values outlive a test, so a test that installs the
// procedure has to set all four of them again.
const char *g_proc_dn = nullptr;
const char *g_proc_pw = nullptr;
int g_proc_method = LDAP_AUTH_SIMPLE;
int g_proc_rc = LDAP_SUCCESS;

// The library calls this twice per referral bind: with freeit 0 to get the credentials, and with
// freeit set to give the same pointers back. Both strings come from strdup in the first call, so
// free is the right release, also when they are null.
int rebind_proc(LDAP *ld, char **dnp, char **pwp, int *methodp, int freeit) {
    std::lock_guard<std::mutex> g(g_rebind.mu);
    if (freeit) {
        ++g_rebind.frees;
        free(*dnp);
        free(*pwp);
        return LDAP_SUCCESS;
    }
    ++g_rebind.calls;
    // The procedure answers for the server it is asked about.
    char *host = nullptr;
    ldap_get_option(ld, LDAP_OPT_HOST_NAME, &host);
    g_rebind.host_seen = host ? host : "";
    ldap_memfree(host);
    *dnp = g_proc_dn ? strdup(g_proc_dn) : nullptr;
    *pwp = g_proc_pw ? strdup(g_proc_pw) : nullptr;
    *methodp = g_proc_method;
    // The outputs are filled even when this is a failure code. The freeing call is expected then
    // as well, otherwise the copies would leak.
    return g_proc_rc;
}

// One combination of version, procedure answer and remembered SASL bind, with the bind that B must
// see. A final code other than 0 also means that the referred delete is never sent.
struct BindCase {
    const char *name;
    int version;
    bool procedure;
    const char *dn, *pw;
    int method;
    int proc_rc;
    bool remembered_sasl;     // the session bound to A with SASL PLAIN first
    Bytes (*bind_seen)();     // the BindRequest B sees (id 1); empty: none
    int final_rc;
};

// An empty vector stands for "B must see no bind at all", which the test checks separately from a
// wrong bind.
Bytes no_bind() { return {}; }
Bytes anon_v2() {
    // The bind is the first message on the new connection, hence id 1. The 02 element holds the
    // version; an empty DN with an empty simple password (tag 0x80) makes it anonymous.
    return seq(0x30, concat({ber_int(0x02, 1), seq(0x60, concat({ber_int(0x02, 2), ber_str(0x04, ""), ber_str(0x80, "")}))}));
}
Bytes simple_v3_user() {
    return seq(0x30, concat({ber_int(0x02, 1),
                             seq(0x60, concat({ber_int(0x02, 3), ber_str(0x04, "cn=ref"), ber_str(0x80, "refpw")}))}));
}
// Differs from the version 3 bind above in the version number alone.
Bytes simple_v2_user() {
    return seq(0x30, concat({ber_int(0x02, 1),
                             seq(0x60, concat({ber_int(0x02, 2), ber_str(0x04, "cn=ref"), ber_str(0x80, "refpw")}))}));
}
Bytes sasl_plain_replay() {
    // Tag 0xa3 selects SASL and holds the mechanism and then the credentials. The length 9 (one
    // zero, "u", one zero, "secret") must be given, because a string built from the literal alone
    // would end at its first zero octet.
    return seq(0x30, concat({ber_int(0x02, 1),
                                 seq(0x60, concat({ber_int(0x02, 3), ber_str(0x04, "cn=ref"),
                                                       seq(0xa3, concat({ber_str(0x04, "PLAIN"),
                                                                             ber_str(0x04, std::string("\0u\0secret", 9))}))}))}));
}

TEST(ReferralBind, VersionProcedureRememberedSaslMethod) {
    // Without a procedure the version decides: version 3 sends no bind, and version 2 sends an
    // anonymous one because it requires a bind before other operations. A remembered SASL bind is
    // replayed just when the procedure asks for that method, so the user's credentials do not
    // reach another server unasked.
    const std::vector<BindCase> cases = {
        {"v3 without procedure: no bind", 3, false, nullptr, nullptr, LDAP_AUTH_SIMPLE, 0, false, no_bind, 0},
        {"v3 without procedure, SASL remembered: still no bind", 3, false, nullptr, nullptr, LDAP_AUTH_SIMPLE, 0, true,
         no_bind, 0},
        {"v2 without procedure: anonymous", 2, false, nullptr, nullptr, LDAP_AUTH_SIMPLE, 0, false, anon_v2, 0},
        {"v2 without procedure, SASL remembered: anonymous, not SASL", 2, false, nullptr, nullptr, LDAP_AUTH_SIMPLE, 0,
         true, anon_v2, 0},
        {"v3 procedure with DN and password", 3, true, "cn=ref", "refpw", LDAP_AUTH_SIMPLE, 0, false, simple_v3_user,
         0},
        {"v2 procedure with DN and password", 2, true, "cn=ref", "refpw", LDAP_AUTH_SIMPLE, 0, false, simple_v2_user,
         0},
        {"v3 procedure, anonymous: bind left out", 3, true, "", "", LDAP_AUTH_SIMPLE, 0, false, no_bind, 0},
        {"v3 procedure simple while SASL remembered: the procedure's", 3, true, "cn=ref", "refpw", LDAP_AUTH_SIMPLE, 0,
         true, simple_v3_user, 0},
        {"v3 procedure asks for SASL: the remembered bind", 3, true, "cn=ref", "", LDAP_AUTH_SASL, 0, true,
         sasl_plain_replay, 0},
        {"v3 procedure asks for SASL, none remembered: not followed", 3, true, "cn=ref", "", LDAP_AUTH_SASL, 0, false,
         no_bind, LDAP_AUTH_UNKNOWN},
        {"v3 procedure fails: not followed", 3, true, nullptr, nullptr, LDAP_AUTH_SIMPLE, LDAP_LOCAL_ERROR, false,
         no_bind, LDAP_LOCAL_ERROR},
        {"unknown method: not followed", 3, true, "cn=ref", "x", 0x81, 0, false, no_bind, LDAP_AUTH_UNKNOWN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer b;
        b.serve(success_for);
        ScriptedServer a;
        std::string url = url_of(b, "");
        refer_all(a, [url](const Request &) { return url; });
        // A's name is not B's, so the procedure's view of the host tells
        // them apart.
        LDAP *ld = ldap_init("localhost", a.port());
        ASSERT_NE(ld, nullptr);
        int v = c.version;
        ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v);
        if (c.remembered_sasl) {
            berval cred{9, const_cast<char *>(std::string("\0u\0secret", 9).c_str())};
            std::string keep("\0u\0secret", 9);
            cred.bv_val = keep.data();
            // This bind goes to A, which accepts it, and so gives the session a SASL bind to
            // remember. The procedure is not installed yet and cannot be counted for it.
            ASSERT_EQ(ldap_sasl_bind_s(ld, "cn=ref", "PLAIN", &cred, nullptr, nullptr, nullptr), LDAP_SUCCESS);
        }
        g_proc_dn = c.dn;
        g_proc_pw = c.pw;
        g_proc_method = c.method;
        g_proc_rc = c.proc_rc;
        {
            // The lock is held for the reset alone. The procedure takes the same mutex, so keeping
            // it across the delete below would block the procedure for good.
            std::lock_guard<std::mutex> g(g_rebind.mu);
            g_rebind.calls = g_rebind.frees = 0;
            g_rebind.host_seen.clear();
        }
        if (c.procedure) ldap_set_rebind_proc(ld, rebind_proc);
        int rc = ldap_delete_ext_s(ld, "cn=a,o=x", nullptr, nullptr);
        EXPECT_EQ(rc, c.final_rc) << error_text(ld);
        // A referral that is not followed must still be visible to the caller, so the error text
        // lists its URL under the "Referral:" heading.
        if (c.final_rc != 0) {
            EXPECT_NE(error_text(ld).find("Referral:\n" + url + "\n"), std::string::npos);
        }
        ldap_unbind(ld);
        std::vector<Request> binds = of_kind(b, 0x60);
        Bytes want = c.bind_seen();
        if (want.empty()) {
            EXPECT_TRUE(binds.empty()) << hexs(binds.empty() ? Bytes{} : binds[0].octets);
        } else {
            // Exactly one bind, so that a repeated or an extra anonymous bind fails the row too.
            ASSERT_EQ(binds.size(), 1u);
            EXPECT_EQ(hexs(binds[0].octets), hexs(want));
        }
        // The referred request is sent exactly when the referral is followed.
        EXPECT_EQ(of_kind(b, 0x4a).size(), c.final_rc == 0 ? 1u : 0u);
        if (c.procedure) {
            // One call and one matching free are required in each row with a procedure, including
            // those where it fails or names a method that cannot be used.
            std::lock_guard<std::mutex> g(g_rebind.mu);
            EXPECT_EQ(g_rebind.calls, 1);
            EXPECT_EQ(g_rebind.frees, 1);
            EXPECT_EQ(g_rebind.host_seen, "127.0.0.1");
        }
    }
}

// The procedure succeeds here and it is B that rejects the credentials. The caller gets B's code
// 49 as the result of the delete, and the delete itself stays unsent.
TEST(ReferralBind, RefusedBindAtTheReferredServerIsTheFinalCode) {
    ScriptedServer b;
    b.serve([](const Request &r) -> Bytes {
        if (r.op_tag == 0x60) return ldap_result_message(r.msgid, 0x61, LDAP_INVALID_CREDENTIALS);
        return success_for(r);
    });
    ScriptedServer a;
    std::string url = url_of(b, "");
    refer_all(a, [url](const Request &) { return url; });
    LDAP *ld = open_session(a.port());
    ASSERT_NE(ld, nullptr);
    g_proc_dn = "cn=ref";
    g_proc_pw = "wrong";
    g_proc_method = LDAP_AUTH_SIMPLE;
    g_proc_rc = 0;
    ldap_set_rebind_proc(ld, rebind_proc);
    EXPECT_EQ(ldap_delete_ext_s(ld, "cn=a,o=x", nullptr, nullptr), LDAP_INVALID_CREDENTIALS);
    ldap_unbind(ld);
    EXPECT_TRUE(of_kind(b, 0x4a).empty());
}

/* ---- hop limits ----------------------------------------------------------------- */

struct HopRun {
    int limit;
    // Stays -1 when the thread or the session could not be created, so that the test fails and
    // does not mistake a run that never happened for a result.
    int rc = -1;
    std::string text;
    int port_a, port_b;
    bool same_dn;
};

// Makes no test assertions of its own; it writes the code and the error text into the HopRun for
// the test thread to check after the join.
void *hop_thread(void *arg) {
    auto *h = static_cast<HopRun *>(arg);
    LDAP *ld = open_session(h->port_a);
    if (!ld) return nullptr;
    ldap_set_option(ld, LDAP_OPT_REFERRAL_HOP_LIMIT, &h->limit);
    h->rc = ldap_delete_ext_s(ld, "cn=hop0", nullptr, nullptr);
    h->text = error_text(ld);
    ldap_unbind(ld);
    return nullptr;
}

// Runs the delete on a thread whose stack is 256 KiB: every hop nests a
// wait, so a chain that did not stop would overflow it.
HopRun run_hops(int limit, int port_a, int port_b) {
    HopRun h{limit, -1, "", port_a, port_b, false};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t th;
    // The join keeps h alive until the thread is done with it, since the thread works on this
    // local variable through a pointer.
    if (pthread_create(&th, &attr, hop_thread, &h) == 0) pthread_join(th, nullptr);
    pthread_attr_destroy(&attr);
    return h;
}

// The DN changes at every hop, so the chain is not taken for a loop and just the limit can end it.
// With limit 1, A's referral to hop1 is followed, B's referral to hop2 is not, and B has seen one
// delete. With limit 0 even A's referral is refused.
TEST(ReferralHops, LimitsAgainstASelfReferringServer) {
    struct Case {
        int limit;
        size_t followed;   // deletes B receives
    };
    // Past the fixed ceiling of 32 nested hops the chain stops whatever
    // the limit says.
    for (const Case &c : {Case{0, 0}, Case{1, 1}, Case{10, 10}, Case{INT_MAX, 32}}) {
        SCOPED_TRACE(c.limit);
        ScriptedServer b;
        int pb = b.port();
        // Each hop refers to the next DN on B itself.
        b.serve([pb](const Request &r) -> Bytes {
            if (r.op_tag != 0x4a) return success_for(r);
            std::string dn = request_dn(r);
            // Skips the six characters of "cn=hop", so "cn=hop7" gives 7 and the referral names
            // hop8.
            int n = atoi(dn.c_str() + 6);
            return referral_result(r.msgid, 0x6b,
                                   {"ldap://127.0.0.1:" + std::to_string(pb) + "/cn=hop" + std::to_string(n + 1)});
        });
        ScriptedServer a;
        a.serve([pb](const Request &r) -> Bytes {
            if (r.op_tag != 0x4a) return success_for(r);
            return referral_result(r.msgid, 0x6b, {"ldap://127.0.0.1:" + std::to_string(pb) + "/cn=hop1"});
        });
        HopRun h = run_hops(c.limit, a.port(), pb);
        EXPECT_EQ(h.rc, LDAP_REFERRAL_LIMIT_EXCEEDED);
        // rfind with position 0 matches at the start alone, which makes this a prefix test.
        EXPECT_EQ(h.text.rfind("Referral:\n", 0), 0u) << h.text;
        std::vector<Request> seen = of_kind(b, 0x4a);
        EXPECT_EQ(seen.size(), c.followed);
        // A starts the chain at hop1, so the request at index 0 must name hop1, and so on without
        // gaps or repeats.
        for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(request_dn(seen[i]), "cn=hop" + std::to_string(i + 1));
        // One connection to B carries every hop.
        EXPECT_LE(b.connections_accepted(), 1);
    }
}

// The target is the same each time, so the second referral points to where the request has just
// been. It ends with the loop code after one delete at B, well before either limit could apply.
TEST(ReferralHops, ALoopIsNotFollowedTwice) {
    for (int limit : {10, INT_MAX}) {
        ScriptedServer b;
        int pb = b.port();
        // B refers the same DN to itself.
        b.serve([pb](const Request &r) -> Bytes {
            if (r.op_tag != 0x4a) return success_for(r);
            return referral_result(r.msgid, 0x6b, {"ldap://127.0.0.1:" + std::to_string(pb) + "/cn=hop1"});
        });
        ScriptedServer a;
        a.serve([pb](const Request &r) -> Bytes {
            if (r.op_tag != 0x4a) return success_for(r);
            return referral_result(r.msgid, 0x6b, {"ldap://127.0.0.1:" + std::to_string(pb) + "/cn=hop1"});
        });
        HopRun h = run_hops(limit, a.port(), pb);
        EXPECT_EQ(h.rc, LDAP_CLIENT_LOOP) << h.text;
        EXPECT_EQ(of_kind(b, 0x4a).size(), 1u);
    }
}

/* ---- search references and unfollowed referrals ------------------------------------ */

TEST(ReferralSearch, EntriesOfTheReachableReferenceAndTheUnreachableUrl) {
    ScriptedServer b;
    b.serve([](const Request &r) -> Bytes {
        if (r.op_tag != 0x63) return success_for(r);
        // B answers a search with two entries and a success result; both must end up in the answer
        // to A's search.
        return concat({search_entry(r.msgid, "cn=r1,ou=r,o=x", {{"cn", {"r1"}}}),
                       search_entry(r.msgid, "cn=r2,ou=r,o=x", {{"cn", {"r2"}}}),
                       ldap_result_message(r.msgid, 0x65, 0)});
    });
    // A port nobody listens on: bound and closed again.
    int dead_port;
    {
        ScriptedServer gone;
        dead_port = gone.port();
    }
    std::string good = url_of(b, "ou=r,o=x??sub");
    std::string dead = "ldap://127.0.0.1:" + std::to_string(dead_port) + "/ou=d,o=x??sub";
    ScriptedServer a;
    a.serve([good, dead](const Request &r) -> Bytes {
        if (r.op_tag != 0x63) return success_for(r);
        // A returns an entry of its own, one reference that can be followed and one that cannot,
        // and then reports success.
        return concat({search_entry(r.msgid, "o=x", {{"o", {"x"}}}), search_reference(r.msgid, {good}),
                       search_reference(r.msgid, {dead}), ldap_result_message(r.msgid, 0x65, 0)});
    });
    LDAP *ld = open_session(a.port());
    ASSERT_NE(ld, nullptr);
    int id = -1;
    // Sent asynchronously so that the test knows the message id and can compare the entries' ids
    // with it.
    ASSERT_EQ(ldap_search_ext(ld, "o=x", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, nullptr, nullptr,
                              nullptr, 0, &id),
              LDAP_SUCCESS);
    LDAPMessage *res = nullptr;
    timeval tv{10, 0};
    // Waits for the complete answer, which includes the chased searches. The ten seconds merely
    // keep a stuck chase from hanging the test.
    ASSERT_EQ(ldap_result(ld, id, LDAP_MSG_ALL, &tv, &res), LDAP_RES_SEARCH_RESULT);
    // One entry from A and two from B. No references remain: the followed one is replaced by its
    // entries, and the unreachable one moves to the error text.
    EXPECT_EQ(ldap_count_entries(ld, res), 3);
    EXPECT_EQ(ldap_count_references(ld, res), 0);
    std::vector<std::string> dns;
    for (LDAPMessage *e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
        // B's entries arrived under an id of another connection. The caller must see them under
        // the id of its own search.
        EXPECT_EQ(ldap_msgid(e), id);
        char *dn = ldap_get_dn(ld, e);
        dns.push_back(dn ? dn : "");
        ldap_memfree(dn);
    }
    EXPECT_EQ(dns, (std::vector<std::string>{"o=x", "cn=r1,ou=r,o=x", "cn=r2,ou=r,o=x"}));
    int code = -1;
    char *text = nullptr;
    // The last argument frees res, so there is no ldap_msgfree here and the entries cannot be used
    // after this call. The text is a separate allocation.
    ASSERT_EQ(ldap_parse_result(ld, res, &code, nullptr, &text, nullptr, nullptr, 1), LDAP_SUCCESS);
    // Not every part of the tree was searched: the result says so.
    EXPECT_EQ(code, LDAP_SERVER_DOWN);
    // Lists the unreachable URL alone, not the one that was followed.
    EXPECT_STREQ(text, ("Referral:\n" + dead + "\n").c_str());
    ldap_memfree(text);
    ldap_unbind(ld);
}

// The URL carries B's real port, so a connection attempt would get through. The count of zero
// connections at the end shows that the refusal comes before any attempt.
TEST(ReferralSearch, AnLdapsReferralOnAPlainSessionIsNotFollowed) {
    ScriptedServer b;
    b.serve(success_for);
    std::string url = "ldaps://127.0.0.1:" + std::to_string(b.port()) + "/cn=a";
    ScriptedServer a;
    refer_all(a, [url](const Request &) { return url; });
    LDAP *ld = open_session(a.port());
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(ldap_delete_ext_s(ld, "cn=a", nullptr, nullptr), LDAP_SSL_NOT_AVAILABLE);
    EXPECT_EQ(error_text(ld), "Referral:\n" + url + "\n");
    ldap_unbind(ld);
    EXPECT_EQ(b.connections_accepted(), 0);
}

TEST(ReferralSearch, TheFirstUsableUrlOfAListIsFollowed) {
    ScriptedServer b;
    b.serve(success_for);
    ScriptedServer a;
    std::string good = url_of(b, "cn=a");
    a.serve([good](const Request &r) -> Bytes {
        if (r.op_tag != 0x4a) return success_for(r);
        // Three URLs that must be passed over: one without a scheme, one with a foreign scheme and
        // one with an unclosed IPv6 bracket. The fourth is usable, and the bad ones before it must
        // not turn the result into an error.
        return referral_result(r.msgid, 0x6b, {"not a url", "http://x/", "ldap://[::1/", good});
    });
    LDAP *ld = open_session(a.port());
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(ldap_delete_ext_s(ld, "cn=a", nullptr, nullptr), LDAP_SUCCESS) << error_text(ld);
    ldap_unbind(ld);
    EXPECT_EQ(of_kind(b, 0x4a).size(), 1u);
}

// Without a rebind procedure version 3 sends no bind, so the one answer of B's first connection
// goes to the first delete. The second delete must notice the closed connection and open another,
// and the third reuses it: three deletes over two connections.
TEST(ReferralSearch, AClosedReferralConnectionIsOpenedAgain) {
    ScriptedServer b;
    // The first connection answers one request and closes; the next
    // connection serves the rest.
    b.answer_then_close(1, success_for).serve(success_for);
    ScriptedServer a;
    std::string url = url_of(b, "cn=a");
    refer_all(a, [url](const Request &) { return url; });
    LDAP *ld = open_session(a.port());
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(ldap_delete_ext_s(ld, "cn=a", nullptr, nullptr), LDAP_SUCCESS) << error_text(ld);
    // Let the close reach the client before the next referral.
    for (int i = 0; i < 100 && b.requests().size() < 1; ++i) usleep(10000);
    // The loop above shows merely that B has recorded the request. This pause gives the close that
    // follows time to arrive, so that the next delete meets a connection that is already dead.
    usleep(200000);
    EXPECT_EQ(ldap_delete_ext_s(ld, "cn=b", nullptr, nullptr), LDAP_SUCCESS) << error_text(ld);
    EXPECT_EQ(ldap_delete_ext_s(ld, "cn=c", nullptr, nullptr), LDAP_SUCCESS) << error_text(ld);
    ldap_unbind(ld);
    EXPECT_EQ(b.connections_accepted(), 2);
    EXPECT_EQ(of_kind(b, 0x4a).size(), 3u);
}

/* ---- bad input from the referring server ------------------------------------------- */

TEST(ReferralBadInput, ResultsReachTheCallerWithACode) {
    // A's answer to the delete, built for the id it arrived with, and the code the caller must
    // get.
    struct Case {
        const char *name;
        std::function<Bytes(int id)> answer;
        int rc;
    };
    const std::vector<Case> cases = {
        {"code 10 without URLs is handed on", [](int id) { return ldap_result_message(id, 0x6b, 10, "", "go away"); },
         LDAP_REFERRAL},
        {"an empty URL list", [](int id) { return referral_result(id, 0x6b, {}); }, LDAP_SERVER_DOWN},
        {"only broken URLs", [](int id) { return referral_result(id, 0x6b, {"ldap://", "ldap://h:99999/", "x"}); },
         LDAP_SERVER_DOWN},
        {"a URL with a zero octet", [](int id) { return referral_result(id, 0x6b, {std::string("ldap://h\0x/", 11)}); },
         LDAP_SERVER_DOWN},
        {"a referral field that is not a list",
         [](int id) {
             // Assembled by hand because the referral helper writes proper lists: the 0xa3 element
             // here holds an integer where URL strings belong.
             return ldap_message(id, 0x6b, concat({ber_int(0x0a, 10), ber_str(0x04, ""), ber_str(0x04, ""),
                                                   ber_tlv(0xa3, hex("02 01 05"))}));
         },
         LDAP_SERVER_DOWN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer a;
        auto answer = c.answer;
        a.serve([answer](const Request &r) -> Bytes {
            if (r.op_tag != 0x4a) return success_for(r);
            return answer(r.msgid);
        });
        LDAP *ld = open_session(a.port());
        ASSERT_NE(ld, nullptr);
        EXPECT_EQ(ldap_delete_ext_s(ld, "cn=a", nullptr, nullptr), c.rc) << error_text(ld);
        ldap_unbind(ld);
    }
}

TEST(ReferralBadInput, ChildClosingMidChaseGivesTheFailure) {
    // B's connection ends without a final search result, so the entry has arrived but the chased
    // search can never complete.
    ScriptedServer b;
    // One entry, then the connection goes.
    b.answer_then_close(1, [](const Request &r) { return search_entry(r.msgid, "cn=r1,o=x", {{"cn", {"r1"}}}); });
    std::string url = url_of(b, "o=x??sub");
    ScriptedServer a;
    a.serve([url](const Request &r) -> Bytes {
        if (r.op_tag != 0x63) return success_for(r);
        return concat({search_reference(r.msgid, {url}), ldap_result_message(r.msgid, 0x65, 0)});
    });
    LDAP *ld = open_session(a.port());
    ASSERT_NE(ld, nullptr);
    LDAPMessage *res = nullptr;
    timeval tv{10, 0};
    int rc = ldap_search_st(ld, "o=x", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, &tv, &res);
    EXPECT_EQ(rc, LDAP_SERVER_DOWN);
    // This text has the host and port without the DN or scope. The tests where the referral could
    // not be followed at all get the full URL.
    EXPECT_EQ(error_text(ld), "Referral:\nldap://127.0.0.1:" + std::to_string(b.port()) + "\n");
    // The entry received before the close is kept, so res is set although the call failed, and it
    // has to be freed.
    EXPECT_EQ(ldap_count_entries(ld, res), 1);
    ldap_msgfree(res);
    ldap_unbind(ld);
}

// Referral chasing is on unless switched off, as the other tests follow referrals without setting
// the option.
TEST(ReferralBadInput, ReferralsOffHandsCodeTenOn) {
    ScriptedServer b;
    b.serve(success_for);
    ScriptedServer a;
    std::string url = url_of(b, "cn=a");
    refer_all(a, [url](const Request &) { return url; });
    LDAP *ld = open_session(a.port());
    ASSERT_NE(ld, nullptr);
    // The option takes LDAP_OPT_OFF itself as the value, unlike the version option, which takes an
    // address.
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF), LDAP_SUCCESS);
    EXPECT_EQ(ldap_delete_ext_s(ld, "cn=a", nullptr, nullptr), LDAP_REFERRAL);
    ldap_unbind(ld);
    EXPECT_EQ(b.connections_accepted(), 0);
}

TEST(ReferralTime, TheReferralConnectEndsWithTheCallersTimeout) {
    // The referred server's accept queue is full: its connect would hang.
    velorn_test::FullBacklogListener stuck;
    // Without a full queue the connect would succeed and there would be no wait to measure, so the
    // test is skipped and not failed.
    if (!stuck.full()) GTEST_SKIP() << "the accept queue could not be filled";
    std::string url = "ldap://127.0.0.1:" + std::to_string(stuck.port()) + "/o=x??sub";
    ScriptedServer a;
    a.serve([url](const Request &r) -> Bytes {
        if (r.op_tag != 0x63) return success_for(r);
        // The referral is the final result of the search (0x65) and not a reference among entries,
        // so the whole search moves to the stuck server.
        return referral_result(r.msgid, 0x65, {url});
    });
    LDAP *ld = open_session(a.port());
    ASSERT_NE(ld, nullptr);
    LDAPMessage *res = nullptr;
    timeval tv{1, 0};
    // A steady clock, so that a change of the system time cannot distort the measurement.
    auto t0 = std::chrono::steady_clock::now();
    int rc = ldap_search_st(ld, "o=x", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, &tv, &res);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The caller allows one second. Staying under 3.0 shows that connecting does not add a longer
    // wait of its own, and reaching 0.9 shows that the call did wait and did not fail at once; the
    // gap below one second allows for timer rounding.
    EXPECT_LT(secs, 3.0);
    EXPECT_GE(secs, 0.9);
    EXPECT_EQ(rc, LDAP_TIMEOUT) << error_text(ld);
    ldap_msgfree(res);
    ldap_unbind(ld);
}

TEST(ReferralTime, TheReferralBindEndsWithTheCallersTimeout) {
    // The referred server takes the bind and never answers it.
    ScriptedServer b;
    // B keeps the connection open without replying, so the wait is for a bind response and not for
    // a connect.
    b.hold();
    std::string url = url_of(b, "o=x??sub");
    ScriptedServer a;
    a.serve([url](const Request &r) -> Bytes {
        if (r.op_tag != 0x63) return success_for(r);
        return referral_result(r.msgid, 0x65, {url});
    });
    LDAP *ld = open_session(a.port());
    ASSERT_NE(ld, nullptr);
    g_proc_dn = "cn=ref";
    g_proc_pw = "pw";
    g_proc_method = LDAP_AUTH_SIMPLE;
    g_proc_rc = 0;
    // A version 3 session without a procedure would send no bind, and the wait would then be for
    // the search.
    ldap_set_rebind_proc(ld, rebind_proc);
    LDAPMessage *res = nullptr;
    timeval tv{1, 0};
    auto t0 = std::chrono::steady_clock::now();
    int rc = ldap_search_st(ld, "o=x", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, &tv, &res);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(secs, 3.0);
    EXPECT_GE(secs, 0.9);
    EXPECT_EQ(rc, LDAP_TIMEOUT) << error_text(ld);
    ldap_msgfree(res);
    ldap_unbind(ld);
    // The bind went out once, and the search was never sent because no bind answer came.
    EXPECT_EQ(of_kind(b, 0x60).size(), 1u);
    EXPECT_TRUE(of_kind(b, 0x63).empty());
}

TEST(ReferralConnections, ARecordWithRowsInUseIsNotReleased) {
    ScriptedServer b;
    b.hold();
    LDAP *ld = open_session(389);
    ASSERT_NE(ld, nullptr);
    int rc = -1;
    // Works on the library's own connection records. A 1 in fourth place lets the call open a
    // connection when the session has none to this server; the lookup further down passes 0.
    LDAPConn *lc = find_connection(ld, "127.0.0.1", b.port(), 1, &rc, 0);
    ASSERT_NE(lc, nullptr) << rc;
    // Taking a message id occupies a row in this connection's table, just as a request waiting for
    // its answer would.
    int id = ldap_msg_table_get_next_msgid(lc->lc_table);
    ASSERT_GT(id, 0);
    // Searches the session's connection list by address and never reads through c, so it can still
    // be asked about a record that has been released.
    auto listed = [ld](LDAPConn *c) {
        for (LDAPConn *p = ld->ld_servers; p; p = p->lc_next)
            if (p == c) return true;
        return false;
    };
    // A row in use: the record stays, closed, so that no referral picks it.
    drop_referral_connection(ld, lc);
    EXPECT_TRUE(listed(lc));
    EXPECT_TRUE(lc->lc_closed);
    // The record is still in the list, yet a lookup for the same host and port must not return it
    // once it is marked closed.
    EXPECT_EQ(find_connection(ld, "127.0.0.1", b.port(), 0, &rc, 0), nullptr);
    // With the row given back nothing uses the record any more, so the same call now removes it.
    // lc must not be read after that.
    ldap_msg_table_release_msgid(lc->lc_table, id);
    drop_referral_connection(ld, lc);
    EXPECT_FALSE(listed(lc));
    // The default connection is never dropped.
    LDAPConn *def = ld->ld_defconn;
    drop_referral_connection(ld, def);
    EXPECT_EQ(ld->ld_defconn, def);
    EXPECT_TRUE(listed(def));
    ldap_unbind(ld);
}

// Version 2 has no referral field. Servers put the URLs into the error text, one per line after a
// "Referral:" mark, beside an ordinary error code.
TEST(ReferralVersion2, ReferralTextsInErrorMessages) {
    struct Case {
        const char *name;
        std::string text;   // "B" stands for B's URL
        bool followed;
    };
    // The mark counts in any letter case and after other text, and a line that cannot be reached
    // leads on to the next. A URL without the mark is plain text and is not followed.
    const std::vector<Case> cases = {
        {"Referral: then the URL", "Referral:\nB\n", true},
        {"any letter case, after other text", "not here. REFERRAL:\nB", true},
        {"a first line that does not lead anywhere", "Referral:\nldap://127.0.0.1:1/cn=a\nB\n", true},
        {"no line after the mark", "Referral:\n", false},
        {"no mark", "B", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer b;
        b.serve(success_for);
        std::string url = url_of(b, "cn=a");
        std::string text = c.text;
        // Replaces B's until none is left, so it ends because the URL itself has no capital B. A
        // URL with one would keep the loop going for ever.
        for (size_t at; (at = text.find('B')) != std::string::npos;) text.replace(at, 1, url);
        ScriptedServer a;
        a.serve([text](const Request &r) -> Bytes {
            if (r.op_tag != 0x4a) return success_for(r);
            return ldap_result_message(r.msgid, 0x6b, LDAP_UNWILLING_TO_PERFORM, "", text);
        });
        LDAP *ld = open_session(a.port(), LDAP_VERSION2);
        ASSERT_NE(ld, nullptr);
        int rc = ldap_delete_ext_s(ld, "cn=a", nullptr, nullptr);
        ldap_unbind(ld);
        // When nothing can be followed the caller gets A's original code, not a referral error.
        EXPECT_EQ(rc, c.followed ? LDAP_SUCCESS : LDAP_UNWILLING_TO_PERFORM);
        EXPECT_EQ(of_kind(b, 0x4a).size(), c.followed ? 1u : 0u);
        // Version 2 binds anonymously before the referred request.
        EXPECT_EQ(of_kind(b, 0x60).size(), c.followed ? 1u : 0u);
    }
}

// Each of the first two connections takes the bind and closes without an answer. The library
// connects a second time and then gives up with LDAP_SERVER_DOWN: two connections, no delete, and
// the URL in the error text.
TEST(ReferralBind, AServerThatDropsTheBindIsTriedOnceMore) {
    ScriptedServer b;
    // Every connection closes as soon as the bind arrives.
    b.answer_then_close(1, [](const Request &) { return Bytes{}; }).answer_then_close(1, [](const Request &) {
        return Bytes{};
    });
    ScriptedServer a;
    std::string url = url_of(b, "cn=a");
    refer_all(a, [url](const Request &) { return url; });
    LDAP *ld = open_session(a.port());
    ASSERT_NE(ld, nullptr);
    g_proc_dn = "cn=ref";
    g_proc_pw = "pw";
    g_proc_method = LDAP_AUTH_SIMPLE;
    g_proc_rc = 0;
    ldap_set_rebind_proc(ld, rebind_proc);
    EXPECT_EQ(ldap_delete_ext_s(ld, "cn=a", nullptr, nullptr), LDAP_SERVER_DOWN) << error_text(ld);
    EXPECT_EQ(error_text(ld), "Referral:\n" + url + "\n");
    ldap_unbind(ld);
    EXPECT_EQ(b.connections_accepted(), 2);
    EXPECT_TRUE(of_kind(b, 0x4a).empty());
}

TEST(ReferralMemory, EveryAllocationFailureWhileChasing) {
    // The N-th allocation from the request on fails, for N = 1, 2, ...,
    // until the chased search gets through: each run ends with a code and
    // leaves nothing behind (LeakSanitizer checks the second half).
    bool done = false;
    int failed_runs = 0;
    // Servers and session are new in every round, so no failure carries over to the next. The
    // bound of 2000 ends the loop if the search never succeeds.
    for (long n = 1; n < 2000 && !done; ++n) {
        ScriptedServer b;
        b.serve([](const Request &r) -> Bytes {
            if (r.op_tag == 0x60) return success_for(r);
            if (r.op_tag != 0x63) return {};
            return concat({search_entry(r.msgid, "cn=r1,o=y", {{"cn", {"r1"}}}), ldap_result_message(r.msgid, 0x65, 0)});
        });
        std::string url = url_of(b, "o=y??sub");
        ScriptedServer a;
        a.serve([url](const Request &r) -> Bytes {
            if (r.op_tag != 0x63) return success_for(r);
            return concat({search_reference(r.msgid, {url}), ldap_result_message(r.msgid, 0x65, 0)});
        });
        LDAP *ld = open_session(a.port());
        ASSERT_NE(ld, nullptr);
        g_proc_dn = "cn=ref";
        g_proc_pw = "pw";
        g_proc_method = LDAP_AUTH_SIMPLE;
        g_proc_rc = 0;
        // The procedure makes the chase include a bind, so that its allocations are among those
        // that fail.
        ldap_set_rebind_proc(ld, rebind_proc);
        LDAPMessage *res = nullptr;
        timeval tv{2, 0};
        // Armed after the setup, so that the count starts with the search and a failure cannot hit
        // ldap_init or the options.
        ldap_int_alloc_fail_after(n);
        int rc = ldap_search_st(ld, "o=x", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, &tv, &res);
        // Switched off before the result is examined and released, so that counting and cleanup
        // run with working allocations.
        ldap_int_alloc_fail_after(0);
        // Success alone is not enough to stop. If the code is success but B's entry is absent, the
        // round counts as a failed one and the loop goes on with the next n.
        if (rc == LDAP_SUCCESS && ldap_count_entries(ld, res) == 1) {
            done = true;
        } else {
            ++failed_runs;
            // The search's own filter encoder reports its allocation
            // failures as a filter error.
            EXPECT_TRUE(rc == LDAP_NO_MEMORY || rc == LDAP_SERVER_DOWN || rc == LDAP_LOCAL_ERROR ||
                        rc == LDAP_ENCODING_ERROR || rc == LDAP_DECODING_ERROR || rc == LDAP_PARAM_ERROR ||
                        rc == LDAP_OTHER || rc == LDAP_FILTER_ERROR || rc == LDAP_SUCCESS)
                << "n=" << n << " rc=" << rc;
        }
        // Runs for failed rounds too, since a failing search can still hand back a partial result.
        ldap_msgfree(res);
        ldap_unbind(ld);
    }
    EXPECT_TRUE(done) << "never got through";
    // The chase itself allocates: far more runs fail than the first request.
    EXPECT_GT(failed_runs, 40) << failed_runs;
}

// The text starts as null and is created with its heading by the first call. An empty or null URL
// succeeds and adds nothing, and a later URL goes on a line of its own, indented by two spaces.
// The caller frees the text.
TEST(ReferralText, AppendReferral) {
    char *text = nullptr;
    ASSERT_EQ(append_referral(&text, "ldap://a/"), LDAP_SUCCESS);
    ASSERT_EQ(append_referral(&text, ""), LDAP_SUCCESS);
    ASSERT_EQ(append_referral(&text, nullptr), LDAP_SUCCESS);
    ASSERT_EQ(append_referral(&text, "ldap://b/"), LDAP_SUCCESS);
    EXPECT_STREQ(text, "Referral:\nldap://a/\n  ldap://b/\n");
    free(text);
}

} // namespace
