// The run-time loader: which files it will open as code, and what a missing
// library or symbol gives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#ifdef _WIN32
#include <aclapi.h>
#include <windows.h>
#endif

#include "transport/ldap_load.h"

namespace {

struct ScratchDir {
    std::string path;
    ScratchDir() {
        char tmpl[] = "/tmp/velorn-load-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~ScratchDir() {
#ifdef _WIN32
        // No shell to remove it with: the files made here, then the directory.
        for (const std::string &p : made) {
            chmod(p.c_str(), 0600);
            unlink(p.c_str());
        }
        rmdir(path.c_str());
#else
        std::string cmd = "rm -rf '" + path + "'";
        (void)!system(cmd.c_str());
#endif
    }
    std::string file(const char *name, mode_t mode) const {
        std::string p = path + "/" + name;
        int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        close(fd);
        chmod(p.c_str(), mode);
        made.push_back(p);
        return p;
    }
    mutable std::vector<std::string> made;
};

// A row of the trust rule's table: a path, whether the rule trusts it, and
// the reason it gives when it does not.
struct TrustCase {
    std::string path;
    bool trusted;
    const char *why;
};

void expect_trust(const std::vector<TrustCase> &cases) {
    for (const TrustCase &c : cases) {
        char why[128] = "";
        EXPECT_EQ(ldap_load_path_trusted(c.path.c_str(), why, sizeof why), c.trusted) << c.path;
        EXPECT_STREQ(why, c.why) << c.path;
    }
    EXPECT_FALSE(ldap_load_path_trusted(nullptr, nullptr, 0));
}

#ifdef _WIN32
// The Windows rule: a drive path (C:\ or C:/) or a UNC path, naming a
// plain disk file whose access list lets none of Everyone, Users or
// Authenticated Users change it.
struct WinScratch {
    std::string dir;
    std::vector<std::string> files;
    WinScratch() {
        char base[MAX_PATH + 1];
        DWORD n = GetTempPathA(sizeof base, base);
        EXPECT_GT(n, 0u);
        std::string tmpl = std::string(base, n) + "velorn-load-XXXXXX";
        std::vector<char> t(tmpl.begin(), tmpl.end());
        t.push_back('\0');
        const char *made = mkdtemp(t.data());
        EXPECT_NE(made, nullptr);
        if (made) dir = made;
    }
    ~WinScratch() {
        for (const std::string &f : files) DeleteFileA(f.c_str());
        RemoveDirectoryA(dir.c_str());
    }
    // A file whose access list holds exactly the given entries (none
    // inherited from the directory). Under Wine only what the entries give
    // the owner and Everyone stays on a file (as its Unix mode bits); lists
    // naming the other groups are checked in memory by test_trust_win.
    struct Entry {
        WELL_KNOWN_SID_TYPE who;
        DWORD rights;
        ACCESS_MODE mode;
    };
    std::string file(const char *name, const std::vector<Entry> &entries) {
        std::string p = dir + "\\" + name;
        HANDLE h = CreateFileA(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << p;
        CloseHandle(h);
        files.push_back(p);
        std::vector<std::vector<BYTE>> sids;
        std::vector<EXPLICIT_ACCESS_A> ea;
        for (const Entry &e : entries) {
            std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
            DWORD len = static_cast<DWORD>(sid.size());
            EXPECT_TRUE(CreateWellKnownSid(e.who, nullptr, sid.data(), &len));
            sids.push_back(std::move(sid));
        }
        for (size_t i = 0; i < entries.size(); ++i) {
            EXPLICIT_ACCESS_A a{};
            a.grfAccessPermissions = entries[i].rights;
            a.grfAccessMode = entries[i].mode;
            a.grfInheritance = NO_INHERITANCE;
            a.Trustee.TrusteeForm = TRUSTEE_IS_SID;
            a.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
            a.Trustee.ptstrName = reinterpret_cast<LPSTR>(sids[i].data());
            ea.push_back(a);
        }
        PACL acl = nullptr;
        EXPECT_EQ(SetEntriesInAclA(static_cast<ULONG>(ea.size()), ea.data(), nullptr, &acl),
                  static_cast<DWORD>(ERROR_SUCCESS));
        std::vector<char> path(p.begin(), p.end());
        path.push_back('\0');
        EXPECT_EQ(SetNamedSecurityInfoA(path.data(), SE_FILE_OBJECT,
                                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                        nullptr, acl, nullptr),
                  static_cast<DWORD>(ERROR_SUCCESS))
            << p;
        if (acl) LocalFree(acl);
        return p;
    }
};

TEST(Loader, TrustedPaths) {
    WinScratch d;
    ASSERT_FALSE(d.dir.empty());
    ASSERT_EQ(d.dir[1], ':') << d.dir;
    const DWORD kRead = GENERIC_READ | GENERIC_EXECUTE;
    const WinScratch::Entry admins = {WinBuiltinAdministratorsSid, GENERIC_ALL, SET_ACCESS};
    const WinScratch::Entry users_read = {WinBuiltinUsersSid, kRead, SET_ACCESS};
    const std::string ok = d.file("ok.dll", {admins, users_read});
    const char *kWritable = "writable by Everyone, Users or Authenticated Users";
    std::string fwd = ok;
    for (char &ch : fwd)
        if (ch == '\\') ch = '/';
    const std::vector<TrustCase> cases = {
        {ok, true, ""},
        {fwd, true, ""},               // C:/... is a drive path too
        {"\\\\?\\" + ok, true, ""},   // the same file in UNC form
        {d.file("ew.dll", {admins, users_read, {WinWorldSid, FILE_WRITE_DATA, SET_ACCESS}}), false, kWritable},
        {d.file("eg.dll", {admins, users_read, {WinWorldSid, GENERIC_WRITE, SET_ACCESS}}), false, kWritable},
        {d.dir, false, "not a regular file"},
        {"\\\\.\\NUL", false, "not a regular file"},
        {"relative\\lib.dll", false, "not an absolute path"},
        {"relative/lib.dll", false, "not an absolute path"},
        {"lib.dll", false, "not an absolute path"},
        {"C:lib.dll", false, "not an absolute path"},   // relative to drive C:'s current directory
        {"\\lib.dll", false, "not an absolute path"},    // relative to the current drive
        {"/tmp/lib.dll", false, "not an absolute path"},
        {d.dir + "\\missing.dll", false, "No such file or directory"},
        {d.dir + "\\no-dir\\missing.dll", false, "No such file or directory"},
    };
    expect_trust(cases);
}
#else
TEST(Loader, TrustedPaths) {
    ScratchDir d;
    const std::vector<TrustCase> cases = {
        {d.file("ok.so", 0644), true, ""},
        {d.file("gw.so", 0664), false, "writable by group or others"},
        {d.file("ow.so", 0646), false, "writable by group or others"},
        {d.path, false, "not a regular file"},
        {"relative/lib.so", false, "not an absolute path"},
        {"lib.so", false, "not an absolute path"},
        {d.path + "/missing.so", false, "No such file or directory"},
    };
    expect_trust(cases);
}
#endif

TEST(Loader, RefusedAndMissingLibrariesGiveNoHandle) {
    ScratchDir d;
    const std::string gw = d.file("gw.so", 0666);
    // Mode 0644 passes the path check, so this empty file must be turned down by the dynamic
    // loader itself.
    const std::string notelf = d.file("junk.so", 0644);
    const char *names[] = {gw.c_str(), notelf.c_str(), "relative/libc.so.6", "libvelorn-no-such-library.so", "",
                           nullptr};
    for (const char *name : names) {
        // Starts non-null to show that a failed load overwrites the handle.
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
