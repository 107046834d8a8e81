// cred_record_test.cpp - the SASL plug-in's credentials record: what a
// record gives, and the records refused (cut short, padded, repeated or
// unknown items, bad flags, over-long values).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ldap.h"
#include "plugins/sasl/cred_record.h"

namespace {

// Builds a well-formed record. sizeof on the magic counts its terminating NUL, so the magic
// becomes a closed first item; push_back adds the NUL that += leaves out of each later item.
// record({}) is thus the magic and one NUL.
std::string record(const std::vector<std::string> &items) {
    std::string r(LDAP_PLUGIN_CRED_MAGIC, sizeof(LDAP_PLUGIN_CRED_MAGIC));
    for (const std::string &i : items) {
        r += i;
        r.push_back('\0');
    }
    return r;
}

// Keeps an absent item (null pointer) apart from an empty one, which "password=" gives.
std::string s(const char *p) { return p ? p : "(absent)"; }

TEST(CredRecord, ItemsAreRead) {
    velorn_sasl_cred c;
    // Values may hold blanks and further '=' signs: the name ends at the first '=', as
    // "authzid=dn:cn=x,o=t" shows.
    std::string r = record({"authcid=u1", "authzid=dn:cn=x,o=t", "password=p w=", "realm=TEST", "secprops=minssf=0",
                            "nocanon=1"});
    ASSERT_EQ(velorn_sasl_cred_parse(r.data(), r.size(), &c), 0);
    EXPECT_EQ(s(c.authcid), "u1");
    EXPECT_EQ(s(c.authzid), "dn:cn=x,o=t");
    EXPECT_EQ(s(c.password), "p w=");
    EXPECT_EQ(c.password_len, 4u);
    EXPECT_EQ(s(c.realm), "TEST");
    EXPECT_EQ(s(c.secprops), "minssf=0");
    EXPECT_EQ(c.nocanon, 1);
    // c is reused without clearing, so authcid and nocanon from the first record must be reset by
    // the parse itself.
    r = record({"password="});
    ASSERT_EQ(velorn_sasl_cred_parse(r.data(), r.size(), &c), 0);
    EXPECT_EQ(s(c.password), "");
    EXPECT_EQ(s(c.authcid), "(absent)");
    EXPECT_EQ(c.nocanon, 0);
    r = record({});
    EXPECT_EQ(velorn_sasl_cred_parse(r.data(), r.size(), &c), 0);
}

TEST(CredRecord, MalformedRecordsAreRefused) {
    // Ends in the NUL of "password=pw"; dropping the last octet leaves that item unterminated.
    const std::string good = record({"authcid=u1", "password=pw"});
    struct Case {
        const char *what;
        std::string octets;
    } cases[] = {
        {"no first item", "authcid=u1"},
        {"first item without its NUL", std::string(LDAP_PLUGIN_CRED_MAGIC)},
        {"other first item", record({}).replace(0, 1, "V")},
        {"cut in the last item", good.substr(0, good.size() - 1)},
        {"an empty item", record({"authcid=u1", ""})},
        {"an item without '='", record({"authcid"})},
        {"an item without a name", record({"=x"})},
        {"an unknown name", record({"user=u1"})},
        {"a name in other letter case", record({"Password=pw"})},
        {"an item twice", record({"password=a", "password=b"})},
        {"nocanon other than 0 or 1", record({"nocanon=yes"})},
        {"an over-long value", record({"password=" + std::string(VELORN_SASL_CRED_VALUE_MAX + 1, 'x')})},
    };
    for (const Case &c : cases) {
        velorn_sasl_cred out;
        // A leftover pointer shows that a refusal clears the output, so a caller reading it
        // afterwards finds null instead of an old value.
        out.authcid = "stale";
        EXPECT_EQ(velorn_sasl_cred_parse(c.octets.data(), c.octets.size(), &out), -1) << c.what;
        EXPECT_EQ(out.authcid, nullptr) << c.what;
    }
    // The limit includes its own value: VELORN_SASL_CRED_VALUE_MAX octets pass here, one more was
    // refused in the table.
    std::string longest = record({"password=" + std::string(VELORN_SASL_CRED_VALUE_MAX, 'x')});
    velorn_sasl_cred out;
    EXPECT_EQ(velorn_sasl_cred_parse(longest.data(), longest.size(), &out), 0);
    EXPECT_EQ(velorn_sasl_cred_parse(nullptr, 0, &out), -1);
    EXPECT_EQ(velorn_sasl_cred_parse(good.data(), good.size(), nullptr), -1);
}

} // namespace
