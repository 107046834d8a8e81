// transport_test_util.h - loopback peers for the connection tests: a
// listener on an OS-chosen port, a port that refuses (bound, never
// listening), and a count of the process's open descriptors.
#ifndef VELORN_TESTS_TRANSPORT_TEST_UTIL_H
#define VELORN_TESTS_TRANSPORT_TEST_UTIL_H

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstring>

#include "net/net.h"

namespace transport_test {

// A bound socket; listening when backlog >= 0. Port 0 when it could not be
// made (the test then skips: e.g. no IPv6 loopback).
class Peer {
public:
    Peer(int family, int backlog) {
        ldap_net::startup();
        fd_ = ldap_net::open_socket(family, SOCK_STREAM, 0);
        if (fd_ < 0) return;
        sockaddr_storage ss{};
        socklen_t len;
        if (family == AF_INET6) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof *a;
        } else {
            auto *a = reinterpret_cast<sockaddr_in *>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        }
        if (bind(fd_, reinterpret_cast<sockaddr *>(&ss), len) != 0 ||
            (backlog >= 0 && listen(fd_, backlog) != 0) ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
            ldap_net::close_socket(fd_);
            fd_ = -1;
            return;
        }
        port_ = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    }
    ~Peer() {
        ldap_net::close_socket(fd_);
        ldap_net::cleanup();
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    int port() const { return port_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// On Windows the process's handle count, which sockets are part of.
inline int open_fd_count() {
#ifdef _WIN32
    DWORD n = 0;
    GetProcessHandleCount(GetCurrentProcess(), &n);
    return static_cast<int>(n);
#else
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
#endif
}

// Port of the peer a descriptor is connected to, 0 when not connected.
inline int peer_port(int sd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(sd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
}

inline int peer_family(int sd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(sd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) return -1;
    return ss.ss_family;
}

} // namespace transport_test

#endif
