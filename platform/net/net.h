/*
 * net.h - the sockets of the host system behind one small interface:
 * POSIX sockets on Linux (net.cpp), Winsock 2 on Windows (net_win.cpp).
 *
 * A socket is an int on both: Winsock's SOCKET values of a 32-bit process
 * fit, and its INVALID_SOCKET reads as -1. Errors are the platform's own
 * numbers (errno, WSAGetLastError()); the predicates below classify them so
 * that callers never name either set.
 */
#ifndef VELORN_PLATFORM_NET_H
#define VELORN_PLATFORM_NET_H

#include <stddef.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#endif

namespace ldap_net {

constexpr int kInvalidSocket = -1;

/* The error number of a socket call that would block: 10035
 * (WSAEWOULDBLOCK) on Windows, EWOULDBLOCK on Linux. */
#ifdef _WIN32
constexpr int kWouldBlockError = WSAEWOULDBLOCK;
constexpr int kTimedOutError = WSAETIMEDOUT;
#else
constexpr int kWouldBlockError = EWOULDBLOCK;
constexpr int kTimedOutError = ETIMEDOUT;
#endif

/* Starts the socket layer for one user (a session); every successful call
 * is matched by one cleanup. 0, or the platform's error number. A no-op on
 * Linux. */
int startup() noexcept;
void cleanup() noexcept;

/* The error number of the calling thread's last failed socket call. */
int last_error() noexcept;
/* Sets it (tests; callers that report a failure of their own). */
void set_last_error(int err) noexcept;

/* What an error number means. */
bool would_block(int err) noexcept;   /* EAGAIN/EWOULDBLOCK; WSAEWOULDBLOCK (10035) */
bool in_progress(int err) noexcept;   /* a non-blocking connect under way */
bool interrupted(int err) noexcept;   /* EINTR; never on Windows */
bool connection_lost(int err) noexcept; /* reset, aborted, broken pipe, not connected */

/* Opens a socket that child processes do not inherit; kInvalidSocket on
 * failure (last_error tells why). */
int open_socket(int family, int type, int protocol) noexcept;
/* Closes a socket; kInvalidSocket is ignored. */
void close_socket(int sd) noexcept;
/* Ends both directions of a connection (the peer sees the end at once,
 * whoever else holds the socket); kInvalidSocket is ignored. */
void shutdown_both(int sd) noexcept;
/* Switches blocking mode; 0 or the error number. */
int set_nonblocking(int sd, bool on) noexcept;

/* send and recv without signals: a peer that went away gives an error,
 * never SIGPIPE. The count, 0 at the peer's end (recv), or -1. */
long send_some(int sd, const void *buf, size_t len) noexcept;
long recv_some(int sd, void *buf, size_t len) noexcept;
/* Looks at up to len octets without taking them and without waiting. */
long peek_some(int sd, void *buf, size_t len) noexcept;

/* poll(2) with a time-out in microseconds (negative: no limit); the
 * Windows form rounds up to milliseconds. The ready count, 0, or -1. */
int poll_us(struct pollfd *fds, unsigned int nfds, long long timeout_us) noexcept;

/* Waits up to timeout_us (negative: no limit) for a non-blocking connect
 * on sd to finish, well or badly (SO_ERROR tells which): 1 finished, 0 not
 * within the time, -1 failed (last_error tells why). poll for writability
 * on Linux; on Windows select on the write and exception sets, where a
 * refused connect is reported (WSAPoll of older systems never reports it). */
int wait_connect(int sd, long long timeout_us) noexcept;
/* A wake-up a thread blocked in poll can be given from another thread:
 * poll `fd` for POLLIN; signal makes it readable until drained. An eventfd
 * on Linux; on Windows a loopback datagram socket connected to itself. */
struct Wake {
    int fd = kInvalidSocket;
};
/* 0, or -1 when none can be made (the caller then polls in short steps). */
int wake_open(Wake *w) noexcept;
void wake_signal(const Wake &w) noexcept;
void wake_drain(const Wake &w) noexcept;
void wake_close(Wake *w) noexcept;
/* Sleeps for timeout_us (> 0), or less when the wake descriptor `wake_fd`
 * (-1: none) becomes readable; it is left undrained. false, at once, where
 * the system cannot sleep that briefly (Windows: its waits count whole
 * milliseconds). */
bool pause_us(int wake_fd, long long timeout_us) noexcept;

/* Address lookup: getaddrinfo, getnameinfo and freeaddrinfo of the host
 * system, with their own arguments and results. On Windows they are bound
 * at the first use from the system directory's ws2_32.dll (else
 * wship6.dll), all three from one library or none; without them the
 * built-in forms below stand in, for the life of the process. On Linux the
 * C library's are called. A list is released by free_addr_info only. */
int get_addr_info(const char *node, const char *service, const struct addrinfo *hints,
                  struct addrinfo **res) noexcept;
int get_name_info(const struct sockaddr *sa, socklen_t salen, char *host, size_t hostlen, char *serv,
                  size_t servlen, int flags) noexcept;
void free_addr_info(struct addrinfo *list) noexcept;
#ifdef _WIN32
/* Where the three came from: "ws2_32", "wship6" or "built-in". */
const char *lookup_source() noexcept;
/* The built-in forms, IPv4 only: a host with exactly three dots is a
 * dotted address, any other goes to gethostbyname (following its canonical
 * name up to 16 times); services are numbers or names of "tcp" or "udp";
 * reverse lookup goes to gethostbyaddr. Lists they make are released by
 * builtin_freeaddrinfo. Declared for the tests. */
int builtin_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                        struct addrinfo **res) noexcept;
int builtin_getnameinfo(const struct sockaddr *sa, socklen_t salen, char *host, size_t hostlen, char *serv,
                        size_t servlen, int flags) noexcept;
void builtin_freeaddrinfo(struct addrinfo *list) noexcept;
#endif
/* Fills buf with len octets from the system's random source; 0 or -1. */
int random_bytes(void *buf, size_t len) noexcept;

} // namespace ldap_net

#endif
