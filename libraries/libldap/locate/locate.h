/*
 * locate.h - server location as the other subsystems and the tests use it:
 * the state of one locate call, the DNS client (ldap_dns.cpp) and the list
 * logic with the cache file (ldap_server.cpp).
 *
 * Nothing here is shared between threads: each locate call has its own
 * state, socket and buffers.
 */
#ifndef VELORN_LOCATE_LOCATE_H
#define VELORN_LOCATE_LOCATE_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <string_view>

#include "ldap.h"
#include "net/net.h"

/* Entries taken from one reply; records past it are traced and ignored, so
 * that a hostile name server cannot make a locate call build a huge list. */
constexpr int kMaxEntriesPerReply = 256;
/* Result of a reply with a non-zero RCODE; never leaves the locate call. */
constexpr int kDnsResponseCode = -1;
constexpr int kDnsTypeCname = 5;
constexpr int kDnsTypeTxt = 16;
constexpr int kDnsTypeSrv = 33;
constexpr int kDnsTypeAny = 255;
/* A UDP reply is read into this much; TCP replies may use 65535. */
constexpr size_t kDnsUdpSize = 512;

/* Default cache file: where the system's hosts file lives (on Windows the
 * system directory's drivers\etc; ldapdns_default_cache_file gives it). */
#define LDAPDNS_DEFAULT_CACHE_FILE "/etc/ldap_server_info.conf"
const char *ldapdns_default_cache_file() noexcept;
/* Settings store key and value of the per-user orvalis domain. */
#define LDAPDNS_ORVALIS_KEY   "SOFTWARE\\Velorn\\LDAP"
#define LDAPDNS_ORVALIS_VALUE "orvalis_domain"

struct ldapdns_state {
    const char *domain;           /* borrowed: the domain being queried */
    int transport;                /* 0 UDP then TCP, 1 UDP, 2 TCP */
    int timeout;                  /* seconds; 0 or less: no limit */
    int source;
    char **domains;
    char **nameservers;
    bool own_domains;             /* the lists came from the system, not the request */
    bool own_nameservers;
    const char *suffix_filter;
    int sd;
    int socktype;                 /* SOCK_STREAM or SOCK_DGRAM */
    struct sockaddr_storage server_addr;
    socklen_t server_addrlen;
    char *service;                /* owned */
    const char *protocol;
    char *query_name;             /* owned */
    uint16_t query_id;            /* id of the query last sent */
    /* The question of the query last built (name in wire form, type,
     * class): a reply must carry it to be taken. */
    unsigned char question[260];
    size_t question_len;
    uint16_t response_code;
    int truncated;
    unsigned char *msg;           /* owned: the query, then the reply */
    size_t msg_cap;
    size_t msg_len;
    size_t msg_pos;
    uint16_t answer_count;
    size_t answer_offset;
    server_info *current;
    server_info *collected;
    server_info *cache;
    /* The socket layer's start for this locate call: -1 until the first
     * connection attempt, then its result; stopped at release when 0. */
    int net_started;
};

/* The logon domain of the current user, malloc'd, or NULL (none, or no
 * memory): netapi32's on Windows (ldap_logon_win.cpp), none elsewhere. */
char *ldapdns_logon_domain() noexcept;

/* ---- DNS client (ldap_dns.cpp) ----------------------------------------- */
void ldapdns_state_init(ldapdns_state *st) noexcept;
/* Fills the domains (when unset) and name servers (when unset and source
 * is not 1) from the system's resolver configuration. 0,
 * LDAP_DNS_RESOLVE_ERROR or LDAP_NO_MEMORY. */
int ldapdns_read_system_config(ldapdns_state *st) noexcept;
/* Opens the socket of transport (1 UDP, 2 TCP) to the name server on port
 * 53. */
int ldapdns_connect(ldapdns_state *st, const char *nameserver, int transport) noexcept;
/* The same to a socket address as it is (the port included). */
int ldapdns_connect_addr(ldapdns_state *st, const struct sockaddr *addr, socklen_t addrlen,
                         int transport) noexcept;
void ldapdns_close(ldapdns_state *st) noexcept;
/* Builds the query into the message buffer without sending it. */
int ldapdns_build_query(ldapdns_state *st, const char *name, int type) noexcept;
int ldapdns_send_query(ldapdns_state *st, const char *name, int type) noexcept;
int ldapdns_read_reply(ldapdns_state *st) noexcept;
/* Checks the reply in the message buffer against the query last built
 * (id, question), then RCODE and TC, and leaves the position at the
 * answers. 1 for a reply that is not ours (to be skipped), else as
 * ldapdns_read_reply. */
int ldapdns_check_reply(ldapdns_state *st) noexcept;
/* Decodes the name at the current position into a malloc'd string (labels
 * joined by ".", byte for byte); the position moves past it. */
int ldapdns_decode_name(ldapdns_state *st, char **out) noexcept;
int ldapdns_parse_answers(ldapdns_state *st, int type, server_info *host_entry) noexcept;
int ldapdns_query_service(ldapdns_state *st, const char *nameserver, int transport) noexcept;
/* The lookup with the transport policy applied. */
int ldapdns_query_with_policy(ldapdns_state *st, const char *nameserver) noexcept;
/* Applies one host-attribute string ("key:value") to entry. */
int ldapdns_apply_host_attribute(server_info *entry, const char *text, size_t len) noexcept;
/* Reads a service URL into entry; 0, LDAP_URL_NOT_LDAP or LDAP_NO_MEMORY. */
int ldapdns_apply_service_url(server_info *entry, const char *url) noexcept;
/* Releases every buffer and list of the state and closes the socket; the
 * request's lists are left alone. */
void ldapdns_state_release(ldapdns_state *st) noexcept;

/* ---- list logic and cache file (ldap_server.cpp) ----------------------- */
server_info *ldapdns_new_entry(const char *service, const char *domain) noexcept;
void ldapdns_free_entry(server_info *e) noexcept;
void ldapdns_free_list(server_info *list) noexcept;
/* Behind every entry of equal or lower priority. */
void ldapdns_insert_by_priority(server_info **head, server_info *e) noexcept;
bool ldapdns_suffix_match(const char *filter, const char *suffix) noexcept;
/* Orders each priority group by weighted choice, the generator seeded with
 * now for every group. */
void ldapdns_load_balance(server_info **head, time_t now) noexcept;
/* Parses cache-file text; entries in file order into *out. 0,
 * LDAP_DNS_CONF_FILE_ERROR or LDAP_NO_MEMORY. */
int ldapdns_parse_cache(const char *text, size_t len, time_t now, server_info **out) noexcept;
int ldapdns_read_cache(const char *path, server_info **out) noexcept;
/* The cache file's text for list with the given expiry; malloc'd. */
int ldapdns_format_cache(const server_info *list, unsigned long expiry, char **text, size_t *len) noexcept;
/* Copies every cache entry of the current service name and domain that
 * passes the suffix filter into the current list. */
int ldapdns_cache_lookup(ldapdns_state *st) noexcept;
/* Suffix filter, ordering and collection of the current list. */
int ldapdns_collect(ldapdns_state *st, time_t now) noexcept;
int ldapdns_locate_all(ldapdns_state *st) noexcept;
/* Whether a host name can stand in a host list and a cache-file line. */
bool ldapdns_host_usable(const char *host, size_t len) noexcept;
/* A malloc'd, terminated copy of v in *out: LDAP_SUCCESS or LDAP_NO_MEMORY. */
int ldapdns_dup_view(std::string_view v, char **out) noexcept;

#endif
