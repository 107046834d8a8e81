// test_ops_slapd.cpp - binds, searches, updates and compares through the
// public interface against the private directory server, checked against
// what the sample data holds.
//
// Every test that writes works inside its own container below the base DN
// and removes it afterwards, so runs in parallel processes do not meet. No
// locks: each test runs on the main thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "integration/ops/ops_session.h"
#include "ldap.h"
#include "support/slapd/slapd_fixture.h"

namespace {

using namespace velorn_ops_test;

// Runs LDAP operations against the shared directory server and compares result codes, DNs and
// values with the sample data. The bind and search tests open a Session of their own and only
// read, while the OpsUpdate tests get a bound session and a container from the fixture and write
// inside it. Expected DNs come from person(), p() and people(), which fold ASCII case just as
// search_dns() and chain_dns() do, so both sides must go through these helpers. Most operations
// are tried in a blocking and an asynchronous form; in the latter ldap_result gives the kind of
// response and a parse call gives the outcome.
const std::string kPeople = "ou=People,dc=example,dc=com";
const std::string kGroups = "ou=Groups,dc=example,dc=com";

// Only ASCII letters are folded, so "cn=Zoë Ångström" becomes "cn=zoë Ångström" with the capital Å
// kept. The server's DNs get the same treatment, so the two still match.
std::string person(const std::string &rdn) { return lower_ascii(rdn + "," + kPeople); }

// The DNs of the sample people by short name, in the form the server hands
// them back (escaped RDN values in hex).
std::string p(const char *who) {
    // People named by cn need a line of their own here; any other short name is taken as a uid.
    // The escapes must be spelled as the server returns them, since DNs are compared as text.
    std::string w = who;
    if (w == "zoe") return person("cn=Zoë Ångström");
    if (w == "jsmith") return person("cn=Smith\\2C John");
    if (w == "special") return person("cn=Paren (1) star* back\\5Cslash");
    return person("uid=" + w);
}

std::set<std::string> people(std::initializer_list<const char *> who) {
    std::set<std::string> out;
    for (const char *w : who) out.insert(p(w));
    return out;
}

// Thirteen entries, built when the program starts. It has to stay below kPeople, because objects
// in one file are initialised in order of definition and p() reads kPeople. A person added to the
// sample data must be added here too.
const std::set<std::string> kAllPeople = people({"alice", "bob", "carol", "dave", "erin", "frank", "jmueller",
                                                 "zoe", "tyamada", "hashed", "photo", "jsmith", "special"});

// Takes the set by value, so erasing from it leaves kAllPeople as it was.
std::set<std::string> minus(std::set<std::string> s, const std::string &gone) {
    s.erase(gone);
    return s;
}

bool bind_admin(LDAP *ld, const velorn_test::SlapdInstance &srv) {
    return ldap_simple_bind_s(ld, srv.admin_dn.c_str(), srv.admin_password.c_str()) == LDAP_SUCCESS;
}

// ---- binds ---------------------------------------------------------------------

TEST(OpsBind, SimpleBindsGiveTheServersAnswer) {
    // A wrong password, an entry without a password and an entry that does not exist all give the
    // same code, so a client cannot tell them apart.
    VELORN_SHARED_SLAPD_OR_SKIP(srv);
    struct Case {
        const char *what;
        std::string dn, password;
        int expected;
    } cases[] = {
        {"anonymous", "", "", LDAP_SUCCESS},
        {"admin", srv->admin_dn, srv->admin_password, LDAP_SUCCESS},
        {"admin, wrong password", srv->admin_dn, srv->admin_password + "x", LDAP_INVALID_CREDENTIALS},
        {"hashed user", srv->user_dn, srv->user_password, LDAP_SUCCESS},
        {"hashed user, wrong password", srv->user_dn, "not-" + srv->user_password, LDAP_INVALID_CREDENTIALS},
        {"entry without password", p("alice"), "whatever", LDAP_INVALID_CREDENTIALS},
        {"no such entry", "uid=nobody," + kPeople, "whatever", LDAP_INVALID_CREDENTIALS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new session for each case keeps the identity from an earlier successful bind out of
        // the next one.
        Session s(*srv);
        ASSERT_NE(s.ld, nullptr);
        EXPECT_EQ(ldap_simple_bind_s(s.ld, c.dn.c_str(), c.password.c_str()), c.expected);
        // The code must also be stored in the handle, where callers of the asynchronous calls look
        // for it.
        EXPECT_EQ(ldap_get_lderrno(s.ld, nullptr, nullptr), c.expected);
    }
}

TEST(OpsBind, NullDnAndPasswordBindAnonymouslyAndCanRead) {
    VELORN_SHARED_SLAPD_OR_SKIP(srv);
    Session s(*srv);
    ASSERT_EQ(ldap_simple_bind_s(s.ld, nullptr, nullptr), LDAP_SUCCESS);
    int rc;
    // The search result proves that the anonymous session can read, which the bind code alone
    // would not show.
    EXPECT_EQ(search_dns(s.ld, kPeople, LDAP_SCOPE_SUBTREE, "(uid=bob)", &rc), people({"bob"}));
    EXPECT_EQ(rc, LDAP_SUCCESS);
}

TEST(OpsBind, AsynchronousAndSaslSimpleBinds) {
    VELORN_SHARED_SLAPD_OR_SKIP(srv);
    {
        Session s(*srv);
        int id = ldap_simple_bind(s.ld, srv->user_dn.c_str(), "wrong");
        ASSERT_GT(id, 0);
        LDAPMessage *res = nullptr;
        // The return value is the kind of response, not its outcome: a refused bind still gives
        // LDAP_RES_BIND, and the refusal appears only in the code parsed below.
        ASSERT_EQ(ldap_result(s.ld, id, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_BIND);
        int code = -1;
        // The final 1 makes the call free res, so it must not be used or freed afterwards.
        ASSERT_EQ(ldap_parse_result(s.ld, res, &code, nullptr, nullptr, nullptr, nullptr, 1), LDAP_SUCCESS);
        EXPECT_EQ(code, LDAP_INVALID_CREDENTIALS);
        // The session goes on after a refused bind.
        EXPECT_EQ(ldap_bind_s(s.ld, srv->user_dn.c_str(), srv->user_password.c_str(), LDAP_AUTH_SIMPLE),
                  LDAP_SUCCESS);
    }
    {
        // No mechanism: a simple bind with the credentials as the password.
        Session s(*srv);
        // The length counts the password's bytes without a terminating NUL. The berval only points
        // into the string, which has to outlive the call.
        berval cred{static_cast<ber_len_t>(srv->admin_password.size()),
                    const_cast<char *>(srv->admin_password.data())};
        EXPECT_EQ(ldap_sasl_bind_s(s.ld, srv->admin_dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr),
                  LDAP_SUCCESS);
        std::string bad = srv->admin_password + "!";
        berval badcred{static_cast<ber_len_t>(bad.size()), bad.data()};
        EXPECT_EQ(ldap_sasl_bind_s(s.ld, srv->admin_dn.c_str(), "", &badcred, nullptr, nullptr, nullptr),
                  LDAP_INVALID_CREDENTIALS);
    }
}

// ---- searches ------------------------------------------------------------------

TEST(OpsSearch, FiltersOfEveryKindFindExactlyTheSampleEntries) {
    // The base is the People container itself, so a filter that also matched the container would
    // add its DN to the result.
    VELORN_SHARED_SLAPD_OR_SKIP(srv);
    Session s(*srv);
    ASSERT_TRUE(bind_admin(s.ld, *srv));
    struct Case {
        const char *filter;
        std::set<std::string> expected;
    } cases[] = {
        {"(uid=alice)", people({"alice"})},
        {"uid=alice", people({"alice"})},
        {"(objectClass=inetOrgPerson)", kAllPeople},
        {"(&(objectClass=posixAccount)(description=Developer))", people({"carol", "dave"})},
        {"(|(sn=Baker)(sn=Chen)(uid=nobody))", people({"bob", "carol"})},
        {"(&(objectClass=inetOrgPerson)(!(uidNumber=*)))", people({"erin"})},
        {"(uidNumber=*)", minus(kAllPeople, p("erin"))},
        {"(cn=*Dunn)", people({"dave"})},
        {"(cn=D*v*d*Dunn)", people({"dave"})},
        {"(mail=alice*)", people({"alice"})},
        {"(telephoneNumber=+49*)", people({"frank", "jmueller"})},
        {"(uidNumber>=10011)", people({"photo", "jsmith", "special"})},
        {"(uidNumber<=10002)", people({"alice", "bob"})},
        {"(&(uidNumber>=10003)(uidNumber<=10004))", people({"carol", "dave"})},
        {"(sn~=Archer)", people({"alice"})},
        {"(sn:caseExactMatch:=Baker)", people({"bob"})},
        {"(sn:caseExactMatch:=baker)", {}},
        {"(:caseIgnoreMatch:=chen)", people({"carol"})},
        {"(&(objectClass=person)(ou:dn:caseIgnoreMatch:=people))", kAllPeople},
        {"(&(uid=bob)(ou:dn:=People))", people({"bob"})},
        {"(&(uid=bob)(ou=People))", {}},
        {"(cn=Paren \\281\\29 star\\2a back\\5cslash)", people({"special"})},
        {"(sn=Special\\2AChars)", people({"special"})},
        {"(givenName=\\28special\\29)", people({"special"})},
        {"(cn=Smith, John)", people({"jsmith"})},
        {"(sn=Müller)", people({"jmueller"})},
        {"(sn=müller)", people({"jmueller"})},
        {"(cn=山田太郎)", people({"tyamada"})},
        {"(description=*café)", people({"zoe"})},
        {"(sn=ångström)", people({"zoe"})},
        {"(cn=M\\c3\\bcller, J\\c3\\bcrgen)", people({"jmueller"})},
        {"(uid=nobody)", {}},
    };
    // Some cases work in pairs. erin alone has no uidNumber, so "(uidNumber=*)" expects everyone
    // but her. "(ou:dn:=People)" finds bob through the ou in his DN, while "(ou=People)" looks
    // only at his attributes and finds nothing. caseExactMatch accepts "Baker" and rejects
    // "baker".
    for (const auto &c : cases) {
        SCOPED_TRACE(c.filter);
        // Starting at -1 keeps a code that was never set from passing as success, which is 0.
        int rc = -1;
        EXPECT_EQ(search_dns(s.ld, kPeople, LDAP_SCOPE_SUBTREE, c.filter, &rc), c.expected);
        // Several cases expect an empty set, and only this check tells a search without matches
        // from one that failed.
        EXPECT_EQ(rc, LDAP_SUCCESS);
    }
}

TEST(OpsSearch, ScopesLimitWhatIsReturned) {
    VELORN_SHARED_SLAPD_OR_SKIP(srv);
    Session s(*srv);
    ASSERT_TRUE(bind_admin(s.ld, *srv));
    // The values must be in lower case, because search_dns() folds the DNs it returns.
    const std::set<std::string> groups = {"cn=admins," + lower_ascii(kGroups), "cn=developers," + lower_ascii(kGroups),
                                          "cn=nested," + lower_ascii(kGroups), "cn=everyone," + lower_ascii(kGroups)};
    struct Case {
        std::string base;
        int scope;
        const char *filter;
        std::set<std::string> expected;
    } cases[] = {
        {p("alice"), LDAP_SCOPE_BASE, "(objectClass=*)", people({"alice"})},
        {p("alice"), LDAP_SCOPE_BASE, "(uid=bob)", {}},
        {p("alice"), LDAP_SCOPE_ONELEVEL, "(objectClass=*)", {}},
        {kGroups, LDAP_SCOPE_ONELEVEL, "(objectClass=groupOfNames)", groups},
        {kGroups, LDAP_SCOPE_BASE, "(objectClass=groupOfNames)", {}},
        {kGroups, LDAP_SCOPE_ONELEVEL, "(member=uid=erin,ou=People,dc=example,dc=com)",
         {"cn=nested," + lower_ascii(kGroups), "cn=everyone," + lower_ascii(kGroups)}},
        {"dc=example,dc=com", LDAP_SCOPE_ONELEVEL, "(|(ou=People)(ou=Groups))",
         {lower_ascii(kPeople), lower_ascii(kGroups)}},
        {"dc=example,dc=com", LDAP_SCOPE_SUBTREE, "(uid=tyamada)", people({"tyamada"})},
        {p("zoe"), LDAP_SCOPE_BASE, "(objectClass=*)", people({"zoe"})},
    };
    // One-level scope leaves out the base, so alice, who has no children, gives an empty set. Base
    // scope looks at the base alone, so the Groups container fails the groupOfNames filter. The
    // one-level case at the root names both units in its filter, since OpsUpdate containers may
    // exist beside them at the same time.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.base + " scope " + std::to_string(c.scope) + " " + c.filter);
        int rc = -1;
        EXPECT_EQ(search_dns(s.ld, c.base, c.scope, c.filter, &rc), c.expected);
        EXPECT_EQ(rc, LDAP_SUCCESS);
    }
}

// Works on a result the caller already has and leaves it to the caller to free. It serves both a
// whole chain and a single message from ldap_result.
std::set<std::string> chain_dns(LDAP *ld, LDAPMessage *res) {
    std::set<std::string> dns;
    for (LDAPMessage *e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
        char *dn = ldap_get_dn(ld, e);
        if (dn) dns.insert(lower_ascii(dn));
        ldap_memfree(dn);
    }
    return dns;
}

TEST(OpsSearch, EverySearchCallFindsTheSameEntries) {
    VELORN_SHARED_SLAPD_OR_SKIP(srv);
    Session s(*srv);
    ASSERT_TRUE(bind_admin(s.ld, *srv));
    // Combines a plain value, a non-ASCII one and one with a comma, so each call has to encode all
    // three alike.
    const char *filter = "(|(uid=alice)(sn=Müller)(cn=Smith, John))";
    const std::set<std::string> expected = people({"alice", "jmueller", "jsmith"});

    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_search_s(s.ld, kPeople.c_str(), LDAP_SCOPE_SUBTREE, filter, nullptr, 0, &res), LDAP_SUCCESS);
    EXPECT_EQ(chain_dns(s.ld, res), expected);
    ldap_msgfree(res);

    timeval tv{10, 0};
    res = nullptr;
    ASSERT_EQ(ldap_search_st(s.ld, kPeople.c_str(), LDAP_SCOPE_SUBTREE, filter, nullptr, 0, &tv, &res),
              LDAP_SUCCESS);
    EXPECT_EQ(chain_dns(s.ld, res), expected);
    ldap_msgfree(res);

    // Asynchronous, one response at a time: the entries, then the result.
    int id = -1;
    ASSERT_EQ(ldap_search_ext(s.ld, kPeople.c_str(), LDAP_SCOPE_SUBTREE, filter, nullptr, 0, nullptr, nullptr,
                              nullptr, 0, &id),
              LDAP_SUCCESS);
    std::set<std::string> got;
    int type = 0, entries = 0;
    // LDAP_MSG_ONE hands over one message per call, so the loop sees three entries and then the
    // final result, which ends it. Each message is freed on its own.
    while (true) {
        LDAPMessage *one = nullptr;
        type = ldap_result(s.ld, id, LDAP_MSG_ONE, &tv, &one);
        // A timeout gives 0 and an error gives -1; stopping on both keeps the loop from running
        // for ever.
        ASSERT_GT(type, 0) << "wait failed: " << ldap_get_lderrno(s.ld, nullptr, nullptr);
        EXPECT_EQ(ldap_msgid(one), id);
        if (type == LDAP_RES_SEARCH_ENTRY) {
            // Counted apart from the set, because a set would hide an entry delivered twice.
            ++entries;
            std::set<std::string> d = chain_dns(s.ld, one);
            got.insert(d.begin(), d.end());
            ldap_msgfree(one);
            continue;
        }
        EXPECT_EQ(type, LDAP_RES_SEARCH_RESULT);
        // The final 1 frees the message, so this branch has no ldap_msgfree.
        EXPECT_EQ(ldap_result2error(s.ld, one, 1), LDAP_SUCCESS);
        break;
    }
    EXPECT_EQ(entries, 3);
    EXPECT_EQ(got, expected);
}

TEST(OpsSearch, AttributeListsAttrsOnlyAndBinaryValues) {
    VELORN_SHARED_SLAPD_OR_SKIP(srv);
    Session s(*srv);
    ASSERT_TRUE(bind_admin(s.ld, *srv));
    // The attribute list is an array of char *, so the names are writable arrays and not literals.
    char mail[] = "mail", sn[] = "sn";
    char *some[] = {mail, sn, nullptr};
    int rc;
    Attrs a = read_entry(s.ld, p("alice"), &rc, some);
    ASSERT_EQ(rc, LDAP_SUCCESS);
    // Comparing the whole map shows that nothing beyond the two requested attributes came back;
    // the order of the values counts too.
    EXPECT_EQ(a, (Attrs{{"mail", {"alice@example.com", "alice.archer@example.com"}}, {"sn", {"Archer"}}}));

    a = read_entry(s.ld, p("alice"), &rc, some, 1);
    ASSERT_EQ(rc, LDAP_SUCCESS);
    // With attrsonly set, read_entry() still makes a slot for each attribute type but finds no
    // values to put in it, hence present keys with empty lists.
    EXPECT_EQ(a, (Attrs{{"mail", {}}, {"sn", {}}}));

    // All user attributes; the multi-valued ones keep every value.
    a = read_entry(s.ld, p("dave"), &rc);
    ASSERT_EQ(rc, LDAP_SUCCESS);
    EXPECT_EQ(a["cn"], (Values{"Dave Dunn", "David Dunn"}));
    EXPECT_EQ(a["uidNumber"], (Values{"10004"}));
    // count() is used because a["userPassword"] would itself insert an empty entry.
    EXPECT_EQ(a.count("userPassword"), 0u);

    // The photo holds every octet 00..ff between JPEG markers.
    char photo[] = "jpegPhoto";
    char *ph[] = {photo, nullptr};
    a = read_entry(s.ld, p("photo"), &rc, ph);
    ASSERT_EQ(rc, LDAP_SUCCESS);
    ASSERT_EQ(a["jpegPhoto"].size(), 1u);
    const std::string &v = a["jpegPhoto"][0];
    // 256 octets plus a two-byte marker at each end make 260. The assertion also guards the
    // indexing below.
    ASSERT_GE(v.size(), 256u + 4u);
    EXPECT_EQ(static_cast<unsigned char>(v[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(v[1]), 0xD8);
    EXPECT_EQ(static_cast<unsigned char>(v[v.size() - 2]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(v[v.size() - 1]), 0xD9);
    std::set<unsigned char> octets(v.begin(), v.end());
    // The marker bytes repeat values that are already in the body, so 256 distinct octets means
    // that each value from 00 to ff arrived.
    EXPECT_EQ(octets.size(), 256u);
}

TEST(OpsSearch, SizeLimitGivesTheFirstEntriesAndCode4) {
    VELORN_SHARED_SLAPD_OR_SKIP(srv);
    Session s(*srv);
    ASSERT_TRUE(bind_admin(s.ld, *srv));
    int rc = -1;
    std::set<std::string> got = search_dns(s.ld, kPeople, LDAP_SCOPE_SUBTREE, "(objectClass=inetOrgPerson)", &rc, 4);
    EXPECT_EQ(rc, LDAP_SIZELIMIT_EXCEEDED);
    // search_dns() collects entries whatever the code is, so the four sent before the limit are
    // there along with the error.
    EXPECT_EQ(got.size(), 4u);
    // Which four entries come back is up to the server, so only their membership in the sample set
    // is checked.
    for (const auto &dn : got) EXPECT_EQ(kAllPeople.count(dn), 1u) << dn;

    // Through the session option and the asynchronous call.
    int limit = 3;
    ASSERT_EQ(ldap_set_option(s.ld, LDAP_OPT_SIZELIMIT, &limit), LDAP_SUCCESS);
    // This call has no limit argument of its own, so the 3 set on the session applies.
    int id = ldap_search(s.ld, kPeople.c_str(), LDAP_SCOPE_SUBTREE, "(objectClass=inetOrgPerson)", nullptr, 0);
    ASSERT_GT(id, 0);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(s.ld, id, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_SEARCH_RESULT);
    EXPECT_EQ(ldap_count_entries(s.ld, res), 3);
    int code = -1;
    ASSERT_EQ(ldap_parse_result(s.ld, res, &code, nullptr, nullptr, nullptr, nullptr, 1), LDAP_SUCCESS);
    EXPECT_EQ(code, LDAP_SIZELIMIT_EXCEEDED);

    // A limit above the count is no limit.
    got = search_dns(s.ld, kPeople, LDAP_SCOPE_SUBTREE, "(objectClass=inetOrgPerson)", &rc, 100);
    EXPECT_EQ(rc, LDAP_SUCCESS);
    EXPECT_EQ(got, kAllPeople);
}

// Neither the entry nor ou=Nowhere exists, so the nearest existing ancestor, the matched DN, is
// dc=example,dc=com. The test reads it from the handle as well as from the result message.
TEST(OpsSearch, NoSuchObjectReachesTheCallerWithMatchedDn) {
    VELORN_SHARED_SLAPD_OR_SKIP(srv);
    Session s(*srv);
    ASSERT_TRUE(bind_admin(s.ld, *srv));
    const std::string base = "uid=ghost,ou=Nowhere,dc=example,dc=com";

    LDAPMessage *res = nullptr;
    int rc = ldap_search_ext_s(s.ld, base.c_str(), LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, nullptr,
                               nullptr, nullptr, 0, &res);
    EXPECT_EQ(rc, LDAP_NO_SUCH_OBJECT);
    char *matched = nullptr, *text = nullptr;
    EXPECT_EQ(ldap_get_lderrno(s.ld, &matched, &text), LDAP_NO_SUCH_OBJECT);
    ASSERT_NE(matched, nullptr);
    EXPECT_EQ(lower_ascii(matched), "dc=example,dc=com");
    // Both strings are copies that belong to the caller, apart from the result and from what the
    // handle keeps.
    ldap_memfree(matched);
    ldap_memfree(text);
    // A failed search still returns a chain that holds the final result and no entries, so a
    // caller has to free res on errors too.
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(ldap_count_entries(s.ld, res), 0);
    int code = -1;
    char *m2 = nullptr;
    ASSERT_EQ(ldap_parse_result(s.ld, res, &code, &m2, nullptr, nullptr, nullptr, 1), LDAP_SUCCESS);
    EXPECT_EQ(code, LDAP_NO_SUCH_OBJECT);
    ASSERT_NE(m2, nullptr);
    EXPECT_EQ(lower_ascii(m2), "dc=example,dc=com");
    ldap_memfree(m2);

    // Asynchronous: the same code through the result.
    int id = ldap_search(s.ld, base.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0);
    ASSERT_GT(id, 0);
    res = nullptr;
    ASSERT_EQ(ldap_result(s.ld, id, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_SEARCH_RESULT);
    EXPECT_EQ(ldap_result2error(s.ld, res, 1), LDAP_NO_SUCH_OBJECT);
}

TEST(OpsSearch, BadFiltersAreRefusedLocally) {
    VELORN_SHARED_SLAPD_OR_SKIP(srv);
    Session s(*srv);
    ASSERT_TRUE(bind_admin(s.ld, *srv));
    // "(sn:=Chen)": a type with nothing but the final colon is refused here,
    // although the string filter grammar of RFC 4515 would take it.
    for (const char *f : {"(uid=alice", "(&(uid=alice)", "((uid=a))x", "(uid=a\\zz)", "(sn:=Chen)"}) {
        SCOPED_TRACE(f);
        LDAPMessage *res = nullptr;
        EXPECT_EQ(ldap_search_ext_s(s.ld, kPeople.c_str(), LDAP_SCOPE_SUBTREE, f, nullptr, 0, nullptr, nullptr,
                                    nullptr, 0, &res),
                  LDAP_FILTER_ERROR);
        if (res) ldap_msgfree(res);
    }
    // The session still works.
    int rc;
    EXPECT_EQ(search_dns(s.ld, kPeople, LDAP_SCOPE_SUBTREE, "(uid=carol)", &rc), people({"carol"}));
}

// ---- updates -------------------------------------------------------------------

// A bound admin session and a container of its own, removed afterwards.
class OpsUpdate : public ::testing::Test {
protected:
    // A skip or a fatal failure here keeps the test body from running, so the bodies use s_ and
    // box_ without checks. box_ is set last, after the bind, and TearDown() relies on that order.
    void SetUp() override {
        std::string why;
        if (!velorn_test::slapd_installed(&why)) GTEST_SKIP() << "no private directory server: " << why;
        srv_ = velorn_test::shared_slapd(&why);
        ASSERT_NE(srv_, nullptr) << why;
        s_ = std::make_unique<Session>(*srv_);
        ASSERT_TRUE(bind_admin(s_->ld, *srv_));
        box_ = "ou=" + unique_name("ops") + ",dc=example,dc=com";
        Mods m;
        // No ou value is sent; the add relies on the server taking it from the RDN.
        m.add(LDAP_MOD_ADD, "objectClass", {"top", "organizationalUnit"});
        ASSERT_EQ(ldap_add_ext_s(s_->ld, box_.c_str(), m.get(), nullptr, nullptr), LDAP_SUCCESS);
    }
    void TearDown() override {
        // TearDown() also runs after a skipped or failed SetUp(), when there may be no session or
        // no container name. An empty box_ must not reach delete_subtree() as a DN.
        if (s_ && !box_.empty()) {
            delete_subtree(s_->ld, box_);
            int rc;
            // delete_subtree() reports nothing, so a base search checks that the container is
            // really gone.
            search_dns(s_->ld, box_, LDAP_SCOPE_BASE, "(objectClass=*)", &rc);
            EXPECT_EQ(rc, LDAP_NO_SUCH_OBJECT) << "container left behind";
        }
    }
    LDAP *ld() { return s_->ld; }
    // The RDN is joined as it stands, so a value with special characters must come already
    // escaped.
    std::string in_box(const std::string &rdn) { return rdn + "," + box_; }
    // Returns the code and does not assert it, so tests can also use it for adds that must fail,
    // such as the one below a missing parent. The cn given should match the one in the DN.
    int add_person(const std::string &dn, const std::string &cn, const Values &extra_mail = {}) {
        Mods m;
        m.add(LDAP_MOD_ADD, "objectClass", {"top", "inetOrgPerson"})
            .add(LDAP_MOD_ADD, "cn", {cn})
            .add(LDAP_MOD_ADD, "sn", {"Tester"});
        // Mods::add() turns an empty list into a modification without values, which would ask for
        // a mail attribute with nothing in it.
        if (!extra_mail.empty()) m.add(LDAP_MOD_ADD, "mail", extra_mail);
        return ldap_add_ext_s(ld(), dn.c_str(), m.get(), nullptr, nullptr);
    }
    Attrs read(const std::string &dn, int *rc) { return read_entry(ld(), dn, rc); }

    const velorn_test::SlapdInstance *srv_ = nullptr;
    // Held by pointer because a Session cannot exist before the server is known. It is destroyed
    // with the fixture, after TearDown() has used it to clean up.
    std::unique_ptr<Session> s_;
    std::string box_;
};

std::string all_octets() {
    std::string v;
    for (int i = 0; i < 256; ++i) v.push_back(static_cast<char>(i));
    // The explicit length of 3 is needed because a literal would otherwise end at its first NUL.
    // The result is 259 bytes with NULs at the start and near the end, so a value cut off at a NUL
    // anywhere cannot compare equal.
    v += std::string("\0\0\xff", 3);
    return v;
}

TEST_F(OpsUpdate, AddStoresEveryValueExactlyAndRefusesDuplicates) {
    const std::string dn = in_box("cn=Added Person");
    const std::string bin = all_octets();
    Mods m;
    m.add(LDAP_MOD_ADD, "objectClass", {"top", "inetOrgPerson"})
        .add(LDAP_MOD_ADD, "cn", {"Added Person"})
        .add(LDAP_MOD_ADD, "sn", {"Ärger 🚀"})
        .add(LDAP_MOD_ADD, "mail", {"one@example.com", "two@example.com"})
        .add(LDAP_MOD_ADD, "jpegPhoto", {bin});
    ASSERT_EQ(ldap_add_ext_s(ld(), dn.c_str(), m.get(), nullptr, nullptr), LDAP_SUCCESS);

    int rc;
    Attrs a = read(dn, &rc);
    ASSERT_EQ(rc, LDAP_SUCCESS);
    EXPECT_EQ(a["cn"], (Values{"Added Person"}));
    EXPECT_EQ(a["sn"], (Values{"Ärger 🚀"}));
    EXPECT_EQ(a["mail"], (Values{"one@example.com", "two@example.com"}));
    ASSERT_EQ(a["jpegPhoto"].size(), 1u);
    EXPECT_EQ(a["jpegPhoto"][0], bin);

    // get() rebuilds its pointer array on each call, so one Mods object can be sent again.
    EXPECT_EQ(ldap_add_ext_s(ld(), dn.c_str(), m.get(), nullptr, nullptr), LDAP_ALREADY_EXISTS);
    EXPECT_EQ(ldap_get_lderrno(ld(), nullptr, nullptr), LDAP_ALREADY_EXISTS);

    // A missing parent: 32 with the nearest existing entry as matched DN.
    const std::string orphan = "cn=Orphan,ou=missing," + box_;
    // ou=missing does not exist but the container does, so the container is the matched DN.
    EXPECT_EQ(add_person(orphan, "Orphan"), LDAP_NO_SUCH_OBJECT);
    char *matched = nullptr;
    EXPECT_EQ(ldap_get_lderrno(ld(), &matched, nullptr), LDAP_NO_SUCH_OBJECT);
    ASSERT_NE(matched, nullptr);
    EXPECT_EQ(lower_ascii(matched), lower_ascii(box_));
    ldap_memfree(matched);

    // The asynchronous form.
    Mods m2;
    m2.add(LDAP_MOD_ADD, "objectClass", {"top", "inetOrgPerson"})
        .add(LDAP_MOD_ADD, "cn", {"Async"})
        .add(LDAP_MOD_ADD, "sn", {"Async"});
    int id = -1;
    ASSERT_EQ(ldap_add_ext(ld(), in_box("cn=Async").c_str(), m2.get(), nullptr, nullptr, &id), LDAP_SUCCESS);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(ld(), id, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_ADD);
    int code = -1;
    ASSERT_EQ(ldap_parse_result(ld(), res, &code, nullptr, nullptr, nullptr, nullptr, 1), LDAP_SUCCESS);
    EXPECT_EQ(code, LDAP_SUCCESS);
    EXPECT_EQ(read(in_box("cn=Async"), &rc)["sn"], (Values{"Async"}));
}

TEST_F(OpsUpdate, ModifyAddsDeletesAndReplacesValues) {
    const std::string dn = in_box("cn=Modified");
    ASSERT_EQ(add_person(dn, "Modified", {"a@example.com", "b@example.com"}), LDAP_SUCCESS);
    const std::string bin1 = all_octets();
    std::string bin2 = bin1;
    // The reversed copy has the same length and the same octets, so only an exact comparison can
    // tell whether the replace took effect.
    std::reverse(bin2.begin(), bin2.end());

    Mods m;
    m.add(LDAP_MOD_ADD, "mail", {"c@example.com"})
        .add(LDAP_MOD_DELETE, "mail", {"a@example.com"})
        .add(LDAP_MOD_REPLACE, "description", {"first", "second"})
        .add(LDAP_MOD_ADD, "jpegPhoto", {bin1});
    // All four changes travel in one request. mail starts as a and b, gains c and loses a, which
    // leaves b and c.
    ASSERT_EQ(ldap_modify_ext_s(ld(), dn.c_str(), m.get(), nullptr, nullptr), LDAP_SUCCESS);
    int rc;
    Attrs a = read(dn, &rc);
    ASSERT_EQ(rc, LDAP_SUCCESS);
    // Compared as sets, because the order of values in an attribute is not something LDAP
    // promises.
    EXPECT_EQ(std::set<std::string>(a["mail"].begin(), a["mail"].end()),
              (std::set<std::string>{"b@example.com", "c@example.com"}));
    EXPECT_EQ(std::set<std::string>(a["description"].begin(), a["description"].end()),
              (std::set<std::string>{"first", "second"}));
    ASSERT_EQ(a["jpegPhoto"].size(), 1u);
    EXPECT_EQ(a["jpegPhoto"][0], bin1);

    // Replace the binary value, delete a whole attribute.
    Mods m2;
    // Without values a delete removes the whole attribute; Mods::add() passes a null pointer for
    // the empty list to say so.
    m2.add(LDAP_MOD_REPLACE, "jpegPhoto", {bin2}).add(LDAP_MOD_DELETE, "description", {});
    ASSERT_EQ(ldap_modify_s(ld(), dn.c_str(), m2.get()), LDAP_SUCCESS);
    a = read(dn, &rc);
    ASSERT_EQ(a["jpegPhoto"].size(), 1u);
    EXPECT_EQ(a["jpegPhoto"][0], bin2);
    EXPECT_EQ(a.count("description"), 0u);

    // The server's refusals, and nothing of a refused modify is applied.
    Mods gone;
    // The first change is valid and the second is not. description was removed just before, so
    // finding it afterwards would mean that half of the request had been applied.
    gone.add(LDAP_MOD_ADD, "description", {"x"}).add(LDAP_MOD_DELETE, "mail", {"nobody@example.com"});
    EXPECT_EQ(ldap_modify_ext_s(ld(), dn.c_str(), gone.get(), nullptr, nullptr), LDAP_NO_SUCH_ATTRIBUTE);
    EXPECT_EQ(read(dn, &rc).count("description"), 0u);
    Mods twice;
    twice.add(LDAP_MOD_ADD, "mail", {"b@example.com"});
    EXPECT_EQ(ldap_modify_ext_s(ld(), dn.c_str(), twice.get(), nullptr, nullptr), LDAP_TYPE_OR_VALUE_EXISTS);
    // The changes in m2 do not matter here, as the entry they are aimed at does not exist.
    EXPECT_EQ(ldap_modify_ext_s(ld(), in_box("cn=Missing").c_str(), m2.get(), nullptr, nullptr),
              LDAP_NO_SUCH_OBJECT);

    // Asynchronous modify.
    Mods m3;
    m3.add(LDAP_MOD_REPLACE, "sn", {"Renamed Surname"});
    int id = ldap_modify(ld(), dn.c_str(), m3.get());
    // The older asynchronous calls return the message id itself, or -1 on failure, while the _ext
    // forms return a code and store the id through a pointer.
    ASSERT_GT(id, 0);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(ld(), id, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_MODIFY);
    EXPECT_EQ(ldap_result2error(ld(), res, 1), LDAP_SUCCESS);
    EXPECT_EQ(read(dn, &rc)["sn"], (Values{"Renamed Surname"}));
}

TEST_F(OpsUpdate, RenameWithAndWithoutNewSuperior) {
    const std::string dn = in_box("cn=Before");
    ASSERT_EQ(add_person(dn, "Before"), LDAP_SUCCESS);
    const std::string sub = in_box("ou=sub");
    Mods ou;
    ou.add(LDAP_MOD_ADD, "objectClass", {"top", "organizationalUnit"});
    ASSERT_EQ(ldap_add_ext_s(ld(), sub.c_str(), ou.get(), nullptr, nullptr), LDAP_SUCCESS);

    // Same parent, old RDN value removed.
    ASSERT_EQ(ldap_rename_s(ld(), dn.c_str(), "cn=After", nullptr, 1, nullptr, nullptr), LDAP_SUCCESS);
    int rc;
    read(dn, &rc);
    EXPECT_EQ(rc, LDAP_NO_SUCH_OBJECT);
    Attrs a = read(in_box("cn=After"), &rc);
    ASSERT_EQ(rc, LDAP_SUCCESS);
    // The argument 1 in the rename drops the old RDN value, so "Before" must be gone from cn as
    // well as from the DN.
    EXPECT_EQ(a["cn"], (Values{"After"}));

    // Into the sub container, old RDN value kept.
    ASSERT_EQ(ldap_rename_s(ld(), in_box("cn=After").c_str(), "cn=Moved", sub.c_str(), 0, nullptr, nullptr),
              LDAP_SUCCESS);
    a = read("cn=Moved," + sub, &rc);
    ASSERT_EQ(rc, LDAP_SUCCESS);
    // With 0 the old value stays as an ordinary one, so cn holds both After and Moved.
    EXPECT_EQ(std::set<std::string>(a["cn"].begin(), a["cn"].end()), (std::set<std::string>{"After", "Moved"}));
    // What remains directly below the container is ou=sub, which has no cn, so an empty result
    // shows that the person was moved and not copied.
    EXPECT_EQ(search_dns(ld(), box_, LDAP_SCOPE_ONELEVEL, "(cn=*)", &rc), std::set<std::string>{});

    // The old forms, and renaming onto an existing entry.
    ASSERT_EQ(add_person(in_box("cn=Other"), "Other"), LDAP_SUCCESS);
    EXPECT_EQ(ldap_modrdn_s(ld(), ("cn=Moved," + sub).c_str(), "cn=Again", 1), LDAP_SUCCESS);
    a = read("cn=Again," + sub, &rc);
    // Only Moved was the RDN value at that point, so it is the one removed, and After, kept by the
    // earlier rename, survives.
    EXPECT_EQ(std::set<std::string>(a["cn"].begin(), a["cn"].end()), (std::set<std::string>{"After", "Again"}));
    // cn=Other already exists directly under the container, so the move back there has to be
    // refused.
    EXPECT_EQ(ldap_rename_s(ld(), ("cn=Again," + sub).c_str(), "cn=Other", box_.c_str(), 1, nullptr, nullptr),
              LDAP_ALREADY_EXISTS);
    EXPECT_EQ(ldap_rename_s(ld(), in_box("cn=Nobody").c_str(), "cn=X", nullptr, 1, nullptr, nullptr),
              LDAP_NO_SUCH_OBJECT);

    // Asynchronous rename.
    int id = -1;
    ASSERT_EQ(ldap_rename(ld(), in_box("cn=Other").c_str(), "cn=Third", nullptr, 1, nullptr, nullptr, &id),
              LDAP_SUCCESS);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(ld(), id, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_MODDN);
    EXPECT_EQ(ldap_result2error(ld(), res, 1), LDAP_SUCCESS);
    EXPECT_EQ(read(in_box("cn=Third"), &rc)["cn"], (Values{"Third"}));
}

TEST_F(OpsUpdate, DeleteRemovesLeavesOnly) {
    const std::string parent = in_box("ou=parent");
    Mods ou;
    ou.add(LDAP_MOD_ADD, "objectClass", {"top", "organizationalUnit"});
    ASSERT_EQ(ldap_add_ext_s(ld(), parent.c_str(), ou.get(), nullptr, nullptr), LDAP_SUCCESS);
    const std::string child = "cn=Child," + parent;
    ASSERT_EQ(add_person(child, "Child"), LDAP_SUCCESS);

    // The order of the steps matters: the parent is refused while it has a child, and the same
    // delete succeeds further down once the child is gone.
    EXPECT_EQ(ldap_delete_ext_s(ld(), parent.c_str(), nullptr, nullptr), LDAP_NOT_ALLOWED_ON_NONLEAF);
    EXPECT_EQ(ldap_delete_s(ld(), child.c_str()), LDAP_SUCCESS);
    int rc;
    read(child, &rc);
    EXPECT_EQ(rc, LDAP_NO_SUCH_OBJECT);
    // Repeating the delete shows that the second answer comes from the entry being absent.
    EXPECT_EQ(ldap_delete_s(ld(), child.c_str()), LDAP_NO_SUCH_OBJECT);

    int id = ldap_delete(ld(), parent.c_str());
    ASSERT_GT(id, 0);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(ld(), id, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_DELETE);
    EXPECT_EQ(ldap_result2error(ld(), res, 1), LDAP_SUCCESS);
    read(parent, &rc);
    EXPECT_EQ(rc, LDAP_NO_SUCH_OBJECT);
}

TEST_F(OpsUpdate, CompareTrueFalseAndNoSuchAttribute) {
    const std::string dn = in_box("cn=Compared");
    ASSERT_EQ(add_person(dn, "Compared", {"cmp@example.com"}), LDAP_SUCCESS);
    const std::string bin = all_octets();
    Mods m;
    // Stored through a modify because add_person() takes text values for mail only.
    m.add(LDAP_MOD_ADD, "userPassword", {bin});
    ASSERT_EQ(ldap_modify_ext_s(ld(), dn.c_str(), m.get(), nullptr, nullptr), LDAP_SUCCESS);

    struct Case {
        std::string dn;
        const char *attr, *value;
        int expected;
    } cases[] = {
        {dn, "mail", "cmp@example.com", LDAP_COMPARE_TRUE},
        {dn, "mail", "CMP@example.com", LDAP_COMPARE_TRUE},
        {dn, "mail", "other@example.com", LDAP_COMPARE_FALSE},
        {dn, "title", "anything", LDAP_NO_SUCH_ATTRIBUTE},
        {dn, "jpegPhoto", "x", LDAP_INAPPROPRIATE_MATCHING},
        {in_box("cn=Missing"), "cn", "Missing", LDAP_NO_SUCH_OBJECT},
        {p("jmueller"), "sn", "müller", LDAP_COMPARE_TRUE},
        {p("tyamada"), "cn", "山田太郎", LDAP_COMPARE_TRUE},
    };
    // A compare that works does not return LDAP_SUCCESS: true and false are result codes of their
    // own, so callers must test for these two. The mail case in capitals is true because that
    // attribute's matching rule ignores case.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.attr) + "=" + c.value);
        EXPECT_EQ(ldap_compare_s(ld(), c.dn.c_str(), c.attr, c.value), c.expected);
        EXPECT_EQ(ldap_get_lderrno(ld(), nullptr, nullptr), c.expected);
    }

    // Binary values with embedded NULs compare as octets (userPassword
    // matches octet strings; jpegPhoto has no equality rule at all).
    berval yes{static_cast<ber_len_t>(bin.size()), const_cast<char *>(bin.data())};
    EXPECT_EQ(ldap_compare_ext_s(ld(), dn.c_str(), "userPassword", &yes, nullptr, nullptr), LDAP_COMPARE_TRUE);
    std::string other = bin;
    // The changed byte lies behind the NUL at index 0, so a comparison that stopped at a NUL would
    // wrongly call the values equal.
    other[3] = 'x';
    berval no{static_cast<ber_len_t>(other.size()), other.data()};
    EXPECT_EQ(ldap_compare_ext_s(ld(), dn.c_str(), "userPassword", &no, nullptr, nullptr), LDAP_COMPARE_FALSE);

    int id = ldap_compare(ld(), dn.c_str(), "cn", "Compared");
    ASSERT_GT(id, 0);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(ld(), id, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_COMPARE);
    int code = -1;
    ASSERT_EQ(ldap_parse_result(ld(), res, &code, nullptr, nullptr, nullptr, nullptr, 1), LDAP_SUCCESS);
    // Here too the response type says only that a compare was answered; the verdict is in the
    // parsed code.
    EXPECT_EQ(code, LDAP_COMPARE_TRUE);
}

// ---- controls ------------------------------------------------------------------

TEST_F(OpsUpdate, CriticalClientControlIsRefusedBeforeSending) {
    const std::string dn = in_box("cn=Guarded");
    ASSERT_EQ(add_person(dn, "Guarded"), LDAP_SUCCESS);
    LDAPControl *crit = nullptr;
    // The last argument marks the control as critical, which obliges a side that does not know it
    // to refuse the operation.
    ASSERT_EQ(ldap_create_control(&crit, "1.3.6.1.4.1.99999.1", 0, nullptr, 1), LDAP_SUCCESS);
    LDAPControl *cctrls[] = {crit, nullptr};

    Mods m;
    m.add(LDAP_MOD_REPLACE, "description", {"must not arrive"});
    EXPECT_EQ(ldap_modify_ext_s(ld(), dn.c_str(), m.get(), nullptr, cctrls), LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
    int id = 12345;
    EXPECT_EQ(ldap_modify_ext(ld(), dn.c_str(), m.get(), nullptr, cctrls, &id), LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
    // If this delete did get through, the read further down would fail, so that read covers the
    // delete as well as the modify.
    EXPECT_EQ(ldap_delete_ext_s(ld(), dn.c_str(), nullptr, cctrls), LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_search_ext_s(ld(), kPeople.c_str(), LDAP_SCOPE_SUBTREE, "(uid=alice)", nullptr, 0, nullptr,
                                cctrls, nullptr, 0, &res),
              LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
    if (res) ldap_msgfree(res);
    EXPECT_EQ(ldap_get_lderrno(ld(), nullptr, nullptr), LDAP_UNAVAILABLE_CRITICAL_EXTENSION);

    // Nothing reached the server: the entry is as it was.
    int rc;
    Attrs a = read(dn, &rc);
    ASSERT_EQ(rc, LDAP_SUCCESS);
    EXPECT_EQ(a.count("description"), 0u);

    // Not critical: ignored, and the modify goes through.
    crit->ldctl_iscritical = 0;
    // The array holds a pointer to the control, so clearing the flag in place is enough to send
    // the same request with the same list.
    EXPECT_EQ(ldap_modify_ext_s(ld(), dn.c_str(), m.get(), nullptr, cctrls), LDAP_SUCCESS);
    EXPECT_EQ(read(dn, &rc)["description"], (Values{"must not arrive"}));

    // An unknown critical server control is the server's to refuse.
    crit->ldctl_iscritical = 1;
    // The same control now goes in the server list, so the library sends it and the refusal comes
    // back as the server's answer.
    LDAPControl *sctrls[] = {crit, nullptr};
    // The 7 is the length of "Guarded", the entry's own cn, so without the control this compare
    // would be true.
    berval v{7, const_cast<char *>("Guarded")};
    EXPECT_EQ(ldap_compare_ext_s(ld(), dn.c_str(), "cn", &v, sctrls, nullptr), LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
    // Both arrays point to this one control, so it is freed once, after the last call that uses
    // either of them.
    ldap_control_free(crit);
}

} // namespace
