// test_cli_utils.cpp - velorn-ldap as ldap-utils users type it: the same
// searches through ldapsearch -LLL (a black-box peer) and velorn-ldap -LLL
// compared byte for byte; ldap-utils options, referrals and references;
// time-outs against a silent listener; the reasons of connection failures;
// changetype-less and byte-order-marked LDIF; controls against slapd.
//
// One private server with the launcher's extras (sort/VLV overlay,
// authz-policy, proxy accounts, a referral object) and 10,000 bulk entries
// serves the whole binary; tests that write restore what they change. Tests
// run on the main thread; no locks.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ldap.h"
#include "cli_runner.h"
#include "support/scripted_server.h"

namespace {

using namespace velorn_cli_test;

// Must stay first: the strings below are built from it during static initialisation, which runs in
// the order of definition within a file.
const std::string kBase = "dc=example,dc=com";
const std::string kPeople = "ou=People," + kBase;
const std::string kBulk = "ou=Bulk," + kBase;
const std::string kExtras = "ou=Extras," + kBase;

// Null until the server has started and again after it is stopped. ExtrasServer owns the instance;
// the tests and helpers only borrow it.
velorn_test::SlapdInstance *g_srv = nullptr;
// Reason why the server is not available, filled in during SetUp and printed by SERVER_OR_SKIP.
std::string g_why;

// Starts one server before the first test and stops it after the last, because loading 10,000
// entries for each test would be slow. A failed start is not reported here but left to
// SERVER_OR_SKIP, so tests that need no slapd still run.
class ExtrasServer : public testing::Environment {
public:
    void SetUp() override {
        if (!velorn_test::slapd_installed(&g_why)) return;
        velorn_test::SlapdOptions o;
        o.extras = true;
        o.bulk_count = 10000;
        auto *s = new velorn_test::SlapdInstance;
        // The pointer is published only after a successful start, so a non-null g_srv means a
        // server that came up.
        if (velorn_test::start_slapd(o, s, &g_why)) g_srv = s;
        else delete s;
    }
    void TearDown() override {
        // Nothing to stop when slapd is not installed or did not start.
        if (!g_srv) return;
        std::string err;
        velorn_test::stop_slapd(*g_srv, &err);
        delete g_srv;
        g_srv = nullptr;
    }
};

// Registration happens during static initialisation, before the tests run. Google Test takes
// ownership of the object, so it must not be deleted here; the variable exists only to make the
// call happen.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new ExtrasServer);

// Separates two situations: without slapd the test is skipped, but an installed slapd that did not
// start is a failure. Both GTEST_SKIP and ASSERT_NE return from the enclosing function, so the
// macro belongs directly in a test body, before the first use of g_srv.
#define SERVER_OR_SKIP()                                                              \
    do {                                                                              \
        std::string why_;                                                             \
        if (!velorn_test::slapd_installed(&why_)) GTEST_SKIP() << why_;               \
        ASSERT_NE(g_srv, nullptr) << "slapd did not start:\n" << g_why;               \
    } while (0)

// Connection options in the spelling that ldapsearch and this tool share, so one list can drive
// both. Dereferences g_srv, so call it only after SERVER_OR_SKIP.
std::vector<std::string> uri_admin() {
    return {"-x", "-H", g_srv->uri, "-D", g_srv->admin_dn, "-y", g_srv->admin_password_file};
}

// Same as uri_admin, but bound as a user below kExtras, such as the proxy account. These users
// share one password file. Needs a running server too.
std::vector<std::string> as(const std::string &uid) {
    return {"-x", "-H", g_srv->uri, "-D", "uid=" + uid + "," + kExtras, "-y", g_srv->user_password_file};
}

const char kLdapsearch[] = "/usr/bin/ldapsearch";

bool have_ldapsearch() { return access(kLdapsearch, X_OK) == 0; }

// A loopback port where nothing listens (bound, then closed).
int dead_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so the port stays 0 and the kernel picks a free one when the socket is
    // bound.
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    // Reads back the port the kernel chose. The socket never listens, and once it is closed a
    // connection to that port is refused.
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    int port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// Counts matches that do not overlap, since the search resumes after the whole match: "aa" occurs
// twice in "aaaa". The text to find must not be empty, or the position would never advance.
int count_of(const std::string &s, const std::string &what) {
    int n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + what.size())) ++n;
    return n;
}

// ---- the same searches through ldapsearch and velorn-ldap ------------------------

TEST(CliLikeLdapsearch, SameBytesAndStatusAsLdapsearchLLL) {
    // No expected output is written down in this test; what ldapsearch prints and returns for the
    // same arguments is the expectation.
    SERVER_OR_SKIP();
    if (!have_ldapsearch()) GTEST_SKIP() << "ldap-utils is not installed (scripts/deps.sh installs it)";
    std::string filters = temp_path("filters");
    // The empty line is deliberate input: both tools read this file with -f and must treat it
    // alike.
    spit(filters, "alice\nbob\n\ncarol\n");
    struct Case {
        const char *name;
        std::vector<std::string> args;   // after -LLL and the connection options
    };
    // The cases cover failures as well as results: for a referral, a missing base, a size limit or
    // a refused control, the partial output and the exit status must agree with ldapsearch too.
    const Case cases[] = {
        {"first argument an attribute: the filter is (objectClass=*)", {"-b", kBase, "-s", "one", "dn"}},
        {"a filter and all attributes", {"-b", kPeople, "(uid=alice)"}},
        {"filter with = but no parentheses", {"-b", kPeople, "uid=bob", "cn", "sn"}},
        {"non-ASCII and escaped DNs", {"-b", kPeople, "-s", "one", "(|(sn=Ångström)(cn=Smith*))", "cn"}},
        {"binary value, folded at 76", {"-b", "uid=photo," + kPeople, "-s", "base", "jpegPhoto"}},
        {"ldif-wrap=no", {"-o", "ldif-wrap=no", "-b", "uid=photo," + kPeople, "-s", "base", "jpegPhoto"}},
        {"ldif-wrap=40", {"-o", "ldif-wrap=40", "-b", kPeople, "(uid=alice)", "description", "mail"}},
        {"attribute names only", {"-A", "-b", kPeople, "(uid=alice)", "cn", "mail"}},
        {"scope children leaves the base out", {"-s", "children", "-b", kExtras, "dn"}},
        {"a search reference under -LLL", {"-b", kBase, "-s", "one", "(ou=E*)", "ou"}},
        {"ManageDsaIT shows the referral object", {"-M", "-b", "ou=Elsewhere," + kBase, "-s", "base", "ref"}},
        {"referral result: no output, status 10", {"-b", "ou=Elsewhere," + kBase, "-s", "base"}},
        {"no such object", {"-b", "ou=Nowhere," + kBase}},
        {"size limit", {"-z", "3", "-b", kBulk, "-s", "one", "1.1"}},
        {"filters from a file, %s rules", {"-f", filters, "-b", kPeople, "(uid=%s)", "uid"}},
        {"sorted here with -S", {"-S", "uid", "-b", kPeople, "(|(uid=carol)(uid=alice)(uid=bob))", "uid"}},
        {"server-side sorting comment", {"-E", "sss=-uidNumber", "-b", kBulk, "-s", "one", "(departmentNumber=7)", "1.1"}},
        {"one page: empty cookie comment", {"-E", "pr=500/noprompt", "-b", kBulk, "-s", "one", "(departmentNumber=3)", "uid"}},
        {"sort without an ordering rule: 18", {"-E", "!sss=cn", "-b", kBulk, "-s", "one", "(departmentNumber=3)"}},
        {"false assertion: 122", {"-e", "assert=(uid=nobody)", "-b", kPeople, "(uid=alice)"}},
        {"true assertion", {"-e", "assert=(objectClass=*)", "-b", kPeople, "-s", "one", "(uid=alice)", "uid"}},
        {"critical unknown control: 12", {"-e", "!1.2.3.4.5", "-b", kPeople, "(uid=alice)"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The connection options come before the case's own, since those may end in a filter and
        // attribute names.
        std::vector<std::string> args = cat({"-LLL"}, cat(uri_admin(), c.args));
        // ldapsearch folds at 78 columns unless told otherwise; this tool
        // at 76, as -o ldif-wrap=76 makes ldapsearch do.
        bool wrap_given = std::find(c.args.begin(), c.args.end(), "-o") != c.args.end();
        // A case with its own -o is passed on unchanged, so its folding width is not set a second
        // time. In this table -o is used for ldif-wrap alone.
        ToolRun want = run_program(kLdapsearch, wrap_given ? args : cat({"-o", "ldif-wrap=76"}, args));
        ToolRun got = run_tool(cat({"search"}, args));
        EXPECT_EQ(got.status, want.status) << got.err << "\n--- ldapsearch:\n" << want.err;
        EXPECT_EQ(got.out, want.out) << got.err;
        // Two empty outputs would compare equal and prove nothing, for example after a typing
        // error in a DN. Empty output is accepted only together with a failing status.
        EXPECT_FALSE(got.out.empty() && want.status == 0) << "the case shows nothing";
    }
    unlink(filters.c_str());
}

// ---- ldap-utils options, exact output -------------------------------------------

TEST(CliHabits, OptionsTable) {
    SERVER_OR_SKIP();
    // The URL held by the referral object. The expected texts show that the tool reports it
    // instead of following it.
    const std::string ref = "ldap://127.0.0.1:1/ou=Elsewhere," + kBase;
    // Here out is compared as a whole, while err_has only has to occur somewhere in stderr.
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err_has;
    };
    // The ldif_wrap=20 case shows how folding counts: "dn: uid=bob,ou=Peopl" is 20 characters, and
    // the continuation " e,dc=example,dc=com" is 20 including its leading space. Likewise
    // "telephoneNumber: +1 " breaks after its trailing space. In the compare cases, QmFrZXI= is
    // the base64 form of Baker.
    const Case cases[] = {
        {"-LL keeps the version line and ends records with an empty line",
         cat({"search", "-LL"}, cat(uri_admin(), {"-b", kPeople, "(uid=bob)", "sn"})), 0,
         "version: 1\n\ndn: uid=bob," + kPeople + "\nsn: Baker\n\n", ""},
        {"-L writes the same, without ldapsearch's comments",
         cat({"search", "-L"}, cat(uri_admin(), {"-b", kPeople, "(uid=bob)", "sn"})), 0,
         "version: 1\n\ndn: uid=bob," + kPeople + "\nsn: Baker\n\n", ""},
        {"ldif_wrap, as ldapsearch's help spells it",
         cat({"search", "-LLL", "-o", "ldif_wrap=20"}, cat(uri_admin(), {"-b", kPeople, "(uid=bob)", "telephoneNumber"})), 0,
         "dn: uid=bob,ou=Peopl\n e,dc=example,dc=com\ntelephoneNumber: +1 \n 555 0103\n\n", ""},
        {"no -L: the tool's own framing",
         cat({"search"}, cat(uri_admin(), {"-b", kPeople, "(uid=bob)", "sn"})), 0,
         "version: 1\n\ndn: uid=bob," + kPeople + "\nsn: Baker\n", ""},
        {"references without -L", cat({"search"}, cat(uri_admin(), {"-b", kBase, "-s", "one", "(ou=Elsewhere)", "1.1"})), 0,
         "version: 1\n\n# search reference: " + ref + "??base\n", ""},
        {"referral result names its URL",
         cat({"search", "-LLL"}, cat(uri_admin(), {"-b", "ou=Elsewhere," + kBase, "-s", "base"})), LDAP_REFERRAL, "",
         "velorn-ldap: search: Referral returned (10)\n\tmatched DN: ou=Elsewhere," + kBase + "\nReferral: " + ref +
             "??base\n"},
        {"referral result of a modify", {"delete", "-H", g_srv->uri, "-D", g_srv->admin_dn, "-y", g_srv->admin_password_file, "uid=x,ou=Elsewhere," + kBase},
         LDAP_REFERRAL, "", "Referral: ldap://127.0.0.1:1/uid=x,ou=Elsewhere," + kBase},
        {"-n sends nothing", {"search", "-n", "-H", "ldap://127.0.0.1:1/", "-b", kBase, "uid=a"}, 0,
         "# would search base \"" + kBase + "\" scope sub filter uid=a\n", ""},
        {"-v says what it does", cat({"search", "-v", "-LLL"}, cat(uri_admin(), {"-b", kPeople, "(uid=bob)", "1.1"})), 0,
         "dn: uid=bob," + kPeople + "\n\n", "filter: (uid=bob)"},
        {"--version", {"search", "--version"}, 0, "", ""},
        {"-o with an unknown name", {"search", "-o", "colour=red"}, LDAP_PARAM_ERROR, "", "-o takes timeout=N"},
        {"bad scope", {"search", "-s", "deep"}, LDAP_PARAM_ERROR, "", "scope must be base, one, sub or children"},
        {"-E on a command that has none", {"delete", "-E", "pr=5", "x"}, LDAP_PARAM_ERROR, "", "delete takes no option -E"},
        {"authzid must be critical", cat({"search"}, cat(uri_admin(), {"-e", "authzid=dn:" + kBase})), LDAP_PARAM_ERROR,
         "", "proxied authorization must be critical"},
        {"bad page size", {"search", "-E", "pr=0"}, LDAP_PARAM_ERROR, "", "pr=SIZE"},
        {"generic control value form", {"search", "-e", "1.2.3=abc"}, LDAP_PARAM_ERROR, "", "OID=:value or OID=::base64"},
        {"compare attr:value", cat({"compare"}, cat(uri_admin(), {"uid=bob," + kPeople, "sn:Baker"})), LDAP_COMPARE_TRUE, "TRUE\n", ""},
        {"compare attr::base64", cat({"compare"}, cat(uri_admin(), {"uid=bob," + kPeople, "sn::QmFrZXI="})), LDAP_COMPARE_TRUE, "TRUE\n", ""},
        {"compare false", cat({"compare"}, cat(uri_admin(), {"uid=bob," + kPeople, "sn:Nobody"})), LDAP_COMPARE_FALSE,
         "FALSE\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun r = run_tool(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // The version text goes on with build details that vary, so only its fixed beginning is
        // compared, and this case's empty out is not used.
        if (std::string(c.name) == "--version") {
            EXPECT_EQ(r.out.rfind(std::string("velorn-ldap (VelornLDAP) ") + LDAP_VENDOR_VERSION_STRING + ", built ", 0),
                      0u) << r.out;
        } else {
            EXPECT_EQ(r.out, c.out);
        }
        // Three outcomes: a given text must occur in stderr; without one, a status of 0 demands an
        // empty stderr; a compare result of true or false, which is not 0, leaves stderr
        // unchecked.
        if (!c.err_has.empty()) {
            EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        } else if (c.status == 0) {
            EXPECT_EQ(r.err, "");
        }
    }
}

// ---- never hang -----------------------------------------------------------------

TEST(CliTimeout, SilentListenerEndsWithinTheTimeoutAndSaysSo) {
    // Needs no slapd. Each case measures the real time the process takes, so the limit is checked
    // in both directions as well as in the message.
    struct Case {
        const char *name;
        std::vector<std::string> opts;
        int seconds;   // the bound the message names
    };
    // The -l case asks for a limit of 1 second but expects 3: the tool waits 2 seconds longer than
    // the limit it sends, which leaves the server time to report the limit itself.
    const Case cases[] = {
        {"-o timeout", {"-o", "timeout=2"}, 2},
        {"--timeout", {"--timeout", "1"}, 1},
        {"-l with its margin", {"-l", "1"}, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        velorn_test::ScriptedServer server;
        // The connection is accepted but no request is answered, so connecting succeeds and the
        // wait for a reply is what has to end.
        server.accept().hold();
        // A steady clock, because a change of the system time during the wait would distort the
        // measurement.
        auto t0 = std::chrono::steady_clock::now();
        ToolRun r = run_tool(cat({"search", "-H", "ldap://127.0.0.1:" + std::to_string(server.port()) + "/", "-b",
                                  kBase},
                                 c.opts));
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(r.status, LDAP_TIMEOUT) << r.err;
        EXPECT_EQ(r.err, "velorn-ldap: search: no answer from the server within " + std::to_string(c.seconds) +
                             " s (85)\n");
        // The second allowed on top covers starting and ending the process; the lower bound
        // catches a tool that gives up early. For a bound of 3 the run must take at least 2.9 and
        // less than 4 seconds.
        EXPECT_LT(took, c.seconds + 1.0);
        EXPECT_GE(took, c.seconds - 0.1);
    }
}

// ---- connection failures name each host and why -----------------------------------

TEST(CliConnect, EachHostTriedIsNamedWithItsReason) {
    // Ports from dead_port make the refusals predictable, and no slapd is needed for this test.
    int p1 = dead_port(), p2 = dead_port();
    const std::string a = "127.0.0.1:" + std::to_string(p1), b = "127.0.0.1:" + std::to_string(p2);
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        // The complete stderr text, tabs and line ends included, so a missing, extra or reordered
        // host line fails the case.
        std::string err;
    };
    // Hosts must be listed in the order given, each with its own reason. Names under .invalid are
    // reserved and do not resolve, which gives "name not found". A list with at least one usable
    // URL ends in LDAP_SERVER_DOWN; a list that yields no session at all ends in
    // LDAP_CONNECT_ERROR, and mixed schemes are rejected as LDAP_PARAM_ERROR.
    const Case cases[] = {
        {"anonymous search, refused", {"search", "-H", "ldap://" + a + "/", "-b", kBase}, LDAP_SERVER_DOWN,
         "velorn-ldap: search: Can't contact LDAP server (81)\n\t" + a + ": connection refused\n"},
        {"a list: refused, unknown name, other scheme",
         {"search", "-H", "ldap://" + a + " ldap://nohost.invalid ldapi:/// ldap://" + b, "-b", kBase}, LDAP_SERVER_DOWN,
         "velorn-ldap: search: Can't contact LDAP server (81)\n\t" + a + ": connection refused\n\tnohost.invalid: name "
         "not found\n\tldapi:///: not supported\n\t" + b + ": connection refused\n"},
        {"-h host list", {"delete", "-h", a + " nohost.invalid", "cn=x"}, LDAP_SERVER_DOWN,
         "velorn-ldap: delete: Can't contact LDAP server (81)\n\t" + a + ": connection refused\n\tnohost.invalid: name "
         "not found\n"},
        {"bind with a DN names the bind", {"modify", "-H", "ldap://" + a, "-D", "cn=x", "-w", "y"}, LDAP_SERVER_DOWN,
         "velorn-ldap: modify: bind: Can't contact LDAP server (81)\n\t" + a + ": connection refused\n"},
        {"only an unsupported scheme", {"compare", "-H", "ldapi:///", "cn=x", "cn:x"}, LDAP_CONNECT_ERROR,
         "velorn-ldap: compare: cannot create a session for \"ldapi:///\"\n\tldapi:///: not supported\n"},
        {"mixed schemes", {"search", "-H", "ldap://" + a + " ldaps://" + b}, LDAP_PARAM_ERROR,
         "velorn-ldap: search: cannot create a session for \"ldap://" + a + " ldaps://" + b + "\"\n\tldap://" + a +
             ": ldap:// and ldaps:// cannot be mixed in one list\n\tldaps://" + b +
             ": ldap:// and ldaps:// cannot be mixed in one list\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun r = run_tool(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.err);
    }
}

// ---- LDIF input: byte-order mark, records without changetype, delete forms --------

TEST(CliInput, BomChangetypeLessRecordsAndDeleteForms) {
    // One story told in order: add a small subtree, modify it, delete parts of it, then remove the
    // rest. Later steps count on the entries earlier ones left behind, so the steps cannot be
    // rearranged.
    SERVER_OR_SKIP();
    std::string ldif = temp_path("in_ldif");
    // All entries written here live below this one, so the recursive delete near the end takes
    // them away together.
    const std::string ou = "ou=cli-input," + kBase;
    // Appends the admin connection options after the command's own arguments, so the tool also has
    // to accept options behind a DN. Standard input is /dev/null by default, which gives a command
    // that reads it an immediate end of file instead of a hang.
    auto run = [&](std::vector<std::string> args, const std::string &in = "/dev/null") {
        return run_tool(cat(std::move(args), uri_admin()), {}, in);
    };
    // An entry to add, with a byte-order mark in front of "dn".
    spit(ldif, "\xEF\xBB\xBF" "dn: " + ou + "\nobjectClass: organizationalUnit\nou: cli-input\n\n"
               "dn: cn=a," + ou + "\nobjectClass: device\ncn: a\n\n"
               "dn: cn=b,cn=a," + ou + "\nobjectClass: device\ncn: b\n\n"
               "dn: cn=c," + ou + "\nobjectClass: device\ncn: c\n");
    ToolRun r = run({"add", "-f", ldif});
    // Everything after this depends on the four entries, so a failed add ends the test.
    ASSERT_EQ(r.status, 0) << r.err;
    // Entries are added in file order, parents before children; the server would refuse cn=b if
    // cn=a were not there yet.
    EXPECT_EQ(r.out, "adding entry \"" + ou + "\"\nadding entry \"cn=a," + ou + "\"\nadding entry \"cn=b,cn=a," + ou +
                         "\"\nadding entry \"cn=c," + ou + "\"\n");
    // Records without changetype are modifications for modify, as
    // ldapmodify reads them; -a makes them entries to add.
    spit(ldif, "\xEF\xBB\xBF" "dn: cn=a," + ou + "\nreplace: description\ndescription: one\n-\nadd: serialNumber\n"
               "serialNumber: 7\n-\n");
    r = run({"modify", "-f", ldif});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "modifying entry \"cn=a," + ou + "\"\n");
    // Reads the entry back, since the message "modifying entry" alone does not show that both
    // changes arrived.
    r = run({"search", "-LLL", "-b", "cn=a," + ou, "-s", "base", "description", "serialNumber"});
    EXPECT_EQ(r.out, "dn: cn=a," + ou + "\ndescription: one\nserialNumber: 7\n\n");
    spit(ldif, "dn: cn=d," + ou + "\nobjectClass: device\ncn: d\n");
    // The record comes through standard input this time: the second argument of run is the input
    // file, and no -f is given.
    r = run({"modify", "-a"}, ldif);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "adding entry \"cn=d," + ou + "\"\n");

    // delete: DNs from standard input, -c going on past a failure.
    spit(ldif, "cn=d," + ou + "\ncn=missing," + ou + "\ncn=c," + ou + "\n");
    r = run({"delete"}, ldif);
    // The order in the file matters: cn=d is deleted first, cn=missing fails, and cn=c behind it
    // shows whether the tool went on.
    EXPECT_EQ(r.status, LDAP_NO_SUCH_OBJECT) << r.err;
    EXPECT_NE(r.err.find("delete \"cn=missing," + ou + "\": No such object (32)"), std::string::npos) << r.err;
    // Scope one lists direct children only, so cn=b below cn=a does not appear in these listings.
    r = run({"search", "-LLL", "-b", ou, "-s", "one", "1.1"});
    EXPECT_EQ(r.out, "dn: cn=a," + ou + "\n\ndn: cn=c," + ou + "\n\n") << "stopped at the missing entry";
    r = run({"delete", "-c", "-f", ldif});
    // On this second pass cn=d is gone as well, so two of the three deletes fail. The status stays
    // an error although cn=c is removed.
    EXPECT_EQ(r.status, LDAP_NO_SUCH_OBJECT) << r.err;
    r = run({"search", "-LLL", "-b", ou, "-s", "one", "1.1"});
    EXPECT_EQ(r.out, "dn: cn=a," + ou + "\n\n") << "-c went on to cn=c";

    // A non-leaf needs -r, which deletes children first.
    r = run({"delete", ou});
    EXPECT_EQ(r.status, LDAP_NOT_ALLOWED_ON_NONLEAF) << r.err;
    // With -n the order of a recursive delete can be seen without changing anything: cn=b, then
    // its parent cn=a, then the base. The real delete below still finds everything in place.
    r = run({"delete", "-r", "-n", ou});
    EXPECT_EQ(r.out, "would delete entry \"cn=b,cn=a," + ou + "\"\nwould delete entry \"cn=a," + ou +
                         "\"\nwould delete entry \"" + ou + "\"\n");
    // Also the cleanup: if the subtree stayed, the add at the start would fail on the next run
    // against the same server.
    r = run({"delete", "-r", ou});
    EXPECT_EQ(r.status, 0) << r.err;
    r = run({"search", "-LLL", "-b", ou, "-s", "base", "1.1"});
    EXPECT_EQ(r.status, LDAP_NO_SUCH_OBJECT);
    unlink(ldif.c_str());
}

// ---- controls against slapd -------------------------------------------------------

TEST(CliControls, SortVlvPagingAssertionAndProxyAgainstSlapd) {
    SERVER_OR_SKIP();
    // VLV 2 before, 3 after the target: the bulk set sorted by uidNumber.
    const std::string window = "dn: uid=b004998," + kBulk + "\n\ndn: uid=b004999," + kBulk + "\n\ndn: uid=b005000," +
                               kBulk + "\n\ndn: uid=b005001," + kBulk + "\n\ndn: uid=b005002," + kBulk +
                               "\n\ndn: uid=b005003," + kBulk + "\n\n# sortResult: (0) Success\n";
    // The context is chosen by the server, so any base64 text is accepted there. The closing $
    // requires this to be the last line of the output.
    const std::regex vlv_line("# vlvResult: pos=5000 count=10000 context=[A-Za-z0-9+/=]* \\(0\\) Success\n$");
    // Both spellings must reach the same entry: the first by position 5000, the second by the sort
    // value 105000. Two entries before and three after make a window of six, b004998 to b005003.
    for (const char *target : {"vlv=2/3/5000/0", "vlv=2/3:105000"}) {
        SCOPED_TRACE(target);
        ToolRun r = run_tool(cat({"search", "-LLL"},
                                 cat(uri_admin(), {"-b", kBulk, "-s", "one", "-E", "sss=uidNumber", "-E", target, "1.1"})));
        EXPECT_EQ(r.status, 0) << r.err;
        // Compares the beginning only; the line that follows holds the variable context and is
        // left to the regular expression.
        EXPECT_EQ(r.out.substr(0, window.size()), window);
        EXPECT_TRUE(std::regex_search(r.out, vlv_line)) << r.out;
    }
    // JSON: the result's controls as one line after the entries.
    ToolRun r = run_tool(cat({"search", "--json"},
                             cat(uri_admin(), {"-b", kBulk, "-s", "one", "-E", "sss=uidNumber", "-E", "vlv=0/0/1/0", "uid"})));
    EXPECT_EQ(r.status, 0) << r.err;
    // No entries are requested around position 1, so the first line is the entry b000001.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "{\"dn\":\"uid=b000001," + kBulk + "\",\"attributes\":{\"uid\":[\"b000001\"]}}");
    // The sort and VLV results must share one controls object, and it must end the output.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n\\{\"controls\":\\{\"sortResult\":\\{\"code\":0\\},"
                                                    "\"vlvResult\":\\{\"pos\":1,\"count\":10000,\"context\":\"[^\"]*\","
                                                    "\"code\":0\\}\\}\\}\n$")))
        << r.out;

    // Paged results: 500 a page over the 10,000 entries is 20 pages, the
    // last with an empty cookie.
    r = run_tool(cat({"search", "-LLL"}, cat(uri_admin(), {"-b", kBulk, "-s", "one", "-E", "pr=500/noprompt", "1.1"})));
    EXPECT_EQ(r.status, 0) << r.err;
    // Searching with a leading newline avoids counting text inside a line but misses a record at
    // the very start of the output, which is added separately.
    EXPECT_EQ(count_of(r.out, "\ndn: uid=b") + (r.out.rfind("dn: uid=b", 0) == 0 ? 1 : 0), 10000);
    EXPECT_EQ(count_of(r.out, "# pagedresults: cookie="), 20);
    // The text compared is 25 characters long with both newlines, so it must be the very end of
    // the output. Nothing follows the equals sign, which means the cookie is empty.
    EXPECT_EQ(r.out.substr(r.out.size() - 25), "\n# pagedresults: cookie=\n");
    r = run_tool(cat({"search", "--json"}, cat(uri_admin(), {"-b", kBulk, "-s", "one", "-E", "pr=6000/noprompt", "1.1"})));
    // Pages of 6000 split the 10,000 entries into 6000 and 4000, so two control lines are
    // expected.
    EXPECT_EQ(count_of(r.out, "{\"controls\":{\"pagedResults\":{\"cookie\":\""), 2);
    const std::string last = "{\"controls\":{\"pagedResults\":{\"cookie\":\"\",\"size\":0}}}\n";
    // The final line has to be the one with the empty cookie: its last occurrence must begin
    // exactly its own length before the end.
    EXPECT_EQ(r.out.rfind(last), r.out.size() - last.size()) << r.out.substr(r.out.size() - 200);

    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
    };
    const std::string target = "uid=target," + kExtras;
    std::string change = temp_path("ctl_ldif");
    // A replace gives the same result however often it is applied, so several cases can use this
    // file in turn.
    spit(change, "dn: " + target + "\nchangetype: modify\nreplace: description\ndescription: changed\n-\n");
    // The status alone is checked. The proxy cases use the same change and the same login and
    // differ only in the authzid control: without it the server answers 50, with it the change
    // goes through, in both the dn: and the u: form. A user who may not act for the target gets
    // 123. A "!" marks a control as critical.
    const Case cases[] = {
        {"VLV without sort: 76", cat({"search"}, cat(uri_admin(), {"-b", kBulk, "-s", "one", "-E", "vlv=1/1/5/0"})), 76},
        {"sort on cn without a rule: 18", cat({"search"}, cat(uri_admin(), {"-b", kBulk, "-s", "one", "-E", "!sss=cn"})), 18},
        {"sort on cn with a rule", cat({"search"}, cat(uri_admin(), {"-b", kExtras, "-E", "!sss=cn:caseIgnoreOrderingMatch", "1.1"})), 0},
        {"false assertion on modify: 122", cat({"modify", "-f", change, "-e", "assert=(description=nothing)"}, uri_admin()), 122},
        {"critical persistent search slapd lacks: 12", cat({"search"}, cat(uri_admin(), {"-b", kBase, "-E", "!ps=any/1/1"})), 12},
        {"the proxy alone may not modify the target: 50", cat({"modify", "-f", change}, as("proxy")), 50},
        {"as the target through the proxy: 0", cat({"modify", "-f", change, "-e", "!authzid=dn:" + target}, as("proxy")), 0},
        {"u: form", cat({"modify", "-f", change, "-e", "!authzid=u:target"}, as("proxy")), 0},
        {"a user without authzTo: 123", cat({"modify", "-f", change, "-e", "!authzid=dn:" + target}, as("other")), 123},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        r = run_tool(c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
    }
    unlink(change.c_str());
}

// ---- manual page and completion come from the option table ------------------------

TEST(CliDocs, ManualAndCompletionListEveryOptionOfHelp) {
    // Takes the manual and the completion script once, then holds the help of each command against
    // them, so an option that appears in the help but not in the other two is noticed.
    ToolRun man = run_tool({"--manual"});
    ASSERT_EQ(man.status, 0);
    // The first .TH line has to be the one with the tool's name; roff text writes a hyphen as \-.
    EXPECT_EQ(man.out.find(".TH VELORN\\-LDAP 1"), man.out.find(".TH"));
    ToolRun comp = run_tool({"--bash-completion"});
    ASSERT_EQ(comp.status, 0);
    for (const char *cmd : {"search", "add", "modify", "rename", "delete", "compare", "bind", "locate"}) {
        SCOPED_TRACE(cmd);
        ToolRun help = run_tool({cmd, "--help"});
        ASSERT_EQ(help.status, 0);
        // Every option --help shows is in the manual and completes for the
        // command.
        std::string script = temp_path("comp");
        // Appends to the completion script what bash would do for "velorn-ldap search -" with the
        // cursor on the third word: set COMP_WORDS and COMP_CWORD, call the function, and print
        // the candidates one per line.
        spit(script, comp.out + "\nCOMP_WORDS=(velorn-ldap " + cmd + " -); COMP_CWORD=2; _velorn_ldap; "
                                "printf '%s\\n' \"${COMPREPLY[@]}\"\n");
        ToolRun words = run_program("/bin/bash", {script});
        unlink(script.c_str());
        std::istringstream lines(help.out);
        std::string line;
        int options = 0;
        while (std::getline(lines, line)) {
            std::smatch m;
            // An option line starts with exactly two spaces followed by a short or long option;
            // usage text and continuation lines do not match and are passed over.
            if (!std::regex_search(line, m, std::regex("^  (-[A-Za-z]|--[a-z-]+)( |$)"))) continue;
            ++options;
            std::string opt = m[1];
            std::string roff;
            // Escapes the option as the manual does, so --json becomes \-\-json.
            for (char ch : opt) roff += ch == '-' ? std::string("\\-") : std::string(1, ch);
            // Two forms are accepted: .B for an option that stands alone and .BI for one followed
            // by an argument name.
            bool in_man = man.out.find(".B " + roff + "\n") != std::string::npos ||
                          man.out.find(".BI \"" + roff + " \"") != std::string::npos;
            EXPECT_TRUE(in_man) << opt;
            // A newline is put in front of the list so that its first word can match too. Matching
            // whole lines keeps an option from being satisfied by a longer one that merely begins
            // with it.
            EXPECT_NE(("\n" + words.out).find("\n" + opt + "\n"), std::string::npos) << opt << "\n" << words.out;
        }
        // Guards the loop: if the layout of the help changed and no line matched, every check
        // inside would be skipped without notice.
        EXPECT_GT(options, 2);
    }
}

} // namespace

namespace {

// ---- locate over a cache file (DNS is covered in the namespace tests) ------------

TEST(CliLocate, CacheFileListedInOrderSavedAndReadBack) {
    std::string cache = temp_path("locate_cache"), saved = temp_path("locate_saved");
    // The line for h2 stands before the one for h1 although h1 has the lower priority number, so
    // the expected order can only come from sorting. After the host come priority, weight and
    // port, as h2 1 0 1389 shows against the output below.
    spit(cache, "0\nldap a.example h2 1 0 1389 2 2 \"o=corp\" \"vendor x\" \"info y\"\n"
                "ldap a.example h1 0 0 2389 1 1 \"o=corp\"\nldap a.example other 0 0 1 0 0 \"o=else\"\n");
    // The registry is pointed at a path that does not exist, so settings on the machine running
    // the test cannot be picked up through it.
    const std::vector<std::string> env = {"VELORNLDAP_REGISTRY=/nonexistent/registry"};
    const std::vector<std::string> req = {"locate", "--source", "1", "--domain", "a.example", "--orvalis-domain", ""};
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    const std::string h1 = "h1:2389 priority=0 weight=0 suffix=\"o=corp\" security=ldap replica=master "
                           "domain=a.example service=ldap\n";
    const std::string h2 = "h2:1389 priority=1 weight=0 suffix=\"o=corp\" security=ldaps replica=replica "
                           "domain=a.example service=ldap vendor=\"vendor x\" info=\"info y\"\n";
    // The two zeros before the suffix in this record mean that neither a replica nor a security
    // field is printed.
    const std::string other = "other:1 priority=0 weight=0 suffix=\"o=else\" domain=a.example service=ldap\n";
    // Order matters: "saved" writes the file that the next case reads. That file holds the
    // filtered list, so reading it without a suffix gives h1 and h2 but not other. The first case
    // shows that O=Corp matches o=corp. Without a filter, h1 and other tie at priority 0 and
    // weight 0 and appear as they stand in the file, ahead of h2 with priority 1.
    const Case cases[] = {
        {"suffix filter, priority order", cat(req, {"--cache-file", cache, "--suffix", "O=Corp"}), 0, h1 + h2},
        {"no filter", cat(req, {"--cache-file", cache}), 0, h1 + other + h2},
        {"json", cat(req, {"--cache-file", cache, "--suffix", "o=corp", "--json"}), 0,
         "{\"host\":\"h1\",\"port\":2389,\"priority\":0,\"weight\":0,\"suffix\":\"o=corp\",\"service\":\"ldap\","
         "\"domain\":\"a.example\",\"replica\":\"master\",\"security\":\"ldap\"}\n"
         "{\"host\":\"h2\",\"port\":1389,\"priority\":1,\"weight\":0,\"suffix\":\"o=corp\",\"service\":\"ldap\","
         "\"domain\":\"a.example\",\"replica\":\"replica\",\"security\":\"ldaps\",\"vendor\":\"vendor x\","
         "\"info\":\"info y\"}\n"},
        {"saved", cat(req, {"--cache-file", cache, "--suffix", "o=corp", "--save", saved, "--ttl", "3600"}), 0, h1 + h2},
        {"the saved list reads back", cat(req, {"--cache-file", saved}), 0, h1 + h2},
        {"no cache file", cat(req, {"--cache-file", "/nonexistent/cache"}), LDAP_DNS_CONF_FILE_ERROR, ""},
        {"--ttl without --save", cat(req, {"--cache-file", cache, "--ttl", "5"}), LDAP_PARAM_ERROR, ""},
        {"bad source", {"locate", "--source", "7"}, LDAP_PARAM_ERROR, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun r = run_tool(c.args, env);
        EXPECT_EQ(r.status, c.status) << r.err;
        // Stdout must match exactly, so the failing cases with an empty out also show that nothing
        // was printed before the error.
        EXPECT_EQ(r.out, c.out) << r.err;
    }
    // The saved file expires: its first line is a time in the future.
    std::istringstream lines(slurp(saved));
    std::string first;
    // Skips leading comment lines; the empty body is enough because the condition leaves the first
    // other line in the variable.
    while (std::getline(lines, first) && first.rfind("#", 0) == 0) {
    }
    // The list was saved with a time to live of 3600 seconds. Asking for more than 3500 leaves 100
    // seconds for the time that passes between saving and this check.
    EXPECT_GT(atol(first.c_str()), static_cast<long>(time(nullptr)) + 3500) << slurp(saved);
    unlink(cache.c_str());
    unlink(saved.c_str());
}

} // namespace

namespace {

// ---- the tool's octets and entry change notifications (scripted server) -----------

using velorn_test::ber_int;
using velorn_test::ber_str;
using velorn_test::ber_tlv;
using velorn_test::Bytes;
using velorn_test::concat;

// Built from iterators, so NUL octets survive on the way to hex_form.
std::string text_of(const Bytes &b) { return std::string(b.begin(), b.end()); }

// A SearchResultEntry carrying an entry change notification.
Bytes changed_entry(int msgid, const std::string &dn, const Bytes &ecn_value) {
    // A minimal entry: tag 0x64 with the DN and one attribute, cn with the value x. It is the same
    // for each change, so the printed records differ only in the DN and the notification.
    Bytes entry = ber_tlv(0x64, concat({ber_str(0x04, dn), ber_tlv(0x30, ber_tlv(0x30, concat({ber_str(0x04, "cn"),
                                                                                            ber_tlv(0x31, ber_str(0x04, "x"))})))}));
    // The control leaves out the criticality, which defaults to false, and wraps the caller's
    // encoded value in an OCTET STRING.
    Bytes ctrl = ber_tlv(0x30, concat({ber_str(0x04, LDAP_CONTROL_ENTRYCHANGE), ber_tlv(0x04, ecn_value)}));
    // Controls follow the entry in the message under context tag 0xa0; with a single control no
    // further joining is needed.
    return ber_tlv(0x30, concat({ber_int(0x02, msgid), entry, ber_tlv(0xa0, ctrl)}));
}

// The script decides what the tool receives, so changes are sent whatever types the search asked
// for. The first half checks the printed comments and the octets of the request controls, the
// second half the JSON form.
TEST(CliScripted, PersistentSearchPrintsEachChangeAndControlOctetsAreExact) {
    velorn_test::ScriptedServer server;
    server.expect_request().reply(velorn_test::ldap_result_message(1, 0x61, 0));
    // Change types are 1 for add, 4 for modify and 8 for moddn. The second notification carries a
    // change number, the third a previous DN, so both optional fields are seen. A persistent
    // search would normally stay open; the final result message lets the tool exit.
    server.expect_request()
        .reply(changed_entry(2, "cn=added", ber_tlv(0x30, ber_int(0x0a, 1))))
        .reply(changed_entry(2, "cn=changed", ber_tlv(0x30, concat({ber_int(0x0a, 4), ber_int(0x02, 7)}))))
        .reply(changed_entry(2, "cn=moved", ber_tlv(0x30, concat({ber_int(0x0a, 8), ber_str(0x04, "cn=old")}))))
        .reply(velorn_test::ldap_result_message(2, 0x65, 0))
        .hold();
    ToolRun r = run_tool({"search", "-LLL", "-H", "ldap://" + server.host() + "/", "-b", "cn=x", "-E",
                          "ps=delete/1/1", "-e", "!authzid=dn:cn=a", "-e", "1.2.3.4=::AAEC", "1.1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "# entryChange: changeType=add\ndn: cn=added\ncn: x\n\n"
              "# entryChange: changeType=modify changeNumber=7\ndn: cn=changed\ncn: x\n\n"
              "# entryChange: changeType=moddn previousDN=cn=old\ndn: cn=moved\ncn: x\n\n");
    std::vector<velorn_test::Request> reqs = server.requests();
    // Index 0 is the bind and index 1 the search, so two requests must have been recorded before
    // the lookup below.
    ASSERT_GE(reqs.size(), 2u);
    // Comparing hex text lets the checks look for a run of octets inside the request. AAEC decodes
    // to 00 01 02. The persistent search value is 0f, or 15, octets long: the tag 30, the five
    // length octets 84 00 00 00 09, and nine octets for three INTEGERs of three octets each.
    std::string search = hex_form(text_of(reqs[1].octets));
    // Proxied authorization: critical, the identity without a NUL.
    EXPECT_NE(search.find(hex_form(text_of(concat({ber_str(0x04, LDAP_CONTROL_PROXYAUTH), velorn_test::hex("01 01 ff"),
                                                   ber_str(0x04, "dn:cn=a")})))),
              std::string::npos)
        << search;
    // A control given by OID with a base64 value: the decoded octets.
    EXPECT_NE(search.find(hex_form(text_of(concat({ber_str(0x04, "1.2.3.4"), velorn_test::hex("01 01 00 04 03 00 01 02")})))),
              std::string::npos)
        << search;
    // Persistent search: change type delete (2), changes only, return
    // entry change notifications, as three INTEGERs; not critical.
    EXPECT_NE(search.find(hex_form(text_of(concat({ber_str(0x04, LDAP_CONTROL_PERSISTENTSEARCH),
                                                   velorn_test::hex("01 01 00 04 0f 30 84 00 00 00 09 02 01 02 02 01 01 02 01 01")})))),
              std::string::npos)
        << search;

    // The same notifications as JSON members of the entries.
    velorn_test::ScriptedServer json_server;
    // A new server is needed because a script is played once, for one run of the tool.
    json_server.expect_request().reply(velorn_test::ldap_result_message(1, 0x61, 0));
    json_server.expect_request()
        .reply(changed_entry(2, "cn=added", ber_tlv(0x30, ber_int(0x0a, 1))))
        .reply(changed_entry(2, "cn=moved", ber_tlv(0x30, concat({ber_int(0x0a, 8), ber_str(0x04, "cn=old")}))))
        .reply(velorn_test::ldap_result_message(2, 0x65, 0))
        .hold();
    r = run_tool({"search", "--json", "-H", "ldap://" + json_server.host() + "/", "-b", "cn=x", "-E", "ps=any/0/1"});
    EXPECT_EQ(r.status, 0) << r.err;
    // In JSON the notification is a member of its entry's own line, where LDIF puts it in a
    // comment before the record.
    EXPECT_EQ(r.out,
              "{\"dn\":\"cn=added\",\"attributes\":{\"cn\":[\"x\"]},\"controls\":{\"entryChange\":{\"changeType\":\"add\"}}}\n"
              "{\"dn\":\"cn=moved\",\"attributes\":{\"cn\":[\"x\"]},\"controls\":{\"entryChange\":{\"changeType\":\"moddn\","
              "\"previousDN\":\"cn=old\"}}}\n");
}

} // namespace

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>

namespace {

// ---- paged results ask on a terminal ------------------------------------------------

// Runs the tool on a pseudo-terminal; answers[i] is typed at the i-th
// prompt. Returns the exit status; the terminal's output in *out.
int run_on_terminal(const std::vector<std::string> &args, const std::vector<std::string> &answers, std::string *out) {
    // The child gets the terminal as its standard input and output, which is what makes the tool
    // prompt. The parent reads from and types into the master side.
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        // The pointers refer to strings owned by args, which stay alive until execv replaces the
        // process. The closing null pointer marks the end of the list for execv.
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(VELORN_CLI_PATH));
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only if execv failed. _exit leaves at once, so the child does not run the test
        // program's exit handlers or flush its copied buffers.
        _exit(127);
    }
    if (pid < 0) return -1;
    // seen counts the prompts already handled, answered the answers used up. They part once the
    // answers run out: from then on "0" is typed, which asks the tool to stop.
    size_t answered = 0, seen = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        struct pollfd p {master, POLLIN, 0};
        if (std::chrono::steady_clock::now() > deadline) {
            // After 20 seconds the child is killed; waitpid below then reports a signal, and the
            // function returns -1.
            kill(pid, SIGKILL);
            break;
        }
        // The wait is limited to 200 ms so that the deadline is checked even when the tool prints
        // nothing.
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[65536];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;   // EIO once the child has gone
        out->append(buf, static_cast<size_t>(n));
        // Counts over all the output so far and not just this chunk, so a prompt split between two
        // reads is still recognised, and seen keeps it from being answered twice.
        size_t prompts = static_cast<size_t>(count_of(*out, "Press [size] Enter"));
        while (seen < prompts) {
            ++seen;
            std::string a = answered < answers.size() ? answers[answered++] : "0";
            a += "\n";
            if (write(master, a.data(), a.size()) != static_cast<ssize_t>(a.size())) break;
        }
    }
    int st = 0;
    // Collects the child on every way out of the loop, so no zombie is left and the exit status is
    // available.
    waitpid(pid, &st, 0);
    close(master);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(CliPaging, PromptsOnATerminalAndStopsWithSizeZero) {
    SERVER_OR_SKIP();
    // departmentNumber=7 holds 100 bulk entries: pages of 30, then 20 on
    // request, then a stop.
    std::string out;
    // The answers play out as 30 entries, Enter for another 30, 20 for 20 more, then 0: 80 entries
    // in total and three prompts. The size typed becomes the new default, so the third prompt
    // offers 20.
    int status = run_on_terminal(cat({"search", "-LLL"}, cat(uri_admin(), {"-b", kBulk, "-s", "one", "-E", "pr=30",
                                                                           "(departmentNumber=7)", "1.1"})),
                                 {"", "20", "0"}, &out);
    EXPECT_EQ(status, 0) << out;
    // The text searched for contains no newline, since a terminal may turn line ends into carriage
    // return and newline.
    EXPECT_EQ(count_of(out, "dn: uid=b"), 80) << out;
    EXPECT_EQ(count_of(out, "Press [size] Enter for the next {30|size} entries"), 2) << out;
    EXPECT_EQ(count_of(out, "Press [size] Enter for the next {20|size} entries"), 1) << out;
    // The stop is a page request of size 0 with the last cookie, which
    // slapd answers by letting the search go.
    std::string log = slurp(g_srv->log);
    // The server's log shows that the search was ended on its side too, which the tool's output
    // alone could not tell.
    EXPECT_NE(log.find("search abandoned by pagedResult size=0"), std::string::npos);
    // Without a terminal the pages follow one another.
    ToolRun r = run_tool(cat({"search", "-LLL"}, cat(uri_admin(), {"-b", kBulk, "-s", "one", "-E", "pr=30",
                                                                   "(departmentNumber=7)", "1.1"})));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.out, "dn: uid=b"), 100);
    // All 100 entries arrive in pages of 30, 30, 30 and 10, each followed by its cookie line.
    EXPECT_EQ(count_of(r.out, "# pagedresults: cookie="), 4);
}

} // namespace
