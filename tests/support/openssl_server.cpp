// openssl_server.cpp - see openssl_server.h. The child gets a pipe for stdin
// that stays open (s_server ends a session when its stdin ends) and a pipe
// for its output, read until "ACCEPT" appears.
#include "support/openssl_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace velorn_test {

namespace {

// Runs `openssl s_server` as a child process for one test at a time per object. start() picks a
// free port, forks and execs the binary with its output on a pipe, and returns once the child
// reports that it accepts connections; failed launches are retried on a new port. stop() ends and
// reaps the child, closes the pipe ends and resets the fields, and it serves start(), the failure
// path and the destructor alike. pid_, port_ and the two descriptors describe the current child,
// and port_ is set only after the child is ready.
const char *const kOpenssl[] = {"/usr/bin/openssl", "/usr/local/bin/openssl"};

// Tries the fixed locations in order and takes the first one that is executable; PATH is not
// searched.
std::string openssl_path() {
    for (const char *p : kOpenssl)
        if (access(p, X_OK) == 0) return p;
    return "";
}

// A port the system just handed out on loopback; taken again by the child.
int free_port(bool ipv6) {
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    // Stays 0 when bind or getsockname fails; start() counts that as a used-up attempt.
    int port = 0;
    if (ipv6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        socklen_t l = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l) == 0)
            port = ntohs(a.sin6_port);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t l = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l) == 0)
            port = ntohs(a.sin_port);
    }
    // Closing releases the port before the child binds it, so another process can take it in
    // between. That is one reason start() tries more than once.
    close(fd);
    return port;
}

} // namespace

bool openssl_installed() { return !openssl_path().empty(); }

OpensslServer::~OpensslServer() { stop(); }

// Can be called at any time, also without a child. SIGTERM gets 50 polls of 20 ms, about one
// second, before SIGKILL and a blocking wait, so the child is reaped and leaves no zombie.
void OpensslServer::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 50; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            usleep(20000);
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    if (stdin_fd_ >= 0) close(stdin_fd_);
    if (stdout_fd_ >= 0) close(stdout_fd_);
    stdin_fd_ = stdout_fd_ = -1;
    port_ = 0;
}

bool OpensslServer::start(const OpensslServerOptions &o, std::string *error) {
    stop();
    std::string openssl = openssl_path();
    if (openssl.empty()) {
        *error = "openssl is not installed";
        return false;
    }
    std::string output;
    // A child that exits or stays silent costs one attempt; a failing pipe or fork ends the loop
    // at once.
    for (int attempt = 0; attempt < 5; ++attempt) {
        int port = free_port(o.ipv6);
        if (port == 0) continue;
        std::vector<std::string> argv = {openssl, "s_server", "-accept",
                                         (o.ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port),
                                         "-cert", o.cert, "-key", o.key};
        if (!o.client_ca.empty()) {
            argv.insert(argv.end(), {"-Verify", "1", "-CAfile", o.client_ca});
        }
        if (o.naccept > 0) argv.insert(argv.end(), {"-naccept", std::to_string(o.naccept)});
        argv.insert(argv.end(), o.extra.begin(), o.extra.end());
        int in[2], out[2];
        // Close-on-exec keeps the pipe ends out of the executed program; the dup2 copies on 0, 1
        // and 2 do not inherit the flag and survive.
        if (pipe2(in, O_CLOEXEC) != 0) break;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            break;
        }
        pid_t pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            std::vector<char *> args;
            for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            // Reached only when execv fails. _exit skips the exit handlers and stdio buffers
            // copied from the test process.
            _exit(127);
        }
        // The parent must drop its copy of the write end, or read would never report end of file
        // after the child dies.
        close(in[0]);
        close(out[1]);
        if (pid < 0) {
            close(in[1]);
            close(out[0]);
            break;
        }
        pid_ = pid;
        stdin_fd_ = in[1];
        stdout_fd_ = out[0];
        output.clear();
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool ready = false, exited = false;
        while (!ready && !exited && std::chrono::steady_clock::now() < until) {
            pollfd p = {stdout_fd_, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[512];
                ssize_t n = read(stdout_fd_, buf, sizeof buf);
                if (n > 0) output.append(buf, static_cast<size_t>(n));
                else exited = true;
            }
            // Searches all output so far, since the word may be split between two reads, such as
            // "ACC" and "EPT".
            ready = output.find("ACCEPT") != std::string::npos;
        }
        if (ready) {
            port_ = port;
            // Its later output is not read: keep the pipe from filling.
            fcntl(stdout_fd_, F_SETFL, O_NONBLOCK);
            return true;
        }
        stop();
    }
    *error = "openssl s_server did not start:\n" + output;
    return false;
}

} // namespace velorn_test
