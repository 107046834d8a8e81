// openssl_server.h - `openssl s_server` as a TLS peer for tests: started on
// a free loopback port with the certificate, key and options a test names,
// ready once it printed "ACCEPT", stopped by its pid.
//
//   velorn_test::OpensslServer srv;
//   ASSERT_TRUE(srv.start({cert_pem, key_pem}, &why)) << why;
//   ... connect to 127.0.0.1:srv.port() ...
//   srv.stop();   // also done by the destructor
#ifndef VELORN_TESTS_SUPPORT_OPENSSL_SERVER_H
#define VELORN_TESTS_SUPPORT_OPENSSL_SERVER_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace velorn_test {

struct OpensslServerOptions {
    std::string cert;              // PEM files
    std::string key;
    std::string client_ca;         // set: a client certificate is required (-Verify 1)
    std::vector<std::string> extra;   // more s_server arguments, e.g. "-tls1_2"
    int naccept = 0;               // 0: any number of connections
    bool ipv6 = false;             // listen on [::1] instead of 127.0.0.1
};

class OpensslServer {
public:
    OpensslServer() = default;
    ~OpensslServer();
    OpensslServer(const OpensslServer &) = delete;
    OpensslServer &operator=(const OpensslServer &) = delete;

    // false with the reason (and s_server's output) in *error.
    bool start(const OpensslServerOptions &options, std::string *error);
    void stop();
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
};

// Whether the openssl command can be found.
bool openssl_installed();

} // namespace velorn_test

#endif
