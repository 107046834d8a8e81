// materials.h - the certificates and key databases every kit test uses,
// made once per test program.
#ifndef VELORN_TESTS_SECKIT_MATERIALS_H
#define VELORN_TESTS_SECKIT_MATERIALS_H

#include "unit/seckit/seckit_fixture.h"

namespace seckit_test {

// Builds one set of certificates, PEM files, PKCS#12 databases and a password stash in a private
// directory when get() is first called, and shares it until the program ends. Certificates are
// made before the files that encode them, and issuers before what they sign.
constexpr long kDay = 86400;
constexpr const char *kServerNames = "DNS:localhost,IP:127.0.0.1,IP:::1";

struct Materials {
    TempDir dir;
    // Owns the keys and certificates; the Cert members below are copies of its pointers and must
    // not be freed separately.
    Pki pki;
    Cert ca, other_ca, server, expired, self_signed, wrong_name, client;
    std::string ca_pem, other_pem, client_p12, trust_p12, stash;

    Materials() {
        // Test peers write to clients that may have gone.
        signal(SIGPIPE, SIG_IGN);
        ca = pki.make("Velorn Test CA", nullptr, true, -kDay, 30 * kDay, nullptr);
        other_ca = pki.make("Unrelated CA", nullptr, true, -kDay, 30 * kDay, nullptr);
        server = pki.make("localhost", &ca, false, -kDay, 30 * kDay, kServerNames);
        // Ran from 30 days ago to yesterday. Issuer and names match those of server, so only the
        // dates can cause a refusal.
        expired = pki.make("localhost", &ca, false, -30 * kDay, -kDay, kServerNames);
        self_signed = pki.make("localhost", nullptr, false, -kDay, 30 * kDay, kServerNames);
        wrong_name = pki.make("elsewhere.example", &ca, false, -kDay, 30 * kDay, "DNS:elsewhere.example");
        client = pki.make("ldap client", &ca, false, -kDay, 30 * kDay, nullptr);
        ca_pem = dir / "ca.pem";
        write_file(ca_pem, pem_of(ca.cert));
        other_pem = dir / "other.pem";
        write_file(other_pem, pem_of(other_ca.cert));
        client_p12 = dir / "client.p12";
        write_file(client_p12, pkcs12_of("secret", "client", &client, {ca.cert}));
        trust_p12 = dir / "trust.p12";
        write_file(trust_p12, pkcs12_of("secret", nullptr, nullptr, {ca.cert}));
        stash = dir / "client.sth";
        write_file(stash, "secret\n", 0600);
    }
    static Materials &get() {
        static Materials m;
        return m;
    }
};

} // namespace seckit_test

#endif
