// SSL sessions against real peers: the private slapd over ldaps and
// StartTLS (the same results as in the clear, verification, EXTERNAL with a
// PKCS#12 identity, StartTLS refused by the server, StopTLS), and openssl
// s_server presenting certificates a directory server would not.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "core.h"
#include "ldap.h"
#include "support/openssl_server.h"
#include "support/softhsm.h"
#include "support/slapd/slapd_fixture.h"
#include "unit/seckit/materials.h"

namespace {

using velorn_test::SlapdInstance;

// Reads only up to the first line break and drops it, so a password file ending in a newline
// yields the bare password. A file that can't be opened gives an empty string, not an error.
std::string read_first_line(const std::string &path) {
    std::ifstream f(path);
    std::string s;
    std::getline(f, s);
    return s;
}

// One TLS-enabled slapd is started per test suite and kept in the static srv_, while the registry
// file, the environment variable and the SSL environment are set up again before each test. Tests
// may therefore replace the trusted CA or the client identity, but should leave the directory
// contents as they found them.
class TlsSlapd : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string why;
        // Leaves srv_ null without reporting anything; SetUp makes the same check and turns it
        // into a skip for each test.
        if (!velorn_test::slapd_installed(&why)) return;
        velorn_test::SlapdOptions o;
        o.tls = true;
        srv_ = new SlapdInstance;
        // On failure the object is dropped, so a non-null srv_ means that a server was started.
        // The reason stays in error_ for SetUp to print.
        if (!velorn_test::start_slapd(o, srv_, &error_)) {
            delete srv_;
            srv_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        if (srv_) {
            std::string why;
            velorn_test::stop_slapd(*srv_, &why);
            delete srv_;
            srv_ = nullptr;
        }
    }
    void SetUp() override {
        std::string why;
        if (!velorn_test::slapd_installed(&why)) GTEST_SKIP() << "no private directory server: " << why;
        // Must come before the first use of srv_ below. A server that is installed but did not
        // start is a failure here, not a skip.
        ASSERT_NE(srv_, nullptr) << error_;
        registry_ = srv_->dir + "/registry";
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before the SSL initialisation below.
        std::ofstream(registry_) << "[SOFTWARE\\Velorn\\HMX8\\CurrentVersion]\nLibPath = " << HMX_TEST_KIT_DIR << "\n";
        setenv("VELORNLDAP_REGISTRY", registry_.c_str(), 1);
        int reason = -1;
        // The call takes no session handle: what it sets is shared by the sessions opened
        // afterwards. Repeating it for each test brings back the instance's own CA after a test
        // that installed another one.
        ASSERT_EQ(ldap_ssl_client_init(srv_->ca_pem.c_str(), nullptr, 0, &reason), 0) << reason;
    }
    // Runs after a skipped or failed SetUp too; unsetting a variable that was never set does no
    // harm.
    void TearDown() override { unsetenv("VELORNLDAP_REGISTRY"); }

    // Returns an unconnected handle, or null if ldap_init fails, which callers have to check.
    // Version 3 is set because extended operations, StartTLS among them, do not exist in LDAPv2. A
    // port written inside host takes precedence over the port argument.
    static LDAP *plain(const std::string &host, int port) {
        LDAP *ld = ldap_init(host.c_str(), port);
        int v3 = 3;
        if (ld) ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
        return ld;
    }
    static int ext_error(LDAP *ld) {
        // The starting value -1 differs from 0, so an option that could not be read is not
        // mistaken for "no error".
        int ext = -1;
        ldap_get_option(ld, LDAP_OPT_EXT_ERROR, &ext);
        return ext;
    }
    // The DNs and values under the base, in a stable order.
    static std::vector<std::string> everything(LDAP *ld, int *rc) {
        // Builds one line per entry, with the DN followed by a piece for each value. The search
        // code goes to the caller through rc, so an empty list has to be judged together with it.
        std::vector<std::string> out;
        LDAPMessage *res = nullptr;
        *rc = ldap_search_ext_s(ld, srv_->base_dn.c_str(), LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0,
                                nullptr, nullptr, nullptr, 0, &res);
        for (LDAPMessage *e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
            char *dn = ldap_get_dn(ld, e);
            std::string line = dn ? dn : "?";
            ldap_memfree(dn);
            BerElement *ber = nullptr;
            // ber is the cursor of the attribute walk: the first call allocates it and each next
            // call advances it. Every returned name is a separate allocation, freed at the end of
            // its round.
            for (char *a = ldap_first_attribute(ld, e, &ber); a; a = ldap_next_attribute(ld, e, ber)) {
                struct berval **vals = ldap_get_values_len(ld, e, a);
                // Only the length of a value is recorded, not its bytes: a five-byte cn adds
                // "|cn=5". Two results therefore compare equal when the DNs, attribute names and
                // value lengths agree. The null test covers an attribute for which no values come
                // back.
                for (int i = 0; vals && vals[i]; ++i) line += "|" + std::string(a) + "=" + std::to_string(vals[i]->bv_len);
                ldap_value_free_len(vals);
                ldap_memfree(a);
            }
            // The 0 frees the cursor alone, because the buffer it walks belongs to the message,
            // which ldap_msgfree releases below.
            ldap_ber_free(ber, 0);
            out.push_back(line);
        }
        ldap_msgfree(res);
        // Sorts whole entries only. Attributes and values inside a line keep the order in which
        // the server sent them.
        std::sort(out.begin(), out.end());
        return out;
    }
    // The identity the server gives the session, or "(rc N)".
    static std::string who_am_i(LDAP *ld) {
        char *oid = nullptr;
        struct berval *who = nullptr;
        // This OID is the "Who am I?" extended operation, which asks the server for the
        // authorization identity of the session.
        int rc = ldap_extended_operation_s(ld, "1.3.6.1.4.1.4203.1.11.3", nullptr, nullptr, nullptr, &oid, &who);
        // Gives "(rc N)" on failure, the identity on success, and an empty string when the server
        // sends no value. The length is passed explicitly because a berval is counted data, not a
        // C string.
        std::string out = rc != 0 ? "(rc " + std::to_string(rc) + ")" : who ? std::string(who->bv_val, who->bv_len) : "";
        ber_bvfree(who);
        ldap_memfree(oid);
        return out;
    }
    // Null while no server is running, either because slapd is not installed or because it failed
    // to start.
    static SlapdInstance *srv_;
    static std::string error_;
    std::string registry_;
};
SlapdInstance *TlsSlapd::srv_ = nullptr;
std::string TlsSlapd::error_;

TEST_F(TlsSlapd, SameSearchResultsPlainLdapsAndStartTls) {
    struct Way {
        const char *what;
        int kind;   // 0 plain, 1 ldaps, 2 StartTLS
        std::string host;
    };
    // Each host string carries its own port, so the port arguments given when the handle is made
    // are only defaults. The ldaps peer is reached by name and by address, so the certificate has
    // to match both.
    std::vector<Way> ways = {
        {"plain", 0, "127.0.0.1:" + std::to_string(srv_->port)},
        {"ldaps by name", 1, "localhost:" + std::to_string(srv_->ldaps_port)},
        {"ldaps by address", 1, "127.0.0.1:" + std::to_string(srv_->ldaps_port)},
        {"StartTLS", 2, "localhost:" + std::to_string(srv_->port)},
    };
    // The brackets separate the colons of the IPv6 address from the one before the port.
    if (srv_->ipv6) {
        ways.push_back({"ldaps over ::1", 1, "[::1]:" + std::to_string(srv_->ldaps_port)});
        ways.push_back({"StartTLS over ::1", 2, "[::1]:" + std::to_string(srv_->port)});
    }
    std::vector<std::string> first;
    for (const Way &w : ways) {
        SCOPED_TRACE(w.what);
        LDAP *ld = w.kind == 1 ? ldap_ssl_init(w.host.c_str(), 0, nullptr) : plain(w.host, 389);
        ASSERT_NE(ld, nullptr);
        // The upgrade comes before the bind, so that the admin password travels encrypted.
        if (w.kind == 2) {
            ASSERT_EQ(ldap_start_tls_s_np(ld, nullptr), 0);
        }
        ASSERT_EQ(ldap_simple_bind_s(ld, srv_->admin_dn.c_str(), srv_->admin_password.c_str()), 0);
        int rc = -1;
        std::vector<std::string> all = everything(ld, &rc);
        EXPECT_EQ(rc, 0);
        // Guards the comparison below: without a minimum size, two empty results would count as
        // equal.
        EXPECT_GT(all.size(), 10u);
        // The first way, the plain one, sets the reference that the later ones are compared with.
        if (first.empty()) first = all;
        else EXPECT_EQ(all, first);
        int secure = 0;
        ldap_get_option(ld, LDAP_OPT_SSL_SECURE, &secure);
        EXPECT_EQ(secure, w.kind == 0 ? 0 : 1);
        EXPECT_EQ(ldap_unbind(ld), 0);
    }
}

TEST_F(TlsSlapd, AnotherCaIsRefusedOverBothRoads) {
    // Replaces the CA that SetUp installed with one that did not issue the server's certificate.
    ASSERT_EQ(ldap_ssl_environment_init(srv_->other_ca_pem.c_str(), nullptr, 0, nullptr), 0);
    LDAP *ld = ldap_ssl_init(("localhost:" + std::to_string(srv_->ldaps_port)).c_str(), 0, nullptr);
    ASSERT_NE(ld, nullptr);
    // Creating the handle succeeds even with the wrong CA, since the handshake takes place only
    // when the bind needs a connection. The bind reports a lost server, and the TLS cause is found
    // in the extended error.
    EXPECT_EQ(ldap_simple_bind_s(ld, srv_->admin_dn.c_str(), srv_->admin_password.c_str()), LDAP_SERVER_DOWN);
    EXPECT_EQ(ext_error(ld), LDAP_SSL_HANDSHAKE_FAILED);
    EXPECT_EQ(ldap_unbind(ld), 0);

    ld = plain("localhost", srv_->port);
    // Here the handshake runs inside the call itself, so its error is the direct return value.
    EXPECT_EQ(ldap_start_tls_s_np(ld, nullptr), LDAP_SSL_HANDSHAKE_FAILED);
    EXPECT_NE(ext_error(ld), 0);
    // The password must not follow a failed handshake in the clear.
    EXPECT_EQ(ldap_simple_bind_s(ld, srv_->admin_dn.c_str(), srv_->admin_password.c_str()), LDAP_SERVER_DOWN);
    EXPECT_EQ(ldap_unbind(ld), 0);

    // A PKCS#12 store holding only the CA trusts the server again.
    ASSERT_EQ(ldap_ssl_environment_init(srv_->trust_p12.c_str(),
                                        read_first_line(srv_->client_p12_password_file).c_str(), 0, nullptr),
              0);
    ld = plain("localhost", srv_->port);
    EXPECT_EQ(ldap_start_tls_s_np(ld, nullptr), 0);
    EXPECT_EQ(ldap_simple_bind_s(ld, srv_->admin_dn.c_str(), srv_->admin_password.c_str()), 0);
    EXPECT_EQ(ldap_unbind(ld), 0);
}

// The process's plain instance, without TLS.
int plain_srv_port() {
    std::string why;
    const SlapdInstance *p = velorn_test::shared_slapd(&why);
    EXPECT_NE(p, nullptr) << why;
    // ASSERT macros can't be used in a function returning int, so a missing instance is recorded
    // with EXPECT. Port 1 then stands in for the real one and avoids a null dereference.
    return p ? p->port : 1;
}

TEST_F(TlsSlapd, StartTlsTheServerRefuses) {
    {
        // Over a connection that already speaks TLS the server says 1.
        LDAP *ld = ldap_ssl_init(("localhost:" + std::to_string(srv_->ldaps_port)).c_str(), 0, nullptr);
        EXPECT_EQ(ldap_start_tls_s_np(ld, nullptr), LDAP_OPERATIONS_ERROR);
        EXPECT_EQ(ldap_simple_bind_s(ld, srv_->admin_dn.c_str(), srv_->admin_password.c_str()), 0);
        EXPECT_EQ(ldap_unbind(ld), 0);
    }
    {
        // A server without TLS does not know the operation; the session
        // goes on in the clear.
        LDAP *ld = plain("127.0.0.1", plain_srv_port());
        EXPECT_EQ(ldap_start_tls_s_np(ld, nullptr), LDAP_PROTOCOL_ERROR);
        // A null DN and password make an anonymous bind, enough to show that the connection is
        // still usable after the refusal.
        EXPECT_EQ(ldap_simple_bind_s(ld, nullptr, nullptr), 0);
        EXPECT_EQ(ldap_unbind(ld), 0);
    }
    {
        // With an operation outstanding: a search over the bulk entries
        // whose answer is not read, so that slapd still has entries to
        // send when the request comes.
        velorn_test::SlapdOptions o;
        // This block needs its own instance, as it wants both TLS and many entries. The count must
        // be large enough that the search can't finish before StartTLS is requested.
        o.bulk_count = 10000;
        o.tls = true;
        SlapdInstance bulk;
        std::string why;
        ASSERT_TRUE(velorn_test::start_slapd(o, &bulk, &why)) << why;
        LDAP *ld = plain("127.0.0.1", bulk.port);
        ASSERT_EQ(ldap_simple_bind_s(ld, bulk.admin_dn.c_str(), bulk.admin_password.c_str()), 0);
        int id = -1;
        // The asynchronous form returns once the request is sent, and leaves its message id for
        // ldap_result.
        ASSERT_EQ(ldap_search_ext(ld, bulk.bulk_base.c_str(), LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0,
                                  nullptr, nullptr, nullptr, 0, &id),
                  0);
        EXPECT_EQ(ldap_start_tls_s_np(ld, nullptr), LDAP_OPERATIONS_ERROR);
        // Looks into the handle itself: the refused request must not have put a TLS layer on the
        // socket.
        EXPECT_EQ(ld->ld_defconn->lc_sockbuf.sb_ssl, nullptr);
        LDAPMessage *res = nullptr;
        // With the all argument at 1 and no timeout, this waits for the complete answer and
        // returns the type of the final message. It proves that the refused StartTLS did not
        // disturb the pending search.
        EXPECT_EQ(ldap_result(ld, id, 1, nullptr, &res), LDAP_RES_SEARCH_RESULT);
        // A subtree search returns its base as well, so 10000 bulk entries give 10001.
        EXPECT_EQ(ldap_count_entries(ld, res), bulk.bulk_count + 1);
        ldap_msgfree(res);
        EXPECT_EQ(ldap_unbind(ld), 0);
        EXPECT_TRUE(velorn_test::stop_slapd(bulk, &why)) << why;
    }
}

TEST_F(TlsSlapd, ExternalWithAPkcs12Identity) {
    std::string pw = read_first_line(srv_->client_p12_password_file);
    ASSERT_EQ(ldap_ssl_environment_init(srv_->client_p12.c_str(), pw.c_str(), 0, nullptr), 0);
    for (int kind : {1, 2}) {
        SCOPED_TRACE(kind == 1 ? "ldaps" : "StartTLS");
        // For ldaps the label is handed over when the handle is created; for StartTLS it is put on
        // the handle before the upgrade.
        LDAP *ld = kind == 1 ? ldap_ssl_init(("localhost:" + std::to_string(srv_->ldaps_port)).c_str(), 0,
                                             srv_->client_label.c_str())
                             : plain("localhost", srv_->port);
        ASSERT_NE(ld, nullptr);
        if (kind == 2) {
            // A plain handle carrying a label presents it in StartTLS.
            ld->ssl_cert_label = strdup(srv_->client_label.c_str());
            ASSERT_EQ(ldap_start_tls_s_np(ld, nullptr), 0);
        }
        // slapd offers EXTERNAL only on a connection with a client
        // certificate; it answers the bind without credentials with 14
        // (more to come), and the synchronous form completes it.
        EXPECT_EQ(ldap_sasl_bind_s(ld, nullptr, "EXTERNAL", nullptr, nullptr, nullptr, nullptr), LDAP_SUCCESS);
        // A successful bind alone doesn't tell which identity was granted. This checks that the
        // server mapped the certificate to the expected DN.
        EXPECT_EQ(who_am_i(ld), "dn:" + srv_->external_dn);
        EXPECT_EQ(ldap_unbind(ld), 0);
    }
}

// The client certificate and its key on a PKCS#11 token (SoftHSM2 in the
// instance's directory), the CA in a PEM key database.
TEST_F(TlsSlapd, ExternalWithATokenIdentity) {
    std::string why;
    if (!velorn_test::softhsm_installed(&why)) GTEST_SKIP() << why;
    velorn_test::SoftHsmToken tok;
    ASSERT_TRUE(velorn_test::softhsm_make_token(srv_->dir + "/softhsm", "velorn-client", "user-pin-8825", &tok, &why))
        << why;
    // The label "tlsuser" given to the stored identity is the same one the sessions below use to
    // select it.
    ASSERT_TRUE(velorn_test::softhsm_store_identity(tok, srv_->tls_dir + "/client.key", srv_->tls_dir + "/client.pem",
                                                    "tlsuser", &why))
        << why;
    // The descriptor holds pointers into these strings, so they must be named objects that live as
    // long as it is used.
    std::string wrong = "user-pin-0000";
    LDAP_PKCS11_DESC bad{tok.module.data(), tok.label.data(), wrong.data(), 1, 0};
    int reason = -1;
    EXPECT_EQ(ldap_ssl_pkcs11_environment_init(srv_->ca_pem.c_str(), nullptr, 0, &reason, &bad),
              LDAP_SSL_INITIALIZE_FAILED);
    EXPECT_EQ(reason, 432);
    // Only the PIN differs from the refused descriptor, so the first failure can be put down to
    // the PIN. It also shows that initialisation can succeed after a failed attempt.
    LDAP_PKCS11_DESC d{tok.module.data(), tok.label.data(), tok.pin.data(), 1, 0};
    ASSERT_EQ(ldap_ssl_pkcs11_environment_init(srv_->ca_pem.c_str(), nullptr, 0, &reason, &d), 0) << reason;
    for (int kind : {1, 2}) {
        SCOPED_TRACE(kind == 1 ? "ldaps" : "StartTLS");
        LDAP *ld = kind == 1 ? ldap_ssl_init(("localhost:" + std::to_string(srv_->ldaps_port)).c_str(), 0, "tlsuser")
                             : plain("localhost", srv_->port);
        ASSERT_NE(ld, nullptr);
        if (kind == 2) {
            // The label has to be in place before the next call, because the client certificate is
            // presented during the handshake.
            ld->ssl_cert_label = strdup("tlsuser");
            ASSERT_EQ(ldap_start_tls_s_np(ld, nullptr), 0);
        }
        EXPECT_EQ(ldap_sasl_bind_s(ld, nullptr, "EXTERNAL", nullptr, nullptr, nullptr, nullptr), LDAP_SUCCESS);
        EXPECT_EQ(who_am_i(ld), "dn:" + srv_->external_dn);
        EXPECT_EQ(ldap_unbind(ld), 0);
    }
    // Environment variables outlive the test, so this one is cleared to keep later tests in the
    // process from inheriting it.
    unsetenv("SOFTHSM2_CONF");
}

TEST_F(TlsSlapd, ExternalWithoutACertificateIsNotOffered) {
    LDAP *ld = ldap_ssl_init(("localhost:" + std::to_string(srv_->ldaps_port)).c_str(), 0, nullptr);
    ASSERT_NE(ld, nullptr);
    int rc = ldap_sasl_bind_s(ld, nullptr, "EXTERNAL", nullptr, nullptr, nullptr, nullptr);
    // The exact refusal code is left open. What counts is that the server neither accepts the bind
    // nor asks for another step, as it does when a certificate was presented.
    EXPECT_NE(rc, LDAP_SUCCESS);
    EXPECT_NE(rc, LDAP_SASL_BIND_IN_PROGRESS);
    EXPECT_EQ(ldap_unbind(ld), 0);
}

TEST_F(TlsSlapd, StopTlsEndsTheSession) {
    LDAP *ld = plain("localhost", srv_->port);
    ASSERT_EQ(ldap_start_tls_s_np(ld, nullptr), 0);
    ASSERT_EQ(ldap_simple_bind_s(ld, srv_->admin_dn.c_str(), srv_->admin_password.c_str()), 0);
    EXPECT_EQ(ldap_stop_tls_s_np(ld), 0);
}

// ---- openssl s_server ---------------------------------------------------------------

class SServer : public TlsSlapd {};

// Writes the certificate to path and its key to path + ".key", the pair of names the server
// options below expect. The key is written without a cipher, so the server needs no pass phrase.
void write_pem(const std::string &path, const seckit_test::Cert &c) {
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, c.cert);
    fclose(f);
    std::string key = path + ".key";
    f = fopen(key.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_PrivateKey(f, c.key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
    chmod(key.c_str(), 0600);
}

TEST_F(SServer, CertificatesAndPeersTheKitRefuses) {
    if (!velorn_test::openssl_installed()) GTEST_SKIP() << "no openssl command";
    seckit_test::Materials &m = seckit_test::Materials::get();
    // Trusts the CA of the generated materials instead of the slapd's, which the inherited SetUp
    // has just installed.
    ASSERT_EQ(ldap_ssl_environment_init(m.ca_pem.c_str(), nullptr, 0, nullptr), 0);
    // The control case shows that the setup works, so the other failures come from what each case
    // changes. The TLS 1.0 case lowers the security level because newer OpenSSL releases refuse
    // that protocol at higher levels. The client certificate case is held to TLS 1.2, where the
    // server's refusal falls within the handshake; in TLS 1.3 the client can finish before the
    // server has judged its certificate.
    struct Case {
        const char *what;
        const seckit_test::Cert *cert;
        std::vector<std::string> extra;
        bool client_cert_required;
        bool handshake_ok;
    } cases[] = {
        {"good (control)", &m.server, {}, false, true},
        {"expired", &m.expired, {}, false, false},
        {"self-signed", &m.self_signed, {}, false, false},
        {"wrong name", &m.wrong_name, {}, false, false},
        {"TLS 1.0 only", &m.server, {"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"}, false, false},
        {"client certificate required, TLS 1.2", &m.server, {"-tls1_2"}, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The index comes from pointer subtraction, which works only because c is a reference into
        // cases. The expired case, second in the table, gets "s_server-1.pem".
        std::string pem = m.dir / (std::string("s_server-") + std::to_string(&c - cases) + ".pem");
        write_pem(pem, *c.cert);
        velorn_test::OpensslServer s;
        // A CA is passed only when the peer must demand a client certificate; otherwise the field
        // stays empty.
        velorn_test::OpensslServerOptions o{pem, pem + ".key", c.client_cert_required ? m.ca_pem : "", c.extra, 0};
        std::string why;
        ASSERT_TRUE(s.start(o, &why)) << why;
        LDAP *ld = ldap_ssl_init(("localhost:" + std::to_string(s.port())).c_str(), 0, nullptr);
        ASSERT_NE(ld, nullptr);
        // s_server speaks no LDAP: an asynchronous bind shows whether the
        // secure connection came up.
        int id = ldap_simple_bind(ld, nullptr, nullptr);
        // A positive message id means the bind request was sent over the finished TLS connection.
        // No result is awaited, since none would come. On a failed handshake nothing can be sent,
        // so the call returns -1.
        if (c.handshake_ok) {
            EXPECT_GT(id, 0);
        } else {
            EXPECT_EQ(id, -1);
            EXPECT_EQ(ext_error(ld), LDAP_SSL_HANDSHAKE_FAILED);
        }
        EXPECT_EQ(ldap_unbind(ld), 0);
    }
}

} // namespace
