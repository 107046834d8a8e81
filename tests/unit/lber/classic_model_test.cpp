// classic_model_test.cpp - the classic encoder against a plain model of
// BER/DER written for the test: random programs of ber_printf letters and
// ber_put_ calls (deep nesting, lengths around every length-form boundary,
// growth past many buffer blocks, multi-octet tags) must give the model's
// octets and return values in both length modes.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "ldap.h"
#include "lber_test_util.h"

using namespace lbertest;

namespace {

std::string tag_octets(ber_tag_t tag) {
    uint32_t t = static_cast<uint32_t>(tag);
    std::string out;
    bool started = false;
    for (int shift = 24; shift >= 0; shift -= 8) {
        unsigned char o = static_cast<unsigned char>(t >> shift);
        // Leading zero octets are skipped, but zeros after the first written octet are kept, and
        // the last octet is written even for tag 0. So 0x9f21 gives 9F 21 and 0x30 gives 30.
        if (o || started || shift == 0) {
            out += static_cast<char>(o);
            started = true;
        }
    }
    return out;
}

// Below 128 the length is its own single octet. Otherwise the first octet is 0x80 plus the number
// of digits, followed by the digits with the highest first: 127 gives 7F, 128 gives 81 80 and 256
// gives 82 01 00.
std::string min_length(size_t len) {
    if (len < 128) return std::string(1, static_cast<char>(len));
    std::string digits;
    for (size_t v = len; v; v >>= 8) digits.insert(digits.begin(), static_cast<char>(v & 0xff));
    return std::string(1, static_cast<char>(0x80 | digits.size())) + digits;
}

std::string min_int(int32_t v) {
    std::string out;
    // All four octets come first, highest first, and are then shortened. 128 starts as 00 00 00 80
    // and stops at 00 80, because dropping the last 00 would make it negative; -129 stops at FF
    // 7F. The size check keeps one octet for 0 and -1.
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(static_cast<uint32_t>(v) >> shift);
    // Drop a leading octet while the next one carries the same sign.
    while (out.size() > 1 && ((out[0] == '\0' && !(out[1] & 0x80)) ||
                              (out[0] == '\xff' && (out[1] & 0x80))))
        out.erase(0, 1);
    return out;
}

// What the encoder should have written: one string per open sequence.
struct Model {
    // Chooses the length form of sequences and sets only; primitives use the shortest form in both
    // modes.
    bool der;
    // The first entry collects the top level and is never closed. Its tag 0 is a filler that keeps
    // both vectors the same length.
    std::vector<std::string> open{std::string()};
    std::vector<ber_tag_t> tags{0};

    int primitive(ber_tag_t tag, const std::string &contents) {
        std::string e = tag_octets(tag) + min_length(contents.size()) + contents;
        open.back() += e;
        // The result counts tag, length and contents, as the encoder's return value does.
        return static_cast<int>(e.size());
    }
    void start(ber_tag_t tag) {
        open.emplace_back();
        tags.push_back(tag);
    }
    int finish() {
        std::string c = open.back();
        ber_tag_t tag = tags.back();
        // The closed level is popped before its octets are appended, so that open.back() is then
        // the parent.
        open.pop_back();
        tags.pop_back();
        std::string len;
        if (der) {
            len = min_length(c.size());
        } else {
            // Without DER the length takes four octets whatever its value: 3 content octets give
            // 84 00 00 00 03, so a one-octet tag makes the element 9 octets long.
            len = "\x84";
            for (int shift = 24; shift >= 0; shift -= 8) len += static_cast<char>(c.size() >> shift);
        }
        std::string e = tag_octets(tag) + len + c;
        open.back() += e;
        return static_cast<int>(e.size());
    }
    size_t depth() const { return open.size() - 1; }
};

// A string whose length sits near a length-form boundary more often than
// not.
std::string random_string(std::mt19937 &rng) {
    static const size_t kSizes[] = {0, 1, 2, 126, 127, 128, 129, 255, 256, 257, 1023, 1024, 1025, 3000, 65535, 65536};
    // About a third of the strings have 0 to 39 octets, and the others take a size from the table.
    // The table brackets the points where the length needs another octet, such as 127 and 128, 255
    // and 256, 65535 and 65536.
    size_t n = rng() % 3 == 0 ? rng() % 40 : kSizes[rng() % (sizeof kSizes / sizeof kSizes[0])];
    std::string s(n, '\0');
    for (auto &c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
}

ber_tag_t random_tag(std::mt19937 &rng) {
    // Tags of one, two, three and four octets, so that header sizes vary too.
    static const ber_tag_t kTags[] = {0x80, 0x81, 0xa3, 0x63, 0x0a, 0x9f21, 0xbf8101, 0x3f818201};
    return kTags[rng() % (sizeof kTags / sizeof kTags[0])];
}

int32_t random_int(std::mt19937 &rng) {
    static const int32_t kInts[] = {0, 1, -1, 127, 128, -128, -129, 255, 256, 32767, 32768, -32769,
                                    8388607, 8388608, INT32_MAX, INT32_MIN};
    return rng() % 2 ? static_cast<int32_t>(rng()) : kInts[rng() % (sizeof kInts / sizeof kInts[0])];
}

// One random program: every step is checked as it is made, the final octets
// once every sequence is closed; the first mismatch ends it.
void run_program(unsigned seed, int options) {
    // The seed fixes the whole program, so a failing seed and step can be run again. Adding or
    // removing a draw changes everything that comes after it.
    std::mt19937 rng(seed);
    Model m{(options & LBER_USE_DER) != 0};
    BerPtr ber(ber_alloc_t(options));
    ASSERT_TRUE(ber);
    int steps = 5 + static_cast<int>(rng() % 60);
    for (int step = 0; step < steps; ++step) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
        switch (rng() % 12) {
        case 0: {
            int32_t v = random_int(rng);
            // The encoder and the model share no state, so the order in which the two arguments
            // are evaluated does not matter. The same holds for the checks below.
            ASSERT_EQ(ber_printf(ber.get(), "i", v), m.primitive(LBER_INTEGER, min_int(v)));
            break;
        }
        case 1: {
            int32_t v = random_int(rng);
            ber_tag_t t = random_tag(rng);
            ASSERT_EQ(ber_printf(ber.get(), "te", t, v), m.primitive(t, min_int(v)));
            break;
        }
        case 2: {
            std::string s = random_string(rng);
            ASSERT_EQ(ber_printf(ber.get(), "o", s.data(), static_cast<int>(s.size())),
                      m.primitive(LBER_OCTETSTRING, s));
            break;
        }
        case 3: {
            std::string s = random_string(rng);
            ber_tag_t t = random_tag(rng);
            // The strings hold letters only, so c_str() has no NUL inside and 's' sees the full
            // length.
            ASSERT_EQ(ber_printf(ber.get(), "ts", t, s.c_str()), m.primitive(t, s));
            break;
        }
        case 4: {
            // The vector gets its final size here. It must not grow later, because ptrs holds
            // addresses inside its strings.
            std::vector<std::string> vals(rng() % 4);
            std::vector<char *> ptrs;
            int expect = 0;
            for (auto &v : vals) {
                v = random_string(rng);
                ptrs.push_back(&v[0]);
            }
            ptrs.push_back(nullptr);
            // An empty vector writes nothing and hands back the previous
            // letter's result; 'n' first gives a known one.
            expect = m.primitive(LBER_NULL, "");
            // 'v' returns the size of the last string written, not the sum, so expect is
            // overwritten each time.
            for (auto &v : vals) expect = m.primitive(LBER_OCTETSTRING, v);
            ASSERT_EQ(ber_printf(ber.get(), "nv", ptrs.data()), expect);
            break;
        }
        case 5: {
            int b = static_cast<int>(rng() % 2);
            // The zero octet needs the counted constructor, since a literal holding just a NUL
            // would convert to an empty string.
            ASSERT_EQ(ber_printf(ber.get(), "b", b), m.primitive(LBER_BOOLEAN, b ? "\xff" : std::string(1, '\0')));
            break;
        }
        case 6: {
            std::string bits = random_string(rng).substr(0, 20);
            // Taking 0 to 7 bits off the full size leaves the last octet partly used but never
            // empty. With 3 octets and 21 bits, k is 3 and the leading count of unused bits is 24
            // - 21 = 3. Zero bits give a single 00 as contents.
            int nbits = bits.empty() ? 0 : static_cast<int>(8 * bits.size() - rng() % 8);
            size_t k = (static_cast<size_t>(nbits) + 7) / 8;
            std::string contents(1, static_cast<char>(8 * k - static_cast<size_t>(nbits)));
            // The unused bits of the last octet are copied as they are, so the encoder is expected
            // not to clear them.
            contents += bits.substr(0, k);
            ASSERT_EQ(ber_put_bitstring(ber.get(), bits.data(), static_cast<ber_len_t>(nbits), LBER_DEFAULT),
                      m.primitive(LBER_BITSTRING, contents));
            break;
        }
        case 7:
        case 8: {
            bool set = rng() % 2;
            if (rng() % 2) {
                ber_tag_t t = random_tag(rng);
                // Opening returns 0, because the size is known only when the sequence is closed.
                ASSERT_EQ(ber_printf(ber.get(), set ? "t[" : "t{", t), 0);
                m.start(t);
            } else {
                ASSERT_EQ(set ? ber_start_set(ber.get(), LBER_DEFAULT) : ber_start_seq(ber.get(), LBER_DEFAULT), 0);
                m.start(set ? LBER_SET : LBER_SEQUENCE);
            }
            break;
        }
        case 9:
        case 10:
            // With nothing open this step does nothing, so a program never closes more than it
            // opened.
            if (m.depth() > 0) {
                int expect = m.finish();
                ASSERT_EQ(rng() % 2 ? ber_printf(ber.get(), "}") : ber_put_seq(ber.get()), expect);
            }
            break;
        case 11: {
            std::string raw = random_string(rng).substr(0, 300);
            // Raw octets go in without tag or length, yet they count towards the length of the
            // sequence around them.
            ASSERT_EQ(ber_write(ber.get(), raw.data(), static_cast<ber_len_t>(raw.size()), 0),
                      static_cast<int>(raw.size()));
            m.open.back() += raw;
            break;
        }
        }
    }
    // Closes what the random steps left open, innermost first, so that all octets end up in
    // m.open[0].
    while (m.depth() > 0) {
        int expect = m.finish();
        ASSERT_EQ(ber_put_seq(ber.get()), expect) << "seed " << seed;
    }
    // The sizes are compared first, so the string built on the next line does not read past what
    // the encoder wrote.
    ASSERT_EQ(static_cast<size_t>(ber->ber_ptr - ber->ber_buf), m.open[0].size()) << "seed " << seed;
    ASSERT_EQ(std::string(ber->ber_buf, m.open[0].size()), m.open[0]) << "seed " << seed;
}

TEST(ClassicModel, RandomProgramsMatchTheModelInBothLengthModes) {
    for (unsigned seed = 1; seed <= 600; ++seed) {
        for (int options : {0, LBER_USE_DER}) {
            run_program(seed, options);
            // A failed ASSERT inside run_program returns from that function alone, so the loop has
            // to stop itself.
            if (HasFatalFailure()) return;
        }
    }
}

// Nesting far deeper than the nodes that come with the record, then
// sequences left open when the element is released (the leak checker
// watches the nodes beyond the record's own).
TEST(ClassicModel, DeepNestingBeyondTheRecordsOwnNodes) {
    for (int options : {0, LBER_USE_DER}) {
        Model m{options == LBER_USE_DER};
        BerPtr ber(ber_alloc_t(options));
        for (int i = 0; i < 40; ++i) {
            m.start(i % 2 ? LBER_SET : LBER_SEQUENCE);
            // The expected value is that of the 'i' letter, the last one in the format. For i = 1
            // the value 1000 is 03 E8, which makes 4 octets with tag and length.
            int expect = m.primitive(LBER_INTEGER, min_int(i * 1000));
            ASSERT_EQ(ber_printf(ber.get(), i % 2 ? "[i" : "{i", i * 1000), expect) << i;
        }
        // Each close returns the size of everything nested inside it, so the expected values grow
        // from one step to the next.
        for (int i = 0; i < 40; ++i) ASSERT_EQ(ber_printf(ber.get(), "}"), m.finish()) << i;
        EXPECT_EQ(written(ber.get()), hex(m.open[0]));

        BerElement *open = ber_alloc_t(options);
        // None of these sequences is closed. The result 3 is just the string: tag, length and one
        // letter.
        ASSERT_EQ(ber_printf(open, "{{{{{{{{{{{{{{{{s", "x"), 3);
        ber_free(open, 1);
    }
}


// ---- whole formats in one call against the same letters one call each ----

// The arguments of one format letter: i for b, i, e and t and the length of
// o and B; s for s, o and B; v for v; bv for V.
struct Arg {
    int i = 0;
    const char *s = nullptr;
    char **v = nullptr;
    struct berval **bv = nullptr;
};

// The letters of fmt one call each, as a caller building an element piece
// by piece writes them: every sequence then stays open across calls. The
// result is the last letter's that had one (a 't' or an empty vector keeps
// the previous one), or -1 at the first failing call.
int letter_by_letter(BerElement *ber, const char *fmt, const std::vector<Arg> &args) {
    size_t k = 0;
    int rc = 0;
    for (const char *f = fmt; *f; ++f) {
        char one[2] = {*f, '\0'};
        int r;
        bool keeps = false;
        switch (*f) {
        case 'b': case 'i': case 'e': r = ber_printf(ber, one, args.at(k++).i); break;
        case 't': r = ber_printf(ber, one, args.at(k++).i); keeps = true; break;
        case 's': r = ber_printf(ber, one, args.at(k++).s); break;
        case 'o': case 'B': r = ber_printf(ber, one, args.at(k).s, args.at(k).i); ++k; break;
        case 'v': keeps = !args.at(k).v || !args.at(k).v[0]; r = ber_printf(ber, one, args.at(k++).v); break;
        case 'V': keeps = !args.at(k).bv || !args.at(k).bv[0]; r = ber_printf(ber, one, args.at(k++).bv); break;
        default: r = ber_printf(ber, one); break;
        }
        if (r == -1) return -1;
        if (!keeps) rc = r;
    }
    return rc;
}

using Whole = int (*)(BerElement *, const std::vector<Arg> &);

struct WholeCase {
    const char *name;
    const char *fmt;
    std::vector<Arg> args;
    Whole whole;
    const char *closers = "";   // one more call on both, closing what the format left open
};

TEST(ClassicModel, WholeFormatsInOneCallMatchTheLettersOneByOne) {
    std::string dn(200, 'd'), mid(127, 'm'), big(70000, 'b');
    std::vector<std::string> many;
    for (int i = 0; i < 70; ++i) many.push_back("attr" + std::to_string(i));
    std::vector<char *> attrs, few = {const_cast<char *>("cn"), const_cast<char *>(""), nullptr};
    for (auto &m : many) attrs.push_back(&m[0]);
    attrs.push_back(nullptr);
    char *none[] = {nullptr};
    struct berval b1 = {3, const_cast<char *>("a\0b")}, b2 = {0, nullptr}, b3 = {static_cast<ber_len_t>(mid.size()), &mid[0]};
    struct berval *bvs[] = {&b1, &b2, &b3, nullptr};
    const char bits[] = "\xA5\x5A\xFF";

    const std::vector<WholeCase> cases = {
        {"search request", "{it{seeiibt{t{ss}t{ss}}{v}}}",
         {{5}, {0x63}, {0, dn.c_str()}, {0}, {3}, {1000}, {-129}, {1}, {0xa0}, {0xa3}, {0, "objectClass"},
          {0, "person"}, {0xa3}, {0, "uid"}, {0, mid.c_str()}, {0, nullptr, few.data()}},
         [](BerElement *b, const std::vector<Arg> &a) {
             return ber_printf(b, "{it{seeiibt{t{ss}t{ss}}{v}}}", a[0].i, a[1].i, a[2].s, a[3].i, a[4].i, a[5].i,
                               a[6].i, a[7].i, a[8].i, a[9].i, a[10].s, a[11].s, a[12].i, a[13].s, a[14].s, a[15].v);
         }},
        {"more strings than the call keeps lengths of", "{s{v}[v]}",
         {{0, "x"}, {0, nullptr, attrs.data()}, {0, nullptr, none}},
         [](BerElement *b, const std::vector<Arg> &a) { return ber_printf(b, "{s{v}[v]}", a[0].s, a[1].v, a[2].v); }},
        {"every primitive, multi-octet tags, long contents", "[bnt{toBo}t[V]]ti",
         {{1}, {0x9f21}, {0xbf8101}, {0, "", 0}, {20, bits}, {70000, big.data()}, {0x3f818201},
          {0, nullptr, nullptr, bvs}, {0x81}, {INT32_MIN}},
         [](BerElement *b, const std::vector<Arg> &a) {
             return ber_printf(b, "[bnt{toBo}t[V]]ti", a[0].i, a[1].i, a[2].i, a[3].s, a[3].i, a[4].s, a[4].i,
                               a[5].s, a[5].i, a[6].i, a[7].bv, a[8].i, a[9].i);
         }},
        {"an empty vector keeps the result before it", "{}{v}",
         {{0, nullptr, nullptr}},
         [](BerElement *b, const std::vector<Arg> &a) { return ber_printf(b, "{}{v}", a[0].v); }},
        {"nesting deeper than the one-pass form takes", "{{{{{{{{{{{{{{{{{{i}}}}}}}}}}}}}}}}}}",
         {{300}},
         [](BerElement *b, const std::vector<Arg> &a) {
             return ber_printf(b, "{{{{{{{{{{{{{{{{{{i}}}}}}}}}}}}}}}}}}", a[0].i);
         }},
        {"more sequences than the one-pass form takes", "{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}",
         {},
         [](BerElement *b, const std::vector<Arg> &) {
             return ber_printf(b, "{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}");
         }},
        {"a tag at the end carries into the next call", "{i}t",
         {{7}, {0x85}},
         [](BerElement *b, const std::vector<Arg> &a) { return ber_printf(b, "{i}t", a[0].i, a[1].i); }},
        {"sequences left open for later calls", "t{s{[s{s",
         {{0x64}, {0, dn.c_str()}, {0, "cn"}, {0, mid.c_str()}},
         [](BerElement *b, const std::vector<Arg> &a) { return ber_printf(b, "t{s{[s{s", a[0].i, a[1].s, a[2].s, a[3].s); },
         "}]}}"},
        {"closing what an earlier call opened, then opening more", "i}{s{i",
         {{1}, {0, mid.c_str()}, {2}},
         [](BerElement *b, const std::vector<Arg> &a) { return ber_printf(b, "i}{s{i", a[0].i, a[1].s, a[2].i); },
         "}}"},
    };
    for (const auto &c : cases) {
        for (int options : {0, LBER_USE_DER}) {
            // Alone, and inside a sequence an earlier call left open.
            for (bool inside : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + (options ? ", DER" : "") + (inside ? ", inside" : ""));
                BerPtr whole(ber_alloc_t(options)), split(ber_alloc_t(options));
                ASSERT_TRUE(whole && split);
                if (inside) {
                    ASSERT_EQ(ber_printf(whole.get(), "{"), 0);
                    ASSERT_EQ(ber_printf(split.get(), "{"), 0);
                }
                EXPECT_EQ(c.whole(whole.get(), c.args), letter_by_letter(split.get(), c.fmt, c.args));
                // What a trailing tag left pending shows on the next string.
                EXPECT_EQ(ber_printf(whole.get(), "s", "z"), ber_printf(split.get(), "s", "z"));
                if (*c.closers) {
                    EXPECT_EQ(ber_printf(whole.get(), c.closers), ber_printf(split.get(), c.closers));
                }
                if (inside) {
                    EXPECT_EQ(ber_printf(whole.get(), "}"), ber_printf(split.get(), "}"));
                }
                EXPECT_EQ(written(whole.get()), written(split.get()));
            }
        }
    }
}

// A letter that fails stops the call at that letter, with what came before
// it written, as when each letter is its own call.
TEST(ClassicModel, AFailingLetterInAWholeFormat) {
    for (int options : {0, LBER_USE_DER}) {
        BerPtr whole(ber_alloc_t(options)), split(ber_alloc_t(options));
        EXPECT_EQ(ber_printf(whole.get(), "{is}", 1, static_cast<const char *>(nullptr)), -1);
        EXPECT_EQ(letter_by_letter(split.get(), "{is", {{1}, {0, nullptr}}), -1);
        EXPECT_EQ(ber_printf(whole.get(), "o", "abc", -1), -1);
        EXPECT_EQ(ber_printf(whole.get(), "}"), ber_printf(split.get(), "}"));
        EXPECT_EQ(written(whole.get()), written(split.get()));
        EXPECT_EQ(written(whole.get()), options ? norm("30 03 02 01 01") : norm("30 84 00 00 00 03 02 01 01"));
    }
}

} // namespace
