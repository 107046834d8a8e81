// test_regex.cpp - re_comp and re_exec: matching tables with the extent of
// the match and of groups, every compile error, the process-wide state
// after errors and NULL patterns, the size limit, hostile patterns, and a
// comparison with the C library's basic regular expressions on random
// patterns.
#include <gtest/gtest.h>

#include <regex.h>
#include <stdlib.h>

#include <chrono>
#include <random>
#include <string>

#include "common/alloc.h"
#include "ldap.h"
#include "libldap_r/regex.h"

namespace {

std::string span(int group) {
    size_t b, e;
    if (!re_match_span(group, &b, &e)) return "none";
    return std::to_string(b) + ".." + std::to_string(e);
}

struct MatchCase {
    const char *pattern;
    const char *subject;
    int expected;
    const char *whole;    // extent of the match, when it matters
    const char *group1;
};

const MatchCase kMatches[] = {
    {"a+b", "xaab", 1, "1..4", nullptr},
    {"a+b", "xb", 0, nullptr, nullptr},
    {"^ab$", "ab", 1, "0..2", nullptr},
    {"^ab$", "xab", 0, nullptr, nullptr},
    {"^ab$", "abx", 0, nullptr, nullptr},
    {"\\(ab\\)\\1", "abab", 1, "0..4", "0..2"},
    {"\\(ab\\)\\1", "abba", 0, nullptr, nullptr},
    {"\\<word\\>", "a word here", 1, "2..6", nullptr},
    {"\\<word\\>", "swordfish", 0, nullptr, nullptr},
    {"\\<word\\>", "word", 1, "0..4", nullptr},
    {"\\<word\\>", "words", 0, nullptr, nullptr},
    {"[^a]", "a", 0, nullptr, nullptr},
    {"[^a]", "", 0, nullptr, nullptr},
    {"[^a]", "ab", 1, "1..2", nullptr},
    {".", "", 0, nullptr, nullptr},
    // closures: greedy, giving back, leftmost
    {"a*", "", 1, "0..0", nullptr},
    {"a*", "bbb", 1, "0..0", nullptr},
    {".*b", "abcb", 1, "0..4", nullptr},
    {"a*ab", "aaab", 1, "0..4", nullptr},
    {"b+", "abbbcbb", 1, "1..4", nullptr},
    {"a**", "aaa", 1, "0..3", nullptr},
    {"a*+", "aa", 1, "0..2", nullptr},
    {"^a*$", "aaa", 1, "0..3", nullptr},
    {"^a*$", "aab", 0, nullptr, nullptr},
    {"a.*z", "abcz", 1, "0..4", nullptr},
    {"a.*z", "abc", 0, nullptr, nullptr},
    {"[ab]*c", "abbac", 1, "0..5", nullptr},
    // the end of the subject is a position too
    {"x*$", "abc", 1, "3..3", nullptr},
    {"$", "abc", 1, "3..3", nullptr},
    {"^", "abc", 1, "0..0", nullptr},
    // a group capture changes when the closure before it gives back
    {"\\(a*\\)b\\1", "aaba", 1, "1..4", "1..2"},
    {"\\(a*\\)b\\1", "aabaa", 1, "0..5", "0..2"},
    {"\\(a\\)\\(b\\)\\2\\1", "xabba", 1, "1..5", "1..2"},
    {"\\(a\\(b\\)\\)\\2", "abb", 1, "0..3", "0..2"},
    // classes: literal "]" and "-", ranges, reversed range
    {"[]a]", "]", 1, nullptr, nullptr},
    {"[^]a]", "]", 0, nullptr, nullptr},
    {"[^]a]", "b", 1, nullptr, nullptr},
    {"[-a]", "-", 1, nullptr, nullptr},
    {"[a-]", "-", 1, nullptr, nullptr},
    {"[a-c]", "b", 1, nullptr, nullptr},
    {"[a-c]", "d", 0, nullptr, nullptr},
    {"[c-a]", "c", 1, nullptr, nullptr},
    {"[c-a]", "b", 0, nullptr, nullptr},
    {"[a-c-e]", "d", 1, nullptr, nullptr},
    {"[\\]", "\\", 1, nullptr, nullptr},
    // the class set has 128 places: 0xE1 shares one with "a"
    {"[a]", "\xe1", 1, nullptr, nullptr},
    // word characters by their low seven bits: 0xE1 reads as "a"
    {"\\<x", "\xe1x", 0, nullptr, nullptr},
    {"\\<x", "-x", 1, "1..2", nullptr},
    // ordinary where not special
    {"a^b", "a^b", 1, nullptr, nullptr},
    {"a$b", "a$b", 1, nullptr, nullptr},
    {"\\.", "a", 0, nullptr, nullptr},
    {"\\.", ".", 1, nullptr, nullptr},
    {"\\*", "*", 1, nullptr, nullptr},
    {"a\\", "a\\", 1, nullptr, nullptr},
    {"\\n", "n", 1, nullptr, nullptr},
    // positions before the first occurrence of a leading character
    {"ab", "aaab", 1, "2..4", nullptr},
};

TEST(RegexMatch, Table) {
    for (const auto &c : kMatches) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.subject);
        ASSERT_EQ(re_comp(c.pattern), nullptr);
        EXPECT_EQ(re_exec(c.subject), c.expected);
        if (c.whole) {
            EXPECT_EQ(span(0), c.whole);
        }
        if (c.group1) {
            EXPECT_EQ(span(1), c.group1);
        }
    }
}

struct ErrorCase {
    const char *pattern;
    const char *message;
};

const ErrorCase kErrors[] = {
    {"*a", "Empty closure"},
    {"+a", "Empty closure"},
    {"^*", "Illegal closure"},
    {"^+", "Illegal closure"},
    {"\\(*a\\)", "Illegal closure"},
    {"\\(a\\)*", "Illegal closure"},
    {"\\<*", "Illegal closure"},
    {"a\\>*", "Illegal closure"},
    {"\\(a\\)\\1*", "Illegal closure"},
    {"[abc", "Missing ]"},
    {"[]", "Missing ]"},
    {"[^", "Missing ]"},
    {"a[b-", "Missing ]"},
    {"\\(a", "Unmatched \\("},
    {"\\(a\\(b\\)", "Unmatched \\("},
    {"a\\)", "Unmatched \\)"},
    {"\\(\\)", "Null pattern inside \\(\\)"},
    {"\\<\\>", "Null pattern inside \\<\\>"},
    {"\\(a\\1\\)", "Cyclical reference"},
    {"\\(a\\(b\\1\\)\\)", "Cyclical reference"},
    {"\\1", "Undetermined reference"},
    {"\\(a\\)\\2", "Undetermined reference"},
    {"\\(a\\)\\(b\\)\\(c\\)\\(d\\)\\(e\\)\\(f\\)\\(g\\)\\(h\\)\\(i\\)\\(j\\)", "Too many \\(\\) pairs"},
};

TEST(RegexCompile, ErrorsEmptyThePattern) {
    for (const auto &c : kErrors) {
        SCOPED_TRACE(c.pattern);
        ASSERT_EQ(re_comp("a"), nullptr);
        const char *got = re_comp(c.pattern);
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, c.message);
        // nothing usable is left behind
        EXPECT_EQ(re_exec("a"), 0);
        EXPECT_STREQ(re_comp(nullptr), "No previous regular expression");
        EXPECT_STREQ(re_comp(""), "No previous regular expression");
    }
    // nine groups are fine
    EXPECT_EQ(re_comp("\\(a\\)\\(b\\)\\(c\\)\\(d\\)\\(e\\)\\(f\\)\\(g\\)\\(h\\)\\(i\\)\\9"), nullptr);
    EXPECT_EQ(re_exec("abcdefghii"), 1);
    EXPECT_EQ(span(9), "8..9");
}

TEST(RegexCompile, NullPatternKeepsThePrevious) {
    ASSERT_EQ(re_comp("b+c"), nullptr);
    EXPECT_EQ(re_comp(nullptr), nullptr);
    EXPECT_EQ(re_comp(""), nullptr);
    EXPECT_EQ(re_exec("abbc"), 1);
    EXPECT_EQ(re_exec("ac"), 0);
    EXPECT_EQ(re_exec(nullptr), 0);
}

TEST(RegexCompile, CompiledSizeLimit) {
    // 511 characters of two bytes and one "." fill the 1024 bytes with the
    // final 0; one more byte is refused.
    std::string fits(511, 'a');
    fits += '.';
    EXPECT_EQ(re_comp(fits.c_str()), nullptr);
    EXPECT_EQ(re_exec((std::string(511, 'a') + "z").c_str()), 1);
    const char *refused = re_comp((fits + ".").c_str());
    ASSERT_NE(refused, nullptr);
    EXPECT_STREQ(refused, "Regular expression too long");
    EXPECT_EQ(re_exec((std::string(511, 'a') + "zz").c_str()), 0);

    // the copy made by "+" counts too: 60 classes of 17 bytes fit, "+" on
    // the last needs 19 more
    std::string classes;
    for (int i = 0; i < 60; ++i) classes += "[ab]";
    EXPECT_EQ(re_comp(classes.c_str()), nullptr);
    EXPECT_STREQ(re_comp((classes + "+").c_str()), "Regular expression too long");
    // and a pattern of any length is refused, not overrun
    EXPECT_STREQ(re_comp(std::string(100000, '[').c_str()), "Missing ]");
    EXPECT_STREQ(re_comp(std::string(100000, 'x').c_str()), "Regular expression too long");
}

double seconds_for(const char *pattern, const std::string &subject, int expected) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(re_comp(pattern), nullptr);
    EXPECT_EQ(re_exec(subject.c_str()), expected) << pattern;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Patterns that take exponential or high-polynomial time under plain
// backtracking finish quickly, and with the right answer.
TEST(RegexMatch, HostilePatternsStayFast) {
    std::string as(20000, 'a');
    EXPECT_LT(seconds_for("a*a*a*a*a*a*a*a*a*a*a*a*b", as, 0), 5.0);
    EXPECT_LT(seconds_for(".*.*.*.*.*.*.*.*x", std::string(20000, 'y'), 0), 5.0);
    EXPECT_LT(seconds_for("[ab]*a*[ab]*b*[ab]*c", std::string(20000, 'b'), 0), 5.0);
    EXPECT_LT(seconds_for("a*a*a*a*a*a*a*a*a*a*a*a*$", as, 1), 5.0);
    // with a back-reference fixed early, what the closures learn still holds
    EXPECT_LT(seconds_for("^\\(a\\)a*a*a*a*a*b\\1", as, 0), 5.0);
    EXPECT_LT(seconds_for("\\(a\\)a*a*a*a*a*b\\1", std::string(3000, 'a'), 0), 5.0);
}

TEST(RegexMatch, WorksWithoutMemoryForMemo) {
    ASSERT_EQ(re_comp("\\(a*\\)b*a*c\\1"), nullptr);
    for (long nth = 1; nth <= 3; ++nth) {
        ldap_int_alloc_fail_after(nth);
        EXPECT_EQ(re_exec("xaabbaacaa"), 1);
        EXPECT_EQ(re_exec("xaabbaacb"), 1);   // group 1 empty at the end
        EXPECT_EQ(re_exec("aabbaad"), 0);
        ldap_int_alloc_fail_after(0);
    }
    EXPECT_EQ(re_exec("xaabbaacaa"), 1);
    EXPECT_EQ(span(0), "1..10");
}

// The same pattern read as a basic regular expression by the C library must
// agree on whether it matches, for patterns without "+" and
// back-references, where the two syntaxes and their answers coincide.
TEST(RegexMatch, AgreesWithTheCLibraryOnRandomPatterns) {
    std::mt19937 rng(12345);
    const char *items[] = {"a", "b", ".", "[ab]", "[^b]", "[a-b]", "\\<", "\\>"};
    const bool closable[] = {true, true, true, true, true, true, false, false};
    int compared = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string pat;
        if (rng() % 4 == 0) pat += '^';
        int nitems = 1 + static_cast<int>(rng() % 6);
        bool group_open = false;
        int groups = 0;
        for (int i = 0; i < nitems; ++i) {
            if (!group_open && groups < 3 && rng() % 6 == 0) {
                pat += "\\(";
                group_open = true;
                ++groups;
            }
            int k = static_cast<int>(rng() % 8);
            pat += items[k];
            if (closable[k] && rng() % 2) pat += '*';
            if (group_open && rng() % 3 == 0) {
                pat += "\\)";
                group_open = false;
            }
        }
        if (group_open) pat += "\\)";
        if (rng() % 4 == 0) pat += '$';
        if (re_comp(pat.c_str()) != nullptr) continue;   // e.g. "\<\>"
        regex_t re;
        if (regcomp(&re, pat.c_str(), REG_NOSUB) != 0) continue;
        for (int t = 0; t < 8; ++t) {
            std::string subj;
            int len = static_cast<int>(rng() % 9);
            for (int i = 0; i < len; ++i) subj += "abc "[rng() % 4];
            int want = regexec(&re, subj.c_str(), 0, nullptr, 0) == 0 ? 1 : 0;
            ASSERT_EQ(re_comp(pat.c_str()), nullptr);
            EXPECT_EQ(re_exec(subj.c_str()), want) << "pattern " << pat << " subject '" << subj << "'";
            ++compared;
        }
        regfree(&re);
    }
    EXPECT_GT(compared, 20000);
}

// What the matcher remembers between attempts must not change any answer:
// with its memory refused it falls back to plain backtracking, and both must
// agree on the result and on every extent, back-references included.
TEST(RegexMatch, RememberingFailuresChangesNothing) {
    std::mt19937 rng(777);
    const char *items[] = {"a", "b", ".", "[ab]", "a+", "b*", ".*", "[^a]*", "\\<", "\\>"};
    int compared = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string pat;
        int nitems = 1 + static_cast<int>(rng() % 7);
        int open = 0, closed = 0;
        for (int i = 0; i < nitems; ++i) {
            unsigned r = rng() % 10;
            if (r == 0 && open + closed < 9) {
                pat += "\\(";
                ++open;
            } else if (r == 1 && open > 0) {
                pat += "\\)";
                --open;
                ++closed;
            } else if (r == 2 && closed > 0) {
                pat += "\\" + std::to_string(1 + rng() % closed);
            }
            pat += items[rng() % 10];
        }
        while (open-- > 0) pat += "\\)";
        if (re_comp(pat.c_str()) != nullptr) continue;   // e.g. a reference to a group still open
        for (int t = 0; t < 6; ++t) {
            std::string subj;
            int len = static_cast<int>(rng() % 12);
            for (int i = 0; i < len; ++i) subj += "ab a"[rng() % 4];
            int fast = re_exec(subj.c_str());
            std::string fast_spans;
            for (int g = 0; g < 10; ++g) fast_spans += span(g) + " ";
            ldap_int_alloc_fail_after(1);
            int plain = re_exec(subj.c_str());
            ldap_int_alloc_fail_after(0);
            std::string plain_spans;
            for (int g = 0; g < 10; ++g) plain_spans += span(g) + " ";
            EXPECT_EQ(fast, plain) << "pattern " << pat << " subject '" << subj << "'";
            EXPECT_EQ(fast_spans, plain_spans) << "pattern " << pat << " subject '" << subj << "'";
            ++compared;
        }
    }
    EXPECT_GT(compared, 10000);
}

} // namespace
