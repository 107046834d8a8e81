// Referral chasing against two private slapd instances that refer to each
// other (launch_slapd_pair.sh): the remote subtree under the caller's id,
// a search over every referral object, a chased modify with and without a
// rebind procedure, many referrals over one connection, the loop under
// every hop limit on a small stack, and abandon while chasing.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ldap.h"
#include "support/slapd/slapd_fixture.h"

namespace {

using velorn_test::SlapdInstance;

// Both instances start and stop together. The tests open their handles on one and reach two
// through its referrals, or read two directly to check the effect.
struct Pair {
    SlapdInstance one, two;
};

// Held by shared_pair while it reads or sets the three variables below; stop_pair runs at exit and
// does not take it.
std::mutex g_mu;
Pair *g_pair = nullptr;
std::string g_pair_error;
// Set before the launch, so a failed start is not tried again: later tests get a null pair and the
// same error text at once.
bool g_tried = false;

// Errors from stopping are dropped, since no test is left to report them.
void stop_pair() {
    if (!g_pair) return;
    std::string ignored;
    velorn_test::stop_slapd(g_pair->one, &ignored);
    velorn_test::stop_slapd(g_pair->two, &ignored);
}

// One pair per test binary, with 2,000 generated entries on instance 2.
const Pair *shared_pair(std::string *why) {
    // Held through the whole launch, so a second caller waits for the outcome instead of starting
    // another pair.
    std::lock_guard<std::mutex> g(g_mu);
    if (!g_tried) {
        g_tried = true;
        auto *p = new Pair;
        velorn_test::SlapdOptions o;
        // The search over every referral object relies on this number: its expected total includes
        // 2001, which is these 2000 entries and one more. Change both together.
        o.bulk_count = 2000;
        if (velorn_test::start_slapd_pair(o, &p->one, &p->two, &g_pair_error)) {
            g_pair = p;
            // Registered only after a successful start, so a failed launch leaves nothing to stop.
            std::atexit(stop_pair);
        } else {
            delete p;
        }
    }
    *why = g_pair_error;
    return g_pair;
}

// A macro because GTEST_SKIP and ASSERT_NE return from the function they stand in, which has to be
// the test itself. No installed slapd skips the test; an installed slapd whose pair did not start
// fails it. The variable is declared outside the do block so that the test body can use it.
#define PAIR_OR_SKIP(var)                                                              \
    const Pair *var = nullptr;                                                         \
    do {                                                                               \
        std::string why_;                                                              \
        if (!velorn_test::slapd_installed(&why_)) GTEST_SKIP() << why_;                \
        var = shared_pair(&why_);                                                      \
        ASSERT_NE(var, nullptr) << why_;                                               \
    } while (0)

// Returns an unbound handle, or null when ldap_init fails. The caller releases it with
// ldap_unbind.
LDAP *open_on(const SlapdInstance &s) {
    LDAP *ld = ldap_init(s.host.c_str(), s.port);
    int v = LDAP_VERSION3;
    if (ld) ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v);
    return ld;
}

// Folds ASCII letters only, so DNs compare alike whatever the locale.
std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A file that cannot be opened reads as an empty string, in which count_of finds nothing.
std::string read_file(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Copies the handle's error string and frees the library's one. Call it right after the operation
// in question, before another call on the handle can replace the text.
std::string error_text(LDAP *ld) {
    char *t = nullptr;
    ldap_get_option(ld, LDAP_OPT_ERROR_STRING, &t);
    std::string s = t ? t : "";
    ldap_memfree(t);
    return s;
}

const char *kBase = "dc=example,dc=com";

TEST(ReferralSlapd, RemoteSubtreeUnderTheCallersId) {
    PAIR_OR_SKIP(p);
    LDAP *ld = open_on(p->one);
    ASSERT_NE(ld, nullptr);
    int id = -1;
    ASSERT_EQ(ldap_search_ext(ld, "ou=remote,dc=example,dc=com", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0,
                              nullptr, nullptr, nullptr, 0, &id),
              LDAP_SUCCESS);
    LDAPMessage *res = nullptr;
    timeval tv{10, 0};
    ASSERT_EQ(ldap_result(ld, id, LDAP_MSG_ALL, &tv, &res), LDAP_RES_SEARCH_RESULT);
    std::set<std::string> dns;
    for (LDAPMessage *e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
        // Entries fetched through the referral must carry the id of the caller's own search, not
        // that of a request the library made for itself.
        EXPECT_EQ(ldap_msgid(e), id);
        char *dn = ldap_get_dn(ld, e);
        dns.insert(lower(dn ? dn : ""));
        ldap_memfree(dn);
    }
    // The set folds duplicates, so this counts eight distinct DNs.
    EXPECT_EQ(dns.size(), 8u);
    EXPECT_TRUE(dns.count("uid=remote03,ou=remote,dc=example,dc=com"));
    EXPECT_TRUE(dns.count("cn=deep entry,ou=deeper,ou=remote,dc=example,dc=com"));
    int code = -1;
    // The last argument makes the call free res, so the entries have to be read before it and no
    // ldap_msgfree follows.
    ASSERT_EQ(ldap_parse_result(ld, res, &code, nullptr, nullptr, nullptr, nullptr, 1), LDAP_SUCCESS);
    EXPECT_EQ(code, LDAP_SUCCESS);
    ldap_unbind(ld);
}

TEST(ReferralSlapd, SearchOverEveryReferralObjectEndsInSeconds) {
    PAIR_OR_SKIP(p);
    LDAP *ld = open_on(p->one);
    ASSERT_NE(ld, nullptr);
    // What instance 1 holds itself.
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_search_ext_s(ld, kBase, LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, nullptr, nullptr,
                                nullptr, 0, &res),
              LDAP_SUCCESS);
    int own = ldap_count_entries(ld, res);
    // With chasing off, the references stay in the result. The same count is 0 further down, once
    // chasing is on.
    EXPECT_EQ(ldap_count_references(ld, res), 4);
    ldap_msgfree(res);
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_ON);

    auto t0 = std::chrono::steady_clock::now();
    timeval tv{30, 0};
    res = nullptr;
    // rc is kept for later instead of being asserted here: the search ends with an error code and
    // still delivers the entries counted below.
    int rc = ldap_search_st(ld, kBase, LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, &tv, &res);
    std::string text = error_text(ld);
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(secs, 10.0);
    int remote = 0;
    for (LDAPMessage *e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
        char *dn = ldap_get_dn(ld, e);
        // The leading comma matches only entries below ou=remote, so the subtree's root needs the
        // second comparison. One pass gives 8 entries, two passes 16.
        if (lower(dn ? dn : "").find(",ou=remote,dc=example,dc=com") != std::string::npos ||
            lower(dn ? dn : "") == "ou=remote,dc=example,dc=com")
            ++remote;
        ldap_memfree(dn);
    }
    // The remote subtree comes twice (ou=remote and the second URL of
    // ou=multi), the 2,000 generated entries once; the loop and the dead
    // port are not followed, and the final result says so.
    EXPECT_EQ(ldap_count_entries(ld, res), own + 16 + 2001);
    EXPECT_EQ(remote, 16);
    EXPECT_EQ(ldap_count_references(ld, res), 0);
    // The loop ends where it would ask instance 1 the same question again.
    EXPECT_EQ(rc, LDAP_CLIENT_LOOP);
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(text.rfind("Referral:\n", 0), 0u) << text;
    EXPECT_NE(text.find("ou=loop"), std::string::npos) << text;
    // ou=multi was followed through its second URL: the dead port is no
    // unfollowed referral.
    EXPECT_EQ(text.find("127.0.0.1:1/"), std::string::npos) << text;
    ldap_msgfree(res);
    ldap_unbind(ld);
}

struct Creds {
    std::string dn, pw;
};
// The rebind procedure has no parameter for user data, so the credentials reach it through this
// global. Fill it before an operation that may chase.
Creds g_creds;

// Called with freeit zero to supply credentials and with freeit nonzero to release them. The
// strings come from strdup, so they must go back through free.
int admin_rebind(LDAP *, char **dnp, char **pwp, int *methodp, int freeit) {
    if (freeit) {
        free(*dnp);
        free(*pwp);
        return LDAP_SUCCESS;
    }
    *dnp = strdup(g_creds.dn.c_str());
    *pwp = strdup(g_creds.pw.c_str());
    *methodp = LDAP_AUTH_SIMPLE;
    return LDAP_SUCCESS;
}

TEST(ReferralSlapd, ChasedModifyNeedsTheRebindProcedure) {
    PAIR_OR_SKIP(p);
    char desc[] = "changed through a referral";
    char *vals[] = {desc, nullptr};
    // Without LDAP_MOD_BVALUES in the operation, the values are read as null-terminated strings,
    // which is what vals holds.
    LDAPMod m{LDAP_MOD_REPLACE, const_cast<char *>("description"), {vals}};
    LDAPMod *mods[] = {&m, nullptr};
    const char *dn = "uid=remote02,ou=remote,dc=example,dc=com";
    LDAP *ld = open_on(p->one);
    ASSERT_NE(ld, nullptr);
    // Instance 1's own bind does not travel: instance 2 sees an anonymous
    // modify and wants authentication.
    ASSERT_EQ(ldap_simple_bind_s(ld, p->one.admin_dn.c_str(), p->one.admin_password.c_str()), LDAP_SUCCESS);
    EXPECT_EQ(ldap_modify_ext_s(ld, dn, mods, nullptr, nullptr), LDAP_STRONG_AUTH_REQUIRED) << error_text(ld);
    g_creds = {p->two.admin_dn, p->two.admin_password};
    ldap_set_rebind_proc(ld, admin_rebind);
    EXPECT_EQ(ldap_modify_ext_s(ld, dn, mods, nullptr, nullptr), LDAP_SUCCESS) << error_text(ld);
    ldap_unbind(ld);

    // Asks instance 2 directly, so the check does not depend on chasing. The filter names the new
    // description, so an unchanged entry would give success with a count of 0.
    LDAP *two = open_on(p->two);
    ASSERT_NE(two, nullptr);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_search_ext_s(two, dn, LDAP_SCOPE_BASE, "(description=changed through a referral)", nullptr, 0,
                                nullptr, nullptr, nullptr, 0, &res),
              LDAP_SUCCESS);
    EXPECT_EQ(ldap_count_entries(two, res), 1);
    ldap_msgfree(res);
    ldap_unbind(two);
    // The password went to instance 2 only as the procedure's bind.
    std::string log2 = read_file(p->two.log);
    EXPECT_EQ(log2.find(p->one.admin_password), std::string::npos);
}

TEST(ReferralSlapd, AThousandReferralsShareOneConnection) {
    PAIR_OR_SKIP(p);
    // The server is shared with the other tests and its log may already hold connections, so only
    // the growth counts.
    size_t before = count_of(read_file(p->two.log), "ACCEPT from");
    LDAP *ld = open_on(p->one);
    ASSERT_NE(ld, nullptr);
    for (int i = 0; i < 1000; ++i) {
        LDAPMessage *res = nullptr;
        int rc = ldap_search_ext_s(ld, "uid=remote01,ou=remote,dc=example,dc=com", LDAP_SCOPE_BASE,
                                   "(objectClass=*)", nullptr, 0, nullptr, nullptr, nullptr, 0, &res);
        ASSERT_EQ(rc, LDAP_SUCCESS) << i << ": " << error_text(ld);
        ASSERT_EQ(ldap_count_entries(ld, res), 1) << i;
        ldap_msgfree(res);
    }
    ldap_unbind(ld);
    // slapd's stats log trails the operations a little.
    size_t after = before;
    // Polls for at most one second, 50 times 20 ms, and stops as soon as the count moves.
    for (int i = 0; i < 50 && after == before; ++i) {
        usleep(20000);
        after = count_of(read_file(p->two.log), "ACCEPT from");
    }
    EXPECT_EQ(after - before, 1u);
}

// Carries the input and the result of one loop_thread run. It lives on the test's stack, so the
// thread must be joined before it goes out of scope.
struct LoopRun {
    int limit;
    const SlapdInstance *one;
    int rc = -1;
    double secs = 0;
};

void *loop_thread(void *arg) {
    auto *r = static_cast<LoopRun *>(arg);
    LDAP *ld = open_on(*r->one);
    // rc stays -1, which no case expects, so a failed open shows up as a failed comparison in the
    // test.
    if (!ld) return nullptr;
    ldap_set_option(ld, LDAP_OPT_REFERRAL_HOP_LIMIT, &r->limit);
    auto t0 = std::chrono::steady_clock::now();
    LDAPMessage *res = nullptr;
    timeval tv{20, 0};
    r->rc = ldap_search_st(ld, "ou=loop,ou=referrals,dc=example,dc=com", LDAP_SCOPE_SUBTREE, "(objectClass=*)",
                           nullptr, 0, &tv, &res);
    r->secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ldap_msgfree(res);
    ldap_unbind(ld);
    return nullptr;
}

TEST(ReferralSlapd, TheLoopUnderEveryHopLimitOnASmallStack) {
    PAIR_OR_SKIP(p);
    struct Case {
        int limit, rc;
    };
    // 0: not followed; 1: instance 2's referral back is one hop too many;
    // more: the way back to instance 1 is already on the chain.
    for (const Case &c : {Case{0, LDAP_REFERRAL_LIMIT_EXCEEDED}, Case{1, LDAP_REFERRAL_LIMIT_EXCEEDED},
                          Case{10, LDAP_CLIENT_LOOP}, Case{INT_MAX, LDAP_CLIENT_LOOP}}) {
        SCOPED_TRACE(c.limit);
        LoopRun r{c.limit, &p->one};
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        // A chase that used more stack with each hop could run out here. With INT_MAX the hop
        // limit cannot end the chase in practice, so loop detection has to.
        pthread_attr_setstacksize(&attr, 256 * 1024);
        pthread_t th;
        ASSERT_EQ(pthread_create(&th, &attr, loop_thread, &r), 0);
        pthread_join(th, nullptr);
        pthread_attr_destroy(&attr);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_LT(r.secs, 5.0);
    }
}

TEST(ReferralSlapd, AbandonWhileChasingReachesTheReferredServer) {
    PAIR_OR_SKIP(p);
    LDAP *ld = open_on(p->one);
    ASSERT_NE(ld, nullptr);
    size_t before = count_of(read_file(p->two.log), "ABANDON");
    int id = -1;
    ASSERT_EQ(ldap_search_ext(ld, "ou=bulkref,dc=example,dc=com", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0,
                              nullptr, nullptr, nullptr, 0, &id),
              LDAP_SUCCESS);
    // Entries until one of instance 2's (under ou=Bulk) has come.
    bool remote = false;
    for (int i = 0; i < 10 && !remote; ++i) {
        LDAPMessage *m = nullptr;
        timeval tv{10, 0};
        int type = ldap_result(ld, id, LDAP_MSG_ONE, &tv, &m);
        // A timeout would give 0 and a finished search LDAP_RES_SEARCH_RESULT; either one fails
        // here, before a remote entry was seen.
        ASSERT_EQ(type, LDAP_RES_SEARCH_ENTRY);
        char *dn = ldap_get_dn(ld, m);
        remote = lower(dn ? dn : "").find("ou=bulk,dc=example,dc=com") != std::string::npos;
        ldap_memfree(dn);
        ldap_msgfree(m);
    }
    ASSERT_TRUE(remote);
    // At most ten entries have been read, so the large remote search is abandoned long before its
    // results are used up.
    EXPECT_EQ(ldap_abandon(ld, id), 0);
    LDAPMessage *m = nullptr;
    timeval tv{1, 0};
    // The abandoned id is no longer outstanding, so the call reports an error, -1, and not a
    // timeout, 0.
    EXPECT_EQ(ldap_result(ld, id, LDAP_MSG_ONE, &tv, &m), -1);
    // slapd logs the abandon when a worker takes it up, which a loaded
    // machine can delay for seconds.
    size_t after = before;
    // Waits up to ten seconds, 500 times 20 ms, but leaves at the first change.
    for (int i = 0; i < 500 && after == before; ++i) {
        usleep(20000);
        after = count_of(read_file(p->two.log), "ABANDON");
    }
    EXPECT_EQ(after - before, 1u);
    // The handle stays open through the wait, so the logged abandon cannot come from closing it.
    ldap_unbind(ld);
}

} // namespace
