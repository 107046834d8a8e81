// tls_fixture.h - the SSL tests' common ground: the real kit loaded from
// the build tree through the settings store, an environment trusting the
// test CA, and small helpers over a handle.
#ifndef VELORN_TESTS_UNIT_TLS_FIXTURE_H
#define VELORN_TESTS_UNIT_TLS_FIXTURE_H

#include <stdlib.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "ldap.h"
#include "unit/seckit/materials.h"
#include "unit/tls/tls_peer.h"

namespace tls_test {

using seckit_test::Materials;

class Tls : public ::testing::Test {
  public:
    void SetUp() override {
        Materials &m = Materials::get();
        store_ = m.dir / "registry";
        std::ofstream(store_) << "[SOFTWARE\\Velorn\\HMX8\\CurrentVersion]\nLibPath = " << HMX_TEST_KIT_DIR << "\n";
        setenv("VELORNLDAP_REGISTRY", store_.c_str(), 1);
        int reason = -1;
        ASSERT_EQ(ldap_ssl_client_init(m.ca_pem.c_str(), nullptr, 0, &reason), 0) << reason;
    }
    void TearDown() override { unsetenv("VELORNLDAP_REGISTRY"); }

    static LDAP *plain(const std::string &host, int port) {
        LDAP *ld = ldap_init(host.c_str(), port);
        int v3 = 3;
        if (ld) ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
        return ld;
    }
    static int ext_error(LDAP *ld) {
        int ext = -1;
        ldap_get_option(ld, LDAP_OPT_EXT_ERROR, &ext);
        return ext;
    }
    // One search whose single entry must be named by its base.
    static bool search_ok(LDAP *ld, const std::string &base) {
        LDAPMessage *res = nullptr;
        int rc = ldap_search_ext_s(ld, base.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, nullptr,
                                   nullptr, nullptr, 0, &res);
        bool ok = rc == LDAP_SUCCESS && ldap_count_entries(ld, res) == 1;
        if (ok) {
            char *dn = ldap_get_dn(ld, ldap_first_entry(ld, res));
            ok = dn && base == dn;
            ldap_memfree(dn);
        }
        ldap_msgfree(res);
        return ok;
    }
    std::string store_;
};

} // namespace tls_test

#endif
