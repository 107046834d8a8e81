// test_cli_secure.cpp - the velorn-ldap tool as a process over TLS (ldaps://,
// -Z and -ZZ, --cacert, LDAPTLS_CACERT, --keydb with a client identity),
// with extended operations (whoami, passwd, exop), SASL plug-in mechanisms
// and Kerberos tickets against a private slapd and KDC, and with LDAP URL
// searches, referrals (a slapd pair) and Ctrl-C.
//
// Every case is a row: the command line, the exit status, and the exact
// output (or a piece of standard error). No password may appear in any
// output or trace. The tests run on the main thread; no locks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ldap.h"
#include "cli_runner.h"
#include "support/scripted_server.h"

namespace fs = std::filesystem;
using namespace velorn_cli_test;
using velorn_test::SlapdInstance;

namespace {

// Gives the text before the first newline, or the whole file when it has none. The password checks
// need the newline gone: a search for the secret with its newline attached could miss the bare
// secret in an output. An empty file gives an empty string, which find() reports at position 0, so
// a check for absence then fails instead of passing by luck.
std::string first_line(const std::string &path) {
    std::string s = slurp(path);
    size_t nl = s.find('\n');
    return nl == std::string::npos ? s : s.substr(0, nl);
}

// Works on its own copy. The cast to unsigned char is needed because tolower() is undefined for
// negative char values, which octets above 0x7f can be.
std::string lowercase(std::string s) {
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Reads name=value lines into a map. Only the first '=' splits, so a value may hold more of them:
// A='b=c' gives A the value b=c. Lines without '=' are skipped, a repeated name keeps its last
// value, and a file that cannot be opened gives an empty map.
std::map<std::string, std::string> read_facts(const std::string &file) {
    std::map<std::string, std::string> out;
    std::ifstream f(file);
    for (std::string line; std::getline(f, line);) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string v = line.substr(eq + 1);
        // The size test keeps size() - 2 from wrapping below zero. Only the opening quote is
        // looked at; the last character is dropped with it, and nothing inside the quotes is
        // unescaped.
        if (v.size() >= 2 && v.front() == '\'') v = v.substr(1, v.size() - 2);
        out[line.substr(0, eq)] = v;
    }
    return out;
}

// All three programs must be executable. The suite set-up uses this to decide whether to launch a
// KDC, and the Kerberos test to decide between skipping and running, so both see the same answer.
bool kdc_tools() {
    for (const char *t : {"/usr/sbin/krb5kdc", "/usr/sbin/kdb5_util", "/usr/sbin/kadmin.local"})
        if (access(t, X_OK) != 0) return false;
    return true;
}

// One private slapd with TLS and SASL users (and, when the KDC tools are
// there, a KDC whose service key the server reads), a settings file that
// names the security kit and a configuration file that names the SASL
// plug-in. Every run of the tool gets env().
class CliSecure : public ::testing::Test {
protected:
    // The order matters: the directory comes first because everything else is written into it, and
    // the Kerberos variables are set before slapd starts, since a process gets its environment at
    // its start. An early return leaves srv_ null, and SetUp() then skips or fails each test.
    static void SetUpTestSuite() {
        std::string why;
        if (!velorn_test::slapd_installed(&why)) return;
        // mkdtemp() writes the final name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/velorn-cli-secure-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir_ = tmpl;
        if (kdc_tools()) {
            std::string out;
            if (velorn_test::run_command(
                    {std::string(VELORN_TEST_SOURCE_DIR) + "/support/kdc/launch_kdc.sh", dir_ + "/kdc"}, &out) == 0) {
                // The facts are read only after the script returned 0. An empty kdc_ therefore
                // stands for "no KDC", and kdc_error_ keeps the script's output for the Kerberos
                // test to show.
                kdc_ = read_facts(dir_ + "/kdc/kdc.env");
                // slapd inherits these: its service key and no system file.
                setenv("KRB5_CONFIG", kdc_["VELORN_KDC_KRB5_CONFIG"].c_str(), 1);
                setenv("KRB5_KDC_PROFILE", kdc_["VELORN_KDC_PROFILE"].c_str(), 1);
                setenv("KRB5_KTNAME", kdc_["VELORN_KDC_SERVER_KEYTAB"].c_str(), 1);
                setenv("KRB5RCACHEDIR", kdc_["VELORN_KDC_DIR"].c_str(), 1);
                // Nothing in the tests creates this cache file. The Kerberos test gives the tool
                // the same name and checks at the end that the file still does not exist.
                setenv("KRB5CCNAME", ("FILE:" + dir_ + "/never.ccache").c_str(), 1);
            } else {
                kdc_error_ = out;
            }
        }
        velorn_test::SlapdOptions o;
        o.tls = true;
        o.sasl = true;
        srv_ = new SlapdInstance;
        // After a failed start srv_ goes back to null, which SetUp() turns into a failure that
        // prints error_. The set-up goes on regardless, so later steps that read srv_ have to test
        // it.
        if (!velorn_test::start_slapd(o, srv_, &error_)) {
            delete srv_;
            srv_ = nullptr;
        }
        // env() passes this file's path in VELORNLDAP_REGISTRY. Its LibPath line names the
        // directory of the security kit used by the tests.
        spit(dir_ + "/registry",
             "[SOFTWARE\\Velorn\\HMX8\\CurrentVersion]\nLibPath = " + std::string(HMX_TEST_KIT_DIR) + "\n");
        fs::create_directories(dir_ + "/conf");
        std::string conf;
        // Writes one line for each mechanism, all naming the same library and entry point. PLAIN
        // is left out of the list. GSSAPI is listed even without a KDC; only the Kerberos test
        // uses it.
        for (const char *m : {"DIGEST-MD5", "CRAM-MD5", "SCRAM-SHA-1", "SCRAM-SHA-256", "SCRAM-SHA-512", "GSSAPI"})
            conf += std::string("plugin sasl ") + m + " " + VELORN_SASL_PLUGIN + " ldap_plugin_init\n";
        spit(dir_ + "/conf/derevaruri.rezi", conf);
        // Sets the mode outright, so that the umask of whoever runs the tests does not decide it.
        chmod((dir_ + "/conf/derevaruri.rezi").c_str(), 0644);
        if (srv_) {
            // The password comes from the running server, so the file exists only when slapd
            // started. The tests pass its path with -y.
            spit(dir_ + "/sasl.pw", srv_->sasl_password + "\n");
            chmod((dir_ + "/sasl.pw").c_str(), 0600);
        }
    }
    // Also runs after a set-up that stopped half-way, so each step copes with missing parts: srv_
    // may be null, kdc_ may be empty and dir_ may be blank.
    static void TearDownTestSuite() {
        std::string ignored;
        if (srv_) velorn_test::stop_slapd(*srv_, &ignored);
        delete srv_;
        srv_ = nullptr;
        // Without a KDC the lookup gives an empty string and atol() gives 0. The pid > 0 test is
        // essential, because kill() with 0 would signal the test's own process group.
        long pid = std::atol(kdc_["VELORN_KDC_PID"].c_str());
        // Signal 0 sends nothing and only asks whether the process is still there. The loop waits
        // at most 100 times 20 ms, which is 2 seconds, so that the KDC has a chance to finish
        // before its directory is removed.
        if (pid > 0 && kill(static_cast<pid_t>(pid), SIGTERM) == 0)
            for (int i = 0; i < 100 && kill(static_cast<pid_t>(pid), 0) == 0; ++i) usleep(20000);
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    // A machine without slapd skips the tests, while an installed slapd that did not start fails
    // them. A broken set-up thus cannot pass for a missing package.
    void SetUp() override {
        std::string why;
        if (!velorn_test::slapd_installed(&why)) GTEST_SKIP() << "no private directory server: " << why;
        ASSERT_NE(srv_, nullptr) << error_;
    }

    // The caller's entries go after the defaults, and that order counts: the LDAPTLS_CACERT rows
    // repeat a name that is already in the list and need their own value to be the one that holds.
    static std::vector<std::string> env(std::vector<std::string> more = {}) {
        std::vector<std::string> e = {"VELORNLDAP_REGISTRY=" + dir_ + "/registry", "VELORNLDAP_CONF=" + dir_ + "/conf",
                                      "LDAPTLS_CACERT=", "HOME=" + dir_};
        e.insert(e.end(), more.begin(), more.end());
        return e;
    }
    // The host is a parameter because the certificate is checked against the name in the URL; the
    // tests connect both by name and by address. Like plain() and admin(), this needs a non-null
    // srv_.
    static std::string ldaps(const char *host = "localhost") {
        return std::string("ldaps://") + host + ":" + std::to_string(srv_->ldaps_port) + "/";
    }
    static std::string plain(const char *host = "localhost") {
        return std::string("ldap://") + host + ":" + std::to_string(srv_->port) + "/";
    }
    // Passes the password as a file with -y, so it does not appear in the command line.
    static std::vector<std::string> admin() { return {"-D", srv_->admin_dn, "-y", srv_->admin_password_file}; }

    // These are static because the suite set-up fills them once and all tests of the class share
    // them. A change made on the server by one test is therefore seen by those that run after it.
    static SlapdInstance *srv_;
    static std::string dir_, error_, kdc_error_;
    static std::map<std::string, std::string> kdc_;
};
SlapdInstance *CliSecure::srv_ = nullptr;
std::string CliSecure::dir_, CliSecure::error_, CliSecure::kdc_error_;
std::map<std::string, std::string> CliSecure::kdc_;

// The rows are filled by position, so a new field in the middle would shift the values of existing
// rows. "what" keeps only a pointer: it has to be a literal or something else that outlives the
// row.
struct Row {
    const char *what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    // Compared on failures too: an empty string here means that the tool may print nothing at all
    // on standard output.
    std::string out;        // exact standard output
    std::string err_has;    // a piece of standard error ("" : not checked)
};

// Runs the rows one after another. The row's variables follow the base environment, so they come
// last when a name repeats. EXPECT rather than ASSERT lets the remaining rows run after a
// mismatch, and SCOPED_TRACE puts the row's name into each failure message.
void check_rows(const std::vector<Row> &rows, const std::vector<std::string> &base_env) {
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::string> e = base_env;
        e.insert(e.end(), r.env.begin(), r.env.end());
        ToolRun t = run_tool(r.args, e);
        EXPECT_EQ(t.status, r.status) << t.err;
        EXPECT_EQ(t.out, r.out) << t.err;
        if (!r.err_has.empty()) {
            EXPECT_NE(t.err.find(r.err_has), std::string::npos) << t.err;
        }
    }
}

TEST_F(CliSecure, LdapsAndStartTlsVerifyTheServer) {
    // Who-am-I answers with an authorization identity, which for a DN is "dn:" followed by the
    // name.
    const std::string me = "dn:" + srv_->admin_dn + "\n";
    const std::string ca = srv_->ca_pem, other = srv_->other_ca_pem;
    std::string plain_port;
    {
        std::string why;
        // This is a second server, separate from the fixture's, on which StartTLS is expected to
        // be refused. The -Z and -ZZ rows need such a refusal, which differs from a handshake that
        // fails.
        const SlapdInstance *p = velorn_test::shared_slapd(&why);
        ASSERT_NE(p, nullptr) << why;
        plain_port = std::to_string(p->port);
    }
    const std::string no_tls = "ldap://127.0.0.1:" + plain_port + "/";
    // The status tells how far the tool got. A failed ldaps handshake shows as LDAP_SERVER_DOWN, a
    // failed handshake after StartTLS as LDAP_SSL_HANDSHAKE_FAILED, and a store that does not open
    // as LDAP_SSL_INITIALIZE_FAILED. In the row where --cacert and LDAPTLS_CACERT disagree, the
    // variable names the wrong CA, so success proves that the option wins. Against the server that
    // refuses StartTLS, -Z goes on and gets 0, while -ZZ stops with the server's protocol error.
    std::vector<Row> rows = {
        {"ldaps by name", cat({"whoami", "-H", ldaps(), "--cacert", ca}, admin()), {}, 0, me, ""},
        {"ldaps by address", cat({"whoami", "-H", ldaps("127.0.0.1"), "--cacert", ca}, admin()), {}, 0, me, ""},
        {"ldaps anonymous", {"whoami", "-H", ldaps(), "--cacert", ca}, {}, 0, "anonymous\n", ""},
        {"-ZZ", cat({"whoami", "-ZZ", "-H", plain(), "--cacert", ca}, admin()), {}, 0, me, ""},
        {"-Z", cat({"whoami", "-Z", "-H", plain("127.0.0.1"), "--cacert", ca}, admin()), {}, 0, me, ""},
        {"LDAPTLS_CACERT", cat({"whoami", "-H", ldaps()}, admin()), {"LDAPTLS_CACERT=" + ca}, 0, me, ""},
        {"--cacert over LDAPTLS_CACERT", cat({"whoami", "-H", ldaps(), "--cacert", ca}, admin()),
         {"LDAPTLS_CACERT=" + other}, 0, me, ""},
        {"PKCS#12 trust store", cat({"whoami", "-H", ldaps(), "--keydb", srv_->trust_p12, "--keydb-password-file",
                                     srv_->client_p12_password_file}, admin()), {}, 0, me, ""},
        // Refusals: another CA, the system's bundle, a wrong store password.
        {"ldaps, another CA", cat({"whoami", "-H", ldaps(), "--cacert", other}, admin()), {}, LDAP_SERVER_DOWN, "",
         "\tTLS: "},
        {"ldaps, the system's CAs", cat({"whoami", "-H", ldaps()}, admin()), {}, LDAP_SERVER_DOWN, "", "(116)"},
        {"-ZZ, another CA", cat({"whoami", "-ZZ", "-H", plain(), "--cacert", other}, admin()), {},
         LDAP_SSL_HANDSHAKE_FAILED, "", "\tsecurity kit: "},
        // A failed handshake is no refusal: -Z does not go on in the clear.
        {"-Z, another CA", cat({"whoami", "-Z", "-H", plain(), "--cacert", other}, admin()), {},
         LDAP_SSL_HANDSHAKE_FAILED, "", "StartTLS"},
        {"-Z, a server without TLS", cat({"whoami", "-Z", "-H", no_tls, "--cacert", ca}, {}), {}, 0, "anonymous\n",
         "the server refused StartTLS"},
        {"-ZZ, a server without TLS", {"whoami", "-ZZ", "-H", no_tls, "--cacert", ca}, {}, LDAP_PROTOCOL_ERROR, "",
         "whoami: StartTLS: "},
        {"wrong store password", {"whoami", "-H", ldaps(), "--keydb", srv_->client_p12, "--keydb-password-file",
                                  srv_->admin_password_file}, {}, LDAP_SSL_INITIALIZE_FAILED, "", "security kit: "},
        // Usage errors.
        {"--cacert without TLS", {"whoami", "-H", plain(), "--cacert", ca}, {}, LDAP_PARAM_ERROR, "", "--cacert"},
        {"--cacert with --keydb", {"whoami", "-H", ldaps(), "--cacert", ca, "--keydb", srv_->trust_p12}, {},
         LDAP_PARAM_ERROR, "", "together"},
        {"--cert-label with StartTLS", {"whoami", "-ZZ", "-H", plain(), "--keydb", srv_->client_p12,
                                        "--cert-label", srv_->client_label}, {}, LDAP_PARAM_ERROR, "", "ldaps://"},
        {"--keydb-password-file alone", {"whoami", "-H", ldaps(), "--keydb-password-file", srv_->admin_password_file},
         {}, LDAP_PARAM_ERROR, "", "needs --keydb"},
    };
    check_rows(rows, env());
    // The server was reached: the reason is the handshake, not a host line
    // from a second, plain connect.
    ToolRun r = run_tool(cat({"whoami", "-H", ldaps(), "--cacert", other}, admin()), env());
    EXPECT_EQ(r.err.find("reachable"), std::string::npos) << r.err;
}

// The client certificate under --cert-label reaches the server: slapd
// takes EXTERNAL from it (its first answer, 14, is completed by the empty
// response ldap_sasl_bind_s sends). Without the certificate slapd refuses
// EXTERNAL outright.
TEST_F(CliSecure, ExternalBindWithTheClientCertificate) {
    // The server takes the identity from the certificate the handshake
    // presented; who-am-I names the entry it maps to.
    const std::string tlsuser = "dn:uid=tlsuser,ou=people,dc=example,dc=com\n";
    // The expected name is neither the administrator nor anonymous, so a run that lost its
    // certificate could not match it. The first row spells the mechanism in small letters on
    // purpose. The third shows that a wrong label surfaces only while connecting, with the status
    // of an unreachable server.
    std::vector<Row> rows = {
        {"EXTERNAL with the certificate", {"whoami", "-Q", "-Y", "external", "-H", ldaps(), "--keydb",
                                           srv_->client_p12, "--keydb-password-file", srv_->client_p12_password_file,
                                           "--cert-label", srv_->client_label},
         {}, 0, tlsuser, ""},
        // The stash file beside the store gives its password.
        {"EXTERNAL, stash file", {"whoami", "-Q", "-Y", "EXTERNAL", "-H", ldaps(), "--keydb", srv_->client_p12,
                                  "--cert-label", srv_->client_label}, {}, 0, tlsuser, ""},
        // An unknown label fails the handshake, not the set-up.
        {"unknown label", {"whoami", "-Q", "-Y", "EXTERNAL", "-H", ldaps(), "--keydb", srv_->client_p12,
                           "--cert-label", "no-such-label"}, {}, LDAP_SERVER_DOWN, "", "(116)"},
    };
    check_rows(rows, env());
    // No certificate: no EXTERNAL.
    ToolRun r = run_tool({"whoami", "-Q", "-Y", "EXTERNAL", "-H", ldaps(), "--keydb", srv_->client_p12}, env());
    EXPECT_NE(r.status, 0) << r.out;
    // The exact failure code is left open, but "bind in progress" is ruled out: it would mean that
    // the tool took a half-finished exchange for the final result.
    EXPECT_NE(r.status, LDAP_SASL_BIND_IN_PROGRESS) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(CliSecure, ExtendedOperations) {
    const std::string bob = "uid=bob,ou=People," + srv_->base_dn;
    // The inner cat() puts the operation's arguments after the administrator's options. In the bad
    // base64 row the double colon marks the value as base64, as in LDIF, and "!!" is not valid
    // base64, so the tool has to stop with a usage error of its own.
    std::vector<Row> rows = {
        {"exop who-am-I", cat({"exop", "-ZZ", "-H", plain(), "--cacert", srv_->ca_pem}, cat(admin(),
                              {"1.3.6.1.4.1.4203.1.11.3"})), {}, 0, "value: dn:" + srv_->admin_dn + "\n", ""},
        {"exop unknown OID", cat({"exop", "-H", plain()}, cat(admin(), {"1.2.3.4.5", "abc"})), {},
         LDAP_PROTOCOL_ERROR, "", "exop 1.2.3.4.5: "},
        {"exop bad base64", cat({"exop", "-H", plain()}, cat(admin(), {"1.2.3.4.5", "::!!"})), {}, LDAP_PARAM_ERROR,
         "", "base64"},
        {"exop without OID", {"exop", "-H", plain()}, {}, LDAP_PARAM_ERROR, "", "usage"},
        {"whoami takes no argument", {"whoami", "-H", plain(), "x"}, {}, LDAP_PARAM_ERROR, "", "usage"},
        {"passwd of an entry that is not there", cat({"passwd", "-H", plain()}, cat(admin(), {"uid=nobody," +
                                                    srv_->base_dn})), {}, LDAP_NO_SUCH_OBJECT, "", "passwd "},
    };
    check_rows(rows, env());

    // passwd: the server's generated password is printed once, and then
    // binds as the entry. It never reaches the trace.
    const std::string trace = dir_ + "/passwd.trace";
    // No new password is given, which leaves it to the server to generate one. The tracing goes to
    // a file of its own, so standard output can still be compared exactly.
    ToolRun r = run_tool(cat({"passwd", "-ZZ", "-H", plain(), "--cacert", srv_->ca_pem, "-d", "0xffff"},
                             cat(admin(), {bob})),
                         env({"VELORNLDAP_DEBUG_FILE=" + trace}));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.rfind("New password: ", 0), 0u) << r.out;
    // The prefix is 14 characters and the newline one more, hence 15. "New password: abcdefgh"
    // with its newline has 23 characters, and 23 - 15 leaves the 8 of the password. With the bare
    // prefix the length wraps round, but substr() at the end of the string gives an empty result,
    // which the next assertion catches.
    std::string generated = r.out.substr(14, r.out.size() - 15);
    ASSERT_FALSE(generated.empty());
    // Putting the line together again proves that the last character cut off was a newline and not
    // part of the password.
    EXPECT_EQ(r.out, "New password: " + generated + "\n");
    std::string t = slurp(trace);
    // Looks for a call that this run must have made. Without it an empty or missing trace would
    // pass all the checks for absence that follow.
    EXPECT_NE(t.find("ldap_extended_operation"), std::string::npos) << "the trace was not written";
    // Each secret is searched for as it is and in its hex form, since a trace may show octets as
    // hex. The generated password belongs in standard output, so that output is checked only for
    // the administrator's password, after the loop.
    for (const std::string &secret : {generated, srv_->admin_password}) {
        EXPECT_EQ(t.find(secret), std::string::npos);
        EXPECT_EQ(t.find(hex_form(secret)), std::string::npos);
        EXPECT_EQ(r.err.find(secret), std::string::npos);
    }
    EXPECT_EQ(r.out.find(srv_->admin_password), std::string::npos);
    // From here on the fixture's server holds the generated password for bob. A later test of this
    // class that binds as bob cannot count on the password he started with.
    spit(dir_ + "/bob.pw", generated + "\n");
    r = run_tool({"whoami", "-H", ldaps(), "--cacert", srv_->ca_pem, "-D", bob, "-y", dir_ + "/bob.pw"}, env());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "dn:" + bob + "\n");
}

TEST_F(CliSecure, NoPasswordInOutputOrTrace) {
    const std::string trace = dir_ + "/tls.trace";
    const std::string keydb_pw = first_line(srv_->client_p12_password_file);
    // The runs cover a password from a file, one on the command line, a key store password and a
    // refused handshake. Each list needs at least three arguments, because the trace label below
    // reads the first three. Exit statuses are not checked here; the rows of the other tests do
    // that.
    const std::vector<std::vector<std::string>> runs = {
        cat({"whoami", "-ZZ", "-H", plain(), "--keydb", srv_->trust_p12, "--keydb-password-file",
             srv_->client_p12_password_file}, admin()),
        cat({"search", "-H", ldaps(), "--keydb", srv_->client_p12, "--keydb-password-file",
             srv_->client_p12_password_file, "--cert-label", srv_->client_label, "-s", "base", "-b", srv_->base_dn},
            admin()),
        // Refused: the password must not go after a failed handshake either.
        cat({"whoami", "-Z", "-H", plain(), "--cacert", srv_->other_ca_pem}, admin()),
        {"bind", "-Y", "SCRAM-SHA-256", "-U", srv_->sasl_user, "-y", dir_ + "/sasl.pw", "-H", plain()},
        {"bind", "-Y", "DIGEST-MD5", "-U", srv_->sasl_user, "-w", srv_->sasl_password, "-H", plain()},
    };
    for (const std::vector<std::string> &args : runs) {
        SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2]);
        // All runs write to the same path. Removing the file first makes sure that the text read
        // afterwards is this run's and not left over from the one before.
        unlink(trace.c_str());
        ToolRun r = run_tool(cat(args, {"-d", "0xffff"}), env({"VELORNLDAP_DEBUG_FILE=" + trace}));
        std::string t = slurp(trace);
        EXPECT_GT(t.size(), 100u) << "the trace was not written";
        // All three secrets are looked for in every run, also those the run was not given. This
        // costs little and keeps the list of runs free of notes about which secret belongs where.
        for (const std::string &secret : {srv_->admin_password, keydb_pw, srv_->sasl_password}) {
            for (const std::string *where : {&r.out, &r.err, &t}) {
                EXPECT_EQ(where->find(secret), std::string::npos);
                EXPECT_EQ(where->find(hex_form(secret)), std::string::npos);
            }
        }
    }
}

TEST_F(CliSecure, SaslMechanismsThroughThePlugin) {
    const std::string pw = dir_ + "/sasl.pw";
    const std::string user = srv_->sasl_user;
    // The server's answer comes back with the mapped DN in small letters, so the expected name is
    // lowered to match.
    const std::string me = "dn:" + lowercase(srv_->sasl_dn) + "\n";
    std::vector<Row> rows;
    // The names are spelled in mixed case on purpose: the tool has to accept either and print the
    // upper-case form, which is what "up" holds. The row keeps the pointer m, which is fine for
    // these literals; a pointer into "up" would dangle after the loop step.
    for (const char *m : {"digest-md5", "CRAM-MD5", "SCRAM-SHA-1", "scram-sha-256", "SCRAM-SHA-512"}) {
        std::string up = m;
        for (char &c : up) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        // Runs without -Q, so the notice that authentication has started must appear on standard
        // error. The bind row after it uses -Q and checks the name in the success message instead.
        rows.push_back({m, {"whoami", "-H", plain(), "-Y", m, "-U", user, "-y", pw}, {}, 0, me,
                        "SASL/" + up + " authentication started\n"});
        rows.push_back({"bind", {"bind", "-Q", "-H", plain(), "-Y", m, "-U", user, "-y", pw}, {}, 0,
                        "bind succeeded (SASL " + up + " as " + user + ")\n", ""});
    }
    rows.push_back({"over TLS", {"whoami", "-Q", "-ZZ", "--cacert", srv_->ca_pem, "-H", plain(), "-Y", "SCRAM-SHA-256",
                                 "-U", user, "-y", pw}, {}, 0, me, ""});
    rows.push_back({"-N", {"whoami", "-Q", "-N", "-H", plain(), "-Y", "SCRAM-SHA-256", "-U", user, "-y", pw}, {}, 0,
                    me, ""});
    rows.push_back({"-X as itself", {"whoami", "-Q", "-H", plain(), "-Y", "DIGEST-MD5", "-U", user, "-X",
                                     "u:" + user, "-y", pw}, {}, 0, me, ""});
    // The password is wrong but the exchange itself is in order, so the server's own refusal code
    // must come through, with the text naming the bind as the step that failed.
    rows.push_back({"wrong password", {"whoami", "-Q", "-H", plain(), "-Y", "SCRAM-SHA-256", "-U", user, "-w",
                                       "not-the-password"}, {}, LDAP_INVALID_CREDENTIALS, "", "whoami: bind: "});
    // Asking for a minimum strength would require a SASL security layer. The tool is expected to
    // refuse this as a parameter error and not to bind without the layer.
    rows.push_back({"a security layer asked for", {"whoami", "-Q", "-H", plain(), "-Y", "DIGEST-MD5", "-U", user,
                                                   "-y", pw, "-O", "minssf=56"}, {}, LDAP_PARAM_ERROR, "",
                    "security layer"});
    rows.push_back({"-R without -Y", {"whoami", "-H", plain(), "-R", "EXAMPLE"}, {}, LDAP_PARAM_ERROR, "", "-Y"});
    // PLAIN is not served by the plug-in, so the security properties given with -O have nowhere to
    // go, and the error text has to say so.
    rows.push_back({"-O with PLAIN", {"whoami", "-H", plain(), "-Y", "PLAIN", "-U", user, "-y", pw, "-O", "x"}, {},
                    LDAP_PARAM_ERROR, "", "plug-in mechanisms"});
    check_rows(rows, env());
}

TEST_F(CliSecure, KerberosTicketsForTheRunOnly) {
    // Missing tools skip the test. Tools that are present but led to no running KDC fail it at the
    // next line, with the launcher's output as the reason.
    if (!kdc_tools()) GTEST_SKIP() << "no KDC tools (Debian: krb5-kdc krb5-admin-server)";
    ASSERT_FALSE(kdc_.empty()) << kdc_error_;
    // These follow the defaults of env() in each run below. All runs share the one cache name, so
    // the check for the file further down covers every one of them.
    std::vector<std::string> krb_env = {"KRB5_CONFIG=" + kdc_["VELORN_KDC_KRB5_CONFIG"],
                                        "KRB5CCNAME=FILE:" + dir_ + "/never.ccache", "KRB5_CLIENT_KTNAME="};
    const std::string pw = kdc_["VELORN_KDC_USER_PW_FILE"];
    const std::string me = "dn:" + lowercase(srv_->sasl_dn) + "\n";
    // The first row gives no -Y: the principal alone has to lead to GSSAPI. A wrong password and
    // an unknown principal share one status, so the rows tell them apart by the principal named in
    // the message. The rows ending in LDAP_PARAM_ERROR are combinations of options that contradict
    // each other or lack a part.
    std::vector<Row> rows = {
        {"password principal", {"whoami", "-Q", "-H", plain("127.0.0.1"), "--krb5-principal", "sasl1", "-y", pw}, {},
         0, me, ""},
        {"-Y gssapi spelled small", {"whoami", "-H", plain("127.0.0.1"), "-Y", "gssapi", "--krb5-principal", "sasl1",
                                     "-y", pw}, {}, 0, me, "SASL/GSSAPI authentication started\n"},
        {"wrong password", {"whoami", "-Q", "-H", plain("127.0.0.1"), "--krb5-principal", "sasl1", "-y",
                            srv_->admin_password_file}, {}, LDAP_INVALID_CREDENTIALS, "", "Kerberos ticket for sasl1"},
        {"unknown principal", {"whoami", "-Q", "-H", plain("127.0.0.1"), "--krb5-principal", "nobody-here", "-y", pw},
         {}, LDAP_INVALID_CREDENTIALS, "", "Kerberos ticket for nobody-here"},
        {"--krb5-keytab without principal", {"whoami", "-H", plain(), "--krb5-keytab",
                                             kdc_["VELORN_KDC_CLIENT_KEYTAB"]}, {}, LDAP_PARAM_ERROR, "",
         "--krb5-principal"},
        {"principal without password", {"whoami", "-H", plain(), "--krb5-principal", "sasl1"}, {}, LDAP_PARAM_ERROR,
         "", "-W or -y"},
        {"principal with another mechanism", {"whoami", "-H", plain(), "-Y", "DIGEST-MD5", "--krb5-principal", "sasl1",
                                              "-y", pw}, {}, LDAP_PARAM_ERROR, "", "GSSAPI"},
        {"key table with a password", {"whoami", "-H", plain(), "--krb5-principal", "keyuser", "--krb5-keytab",
                                       kdc_["VELORN_KDC_CLIENT_KEYTAB"], "-y", pw}, {}, LDAP_PARAM_ERROR, "",
         "--krb5-keytab"},
    };
    check_rows(rows, env(krb_env));

    // The key-table principal has no entry of its own: the server names it
    // by its SASL name.
    ToolRun r = run_tool({"whoami", "-Q", "-H", plain("127.0.0.1"), "--krb5-principal", "keyuser", "--krb5-keytab",
                          kdc_["VELORN_KDC_CLIENT_KEYTAB"]},
                         env(krb_env));
    EXPECT_EQ(r.status, 0) << r.err;
    // Only the principal's name is looked for, since the exact form of a SASL name is up to the
    // server. The next check makes sure that the key table did not lead to the identity of the
    // password principal.
    EXPECT_NE(r.out.find("keyuser"), std::string::npos) << r.out;
    EXPECT_NE(r.out, me);

    // Without --krb5-principal there is no ticket: nothing of the run's
    // survives it, and no cache file was ever made.
    r = run_tool({"whoami", "-Q", "-H", plain("127.0.0.1"), "-Y", "GSSAPI"}, env(krb_env));
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_FALSE(fs::exists(dir_ + "/never.ccache"));

    // The Kerberos password is in no output or trace.
    const std::string trace = dir_ + "/krb.trace";
    r = run_tool({"whoami", "-Q", "-H", plain("127.0.0.1"), "--krb5-principal", "sasl1", "-y", pw, "-d", "0xffff"},
                 env(cat(krb_env, {"VELORNLDAP_DEBUG_FILE=" + trace})));
    EXPECT_EQ(r.status, 0) << r.err;
    std::string t = slurp(trace), secret = first_line(pw);
    // An empty secret would be found at position 0 of every text and fail the checks below with a
    // misleading message, so the cause is reported here.
    ASSERT_FALSE(secret.empty());
    EXPECT_GT(t.size(), 100u);
    for (const std::string *where : {&r.out, &r.err, &t}) {
        EXPECT_EQ(where->find(secret), std::string::npos);
        EXPECT_EQ(where->find(hex_form(secret)), std::string::npos);
    }
}

// ---- URL searches, referrals and Ctrl-C --------------------------------------

TEST(CliUrlSearch, TheUrlsSearchOnItsOwnServer) {
    // Declares srv as the shared server or skips the test. It is a different instance from the one
    // in CliSecure, so the password change made there does not reach it.
    VELORN_SHARED_SLAPD_OR_SKIP(srv);
    const std::string bob = "uid=bob,ou=People," + srv->base_dn;
    // The parts after the address are the base DN, the attributes and the scope, divided by
    // question marks. The filter part is left out, so the default applies.
    const std::string url = "ldap://127.0.0.1:" + std::to_string(srv->port) + "/" + bob + "?sn,telephoneNumber?base";
    // By default the blank line stands before each entry, after the version line. With -LLL there
    // is no version line and the blank line follows the entry, which is why the expected texts of
    // the rows end differently.
    const std::string want = "version: 1\n\ndn: " + bob + "\nsn: Baker\ntelephoneNumber: +1 555 0103\n";
    // Naming the URL's own server again with -h and -p is allowed, whereas extra attributes or -E
    // beside a URL are refused. The search for a missing entry still prints the version line, so
    // its expected output is not empty.
    std::vector<Row> rows = {
        {"URL alone", {"search", url}, {}, 0, want, ""},
        {"URL with its server in -h and -p", {"search", "-h", "127.0.0.1", "-p", std::to_string(srv->port), url}, {},
         0, want, ""},
        {"URL bound", cat({"search", "-LLL"}, cat({"-D", srv->admin_dn, "-y", srv->admin_password_file}, {url})), {},
         0, "dn: " + bob + "\nsn: Baker\ntelephoneNumber: +1 555 0103\n\n", ""},
        {"URL with a filter", {"search", "-LLL", "ldap://127.0.0.1:" + std::to_string(srv->port) + "/ou=People," +
                                                     srv->base_dn + "?uid?one?(sn=Baker)"},
         {}, 0, "dn: " + bob + "\nuid: bob\n\n", ""},
        {"URL with more arguments", {"search", url, "cn"}, {}, LDAP_PARAM_ERROR, "", "URL"},
        {"URL with -E", {"search", "-E", "pr=5/noprompt", url}, {}, LDAP_PARAM_ERROR, "", "URL"},
        {"URL of no entry", {"search", "ldap://127.0.0.1:" + std::to_string(srv->port) + "/uid=nobody," +
                                           srv->base_dn + "??base"}, {}, LDAP_NO_SUCH_OBJECT, "version: 1\n",
         "search: "},
    };
    check_rows(rows, {});
}

// A referral result and a reference from the scripted server: without -C
// they are printed and the result code is the exit status.
TEST(CliReferrals, UnfollowedReferralsArePrinted) {
    using namespace velorn_test;
    ScriptedServer server;
    // Tag a3 is the referral field of an LDAP result, a list of URLs each held as an octet string
    // (04).
    Bytes refs = ber_tlv(0xa3, ber_str(0x04, "ldap://127.0.0.1:1/ou=elsewhere,dc=example,dc=com"));
    // Spells out the body of a result: 0a 01 0a is the enumerated result code 10, a referral, and
    // the two 04 00 are an empty matched DN and an empty message. The referral field has to come
    // after these three.
    Bytes done = concat({hex("0a 01 0a 04 00 04 00"), refs});
    // The script follows the message numbers of one connection: request 1 is the bind, answered by
    // 61, and request 2 the search, answered by a reference (73) and the final result (65) in a
    // single write. The numbers in the replies must match those the tool uses.
    server.expect_request()
        .reply(ldap_result_message(1, 0x61, 0))
        .expect_request()
        .reply(concat({ldap_message(2, 0x73, ber_str(0x04, "ldap://127.0.0.1:1/ou=ref,dc=example,dc=com")),
                       ldap_message(2, 0x65, done)}))
        .hold();
    ToolRun r = run_tool({"search", "-h", "127.0.0.1", "-p", std::to_string(server.port()), "-b", "dc=example,dc=com"});
    EXPECT_EQ(r.status, LDAP_REFERRAL) << r.err;
    // The reference is part of the search's data and goes to standard output as a comment. The
    // referral of the final result belongs to the failure and goes to standard error.
    EXPECT_EQ(r.out, "version: 1\n\n# search reference: ldap://127.0.0.1:1/ou=ref,dc=example,dc=com\n");
    EXPECT_NE(r.err.find("Referral: ldap://127.0.0.1:1/ou=elsewhere,dc=example,dc=com\n"), std::string::npos) << r.err;
}

// Runs two servers, the first of which refers to the second. They are held by value, so started_
// and not a null pointer tells whether there is anything to stop or to test.
class CliPair : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        if (!velorn_test::slapd_installed(&why)) return;
        velorn_test::SlapdOptions o;
        started_ = velorn_test::start_slapd_pair(o, &one_, &two_, &error_);
    }
    static void TearDownTestSuite() {
        std::string ignored;
        if (started_) {
            velorn_test::stop_slapd(one_, &ignored);
            velorn_test::stop_slapd(two_, &ignored);
        }
        started_ = false;
    }
    void SetUp() override {
        std::string why;
        if (!velorn_test::slapd_installed(&why)) GTEST_SKIP() << why;
        ASSERT_TRUE(started_) << error_;
    }
    static SlapdInstance one_, two_;
    static bool started_;
    static std::string error_;
};
SlapdInstance CliPair::one_, CliPair::two_;
bool CliPair::started_ = false;
std::string CliPair::error_;

TEST_F(CliPair, ChasedOnlyWithDashCAndAnonymously) {
    const std::string base = one_.base_dn;
    // slapd writes the referral with the search's scope.
    const std::string two_url = "ldap://127.0.0.1:" + std::to_string(two_.port) + "/ou=remote," + base + "??sub";
    // What instance 2 logs from here on: the launcher's own check bound
    // there as its administrator.
    const size_t log2_start = slurp(two_.log).size();
    // All searches go to instance 1 as its administrator. Any trace of that name in the log of
    // instance 2 could then only come from a referral followed with these credentials.
    std::vector<std::string> conn1 = {"-H", one_.uri, "-D", one_.admin_dn, "-y", one_.admin_password_file};
    std::string remote;
    // Builds the five expected entries in order, so the comparison fixes their sequence as well.
    // Only the DN lines appear because the searches ask for "1.1", which stands for no attributes.
    for (const char *u : {"01", "02", "03", "04", "05"})
        remote += std::string("dn: uid=remote") + u + ",ou=remote," + base + "\n\n";
    // Without -C, or with it set to off, the referral itself is the result and standard output
    // stays empty. Reaching instance 2 takes a single hop: a limit of 1 gives all five entries,
    // and a limit of 0 stops before the first hop with a code of its own.
    std::vector<Row> rows = {
        {"without -C", cat({"search", "-LLL"}, cat(conn1, {"-b", "ou=remote," + base, "(uid=*)", "dn"})), {},
         LDAP_REFERRAL, "", "Referral: " + two_url + "\n"},
        {"with -C", cat({"search", "-LLL", "-C"}, cat(conn1, {"-b", "ou=remote," + base, "(uid=*)", "1.1"})), {},
         0, remote, ""},
        {"with -C off", cat({"search", "-LLL", "-C", "off"}, cat(conn1, {"-b", "ou=remote," + base, "(uid=*)", "1.1"})),
         {}, LDAP_REFERRAL, "", "Referral: "},
        // Not followed: the limit is the final code, the URL in its text.
        {"hop limit 0", cat({"search", "-LLL", "-C", "--hop-limit", "0"},
                            cat(conn1, {"-b", "ou=remote," + base, "(uid=*)", "1.1"})), {},
         LDAP_REFERRAL_LIMIT_EXCEEDED, "", two_url},
        {"hop limit 1", cat({"search", "-LLL", "-C", "--hop-limit", "1"},
                            cat(conn1, {"-b", "ou=remote," + base, "(uid=*)", "1.1"})), {}, 0, remote, ""},
    };
    check_rows(rows, {});

    // The loop through both servers ends with a failure code, not a hang.
    ToolRun r = run_tool(cat({"search", "-LLL", "-C", "-o", "timeout=20"},
                             cat(conn1, {"-b", "ou=loop,ou=referrals," + base, "(objectClass=*)", "1.1"})));
    EXPECT_NE(r.status, 0) << r.out;
    // 85 is LDAP_TIMEOUT. Running into the 20 seconds set above would mean that the loop was not
    // recognised but merely outlasted.
    EXPECT_NE(r.status, 85) << r.err;
    EXPECT_NE(r.status, -1);

    // Instance 2 saw no bind with the administrator's name, and the
    // password reached neither output.
    std::string log2 = slurp(two_.log).substr(log2_start);
    // Proves that instance 2 really served the chased search. Without this the two checks for
    // absence would also pass on a log where nothing happened.
    EXPECT_NE(log2.find("SRCH base=\"ou=remote," + base), std::string::npos) << "instance 2 was not asked";
    EXPECT_EQ(log2.find(one_.admin_dn), std::string::npos);
    EXPECT_EQ(log2.find(one_.admin_password), std::string::npos);
}

// Ctrl-C while the server is still sending: the search is abandoned and the
// exit status is 88.
TEST(CliInterrupt, CtrlCAbandonsTheSearch) {
    using namespace velorn_test;
    ScriptedServer server;
    // Answers the bind and sends one entry, but never the final search result. The search
    // therefore stays open, and only the interrupt can end it.
    server.expect_request()
        .reply(ldap_result_message(1, 0x61, 0))
        .expect_request()
        .reply(search_entry(2, "cn=first,dc=example,dc=com", {{"cn", {"first"}}}))
        .hold();
    std::string out_path = temp_path("int_out"), err_path = temp_path("int_err");
    pid_t pid = fork();
    if (pid == 0) {
        // The tool gets a session of its own, apart from the terminal of the test. The SIGINT sent
        // below goes to its process number alone.
        setsid();
        int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = open("/dev/null", O_RDONLY);
        // _exit() leaves without running the exit handlers or flushing the buffers copied from the
        // test process. The status 127 differs from the one expected below, so a child that never
        // became the tool fails the test.
        if (o < 0 || e < 0 || in < 0) _exit(127);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        std::string port = std::to_string(server.port());
        // The argument list of execl() is variadic, so the closing null has to be cast to a
        // pointer type.
        execl(VELORN_CLI_PATH, VELORN_CLI_PATH, "search", "-h", "127.0.0.1", "-p", port.c_str(), "-b",
              "dc=example,dc=com", static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // Waits for the entry to be printed, then interrupts.
    bool printed = false;
    // Polls the output file for at most 200 times 25 ms, which is 5 seconds. The tool has to write
    // the entry out while the search is still running; an earlier signal could hit it before it
    // had anything to print.
    for (int i = 0; i < 200 && !printed; ++i) {
        printed = slurp(out_path).find("dn: cn=first") != std::string::npos;
        if (!printed) usleep(25000);
    }
    EXPECT_TRUE(printed) << slurp(err_path);
    kill(pid, SIGINT);
    int st = 0;
    bool exited = false;
    for (int i = 0; i < 200; ++i) {
        // WNOHANG keeps the test from blocking on a tool that ignores the signal. The wait is
        // again limited to 5 seconds.
        if (waitpid(pid, &st, WNOHANG) == pid) {
            exited = true;
            break;
        }
        usleep(25000);
    }
    if (!exited) {
        // A tool that did not stop is killed and collected before the assertion below ends the
        // test, so no process is left behind.
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    ASSERT_TRUE(exited) << "the tool did not stop after Ctrl-C";
    // Death by the signal itself would also end the process, but it is no normal exit. The tool
    // has to catch SIGINT, abandon the search and return its own status.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), LDAP_USER_CANCELLED);
    EXPECT_EQ(slurp(out_path), "version: 1\n\ndn: cn=first,dc=example,dc=com\ncn: first\n");
    EXPECT_NE(slurp(err_path).find("search: interrupted; the request was abandoned"), std::string::npos)
        << slurp(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    // The server saw the abandon of request 2, then the unbind.
    ASSERT_TRUE(server.wait_done()) << server.failure();
    // The requests are in order of arrival: 0 is the bind, 1 the search and 2 the abandon. They
    // are read only after wait_done() reported that the script has ended.
    std::vector<Request> reqs = server.requests();
    ASSERT_GE(reqs.size(), 3u);
    EXPECT_EQ(reqs[2].op_tag, 0x50);
    // An abandon request has tag 50, and its content is just the number of the message to drop:
    // one octet, 2, the number of the search.
    const Bytes abandon_2 = hex("50 01 02");
    EXPECT_TRUE(std::search(reqs[2].octets.begin(), reqs[2].octets.end(), abandon_2.begin(), abandon_2.end()) !=
                reqs[2].octets.end());
}

} // namespace

namespace {

// Answers of a scripted server to the extended requests the tool sends
// itself: the request octets, odd and hostile responses.
TEST(CliExop, ResponsesOfAScriptedServer) {
    using namespace velorn_test;
    // The password values are BER by hand: 30 0a 80 08 and eight letters is a sequence of 10
    // octets, 2 for the inner header and 8 for the password, 12 in all. The cut value claims 9
    // letters where 8 are left; the trailing one has XX after the sequence's end. The literals are
    // split after the last escape because a hex escape would swallow the letters a to f that
    // follow, and the explicit lengths keep zero octets.
    struct Case {
        const char *what;
        std::vector<std::string> args;
        Bytes answer;      // the response to request 2
        int status;
        std::string out;
        std::string err_has;
    } cases[] = {
        {"generated password", {"passwd", "uid=x,dc=example,dc=com"},
         extended_response(2, 0, "", "", std::string("\x30\x0a\x80\x08" "abcdefgh", 12)), 0,
         "New password: abcdefgh\n", ""},
        {"generated password, no DN", {"passwd"},
         extended_response(2, 0, "", "", std::string("\x30\x05\x80\x03" "xyz", 7)), 0, "New password: xyz\n", ""},
        {"cut value", {"passwd"}, extended_response(2, 0, "", "", std::string("\x30\x0a\x80\x09" "abcdefgh", 12)),
         LDAP_DECODING_ERROR, "", "holds no generated password"},
        {"trailing octets", {"passwd"},
         extended_response(2, 0, "", "", std::string("\x30\x0a\x80\x08" "abcdefghXX", 14)), LDAP_DECODING_ERROR, "",
         "holds no generated password"},
        {"no value", {"passwd"}, extended_response(2, 0, ""), LDAP_DECODING_ERROR, "", "holds no generated password"},
        {"refused", {"passwd"}, extended_response(2, 50, "not for you"), LDAP_INSUFFICIENT_ACCESS, "",
         "\tadditional info: not for you\n"},
        {"whoami u:", {"whoami"}, extended_response(2, 0, "", "", "u:bob"), 0, "u:bob\n", ""},
        {"whoami anonymous", {"whoami"}, extended_response(2, 0, ""), 0, "anonymous\n", ""},
        {"exop name and binary value", {"exop", "1.2.3.4", "::AAEC"},
         extended_response(2, 0, "", "1.2.3.5", std::string("\x00\x01\x02", 3)), 0, "oid: 1.2.3.5\nvalue:: AAEC\n",
         ""},
        {"exop text value", {"exop", "1.2.3.4", "hello"}, extended_response(2, 0, "", "", "fine"), 0, "value: fine\n",
         ""},
        // The library leaves a response of another kind unmatched: the wait
        // ends at the run's time-out.
        {"not an extended response", {"whoami"}, ldap_result_message(2, 0x65, 0), LDAP_TIMEOUT, "",
         "whoami: no answer from the server within 5 s"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh server, since its script covers one connection: a bind that
        // succeeds, then the case's answer to message 2.
        ScriptedServer server;
        server.expect_request().reply(ldap_result_message(1, 0x61, 0)).expect_request().reply(c.answer).hold();
        // The command name has to come first and the case's own arguments last, with the
        // connection options between them. The last case depends on the 5 here: it runs the full
        // time-out and expects "within 5 s" in the message.
        std::vector<std::string> args = {c.args[0], "-h", "127.0.0.1", "-p", std::to_string(server.port()),
                                         "-o", "timeout=5"};
        args.insert(args.end(), c.args.begin() + 1, c.args.end());
        ToolRun r = run_tool(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out) << r.err;
        if (!c.err_has.empty()) {
            EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        }
        ASSERT_TRUE(server.wait_done()) << server.failure();
        std::vector<Request> reqs = server.requests();
        ASSERT_GE(reqs.size(), 2u);
        // 77 is the tag of an extended request. It holds for all cases, because passwd, whoami and
        // exop differ only in the OID and the value they send.
        EXPECT_EQ(reqs[1].op_tag, 0x77);
        const Bytes &req = reqs[1].octets;
        // Looks for the octets as one unbroken run, so a match covers tag, length and content
        // together.
        auto has = [&](const Bytes &b) { return std::search(req.begin(), req.end(), b.begin(), b.end()) != req.end(); };
        if (c.args[0] == "passwd") {
            EXPECT_TRUE(has(ber_str(0x80, "1.3.6.1.4.1.4203.1.11.1")));
            if (c.args.size() > 1) {
                // The value (81) wraps a sequence whose field 80 is the DN. The nesting is
                // compared as a whole, so a DN sent under another tag or outside the sequence does
                // not match.
                EXPECT_TRUE(has(ber_tlv(0x81, ber_tlv(0x30, ber_str(0x80, c.args[1])))));
            } else {
                // Without a DN the sequence is still sent, but empty: the value is 30 00 and is
                // not left out.
                EXPECT_TRUE(has(ber_tlv(0x81, ber_tlv(0x30, {}))));
            }
        } else if (c.args[0] == "whoami") {
            // No request value at all.
            const Bytes oid = ber_str(0x80, "1.3.6.1.4.1.4203.1.11.3");
            // Guards the step back from the end in the next line, which would leave the buffer if
            // the request were shorter than the OID.
            ASSERT_GE(req.size(), oid.size());
            // The OID must be the very last thing in the message. Anything after it, such as a
            // value under tag 81, would push it forward and fail the comparison.
            EXPECT_TRUE(std::equal(oid.begin(), oid.end(), req.end() - static_cast<long>(oid.size())));
        } else if (c.args[2] == "::AAEC") {
            // "::AAEC" is base64 for the octets 00 01 02, and these must arrive decoded. The
            // branch condition reads the third argument, so each exop case in the table has to
            // give a value.
            EXPECT_TRUE(has(ber_str(0x81, std::string("\x00\x01\x02", 3))));
        } else {
            EXPECT_TRUE(has(ber_str(0x81, "hello")));
        }
    }
}

} // namespace
