// The reading position the text parsers share, at the edges they rely on:
// nothing is read or moved past the end of the range (the bytes after it
// are real bytes here, so a look past the end would see them), a zero byte
// inside the range is not the end, and a failed expect or hex pair leaves
// the position where it was.
#include <gtest/gtest.h>

#include <string_view>

#include "common/cursor.h"

namespace {

using velorn::Cursor;

// Two bytes of range in front of bytes that must never be seen.
constexpr char kBuf[] = "a1F9";
Cursor first_two() { return Cursor(kBuf, 2); }

TEST(Cursor, NothingIsReadOrMovedPastTheEnd) {
    Cursor c = first_two();
    EXPECT_EQ(c.peek(2), '\0');   // kBuf[2] is 'F'
    EXPECT_EQ(c.take(10), "a1");
    EXPECT_TRUE(c.at_end());
    EXPECT_EQ(c.take(), '\0');
    EXPECT_FALSE(c.expect('F'));
    EXPECT_FALSE(c.expect("F9"));
    EXPECT_EQ(c.pos(), kBuf + 2);
    EXPECT_EQ(first_two().take_while([](char) { return true; }), "a1");
    // A digit at the end whose partner lies outside the range.
    Cursor one(kBuf + 1, 1);
    EXPECT_EQ(one.take_hex_octet(), -1);
    EXPECT_EQ(one.remaining(), 1u);
}

TEST(Cursor, AZeroByteInsideTheRangeIsNotTheEnd) {
    constexpr char text[] = {'x', '\0', 'y'};
    Cursor c(text, sizeof text);
    c.take();
    EXPECT_EQ(c.peek(), '\0');
    EXPECT_FALSE(c.at_end());
    EXPECT_TRUE(c.expect('\0'));
    EXPECT_EQ(c.take(), 'y');
    EXPECT_TRUE(c.at_end());
}

TEST(Cursor, AFailedExpectLeavesThePosition) {
    struct Case {
        std::string_view text, literal;
        bool found;
        size_t left;
    } cases[] = {
        {"dn:x", "dn", true, 2},
        {"dx:x", "dn", false, 4},
        {"d", "dn", false, 1},    // the rest is only the start of the literal
        {"", "dn", false, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text);
        Cursor c(k.text);
        EXPECT_EQ(c.expect(k.literal), k.found);
        EXPECT_EQ(c.remaining(), k.left);
    }
    Cursor c(std::string_view("(x"));
    EXPECT_FALSE(c.expect(')'));
    EXPECT_EQ(c.peek(), '(');
}

TEST(Cursor, HexOctetsTakeTwoDigitsOrNothing) {
    struct Case {
        std::string_view text;
        int value;
        size_t left;
    } cases[] = {
        {"00", 0, 0}, {"fF", 255, 0}, {"A9z", 0xa9, 1}, {"0g", -1, 2}, {"g0", -1, 2}, {"7", -1, 1}, {"", -1, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text);
        Cursor c(k.text);
        EXPECT_EQ(c.take_hex_octet(), k.value);
        EXPECT_EQ(c.remaining(), k.left);
    }
    // The neighbours of each run of digits, and bytes above ASCII (negative
    // as char), are not digits.
    for (char ch : {'/', ':', '@', 'G', '`', 'g', '\0', '\xb0', '\xe1'}) {
        SCOPED_TRACE(static_cast<int>(ch));
        EXPECT_EQ(velorn::hex_digit(ch), -1);
    }
}

} // namespace
