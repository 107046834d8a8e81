// The trace library: settings from the environment, whole lines from many
// threads, area filtering, dumps and the environment helpers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "debug/ldapdbg.h"

namespace {

// The process id in the name keeps test programs that run at the same time out of each other's
// file. The string is made on the first call, which comes from the constructor of env_setup before
// main, so it is ready without depending on the order of global objects.
std::string trace_path() {
    static std::string p = "/tmp/velorn_trace_test_" + std::to_string(getpid()) + ".log";
    return p;
}

// The settings are read once, on first use: set them before any test runs.
struct EnvSetup {
    EnvSetup() {
        // A file left by an earlier process with the same id would bring its own lines and mode,
        // and the first test checks the mode.
        unlink(trace_path().c_str());
        // The first test reads this mask back and also prints in LDAP_DBG_CALLS, so the mask has
        // to let that area through.
        setenv("VELORNLDAP_DEBUG", "0x0003", 1);
        setenv("VELORNLDAP_DEBUG_FILE", trace_path().c_str(), 1);
        InitDebug();   // as ldap_init does
    }
    ~EnvSetup() { unlink(trace_path().c_str()); }
} env_setup;

// "2026-12-18T12:00:00.123456Z [1234] " followed by the text; returns the
// text, or "<bad prefix>".
std::string body(const std::string &line) {
    // A d in the shape stands for one digit, and every other character must match itself.
    const char *shape = "dddd-dd-ddTdd:dd:dd.ddddddZ [";
    size_t i = 0;
    for (; shape[i]; ++i) {
        // The length is tested before line[i] is read, so a line cut inside the prefix is reported
        // as bad.
        if (i >= line.size()) return "<bad prefix>";
        if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i])
            return "<bad prefix>";
    }
    // The number in brackets has no fixed width, so its digits are counted; at least one is
    // required before the closing bracket and blank.
    size_t digits = 0;
    while (i < line.size() && isdigit(static_cast<unsigned char>(line[i]))) ++i, ++digits;
    if (digits == 0 || line.compare(i, 2, "] ") != 0) return "<bad prefix>";
    return line.substr(i + 2);
}

std::vector<std::string> read_lines() {
    // The file is opened afresh on each call, so a test sees a line only if the library has
    // already handed it to the system when PrintDebug returns.
    std::ifstream in(trace_path());
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

TEST(Trace, SettingsComeFromTheEnvironment) {
    InitDebug();
    // The value expected is the one from the environment, so this test has to run before those
    // that call write_ldap_debug.
    EXPECT_EQ(read_ldap_debug(), 0x0003);
    PrintDebug(LDAP_DBG_CALLS, "first line %d\n", 1);
    auto lines = read_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(body(lines.back()), "first line 1");
    struct stat st;
    ASSERT_EQ(stat(trace_path().c_str(), &st), 0);
#ifndef _WIN32
    // Windows keeps no group and other bits: a private file is a matter of
    // its access list there, which st_mode does not show.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST(Trace, AreasFollowTheMask) {
    write_ldap_debug(LDAP_DEBUG_CALLS);
    size_t before = read_lines().size();
    PrintDebug(LDAP_DBG_BER, "ber line\n");
    PrintDebug(LDAP_DBG_XLATE, "xlate line\n");
    PrintDebug(LDAP_DBG_CALLS, "calls line\n");
    auto lines = read_lines();
    // Three calls add exactly one line; the count shows that the other two areas wrote nothing,
    // not even a prefix.
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_NE(lines.back().find("calls line"), std::string::npos);
    // The mask is shared by the whole process, so it is opened again for the tests that follow.
    write_ldap_debug(0xffff);
}

TEST(Trace, DisabledTraceDoesNotEvaluateArguments) {
    write_ldap_debug(0);
    int evaluated = 0;
    // The increment is a side effect that reveals evaluation: the macro has to test the mask
    // before it touches its arguments. The second call, with the mask open, shows that the counter
    // does work.
    LDAP_TRACE(LDAP_DBG_CALLS, "x %d\n", ++evaluated);
    EXPECT_EQ(evaluated, 0);
    write_ldap_debug(0xffff);
    LDAP_TRACE(LDAP_DBG_CALLS, "x %d\n", ++evaluated);
    EXPECT_EQ(evaluated, 1);
}

TEST(Trace, LinesOfManyThreadsStayWhole) {
    write_ldap_debug(0xffff);
    size_t before = read_lines().size();
    constexpr int kThreads = 8, kLines = 400;
    std::string filler(300, 'x');   // long enough that a split write would show
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) PrintDebug(LDAP_DBG_CALLS, "thread %d line %d %s end\n", t, i, filler.c_str());
        });
    for (auto &t : threads) t.join();
    auto lines = read_lines();
    // 8 threads of 400 lines must add exactly 3200; a lost line or a stray line break changes the
    // count.
    ASSERT_EQ(lines.size(), before + kThreads * kLines);
    std::vector<int> seen(kThreads, 0);
    for (size_t i = before; i < lines.size(); ++i) {
        std::string b = body(lines[i]);
        int t = -1, n = -1;
        char tail[400] = {};
        // The width 399 leaves room for the terminator in tail, and the 300 filler characters fit.
        // The scan stops at the blank after them, so the closing word is checked separately.
        ASSERT_EQ(sscanf(b.c_str(), "thread %d line %d %399s", &t, &n, tail), 3) << lines[i];
        ASSERT_EQ(std::string(tail), filler) << lines[i];
        ASSERT_EQ(b.substr(b.size() - 4), " end") << lines[i];
        // The range is asserted before t is used as an index into seen.
        ASSERT_TRUE(t >= 0 && t < kThreads);
        seen[t]++;
    }
    for (int n : seen) EXPECT_EQ(n, kLines);
}

TEST(Trace, VeryLongLineIsKeptWhole) {
    std::string big(5000, 'y');
    // No mask is set here, so the test relies on LDAP_DBG_CALLS still being enabled by the
    // environment or by an earlier test.
    PrintDebug(LDAP_DBG_CALLS, "big %s!\n", big.c_str());
    auto lines = read_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("big " + big + "!"), std::string::npos);
}

TEST(Trace, DumpShowsHexAndText) {
    write_ldap_debug(0xffff);
    size_t before = read_lines().size();
    const unsigned char data[] = {0x30, 0x0c, 0x02, 0x01, 0x01, 'c', 'n', '=', 'x', 0x00, 0xff,
                                  0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
    PrintDebugDump(data, sizeof data, "request");
    auto lines = read_lines();
    // 18 octets at 16 to a row make a heading and two rows, hence three lines.
    ASSERT_EQ(lines.size(), before + 3);
    EXPECT_NE(lines[before].find("request: 18 octets"), std::string::npos);
    EXPECT_EQ(lines[before + 1],
              "  00000000  30 0c 02 01 01 63 6e 3d 78 00 ff 41 42 43 44 45  0....cn=x..ABCDE");
    // The offset is hexadecimal, 10 for 16, and the 14 absent octets are padded so that the text
    // column stays aligned.
    EXPECT_EQ(lines[before + 2],
              "  00000010  46 47                                            FG");
    // Dumps through the macro follow their levelmap entry.
    write_ldap_debug(LDAP_DEBUG_CALLS);
    LDAP_TRACE_DUMP(LDAP_LEVEL_BER, data, sizeof data, "hidden");
    EXPECT_EQ(read_lines().size(), before + 3);
    write_ldap_debug(LDAP_DEBUG_BER);
    LDAP_TRACE_DUMP(LDAP_LEVEL_BER, data, 2, "shown");
    // Two octets need a heading and one row, so the count goes from 3 to 5.
    EXPECT_EQ(read_lines().size(), before + 5);
    write_ldap_debug(0xffff);
}

TEST(Environment, Helpers) {
    unsetenv("VELORN_TEST_VAR");
    EXPECT_EQ(ldap_chkenv("VELORN_TEST_VAR"), 0);
    EXPECT_EQ(ldap_getenv("VELORN_TEST_VAR"), nullptr);
    // With no earlier value the separator is not used: the result is the bare text.
    ASSERT_EQ(ldap_change_env_var(0, "VELORN_TEST_VAR", ';', "/a"), 0);
    EXPECT_NE(ldap_chkenv("VELORN_TEST_VAR"), 0);
    char *v = ldap_getenv("VELORN_TEST_VAR");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "/a");
    // ldap_getenv hands back a copy that the caller frees, unlike getenv below.
    free(v);
    // With 1 as the first argument the new text goes in front: /b, the separator, then the old /a.
    ASSERT_EQ(ldap_change_env_var(1, "VELORN_TEST_VAR", ':', "/b"), 0);
    EXPECT_STREQ(getenv("VELORN_TEST_VAR"), "/b:/a");
    EXPECT_NE(ldap_change_env_var(0, "BAD=NAME", ';', "x"), 0);
    EXPECT_EQ(ldap_getenv(nullptr), nullptr);
    EXPECT_EQ(ldap_chkenv(nullptr), 0);
}

} // namespace
