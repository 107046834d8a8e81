// test_cli_locate_dns.cpp - velorn-ldap locate and -H ldap:///DN against
// dnsmasq on 127.0.0.1:53, in network and mount namespaces the test makes
// (unshare): loopback brought up, a private resolv.conf bound over
// /etc/resolv.conf, a private slapd that the DNS records name. Where
// namespaces, dnsmasq or slapd are missing the test is skipped, saying so.
//
// The test binary runs itself again inside the namespaces; the tool it
// starts there inherits them. One thread; no locks.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "ldap.h"
#include "cli_runner.h"

namespace {

using namespace velorn_cli_test;

// Checks how the tool finds directory servers through DNS, using a private name server and a
// private slapd. The single test runs in two passes, told apart by this environment variable: the
// outer pass starts the same binary under unshare with the variable set and judges it by exit
// status and output, and the inner pass does the real work. Inside, loopback must come up first,
// then slapd, then Dns, whose records carry the port slapd was given. Set-up commands go through
// shell, whose output becomes the reason when the test is skipped.
const char kInside[] = "VELORN_CLI_DNS_NAMESPACE";

// Standard error is merged into the returned text, so messages from failed commands can be
// searched and shown. status receives the raw wait status from pclose, or -1 when popen fails; 0
// means a clean exit with code 0.
std::string shell(const std::string &cmd, int *status) {
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    std::string out;
    char buf[512];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    *status = p ? pclose(p) : -1;
    return out;
}

// dnsmasq with the test's records, answering for example.test only.
struct Dns {
    std::string dir, pidfile;
    bool up = false;

    bool start(const std::string &records, std::string *why) {
        // A writable array, because mkdtemp replaces the X characters in place.
        char t[] = "/tmp/tool-cli-dns.XXXXXX";
        if (!mkdtemp(t)) return *why = "mkdtemp failed", false;
        dir = t;
        pidfile = dir + "/pid";
        // The temporary stream is destroyed at the end of the statement, so the file is written
        // and closed before it is mounted.
        std::ofstream(dir + "/resolv.conf") << "search example.test\nnameserver 127.0.0.1\n";
        std::ofstream(dir + "/conf") << "port=53\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\n"
                                        "local=/test/\n" << records;
        int st;
        // Needs the private mount namespace: there the bind mount replaces resolv.conf for this
        // process and the tools it starts, sending their lookups to 127.0.0.1.
        std::string out = shell("mount --bind " + dir + "/resolv.conf /etc/resolv.conf", &st);
        if (st != 0) return *why = "namespace set-up: " + out, false;
        out = shell("dnsmasq --conf-file=" + dir + "/conf --pid-file=" + pidfile, &st);
        if (st != 0) return *why = "dnsmasq: " + out, false;
        // Waits for the pid file, which the destructor needs to stop dnsmasq: at most 50 rounds of
        // 20 ms, one second in all.
        for (int i = 0; i < 50 && access(pidfile.c_str(), R_OK) != 0; ++i) usleep(20000);
        up = true;
        return true;
    }
    // The pid file lies in dir, so it is read before the directory is removed. After SIGTERM, kill
    // with signal 0 only asks whether the process still exists, for up to a second. If start
    // failed early, up is false and only the directory is removed.
    ~Dns() {
        if (up) {
            std::ifstream in(pidfile);
            int pid = 0;
            in >> pid;
            if (pid > 0) kill(pid, SIGTERM);
            for (int i = 0; i < 50 && pid > 0 && kill(pid, 0) == 0; ++i) usleep(20000);
        }
        if (!dir.empty()) (void)!system(("rm -rf " + dir).c_str());
    }
};

TEST(CliLocateDns, LocateListsTheRecordsAndLdapUrlWithoutHostSearchesTheServerFound) {
    if (!getenv(kInside)) {
        char exe[4096];
        // readlink does not terminate the string, so one byte is held back for the zero added
        // below.
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        ASSERT_GT(n, 0);
        exe[n] = '\0';
        int st;
        // Without root, -r maps the user to root in a new user namespace, which gives the rights
        // to create the other two.
        std::string out = shell(std::string(kInside) + "=1 unshare --net --mount " + (geteuid() == 0 ? "" : "-r ") +
                                    exe + " --gtest_filter=CliLocateDns.*",
                                &st);
        // "unshare: " counts only at the very start of the output, where unshare reports that it
        // could not set up the namespaces.
        if (out.find("[  SKIPPED ]") != std::string::npos || out.find("unshare: ") == 0) GTEST_SKIP() << out;
        EXPECT_EQ(st, 0) << out;
        // Exit status 0 alone would not do: a filter that matches no test also ends with 0.
        EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
        return;
    }
    std::string why;
    if (!velorn_test::slapd_installed(&why)) GTEST_SKIP() << "no private directory server: " << why;
    int st;
    // A new network namespace starts with its loopback interface down.
    std::string out = shell("ip link set lo up", &st);
    if (st != 0) GTEST_SKIP() << "namespace set-up: " << out;
    velorn_test::SlapdInstance srv;
    ASSERT_TRUE(velorn_test::start_slapd({}, &srv, &why)) << why;
    const std::string p = std::to_string(srv.port);
    Dns dns;
    // The fields after the target are port, priority and weight. dir1 is listed first with
    // priority 1 and other second with priority 0, so the first case passes only if the tool sorts
    // by priority.
    if (!dns.start("srv-host=_ldap._tcp.example.test,dir1.example.test," + p + ",1,10\n"
                   "txt-record=dir1.example.test,\"service:ldap://dir1.example.test/dc=example,dc=com\"\n"
                   "host-record=dir1.example.test,127.0.0.1\n"
                   "srv-host=_ldap._tcp.example.test,other.example.test,1389,0,10\n"
                   "txt-record=other.example.test,\"service:ldap://other.example.test/o=elsewhere\"\n",
                   &why)) {
        // GTEST_SKIP returns from the test, so slapd has to be stopped before it.
        velorn_test::stop_slapd(srv, &why);
        GTEST_SKIP() << why;
    }
    const std::vector<std::string> env = {"VELORNLDAP_REGISTRY=/nonexistent/registry"};
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    const Case cases[] = {
        {"the system's domain, priority order", {"locate", "--source", "2"}, 0,
         "other.example.test:1389 priority=0 weight=10 suffix=\"o=elsewhere\" security=ldap domain=example.test "
         "service=_ldap\n"
         "dir1.example.test:" + p + " priority=1 weight=10 suffix=\"dc=example,dc=com\" security=ldap "
         "domain=example.test service=_ldap\n"},
        {"suffix filter, JSON", {"locate", "--source", "2", "--suffix", "dc=example,dc=com", "--json"}, 0,
         "{\"host\":\"dir1.example.test\",\"port\":" + p + ",\"priority\":1,\"weight\":10,"
         "\"suffix\":\"dc=example,dc=com\",\"service\":\"_ldap\",\"domain\":\"example.test\",\"security\":\"ldap\"}\n"},
        {"nothing for a suffix", {"locate", "--source", "2", "--suffix", "o=nowhere"}, LDAP_DNS_NO_SERVERS, ""},
        {"-H ldap:///DN goes through ldap_init",
         {"search", "-LLL", "-H", "ldap:///dc=example,dc=com", "-b", "dc=example,dc=com", "-s", "base", "dn"}, 0,
         "dn: dc=example,dc=com\n\n"},
        {"no server for the DN",
         {"search", "-LLL", "-H", "ldap:///o=nowhere", "-b", "o=nowhere", "-s", "base"}, LDAP_CONNECT_ERROR, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun r = run_tool(c.args, env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out) << r.err;
        if (c.status == LDAP_DNS_NO_SERVERS) {
            EXPECT_EQ(r.err, "velorn-ldap: locate: no LDAP server found (133)\n");
        }
        if (c.status == LDAP_CONNECT_ERROR) {
            EXPECT_EQ(r.err, "velorn-ldap: search: cannot create a session for \"ldap:///o=nowhere\"\n"
                             "\tldap:///o=nowhere: no server found by DNS location\n");
        }
    }
    // slapd is stopped explicitly, while dnsmasq is stopped by the destructor of dns on return.
    velorn_test::stop_slapd(srv, &why);
}

} // namespace
