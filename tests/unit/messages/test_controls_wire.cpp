// Controls on the wire: encoding into requests (both encoders), decoding
// from responses and entries, the controls an operation sends, and the
// "dn:" form of a proxy identity.
#include <string>
#include <vector>

#include "controls/controls.h"
#include "msg_fixture.h"
#include "session/session.h"

using namespace msgtest;

namespace {

// One control as a test describes it. An absent value and an empty one both have an empty string
// in value, so has_value tells them apart: it decides whether the record gets a NULL pointer or a
// pointer with length 0.
struct Ctl {
    const char *oid;
    int critical;
    bool has_value;
    std::string value;
};

// A caller-built list (not owned by the library).
struct List {
    // The records take their value pointers from this copy and not from the constructor's
    // argument, so a List may be built from a temporary. Do not copy a List: the copy's ptrs would
    // still point into the original's recs.
    std::vector<Ctl> src;   // the records point into these
    std::vector<LDAPControl> recs;
    std::vector<LDAPControl *> ptrs;
    explicit List(const std::vector<Ctl> &cs) : src(cs) {
        recs.reserve(src.size());
        for (const auto &c : src)
            recs.push_back({const_cast<char *>(c.oid),
                            {static_cast<ber_len_t>(c.value.size()),
                             c.has_value ? const_cast<char *>(c.value.data()) : nullptr},
                            c.critical});
        // Addresses are taken only once recs is complete, since a vector that grows may move its
        // elements. The closing NULL ends the list for the library.
        for (auto &r : recs) ptrs.push_back(&r);
        ptrs.push_back(nullptr);
    }
    LDAPControl **get() { return ptrs.data(); }
};

// What the fber encoder writes for a constructed element: the tag and a
// five-octet length.
std::string long_seq(int tag, const std::string &c) {
    std::string s(1, static_cast<char>(tag));
    // 0x84 announces a length held in the next four octets, highest first. Sixteen octets of
    // content thus give 84 00 00 00 10, where the short form would be the single octet 10.
    s.push_back(static_cast<char>(0x84));
    for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((c.size() >> (8 * i)) & 0xff));
    return s + c;
}
std::string boolean(bool v) { return unhex(v ? "01 01 ff" : "01 01 00"); }

// Reads from the start of the buffer up to the write position, so it shows what has been encoded
// so far without changing the element.
std::string written(BerElement *ber) { return hex(ber->ber_buf, static_cast<size_t>(ber->ber_ptr - ber->ber_buf)); }

// Lengths in the first case: the OID takes 7 octets and the criticality 3, so the control holds
// 0a. Its own header adds 6, which makes the list 10 hex. An empty value adds the two octets 04
// 00, which gives 0c and 12.
TEST(ControlsWire, EncodeTable) {
    struct Case {
        const char *name;
        std::vector<Ctl> in;
        std::string expect;
    } cases[] = {
        {"FALSE criticality is written, NULL value is not",
         {{"1.2.3", 0, false, ""}},
         norm("a0 84 00 00 00 10 30 84 00 00 00 0a 04 05 31 2e 32 2e 33 01 01 00")},
        {"empty value is an empty OCTET STRING",
         {{"1.2.3", 1, true, ""}},
         norm("a0 84 00 00 00 12 30 84 00 00 00 0c 04 05 31 2e 32 2e 33 01 01 ff 04 00")},
        {"binary value and two controls in order",
         {{"1.2.840.113556.1.4.319", 1, true, std::string("\x30\x05\x02\x01\x05\x04\x00", 7)},
          {"2.16.840.1.113730.3.4.2", 0, false, ""}},
         [] {
             // The value ends in a zero octet, so its length 7 is passed explicitly. Built from a
             // plain literal, the string would stop before that octet.
             std::string a = long_seq(0x30, ostr("1.2.840.113556.1.4.319") + boolean(true) +
                                                 ostr(std::string("\x30\x05\x02\x01\x05\x04\x00", 7)));
             std::string b = long_seq(0x30, ostr("2.16.840.1.113730.3.4.2") + boolean(false));
             std::string all = long_seq(0xA0, a + b);
             return hex(all.data(), all.size());
         }()},
    };
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        List l(tc.in);
        BerElement *ber = fber_alloc();
        ASSERT_EQ(put_ctrls_into_ber(ber, l.get()), LDAP_SUCCESS);
        EXPECT_EQ(written(ber), tc.expect);
        fber_free(ber);
    }

    // Absent and empty lists write nothing.
    BerElement *ber = fber_alloc();
    // A list with no controls still needs its closing NULL, which makes it different from a NULL
    // list pointer.
    LDAPControl *none[] = {nullptr};
    EXPECT_EQ(put_ctrls_into_ber(ber, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(put_ctrls_into_ber(ber, none), LDAP_SUCCESS);
    EXPECT_EQ(ber->ber_ptr, ber->ber_buf);
    List no_oid({{nullptr, 0, false, ""}});
    EXPECT_EQ(put_ctrls_into_ber(ber, no_oid.get()), LDAP_ENCODING_ERROR);
    // The temporary List lives until the end of the full expression, so the pointer from get() is
    // valid throughout the call.
    EXPECT_EQ(put_ctrls_into_ber(nullptr, List({{"1.1", 0, false, ""}}).get()), LDAP_ENCODING_ERROR);
    fber_free(ber);
}

TEST(ControlsWire, ValuesAreNotTranslated) {
    // A request element of a session with pass-through off: strings are
    // translated, control values (opaque octets) are not.
    LDAP *ld = ldap_init("localhost", 389);
    ASSERT_NE(ld, nullptr);
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_UTF8_IO, LDAP_OPT_OFF), LDAP_SUCCESS);
    BerElement *ber = ldap_new_request_ber(ld, 0);
    ASSERT_NE(ber, nullptr);
    // These octets are not valid UTF-8 and end in zero, so a character conversion or a
    // string-length shortcut would show in the output.
    std::string v("\xe9\xff\x80\x00", 4);
    List l({{"1.1", 0, true, v}});
    ASSERT_EQ(put_ctrls_into_ber(ber, l.get()), LDAP_SUCCESS);
    // The value is the last element written, so the final six octets are its tag, its length and
    // the four octets of data.
    std::string tail = hex(ber->ber_ptr - 6, 6);
    EXPECT_EQ(tail, norm("04 04 e9 ff 80 00"));
    fber_free(ber);
    ldap_unbind(ld);
}

// The same list is encoded into two kinds of element. The DER one uses short lengths: controls of
// 14 and 12 octets make 1a. The BER one spends four more octets on each control's length, so the
// list grows from 26 to 34, or 22 hex.
TEST(ControlsWire, ClassicEncoder) {
    List l({{"1.1", 1, true, "ab"}, {"1.2", 0, true, ""}});
    BerElement *der = der_alloc();
    ASSERT_EQ(put_ctrls_into_ber_old(der, l.get()), LDAP_SUCCESS);
    EXPECT_EQ(written(der),
              norm("a0 1a 30 0c 04 03 31 2e 31 01 01 ff 04 02 61 62 30 0a 04 03 31 2e 32 01 01 00 04 00"));
    ber_free(der, 1);
    BerElement *ber = ber_alloc_t(0);
    ASSERT_EQ(put_ctrls_into_ber_old(ber, l.get()), LDAP_SUCCESS);
    // Six octets as hex pairs with single spaces between them take 17 characters, so only the
    // list's tag and length are compared.
    EXPECT_EQ(written(ber).substr(0, 17), norm("a0 84 00 00 00 22"));
    EXPECT_EQ(put_ctrls_into_ber_old(ber, nullptr), LDAP_SUCCESS);
    ber_free(ber, 1);
}

struct Decoded {
    std::string oid;
    int critical;
    bool has_value;
    std::string value;
};

// The broken cases test each level of nesting separately. In "value longer than its control" the
// control has 5 octets and its value claims 5 more. Those octets do exist in the list, so a
// decoder that checks only the list's end would accept them. The cases with a wrong order or a
// repeated element show that criticality and value may each appear once, in that order.
TEST(ControlsWire, DecodeTable) {
    struct Case {
        const char *name;
        std::string bytes;
        int rc;
        std::vector<Decoded> out;
    } cases[] = {
        {"nothing follows", "", 0, {}},
        {"something else follows", unhex("30 00"), 0, {}},
        {"empty list", unhex("a0 00"), 0, {}},
        {"OID only", tlv(0xA0, seq(ostr("1.2"))), 0, {{"1.2", 0, false, ""}}},
        {"all three", tlv(0xA0, seq(ostr("1.2") + boolean(true) + ostr("v\x00w"))), 0, {{"1.2", 1, true, "v"}}},
        {"value without criticality", tlv(0xA0, seq(ostr("1.2") + ostr(std::string("\0\1", 2)))), 0,
         {{"1.2", 0, true, std::string("\0\1", 2)}}},
        {"empty value", tlv(0xA0, seq(ostr("1.2") + boolean(false) + ostr(""))), 0, {{"1.2", 0, true, ""}}},
        {"two controls",
         tlv(0xA0, seq(ostr("1.2") + boolean(true)) + seq(ostr("1.3") + ostr("x"))), 0,
         {{"1.2", 1, false, ""}, {"1.3", 0, true, "x"}}},
        {"value before criticality", tlv(0xA0, seq(ostr("1.2") + ostr("v") + boolean(true))),
         LDAP_DECODING_ERROR, {}},
        {"two criticalities", tlv(0xA0, seq(ostr("1.2") + boolean(true) + boolean(false))), LDAP_DECODING_ERROR,
         {}},
        {"two values", tlv(0xA0, seq(ostr("1.2") + ostr("a") + ostr("b"))), LDAP_DECODING_ERROR, {}},
        {"unexpected element", tlv(0xA0, seq(ostr("1.2") + integer(1))), LDAP_DECODING_ERROR, {}},
        {"second control broken", tlv(0xA0, seq(ostr("1.2")) + seq(ostr("1.3") + integer(1))),
         LDAP_DECODING_ERROR, {}},
        {"OID cut short", tlv(0xA0, unhex("30 02 04 05")), LDAP_DECODING_ERROR, {}},
        {"empty control", tlv(0xA0, unhex("30 00")), LDAP_DECODING_ERROR, {}},
        {"control longer than the list", tlv(0xA0, unhex("30 09 04 01 31")), LDAP_DECODING_ERROR, {}},
        {"list longer than the message", unhex("a0 20 30 03 04 01 31"), LDAP_DECODING_ERROR, {}},
        {"value longer than its control",
         tlv(0xA0, unhex("30 05 04 01 31 04 05") + unhex("04 03 61 62 63")), LDAP_DECODING_ERROR, {}},
        {"criticality of five octets", tlv(0xA0, seq(ostr("1.2") + unhex("01 05 00 00 00 00 01"))),
         LDAP_DECODING_ERROR, {}},
    };
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        struct berval bv = {static_cast<ber_len_t>(tc.bytes.size()), tc.bytes.data()};
        BerElement *ber = fber_init2(&bv);
        ASSERT_NE(ber, nullptr);
        // Starts as a non-null junk pointer, so the NULL checks below pass only if the call itself
        // stores NULL, both when there are no controls and when decoding fails.
        LDAPControl **ctrls = reinterpret_cast<LDAPControl **>(1);
        EXPECT_EQ(get_ctrls_from_ber(ber, &ctrls), tc.rc);
        if (tc.out.empty()) {
            EXPECT_EQ(ctrls, nullptr);
        } else {
            ASSERT_EQ(ldap_count_controls(ctrls), static_cast<int>(tc.out.size()));
            for (size_t i = 0; i < tc.out.size(); ++i) {
                const LDAPControl *c = ctrls[i];
                EXPECT_STREQ(c->ldctl_oid, tc.out[i].oid.c_str());
                EXPECT_EQ(c->ldctl_iscritical, tc.out[i].critical);
                // Presence is compared apart from content, because an empty value must come back
                // as a non-null pointer with length 0.
                EXPECT_EQ(c->ldctl_value.bv_val != nullptr, tc.out[i].has_value);
                if (c->ldctl_value.bv_val) {
                    // Built with the explicit length, since a value may contain zero octets, as
                    // the "\0\1" case does.
                    EXPECT_EQ(std::string(c->ldctl_value.bv_val, c->ldctl_value.bv_len), tc.out[i].value);
                }
            }
        }
        ldap_controls_free(ctrls);
        fber_free(ber);
    }
    EXPECT_EQ(get_ctrls_from_ber(nullptr, nullptr), LDAP_SUCCESS);
}

TEST(ControlsWire, RoundTripAndAllocationFailures) {
    List l({{"1.2.840.113556.1.4.473", 1, true, std::string("\x30\x03\x04\x01\x61", 5)},
            {"1.3.6.1.4.1.42.2.27.8.5.1", 0, false, ""},
            {"2.16.840.1.113730.3.4.18", 1, true, ""}});
    BerElement *enc = fber_alloc();
    ASSERT_EQ(put_ctrls_into_ber(enc, l.get()), LDAP_SUCCESS);
    // This points straight into the encoder's buffer, so enc must stay allocated and unchanged
    // until both loops are done.
    struct berval bv = {static_cast<ber_len_t>(enc->ber_ptr - enc->ber_buf), enc->ber_buf};
    // Each round lets the allocation failure come one step later, until decoding succeeds. Every
    // allocation the decoder makes is therefore the failing one once.
    for (long n = 1;; ++n) {
        BerElement *ber = fber_init2(&bv);
        ASSERT_NE(ber, nullptr);
        LDAPControl **ctrls = nullptr;
        // Armed just before the call and cleared with 0 right after it, so that the setup and the
        // test framework do not use up the count or meet the failure.
        ldap_int_alloc_fail_after(n);
        int rc = get_ctrls_from_ber(ber, &ctrls);
        ldap_int_alloc_fail_after(0);
        fber_free(ber);
        if (rc == LDAP_SUCCESS) {
            // Success in round n means that the n-1 earlier rounds all failed, so this demands at
            // least six tested failure points and catches a hook that has no effect.
            EXPECT_GT(n, 6);
            ASSERT_EQ(ldap_count_controls(ctrls), 3);
            for (int i = 0; i < 3; ++i) {
                EXPECT_STREQ(ctrls[i]->ldctl_oid, l.recs[i].ldctl_oid);
                EXPECT_EQ(ctrls[i]->ldctl_iscritical, l.recs[i].ldctl_iscritical);
                EXPECT_EQ(ctrls[i]->ldctl_value.bv_len, l.recs[i].ldctl_value.bv_len);
                // The second control has no value and the third an empty one. Both have length 0,
                // so only the pointer shows whether the difference survived the round trip.
                EXPECT_EQ(ctrls[i]->ldctl_value.bv_val != nullptr, l.recs[i].ldctl_value.bv_val != nullptr);
            }
            ldap_controls_free(ctrls);
            break;
        }
        EXPECT_EQ(rc, LDAP_NO_MEMORY);
        // A failure part way through must not hand a partial list to the caller, who would not
        // know to free it.
        EXPECT_EQ(ctrls, nullptr);
        // Ends the test if decoding never succeeds, as the loop has no other bound.
        ASSERT_LT(n, 100);
    }
    // Encoding into a fresh element under allocation failure: a clean
    // encoding error.
    for (long n = 1;; ++n) {
        // Eight octets cannot hold the encoded list, so the buffer has to grow during encoding and
        // there is an allocation to fail.
        BerElement *small = fber_alloc_sized(8);
        ASSERT_NE(small, nullptr);
        ldap_int_alloc_fail_after(n);
        int rc = put_ctrls_into_ber(small, l.get());
        ldap_int_alloc_fail_after(0);
        if (rc == LDAP_SUCCESS) {
            // Output that went through buffer growth must equal the output of the ordinary
            // element, octet for octet.
            EXPECT_EQ(written(small), written(enc));
            fber_free(small);
            break;
        }
        // The encoder reports a failed allocation as an encoding error, unlike the decoder above,
        // which returns LDAP_NO_MEMORY.
        EXPECT_EQ(rc, LDAP_ENCODING_ERROR);
        fber_free(small);
        ASSERT_LT(n, 100);
    }
    fber_free(enc);
}

class EntryControls : public MessageTest {};

TEST_F(EntryControls, ReadsControlsBehindTheEntry) {
    std::string op = entry_op("cn=a", attr("cn", {"a"}));
    // The controls follow the protocol operation inside the message, so the call has to step over
    // the whole entry to reach them.
    LDAPMessage *e = received(message(2, op, tlv(0xA0, seq(ostr("1.3.6.1.4.1.4203.1.9.1.2") + ostr("v")))));
    LDAPControl **ctrls = nullptr;
    ASSERT_EQ(ldap_get_entry_controls_np(ld, e, &ctrls), LDAP_SUCCESS);
    ASSERT_EQ(ldap_count_controls(ctrls), 1);
    EXPECT_STREQ(ctrls[0]->ldctl_oid, "1.3.6.1.4.1.4203.1.9.1.2");
    ldap_controls_free(ctrls);
    // The entry is unchanged and reads again.
    ASSERT_EQ(ldap_get_entry_controls(ld, e, &ctrls), LDAP_SUCCESS);
    EXPECT_EQ(ldap_count_controls(ctrls), 1);
    ldap_controls_free(ctrls);
    char *dn = ldap_get_dn(ld, e);
    EXPECT_STREQ(dn, "cn=a");
    ldap_memfree(dn);

    LDAPMessage *plain = received(message(2, op));
    // Junk again, to prove that an entry without controls sets the pointer to NULL and does not
    // merely leave it alone.
    ctrls = reinterpret_cast<LDAPControl **>(1);
    EXPECT_EQ(ldap_get_entry_controls_np(ld, plain, &ctrls), LDAP_SUCCESS);
    EXPECT_EQ(ctrls, nullptr);

    // An INTEGER after the OID is neither a criticality nor a value, so the list is malformed
    // although the entry before it is sound.
    LDAPMessage *bad = received(message(2, op, tlv(0xA0, seq(ostr("1.2") + integer(3)))));
    EXPECT_EQ(ldap_get_entry_controls_np(ld, bad, &ctrls), LDAP_DECODING_ERROR);
    EXPECT_EQ(err(), LDAP_DECODING_ERROR);
    EXPECT_EQ(ctrls, nullptr);

    // A search result (0x65) is not an entry (0x64), so it is refused as a wrong argument before
    // any controls matter.
    LDAPMessage *res = received(message(2, result_op(0x65, 0)));
    EXPECT_EQ(ldap_get_entry_controls_np(ld, res, &ctrls), LDAP_PARAM_ERROR);
    EXPECT_EQ(err(), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_get_entry_controls_np(ld, e, nullptr), LDAP_PARAM_ERROR);
    // Zeroed memory of the right size and alignment stands for a handle that ldap_init never set
    // up. The call must refuse it, and only the return code is checked because there is no real
    // session to hold an error.
    alignas(LDAP) char fake[sizeof(LDAP)] = {};
    EXPECT_EQ(ldap_get_entry_controls_np(reinterpret_cast<LDAP *>(fake), e, &ctrls), LDAP_PARAM_ERROR);
}

TEST(RequestControls, Resolution) {
    LDAP *ld = ldap_init("localhost", 389);
    ASSERT_NE(ld, nullptr);
    List crit({{"1.1", 1, false, ""}}), soft({{"1.1", 0, false, ""}}), sess({{"1.2.3", 1, true, "s"}});
    LDAPControl **server = nullptr, **client = crit.get();
    // Starts at a value the function would not store, so the check for 0 shows that the flag is
    // written even when the call fails.
    int copied = 7;
    // A critical client control that the library does not support fails the request, while the
    // same OID marked non-critical is ignored below.
    EXPECT_EQ(resolve_request_controls(ld, &server, &client, &copied), LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
    EXPECT_EQ(get_ld_errno(ld), LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
    EXPECT_EQ(copied, 0);

    // No session controls, no request controls: nothing to send.
    client = soft.get();
    EXPECT_EQ(resolve_request_controls(ld, &server, &client, &copied), LDAP_SUCCESS);
    EXPECT_EQ(server, nullptr);
    EXPECT_EQ(copied, 0);

    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_SERVER_CONTROLS, sess.get()), LDAP_SUCCESS);
    EXPECT_EQ(resolve_request_controls(ld, &server, nullptr, &copied), LDAP_SUCCESS);
    // The flag tells the caller who owns the list: 1 means a fresh copy that the caller must free,
    // 0 means that there is nothing to free.
    ASSERT_EQ(copied, 1);
    ASSERT_EQ(ldap_count_controls(server), 1);
    EXPECT_NE(server, sess.get());
    EXPECT_STREQ(server[0]->ldctl_oid, "1.2.3");
    ldap_controls_free(server);

    // An array holding only NULL is the request's own choice: no controls,
    // even with session controls set.
    LDAPControl *empty[] = {nullptr};
    // Also replaces the pointer to the list just freed, which must not be passed in again.
    server = empty;
    EXPECT_EQ(resolve_request_controls(ld, &server, &client, &copied), LDAP_SUCCESS);
    // The caller's own array comes back untouched, so an empty list is not confused with a NULL
    // one, which would bring in the session's controls.
    EXPECT_EQ(server, empty);
    EXPECT_EQ(copied, 0);
    BerElement *ber = fber_alloc();
    EXPECT_EQ(put_ctrls_into_ber(ber, server), LDAP_SUCCESS);
    EXPECT_EQ(ber->ber_ptr, ber->ber_buf);
    fber_free(ber);
    ldap_unbind(ld);
}

// The prefix is matched without regard to case and an existing one is kept as written, so
// "DN:cn=x" is unchanged. Input shorter than the prefix must not be read past its end: "d" becomes
// "dn:d" and an empty string "dn:".
TEST(RequestControls, ProxyDnPrefix) {
    struct Case {
        const char *in, *out;
    } cases[] = {{"cn=x", "dn:cn=x"}, {"DN:cn=x", "DN:cn=x"}, {"dn:", "dn:"}, {"", "dn:"}, {"d", "dn:d"},
                 {"Dn:uid=j,o=\xc3\xa9", "Dn:uid=j,o=\xc3\xa9"}};
    for (const auto &tc : cases) {
        char *out = nullptr;
        ASSERT_EQ(ldap_proxy_dn_prefix(&out, tc.in), LDAP_SUCCESS) << tc.in;
        EXPECT_STREQ(out, tc.out);
        ldap_memfree(out);
    }
    char *out = nullptr;
    EXPECT_EQ(ldap_proxy_dn_prefix(&out, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_proxy_dn_prefix(nullptr, "cn=x"), LDAP_PARAM_ERROR);
    // Makes the very first allocation fail. The output pointer must still be NULL afterwards, so a
    // caller never sees a half-built string.
    ldap_int_alloc_fail_after(1);
    EXPECT_EQ(ldap_proxy_dn_prefix(&out, "cn=x"), LDAP_NO_MEMORY);
    ldap_int_alloc_fail_after(0);
    EXPECT_EQ(out, nullptr);
}

} // namespace
