// lber_test_util.h - small helpers shared by the codec tests: hex text to
// octets and back, elements made from hex, and owners that free what the
// codec hands out.
#ifndef VELORN_TESTS_LBER_TEST_UTIL_H
#define VELORN_TESTS_LBER_TEST_UTIL_H

#include <stdlib.h>

#include <memory>
#include <string>

#include "liblber/lber_int.h"
#include "support/hex_text.h"

namespace lbertest {

using velorn_test::unhex;

inline std::string hex(const char *p, size_t n) { return velorn_test::hex_text(p, n, true); }
inline std::string hex(const std::string &s) { return hex(s.data(), s.size()); }

// Normalises "3084 00" to "30 84 00" for comparisons.
inline std::string norm(const std::string &h) { return hex(unhex(h)); }

// What an element holds from ber_buf to ber_ptr, in hex.
inline std::string written(const BerElement *ber) {
    if (!ber->ber_buf) return "";
    return hex(ber->ber_buf, static_cast<size_t>(ber->ber_ptr - ber->ber_buf));
}

struct FberDeleter {
    void operator()(BerElement *b) const { fber_free(b); }
};
using FberPtr = std::unique_ptr<BerElement, FberDeleter>;

struct BerDeleter {
    void operator()(BerElement *b) const { ber_free(b, 1); }
};
using BerPtr = std::unique_ptr<BerElement, BerDeleter>;

// An fber element in reading state holding the octets of hex.
inline FberPtr fber_from_hex(const std::string &h) {
    std::string raw = unhex(h);
    struct berval bv = {static_cast<ber_len_t>(raw.size()), raw.data()};
    return FberPtr(fber_init2(&bv));
}

inline BerPtr ber_from_hex(const std::string &h) {
    std::string raw = unhex(h);
    struct berval bv = {static_cast<ber_len_t>(raw.size()), raw.data()};
    return BerPtr(ber_init2(&bv));
}

// Gives an element its own pass-through and version integers, as the
// session's element allocator does.
inline void attach_session(BerElement *ber, int no_xlate, int version) {
    ber->ber_no_xlate = static_cast<ber_int_t *>(malloc(sizeof(ber_int_t)));
    ber->ber_version = static_cast<ber_int_t *>(malloc(sizeof(ber_int_t)));
    *ber->ber_no_xlate = no_xlate;
    *ber->ber_version = version;
}

inline void free_strvec(char **v) {
    if (!v) return;
    for (char **p = v; *p; ++p) free(*p);
    free(v);
}

} // namespace lbertest

#endif
