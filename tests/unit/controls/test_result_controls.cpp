// Paged results, sorting and virtual list view: the hand-written BER
// primitives at their boundaries, each builder's octets, each parser over
// well-formed and malformed values, and allocation failures.
#include <limits.h>
#include <string.h>

#include "controls_fixture.h"

using velorn_test::alloc_failure_loop;
using velorn_test::CtrlList;
using velorn_test::hex;
using velorn_test::unhex;

namespace {

// Runs the control builders and parsers over tables of inputs, comparing the built values as hex
// text and the parsed results field by field. Builder tests go from arguments to octets, while
// parser tests put hex values under an OID in a CtrlList and check the return code, the outputs
// and who frees them. Outputs are seeded with recognisable values first, because the functions
// differ in whether a failure leaves an output alone or sets it to null. This pointer is such a
// seed: it is not null and must not be dereferenced or freed. Allocation failure loops repeat
// those checks when memory runs out.
struct berval *const kUntouched = reinterpret_cast<struct berval *>(0x1);

// ---- primitives -------------------------------------------------------------

TEST(BerPrimitives, LengthFieldSizesAtTheirBoundaries) {
    // Up to 127 the length fits in one octet. Above that comes a lead octet plus two, three or
    // four length octets; a single length octet is not used, so 128 already takes 3 in all.
    const struct { unsigned int n; int octets; } cases[] = {
        {0, 1}, {127, 1}, {128, 3}, {255, 3}, {65535, 3}, {65536, 4},
        {16777215, 4}, {16777216, 5}, {UINT_MAX, 5},
    };
    for (const auto &c : cases) EXPECT_EQ(getLength_len(c.n), c.octets) << c.n;
}

TEST(BerPrimitives, IntegerSizesAtTheirBoundaries) {
    // Sizes are those of the shortest signed form: 127 and -128 fit in one octet, while 128 needs
    // a leading zero octet to stay positive and -129 no longer fits.
    const struct { int v; int octets; } cases[] = {
        {0, 1}, {127, 1}, {-128, 1}, {128, 2}, {-129, 2}, {32767, 2}, {-32768, 2}, {32768, 3},
        {-32769, 3}, {8388607, 3}, {-8388608, 3}, {8388608, 4}, {-8388609, 4}, {INT_MAX, 4}, {INT_MIN, 4},
    };
    for (const auto &c : cases) EXPECT_EQ(getLength_int(c.v), c.octets) << c.v;
}

TEST(BerPrimitives, LengthsEncodeAndDecodeBack) {
    const struct { unsigned int n; const char *hex; } cases[] = {
        {0, "00"}, {127, "7F"}, {128, "82 00 80"}, {300, "82 01 2C"}, {65535, "82 FF FF"},
        {65536, "83 01 00 00"}, {16777216, "84 01 00 00 00"}, {UINT_MAX, "84 FF FF FF FF"},
    };
    for (const auto &c : cases) {
        char buf[8] = {};
        char *p = buf;
        int octets = getLength_len(c.n);
        // encode_len advances the pointer it is given, so the distance from buf is the number of
        // octets written. For 300, which is 0x012C, that is 82 01 2C.
        encode_len(&p, octets, c.n);
        EXPECT_EQ(p - buf, octets);
        EXPECT_EQ(velorn_test::hex_text(buf, static_cast<size_t>(p - buf), true), c.hex);
        char *q = buf;
        EXPECT_EQ(static_cast<unsigned int>(decode_len(&q)), c.n);
        EXPECT_EQ(q, p) << c.hex;
    }
}

TEST(BerPrimitives, DecodeLenReadsEveryLongFormAndGivesZeroForOthers) {
    // The decoder takes more than the encoder writes: the 81 form and lengths padded with zeros.
    // For the lead octets 80, 85 and FF it returns 0 and steps over that one octet only, so the
    // caller cannot tell them from a real zero by the value alone.
    const struct { const char *hex; int value; long advance; } cases[] = {
        {"81 C8", 200, 2}, {"82 00 05", 5, 3}, {"83 00 00 05", 5, 4}, {"84 00 00 00 05", 5, 5},
        {"80", 0, 1}, {"85 00 00 00 00 05", 0, 1}, {"FF", 0, 1},
    };
    for (const auto &c : cases) {
        std::string b = unhex(c.hex);
        char *p = b.data();
        EXPECT_EQ(decode_len(&p), c.value) << c.hex;
        EXPECT_EQ(p - b.data(), c.advance) << c.hex;
    }
}

TEST(BerPrimitives, IntegersEncodeBigEndianAndDecodeUnsigned) {
    // Decoding does not extend the sign: -1 is written as FF and read back as 255. 200 is written
    // as 00 C8, since C8 alone would be a negative number.
    const struct { int v; const char *hex; unsigned int back; } cases[] = {
        {0, "00", 0}, {100, "64", 100}, {200, "00 C8", 200}, {-1, "FF", 0xFF}, {-128, "80", 0x80},
        {32768, "00 80 00", 32768}, {INT_MAX, "7F FF FF FF", 0x7FFFFFFF}, {INT_MIN, "80 00 00 00", 0x80000000u},
    };
    for (const auto &c : cases) {
        char buf[8] = {};
        char *p = buf;
        int octets = getLength_int(c.v);
        encode_int(&p, octets, c.v);
        // Later checks read octets characters from buf, so a wrong advance ends the test here.
        ASSERT_EQ(p - buf, octets);
        EXPECT_EQ(velorn_test::hex_text(buf, static_cast<size_t>(octets), true), c.hex);
        char *q = buf;
        EXPECT_EQ(static_cast<unsigned int>(decode_int(&q, octets)), c.back) << c.hex;
        EXPECT_EQ(q, p);
    }
}

// ---- paged results -------------------------------------------------------------

class PageControl : public velorn_test::ControlsTest {};

TEST_F(PageControl, ValuesAndCriticality) {
    // The 300 octet cookie gives 3 + 4 + 300 = 307 (0x133) octets of content and 311 in all. With
    // 193 the content is 3 + 4 + 193 = 200 (0xC8), which would fit in one length octet but is
    // still written as 82 00 C8.
    std::string c300(300, 'x'), c193(193, 'y');
    // total 0: the prefix is the whole value
    const struct {
        // The size is encoded as a signed integer, so 0xFFFFFFFF comes out as the single octet FF,
        // while 200 gets a leading zero.
        unsigned int size;
        const std::string *cookie;
        // Only 'T' makes the control critical; 0, 1 and the lower case 't' do not.
        char crit;
        const char *prefix;
        int critical;
        size_t total;
    } cases[] = {
        {100, nullptr, 0, "30 05 02 01 64 04 00", 0, 0},
        {200, nullptr, 'T', "30 06 02 02 00 C8 04 00", 1, 0},
        {0, nullptr, 1, "30 05 02 01 00 04 00", 0, 0},
        {500, nullptr, 't', "30 06 02 02 01 F4 04 00", 0, 0},
        {70000, nullptr, 'T', "30 07 02 03 01 11 70 04 00", 1, 0},
        {0xFFFFFFFFu, nullptr, 'T', "30 05 02 01 FF 04 00", 1, 0},
        {5, &c300, 'T', "30 82 01 33 02 01 05 04 82 01 2C 78 78", 1, 311},
        {5, &c193, 0, "30 82 00 C8 02 01 05 04 82 00 C1 79", 0, 204},
    };
    for (const auto &c : cases) {
        struct berval bv = {0, nullptr};
        if (c.cookie) bv = {static_cast<ber_len_t>(c.cookie->size()), const_cast<char *>(c.cookie->data())};
        LDAPControl *ctrl = nullptr;
        ASSERT_EQ(ldap_create_page_control(ld, c.size, c.cookie ? &bv : nullptr, c.crit, &ctrl), LDAP_SUCCESS);
        EXPECT_STREQ(ctrl->ldctl_oid, "1.2.840.113556.1.4.319");
        EXPECT_EQ(ctrl->ldctl_iscritical, c.critical) << c.prefix;
        std::string got = hex(ctrl);
        EXPECT_EQ(got.substr(0, strlen(c.prefix)), c.prefix);
        // For the long cookies only the start of the text is compared, so the total length stands
        // in for the rest.
        if (c.total) EXPECT_EQ(ctrl->ldctl_value.bv_len, c.total) << c.prefix;
        else EXPECT_EQ(got, c.prefix);
        ldap_control_free(ctrl);
    }
}

TEST_F(PageControl, EmptyCookieIsAnEmptyOctetString) {
    // A cookie of length zero must give the same octets as a null cookie, because the first
    // request of a paged search has none to send.
    struct berval empty = {0, const_cast<char *>("")};
    LDAPControl *ctrl = nullptr;
    ASSERT_EQ(ldap_create_page_control(ld, 100, &empty, 'T', &ctrl), LDAP_SUCCESS);
    EXPECT_EQ(hex(ctrl), "30 05 02 01 64 04 00");
    ldap_control_free(ctrl);
}

TEST_F(PageControl, RefusalsLeaveTheOutputAlone) {
    // The seed shows that a refused call does not even set the output to null, unlike the sort and
    // list view builders below.
    LDAPControl *ctrl = reinterpret_cast<LDAPControl *>(0x1);
    EXPECT_EQ(ldap_create_page_control(nullptr, 1, nullptr, 'T', &ctrl), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_create_page_control(ld, 1, nullptr, 'T', nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ctrl, reinterpret_cast<LDAPControl *>(0x1));
    // Nothing resets ctrl between runs, so the seed must survive each failed attempt that comes
    // before the first success.
    alloc_failure_loop([&] { return ldap_create_page_control(ld, 10, nullptr, 'T', &ctrl); }, {LDAP_NO_MEMORY},
                       [&](int rc) {
                           if (rc == LDAP_SUCCESS) ldap_control_free(ctrl);
                           else EXPECT_EQ(ctrl, reinterpret_cast<LDAPControl *>(0x1));
                       });
}

TEST_F(PageControl, ParsesResponses) {
    // A null cookie here means the element is absent and the output stays unwritten, while ""
    // means an empty cookie was returned. In 30 05 02 03 05 04 00 the integer claims three octets
    // and swallows what looks like a cookie, giving 0x050400; claiming four overruns the sequence
    // and fails. Octets left over inside or after the sequence are refused, as are integers of
    // zero or five octets and the length forms 80 and 85.
    const struct { const char *value; int rc; unsigned int count; const char *cookie; } cases[] = {
        {"30 05 02 01 00 04 00", LDAP_SUCCESS, 0, ""},
        {"30 03 02 01 05", LDAP_SUCCESS, 5, nullptr},
        {"30 07 02 01 05 04 02 61 62", LDAP_SUCCESS, 5, "61 62"},
        {"30 84 00 00 00 07 02 01 05 04 02 61 62", LDAP_SUCCESS, 5, "61 62"},
        {"30 81 03 02 01 05", LDAP_SUCCESS, 5, nullptr},
        {"30 08 02 04 7F FF FF FF 04 00", LDAP_SUCCESS, 0x7FFFFFFF, ""},
        {"30 08 02 04 FF FF FF FF 04 00", LDAP_SUCCESS, 0xFFFFFFFFu, ""},
        {"30 08 02 02 27 10 04 82 00 00", LDAP_SUCCESS, 10000, ""},
        // malformed
        {"", LDAP_DECODING_ERROR, 0, nullptr},
        {"31 03 02 01 05", LDAP_DECODING_ERROR, 0, nullptr},
        {"30 00", LDAP_DECODING_ERROR, 0, nullptr},
        {"30", LDAP_DECODING_ERROR, 0, nullptr},
        {"30 03 04 01 05", LDAP_DECODING_ERROR, 0, nullptr},
        {"30 02 02 00", LDAP_DECODING_ERROR, 0, nullptr},
        {"30 01 02", LDAP_DECODING_ERROR, 0, nullptr},
        {"30 07 02 05 00 00 00 00 01", LDAP_DECODING_ERROR, 0, nullptr},
        {"30 05 02 01 05 04", LDAP_DECODING_ERROR, 0, nullptr},
        {"30 05 02 01 05 04 05", LDAP_DECODING_ERROR, 0, nullptr},
        {"30 05 02 03 05 04 00", LDAP_SUCCESS, 0x050400, nullptr},
        {"30 05 02 04 05 04 00", LDAP_DECODING_ERROR, 0, nullptr},
        {"30 05 02 01 05 02 00", LDAP_DECODING_ERROR, 0, nullptr},
        {"30 06 02 01 05 04 00 00", LDAP_DECODING_ERROR, 0, nullptr},
        {"30 03 02 01 05 00", LDAP_DECODING_ERROR, 0, nullptr},
        {"30 80 02 01 05 00 00", LDAP_DECODING_ERROR, 0, nullptr},
        {"30 85 00 00 00 00 03 02 01 05", LDAP_DECODING_ERROR, 0, nullptr},
        {"30 84 00 00 00", LDAP_DECODING_ERROR, 0, nullptr},
        {"30 84 FF FF FF FF 02 01 05", LDAP_DECODING_ERROR, 0, nullptr},
        {"30 06 02 84 00 00 00 01", LDAP_DECODING_ERROR, 0, nullptr},
        {"30 07 02 01 05 04 84 00 00", LDAP_DECODING_ERROR, 0, nullptr},
        {"30 07 02 01 05 04 80 00 00", LDAP_DECODING_ERROR, 0, nullptr},
    };
    for (const auto &c : cases) {
        CtrlList list;
        list.add("1.2.840.113556.1.4.319", c.value);
        // 77 appears in none of the rows, so finding it afterwards proves that the count was not
        // written.
        unsigned int count = 77;
        struct berval *cookie = kUntouched;
        int rc = ldap_parse_page_control(ld, list.get(), &count, &cookie);
        EXPECT_EQ(rc, c.rc) << c.value;
        if (rc != LDAP_SUCCESS) {
            // A failed parse must write neither output, so a caller's earlier values stay valid.
            EXPECT_EQ(cookie, kUntouched) << c.value;
            EXPECT_EQ(count, 77u) << c.value;
            continue;
        }
        EXPECT_EQ(count, c.count) << c.value;
        if (!c.cookie) {
            // Even on success an absent cookie leaves the pointer unwritten, so callers have to
            // set it to null beforehand if they mean to free it.
            EXPECT_EQ(cookie, kUntouched) << c.value;
        } else {
            ASSERT_NE(cookie, kUntouched) << c.value;
            ASSERT_NE(cookie->bv_val, nullptr);
            EXPECT_EQ(velorn_test::hex_text(cookie->bv_val, cookie->bv_len, true), c.cookie);
            // One zero octet follows the cookie and is not counted in bv_len.
            EXPECT_EQ(cookie->bv_val[cookie->bv_len], '\0');
            ber_bvfree(cookie);
        }
    }
}

TEST_F(PageControl, LaterControlsReplaceEarlierOnesWithoutLeaking) {
    const char *oid = "1.2.840.113556.1.4.319";
    {
        CtrlList list;
        list.add("1.2.840.113556.1.4.3190", "30 03 02 01 09");
        // When the control occurs twice the later one wins for both fields, and the first cookie,
        // "ab", has to be released inside the call.
        list.add(oid, "30 07 02 01 05 04 02 61 62");
        list.add(oid, "30 07 02 01 07 04 02 63 64");
        unsigned int count = 0;
        struct berval *cookie = nullptr;
        ASSERT_EQ(ldap_parse_page_control(ld, list.get(), &count, &cookie), LDAP_SUCCESS);
        EXPECT_EQ(count, 7u);
        EXPECT_EQ(std::string(cookie->bv_val, cookie->bv_len), "cd");
        ber_bvfree(cookie);
    }
    {   // a later control without cookie keeps the earlier cookie
        CtrlList list;
        list.add(oid, "30 07 02 01 05 04 02 61 62");
        list.add(oid, "30 03 02 01 08");
        unsigned int count = 0;
        struct berval *cookie = nullptr;
        ASSERT_EQ(ldap_parse_page_control(ld, list.get(), &count, &cookie), LDAP_SUCCESS);
        // Count and cookie are taken over separately: 8 comes from the second control, "ab" from
        // the first.
        EXPECT_EQ(count, 8u);
        EXPECT_EQ(std::string(cookie->bv_val, cookie->bv_len), "ab");
        ber_bvfree(cookie);
    }
    {   // a bad later control fails the call and releases the earlier cookie
        CtrlList list;
        list.add(oid, "30 07 02 01 05 04 02 61 62");
        list.add(oid, "30 03 04 01 08");
        unsigned int count = 0;
        struct berval *cookie = kUntouched;
        EXPECT_EQ(ldap_parse_page_control(ld, list.get(), &count, &cookie), LDAP_DECODING_ERROR);
        // The first control had already produced a cookie, yet the output is unwritten: results
        // are handed over only once the whole list has been parsed.
        EXPECT_EQ(cookie, kUntouched);
    }
}

TEST_F(PageControl, MissingControlsAndArguments) {
    unsigned int count = 0;
    struct berval *cookie = nullptr;
    CtrlList none;
    EXPECT_EQ(ldap_parse_page_control(ld, none.get(), &count, &cookie), LDAP_CONTROL_NOT_FOUND);
    CtrlList other;
    // This OID is a prefix of the paged results one and its value is well formed, so only a
    // comparison of the whole OID turns it away.
    other.add("1.2.840.113556.1.4.31", "30 03 02 01 05");
    EXPECT_EQ(ldap_parse_page_control(ld, other.get(), &count, &cookie), LDAP_CONTROL_NOT_FOUND);
    // The list holds no matching control, so getting LDAP_PARAM_ERROR instead of
    // LDAP_CONTROL_NOT_FOUND shows that arguments are checked before the search.
    EXPECT_EQ(ldap_parse_page_control(nullptr, other.get(), &count, &cookie), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_parse_page_control(ld, nullptr, &count, &cookie), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_parse_page_control(ld, other.get(), nullptr, &cookie), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_parse_page_control(ld, other.get(), &count, nullptr), LDAP_PARAM_ERROR);
}

TEST_F(PageControl, BuiltValueParsesBackAndSurvivesAllocationFailure) {
    // The cookie holds a zero octet, so it survives only if its length is used throughout, never
    // strlen.
    struct berval in = {3, const_cast<char *>("k\0y")};
    LDAPControl *ctrl = nullptr;
    ASSERT_EQ(ldap_create_page_control(ld, 12345, &in, 'T', &ctrl), LDAP_SUCCESS);
    LDAPControl *arr[] = {ctrl, nullptr};
    unsigned int count = 0;
    struct berval *cookie = kUntouched;
    // The same control array is parsed on each run, so the parser must not change or free it.
    alloc_failure_loop([&] { return ldap_parse_page_control(ld, arr, &count, &cookie); }, {LDAP_NO_MEMORY},
                       [&](int rc) {
                           if (rc != LDAP_SUCCESS) {
                               EXPECT_EQ(cookie, kUntouched);
                               return;
                           }
                           EXPECT_EQ(count, 12345u);
                           ASSERT_EQ(cookie->bv_len, 3u);
                           EXPECT_EQ(memcmp(cookie->bv_val, "k\0y", 3), 0);
                           // The cookie belongs to the caller and is freed on each success; ctrl
                           // outlives the loop and is freed after it.
                           ber_bvfree(cookie);
                       });
    ldap_control_free(ctrl);
}

// ---- sorting --------------------------------------------------------------------

struct KeyText {
    const char *attr;
    // Null means the token had no colon; an empty string means a colon with nothing after it.
    const char *rule;
    int reverse;
};

TEST(SortKeyList, ParsesTokens) {
    // Only spaces separate tokens, so a tab stays part of the attribute name. One leading dash is
    // taken as the reverse mark, which leaves "-x" from "--x", and the first colon ends the
    // attribute, so "a:b:c" has the rule "b:c".
    const struct { const char *text; std::vector<KeyText> keys; } cases[] = {
        {"-cn sn:2.5.13.3", {{"cn", nullptr, 1}, {"sn", "2.5.13.3", 0}}},
        {"cn:", {{"cn", "", 0}}},
        {"   uid   ", {{"uid", nullptr, 0}}},
        {"-a:1.2 b -c", {{"a", "1.2", 1}, {"b", nullptr, 0}, {"c", nullptr, 1}}},
        {"a:b:c", {{"a", "b:c", 0}}},
        {"a\tb", {{"a\tb", nullptr, 0}}},
        {"--x", {{"-x", nullptr, 1}}},
    };
    for (const auto &c : cases) {
        LDAPsortkey **list = reinterpret_cast<LDAPsortkey **>(0x1);
        ASSERT_EQ(ldap_create_sort_keylist(&list, c.text), LDAP_SUCCESS) << c.text;
        size_t n = 0;
        while (list[n]) ++n;
        // The counts must agree before the loop uses one index for both lists.
        ASSERT_EQ(n, c.keys.size()) << c.text;
        for (size_t i = 0; i < n; ++i) {
            EXPECT_STREQ(list[i]->sk_attrtype, c.keys[i].attr) << c.text;
            // A missing rule must be a null pointer rather than an empty string, because the sort
            // control encodes the two differently.
            if (c.keys[i].rule) EXPECT_STREQ(list[i]->sk_matchruleoid, c.keys[i].rule) << c.text;
            else EXPECT_EQ(list[i]->sk_matchruleoid, nullptr) << c.text;
            EXPECT_EQ(list[i]->sk_reverseorder, c.keys[i].reverse) << c.text;
        }
        ldap_free_sort_keylist(list);
    }
}

TEST(SortKeyList, RefusesEmptyTextAndKeysWithoutAttribute) {
    // A dash or a colon without an attribute name is refused. In "cn -" the first key is good, but
    // the whole list still fails.
    for (const char *text : {"", "    ", "-", ":1.2", "cn -", "-:x"}) {
        LDAPsortkey **list = reinterpret_cast<LDAPsortkey **>(0x1);
        EXPECT_EQ(ldap_create_sort_keylist(&list, text), LDAP_PARAM_ERROR) << '"' << text << '"';
        // The output is set to null on failure, replacing the seed, so a caller can free it
        // without checking.
        EXPECT_EQ(list, nullptr);
    }
    LDAPsortkey **list = reinterpret_cast<LDAPsortkey **>(0x1);
    EXPECT_EQ(ldap_create_sort_keylist(&list, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(ldap_create_sort_keylist(nullptr, "cn"), LDAP_PARAM_ERROR);
    // Freeing a null list must simply return.
    ldap_free_sort_keylist(nullptr);
}

TEST(SortKeyList, AllocationFailuresFreeWhatWasMade) {
    LDAPsortkey **list = nullptr;
    int failures = alloc_failure_loop([&] { return ldap_create_sort_keylist(&list, "-cn sn:2.5.13.3 x:"); },
                                      {LDAP_NO_MEMORY}, [&](int rc) {
                                          if (rc == LDAP_SUCCESS) ldap_free_sort_keylist(list);
                                          else EXPECT_EQ(list, nullptr);
                                      });
    // Three keys at two allocations each plus the array make 1 + 3 * 2 = 7; the matching rules can
    // add more.
    EXPECT_GE(failures, 7);   // the array and two or three allocations per key
}

class SortControl : public velorn_test::ControlsTest {};

TEST_F(SortControl, Values) {
    // Sequence lengths are written in the long form with four octets even when small. The first
    // key holds 4 + 3 = 7 octets, the second 4 + 10 = 14, and with a 6 octet header each the outer
    // length is 6 + 7 + 6 + 14 = 33 (0x21). Tag 80 carries the rule and 81 the reverse flag; the
    // empty rule of "cn:" is written as 80 00, while "uid" gets no rule element.
    const struct { const char *keys; char crit; const char *value; int critical; } cases[] = {
        {"-cn sn:2.5.13.3", 'T',
         "30 84 00 00 00 21 30 84 00 00 00 07 04 02 63 6E 81 01 FF "
         "30 84 00 00 00 0E 04 02 73 6E 80 08 32 2E 35 2E 31 33 2E 33",
         1},
        {"cn:", 1, "30 84 00 00 00 0C 30 84 00 00 00 06 04 02 63 6E 80 00", 0},
        {"uid", 'F', "30 84 00 00 00 0B 30 84 00 00 00 05 04 03 75 69 64", 0},
    };
    for (const auto &c : cases) {
        LDAPsortkey **keys = nullptr;
        ASSERT_EQ(ldap_create_sort_keylist(&keys, c.keys), LDAP_SUCCESS);
        LDAPControl *ctrl = nullptr;
        ASSERT_EQ(ldap_create_sort_control(ld, keys, c.crit, &ctrl), LDAP_SUCCESS) << c.keys;
        EXPECT_STREQ(ctrl->ldctl_oid, "1.2.840.113556.1.4.473");
        EXPECT_EQ(ctrl->ldctl_iscritical, c.critical);
        EXPECT_EQ(hex(ctrl), c.value) << c.keys;
        ldap_control_free(ctrl);
        ldap_free_sort_keylist(keys);
    }
}

TEST_F(SortControl, ReverseIsWrittenOnlyForOne) {
    // Any reverse value other than 1 has to count as ascending; with 2 the key holds just the
    // attribute, 4 octets, and no 81 element.
    LDAPsortkey key = {const_cast<char *>("cn"), nullptr, 2};
    LDAPsortkey *keys[] = {&key, nullptr};
    LDAPControl *ctrl = nullptr;
    ASSERT_EQ(ldap_create_sort_control(ld, keys, 'T', &ctrl), LDAP_SUCCESS);
    EXPECT_EQ(hex(ctrl), "30 84 00 00 00 0A 30 84 00 00 00 04 04 02 63 6E");
    ldap_control_free(ctrl);
}

TEST_F(SortControl, RefusalsAreRecorded) {
    LDAPsortkey key = {const_cast<char *>("cn"), nullptr, 0};
    LDAPsortkey *keys[] = {&key, nullptr};
    LDAPControl *ctrl = reinterpret_cast<LDAPControl *>(0x1);
    EXPECT_EQ(ldap_create_sort_control(ld, nullptr, 'T', &ctrl), LDAP_PARAM_ERROR);
    // The error is also stored in the handle, not just returned.
    EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_create_sort_control(ld, keys, 'T', nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_create_sort_control(nullptr, keys, 'T', &ctrl), LDAP_PARAM_ERROR);
    // A key without an attribute passes the argument check and fails only during encoding, which
    // gives a different code and sets the output to null.
    LDAPsortkey noattr = {nullptr, nullptr, 0};
    LDAPsortkey *bad[] = {&noattr, nullptr};
    EXPECT_EQ(ldap_create_sort_control(ld, bad, 'T', &ctrl), LDAP_ENCODING_ERROR);
    EXPECT_EQ(ctrl, nullptr);
    EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_ENCODING_ERROR);
    ASSERT_EQ(ldap_create_sort_control(ld, keys, 'T', &ctrl), LDAP_SUCCESS);
    // A successful call must clear the error recorded by the one before it.
    EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_SUCCESS);
    ldap_control_free(ctrl);
}

TEST_F(SortControl, AllocationFailures) {
    // Rule and reverse flag are both set, so the failures also reach the encoding of the optional
    // elements.
    LDAPsortkey key = {const_cast<char *>("cn"), const_cast<char *>("2.5.13.3"), 1};
    LDAPsortkey *keys[] = {&key, nullptr};
    LDAPControl *ctrl = nullptr;
    // Running out of memory may be reported as either code, depending on where it happens; the
    // output must be null in both cases.
    alloc_failure_loop([&] { return ldap_create_sort_control(ld, keys, 'T', &ctrl); },
                       {LDAP_NO_MEMORY, LDAP_ENCODING_ERROR}, [&](int rc) {
                           if (rc == LDAP_SUCCESS) ldap_control_free(ctrl);
                           else EXPECT_EQ(ctrl, nullptr);
                       });
}

TEST_F(SortControl, ParsesResponses) {
    // The result code is accepted as ENUMERATED (0A) or INTEGER (02), for example 02 01 35 gives
    // 53, and may have up to four octets. An empty attribute name is reported as null, just like a
    // missing one. The name must carry tag 04, so tag 80 is refused. Length forms with up to four
    // octets pass, but 86 does not.
    const struct { const char *value; int rc; unsigned int result; const char *attr; } cases[] = {
        {"30 03 0A 01 00", LDAP_SUCCESS, 0, nullptr},
        {"30 07 0A 01 10 04 02 63 6E", LDAP_SUCCESS, 16, "cn"},
        {"30 06 02 01 35 04 01 61", LDAP_SUCCESS, 53, "a"},
        {"30 84 00 00 00 06 0A 01 10 04 01 61", LDAP_SUCCESS, 16, "a"},
        {"30 84 00 00 00 08 0A 01 10 04 03 61 62 63", LDAP_SUCCESS, 16, "abc"},
        {"30 05 0A 01 12 04 00", LDAP_SUCCESS, 18, nullptr},
        {"30 06 0A 04 00 00 01 00", LDAP_SUCCESS, 256, nullptr},
        // malformed
        {"", LDAP_DECODING_ERROR, 0, nullptr},
        {"30 00", LDAP_DECODING_ERROR, 0, nullptr},
        {"04 03 0A 01 00", LDAP_DECODING_ERROR, 0, nullptr},
        {"30 07 0A 01 10 80 02 63 6E", LDAP_DECODING_ERROR, 0, nullptr},
        {"30 03 01 01 00", LDAP_DECODING_ERROR, 0, nullptr},
        {"30 02 0A 00", LDAP_DECODING_ERROR, 0, nullptr},
        {"30 07 0A 05 00 00 00 00 01", LDAP_DECODING_ERROR, 0, nullptr},
        {"30 07 0A 01 10 04 05 63 6E", LDAP_DECODING_ERROR, 0, nullptr},
        {"30 07 0A 01 10 04 84 00 00", LDAP_DECODING_ERROR, 0, nullptr},
        {"30 09 0A 01 10 04 02 63 6E 05 00", LDAP_DECODING_ERROR, 0, nullptr},
        {"30 03 0A 01 00 00", LDAP_DECODING_ERROR, 0, nullptr},
        {"30 83 00 00 03 0A 01 00", LDAP_SUCCESS, 0, nullptr},
        {"30 86 00 00 00 00 00 03 0A 01 00", LDAP_DECODING_ERROR, 0, nullptr},
    };
    for (const auto &c : cases) {
        CtrlList list;
        list.add("1.2.840.113556.1.4.474", c.value);
        unsigned int result = 99;
        char *attr = reinterpret_cast<char *>(0x1);
        int rc = ldap_parse_sort_control(ld, list.get(), &result, &attr);
        EXPECT_EQ(rc, c.rc) << c.value;
        // The handle must hold the same code as the return value, on success as well as on
        // failure.
        EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), c.rc) << c.value;
        if (rc != LDAP_SUCCESS) {
            // Unlike the page parser, this one overwrites the attribute output with null when it
            // fails.
            EXPECT_EQ(attr, nullptr) << c.value;
            continue;
        }
        EXPECT_EQ(result, c.result) << c.value;
        if (c.attr) EXPECT_STREQ(attr, c.attr) << c.value;
        else EXPECT_EQ(attr, nullptr) << c.value;
        // The name is a plain heap string owned by the caller; free also accepts the null of the
        // rows without one.
        free(attr);
    }
}

TEST_F(SortControl, RepeatedResponsesAndMissingOnes) {
    const char *oid = "1.2.840.113556.1.4.474";
    CtrlList list;
    list.add(oid, "30 07 0A 01 10 04 02 63 6E");
    list.add(oid, "30 07 0A 01 11 04 02 73 6E");
    unsigned int result = 0;
    char *attr = nullptr;
    ASSERT_EQ(ldap_parse_sort_control(ld, list.get(), &result, &attr), LDAP_SUCCESS);
    // As with paged results the last control wins: 0x11 is 17, and the name is "sn" rather than
    // "cn".
    EXPECT_EQ(result, 17u);
    EXPECT_STREQ(attr, "sn");
    free(attr);

    CtrlList failing;
    failing.add(oid, "30 07 0A 01 10 04 02 63 6E");
    // The integer claims five octets where one is left, so the call fails after the first control
    // has already yielded a name.
    failing.add(oid, "30 03 0A 05 00");
    EXPECT_EQ(ldap_parse_sort_control(ld, failing.get(), &result, &attr), LDAP_DECODING_ERROR);
    // attr still held the address freed above, so null here proves that the call replaced it.
    EXPECT_EQ(attr, nullptr);

    CtrlList none;
    EXPECT_EQ(ldap_parse_sort_control(ld, none.get(), &result, &attr), LDAP_CONTROL_NOT_FOUND);
    EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_CONTROL_NOT_FOUND);
    CtrlList request;
    // This is the OID of the request, one digit away from that of the response, and its value
    // would parse.
    request.add("1.2.840.113556.1.4.473", "30 03 0A 01 00");
    EXPECT_EQ(ldap_parse_sort_control(ld, request.get(), &result, &attr), LDAP_CONTROL_NOT_FOUND);
    EXPECT_EQ(ldap_parse_sort_control(ld, nullptr, &result, &attr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_parse_sort_control(ld, list.get(), nullptr, &attr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_parse_sort_control(ld, list.get(), &result, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_parse_sort_control(nullptr, list.get(), &result, &attr), LDAP_PARAM_ERROR);

    // The list repeats the control, so failures can also strike after the first name was copied;
    // that copy must not show up in attr.
    alloc_failure_loop([&] { return ldap_parse_sort_control(ld, list.get(), &result, &attr); }, {LDAP_NO_MEMORY},
                       [&](int rc) {
                           if (rc == LDAP_SUCCESS) EXPECT_STREQ(attr, "sn");
                           else EXPECT_EQ(attr, nullptr);
                           free(attr);
                       });
}

// ---- virtual list view ---------------------------------------------------------------

class VlvControl : public velorn_test::ControlsTest {};

// The request element writes INTEGERs above 127 in four octets.
TEST_F(VlvControl, Values) {
    struct berval value = {1, const_cast<char *>("b")};
    struct berval context = {2, const_cast<char *>("ab")};
    struct berval empty = {0, const_cast<char *>("")};
    // The first member, 1, does not appear in the octets. A null attribute value selects the A0
    // form with offset and count, otherwise the 81 form with the value replaces it and both
    // numbers are dropped. For 5000 (0x1388) the inner length is 6 + 3 = 9 and the outer 3 + 3 + 6
    // + 9 = 21 (0x15). An empty context is still written as 04 00, a null one is left out.
    const struct { LDAPVLVInfo info; const char *value; } cases[] = {
        {{1, 2, 3, 5000, 0, nullptr, nullptr, nullptr},
         "30 84 00 00 00 15 02 01 02 02 01 03 A0 84 00 00 00 09 02 04 00 00 13 88 02 01 00"},
        {{1, 2, 3, 0, 0, &value, &context, nullptr}, "30 84 00 00 00 0D 02 01 02 02 01 03 81 01 62 04 02 61 62"},
        {{1, 0, 0, 1, 10000, nullptr, &empty, nullptr},
         "30 84 00 00 00 17 02 01 00 02 01 00 A0 84 00 00 00 09 02 01 01 02 04 00 00 27 10 04 00"},
        {{1, 0, 0, 0, 0, &empty, nullptr, nullptr}, "30 84 00 00 00 08 02 01 00 02 01 00 81 00"},
    };
    for (const auto &c : cases) {
        // The table is const, so each row is copied before its address is passed on.
        LDAPVLVInfo info = c.info;
        LDAPControl *ctrl = reinterpret_cast<LDAPControl *>(0x1);
        ASSERT_EQ(ldap_create_vlv_control(ld, &info, &ctrl), LDAP_SUCCESS) << c.value;
        EXPECT_STREQ(ctrl->ldctl_oid, "2.16.840.1.113730.3.4.9");
        // The builder has no criticality argument and marks the control critical in each row.
        EXPECT_EQ(ctrl->ldctl_iscritical, 1);
        EXPECT_EQ(hex(ctrl), c.value);
        ldap_control_free(ctrl);
    }
}

TEST_F(VlvControl, Refusals) {
    // Offset 0 together with a count of 10 is refused when there is no attribute value, and the
    // output is set to null.
    LDAPVLVInfo info = {1, 2, 3, 0, 10, nullptr, nullptr, nullptr};
    LDAPControl *ctrl = reinterpret_cast<LDAPControl *>(0x1);
    EXPECT_EQ(ldap_create_vlv_control(ld, &info, &ctrl), LDAP_PARAM_ERROR);
    EXPECT_EQ(ctrl, nullptr);
    // With offset 1 the structure is valid, so the refusals that follow come from the null
    // arguments alone.
    info.ldvlv_offset = 1;
    EXPECT_EQ(ldap_create_vlv_control(nullptr, &info, &ctrl), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_create_vlv_control(ld, nullptr, &ctrl), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_create_vlv_control(ld, &info, nullptr), LDAP_PARAM_ERROR);
    alloc_failure_loop([&] { return ldap_create_vlv_control(ld, &info, &ctrl); },
                       {LDAP_NO_MEMORY, LDAP_ENCODING_ERROR}, [&](int rc) {
                           if (rc == LDAP_SUCCESS) ldap_control_free(ctrl);
                           else EXPECT_EQ(ctrl, nullptr);
                       });
}

TEST_F(VlvControl, ParsesResponses) {
    // The error code must be ENUMERATED; 02 in its place is refused, although the sort parser
    // accepts it. The optional context is a single element with tag 04, so a second one or tag 80
    // fails. One row declares 0A octets where 3 + 3 + 3 = 9 are present, and another has an extra
    // octet after the sequence.
    const struct { const char *value; int rc; unsigned int pos, count; int err; const char *context; } cases[] = {
        {"30 0B 02 02 13 88 02 02 27 10 0A 01 00", LDAP_SUCCESS, 5000, 10000, 0, nullptr},
        {"30 84 00 00 00 0B 02 02 13 88 02 02 27 10 0A 01 00", LDAP_SUCCESS, 5000, 10000, 0, nullptr},
        {"30 0D 02 01 01 02 01 02 0A 01 4C 04 02 61 62", LDAP_SUCCESS, 1, 2, 76, "61 62"},
        {"30 0B 02 01 01 02 01 02 0A 01 00 04 00", LDAP_SUCCESS, 1, 2, 0, ""},
        // malformed
        {"30 08 02 01 01 02 01 02 0A 01", LDAP_DECODING_ERROR, 0, 0, 0, nullptr},
        {"30 06 02 01 01 02 01 02", LDAP_DECODING_ERROR, 0, 0, 0, nullptr},
        {"30 09 02 01 01 02 01 02 02 01 00", LDAP_DECODING_ERROR, 0, 0, 0, nullptr},
        {"30 0D 02 01 01 02 01 02 0A 01 00 04 00 04 00", LDAP_DECODING_ERROR, 0, 0, 0, nullptr},
        {"30 0B 02 01 01 02 01 02 0A 01 00 80 00", LDAP_DECODING_ERROR, 0, 0, 0, nullptr},
        {"30 0D 02 05 00 00 00 00 01 02 01 02 0A 01 00", LDAP_DECODING_ERROR, 0, 0, 0, nullptr},
        {"30 09 02 01 01 02 01 02 0A 01 00 00", LDAP_DECODING_ERROR, 0, 0, 0, nullptr},
        {"30 0B 02 01 01 02 01 02 0A 01 00 04 05", LDAP_DECODING_ERROR, 0, 0, 0, nullptr},
        {"31 09 02 01 01 02 01 02 0A 01 00", LDAP_DECODING_ERROR, 0, 0, 0, nullptr},
        {"30 0A 02 01 01 02 01 02 0A 01 00", LDAP_DECODING_ERROR, 0, 0, 0, nullptr},
        {"", LDAP_DECODING_ERROR, 0, 0, 0, nullptr},
    };
    for (const auto &c : cases) {
        CtrlList list;
        list.add("2.16.840.1.113730.3.4.10", c.value);
        // No good row expects 7, so a 7 left over shows that the output was not written.
        unsigned int pos = 7, count = 7;
        int err = 7;
        struct berval *context = kUntouched;
        int rc = ldap_parse_vlv_control(ld, list.get(), &pos, &count, &context, &err);
        EXPECT_EQ(rc, c.rc) << c.value;
        if (rc != LDAP_SUCCESS) {
            // A failure leaves the context pointer as it was, in contrast to the sort parser,
            // which sets its output to null.
            EXPECT_EQ(context, kUntouched) << c.value;
            EXPECT_EQ(pos, 7u);
            continue;
        }
        EXPECT_EQ(pos, c.pos) << c.value;
        EXPECT_EQ(count, c.count) << c.value;
        EXPECT_EQ(err, c.err) << c.value;
        if (!c.context) {
            // On success a missing context is written as null, whereas the page parser leaves a
            // missing cookie's pointer alone.
            EXPECT_EQ(context, nullptr) << c.value;
        } else {
            ASSERT_NE(context, nullptr);
            EXPECT_EQ(velorn_test::hex_text(context->bv_val, context->bv_len, true), c.context);
            ber_bvfree(context);
        }
    }
}

TEST_F(VlvControl, FirstResponseCountsAndOutputsAreOptional) {
    const char *oid = "2.16.840.1.113730.3.4.10";
    CtrlList list;
    list.add(oid, "30 0D 02 01 01 02 01 02 0A 01 00 04 02 61 62");
    // The second response differs from the first in position, count and context, so whichever
    // field is read tells which control was used.
    list.add(oid, "30 0F 02 01 03 02 01 04 0A 01 00 04 04 63 64 65 66");
    unsigned int pos = 0;
    ASSERT_EQ(ldap_parse_vlv_control(ld, list.get(), &pos, nullptr, nullptr, nullptr), LDAP_SUCCESS);
    // The first control wins here, the opposite of the page and sort parsers, where the last one
    // does.
    EXPECT_EQ(pos, 1u);
    CtrlList none;
    EXPECT_EQ(ldap_parse_vlv_control(ld, none.get(), &pos, nullptr, nullptr, nullptr), LDAP_CONTROL_NOT_FOUND);
    EXPECT_EQ(ldap_parse_vlv_control(nullptr, list.get(), &pos, nullptr, nullptr, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_parse_vlv_control(ld, nullptr, &pos, nullptr, nullptr, nullptr), LDAP_PARAM_ERROR);
    struct berval *context = kUntouched;
    // Only the context is copied for the caller, so a failed copy must leave its pointer at the
    // seed rather than at a half made value.
    alloc_failure_loop([&] { return ldap_parse_vlv_control(ld, list.get(), &pos, nullptr, &context, nullptr); },
                       {LDAP_NO_MEMORY}, [&](int rc) {
                           if (rc != LDAP_SUCCESS) {
                               EXPECT_EQ(context, kUntouched);
                               return;
                           }
                           EXPECT_EQ(std::string(context->bv_val, context->bv_len), "ab");
                           ber_bvfree(context);
                       });
}

TEST_F(VlvControl, LargeCountsTakeFourOctets) {
    // Each number above 127 takes 6 octets with its header, so the outer length is 3 + 6 + 6 + 9 =
    // 24 (0x18). The offset may be larger than the count when the count is 0.
    LDAPVLVInfo info = {1, 0, 0x7FFFFFFF, 0x12345678, 0, nullptr, nullptr, nullptr};
    LDAPControl *ctrl = nullptr;
    ASSERT_EQ(ldap_create_vlv_control(ld, &info, &ctrl), LDAP_SUCCESS);
    EXPECT_EQ(hex(ctrl),
              "30 84 00 00 00 18 02 01 00 02 04 7F FF FF FF A0 84 00 00 00 09 02 04 12 34 56 78 02 01 00");
    ldap_control_free(ctrl);
}

} // namespace
