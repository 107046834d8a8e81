// test_gssapi_slapd.cpp - Kerberos tickets through ldap_krb_init_tkt and
// GSSAPI binds with them, against a private MIT KDC and slapd: a password
// and a key-table principal, a wrong password, an unknown principal, a
// handle without a ticket of its own, a stopped KDC (81), and the
// KRB5CCNAME cache never created; then threads with their own handles and
// mixed principals. The plug-in comes from a configuration file.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ldap.h"
#include "support/slapd/slapd_fixture.h"

namespace fs = std::filesystem;
using namespace velorn_test;

namespace {

// Filled once during suite setup. Readers use operator[], so a missing key gives an empty string
// instead of an error. stop_kdc also writes here, which makes it shared state between the tests.
std::map<std::string, std::string> g_kdc;   // facts of kdc.env
SlapdInstance g_srv;
std::string g_error;
// Becomes true as the last step of suite setup. SetUp turns a false value into a failure that
// prints g_error, and teardown uses it to decide whether slapd has to be stopped.
bool g_ready = false;
fs::path g_dir;

// Splits at the first '=', so a value may itself contain '='. Lines without one are passed over, a
// repeated key keeps its last value, and a file that cannot be opened gives an empty map.
std::map<std::string, std::string> read_facts(const fs::path &file) {
    std::map<std::string, std::string> out;
    std::ifstream f(file);
    for (std::string line; std::getline(f, line);) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string v = line.substr(eq + 1);
        // Values in single quotes lose their first and last character: '/tmp/x' with its quotes is
        // 8 characters, and substr(1, 6) leaves /tmp/x. The closing quote is taken for granted
        // once the opening one is seen.
        if (v.size() >= 2 && v.front() == '\'') v = v.substr(1, v.size() - 2);
        out[line.substr(0, eq)] = v;
    }
    return out;
}

// Nothing is trimmed, so a newline at the end of a password file would become part of the
// password. An unreadable file gives an empty string.
std::string slurp(const std::string &path) {
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Stops at the first tool that is not executable and names it in *why. It runs twice: suite setup
// returns silently on false, and SetUp then skips the test with the reason.
bool kdc_tools(std::string *why) {
    for (const char *t : {"/usr/sbin/krb5kdc", "/usr/sbin/kdb5_util", "/usr/sbin/kadmin.local"})
        if (access(t, X_OK) != 0) {
            *why = std::string(t) + " missing (Debian: krb5-kdc krb5-admin-server)";
            return false;
        }
    return slapd_installed(why);
}

class Gssapi : public ::testing::Test {
protected:
    // The order matters: the KDC's facts supply the values for the environment, and the
    // environment is complete before slapd starts and before a test touches Kerberos. An early
    // return leaves g_ready false.
    static void SetUpTestSuite() {
        std::string why;
        if (!kdc_tools(&why)) return;
        // mkdtemp writes the final name over the X's, so the template has to be a writable array.
        char tmpl[] = "/tmp/velorn-gssapi-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        g_dir = tmpl;
        std::string out;
        if (run_command({std::string(VELORN_TEST_SOURCE_DIR) + "/support/kdc/launch_kdc.sh", (g_dir / "kdc").string()},
                        &out) != 0) {
            g_error = "launch_kdc.sh failed:\n" + out;
            return;
        }
        g_kdc = read_facts(g_dir / "kdc" / "kdc.env");
        // Only the private KDC's configuration; replay caches and the
        // default cache inside the test's directory.
        setenv("KRB5_CONFIG", g_kdc["VELORN_KDC_KRB5_CONFIG"].c_str(), 1);
        setenv("KRB5_KDC_PROFILE", g_kdc["VELORN_KDC_PROFILE"].c_str(), 1);
        setenv("KRB5_KTNAME", g_kdc["VELORN_KDC_SERVER_KEYTAB"].c_str(), 1);
        setenv("KRB5_CLIENT_KTNAME", g_kdc["VELORN_KDC_CLIENT_KEYTAB"].c_str(), 1);
        setenv("KRB5RCACHEDIR", g_kdc["VELORN_KDC_DIR"].c_str(), 1);
        // Points the default cache at a file that should stay absent. If a ticket were stored
        // there instead of in the handle's own cache, the exists() checks in the tests would
        // notice.
        setenv("KRB5CCNAME", ("FILE:" + (g_dir / "never.ccache").string()).c_str(), 1);
        fs::create_directories(g_dir / "conf");
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before VELORNLDAP_CONF makes it visible to the library.
        std::ofstream(g_dir / "conf" / "derevaruri.rezi")
            << "plugin sasl GSSAPI " << VELORN_SASL_PLUGIN << " ldap_plugin_init\n";
        setenv("VELORNLDAP_CONF", (g_dir / "conf").c_str(), 1);
        SlapdOptions o;
        o.sasl = true;
        if (!start_slapd(o, &g_srv, &g_error)) return;
        g_ready = true;
    }
    static void TearDownTestSuite() {
        std::string ignored;
        if (g_ready) stop_slapd(g_srv, &ignored);
        // Runs even when slapd did not start, because the KDC may already be up by then. It comes
        // before remove_all because the KDC's files live under g_dir.
        stop_kdc();
        if (!g_dir.empty()) fs::remove_all(g_dir);
    }
    // May be called again after the KDC is gone: a missing or "0" pid becomes 0 through atol and
    // is not signalled. The test for pid > 0 matters because kill with 0 would hit the whole
    // process group of the test.
    static void stop_kdc() {
        long pid = std::atol(g_kdc["VELORN_KDC_PID"].c_str());
        if (pid > 0 && kill(static_cast<pid_t>(pid), SIGTERM) == 0) {
            // Signal 0 delivers nothing and just asks whether the process exists. 100 rounds of 20
            // ms give the KDC about two seconds to go.
            for (int i = 0; i < 100 && kill(static_cast<pid_t>(pid), 0) == 0; ++i) usleep(20000);
        }
        // Forgetting the pid keeps the call in teardown from signalling an unrelated process that
        // has since got the same number.
        g_kdc["VELORN_KDC_PID"] = "0";
    }
    void SetUp() override {
        std::string why;
        // Absent tools skip the test, while a setup that failed with the tools present is an
        // error.
        if (!kdc_tools(&why)) GTEST_SKIP() << why;
        ASSERT_TRUE(g_ready) << g_error;
    }
    static std::string password() { return slurp(g_kdc["VELORN_KDC_USER_PW_FILE"]); }
};

// Returns the description value when the session may read it, otherwise "rc=" and the search
// result. "rc=0" therefore means that the search worked but the attribute was withheld, which is
// how the tests recognise a session that is not sasl1.
std::string owner_only(LDAP *ld) {
    char attr[] = "description";
    char *attrs[] = {attr, nullptr};
    LDAPMessage *res = nullptr;
    int rc = ldap_search_ext_s(ld, g_srv.sasl_dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, nullptr,
                               nullptr, nullptr, 0, &res);
    std::string out = "rc=" + std::to_string(rc);
    if (LDAPMessage *e = res ? ldap_first_entry(ld, res) : nullptr) {
        char **v = ldap_get_values(ld, e, attr);
        if (v && v[0]) out = v[0];
        ldap_value_free(v);
    }
    ldap_msgfree(res);
    return out;
}

// Passes neither a name nor credentials, so the identity comes from the Kerberos ticket alone.
int gssapi_bind(LDAP *ld) { return ldap_sasl_bind_s(ld, nullptr, "GSSAPI", nullptr, nullptr, nullptr, nullptr); }

TEST_F(Gssapi, TicketsAndBinds) {
    // Has to outlive cases, which keeps a pointer into it.
    std::string pw = password();
    struct Case {
        const char *what;
        std::string principal;
        const char *secret;   // NULL: the client key table
        int want_tkt;
        int want_bind;        // -1: not tried
        // What owner_only must return after the bind; null where no ticket is expected, since it
        // is not compared then.
        const char *sees;
    } cases[] = {
        {"password principal", "sasl1", pw.c_str(), LDAP_SUCCESS, LDAP_SUCCESS, "seen by sasl1 only"},
        {"key-table principal", "keyuser", nullptr, LDAP_SUCCESS, LDAP_SUCCESS, "rc=0"},
        {"wrong password", "sasl1", "not-the-password", LDAP_INVALID_CREDENTIALS, -1, nullptr},
        {"unknown principal", "nobody-here", "x", LDAP_INVALID_CREDENTIALS, -1, nullptr},
        {"principal not in the key table", "sasl1", nullptr, LDAP_INVALID_CREDENTIALS, -1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LDAP *ld = ldap_init(g_srv.host.c_str(), g_srv.port);
        ASSERT_NE(ld, nullptr);
        void *ctx = nullptr, *cc = nullptr;
        EXPECT_EQ(ldap_krb_init_tkt(ld, const_cast<char *>(c.principal.c_str()), const_cast<char *>(c.secret), &ctx,
                                    &cc),
                  c.want_tkt);
        if (c.want_tkt == LDAP_SUCCESS) {
            ASSERT_NE(ctx, nullptr);
            ASSERT_NE(cc, nullptr);
            EXPECT_EQ(gssapi_bind(ld), c.want_bind);
            EXPECT_EQ(owner_only(ld), c.sees);
            // The cache goes first because its call still takes the context, and both go before
            // ldap_unbind because they take the handle.
            EXPECT_EQ(ldap_krb_cc_destroy(ld, ctx, cc), LDAP_SUCCESS);
            EXPECT_EQ(ldap_krb_ctx_destroy(ld, ctx), LDAP_SUCCESS);
        } else {
            EXPECT_EQ(ctx, nullptr);
            EXPECT_EQ(cc, nullptr);
            char *text = nullptr;
            ldap_get_lderrno(ld, nullptr, &text);
            EXPECT_NE(text, nullptr);   // the Kerberos library's reason
            ldap_memfree(text);
        }
        ldap_unbind(ld);
    }
    EXPECT_FALSE(fs::exists(g_dir / "never.ccache"));
    // A handle without a ticket of its own has only KRB5CCNAME's, which is
    // not there. (Without a client key table: MIT Kerberos would get a
    // ticket from it into KRB5CCNAME's cache by itself.)
    std::string client_kt = getenv("KRB5_CLIENT_KTNAME");
    unsetenv("KRB5_CLIENT_KTNAME");
    LDAP *ld = ldap_init(g_srv.host.c_str(), g_srv.port);
    EXPECT_NE(gssapi_bind(ld), LDAP_SUCCESS);
    // The failed bind must leave the handle usable but without sasl1's rights.
    EXPECT_EQ(owner_only(ld), "rc=0");
    ldap_unbind(ld);
    // The environment belongs to the whole process, and the odd threads of the next test need the
    // client key table.
    setenv("KRB5_CLIENT_KTNAME", client_kt.c_str(), 1);
    EXPECT_FALSE(fs::exists(g_dir / "never.ccache"));
}

TEST_F(Gssapi, ThreadsWithOwnHandlesAndMixedPrincipals) {
    std::string pw = password();
    constexpr int kThreads = 16;
    // The threads just count successes and the totals are compared after the joins, so a thread
    // that gives up early shows as a total below 16.
    std::atomic<int> tickets{0}, binds{0}, identities{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while threads run; the rest is
        // captured by reference and lives until the joins.
        threads.emplace_back([&, t] {
            // Even threads use sasl1 with the password, odd ones keyuser from the key table, eight
            // of each. For keyuser the description is hidden, so the comparison false == false
            // still counts as a correct identity.
            bool keytab = t % 2;
            LDAP *ld = ldap_init(g_srv.host.c_str(), g_srv.port);
            if (!ld) return;
            void *ctx = nullptr, *cc = nullptr;
            char principal[] = "sasl1", keyuser[] = "keyuser";
            if (ldap_krb_init_tkt(ld, keytab ? keyuser : principal, keytab ? nullptr : const_cast<char *>(pw.c_str()),
                                  &ctx, &cc) == LDAP_SUCCESS) {
                ++tickets;
                if (gssapi_bind(ld) == LDAP_SUCCESS) ++binds;
                // Each handle is its own principal, not another thread's.
                if ((owner_only(ld) == "seen by sasl1 only") == !keytab) ++identities;
                ldap_krb_cc_destroy(ld, ctx, cc);
                ldap_krb_ctx_destroy(ld, ctx);
            }
            ldap_unbind(ld);
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(tickets.load(), kThreads);
    EXPECT_EQ(binds.load(), kThreads);
    EXPECT_EQ(identities.load(), kThreads);
    EXPECT_FALSE(fs::exists(g_dir / "never.ccache"));
}

// Last: stops the KDC.
TEST_F(Gssapi, StoppedKdcIsServerDown) {
    // slapd keeps running, so the 81 expected below can only speak of the KDC.
    stop_kdc();
    LDAP *ld = ldap_init(g_srv.host.c_str(), g_srv.port);
    void *ctx = nullptr, *cc = nullptr;
    char principal[] = "sasl1";
    std::string pw = password();
    EXPECT_EQ(ldap_krb_init_tkt(ld, principal, const_cast<char *>(pw.c_str()), &ctx, &cc), LDAP_SERVER_DOWN);
    EXPECT_EQ(ctx, nullptr);
    ldap_unbind(ld);
}

} // namespace
