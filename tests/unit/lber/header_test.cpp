// header_test.cpp - the one header reader under each reader's rules:
// tables of (octets, rules) -> complete with tag, length and size, need
// more with the octets still required, or malformed; and every prefix of
// a complete header asks for more, never for less than it was given.
#include <gtest/gtest.h>

#include <string>

#include "liblber/ber_header.h"
#include "lber_test_util.h"

using namespace lbertest;

namespace {

enum Kind { Classic, Fber, ClassicStream };

const ber_header_rules &rules_of(Kind k) {
    return k == Classic ? ber_rules_classic : k == Fber ? ber_rules_fber : ber_rules_classic_stream;
}

struct HeaderCase {
    const char *in;
    Kind kind;
    ber_header_status st;
    ber_tag_t tag;     // complete
    ber_len_t len;     // complete
    size_t size;       // complete: header octets; more: octets needed
};

const HeaderCase kCases[] = {
    {"04 05", Fber, BER_HEADER_COMPLETE, 0x04, 5, 2},
    {"30 81 C8", Fber, BER_HEADER_COMPLETE, 0x30, 200, 3},
    {"30 84 00 00 01 00", Fber, BER_HEADER_COMPLETE, 0x30, 256, 6},
    {"30 84 FF FF FF FF", Fber, BER_HEADER_COMPLETE, 0x30, 0xFFFFFFFFu, 6},
    {"04 00", Fber, BER_HEADER_COMPLETE, 0x04, 0, 2},
    {"", Fber, BER_HEADER_MORE, 0, 0, 2},
    {"04", Fber, BER_HEADER_MORE, 0, 0, 2},
    {"30 84 00", Fber, BER_HEADER_MORE, 0, 0, 6},
    {"30 82", Fber, BER_HEADER_MORE, 0, 0, 4},
    {"1F", Fber, BER_HEADER_MALFORMED, 0, 0, 0},
    {"BF 01 00", Fber, BER_HEADER_MALFORMED, 0, 0, 0},
    {"04 85 00 00 00 00 01", Fber, BER_HEADER_MALFORMED, 0, 0, 0},
    {"04 FF", Fber, BER_HEADER_MALFORMED, 0, 0, 0},
    {"04 80", Fber, BER_HEADER_MALFORMED, 0, 0, 0},   // indefinite: under no rules
    {"30 80", Classic, BER_HEADER_MALFORMED, 0, 0, 0},
    // Classic tags: up to four octets, the last with its top bit clear.
    {"1F 21 00", Classic, BER_HEADER_COMPLETE, 0x1F21, 0, 3},
    {"BF 81 02 03", Classic, BER_HEADER_COMPLETE, 0xBF8102, 3, 4},
    {"5F 81 82 03 00", Classic, BER_HEADER_COMPLETE, 0x5F818203, 0, 5},
    {"5F 81 82 83 03 00", Classic, BER_HEADER_MALFORMED, 0, 0, 0},
    {"1F", Classic, BER_HEADER_MORE, 0, 0, 3},
    {"1F 81", Classic, BER_HEADER_MORE, 0, 0, 4},
    {"1F 21", Classic, BER_HEADER_MORE, 0, 0, 3},
    {"30 84 00 00 00 0C", Classic, BER_HEADER_COMPLETE, 0x30, 12, 6},
    // The classic stream: no empty element, nothing above 0x7FFFFFFE.
    {"30 0C", ClassicStream, BER_HEADER_COMPLETE, 0x30, 12, 2},
    {"30 84 7F FF FF FE", ClassicStream, BER_HEADER_COMPLETE, 0x30, 0x7FFFFFFEu, 6},
    {"30 84 7F FF FF FF", ClassicStream, BER_HEADER_MALFORMED, 0, 0, 0},
    {"30 00", ClassicStream, BER_HEADER_MALFORMED, 0, 0, 0},
    {"30 84 00 00 00 00", ClassicStream, BER_HEADER_MALFORMED, 0, 0, 0},
    {"30 80", ClassicStream, BER_HEADER_MALFORMED, 0, 0, 0},
};

TEST(BerHeader, Table) {
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.in);
        std::string raw = unhex(c.in);
        ber_header h{-7, 7, 7};
        ber_header_status st = ber_read_header(reinterpret_cast<const unsigned char *>(raw.data()), raw.size(),
                                               rules_of(c.kind), &h);
        EXPECT_EQ(st, c.st);
        if (st == BER_HEADER_COMPLETE) {
            EXPECT_EQ(h.tag, c.tag);
            EXPECT_EQ(h.len, c.len);
            EXPECT_EQ(h.size, c.size);
        } else if (st == BER_HEADER_MORE) {
            EXPECT_EQ(h.size, c.size);
        }
    }
}

// Every prefix of a complete header needs more, and asks for at least one
// octet beyond what it holds and never beyond the whole header: a stream
// reader that reads exactly the octets asked for never reads into the
// contents.
TEST(BerHeader, PrefixesAskForMoreWithinTheHeader) {
    for (const auto &c : kCases) {
        if (c.st != BER_HEADER_COMPLETE) continue;
        std::string raw = unhex(c.in);
        for (size_t k = 0; k < c.size; ++k) {
            SCOPED_TRACE(std::string(c.in) + " prefix " + std::to_string(k));
            ber_header h{};
            EXPECT_EQ(ber_read_header(reinterpret_cast<const unsigned char *>(raw.data()), k, rules_of(c.kind), &h),
                      BER_HEADER_MORE);
            EXPECT_GT(h.size, k);
            EXPECT_LE(h.size, c.size);
        }
    }
}

TEST(BerHeader, TagAlone) {
    ber_header h{};
    const unsigned char two[] = {0x1F, 0x21};
    EXPECT_EQ(ber_read_tag(two, 2, ber_rules_classic, &h), BER_HEADER_COMPLETE);
    EXPECT_EQ(h.tag, 0x1F21);
    EXPECT_EQ(h.size, 2u);
    EXPECT_EQ(ber_read_tag(two, 2, ber_rules_fber, &h), BER_HEADER_MALFORMED);
    EXPECT_EQ(ber_read_tag(two, 1, ber_rules_classic, &h), BER_HEADER_MORE);
    const unsigned char one[] = {0x30};
    EXPECT_EQ(ber_read_tag(one, 1, ber_rules_fber, &h), BER_HEADER_COMPLETE);
    EXPECT_EQ(h.tag, 0x30);
}

TEST(BerHeader, ConstructedForm) {
    EXPECT_TRUE(ber_tag_is_constructed(0x30));
    EXPECT_TRUE(ber_tag_is_constructed(0xA3));
    EXPECT_TRUE(ber_tag_is_constructed(0x64));
    EXPECT_FALSE(ber_tag_is_constructed(0x04));
    EXPECT_FALSE(ber_tag_is_constructed(0x80));
    EXPECT_TRUE(ber_tag_is_constructed(0x3F21));
    EXPECT_FALSE(ber_tag_is_constructed(0x1F21));
    EXPECT_FALSE(ber_tag_is_constructed(LBER_ERROR));
}

} // namespace
