// fencode_test.cpp - the fber encoder: wire shapes of every letter and
// primitive, the 't' rule, nesting limits, growth out of the inline
// buffer, flatten/init2/reset, and code-page translation choices.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "ldap.h"
#include "lber_test_util.h"

using namespace lbertest;

namespace {

struct EncodeCase {
    const char *name;
    std::function<int(BerElement *)> run;
    // The calls in this table report 0 or -1, not an octet count as their classic counterparts do.
    int rc;
    const char *expect;   // octets from ber_buf to ber_ptr afterwards
};

class FencodeTable : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(FencodeTable, WritesExactOctets) {
    const EncodeCase &c = GetParam();
    FberPtr ber(fber_alloc());
    ASSERT_TRUE(ber);
    // No translation: the table is about the wire shape.
    attach_session(ber.get(), 1, 3);
    EXPECT_EQ(c.run(ber.get()), c.rc);
    EXPECT_EQ(written(ber.get()), norm(c.expect));
}

const char *kVec[] = {"a", "bc", nullptr};
const char *kEmptyVec[] = {nullptr};
struct berval kBv1 = {2, const_cast<char *>("xy")};
struct berval kBv2 = {0, const_cast<char *>("")};
// kBv2 has length 0 but is still an entry, written as 04 00; only the null pointer ends the
// vector.
struct berval *kBvVec[] = {&kBv1, &kBv2, nullptr};
// The casts are needed because braces allow no narrowing and 0xA5 may not fit a char.
const char kBits[] = {static_cast<char>(0xA5), static_cast<char>(0x80)};

// Integers from 0 to 127 take one content octet and others four, so -1 is FF FF FF FF here.
// Sequence and set headers have four length octets whatever the size: nested holds 3 + 6 + 2 = 11,
// or 0B. Bit strings start with the unused count, 16 - 9 = 7 for bits9. A 't' tag covers the next
// element, or each entry of a vector, and only its low octet is written, 0x1A0 as A0. A failing
// letter leaves the octets before it in place.
const EncodeCase kCases[] = {
    {"int0", [](BerElement *b) { return fber_printf(b, "i", 0); }, 0, "02 01 00"},
    {"int127", [](BerElement *b) { return fber_printf(b, "i", 127); }, 0, "02 01 7F"},
    {"int128", [](BerElement *b) { return fber_printf(b, "i", 128); }, 0, "02 04 00 00 00 80"},
    {"intMinus1", [](BerElement *b) { return fber_printf(b, "i", -1); }, 0, "02 04 FF FF FF FF"},
    {"intMin", [](BerElement *b) { return fber_printf(b, "i", INT32_MIN); }, 0, "02 04 80 00 00 00"},
    {"enum3", [](BerElement *b) { return fber_printf(b, "e", 3); }, 0, "0A 01 03"},
    {"bool5", [](BerElement *b) { return fber_printf(b, "b", 5); }, 0, "01 01 FF"},
    {"bool0", [](BerElement *b) { return fber_printf(b, "b", 0); }, 0, "01 01 00"},
    {"null", [](BerElement *b) { return fber_printf(b, "n"); }, 0, "05 00"},
    {"emptySeq", [](BerElement *b) { return fber_printf(b, "{}"); }, 0, "30 84 00 00 00 00"},
    {"seqOfString", [](BerElement *b) { return fber_printf(b, "{s}", "ab"); }, 0,
     "30 84 00 00 00 04 04 02 61 62"},
    {"setOfInts", [](BerElement *b) { return fber_printf(b, "[ii]", 1, 2); }, 0,
     "31 84 00 00 00 06 02 01 01 02 01 02"},
    {"nested", [](BerElement *b) { return fber_printf(b, "{i{n}}", 7); }, 0,
     "30 84 00 00 00 0B 02 01 07 30 84 00 00 00 02 05 00"},
    {"ostringLen", [](BerElement *b) { return fber_printf(b, "o", "a\0b", 3); }, 0, "04 03 61 00 62"},
    {"emptyString", [](BerElement *b) { return fber_printf(b, "s", ""); }, 0, "04 00"},
    {"bits0", [](BerElement *b) { return fber_printf(b, "B", kBits, 0); }, 0, "03 01 00"},
    {"bits9", [](BerElement *b) { return fber_printf(b, "B", kBits, 9); }, 0, "03 03 07 A5 80"},
    {"bits8", [](BerElement *b) { return fber_printf(b, "B", kBits, 8); }, 0, "03 02 00 A5"},
    {"tagThenString", [](BerElement *b) { return fber_printf(b, "tss", 0x80, "a", "b"); }, 0,
     "80 01 61 04 01 62"},
    {"tagOnSeq", [](BerElement *b) { return fber_printf(b, "t{}i", 0x63, 1); }, 0,
     "63 84 00 00 00 00 02 01 01"},
    {"tagOnlyLowOctet", [](BerElement *b) { return fber_printf(b, "tn", 0x1A0); }, 0, "A0 00"},
    {"vectorSameTag", [](BerElement *b) { return fber_printf(b, "tvs", 0x81, kVec, "z"); }, 0,
     "81 01 61 81 02 62 63 04 01 7A"},
    {"vectorNull", [](BerElement *b) { return fber_printf(b, "{v}", static_cast<char **>(nullptr)); }, 0,
     "30 84 00 00 00 00"},
    {"vectorEmpty", [](BerElement *b) { return fber_printf(b, "{v}", kEmptyVec); }, 0,
     "30 84 00 00 00 00"},
    {"bervalVector", [](BerElement *b) { return fber_printf(b, "[V]", kBvVec); }, 0,
     "31 84 00 00 00 06 04 02 78 79 04 00"},
    {"closeWithoutOpen", [](BerElement *b) { return fber_printf(b, "i}", 1); }, -1, "02 01 01"},
    {"unknownLetter", [](BerElement *b) { return fber_printf(b, "iqi", 1, 2); }, -1, "02 01 01"},
    {"nullString", [](BerElement *b) { return fber_printf(b, "s", static_cast<char *>(nullptr)); }, -1,
     ""},
    {"emptyFormat", [](BerElement *b) { return fber_printf(b, ""); }, 0, ""},
    {"primIntEnumDefault",
     [](BerElement *b) { return fber_put_int_or_enum(b, 5, LBER_DEFAULT, LBER_ENUMERATED); }, 0,
     "0A 01 05"},
    {"primNullTagged", [](BerElement *b) { return fber_put_null(b, 0x87); }, 0, "87 00"},
    {"primBooleanTagged", [](BerElement *b) { return fber_put_boolean(b, 1, 0x81); }, 0, "81 01 FF"},
};

INSTANTIATE_TEST_SUITE_P(Cases, FencodeTable, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Fencode, FreshElementLayout) {
    FberPtr ber(fber_alloc());
    ASSERT_TRUE(ber);
    BerElement *b = ber.get();
    EXPECT_EQ(b->ber_buf, b->ber_ptr);
    EXPECT_EQ(b->ber_end - b->ber_buf, FBER_INLINE_SIZE);
    // One allocation: the inline buffer follows the record, the nesting
    // stack follows the buffer.
    EXPECT_EQ(b->ber_buf, reinterpret_cast<char *>(b + 1));
    EXPECT_GE(static_cast<char *>(b->ber_sos), b->ber_end);
    EXPECT_EQ(fber_nest_of(b)->count, 0u);
    EXPECT_EQ(b->ber_tag, LBER_DEFAULT);
    EXPECT_EQ(b->ber_options, LBER_OPT_FBER);
    EXPECT_EQ(b->ber_no_xlate, nullptr);
    EXPECT_EQ(b->ber_version, nullptr);
    EXPECT_EQ(b->ber_rwptr, nullptr);

    // A negative size is taken as no capacity at all, not as a failure.
    FberPtr zero(fber_alloc_sized(-5));
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->ber_end, zero->ber_buf);
}

TEST(Fencode, TagAtEndOfFormatCarriesIntoNextCall) {
    FberPtr ber(fber_alloc());
    // A lone 't' writes nothing. The tag waits in the element for the next one written, here the
    // first integer of the next call, and is then used up.
    ASSERT_EQ(fber_printf(ber.get(), "t", 0x85), 0);
    ASSERT_EQ(fber_printf(ber.get(), "ii", 1, 2), 0);
    EXPECT_EQ(written(ber.get()), norm("85 01 01 02 01 02"));
}

TEST(Fencode, LenRefreshedOnlyOnSuccess) {
    FberPtr ber(fber_alloc());
    ASSERT_EQ(fber_printf(ber.get(), "i", 1), 0);
    EXPECT_EQ(ber->ber_len, 3u);
    // The integer before the unknown letter is written, so ber_ptr is at 6 while ber_len keeps 3
    // from the last success. After a failure ber_len is not the amount written; an empty format
    // that succeeds brings it up to date.
    EXPECT_EQ(fber_printf(ber.get(), "i?", 2), -1);
    EXPECT_EQ(ber->ber_len, 3u);
    EXPECT_EQ(ber->ber_ptr - ber->ber_buf, 6);
    ASSERT_EQ(fber_printf(ber.get(), ""), 0);
    EXPECT_EQ(ber->ber_len, 6u);
}

TEST(Fencode, StringLengthForms) {
    // 127 is the last length in short form. From 128 on the encoder writes 84 and four octets,
    // where the classic one uses 81 or 82: 300 becomes 84 00 00 01 2C.
    for (size_t n : {127u, 128u, 300u}) {
        FberPtr ber(fber_alloc());
        std::string v(n, 'q');
        ASSERT_EQ(fber_printf_w(ber.get(), "o", v.data(), static_cast<int>(n)), 0);
        std::string got(ber->ber_buf, static_cast<size_t>(ber->ber_ptr - ber->ber_buf));
        std::string head = n < 128 ? unhex("04 7F")
                                   : std::string("\x04\x84", 2) + unhex(n == 128 ? "00 00 00 80"
                                                                                  : "00 00 01 2C");
        EXPECT_EQ(hex(got.substr(0, head.size())), hex(head)) << n;
        EXPECT_EQ(got.substr(head.size()), v) << n;
    }
}

TEST(Fencode, NestingLimitOfOneHundred) {
    FberPtr ber(fber_alloc());
    // Both the letter and the primitive stop at 100 open levels, and both refuse to close when
    // none is open.
    std::string opens(100, '{');
    ASSERT_EQ(fber_printf(ber.get(), opens.c_str()), 0);
    EXPECT_EQ(fber_nest_of(ber.get())->count, 100u);
    EXPECT_EQ(fber_printf(ber.get(), "{"), -1);
    EXPECT_EQ(fber_start_seqorset(ber.get(), LBER_DEFAULT, LBER_SEQUENCE), -1);
    std::string closes(100, '}');
    // Each level has a six-octet header, so the outermost contents are 99 * 6 = 594 octets, or
    // 0x252.
    ASSERT_EQ(fber_printf(ber.get(), closes.c_str()), 0);
    EXPECT_EQ(fber_printf(ber.get(), "}"), -1);
    EXPECT_EQ(fber_put_seqorset(ber.get()), -1);
    // The outermost length counts the 99 nested five-octet headers.
    EXPECT_EQ(written(ber.get()).substr(0, 17), norm("30 84 00 00 02 52"));
}

TEST(Fencode, GrowthLeavesInlineBufferAndFlattenCopies) {
    FberPtr ber(fber_alloc());
    ASSERT_EQ(fber_printf(ber.get(), "{"), 0);
    std::string big(10000, 'x');
    // Multiples of 7 run through all 256 octet values before repeating, so octets lost or shifted
    // by the copy would show up in memcmp.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    char *inl = ber->ber_buf;
    // The value does not fit the inline buffer, so the contents move to other storage while the
    // sequence is open. The close must still find the header there, to write the length 10000, or
    // 0x2710.
    ASSERT_EQ(fber_write(ber.get(), big.data(), static_cast<ber_len_t>(big.size())), 10000);
    EXPECT_NE(ber->ber_buf, inl);
    // used 6 + max(6, 10000)
    EXPECT_EQ(ber->ber_end - ber->ber_buf, 10006);
    ASSERT_EQ(fber_printf(ber.get(), "}"), 0);   // offsets survive the move

    struct berval *bv = nullptr;
    // Flattening gives a copy with a zero octet behind it that bv_len does not count.
    ASSERT_EQ(fber_flatten(ber.get(), &bv), 0);
    ASSERT_TRUE(bv);
    ASSERT_EQ(bv->bv_len, 10006u);
    EXPECT_EQ(hex(bv->bv_val, 6), norm("30 84 00 00 27 10"));
    EXPECT_EQ(memcmp(bv->bv_val + 6, big.data(), big.size()), 0);
    EXPECT_EQ(bv->bv_val[bv->bv_len], '\0');
    ber_bvfree(bv);
}

TEST(Fencode, GrowthDoublesUsedSize) {
    FberPtr ber(fber_alloc_sized(8));
    char *inl = ber->ber_buf;
    // Seven octets stay within a capacity of 8, while the next write, which would fill the buffer
    // exactly, already makes it grow.
    ASSERT_EQ(fber_write(ber.get(), "1234567", 7), 7);
    EXPECT_EQ(ber->ber_buf, inl);
    // 7 + 1 reaches the end: capacity becomes used + max(used, n)
    ASSERT_EQ(fber_write(ber.get(), "8", 1), 1);
    EXPECT_EQ(ber->ber_end - ber->ber_buf, 14);
    // 8 octets used and 18 more do not fit in 14. The request is larger than the used size, so it
    // decides: 8 + 18 = 26, where doubling would give only 16.
    ASSERT_EQ(fber_write(ber.get(), "9abcdefghijklmnopq", 18), 18);
    EXPECT_EQ(ber->ber_end - ber->ber_buf, 8 + 18);
    EXPECT_EQ(std::string(ber->ber_buf, 26), "123456789abcdefghijklmnopq");
}

TEST(Fencode, FlattenNullElementAndOutPointer) {
    struct berval *bv = reinterpret_cast<struct berval *>(0x1);
    // A null element is not an error: it gives an allocated berval with no value, which the caller
    // still has to free.
    ASSERT_EQ(fber_flatten(nullptr, &bv), 0);
    ASSERT_TRUE(bv);
    EXPECT_EQ(bv->bv_len, 0u);
    EXPECT_EQ(bv->bv_val, nullptr);
    ber_bvfree(bv);
}

TEST(Fencode, Init2CopiesAndReset) {
    std::string raw = unhex("04 02 61 62");
    struct berval bv = {static_cast<ber_len_t>(raw.size()), raw.data()};
    FberPtr ber(fber_init2(&bv));
    ASSERT_TRUE(ber);
    raw[2] = 'Z';   // the element keeps its own copy
    EXPECT_EQ(hex(ber->ber_ptr, static_cast<size_t>(ber->ber_end - ber->ber_ptr)), norm("04 02 61 62"));
    EXPECT_EQ(ber->ber_rwptr, nullptr);

    struct berval empty = {0, nullptr};
    // An empty berval gives an element that is already at its end; a null pointer gives no
    // element.
    FberPtr e(fber_init2(&empty));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ber_ptr, e->ber_end);
    EXPECT_EQ(fber_init2(nullptr), nullptr);

    FberPtr w(fber_alloc());
    ASSERT_EQ(fber_printf(w.get(), "i", 9), 0);
    w->ber_rwptr = w->ber_buf;
    // A reset with 1 turns a written element into one that can be read: the end moves to where
    // writing stopped, 3 octets in, and the position goes back to the start. ber_rwptr is set
    // beforehand to show that the reset clears it.
    fber_reset(w.get(), 1);
    EXPECT_EQ(w->ber_rwptr, nullptr);
    EXPECT_EQ(w->ber_ptr, w->ber_buf);
    EXPECT_EQ(w->ber_end - w->ber_buf, 3);
    ber_int_t v = 0;
    EXPECT_EQ(fber_get_int(w.get(), &v), 2);
    EXPECT_EQ(v, 9);
    // With 0 the position is not taken back to the start; it is still at the end, where reading
    // the integer left it.
    fber_reset(w.get(), 0);
    EXPECT_EQ(w->ber_ptr, w->ber_end);
}

TEST(Fencode, NotAnFberElement) {
    BerPtr c(ber_alloc());
    ASSERT_TRUE(c);
    // A classic element gives 0 here, whereas ber_printf returns -1 for an fber element. A result
    // of 0 alone does not prove that anything was encoded.
    EXPECT_EQ(fber_printf(c.get(), "i", 1), 0);
    EXPECT_EQ(c->ber_buf, nullptr);   // nothing encoded
    EXPECT_EQ(c->ber_len, 0u);
}

// ---- translation --------------------------------------------------------

class FencodeXlate : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(ldap_set_iconv_local_codepage("ISO88591"), 0);
        unsetenv("LDAP_LEGACY_UTF8_XLATE_MODE");
        lber_legacy_forget();
    }
    void TearDown() override {
        unsetenv("LDAP_LEGACY_UTF8_XLATE_MODE");
        lber_legacy_forget();
    }
    // Encodes the local character E9 under the given session values, through fber_printf or, with
    // raw_writer, fber_printf_w. It checks with EXPECT because the ASSERT macros work only in
    // functions that return void.
    static std::string encode(int no_xlate, int version, bool raw_writer) {
        FberPtr ber(fber_alloc());
        attach_session(ber.get(), no_xlate, version);
        int rc = raw_writer ? fber_printf_w(ber.get(), "s", "\xE9") : fber_printf(ber.get(), "s", "\xE9");
        EXPECT_EQ(rc, 0);
        return written(ber.get());
    }
};

TEST_F(FencodeXlate, Version3TranslatesToUtf8) {
    // Of the four calls only this one translates: pass-through off, version 3 and the writer
    // without _w. The others change one of the three.
    EXPECT_EQ(encode(0, 3, false), norm("04 02 C3 A9"));
    EXPECT_EQ(encode(0, 3, true), norm("04 01 E9"));   // fber_printf_w
    EXPECT_EQ(encode(1, 3, false), norm("04 01 E9"));  // pass-through on
    EXPECT_EQ(encode(0, 2, false), norm("04 01 E9"));  // version 2: plain copy
}

TEST_F(FencodeXlate, NoSessionIntegersMeansTranslateAsVersion2) {
    // No session is attached, so both session pointers are null and the octet is copied as with
    // version 2.
    FberPtr ber(fber_alloc());
    ASSERT_EQ(fber_printf(ber.get(), "s", "\xE9"), 0);
    EXPECT_EQ(written(ber.get()), norm("04 01 E9"));
}

TEST_F(FencodeXlate, LegacyModeWritesByteForByte) {
    setenv("LDAP_LEGACY_UTF8_XLATE_MODE", "0", 1);   // any value counts
    lber_legacy_forget();
    EXPECT_EQ(encode(0, 3, false), norm("04 01 E9"));
}

TEST_F(FencodeXlate, FailedTranslationLeavesTagWritten) {
    // With UTF-8 as the local code page, FF FE cannot be converted. The tag octet 04 goes out
    // before the translation, so after the failure it stands there without a length, and the
    // contents are not a complete element.
    ASSERT_EQ(ldap_set_iconv_local_codepage("UTF-8"), 0);
    FberPtr ber(fber_alloc());
    attach_session(ber.get(), 0, 3);
    EXPECT_EQ(fber_printf(ber.get(), "is", 1, "\xFF\xFE"), -1);   // not valid UTF-8
    EXPECT_EQ(written(ber.get()), norm("02 01 01 04"));
    // The code page outlives the element, so it is put back for tests that run afterwards.
    ASSERT_EQ(ldap_set_iconv_local_codepage("ISO88591"), 0);
}

} // namespace
