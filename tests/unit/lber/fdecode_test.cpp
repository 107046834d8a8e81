// fdecode_test.cpp - the fber decoder: primitive readers and fber_scanf
// over tables of (octets, format, expected values or failure), alias
// strings and their terminator, the string vector, and translation.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ldap.h"
#include "lber_test_util.h"

using namespace lbertest;

namespace {

// ---- integers -----------------------------------------------------------

struct IntCase {
    const char *in;
    ber_tag_t rc;
    ber_int_t value;
};

TEST(Fdecode, IntegersTable) {
    // Contents are sign-extended from their first octet: FF is -1, while 00 80 stays 128. Up to
    // four octets are accepted, and an empty integer reads as 0. A long-form length is fine where
    // a short one would do, as in 02 84 00 00 00 01 05.
    const IntCase cases[] = {
        {"02 01 FF", 2, -1},          {"02 01 7F", 2, 127},
        {"02 02 00 80", 2, 128},      {"02 04 FF FF FF FE", 2, -2},
        {"02 02 FF FE", 2, -2},       {"02 00", 2, 0},
        {"0A 01 03", 0x0A, 3},        {"02 04 7F FF FF FF", 2, INT32_MAX},
        {"02 84 00 00 00 01 05", 2, 5},
        {"02 05 00 00 00 00 01", -1, 0},   // five octets
        {"02 02 01", -1, 0},               // contents end early
        {"02", -1, 0},                     // header ends early
        {"1F 01 00", -1, 0},               // multi-octet tag
        {"02 85 00 00 00 00 01 00", -1, 0},   // five length octets
        {"02 84 00 00 00", -1, 0},         // length octets end early
        {"02 84 FF FF FF FF 00", -1, 0},   // length past the data
    };
    for (const auto &c : cases) {
        FberPtr ber = fber_from_hex(c.in);
        ASSERT_TRUE(ber);
        // The start value differs from every expected value, so a failure that left the variable
        // alone would show.
        ber_int_t v = 12345;
        EXPECT_EQ(fber_scanf(ber.get(), "i", &v), c.rc) << c.in;
        EXPECT_EQ(v, c.value) << c.in;   // 0 when nothing was read
        FberPtr again = fber_from_hex(c.in);
        ber_int_t w = 12345;
        EXPECT_EQ(fber_get_int(again.get(), &w), c.rc) << c.in;
        EXPECT_EQ(w, c.value) << c.in;
    }
}

TEST(Fdecode, BooleanTrueReadsAsMinusOne) {
    FberPtr ber = fber_from_hex("01 01 FF 01 01 00");
    ber_int_t a = 0, b = 7;
    EXPECT_EQ(fber_scanf(ber.get(), "bb", &a, &b), 1);
    EXPECT_EQ(a, -1);
    EXPECT_EQ(b, 0);
}

// ---- tags and lengths ---------------------------------------------------

TEST(Fdecode, TagAndLengthForms) {
    // Only the header is judged: 04 05 is accepted with no contents behind it. 1F and BF both have
    // the five low bits set, which announces a multi-octet tag; the fber reader refuses that form,
    // although the classic one reads it.
    struct {
        const char *in;
        ber_tag_t tag;
        ber_len_t len;
    } cases[] = {
        {"04 05", 4, 5},
        {"04 80", -1, 0},                 // indefinite form: no length at all
        {"04 81 C8", 4, 200},
        {"30 84 00 00 01 00", 0x30, 256},
        {"1F 00", -1, 0},
        {"BF 00", -1, 0},
        {"04 85 00 00 00 00 01", -1, 0},
        {"04", -1, 0},
        {"", -1, 0},
    };
    for (const auto &c : cases) {
        FberPtr ber = fber_from_hex(c.in);
        ber_len_t len = 999;
        // Peeking must not move the position, whether it succeeds or fails. The skip afterwards
        // reads the same header and accepts a null length pointer.
        char *start = ber->ber_ptr;
        EXPECT_EQ(fber_peek_tag(ber.get(), &len), c.tag) << c.in;
        EXPECT_EQ(ber->ber_ptr, start);
        if (c.tag != -1) {
            EXPECT_EQ(len, c.len) << c.in;
            EXPECT_EQ(fber_skip_tag(ber.get(), nullptr), c.tag);
        }
    }
}

// The strict reader: no indefinite lengths, and a constructed element is
// entered only when its tag says constructed; the same table holds for the
// fber and the classic interpreter.
struct StrictCase {
    const char *in;
    const char *fmt;   // "{i}", "[i]", "i", "v" or "V"
    ber_tag_t rc;
};

// Runs one format on either interpreter with an output of the type its first letter needs, since a
// variable argument of the wrong type would be undefined. The vectors are released whatever the
// result, because a failing letter can leave the entries read so far.
ber_tag_t scan_strict(bool classic, BerElement *ber, const char *fmt) {
    ber_int_t v = 0;
    if (fmt[0] == 'v') {
        char **vec = nullptr;
        ber_tag_t rc = classic ? ber_scanf(ber, fmt, &vec) : fber_scanf(ber, fmt, &vec);
        free_strvec(vec);
        return rc;
    }
    if (fmt[0] == 'V') {
        struct berval **vec = nullptr;
        ber_tag_t rc = classic ? ber_scanf(ber, fmt, &vec) : fber_scanf(ber, fmt, &vec);
        ber_bvecfree(vec);
        return rc;
    }
    return classic ? ber_scanf(ber, fmt, &v) : fber_scanf(ber, fmt, &v);
}

TEST(Fdecode, StrictConstructedAndIndefinite) {
    // What counts is bit 0x20 of the tag: 30, 31, 64 and A0 have it, while 02, 04 and 80 do not.
    // Class and number are not compared, so '{' also enters 31 or 64. A bare 'v' or 'V' reads the
    // header of the set itself. An empty or absent vector gives 0, not -1.
    const StrictCase cases[] = {
        {"30 03 02 01 05", "{i}", 2},
        {"31 03 02 01 05", "{i}", 2},
        {"64 03 02 01 05", "{i}", 2},          // application, constructed
        {"04 03 02 01 05", "{i}", -1},         // OCTET STRING is not entered
        {"02 03 02 01 05", "{i}", -1},         // nor an INTEGER
        {"A0 03 02 01 05", "[i]", 2},
        {"80 03 02 01 05", "[i]", -1},         // primitive context tag
        {"30 80 02 01 05 00 00", "{i}", -1},   // indefinite outer length
        {"02 80 05", "i", -1},
        {"31 03 04 01 61", "v", 4},
        {"31 03 04 01 61", "V", 4},
        {"04 03 04 01 61", "v", -1},           // values in a primitive
        {"04 03 04 01 61", "V", -1},
        {"31 80 04 01 61 00 00", "v", -1},
        {"31 05 04 80 61 00 00", "V", -1},     // indefinite inner length
        {"31 00", "v", 0},                     // empty: nothing read, no failure
        {"", "V", 0},                          // absent: likewise
    };
    for (bool classic : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(classic ? "classic " : "fber ") + c.in + " " + c.fmt);
            if (classic) {
                BerPtr ber = ber_from_hex(c.in);
                ASSERT_TRUE(ber);
                EXPECT_EQ(scan_strict(true, ber.get(), c.fmt), c.rc);
            } else {
                FberPtr ber = fber_from_hex(c.in);
                ASSERT_TRUE(ber);
                EXPECT_EQ(scan_strict(false, ber.get(), c.fmt), c.rc);
            }
        }
    }
    // The classic header readers refuse the length octet 80 themselves, even when end-of-contents
    // octets follow.
    for (const char *in : {"04 80", "30 80 04 00 00 00"}) {
        BerPtr ber = ber_from_hex(in);
        ber_len_t len = 0;
        EXPECT_EQ(ber_skip_tag(ber.get(), &len), -1) << in;
        EXPECT_EQ(ber_peek_tag(ber.get(), &len), -1) << in;
    }
}

TEST(Fdecode, SkipElementNeverPassesEnd) {
    // The second element announces 16 octets and has one. Skipping it stops at ber_end and still
    // reports 0; the third skip finds no header and fails.
    FberPtr ber = fber_from_hex("04 01 61 04 10 62");
    EXPECT_EQ(fber_skip_element(ber.get()), 0);
    EXPECT_EQ(ber->ber_ptr - ber->ber_buf, 3);
    EXPECT_EQ(fber_skip_element(ber.get()), 0);
    EXPECT_EQ(ber->ber_ptr, ber->ber_end);
    EXPECT_EQ(fber_skip_element(ber.get()), -1);

    FberPtr s = fber_from_hex("04 10 62 63");
    ber_int_t v = 0;
    // 'x' takes everything up to the end, so 'i' finds nothing to read and the call fails.
    EXPECT_EQ(fber_scanf(s.get(), "xi", &v), -1);
    EXPECT_EQ(s->ber_ptr, s->ber_end);
}

TEST(Fdecode, FirstElement) {
    FberPtr ber = fber_from_hex("30 05 04 03 61 62 63 02 01 01");
    ber_len_t len = 0;
    char *last = nullptr;
    // Tag and length are those of the inner string. The position moves past the outer header only,
    // to offset 2, and last is the end of the outer contents, 2 + 5 = 7.
    EXPECT_EQ(fber_first_element(ber.get(), &len, &last), 4);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(last, ber->ber_buf + 7);
    EXPECT_EQ(ber->ber_ptr, ber->ber_buf + 2);

    FberPtr empty = fber_from_hex("31 00 02 01 01");
    // An empty set fails, yet its header is consumed, so the position is at the integer that
    // follows.
    EXPECT_EQ(fber_first_element(empty.get(), &len, &last), -1);
    EXPECT_EQ(empty->ber_ptr, empty->ber_buf + 2);
}

// ---- strings ------------------------------------------------------------

TEST(Fdecode, ScanfStringLetters) {
    FberPtr ber = fber_from_hex("30 05 04 03 61 62 63");
    char *a = nullptr;
    EXPECT_EQ(fber_scanf(ber.get(), "{a", &a), 4);
    ASSERT_TRUE(a);
    EXPECT_STREQ(a, "abc");
    free(a);

    // Three characters need a fourth place for the terminator, so size 3 is refused. On success n
    // changes from the capacity to the length without the terminator.
    for (ber_len_t size : {3u, 4u}) {
        FberPtr s = fber_from_hex("04 03 61 62 63");
        char buf[8] = "zzzzzzz";
        ber_len_t n = size;
        ber_tag_t rc = fber_scanf(s.get(), "s", buf, &n);
        if (size == 3) {
            EXPECT_EQ(rc, -1);
        } else {
            EXPECT_EQ(rc, 4);
            EXPECT_EQ(n, 3u);
            EXPECT_STREQ(buf, "abc");
        }
    }

    FberPtr o = fber_from_hex("04 02 00 41 04 01 42");
    struct berval bv = {99, reinterpret_cast<char *>(0x1)};
    struct berval *bvp = nullptr;
    // 'o' fills the caller's struct and allocates only the value, while 'O' allocates the struct
    // as well. That is why the first is released with free and the second with ber_bvfree.
    EXPECT_EQ(fber_scanf(o.get(), "oO", &bv, &bvp), 4);
    EXPECT_EQ(bv.bv_len, 2u);
    EXPECT_EQ(memcmp(bv.bv_val, "\0A", 3), 0);   // copy plus terminator
    ASSERT_TRUE(bvp);
    EXPECT_EQ(bvp->bv_len, 1u);
    EXPECT_STREQ(bvp->bv_val, "B");
    free(bv.bv_val);
    ber_bvfree(bvp);
}

TEST(Fdecode, FailedStringReadLeavesOutputsNull) {
    // Five octets are announced and two are present. The pointers start out non-null to show that
    // a failed letter stores null, which a caller can still pass to free.
    FberPtr ber = fber_from_hex("04 05 61 62");
    char *a = reinterpret_cast<char *>(0x1);
    EXPECT_EQ(fber_scanf(ber.get(), "a", &a), -1);
    EXPECT_EQ(a, nullptr);
    FberPtr o = fber_from_hex("04 05 61 62");
    struct berval *bvp = reinterpret_cast<struct berval *>(0x1);
    EXPECT_EQ(fber_scanf(o.get(), "O", &bvp), -1);
    EXPECT_EQ(bvp, nullptr);
}

TEST(Fdecode, NullBitsTagsAndLengths) {
    FberPtr n = fber_from_hex("05 00");
    EXPECT_EQ(fber_scanf(n.get(), "n"), 5);
    FberPtr bad = fber_from_hex("05 01 00");
    EXPECT_EQ(fber_scanf(bad.get(), "n"), -1);

    FberPtr b = fber_from_hex("03 03 07 A5 80");
    char *bits = nullptr;
    int nbits = 0;
    // Two octets hold 16 bits and the first content octet says 7 are unused: 16 - 7 = 9.
    EXPECT_EQ(fber_scanf(b.get(), "B", &bits, &nbits), 3);
    ASSERT_TRUE(bits);
    EXPECT_EQ(nbits, 9);
    EXPECT_EQ(hex(bits, 2), "A5 80");
    free(bits);
    // In order: no unused-bits octet at all, one unused bit with no data octet to hold it, and 8
    // unused bits where 7 is the most that makes sense.
    for (const char *in : {"03 00", "03 01 01", "03 02 08 FF"}) {
        FberPtr bb = fber_from_hex(in);
        bits = reinterpret_cast<char *>(0x1);
        EXPECT_EQ(fber_scanf(bb.get(), "B", &bits, &nbits), -1) << in;
        EXPECT_EQ(bits, nullptr);
    }

    FberPtr t = fber_from_hex("A3 02 02 00");
    ber_int_t tag = 0, tag2 = 0, len = 0;
    // 't' and 'l' only look at the header; 'T' is the one that moves past it. Had 't' consumed it,
    // 'T' would have returned 02, the tag inside.
    EXPECT_EQ(fber_scanf(t.get(), "tlT", &tag, &len, &tag2), 0xA3);
    EXPECT_EQ(tag, 0xA3);
    EXPECT_EQ(tag2, 0xA3);
    EXPECT_EQ(len, 2);
    EXPECT_EQ(t->ber_ptr - t->ber_buf, 2);
}

TEST(Fdecode, ResultOfLastLetterAndUnknownLetter) {
    FberPtr ber = fber_from_hex("30 08 0A 01 00 04 00 04 00");
    ber_int_t code = -5;
    char *m = nullptr, *e = nullptr;
    // The result is the tag of the last string, whatever the closing brace or the value of code.
    // Empty strings come back as "", not as null, and need freeing.
    EXPECT_EQ(fber_scanf(ber.get(), "{eaa}", &code, &m, &e), 4);
    EXPECT_EQ(code, 0);
    EXPECT_STREQ(m, "");
    EXPECT_STREQ(e, "");
    free(m);
    free(e);
    EXPECT_EQ(fber_scanf(ber.get(), ""), 0);
    FberPtr u = fber_from_hex("02 01 01");
    ber_int_t v = 0;
    // Letters are handled left to right, so the integer is already stored when the unknown letter
    // fails the call.
    EXPECT_EQ(fber_scanf(u.get(), "iq", &v), -1);
    EXPECT_EQ(v, 1);
}

// ---- aliases and vectors -------------------------------------------------

TEST(Fdecode, AliasTerminatedLater) {
    FberPtr ber = fber_from_hex("04 01 61 04 01 62");
    char *a = nullptr, *b = nullptr;
    ber_len_t la = 0;
    // The alias points into the element's buffer. A terminator written now would overwrite the tag
    // of the next element, so ber_alias_end remembers the place and the next read fills it in once
    // that tag has been used.
    EXPECT_EQ(fber_get_string_alias(ber.get(), &a, &la), 4);
    EXPECT_EQ(la, 1u);
    EXPECT_EQ(a, ber->ber_buf + 2);
    EXPECT_EQ(a[1], 0x04);   // not terminated yet
    EXPECT_EQ(fber_get_string_alias(ber.get(), &b, nullptr), 4);
    EXPECT_STREQ(a, "a");
    EXPECT_EQ(ber->ber_alias_end, ber->ber_end);
    // The last alias has no later read to finish it, so this call writes the zero, here at
    // ber_end, just past the data. It may be called again with nothing pending, or with a null
    // element.
    fber_terminate_string(ber.get());
    EXPECT_STREQ(b, "b");
    EXPECT_EQ(ber->ber_alias_end, nullptr);
    fber_terminate_string(ber.get());
    fber_terminate_string(nullptr);
}

TEST(Fdecode, StringVectorGrowsPastSixteen) {
    std::string body;
    // Seventeen entries of four octets make 68, which fits the one-octet length form used below.
    for (int i = 0; i < 17; ++i) body += unhex("04 02") + std::string(1, 'a' + i) + "x";
    std::string raw = unhex("30") + std::string(1, static_cast<char>(body.size())) + body;
    struct berval bv = {static_cast<ber_len_t>(raw.size()), raw.data()};
    FberPtr ber(fber_init2(&bv));
    char **vec = nullptr;
    // Success is 0 here, not a tag. The entries point into the element, so vec must be used before
    // ber is released, and the last entry is complete only after fber_terminate_string.
    ASSERT_EQ(fber_get_string_vector(ber.get(), &vec), 0);
    ASSERT_TRUE(vec);
    fber_terminate_string(ber.get());
    int n = 0;
    for (; vec[n]; ++n) EXPECT_EQ(std::string(vec[n]), std::string(1, 'a' + n) + "x");
    EXPECT_EQ(n, 17);
    free(vec);   // entries are aliases
}

TEST(Fdecode, StringVectorEdgeCases) {
    char **vec = reinterpret_cast<char **>(0x1);
    FberPtr empty = fber_from_hex("30 00");
    EXPECT_EQ(fber_get_string_vector(empty.get(), &vec), 0);
    EXPECT_EQ(vec, nullptr);
    FberPtr bad = fber_from_hex("30 05 04 01 61 04 09");
    // Unlike the 'v' letter, this reader drops the entries already read: a broken second entry
    // leaves vec null.
    EXPECT_EQ(fber_get_string_vector(bad.get(), &vec), -1);
    EXPECT_EQ(vec, nullptr);
}

TEST(Fdecode, ScanfVectors) {
    FberPtr ber = fber_from_hex("31 06 04 01 61 04 01 62 30 03 04 01 63");
    char **v = nullptr;
    struct berval **bv = nullptr;
    // "[v]" starts at the header of the set and leaves the position after its last value, ready
    // for "{V}". Both vectors end with a null pointer and are freed together with their entries.
    EXPECT_EQ(fber_scanf(ber.get(), "[v]{V}", &v, &bv), 4);
    ASSERT_TRUE(v);
    EXPECT_STREQ(v[0], "a");
    EXPECT_STREQ(v[1], "b");
    EXPECT_EQ(v[2], nullptr);
    ASSERT_TRUE(bv);
    EXPECT_EQ(bv[0]->bv_len, 1u);
    EXPECT_STREQ(bv[0]->bv_val, "c");
    EXPECT_EQ(bv[1], nullptr);
    free_strvec(v);
    ber_bvecfree(bv);

    FberPtr empty = fber_from_hex("31 00 02 01 07");
    ber_int_t i = 0;
    v = reinterpret_cast<char **>(0x1);
    // An empty set stores null and moves past the header, so 'i' reads the integer that follows.
    EXPECT_EQ(fber_scanf(empty.get(), "{v}i", &v, &i), 2);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(i, 7);

    // A broken entry fails the letter; the entries before it stay.
    FberPtr broken = fber_from_hex("31 05 04 01 61 04 07");
    EXPECT_EQ(fber_scanf(broken.get(), "{v}", &v), -1);
    ASSERT_TRUE(v);
    EXPECT_STREQ(v[0], "a");
    EXPECT_EQ(v[1], nullptr);
    free_strvec(v);
}

// Where a vector stops and where it leaves the read position, for both
// interpreters: a value may run past the end of its set as long as it is
// within the data; a value whose contents run past the data fails after
// its header; one whose header cannot be read fails before it.
TEST(Fdecode, ScanfVectorBoundaries) {
    struct Case {
        const char *in;
        ber_tag_t rc;
        const char *entries;   // joined with ','
        long pos;              // read position after the letter
    };
    // Second row: the set ends at offset 5, but the value that starts inside it runs to 7, which
    // is still data, so it is accepted. Third row: the header at 5 is read, its seven octets are
    // missing, and the position stays at 7. Fourth row: 1F cannot be read as a header, so the
    // position stays at 5.
    const Case cases[] = {
        {"31 06 04 01 61 04 01 62", 4, "a,b", 8},
        {"31 03 04 03 61 62 63 02 01 07", 4, "abc", 7},
        {"31 05 04 01 61 04 07", -1, "a", 7},
        {"31 04 04 01 61 1F", -1, "a", 5},
        {"31 02 04 05 61", -1, "", 4},
    };
    for (bool classic : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(classic ? "classic " : "fber ") + c.in);
            BerPtr cb = classic ? ber_from_hex(c.in) : BerPtr();
            FberPtr fb = classic ? FberPtr() : fber_from_hex(c.in);
            // Exactly one of the two owners is set; ber only borrows from it.
            BerElement *ber = classic ? cb.get() : fb.get();
            ASSERT_TRUE(ber);
            char **v = nullptr;
            EXPECT_EQ(classic ? ber_scanf(ber, "{v}", &v) : fber_scanf(ber, "{v}", &v), c.rc);
            std::string got;
            for (int i = 0; v && v[i]; ++i) got += (i ? "," : "") + std::string(v[i]);
            EXPECT_EQ(got, c.entries);
            EXPECT_EQ(ber->ber_ptr - ber->ber_buf, c.pos);
            free_strvec(v);
        }
    }
}

TEST(Fdecode, ScanfVectorGrowth) {
    std::string body;
    for (int i = 0; i < 1500; ++i) body += unhex("04 01 41");
    // 1500 entries of three octets are 4500, or 0x1194, so the four length octets are 00 00 11 94.
    std::string raw = unhex("30 84") + std::string(1, 0) + std::string(1, 0) +
                      std::string(1, static_cast<char>(body.size() >> 8)) +
                      std::string(1, static_cast<char>(body.size() & 0xff)) + body;
    struct berval bv = {static_cast<ber_len_t>(raw.size()), raw.data()};
    FberPtr ber(fber_init2(&bv));
    struct berval **vals = nullptr;
    EXPECT_EQ(fber_scanf(ber.get(), "{V}", &vals), 4);
    ASSERT_TRUE(vals);
    int n = 0;
    while (vals[n]) ++n;
    EXPECT_EQ(n, 1500);
    ber_bvecfree(vals);
}

// ---- translation --------------------------------------------------------

class FdecodeXlate : public ::testing::Test {
protected:
    // The code page and the environment variable outlast a single test, so each test starts from a
    // known state and clears the variable again. lber_legacy_forget goes with every change of it,
    // so that no earlier setting is remembered.
    void SetUp() override {
        ASSERT_EQ(ldap_set_iconv_local_codepage("ISO88591"), 0);
        unsetenv("LDAP_LEGACY_UTF8_XLATE_MODE");
        lber_legacy_forget();
    }
    void TearDown() override {
        unsetenv("LDAP_LEGACY_UTF8_XLATE_MODE");
        lber_legacy_forget();
    }
};

TEST_F(FdecodeXlate, Utf8ToLocalForVersion3) {
    FberPtr ber = fber_from_hex("04 02 C3 A9 04 02 C3 A9 04 02 C3 A9 04 02 C3 A9");
    // Pass-through off and version 3 switch translation on. Sizes count translated octets: C3 A9
    // becomes E9, length 1. Classic ber_scanf differs in that its 'o' translates too.
    attach_session(ber.get(), 0, 3);
    char *a = nullptr;
    char buf[4];
    ber_len_t size = sizeof(buf);
    struct berval o = {0, nullptr};
    struct berval *O = nullptr;
    EXPECT_EQ(fber_scanf(ber.get(), "asoO", &a, buf, &size, &o, &O), 4);
    EXPECT_STREQ(a, "\xE9");
    EXPECT_EQ(size, 1u);
    EXPECT_STREQ(buf, "\xE9");
    EXPECT_EQ(o.bv_len, 2u);   // 'o' never translates
    ASSERT_TRUE(O);
    EXPECT_EQ(O->bv_len, 1u);
    EXPECT_STREQ(O->bv_val, "\xE9");
    free(a);
    free(o.bv_val);
    ber_bvfree(O);
}

TEST_F(FdecodeXlate, PassThroughVersion2AndLegacy) {
    // Mode 0 turns pass-through on, mode 1 uses version 2 and mode 2 sets the legacy variable; one
    // of these is enough to keep the octets as they are. Mode 2 comes last because the variable
    // stays set until TearDown.
    for (int mode = 0; mode < 3; ++mode) {
        if (mode == 2) {
            setenv("LDAP_LEGACY_UTF8_XLATE_MODE", "", 1);
            lber_legacy_forget();
        }
        FberPtr ber = fber_from_hex("04 02 C3 A9");
        attach_session(ber.get(), mode == 0 ? 1 : 0, mode == 1 ? 2 : 3);
        char *a = nullptr;
        EXPECT_EQ(fber_scanf(ber.get(), "a", &a), 4) << mode;
        EXPECT_STREQ(a, "\xC3\xA9") << mode;
        free(a);
    }
}

TEST_F(FdecodeXlate, FailedTranslationFailsTheLetter) {
    FberPtr ber = fber_from_hex("04 01 FF");   // not UTF-8
    attach_session(ber.get(), 0, 3);
    char *a = reinterpret_cast<char *>(0x1);
    EXPECT_EQ(fber_scanf(ber.get(), "a", &a), -1);
    EXPECT_EQ(a, nullptr);
    // The capacity is checked after translation: C3 A9 and a terminator would need three octets,
    // E9 and a terminator need two.
    FberPtr s = fber_from_hex("04 02 C3 A9");
    attach_session(s.get(), 0, 3);
    char buf[2];
    ber_len_t size = sizeof(buf);   // fits once translated, not before
    EXPECT_EQ(fber_scanf(s.get(), "s", buf, &size), 4);
    EXPECT_STREQ(buf, "\xE9");
}

} // namespace
