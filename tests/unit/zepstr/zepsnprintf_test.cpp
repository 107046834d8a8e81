// zepsnprintf_test.cpp - the bounded formatter: bounds and result, the
// conversion set against glibc's snprintf, numbered arguments and gaps,
// invalid formats, wide conversions in a UTF-8 locale, and allocation
// failure past the fixed tables.
#include <gtest/gtest.h>

#include <locale.h>
#include <math.h>
#include <stdio.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "common/alloc.h"
#include "ldap.h"
#include "libzepstr/zepstr.h"

namespace {

// Runs zep_snprintf and its relatives against tables of expected results and against the C
// library's snprintf given the same format and arguments. A table row or a mine/theirs pair holds
// its call as a lambda, which run() plays into a guarded buffer and turns into a return code, a
// text and an overrun flag. Tests that change the locale or arm the allocation failure counter
// touch state shared by the whole process, so they put it back before they end. This byte fills
// the buffers beforehand, so a changed byte past the bound betrays a write there.
constexpr char kSentinel = '\x7f';

// One call of the formatter into a guarded buffer of the given size.
struct Result {
    // The formatter's own return value: the length of the complete text, which may exceed what was
    // stored, or -1 on failure.
    int rc;
    std::string text;  // what the buffer holds up to its NUL (size > 0)
    bool overrun;      // something was written at or past buf[size]
};

using Call = std::function<int(char *, size_t)>;

// Allocates 32 bytes more than the size it tells the formatter about, so a small overrun lands in
// memory the test owns and can inspect. With size 0 the formatter gets a null buffer, the form
// that asks for the length alone, and text stays empty.
Result run(const Call &call, size_t size) {
    std::vector<char> buf(size + 32, kSentinel);
    Result r;
    r.rc = call(size ? buf.data() : nullptr, size);
    r.overrun = false;
    // The guard zone starts at buf[size], not after the NUL: bytes between the NUL and the bound
    // belong to the formatter and are not checked.
    for (size_t i = size; i < buf.size(); ++i)
        if (buf[i] != kSentinel) r.overrun = true;
    if (size) {
        // The search is bounded by size, so a missing terminator cannot send it into the guard
        // zone. The marker text equals no expected string, so such a row fails its comparison.
        const void *nul = memchr(buf.data(), '\0', size);
        r.text = nul ? std::string(buf.data(), static_cast<const char *>(nul) - buf.data())
                     : std::string("<no NUL>");
    }
    return r;
}

// One table row. The CASE macro fills it from a single argument list: the list's source text
// becomes the label, and the same list goes into the call. That lambda captures nothing, so the
// arguments of a row must be constants or literals, not locals of the enclosing function.
struct Case {
    const char *what;
    size_t size;
    // Also null for the size 0 row, which succeeds with 8 but has no buffer whose text could be
    // compared.
    const char *expect; // nullptr: not checked (the result is -1)
    // Counts the full text, not the stored part: "abcdefgh" into 5 bytes stores "abcd" and still
    // gives 8.
    int result;
    Call call;
};

// The formats of the table are partly invalid on purpose, so the compiler's
// format checking is silenced for it alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wformat-overflow"
#define CASE(size, expect, result, ...)                                                        \
    Case {                                                                                     \
        #__VA_ARGS__, size, expect, result,                                                    \
            [](char *b, size_t n) { return zep_snprintf(b, n, __VA_ARGS__); }                  \
    }

// Rows that must come out exactly as written, including forms where the formatter follows its own
// rules, such as %p with at least eight upper-case digits. Argument numbers may not leave gaps: in
// "%2$s %s" the second conversion takes argument 3, so argument 1 has no type by which it could be
// fetched, and the call fails.
const std::vector<Case> &table() {
    // Built on the first call and kept for the rest of the run. A row to trace: "%08.5d" with -42
    // pads the digits to 00042, adds the sign for six characters, then fills to eight with blanks,
    // because a precision switches the 0 flag off. In the last two rows a width of 2000000000
    // still fits an int result, while two of them add up to 4000000000, above 2147483647, and give
    // -1.
    static const std::vector<Case> cases = {
        // Bounds and the full-length result.
        CASE(5, "abcd", 8, "%s", "abcdefgh"),
        CASE(0, nullptr, 8, "%s", "abcdefgh"),
        CASE(1, "", 8, "%s", "abcdefgh"),
        CASE(9, "abcdefgh", 8, "%s", "abcdefgh"),
        CASE(4, "x=4", 5, "x=%d%s", 42, "!"),
        CASE(64, "", 0, ""),
        CASE(64, "plain text", 10, "plain text"),
        CASE(64, "100%", 4, "100%%"),
        CASE(64, "%", 1, "%5%"),
        // The library's own formats.
        CASE(64, "a.b.c", 5, "%s.%s.%s", "a", "b", "c"),
        CASE(64, "/opt/ldap/etc/x", 15, "%s%cetc%c%s", "/opt/ldap", '/', '/', "x"),
        CASE(64, "/h/bin/locale", 13, "%s%cbin%clocale", "/h", '/', '/'),
        CASE(64, "srv:389", 7, "%s%c%d", "srv", ':', 389),
        CASE(64, ", x", 3, ", %s", "x"),
        // Numbered arguments.
        CASE(64, "b a", 3, "%2$s %1$s", "a", "b"),
        CASE(64, nullptr, -1, "%1$s %3$s", "a", "b", "c"),
        CASE(64, "a a", 3, "%1$s %1$s", "a"),
        CASE(64, "   42", 5, "%2$*1$d", 5, 42),
        CASE(64, "42   |", 6, "%1$-*2$d|", 42, 5),
        CASE(64, "  3.14", 6, "%3$*1$.*2$f", 6, 2, 3.14159),
        CASE(64, "x 7 2.5", 7, "%3$s %1$d %2$.1f", 7, 2.5, "x"),
        // An unnumbered conversion takes the argument after the last used.
        CASE(64, "a b", 3, "%1$s %s", "a", "b"),
        CASE(64, "b a b", 5, "%2$s %1$s %s", "a", "b"),
        CASE(64, nullptr, -1, "%2$s %s", "a", "b", "c"), // 2 then 3: nothing uses 1
        // Unnumbered '*' takes the next argument, then the value the next.
        CASE(64, "   ab", 5, "%*s", 5, "ab"),
        CASE(64, "ab   |", 6, "%*s|", -5, "ab"),
        CASE(64, "    abc", 7, "%*.*s", 7, 3, "abcdef"),
        CASE(64, "abcdef", 6, "%.*s", -1, "abcdef"),
        // Integers.
        CASE(64, "-0042", 5, "%05d", -42),
        CASE(64, "42   ", 5, "%-5d", 42),
        CASE(64, "0xff", 4, "%#x", 255),
        CASE(64, "010", 3, "%#o", 8),
        CASE(64, "", 0, "%.0d", 0),
        CASE(64, "0", 1, "%#.0o", 0),
        CASE(64, "  -00042", 8, "%08.5d", -42),
        CASE(64, "0x000000ff", 10, "%#010x", 255),
        CASE(64, "0X00FF", 6, "%#06X", 255),
        CASE(64, "+7 ' 7'", 7, "%+d ' %d'", 7, 7),
        CASE(64, "1234567", 7, "%'d", 1234567),
        CASE(64, "-32768 65535", 12, "%hd %hu", 32768, 65535),
        CASE(64, "-9223372036854775808", 20, "%lld", -9223372036854775807LL - 1),
        CASE(64, "18446744073709551615", 20, "%qu", 18446744073709551615ULL),
        CASE(64, "ffffffffffffffff", 16, "%Lx", 18446744073709551615ULL),
        CASE(64, "4294967295", 10, "%u", -1),
        // Pointers: upper-case, at least 8 digits, no prefix.
        CASE(64, "00000000", 8, "%p", static_cast<void *>(nullptr)),
        CASE(64, "1234ABCD", 8, "%p", reinterpret_cast<void *>(0x1234abcd)),
#if UINTPTR_MAX > 0xffffffffu
        CASE(64, "123456789A", 10, "%p", reinterpret_cast<void *>(0x123456789aULL)),
#else
        CASE(64, "3456789A", 8, "%p", reinterpret_cast<void *>(0x3456789aU)),
#endif
        CASE(64, "    0000ABCD|", 13, "%12p|", reinterpret_cast<void *>(0xabcd)),
        CASE(64, "0000ABCD    |", 13, "%-12p|", reinterpret_cast<void *>(0xabcd)),
        CASE(64, "00000000ABCD", 12, "%012p", reinterpret_cast<void *>(0xabcd)),
        // Characters and strings.
        CASE(64, "  x|x  ", 7, "%3c|%-3c", 'x', 'x'),
        CASE(64, "abc", 3, "%.3s", "abcdef"),
        CASE(64, "", 0, "%s", static_cast<const char *>(nullptr)),
        CASE(64, "   |", 4, "%3s|", static_cast<const char *>(nullptr)),
        CASE(64, "ab", 2, "%.5s", "ab"),
        CASE(64, "  ab", 4, "%04s", "ab"),
        // Floating conversions come from the C library.
        CASE(64, "3.141593", 8, "%f", 3.14159265),
        CASE(64, "1.5e+00|", 8, "%.1e|", 1.5),
        CASE(64, "-001.50", 7, "%07.2f", -1.5),
        CASE(64, "   -inf", 7, "%07f", -INFINITY),
        CASE(64, "2.50000000000000000000", 22, "%.20Lf", 2.5L),
        CASE(64, "1E+300 1e-05", 12, "%G %g", 1e300, 1e-5),
        // Widths that only count: the result exceeds what is stored.
        CASE(4, "   ", 2000000000, "%2000000000d", 1),
        CASE(4, nullptr, -1, "%2000000000d%2000000000d", 1, 1),
    };
    return cases;
}

// Formats that must be refused outright. Several are valid in standard C (%hhd, %jd, %zu, %lf, %a,
// %n), so they cannot be part of the comparison with glibc. The expected text is null throughout,
// which makes check() demand an empty buffer: in the last row not even the leading "ok 1" may
// remain.
const std::vector<Case> &invalid() {
    static const std::vector<Case> cases = {
        CASE(64, nullptr, -1, "%"),
        CASE(64, nullptr, -1, "abc%"),
        CASE(64, nullptr, -1, "%5"),
        CASE(64, nullptr, -1, "%q"),
        CASE(64, nullptr, -1, "%k"),
        CASE(64, nullptr, -1, "%hhd", 1),
        CASE(64, nullptr, -1, "%llld", 1LL),
        CASE(64, nullptr, -1, "%hld", 1L),
        CASE(64, nullptr, -1, "%lhd", 1),
        CASE(64, nullptr, -1, "%hf", 1.0),
        CASE(64, nullptr, -1, "%lf", 1.0),
        CASE(64, nullptr, -1, "%jd", 1),
        CASE(64, nullptr, -1, "%zu", static_cast<size_t>(1)),
        CASE(64, nullptr, -1, "%n", nullptr),
        CASE(64, nullptr, -1, "%a", 1.0),
        CASE(64, nullptr, -1, "%5-d", 1),
        CASE(64, nullptr, -1, "%0$d", 1),
        CASE(64, nullptr, -1, "%*5d", 1, 1),
        CASE(64, nullptr, -1, "%*0$d", 1, 1),
        CASE(64, nullptr, -1, "%2147483648d", 1),
        CASE(64, nullptr, -1, "%.2147483648d", 1),
        CASE(64, nullptr, -1, "%99999999999$d", 1),
        CASE(64, nullptr, -1, "%4$d", 1, 2, 3, 4),
        CASE(64, nullptr, -1, "%2$d", 1, 2),
        CASE(64, nullptr, -1, "%1$d %1$s", 1),   // one argument, two types
        CASE(64, nullptr, -1, "%1$ld %1$d", 1L),
        CASE(64, nullptr, -1, "%1$%", 1),
        CASE(64, nullptr, -1, "%l%"),
        CASE(64, nullptr, -1, "%Ls", "x"),
        CASE(64, nullptr, -1, "%hs", "x"),
        CASE(64, nullptr, -1, "%lp", nullptr),
        CASE(64, nullptr, -1, "%lS", L"x"),
        CASE(64, nullptr, -1, "ok %d then %y", 1),
    };
    return cases;
}
#pragma GCC diagnostic pop

// Uses EXPECT checks throughout, so a failing row does not stop the rows after it; the trace label
// tells which format it was.
void check(const Case &c) {
    SCOPED_TRACE(c.what);
    Result r = run(c.call, c.size);
    EXPECT_EQ(r.rc, c.result);
    EXPECT_FALSE(r.overrun);
    if (c.expect) {
        EXPECT_EQ(r.text, c.expect);
    } else if (c.size && c.result < 0) {
        // Reached when a row with a real buffer expects -1. Size 0 is left out because there is no
        // byte to hold the NUL.
        EXPECT_EQ(r.text, ""); // a failure leaves an empty string
    }
}

} // namespace

TEST(ZepSnprintf, Table) {
    for (const Case &c : table()) check(c);
}

TEST(ZepSnprintf, InvalidFormatsGiveMinusOne) {
    for (const Case &c : invalid()) check(c);
}

TEST(ZepSnprintf, NullArguments) {
    char buf[8];
    const char *no_format = nullptr;
    EXPECT_EQ(zep_snprintf(buf, sizeof buf, no_format), -1);
    // A null buffer is accepted together with size 0 and gives the length, here five digits. The
    // next call claims four bytes behind a null pointer and must fail instead.
    EXPECT_EQ(zep_snprintf(nullptr, 0, "%d", 12345), 5);
    EXPECT_EQ(zep_snprintf(nullptr, 4, "%d", 12345), -1);
}

// Plain conversions must agree with glibc over flags x width x precision.
TEST(ZepSnprintf, AgreesWithGlibc) {
    // The lists multiply: 14 flag sets, 4 widths and 6 precisions make 336 specifications, and
    // each then runs through the integer, floating, string and character conversions below. An
    // entry added here therefore adds hundreds of comparisons.
    const char *flag_sets[] = {"", "-", "+", " ", "#", "0", "-0", "+0", " 0", "#0", "-+", "+ ", "#-", "'"};
    const char *widths[] = {"", "1", "6", "14"};
    const char *precs[] = {"", ".", ".0", ".1", ".4", ".12"};
    const int ints[] = {0, 1, -1, 42, -42, 255, 2147483647, -2147483647 - 1};
    const long long llongs[] = {0, -1, 9223372036854775807LL, -9223372036854775807LL - 1, 0x1234567890LL};
    const double doubles[] = {0.0, -0.0, 1.5, -123.456, 1e300, 1e-5, 0.5, 123456789.0, INFINITY, -INFINITY, NAN};
    const char *strings[] = {"", "a", "hello", "a longer string"};

    std::vector<std::string> specs;
    for (const char *f : flag_sets)
        for (const char *w : widths)
            for (const char *p : precs) specs.push_back(std::string("[%") + f + w + p);

    int compared = 0;
    // Smaller than the longest outputs on purpose of coverage: 1e300 under plain %f has 301 digits
    // before the point and needs 310 characters with the brackets. Such calls compare the
    // truncated text along with the full length.
    char mine[256], theirs[256];
    // The ASSERT macros return from this lambda, not from the test, so after a mismatch the sweep
    // goes on and that comparison is not counted.
    auto same = [&](const std::string &fmt, int a, int b) {
        ASSERT_EQ(a, b) << fmt;
        ASSERT_STREQ(mine, theirs) << fmt;
        ++compared;
    };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    for (const std::string &s : specs) {
        for (const char *conv : {"d", "i", "u", "o", "x", "X"}) {
            std::string fmt = s + conv + "]";
            for (int v : ints) {
                int a = zep_snprintf(mine, sizeof mine, fmt.c_str(), v);
                int b = snprintf(theirs, sizeof theirs, fmt.c_str(), v);
                same(fmt, a, b);
            }
            // The h modifier must narrow the promoted int: 2147483647 has its low 16 bits all set,
            // so %hd prints -1 and %hu prints 65535.
            std::string hfmt = s + "h" + conv + "]";
            for (int v : ints) {
                int a = zep_snprintf(mine, sizeof mine, hfmt.c_str(), v);
                int b = snprintf(theirs, sizeof theirs, hfmt.c_str(), v);
                same(hfmt, a, b);
            }
            std::string lfmt = s + "l" + conv + "]";
            std::string llfmt = s + "ll" + conv + "]";
            // Where long has 32 bits the cast narrows the value, but both formatters receive the
            // same narrowed argument, so the comparison still holds.
            for (long long v : llongs) {
                int a = zep_snprintf(mine, sizeof mine, lfmt.c_str(), static_cast<long>(v));
                int b = snprintf(theirs, sizeof theirs, lfmt.c_str(), static_cast<long>(v));
                same(lfmt, a, b);
                a = zep_snprintf(mine, sizeof mine, llfmt.c_str(), v);
                b = snprintf(theirs, sizeof theirs, llfmt.c_str(), v);
                same(llfmt, a, b);
            }
        }
        for (const char *conv : {"e", "E", "f", "g", "G"}) {
            std::string fmt = s + conv + "]";
            std::string Lfmt = s + "L" + conv + "]";
            for (double v : doubles) {
                int a = zep_snprintf(mine, sizeof mine, fmt.c_str(), v);
                int b = snprintf(theirs, sizeof theirs, fmt.c_str(), v);
                same(fmt, a, b);
                // The argument has to be a real long double, because L makes both formatters fetch
                // that type and a plain double would be read wrongly.
                a = zep_snprintf(mine, sizeof mine, Lfmt.c_str(), static_cast<long double>(v));
                b = snprintf(theirs, sizeof theirs, Lfmt.c_str(), static_cast<long double>(v));
                same(Lfmt, a, b);
            }
        }
        // The same flags and precisions are applied to s and c, including combinations such as #
        // or 0 that the C standard leaves undefined there. The measure for those is what glibc
        // does.
        std::string sfmt = s + "s]";
        for (const char *v : strings) {
            int a = zep_snprintf(mine, sizeof mine, sfmt.c_str(), v);
            int b = snprintf(theirs, sizeof theirs, sfmt.c_str(), v);
            same(sfmt, a, b);
        }
        std::string cfmt = s + "c]";
        int a = zep_snprintf(mine, sizeof mine, cfmt.c_str(), 'q');
        int b = snprintf(theirs, sizeof theirs, cfmt.c_str(), 'q');
        same(cfmt, a, b);
    }
    // Widths and precisions from arguments, negative ones included.
    for (int w : {-8, -1, 0, 3, 9})
        for (int p : {-3, 0, 2, 7}) {
            // A negative width argument means left alignment with its absolute value, and a
            // negative precision counts as none given. With width -8 and precision 2, "[%*.*d]"
            // prints -77 followed by five blanks inside the brackets.
            for (const char *fmt : {"[%*.*d]", "[%-*.*x]", "[%0*.*i]", "[%*.*s]", "[%0*.*f]", "[%-*.*e]"}) {
                int a, b;
                // The conversion letter in the format decides which type of argument is passed. A
                // format added to the list must contain just one of these letters, or the variadic
                // call would receive the wrong type.
                if (strchr(fmt, 's')) {
                    a = zep_snprintf(mine, sizeof mine, fmt, w, p, "abcdef");
                    b = snprintf(theirs, sizeof theirs, fmt, w, p, "abcdef");
                } else if (strchr(fmt, 'f') || strchr(fmt, 'e')) {
                    a = zep_snprintf(mine, sizeof mine, fmt, w, p, -2.71828);
                    b = snprintf(theirs, sizeof theirs, fmt, w, p, -2.71828);
                } else {
                    a = zep_snprintf(mine, sizeof mine, fmt, w, p, -77);
                    b = snprintf(theirs, sizeof theirs, fmt, w, p, -77);
                }
                same(fmt, a, b);
            }
        }
#pragma GCC diagnostic pop
    // The loops make about 91000 comparisons when all agree. The floor catches a sweep that ran
    // over an emptied list and would otherwise pass without comparing anything.
    EXPECT_GT(compared, 10000);
}

// Every size from 0 to past the end: the stored prefix, the NUL and the
// untouched bytes beyond the bound, compared with glibc.
TEST(ZepSnprintf, TruncationAtEverySize) {
    // A pair of calls with identical format and arguments, written out twice because a variadic
    // argument list cannot be stored and replayed.
    struct T {
        const char *what;
        Call mine;
        Call theirs;
    };
    const T formats[] = {
        {"%s.%s.%s", [](char *b, size_t n) { return zep_snprintf(b, n, "%s.%s.%s", "ldap", "example", "com"); },
         [](char *b, size_t n) { return snprintf(b, n, "%s.%s.%s", "ldap", "example", "com"); }},
        {"%-6d|%#08x|%+.3e", [](char *b, size_t n) { return zep_snprintf(b, n, "%-6d|%#08x|%+.3e", -12, 0xbeef, 6.02e23); },
         [](char *b, size_t n) { return snprintf(b, n, "%-6d|%#08x|%+.3e", -12, 0xbeef, 6.02e23); }},
        {"%2$s=%1$5d", [](char *b, size_t n) { return zep_snprintf(b, n, "%2$s=%1$5d", 389, "port"); },
         [](char *b, size_t n) { return snprintf(b, n, "%2$s=%1$5d", 389, "port"); }},
    };
    for (const T &t : formats) {
        // The reference length comes from glibc with ample room; the formatter under test must
        // return it at each smaller size too.
        Result full = run(t.theirs, 128);
        ASSERT_GT(full.rc, 0);
        // Going two past the length covers the edges. "ldap.example.com" has 16 characters: size
        // 16 loses the last one to the NUL, 17 is the exact fit and 18 leaves a byte over.
        for (size_t size = 0; size <= static_cast<size_t>(full.rc) + 2; ++size) {
            SCOPED_TRACE(std::string(t.what) + " size " + std::to_string(size));
            Result a = run(t.mine, size);
            Result b = run(t.theirs, size);
            EXPECT_EQ(a.rc, full.rc);
            EXPECT_FALSE(a.overrun);
            EXPECT_EQ(a.text, b.text);
        }
    }
}

TEST(ZepSnprintf, VaListForm) {
    // A variadic lambda stands in for a caller's own wrapper. The arguments lie in the list as 7,
    // then "x", while the format prints the second first, so the formatter must fetch them in
    // number order before it writes.
    auto fmt = [](char *b, size_t n, const char *f, ...) {
        va_list ap;
        va_start(ap, f);
        // The list is used up by this call: its value is indeterminate afterwards, and va_end is
        // the one thing still done with it.
        int rc = zep_vsnprintf(b, n, f, ap);
        va_end(ap);
        return rc;
    };
    char buf[32];
    EXPECT_EQ(fmt(buf, sizeof buf, "%2$s-%1$d", 7, "x"), 3);
    EXPECT_STREQ(buf, "x-7");
}

// The parser reports each argument's fetch type, in number order.
TEST(ZepSnprintf, FormatCheckReportsTypes) {
    zep_type t[8];
    // The result is the number of arguments, not of conversions. "%1$*2$ld" accounts for two of
    // them, a long value and an int width, and "%%" for none, which makes seven.
    ASSERT_EQ(zep_format_check("%3$s %1$*2$ld %4$Lf %5$p %6$S %7$C %%", t, 8), 7);
    EXPECT_EQ(t[0], zep_type::long_);
    EXPECT_EQ(t[1], zep_type::int_);
    EXPECT_EQ(t[2], zep_type::string);
    EXPECT_EQ(t[3], zep_type::ldouble);
    EXPECT_EQ(t[4], zep_type::pointer);
    EXPECT_EQ(t[5], zep_type::wstring);
    EXPECT_EQ(t[6], zep_type::wint);
    EXPECT_EQ(zep_format_check("no conversions %%", t, 8), 0);
    EXPECT_EQ(zep_format_check("%1$d %3$d", t, 8), -1);

    // A table that does not match the format is refused, not misread.
    zep_arg args[2] = {};
    args[0].type = zep_type::int_;
    args[0].v.i = 5;
    args[1].type = zep_type::int_;
    args[1].v.i = 6;
    char buf[16];
    // Argument 2 is tagged as an int, but %s would use it as a pointer, so the tag has to be
    // compared before the value is touched. The next call asks for a third argument from a table
    // of two.
    EXPECT_EQ(zep_format_args(buf, sizeof buf, "%d %s", args, 2), -1);
    EXPECT_EQ(zep_format_args(buf, sizeof buf, "%d %d %d", args, 2), -1);
    EXPECT_EQ(zep_format_args(buf, sizeof buf, "%2$d %1$d", args, 2), 3);
    EXPECT_STREQ(buf, "6 5");
}

// Runs its tests in a UTF-8 locale and restores the former one. The name is copied into a
// std::string because a later setlocale call may overwrite the storage its result points to. If
// the locale is missing, the test body is skipped, but TearDown still runs and sets the unchanged
// locale again.
class ZepWide : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = setlocale(LC_ALL, nullptr);
        if (!setlocale(LC_ALL, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
    }
    void TearDown() override { setlocale(LC_ALL, saved_.c_str()); }
    std::string saved_;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-overflow" // a NULL wide string is passed on purpose
#pragma GCC diagnostic push
// A null wide string on purpose (the Windows headers' format check warns).
#pragma GCC diagnostic ignored "-Wformat"
TEST_F(ZepWide, WideConversionsInUtf8) {
    const wchar_t *w = L"h\u00e9llo\u20ac"; // é is 2 bytes, € is 3
    // Widths and precisions count bytes, not characters. The text reaches 1, 3, 4, 5, 6 and 9
    // bytes after its six characters, so a precision of 8 stops at 6, before the three-byte euro
    // sign, and "%5.2S" keeps one byte and pads with four blanks. The labels are for the trace
    // alone and may differ from the format used.
    const struct {
        const char *what;
        Call call;
        const char *expect;
        int result;
    } cases[] = {
        {"%S", [w](char *b, size_t n) { return zep_snprintf(b, n, "%S", w); }, "h\xc3\xa9llo\xe2\x82\xac", 9},
        {"%ls", [w](char *b, size_t n) { return zep_snprintf(b, n, "%ls", w); }, "h\xc3\xa9llo\xe2\x82\xac", 9},
        // Precision in bytes, never cutting a character.
        {"%.2S", [w](char *b, size_t n) { return zep_snprintf(b, n, "%.2S", w); }, "h", 1},
        {"%.3S", [w](char *b, size_t n) { return zep_snprintf(b, n, "%.3S", w); }, "h\xc3\xa9", 3},
        {"%.8S", [w](char *b, size_t n) { return zep_snprintf(b, n, "%.8S", w); }, "h\xc3\xa9llo", 6},
        {"%5.2S|", [w](char *b, size_t n) { return zep_snprintf(b, n, "%5.2S|", w); }, "    h|", 6},
        {"%-5.3S|", [w](char *b, size_t n) { return zep_snprintf(b, n, "%-5.3S|", w); }, "h\xc3\xa9  |", 6},
        {"%S null", [](char *b, size_t n) { return zep_snprintf(b, n, "[%S]", static_cast<const wchar_t *>(nullptr)); }, "[]", 2},
        {"%C", [](char *b, size_t n) { return zep_snprintf(b, n, "%C", static_cast<wint_t>(0x20ac)); }, "\xe2\x82\xac", 3},
        {"%lc", [](char *b, size_t n) { return zep_snprintf(b, n, "%lc", static_cast<wint_t>(0xe9)); }, "\xc3\xa9", 2},
        {"%4C|", [](char *b, size_t n) { return zep_snprintf(b, n, "%4C|", static_cast<wint_t>(0xe9)); }, "  \xc3\xa9|", 5},
        // A character with no UTF-8 form fails the call; past the precision it is never looked at.
        {"%S bad", [](char *b, size_t n) { return zep_snprintf(b, n, "%S", L"ab\xd800"); }, "", -1},
        {"%.2S bad", [](char *b, size_t n) { return zep_snprintf(b, n, "%.2S", L"ab\xd800"); }, "ab", 2},
        {"%C bad", [](char *b, size_t n) { return zep_snprintf(b, n, "x%C", static_cast<wint_t>(0xd800)); }, "", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Result r = run(c.call, 32);
        EXPECT_EQ(r.rc, c.result);
        EXPECT_EQ(r.text, c.expect);
    }
    // Truncation inside a multibyte character stores its first bytes only
    // up to the bound, like any other text, and still reports the length.
    Result r = run(cases[0].call, 3);
    // Three bytes hold the "h", the first half of the two-byte character and the NUL. The buffer
    // bound may split a character where a precision may not.
    EXPECT_EQ(r.rc, 9);
    EXPECT_EQ(r.text, "h\xc3");
    EXPECT_FALSE(r.overrun);
}
#pragma GCC diagnostic pop
#pragma GCC diagnostic pop

TEST(ZepSnprintf, WideCharacterWithoutFormInCLocale) {
    // The locale belongs to the whole process, so it is saved as a copy and restored at the end.
    // If the ASSERT below ends the test early, nothing needs restoring, since a failed setlocale
    // changes nothing.
    std::string saved = setlocale(LC_ALL, nullptr);
    ASSERT_NE(setlocale(LC_ALL, "C"), nullptr);
    char buf[16];
    // The euro sign has no form in either system's C locale (Windows' maps
    // only the first 256 characters, one to one).
    EXPECT_EQ(zep_snprintf(buf, sizeof buf, "%S", L"caf\u20ac"), -1);
    EXPECT_EQ(zep_snprintf(buf, sizeof buf, "%S", L"cafe"), 4);
    EXPECT_STREQ(buf, "cafe");
    setlocale(LC_ALL, saved.c_str());
}

// Ten specifications and ten arguments fit the fixed tables; more go to the
// heap, and a failed allocation there fails the call without a leak.
TEST(ZepSnprintf, AllocationPastTheFixedTables) {
    char buf[128];
    // The destructor disarms the failure counter on any way out of the test, so that an armed
    // counter does not leak into the next one.
    struct Guard {
        ~Guard() { ldap_int_alloc_fail_after(0); }
    } guard;

    // Armed so that the first allocation would fail. The call succeeds all the same, which shows
    // that ten specifications with ten arguments need no heap.
    ldap_int_alloc_fail_after(1);
    EXPECT_EQ(zep_snprintf(buf, sizeof buf, "%d%d%d%d%d%d%d%d%d%d", 0, 1, 2, 3, 4, 5, 6, 7, 8, 9), 10);
    EXPECT_STREQ(buf, "0123456789");

    // Eleven specifications, one argument: the specification table fails.
    ldap_int_alloc_fail_after(1);
    EXPECT_EQ(zep_snprintf(buf, sizeof buf, "%1$d%1$d%1$d%1$d%1$d%1$d%1$d%1$d%1$d%1$d%1$d", 7), -1);
    ldap_int_alloc_fail_after(0);
    // The same format with allocation working again: this proves that the -1 above came from the
    // failed allocation and not from the format.
    EXPECT_EQ(zep_snprintf(buf, sizeof buf, "%1$d%1$d%1$d%1$d%1$d%1$d%1$d%1$d%1$d%1$d%1$d", 7), 11);
    EXPECT_STREQ(buf, "77777777777");

    // Four specifications, twelve arguments: the argument table fails.
    ldap_int_alloc_fail_after(1);
    // Each "%*.*d" takes a width, a precision and a value, so four specifications stay within
    // their fixed table while twelve arguments exceed theirs. Once memory is available the widths
    // 1 to 4 give 1 + 2 + 3 + 4 = 10 characters.
    EXPECT_EQ(zep_snprintf(buf, sizeof buf, "%*.*d%*.*d%*.*d%*.*d", 1, 1, 1, 2, 1, 2, 3, 1, 3, 4, 1, 4), -1);
    ldap_int_alloc_fail_after(0);
    EXPECT_EQ(zep_snprintf(buf, sizeof buf, "%*.*d%*.*d%*.*d%*.*d", 1, 1, 1, 2, 1, 2, 3, 1, 3, 4, 1, 4), 10);
    EXPECT_STREQ(buf, "1 2  3   4");

    // Twelve specifications and twelve arguments: both tables, failing the
    // first allocation and then the second.
    for (long nth : {1L, 2L}) {
        // With 2 the first allocation has succeeded and its table is already held when the second
        // fails, which takes the call through a different cleanup path.
        ldap_int_alloc_fail_after(nth);
        EXPECT_EQ(zep_snprintf(buf, sizeof buf, "%s%s%s%s%s%s%s%s%s%s%s%s", "a", "b", "c", "d", "e", "f", "g",
                               "h", "i", "j", "k", "l"),
                  -1)
            << nth;
    }
    ldap_int_alloc_fail_after(0);
    // Both tables are on the heap here, and the descending numbers show that values are looked up
    // by argument number: a formatter taking them in order of appearance would print
    // "abcdefghijkl".
    EXPECT_EQ(zep_snprintf(buf, sizeof buf, "%12$s%11$s%10$s%9$s%8$s%7$s%6$s%5$s%4$s%3$s%2$s%1$s", "a", "b",
                           "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"),
              12);
    EXPECT_STREQ(buf, "lkjihgfedcba");
}
