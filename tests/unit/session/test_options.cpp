// Session options: checks, defaults, the version-2 and version-3 ways of
// passing values, the information records, the connect time-out and the
// process-wide default record.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include "common/alloc.h"
#include "debug/ldapdbg.h"
#include "session/session.h"

namespace {

// Checks how session options are written with ldap_set_option and read with ldap_get_option. The
// fixture gives each test its own handle, so an option changed on it cannot reach the next test,
// and get_int reads integer options back through the public getter. How a value is passed depends
// on the option and on the protocol version set on the handle: either the address of the value, or
// the pointer itself as the value. The trace mask and the record behind a null handle belong to
// the process, not to a session.
class Options : public ::testing::Test {
protected:
    void SetUp() override { ld = ldap_init("Host.Example", 0); ASSERT_NE(ld, nullptr); }
    void TearDown() override { ldap_unbind(ld); }
    int get_int(int opt) {
        // An unlikely start value, so that a getter which reports success without writing shows up
        // in the caller's comparison.
        int v = -12345;
        EXPECT_EQ(ldap_get_option(ld, opt, &v), LDAP_SUCCESS) << "option " << opt;
        return v;
    }
    LDAP *ld = nullptr;
};

TEST_F(Options, Defaults) {
    struct { int opt; int want; } cases[] = {
        {LDAP_OPT_SIZELIMIT, 0}, {LDAP_OPT_TIMELIMIT, 0}, {LDAP_OPT_REFERRALS, 1},
        {LDAP_OPT_DEREF, 0}, {LDAP_OPT_RESTART, 0}, {LDAP_OPT_REFERRAL_HOP_LIMIT, 10},
        {LDAP_OPT_REFHOPLIMIT, 10}, {LDAP_OPT_PROTOCOL_VERSION, 3}, {LDAP_OPT_UTF8_IO, 1},
        {LDAP_OPT_SSL_TIMEOUT, 0}, {LDAP_OPT_SWITCH, 0},
    };
    for (auto &c : cases) EXPECT_EQ(get_int(c.opt), c.want) << "option " << c.opt;
    // Starts out non-null, as tv and ctrls do below, so that the null found afterwards must have
    // been written by the getter.
    LDAP_REBINDPROC_CALLBACK fn = reinterpret_cast<LDAP_REBINDPROC_CALLBACK>(1);
    EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_REBIND_FN, &fn), LDAP_SUCCESS);
    EXPECT_EQ(fn, nullptr);
    struct timeval *tv = reinterpret_cast<struct timeval *>(1);
    EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_CONNECT_TIMEOUT, &tv), LDAP_SUCCESS);
    EXPECT_EQ(tv, nullptr);
    LDAPControl **ctrls = reinterpret_cast<LDAPControl **>(1);
    EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_SERVER_CONTROLS, &ctrls), LDAP_SUCCESS);
    EXPECT_EQ(ctrls, nullptr);
}

// (option, value, expected result, value read back when accepted)
TEST_F(Options, IntegerChecksOnVersion3) {
    // 89 is LDAP_PARAM_ERROR (0x59). Several rows sit on the edge of a range: LDAP_OPT_DEREF takes
    // 3 but not 4, and LDAP_OPT_SSL_TIMEOUT takes 86400 but not 86401. The protocol version rows
    // are both refused, so the handle stays on version 3, where integers are passed by address,
    // for the whole table.
    struct { int opt; int value; int rc; } cases[] = {
        {LDAP_OPT_SIZELIMIT, 0, 0},          {LDAP_OPT_SIZELIMIT, 500, 0},
        {LDAP_OPT_SIZELIMIT, -1, 89},        {LDAP_OPT_TIMELIMIT, 30, 0},
        {LDAP_OPT_TIMELIMIT, -5, 89},        {LDAP_OPT_DEREF, 3, 0},
        {LDAP_OPT_DEREF, 4, 89},             {LDAP_OPT_DEREF, -1, 89},
        {LDAP_OPT_RESTART, 1, 0},            {LDAP_OPT_RESTART, 2, 89},
        {LDAP_OPT_REFERRAL_HOP_LIMIT, 0, 0}, {LDAP_OPT_REFHOPLIMIT, 25, 0},
        {LDAP_OPT_REFHOPLIMIT, -1, 89},      {LDAP_OPT_SSL_TIMEOUT, 86400, 0},
        {LDAP_OPT_SSL_TIMEOUT, 86401, 89},   {LDAP_OPT_SSL_TIMEOUT, -1, 89},
        {LDAP_OPT_SASL_PLUGIN_LEVEL, 2, 0},  {LDAP_OPT_SASL_PLUGIN_LEVEL, 3, 0},
        {LDAP_OPT_SASL_PLUGIN_LEVEL, 1, 89}, {LDAP_OPT_PROTOCOL_VERSION, 4, 89},
        {LDAP_OPT_PROTOCOL_VERSION, 1, 89},  {LDAP_OPT_DEBUG, 65536, 89},
        {LDAP_OPT_DEBUG, -1, 89},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "option " << c.opt << " value " << c.value);
        // The rows share one handle, so this is what earlier rows left behind. After 500 is
        // accepted as the size limit, -1 is refused and 500 must still be there.
        int before = get_int(c.opt);
        int v = c.value;
        EXPECT_EQ(ldap_set_option(ld, c.opt, &v), c.rc);
        EXPECT_EQ(ldap_get_errno(ld), c.rc);   // the setter records every outcome
        EXPECT_EQ(get_int(c.opt), c.rc == 0 ? c.value : before);
    }
}

TEST_F(Options, OnOffOptionsTakeThePointerValue) {
    struct { int opt; } cases[] = {{LDAP_OPT_REFERRALS}, {LDAP_OPT_SWITCH}, {LDAP_OPT_UTF8_IO}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.opt);
        // These options take the pointer's own value even on version 3, where LDAP_OPT_SIZELIMIT
        // and the other integers need an address.
        EXPECT_EQ(ldap_set_option(ld, c.opt, LDAP_OPT_OFF), 0);
        EXPECT_EQ(get_int(c.opt), 0);
        EXPECT_EQ(ldap_set_option(ld, c.opt, LDAP_OPT_ON), 0);
        EXPECT_EQ(get_int(c.opt), 1);
        // 2 is neither on nor off; it is refused and the 1 set just before stays.
        EXPECT_EQ(ldap_set_option(ld, c.opt, reinterpret_cast<void *>(2)), LDAP_PARAM_ERROR);
        EXPECT_EQ(get_int(c.opt), 1);
    }
}

TEST_F(Options, NullValueOnVersion3AndVersion2) {
    int v = 77;
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &v), 0);
    // On version 3 a null means that no value was given, so the call is refused and the 77 stays.
    EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_SIZELIMIT, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(get_int(LDAP_OPT_SIZELIMIT), 77);
    EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, nullptr), LDAP_PARAM_ERROR);

    int two = 2;
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &two), 0);
    // Version 2: the pointer itself is the value.
    EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_SIZELIMIT, nullptr), 0);
    // The null now counts as 0 and replaces the 77 that the refused call had left in place.
    EXPECT_EQ(get_int(LDAP_OPT_SIZELIMIT), 0);
    EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_TIMELIMIT, reinterpret_cast<void *>(42)), 0);
    EXPECT_EQ(get_int(LDAP_OPT_TIMELIMIT), 42);
    int three = 3;
    // The protocol version is passed by address even while the handle is on version 2. Were the
    // pointer taken as the value here, a session could not be switched back this way.
    EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &three), 0);
}

TEST_F(Options, ReadOnlyAndUnknownOptions) {
    // A valid address holding a plausible value, so that each refusal is due to the option and not
    // to a null argument.
    int v = 1;
    for (int opt : {LDAP_OPT_SSL, LDAP_OPT_NO_SSL, LDAP_OPT_API_INFO, LDAP_OPT_API_FEATURE_INFO,
                    LDAP_OPT_HOST_NAME, LDAP_OPT_ERROR_NUMBER, LDAP_OPT_ERROR_STRING, LDAP_OPT_EXT_ERROR,
                    LDAP_OPT_SASL_PLUGIN_STATE, LDAP_OPT_SERVER_CERT_673, LDAP_OPT_SERVER_CERT_610,
                    LDAP_OPT_SSL_ENV_CIPHER, LDAP_OPT_SSL_ENV_KEYRING, LDAP_OPT_SSL_ENV_CERT_LABEL,
                    LDAP_OPT_SSL_SECURE, 0x77, 0x1000})
        EXPECT_EQ(ldap_set_option(ld, opt, &v), LDAP_PARAM_ERROR) << "option " << opt;
    // Reading an unknown option is refused too, and the getter leaves that failure in the
    // session's error record.
    EXPECT_EQ(ldap_get_option(ld, 0x77, &v), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_get_errno(ld), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_SIZELIMIT, nullptr), LDAP_PARAM_ERROR);
}

TEST_F(Options, WithoutSecureConnection) {
    // Without a secure connection these reads succeed but write nothing, so a caller has to preset
    // its variable. The 55 shows that the preset value is kept.
    int v = 55;
    for (int opt : {LDAP_OPT_SSL, LDAP_OPT_NO_SSL, LDAP_OPT_SSL_SECURE}) {
        EXPECT_EQ(ldap_get_option(ld, opt, &v), LDAP_SUCCESS);
        EXPECT_EQ(v, 55) << "output must stay unchanged, option " << opt;
    }
    char *s = nullptr;
    for (int opt : {LDAP_OPT_SERVER_CERT_673, LDAP_OPT_SERVER_CERT_610, LDAP_OPT_SSL_ENV_CIPHER,
                    LDAP_OPT_SSL_ENV_KEYRING, LDAP_OPT_SSL_ENV_CERT_LABEL})
        EXPECT_EQ(ldap_get_option(ld, opt, &s), LDAP_PARAM_ERROR) << "option " << opt;
    // Refused only while no cipher list has been set: the same read succeeds after the set below
    // and gives a string to be released with ldap_memfree.
    EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_SSL_CIPHER, &s), LDAP_PARAM_ERROR);
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_SSL_CIPHER, "0A0B"), 0);
    ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_SSL_CIPHER, &s), 0);
    EXPECT_STREQ(s, "0A0B");
    ldap_memfree(s);
}

TEST_F(Options, HostNameIsTheConnectionsHostList) {
    char *h = nullptr;
    ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_HOST_NAME, &h), 0);
    // The fixture asked for "Host.Example"; the host list is kept in lower case.
    EXPECT_STREQ(h, "host.example");
    // The string is freed below, so it has to be a copy. Handing out lc_host itself would leave
    // the connection with a freed pointer.
    EXPECT_NE(h, ld->ld_defconn->lc_host);
    ldap_memfree(h);
}

TEST_F(Options, ErrorOptionsReadTheThreadsRecord) {
    ldap_set_lderrno(ld, LDAP_NO_SUCH_OBJECT, "o=x", "entry not found");
    set_ld_exterror(ld, 4711);
    // The reads follow one another on one record, so a successful getter must not store its own
    // success there; otherwise the text read last would be gone.
    EXPECT_EQ(get_int(LDAP_OPT_ERROR_NUMBER), LDAP_NO_SUCH_OBJECT);
    EXPECT_EQ(get_int(LDAP_OPT_EXT_ERROR), 4711);
    char *s = nullptr;
    ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_ERROR_STRING, &s), 0);
    EXPECT_STREQ(s, "entry not found");
    ldap_memfree(s);
}

TEST_F(Options, ApiInfo) {
    LDAPAPIInfo info;
    memset(&info, 0, sizeof info);
    // The zeroed version field is refused, but the call writes the version it supports, 1, into
    // the record. That is why the same call with the same record succeeds the second time.
    EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_API_INFO, &info), LDAP_PARAM_ERROR);
    EXPECT_EQ(info.ldapai_info_version, 1);
    ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_API_INFO, &info), LDAP_SUCCESS);
    EXPECT_EQ(info.ldapai_api_version, 2004);
    EXPECT_EQ(info.ldapai_protocol_version, 3);
    EXPECT_EQ(info.ldapai_vendor_version, 510);
    ASSERT_NE(info.ldapai_vendor_name, nullptr);
    ASSERT_NE(info.ldapai_extensions, nullptr);
    EXPECT_STREQ(info.ldapai_extensions[0], "VIRTUAL_LIST_VIEW");
    EXPECT_EQ(info.ldapai_extensions[1], nullptr);
    ldap_value_free(info.ldapai_extensions);

    // info still carries version 1, so both calls get past the version check and fail on memory.
    // On the first pass it also holds the vendor name pointer from the successful call, and the
    // null check shows that a failed call clears it.
    for (int n = 1; n <= 2; ++n) {
        ldap_int_alloc_fail_after(n);
        int rc = ldap_get_option(ld, LDAP_OPT_API_INFO, &info);
        ldap_int_alloc_fail_after(0);
        EXPECT_EQ(rc, LDAP_NO_MEMORY);
        EXPECT_EQ(info.ldapai_vendor_name, nullptr);
    }

    // Follows the same two-step version check: 0 is refused and replaced by 1, then the repeated
    // call fills in the feature's version.
    LDAPAPIFeatureInfo fi = {0, const_cast<char *>("VIRTUAL_LIST_VIEW"), -1};
    EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_API_FEATURE_INFO, &fi), LDAP_PARAM_ERROR);
    EXPECT_EQ(fi.ldapaif_info_version, 1);
    ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_API_FEATURE_INFO, &fi), 0);
    EXPECT_EQ(fi.ldapaif_version, 1000);
    // A feature that is not in the extensions list is no error: the call succeeds and reports
    // version 0.
    fi.ldapaif_name = const_cast<char *>("SORT");
    ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_API_FEATURE_INFO, &fi), 0);
    EXPECT_EQ(fi.ldapaif_version, 0);
}

TEST_F(Options, ConnectTimeoutIsCopiedBothWays) {
    struct timeval tv = {3, 500};
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_CONNECT_TIMEOUT, &tv), 0);
    tv.tv_sec = 99;   // the session holds its own copy
    struct timeval *got = nullptr;
    ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_CONNECT_TIMEOUT, &got), 0);
    ASSERT_NE(got, nullptr);
    // The result is freed below, so it must not be the session's own structure, which would then
    // be left dangling.
    EXPECT_NE(got, ld->ld_connect_timeout);
    EXPECT_EQ(got->tv_sec, 3);
    EXPECT_EQ(got->tv_usec, 500);
    ldap_memfree(got);

    ldap_int_alloc_fail_after(1);
    got = reinterpret_cast<struct timeval *>(1);
    // A failed copy is reported here as LDAP_PARAM_ERROR, not LDAP_NO_MEMORY, and the output is
    // set to null in place of the non-null start value.
    EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_CONNECT_TIMEOUT, &got), LDAP_PARAM_ERROR);
    ldap_int_alloc_fail_after(0);
    EXPECT_EQ(got, nullptr);

    // For this option null is a valid value even on version 3: it removes the time-out, and
    // reading it then succeeds with a null result.
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_CONNECT_TIMEOUT, nullptr), 0);
    ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_CONNECT_TIMEOUT, &got), 0);
    EXPECT_EQ(got, nullptr);
}

TEST_F(Options, SessionControls) {
    LDAPControl a = {const_cast<char *>("1.2.3.4"), {3, const_cast<char *>("abc")}, 0};
    // An empty value and the critical flag set; the flag is what makes the second client list
    // below unacceptable.
    LDAPControl b = {const_cast<char *>("1.2.3.5"), {0, nullptr}, 1};
    LDAPControl *plain[] = {&a, nullptr};
    LDAPControl *critical[] = {&a, &b, nullptr};

    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_SERVER_CONTROLS, critical), 0);
    LDAPControl **got = nullptr;
    ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_SERVER_CONTROLS, &got), 0);
    ASSERT_NE(got, nullptr);
    ASSERT_NE(got[0], &a);   // deep copies
    EXPECT_STREQ(got[0]->ldctl_oid, "1.2.3.4");
    EXPECT_EQ(got[0]->ldctl_value.bv_len, 3u);
    EXPECT_EQ(memcmp(got[0]->ldctl_value.bv_val, "abc", 3), 0);
    EXPECT_STREQ(got[1]->ldctl_oid, "1.2.3.5");
    EXPECT_EQ(got[1]->ldctl_iscritical, 1);
    EXPECT_EQ(got[2], nullptr);
    ldap_controls_free(got);

    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_CLIENT_CONTROLS, plain), 0);
    // The same array was accepted as the server list above, but a client list containing a
    // critical control is refused. The refusal must leave the list from the previous call in
    // place.
    EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_CLIENT_CONTROLS, critical), LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
    ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_CLIENT_CONTROLS, &got), 0);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got[0]->ldctl_oid, "1.2.3.4");   // the old list stays
    EXPECT_EQ(got[1], nullptr);
    ldap_controls_free(got);

    // A list whose copy fails on reading is forgotten.
    ldap_int_alloc_fail_after(1);
    // Here a read changes the session: when the copy cannot be made, the stored server list itself
    // is dropped, as the null ld_sctrls shows.
    EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_SERVER_CONTROLS, &got), LDAP_NO_MEMORY);
    ldap_int_alloc_fail_after(0);
    EXPECT_EQ(ld->ld_sctrls, nullptr);

    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_CLIENT_CONTROLS, nullptr), 0);
    EXPECT_EQ(ld->ld_cctrls, nullptr);
}

TEST_F(Options, RebindProcIsStored) {
    // A lambda without captures converts to a plain function pointer. The setter takes that
    // pointer itself as the value, while the getter below is given the address of a variable to
    // fill.
    LDAP_REBINDPROC_CALLBACK fn = [](LDAP *, char **, char **, int *, int) { return 0; };
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_REBIND_FN, reinterpret_cast<void *>(fn)), 0);
    LDAP_REBINDPROC_CALLBACK got = nullptr;
    ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_REBIND_FN, &got), 0);
    EXPECT_EQ(got, fn);
}

TEST_F(Options, TraceMaskIsProcessWide) {
    int mask = 0x0022;
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_DEBUG, &mask), 0);
    EXPECT_EQ(read_ldap_debug(), 0x22);
    int got = 0;
    // Set through a session but read with a null handle: both reach the same mask, as does
    // read_ldap_debug.
    ASSERT_EQ(ldap_get_option(nullptr, LDAP_OPT_DEBUG, &got), 0);
    EXPECT_EQ(got, 0x22);
    // Puts the mask back to 0, so that tests running later in this process do not trace.
    write_ldap_debug(0);
}

TEST(GlobalOptions, NullHandleUsesItsOwnRecord) {
    // Created before the null-handle record is changed, while after is created once it holds 321.
    // Both must still read 0, so a session neither follows that record nor starts from its size
    // limit.
    LDAP *before = ldap_init("h", 0);
    int v = 321;
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_SIZELIMIT, &v), 0);
    int got = 0;
    ASSERT_EQ(ldap_get_option(nullptr, LDAP_OPT_SIZELIMIT, &got), 0);
    EXPECT_EQ(got, 321);
    // Apart from the size limit just set, the record shows the same defaults as a new session:
    // version 3, referrals on and a hop limit of 10.
    ASSERT_EQ(ldap_get_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &got), 0);
    EXPECT_EQ(got, 3);
    ASSERT_EQ(ldap_get_option(nullptr, LDAP_OPT_REFERRALS, &got), 0);
    EXPECT_EQ(got, 1);
    ASSERT_EQ(ldap_get_option(nullptr, LDAP_OPT_REFERRAL_HOP_LIMIT, &got), 0);
    EXPECT_EQ(got, 10);
    LDAP *after = ldap_init("h", 0);
    for (LDAP *ld : {before, after}) {
        ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_SIZELIMIT, &got), 0);
        EXPECT_EQ(got, 0);
        ldap_unbind(ld);
    }
    // Repeated calls must return the same record, or a value set through a null handle would not
    // be found by the next read.
    EXPECT_EQ(ld_set_global_default(), ld_set_global_default());
}

} // namespace
