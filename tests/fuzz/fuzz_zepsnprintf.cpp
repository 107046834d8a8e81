// fuzz_zepsnprintf.cpp - the input is a format string for the bounded
// formatter.
//
// A C variadic call cannot be made to match a format chosen at run time, so
// the target asks the formatter's parser which arguments the format takes
// (zep_format_check), builds a matching argument table and formats from it
// (zep_format_args). Formats whose arguments are all of one kind are also
// run through the variadic entry with a dozen arguments of that kind, and
// formats without argument numbers that use only conversions glibc shares
// with us are compared with glibc's snprintf.
//
// Every result is checked against the bounds contract: each buffer is
// allocated at exactly the size passed (so any write past it trips ASan),
// the length is the same for every size, and a smaller buffer holds the
// leading part of the larger one's output, NUL-terminated.
#include <locale.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "libzepstr/zepstr.h"

namespace {

const int kInts[] = {0, 1, -1, 42, -4096, 9999, 255, 7};
const long long kWideInts[] = {0, -1, 2147483647, -2147483647LL - 1, 9223372036854775807LL,
                               -9223372036854775807LL - 1, 0x1234567890LL, 65535};
const double kDoubles[] = {0.0, -0.0, 1.5, -123.456, 1e300, 1e-300, INFINITY, -INFINITY, NAN, 0.1};
const char *const kStrings[] = {"", "abc", "h\xc3\xa9llo", "a longer string of text"};
const wchar_t *const kWide[] = {L"", L"wide", L"h\u00e9\u20ac", L"x\xd800"};
const unsigned kWints[] = {'a', 0xe9, 0x20ac, 0xd800, 0};

void fail(const char *why, const std::string &fmt) {
    fprintf(stderr, "fuzz_zepsnprintf: %s for format \"%s\"\n", why, fmt.c_str());
    abort();
}

// Runs the formatter at a size, into a buffer of exactly that size.
struct Out {
    int rc;
    std::string text; // for size > 0: the bytes up to the NUL
};

template <class F> Out at_size(F &&call, size_t size, const std::string &fmt) {
    char *buf = size ? static_cast<char *>(malloc(size)) : nullptr;
    if (size) memset(buf, 'Z', size);
    Out o;
    o.rc = call(buf, size);
    if (size) {
        const void *nul = memchr(buf, '\0', size);
        if (!nul) fail("no NUL in the buffer", fmt);
        o.text.assign(buf, static_cast<const char *>(nul) - buf);
    }
    free(buf);
    return o;
}

// The bounds contract over a few sizes; returns the complete output.
template <class F> Out check_bounds(F &&call, const std::string &fmt) {
    Out full = at_size(call, 8192, fmt);
    Out none = at_size(call, 0, fmt);
    if (none.rc != full.rc) fail("length depends on the size", fmt);
    if (full.rc < 0) return full;
    for (size_t size : {static_cast<size_t>(1), static_cast<size_t>(2), static_cast<size_t>(7),
                        static_cast<size_t>(full.rc), static_cast<size_t>(full.rc) + 1}) {
        if (size == 0 || size > 8192) continue;
        Out o = at_size(call, size, fmt);
        if (o.rc != full.rc) fail("length depends on the size", fmt);
        // Embedded NULs (from %c of 0) end the comparable text early.
        std::string want = full.text.substr(0, size - 1);
        want = want.substr(0, strnlen(want.c_str(), want.size()));
        if (o.text != want) fail("truncated output is not a prefix", fmt);
    }
    return full;
}

// Only these conversions mean the same to glibc; anything else (p, S, C,
// argument numbers, NULL strings) is ours alone.
bool glibc_comparable(const std::string &fmt, const std::vector<zep_type> &types) {
    if (fmt.find('$') != std::string::npos) return false;
    for (size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] != '%') continue;
        size_t j = i + 1;
        while (j < fmt.size() && strchr("-+ #0'123456789.*hlLq", fmt[j])) ++j;
        if (j >= fmt.size()) return false;
        char c = fmt[j];
        if (c == '%' && j != i + 1) return false; // "%5%" and the like are left to us
        if (strchr("pSC", c)) return false;
        if (c == 'c' && fmt.compare(j - 1, 1, "l") == 0) return false;
        if (c == 's' && fmt.compare(j - 1, 1, "l") == 0) return false;
        i = j;
    }
    for (zep_type t : types)
        if (t == zep_type::wint || t == zep_type::wstring || t == zep_type::pointer) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = [] {
        setlocale(LC_ALL, "C.UTF-8");
        return true;
    }();
    (void)once;

    std::string fmt(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));

    zep_type probe[1];
    int n = zep_format_check(fmt.c_str(), probe, 0);
    if (n < 0) {
        // An invalid format is refused by every entry, whatever the buffer.
        char buf[4] = "xyz";
        zep_arg none[1] = {};
        if (zep_format_args(buf, sizeof buf, fmt.c_str(), none, 0) != -1 || buf[0] != '\0')
            fail("invalid format not refused", fmt);
        return 0;
    }
    if (n > 256) return 0;
    std::vector<zep_type> types(static_cast<size_t>(n) + 1);
    if (zep_format_check(fmt.c_str(), types.data(), n) != n) fail("check is not repeatable", fmt);
    types.resize(static_cast<size_t>(n));

    // Huge numbers in the format cost only counting, except a float
    // precision, which glibc really produces; keep those small.
    bool huge = false;
    for (size_t i = 0, run = 0; i < fmt.size(); ++i) {
        run = (fmt[i] >= '0' && fmt[i] <= '9') ? run + 1 : 0;
        if (run > 4) huge = true;
    }
    bool floats = false;
    for (zep_type t : types)
        if (t == zep_type::double_ || t == zep_type::ldouble) floats = true;
    if (huge && floats) return 0;
    const bool stars = fmt.find('*') != std::string::npos;

    // Values vary with the format's bytes, so mutations reach all of them.
    size_t seed = 0;
    for (unsigned char c : fmt) seed = seed * 31 + c;
    std::vector<zep_arg> args(types.size());
    for (size_t i = 0; i < types.size(); ++i) {
        size_t k = i + seed;
        zep_arg &a = args[i];
        a.type = types[i];
        switch (types[i]) {
        case zep_type::int_:
            a.v.i = stars || k % 3 ? kInts[(k / 3) % 8] : static_cast<int>(kWideInts[(k / 3) % 8]);
            break;
        case zep_type::long_:
        case zep_type::llong: a.v.i = kWideInts[k % 8]; break;
        case zep_type::double_: a.v.d = kDoubles[k % 10]; break;
        case zep_type::ldouble: a.v.ld = kDoubles[k % 10]; break;
        case zep_type::string: a.v.s = kStrings[k % 4]; break;
        case zep_type::wstring: a.v.ws = kWide[k % 4]; break;
        case zep_type::pointer: a.v.p = reinterpret_cast<const void *>(static_cast<uintptr_t>(kWideInts[k % 8])); break;
        case zep_type::wint: a.v.i = kWints[k % 5]; break;
        case zep_type::none: fail("gap reported as valid", fmt);
        }
    }

    Out table = check_bounds(
        [&](char *b, size_t s) { return zep_format_args(b, s, fmt.c_str(), args.data(), n); }, fmt);

    // The variadic entry for one-kind formats of up to a dozen arguments.
    bool one_kind = n > 0 && n <= 12;
    for (zep_type t : types)
        if (t != types[0]) one_kind = false;
    if (one_kind) {
        auto A = [&](int i) -> const zep_arg & { return args[static_cast<size_t>(i < n ? i : 0)]; };
        Out va{};
        bool ran = true;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
        switch (types[0]) {
        case zep_type::int_:
            va = check_bounds([&](char *b, size_t s) {
                return zep_snprintf(b, s, fmt.c_str(), (int)A(0).v.i, (int)A(1).v.i, (int)A(2).v.i, (int)A(3).v.i,
                                    (int)A(4).v.i, (int)A(5).v.i, (int)A(6).v.i, (int)A(7).v.i, (int)A(8).v.i,
                                    (int)A(9).v.i, (int)A(10).v.i, (int)A(11).v.i);
            }, fmt);
            break;
        case zep_type::string:
            va = check_bounds([&](char *b, size_t s) {
                return zep_snprintf(b, s, fmt.c_str(), A(0).v.s, A(1).v.s, A(2).v.s, A(3).v.s, A(4).v.s, A(5).v.s,
                                    A(6).v.s, A(7).v.s, A(8).v.s, A(9).v.s, A(10).v.s, A(11).v.s);
            }, fmt);
            break;
        case zep_type::double_:
            va = check_bounds([&](char *b, size_t s) {
                return zep_snprintf(b, s, fmt.c_str(), A(0).v.d, A(1).v.d, A(2).v.d, A(3).v.d, A(4).v.d, A(5).v.d,
                                    A(6).v.d, A(7).v.d, A(8).v.d, A(9).v.d, A(10).v.d, A(11).v.d);
            }, fmt);
            break;
        default: ran = false; break;
        }
        if (ran && (va.rc != table.rc || va.text != table.text)) fail("variadic and table forms differ", fmt);

        if (ran && table.rc >= 0 && glibc_comparable(fmt, types)) {
            std::vector<char> theirs(8192);
            int rc = -2;
            switch (types[0]) {
            case zep_type::int_:
                rc = snprintf(theirs.data(), theirs.size(), fmt.c_str(), (int)A(0).v.i, (int)A(1).v.i,
                              (int)A(2).v.i, (int)A(3).v.i, (int)A(4).v.i, (int)A(5).v.i, (int)A(6).v.i,
                              (int)A(7).v.i, (int)A(8).v.i, (int)A(9).v.i, (int)A(10).v.i, (int)A(11).v.i);
                break;
            case zep_type::string:
                rc = snprintf(theirs.data(), theirs.size(), fmt.c_str(), A(0).v.s, A(1).v.s, A(2).v.s, A(3).v.s,
                              A(4).v.s, A(5).v.s, A(6).v.s, A(7).v.s, A(8).v.s, A(9).v.s, A(10).v.s, A(11).v.s);
                break;
            default:
                rc = snprintf(theirs.data(), theirs.size(), fmt.c_str(), A(0).v.d, A(1).v.d, A(2).v.d, A(3).v.d,
                              A(4).v.d, A(5).v.d, A(6).v.d, A(7).v.d, A(8).v.d, A(9).v.d, A(10).v.d, A(11).v.d);
                break;
            }
#pragma GCC diagnostic pop
            if (table.rc < 8192) {
                std::string t(theirs.data(), strnlen(theirs.data(), theirs.size()));
                if (rc != table.rc || t != table.text) fail("differs from glibc", fmt);
            }
        }
    }
    return 0;
}
