// sockets.h - the socket handling tests do beside the library, over the
// platform's socket layer (net/net.h), so that one test source drives its
// own peers on POSIX sockets and on Winsock 2 alike.
//
// Sockets are ints on both systems. Including this header starts the
// socket layer for the test program (Winsock wants WSAStartup before the
// first socket; on Linux it is a no-op).
#ifndef VELORN_TESTS_SUPPORT_SOCKETS_H
#define VELORN_TESTS_SUPPORT_SOCKETS_H

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <stdint.h>

#include "net/net.h"

namespace velorn_test {

// send() flag that keeps a write to a closed peer from raising SIGPIPE;
// Windows has no such signal.
#ifdef _WIN32
constexpr int kNoSignal = 0;
#else
constexpr int kNoSignal = MSG_NOSIGNAL;
#endif

// The error of a non-blocking connect that has started and not finished:
// WSAEWOULDBLOCK on Windows, EINPROGRESS on Linux.
#ifdef _WIN32
constexpr int kConnectStarted = WSAEWOULDBLOCK;
#else
constexpr int kConnectStarted = EINPROGRESS;
#endif

// The error of a call on a socket that was closed: WSAENOTSOCK on Windows,
// EBADF on Linux.
#ifdef _WIN32
constexpr int kNotASocket = WSAENOTSOCK;
#else
constexpr int kNotASocket = EBADF;
#endif

// One user of the socket layer for the whole test program.
struct SocketLayerUser {
    SocketLayerUser() { ldap_net::startup(); }
    ~SocketLayerUser() { ldap_net::cleanup(); }
};
inline SocketLayerUser g_socket_layer_user;

inline sockaddr_in loopback4(int port = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// The local port of a bound socket; 0 when it cannot be read.
inline int local_port(int sd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(sd, reinterpret_cast<sockaddr *>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

// Waits up to ms milliseconds for events on sd: 1 ready, 0 time-out, -1.
inline int wait_for(int sd, short events, int ms, short *revents = nullptr) {
    pollfd p{};
    p.fd = sd;
    p.events = events;
    int rc = ldap_net::poll_us(&p, 1, static_cast<long long>(ms) * 1000);
    if (revents) *revents = p.revents;
    return rc;
}

// Accepts a connection that programs the process starts do not inherit.
inline int accept_private(int listener) {
#ifdef _WIN32
    SOCKET s = accept(static_cast<SOCKET>(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) return ldap_net::kInvalidSocket;
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return static_cast<int>(s);
#else
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#endif
}

// A connected loopback TCP pair: fd[0] the accepted end, fd[1] the end
// that connected. Both blocking. False (and nothing open) on failure.
inline bool tcp_pair(int fd[2]) {
    fd[0] = fd[1] = ldap_net::kInvalidSocket;
    int l = ldap_net::open_socket(AF_INET, SOCK_STREAM, 0);
    if (l < 0) return false;
    sockaddr_in a = loopback4();
    socklen_t alen = sizeof a;
    bool ok = bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(l, 1) == 0 &&
              getsockname(l, reinterpret_cast<sockaddr *>(&a), &alen) == 0;
    if (ok) {
        fd[1] = ldap_net::open_socket(AF_INET, SOCK_STREAM, 0);
        ok = fd[1] >= 0 && connect(fd[1], reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    if (ok) {
        fd[0] = static_cast<int>(accept(l, nullptr, nullptr));
        ok = fd[0] >= 0;
    }
    ldap_net::close_socket(l);
    if (!ok) {
        ldap_net::close_socket(fd[1]);
        fd[0] = fd[1] = ldap_net::kInvalidSocket;
    }
    return ok;
}

// A connected pair of stream sockets: a Unix-domain socketpair on Linux;
// on Windows, which has none, a loopback TCP pair.
inline bool stream_pair(int fd[2]) {
#ifdef _WIN32
    return tcp_pair(fd);
#else
    return socketpair(AF_UNIX, SOCK_STREAM, 0, fd) == 0;
#endif
}

// Single octets leave at once instead of waiting for an acknowledgement.
inline void no_delay(int sd) {
    int one = 1;
    setsockopt(sd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
}

inline void set_buffer(int sd, int option, int size) {
    setsockopt(sd, SOL_SOCKET, option, reinterpret_cast<const char *>(&size), sizeof size);
}

// Receives of sd give up after the given seconds.
inline void receive_timeout(int sd, int seconds) {
#ifdef _WIN32
    DWORD ms = static_cast<DWORD>(seconds) * 1000;
    setsockopt(static_cast<SOCKET>(sd), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&ms), sizeof ms);
#else
    timeval tv{seconds, 0};
    setsockopt(sd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
}

// A peer that goes away at once: on Linux a plain close (the other end of
// a Unix pair fails its next send); over Windows TCP a reset (no linger),
// since a plain close there lets the first send after it succeed.
inline void close_gone(int sd) {
#ifdef _WIN32
    linger lg{};
    lg.l_onoff = 1;
    lg.l_linger = 0;
    setsockopt(static_cast<SOCKET>(sd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&lg), sizeof lg);
#endif
    ldap_net::close_socket(sd);
}

// Receives exactly len octets (blocking socket); false on end or error.
inline bool recv_exactly(int sd, void *buf, size_t len) {
    size_t off = 0;
    while (off < len) {
        long n = ldap_net::recv_some(sd, static_cast<char *>(buf) + off, len - off);
        if (n < 0 && ldap_net::interrupted(ldap_net::last_error())) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Whether sd is non-blocking, read from the socket itself. Linux: the file
// status flag. Windows keeps no flag that can be read back, so the socket
// is asked: a connected one (with nothing pending) receives, which answers
// "would block" at once when non-blocking and waits out a short receive
// time-out when blocking; an unconnected one connects to a loopback
// listener of its own, which a non-blocking socket only starts ("would
// block") and a blocking one completes. The probe leaves an unconnected
// socket connected: use it on sockets the test closes next.
inline bool is_nonblocking(int sd) {
#ifdef _WIN32
    SOCKET s = static_cast<SOCKET>(sd);
    sockaddr_storage peer{};
    int plen = sizeof peer;
    if (getpeername(s, reinterpret_cast<sockaddr *>(&peer), &plen) == 0) {
        DWORD ms = 200;
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&ms), sizeof ms);
        char c;
        int n = recv(s, &c, 1, MSG_PEEK);
        int err = WSAGetLastError();
        ms = 0;
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&ms), sizeof ms);
        return n < 0 && err == WSAEWOULDBLOCK;
    }
    int l = ldap_net::open_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback4();
    int alen = sizeof a;
    bool nb = false;
    if (l >= 0 && bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(l, 1) == 0 &&
        getsockname(l, reinterpret_cast<sockaddr *>(&a), &alen) == 0) {
        int rc = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
        nb = rc != 0 && WSAGetLastError() == WSAEWOULDBLOCK;
    }
    ldap_net::close_socket(l);
    return nb;
#else
    return fcntl(sd, F_GETFL) & O_NONBLOCK;
#endif
}

// Whether programs the process starts would inherit sd.
inline bool is_inherited(int sd) {
#ifdef _WIN32
    DWORD flags = 0;
    if (!GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(sd)), &flags)) return true;
    return flags & HANDLE_FLAG_INHERIT;
#else
    return !(fcntl(sd, F_GETFD) & FD_CLOEXEC);
#endif
}

} // namespace velorn_test

#endif
