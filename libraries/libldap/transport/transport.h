/*
 * transport.h - connections as the other subsystems use them: making and
 * releasing connection records, opening and closing a connection's socket
 * part, connections to further servers for referrals, and the address
 * helpers behind the exported zep_ functions.
 */
#ifndef VELORN_TRANSPORT_TRANSPORT_H
#define VELORN_TRANSPORT_TRANSPORT_H

#include <stddef.h>
#include "net/net.h"
#include <sys/time.h>

#include "core.h"

struct addrinfo;
struct hostent;

/* ---- connection records (ldap_conn) ------------------------------------ */
/* A record for host (NULL: "localhost") and port with a message table of
 * rows rows, not connected; NULL when something cannot be made. */
LDAPConn *ldap_lc_init(const char *host, int port, unsigned int rows) noexcept;
/* Releases a list of records, closing the socket parts that are
 * connected. */
void ldap_free_connections(LDAPConn *list) noexcept;

/* ---- opening and closing ---------------------------------------------- */
/* Opens the calling thread's connection; 0 or a result code. */
int open_default_connection(LDAP *ld) noexcept;
/* Opens lc: each entry of its host list in turn; 0 or the result code of
 * the last entry tried. Leaves the socket non-blocking. Takes ld_lock
 * briefly to copy the connect time-out. */
int open_ldap_connection(LDAP *ld, LDAPConn *lc) noexcept;
/* The same, ending by deadline (ldap_clock; kNoDeadline for none): each
 * host gets the connect time-out or what is left, whichever is shorter.
 * LDAP_TIMEOUT when the deadline passed before a host answered. */
int open_ldap_connection_until(LDAP *ld, LDAPConn *lc, long long deadline) noexcept;
/* Connects the socket part to one host; port in network byte order,
 * timeout NULL for a plain blocking connect. 0, LDAP_SERVER_DOWN or the
 * lookup's result code. */
int open_connection(Sockbuf *sb, const char *host, int port, const struct timeval *timeout) noexcept;
/* connect() bounded by timeout (NULL: unbounded). 0 or negative. The socket
 * is blocking again afterwards. */
int nox_connect(int sd, const struct sockaddr *addr, socklen_t addrlen, const struct timeval *timeout) noexcept;
/* 0 or the errno of the failed switch. */
int set_socket_nb_sd(int sd) noexcept;
int set_socket_blocking_sd(int sd) noexcept;

/* Closes the socket part (the secure socket first, then the descriptor)
 * and releases its read-ahead buffer. Safe on a part that holds nothing. */
void close_socket_part(Sockbuf *sb) noexcept;

/* Finds the handle's connection to host:port (port -1 or -2: the default
 * port of the session's kind), or with create == 1 opens a new one and
 * appends it. include_default == 0 skips the default connection. *rc gets
 * 0 or the result code; NULL when there is no connection. Holds
 * ld_conn_lock for the whole search, including the connect. */
LDAPConn *find_connection(LDAP *ld, const char *host, int port, int create, int *rc, int include_default) noexcept;
/* Whether lc talks to host:port: once connected, the host-list entry it
 * reached; before, any entry of its host list (an entry without a port
 * takes lc's port). Names compare without regard to case, else by the first
 * address each looks up to. *host_addrs caches host's lookup over one scan
 * (*resolved set once it was tried); the caller releases it with
 * freeaddrinfo. */
bool same_server(LDAPConn *lc, const char *host, int port, struct addrinfo **host_addrs, int *resolved) noexcept;

/* ---- host lists ------------------------------------------------------- */
/* Longest host-list entry and host name handled; longer ones are refused. */
constexpr size_t kHostEntryMax = 512;

/* Skips spaces at *cursor and returns the next entry of a host list and its
 * length through *len; NULL at the end of the list. *cursor moves past the
 * entry. */
const char *next_host_entry(const char **cursor, size_t *len) noexcept;
/* Splits one entry (host, host:port, [v6]:port, [v6], bare v6) into host
 * (NUL-terminated, at most hostsize - 1 characters) and port. A missing
 * port gives default_port; port text that is not a number gives 0. Returns
 * 0, or -1 for an entry or host that does not fit or a port outside
 * 0..65535. */
int parse_host_entry(const char *entry, size_t len, int default_port, char *host, size_t hostsize,
                     int *port) noexcept;

/* ---- address helpers (ldap_clientosutils) ----------------------------- */
/* Host name and/or service of an address; *host and *serv are malloc'd.
 * 0, 1 (lookup failed), LDAP_PARAM_ERROR or LDAP_NO_MEMORY. */
int zep_getnameinfo(const struct sockaddr *addr, socklen_t addrlen, char **host, char **serv) noexcept;
/* Size of the single-block copy of he; 0 when it cannot be expressed. */
int calcHostentSize(const struct hostent *he) noexcept;
/* Fills the block dst of size octets (from calcHostentSize) with a copy of
 * src whose pointers all point into the block. */
void copyHostent(const struct hostent *src, struct hostent *dst, size_t size) noexcept;

#endif
