// Walking chains, entries and references; reading DNs, attribute types and
// values of search entries; malformed entries; allocation failures.
#include <string>
#include <utility>
#include <vector>

#include "msg_fixture.h"

using namespace msgtest;

namespace {

using Values = std::vector<std::string>;
using Attrs = std::vector<std::pair<std::string, Values>>;

// Encodes the contents of an attribute list without the list's own header, which entry_op
// supplies. An attribute becomes a SEQUENCE of its type and a SET (0x31) of its values: {{"cn",
// {"a"}}} gives 30 09 04 02 63 6e 31 03 04 01 61. An attribute without values still gets its SET,
// with length zero.
std::string attrs_of(const Attrs &a) {
    std::string s;
    for (const auto &[type, vals] : a) {
        std::string v;
        for (const auto &x : vals) v += ostr(x);
        s += seq(ostr(type) + tlv(0x31, v));
    }
    return s;
}

// Fixture for the tests below. walk_types returns the names it got whether the walk ended cleanly
// or broke off, so a caller has to look at err() afterwards to tell the two apart.
class Entries : public MessageTest {
protected:
    // The attribute types of e as the cursor walk yields them; the cursor
    // is released at the end.
    std::vector<std::string> walk_types(LDAPMessage *e) {
        std::vector<std::string> types;
        BerElement *cur = nullptr;
        // A null name means either the end of the list or a failure. A returned name belongs to
        // the caller, so it is copied and then freed before the cursor moves on.
        for (char *a = ldap_first_attribute(ld, e, &cur); a; a = ldap_next_attribute(ld, e, cur)) {
            types.emplace_back(a);
            ldap_memfree(a);
        }
        // The cursor stays null when the first call fails, and then there is nothing to release.
        if (cur) ldap_ber_free(cur, 0);
        return types;
    }
};

TEST_F(Entries, WalkChainOfEntriesReferencesAndResult) {
    std::string e = entry_op("cn=a", ""), r = tlv(0x73, ostr("ldap://h/")), res = result_op(0x65, 0);
    // Five messages with one id: entries (0x64) at positions 0 and 2, references (0x73) at 1 and
    // 3, the search result (0x65) at 4. Alternating the kinds forces the typed walks to skip over
    // messages of the other kind.
    LDAPMessage *c = chain({message(2, e), message(2, r), message(2, e), message(2, r), message(2, res)});
    LDAPMessage *m[5];
    m[0] = c;
    for (int i = 1; i < 5; ++i) m[i] = m[i - 1]->lm_next;

    EXPECT_EQ(ldap_msgid(c), 2);
    EXPECT_EQ(ldap_msgtype(c), 0x64);
    EXPECT_EQ(ldap_msgtype(m[4]), 0x65);
    EXPECT_EQ(ldap_first_message(ld, c), c);
    EXPECT_EQ(ldap_next_message(ld, m[3]), m[4]);
    EXPECT_EQ(ldap_next_message(ld, m[4]), nullptr);
    EXPECT_EQ(ldap_count_messages(ld, c), 5);
    // Counting starts at the message passed in, not at the head of the chain: from m[3] there
    // remain the second reference and the result, so 2.
    EXPECT_EQ(ldap_count_messages(ld, m[3]), 2);

    EXPECT_EQ(ldap_first_entry(ld, c), m[0]);
    EXPECT_EQ(ldap_next_entry(ld, m[0]), m[2]);
    EXPECT_EQ(ldap_next_entry(ld, m[2]), nullptr);
    // Behind m[3] there is just the result, so a walk for entries that starts here finds none even
    // though the chain holds two.
    EXPECT_EQ(ldap_first_entry(ld, m[3]), nullptr);
    EXPECT_EQ(ldap_count_entries(ld, c), 2);
    EXPECT_EQ(ldap_first_reference(ld, c), m[1]);
    EXPECT_EQ(ldap_next_reference(ld, m[1]), m[3]);   // the next one, not the same
    EXPECT_EQ(ldap_next_reference(ld, m[3]), nullptr);
    EXPECT_EQ(ldap_count_references(ld, m[2]), 1);

    // Handed out alone: a chain of one for messages, but entry and
    // reference walks still follow the links behind it.
    m[0]->lm_flags |= LDAP_MSG_FLAG_ALONE;
    EXPECT_EQ(ldap_count_messages(ld, m[0]), 1);
    EXPECT_EQ(ldap_next_message(ld, m[0]), nullptr);
    EXPECT_EQ(ldap_count_entries(ld, m[0]), 2);
    EXPECT_EQ(ldap_next_entry(ld, m[0]), m[2]);
    EXPECT_EQ(ldap_count_references(ld, m[0]), 2);
    // Running off the end of a chain returned null several times above, and that must not be
    // recorded as an error.
    EXPECT_EQ(err(), LDAP_SUCCESS);
}

// Two conventions for null are pinned here: the chain functions and counters treat a null message
// or array as empty, while the readers of an entry's contents also record LDAP_PARAM_ERROR.
TEST_F(Entries, NullArgumentsAndRefusedGate) {
    EXPECT_EQ(ldap_msgid(nullptr), -1);
    EXPECT_EQ(ldap_msgtype(nullptr), 0);
    EXPECT_EQ(ldap_msgfree(nullptr), 0);
    EXPECT_EQ(ldap_count_values(nullptr), 0);
    EXPECT_EQ(ldap_count_values_len(nullptr), 0);
    EXPECT_EQ(ldap_count_messages(ld, nullptr), 0);
    EXPECT_EQ(ldap_count_entries(ld, nullptr), 0);
    EXPECT_EQ(ldap_first_entry(ld, nullptr), nullptr);
    EXPECT_EQ(ldap_next_reference(ld, nullptr), nullptr);

    EXPECT_EQ(ldap_get_dn(ld, nullptr), nullptr);
    EXPECT_EQ(err(), LDAP_PARAM_ERROR);
    BerElement *cur = nullptr;
    EXPECT_EQ(ldap_first_attribute(ld, nullptr, &cur), nullptr);
    EXPECT_EQ(err(), LDAP_PARAM_ERROR);
    // A well-formed entry, so that the refusals that follow can come from the null cursor pointer
    // or the null type name alone.
    LDAPMessage *e = received(message(1, entry_op("cn=a", "")));
    EXPECT_EQ(ldap_first_attribute(ld, e, nullptr), nullptr);
    EXPECT_EQ(err(), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_next_attribute(ld, e, nullptr), nullptr);
    EXPECT_EQ(err(), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_count_attributes(ld, nullptr), 0);
    EXPECT_EQ(err(), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_get_values(ld, e, nullptr), nullptr);
    EXPECT_EQ(err(), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_get_values_len(ld, nullptr, "cn"), nullptr);
    EXPECT_EQ(err(), LDAP_PARAM_ERROR);

    // Not a live handle: the gate refuses each call with its own result.
    alignas(LDAP) char fake[sizeof(LDAP)] = {};
    // Zeroed storage with the size and alignment of an LDAP, so its fields can be read but do not
    // describe an open handle. The entry is still the good one from above. Counters answer -1
    // here, which keeps a refused handle apart from the 0 they give for a null message.
    LDAP *bad = reinterpret_cast<LDAP *>(fake);
    EXPECT_EQ(ldap_count_messages(bad, e), -1);
    EXPECT_EQ(ldap_count_entries(bad, e), -1);
    EXPECT_EQ(ldap_count_references(bad, e), -1);
    EXPECT_EQ(ldap_count_attributes(bad, e), -1);
    EXPECT_EQ(ldap_first_message(bad, e), nullptr);
    EXPECT_EQ(ldap_first_entry(bad, e), nullptr);
    EXPECT_EQ(ldap_get_dn(bad, e), nullptr);
    EXPECT_EQ(ldap_get_values(bad, e, "cn"), nullptr);
}

// One entry that is both input and expectation: attrs is encoded for the wire and then compared
// with what the readers return, in the same order.
struct EntryCase {
    const char *name;
    std::string dn;
    Attrs attrs;
};

// Builds a string octet by octet, so that zero octets are kept; constructing it from a C string
// literal would stop at the first one.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s.push_back(static_cast<char>(x));
    return s;
}

const std::vector<EntryCase> &entry_cases() {
    // The lengths are picked for their encodings: 300 needs two length octets (82 01 2c) and 70000
    // needs three (83 01 11 70). A type of 400 octets is still accepted, and MalformedEntries
    // shows 401 being refused. The empty second jpegPhoto value checks that a zero-length value is
    // counted and returned.
    static const std::vector<EntryCase> cases = {
        {"plain", "cn=Babs,dc=example,dc=com",
         {{"cn", {"Babs"}}, {"objectClass", {"top", "person"}}, {"sn", {"Jensen"}}}},
        {"no attributes", "dc=example", {}},
        {"binary values", "cn=photo",
         {{"jpegPhoto", {bytes({0x00, 0xff, 0x80, 0x0a, 0x00}), std::string()}}, {"uid", {"p"}}}},
        {"non-ASCII UTF-8", "cn=J\xc3\xbcrgen \xc3\x9cnal,o=M\xc3\xbcnchen",
         {{"cn", {"J\xc3\xbcrgen \xc3\x9cnal", "\xe6\x97\xa5\xe6\x9c\xac"}}, {"description", {"\xf0\x9f\x98\x80"}}}},
        {"long-form lengths", "cn=big", {{"description", {std::string(300, 'x'), std::string(70000, 'y')}}}},
        {"type of 400 octets", "cn=t", {{std::string(400, 'a'), {"v"}}}},
        {"attribute without values", "cn=typesonly", {{"cn", {}}, {"mail", {}}}},
    };
    return cases;
}

// Folds a to z by hand, so the result does not depend on the locale and octets of 0x80 and above
// pass through unchanged.
std::string upper(std::string s) {
    for (char &c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

TEST_F(Entries, ReadsDnTypesAndValues) {
    for (const auto &tc : entry_cases()) {
        SCOPED_TRACE(tc.name);
        // Controls behind the entry are not attributes.
        std::string ctrls = tlv(0xA0, seq(ostr("1.2.3")));
        LDAPMessage *e = received(message(5, entry_op(tc.dn, attrs_of(tc.attrs)), ctrls));
        for (int pass = 0; pass < 2; ++pass) {   // reading never moves the entry
            char *dn = ldap_get_dn(ld, e);
            ASSERT_NE(dn, nullptr);
            EXPECT_EQ(std::string(dn), tc.dn);
            ldap_memfree(dn);
        }
        EXPECT_EQ(ldap_count_attributes(ld, e), static_cast<int>(tc.attrs.size()));

        std::vector<std::string> types;
        BerElement *cur = nullptr;
        for (char *a = ldap_first_attribute(ld, e, &cur); a; a = ldap_next_attribute(ld, e, cur)) {
            types.emplace_back(a);
            ldap_memfree(a);
        }
        // The loop ended on null; a success code is what shows that it reached the end of the list
        // and did not break off.
        EXPECT_EQ(err(), LDAP_SUCCESS);
        ASSERT_NE(cur, nullptr);   // also after an entry without attributes
        EXPECT_EQ(ldap_next_attribute(ld, e, cur), nullptr);   // stays at the end
        ldap_ber_free(cur, 0);
        // Has to stop the test on a mismatch, because the loop below indexes types by the
        // positions of tc.attrs.
        ASSERT_EQ(types.size(), tc.attrs.size());

        for (size_t i = 0; i < tc.attrs.size(); ++i) {
            const auto &[type, vals] = tc.attrs[i];
            EXPECT_EQ(types[i], type);
            // Asks with the name in capitals, while the char ** lookup below uses the spelling on
            // the wire, so both folded and exact matches are covered.
            berval **bv = ldap_get_values_len(ld, e, upper(type).c_str());
            // For an attribute without values this expects 0. Since counting a null array also
            // gives 0, the check accepts a null result as well as an empty array.
            ASSERT_EQ(ldap_count_values_len(bv), static_cast<int>(vals.size()));
            for (size_t k = 0; k < vals.size(); ++k)
                EXPECT_EQ(std::string(bv[k]->bv_val, bv[k]->bv_len), vals[k]) << type << " value " << k;
            ldap_value_free_len(bv);
            char **sv = ldap_get_values(ld, e, type.c_str());
            ASSERT_EQ(ldap_count_values(sv), static_cast<int>(vals.size()));
            // Values from this reader are C strings, so the expectation is cut at its first zero
            // octet too: 00 ff 80 0a 00 compares as an empty string, although it still counts as a
            // value.
            for (size_t k = 0; k < vals.size(); ++k) EXPECT_EQ(std::string(sv[k]), vals[k].c_str());
            ldap_value_free(sv);
        }
        // A name that is not in the entry gives the same code as a malformed entry, so callers
        // cannot tell the two cases apart by the error.
        EXPECT_EQ(ldap_get_values(ld, e, "absentType"), nullptr);
        EXPECT_EQ(err(), LDAP_DECODING_ERROR);
        EXPECT_EQ(ldap_get_values_len(ld, e, "absentType"), nullptr);
        EXPECT_EQ(err(), LDAP_DECODING_ERROR);
    }
}

TEST_F(Entries, CaseFoldingIsAsciiOnly) {
    LDAPMessage *e = received(message(1, entry_op("cn=x", attrs_of({{"\xc3\xa9tat", {"1"}}, {"Cn", {"x"}}}))));
    char **v = ldap_get_values(ld, e, "cN");
    ASSERT_EQ(ldap_count_values(v), 1);
    ldap_value_free(v);
    // The two letters are c3 89 and c3 a9 in UTF-8. Their second octets differ and lie outside
    // ASCII, so they are compared as they stand and the lookup fails.
    EXPECT_EQ(ldap_get_values(ld, e, "\xc3\x89tat"), nullptr);   // É is not é here
    v = ldap_get_values(ld, e, "\xc3\xa9TAT");
    EXPECT_EQ(ldap_count_values(v), 1);
    ldap_value_free(v);
}

// The attribute cursor reads the entry's own octets: walking an entry
// with one large value costs the type buffers and the cursor record, and
// reading the value costs the value once, whatever the value's size.
TEST_F(Entries, CursorWalksTheEntryInPlace) {
    // 8 MiB, far above the 4096 octets of slack allowed below, so a walk that copied the value
    // even once would break the limit.
    const size_t big = 8u << 20;
    std::string photo(big, 'p');
    LDAPMessage *e = received(
        message(1, entry_op("cn=x", attrs_of({{"cn", {"x"}}, {"jpegPhoto", {photo}}, {"sn", {"y"}}}))));
    // The second pass holds a repeated read to the same limits as the first one.
    for (int pass = 0; pass < 2; ++pass) {
        unsigned long long before = ldap_int_alloc_bytes();
        std::vector<std::string> types = walk_types(e);
        EXPECT_EQ(err(), LDAP_SUCCESS);
        EXPECT_EQ(types, (std::vector<std::string>{"cn", "jpegPhoto", "sn"}));
        EXPECT_LE(ldap_int_alloc_bytes() - before, 4096u);

        before = ldap_int_alloc_bytes();
        berval **bv = ldap_get_values_len(ld, e, "jpegPhoto");
        ASSERT_EQ(ldap_count_values_len(bv), 1);
        EXPECT_EQ(bv[0]->bv_len, big);
        EXPECT_EQ(std::string(bv[0]->bv_val, bv[0]->bv_len), photo);
        ldap_value_free_len(bv);
        // Leaves room for one copy of the value: the limit is 8388608 + 4096 octets, while two
        // copies would take 16777216.
        EXPECT_LE(ldap_int_alloc_bytes() - before, big + 4096u);
    }
    // Two cursors over one entry walk independently.
    BerElement *c1 = nullptr, *c2 = nullptr;
    char *a1 = ldap_first_attribute(ld, e, &c1);
    char *a2 = ldap_first_attribute(ld, e, &c2);
    // Moves c1 ahead while c2 still stands on the first attribute. If the position were shared,
    // the later step of c2 would give "sn" instead of "jpegPhoto".
    char *b1 = ldap_next_attribute(ld, e, c1);
    EXPECT_STREQ(a1, "cn");
    EXPECT_STREQ(a2, "cn");
    EXPECT_STREQ(b1, "jpegPhoto");
    char *b2 = ldap_next_attribute(ld, e, c2);
    EXPECT_STREQ(b2, "jpegPhoto");
    // The names were compared after further calls on both cursors, so a returned name has to
    // outlive the cursor's next step. Each one is freed separately from its cursor.
    for (char *p : {a1, a2, b1, b2}) ldap_memfree(p);
    ldap_ber_free(c1, 1);
    ldap_ber_free(c2, 0);
}

TEST_F(Entries, BinaryValuesAreNeverTranslated) {
    // With pass-through off, strings are translated to the local code page;
    // octet values handed out as bervals must come back unchanged.
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_UTF8_IO, LDAP_OPT_OFF), LDAP_SUCCESS);
    // c3 28 is a lead octet without its continuation, and the zero octet in the middle would cut
    // the value short if it were handled as a C string.
    std::string raw = bytes({0xc3, 0x28, 0xff, 0xfe, 0x00, 0x80});   // not UTF-8 at all
    LDAPMessage *e = received(message(1, entry_op("cn=x", attrs_of({{"userCertificate", {raw}}}))));
    berval **bv = ldap_get_values_len(ld, e, "usercertificate");
    ASSERT_EQ(ldap_count_values_len(bv), 1);
    EXPECT_EQ(std::string(bv[0]->bv_val, bv[0]->bv_len), raw);
    ldap_value_free_len(bv);
}

// A damaged entry and what each reader makes of it. The expectations are separate because the
// readers go to different depths: the DN can be readable when the attributes are not, and counting
// can succeed where reading a type fails.
struct BadEntry {
    const char *name;
    std::string op;
    bool dn_ok;
    int first_attr_err;   // recorded by ldap_first_attribute
    int count;            // ldap_count_attributes
};

TEST_F(Entries, MalformedEntries) {
    std::string good_attr = attr("cn", {"a"});
    // Counting steps over attributes by their outer length and does not look at the type inside.
    // In "second attribute broken", 30 03 04 05 61 has a correct outer length of 3, but its type
    // claims 5 octets with one present: the count is 2, while the walk yields "cn" and then fails.
    // For the same reason the type of 401 octets counts as 1.
    const std::vector<BadEntry> cases = {
        {"empty operation", tlv(0x64, ""), false, LDAP_DECODING_ERROR, 0},
        {"no attribute list", tlv(0x64, ostr("cn=a")), true, LDAP_DECODING_ERROR, 0},
        {"DN longer than the entry", unhex("64 06 04 10 63 6e 3d 61 30 00"), false, LDAP_DECODING_ERROR, 0},
        {"attribute list longer than the entry", tlv(0x64, ostr("cn=a") + unhex("30 7f") + good_attr), true,
         LDAP_DECODING_ERROR, 0},
        {"attribute longer than the list", tlv(0x64, ostr("cn=a") + tlv(0x30, unhex("30 40 04 02 63 6e"))), true,
         LDAP_DECODING_ERROR, 0},
        {"type of 401 octets", entry_op("cn=a", attr(std::string(401, 't'), {"v"})), true, LDAP_DECODING_ERROR,
         1},
        {"second attribute broken", entry_op("cn=a", good_attr + unhex("30 03 04 05 61")), true, LDAP_SUCCESS, 2},
        {"multi-octet tag in DN", tlv(0x64, unhex("1f 01 61") + seq(good_attr)), false, LDAP_DECODING_ERROR, 0},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        LDAPMessage *e = received(seq(integer(3) + tc.op));
        char *dn = ldap_get_dn(ld, e);
        EXPECT_EQ(dn != nullptr, tc.dn_ok);
        if (!dn) {
            EXPECT_EQ(err(), LDAP_DECODING_ERROR);
        }
        // Also reached with null when the DN was refused, so ldap_memfree has to accept null.
        ldap_memfree(dn);

        // Starts from a non-null junk value, so that finding null after a failure proves that the
        // call itself cleared the cursor.
        BerElement *cur = reinterpret_cast<BerElement *>(1);
        char *a = ldap_first_attribute(ld, e, &cur);
        EXPECT_EQ(err(), tc.first_attr_err);
        if (tc.first_attr_err != LDAP_SUCCESS) {
            EXPECT_EQ(a, nullptr);
            EXPECT_EQ(cur, nullptr);
        } else {
            ASSERT_NE(a, nullptr);
            ldap_memfree(a);
            // Reached for the case whose second attribute is broken: the first name comes out and
            // the next step fails. The cursor remains the caller's to free after that failure.
            EXPECT_EQ(ldap_next_attribute(ld, e, cur), nullptr);
            EXPECT_EQ(err(), LDAP_DECODING_ERROR);
            ldap_ber_free(cur, 0);
        }
        EXPECT_EQ(ldap_count_attributes(ld, e), tc.count);
        char **v = ldap_get_values(ld, e, "nomatch");
        EXPECT_EQ(v, nullptr);
        EXPECT_EQ(err(), LDAP_DECODING_ERROR);
    }
}

// The protocol's shapes are checked: the entry is constructed, its
// attribute list and each attribute a SEQUENCE, each value set a SET, and
// no length indefinite. Any other shape makes the readers fail with 84
// instead of handing out an empty but successful result.
struct WrongShape {
    const char *name;
    std::string op;
    bool dn_ok;
    std::vector<std::string> types;   // what the attribute walk yields before failing
    bool cn_values_ok;                // ldap_get_values(.., "cn") still finds them
    bool count_ok;                    // counting looks at the attributes' shape only
};

TEST_F(Entries, WrongShapesAreDecodingErrors) {
    const std::string cn = attr("cn", {"a"});
    // A lookup stops at its match, so "cn" is still found when the damage comes after it, while a
    // count has to step over the whole list and fails. Wrong value sets are the reverse: the count
    // succeeds, but walk and lookup fail. 0x44 is the entry tag 0x64 without the constructed bit
    // 0x20.
    const std::vector<WrongShape> cases = {
        {"attribute list as OCTET STRING", tlv(0x64, ostr("cn=x") + tlv(0x04, cn)), true, {}, false, false},
        {"attribute list as INTEGER", tlv(0x64, ostr("cn=x") + unhex("02 01 00")), true, {}, false, false},
        {"attribute list as SET", tlv(0x64, ostr("cn=x") + tlv(0x31, cn)), true, {}, false, false},
        {"attribute as SET", entry_op("cn=x", tlv(0x31, ostr("cn") + tlv(0x31, ostr("a")))), true, {}, false,
         false},
        {"attribute as OCTET STRING", entry_op("cn=x", tlv(0x04, ostr("cn") + tlv(0x31, ostr("a")))), true, {},
         false, false},
        {"values as SEQUENCE", entry_op("cn=x", seq(ostr("cn") + seq(ostr("a")))), true, {}, false, true},
        {"values as OCTET STRING", entry_op("cn=x", seq(ostr("cn") + ostr("a"))), true, {}, false, true},
        {"indefinite attribute list", tlv(0x64, ostr("cn=x") + unhex("30 80") + cn + unhex("00 00")), true, {},
         false, false},
        {"indefinite attribute", entry_op("cn=x", unhex("30 80 04 02 63 6e 31 03 04 01 61 00 00")), true, {},
         false, false},
        {"primitive entry operation", tlv(0x44, ostr("cn=x") + seq(cn)), false, {}, false, false},
        {"DN as INTEGER", tlv(0x64, integer(7) + seq(cn)), false, {}, false, false},
        {"DN as SEQUENCE", tlv(0x64, seq(ostr("cn=x")) + seq(cn)), false, {}, false, false},
        {"garbage after the first attribute", entry_op("cn=x", cn + unhex("1f")), true, {"cn"}, true, false},
        {"second attribute as OCTET STRING", entry_op("cn=x", cn + ostr("sn")), true, {"cn"}, true, false},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        LDAPMessage *e = received(seq(integer(4) + tc.op));
        char *dn = ldap_get_dn(ld, e);
        EXPECT_EQ(dn != nullptr, tc.dn_ok);
        EXPECT_EQ(err(), tc.dn_ok ? LDAP_SUCCESS : LDAP_DECODING_ERROR);
        ldap_memfree(dn);

        EXPECT_EQ(walk_types(e), tc.types);
        EXPECT_EQ(err(), LDAP_DECODING_ERROR);

        // The walk has just left a decoding error behind, so where success is expected the count
        // must also reset the recorded code. The number returned is not checked, just the code.
        ldap_count_attributes(ld, e);
        EXPECT_EQ(err(), tc.count_ok ? LDAP_SUCCESS : LDAP_DECODING_ERROR);

        char **v = ldap_get_values(ld, e, "cn");
        EXPECT_EQ(v != nullptr, tc.cn_values_ok);
        EXPECT_EQ(err(), tc.cn_values_ok ? LDAP_SUCCESS : LDAP_DECODING_ERROR);
        ldap_value_free(v);
        berval **bv = ldap_get_values_len(ld, e, "cn");
        EXPECT_EQ(bv != nullptr, tc.cn_values_ok);
        ldap_value_free_len(bv);
    }
}

// Fails each allocation of a reader in turn: the result is either complete
// or absent with an error recorded, and nothing leaks (the sanitizer's leak
// check sees the rest).
TEST_F(Entries, AllocationFailures) {
    LDAPMessage *e = received(message(
        1, entry_op("cn=a,dc=b", attrs_of({{"cn", {"a", "b", "c"}}, {"mail", {"m@x"}}, {"o", {"x"}}}))));
    // Repeats call with the n-th allocation failing, n = 1, 2, 3 and so on, until it succeeds
    // because n lies beyond its last allocation: a reader that allocates three times fails for 1
    // to 3 and passes at 4. call must report false for an incomplete result; check runs once, on
    // the complete one.
    auto run = [&](auto call, auto check) {
        for (long n = 1;; ++n) {
            ldap_int_alloc_fail_after(n);
            bool ok = call();
            // Switches the injection off before anything else runs, so the checks and the next
            // round's setup are not hit by it.
            ldap_int_alloc_fail_after(0);
            if (ok) {
                EXPECT_GT(n, 1);   // the failures were really injected
                check();
                return;
            }
            int code = err();
            EXPECT_TRUE(code == LDAP_NO_MEMORY || code == LDAP_DECODING_ERROR) << "n=" << n << " code " << code;
            // Ends the loop if the reader never succeeds; otherwise n would grow without limit.
            ASSERT_LT(n, 200);
        }
    };
    char *dn = nullptr;
    // A failed round leaves dn null, so there is nothing to free between rounds; the one complete
    // result is freed after run returns.
    run([&] { return (dn = ldap_get_dn(ld, e)) != nullptr; }, [&] { EXPECT_STREQ(dn, "cn=a,dc=b"); });
    ldap_memfree(dn);

    char **sv = nullptr;
    // Three values, so that failures also strike after part of the result has been built. The
    // caller sees null then, and releasing the finished part is up to the reader.
    run([&] { return (sv = ldap_get_values(ld, e, "CN")) != nullptr; },
        [&] { EXPECT_EQ(ldap_count_values(sv), 3); });
    ldap_value_free(sv);

    berval **bv = nullptr;
    run([&] { return (bv = ldap_get_values_len(ld, e, "cn")) != nullptr; },
        [&] { EXPECT_EQ(ldap_count_values_len(bv), 3); });
    ldap_value_free_len(bv);

    std::string all;
    run(
        [&] {
            // Drops the names that an earlier round collected before it failed; otherwise they
            // would be prepended to the final list.
            all.clear();
            BerElement *cur = nullptr;
            char *a = ldap_first_attribute(ld, e, &cur);
            if (!a) {
                EXPECT_EQ(cur, nullptr);
                return false;
            }
            while (a) {
                all += a;
                all += ';';
                ldap_memfree(a);
                a = ldap_next_attribute(ld, e, cur);
            }
            // A failed allocation in the middle of the walk ends the loop with null just as the
            // end of the list does. The code is what separates a full walk from a partial one, and
            // it is read before the cursor is released.
            bool done = err() == LDAP_SUCCESS;
            ldap_ber_free(cur, 0);
            return done;
        },
        [&] { EXPECT_EQ(all, "cn;mail;o;"); });
}

} // namespace
