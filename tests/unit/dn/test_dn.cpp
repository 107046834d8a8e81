// test_dn.cpp - the DN parser through the exported DN utilities: explode,
// RDN, UFN and DNS-style results for valid DNs, refusal of invalid ones,
// the partition hash, and clean failure when memory runs out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/alloc.h"
#include "ldap.h"

namespace {

using Strings = std::vector<std::string>;

// Take ownership of what a call returned; NULL shows as "<NULL>".
Strings take(char **a) {
    if (!a) return {"<NULL>"};
    Strings out;
    for (char **p = a; *p; ++p) out.emplace_back(*p);
    ldap_value_free(a);
    return out;
}

std::string take(char *s) {
    if (!s) return "<NULL>";
    std::string out(s);
    ldap_memfree(s);
    return out;
}

const Strings kNull{"<NULL>"};

struct DnCase {
    const char *dn;
    Strings with_types;
    Strings values;     // ldap_explode_dn with notypes
    const char *ufn;
};

// Valid DNs and what each writer makes of them.
const DnCase kValid[] = {
    {"cn=Doe\\, John+uid=jd,o=Corp", {"cn=Doe\\, John+uid=jd", "o=Corp"}, {"Doe\\, John+jd", "Corp"},
     "Doe\\, John+jd,Corp"},
    {"cn=John Smith,ou=Sales,o=Corp", {"cn=John Smith", "ou=Sales", "o=Corp"},
     {"John Smith", "Sales", "Corp"}, "John Smith,Sales,Corp"},
    // blanks around types, "=" and values; ";" separates RDNs too
    {"cn = Smith , o = Corp", {"cn=Smith", "o=Corp"}, {"Smith", "Corp"}, "Smith,Corp"},
    {"\tcn\t=\tx\n;\no=y ", {"cn=x", "o=y"}, {"x", "y"}, "x,y"},
    // OID types, with and without the prefix, keep their text
    {"OID.2.5.4.3=x,2.5.4.10=y", {"OID.2.5.4.3=x", "2.5.4.10=y"}, {"x", "y"}, "x,y"},
    {"oid=x", {"oid=x"}, {"x"}, "x"},
    {"Velorn-KerberosName=u@R,o=x", {"velorn-kn=u@R", "o=x"}, {"u@R", "x"}, "u@R,x"},
    // hex values: short and long length forms, odd last digit dropped
    {"cn=#0403414243", {"cn=ABC"}, {"ABC"}, "ABC"},
    {"cn=#04820003414243 ,o=x", {"cn=ABC", "o=x"}, {"ABC", "x"}, "ABC,x"},
    {"cn=#0403414", {"cn=A"}, {"A"}, "A"},
    // quoted values hold separators; written back escaped
    {"cn=\"a,b\"", {"cn=a\\,b"}, {"a\\,b"}, "a\\,b"},
    {"cn=\"a+b;<c>=\\\"\" ", {"cn=a\\+b\\;\\<c\\>\\=\\\""}, {"a\\+b\\;\\<c\\>\\=\\\""}, "a\\+b\\;\\<c\\>\\=\\\""},
    {"cn=\"  q  \"", {"cn=\\  q \\ "}, {"\\  q \\ "}, "\\  q \\ "},
    // escapes: hex pairs, specials, blanks only first or last
    {"cn=a\\2Cb\\5c", {"cn=a\\,b\\\\"}, {"a\\,b\\\\"}, "a\\,b\\\\"},
    {"cn=\\ a", {"cn=\\ a"}, {"\\ a"}, "\\ a"},
    {"cn=a\\ ", {"cn=a\\ "}, {"a\\ "}, "a\\ "},
    {"cn=a \\ ", {"cn=a \\ "}, {"a \\ "}, "a \\ "},
    {"cn=\\ \\ ", {"cn=\\ \\ "}, {"\\ \\ "}, "\\ \\ "},
    {"cn=\\#x,o=a#b", {"cn=\\#x", "o=a#b"}, {"\\#x", "a#b"}, "\\#x,a#b"},
    // trailing blanks of plain values go, inner ones stay
    {"cn=  two  words  ,o=x", {"cn=two  words", "o=x"}, {"two  words", "x"}, "two  words,x"},
    // multi-valued RDN; a final separator is ignored
    {"cn=a+sn=b+uid=c, o=d , ", {"cn=a+sn=b+uid=c", "o=d"}, {"a+b+c", "d"}, "a+b+c,d"},
    // bytes above 0x7f pass unchanged
    {"cn=\xc3\xa9t\xc3\xa9", {"cn=\xc3\xa9t\xc3\xa9"}, {"\xc3\xa9t\xc3\xa9"}, "\xc3\xa9t\xc3\xa9"},
};

TEST(DnExplode, ValidDnsWrittenBack) {
    for (const auto &c : kValid) {
        SCOPED_TRACE(c.dn);
        EXPECT_EQ(take(ldap_explode_dn(c.dn, 0)), c.with_types);
        EXPECT_EQ(take(ldap_explode_dn(c.dn, 1)), c.values);
        EXPECT_EQ(take(ldap_dn2ufn(c.dn)), c.ufn);
    }
}

// Each breaks one rule of the grammar; the whole DN is refused by every
// DN-taking function.
const char *const kInvalid[] = {
    "cn=a,,o=b", ",cn=a", "cn=a;;", "cn=a+", "cn=a+,o=b", "+", "   ",
    "cn=", "cn= ", "cn=,o=b", "cn=+sn=b",
    "cn", "cn ", "=a", "c n=x", "c_n=x", "cn.x=y",
    "2..5=x", "2.5.=x", ".2=x", "OID.=x", "OID.x=y", "oidx.2=y",
    "cn=a\\ b", "cn=\\ \\ \\ ", "cn=\"a\\ b\"", "cn=\\q", "cn=a\\", "cn=\\4", "cn=\\4g",
    "cn=\"abc", "cn=\"a\"b", "cn=\"a\" \"b\"", "cn=a\"b", "cn=a<b", "cn=a>b", "cn=a=b",
    "cn=#", "cn=#0", "cn=#04", "cn=#040", "cn=#0503414243", "cn=#0480", "cn=#0485000000000041",
    "cn=#0481", "cn=#04830000", "cn=#04034x", "cn=#0403414243 x", "cn=#04zz",
    // a zero byte would cut the name short in every string handed out
    "cn=admin\\00x,o=evil", "cn=#040261006200,o=x", "cn=\"a\\00\"",
};

TEST(DnExplode, InvalidDnsGiveNull) {
    for (const char *dn : kInvalid) {
        SCOPED_TRACE(dn);
        EXPECT_EQ(take(ldap_explode_rdn(dn, 0)), kNull);
        // Without "=" and "," a string is a DNS-style name to these two.
        if (ldap_is_dns_dn(dn)) continue;
        EXPECT_EQ(take(ldap_explode_dn(dn, 0)), kNull);
        EXPECT_EQ(take(ldap_dn2ufn(dn)), "<NULL>");
    }
}

TEST(DnExplode, NullAndEmpty) {
    EXPECT_EQ(take(ldap_explode_dn(nullptr, 0)), kNull);
    EXPECT_EQ(take(ldap_explode_dn("", 0)), kNull);
    EXPECT_EQ(take(ldap_explode_rdn(nullptr, 0)), kNull);
    EXPECT_EQ(take(ldap_explode_rdn("", 1)), kNull);
    EXPECT_EQ(take(ldap_dn2ufn(nullptr)), "<NULL>");
    EXPECT_EQ(take(ldap_dn2ufn("")), "<NULL>");
    EXPECT_EQ(take(ldap_explode_dns(nullptr)), kNull);
}

TEST(DnExplode, HexLengthIsNotComparedWithTheOctets) {
    // length byte says 1 but three octets follow; and a zero-length string
    EXPECT_EQ(take(ldap_explode_dn("cn=#0401414243", 0)), (Strings{"cn=ABC"}));
    EXPECT_EQ(take(ldap_explode_dn("cn=#048100,o=x", 1)), (Strings{"", "x"}));
}

TEST(DnRdn, FirstRdnOnlyAndValuesUnescaped) {
    EXPECT_EQ(take(ldap_explode_rdn("cn=a\\,b+sn=c,o=d", 0)), (Strings{"cn=a,b", "sn=c"}));
    EXPECT_EQ(take(ldap_explode_rdn("cn=a\\,b+sn=c,o=d", 1)), (Strings{"a,b", "c"}));
    EXPECT_EQ(take(ldap_explode_rdn("cn=\" x \"", 1)), (Strings{" x "}));
    EXPECT_EQ(take(ldap_explode_rdn("velorn-kerberosname=k", 0)), (Strings{"velorn-kn=k"}));
    // the rest of the string is still checked
    EXPECT_EQ(take(ldap_explode_rdn("cn=a,o=", 0)), kNull);
    // no DNS-style shortcut here
    EXPECT_EQ(take(ldap_explode_rdn("example.com", 0)), kNull);
}

TEST(DnDns, DnsStyleNames) {
    EXPECT_EQ(take(ldap_explode_dn("example.com", 0)), (Strings{"example", "com"}));
    EXPECT_EQ(take(ldap_explode_dn("host@example.com", 1)), (Strings{"host", "example", "com"}));
    EXPECT_EQ(take(ldap_explode_dns("..a..b@@c.")), (Strings{"a", "b", "c"}));
    EXPECT_EQ(take(ldap_explode_dns("...")), Strings{});
    EXPECT_EQ(take(ldap_dn2ufn("example.com")), "example.com");
    // more labels than the first array holds
    EXPECT_EQ(take(ldap_explode_dns("a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q")),
              (Strings{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q"}));

    EXPECT_EQ(ldap_is_dns_dn(nullptr), 0);
    EXPECT_EQ(ldap_is_dns_dn(""), 0);
    EXPECT_EQ(ldap_is_dns_dn("a.b"), 1);
    EXPECT_EQ(ldap_is_dns_dn("a;b"), 1);
    EXPECT_EQ(ldap_is_dns_dn("cn=a"), 0);
    EXPECT_EQ(ldap_is_dns_dn("a,b"), 0);
}

TEST(DnParse, LongDnsAndValues) {
    std::string dn;
    for (int i = 0; i < 2000; ++i) dn += "ou=u" + std::to_string(i) + ",";
    Strings parts = take(ldap_explode_dn(dn.c_str(), 1));
    ASSERT_EQ(parts.size(), 2000u);
    EXPECT_EQ(parts[1999], "u1999");
    std::string big = "cn=" + std::string(100000, 'x');
    EXPECT_EQ(take(ldap_dn2ufn(big.c_str())), std::string(100000, 'x'));
}

// Hash values worked out from the rule: per byte c (signed),
// h = h*16 + c in 32 bits; fold the top nibble g: h ^= g >> 24; clear it;
// result (h mod 5009) mod n + 1.
TEST(DnHash, ValuesFromTheRule) {
    // "a": h = 97; 97 mod 5009 = 97; 97 mod 10 = 7 -> 8
    EXPECT_EQ(get_hash_value("a", 10), 8);
    // "uid=7": 117; 117*16+105 = 1977; 1977*16+100 = 31732;
    // 31732*16+61 = 507773; 507773*16+55 = 8124423 (top nibble clear);
    // 8124423 - 5009*1621 (8119589) = 4834; 4834 mod 10 = 4 -> 5
    EXPECT_EQ(get_hash_value("uid=7", 10), 5);
    // "\xff" is -1: h = 0xFFFFFFFF; g = 0xF0000000; h ^= 0xF0 -> 0xFFFFFF0F;
    // clear nibble -> 0x0FFFFF0F = 268435215; - 5009*53590 (268432310) = 2905;
    // 2905 mod 100 = 5 -> 6
    EXPECT_EQ(get_hash_value("\xff", 100), 6);
    // "\x80" is -128: h = 0xFFFFFF80 -> ^0xF0 -> 0xFFFFFF70 -> 0x0FFFFF70
    // = 268435312 = 268435215 + 97; mod 5009 = 3002; mod 1000 = 2 -> 3
    EXPECT_EQ(get_hash_value("\x80", 1000), 3);
    // "b=2": 98*16+61 = 1629; 1629*16+50 = 26114; - 5009*5 = 1069 -> 9 -> 10
    EXPECT_EQ(get_hash_value("b=2", 10), 10);

    EXPECT_EQ(get_hash_value("", 7), 1);
    EXPECT_EQ(get_hash_value("", 0), -1);
    EXPECT_EQ(get_hash_value("a", -3), -1);
    EXPECT_EQ(get_hash_value(nullptr, 5), -1);
    for (int n = 1; n < 40; ++n) {
        int h = get_hash_value("some longer string to fold the high bits", n);
        EXPECT_GE(h, 1);
        EXPECT_LE(h, n);
    }
}

TEST(DnHash, FromDnByTheRdnBelowTheBase) {
    const char *base = "ou=People,o=y";
    EXPECT_EQ(get_hash_value_from_dn("uid=7,ou=People,o=y", base, 10), 5);
    EXPECT_EQ(get_hash_value_from_dn("a=1,b=2,ou=People,o=y", base, 10), 10);
    // an escaped comma still separates; text is taken unchanged
    EXPECT_EQ(get_hash_value_from_dn("cn=a\\,uid=7,ou=People,o=y", base, 10), 5);
    EXPECT_EQ(get_hash_value_from_dn("O=Y", "o=y", 5), 1);
    EXPECT_EQ(get_hash_value_from_dn("CN=X,O=Y", "o=y", 5), -1);
    EXPECT_EQ(get_hash_value_from_dn("xou=People,o=y", base, 10), -1);
    EXPECT_EQ(get_hash_value_from_dn("uid=7, ou=People,o=y", base, 10), -1);
    EXPECT_EQ(get_hash_value_from_dn("o=y", base, 10), -1);
    EXPECT_EQ(get_hash_value_from_dn(",ou=People,o=y", base, 10), 1);   // empty text hashes to 1
    EXPECT_EQ(get_hash_value_from_dn(nullptr, base, 10), -1);
    EXPECT_EQ(get_hash_value_from_dn("uid=7,ou=People,o=y", nullptr, 10), -1);
    EXPECT_EQ(get_hash_value_from_dn("uid=7,ou=People,o=y", base, 0), -1);
}

// Fails the 1st, 2nd, ... allocation of each call until it succeeds: every
// failure gives NULL (LeakSanitizer checks that nothing stays allocated)
// and the final success is the normal result.
bool is_null(const Strings &v) { return v == kNull; }
bool is_null(const std::string &s) { return s == "<NULL>"; }

template <class F, class R>
void alloc_failure_loop(F call, const R &expected) {
    int failures = 0;
    for (long nth = 1; nth < 1000; ++nth) {
        ldap_int_alloc_fail_after(nth);
        auto got = take(call());
        ldap_int_alloc_fail_after(0);
        if (!is_null(got)) {
            EXPECT_EQ(got, expected);
            EXPECT_GT(failures, 0);
            return;
        }
        ++failures;
    }
    ADD_FAILURE() << "never succeeded";
}

TEST(DnMemory, AllocationFailuresGiveNullAndLeakNothing) {
    const char *dn = "cn=Doe\\, John+uid=jd,ou=\"Sales, North\",o=#0403414243";
    alloc_failure_loop([&] { return ldap_explode_dn(dn, 0); },
                       Strings{"cn=Doe\\, John+uid=jd", "ou=Sales\\, North", "o=ABC"});
    alloc_failure_loop([&] { return ldap_explode_rdn(dn, 1); }, Strings{"Doe, John", "jd"});
    alloc_failure_loop([&] { return ldap_dn2ufn(dn); }, std::string("Doe\\, John+jd,Sales\\, North,ABC"));
    alloc_failure_loop([] { return ldap_explode_dns("a.b.c.d.e.f.g.h.i.j"); },
                       Strings{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"});
    alloc_failure_loop([] { return ldap_dn2ufn("example.com"); }, std::string("example.com"));
}

} // namespace
