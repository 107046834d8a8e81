// Result parsing: LDAPResult, SASL bind credentials, extended responses,
// search references, the result of a chain as the thread's error, and the
// password policy response control.
#include <string>
#include <vector>

#include "msg_fixture.h"

using namespace msgtest;

namespace {

// Adds nothing to MessageTest but a suite name of its own. The PwdPolicy tests further down use
// plain TEST, because that parser takes only a control list and no connection handle.
class Parse : public MessageTest {};

// Wraps the URLs in the context tag 3 that LDAPResult gives its referral field. The result goes
// behind the text of a result, where result_op takes its trailing elements.
std::string referral(std::initializer_list<std::string> urls) {
    std::string c;
    for (const auto &u : urls) c += ostr(u);
    return tlv(0xA3, c);
}
// A control list (context tag 0) with a single control. The criticality is left out, which means
// not critical, and the value is written even when empty, so "" gives a value of length 0 and not
// a missing one.
std::string one_control(const std::string &oid, const std::string &value) {
    return tlv(0xA0, seq(ostr(oid) + ostr(value)));
}

// The head of the chain is an entry, so the parser has to walk over the entry and the reference to
// reach the result (0x65) before it can decode anything.
TEST_F(Parse, ResultAfterEntriesWithTextsReferralsAndControls) {
    std::string e = entry_op("cn=a", "");
    LDAPMessage *c = chain({message(7, e), message(7, tlv(0x73, ostr("ldap://r/"))),
                            message(7, result_op(0x65, 10, "dc=m", "go there",
                                                 referral({"ldap://a/dc=x", "ldap://b/dc=x"})),
                                    one_control("1.2.840.113556.1.4.319", std::string("\x30\x00", 2)))});
    int code = -1;
    char *matched = nullptr, *text = nullptr, **refs = nullptr;
    LDAPControl **ctrls = nullptr;
    ASSERT_EQ(ldap_parse_result(ld, c, &code, &matched, &text, &refs, &ctrls, 0), LDAP_SUCCESS);
    EXPECT_EQ(code, LDAP_REFERRAL);
    EXPECT_STREQ(matched, "dc=m");
    EXPECT_STREQ(text, "go there");
    ASSERT_EQ(ldap_count_values(refs), 2);
    EXPECT_STREQ(refs[1], "ldap://b/dc=x");
    ASSERT_EQ(ldap_count_controls(ctrls), 1);
    EXPECT_STREQ(ctrls[0]->ldctl_oid, "1.2.840.113556.1.4.319");
    // The value is the two octets 30 00. The explicit length given to std::string keeps the NUL,
    // and the count of 2 shows that the decoder keeps it too.
    EXPECT_EQ(ctrls[0]->ldctl_value.bv_len, 2u);
    ldap_memfree(matched);
    ldap_memfree(text);
    ldap_value_free(refs);
    ldap_controls_free(ctrls);

    // Without the referral output the referral is skipped and the controls
    // behind it are still found; unwanted items are simply not handed out.
    code = -1;
    // The first call passed 0 as its free flag, so the chain is still there, and a second parse
    // has to find the result from its beginning again.
    ASSERT_EQ(ldap_parse_result(ld, c, &code, nullptr, nullptr, nullptr, &ctrls, 0), LDAP_SUCCESS);
    EXPECT_EQ(code, LDAP_REFERRAL);
    EXPECT_EQ(ldap_count_controls(ctrls), 1);
    ldap_controls_free(ctrls);
}

TEST_F(Parse, ResultEdgeCases) {
    int code = -1;
    // An address that is no valid pointer but is not null either: the null check after the call
    // can then pass only if the parser itself cleared the output. The other casts of 1 in these
    // tests serve the same end.
    char *matched = reinterpret_cast<char *>(1);
    // Entries only: no result in the chain.
    LDAPMessage *entries = chain({message(1, entry_op("cn=a", "")), message(1, entry_op("cn=b", ""))});
    // With no result to read, the return is 1, the string output is cleared and the code output is
    // left alone, which is why code is still -1 afterwards.
    EXPECT_EQ(ldap_parse_result(ld, entries, &code, &matched, nullptr, nullptr, nullptr, 0), 1);
    EXPECT_EQ(matched, nullptr);
    EXPECT_EQ(code, -1);

    // Cut short: nothing handed out.
    std::string cut = message(2, result_op(0x69, 0, "dc=x", "text"));
    // Two octets less leave "te" of a text whose length says four, while the lengths around it
    // still count the whole. The matched DN in front decodes well, so it must be dropped again
    // when the text fails.
    cut.resize(cut.size() - 2);
    LDAPMessage *bad = received(cut);
    char *text = reinterpret_cast<char *>(1);
    EXPECT_EQ(ldap_parse_result(ld, bad, &code, &matched, &text, nullptr, nullptr, 0), LDAP_DECODING_ERROR);
    EXPECT_EQ(matched, nullptr);
    EXPECT_EQ(text, nullptr);

    // A broken control list behind a good result.
    LDAPMessage *badctl = received(message(3, result_op(0x67, 0), tlv(0xA0, seq(ostr("1.1") + ostr("v") +
                                                                          unhex("01 01 ff")))));
    LDAPControl **ctrls = nullptr;
    // The boolean stands behind the value, but a control has its criticality before the value, so
    // the list does not decode.
    EXPECT_EQ(ldap_parse_result(ld, badctl, &code, nullptr, nullptr, nullptr, &ctrls, 0), LDAP_DECODING_ERROR);
    EXPECT_EQ(ctrls, nullptr);
    // The same message succeeds when no control output is asked for: the list is decoded only on
    // demand, and a broken one does not spoil the result in front of it.
    EXPECT_EQ(ldap_parse_result(ld, badctl, &code, nullptr, nullptr, nullptr, nullptr, 0), LDAP_SUCCESS);

    // Code 10 without a referral element, and a referral with another code.
    LDAPMessage *r10 = received(message(4, result_op(0x65, 10, "", "no refs")));
    char **refs = reinterpret_cast<char **>(1);
    EXPECT_EQ(ldap_parse_result(ld, r10, &code, nullptr, nullptr, &refs, nullptr, 0), LDAP_SUCCESS);
    EXPECT_EQ(code, 10);
    EXPECT_EQ(refs, nullptr);

    // The free flag releases the chain (the sanitizer sees a leak or a
    // double release otherwise).
    LDAPMessage *own = chain({message(5, entry_op("cn=a", "")), message(5, result_op(0x65, 32))}, false);
    // Messages that a test gives up itself, here through the last argument, are made with false as
    // the last argument of chain or received.
    EXPECT_EQ(ldap_parse_result(ld, own, &code, nullptr, nullptr, nullptr, nullptr, 1), LDAP_SUCCESS);
    EXPECT_EQ(code, LDAP_NO_SUCH_OBJECT);

    // Zero octets of the size and alignment of a handle. The parser has to refuse it by its
    // contents, since the pointer is not null and r10 has just been parsed without error.
    alignas(LDAP) char fake[sizeof(LDAP)] = {};
    EXPECT_EQ(ldap_parse_result(reinterpret_cast<LDAP *>(fake), r10, &code, nullptr, nullptr, nullptr, nullptr, 0),
              LDAP_PARAM_ERROR);
}

TEST_F(Parse, SaslBindResult) {
    // The NUL in the middle makes a reader that treats credentials as a C string return two octets
    // instead of four.
    std::string creds("\x01\x02\x00\x03", 4);
    // rc is both the expected return and the code expected from err(). In the two cut cases the
    // outer lengths are right and the break lies inside: 04 05 61 promises five octets and holds
    // one, 87 09 01 promises nine and holds one.
    struct Case {
        const char *name;
        std::string op;
        int rc;
        bool has_creds;
    } cases[] = {
        {"in progress with credentials", result_op(0x61, 14, "", "", ostr(creds, 0x87)), 14, true},
        {"success without credentials", result_op(0x61, 0), 0, false},
        {"referral then credentials", result_op(0x61, 0, "", "", referral({"ldap://x/"}) + ostr(creds, 0x87)), 0,
         true},
        {"failure with a text", result_op(0x61, 49, "", "bad password"), 49, false},
        {"cut short", tlv(0x61, integer(0, 0x0a) + unhex("04 05 61")), LDAP_DECODING_ERROR, false},
        {"credentials cut short", tlv(0x61, integer(0, 0x0a) + ostr("") + ostr("") + unhex("87 09 01")),
         LDAP_DECODING_ERROR, false},
        {"not a bind response", result_op(0x65, 0), LDAP_PARAM_ERROR, false},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        LDAPMessage *m = received(message(1, tc.op));
        berval *out = reinterpret_cast<berval *>(1);
        // A server's refusal comes back as the return value itself, 14 or 49 here, so a caller
        // can't tell by zero or non-zero alone whether decoding failed or the bind did.
        EXPECT_EQ(ldap_parse_sasl_bind_result(ld, m, &out, 0), tc.rc);
        EXPECT_EQ(err(), tc.rc);
        if (tc.has_creds) {
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(std::string(out->bv_val, out->bv_len), creds);
        } else {
            EXPECT_EQ(out, nullptr);
        }
        ber_bvfree(out);
    }
    char *text = nullptr;
    LDAPMessage *m = received(message(1, result_op(0x61, 49, "", "bad password")));
    // The credentials output may be null. The code and the server's text are still recorded for
    // the thread, where ldap_get_lderrno finds them.
    EXPECT_EQ(ldap_parse_sasl_bind_result(ld, m, nullptr, 0), 49);
    EXPECT_EQ(ldap_get_lderrno(ld, nullptr, &text), 49);
    EXPECT_STREQ(text, "bad password");
    ldap_memfree(text);
    EXPECT_EQ(ldap_parse_sasl_bind_result(ld, nullptr, nullptr, 0), LDAP_PARAM_ERROR);
}

TEST_F(Parse, ExtendedResult) {
    std::string name = ostr("1.3.6.1.4.1.4203.1.11.3", 0x8A);
    // Ten octets: 04 07, the seven of "u:admin", and a NUL. They look like a nested element with a
    // tail, but the parser must hand them out as they are, without decoding them or stopping at
    // the NUL.
    std::string value = ostr(std::string("\x04\x07u:admin\x00", 10), 0x8B);
    std::string ctl = one_control("1.2.3.4", "x");
    LDAPMessage *m = received(message(9, result_op(0x78, 0, "", "", name + value), ctl));
    char *oid = nullptr;
    berval *data = nullptr;
    LDAPControl **ctrls = nullptr;
    ASSERT_EQ(ldap_parse_extended_result_w_controls(ld, m, &oid, &data, 0, &ctrls), LDAP_SUCCESS);
    EXPECT_STREQ(oid, "1.3.6.1.4.1.4203.1.11.3");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data->bv_val, data->bv_len), std::string("\x04\x07u:admin\x00", 10));
    EXPECT_EQ(ldap_count_controls(ctrls), 1);
    ldap_memfree(oid);
    ber_bvfree(data);
    ldap_controls_free(ctrls);
    // The parser consumes the message.
    EXPECT_EQ(ldap_parse_extended_result(ld, m, &oid, &data, 0), LDAP_DECODING_ERROR);
    // ldap_parse_result could read one chain twice; here a second call finds nothing left to
    // decode. Each case below therefore receives a fresh message.
    EXPECT_EQ(err(), LDAP_DECODING_ERROR);

    // Only the value wanted: the name in front of it is stepped over.
    m = received(message(9, result_op(0x78, 0, "", "", name + value)));
    ASSERT_EQ(ldap_parse_extended_result(ld, m, nullptr, &data, 0), LDAP_SUCCESS);
    ASSERT_NE(data, nullptr);
    // The name in front is 23 octets long, so a length of 10 shows that the value was read and not
    // the name.
    EXPECT_EQ(data->bv_len, 10u);
    ber_bvfree(data);

    // A failing operation: its code, and its name all the same (a Notice
    // of Disconnection is known by its name and never succeeds).
    m = received(message(9, result_op(0x78, 53, "", "unwilling", name)));
    oid = reinterpret_cast<char *>(1);
    // The return is the server's code 53, yet the name is handed out, so a caller has to release
    // it after a failure as well.
    EXPECT_EQ(ldap_parse_extended_result(ld, m, &oid, nullptr, 0), LDAP_UNWILLING_TO_PERFORM);
    ASSERT_NE(oid, nullptr);
    EXPECT_STREQ(oid, "1.3.6.1.4.1.4203.1.11.3");
    ldap_memfree(oid);
    EXPECT_EQ(err(), LDAP_UNWILLING_TO_PERFORM);

    // Neither name nor value: success with empty outputs.
    m = received(message(9, result_op(0x78, 0)));
    // oid still holds the pointer released above, so both outputs start non-null and the null
    // checks below show that the parser cleared them.
    data = reinterpret_cast<berval *>(1);
    EXPECT_EQ(ldap_parse_extended_result(ld, m, &oid, &data, 0), LDAP_SUCCESS);
    EXPECT_EQ(oid, nullptr);
    EXPECT_EQ(data, nullptr);

    // A search result (0x65) is refused by its type as a wrong argument, not as a decoding
    // failure.
    m = received(message(9, result_op(0x65, 0)));
    EXPECT_EQ(ldap_parse_extended_result(ld, m, &oid, &data, 0), LDAP_PARAM_ERROR);
    EXPECT_EQ(err(), LDAP_PARAM_ERROR);

    m = received(message(9, result_op(0x78, 0, "", "", name)), false);
    EXPECT_EQ(ldap_parse_extended_result(ld, m, &oid, nullptr, 1), LDAP_SUCCESS);   // released
    // The name is a separate copy: it outlives the message that the call has just released and
    // needs its own release.
    ldap_memfree(oid);
}

TEST_F(Parse, Reference) {
    LDAPMessage *r = received(message(4, tlv(0x73, ostr("ldap://a/dc=x") + ostr("ldap://b/dc=x??sub")),
                                      one_control("1.1", "")));
    char **urls = nullptr;
    LDAPControl **ctrls = nullptr;
    ASSERT_EQ(ldap_parse_reference(ld, r, &urls, &ctrls, 0), LDAP_SUCCESS);
    ASSERT_EQ(ldap_count_values(urls), 2);
    EXPECT_STREQ(urls[0], "ldap://a/dc=x");
    EXPECT_STREQ(urls[1], "ldap://b/dc=x??sub");
    ASSERT_EQ(ldap_count_controls(ctrls), 1);
    EXPECT_EQ(ctrls[0]->ldctl_value.bv_len, 0u);
    ldap_value_free(urls);
    ldap_controls_free(ctrls);
    // The same message is parsed a second time, so parsing a reference leaves it readable. The
    // controls behind the URLs are found even though no URL is handed out.
    EXPECT_EQ(ldap_parse_reference_np(ld, r, nullptr, &ctrls, 0), LDAP_SUCCESS);   // URLs skipped
    EXPECT_EQ(ldap_count_controls(ctrls), 1);
    ldap_controls_free(ctrls);

    LDAPMessage *entry = received(message(4, entry_op("cn=a", "")));
    EXPECT_EQ(ldap_parse_reference(ld, entry, &urls, nullptr, 0), LDAP_PARAM_ERROR);
    EXPECT_EQ(err(), LDAP_PARAM_ERROR);
    // The string promises nine octets and holds only the four of "ldap". The length of the
    // enclosing element is right, so the failure comes from reading the URL itself.
    LDAPMessage *cut = received(message(4, tlv(0x73, unhex("04 09 6c 64 61 70"))));
    urls = reinterpret_cast<char **>(1);
    EXPECT_EQ(ldap_parse_reference(ld, cut, &urls, nullptr, 0), LDAP_DECODING_ERROR);
    EXPECT_EQ(urls, nullptr);
    EXPECT_EQ(err(), LDAP_DECODING_ERROR);
    LDAPMessage *own = received(message(4, tlv(0x73, ostr("ldap://c/"))), false);
    EXPECT_EQ(ldap_parse_reference_np(ld, own, &urls, nullptr, 1), LDAP_SUCCESS);
    EXPECT_EQ(ldap_count_values(urls), 1);
    ldap_value_free(urls);
}

TEST_F(Parse, ResultToError) {
    char *matched = nullptr, *text = nullptr;
    LDAPMessage *c = chain({message(3, entry_op("cn=a", "")), message(3, result_op(0x65, 32, "dc=x", "gone"))});
    EXPECT_EQ(ldap_result2error(ld, c, 0), LDAP_NO_SUCH_OBJECT);
    // The matched DN and the text are handed out as strings the caller has to release, apart from
    // the code that is returned.
    EXPECT_EQ(ldap_get_lderrno(ld, &matched, &text), LDAP_NO_SUCH_OBJECT);
    EXPECT_STREQ(matched, "dc=x");
    EXPECT_STREQ(text, "gone");
    ldap_memfree(matched);
    ldap_memfree(text);
    EXPECT_EQ(ldap_result2error(ld, c, 0), LDAP_NO_SUCH_OBJECT);   // the chain did not move

    // The walk stops at a message handed out alone: here an entry.
    c->lm_flags |= LDAP_MSG_FLAG_ALONE;
    // The result behind the entry is no longer looked at. The entry carries no result code, hence
    // a parameter error and not a decoding error.
    EXPECT_EQ(ldap_result2error(ld, c, 0), LDAP_PARAM_ERROR);
    EXPECT_EQ(err(), LDAP_PARAM_ERROR);
    // Cleared again, because a flagged message is released by itself, without the result chained
    // behind it.
    c->lm_flags = 0;

    LDAPMessage *refs = chain({message(3, tlv(0x73, ostr("ldap://x/")))});
    // A chain without any result is a parameter error here, where ldap_parse_result returns 1.
    EXPECT_EQ(ldap_result2error(ld, refs, 0), LDAP_PARAM_ERROR);

    std::string cut = message(3, result_op(0x67, 19, "", "constraint"));
    // Seven of the ten octets of "constraint" remain. Code 19 in front of them is readable, but
    // the whole result has to decode before its code counts.
    cut.resize(cut.size() - 3);
    EXPECT_EQ(ldap_result2error(ld, received(cut), 0), LDAP_DECODING_ERROR);
    EXPECT_EQ(err(), LDAP_DECODING_ERROR);

    LDAPMessage *own = chain({message(3, result_op(0x6B, 0))}, false);
    EXPECT_EQ(ldap_result2error(ld, own, 1), LDAP_SUCCESS);
    EXPECT_EQ(ldap_result2error(ld, nullptr, 0), LDAP_PARAM_ERROR);   // last code was success
}

// Texts short enough for the decoder's stack buffers and longer ones, each
// side of their bounds, read back whole; a long text in a result cut short
// still fails the decoding.
TEST_F(Parse, ResultTextsOfEveryLength) {
    // With the terminating NUL, 255 and 511 characters fill 256 and 512 octets, and one character
    // more goes past that. The last two pairs put an empty text beside one at its bound. The
    // encoded length changes form along the way too: 254 is written 81 fe, 256 is written 82 01
    // 00.
    struct Case {
        size_t matched, text;
    } cases[] = {{0, 0}, {1, 9}, {254, 510}, {255, 511}, {256, 512}, {300, 600}, {4000, 9000}, {0, 511}, {255, 0}};
    for (const auto &c : cases) {
        std::string m(c.matched, 'm'), t(c.text, 't');
        // The marks show a loss at either end: a matched DN read one octet late lacks its M, a
        // text cut one octet early lacks its T.
        if (!m.empty()) m[0] = 'M';
        if (!t.empty()) t.back() = 'T';
        EXPECT_EQ(ldap_result2error(ld, received(message(4, result_op(0x6F, 6, m, t))), 0), LDAP_COMPARE_TRUE)
            << c.matched << "/" << c.text;
        char *rm = nullptr, *rt = nullptr;
        EXPECT_EQ(ldap_get_lderrno(ld, &rm, &rt), LDAP_COMPARE_TRUE);
        // An empty text is recorded as empty, not as absent.
        ASSERT_NE(rm, nullptr);
        ASSERT_NE(rt, nullptr);
        EXPECT_EQ(std::string(rm), m) << c.matched;
        EXPECT_EQ(std::string(rt), t) << c.text;
        ldap_memfree(rm);
        ldap_memfree(rt);
    }
    std::string cut = message(4, result_op(0x67, 19, "", std::string(2000, 'x')));
    cut.resize(cut.size() - 5);
    EXPECT_EQ(ldap_result2error(ld, received(cut), 0), LDAP_DECODING_ERROR);
    EXPECT_EQ(err(), LDAP_DECODING_ERROR);
}

// ---- password policy response control --------------------------------------
struct PwdCase {
    const char *name;
    std::string value_hex;
    // The expected return and three outputs. err is the code in the control plus 3, so that 0 can
    // mean no error: octet 02 gives 5, octet 00 gives 3. warn is 1 for seconds before expiration
    // and 2 for grace logins left, and value is that number, as 0e 10 gives 14 * 256 + 16 = 3600.
    int rc, err, warn, value;
};

TEST(PwdPolicy, Table) {
    // Tag a0 wraps the warning and 81 is the error. With both present only the warning is reported
    // and err stays 0. Tag 80 is primitive, so 02 01 05 inside it is the number 0x020105 and not
    // an integer element of value 5. The error 7f ff ff fe is refused because adding 3 would not
    // fit an int, and a five-octet number does not fit one either.
    const PwdCase cases[] = {
        {"error: change after reset", "30 03 81 01 02", 0, 5, 0, 0},
        {"error: expired", "30 03 81 01 00", 0, 3, 0, 0},
        {"warning: 3600 s before expiration", "30 06 a0 04 80 02 0e 10", 0, 0, 1, 3600},
        {"warning: 3 grace logins", "30 05 a0 03 81 01 03", 0, 0, 2, 3},
        {"warning without its wrapper", "30 04 80 02 0e 10", 0, 0, 1, 3600},
        {"primitive warning whose octets look like an element", "30 05 80 03 02 01 05", 0, 0, 1, 0x020105},
        {"warning and error: the warning", "30 09 a0 04 80 02 0e 10 81 01 00", 0, 0, 1, 3600},
        {"empty sequence", "30 00", 0, 0, 0, 0},
        {"unknown first element", "30 03 82 01 01", 0, 0, 0, 0},
        {"sequence cut short", "30 05 a0 03 81", LDAP_DECODING_ERROR, 0, 0, 0},
        {"error value cut short", "30 02 81 05", LDAP_DECODING_ERROR, 0, 0, 0},
        {"error value past the largest code", "30 06 81 04 7f ff ff fe", LDAP_DECODING_ERROR, 0, 0, 0},
        {"warning number too long", "30 09 a0 07 80 05 01 02 03 04 05", LDAP_DECODING_ERROR, 0, 0, 0},
        {"not even a tag", "1f", LDAP_DECODING_ERROR, 0, 0, 0},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        // The control points into this string without copying it, so v has to live until the parse
        // is done.
        std::string v = unhex(tc.value_hex);
        LDAPControl ctl = {const_cast<char *>("1.3.6.1.4.1.42.2.27.8.5.1"),
                           {static_cast<ber_len_t>(v.size()), v.data()}, 0};
        LDAPControl *list[] = {&ctl, nullptr};
        // None of the expected outputs is -1, so a value left unwritten shows up, also in the rows
        // where decoding fails and all three must be 0.
        int e = -1, w = -1, n = -1;
        EXPECT_EQ(ldap_parse_pwdpolicy_response(list, &e, &w, &n), tc.rc);
        EXPECT_EQ(e, tc.err);
        EXPECT_EQ(w, tc.warn);
        EXPECT_EQ(n, tc.value);
    }
}

TEST(PwdPolicy, ArgumentsAndOtherControls) {
    int e = -1, w = -1, n = -1;
    EXPECT_EQ(ldap_parse_pwdpolicy_response(nullptr, &e, &w, &n), LDAP_PARAM_ERROR);
    LDAPControl *empty[] = {nullptr};
    EXPECT_EQ(ldap_parse_pwdpolicy_response(empty, nullptr, &w, &n), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_parse_pwdpolicy_response(empty, &e, &w, &n), LDAP_SUCCESS);
    // A list without the control is no error: the call succeeds and sets the outputs, -1 at the
    // start, to zero.
    EXPECT_EQ(e + w + n, 0);

    std::string err2 = unhex("30 03 81 01 02");
    // Carries the same octets as the real control under another OID, so the error stays 0 only if
    // the parser goes by the OID.
    LDAPControl other = {const_cast<char *>("1.2.840.113556.1.4.319"),
                         {static_cast<ber_len_t>(err2.size()), err2.data()}, 0};
    LDAPControl novalue = {const_cast<char *>("1.3.6.1.4.1.42.2.27.8.5.1"), {0, nullptr}, 0};
    LDAPControl mine = {const_cast<char *>("1.3.6.1.4.1.42.2.27.8.5.1"),
                        {static_cast<ber_len_t>(err2.size()), err2.data()}, 0};
    // Four slots, so that the third can be filled later and the fourth still ends the list.
    LDAPControl *list[] = {&other, &novalue, nullptr, nullptr};
    EXPECT_EQ(ldap_parse_pwdpolicy_response(list, &e, &w, &n), LDAP_SUCCESS);
    EXPECT_EQ(e, 0);
    list[2] = &mine;
    // The control at index 1 has the right OID but no value, and it must not end the search: the
    // one at index 2 is reached, and its code 2 gives 5.
    EXPECT_EQ(ldap_parse_pwdpolicy_response(list, &e, &w, &n), LDAP_SUCCESS);
    EXPECT_EQ(e, 5);
    // The text is looked up by the shifted code that the parser returns, not by the code 2 in the
    // control.
    EXPECT_STREQ(ldap_pwdpolicy_err2string(e), "Error, Password must be changed after reset");

    ldap_int_alloc_fail_after(1);
    EXPECT_EQ(ldap_parse_pwdpolicy_response(list, &e, &w, &n), LDAP_NO_MEMORY);
    ldap_int_alloc_fail_after(0);
    // e held 5 from the call before, so the failing call has cleared it.
    EXPECT_EQ(e, 0);
}

// Decoders under allocation failure: a complete result or a clean error,
// never a half-filled output.
TEST_F(Parse, AllocationFailures) {
    // Fills every output that ldap_parse_result has: a DN, a text, two URLs and two controls, one
    // with criticality and value and one with its OID only.
    LDAPMessage *c = received(message(
        2, result_op(0x65, 10, "dc=m", "t", referral({"ldap://a/", "ldap://b/"})),
        tlv(0xA0, seq(ostr("1.1") + unhex("01 01 ff") + ostr("v")) + seq(ostr("1.2")))));
    // Each round lets the failure strike one allocation later, until the call gets through without
    // meeting it. This takes the decoder through each of its failure paths in turn.
    for (long n = 1;; ++n) {
        int code = -1;
        char *matched = nullptr, *text = nullptr, **refs = nullptr;
        LDAPControl **ctrls = nullptr;
        ldap_int_alloc_fail_after(n);
        int rc = ldap_parse_result(ld, c, &code, &matched, &text, &refs, &ctrls, 0);
        // Switched off before any check, since the test's own code and the release calls need a
        // working allocator.
        ldap_int_alloc_fail_after(0);
        if (rc == LDAP_SUCCESS) {
            // Success at n means that the rounds before it all failed, so more than 5 shows that
            // at least five allocations were put to the test.
            EXPECT_GT(n, 5);
            EXPECT_EQ(code, 10);
            EXPECT_EQ(ldap_count_values(refs), 2);
            EXPECT_EQ(ldap_count_controls(ctrls), 2);
            EXPECT_EQ(ctrls[0]->ldctl_iscritical, 1);
            ldap_memfree(matched);
            ldap_memfree(text);
            ldap_value_free(refs);
            ldap_controls_free(ctrls);
            break;
        }
        // Both codes are accepted, because a failed allocation inside the decoding may be reported
        // as a decoding error.
        EXPECT_TRUE(rc == LDAP_DECODING_ERROR || rc == LDAP_NO_MEMORY) << rc;
        EXPECT_EQ(matched, nullptr);
        EXPECT_EQ(refs, nullptr);
        EXPECT_EQ(ctrls, nullptr);
        // Ends the test if the call never succeeds; without it the loop would have no bound.
        ASSERT_LT(n, 100);
    }
    LDAPMessage *ext = nullptr;
    for (long n = 1;; ++n) {
        // Built anew in each round because the parser consumes the message, and built before the
        // failure is armed so that only the parser meets it.
        ext = received(message(2, result_op(0x78, 0, "", "", ostr("1.2.3", 0x8A) + ostr("data", 0x8B))));
        char *oid = nullptr;
        berval *data = nullptr;
        ldap_int_alloc_fail_after(n);
        int rc = ldap_parse_extended_result(ld, ext, &oid, &data, 0);
        ldap_int_alloc_fail_after(0);
        // The return alone is not enough to end the loop: the decoding counts as complete only
        // when both outputs are there.
        if (rc == LDAP_SUCCESS && oid && data) {
            EXPECT_STREQ(oid, "1.2.3");
            ldap_memfree(oid);
            ber_bvfree(data);
            break;
        }
        ldap_memfree(oid);
        ber_bvfree(data);
        ASSERT_LT(n, 100);
    }
}

} // namespace
