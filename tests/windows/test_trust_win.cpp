// The Windows trust rule for files the library takes code or configuration
// from (transport/ldap_load_win.h), the plug-in code's reader built on it,
// and the plug-in names and paths in Windows form.
//
// Under Wine only allow entries for Everyone survive on a file (they become
// the Unix "other" bits); the other groups are checked on access lists made
// in memory, the same ones a real file would carry.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "plugin/plugin.h"
#include "transport/ldap_load.h"
#include "transport/ldap_load_win.h"

namespace {

// Checks which files are accepted as trusted, from single access lists up to loaded libraries.
// AceCase rows pass through one_entry_acl, which builds a list in memory, to ldap_win_acl_refusal,
// where a non-null answer is the reason for refusing. TrustFiles makes real files in a temporary
// directory and runs the reader, the trusted open and the library loader over them, both as made
// and after open_to_everyone has changed their access list. The last test needs no files: it
// checks plug-in names, joined paths and the process's privileges.
struct AceCase {
    const char *what;
    WELL_KNOWN_SID_TYPE who;
    DWORD rights;
    ACCESS_MODE mode;
    DWORD inheritance;
    bool refused;
};

// An access list holding one entry, from SetEntriesInAcl; LocalFree it.
PACL one_entry_acl(const AceCase &c) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD n = sizeof sid;
    // n goes in as the size of the buffer and comes out as the length of the SID.
    if (!CreateWellKnownSid(c.who, nullptr, sid, &n)) return nullptr;
    EXPLICIT_ACCESSA ea{};
    ea.grfAccessPermissions = c.rights;
    ea.grfAccessMode = c.mode;
    ea.grfInheritance = c.inheritance;
    ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    // With TRUSTEE_IS_SID this field carries a SID pointer in spite of its string type, hence the
    // cast. SetEntriesInAcl copies the SID into the new list, so the local buffer need not outlive
    // this function.
    ea.Trustee.ptstrName = reinterpret_cast<LPSTR>(sid);
    PACL acl = nullptr;
    // No old list is passed in, so there is nothing to merge with and the result holds this entry
    // alone.
    if (SetEntriesInAclA(1, &ea, nullptr, &acl) != ERROR_SUCCESS) return nullptr;
    return acl;
}

TEST(TrustWin, AccessListsThatLetEveryLocalUserWriteAreRefused) {
    // WRITE_DAC and WRITE_OWNER count as writing because their holder can go on to grant itself
    // the rest. The GENERIC_ rights are bits of their own, so looking for FILE_WRITE_DATA alone
    // would miss them. An INHERIT_ONLY_ACE entry does not apply to the object that carries it, and
    // a deny entry gives nobody a right.
    const AceCase cases[] = {
        {"Everyone may read", WinWorldSid, FILE_GENERIC_READ | FILE_EXECUTE, GRANT_ACCESS, NO_INHERITANCE, false},
        {"Everyone may write", WinWorldSid, FILE_GENERIC_WRITE, GRANT_ACCESS, NO_INHERITANCE, true},
        {"Everyone may append", WinWorldSid, FILE_APPEND_DATA, GRANT_ACCESS, NO_INHERITANCE, true},
        {"Users may write data", WinBuiltinUsersSid, FILE_WRITE_DATA, GRANT_ACCESS, NO_INHERITANCE, true},
        {"Users may change the list", WinBuiltinUsersSid, WRITE_DAC, GRANT_ACCESS, NO_INHERITANCE, true},
        {"Users may take ownership", WinBuiltinUsersSid, WRITE_OWNER, GRANT_ACCESS, NO_INHERITANCE, true},
        {"Authenticated Users have everything", WinAuthenticatedUserSid, GENERIC_ALL, GRANT_ACCESS, NO_INHERITANCE,
         true},
        {"Authenticated Users generic write", WinAuthenticatedUserSid, GENERIC_WRITE, GRANT_ACCESS, NO_INHERITANCE,
         true},
        {"Administrators may write", WinBuiltinAdministratorsSid, FILE_GENERIC_WRITE, GRANT_ACCESS, NO_INHERITANCE,
         false},
        {"SYSTEM may write", WinLocalSystemSid, GENERIC_ALL, GRANT_ACCESS, NO_INHERITANCE, false},
        {"Everyone write for files made later only", WinWorldSid, FILE_GENERIC_WRITE, GRANT_ACCESS,
         INHERIT_ONLY_ACE | OBJECT_INHERIT_ACE, false},
        {"Everyone denied writing", WinWorldSid, FILE_GENERIC_WRITE, DENY_ACCESS, NO_INHERITANCE, false},
    };
    for (const AceCase &c : cases) {
        PACL acl = one_entry_acl(c);
        // A null list is itself refused, so without this stop a list that could not be built would
        // pass for a correct refusal.
        ASSERT_NE(acl, nullptr) << c.what;
        const char *why = ldap_win_acl_refusal(acl);
        EXPECT_EQ(why != nullptr, c.refused) << c.what << ": " << (why ? why : "trusted");
        LocalFree(acl);
    }
    // No list grants everything; an empty one grants nothing.
    EXPECT_NE(ldap_win_acl_refusal(nullptr), nullptr);
    // Room for the header and no entries. InitializeAcl needs DWORD alignment, which a plain BYTE
    // array does not promise.
    alignas(DWORD) BYTE empty[sizeof(ACL)];
    ASSERT_TRUE(InitializeAcl(reinterpret_cast<PACL>(empty), sizeof empty, ACL_REVISION));
    EXPECT_EQ(ldap_win_acl_refusal(reinterpret_cast<PACL>(empty)), nullptr);
}

// Gives each test a directory named after the process id, so test programs running side by side do
// not meet. RemoveDirectory works only on an empty directory, so a file put there by other means
// than make must be added to made_ by hand.
class TrustFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char tmp[MAX_PATH];
        ASSERT_GT(GetTempPathA(sizeof tmp, tmp), 0u);
        // GetTempPath ends its result with a backslash, so none is added here.
        dir_ = std::string(tmp) + "velorn-trust-" + std::to_string(GetCurrentProcessId());
        // Tests in one process share this name, so a directory left by an earlier one is used
        // again.
        ASSERT_TRUE(CreateDirectoryA(dir_.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    }
    void TearDown() override {
        for (const std::string &f : made_) DeleteFileA(f.c_str());
        RemoveDirectoryA(dir_.c_str());
    }
    // Replaces a file of the same name. The handle is closed before returning, because a file
    // still open for writing would be refused by the code under test.
    std::string make(const char *name, const std::string &text) {
        std::string path = dir_ + "\\" + name;
        HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << path;
        DWORD w = 0;
        if (!text.empty()) WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &w, nullptr);
        CloseHandle(h);
        made_.push_back(path);
        return path;
    }
    // Gives Everyone the right to write path (its only entry).
    void open_to_everyone(const std::string &path) {
        // Reading is granted too, so that a later refusal comes from the write right and not from
        // a file that cannot be opened. one_entry_acl does not look at the first and last fields.
        AceCase c{"", WinWorldSid, FILE_GENERIC_WRITE | FILE_GENERIC_READ, GRANT_ACCESS, NO_INHERITANCE, true};
        PACL acl = one_entry_acl(c);
        ASSERT_NE(acl, nullptr);
        // The PROTECTED_ flag keeps out entries inherited from the directory, which would
        // otherwise stand beside the new one.
        DWORD rc = SetNamedSecurityInfoA(const_cast<char *>(path.c_str()), SE_FILE_OBJECT,
                                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, acl, nullptr);
        // Freed ahead of the assert, which leaves the function when it fails.
        LocalFree(acl);
        ASSERT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
    }
    // Copies by length, so zero bytes in the file survive, and leaves out as it was on failure.
    // text starts as null, which free accepts if the call sets nothing.
    int read(const std::string &path, size_t max, std::string *out) {
        char *text = nullptr;
        size_t len = 0;
        int rc = ldap_read_trusted_file(path.c_str(), max, &text, &len);
        if (rc == 0) out->assign(text, len);
        free(text);
        return rc;
    }
    std::string dir_;
    std::vector<std::string> made_;
};

TEST_F(TrustFiles, ReadsAPlainFileWholeAndRefusesEverythingElse) {
    // One line ends in CR LF and the other in LF alone, so the comparison fails if the reader
    // translates line ends.
    const std::string body = "plugin sasl CRAM-MD5 libcram init_fn opt1 opt2\r\n# comment\n";
    std::string plain = make("plain.rezi", body);
    std::string got;
    ASSERT_EQ(read(plain, 1024, &got), 0);
    EXPECT_EQ(got, body);
    EXPECT_EQ(read(plain, body.size() - 1, &got), LDAP_PLUGIN_CONF_NOT_OPENED) << "larger than allowed";
    EXPECT_EQ(read(plain, body.size(), &got), 0) << "exactly as large as allowed";

    std::string open = make("open.rezi", body);
    open_to_everyone(open);
    EXPECT_EQ(read(open, 1024, &got), LDAP_PLUGIN_CONF_NOT_OPENED) << "writable by Everyone";

    EXPECT_EQ(read(dir_, 1024, &got), LDAP_PLUGIN_CONF_NOT_OPENED) << "a directory";
    // NUL can be opened like a file, so a successful open alone would not be enough to accept a
    // path.
    EXPECT_EQ(read("NUL", 1024, &got), LDAP_PLUGIN_CONF_NOT_OPENED) << "a device";
    EXPECT_EQ(read(dir_ + "\\absent.rezi", 1024, &got), LDAP_PLUGIN_CONF_NOT_OPENED);
    EXPECT_TRUE(ldap_file_exists(plain.c_str()));
    EXPECT_FALSE(ldap_file_exists((dir_ + "\\absent.rezi").c_str()));
}

TEST_F(TrustFiles, NobodyWritesAFileWhileItIsTrusted) {
    std::string path = make("held.rezi", "x\n");
    char why[128];
    HANDLE h = ldap_win_open_trusted(path.c_str(), why, sizeof why, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << why;
    // This open offers every share mode, so the sharing violation can only come from what h
    // declines to share.
    HANDLE w = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(w, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (w != INVALID_HANDLE_VALUE) CloseHandle(w);
    // A rename needs delete access, which h must not share; otherwise another file could take over
    // the path after the check.
    EXPECT_FALSE(MoveFileA(path.c_str(), (path + ".moved").c_str()));
    CloseHandle(h);

    // And a file someone holds open for writing is not taken.
    w = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                    nullptr);
    ASSERT_NE(w, INVALID_HANDLE_VALUE);
    std::string got;
    // w shares both reading and writing, so the refusal comes from the reader's side, which does
    // not put up with a writer.
    EXPECT_EQ(read(path, 1024, &got), LDAP_PLUGIN_CONF_NOT_OPENED);
    CloseHandle(w);
    // Nothing but the closed handle has changed, so the refusal above was due to the writer.
    EXPECT_EQ(read(path, 1024, &got), 0);
}

TEST_F(TrustFiles, LoaderTakesTrustedAbsolutePathsOnly) {
    // The trace library is loaded beside every test: a DLL known to exist.
    HMODULE dbg = GetModuleHandleA("libvelornldapdbg.dll");
    ASSERT_NE(dbg, nullptr);
    char path[MAX_PATH];
    ASSERT_GT(GetModuleFileNameA(dbg, path, sizeof path), 0u);
    void *lib = nullptr;
    ASSERT_EQ(ldapLoadLib(path, &lib), 0) << path;
    EXPECT_NE(ldapGetSymAddress(lib, "read_ldap_debug"), nullptr);
    EXPECT_EQ(ldapGetSymAddress(lib, "no_such_symbol"), nullptr);
    ldapFreeLib(lib);

    // The copy loads as made and is refused once Everyone may write it. Its bytes stay the same,
    // so the access list makes the difference.
    std::string copy = dir_ + "\\copy.dll";
    ASSERT_TRUE(CopyFileA(path, copy.c_str(), FALSE));
    made_.push_back(copy);
    ASSERT_EQ(ldapLoadLib(copy.c_str(), &lib), 0);
    // Unloaded at once, since Windows will not delete a DLL that is still mapped and TearDown has
    // to remove this one.
    ldapFreeLib(lib);
    open_to_everyone(copy);
    EXPECT_EQ(ldapLoadLib(copy.c_str(), &lib), -1);
    // lib still held the handle freed above, so null here shows that the failing call cleared it.
    EXPECT_EQ(lib, nullptr);

    EXPECT_EQ(ldapLoadLib("sub\\copy.dll", &lib), -1) << "relative path with a separator";
    EXPECT_EQ(ldapLoadLib(dir_.c_str(), &lib), -1) << "a directory";
    EXPECT_TRUE(ldap_load_path_absolute("C:\\x.dll"));
    EXPECT_TRUE(ldap_load_path_absolute("\\\\server\\share\\x.dll"));
    EXPECT_FALSE(ldap_load_path_absolute("x.dll"));
    // A leading backslash without a drive is resolved against the current drive, so the path is
    // not absolute.
    EXPECT_FALSE(ldap_load_path_absolute("\\x.dll"));
}

TEST(PluginNamesWin, DllNamesBackslashPathsAndNoRaisedPrivileges) {
    // Only the text from the last dot of the file name is replaced: libcram.so.2 loses .2 and
    // becomes libcram.so.dll. The dot in plug.ins belongs to a directory and must stay, which
    // requires the backslash to count as a separator.
    struct {
        const char *name, *want;
    } cases[] = {
        {"libgssplugin", "libgssplugin.dll"},
        {"libcram.so", "libcram.dll"},
        {"C:\\plug.ins\\libcram", "C:\\plug.ins\\libcram.dll"},
        {"C:\\plug.ins\\libcram.so.2", "C:\\plug.ins\\libcram.so.dll"},
    };
    for (const auto &c : cases) {
        char *got = ldap_path_replace_ext(c.name, '.', LDAP_PLUGIN_LIB_EXT);
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, c.want) << c.name;
        free(got);
    }
    char *j = ldap_path_join("C:\\ldap", "derevaruri.rezi");
    ASSERT_NE(j, nullptr);
    EXPECT_STREQ(j, "C:\\ldap\\derevaruri.rezi");
    free(j);
    EXPECT_EQ(ldap_os_secure_process(), 0);
}

} // namespace
