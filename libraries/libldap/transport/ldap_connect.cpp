// ldap_connect.cpp - opening and closing connections: host lists, connect
// with a time-out, and further connections for referrals.
//
// Locks: ld_lock briefly to copy the connect time-out. find_connection
// holds ld_conn_lock over its whole search and any connect it makes, and
// takes no other handle lock meanwhile (the time-out is copied before). Sockets are opened
// close-on-exec and left non-blocking for the message layer.
#include <errno.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#ifndef _WIN32
#include <netinet/tcp.h>
#endif

#include "common/alloc.h"
#include "common/clock.h"
#include "common/lock.h"
#include "debug/ldapdbg.h"
#include "exchange/exchange.h"
#include "liblber/lber_ldap.h"
#include "net/net.h"
#include "session/session.h"
#include "transport/ldap_ssl.h"
#include "transport/transport.h"

namespace {

constexpr unsigned int kConnRows = 256;

// Callers of the original interface read errno for the result code of a
// failed connect.
constexpr int kServerDownErrno = LDAP_SERVER_DOWN;

void drop_socket(Sockbuf *sb) {
    if (sb->sb_sd >= 0) {
        ldap_net::shutdown_both(sb->sb_sd);
        ldap_net::close_socket(sb->sb_sd);
    }
    sb->sb_sd = -1;
}

// Wraps the fresh socket of an SSL session in a secure socket; host is the
// host-list entry that was reached, which the server's certificate must
// name.
int start_secure_socket(LDAP *ld, Sockbuf *sb, const char *host) { return open_ssl_connection(ld, sb, host); }

// Closes a connection's secure socket before its descriptor. A record the
// kit would not close is let go all the same: the descriptor under it is
// about to be closed.
void close_secure_socket(Sockbuf *sb) {
    ssl_close_direct(sb);
    if (sb->sb_ssl) {
        free(sb->sb_ssl);
        sb->sb_ssl = nullptr;
    }
}

// Copies the connect time-out; false when ld_lock cannot be taken.
bool copy_connect_timeout(LDAP *ld, struct timeval *out, bool *have) {
    LDAP_LOCK_GUARD(g, &ld->ld_lock);
    if (!g.ok()) return false;
    *have = ld->ld_connect_timeout != nullptr;
    if (*have) *out = *ld->ld_connect_timeout;
    return true;
}

int open_ldap_connection_with(LDAP *ld, LDAPConn *lc, const struct timeval *timeout, long long deadline) {
    LDAP_TRACE(LDAP_DBG_CALLS, "open_ldap_connection: ld(%p), lc(%p)\n", static_cast<void *>(ld),
               static_cast<void *>(lc));
    // A second open would lose the socket that is there.
    if (lc->lc_connected) return LDAP_SUCCESS;
    Sockbuf *sb = &lc->lc_sockbuf;
    int rc = LDAP_SUCCESS;
    char host[kHostEntryMax];
    const char *cursor = lc->lc_host ? lc->lc_host : "";
    size_t len = 0;
    for (const char *entry; (entry = next_host_entry(&cursor, &len)) != nullptr;) {
        int port = 0;
        if (parse_host_entry(entry, len, lc->lc_port, host, sizeof host, &port) != 0) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "open_ldap_connection: host entry of %zu octets refused\n", len);
            rc = LDAP_SERVER_DOWN;
            continue;
        }
        // Each host gets the connect time-out, but never more than the
        // caller has left.
        struct timeval left {};
        const struct timeval *per_host = timeout;
        if (deadline != ldap_clock::kNoDeadline) {
            if (ldap_clock::passed(deadline)) {
                LDAP_TRACE(LDAP_DBG_ERRORS, "open_ldap_connection: out of time before host %s\n", host);
                return LDAP_TIMEOUT;
            }
            ldap_clock::remaining_timeval(deadline, &left);
            if (!timeout || ldap_clock::timeval_us(&left) < ldap_clock::timeval_us(timeout)) per_host = &left;
        }
        rc = open_connection(sb, host, htons(static_cast<uint16_t>(port)), per_host);
        if (rc != LDAP_SUCCESS) {
            if (per_host == &left && ldap_clock::passed(deadline)) return LDAP_TIMEOUT;
            continue;
        }
        if (ld->ld_ssl) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "open_ldap_connection: SSL In use!\n");
            rc = start_secure_socket(ld, sb, host);
            if (rc != LDAP_SUCCESS) {
                LDAP_TRACE(LDAP_DBG_ERRORS, "open_ldap_connection: open_ssl_connection failed with rc=%d\n", rc);
                drop_socket(sb);
                lc->lc_connected = 0;
                continue;
            }
        }
        rc = set_socket_nb_sd(sb->sb_sd);
        if (rc == 0) {
            free(lc->lc_host_reached);
            lc->lc_host_reached = ldap_int_strdup(host);   // NULL only costs a later StartTLS
            lc->lc_port_reached = port;
            lc->lc_connected = 1;
            break;
        }
        if (ld->ld_ssl) close_secure_socket(sb);
        drop_socket(sb);
        lc->lc_connected = 0;
    }
    return rc;
}

// Waits until the connect in progress on sd has finished or the time-out
// (NULL: none) ran out. 0 when connected.
int wait_for_connect(int sd, const struct timeval *timeout) {
    // Writable, or an error or hang-up, ends the wait; an interrupted wait
    // goes on with the time left.
    const long long deadline = ldap_clock::deadline_after(timeout);
    int n;
    do {
        n = ldap_net::wait_connect(sd, ldap_clock::remaining_us(deadline));
    } while (n < 0 && ldap_net::interrupted(ldap_net::last_error()));
    if (n == 0) {
        LDAP_TRACE(LDAP_DBG_WAITS, "nox_connect: select timed out\n");
        ldap_net::set_last_error(ldap_net::kTimedOutError);
        return -1;
    }
    if (n < 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "Error - nox_connect: select failed errno %d\n", ldap_net::last_error());
        return -1;
    }
    LDAP_TRACE(LDAP_DBG_WAITS, "nox_connect: select rc=%d\n", n);
    // Writable also means "the connect failed" here: ask which it was.
    int err = 0;
    socklen_t errlen = sizeof err;
    if (getsockopt(sd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &errlen) != 0)
        err = ldap_net::last_error();
    if (err != 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "nox_connect: connect failed, error %d\n", err);
        ldap_net::set_last_error(err);
        return -1;
    }
    return 0;
}

} // namespace

/* ---- host lists ------------------------------------------------------- */

const char *next_host_entry(const char **cursor, size_t *len) noexcept {
    const char *p = *cursor;
    while (*p == ' ') ++p;
    if (*p == '\0') {
        *cursor = p;
        *len = 0;
        return nullptr;
    }
    const char *start = p;
    while (*p != '\0' && *p != ' ') ++p;
    *len = static_cast<size_t>(p - start);
    *cursor = p;
    return start;
}

namespace {

// The port text after a colon, read the way atoi reads it (leading blanks,
// a sign, digits up to the first other character; none gives 0), but
// without overflow. -1 when the value is outside the port range.
int port_from_text(const char *p, const char *end) {
    while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    long value = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > 65535) return -1;
    }
    if (negative && value != 0) return -1;
    return static_cast<int>(value);
}

bool copy_host(const char *from, const char *to, char *host, size_t hostsize) {
    size_t n = static_cast<size_t>(to - from);
    if (n >= hostsize) return false;
    memcpy(host, from, n);
    host[n] = '\0';
    return true;
}

} // namespace

int parse_host_entry(const char *entry, size_t len, int default_port, char *host, size_t hostsize,
                     int *port) noexcept {
    if (hostsize == 0) return -1;
    host[0] = '\0';
    if (len >= kHostEntryMax) return -1;
    const char *end = entry + len;
    const char *first_colon = static_cast<const char *>(memchr(entry, ':', len));
    size_t colons = 0;
    for (const char *p = entry; p < end; ++p) colons += *p == ':';
    *port = default_port;

    if (colons >= 2) {
        // An IPv6 address: "[addr]:port", "[addr]" or the bare address.
        const char *close = static_cast<const char *>(memchr(entry, ']', len));
        if (!close) return copy_host(entry, end, host, hostsize) ? 0 : -1;
        const char *open = static_cast<const char *>(memchr(entry, '[', static_cast<size_t>(close - entry)));
        const char *from = open ? open + 1 : entry;
        if (!copy_host(from, close, host, hostsize)) return -1;
        if (close + 1 < end && close[1] == ':') {
            int p = port_from_text(close + 2, end);
            if (p < 0) return -1;
            *port = p;
        }
        return 0;
    }
    if (first_colon) {
        if (!copy_host(entry, first_colon, host, hostsize)) return -1;
        int p = port_from_text(first_colon + 1, end);
        if (p < 0) return -1;
        *port = p;
        return 0;
    }
    return copy_host(entry, end, host, hostsize) ? 0 : -1;
}

/* ---- sockets ---------------------------------------------------------- */

int set_socket_nb_sd(int sd) noexcept {
    int rc = ldap_net::set_nonblocking(sd, true);
    if (rc != 0) {
        LDAP_TRACE(LDAP_DBG_CALLS, "set_socket_nb_sd: failed to set socket non-blocking, rc=%d\n", rc);
        return rc;
    }
    return 0;
}

int set_socket_blocking_sd(int sd) noexcept {
    int rc = ldap_net::set_nonblocking(sd, false);
    if (rc != 0) {
        LDAP_TRACE(LDAP_DBG_CALLS, "set_socket_blocking_sd: failed to set socket non-blocking, rc=%d\n", rc);
        return rc;
    }
    return 0;
}

int nox_connect(int sd, const struct sockaddr *addr, socklen_t addrlen, const struct timeval *timeout) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "nox_connect: socket(%d), address(%p), address_len(%d), connect_to(%p)\n", sd,
               static_cast<const void *>(addr), static_cast<int>(addrlen), static_cast<const void *>(timeout));
    if (!timeout) {
        if (connect(sd, addr, addrlen) == 0) return 0;
        // An interrupted connect goes on in the background.
        if (ldap_net::interrupted(ldap_net::last_error())) return wait_for_connect(sd, nullptr);
        return -1;
    }
    if (set_socket_nb_sd(sd) != 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "nox_connect: failed to set socket to non blocking\n");
        return -1;
    }
    int rc;
    if (connect(sd, addr, addrlen) == 0) {
        LDAP_TRACE(LDAP_DBG_CALLS, "Connect returned rc=%d\n", 0);
        rc = 0;
    } else if (int e = ldap_net::last_error();
               ldap_net::in_progress(e) || ldap_net::would_block(e) || ldap_net::interrupted(e)) {
        LDAP_TRACE(LDAP_DBG_CALLS, "nox_connect - connect rc = %d\n", e);
        rc = wait_for_connect(sd, timeout);
    } else {
        LDAP_TRACE(LDAP_DBG_CALLS, "Connect returned rc=%d\n", e);
        rc = -1;
    }
    int saved = ldap_net::last_error();
    set_socket_blocking_sd(sd);   // traces its own failure; the outcome stands
    ldap_net::set_last_error(saved);
    return rc;
}

int open_connection(Sockbuf *sb, const char *host, int port, const struct timeval *timeout) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "open_connection: entered sb(%p) host(%s) port(%d)\n", static_cast<void *>(sb),
               host ? host : "NULL", port);
    if (!sb || !host || host[0] == '/') {
        errno = kServerDownErrno;
        return LDAP_SERVER_DOWN;
    }
    struct addrinfo *list = nullptr;
    int rc = zep_getaddrinfo(host, port, &list);
    if (rc != LDAP_SUCCESS) return rc;
    rc = LDAP_SERVER_DOWN;
    sb->sb_sd = -1;
    for (struct addrinfo *ai = list; ai; ai = ai->ai_next) {
        int sd = ldap_net::open_socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (sd < 0) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "Connect_to_host:Return code from socket call s=%i, errno=%i\n", sd,
                       ldap_net::last_error());
            continue;
        }
        int on = 1;
        if (setsockopt(sd, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char *>(&on), sizeof on) != 0) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "connect_to_host: setsockopt failed. errno = %d\n", ldap_net::last_error());
            ldap_net::set_last_error(0);
        }
        // Small requests go out at once: with Nagle's algorithm against the
        // server's delayed acknowledgement, every handshake and request
        // waited for the peer's timer.
        if ((ai->ai_family == AF_INET || ai->ai_family == AF_INET6) &&
            setsockopt(sd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on) != 0) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "connect_to_host: setsockopt(TCP_NODELAY) failed. errno = %d\n",
                       ldap_net::last_error());
            ldap_net::set_last_error(0);
        }
        if (nox_connect(sd, ai->ai_addr, ai->ai_addrlen, timeout) == 0) {
            LDAP_TRACE(LDAP_DBG_CALLS, "open_connect: connect successful\n");
            sb->sb_sd = sd;
            rc = LDAP_SUCCESS;
            break;
        }
        LDAP_TRACE(LDAP_DBG_ERRORS, "open_connection: [2]connect failed %d\n", ldap_net::last_error());
        ldap_net::shutdown_both(sd);
        ldap_net::close_socket(sd);
    }
    ldap_net::free_addr_info(list);
    LDAP_TRACE(LDAP_DBG_CALLS, "open_connection: returning rc=%d\n", rc);
    return rc;
}

void close_socket_part(Sockbuf *sb) noexcept {
    if (!sb) return;
    if (sb->sb_ssl) close_secure_socket(sb);
    drop_socket(sb);
    ber_sockbuf_free_readahead(sb);
}

/* ---- opening ---------------------------------------------------------- */

int open_ldap_connection(LDAP *ld, LDAPConn *lc) noexcept {
    return open_ldap_connection_until(ld, lc, ldap_clock::kNoDeadline);
}

int open_ldap_connection_until(LDAP *ld, LDAPConn *lc, long long deadline) noexcept {
    if (!ld || !lc) return LDAP_PARAM_ERROR;
    struct timeval tv {};
    bool have_timeout = false;
    if (!copy_connect_timeout(ld, &tv, &have_timeout)) return LDAP_LOCK_ERROR;
    return open_ldap_connection_with(ld, lc, have_timeout ? &tv : nullptr, deadline);
}

int open_default_connection(LDAP *ld) noexcept {
    LDAPConn *lc = get_default_connection(ld);
    if (!lc) return ld ? LDAP_LOCK_ERROR : LDAP_PARAM_ERROR;
    return open_ldap_connection(ld, lc);
}

/* ---- connections for referrals ---------------------------------------- */

namespace {

// Whether no row of lc's table is in use and nobody waits on it: only then
// may the record go while the session lives. ld_conn_lock held.
bool connection_idle(LDAPConn *lc) noexcept {
    ldap_msg_table *t = lc->lc_table;
    if (!t) return true;
    LDAP_LOCK_GUARD(g, &t->table_lock);
    return g.ok() && t->free_rows == static_cast<int>(t->row_count) && !t->rows[0].head && !t->waiters &&
           !t->reader_busy;
}

// An idle connection whose server has closed its end is found out before
// a request is sent on it: nobody reads it, so the end of the stream is
// still waiting on the socket. Marks it closed. ld_conn_lock held.
bool peer_has_closed(LDAPConn *lc) noexcept {
    if (!lc->lc_connected || lc->lc_sockbuf.sb_sd < 0 || !connection_idle(lc)) return false;
    struct pollfd p = {static_cast<decltype(pollfd::fd)>(lc->lc_sockbuf.sb_sd), POLLIN, 0};
    if (ldap_net::poll_us(&p, 1, 0) <= 0) return false;
    char b;
    long n = ldap_net::peek_some(lc->lc_sockbuf.sb_sd, &b, 1);
    int e = n < 0 ? ldap_net::last_error() : 0;
    if (n == 0 || (n < 0 && !ldap_net::would_block(e) && !ldap_net::interrupted(e)) ||
        (p.revents & (POLLHUP | POLLERR))) {
        __atomic_store_n(&lc->lc_closed, 1, __ATOMIC_RELEASE);
        return true;
    }
    return false;
}

} // namespace

namespace {

// Whether host_a:port_a names the same server as host:port — the same
// name, or the first address both look up to. *host_addrs caches the
// lookup of host:port over one scan.
bool same_host(const char *host_a, int port_a, const char *host, int port, struct addrinfo **host_addrs,
               int *resolved) noexcept {
    if (port_a != port) return false;
    if (strcasecmp(host_a, host) == 0) return true;
    if (!*resolved) {
        *resolved = 1;
        if (zep_getaddrinfo(host, htons(static_cast<uint16_t>(port)), host_addrs) != LDAP_SUCCESS) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "zep_getaddrinfo failed for host/port\n");
            *host_addrs = nullptr;
        }
    }
    if (!*host_addrs) return false;
    struct addrinfo *mine = nullptr;
    if (zep_getaddrinfo(host_a, htons(static_cast<uint16_t>(port_a)), &mine) != LDAP_SUCCESS) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "zep_getaddrinfo failed for connection\n");
        return false;
    }
    const struct addrinfo *a = mine, *b = *host_addrs;
    bool same = a->ai_addrlen == b->ai_addrlen && memcmp(a->ai_addr, b->ai_addr, a->ai_addrlen) == 0;
    ldap_net::free_addr_info(mine);
    return same;
}

} // namespace

bool same_server(LDAPConn *lc, const char *host, int port, struct addrinfo **host_addrs, int *resolved) noexcept {
    if (!lc->lc_host || !host) return false;
    // A connected record talks to the entry it reached; one not connected
    // yet to whichever entry of its host list answers first, so any of
    // them counts. An entry without a port takes the record's.
    if (__atomic_load_n(&lc->lc_connected, __ATOMIC_ACQUIRE) && lc->lc_host_reached)
        return same_host(lc->lc_host_reached, lc->lc_port_reached, host, port, host_addrs, resolved);
    const char *cursor = lc->lc_host;
    size_t len = 0;
    char entry_host[kHostEntryMax];
    for (const char *entry; (entry = next_host_entry(&cursor, &len)) != nullptr;) {
        int entry_port = 0;
        if (parse_host_entry(entry, len, lc->lc_port, entry_host, sizeof entry_host, &entry_port) != 0) continue;
        if (same_host(entry_host, entry_port, host, port, host_addrs, resolved)) return true;
    }
    return false;
}

LDAPConn *find_connection(LDAP *ld, const char *host, int port, int create, int *rc, int include_default) noexcept {
    int dummy;
    if (!rc) rc = &dummy;
    *rc = LDAP_SUCCESS;
    if (!ld) {
        *rc = LDAP_PARAM_ERROR;
        return nullptr;
    }
    if (!host) return ld->ld_defconn;
    if (port == -1 || port == -2) {
        bool secure = ld->ld_ssl || (ld->ld_defconn && ld->ld_defconn->lc_sockbuf.sb_ssl);
        port = secure ? LDAPS_PORT : LDAP_PORT;
    }
    // Copied before ld_conn_lock is taken: no routine holds two handle
    // locks at once.
    struct timeval tv {};
    bool have_timeout = false;
    if (create == 1 && !copy_connect_timeout(ld, &tv, &have_timeout)) {
        set_ld_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr);
        *rc = LDAP_LOCK_ERROR;
        return nullptr;
    }

    LDAP_LOCK_GUARD(g, &ld->ld_conn_lock);
    if (!g.ok()) {
        set_ld_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr);
        *rc = LDAP_LOCK_ERROR;
        return nullptr;
    }
    struct addrinfo *host_addrs = nullptr;
    int resolved = 0;
    LDAPConn *found = nullptr;
    LDAPConn *last = nullptr;
    LDAPConn *prev = nullptr;
    for (LDAPConn *lc = ld->ld_defconn; lc;) {
        LDAPConn *next = lc->lc_next;
        bool skip = lc == ld->ld_defconn && !include_default;
        if (!skip && same_server(lc, host, port, &host_addrs, &resolved)) {
            // A closed connection would fail every request sent on it: a
            // new one is opened instead, and the closed record goes once
            // nothing of it is in use.
            if (!__atomic_load_n(&lc->lc_closed, __ATOMIC_ACQUIRE) && !peer_has_closed(lc)) {
                found = lc;
                last = lc;
                break;
            }
            if (create == 1 && lc != ld->ld_defconn && prev && connection_idle(lc)) {
                prev->lc_next = next;
                lc->lc_next = nullptr;
                ldap_free_connections(lc);
                lc = next;
                continue;
            }
        }
        last = lc;
        prev = lc;
        lc = next;
    }
    ldap_net::free_addr_info(host_addrs);
    if (found || create != 1) return found;

    LDAPConn *lc = ldap_lc_init(host, port, kConnRows);
    if (!lc) {
        *rc = LDAP_NO_MEMORY;
        return nullptr;
    }
    lc->lc_ld = ld;
    int orc = open_ldap_connection_with(ld, lc, have_timeout ? &tv : nullptr, ldap_default_deadline(ld));
    if (orc != LDAP_SUCCESS) {
        ldap_free_connections(lc);
        *rc = orc;
        return nullptr;
    }
    if (last) last->lc_next = lc;
    else ld->ld_servers = ld->ld_defconn = lc;
    return lc;
}
