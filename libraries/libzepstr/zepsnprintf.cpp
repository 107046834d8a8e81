// zepsnprintf.cpp - the bounded formatter zep_snprintf and its va_list form.
//
// A call runs in three steps: the whole format is parsed into a table of
// conversion specifications and a table of argument types (so that an
// invalid format or a gap in the argument numbers is refused before anything
// is fetched or written), the arguments are fetched once each in number
// order, and the output is produced from the two tables. Both tables live in
// arrays of ten entries on the stack and go to the heap only for longer
// formats, so the library's own short formats never allocate.
//
// No shared state, no locks.
#include "libzepstr/zepstr.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <type_traits>

#include "common/alloc.h"

namespace {

constexpr int kInline = 10;

enum : unsigned {
    F_MINUS = 1u << 0,
    F_PLUS = 1u << 1,
    F_SPACE = 1u << 2,
    F_HASH = 1u << 3,
    F_ZERO = 1u << 4,
    F_QUOTE = 1u << 5,
};

enum class len_mod : unsigned char { none, h, l, ll };

struct spec {
    const char *start; // the '%'
    const char *end;   // one past the conversion letter
    unsigned flags;
    int width;     // from the digits when width_arg is 0
    int width_arg; // argument number of a '*' width, else 0
    int prec;      // -1: none given
    int prec_arg;  // argument number of a '*' precision, else 0
    int arg;       // argument number of the value; 0 for "%%"
    len_mod len;
    char conv;
};

// The parsed format. Owns whatever went to the heap.
struct parsed {
    spec specs_inline[kInline];
    zep_arg args_inline[kInline];
    spec *specs = specs_inline;
    zep_arg *args = args_inline;
    int nspecs = 0;
    int nargs = 0;

    parsed() = default;
    parsed(const parsed &) = delete;
    parsed &operator=(const parsed &) = delete;
    ~parsed() {
        if (specs != specs_inline) ldap_int_free(specs);
        if (args != args_inline) ldap_int_free(args);
    }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits at p into out; false when the number does not fit an int.
bool take_number(const char *&p, int &out) {
    long long v = 0;
    while (is_digit(*p)) {
        v = v * 10 + (*p - '0');
        if (v > INT_MAX) return false;
        ++p;
    }
    out = static_cast<int>(v);
    return true;
}

// "*" or "*m$" at p (p is just past the '*'): the explicit number, or 0.
// False for a malformed or out-of-range number.
bool take_star(const char *&p, int &explicit_num) {
    explicit_num = 0;
    if (!is_digit(*p)) return true;
    int m;
    if (!take_number(p, m) || *p != '$' || m == 0) return false;
    ++p;
    explicit_num = m;
    return true;
}

// The argument type a conversion fetches, or none when the length modifier
// does not go with the conversion.
zep_type type_of(char conv, len_mod len) {
    switch (conv) {
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
        return len == len_mod::l ? zep_type::long_
             : len == len_mod::ll ? zep_type::llong
                                  : zep_type::int_;
    case 'c':
        return len == len_mod::none ? zep_type::int_
             : len == len_mod::l    ? zep_type::wint
                                    : zep_type::none;
    case 's':
        return len == len_mod::none ? zep_type::string
             : len == len_mod::l    ? zep_type::wstring
                                    : zep_type::none;
    case 'C': return len == len_mod::none ? zep_type::wint : zep_type::none;
    case 'S': return len == len_mod::none ? zep_type::wstring : zep_type::none;
    case 'p': return len == len_mod::none ? zep_type::pointer : zep_type::none;
    case 'e': case 'E': case 'f': case 'g': case 'G':
        return len == len_mod::none ? zep_type::double_
             : len == len_mod::ll   ? zep_type::ldouble
                                    : zep_type::none;
    default: return zep_type::none;
    }
}

// Parses the whole format into P. Returns 0, or -1 for an invalid format, a
// gap or clash in the argument numbers, or memory exhaustion.
int parse_format(const char *fmt, parsed &P) {
    size_t percents = 0;
    for (const char *q = fmt; *q; ++q)
        if (*q == '%') ++percents;
    // Each specification takes at most three arguments, so an argument
    // number above three per '%' leaves a gap; this also bounds the table.
    if (percents > static_cast<size_t>(INT_MAX / 3)) return -1;
    const int max_refs = static_cast<int>(percents) * 3;
    if (percents > static_cast<size_t>(kInline)) {
        P.specs = static_cast<spec *>(ldap_int_malloc(percents * sizeof *P.specs));
        if (!P.specs) {
            P.specs = P.specs_inline;
            return -1;
        }
    }

    int last = 0, maxarg = 0;
    // An argument use: the explicit number, or the one after the last used.
    auto use = [&](int explicit_num) -> int {
        int n = explicit_num ? explicit_num : last + 1;
        last = n;
        if (n > maxarg) maxarg = n;
        return n;
    };

    const char *p = fmt;
    while (*p) {
        if (*p != '%') {
            ++p;
            continue;
        }
        spec s{};
        s.start = p++;
        s.prec = -1;

        int value_num = 0;
        if (is_digit(*p) && *p != '0') {
            const char *q = p;
            int n;
            if (take_number(q, n) && *q == '$') {
                value_num = n;
                p = q + 1;
            } else if (*q == '$') {
                return -1; // argument number out of range
            }
        }

        for (;; ++p) {
            if (*p == '-') s.flags |= F_MINUS;
            else if (*p == '+') s.flags |= F_PLUS;
            else if (*p == ' ') s.flags |= F_SPACE;
            else if (*p == '#') s.flags |= F_HASH;
            else if (*p == '0') s.flags |= F_ZERO;
            else if (*p == '\'') s.flags |= F_QUOTE;
            else break;
        }

        int width_num = 0, prec_num = 0;
        bool width_star = false, prec_star = false;
        if (*p == '*') {
            ++p;
            width_star = true;
            if (!take_star(p, width_num)) return -1;
        } else if (!take_number(p, s.width)) {
            return -1;
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                ++p;
                prec_star = true;
                if (!take_star(p, prec_num)) return -1;
            } else if (!take_number(p, s.prec)) {
                return -1;
            }
        }

        switch (*p) {
        case 'h': s.len = len_mod::h; ++p; break;
        case 'l':
            ++p;
            if (*p == 'l') {
                s.len = len_mod::ll;
                ++p;
            } else {
                s.len = len_mod::l;
            }
            break;
        case 'L': case 'q': s.len = len_mod::ll; ++p; break;
        default: break;
        }

        s.conv = *p;
        if (s.conv == '\0') return -1; // the format ends inside a specification
        ++p;
        s.end = p;

        zep_type t = zep_type::none;
        if (s.conv == '%') {
            if (value_num || s.len != len_mod::none) return -1;
        } else {
            t = type_of(s.conv, s.len);
            if (t == zep_type::none) return -1;
        }
        if (value_num > max_refs || width_num > max_refs || prec_num > max_refs) return -1;

        // Width and precision are taken before the value, as in C.
        if (width_star) s.width_arg = use(width_num);
        if (prec_star) s.prec_arg = use(prec_num);
        if (t != zep_type::none) s.arg = use(value_num);
        P.specs[P.nspecs++] = s;
    }

    if (maxarg > max_refs) return -1; // cannot happen; keeps the bound explicit
    if (maxarg > kInline) {
        P.args = static_cast<zep_arg *>(ldap_int_malloc(static_cast<size_t>(maxarg) * sizeof(zep_arg)));
        if (!P.args) {
            P.args = P.args_inline;
            return -1;
        }
    }
    P.nargs = maxarg;
    for (int i = 0; i < maxarg; ++i) {
        P.args[i].type = zep_type::none;
        P.args[i].v.ld = 0;
    }

    // Two conversions may share an argument only when they fetch it alike.
    auto claim = [&](int n, zep_type t) -> bool {
        zep_type &slot = P.args[n - 1].type;
        if (slot != zep_type::none && slot != t) return false;
        slot = t;
        return true;
    };
    for (int i = 0; i < P.nspecs; ++i) {
        const spec &s = P.specs[i];
        if (s.width_arg && !claim(s.width_arg, zep_type::int_)) return -1;
        if (s.prec_arg && !claim(s.prec_arg, zep_type::int_)) return -1;
        if (s.arg && !claim(s.arg, type_of(s.conv, s.len))) return -1;
    }
    for (int i = 0; i < maxarg; ++i)
        if (P.args[i].type == zep_type::none) return -1;
    return 0;
}

// What a wint_t argument arrives as through "...": promoted to int where
// it is narrower (Windows' 16-bit wint_t), as itself elsewhere.
using wint_passed = std::conditional_t<(sizeof(wint_t) < sizeof(int)), int, wint_t>;

void fetch_args(parsed &P, va_list ap) {
    for (int i = 0; i < P.nargs; ++i) {
        zep_arg &a = P.args[i];
        switch (a.type) {
        case zep_type::int_: a.v.i = va_arg(ap, int); break;
        case zep_type::long_: a.v.i = va_arg(ap, long); break;
        case zep_type::llong: a.v.i = va_arg(ap, long long); break;
        case zep_type::double_: a.v.d = va_arg(ap, double); break;
        case zep_type::ldouble: a.v.ld = va_arg(ap, long double); break;
        case zep_type::string: a.v.s = va_arg(ap, const char *); break;
        case zep_type::wstring: a.v.ws = va_arg(ap, const wchar_t *); break;
        case zep_type::pointer: a.v.p = va_arg(ap, const void *); break;
        case zep_type::wint: a.v.i = static_cast<long long>(static_cast<wint_t>(va_arg(ap, wint_passed))); break;
        case zep_type::none: break;
        }
    }
}

// The output: stores what fits below the bound and counts everything.
struct sink {
    char *buf;
    size_t room; // characters that may be stored (size - 1, or 0)
    size_t len = 0;

    void put(const char *s, size_t n) {
        if (len < room) {
            size_t k = room - len < n ? room - len : n;
            memcpy(buf + len, s, k);
        }
        len += n;
    }
    void fill(char c, size_t n) {
        if (len < room) {
            size_t k = room - len < n ? room - len : n;
            memset(buf + len, c, k);
        }
        len += n;
    }
};

// Width and precision of one conversion after '*' arguments are applied.
struct field {
    unsigned flags;
    size_t width;
    long long prec; // -1: none
};

void put_padded(sink &out, const field &f, const char *s, size_t n) {
    size_t pad = f.width > n ? f.width - n : 0;
    if (!(f.flags & F_MINUS)) out.fill(' ', pad);
    out.put(s, n);
    if (f.flags & F_MINUS) out.fill(' ', pad);
}

void put_integer(sink &out, const field &f, char conv, bool negative, unsigned long long mag) {
    char digits[32];
    size_t nd = 0;
    const unsigned base = conv == 'o' ? 8 : (conv == 'x' || conv == 'X') ? 16 : 10;
    const char *set = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    for (unsigned long long v = mag; v; v /= base) digits[sizeof digits - 1 - nd++] = set[v % base];
    if (mag == 0 && f.prec != 0) digits[sizeof digits - 1 - nd++] = '0';
    const char *d = digits + sizeof digits - nd;

    size_t zeros = f.prec > 0 && static_cast<unsigned long long>(f.prec) > nd
                       ? static_cast<size_t>(f.prec) - nd : 0;
    // The alternate octal form makes the first digit a zero.
    if (conv == 'o' && (f.flags & F_HASH) && zeros == 0 && (nd == 0 || d[0] != '0')) zeros = 1;

    char prefix[2];
    size_t np = 0;
    if (conv == 'd' || conv == 'i') {
        if (negative) prefix[np++] = '-';
        else if (f.flags & F_PLUS) prefix[np++] = '+';
        else if (f.flags & F_SPACE) prefix[np++] = ' ';
    } else if ((conv == 'x' || conv == 'X') && (f.flags & F_HASH) && mag != 0) {
        prefix[np++] = '0';
        prefix[np++] = conv;
    }

    size_t body = np + zeros + nd;
    size_t pad = f.width > body ? f.width - body : 0;
    if (f.flags & F_MINUS) {
        out.put(prefix, np);
        out.fill('0', zeros);
        out.put(d, nd);
        out.fill(' ', pad);
    } else if ((f.flags & F_ZERO) && f.prec < 0) {
        out.put(prefix, np);
        out.fill('0', zeros + pad);
        out.put(d, nd);
    } else {
        out.fill(' ', pad);
        out.put(prefix, np);
        out.fill('0', zeros);
        out.put(d, nd);
    }
}

// Floating conversions go to the C library without the width, which is
// applied here: the temporary then only has to hold the number itself.
int put_floating(sink &out, const field &f, char conv, const zep_arg &a) {
    char fmt[16];
    size_t n = 0;
    fmt[n++] = '%';
    if (f.flags & F_PLUS) fmt[n++] = '+';
    if (f.flags & F_SPACE) fmt[n++] = ' ';
    if (f.flags & F_HASH) fmt[n++] = '#';
    if (f.flags & F_QUOTE) fmt[n++] = '\'';
    if (f.prec >= 0) {
        fmt[n++] = '.';
        fmt[n++] = '*';
    }
    if (a.type == zep_type::ldouble) fmt[n++] = 'L';
    fmt[n++] = conv;
    fmt[n] = '\0';

    const int prec = static_cast<int>(f.prec);
    auto format = [&](char *dst, size_t cap) -> int {
        if (a.type == zep_type::ldouble)
            return f.prec >= 0 ? snprintf(dst, cap, fmt, prec, a.v.ld) : snprintf(dst, cap, fmt, a.v.ld);
        return f.prec >= 0 ? snprintf(dst, cap, fmt, prec, a.v.d) : snprintf(dst, cap, fmt, a.v.d);
    };

    char local[128];
    int len = format(local, sizeof local);
    if (len < 0) return -1;
    ldap_unique<char> big;
    const char *text = local;
    if (static_cast<size_t>(len) >= sizeof local) {
        big.reset(static_cast<char *>(ldap_int_malloc(static_cast<size_t>(len) + 1)));
        if (!big) return -1;
        if (format(big.get(), static_cast<size_t>(len) + 1) != len) return -1;
        text = big.get();
    }

    size_t tl = static_cast<size_t>(len);
    size_t pad = f.width > tl ? f.width - tl : 0;
    if (f.flags & F_MINUS) {
        out.put(text, tl);
        out.fill(' ', pad);
        return 0;
    }
    // Zeros go after the sign, and only into finite numbers.
    size_t sign = (tl > 0 && (text[0] == '-' || text[0] == '+' || text[0] == ' ')) ? 1 : 0;
    if ((f.flags & F_ZERO) && sign < tl && is_digit(text[sign])) {
        out.put(text, sign);
        out.fill('0', pad);
        out.put(text + sign, tl - sign);
    } else {
        out.fill(' ', pad);
        out.put(text, tl);
    }
    return 0;
}

// One wide character in the current multibyte encoding; false when it has none.
bool to_multibyte(wchar_t wc, mbstate_t &st, char *mb, size_t &n) {
    size_t r = wcrtomb(mb, wc, &st);
    if (r == static_cast<size_t>(-1)) return false;
    n = r;
    return true;
}

int put_wide_string(sink &out, const field &f, const wchar_t *ws) {
    char mb[MB_LEN_MAX];
    size_t n;
    size_t total = 0;
    const size_t limit = f.prec >= 0 ? static_cast<size_t>(f.prec) : SIZE_MAX;
    size_t count = 0; // characters that fit the precision
    if (ws) {
        mbstate_t st{};
        for (; ws[count] && total < limit; ++count) {
            if (!to_multibyte(ws[count], st, mb, n)) return -1;
            if (n > limit - total) break; // never cut a character
            total += n;
        }
    }
    size_t pad = f.width > total ? f.width - total : 0;
    if (!(f.flags & F_MINUS)) out.fill(' ', pad);
    mbstate_t st{};
    for (size_t i = 0; i < count; ++i) {
        if (!to_multibyte(ws[i], st, mb, n)) return -1;
        out.put(mb, n);
    }
    if (f.flags & F_MINUS) out.fill(' ', pad);
    return 0;
}

// The formatter proper, over a parsed format whose arguments are in P.args.
int emit(char *buf, size_t size, const char *format, const parsed &P) {
    sink out{buf, size ? size - 1 : 0};
    const char *p = format;
    for (int i = 0; i < P.nspecs; ++i) {
        const spec &s = P.specs[i];
        out.put(p, static_cast<size_t>(s.start - p));
        p = s.end;

        field f{s.flags, static_cast<size_t>(s.width), s.prec};
        if (s.width_arg) {
            long long w = static_cast<int>(P.args[s.width_arg - 1].v.i);
            if (w < 0) {
                f.flags |= F_MINUS; // a negative width asks for left justification
                w = -w;
            }
            f.width = static_cast<size_t>(w);
        }
        if (s.prec_arg) {
            int pr = static_cast<int>(P.args[s.prec_arg - 1].v.i);
            f.prec = pr < 0 ? -1 : pr; // a negative precision counts as none
        }
        if (f.flags & F_MINUS) f.flags &= ~F_ZERO;

        const zep_arg *a = s.arg ? &P.args[s.arg - 1] : nullptr;
        switch (s.conv) {
        case '%':
            out.put("%", 1);
            break;
        case 'd': case 'i': {
            long long v = a->v.i;
            if (s.len == len_mod::none) v = static_cast<int>(v);
            else if (s.len == len_mod::h) v = static_cast<short>(v);
            else if (s.len == len_mod::l) v = static_cast<long>(v);
            unsigned long long mag = v < 0 ? 0ULL - static_cast<unsigned long long>(v)
                                           : static_cast<unsigned long long>(v);
            put_integer(out, f, s.conv, v < 0, mag);
            break;
        }
        case 'u': case 'o': case 'x': case 'X': {
            unsigned long long v = static_cast<unsigned long long>(a->v.i);
            if (s.len == len_mod::none) v = static_cast<unsigned int>(v);
            else if (s.len == len_mod::h) v = static_cast<unsigned short>(v);
            else if (s.len == len_mod::l) v = static_cast<unsigned long>(v);
            put_integer(out, f, s.conv, false, v);
            break;
        }
        case 'p': {
            // At least 8 digits; a zero-filled field fills its whole width.
            long long digits = f.prec > 8 ? f.prec : 8;
            if (f.prec < 0 && (f.flags & F_ZERO) && f.width > static_cast<size_t>(digits))
                digits = static_cast<long long>(f.width);
            field pf{f.flags & F_MINUS, f.width, digits};
            put_integer(out, pf, 'X', false, reinterpret_cast<uintptr_t>(a->v.p));
            break;
        }
        case 'c': {
            if (a->type == zep_type::wint) goto wide_char;
            char c = static_cast<char>(static_cast<unsigned char>(a->v.i));
            put_padded(out, f, &c, 1);
            break;
        }
        case 'C':
        wide_char: {
            char mb[MB_LEN_MAX];
            size_t n;
            mbstate_t st{};
            if (!to_multibyte(static_cast<wchar_t>(a->v.i), st, mb, n)) return -1;
            put_padded(out, f, mb, n);
            break;
        }
        case 's': {
            if (a->type == zep_type::wstring) {
                if (put_wide_string(out, f, a->v.ws) != 0) return -1;
                break;
            }
            const char *str = a->v.s;
            size_t n = !str ? 0 : f.prec >= 0 ? strnlen(str, static_cast<size_t>(f.prec)) : strlen(str);
            put_padded(out, f, str ? str : "", n);
            break;
        }
        case 'S':
            if (put_wide_string(out, f, a->v.ws) != 0) return -1;
            break;
        default: // e E f g G
            if (put_floating(out, f, s.conv, *a) != 0) return -1;
            break;
        }
    }
    out.put(p, strlen(p));

    if (out.len > static_cast<size_t>(INT_MAX)) return -1;
    if (size) buf[out.len < size ? out.len : size - 1] = '\0';
    return static_cast<int>(out.len);
}

} // namespace

int zep_format_check(const char *format, zep_type *types, int max) noexcept {
    if (!format) return -1;
    parsed P;
    if (parse_format(format, P) != 0) return -1;
    for (int i = 0; i < P.nargs && i < max; ++i) types[i] = P.args[i].type;
    return P.nargs;
}

int zep_format_args(char *buf, size_t size, const char *format, const zep_arg *args,
                    int nargs) noexcept {
    if (!format || (!buf && size)) return -1;
    parsed P;
    if (parse_format(format, P) != 0 || nargs < P.nargs) {
        if (size) buf[0] = '\0';
        return -1;
    }
    for (int i = 0; i < P.nargs; ++i) {
        if (args[i].type != P.args[i].type) {
            if (size) buf[0] = '\0';
            return -1;
        }
        P.args[i].v = args[i].v;
    }
    int rc = emit(buf, size, format, P);
    if (rc < 0 && size) buf[0] = '\0';
    return rc;
}

int zep_vsnprintf(char *buf, size_t size, const char *format, va_list ap) noexcept {
    if (!format || (!buf && size)) return -1;
    parsed P;
    if (parse_format(format, P) != 0) {
        if (size) buf[0] = '\0';
        return -1;
    }
    fetch_args(P, ap);
    int rc = emit(buf, size, format, P);
    if (rc < 0 && size) buf[0] = '\0';
    return rc;
}

extern "C" int zep_snprintf(char *buf, size_t size, const char *format, ...) noexcept {
    va_list ap;
    va_start(ap, format);
    int rc = zep_vsnprintf(buf, size, format, ap);
    va_end(ap);
    return rc;
}
