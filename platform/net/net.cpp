/*
 * net.cpp - the Linux form of the socket layer: POSIX sockets, eventfd for
 * wake-ups, getrandom for random octets.
 */
#include "net/net.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

namespace ldap_net {

// Thin wrappers put POSIX calls behind the shared socket interface. Failures travel through errno:
// a wrapper returns -1 or an error number, and the predicates sort such numbers into would-block,
// in-progress, interrupted and lost-connection cases. That number is valid only until another call
// on the same thread changes it, so it has to be read first. Timed waits go through one
// microsecond poll, and a Wake's eventfd can be polled beside sockets so that another thread can
// end the wait.
int startup() noexcept { return 0; }
void cleanup() noexcept {}

int last_error() noexcept { return errno; }
void set_last_error(int err) noexcept { errno = err; }

bool would_block(int err) noexcept { return err == EAGAIN || err == EWOULDBLOCK; }
bool in_progress(int err) noexcept { return err == EINPROGRESS || err == EALREADY; }
bool interrupted(int err) noexcept { return err == EINTR; }
bool connection_lost(int err) noexcept {
    return err == ECONNRESET || err == ECONNABORTED || err == EPIPE || err == ENOTCONN;
}

int open_socket(int family, int type, int protocol) noexcept {
    int sd = socket(family, type | SOCK_CLOEXEC, protocol);
    return sd < 0 ? kInvalidSocket : sd;
}

void close_socket(int sd) noexcept {
    if (sd >= 0) close(sd);
}

void shutdown_both(int sd) noexcept {
    if (sd >= 0) shutdown(sd, SHUT_RDWR);
}

// Reads the current flags first so that only O_NONBLOCK changes, and skips the second fcntl when
// the mode is already right.
int set_nonblocking(int sd, bool on) noexcept {
    int fl = fcntl(sd, F_GETFL, 0);
    if (fl < 0) return errno;
    int want = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    if (want != fl && fcntl(sd, F_SETFL, want) < 0) return errno;
    return 0;
}

long send_some(int sd, const void *buf, size_t len) noexcept {
    return static_cast<long>(send(sd, buf, len, MSG_NOSIGNAL));
}

long recv_some(int sd, void *buf, size_t len) noexcept { return static_cast<long>(recv(sd, buf, len, 0)); }

// MSG_DONTWAIT applies to this one call, so even a blocking socket returns at once.
long peek_some(int sd, void *buf, size_t len) noexcept {
    return static_cast<long>(recv(sd, buf, len, MSG_PEEK | MSG_DONTWAIT));
}

int poll_us(struct pollfd *fds, unsigned int nfds, long long timeout_us) noexcept {
    // ppoll keeps a wait below a millisecond as short as it was asked.
    if (timeout_us < 0) return ppoll(fds, nfds, nullptr, nullptr);
    // Splits microseconds into seconds and nanoseconds: 1,500,000 becomes 1 s and 500,000,000 ns.
    struct timespec left = {static_cast<time_t>(timeout_us / 1000000LL),
                            static_cast<long>((timeout_us % 1000000LL) * 1000)};
    return ppoll(fds, nfds, &left, nullptr);
}

int wait_connect(int sd, long long timeout_us) noexcept {
    struct pollfd p = {sd, POLLOUT, 0};
    int n = poll_us(&p, 1, timeout_us);
    // A refused connect also counts as finished, because poll reports POLLERR and POLLHUP without
    // being asked. A signal during the wait gives -1 with EINTR.
    return n > 0 ? 1 : n;
}

bool pause_us(int wake_fd, long long timeout_us) noexcept {
    // With no wake descriptor the count passed on is 0, which turns the poll into a plain sleep.
    struct pollfd p = {wake_fd, POLLIN, 0};
    (void)poll_us(&p, wake_fd >= 0 ? 1 : 0, timeout_us);
    return true;
}

int wake_open(Wake *w) noexcept {
    // Non-blocking mode is what lets the loop in wake_drain end instead of hanging on an empty
    // counter.
    w->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return w->fd < 0 ? -1 : 0;
}

void wake_signal(const Wake &w) noexcept {
    if (w.fd < 0) return;
    uint64_t one = 1;
    // A full counter already wakes the reader.
    (void)!write(w.fd, &one, sizeof one);
}

void wake_drain(const Wake &w) noexcept {
    if (w.fd < 0) return;
    uint64_t v;
    // One read returns the whole sum of pending signals and resets it to zero; the next fails with
    // EAGAIN and ends the loop.
    while (read(w.fd, &v, sizeof v) > 0) {
    }
}

void wake_close(Wake *w) noexcept {
    if (w->fd >= 0) close(w->fd);
    // Resetting the field makes a second close, or a late signal or drain, do nothing.
    w->fd = kInvalidSocket;
}

int random_bytes(void *buf, size_t len) noexcept {
    auto *p = static_cast<unsigned char *>(buf);
    while (len > 0) {
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // getrandom may deliver fewer octets than asked, so the loop moves on by the count it got.
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

int get_addr_info(const char *node, const char *service, const struct addrinfo *hints,
                  struct addrinfo **res) noexcept {
    return getaddrinfo(node, service, hints, res);
}

int get_name_info(const struct sockaddr *sa, socklen_t salen, char *host, size_t hostlen, char *serv,
                  size_t servlen, int flags) noexcept {
    return getnameinfo(sa, salen, host, static_cast<socklen_t>(hostlen), serv, static_cast<socklen_t>(servlen),
                       flags);
}

void free_addr_info(struct addrinfo *list) noexcept {
    if (list != nullptr) freeaddrinfo(list);
}

} // namespace ldap_net
