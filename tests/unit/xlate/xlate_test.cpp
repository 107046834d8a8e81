// Code-page translation: round trips through real converters, the error
// codes, piece boundaries, reopening after a change of code page, the
// charset table, the backslash rule, the Unicode route, and the
// buffer-owning procedures of the BER codec.
#include <gtest/gtest.h>

#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "common/alloc.h"
#include "iconv/zepiconv.h"
#include "ldap.h"
#include "libxlate/xlate.h"
#include "registry/registry.h"

namespace {

// Checks conversion between a local code page and UTF-8 or UCS-2, and the process-wide choice of
// code page and locale behind it. A test picks a code page with use, converts through to_utf8 or
// to_local, which both go through run, and compares the return code, the octets written and the
// input left over. The chosen code page, the open converters and the environment variables outlive
// a test, so the fixture clears them before and after each one. Settings read from the environment
// have to be in place before the use call or the first conversion that is to see them.
class Xlate : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("LDAP_BACKSLASH");
        unsetenv("LDAP_USE_UNICODE");
        unsetenv("LDAP_CODEPAGE");
        xlate_state_reset();
    }
    // A failed ASSERT leaves a test at once, possibly with the allocation countdown still armed.
    // It is disarmed here before SetUp runs again as the clean-up.
    void TearDown() override {
        ldap_int_alloc_fail_after(0);
        SetUp();
    }
    // A failed ASSERT returns from this function only, so the calling test goes on. A null name is
    // allowed and leaves the choice to an earlier setting, the variable or the locale.
    static void use(const char *cp) { ASSERT_EQ(ldap_set_iconv_local_codepage(cp), LDAP_SUCCESS) << cp; }
    // The getter's string belongs to the caller and is freed here. A null result becomes the text
    // "(null)", which ChoosingTheCodePage compares against.
    static std::string codepage() {
        char *cp = ldap_get_iconv_local_codepage();
        std::string s = cp ? cp : "(null)";
        free(cp);
        return s;
    }
};

struct Result {
    int rc;
    std::string out;
    size_t left;  // input octets not converted
};

using Fn = int (*)(const char *, size_t *, char *, size_t *);

// The conversion counts both lengths down in place: inlen ends as the input left and outlen as the
// room left, so room - outlen octets were written. For "caf\xe9" with room 24, five octets go out,
// outlen ends at 19 and inlen at 0.
Result run(Fn fn, const std::string &in, size_t room) {
    // The extra octet is not offered to the conversion, which is told of room octets only.
    std::vector<char> buf(room + 1, '\x7f');
    size_t inlen = in.size(), outlen = room;
    int rc = fn(in.data(), &inlen, buf.data(), &outlen);
    return {rc, std::string(buf.data(), room - outlen), inlen};
}

// A room of 0 selects the default of four octets for each input octet plus 8, so a test cannot ask
// for an output of no size through this helper.
Result to_utf8(const std::string &in, size_t room = 0) {
    return run(ldap_xlate_local_to_utf8, in, room ? room : 4 * in.size() + 8);
}
Result to_local(const std::string &in, size_t room = 0) {
    return run(ldap_xlate_utf8_to_local, in, room ? room : 4 * in.size() + 8);
}

struct RoundTrip {
    const char *codepage;
    std::string local;
    std::string utf8;
};

// Each pair has to hold in both directions and on the Unicode route too, as two tests walk this
// table. The GB18030 row joins a four-octet character (U+0080) and a two-octet one (U+4E2D); the
// SJIS row ends in a single-octet katakana.
const RoundTrip kRoundTrips[] = {
    {"ISO88591", "caf\xe9 \xff", "caf\xc3\xa9 \xc3\xbf"},
    {"ISO885915", "\xa4 \xbd", "\xe2\x82\xac \xc5\x93"},       // euro sign, oe ligature
    {"EUCJP", "\xc6\xfc\xcb\xdc a", "\xe6\x97\xa5\xe6\x9c\xac a"},
    {"SJIS", "\x93\xfa\x96\x7b\xb1", "\xe6\x97\xa5\xe6\x9c\xac\xef\xbd\xb1"},
    {"1252", "\x80\x93", "\xe2\x82\xac\xe2\x80\x9c"},
    {"850", "\x82\x9b", "\xc3\xa9\xc3\xb8"},
    {"GB18030", "\x81\x30\x81\x30\xd6\xd0", "\xc2\x80\xe4\xb8\xad"},
    {"949", "\xb0\xa1", "\xea\xb0\x80"},
};

// Whether the system converts the code page. Always on Linux; Wine lacks
// some code pages that Windows has (54936 for GB18030, 51949 for EUC-KR),
// and a row of such a code page is reported and passed over there.
bool system_has(const char *codepage) {
#ifdef _WIN32
    ldap_iconv_t h = ldap_iconv_open("UTF-8", codepage);
    bool ok = h != nullptr && h->zi_status == 0;
    if (h != nullptr) ldap_iconv_close(h);
    if (!ok) printf("[   NOTE   ] the system has no code page for %s; its row is passed over\n", codepage);
    return ok;
#else
    (void)codepage;
    return true;
#endif
}

TEST_F(Xlate, RoundTripsThroughEachCodePage) {
    for (const RoundTrip &t : kRoundTrips) {
        SCOPED_TRACE(t.codepage);
        if (!system_has(t.codepage)) continue;
        use(t.codepage);
        Result u = to_utf8(t.local);
        EXPECT_EQ(u.rc, LDAP_SUCCESS);
        EXPECT_EQ(u.out, t.utf8);
        EXPECT_EQ(u.left, 0u);
        Result l = to_local(t.utf8);
        EXPECT_EQ(l.rc, LDAP_SUCCESS);
        EXPECT_EQ(l.out, t.local);

        // The BER codec's form gives the same bytes in a buffer of its own.
        char *buf = static_cast<char *>(malloc(t.local.size()));
        memcpy(buf, t.local.data(), t.local.size());
        size_t len = t.local.size();
        ASSERT_EQ(xlate_local_to_utf8(&buf, &len, 1), LDAP_SUCCESS);
        EXPECT_EQ(std::string(buf, len), t.utf8);
        ASSERT_EQ(xlate_utf8_to_local(&buf, &len, 1), LDAP_SUCCESS);
        EXPECT_EQ(std::string(buf, len), t.local);
        free(buf);
    }
}

TEST_F(Xlate, UnicodeIsBigEndianUcs2) {
    use("ISO885915");
    // U+0041 becomes 00 41 and U+20AC becomes 20 AC, high octet first. The expected strings carry
    // an explicit length because their first octet is zero, where a plain literal would end.
    Result u = run(ldap_xlate_local_to_unicode, "A\xa4", 16);
    ASSERT_EQ(u.rc, LDAP_SUCCESS);
    EXPECT_EQ(u.out, std::string("\x00\x41\x20\xac", 4));
    Result l = run(ldap_xlate_unicode_to_local, std::string("\x00\x41\x20\xac", 4), 16);
    ASSERT_EQ(l.rc, LDAP_SUCCESS);
    EXPECT_EQ(l.out, "A\xa4");
}

// In each case the converted part stops before the character at fault, and left counts that
// character from its first octet. For "a\xe2\x82\xac" into ISO88591, "a" goes out and 3 octets
// stay. In the last case the two-octet form of \xe9 meets one free octet, and no half of it is
// written.
TEST_F(Xlate, FailuresGiveTheirCodesAndStopAtTheFault) {
    struct Case {
        const char *codepage;
        bool to_local;
        std::string in;
        size_t room;
        int rc;
        std::string out;
        size_t left;
    } cases[] = {
        // A valid character the target lacks.
        {"ISO88591", true, "a\xe2\x82\xac", 16, LDAP_XLATE_NO_MAPPING, "a", 3},
        {"EUCJP", true, "\xe2\x82\xac", 16, LDAP_XLATE_NO_MAPPING, "", 3},
        // Bytes that are no character of the source.
        {"ISO88591", true, "ab\xff", 16, LDAP_XLATE_EILSEQ, "ab", 1},
        {"SJIS", false, "a\x85\x40", 16, LDAP_XLATE_EILSEQ, "a", 2},
        // Input ending inside a character.
        {"EUCJP", false, "a\xc6", 16, LDAP_XLATE_EINVAL, "a", 1},
        {"ISO88591", true, "a\xc3", 16, LDAP_XLATE_EINVAL, "a", 1},
        // Output full.
        {"ISO88591", false, "abcd", 2, LDAP_XLATE_E2BIG, "ab", 2},
        {"ISO88591", false, "a\xe9", 2, LDAP_XLATE_E2BIG, "a", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.codepage << " " << testing::PrintToString(c.in));
        use(c.codepage);
        Result r = c.to_local ? to_local(c.in, c.room) : to_utf8(c.in, c.room);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.left, c.left);
    }
}

TEST_F(Xlate, ArgumentsAreChecked) {
    char out[8];
    size_t inlen = 1, outlen = sizeof out;
    EXPECT_EQ(ldap_xlate_local_to_utf8(nullptr, &inlen, out, &outlen), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_xlate_local_to_utf8("a", nullptr, out, &outlen), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_xlate_utf8_to_local("a", &inlen, nullptr, &outlen), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_xlate_unicode_to_local("a", &inlen, out, nullptr), LDAP_PARAM_ERROR);
    // Unknown types do nothing.
    char *in = const_cast<char *>("a");
    char *op = out;
    // The two types named here are not ones the function handles, so it reports success without
    // converting.
    EXPECT_EQ(ldap_xlate_codepage(&in, &inlen, &op, &outlen, "UTF-8", 4, nullptr), LDAP_SUCCESS);
    // Both counters still hold their first values, which also covers the refused calls above,
    // since they were given the same variables.
    EXPECT_EQ(inlen, 1u);
    EXPECT_EQ(outlen, sizeof out);
}

// The converter sees at most 2000 octets at a time; characters that
// straddle a piece boundary must come out whole.
TEST_F(Xlate, CharactersAcrossPieceBoundaries) {
    use("EUCJP");
    // A lead of 1999 puts the first two-octet character on octets 1999 and 2000, across the end of
    // the first piece. 2000 starts it exactly on the boundary, and 3999 splits it at the end of
    // the second piece.
    for (size_t lead : {1999u, 2000u, 3999u}) {
        SCOPED_TRACE(lead);
        std::string local(lead, 'a'), utf8(lead, 'a');
        while (local.size() < 5000) {
            local += "\xc6\xfc";  // U+65E5
            utf8 += "\xe6\x97\xa5";
        }
        Result u = to_utf8(local);
        EXPECT_EQ(u.rc, LDAP_SUCCESS);
        EXPECT_EQ(u.left, 0u);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing thousands of octets.
        EXPECT_TRUE(u.out == utf8);
        Result l = to_local(utf8);
        EXPECT_EQ(l.rc, LDAP_SUCCESS);
        EXPECT_TRUE(l.out == local);
    }
    // A fault in a later piece is reported with the earlier pieces done.
    std::string bad(4500, 'b');
    // 0x80 is a continuation octet and cannot begin a UTF-8 character. Offset 4100 lies in the
    // third piece, after two full ones, so 4100 octets go out and 4500 - 4100 = 400 stay.
    bad[4100] = '\x80';
    Result r = to_local(bad);
    EXPECT_EQ(r.rc, LDAP_XLATE_EILSEQ);
    EXPECT_EQ(r.out.size(), 4100u);
    EXPECT_EQ(r.left, 400u);
    // Output that runs out in a later piece.
    Result full = to_utf8(std::string(5000, 'c'), 4321);
    // ASCII converts one octet to one, so what was written and what is left add up to the input:
    // 4321 + 679 = 5000.
    EXPECT_EQ(full.rc, LDAP_XLATE_E2BIG);
    EXPECT_EQ(full.out.size(), 4321u);
    EXPECT_EQ(full.left, 5000u - 4321u);
}

// Octet 0xA4 tells the code pages apart: it is U+00A4 in ISO 8859-1, the euro sign U+20AC in ISO
// 8859-15 and no character in ASCII. Converting both ways before the change opens both converters,
// so one that was kept by mistake would give the old character.
TEST_F(Xlate, ConvertersReopenAfterACodePageChange) {
    use("ISO88591");
    EXPECT_EQ(to_utf8("\xa4").out, "\xc2\xa4");
    EXPECT_EQ(to_local("\xc2\xa4").out, "\xa4");
    use("ISO885915");
    EXPECT_EQ(to_utf8("\xa4").out, "\xe2\x82\xac");
    EXPECT_EQ(to_local("\xe2\x82\xac").out, "\xa4");
    // A named locale brings its own code page: the C locale's is ASCII.
    ASSERT_EQ(ldap_set_locale("C"), LDAP_SUCCESS);
    EXPECT_NE(codepage(), "ISO885915");
    EXPECT_EQ(to_utf8("\xa4").rc, LDAP_XLATE_EILSEQ);
    // The system default locale keeps a code page chosen before.
    use("SJIS");
    ASSERT_EQ(ldap_set_locale(""), LDAP_SUCCESS);
    EXPECT_EQ(codepage(), "SJIS");
    EXPECT_EQ(to_utf8("\x93\xfa").out, "\xe6\x97\xa5");
}

// The steps build on one another: each works on the code page left by the one before, until
// xlate_state_reset brings back the state in which nothing is set.
TEST_F(Xlate, ChoosingTheCodePage) {
    // Nothing set yet: an empty name means ISO 8859-1; once one is set an
    // empty name is refused and the old one stays.
    ASSERT_EQ(ldap_set_iconv_local_codepage(""), LDAP_SUCCESS);
    EXPECT_EQ(codepage(), "ISO8859-1");
    EXPECT_EQ(ldap_set_iconv_local_codepage(""), LDAP_PARAM_ERROR);
    EXPECT_EQ(codepage(), "ISO8859-1");
    // Without a name, a code page set before stays.
    use(nullptr);
    EXPECT_EQ(codepage(), "ISO8859-1");

    xlate_state_reset();
    setenv("LDAP_CODEPAGE", "IBM-932", 1);
    use(nullptr);
    // The name taken from the variable is mapped before it is stored: IBM-932 is reported as
    // IBM-943.
    EXPECT_EQ(codepage(), "IBM-943");
    EXPECT_EQ(to_utf8("\x93\xfa").out, "\xe6\x97\xa5");

    // Neither a name nor the variable: the locale's code set.
    xlate_state_reset();
    unsetenv("LDAP_CODEPAGE");
    use(nullptr);
    // The name depends on the locale of the machine, so the test asks only that one was set.
    EXPECT_NE(codepage(), "(null)");

    // The first conversion settles locale and code page by itself.
    xlate_state_reset();
    setenv("LDAP_CODEPAGE", "ISO885915", 1);
    // No use call comes first here; the conversion itself has to read the variable.
    EXPECT_EQ(to_utf8("\xa4").out, "\xe2\x82\xac");
    EXPECT_EQ(codepage(), "ISO885915");
}

TEST_F(Xlate, CharsetTable) {
    struct Row {
        const char *charset;
        const char *codepage;
    } rows[] = {
        {"ISO-8859-1", "ISO88591"}, {"ISO-8859-2", "ISO88592"}, {"ISO-8859-5", "ISO88595"},
        {"ISO-8859-6", "ISO88596"}, {"ISO-8859-7", "ISO88597"}, {"ISO-8859-8", "ISO88598"},
        {"ISO-8859-9", "ISO88599"}, {"ISO-8859-15", "ISO885915"}, {"IBM437", "437"},
        {"IBM850", "850"},          {"IBM852", "852"},          {"IBM857", "857"},
        {"IBM862", "862"},          {"IBM864", "864"},          {"IBM866", "866"},
        {"IBM869", "869"},          {"TIS-620", "TIS620"},      {"IBM1250", "1250"},
        {"IBM1251", "1251"},        {"IBM1253", "1253"},        {"IBM1254", "1254"},
        {"IBM1255", "1255"},        {"IBM1256", "1256"},        {"EUC-JP", "EUCJP"},
        {"EUC-KR", "EUCKR"},        {"EUC-CN", "EUCCN"},        {"EUC-TW", "EUCTW"},
        {"Shift-JIS", "SJIS"},      {"GBK", "GBK"},             {"Big5", "BIG5"},
        {"KSC", "949"},             {"GB18030", "GB18030"},     {"IBM-1252", "1252"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.charset);
        ASSERT_EQ(ldap_set_iconv_local_charset(r.charset), LDAP_SUCCESS);
        EXPECT_EQ(codepage(), r.codepage);
        if (!system_has(r.codepage)) continue;
        // Every code page of the table opens a real converter.
        Result u = to_utf8("Az09");
        EXPECT_EQ(u.rc, LDAP_SUCCESS);
        EXPECT_EQ(u.out, "Az09");
    }
    for (const char *bad : {"iso-8859-1", "UTF-8", "", "ISO-8859-15 "}) {
        EXPECT_EQ(ldap_set_iconv_local_charset(bad), LDAP_PARAM_ERROR) << bad;
        EXPECT_EQ(codepage(), "1252");
    }
    EXPECT_EQ(ldap_set_iconv_local_charset(nullptr), LDAP_PARAM_ERROR);
}

TEST_F(Xlate, LocaleDirectoryGoesIntoLocpath) {
    char tmpl[] = "/tmp/velorn-home-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string home = tmpl, locale_dir = home + "/bin/locale";
    setenv(VELORN_HOME_ENV, home.c_str(), 1);
    unsetenv("LOCPATH");
    // No such directory: LOCPATH stays unset, so setlocale still finds the
    // system's locales.
    use("ISO88591");
    EXPECT_EQ(getenv("LOCPATH"), nullptr);
    ASSERT_EQ(mkdir((home + "/bin").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(locale_dir.c_str(), 0700), 0);
    use("ISO88591");
    ASSERT_NE(getenv("LOCPATH"), nullptr);
    EXPECT_EQ(std::string(getenv("LOCPATH")), locale_dir);
    unsetenv("LOCPATH");
    ASSERT_EQ(ldap_set_locale("C"), LDAP_SUCCESS);
    EXPECT_NE(getenv("LOCPATH"), nullptr);
    unsetenv("LOCPATH");
    unsetenv(VELORN_HOME_ENV);
    rmdir(locale_dir.c_str());
    rmdir((home + "/bin").c_str());
    rmdir(home.c_str());
}

// No usable home directory: a local error, and nothing changes. The home
// comes from the settings file, made unreadable here.
TEST_F(Xlate, NoHomeDirectoryIsALocalError) {
    char tmpl[] = "/tmp/velorn-home-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string home = tmpl;
    setenv(VELORN_HOME_ENV, home.c_str(), 1);
    ASSERT_EQ(ldap_set_locale("C"), LDAP_SUCCESS);
    unsetenv("LOCPATH");
    unsetenv(VELORN_HOME_ENV);
    const std::string store = home + "/store";
    FILE *f = fopen(store.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("not a store\n", f);
    fclose(f);
    setenv(VELORN_REGISTRY_ENV, store.c_str(), 1);
    EXPECT_EQ(ldap_set_iconv_local_codepage("SJIS"), LDAP_LOCAL_ERROR);
    EXPECT_EQ(ldap_set_locale(""), LDAP_LOCAL_ERROR);
    EXPECT_EQ(codepage(), "ANSI_X3.4-1968");
    unsetenv(VELORN_REGISTRY_ENV);
    unlink(store.c_str());
    rmdir(home.c_str());
}

TEST_F(Xlate, UnknownCodePageFailsAndIsRetried) {
    // Setting the name succeeds because it is not tried until a conversion opens the converter.
    use("NO-SUCH-CODEPAGE");
    EXPECT_EQ(to_utf8("a").rc, LDAP_LOCAL_ERROR);
    // A failed open leaves the handle null, so the slot does not pass for an open converter and
    // the next code page can use it.
    EXPECT_EQ(xlate_state_get()->xs_conv[XLATE_LOCAL_TO_UTF8].xc_cd, nullptr);
    use("ISO88591");
    EXPECT_EQ(to_utf8("a").out, "a");
}

TEST_F(Xlate, BackslashStaysABackslashWhenAsked) {
    use("SJIS");
    // 0x95 0x5C is one character whose second byte is 0x5C.
    const std::string local = "\\\x95\\~";
    Result plain = to_utf8(local);
    ASSERT_EQ(plain.rc, LDAP_SUCCESS);
    // In this code page a lone 0x5C is the yen sign U+00A5 and 0x7E the overline U+203E, while
    // 0x95 0x5C together are U+8868.
    EXPECT_EQ(plain.out, "\xc2\xa5\xe8\xa1\xa8\xe2\x80\xbe");
    setenv("LDAP_BACKSLASH", "YES", 1);
    use("SJIS");  // a change of setting takes effect with the next open
    Result path = to_utf8(local);
    ASSERT_EQ(path.rc, LDAP_SUCCESS);
    // Only the lone 0x5C changes. The one that ends the two-octet character and the overline stay
    // as they were, so the rule has to work on characters and not on octets.
    EXPECT_EQ(path.out, "\\\xe8\xa1\xa8\xe2\x80\xbe");
    Result back = to_local("\\\xe8\xa1\xa8");
    ASSERT_EQ(back.rc, LDAP_SUCCESS);
    EXPECT_EQ(back.out, "\\\x95\\");
    // Output room is honoured one character at a time.
    Result tight = to_utf8(local, 3);
    // The backslash takes one of the three octets. U+8868 needs three and finds two, so it stays
    // in the input whole, with the 0x7E after it: 3 octets left.
    EXPECT_EQ(tight.rc, LDAP_XLATE_E2BIG);
    EXPECT_EQ(tight.out, "\\");
    EXPECT_EQ(tight.left, 3u);
    setenv("LDAP_BACKSLASH", "on", 1);  // only YES or yes count
    use("SJIS");
    EXPECT_EQ(to_utf8("\\").out, "\xc2\xa5");
}

TEST_F(Xlate, UnicodeRouteGivesTheSameText) {
    setenv("LDAP_USE_UNICODE", "yes", 1);
    for (const RoundTrip &t : kRoundTrips) {
        SCOPED_TRACE(t.codepage);
        if (!system_has(t.codepage)) continue;
        use(t.codepage);
        Result u = to_utf8(t.local);
        EXPECT_EQ(u.rc, LDAP_SUCCESS);
        EXPECT_EQ(u.out, t.utf8);
        Result l = to_local(t.utf8);
        EXPECT_EQ(l.rc, LDAP_SUCCESS);
        EXPECT_EQ(l.out, t.local);
    }
}

TEST_F(Xlate, UnicodeRouteFailures) {
    setenv("LDAP_USE_UNICODE", "Y", 1);
    use("ISO885915");
    // UTF-8 that does not fit: what fits goes out, the input stops after it.
    Result e2big = to_utf8("\xe9\xa4z", 3);
    // The first character takes two of the three octets and the euro sign needs three, so it and
    // the "z" remain.
    EXPECT_EQ(e2big.rc, LDAP_XLATE_E2BIG);
    EXPECT_EQ(e2big.out, "\xc3\xa9");
    EXPECT_EQ(e2big.left, 2u);
    // Malformed UTF-8 gives LDAP_DECODING_ERROR on this route, where the direct converter gives
    // LDAP_XLATE_EILSEQ. A character cut short by the end of the input is LDAP_XLATE_EINVAL on
    // both. F0 90 80 80 is U+10000, the first value that two octets of UCS-2 cannot hold.
    struct Case {
        std::string in;
        int rc;
        std::string out;
        size_t left;
    } cases[] = {
        {"a\x80z", LDAP_DECODING_ERROR, "a", 2},           // a continuation byte first
        {"a\xc3z", LDAP_DECODING_ERROR, "a", 2},           // a sequence broken off
        {"a\xc3", LDAP_XLATE_EINVAL, "a", 1},              // input ends inside it
        {"a\xf0\x90\x80\x80", LDAP_XLATE_NO_MAPPING, "a", 4},  // beyond U+FFFF
        {"a\xe4\xb8\xad", LDAP_XLATE_NO_MAPPING, "a", 3},  // not in ISO 8859-15
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        Result r = to_local(c.in);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.left, c.left);
    }
}

// The values sit on both sides of each change of length. The encoding goes beyond Unicode's range:
// six octets carry 31 bits, up to 0x7fffffff, and a seventh is needed from 0x80000000 so that
// every 32-bit value fits.
TEST_F(Xlate, OwnUtf8Steps) {
    struct Case {
        uint32_t value;
        size_t len;
    } cases[] = {{0, 1},          {0x7f, 1},       {0x80, 2},          {0x7ff, 2},
                 {0x800, 3},      {0xffff, 3},     {0x10000, 4},       {0x1fffff, 4},
                 {0x200000, 5},   {0x3ffffff, 5},  {0x4000000, 6},     {0x7fffffff, 6},
                 {0x80000000, 7}, {0xffffffff, 7}};
    for (const Case &c : cases) {
        unsigned char buf[8];
        size_t n = xlate_utf8_encode(c.value, buf);
        EXPECT_EQ(n, c.len) << std::hex << c.value;
        // Starting from 1 shows that the decoder stores its result even when the value is 0.
        uint32_t v = 1;
        size_t used = 0;
        EXPECT_EQ(xlate_utf8_decode(buf, n, &v, &used), LDAP_SUCCESS);
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(used, n);
        // One octet short is an incomplete character, not a malformed one. For the one-octet
        // values this passes a length of 0, which gets the same code.
        EXPECT_EQ(xlate_utf8_decode(buf, n - 1, &v, &used), LDAP_XLATE_EINVAL);
    }
    uint32_t v;
    size_t used;
    // 0xFF begins no sequence, not even one of seven octets, and 0xBF is a continuation octet with
    // nothing before it.
    const unsigned char ff[] = {0xff}, cont[] = {0xbf};
    EXPECT_EQ(xlate_utf8_decode(ff, 1, &v, &used), LDAP_DECODING_ERROR);
    EXPECT_EQ(xlate_utf8_decode(cont, 1, &v, &used), LDAP_DECODING_ERROR);
}

TEST_F(Xlate, BufferOwningProcedures) {
    use("ISO88591");
    // Length 0 succeeds with length 0.
    char *buf = static_cast<char *>(malloc(1));
    size_t len = 0;
    ASSERT_EQ(xlate_local_to_utf8(&buf, &len, 1), LDAP_SUCCESS);
    EXPECT_EQ(len, 0u);
    free(buf);

    // Failure leaves the caller's buffer and length as they were.
    char text[] = "ok\xe2\x82\xac";
    buf = text;
    len = 5;
    // The flag is 0 because text is an array on the stack and must not be freed. The "ok" before
    // the euro sign can be converted, yet the failure must not hand over a partial result.
    EXPECT_EQ(xlate_utf8_to_local(&buf, &len, 0), LDAP_XLATE_NO_MAPPING);
    EXPECT_EQ(buf, text);
    EXPECT_EQ(len, 5u);

    // Without the release flag the old buffer stays the caller's.
    char word[] = "\xe9t\xe9";
    buf = word;
    len = 3;
    ASSERT_EQ(xlate_local_to_utf8(&buf, &len, 0), LDAP_SUCCESS);
    EXPECT_NE(buf, word);
    EXPECT_EQ(std::string(buf, len), "\xc3\xa9t\xc3\xa9");
    free(buf);

    // No memory: the documented code, the buffer untouched, nothing leaked.
    buf = word;
    len = 3;
    // A count of 1 makes the next allocation fail, and 0 turns the failures off again.
    ldap_int_alloc_fail_after(1);
    EXPECT_EQ(xlate_local_to_utf8(&buf, &len, 0), LDAP_NO_MEMORY);
    ldap_int_alloc_fail_after(0);
    EXPECT_EQ(buf, word);
    EXPECT_EQ(len, 3u);

    EXPECT_EQ(xlate_local_to_utf8(nullptr, &len, 0), LDAP_PARAM_ERROR);
    buf = nullptr;
    len = 2;
    // A null buffer with a length above 0 is refused.
    EXPECT_EQ(xlate_utf8_to_local(&buf, &len, 0), LDAP_PARAM_ERROR);
}

TEST_F(Xlate, AllocationFailuresOnEveryStep) {
    // Each allocation of a first conversion (state, converter name, output)
    // fails in turn: the code is LDAP_NO_MEMORY or the conversion works.
    for (long n = 1; n < 20; ++n) {
        // The reset makes every round a first conversion, so that the allocations for the state
        // and the converter name take part again.
        xlate_state_reset();
        setenv("LDAP_CODEPAGE", "ISO885915", 1);
        char in[] = "\xa4";
        char *buf = in;
        size_t len = 1;
        ldap_int_alloc_fail_after(n);
        int rc = xlate_local_to_utf8(&buf, &len, 0);
        ldap_int_alloc_fail_after(0);
        // Once the conversion gets through with failure n armed, later values of n have nothing
        // new to try, and the loop ends.
        if (rc == LDAP_SUCCESS) {
            EXPECT_EQ(std::string(buf, len), "\xe2\x82\xac");
            free(buf);
            break;
        }
        EXPECT_TRUE(rc == LDAP_NO_MEMORY || rc == LDAP_LOCAL_ERROR) << n << " " << rc;
        EXPECT_EQ(buf, in);
        // The same state is used again without a reset: a failed first conversion must leave it
        // fit to finish the work once memory is there.
        EXPECT_EQ(to_utf8("\xa4").out, "\xe2\x82\xac") << "state broken after failure " << n;
    }
}

// This pair returns 0 or 1 and not LDAP codes. Going to ASCII yields a new, terminated buffer that
// the caller frees; coming back leaves buf pointing at the caller's own memory, which must not be
// freed as a result.
TEST_F(Xlate, AsciiPair) {
    char text[] = "abc";
    char *buf = text;
    size_t len = 3;
    ASSERT_EQ(xlate_local_to_ascii(&buf, &len, 0), 0);
    ASSERT_NE(buf, text);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(len, 3u);
    free(buf);
    buf = nullptr;
    EXPECT_EQ(xlate_local_to_ascii(&buf, &len, 0), 1);
    buf = text;
    ldap_int_alloc_fail_after(1);
    EXPECT_EQ(xlate_local_to_ascii(&buf, &len, 0), 1);
    ldap_int_alloc_fail_after(0);
    EXPECT_EQ(buf, text);
    EXPECT_EQ(xlate_ascii_to_local(&buf, &len, 0), 0);
    EXPECT_EQ(buf, text);
}

// The result may hold at most 1023 octets, counted after conversion: 1021 times "x" plus two for
// \xe9 just fits, and one more "x" is refused. A result handed over is terminated and is the
// caller's to free.
TEST_F(Xlate, WrapperFormWithItsLimit) {
    use("ISO88591");
    char *out = nullptr;
    EXPECT_EQ(ldap_xlate_local_to_utf8_wrp(nullptr, &out), 1);
    ASSERT_EQ(ldap_xlate_local_to_utf8_wrp("caf\xe9", &out), LDAP_SUCCESS);
    EXPECT_STREQ(out, "caf\xc3\xa9");
    free(out);
    std::string fits(1021, 'x');
    fits += "\xe9";  // two octets in UTF-8: 1023 in all
    ASSERT_EQ(ldap_xlate_local_to_utf8_wrp(fits.c_str(), &out), LDAP_SUCCESS);
    EXPECT_EQ(strlen(out), 1023u);
    free(out);
    fits += "x";
    // The pointer still holds the buffer freed above, so it is cleared for the check that a
    // refused call hands nothing over.
    out = nullptr;
    EXPECT_EQ(ldap_xlate_local_to_utf8_wrp(fits.c_str(), &out), LDAP_XLATE_E2BIG);
    EXPECT_EQ(out, nullptr);
}

TEST_F(Xlate, CharSize) {
    EXPECT_EQ(ldap_char_size(nullptr), 0);
    EXPECT_EQ(ldap_char_size(""), 0);
    // The name is copied because a later setlocale call may overwrite the string returned. The
    // locale belongs to the whole process and the fixture does not restore it, so the test does so
    // at its end.
    std::string old = setlocale(LC_CTYPE, nullptr);
    if (!setlocale(LC_CTYPE, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
    EXPECT_EQ(ldap_char_size("a"), 1);
    EXPECT_EQ(ldap_char_size("\xc3\xa9"), 2);
    EXPECT_EQ(ldap_char_size("\xe6\x97\xa5"), 3);
    // An octet that begins no character gives -1, which sets it apart from the 0 for a null or
    // empty string.
    EXPECT_EQ(ldap_char_size("\xff"), -1);
    setlocale(LC_CTYPE, old.c_str());
}

// The code page is chosen before the threads start, and all four then use the same two converters.
// Each thread's text has its own length, from 700 to 703 characters. In UTF-8 that is 2100 to 2109
// octets, more than one piece of 2000, so octets mixed in from another thread between pieces would
// show in the result.
TEST_F(Xlate, ConcurrentConversionsShareConverters) {
    use("EUCJP");
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so no lock is needed, and the counts are read after
    // every thread has been joined.
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &bad] {
            std::string local, utf8;
            for (int i = 0; i < 700 + t; ++i) {
                local += "\xc6\xfc";
                utf8 += "\xe6\x97\xa5";
            }
            for (int i = 0; i < 50; ++i) {
                Result u = to_utf8(local);
                Result l = to_local(utf8);
                if (u.rc || u.out != utf8 || l.rc || l.out != local) ++bad[t];
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(bad, std::vector<int>(4, 0));
}

} // namespace
