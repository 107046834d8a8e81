// scripted_tls.h - a TLS step for the scripted server: from the first octet
// or after a scripted StartTLS answer, the server side of a handshake that
// completes and then answers requests through TLS, or that stalls, sends
// garbage or closes after the server's first handshake record.
//
//   ScriptedServer server;
//   server.expect_request().reply(extended_response(1, 0, ""))   // StartTLS
//         .then(tls_step({cert_pem, key_pem, TlsAfter::StallMidHandshake}));
//
// Lives in its own library (velorn_test_support_tls) so that only the tests
// that use it link OpenSSL.
#ifndef VELORN_TESTS_SUPPORT_SCRIPTED_TLS_H
#define VELORN_TESTS_SUPPORT_SCRIPTED_TLS_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/scripted_server.h"

namespace velorn_test {

enum class TlsAfter { Serve, StallMidHandshake, GarbageMidHandshake, CloseMidHandshake };

struct TlsStepOptions {
    std::string cert_pem = {};   // PEM files of the server's certificate and key
    std::string key_pem = {};
    TlsAfter after = TlsAfter::Serve;
    int stall_ms = 7000;
    // Serve: the answer to each request read through TLS (nothing for an
    // empty answer); the step ends when the client closes.
    std::function<Bytes(const Request &)> answer = {};
    // Serve: where the requests read through TLS are recorded (may be null).
    std::shared_ptr<std::vector<Request>> seen = {};
};

ScriptedServer::Step tls_step(TlsStepOptions options);

} // namespace velorn_test

#endif
