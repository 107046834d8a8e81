// slapd_fixture.h - a private directory server for integration tests.
//
// The server is started by launch_slapd.sh in this directory (a temporary
// instance directory, a free loopback port, the sample data) and stopped by
// stop_slapd.sh. A test binary normally shares one instance:
//
//   TEST(Search, Something) {
//       VELORN_SHARED_SLAPD_OR_SKIP(srv);     // skips only when slapd is not installed
//       connect to srv->host : srv->port, bind as srv->admin_dn / srv->admin_password ...
//   }
//
// The shared instance is started on first use and stopped when the process
// exits; the launcher's watcher also stops it when the process dies without
// exiting (a crash, a kill by the test driver). When VELORN_SLAPD_ENV names
// the facts file of an instance started outside the test, that instance is
// used and left running.
//
// Tests that need their own server (bulk data, one they stop) use
// start_slapd()/stop_slapd(). The shared instance is guarded by a mutex and
// may be requested from any thread.
#ifndef VELORN_TESTS_SUPPORT_SLAPD_FIXTURE_H
#define VELORN_TESTS_SUPPORT_SLAPD_FIXTURE_H

#include <string>
#include <vector>

namespace velorn_test {

struct SlapdInstance {
    std::string dir;            // instance directory (removed by stop)
    std::string host;           // "127.0.0.1"
    int port = 0;               // plain LDAP
    std::string uri;            // "ldap://127.0.0.1:<port>/"
    std::string base_dn;        // "dc=example,dc=com"
    std::string admin_dn;       // the root DN, not subject to access rules
    std::string admin_password; // per run, read from admin_password_file
    std::string admin_password_file;
    std::string user_dn;        // uid=hashed: an entry with an {SSHA} userPassword
    std::string user_password;
    std::string user_password_file;
    long pid = 0;
    // With SlapdOptions::tls: an ldaps listener and the certificates.
    int ldaps_port = 0;
    std::string ldaps_uri;
    bool ipv6 = false;              // also listening on [::1] (both ports)
    std::string tls_dir;
    std::string ca_pem;             // the CA of the server's certificate
    std::string other_ca_pem;       // an unrelated CA
    std::string client_p12;         // client identity (friendly name client_label) and the CA
    std::string client_p12_password_file;   // its stash file is client.sth beside it
    std::string client_label;
    std::string trust_p12;          // the CA alone, as a PKCS#12 store
    std::string external_dn;        // what EXTERNAL with the client certificate maps to
    std::string pid_file;
    std::string conf;           // slapd.conf, also for slapcat -f
    std::string log;            // slapd's -d output
    int bulk_count = 0;         // entries generated under bulk_base
    std::string bulk_base;
    std::string sasl_user;      // with SlapdOptions::sasl: the SASL user's name,
    std::string sasl_dn;        // its entry,
    std::string sasl_password;  // and its password
};

struct SlapdOptions {
    bool tls = false;                 // certificates, an ldaps port, EXTERNAL mapping
    int bulk_count = 0;               // 0: sample data only
    std::string log_level = "stats";  // slapd -d level; "0" for silence
    bool sasl = false;                // SASL users and mapping (launch_slapd.sh --sasl)
    bool extras = false;              // launch_slapd.sh --extras
};

// The directory holding the launcher scripts and data/.
std::string slapd_support_dir();

// The path of a slapd tool (slapd, slapadd, slapcat, ...) found on PATH or in
// the sbin directories; empty when there is none.
std::string find_slapd_tool(const char *name);

// Whether slapd and its offline tools can be found; why not in *why.
bool slapd_installed(std::string *why);

// The process-wide instance, started on first call. nullptr when it could
// not be started, with the launcher's output in *error.
const SlapdInstance *shared_slapd(std::string *error);

// A separate instance owned by the caller, who stops it with stop_slapd.
bool start_slapd(const SlapdOptions &options, SlapdInstance *out, std::string *error);
bool stop_slapd(const SlapdInstance &instance, std::string *error);

// Two instances that refer to each other (launch_slapd_pair.sh): one holds
// the sample data and referral objects naming two, two the referred
// subtree, a loop back and a default referral to one. Both are the
// caller's, stopped with stop_slapd. options.bulk_count entries go to
// instance 2 (under ou=Bulk, referred from ou=Bulk,ou=bulkref on 1).
bool start_slapd_pair(const SlapdOptions &options, SlapdInstance *one, SlapdInstance *two, std::string *error);

// Reads a facts file written by the launcher.
bool read_slapd_facts(const std::string &env_file, SlapdInstance *out, std::string *error);

// Runs argv[0] (a path) with stdin from /dev/null; stdout and stderr go to
// *output. Returns the exit status, or -1 when it could not run or was
// killed by a signal.
int run_command(const std::vector<std::string> &argv, std::string *output);

} // namespace velorn_test

// Declares `const velorn_test::SlapdInstance *var` for the shared instance.
// Skips the test when slapd is not installed; fails it when slapd is
// installed but does not start. Use in a test body (it may return).
#define VELORN_SHARED_SLAPD_OR_SKIP(var)                                               \
    const ::velorn_test::SlapdInstance *var = nullptr;                                 \
    do {                                                                               \
        std::string velorn_slapd_why_;                                                 \
        if (!::velorn_test::slapd_installed(&velorn_slapd_why_))                       \
            GTEST_SKIP() << "no private directory server: " << velorn_slapd_why_;      \
        var = ::velorn_test::shared_slapd(&velorn_slapd_why_);                         \
        ASSERT_NE(var, nullptr) << "slapd is installed but did not start:\n"           \
                                << velorn_slapd_why_;                                  \
    } while (0)

#endif
