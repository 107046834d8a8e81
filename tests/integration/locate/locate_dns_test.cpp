// locate_dns_test.cpp - server location against dnsmasq on 127.0.0.1:53.
//
// The library always asks port 53 and reads the system's resolver
// configuration, so each test re-runs itself in new network and mount
// namespaces (unshare): loopback brought up, a private resolv.conf bound
// over /etc/resolv.conf, dnsmasq started with the test's records. Where
// namespaces or dnsmasq are not available the test is skipped, saying so.
// Sessions made from host-less LDAP URLs search a private slapd started in
// the same namespaces, which dnsmasq names.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core.h"
#include "ldap.h"
#include "support/slapd/slapd_fixture.h"

namespace {

// Drives ldap_server_locate, the saved server list and host-less ldap_init URLs against DNS
// records that each test supplies. A test body is entered twice: the outer process stops in
// RUN_IN_NAMESPACES, where it judges the child's exit status and output, and the inner one,
// recognised by the variable named here, goes on to the checks. The inner run starts a Dnsmasq
// with a record set, calls the library and compares the lists or handles it gets. The query log
// kept by Dnsmasq shows what was asked, and must be read before that object is destroyed, because
// its directory goes with it.
const char kInside[] = "VELORN_LOCATE_NAMESPACE";

// Returns the command's output and puts the raw pclose status in *status, not a bare exit code: on
// Linux an exit code of 1 arrives as 256, so callers compare with 0 only. When popen fails the
// status is -1 and the output is empty.
std::string run(const std::string &cmd, int *status) {
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    std::string out;
    // A line longer than 511 bytes arrives in several pieces, and appending them puts it together
    // again.
    char buf[512];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    *status = p ? pclose(p) : -1;
    return out;
}

// Outside the namespaces: the test runs itself again inside them and
// takes over the verdict.
#define RUN_IN_NAMESPACES()                                                                              \
    do {                                                                                                 \
        if (!getenv(kInside)) {                                                                          \
            const auto *t = ::testing::UnitTest::GetInstance()->current_test_info();                     \
            char exe[4096];                                                                              \
            ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);                                 \
            ASSERT_GT(n, 0);                                                                             \
            exe[n] = '\0';                                                                               \
            int st;                                                                                      \
            std::string out = run(std::string(kInside) + "=1 unshare --net --mount " +                   \
                                      (geteuid() == 0 ? "" : "-r ") + exe + " --gtest_filter=" +         \
                                      t->test_suite_name() + "." + t->name(),                            \
                                  &st);                                                                  \
            if (out.find("[  SKIPPED ]") != std::string::npos || out.find("unshare: ") == 0)             \
                GTEST_SKIP() << out;                                                                     \
            EXPECT_EQ(st, 0) << out;                                                                     \
            EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;                        \
            return;                                                                                      \
        }                                                                                                \
    } while (0)

// Owns one dnsmasq daemon and its temporary directory. stop() ends only the daemon, so the log and
// anything a test stored in dir stay readable until the destructor. start() mounts over the
// system's resolver file and therefore belongs after RUN_IN_NAMESPACES.
struct Dnsmasq {
    std::string dir, pidfile, log;
    // Becomes true only at the end of start(), so stop() does nothing after a failed set-up or a
    // second call.
    bool up = false;

    // Brings up loopback, binds our resolv.conf and starts dnsmasq;
    // false (with why) when the namespace does not allow it.
    bool start(const std::string &records, std::string *why) {
        // mkdtemp writes the final name into its argument, which is why this is a local array and
        // not a string literal.
        char t[] = "/tmp/locate-dns.XXXXXX";
        dir = mkdtemp(t);
        pidfile = dir + "/pid";
        log = dir + "/log";
        // Each temporary stream is closed at the end of its statement, so the files are complete
        // before a command reads them. The search order matters: the first test expects servers of
        // example.test ahead of those of other.test.
        std::ofstream(dir + "/resolv.conf") << "search example.test other.test\nnameserver 127.0.0.1\n";
        // no-resolv keeps dnsmasq from taking its upstream server from the resolver file, which
        // will name dnsmasq itself. local=/test/ makes it answer for names under test without
        // forwarding, and log-queries writes the lines that queries() picks out.
        std::ofstream(dir + "/conf") << "port=53\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\n"
                                        "local=/test/\nlog-queries\nlog-facility=" << log << "\n" << records;
        int st;
        std::string out = run("ip link set lo up && mount --bind " + dir + "/resolv.conf /etc/resolv.conf", &st);
        // The comma expression stores the reason and then yields false as the return value.
        if (st != 0) return *why = "namespace set-up: " + out, false;
        // dnsmasq puts itself in the background, so this command returns while the daemon lives
        // on, and its status tells whether start-up succeeded.
        out = run("dnsmasq --conf-file=" + dir + "/conf --pid-file=" + pidfile, &st);
        if (st != 0) return *why = "dnsmasq: " + out, false;
        // Waits for the pid file for at most 50 steps of 20 ms, one second in all, since stop()
        // finds the daemon only through that file.
        for (int i = 0; i < 50 && access(pidfile.c_str(), R_OK) != 0; ++i) usleep(20000);
        up = true;
        return true;
    }
    // The daemon is not a child of this process, so it cannot be waited for; its end is seen by
    // polling with signal 0 for up to a second. The cache test depends on that wait, as its next
    // lookups must meet a DNS server that is gone.
    void stop() {
        if (!up) return;
        std::ifstream in(pidfile);
        int pid = 0;
        in >> pid;
        // The pid stays 0 when the file is missing or unreadable, and kill with 0 would signal the
        // test's own process group.
        if (pid > 0) kill(pid, SIGTERM);
        for (int i = 0; i < 50 && pid > 0 && kill(pid, 0) == 0; ++i) usleep(20000);
        up = false;
    }
    std::string queries() const {
        std::ifstream in(log);
        std::ostringstream out;
        std::string line;
        while (std::getline(in, line)) {
            size_t q = line.find("query[");
            if (q != std::string::npos) out << line.substr(q, line.find(" from ") - q) << "\n";
        }
        return out.str();
    }
    ~Dnsmasq() {
        stop();
        // dir is empty when start() was never called, and then there is nothing to remove. The
        // negation and cast quiet the warning about an ignored result.
        if (!dir.empty()) (void)!system(("rm -rf " + dir).c_str());
    }
};

std::string records() {
    std::string r =
        "srv-host=_ldap._tcp.example.test,ldap2.example.test,636,1,40\n"
        "srv-host=_ldap._tcp.example.test,ldap1.example.test,389,0,60\n"
        "txt-record=ldap1.example.test,\"service:ldap://ldap1.example.test/dc=example,dc=test\","
        "\"ldaptype:master\",\"ldapvendor:Velorn\"\n"
        "srv-host=_ldap._tcp.other.test,ldap3.other.test,389,0,0\n";
    // Sixty SRV records under one name make an answer too large for a single UDP reply, which the
    // transport test needs.
    for (int i = 0; i < 60; ++i)
        r += "srv-host=_ldap._tcp.big.test,h" + std::to_string(i) + ".big.test,389,0,10\n";
    return r;
}

int count(const server_info *l) {
    int n = 0;
    for (; l; l = l->next) ++n;
    return n;
}

// The records list ldap2 (priority 1) before ldap1 (priority 0), so finding ldap1 first shows
// sorting by priority. ldap3 also has priority 0 yet comes last, so sorting stays within a domain
// and the domains keep their resolv.conf order. Only ldap1 has a TXT record, which supplies the
// suffix and vendor checked here.
TEST(LocateDns, SystemDomainsInOrderWithHostAttributes) {
    RUN_IN_NAMESPACES();
    Dnsmasq dns;
    std::string why;
    if (!dns.start(records(), &why)) GTEST_SKIP() << why;
    server_request req{};
    req.source = 2;
    req.timeout = 2;
    req.orvalis_domain = const_cast<char *>("");
    server_info *list = nullptr;
    ASSERT_EQ(ldap_server_locate(&req, &list), LDAP_SUCCESS) << dns.queries();
    ASSERT_EQ(count(list), 3);
    EXPECT_STREQ(list->host, "ldap1.example.test");
    EXPECT_EQ(list->port, 389);
    EXPECT_EQ(list->sec_flag, 1);
    EXPECT_EQ(list->replica, 1);
    EXPECT_STREQ(list->suffix, "dc=example,dc=test");
    EXPECT_STREQ(list->vendor, "Velorn");
    EXPECT_STREQ(list->domain, "example.test");
    EXPECT_STREQ(list->next->host, "ldap2.example.test");
    EXPECT_EQ(list->next->priority, 1);
    EXPECT_STREQ(list->next->next->host, "ldap3.other.test");
    EXPECT_STREQ(list->next->next->domain, "other.test");
    ldap_server_free_list(list);
}

// Transport 0 starts with UDP and moves to TCP, 1 stays with UDP, and 2 uses TCP alone. Only UDP
// alone reports truncation, and it still hands back a partial list that has to be freed like a
// full one.
TEST(LocateDns, TransportPolicyOnATruncatedReply) {
    RUN_IN_NAMESPACES();
    Dnsmasq dns;
    std::string why;
    if (!dns.start(records(), &why)) GTEST_SKIP() << why;
    char big[] = "big.test";
    char *domains[] = {big, nullptr};
    server_request req{};
    req.source = 2;
    req.timeout = 2;
    req.orvalis_domain = const_cast<char *>("");
    req.domains = domains;
    for (int transport : {0, 1, 2}) {
        SCOPED_TRACE(transport);
        req.transport = transport;
        server_info *list = nullptr;
        int rc = ldap_server_locate(&req, &list);
        if (transport == 1) {
            EXPECT_EQ(rc, LDAP_DNS_TRUNCATED);
            EXPECT_GT(count(list), 0);
            EXPECT_LT(count(list), 60);
        } else {
            EXPECT_EQ(rc, LDAP_SUCCESS);
            EXPECT_EQ(count(list), 60) << "UDP then TCP, or TCP alone, gives the whole answer";
        }
        ldap_server_free_list(list);
    }
}

TEST(LocateDns, DeadFirstNameServerAndTheCacheWhileDnsIsDown) {
    RUN_IN_NAMESPACES();
    Dnsmasq dns;
    std::string why;
    if (!dns.start(records(), &why)) GTEST_SKIP() << why;
    char dead[] = "127.0.0.9", live[] = "127.0.0.1";
    char *servers[] = {dead, live, nullptr};
    server_request req{};
    req.source = 2;
    req.timeout = 1;
    req.orvalis_domain = const_cast<char *>("");
    req.nameservers = servers;
    server_info *list = nullptr;
    ASSERT_EQ(ldap_server_locate(&req, &list), LDAP_SUCCESS);
    EXPECT_EQ(count(list), 3);
    std::string cache = dns.dir + "/cache.conf";
    // The list is saved before it is freed, into the directory that outlives dns.stop().
    ASSERT_EQ(ldap_server_conf_save(cache.data(), 600, list), LDAP_SUCCESS);
    ldap_server_free_list(list);

    dns.stop();
    req.nameservers = nullptr;
    // Source 1 together with cache_file is answered from the saved list although DNS is down; the
    // suffix check shows that TXT data survives the round trip.
    req.source = 1;
    req.cache_file = cache.data();
    ASSERT_EQ(ldap_server_locate(&req, &list), LDAP_SUCCESS);
    ASSERT_EQ(count(list), 3);
    EXPECT_STREQ(list->host, "ldap1.example.test");
    EXPECT_STREQ(list->suffix, "dc=example,dc=test");
    ldap_server_free_list(list);
    req.source = 2;
    // list still holds the pointer just freed, so the null check below also proves that a failed
    // lookup resets the output.
    EXPECT_EQ(ldap_server_locate(&req, &list), LDAP_CONNECT_ERROR) << "with DNS down";
    EXPECT_EQ(list, nullptr);
}

// The request leaves orvalis_domain null, so "corp" in the queries can only come from the registry
// file. Names without underscores are tried first, each form with and then without corp, and only
// the fourth name has records, which is why service is "_ldap".
TEST(LocateDns, ServiceNameAttemptsInTheQueryLog) {
    RUN_IN_NAMESPACES();
    Dnsmasq dns;
    std::string why;
    if (!dns.start(records(), &why)) GTEST_SKIP() << why;
    std::string reg = dns.dir + "/registry";
    std::ofstream(reg) << "[SOFTWARE\\Velorn\\LDAP]\norvalis_domain = corp\n";
    setenv("VELORNLDAP_REGISTRY", reg.c_str(), 1);
    char d[] = "example.test";
    char *domains[] = {d, nullptr};
    server_request req{};
    req.source = 2;
    req.timeout = 2;
    req.domains = domains;
    server_info *list = nullptr;
    ASSERT_EQ(ldap_server_locate(&req, &list), LDAP_SUCCESS);
    EXPECT_STREQ(list->service, "_ldap");
    ldap_server_free_list(list);
    unsetenv("VELORNLDAP_REGISTRY");
    std::string log = dns.queries();
    // Host attribute lookups follow the service lookups, so the log is cut at the first TXT query.
    // Without one, find gives npos and the whole log is compared.
    EXPECT_EQ(log.substr(0, log.find("query[TXT]")),
              "query[ANY] ldap.corp.tcp.example.test\n"
              "query[ANY] ldap.tcp.example.test\n"
              "query[ANY] _ldap.corp._tcp.example.test\n"
              "query[ANY] _ldap._tcp.example.test\n");
}

// Servers of _ldap._tcp.example.test for host-less URLs: the slapd of the
// test (dc=example,dc=com, plain), a plain server of another suffix ahead
// of it, and an ldaps server of the same suffix.
std::string directory_records(int slapd_port) {
    std::string p = std::to_string(slapd_port);
    // Priorities 0, 1 and 2 fix the order other, dir1, secure, whatever the order of the lines.
    // Only dir1 has an address record; for the other two the test compares names without
    // connecting.
    return "srv-host=_ldap._tcp.example.test,dir1.example.test," + p + ",1,10\n"
           "txt-record=dir1.example.test,\"service:ldap://dir1.example.test/dc=example,dc=com\"\n"
           "host-record=dir1.example.test,127.0.0.1\n"
           "srv-host=_ldap._tcp.example.test,other.example.test,1389,0,10\n"
           "txt-record=other.example.test,\"service:ldap://other.example.test/o=elsewhere\"\n"
           "srv-host=_ldap._tcp.example.test,secure.example.test,1636,2,10\n"
           "txt-record=secure.example.test,\"service:ldaps://secure.example.test/dc=example,dc=com\"\n";
}

TEST(LocateDns, InitWithoutHostSearchesTheSlapdFound) {
    RUN_IN_NAMESPACES();
    std::string why;
    if (!velorn_test::slapd_installed(&why)) GTEST_SKIP() << "no private directory server: " << why;
    Dnsmasq dns;
    // Loopback first: the directory server listens there.
    int st;
    std::string out = run("ip link set lo up", &st);
    if (st != 0) GTEST_SKIP() << "namespace set-up: " << out;
    velorn_test::SlapdInstance srv;
    // slapd has to start before dnsmasq, because the port it was given goes into the SRV record.
    ASSERT_TRUE(velorn_test::start_slapd({}, &srv, &why)) << why;
    if (!dns.start(directory_records(srv.port), &why)) {
        velorn_test::stop_slapd(srv, &why);
        GTEST_SKIP() << why;
    }
    const std::string dir1 = "dir1.example.test:" + std::to_string(srv.port);

    // Which servers each URL gives: the DN filters by suffix, the scheme
    // leaves out servers of the other security, no DN keeps every suffix.
    struct Case {
        const char *url;
        std::string want_hosts;   // empty: no handle
        // The handle's own port stays at the scheme's default, 389 or 636, because each host in
        // ld_host carries its SRV port, as in "other.example.test:1389".
        int want_port;
        int want_ssl;
    } cases[] = {
        {"ldap:///dc=example,dc=com", dir1, 389, 0},
        {"LDAP:///DC=Example,DC=Com", dir1, 389, 0},
        {"ldap:///ou=people,dc=example,dc=com", "", 0, 0},   // no server holds that suffix
        {"ldap:///dc=example%2cdc=com", dir1, 389, 0},
        {"ldaps:///dc=example,dc=com", "secure.example.test:1636", 636, 1},
        {"ldap:///", "other.example.test:1389 " + dir1, 389, 0},
        {"ldap:///o=elsewhere ldap:///dc=example,dc=com", "other.example.test:1389", 389, 0},
        {"ldap:///o=nowhere", "", 0, 0},
        {"ldaps:///o=elsewhere", "", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        LDAP *ld = ldap_init(c.url, 0);
        if (c.want_hosts.empty()) {
            EXPECT_EQ(ld, nullptr);
            if (ld) ldap_unbind(ld);
            continue;
        }
        ASSERT_NE(ld, nullptr) << dns.queries();
        EXPECT_EQ(std::string(ld->ld_host), c.want_hosts);
        EXPECT_STREQ(ld->ld_defconn->lc_host, ld->ld_host);
        EXPECT_EQ(ld->ld_port, c.want_port);
        EXPECT_EQ(ld->ld_ssl, c.want_ssl);
        ldap_unbind(ld);
    }

    // The session made from the URL reaches the directory server found.
    LDAP *ld = ldap_init("ldap:///dc=example,dc=com", 0);
    ASSERT_NE(ld, nullptr);
    int v3 = LDAP_VERSION3;
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3), LDAP_SUCCESS);
    // Bounds each operation to ten seconds, so a server that does not answer fails the test and
    // does not hang it.
    struct timeval limit = {10, 0};
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_OPERATION_TIMEOUT, &limit), LDAP_SUCCESS);
    ASSERT_EQ(ldap_simple_bind_s(ld, srv.admin_dn.c_str(), srv.admin_password.c_str()), LDAP_SUCCESS);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_search_ext_s(ld, "dc=example,dc=com", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, nullptr,
                                nullptr, nullptr, 0, &res),
              LDAP_SUCCESS);
    ASSERT_EQ(ldap_count_entries(ld, res), 1);
    char *dn = ldap_get_dn(ld, ldap_first_entry(ld, res));
    EXPECT_STREQ(dn, "dc=example,dc=com");
    ldap_memfree(dn);
    ldap_msgfree(res);
    ldap_unbind(ld);

    std::string log = dns.queries();
    EXPECT_NE(log.find("query[ANY] _ldap._tcp.example.test"), std::string::npos) << log;
    // The address query shows that the session resolved the located name through DNS when it
    // connected.
    EXPECT_NE(log.find("query[A] dir1.example.test"), std::string::npos) << log;
    dns.stop();
    EXPECT_TRUE(velorn_test::stop_slapd(srv, &why)) << why;
}

} // namespace
