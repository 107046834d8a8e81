// LDAP URL parsing: a table of URLs and the fields both parse calls give
// (raw and with defaults), a table of refusals with their codes, the quick
// check, long components, host arguments made of URL lists, allocation
// failures, and the record read from C.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include "common/alloc.h"
#include "ldap.h"
#include "referral/referral.h"

extern "C" int url_layout_from_c(void);

namespace {

using Opt = std::optional<std::string>;

struct Fields {
    Opt scheme, host;
    int port;
    Opt dn;
    std::optional<std::vector<std::string>> attrs;
    int scope;
    Opt filter;
};

Opt str(const char *s) { return s ? Opt(s) : std::nullopt; }

Fields fields_of(const LDAPURLDesc *lud) {
    Fields f{str(lud->lud_scheme), str(lud->lud_host), lud->lud_port, str(lud->lud_dn), std::nullopt,
             lud->lud_scope, str(lud->lud_filter)};
    if (lud->lud_attrs) {
        f.attrs.emplace();
        for (char **a = lud->lud_attrs; *a; ++a) f.attrs->push_back(*a);
    }
    return f;
}

void expect_fields(const Fields &got, const Fields &want) {
    EXPECT_EQ(got.scheme, want.scheme);
    EXPECT_EQ(got.host, want.host);
    EXPECT_EQ(got.port, want.port);
    EXPECT_EQ(got.dn, want.dn);
    EXPECT_EQ(got.attrs, want.attrs);
    EXPECT_EQ(got.scope, want.scope);
    EXPECT_EQ(got.filter, want.filter);
}

// The same URL after ldap_url_parse's defaults.
Fields with_defaults(Fields f) {
    if (f.port == -1) f.port = LDAP_PORT;
    if (f.port == -2) f.port = LDAPS_PORT;
    if (f.scope == -1) f.scope = LDAP_SCOPE_BASE;
    if (!f.filter) f.filter = "(objectClass=*)";
    return f;
}

using Attrs = std::optional<std::vector<std::string>>;
const Attrs kNoAttrs = std::nullopt;
const Opt kNone = std::nullopt;

struct ParseCase {
    const char *url;
    Fields raw;   // what ldap_url_parse_internal gives
};

const ParseCase kParsed[] = {
    {"ldap://host:389/o=x??sub?(cn=a)", {"ldap", "host", 389, "o=x", kNoAttrs, 2, "(cn=a)"}},
    {"LDAP://host", {"LDAP", "host", -1, kNone, kNoAttrs, -1, kNone}},
    {"ldaps://[fe80::1]:1636/", {"ldaps", "fe80::1", 1636, kNone, kNoAttrs, -1, kNone}},
    {"ldaps://host", {"ldaps", "host", -2, kNone, kNoAttrs, -1, kNone}},
    {"LdApS://host/o=x", {"LdApS", "host", -2, "o=x", kNoAttrs, -1, kNone}},
    // wrappers
    {"<URL:ldap://host/o=x>", {"ldap", "host", -1, "o=x", kNoAttrs, -1, kNone}},
    {"<ldap://host/o=x>", {"ldap", "host", -1, "o=x", kNoAttrs, -1, kNone}},
    {"url:ldap://host/o=x", {"ldap", "host", -1, "o=x", kNoAttrs, -1, kNone}},
    {"<ldap://host/o=x", {"ldap", "host", -1, "o=x", kNoAttrs, -1, kNone}},
    {"ldap://host/o=x>", {"ldap", "host", -1, "o=x>", kNoAttrs, -1, kNone}},   // no "<": the ">" is the DN's
    // hosts and ports
    {"ldap://", {"ldap", kNone, -1, kNone, kNoAttrs, -1, kNone}},
    {"ldap:///o=x", {"ldap", kNone, -1, "o=x", kNoAttrs, -1, kNone}},
    {"ldaps://:1389/", {"ldaps", kNone, 1389, kNone, kNoAttrs, -1, kNone}},
    {"ldap://host:/", {"ldap", "host", 0, kNone, kNoAttrs, -1, kNone}},
    {"ldap://host:00389", {"ldap", "host", 389, kNone, kNoAttrs, -1, kNone}},
    {"ldap://host:65535", {"ldap", "host", 65535, kNone, kNoAttrs, -1, kNone}},
    {"ldap://10.1.2.3:1389/o=x", {"ldap", "10.1.2.3", 1389, "o=x", kNoAttrs, -1, kNone}},
    {"ldap://[::1]/o=x", {"ldap", "::1", -1, "o=x", kNoAttrs, -1, kNone}},
    {"ldap://[::ffff:10.0.0.1]:636", {"ldap", "::ffff:10.0.0.1", 636, kNone, kNoAttrs, -1, kNone}},
    // an address with colons is not decoded: its "%" starts a zone
    {"ldap://[fe80::1%25eth0]:389/", {"ldap", "fe80::1%25eth0", 389, kNone, kNoAttrs, -1, kNone}},
    {"ldap://[my%2dhost]/", {"ldap", "my-host", -1, kNone, kNoAttrs, -1, kNone}},
    {"ldap://h%6Fst/", {"ldap", "host", -1, kNone, kNoAttrs, -1, kNone}},
    // DN, attributes, scope, filter
    {"ldap://host/", {"ldap", "host", -1, kNone, kNoAttrs, -1, kNone}},
    {"ldap://host/?cn", {"ldap", "host", -1, kNone, Attrs({"cn"}), -1, kNone}},
    {"ldap://host/o=x?cn,sn,mail", {"ldap", "host", -1, "o=x", Attrs({"cn", "sn", "mail"}), -1, kNone}},
    {"ldap://host/o=x?,cn,,sn,", {"ldap", "host", -1, "o=x", Attrs({"cn", "sn"}), -1, kNone}},
    {"ldap://host/o=x?,?one", {"ldap", "host", -1, "o=x", kNoAttrs, 1, kNone}},
    {"ldap://host/o=x??", {"ldap", "host", -1, "o=x", kNoAttrs, -1, kNone}},
    {"ldap://host/o=x???", {"ldap", "host", -1, "o=x", kNoAttrs, -1, kNone}},
    {"ldap://host/o=x??BASE", {"ldap", "host", -1, "o=x", kNoAttrs, 0, kNone}},
    {"ldap://host/o=x??One", {"ldap", "host", -1, "o=x", kNoAttrs, 1, kNone}},
    {"ldap://host/o=x??sUb", {"ldap", "host", -1, "o=x", kNoAttrs, 2, kNone}},
    {"ldap://host/o=my org???(cn=a b)", {"ldap", "host", -1, "o=my org", kNoAttrs, -1, "(cn=a b)"}},
    // the filter keeps every further "?": extensions are not read apart
    {"ldap://host/o=x???(a=b)?ext", {"ldap", "host", -1, "o=x", kNoAttrs, -1, "(a=b)?ext"}},
    {"ldap://host/o=x????!e-bindname=cn=a", {"ldap", "host", -1, "o=x", kNoAttrs, -1, "?!e-bindname=cn=a"}},
    {"ldap://host/o=x???(a=b)?!x-ext=cn=a%2co=b%3f", {"ldap", "host", -1, "o=x", kNoAttrs, -1, "(a=b)?!x-ext=cn=a,o=b?"}},
    // escapes decode after the split: encoded separators do not split
    {"ldap://host/o=a%2cb", {"ldap", "host", -1, "o=a,b", kNoAttrs, -1, kNone}},
    {"ldap://host/o=a%2Fb%3Fc", {"ldap", "host", -1, "o=a/b?c", kNoAttrs, -1, kNone}},
    {"ldap://host/o=x?cn%2csn", {"ldap", "host", -1, "o=x", Attrs({"cn,sn"}), -1, kNone}},
    {"ldap://host/o=x?c%6e,%73n", {"ldap", "host", -1, "o=x", Attrs({"cn", "sn"}), -1, kNone}},
    {"ldap://host/cn=J%C3%A9r%C3%B4me,o=x", {"ldap", "host", -1, "cn=J\xC3\xA9r\xC3\xB4me,o=x", kNoAttrs, -1, kNone}},
    {"ldap://host/o=x???(cn=a%3fb)%3F", {"ldap", "host", -1, "o=x", kNoAttrs, -1, "(cn=a?b)?"}},
    {"ldap://host/o=x???(cn=%2a)", {"ldap", "host", -1, "o=x", kNoAttrs, -1, "(cn=*)"}},
    // a character that is no hex digit counts as a lower-case letter would
    {"ldap://host/o=%zz", {"ldap", "host", -1, "o=S", kNoAttrs, -1, kNone}},
    {"ldap://host/o=%G1", {"ldap", "host", -1, "o=\x01", kNoAttrs, -1, kNone}},
};

TEST(UrlParse, FieldsRawAndWithDefaults) {
    for (const auto &c : kParsed) {
        SCOPED_TRACE(c.url);
        LDAPURLDesc *lud = reinterpret_cast<LDAPURLDesc *>(1);
        ASSERT_EQ(ldap_url_parse_internal(c.url, &lud), LDAP_SUCCESS);
        ASSERT_NE(lud, nullptr);
        expect_fields(fields_of(lud), c.raw);
        EXPECT_EQ(lud->lud_string, nullptr);
        ldap_free_urldesc(lud);

        lud = nullptr;
        ASSERT_EQ(ldap_url_parse(c.url, &lud), LDAP_SUCCESS);
        ASSERT_NE(lud, nullptr);
        expect_fields(fields_of(lud), with_defaults(c.raw));
        EXPECT_EQ(lud->lud_string, nullptr);
        ldap_free_urldesc(lud);
        EXPECT_EQ(ldap_is_ldap_url(c.url), 1);
    }
}

struct RefusalCase {
    const char *url;
    int rc;
};

const RefusalCase kRefused[] = {
    {"", LDAP_URL_NOT_LDAP},
    {"http://host/", LDAP_URL_NOT_LDAP},
    {"ldap:/host", LDAP_URL_NOT_LDAP},
    {"ldapx://host", LDAP_URL_NOT_LDAP},
    {"ldap", LDAP_URL_NOT_LDAP},
    {" ldap://host", LDAP_URL_NOT_LDAP},
    {"<>", LDAP_URL_NOT_LDAP},
    {"URL:", LDAP_URL_NOT_LDAP},
    {"URL:<ldap://host>", LDAP_URL_NOT_LDAP},
    // ports
    {"ldap://host:x1/", LDAP_INVALID_SYNTAX},
    {"ldap://host:1x", LDAP_INVALID_SYNTAX},
    {"ldap://host:-1", LDAP_INVALID_SYNTAX},
    {"ldap://host:+1", LDAP_INVALID_SYNTAX},
    {"ldap://host: 1", LDAP_INVALID_SYNTAX},
    {"ldap://host:65536", LDAP_INVALID_SYNTAX},
    {"ldap://host:4294967685/", LDAP_INVALID_SYNTAX},   // 389 modulo 2^32
    {"ldap://host:99999999999999999999999999", LDAP_INVALID_SYNTAX},
    {"ldap://fe80::1/", LDAP_INVALID_SYNTAX},   // split at the first colon: port ":1"
    // brackets
    {"ldap://[::1/", LDAP_INVALID_SYNTAX},
    {"ldap://[]/", LDAP_INVALID_SYNTAX},
    {"ldap://[::1]x/", LDAP_INVALID_SYNTAX},
    {"ldap://[::1]:x/", LDAP_INVALID_SYNTAX},
    {"ldap://[::1]:70000/", LDAP_INVALID_SYNTAX},
    // scopes
    {"ldap://host/o=x?cn?one2", LDAP_URL_BAD_SCOPE},
    {"ldap://host/o=x??subtree", LDAP_URL_BAD_SCOPE},
    {"ldap://host/o=x??b%61se", LDAP_URL_BAD_SCOPE},   // the scope is not decoded
    {"ldap://host/o=x?? sub", LDAP_URL_BAD_SCOPE},
    // escapes that spell a zero octet, in every component
    {"ldap://ho%00st/", LDAP_INVALID_SYNTAX},
    {"ldap://host/o=%00x", LDAP_INVALID_SYNTAX},
    {"ldap://host/o=x?c%00n", LDAP_INVALID_SYNTAX},
    {"ldap://host/o=x???(cn=%00)", LDAP_INVALID_SYNTAX},
    {"ldap://host/o=%g0", LDAP_INVALID_SYNTAX},   // 16 * 16 + 0 is 0 in an octet
    {"ldap://host/o=%WW", LDAP_INVALID_SYNTAX},
    // escapes cut short
    {"ldap://host/o=x%", LDAP_INVALID_SYNTAX},
    {"ldap://host/o=x%4", LDAP_INVALID_SYNTAX},
    {"ldap://host/o=x%4?cn", LDAP_INVALID_SYNTAX},
    {"ldap://host/o=x?cn%2,sn", LDAP_INVALID_SYNTAX},
    {"ldap://host/o=x??sub?(cn=%4", LDAP_INVALID_SYNTAX},
    {"ldap://ho%4/", LDAP_INVALID_SYNTAX},
    {"<ldap://host/o=x%>", LDAP_INVALID_SYNTAX},
    // hosts never hold blanks or control characters, written or escaped
    {"ldap://h 1/", LDAP_INVALID_SYNTAX},
    {"ldap://a%20b/", LDAP_INVALID_SYNTAX},
    {"ldap://a%0ab/", LDAP_INVALID_SYNTAX},
    {"ldap://a\tb/", LDAP_INVALID_SYNTAX},
    // several URLs are never read as one
    {"ldap://h1 ldap://h2", LDAP_INVALID_SYNTAX},
    {"ldap://h1/o=x ldap://h2/o=y", LDAP_INVALID_SYNTAX},
    {"ldap://h1/o=x\tLDAPS://h2", LDAP_INVALID_SYNTAX},
    {"ldap://h1/o=x??sub?(cn=a)  <URL:ldap://h2>", LDAP_INVALID_SYNTAX},
    {"ldap://h1/o=x\r\nurl:ldaps://h2/", LDAP_INVALID_SYNTAX},
};

TEST(UrlParse, RefusalsStoreNullAndGiveTheirCode) {
    for (const auto &c : kRefused) {
        SCOPED_TRACE(c.url);
        LDAPURLDesc *lud = reinterpret_cast<LDAPURLDesc *>(1);
        EXPECT_EQ(ldap_url_parse_internal(c.url, &lud), c.rc);
        EXPECT_EQ(lud, nullptr);
        lud = reinterpret_cast<LDAPURLDesc *>(1);
        EXPECT_EQ(ldap_url_parse(c.url, &lud), c.rc);
        EXPECT_EQ(lud, nullptr);
    }
}

TEST(UrlParse, NullArguments) {
    LDAPURLDesc *lud = reinterpret_cast<LDAPURLDesc *>(1);
    EXPECT_EQ(ldap_url_parse(nullptr, &lud), LDAP_URL_NOT_LDAP);
    EXPECT_EQ(lud, nullptr);
    EXPECT_EQ(ldap_url_parse_internal("ldap://h", nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_url_parse("ldap://h", nullptr), LDAP_PARAM_ERROR);
    ldap_free_urldesc(nullptr);
}

TEST(UrlParse, CodesHaveTheirTexts) {
    EXPECT_STREQ(ldap_err2string(LDAP_URL_NOT_LDAP), "URL doesn't begin with ldap://");
    EXPECT_STREQ(ldap_err2string(LDAP_URL_BAD_SCOPE), "URL scope string is invalid");
    EXPECT_STREQ(ldap_err2string(LDAP_URL_NO_MEMORY), "can't allocate memory space");
    EXPECT_STREQ(ldap_err2string(LDAP_INVALID_SYNTAX), "Invalid syntax");
}

TEST(UrlParse, QuickCheck) {
    struct {
        const char *text;
        int want;
    } cases[] = {
        {"ldap://h", 1}, {"LDAPS://h", 1}, {"<ldap://h>", 1}, {"URL:ldap://h", 1}, {"<URL:ldaps://h", 1},
        {"url:LDAP://", 1}, {"ldap://", 1}, {"ldaps://", 1},
        {"ldap:/h", 0}, {"http://h", 0}, {"", 0}, {"<", 0}, {"URL:", 0}, {"<url", 0}, {" ldap://h", 0},
        {"ldapx://h", 0}, {"ldap", 0}, {"URL:URL:ldap://h", 0}, {"<<ldap://h", 0}, {"h1 ldap://h2", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ldap_is_ldap_url(c.text), c.want);
    }
    EXPECT_EQ(ldap_is_ldap_url(nullptr), 0);
}

TEST(UrlParse, LongComponents) {
    std::string host(300, 'h');
    std::string dn;
    while (dn.size() < 20000) dn += "ou=%41bc,";
    dn += "o=x";
    std::string attrs;
    for (int i = 0; i < 2000; ++i) attrs += (i ? ",a" : "a") + std::to_string(i);
    std::string filter = "(|";
    for (int i = 0; i < 1000; ++i) filter += "(cn=v%2a" + std::to_string(i) + ")";
    filter += ")";
    std::string url = "ldap://" + host + ":1/" + dn + "?" + attrs + "?sub?" + filter;

    LDAPURLDesc *lud = nullptr;
    ASSERT_EQ(ldap_url_parse(url.c_str(), &lud), LDAP_SUCCESS);
    EXPECT_EQ(std::string(lud->lud_host), host);
    EXPECT_EQ(lud->lud_port, 1);
    std::string want_dn = dn;
    for (size_t p; (p = want_dn.find("%41")) != std::string::npos;) want_dn.replace(p, 3, "A");
    EXPECT_EQ(std::string(lud->lud_dn), want_dn);
    int n = 0;
    for (char **a = lud->lud_attrs; *a; ++a, ++n) ASSERT_EQ(std::string(*a), "a" + std::to_string(n));
    EXPECT_EQ(n, 2000);
    EXPECT_EQ(lud->lud_scope, LDAP_SCOPE_SUBTREE);
    std::string want_filter = filter;
    for (size_t p; (p = want_filter.find("%2a")) != std::string::npos;) want_filter.replace(p, 3, "*");
    EXPECT_EQ(std::string(lud->lud_filter), want_filter);
    ldap_free_urldesc(lud);

    // A long text with a cut escape at its very end is still refused.
    std::string cut = "ldap://h/" + dn + "%4";
    lud = reinterpret_cast<LDAPURLDesc *>(1);
    EXPECT_EQ(ldap_url_parse(cut.c_str(), &lud), LDAP_INVALID_SYNTAX);
    EXPECT_EQ(lud, nullptr);
}

// Every allocation of a parse fails in turn: the code is the URL memory
// error, nothing is handed out and nothing leaks (the sanitizer build
// checks the last part).
TEST(UrlParse, AllocationFailures) {
    for (const char *url : {"ldaps://h%41st:1636/o=x?cn,sn?one?(cn=a)", "ldap://[::1]/o=x?cn", "ldap:///"}) {
        SCOPED_TRACE(url);
        for (auto parse : {ldap_url_parse, ldap_url_parse_internal}) {
            bool succeeded = false;
            for (long nth = 1; nth < 50 && !succeeded; ++nth) {
                LDAPURLDesc *lud = reinterpret_cast<LDAPURLDesc *>(1);
                ldap_int_alloc_fail_after(nth);
                int rc = parse(url, &lud);
                ldap_int_alloc_fail_after(0);
                if (rc == LDAP_SUCCESS) {
                    ASSERT_NE(lud, nullptr);
                    succeeded = true;
                    ldap_free_urldesc(lud);
                } else {
                    EXPECT_EQ(rc, LDAP_URL_NO_MEMORY) << "allocation " << nth;
                    EXPECT_EQ(lud, nullptr);
                }
            }
            EXPECT_TRUE(succeeded);
        }
    }
}

// ---- host arguments made of URLs ---------------------------------------------

struct HostListCase {
    const char *arg;
    int rc;
    const char *hosts;
    const char *dn;
    int secure;
};

const HostListCase kHostLists[] = {
    {"ldap://h1 ldap://h2", 0, "h1 h2", nullptr, 0},
    {"ldap://h1:1389/o=x ldap://[::1]:636 ldap://h3:", 0, "h1:1389 [::1]:636 h3", nullptr, 0},
    {"  LDAPS://a\t ldaps://b:1636/  ", 0, "a b:1636", nullptr, 1},
    {"<ldap://h%31/o=x>", 0, "h1", nullptr, 0},
    {"ldap://h%3a%3a1", 0, "[h::1]", nullptr, 0},
    {"ldap://h%3a1", LDAP_INVALID_SYNTAX, nullptr, nullptr, 0},   // "[h:1]" would read as host "[h"
    {"ldap://a%3a%3ab%5d", LDAP_INVALID_SYNTAX, nullptr, nullptr, 0},
    {"ldap:///o=x", 0, nullptr, "o=x", 0},
    {"ldaps:///dc=example,dc=com ldaps:///o=y", 0, nullptr, "dc=example,dc=com", 1},
    {"ldap://", 0, nullptr, nullptr, 0},
    {"ldap://h1 ldaps://h2", LDAP_PARAM_ERROR, nullptr, nullptr, 0},
    {"ldaps:///o=x ldap:///o=y", LDAP_PARAM_ERROR, nullptr, nullptr, 0},
    {"ldap:///o=x ldap://h", LDAP_PARAM_ERROR, nullptr, nullptr, 0},
    {"ldap://h ldap:///o=x", LDAP_PARAM_ERROR, nullptr, nullptr, 0},
    {"h1 ldap://h2", LDAP_URL_NOT_LDAP, nullptr, nullptr, 0},
    {"ldap://h1 ldap://h:x", LDAP_INVALID_SYNTAX, nullptr, nullptr, 0},
    {"ldap://h1 ldap://h2/o=%00", LDAP_INVALID_SYNTAX, nullptr, nullptr, 0},
    {"ldap://h1 ldap://h2/??bad", LDAP_URL_BAD_SCOPE, nullptr, nullptr, 0},
    {"", LDAP_PARAM_ERROR, nullptr, nullptr, 0},
    {" \t ", LDAP_PARAM_ERROR, nullptr, nullptr, 0},
};

TEST(UrlHostList, EntryByEntry) {
    for (const auto &c : kHostLists) {
        SCOPED_TRACE(c.arg);
        char *hosts = reinterpret_cast<char *>(1), *dn = reinterpret_cast<char *>(1);
        int secure = -1;
        EXPECT_EQ(ldap_url_host_list(c.arg, &hosts, &dn, &secure), c.rc);
        EXPECT_EQ(str(hosts), str(c.hosts));
        EXPECT_EQ(str(dn), str(c.dn));
        EXPECT_EQ(secure, c.secure);
        free(hosts);
        free(dn);
    }
}

TEST(UrlHostList, ManyEntries) {
    std::string arg, want;
    for (int i = 0; i < 500; ++i) {
        arg += " ldap://host" + std::to_string(i) + ":" + std::to_string(1000 + i) + "/o=x";
        want += (i ? " host" : "host") + std::to_string(i) + ":" + std::to_string(1000 + i);
    }
    char *hosts = nullptr, *dn = nullptr;
    int secure = -1;
    ASSERT_EQ(ldap_url_host_list(arg.c_str(), &hosts, &dn, &secure), LDAP_SUCCESS);
    EXPECT_EQ(str(hosts), Opt(want));
    EXPECT_EQ(dn, nullptr);
    EXPECT_EQ(secure, 0);
    free(hosts);
}

TEST(UrlHostList, AllocationFailures) {
    for (const char *arg : {"ldap://h1:1 ldap://[::1]/o=x", "ldaps:///o=x ldaps:///o=y"}) {
        SCOPED_TRACE(arg);
        bool succeeded = false;
        for (long nth = 1; nth < 80 && !succeeded; ++nth) {
            char *hosts = nullptr, *dn = nullptr;
            int secure = -1;
            ldap_int_alloc_fail_after(nth);
            int rc = ldap_url_host_list(arg, &hosts, &dn, &secure);
            ldap_int_alloc_fail_after(0);
            if (rc == LDAP_SUCCESS) {
                succeeded = true;
                EXPECT_TRUE(hosts != nullptr || dn != nullptr);
            } else {
                EXPECT_EQ(rc, LDAP_NO_MEMORY) << "allocation " << nth;
                EXPECT_EQ(hosts, nullptr);
                EXPECT_EQ(dn, nullptr);
            }
            free(hosts);
            free(dn);
        }
        EXPECT_TRUE(succeeded);
    }
}

// ---- the published record, from C ----------------------------------------------

TEST(UrlParse, RecordReadFromC) { EXPECT_EQ(url_layout_from_c(), 0); }

} // namespace
