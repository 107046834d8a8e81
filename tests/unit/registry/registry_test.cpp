// The settings store that stands in for the registry, and the library's
// home directory: parsing, result codes, rewriting, and the fallbacks.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/alloc.h"
#include "ldap.h"
#include "registry/registry.h"

namespace {

// Checks the settings store in three steps: parsing text held in memory, reading and rewriting a
// file, and finding the home directory from the environment, the store or the built-in prefix.
// Lookups are folded into Parsed, a return code plus the value as text, so that a missing value
// shows as "(null)" and stays distinct from an empty one. The file tests steer the library through
// environment variables and a private directory, which the fixture sets up afresh for each test.
struct Parsed {
    int rc;
    std::string value;
};

Parsed parse(const std::string &text, const char *key, const char *name) {
    // Starts as a non-null junk pointer, so the parser has to overwrite it even when it fails. If
    // it did not, the code below would read and free address 1.
    char *v = reinterpret_cast<char *>(1);
    int rc = ldap_reg_parse_value(text.data(), text.size(), key, name, &v);
    Parsed p{rc, v ? v : "(null)"};
    free(v);
    return p;
}

TEST(RegistryParse, ValuesAndCodes) {
    // The same key appears twice in different case, each time with a value for Twice. The lookup
    // below expects "second", so keys compare without case and the later value wins.
    const std::string store =
        "# settings\n"
        "; another comment\n"
        "\n"
        "[SOFTWARE\\Velorn\\DUZAVUZ\\6.3]\n"
        "  LDAPHome =  /opt/velorn  \r\n"
        "Quoted = \"  padded \"\n"
        "Empty =\n"
        "Twice = first\n"
        "[SOFTWARE\\Velorn\\LDAP]\n"
        "orvalis_domain = example.com\n"
        "[software\\velorn\\duzavuz\\6.3]\n"
        "Twice = second\n";
    // A key that exists but lacks the name gives LDAP_REG_ENTRY_NOT_FOUND, while an absent key
    // gives LDAP_REG_FILE_NOT_FOUND. The last case asks for a mere prefix of existing keys, which
    // does not count as a key.
    struct Case {
        const char *key, *name;
        int rc;
        const char *value;
    } cases[] = {
        {"SOFTWARE\\Velorn\\DUZAVUZ\\6.3", "LDAPHome", 0, "/opt/velorn"},
        {"software\\VELORN\\duzavuz\\6.3", "ldaphome", 0, "/opt/velorn"},
        {"SOFTWARE\\Velorn\\DUZAVUZ\\6.3", "Quoted", 0, "  padded "},
        {"SOFTWARE\\Velorn\\DUZAVUZ\\6.3", "Empty", 0, ""},
        {"SOFTWARE\\Velorn\\DUZAVUZ\\6.3", "Twice", 0, "second"},
        {"SOFTWARE\\Velorn\\LDAP", "orvalis_domain", 0, "example.com"},
        {"SOFTWARE\\Velorn\\LDAP", "LDAPHome", LDAP_REG_ENTRY_NOT_FOUND, "(null)"},
        {"SOFTWARE\\Velorn\\HMX8\\CurrentVersion", "LibPath", LDAP_REG_FILE_NOT_FOUND, "(null)"},
        {"SOFTWARE\\Velorn", "LDAPHome", LDAP_REG_FILE_NOT_FOUND, "(null)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.name);
        Parsed p = parse(store, c.key, c.name);
        EXPECT_EQ(p.rc, c.rc);
        EXPECT_EQ(p.value, c.value);
    }
}

TEST(RegistryParse, MalformedStoresCannotBeOpened) {
    const char *key = "K";
    // Several of these hold a usable A = 1, so a parser that skipped bad lines would wrongly
    // succeed. The last store is given its length, 11, because a plain C string would end at the
    // NUL after 9 characters.
    for (std::string bad : {std::string("Name = value\n[K]\nA = 1\n"),  // value before any key
                            std::string("[K\nA = 1\n"),                // unclosed key
                            std::string("[]\n"),                       // empty key
                            std::string("[K]\njust words\n"),          // no '='
                            std::string("[K]\n = 1\n"),                // no name
                            std::string("[K]\nA = 1\0\n", 11)}) {      // NUL byte
        SCOPED_TRACE(testing::PrintToString(bad));
        EXPECT_EQ(parse(bad, key, "A").rc, LDAP_REG_CANNOT_OPEN);
    }
    // An empty store is well formed and simply has no keys, so the key is missing rather than the
    // store unreadable.
    EXPECT_EQ(parse("", key, "A").rc, LDAP_REG_FILE_NOT_FOUND);
    EXPECT_EQ(parse("[K]\nA=1", key, "A").value, "1");  // no final newline
    char *v;
    EXPECT_EQ(ldap_reg_parse_value("x", 1, nullptr, "A", &v), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_reg_parse_value(nullptr, 3, "K", "A", &v), LDAP_PARAM_ERROR);
}

class RegistryFile : public ::testing::Test {
protected:
    std::string dir, path;
    void SetUp() override {
        char tmpl[] = "/tmp/velorn-registry-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/registry.conf";
        // Only the path is set here; the file does not exist until a test writes it or the library
        // creates it.
        setenv(VELORN_REGISTRY_ENV, path.c_str(), 1);
        unsetenv(VELORN_HOME_ENV);
    }
    void TearDown() override {
        // Disarms an allocation failure that a test may have left pending, so that it cannot hit
        // the next test.
        ldap_int_alloc_fail_after(0);
        unsetenv(VELORN_REGISTRY_ENV);
        unlink(path.c_str());
        rmdir((dir + "/sub").c_str());
        rmdir(dir.c_str());
    }
    void write(const std::string &text) {
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before the next library call reads it.
        std::ofstream(path, std::ios::binary) << text;
    }
    std::string read() {
        std::ifstream f(path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    static Parsed get(const char *key, const char *name) {
        char *v = nullptr;
        int rc = ldap_reg_get_value(key, name, &v);
        Parsed p{rc, v ? v : "(null)"};
        // The caller owns the returned string; it is copied into Parsed first, and free accepts
        // the null of a failed lookup.
        free(v);
        return p;
    }
    static std::string home(int *rc) {
        char *h = nullptr;
        *rc = regGetLdapHome(&h);
        std::string s = h ? h : "(null)";
        free(h);
        return s;
    }
};

TEST_F(RegistryFile, StoreCodes) {
    EXPECT_EQ(get("K", "A").rc, LDAP_REG_FILE_NOT_FOUND);  // no file yet
    write("[K]\nA = 1\n");
    EXPECT_EQ(get("K", "A").value, "1");
    EXPECT_EQ(get("K", "B").rc, LDAP_REG_ENTRY_NOT_FOUND);
    EXPECT_EQ(get("L", "A").rc, LDAP_REG_FILE_NOT_FOUND);
    // With no path configured the lookup answers as it does for a file that does not exist.
    unsetenv(VELORN_REGISTRY_ENV);
    EXPECT_EQ(get("K", "A").rc, LDAP_REG_FILE_NOT_FOUND);
    // Something that is there but is no store.
    setenv(VELORN_REGISTRY_ENV, dir.c_str(), 1);
    EXPECT_EQ(get("K", "A").rc, LDAP_REG_CANNOT_OPEN);
    setenv(VELORN_REGISTRY_ENV, path.c_str(), 1);
    // The good path is restored first, so the code below can come only from the failed allocation
    // and not from the directory.
    ldap_int_alloc_fail_after(1);
    EXPECT_EQ(get("K", "A").rc, LDAP_NO_MEMORY);
}

TEST_F(RegistryFile, SetAndDeleteRewriteTheStore) {
    ASSERT_EQ(ldap_reg_set_value("K", "A", "1"), 0);  // creates the store
    EXPECT_EQ(read(), "[K]\nA = 1\n");
    write("# keep me\n[K]\nA = 1\nB = 2\n[L]\nC = 3\n");
    ASSERT_EQ(ldap_reg_set_value("K", "A", " spaced "), 0);
    ASSERT_EQ(ldap_reg_set_value("K", "D", "4"), 0);
    ASSERT_EQ(ldap_reg_set_value("M", "E", "5"), 0);
    // A is replaced in place and gains quotes, without which its outer blanks would be trimmed on
    // reading. D goes to the end of [K], ahead of [L], and the new key M to the end of the file;
    // the comment line survives.
    EXPECT_EQ(read(), "# keep me\n[K]\nA = \" spaced \"\nB = 2\nD = 4\n[L]\nC = 3\n[M]\nE = 5\n");
    EXPECT_EQ(get("K", "A").value, " spaced ");
    ASSERT_EQ(ldap_reg_delete_value("K", "B"), 0);
    EXPECT_EQ(get("K", "B").rc, LDAP_REG_ENTRY_NOT_FOUND);
    // K still exists but no longer has B, while N is no key at all, hence the two different codes.
    EXPECT_EQ(ldap_reg_delete_value("K", "B"), LDAP_REG_ENTRY_NOT_FOUND);
    EXPECT_EQ(ldap_reg_delete_value("N", "B"), LDAP_REG_FILE_NOT_FOUND);
    EXPECT_EQ(get("L", "C").value, "3");
    // Names and values that would change the store's structure.
    EXPECT_EQ(ldap_reg_set_value("K", "A=B", "1"), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_reg_set_value("K", "A", "1\n[X]"), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_reg_set_value("K]", "A", "1"), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_reg_set_value("K", "#A", "1"), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_reg_set_value("K", "A", nullptr), LDAP_PARAM_ERROR);
    // A malformed store is not overwritten.
    write("garbage\n");
    EXPECT_EQ(ldap_reg_set_value("K", "A", "1"), LDAP_REG_CANNOT_OPEN);
    EXPECT_EQ(read(), "garbage\n");
}

// The cases climb the order of precedence, from prefix to store to environment, each adding a
// source that must win over the one before.
TEST_F(RegistryFile, HomeDirectoryFallbacks) {
    int rc;
    // Nothing configured: the installation prefix.
    unsetenv(VELORN_REGISTRY_ENV);
    EXPECT_EQ(home(&rc), VELORN_INSTALL_PREFIX);
    EXPECT_EQ(rc, 0);
    // A store without the value: still the prefix.
    setenv(VELORN_REGISTRY_ENV, path.c_str(), 1);
    write("[" VELORN_REG_HOME_KEY "]\nOther = x\n");
    EXPECT_EQ(home(&rc), VELORN_INSTALL_PREFIX);
    // The store's value.
    write("[" VELORN_REG_HOME_KEY "]\n" VELORN_REG_HOME_VALUE " = /srv/ldap\n");
    EXPECT_EQ(home(&rc), "/srv/ldap");
    EXPECT_EQ(rc, 0);
    // The environment wins over the store.
    setenv(VELORN_HOME_ENV, "/from/env", 1);
    EXPECT_EQ(home(&rc), "/from/env");
    // The environment would win again, and the broken store would never be looked at.
    unsetenv(VELORN_HOME_ENV);
    // A broken store is reported, not papered over.
    write("broken\n");
    EXPECT_EQ(home(&rc), "(null)");
    EXPECT_EQ(rc, LDAP_REG_CANNOT_OPEN);
    // Even the plain prefix needs an allocation; when that fails the caller gets no string and the
    // memory code.
    ldap_int_alloc_fail_after(1);
    unsetenv(VELORN_REGISTRY_ENV);
    EXPECT_EQ(home(&rc), "(null)");
    EXPECT_EQ(rc, LDAP_NO_MEMORY);
}

} // namespace
