/*
 * net_win.cpp - the Windows form of the socket layer: Winsock 2, a
 * loopback datagram socket for wake-ups, RtlGenRandom for random octets.
 */
#include "net/net.h"

#include <limits.h>
#include <windows.h>
#include <ntsecapi.h>

namespace ldap_net {

// Winsock calls are fitted to the shared interface, with sockets carried as int and cast back to
// SOCKET at each call. Winsock must be started before anything else here works, and startup
// returns its error directly, since WSAGetLastError cannot be relied on until it succeeds. Later
// failures are read through last_error on the same thread. Wake-ups are datagrams that a loopback
// socket sends to itself, so a poll can watch them like any other socket.
int startup() noexcept {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
}

void cleanup() noexcept { WSACleanup(); }

int last_error() noexcept { return WSAGetLastError(); }
void set_last_error(int err) noexcept { WSASetLastError(err); }

bool would_block(int err) noexcept { return err == WSAEWOULDBLOCK; }
// A non-blocking connect under way reports WSAEWOULDBLOCK here, so that number satisfies both this
// test and would_block; the caller must know which operation failed.
bool in_progress(int err) noexcept { return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS || err == WSAEALREADY; }
bool interrupted(int err) noexcept { return err == WSAEINTR; }
bool connection_lost(int err) noexcept {
    return err == WSAECONNRESET || err == WSAECONNABORTED || err == WSAENOTCONN || err == WSAESHUTDOWN;
}

int open_socket(int family, int type, int protocol) noexcept {
    SOCKET s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        // Systems without the flag: make the socket, then stop inheritance.
        s = socket(family, type, protocol);
        if (s == INVALID_SOCKET) return kInvalidSocket;
        SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    }
    // A larger handle would not survive the cast to int and could turn negative, which the other
    // functions take for no socket. The error is set after closesocket so that the close cannot
    // overwrite it.
    if (s > static_cast<SOCKET>(INT_MAX)) {
        closesocket(s);
        WSASetLastError(WSAEMFILE);
        return kInvalidSocket;
    }
    return static_cast<int>(s);
}

void close_socket(int sd) noexcept {
    if (sd >= 0) closesocket(static_cast<SOCKET>(sd));
}

void shutdown_both(int sd) noexcept {
    if (sd >= 0) shutdown(static_cast<SOCKET>(sd), SD_BOTH);
}

int set_nonblocking(int sd, bool on) noexcept {
    u_long mode = on ? 1 : 0;
    return ioctlsocket(static_cast<SOCKET>(sd), FIONBIO, &mode) == 0 ? 0 : WSAGetLastError();
}

long send_some(int sd, const void *buf, size_t len) noexcept {
    // Winsock takes an int length, so a larger buffer is cut to INT_MAX. The count returned may
    // therefore be short, and the caller has to send the rest.
    int n = len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len);
    return send(static_cast<SOCKET>(sd), static_cast<const char *>(buf), n, 0);
}

long recv_some(int sd, void *buf, size_t len) noexcept {
    int n = len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len);
    return recv(static_cast<SOCKET>(sd), static_cast<char *>(buf), n, 0);
}

long peek_some(int sd, void *buf, size_t len) noexcept {
    // The library's connection sockets are non-blocking already.
    int n = len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len);
    return recv(static_cast<SOCKET>(sd), static_cast<char *>(buf), n, MSG_PEEK);
}

int poll_us(struct pollfd *fds, unsigned int nfds, long long timeout_us) noexcept {
    int ms = -1;
    if (timeout_us >= 0) {
        // Rounding up keeps a short wait from becoming 0, which would return at once and make a
        // waiting loop spin: 1 us gives 1 ms, and 1500 us gives 2 ms.
        long long m = (timeout_us + 999) / 1000;
        ms = m > INT_MAX ? INT_MAX : static_cast<int>(m);
    }
    return WSAPoll(fds, nfds, ms);
}

bool pause_us(int, long long) noexcept { return false; }

int wait_connect(int sd, long long timeout_us) noexcept {
    fd_set wr, ex;
    // Success shows up in the write set and failure in the exception set, so the socket goes into
    // both and either one counts as finished.
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    FD_SET(static_cast<SOCKET>(sd), &wr);
    FD_SET(static_cast<SOCKET>(sd), &ex);
    struct timeval tv;
    struct timeval *limit = nullptr;
    if (timeout_us >= 0) {
        long long s = timeout_us / 1000000LL;
        // A long has 32 bits on Windows, so a huge time-out is capped rather than wrapped. For
        // example, 2,500,000 us gives 2 s and 500,000 us.
        tv.tv_sec = s > LONG_MAX ? LONG_MAX : static_cast<long>(s);
        tv.tv_usec = static_cast<long>(timeout_us % 1000000LL);
        limit = &tv;
    }
    int n = select(0, nullptr, &wr, &ex, limit);
    if (n == SOCKET_ERROR) return -1;
    return n > 0 ? 1 : 0;
}

int wake_open(Wake *w) noexcept {
    w->fd = kInvalidSocket;
    int sd = open_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (sd == kInvalidSocket) return -1;
    // The port stays 0, so bind lets the system choose one, getsockname reads it back into the
    // same structure, and connect then aims the socket at itself. The order matters, as the port
    // is unknown before bind. Once connected, the socket receives only datagrams from its own
    // address.
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int alen = sizeof a;
    SOCKET s = static_cast<SOCKET>(sd);
    if (bind(s, reinterpret_cast<struct sockaddr *>(&a), alen) != 0 ||
        getsockname(s, reinterpret_cast<struct sockaddr *>(&a), &alen) != 0 ||
        connect(s, reinterpret_cast<struct sockaddr *>(&a), alen) != 0 || set_nonblocking(sd, true) != 0) {
        closesocket(s);
        return -1;
    }
    // The descriptor is published only after every step has worked, so a failed open leaves the
    // Wake marked as having none.
    w->fd = sd;
    return 0;
}

void wake_signal(const Wake &w) noexcept {
    if (w.fd < 0) return;
    char one = 1;
    // A full queue already wakes the reader.
    send(static_cast<SOCKET>(w.fd), &one, 1, 0);
}

void wake_drain(const Wake &w) noexcept {
    if (w.fd < 0) return;
    char buf[64];
    // Each recv takes one datagram, however large the buffer: three signals need three reads, and
    // a fourth fails because the socket is non-blocking, which ends the loop.
    while (recv(static_cast<SOCKET>(w.fd), buf, sizeof buf, 0) > 0) {
    }
}

void wake_close(Wake *w) noexcept {
    close_socket(w->fd);
    w->fd = kInvalidSocket;
}

int random_bytes(void *buf, size_t len) noexcept {
    auto *p = static_cast<unsigned char *>(buf);
    while (len > 0) {
        // Requests go out in pieces of at most 65,536 octets, so the length always fits a ULONG:
        // 100,000 octets take one call for 65,536 and one for 34,464.
        ULONG n = len > 0x10000 ? 0x10000 : static_cast<ULONG>(len);
        if (!RtlGenRandom(p, n)) return -1;
        p += n;
        len -= n;
    }
    return 0;
}

} // namespace ldap_net
