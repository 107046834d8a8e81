/*
 * zepstr.h - the string library's internal interface: the bounded formatter
 * behind zep_snprintf (declared in ldap.h), a va_list form for the library's
 * own code, and the two halves of the formatter (format parsing and
 * formatting from an argument table) so that tests and fuzzers can drive
 * them with arguments that match a format they did not write themselves.
 *
 * No shared state, no locks: any number of threads may format at once.
 */
#ifndef VELORN_LIBZEPSTR_ZEPSTR_H
#define VELORN_LIBZEPSTR_ZEPSTR_H

#include <stdarg.h>
#include <stddef.h>
#include <wchar.h>

#include "ldap.h"

/* The type an argument is fetched as; the conversion that uses it decides. */
enum class zep_type : unsigned char {
    none,      /* not used by any conversion (a gap) */
    int_,      /* int: d i u o x X without length or with h, c, and '*' */
    long_,     /* long: the same with l */
    llong,     /* long long: the same with ll, L or q */
    double_,   /* double: e E f g G */
    ldouble,   /* long double: e E f g G with ll, L or q */
    string,    /* const char *: s */
    wstring,   /* const wchar_t *: S, ls */
    pointer,   /* const void *: p */
    wint,      /* wint_t: C, lc */
};

/* One fetched argument. */
struct zep_arg {
    zep_type type;
    union {
        long long i; /* int_, long_, llong, wint: the value as fetched */
        double d;
        long double ld;
        const char *s;
        const wchar_t *ws;
        const void *p;
    } v;
};

/* As zep_snprintf, with the arguments in a va_list (left indeterminate). */
int zep_vsnprintf(char *buf, size_t size, const char *format, va_list ap) noexcept;

/* Parses format and reports the types of its arguments 1..n in types[0..]
 * (at most max entries are stored). Returns n (0 when the format takes no
 * argument), or -1 for an invalid format or when memory runs out. */
int zep_format_check(const char *format, zep_type *types, int max) noexcept;

/* Formats with arguments already fetched: args[i] is argument i + 1. The
 * table must hold at least the arguments the format uses, each with the type
 * zep_format_check reports for it; otherwise the result is -1. */
int zep_format_args(char *buf, size_t size, const char *format, const zep_arg *args,
                    int nargs) noexcept;

#endif
