// The run-time loader: which files it will open as code, and what a missing
// library or symbol gives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "transport/ldap_load.h"

namespace {

struct ScratchDir {
    std::string path;
    ScratchDir() {
        char tmpl[] = "/tmp/velorn-load-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~ScratchDir() {
        std::string cmd = "rm -rf '" + path + "'";
        (void)!system(cmd.c_str());
    }
    std::string file(const char *name, mode_t mode) const {
        std::string p = path + "/" + name;
        int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        close(fd);
        chmod(p.c_str(), mode);
        return p;
    }
};

TEST(Loader, TrustedPaths) {
    ScratchDir d;
    struct Case {
        std::string path;
        bool trusted;
        const char *why;
    } cases[] = {
        {d.file("ok.so", 0644), true, ""},
        {d.file("gw.so", 0664), false, "writable by group or others"},
        {d.file("ow.so", 0646), false, "writable by group or others"},
        {d.path, false, "not a regular file"},
        {"relative/lib.so", false, "not an absolute path"},
        {"lib.so", false, "not an absolute path"},
        {d.path + "/missing.so", false, "No such file or directory"},
    };
    for (const Case &c : cases) {
        char why[128] = "";
        EXPECT_EQ(ldap_load_path_trusted(c.path.c_str(), why, sizeof why), c.trusted) << c.path;
        EXPECT_STREQ(why, c.why) << c.path;
    }
    EXPECT_FALSE(ldap_load_path_trusted(nullptr, nullptr, 0));
}

TEST(Loader, RefusedAndMissingLibrariesGiveNoHandle) {
    ScratchDir d;
    const std::string gw = d.file("gw.so", 0666);
    const std::string notelf = d.file("junk.so", 0644);
    const char *names[] = {gw.c_str(), notelf.c_str(), "relative/libc.so.6", "libvelorn-no-such-library.so", "",
                           nullptr};
    for (const char *name : names) {
        void *h = reinterpret_cast<void *>(1);
        EXPECT_EQ(ldapLoadLib(name, &h), -1) << (name ? name : "(null)");
        EXPECT_EQ(h, nullptr);
    }
    EXPECT_EQ(ldapLoadLib("libc.so.6", nullptr), -1);
}

TEST(Loader, BareNameLoadsAndResolves) {
    // A system library by its bare name, in each system's form.
#ifdef _WIN32
    const char *system_lib = "msvcrt.dll";
#else
    const char *system_lib = "libm.so.6";
#endif
    void *h = nullptr;
    ASSERT_EQ(ldapLoadLib(system_lib, &h), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(ldapGetSymAddress(h, "cos"), nullptr);
    EXPECT_EQ(ldapGetSymAddress(h, "velorn_no_such_symbol"), nullptr);
    EXPECT_EQ(ldapGetSymAddress(nullptr, "cos"), nullptr);
    ldapFreeLib(h);
    ldapFreeLib(nullptr);
}

}  // namespace
