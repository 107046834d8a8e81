/*
 * cursor.h - a reading position over a range of bytes, for the parsers of
 * outside text (DNs, filters, the settings store, LDIF).
 *
 * Every read is checked against the end, so a parser states what it looks
 * for and never where the text stops: looking past the end gives a zero
 * byte and moves nothing. A zero byte inside the range reads the same, so a
 * parser of text that may hold one asks at_end() to tell them apart. A
 * failed expect() leaves the position where it was, which is what lets a
 * parser try one form and then another. Header-only, no allocation, no
 * locks; a Cursor is a value and copying it saves a position.
 */
#ifndef VELORN_COMMON_CURSOR_H
#define VELORN_COMMON_CURSOR_H

#include <stddef.h>

#include <string_view>

namespace velorn {

/* The value of a hexadecimal digit of either case, or -1. ASCII only:
 * what a digit is must not follow the process locale. */
constexpr int hex_digit(char c) noexcept {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

class Cursor {
public:
    constexpr Cursor() noexcept = default;
    constexpr Cursor(const char *begin, size_t n) noexcept : p_(begin), end_(begin + n) {}
    constexpr explicit Cursor(std::string_view s) noexcept : Cursor(s.data(), s.size()) {}

    constexpr bool at_end() const noexcept { return p_ == end_; }
    constexpr size_t remaining() const noexcept { return static_cast<size_t>(end_ - p_); }
    constexpr const char *pos() const noexcept { return p_; }
    /* What is left, without moving. */
    constexpr std::string_view rest() const noexcept { return {p_, remaining()}; }

    /* The byte `ahead` places on, or '\0' past the end. */
    constexpr char peek(size_t ahead = 0) const noexcept { return ahead < remaining() ? p_[ahead] : '\0'; }

    /* The next byte, moving past it; '\0' at the end, without moving. */
    constexpr char take() noexcept { return at_end() ? '\0' : *p_++; }
    /* The next n bytes, or as many as there are. */
    constexpr std::string_view take(size_t n) noexcept {
        if (n > remaining()) n = remaining();
        std::string_view s(p_, n);
        p_ += n;
        return s;
    }
    /* The bytes for which pred holds, from here up to the first that fails
     * it or the end. */
    template <class Pred> constexpr std::string_view take_while(Pred pred) noexcept {
        const char *start = p_;
        while (p_ != end_ && pred(*p_)) ++p_;
        return {start, static_cast<size_t>(p_ - start)};
    }

    /* Moves past c or past the literal s if it comes next; otherwise false,
     * and nothing moved. */
    constexpr bool expect(char c) noexcept {
        if (at_end() || *p_ != c) return false;
        ++p_;
        return true;
    }
    constexpr bool expect(std::string_view s) noexcept {
        if (rest().substr(0, s.size()) != s) return false;
        p_ += s.size();
        return true;
    }

    /* Two hexadecimal digits as one octet value (0 to 255), moving past
     * them; -1 when the next two bytes are not both digits, nothing moved. */
    constexpr int take_hex_octet() noexcept {
        int hi = hex_digit(peek(0)), lo = hex_digit(peek(1));
        if (hi < 0 || lo < 0) return -1;
        p_ += 2;
        return hi * 16 + lo;
    }

private:
    const char *p_ = nullptr;
    const char *end_ = nullptr;
};

} // namespace velorn

#endif
