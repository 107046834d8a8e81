// The settings in the Windows registry (registry_win.cpp) and the TCP/IP
// parameters the locator reads from it, against Wine's registry in the
// test prefix. Each test writes the keys it needs under HKEY_LOCAL_MACHINE
// and removes them (or puts back what was there) when it ends.
#include <gtest/gtest.h>
// Winsock before windows.h (the locator's header brings it in).
#include <winsock2.h>
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ldap.h"
#include "locate/locate.h"
#include "registry/registry.h"

namespace {

// A key of the test's own under HKLM\SOFTWARE, deleted with everything
// below it at the end.
const char kTestKey[] = "SOFTWARE\\Velorn\\RegistryTest";

struct OwnKey {
    OwnKey() { RegDeleteTreeA(HKEY_LOCAL_MACHINE, kTestKey); }
    ~OwnKey() { RegDeleteTreeA(HKEY_LOCAL_MACHINE, kTestKey); }
    LONG set(const char *name, DWORD type, const void *data, DWORD size) const {
        HKEY h;
        LONG err = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kTestKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr);
        if (err != ERROR_SUCCESS) return err;
        err = RegSetValueExA(h, name, 0, type, static_cast<const BYTE *>(data), size);
        RegCloseKey(h);
        return err;
    }
    LONG set_text(const char *name, DWORD type, const std::string &text) const {
        return set(name, type, text.c_str(), static_cast<DWORD>(text.size() + 1));
    }
};

// Reads name from the test key: the code, and the value when there is one.
std::pair<int, std::string> get(const char *key, const char *name) {
    char *v = nullptr;
    int rc = ldap_reg_get_value(key, name, &v);
    std::string s = v ? v : "";
    free(v);
    return {rc, s};
}

TEST(RegistryWindows, ValueKindsAsTheLibraryReadsThem) {
    OwnKey key;
    ASSERT_EQ(key.set_text("Plain", REG_SZ, "C:\\Program Files\\Velorn"), ERROR_SUCCESS);
    ASSERT_EQ(key.set_text("Empty", REG_SZ, ""), ERROR_SUCCESS);
    ASSERT_EQ(key.set_text("Expand", REG_EXPAND_SZ, "%VELORN_REG_TEST_DIR%\\bin"), ERROR_SUCCESS);
    DWORD number = 4000000000u;
    ASSERT_EQ(key.set("Number", REG_DWORD, &number, sizeof number), ERROR_SUCCESS);
    const unsigned char blob[] = {1, 2, 3};
    ASSERT_EQ(key.set("Blob", REG_BINARY, blob, sizeof blob), ERROR_SUCCESS);
    // A string stored without its terminator is still read whole.
    ASSERT_EQ(key.set("Unterminated", REG_SZ, "abc", 3), ERROR_SUCCESS);
    ASSERT_EQ(_putenv_s("VELORN_REG_TEST_DIR", "D:\\velorn"), 0);

    struct {
        const char *name;
        int rc;
        const char *value;
    } cases[] = {
        {"Plain", 0, "C:\\Program Files\\Velorn"},
        {"plain", 0, "C:\\Program Files\\Velorn"},   // names compare without regard to case
        {"Empty", 0, ""},
        {"Expand", 0, "D:\\velorn\\bin"},
        {"Number", 0, "4000000000"},
        {"Unterminated", 0, "abc"},
        {"Blob", LDAP_REG_CANNOT_OPEN, ""},
        {"Missing", LDAP_REG_ENTRY_NOT_FOUND, ""},
    };
    for (const auto &c : cases) {
        auto [rc, value] = get(kTestKey, c.name);
        EXPECT_EQ(rc, c.rc) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
    }
    EXPECT_EQ(get("SOFTWARE\\Velorn\\NoSuchKey", "Plain").first, LDAP_REG_FILE_NOT_FOUND);
    // Key paths too compare without regard to case.
    EXPECT_EQ(get("software\\velorn\\registrytest", "Plain").second, "C:\\Program Files\\Velorn");
    _putenv_s("VELORN_REG_TEST_DIR", "");
}

TEST(RegistryWindows, SetAndDeleteGoToTheRegistry) {
    OwnKey key;
    const std::string sub = std::string(kTestKey) + "\\Made\\Deeper";
    ASSERT_EQ(ldap_reg_set_value(sub.c_str(), "Home", "C:\\velorn"), 0);
    // Seen by the registry itself, as a string value.
    char buf[64] = {};
    DWORD size = sizeof buf, type = 0;
    ASSERT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, sub.c_str(), "Home", RRF_RT_ANY, &type, buf, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_STREQ(buf, "C:\\velorn");
    ASSERT_EQ(ldap_reg_set_value(sub.c_str(), "Home", "E:\\other"), 0);
    EXPECT_EQ(get(sub.c_str(), "Home").second, "E:\\other");

    EXPECT_EQ(ldap_reg_delete_value(sub.c_str(), "Home"), 0);
    EXPECT_EQ(get(sub.c_str(), "Home").first, LDAP_REG_ENTRY_NOT_FOUND);
    EXPECT_EQ(ldap_reg_delete_value(sub.c_str(), "Home"), LDAP_REG_ENTRY_NOT_FOUND);
    EXPECT_EQ(ldap_reg_delete_value("SOFTWARE\\Velorn\\NoSuchKey", "Home"), LDAP_REG_FILE_NOT_FOUND);
    EXPECT_EQ(ldap_reg_set_value(sub.c_str(), nullptr, "x"), LDAP_PARAM_ERROR);
}

// The library's home directory: the environment variable wins over the
// registry value, which wins over the installation prefix.
TEST(RegistryWindows, HomeDirectoryFromTheRegistry) {
    struct Restore {
        std::string env;
        bool had_env;
        char *saved = nullptr;
        int saved_rc;
        Restore() {
            const char *e = std::getenv(VELORN_HOME_ENV);
            had_env = e != nullptr;
            env = e ? e : "";
            saved_rc = ldap_reg_get_value(VELORN_REG_HOME_KEY, VELORN_REG_HOME_VALUE, &saved);
        }
        ~Restore() {
            _putenv_s(VELORN_HOME_ENV, had_env ? env.c_str() : "");
            if (saved_rc == 0) ldap_reg_set_value(VELORN_REG_HOME_KEY, VELORN_REG_HOME_VALUE, saved);
            else ldap_reg_delete_value(VELORN_REG_HOME_KEY, VELORN_REG_HOME_VALUE);
            free(saved);
        }
    } restore;
    _putenv_s(VELORN_HOME_ENV, "");
    ASSERT_EQ(ldap_reg_set_value(VELORN_REG_HOME_KEY, VELORN_REG_HOME_VALUE, "C:\\VelornHome"), 0);
    char *home = nullptr;
    ASSERT_EQ(regGetLdapHome(&home), 0);
    ASSERT_NE(home, nullptr);
    EXPECT_STREQ(home, "C:\\VelornHome");
    free(home);

    _putenv_s(VELORN_HOME_ENV, "D:\\FromEnv");
    home = nullptr;
    ASSERT_EQ(regGetLdapHome(&home), 0);
    ASSERT_NE(home, nullptr);
    EXPECT_STREQ(home, "D:\\FromEnv");
    free(home);

    _putenv_s(VELORN_HOME_ENV, "");
    ASSERT_EQ(ldap_reg_delete_value(VELORN_REG_HOME_KEY, VELORN_REG_HOME_VALUE), 0);
    home = nullptr;
    ASSERT_EQ(regGetLdapHome(&home), 0);
    ASSERT_NE(home, nullptr);
    EXPECT_STREQ(home, VELORN_INSTALL_PREFIX);
    free(home);
}

// The TCP/IP parameters of the locator: the key is the system's, so the
// values there before the test are put back after it.
const char kTcpip[] = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
const char *const kTcpipNames[] = {"SearchList", "Domain", "DhcpDomain", "NameServer", "DhcpNameServer"};

struct TcpipValues {
    std::vector<std::pair<std::string, std::string>> saved;   // name, value of those that were set
    TcpipValues() {
        for (const char *n : kTcpipNames) {
            char *v = nullptr;
            if (ldap_reg_get_value(kTcpip, n, &v) == 0) saved.emplace_back(n, v);
            free(v);
            ldap_reg_delete_value(kTcpip, n);
        }
    }
    ~TcpipValues() {
        for (const char *n : kTcpipNames) ldap_reg_delete_value(kTcpip, n);
        for (const auto &[n, v] : saved) ldap_reg_set_value(kTcpip, n.c_str(), v.c_str());
    }
    void set(const std::vector<std::pair<const char *, const char *>> &values) {
        for (const char *n : kTcpipNames) ldap_reg_delete_value(kTcpip, n);
        for (const auto &[n, v] : values) ASSERT_EQ(ldap_reg_set_value(kTcpip, n, v), 0) << n;
    }
};

std::vector<std::string> strings(char **list) {
    std::vector<std::string> out;
    for (; list && *list; ++list) out.emplace_back(*list);
    return out;
}

TEST(RegistryWindows, LocatorReadsTheTcpipParameters) {
    TcpipValues values;
    using V = std::vector<std::string>;
    struct {
        const char *what;
        std::vector<std::pair<const char *, const char *>> set;
        int rc;
        V domains, servers;
    } cases[] = {
        {"search list over domain; servers split at commas and blanks",
         {{"SearchList", "a.example.test,b.example.test"}, {"Domain", "d.example.test"},
          {"NameServer", "127.0.0.1, 127.0.0.2 127.0.0.3"}},
         0, V{"a.example.test", "b.example.test"}, V{"127.0.0.1", "127.0.0.2", "127.0.0.3"}},
        {"domain when the search list is empty; DHCP servers when none is set",
         {{"SearchList", ""}, {"Domain", "d.example.test"}, {"DhcpNameServer", "127.0.0.9"}},
         0, V{"d.example.test"}, V{"127.0.0.9"}},
        {"the DHCP domain last",
         {{"DhcpDomain", "dhcp.example.test"}, {"NameServer", "127.0.0.1"}},
         0, V{"dhcp.example.test"}, V{"127.0.0.1"}},
        {"at most six domains and three servers",
         {{"SearchList", "d1,d2,d3,d4,d5,d6,d7,d8"}, {"NameServer", "127.0.0.1,127.0.0.2,127.0.0.3,127.0.0.4"}},
         0, V{"d1", "d2", "d3", "d4", "d5", "d6"}, V{"127.0.0.1", "127.0.0.2", "127.0.0.3"}},
        {"no domain", {{"NameServer", "127.0.0.1"}}, LDAP_DNS_RESOLVE_ERROR, V{}, V{}},
        {"no name server", {{"Domain", "d.example.test"}, {"NameServer", " , "}}, LDAP_DNS_RESOLVE_ERROR,
         V{"d.example.test"}, V{}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        values.set(c.set);
        ldapdns_state st;
        ldapdns_state_init(&st);
        EXPECT_EQ(ldapdns_read_system_config(&st), c.rc);
        EXPECT_EQ(strings(st.domains), c.domains);
        EXPECT_EQ(strings(st.nameservers), c.servers);
        ldapdns_state_release(&st);
    }

    // Lists the caller gave are kept; source 1 reads no name servers.
    values.set({{"Domain", "d.example.test"}});
    char given[] = "given.example.test";
    char *given_list[] = {given, nullptr};
    ldapdns_state st;
    ldapdns_state_init(&st);
    st.domains = given_list;
    st.source = 1;
    EXPECT_EQ(ldapdns_read_system_config(&st), 0);
    EXPECT_EQ(strings(st.domains), V{"given.example.test"});
    EXPECT_EQ(st.nameservers, nullptr);
    ldapdns_state_release(&st);
}

} // namespace
