// The controls against the private directory server: paging a subtree to
// its end, abandoning a paged search with size 0, assertions on search and
// modify, and critical sort and VLV controls a server without the overlay
// refuses.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ldap.h"
#include "support/slapd/slapd_fixture.h"

namespace {

// A session bound as the server's administrator, closed when it goes out of scope. A failed init
// or bind leaves ld null, so each test checks ld before using it. The object owns the session and
// must not be copied, or both copies would unbind it.
struct Bound {
    LDAP *ld = nullptr;
    explicit Bound(const velorn_test::SlapdInstance &srv) {
        ld = ldap_init(srv.host.c_str(), srv.port);
        int version = 3;
        if (ld) ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
        if (ld && ldap_simple_bind_s(ld, srv.admin_dn.c_str(), srv.admin_password.c_str()) != LDAP_SUCCESS) {
            // A refused bind still leaves a session to release. Clearing ld afterwards keeps the
            // destructor from unbinding it a second time.
            ldap_unbind(ld);
            ld = nullptr;
        }
    }
    ~Bound() {
        if (ld) ldap_unbind(ld);
    }
};

// What one search gave back. It needs to be fresh for each call of search, which adds to dns and
// entries and overwrites ctrls without freeing an earlier list. The codes start at -1 to show that
// nothing was filled in yet.
struct Page {
    int rc = -1;          // the call's code
    int result = -1;      // the result's code
    std::string errmsg;
    std::set<std::string> dns;
    int entries = 0;
    LDAPControl **ctrls = nullptr;   // response controls, owned
    ~Page() { ldap_controls_free(ctrls); }
};

// Runs a synchronous search and copies DNs, count, result code, message and response controls into
// out, so that the result itself can be freed before returning. Failures are not asserted here,
// because some tests expect them; the caller looks at rc.
void search(LDAP *ld, const std::string &base, int scope, const char *filter, LDAPControl **sctrls, Page *out) {
    LDAPMessage *res = nullptr;
    // The name "1.1" asks the server for no attributes, since only the DNs are compared.
    const char *noattrs[] = {"1.1", nullptr};
    out->rc = ldap_search_ext_s(ld, base.c_str(), scope, filter, const_cast<char **>(noattrs), 0, sctrls, nullptr,
                                nullptr, 0, &res);
    for (LDAPMessage *e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
        char *dn = ldap_get_dn(ld, e);
        if (dn) out->dns.insert(dn);
        ldap_memfree(dn);
        // Counts every entry, also one whose DN is already in the set, so a repeated entry makes
        // entries larger than dns.
        ++out->entries;
    }
    char *msg = nullptr;
    // The last argument 0 leaves res alone, as it is freed below. When there is no result, result
    // stays -1 and ctrls stays null.
    if (res) ldap_parse_result(ld, res, &out->result, nullptr, &msg, nullptr, &out->ctrls, 0);
    if (msg) out->errmsg = msg;
    ldap_memfree(msg);
    ldap_msgfree(res);
}

// An unpaged search gives the expected set. The same search is then repeated page by page, each
// request carrying the cookie from the page before, until the cookie comes back empty.
TEST(ControlsSlapd, PagedSearchVisitsEveryEntryOnce) {
    VELORN_SHARED_SLAPD_OR_SKIP(srv);
    Bound s(*srv);
    ASSERT_NE(s.ld, nullptr);
    Page all;
    search(s.ld, srv->base_dn, LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, &all);
    ASSERT_EQ(all.rc, LDAP_SUCCESS);
    // More than 6 entries means at least three pages of 3, so there is a middle page, sent with a
    // cookie and answered with one.
    ASSERT_GT(all.entries, 6);

    const unsigned int size = 3;
    std::set<std::string> seen;
    int pages = 0, entries = 0;
    // A null cookie asks for the first page.
    struct berval *cookie = nullptr;
    for (;;) {
        LDAPControl *pc = nullptr;
        ASSERT_EQ(ldap_create_page_control(s.ld, size, cookie, 'T', &pc), LDAP_SUCCESS);
        LDAPControl *sctrls[] = {pc, nullptr};
        // Declared inside the loop so that every page starts empty and its controls are freed at
        // the end of the round.
        Page page;
        search(s.ld, srv->base_dn, LDAP_SCOPE_SUBTREE, "(objectClass=*)", sctrls, &page);
        ldap_control_free(pc);
        ASSERT_EQ(page.rc, LDAP_SUCCESS) << "page " << pages;
        ++pages;
        EXPECT_LE(page.entries, static_cast<int>(size));
        entries += page.entries;
        seen.insert(page.dns.begin(), page.dns.end());
        unsigned int estimate = 0;
        struct berval *next = nullptr;
        ASSERT_EQ(ldap_parse_page_control(s.ld, page.ctrls, &estimate, &next), LDAP_SUCCESS);
        ASSERT_NE(next, nullptr);
        // The old cookie is released only now, after the request that needed it. The new one
        // belongs to the test from here on.
        ber_bvfree(cookie);
        cookie = next;
        // An empty cookie marks the last page. It is still an allocated berval, freed after the
        // loop.
        if (cookie->bv_len == 0) break;
        // Bounds the loop should the server keep handing out cookies.
        ASSERT_LT(pages, 100);
    }
    ber_bvfree(cookie);
    // Together the two checks prove once each: a repeated entry would raise the count without
    // growing the set, and a lost one would shrink the set.
    EXPECT_EQ(entries, all.entries);
    EXPECT_EQ(seen, all.dns);
    // Division rounded up: 7 entries in pages of 3 give (7 + 2) / 3 = 3. For 9 entries it is also
    // 3, so a full last page must already bring the empty cookie.
    EXPECT_EQ(pages, (all.entries + static_cast<int>(size) - 1) / static_cast<int>(size));
}

TEST(ControlsSlapd, PageSizeZeroAbandonsThePagedSearch) {
    VELORN_SHARED_SLAPD_OR_SKIP(srv);
    Bound s(*srv);
    ASSERT_NE(s.ld, nullptr);
    LDAPControl *pc = nullptr;
    ASSERT_EQ(ldap_create_page_control(s.ld, 2, nullptr, 'T', &pc), LDAP_SUCCESS);
    LDAPControl *first[] = {pc, nullptr};
    Page page;
    search(s.ld, srv->base_dn, LDAP_SCOPE_SUBTREE, "(objectClass=*)", first, &page);
    ldap_control_free(pc);
    ASSERT_EQ(page.rc, LDAP_SUCCESS);
    unsigned int estimate = 0;
    struct berval *cookie = nullptr;
    ASSERT_EQ(ldap_parse_page_control(s.ld, page.ctrls, &estimate, &cookie), LDAP_SUCCESS);
    ASSERT_NE(cookie, nullptr);
    // A cookie must be left over, which needs more than 2 entries in the subtree; otherwise there
    // would be no paged search to abandon.
    ASSERT_GT(cookie->bv_len, 0u);

    // Size 0 with a live cookie tells the server to drop the paged search: the call succeeds and
    // returns no entries.
    ASSERT_EQ(ldap_create_page_control(s.ld, 0, cookie, 'T', &pc), LDAP_SUCCESS);
    ber_bvfree(cookie);
    LDAPControl *stop[] = {pc, nullptr};
    Page last;
    search(s.ld, srv->base_dn, LDAP_SCOPE_SUBTREE, "(objectClass=*)", stop, &last);
    ldap_control_free(pc);
    EXPECT_EQ(last.rc, LDAP_SUCCESS);
    EXPECT_EQ(last.entries, 0);
    // Depends on the wording of this server's diagnostic message.
    EXPECT_NE(last.errmsg.find("size=0"), std::string::npos) << last.errmsg;
}

TEST(ControlsSlapd, AssertionsOnSearchAndModify) {
    VELORN_SHARED_SLAPD_OR_SKIP(srv);
    Bound s(*srv);
    ASSERT_NE(s.ld, nullptr);
    // The directory has to contain this entry, with uid alice, for the first case to hold.
    const std::string dn = "uid=alice,ou=People," + srv->base_dn;
    // Code 122 is LDAP's assertionFailed. The last filter is false for any entry, as each one has
    // an objectClass.
    const struct { const char *filter; int rc; int entries; } cases[] = {
        {"(uid=alice)", LDAP_SUCCESS, 1},
        {"(uid=bob)", 122, 0},
        {"(!(objectClass=*))", 122, 0},
    };
    for (const auto &c : cases) {
        LDAPControl *ac = nullptr;
        ASSERT_EQ(ldap_create_assertion_control(s.ld, c.filter, 1, &ac), LDAP_SUCCESS);
        LDAPControl *sctrls[] = {ac, nullptr};
        Page page;
        // The search filter itself matches any entry, so the assertion alone decides between one
        // entry and code 122.
        search(s.ld, dn, LDAP_SCOPE_BASE, "(objectClass=*)", sctrls, &page);
        EXPECT_EQ(page.rc, c.rc) << c.filter;
        EXPECT_EQ(page.entries, c.entries) << c.filter;

        // The modify is sent only where it must be refused, so the shared directory stays as it
        // was for other tests.
        if (c.rc != LDAP_SUCCESS) {   // a refused modify changes nothing
            char attr[] = "description", value[] = "asserted";
            char *vals[] = {value, nullptr};
            LDAPMod mod = {};
            mod.mod_op = LDAP_MOD_REPLACE;
            mod.mod_type = attr;
            mod.mod_values = vals;
            LDAPMod *mods[] = {&mod, nullptr};
            EXPECT_EQ(ldap_modify_ext_s(s.ld, dn.c_str(), mods, sctrls, nullptr), c.rc) << c.filter;
        }
        ldap_control_free(ac);
    }
    // The marker address is never followed. It shows that a filter without its closing parenthesis
    // makes the builder write null, not leave the pointer alone.
    LDAPControl *ac = reinterpret_cast<LDAPControl *>(0x1);
    EXPECT_EQ(ldap_create_assertion_control(s.ld, "(uid=alice", 1, &ac), LDAP_FILTER_ERROR);
    EXPECT_EQ(ac, nullptr);
}

// The same sort control is sent once critical and once not: the first is refused, the second
// ignored, which gives entries but no sort response. The VLV builder takes no criticality
// argument, and its control is refused like the critical sort.
TEST(ControlsSlapd, CriticalSortAndVlvWithoutTheOverlayAreRefused) {
    VELORN_SHARED_SLAPD_OR_SKIP(srv);
    Bound s(*srv);
    ASSERT_NE(s.ld, nullptr);
    LDAPsortkey **keys = nullptr;
    ASSERT_EQ(ldap_create_sort_keylist(&keys, "uid"), LDAP_SUCCESS);
    for (char crit : {'T', 'F'}) {
        LDAPControl *sc = nullptr;
        ASSERT_EQ(ldap_create_sort_control(s.ld, keys, crit, &sc), LDAP_SUCCESS);
        LDAPControl *sctrls[] = {sc, nullptr};
        Page page;
        search(s.ld, "ou=People," + srv->base_dn, LDAP_SCOPE_ONELEVEL, "(uid=*)", sctrls, &page);
        ldap_control_free(sc);
        if (crit == 'T') {
            EXPECT_EQ(page.rc, LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
        } else {
            EXPECT_EQ(page.rc, LDAP_SUCCESS);
            EXPECT_GT(page.entries, 0);
            unsigned int result = 0;
            char *attr = nullptr;
            LDAPControl *none[] = {nullptr};
            // ctrls is null when the result had no controls, so an empty array takes its place and
            // the parser answers not found for a real list.
            EXPECT_EQ(ldap_parse_sort_control(s.ld, page.ctrls ? page.ctrls : none, &result, &attr),
                      LDAP_CONTROL_NOT_FOUND);
        }
    }
    ldap_free_sort_keylist(keys);

    LDAPVLVInfo info = {1, 0, 1, 1, 0, nullptr, nullptr, nullptr};
    LDAPControl *vc = nullptr;
    ASSERT_EQ(ldap_create_vlv_control(s.ld, &info, &vc), LDAP_SUCCESS);
    LDAPControl *sctrls[] = {vc, nullptr};
    Page page;
    search(s.ld, "ou=People," + srv->base_dn, LDAP_SCOPE_ONELEVEL, "(uid=*)", sctrls, &page);
    ldap_control_free(vc);
    EXPECT_EQ(page.rc, LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
}

} // namespace
