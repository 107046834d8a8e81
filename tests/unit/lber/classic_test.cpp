// classic_test.cpp - the classic ber_ interface: minimal tags, lengths and
// integers, DER sequences, growth in blocks, ber_printf/ber_scanf, ber_dup
// and the berval helpers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>

#include "ldap.h"
#include "lber_test_util.h"

using namespace lbertest;

namespace {

// Checks the classic encoder and decoder octet by octet, first through a table of encodings and
// then through tests of growth, refusals, reading, translation and ownership. Each table entry
// runs one lambda on a fresh element; its return value is compared with rc and the octets written
// with expect, even when rc is -1, so a failing call also shows what it had already written. The
// later tests write with one element and read from another built from hex, and free by hand
// wherever the order of release is the point.
struct ClassicCase {
    const char *name;
    int options;
    std::function<int(BerElement *)> run;
    int rc;
    const char *expect;
};

class ClassicEncode : public ::testing::TestWithParam<ClassicCase> {};

TEST_P(ClassicEncode, WritesExactOctets) {
    const ClassicCase &c = GetParam();
    BerPtr ber(ber_alloc_t(c.options));
    ASSERT_TRUE(ber);
    EXPECT_EQ(c.run(ber.get()), c.rc);
    EXPECT_EQ(written(ber.get()), norm(c.expect));
}

// The 'v' letter finds the end of a vector by its null pointer.
const char *kVec[] = {"a", nullptr};
std::string k200(200, 'v');
// Has to stay at namespace scope and above kCases, which keeps a bare pointer into this string. A
// length of 200 needs the long form 81 C8, so the whole element is 1 + 2 + 200 = 203 octets.
std::string kExpect200 = "04 81 C8 " + hex(k200);

// Integers take the fewest octets that keep the sign: 128 becomes 00 80, since 80 alone would read
// as -128. A sequence has a six-octet header by default and a minimal one in DER, so "{i}" with
// 128 gives 6 + 4 = 10 or 2 + 4 = 6. Nine bits fill two octets and leave 7 unused, hence 03 03 07
// A5 80. A 't' tag applies to the next element only.
const ClassicCase kCases[] = {
    {"int128", 0, [](BerElement *b) { return ber_printf(b, "{i}", 128); }, 10,
     "30 84 00 00 00 04 02 02 00 80"},
    {"int128Der", LBER_USE_DER, [](BerElement *b) { return ber_printf(b, "{i}", 128); }, 6,
     "30 04 02 02 00 80"},
    {"intMinus129", 0, [](BerElement *b) { return ber_put_int(b, -129, LBER_DEFAULT); }, 4, "02 02 FF 7F"},
    {"int0", 0, [](BerElement *b) { return ber_put_int(b, 0, LBER_DEFAULT); }, 3, "02 01 00"},
    {"intMinus1", 0, [](BerElement *b) { return ber_put_int(b, -1, LBER_DEFAULT); }, 3, "02 01 FF"},
    {"intMax", 0, [](BerElement *b) { return ber_put_int(b, INT32_MAX, LBER_DEFAULT); }, 6,
     "02 04 7F FF FF FF"},
    {"int32768", 0, [](BerElement *b) { return ber_put_int(b, 32768, LBER_DEFAULT); }, 5, "02 03 00 80 00"},
    {"enum", 0, [](BerElement *b) { return ber_put_enum(b, 2, LBER_DEFAULT); }, 3, "0A 01 02"},
    {"string200", 0,
     [](BerElement *b) { return ber_put_ostring_w(b, k200.data(), 200, LBER_DEFAULT) == 203 ? 0 : -1; }, 0,
     kExpect200.c_str()},
    {"twoOctetTagNull", 0, [](BerElement *b) { return ber_put_null(b, 0x9F21); }, 3, "9F 21 00"},
    {"fourOctetTag", 0, [](BerElement *b) { return ber_put_boolean(b, 1, 0x3F818201); }, 6,
     "3F 81 82 01 01 FF"},
    {"bits", 0, [](BerElement *b) { return ber_put_bitstring(b, "\xA5\x80", 9, LBER_DEFAULT); }, 5,
     "03 03 07 A5 80"},
    {"string", 0, [](BerElement *b) { return ber_put_string_w(b, "hi", 0x80); }, 4, "80 02 68 69"},
    {"nestedDer", LBER_USE_DER, [](BerElement *b) { return ber_printf(b, "{s{n}}", "ab"); }, 10,
     "30 08 04 02 61 62 30 02 05 00"},
    {"nestedBer", 0, [](BerElement *b) { return ber_printf(b, "{s[n]}", "ab"); }, 18,
     "30 84 00 00 00 0C 04 02 61 62 31 84 00 00 00 02 05 00"},
    {"tagRule", 0, [](BerElement *b) { return ber_printf(b, "tii", 0x80, 1, 2); }, 3, "80 01 01 02 01 02"},
    {"vector", LBER_USE_DER, [](BerElement *b) { return ber_printf(b, "t[v]", 0xA1, kVec); }, 5,
     "A1 03 04 01 61"},
    {"closeWithoutOpen", 0, [](BerElement *b) { return ber_printf(b, "i}", 1); }, -1, "02 01 01"},
    {"unknownLetter", 0, [](BerElement *b) { return ber_printf(b, "n%"); }, -1, "05 00"},
    {"writeInsideSeq", 0,
     [](BerElement *b) {
         if (ber_start_seq(b, LBER_DEFAULT) != 0) return -1;
         // Raw octets written inside an open sequence count towards its length: two of them plus
         // the six-octet header make the 8 returned on closing.
         if (ber_write(b, "\x05\x00", 2, 0) != 2) return -1;
         return ber_put_seq(b);
     },
     8, "30 84 00 00 00 02 05 00"},
};

// The names become part of the test names, so each must be unique and made only of characters
// googletest accepts there.
INSTANTIATE_TEST_SUITE_P(Cases, ClassicEncode, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Classic, LongDerSequenceMovesContentsDown) {
    BerPtr ber(der_alloc());
    std::string v(300, 'k');
    // The contents are 4 + 300 = 304 octets, or 0x130, so the DER length takes three octets (82 01
    // 30) and the whole element 308.
    ASSERT_EQ(ber_printf(ber.get(), "{o}", v.data(), 300), 1 + 3 + 4 + 300);
    std::string got = written(ber.get());
    // The hex text spends three characters on each octet except the last, so eight octets are 23
    // characters.
    EXPECT_EQ(got.substr(0, 3 * 8 - 1), norm("30 82 01 30 04 82 01 2C"));
    EXPECT_EQ(ber->ber_ptr - ber->ber_buf, 308);
    // The value must start right behind the two headers, with no gap left after the sequence
    // length turned out shorter than the five-octet form.
    EXPECT_EQ(std::string(ber->ber_buf + 8, 300), v);
}

TEST(Classic, GrowthInBlocksKeepsOpenSequences) {
    BerPtr ber(ber_alloc());
    ASSERT_EQ(ber_start_seq(ber.get(), LBER_DEFAULT), 0);
    EXPECT_EQ(ber->ber_end - ber->ber_buf, 1024);
    ASSERT_EQ(ber_start_set(ber.get(), LBER_DEFAULT), 0);
    std::string v(5000, 'z');
    // 04 82 13 88 and 5000 octets of value. With the two open headers of six octets each, 5016
    // octets are needed, which forces growth while both sequences are still open.
    ASSERT_EQ(ber_put_ostring_w(ber.get(), v.data(), 5000, LBER_DEFAULT), 5004);
    // 1024 + 5 blocks for the value
    EXPECT_EQ(ber->ber_end - ber->ber_buf, 6 * 1024);
    // Each close returns the full size of its element: 6 + 5004 = 5010 for the set, then 6 + 5010
    // = 5016 for the sequence around it. The lengths must land in the grown buffer at the places
    // reserved before it grew.
    EXPECT_EQ(ber_put_set(ber.get()), 5010);
    EXPECT_EQ(ber_put_seq(ber.get()), 5016);
    EXPECT_EQ(written(ber.get()).substr(0, 3 * 16 - 1),
              norm("30 84 00 00 13 92 31 84 00 00 13 8C 04 82 13 88"));
    EXPECT_EQ(ber_realloc(ber.get(), 0), 0);   // at least one block
    EXPECT_EQ(ber->ber_end - ber->ber_buf, 7 * 1024);
}

TEST(Classic, InitAndRefusals) {
    BerPtr ber(ber_alloc_t(0x81));
    EXPECT_EQ(ber->ber_options, 0x01);   // the fber bit is never set
    // ber_init returns 1 on success, unlike the writers that return an octet count or 0, and
    // leaves the element without a buffer.
    EXPECT_EQ(ber_init(ber.get(), 0x01), 1);
    EXPECT_EQ(ber->ber_tag, LBER_DEFAULT);
    EXPECT_EQ(ber->ber_buf, nullptr);

    FberPtr f(fber_alloc());
    EXPECT_EQ(ber_printf(f.get(), "i", 1), -1);
    EXPECT_EQ(ber_write(f.get(), "x", 1, 0), -1);
    EXPECT_EQ(ber_dup(f.get()), nullptr);
    // A refused ber_init must leave the element as it was, so its options still mark it as the
    // fber kind.
    EXPECT_EQ(ber_init(f.get(), 0), -1);
    EXPECT_EQ(f->ber_options, LBER_OPT_FBER);
    // ber_printf_w writes an fber element with the fber primitives.
    EXPECT_EQ(ber_printf_w(f.get(), "{i}", 128), 0);
    // The fber primitives write integers in four octets where the classic ones would use two, and
    // the call returns 0 instead of a count.
    EXPECT_EQ(written(f.get()), norm("30 84 00 00 00 06 02 04 00 00 00 80"));
}

TEST(Classic, TagsReadBack) {
    // A tag's value is its octets read as one big-endian number, so 0x9F21 is written as 9F 21.
    for (ber_tag_t tag : {0x04, 0x9F21, 0xBF8101, 0x3F818201}) {
        BerPtr w(ber_alloc());
        ASSERT_GT(ber_put_null(w.get(), tag), 0);
        BerPtr r = ber_from_hex(written(w.get()));
        EXPECT_EQ(ber_get_tag(r.get()), tag);
        // Reading consumes the tag, so ber_get_null gets a new element over the same octets.
        BerPtr n = ber_from_hex(written(w.get()));
        EXPECT_EQ(ber_get_null(n.get()), tag);
    }
    // A tag still continuing after four octets, two tags cut short, a length of five octets, and a
    // length that promises two octets but has one.
    for (const char *bad : {"1F 81 82 83 04 00", "1F 81", "1F", "04 85 00 00 00 00 01", "04 82 01"}) {
        BerPtr r = ber_from_hex(bad);
        EXPECT_EQ(ber_skip_tag(r.get(), nullptr), -1) << bad;
    }
}

TEST(Classic, Readers) {
    BerPtr ber = ber_from_hex("30 0D 02 02 FF 7F 04 02 68 69 01 01 FF 05 00 31 00");
    ber_len_t len = 0;
    char *last = nullptr;
    // Enters the sequence, returns the tag of its first element without consuming it, and sets
    // last to the end of the contents.
    EXPECT_EQ(ber_first_element(ber.get(), &len, &last), 2);
    ber_int_t v = 0;
    EXPECT_EQ(ber_get_int(ber.get(), &v), 2);
    EXPECT_EQ(v, -129);
    EXPECT_EQ(ber_next_element(ber.get(), &len, last), 4);
    // Exactly enough for "hi" and its terminator.
    char buf[3];
    ber_len_t size = sizeof(buf);
    EXPECT_EQ(ber_get_stringb(ber.get(), buf, &size), 4);
    EXPECT_STREQ(buf, "hi");
    EXPECT_EQ(ber_get_boolean(ber.get(), &v), 1);
    // The content octet FF comes back sign-extended, so true reads as -1 and callers should test
    // for non-zero.
    EXPECT_EQ(v, -1);
    EXPECT_EQ(ber_get_null(ber.get()), 5);
    // Stops at last although 31 00 still follows in the buffer.
    EXPECT_EQ(ber_next_element(ber.get(), &len, last), -1);
    // An empty set has no first element, which is reported in the same way as a failure.
    EXPECT_EQ(ber_first_element(ber.get(), &len, &last), -1);   // 31 00

    // Five content octets are refused for their count, although the value is only 1.
    BerPtr big = ber_from_hex("02 05 00 00 00 00 01");
    EXPECT_EQ(ber_get_int(big.get(), &v), -1);
    BerPtr shortc = ber_from_hex("04 05 61");
    // A non-null start value proves that the failing call itself sets the pointer to null, so a
    // caller may free it without checking.
    char *s = reinterpret_cast<char *>(0x1);
    EXPECT_EQ(ber_get_stringa(shortc.get(), &s), -1);
    EXPECT_EQ(s, nullptr);

    BerPtr r = ber_from_hex("04 03 61 62 63");
    char out[8];
    // A request for eight octets yields the five that are left, and then 0 instead of an error.
    EXPECT_EQ(ber_read(r.get(), out, 8), 5);
    EXPECT_EQ(ber_read(r.get(), out, 8), 0);
}

TEST(Classic, Scanf) {
    BerPtr ber = ber_from_hex("30 15 02 01 05 04 02 6F 6B 31 06 04 01 61 04 01 62 04 00 03 02 00 FF");
    ber_int_t i = 0;
    char *a = nullptr;
    char **v = nullptr;
    struct berval o = {0, nullptr};
    char *bits = nullptr;
    int nbits = 0;
    // The result is the tag of the last element read, here 3 for the bit string. Strings, vector,
    // berval value and bits are all allocated for the caller, who frees each one.
    EXPECT_EQ(ber_scanf(ber.get(), "{ia{v}oB}", &i, &a, &v, &o, &bits, &nbits), 3);
    EXPECT_EQ(i, 5);
    EXPECT_STREQ(a, "ok");
    ASSERT_TRUE(v);
    EXPECT_STREQ(v[0], "a");
    EXPECT_STREQ(v[1], "b");
    EXPECT_EQ(v[2], nullptr);
    EXPECT_EQ(o.bv_len, 0u);
    // The count is in bits: one content octet with no unused bits gives 8.
    EXPECT_EQ(nbits, 8);
    free(a);
    free_strvec(v);
    free(o.bv_val);
    free(bits);

    // The length claims nine octets and one is present. The 'x' letter still moves to the end of
    // the buffer, and fails once nothing is left.
    BerPtr x = ber_from_hex("04 09 61");
    EXPECT_EQ(ber_scanf(x.get(), "x"), 4);
    EXPECT_EQ(x->ber_ptr, x->ber_end);
    EXPECT_EQ(ber_scanf(x.get(), "x"), -1);
}

TEST(Classic, ScanfTranslatesOByPassThroughOnly) {
    ASSERT_EQ(ldap_set_iconv_local_codepage("ISO88591"), 0);
    ber_int_t no_xlate = 0, version = 3;
    // C3 A9 is one character in UTF-8 and the single octet E9 in ISO 8859-1. The plain call
    // translates to the local code page, while the _w call hands the octets over unchanged.
    BerPtr ber = ber_from_hex("04 02 C3 A9 04 02 C3 A9");
    ber->ber_no_xlate = &no_xlate;   // caller-owned on the classic kind
    ber->ber_version = &version;
    struct berval o = {0, nullptr};
    char *raw = nullptr;
    EXPECT_EQ(ber_scanf(ber.get(), "o", &o), 4);
    EXPECT_EQ(ber_scanf_w(ber.get(), "a", &raw), 4);
    EXPECT_EQ(o.bv_len, 1u);
    EXPECT_STREQ(o.bv_val, "\xE9");
    EXPECT_STREQ(raw, "\xC3\xA9");
    free(o.bv_val);
    free(raw);

    BerPtr w(ber_alloc());
    w->ber_no_xlate = &no_xlate;
    w->ber_version = &version;
    // Writing goes the other way: E9 grows to C3 A9, for 4 octets in all, and the _w call keeps it
    // at one, for 3.
    EXPECT_EQ(ber_printf(w.get(), "s", "\xE9"), 4);
    EXPECT_EQ(ber_printf_w(w.get(), "s", "\xE9"), 3);
    EXPECT_EQ(written(w.get()), norm("04 02 C3 A9 04 01 E9"));
    // The elements only borrow these pointers to locals, so they are detached before the elements
    // are released.
    w->ber_no_xlate = nullptr;
    w->ber_version = nullptr;
    ber->ber_no_xlate = nullptr;
    ber->ber_version = nullptr;
}

TEST(Classic, DupSharesBuffer) {
    BerPtr ber = ber_from_hex("02 01 07");
    BerElement *dup = ber_dup(ber.get());
    ASSERT_TRUE(dup);
    EXPECT_EQ(dup->ber_buf, ber->ber_buf);
    ber_int_t v = 0;
    EXPECT_EQ(ber_get_int(dup, &v), 2);
    EXPECT_EQ(v, 7);
    // Reading through the copy must not move the original.
    EXPECT_EQ(ber->ber_ptr, ber->ber_buf);   // own read position
    ber_free(dup, 0);                        // the buffer goes with the original
}

// A reading element keeps its copy of the value in its own allocation; a
// copy of the record, growth and a fresh read from a stream must each move
// that copy out first. The leak checker watches every order of release.
TEST(Classic, ReadingElementCopyOutlivesWhatSharesIt) {
    // Runs both orders of release: either the copy takes the buffer with it and the original is
    // freed without one, or the other way round.
    for (int dup_freed_with_buffer : {0, 1}) {
        BerPtr ber = ber_from_hex("30 03 02 01 07");
        BerElement *dup = ber_dup(ber.get());
        ASSERT_TRUE(dup);
        EXPECT_EQ(dup->ber_buf, ber->ber_buf);
        ber_int_t v = 0;
        EXPECT_EQ(ber_scanf(dup, "{i}", &v), 0x02);
        EXPECT_EQ(v, 7);
        if (dup_freed_with_buffer) {
            ber_free(dup, 1);
            // Taken out of BerPtr so that it can be freed with 0, as the buffer already went with
            // the copy.
            BerElement *orig = ber.release();
            ber_free(orig, 0);
        } else {
            ber_free(dup, 0);
        }
    }

    // Read to the end, then written on past the copy: the octets read stay.
    BerPtr grow = ber_from_hex("04 01 41");
    char *s = nullptr;
    EXPECT_EQ(ber_scanf(grow.get(), "a", &s), 0x04);
    EXPECT_STREQ(s, "A");
    free(s);
    std::string big(3000, 'g');
    ASSERT_EQ(ber_write(grow.get(), big.data(), 3000, 1), 3000);
    // The three octets already read must survive the move to a larger buffer, with the new data
    // directly behind them.
    EXPECT_EQ(written(grow.get()), norm("04 01 41") + " " + hex(big));
}

TEST(Classic, FreeReleasesOpenSequences) {
    BerElement *ber = ber_alloc();
    // The result 3 is the size of the string element alone (04 01 78), as opening a sequence
    // returns 0.
    ASSERT_EQ(ber_printf(ber, "{{{s", "x"), 3);
    ber_free(ber, 1);   // ASan's leak checker watches the nodes
}

TEST(Classic, Bervals) {
    struct berval src = {3, const_cast<char *>("a\0b")};
    struct berval *d = ber_bvdup(&src);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bv_len, 3u);
    // Four octets are compared to cover the terminator that ber_bvdup puts after the three counted
    // ones. The zero inside the value must not end the copy.
    EXPECT_EQ(memcmp(d->bv_val, "a\0b", 4), 0);
    EXPECT_EQ(ber_bvdup(nullptr), nullptr);
    // The third, zeroed slot is the null that ends the vector.
    auto **vec = static_cast<struct berval **>(calloc(3, sizeof(struct berval *)));
    vec[0] = d;
    vec[1] = ber_alloc_berval();
    ASSERT_TRUE(vec[1]);
    // Frees the vector and the bervals in it, d included, so d must not be freed again.
    ber_bvecfree(vec);
    ber_bvecfree(nullptr);
    ber_bvfree(nullptr);

    BerPtr ber = ber_from_hex("04 01 41");
    struct berval *bv = nullptr;
    EXPECT_EQ(ber_get_stringal(ber.get(), &bv), 4);
    ASSERT_TRUE(bv);
    EXPECT_STREQ(bv->bv_val, "A");
    ber_bvfree(bv);

    BerPtr w(ber_alloc());
    ASSERT_EQ(ber_printf(w.get(), "n"), 2);
    struct berval *flat = nullptr;
    // The flattened copy is separate from the element, so both are released, each in its own way.
    ASSERT_EQ(ber_flatten(w.get(), &flat), 0);
    EXPECT_EQ(hex(flat->bv_val, flat->bv_len), "05 00");
    ber_bvfree(flat);
}

} // namespace
