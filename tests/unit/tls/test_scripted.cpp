// The scripted server's TLS step through the real kit: the exact octets of
// a request sent through TLS after StartTLS, and a server that stalls,
// sends garbage or closes after its first handshake record, from the first
// octet and after a StartTLS answer.
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <openssl/pem.h>

#include "support/scripted_tls.h"
#include "unit/tls/tls_fixture.h"

namespace {

using namespace tls_test;
using velorn_test::Bytes;
using velorn_test::ScriptedServer;
using velorn_test::TlsAfter;
using velorn_test::TlsStepOptions;

// The server's certificate and key as PEM files.
struct ServerPem {
    std::string cert, key;
    // Writes the shared server certificate and key under fixed names in the materials directory,
    // so a second construction overwrites the same two files.
    ServerPem() {
        Materials &m = Materials::get();
        cert = m.dir / "scripted-server.pem";
        key = m.dir / "scripted-server.key";
        FILE *f = fopen(cert.c_str(), "w");
        PEM_write_X509(f, m.server.cert);
        fclose(f);
        f = fopen(key.c_str(), "w");
        PEM_write_PrivateKey(f, m.server.key, nullptr, nullptr, 0, nullptr, nullptr);
        fclose(f);
        chmod(key.c_str(), 0600);
    }
};

TEST_F(Tls, ScriptedRequestThroughStartTlsIsByteExact) {
    ServerPem pem;
    auto seen = std::make_shared<std::vector<velorn_test::Request>>();
    TlsStepOptions o{pem.cert, pem.key, TlsAfter::Serve};
    o.seen = seen;
    // A bind request (0x60) gets a success response (0x61) under the request's own message id;
    // other operations get an empty answer.
    o.answer = [](const velorn_test::Request &r) {
        return r.op_tag == 0x60 ? velorn_test::ldap_result_message(r.msgid, 0x61, 0) : Bytes{};
    };
    ScriptedServer server;
    // Order matters: the request is read and answered in the clear before the TLS step starts. The
    // fixed id 1 works because StartTLS is the first operation on a fresh handle.
    server.expect_request().reply(velorn_test::extended_response(1, 0, "")).then(velorn_test::tls_step(o));
    LDAP *ld = plain("localhost:" + std::to_string(server.port()), 389);
    ASSERT_EQ(ldap_start_tls_s_np(ld, nullptr), 0);
    EXPECT_EQ(ldap_simple_bind_s(ld, "cn=a", "b"), 0);
    EXPECT_EQ(ldap_unbind(ld), 0);
    // Wait for the script to finish before reading what it recorded.
    ASSERT_TRUE(server.wait_done()) << server.failure();
    // The StartTLS request in the clear, the bind through TLS.
    ASSERT_EQ(server.requests().size(), 1u);
    // Pins the long length form as well as the content: 84 00 00 00 21 is 33, made of 3 octets of
    // message id, a 6-octet header and 24 of body. A short-form length would mean the same in BER
    // and still fail here.
    EXPECT_EQ(server.requests()[0].octets, velorn_test::hex("30 84 00 00 00 21 02 01 01 77 84 00 00 00 18 80 16"
                                                           " 31 2e 33 2e 36 2e 31 2e 34 2e 31 2e 31 34 36 36 2e"
                                                           " 32 30 30 33 37"));
    ASSERT_EQ(seen->size(), 1u);
    // The bind carries message id 2, since StartTLS took 1.
    EXPECT_EQ((*seen)[0].octets, velorn_test::hex("30 84 00 00 00 15 02 01 02 60 84 00 00 00 0c 02 01 03 04 04 63 6e"
                                                  " 3d 61 80 01 62"));
}

TEST_F(Tls, ScriptedServerBreaksTheHandshakeAfterItsFirstRecord) {
    using clock = std::chrono::steady_clock;
    ServerPem pem;
    struct Case {
        const char *what;
        bool starttls;
        TlsAfter after;
        // Upper bound in seconds for the whole client side of a row, from creating the handle to
        // the failed call.
        double at_most;
    } cases[] = {
        {"ldaps, stall", false, TlsAfter::StallMidHandshake, 7.0},
        {"ldaps, garbage", false, TlsAfter::GarbageMidHandshake, 2.0},
        {"ldaps, close", false, TlsAfter::CloseMidHandshake, 2.0},
        {"StartTLS, stall", true, TlsAfter::StallMidHandshake, 7.0},
        {"StartTLS, garbage", true, TlsAfter::GarbageMidHandshake, 2.0},
        {"StartTLS, close", true, TlsAfter::CloseMidHandshake, 2.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TlsStepOptions o{pem.cert, pem.key, c.after};
        // The 6000 ms stall lies inside the window checked below for stall rows, over 4 and under
        // 7 seconds.
        o.stall_ms = 6000;
        // A new server for each row, so no script, port or connection carries over.
        ScriptedServer server;
        if (c.starttls) server.expect_request().reply(velorn_test::extended_response(1, 0, ""));
        server.then(velorn_test::tls_step(o));
        std::string host = "localhost:" + std::to_string(server.port());
        auto t0 = clock::now();
        LDAP *ld;
        if (c.starttls) {
            ld = plain(host, 389);
            // Here the handshake runs inside the StartTLS call, which returns its failure
            // directly.
            EXPECT_EQ(ldap_start_tls_s_np(ld, nullptr), LDAP_SSL_HANDSHAKE_FAILED);
            EXPECT_NE(ext_error(ld), 0);
        } else {
            ld = ldap_ssl_init(host.c_str(), 0, nullptr);
            // For ldaps the bind is the first call to need the connection, so it reports the
            // server as down and the handshake failure is left in the extended error.
            EXPECT_EQ(ldap_simple_bind_s(ld, nullptr, nullptr), LDAP_SERVER_DOWN);
            EXPECT_EQ(ext_error(ld), LDAP_SSL_HANDSHAKE_FAILED);
        }
        double s = std::chrono::duration<double>(clock::now() - t0).count();
        EXPECT_LT(s, c.at_most);
        if (c.after == TlsAfter::StallMidHandshake) {
            EXPECT_GT(s, 4.0);
        }
        EXPECT_EQ(ldap_unbind(ld), 0);
        // The limit of 10000 exceeds the 6000 of the stall, so a server still stalling can finish
        // its script.
        EXPECT_TRUE(server.wait_done(10000)) << server.failure();
    }
}

} // namespace
