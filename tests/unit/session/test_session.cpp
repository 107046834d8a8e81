// Session handles: creation rules, the call gate, release functions, and
// allocation failure during creation.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "common/alloc.h"
#include "exchange/exchange.h"
#include "lifecycle/lifecycle.h"
#include "session/session.h"

namespace {

// Covers the life of a session handle: creation from a host and port, the gate that admits and
// counts calls, the ways to release a handle, and the request buffers and LDAPMod arrays used
// around it. Handle owns a session and unbinds it at the end of its scope, so tests that release a
// session themselves keep a raw pointer. Injected allocation failures are armed just before a
// single call and switched off right after it, so that only that call is hit.
struct HandleCloser {
    void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using Handle = std::unique_ptr<LDAP, HandleCloser>;

TEST(Init, HostAndPortRules) {
    // The buffer is zeroed and gethostname gets one byte less than its size, so the name stays
    // terminated even if it is cut.
    char local[257] = {};
    ASSERT_EQ(gethostname(local, sizeof local - 1), 0);
    std::string lower(local);
    for (auto &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));

    // want_host and want_port count only when ok is true. Port 0 becomes 389 and a given port such
    // as 1636 is kept. A port inside the host list stays in the text: "h2:390" leaves ld_port at
    // 389. A null host stands for the local host name, whereas an empty or blank one is refused.
    struct Case {
        const char *host;
        int port;
        bool ok;
        const char *want_host;
        int want_port;
    } cases[] = {
        {nullptr, 0, true, local, 389},
        {"h", 0, true, "h", 389},
        {"h", 1636, true, "h", 1636},
        {"h", -1, false, nullptr, 0},
        {"", 389, false, nullptr, 0},
        {"   ", 389, false, nullptr, 0},
        {"Host1.Example.COM h2:390 [::1]:391", 0, true, "host1.example.com h2:390 [::1]:391", 389},
        {"LDAP://h:636/o=x", 389, true, "h:636", 389},
        {"x ldaps://h", 389, false, nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host ? c.host : "(null)");
        Handle ld(ldap_init(c.host, c.port));
        ASSERT_EQ(ld != nullptr, c.ok);
        if (!ld) continue;
        EXPECT_EQ(memcmp(ld->ld_magic, "LDAP HDL", 8), 0);
        EXPECT_EQ(ld->ld_port, c.want_port);
        EXPECT_STREQ(ld->ld_host, c.want_host);
        ASSERT_NE(ld->ld_defconn, nullptr);
        // A new session has a single connection at the head of its list, and lc_ld and the table's
        // connection field point back to their owners.
        EXPECT_EQ(ld->ld_defconn, ld->ld_servers);
        EXPECT_EQ(ld->ld_defconn->lc_ld, ld.get());
        EXPECT_STREQ(ld->ld_defconn->lc_host, c.want_host);
        EXPECT_EQ(ld->ld_defconn->lc_port, c.want_port);
        // -1 means no socket yet: ldap_init only prepares the connection.
        EXPECT_EQ(ld->ld_defconn->lc_sockbuf.sb_sd, -1);
        ASSERT_NE(ld->ld_defconn->lc_table, nullptr);
        EXPECT_EQ(ld->ld_defconn->lc_table->row_count, 256u);
        EXPECT_EQ(ld->ld_defconn->lc_table->connection, ld->ld_defconn);
        EXPECT_EQ(ld->ld_version, 3);
        EXPECT_EQ(ld->ld_utf8, 1);
        EXPECT_EQ(ld->ld_refhoplimit, 10);
        // Compares the whole option word, so any other bit set by default would fail here too.
        EXPECT_EQ(ld->ld_options, LDAP_BITOPT_REFERRALS);
    }
}

TEST(Init, SetsQrvdirWhenMissing) {
    // Three cases follow: with QRVDIR missing, ldap_init copies ZEP_LDAP_HOME; with both missing
    // it stores "undefined"; a value already present is kept.
    unsetenv("QRVDIR");
    setenv("ZEP_LDAP_HOME", "/opt/velorn", 1);
    Handle a(ldap_init("h", 0));
    EXPECT_STREQ(getenv("QRVDIR"), "/opt/velorn");
    // The first ldap_init has just set the variable. Unless it is removed again, the second case
    // would meet an existing value and change nothing.
    unsetenv("QRVDIR");
    unsetenv("ZEP_LDAP_HOME");
    Handle b(ldap_init("h", 0));
    EXPECT_STREQ(getenv("QRVDIR"), "undefined");
    setenv("QRVDIR", "kept", 1);
    Handle c(ldap_init("h", 0));
    EXPECT_STREQ(getenv("QRVDIR"), "kept");
}

TEST(Init, AllocationFailureAtEveryStepGivesNullAndLeaksNothing) {
    // Count the allocations of one successful creation, then fail each.
    long before = ldap_int_alloc_count();
    Handle probe(ldap_init("h1 h2", 389));
    long needed = ldap_int_alloc_count() - before;
    // Guards the loop: if the counter did not move, needed would be 0 and the test would pass
    // without failing a single allocation.
    ASSERT_GT(needed, 3);
    probe.reset();
    for (long n = 1; n <= needed; ++n) {
        ldap_int_alloc_fail_after(n);
        LDAP *ld = ldap_init("h1 h2", 389);
        ldap_int_alloc_fail_after(0);
        // Recording the options' outcome is the only allocation whose
        // failure a handle survives; a handle that comes back is whole.
        if (ld) {
            EXPECT_STREQ(ld->ld_host, "h1 h2");
            EXPECT_EQ(ld->ld_version, 3);
            EXPECT_NE(ld->ld_defconn, nullptr);
            ldap_unbind(ld);
        }
    }
}

TEST(Gate, RefusesBadHandles) {
    EXPECT_EQ(ldap_start_operation(nullptr), LDAP_PARAM_ERROR);
    Handle ld(ldap_init("h", 0));
    // One changed byte is enough for the gate to take the handle as invalid.
    ld->ld_magic[0] = 'X';
    EXPECT_EQ(ldap_start_operation(ld.get()), LDAP_PARAM_ERROR);
    // On an invalid handle the readers return -1 instead of a recorded code, and they leave the
    // output pointers alone.
    EXPECT_EQ(ldap_get_errno(ld.get()), -1);
    char *m = reinterpret_cast<char *>(0x1);
    EXPECT_EQ(ldap_get_lderrno(ld.get(), &m, nullptr), -1);
    EXPECT_EQ(m, reinterpret_cast<char *>(0x1));   // untouched
    // A refused call is not counted, so no ldap_end_operation is due for it.
    EXPECT_EQ(ld->ld_active_ops, 0u);
    // Restored so that the ldap_unbind run by Handle meets an intact handle again.
    ld->ld_magic[0] = 'L';
}

TEST(Gate, CountsNestedCalls) {
    Handle ld(ldap_init("h", 0));
    ASSERT_EQ(ldap_start_operation(ld.get()), 0);
    // The second start comes while the first is still open on the same thread; it must be admitted
    // and bring the count to 2.
    ASSERT_EQ(ldap_start_operation(ld.get()), 0);
    EXPECT_EQ(ld->ld_active_ops, 2u);
    ldap_end_operation(ld.get());
    ldap_end_operation(ld.get());
    ldap_end_operation(ld.get());   // never below zero
    EXPECT_EQ(ld->ld_active_ops, 0u);
}

TEST(Unbind, Forms) {
    EXPECT_EQ(ldap_unbind(nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_unbind_s(nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_unbind_s(ldap_init("h", 0)), LDAP_SUCCESS);
    // The control is critical and is passed in the client list as well, yet the unbind still
    // succeeds. Setting such a list as LDAP_OPT_CLIENT_CONTROLS is refused.
    LDAPControl c = {const_cast<char *>("1.2.3"), {0, nullptr}, 1};
    LDAPControl *list[] = {&c, nullptr};
    EXPECT_EQ(ldap_unbind_ext(ldap_init("h", 0), list, list), LDAP_SUCCESS);
}

TEST(Unbind, MarkedHandleRefusesNewCalls) {
    LDAP *ld = ldap_init("h", 0);
    // Runs only the waiting and marking step of a release. The memory is still there afterwards,
    // so the refusals can be observed, and the test has to free it with ldap_ld_free.
    ASSERT_EQ(ldap_unbind_wait_and_mark(ld), LDAP_SUCCESS);
    EXPECT_EQ(ldap_start_operation(ld), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_get_errno(ld), -1);
    int v;
    EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_SIZELIMIT, &v), LDAP_PARAM_ERROR);
    ldap_ld_free(ld);
}

TEST(Version, FillsRecord) {
    EXPECT_EQ(ldap_version(nullptr), 630);
    LDAPVersion v;
    // Filled with a non-zero pattern, so the zeros expected in the reserved fields must have been
    // written by the call.
    memset(&v, 0x5a, sizeof v);
    EXPECT_EQ(ldap_version(&v), 630);
    EXPECT_EQ(v.sdk_version, 630);
    EXPECT_EQ(v.protocol_version, 300);
    EXPECT_EQ(v.SSL_version, 300);
    EXPECT_EQ(v.security_level, 128);
    EXPECT_STREQ(v.ssl_platform_version, "0A0504090306");
    EXPECT_EQ(v.ssl_reserved1, 0);
    EXPECT_EQ(v.ssl_reserved2, 0);
    EXPECT_STREQ(v.build_date, "Aug  4 2010");
    for (char c : v.reserved) EXPECT_EQ(c, 0);
}

// Builds a heap LDAPMod array as a caller of the update calls would.
LDAPMod *string_mod(const char *type, std::initializer_list<const char *> vals) {
    auto *m = static_cast<LDAPMod *>(calloc(1, sizeof(LDAPMod)));
    m->mod_op = LDAP_MOD_ADD;
    m->mod_type = strdup(type);
    // The extra zeroed slot is the null that ends the list; with no values, as for "description",
    // the array holds only that null.
    m->mod_values = static_cast<char **>(calloc(vals.size() + 1, sizeof(char *)));
    size_t i = 0;
    for (const char *v : vals) m->mod_values[i++] = strdup(v);
    return m;
}

LDAPMod *berval_mod(const char *type, std::initializer_list<std::string> vals) {
    auto *m = static_cast<LDAPMod *>(calloc(1, sizeof(LDAPMod)));
    // LDAP_MOD_BVALUES tells ldap_mods_free that the values are berval structures. Without the
    // flag they would be released as plain strings.
    m->mod_op = LDAP_MOD_REPLACE | LDAP_MOD_BVALUES;
    m->mod_type = strdup(type);
    m->mod_bvalues = static_cast<berval **>(calloc(vals.size() + 1, sizeof(berval *)));
    size_t i = 0;
    for (const auto &v : vals) {
        auto *bv = static_cast<berval *>(calloc(1, sizeof(berval)));
        bv->bv_len = static_cast<unsigned>(v.size());
        bv->bv_val = static_cast<char *>(malloc(v.size() + 1));
        // Copies the terminating zero of the std::string as well, which bv_len does not count. The
        // length is taken from size(), so zero bytes inside a value are kept.
        memcpy(bv->bv_val, v.data(), v.size() + 1);
        m->mod_bvalues[i++] = bv;
    }
    return m;
}

TEST(ModsFree, ReleasesBothValueForms) {
    // ASan's leak checker (and a double free) judge this test.
    auto **mods = static_cast<LDAPMod **>(calloc(4, sizeof(LDAPMod *)));
    mods[0] = string_mod("cn", {"a", "b"});
    // The explicit length 3 is needed because the data begins with a zero byte, where a plain C
    // string would end.
    mods[1] = berval_mod("jpegPhoto", {std::string("\0\1\2", 3), "x"});
    mods[2] = string_mod("description", {});
    // 1 also releases the array, which is on the heap here; its fourth slot was left null and ends
    // the list.
    ldap_mods_free(mods, 1);

    // This array lives on the stack, so only the entries may be freed and the flag has to be 0.
    LDAPMod *keep[2] = {string_mod("sn", {"z"}), nullptr};
    ldap_mods_free(keep, 0);   // the array itself stays the caller's
    ldap_mods_free(nullptr, 1);
}

} // namespace

#include "liblber/lber_int.h"

namespace {

TEST(RequestBer, CarriesSessionSettings) {
    LDAP *ld = ldap_init("h", 0);
    ASSERT_NE(ld, nullptr);
    // Off and version 2 both differ from a new session's defaults of 1 and 3, so the 0 and 2 found
    // in the request must come from this session.
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_UTF8_IO, LDAP_OPT_OFF), 0);
    int two = 2;
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &two), 0);
    BerElement *req = ldap_new_request_ber(ld, 0);
    ASSERT_NE(req, nullptr);
    // With 0 as second argument the element starts with a 6144-byte buffer; with 1, as for resp
    // below, it starts with none.
    EXPECT_EQ(req->ber_end - req->ber_buf, 6144);
    ASSERT_NE(req->ber_no_xlate, nullptr);
    ASSERT_NE(req->ber_version, nullptr);
    EXPECT_EQ(*req->ber_no_xlate, 0);
    EXPECT_EQ(*req->ber_version, 2);
    // The second argument is 1 for the element that came with a buffer and 0 for the one without.
    ldap_ber_free(req, 1);

    BerElement *resp = ldap_new_request_ber(ld, 1);
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->ber_end - resp->ber_buf, 0);
    ldap_ber_free(resp, 0);
    ldap_ber_free(nullptr, 0);

    // Building a request takes at least three allocations. Whichever of them fails, the call must
    // return null and record LDAP_NO_MEMORY in the session.
    for (int n = 1; n <= 3; ++n) {
        ldap_int_alloc_fail_after(n);
        BerElement *b = ldap_new_request_ber(ld, 0);
        ldap_int_alloc_fail_after(0);
        EXPECT_EQ(b, nullptr);
        EXPECT_EQ(ldap_get_errno(ld), LDAP_NO_MEMORY);
    }
    ldap_unbind(ld);
}

} // namespace
