// hex_text.h - octets written as hex text and back, for tests that spell
// out wire elements ("30 84 00 00 00 05 ..."). Header only; no state.
#ifndef VELORN_TESTS_SUPPORT_HEX_TEXT_H
#define VELORN_TESTS_SUPPORT_HEX_TEXT_H

#include <stddef.h>

#include <string>

namespace velorn_test {

// "30 84 00" to octets; anything that is not a hex digit (spaces, line
// breaks) is skipped.
inline std::string unhex(const std::string &text) {
    std::string out;
    int hi = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<char>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

// Octets as "30 84 00", in upper- or lower-case digits.
inline std::string hex_text(const char *p, size_t n, bool upper) {
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (i) out.push_back(' ');
        unsigned char c = static_cast<unsigned char>(p[i]);
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

} // namespace velorn_test

#endif
