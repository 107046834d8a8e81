// The string filter encoder: byte-exact encodings of every item form,
// filters that must be refused, code-page conversion and the approximate
// repair, nesting limits, allocation failure, and ldap_isspace.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/alloc.h"
#include "ldap.h"
#include "unit/lber/lber_test_util.h"
#include "ops/ops.h"
#include "session/session.h"
#include "libxlate/xlate.h"

namespace {

using lbertest::FberPtr;
using lbertest::norm;
using lbertest::written;

enum Xlate { kPassThrough, kTranslate, kNoFlag };

// A request element as a session makes it: pass-through flag and version
// attached (kNoFlag: neither, as fber_alloc leaves them).
FberPtr element(Xlate x, int version = 3, int inline_size = 6144) {
    BerElement *ber = fber_alloc_sized(inline_size);
    if (ber && x != kNoFlag) {
        ber->ber_no_xlate = static_cast<ber_int_t *>(malloc(sizeof(ber_int_t)));
        ber->ber_version = static_cast<ber_int_t *>(malloc(sizeof(ber_int_t)));
        *ber->ber_no_xlate = x == kPassThrough ? 1 : 0;
        *ber->ber_version = version;
    }
    return FberPtr(ber);
}

struct Encoded {
    int rc;
    std::string hex;
};

Encoded encode(const std::string &filter, Xlate x = kPassThrough, int nested = 0,
               int version = 3) {
    FberPtr ber = element(x, version);
    int rc = put_filter(ber.get(), filter.c_str(), nested);
    return {rc, rc == 0 ? written(ber.get()) : ""};
}

class Filter : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("LDAP_CODEPAGE");
        unsetenv("LDAP_BACKSLASH");
        unsetenv("LDAP_USE_UNICODE");
        xlate_state_reset();
    }
    void TearDown() override {
        ldap_int_alloc_fail_after(0);
        xlate_state_reset();
    }
    static void use(const char *cp) { ASSERT_EQ(ldap_set_iconv_local_codepage(cp), LDAP_SUCCESS); }
};

struct Good {
    const char *filter;
    const char *hex;
};

// Every length below is written by hand: constructed lengths are always
// the five-octet form.
const Good kGood[] = {
    // equality, with the blank rules around it
    {"(cn=a)", "A3 84 00 00 00 07 04 02 63 6E 04 01 61"},
    {"cn=a", "A3 84 00 00 00 07 04 02 63 6E 04 01 61"},
    {"  (cn=a)  ", "A3 84 00 00 00 07 04 02 63 6E 04 01 61"},
    {"( cn=a )", "A3 84 00 00 00 07 04 02 63 6E 04 01 61"},
    {"(\tcn=\ta\t)", "A3 84 00 00 00 07 04 02 63 6E 04 01 61"},
    {"\tcn=a\r\n", "A3 84 00 00 00 07 04 02 63 6E 04 01 61"},
    {"(cn =a)", "A3 84 00 00 00 08 04 03 63 6E 20 04 01 61"},
    {"(cn=  a b  )", "A3 84 00 00 00 09 04 02 63 6E 04 03 61 20 62"},
    {"(cn=)", "A3 84 00 00 00 06 04 02 63 6E 04 00"},
    {"(cn=a=b)", "A3 84 00 00 00 09 04 02 63 6E 04 03 61 3D 62"},
    {"(cn=a(b)c)", "A3 84 00 00 00 0B 04 02 63 6E 04 05 61 28 62 29 63"},
    // escapes
    {"(cn=\\2a)", "A3 84 00 00 00 07 04 02 63 6E 04 01 2A"},
    {"(cn=a\\29)", "A3 84 00 00 00 08 04 02 63 6E 04 02 61 29"},
    {"(cn=\\28\\29\\5c)", "A3 84 00 00 00 09 04 02 63 6E 04 03 28 29 5C"},
    {"(cn=\\4A\\6b)", "A3 84 00 00 00 08 04 02 63 6E 04 02 4A 6B"},
    {"(cn=a\\00b)", "A3 84 00 00 00 09 04 02 63 6E 04 03 61 00 62"},
    {"(cn=a\\20)", "A3 84 00 00 00 08 04 02 63 6E 04 02 61 20"},
    {"(cn=caf\xc3\xa9)", "A3 84 00 00 00 0B 04 02 63 6E 04 05 63 61 66 C3 A9"},
    // ordering and approximate
    {"(cn>=5)", "A5 84 00 00 00 07 04 02 63 6E 04 01 35"},
    {"(cn<=5)", "A6 84 00 00 00 07 04 02 63 6E 04 01 35"},
    {"(cn~=x)", "A8 84 00 00 00 07 04 02 63 6E 04 01 78"},
    {"(cn>=*)", "A5 84 00 00 00 07 04 02 63 6E 04 01 2A"},
    // presence and substrings
    {"(cn=*)", "87 02 63 6E"},
    {"(cn= * )", "87 02 63 6E"},
    {"(cn=**)", "A4 84 00 00 00 0A 04 02 63 6E 30 84 00 00 00 00"},
    {"(cn=x*)", "A4 84 00 00 00 0D 04 02 63 6E 30 84 00 00 00 03 80 01 78"},
    {"(cn=*x)", "A4 84 00 00 00 0D 04 02 63 6E 30 84 00 00 00 03 82 01 78"},
    {"(cn=*x*)", "A4 84 00 00 00 0D 04 02 63 6E 30 84 00 00 00 03 81 01 78"},
    {"(cn=a*b*c)",
     "A4 84 00 00 00 13 04 02 63 6E 30 84 00 00 00 09 80 01 61 81 01 62 82 01 63"},
    {"(cn=a*b*c*d)",
     "A4 84 00 00 00 16 04 02 63 6E 30 84 00 00 00 0C 80 01 61 81 01 62 81 01 63 82 01 64"},
    {"(cn=a**b)", "A4 84 00 00 00 10 04 02 63 6E 30 84 00 00 00 06 80 01 61 82 01 62"},
    {"(cn=a\\2A*\\28)",
     "A4 84 00 00 00 11 04 02 63 6E 30 84 00 00 00 07 80 02 61 2A 82 01 28"},
    // extensible
    {"(cn:dn:2.5.13.5:=Smith)",
     "A9 84 00 00 00 18 81 08 32 2E 35 2E 31 33 2E 35 82 02 63 6E 83 05 53 6D 69 74 68 84 01 FF"},
    {"(:2.5.13.5:=Smith)",
     "A9 84 00 00 00 14 81 08 32 2E 35 2E 31 33 2E 35 83 05 53 6D 69 74 68 84 01 00"},
    {"(cn:dn:=Smith)", "A9 84 00 00 00 0E 82 02 63 6E 83 05 53 6D 69 74 68 84 01 FF"},
    {"(:dn:2.5.13.5:=x)",
     "A9 84 00 00 00 10 81 08 32 2E 35 2E 31 33 2E 35 83 01 78 84 01 FF"},
    {"(cn:1.2.3:=a\\2a)", "A9 84 00 00 00 12 81 05 31 2E 32 2E 33 82 02 63 6E 83 02 61 2A 84 01 00"},
    {"(cn:dnx:=v)", "A9 84 00 00 00 0F 81 03 64 6E 78 82 02 63 6E 83 01 76 84 01 00"},
    {"(cn:dn:=)", "A9 84 00 00 00 09 82 02 63 6E 83 00 84 01 FF"},
    // and, or, not
    {"(&(cn=a)(sn=b))",
     "A0 84 00 00 00 1A A3 84 00 00 00 07 04 02 63 6E 04 01 61"
     " A3 84 00 00 00 07 04 02 73 6E 04 01 62"},
    {"( & (cn=a)  (sn=b) )",
     "A0 84 00 00 00 1A A3 84 00 00 00 07 04 02 63 6E 04 01 61"
     " A3 84 00 00 00 07 04 02 73 6E 04 01 62"},
    {"(|(cn=a)(sn=b))",
     "A1 84 00 00 00 1A A3 84 00 00 00 07 04 02 63 6E 04 01 61"
     " A3 84 00 00 00 07 04 02 73 6E 04 01 62"},
    {"(!(cn=a))", "A2 84 00 00 00 0D A3 84 00 00 00 07 04 02 63 6E 04 01 61"},
    {"(&)", "A0 84 00 00 00 00"},
    {"(|)", "A1 84 00 00 00 00"},
    {"(&(cn=a\\29)(sn=b))",
     "A0 84 00 00 00 1B A3 84 00 00 00 08 04 02 63 6E 04 02 61 29"
     " A3 84 00 00 00 07 04 02 73 6E 04 01 62"},
    {"(&(|(cn=a)(cn=b))(!(sn=*)))",
     "A0 84 00 00 00 2A"
     " A1 84 00 00 00 1A A3 84 00 00 00 07 04 02 63 6E 04 01 61"
     " A3 84 00 00 00 07 04 02 63 6E 04 01 62"
     " A2 84 00 00 00 04 87 02 73 6E"},
    {"(|(cn=a*)(&(o:dn:=x)(sn<=z)))",
     "A1 84 00 00 00 35"
     " A4 84 00 00 00 0D 04 02 63 6E 30 84 00 00 00 03 80 01 61"
     " A0 84 00 00 00 1C"
     " A9 84 00 00 00 09 82 01 6F 83 01 78 84 01 FF"
     " A6 84 00 00 00 07 04 02 73 6E 04 01 7A"},
};

TEST_F(Filter, EncodesEveryFormByteForByte) {
    for (const Good &g : kGood) {
        Encoded e = encode(g.filter);
        EXPECT_EQ(e.rc, 0) << g.filter;
        EXPECT_EQ(e.hex, norm(g.hex)) << g.filter;
    }
}

// List items are encoded as nested items; the same text given as a nested
// item on its own encodes the same.
TEST_F(Filter, NestedItemEncodesLikeAWholeFilter) {
    for (const char *f : {"(cn=a*b)", "(&(cn=a)(!(sn=b)))", "(cn:dn:1.2:=x)"}) {
        Encoded whole = encode(f), nested = encode(f, kPassThrough, 1);
        EXPECT_EQ(nested.rc, 0) << f;
        EXPECT_EQ(nested.hex, whole.hex) << f;
    }
}

const char *const kBad[] = {
    // empty, and parentheses that do not balance
    "", "   ", "(", "( ", "()", ")", "(cn=a", "((cn=a)", "(cn=a))", "(&(cn=a)", "(&",
    "(|(cn=a)))", "(cn=abc\\)", "(&(cn=a\\))",
    // no operator
    "(cn)", "cn", "(&(cn))", "(!(cn))",
    // bad escapes, in every kind of value
    "(cn=a\\zz)", "(cn=a\\2)", "(cn=a\\)x)", "(cn=a\\2g)", "(cn=a\\ )", "(cn=*\\zz*)",
    "(cn=a*\\2)", "(cn>=\\x)", "(cn~=\\)", "(cn:dn:=\\q1)",
    // list items must be parenthesised and separated by spaces only
    "(&cn=a)", "(&(cn=a)\t(sn=b))", "(&\t(cn=a))", "(|(cn=a)x)", "(&(cn=a)\n)",
    // a not holds exactly one item
    "(!)", "(!(cn=a)(sn=b))",
    // text after the first item
    "(cn=a)(sn=b)", "(cn=a) x", "(cn=a))(",
    // extensible forms
    "(cn:=Smith)", "(:=x)", "(::=x)", "(:dn:=x)", "(cn::dn:=x)", "(cn:dn::x:=v)", "(cn:::=v)",
};

TEST_F(Filter, RefusesBadFilters) {
    for (const char *f : kBad) {
        EXPECT_EQ(encode(f).rc, -1) << "\"" << f << "\"";
        EXPECT_EQ(encode(f, kPassThrough, 1).rc, -1) << "nested \"" << f << "\"";
    }
}

TEST_F(Filter, RefusesMissingArgumentsAndClassicElements) {
    FberPtr ber = element(kPassThrough);
    EXPECT_EQ(put_filter(nullptr, "(cn=a)", 0), -1);
    EXPECT_EQ(put_filter(ber.get(), nullptr, 0), -1);
    BerElement *classic = ber_alloc_t(0);
    ASSERT_NE(classic, nullptr);
    EXPECT_EQ(put_filter(classic, "(cn=a)", 0), -1);
    ber_free(classic, 1);
}

std::string nest(const char *op, int depth) {
    std::string f;
    for (int i = 0; i < depth; ++i) f += std::string("(") + op;
    f += "(cn=a)";
    f += std::string(static_cast<size_t>(depth), ')');
    return f;
}

// Deep filters are bounded by the element's nesting limit (100 open
// sequences) rather than by the stack; outside input never crashes.
TEST_F(Filter, NestingIsBoundedByTheElement) {
    Encoded ok = encode(nest("&", 99));
    ASSERT_EQ(ok.rc, 0);
    // 99 levels of six octets around the 13-octet equality item
    EXPECT_EQ(ok.hex.size(), 607u * 3 - 1);
    EXPECT_EQ(ok.hex.substr(0, 17), "A0 84 00 00 02 59");
    EXPECT_EQ(encode(nest("&", 100)).rc, -1);   // the item's own sequence is the 101st
    EXPECT_EQ(encode(nest("!", 5000)).rc, -1);
    EXPECT_EQ(encode(std::string(20000, '(')).rc, -1);
}

// The caller's text is never written to, even where the encoder unescapes
// and repairs. (Shift-JIS has no backslash: 0x5C is the yen sign.)
TEST_F(Filter, LeavesTheCallersStringAlone) {
    struct {
        const char *codepage;
        Xlate x;
        char text[40];
    } cases[] = {
        {"SJIS", kTranslate, "(&(cn\x7e=a*b)(sn= x ))"},
        {"ISO88591", kTranslate, "(&(cn=a\\2a*b\\00)(sn= x ))"},
        {"ISO88591", kPassThrough, "(&(cn=a\\2a*b\\00)(sn= x ))"},
    };
    for (auto &c : cases) {
        use(c.codepage);
        const std::string before(c.text, sizeof(c.text));
        FberPtr ber = element(c.x);
        ASSERT_EQ(put_filter(ber.get(), c.text, 0), 0) << c.text;
        EXPECT_EQ(std::string(c.text, sizeof(c.text)), before);
    }
}

// ---- code-page conversion --------------------------------------------------

TEST_F(Filter, ConvertsAWholeFilterUnlessPassedThrough) {
    use("ISO88591");
    const char *f = "(cn=caf\xe9)";
    const std::string utf8 = norm("A3 84 00 00 00 0B 04 02 63 6E 04 05 63 61 66 C3 A9");
    const std::string raw = norm("A3 84 00 00 00 0A 04 02 63 6E 04 04 63 61 66 E9");
    EXPECT_EQ(encode(f, kTranslate).hex, utf8);
    EXPECT_EQ(encode(f, kNoFlag).hex, utf8);
    EXPECT_EQ(encode(f, kPassThrough).hex, raw);
    // nested items were converted with their whole filter already
    EXPECT_EQ(encode(f, kTranslate, 1).hex, raw);
    // version 2 sends every string as it is, the filter too
    EXPECT_EQ(encode(f, kTranslate, 0, 2).hex, raw);
}

TEST_F(Filter, SessionElementsCarryThePassThroughSetting) {
    use("ISO88591");
    LDAP *ld = ldap_init("localhost", 389);
    ASSERT_NE(ld, nullptr);
    int v3 = LDAP_VERSION3;
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3), LDAP_SUCCESS);
    const char *f = "(sn=\xfc*)";
    for (int utf8 : {1, 0}) {
        ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_UTF8_IO, utf8 ? LDAP_OPT_ON : LDAP_OPT_OFF),
                  LDAP_SUCCESS);
        FberPtr ber(ldap_new_request_ber(ld, 0));
        ASSERT_NE(ber, nullptr);
        ASSERT_EQ(put_filter(ber.get(), f, 0), 0);
        EXPECT_EQ(written(ber.get()),
                  norm(utf8 ? "A4 84 00 00 00 0D 04 02 73 6E 30 84 00 00 00 03 80 01 FC"
                            : "A4 84 00 00 00 0E 04 02 73 6E 30 84 00 00 00 04 80 02 C3 BC"))
            << "pass-through " << utf8;
    }
    ldap_unbind(ld);
}

TEST_F(Filter, AFailedConversionIsABadFilter) {
    use("UTF-8");
    EXPECT_EQ(encode("(cn=\xff\xfe)", kTranslate).rc, -1);
    // the same octets pass through untouched when conversion is off
    EXPECT_EQ(encode("(cn=\xff\xfe)", kPassThrough).hex,
              norm("A3 84 00 00 00 08 04 02 63 6E 04 02 FF FE"));
}

// In Shift-JIS, byte 0x7E is U+203E (overline): the operator is read back
// as '~' before the first '=', '<' or '>' only.
TEST_F(Filter, RepairsTheApproximateOperatorBeforeTheFirstOperator) {
    use("SJIS");
    struct {
        const char *filter;
        const char *hex;
    } cases[] = {
        {"(cn\x7e=x)", "A8 84 00 00 00 07 04 02 63 6E 04 01 78"},
        {"(&(cn\x7e=x)(sn\x7e=y))",
         "A0 84 00 00 00 1D A8 84 00 00 00 07 04 02 63 6E 04 01 78"
         " A3 84 00 00 00 0A 04 05 73 6E E2 80 BE 04 01 79"},
        {"(cn=a\x7e)", "A3 84 00 00 00 0A 04 02 63 6E 04 04 61 E2 80 BE"},
        {"(c\x7en>=1)", "A5 84 00 00 00 08 04 03 63 7E 6E 04 01 31"},
    };
    for (const auto &c : cases) {
        Encoded e = encode(c.filter, kTranslate);
        EXPECT_EQ(e.rc, 0) << c.filter;
        EXPECT_EQ(e.hex, norm(c.hex)) << c.filter;
    }
    // Without conversion nothing is repaired: nested items and pass-through.
    EXPECT_EQ(encode("(cn\xe2\x80\xbe=x)", kPassThrough).hex,
              norm("A3 84 00 00 00 0A 04 05 63 6E E2 80 BE 04 01 78"));
    EXPECT_EQ(encode("(cn\x7e=x)", kTranslate, 1).hex,
              norm("A8 84 00 00 00 07 04 02 63 6E 04 01 78"));
}

// ---- allocation failure ------------------------------------------------------

// Fails each allocation of an encoding in turn (copy, conversion, buffer
// growth): every run either fails cleanly or gives the full encoding; the
// leak checker sees anything left behind.
TEST_F(Filter, AllocationFailureFailsCleanly) {
    use("ISO88591");
    std::string f = "(&(cn=caf\xe9*x*y)(|(sn:dn:1.2:=v)(o>=1))(!(description=";
    f += std::string(300, 'z');
    f += ")))";
    std::string want;
    {
        FberPtr ber = element(kTranslate, 3, 0);
        ASSERT_EQ(put_filter(ber.get(), f.c_str(), 0), 0);
        want = written(ber.get());
    }
    int failures = 0;
    for (long n = 1; n < 200; ++n) {
        FberPtr ber = element(kTranslate, 3, 0);
        ASSERT_NE(ber, nullptr);
        ldap_int_alloc_fail_after(n);
        int rc = put_filter(ber.get(), f.c_str(), 0);
        ldap_int_alloc_fail_after(0);
        if (rc == 0) {
            EXPECT_EQ(written(ber.get()), want) << n;
            break;
        }
        EXPECT_EQ(rc, -1);
        ++failures;
    }
    EXPECT_GE(failures, 4);   // the copy, the conversion, several growths
}

TEST(FilterBlanks, IsSpace) {
    for (int c = -1; c < 256; ++c) {
        int want = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        EXPECT_EQ(ldap_isspace(c), want) << c;
    }
}

} // namespace
