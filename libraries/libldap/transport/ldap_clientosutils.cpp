// ldap_clientosutils.cpp - the library's wrappers of the system's address
// lookup: address lists, host names of addresses and peers, host entries
// copied into one block, and the local port probe.
//
// Locks: get_remote_canonical_hostname holds the connection's write lock
// while it opens the connection or fills the cached peer name (the writer
// of a request opens and resets the connection under the same lock). The
// rest takes no lock; the reentrant forms of the host-entry lookups keep
// concurrent callers apart.
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "common/alloc.h"
#include "common/lock.h"
#include "debug/ldapdbg.h"
#include "net/net.h"
#include "session/session.h"
#include "transport/transport.h"

namespace {

constexpr size_t kNameBuf = 1025;     // host name out of getnameinfo
constexpr size_t kServBuf = 32;       // service name out of getnameinfo
constexpr size_t kPortText = 20;      // decimal port for getaddrinfo
constexpr int kMaxProbeSockets = 64;
constexpr size_t kAddrAlign = 8;      // addresses in a host entry copy

size_t round_up(size_t n, size_t a) { return (n + a - 1) / a * a; }

// Where the pieces of a host entry copy go, so that sizing and filling
// agree: the record, the alias and address pointer arrays, the addresses,
// then the strings. zero size when the entry cannot be copied.
struct HostentLayout {
    size_t naliases = 0;
    size_t naddrs = 0;
    size_t addr_slot = 0;
    size_t ptrs_off = 0;
    size_t addrs_off = 0;
    size_t strings_off = 0;
    size_t size = 0;
};

HostentLayout layout_of(const struct hostent *he) {
    HostentLayout l;
    if (!he || he->h_length < 0) return l;
    if (he->h_aliases)
        while (he->h_aliases[l.naliases]) ++l.naliases;
    if (he->h_addr_list)
        while (he->h_addr_list[l.naddrs]) ++l.naddrs;
    l.addr_slot = round_up(static_cast<size_t>(he->h_length), kAddrAlign);
    l.ptrs_off = round_up(sizeof(struct hostent), alignof(char *));
    l.addrs_off = round_up(l.ptrs_off + (l.naliases + 1 + l.naddrs + 1) * sizeof(char *), kAddrAlign);
    l.strings_off = l.addrs_off + l.naddrs * l.addr_slot;
    size_t total = l.strings_off + (he->h_name ? strlen(he->h_name) : 0) + 1;
    for (size_t i = 0; i < l.naliases; ++i) total += strlen(he->h_aliases[i]) + 1;
    // The size is handed out as an int.
    l.size = total > 0x7fffffff ? 0 : total;
    return l;
}

using HostLookup = int (*)(const void *key, struct hostent *result, char *buf, size_t buflen,
                           struct hostent **out, int *herr);

#ifdef _WIN32
// Winsock's lookups are thread-safe already: each thread gets its own
// result, which the caller copies before the thread's next lookup.
int by_name(const void *key, struct hostent *, char *, size_t, struct hostent **out, int *herr) {
    *out = gethostbyname(static_cast<const char *>(key));
    if (!*out) *herr = WSAGetLastError();
    return 0;
}
#else
int by_name(const void *key, struct hostent *result, char *buf, size_t buflen, struct hostent **out, int *herr) {
    return gethostbyname_r(static_cast<const char *>(key), result, buf, buflen, out, herr);
}
#endif

struct AddrKey {
    const char *addr;
    int len;
    int type;
};

#ifdef _WIN32
int by_addr(const void *key, struct hostent *, char *, size_t, struct hostent **out, int *herr) {
    const auto *k = static_cast<const AddrKey *>(key);
    *out = gethostbyaddr(k->addr, k->len, k->type);
    if (!*out) *herr = WSAGetLastError();
    return 0;
}
#else
int by_addr(const void *key, struct hostent *result, char *buf, size_t buflen, struct hostent **out, int *herr) {
    const auto *k = static_cast<const AddrKey *>(key);
    return gethostbyaddr_r(k->addr, static_cast<socklen_t>(k->len), k->type, result, buf, buflen, out, herr);
}
#endif

// The lookup and the copy shared by zep_gethostbyname and
// zep_gethostbyaddr; what names the traces.
int copied_host_entry(const char *what, const char *call, HostLookup lookup, const void *key,
                      struct hostent **out, int *size) {
    size_t buflen = 1024;
    ldap_unique<char> buf;
    struct hostent entry {};
    struct hostent *found = nullptr;
    int herr = 0;
    for (;;) {
        buf.reset(static_cast<char *>(ldap_int_malloc(buflen)));
        if (!buf) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "Error - %s: malloc failed\n", what);
            return LDAP_NO_MEMORY;
        }
        int rc = lookup(key, &entry, buf.get(), buflen, &found, &herr);
        if (rc == ERANGE && buflen < (1u << 20)) {
            buflen *= 2;
            continue;
        }
        break;
    }
    if (!found) {
        int err = herr != 0 ? herr : HOST_NOT_FOUND;
        LDAP_TRACE(LDAP_DBG_ERRORS, "Error - %s: %s failed, errno=%d\n", what, call, err);
        return err;
    }
    int need = calcHostentSize(found);
    if (need <= 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "%s: calcHostentSize failed. size=%d \n", what, need);
        return LDAP_NO_MEMORY;
    }
    auto *block = static_cast<struct hostent *>(ldap_int_malloc(static_cast<size_t>(need)));
    if (!block) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "Error - %s: malloc failed\n", what);
        return LDAP_NO_MEMORY;
    }
    copyHostent(found, block, static_cast<size_t>(need));
    *out = block;
    *size = need;
    return LDAP_SUCCESS;
}

} // namespace

extern "C" int zep_getaddrinfo(const char *host, int port, struct addrinfo **res) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "zep_getaddrinfo: host(%s), port(%d), res(%p)\n", host ? host : "NULL", port,
               static_cast<void *>(res));
    if (!res) return LDAP_PARAM_ERROR;
    *res = nullptr;
    ldap_unique<char> name;
    if (host) {
        size_t n = strlen(host);
        if (n >= kHostEntryMax) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "zep_getaddrinfo: host name of %zu octets refused\n", n);
            errno = LDAP_SERVER_DOWN;
            return LDAP_SERVER_DOWN;
        }
        name.reset(static_cast<char *>(ldap_int_calloc(1, kHostEntryMax)));
        if (!name) return LDAP_NO_MEMORY;
        memcpy(name.get(), host, n);
    }
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Without a host: the wildcard addresses, for binding.
    if (!host) hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    char service[kPortText];
    int port_value = host ? ntohs(static_cast<uint16_t>(port)) : port;
    if (zep_snprintf(service, sizeof service, "%d", port_value) < 0) return LDAP_NO_MEMORY;
    int rc = getaddrinfo(name.get(), service, &hints, res);
    if (rc != 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "getaddrinfo failed. \n");
        *res = nullptr;
        errno = LDAP_SERVER_DOWN;
        return LDAP_SERVER_DOWN;
    }
    LDAP_TRACE(LDAP_DBG_CALLS, "zep_getaddrinfo: rc=%d\n", rc);
    return LDAP_SUCCESS;
}

int zep_getnameinfo(const struct sockaddr *addr, socklen_t addrlen, char **host, char **serv) noexcept {
    if (!addr || addrlen == 0 || (!host && !serv)) return LDAP_PARAM_ERROR;
    if (host) *host = nullptr;
    if (serv) *serv = nullptr;
    ldap_unique<char> h, s;
    if (host) {
        h.reset(static_cast<char *>(ldap_int_calloc(1, kNameBuf)));
        if (!h) return LDAP_NO_MEMORY;
    }
    if (serv) {
        s.reset(static_cast<char *>(ldap_int_calloc(1, kServBuf)));
        if (!s) return LDAP_NO_MEMORY;
    }
    int rc = getnameinfo(addr, addrlen, h.get(), h ? kNameBuf : 0, s.get(), s ? kServBuf : 0, 0);
    if (rc != 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "zep_getnameinfo: getnameinfo failed with errno %d\n",
#ifdef EAI_SYSTEM
                   rc == EAI_SYSTEM ? errno : rc);
#else
                   rc);
#endif
        return 1;
    }
    if (host) *host = h.release();
    if (serv) *serv = s.release();
    return LDAP_SUCCESS;
}

int calcHostentSize(const struct hostent *he) noexcept {
    return static_cast<int>(layout_of(he).size);
}

void copyHostent(const struct hostent *src, struct hostent *dst, size_t size) noexcept {
    HostentLayout l = layout_of(src);
    if (l.size == 0 || l.size > size) return;
    char *base = reinterpret_cast<char *>(dst);
    char **aliases = reinterpret_cast<char **>(base + l.ptrs_off);
    char **addrs = aliases + l.naliases + 1;
    char *addr_area = base + l.addrs_off;
    char *strings = base + l.strings_off;

    dst->h_name = nullptr;
    if (src->h_name) {
        size_t n = strlen(src->h_name) + 1;
        memcpy(strings, src->h_name, n);
        dst->h_name = strings;
        strings += n;
    } else {
        *strings++ = '\0';
    }
    for (size_t i = 0; i < l.naliases; ++i) {
        size_t n = strlen(src->h_aliases[i]) + 1;
        memcpy(strings, src->h_aliases[i], n);
        aliases[i] = strings;
        strings += n;
    }
    aliases[l.naliases] = nullptr;
    dst->h_aliases = aliases;
    dst->h_addrtype = src->h_addrtype;
    dst->h_length = src->h_length;
    for (size_t i = 0; i < l.naddrs; ++i) {
        char *slot = addr_area + i * l.addr_slot;
        memcpy(slot, src->h_addr_list[i], static_cast<size_t>(src->h_length));
        addrs[i] = slot;
    }
    addrs[l.naddrs] = nullptr;
    dst->h_addr_list = addrs;
}

extern "C" int zep_gethostbyname(const char *name, struct hostent **he, int *size) noexcept {
    if (!name || !he || !size) return LDAP_PARAM_ERROR;
    *he = nullptr;
    *size = 0;
    return copied_host_entry("zep_gethostbyname", "gethostbyname", by_name, name, he, size);
}

extern "C" int zep_gethostbyaddr(const char *addr, int len, int type, struct hostent **he, int *size) noexcept {
    if (!addr || !he || !size || len < 0) return LDAP_PARAM_ERROR;
    *he = nullptr;
    *size = 0;
    AddrKey key{addr, len, type};
    return copied_host_entry("zep_gethostbyaddr", "gethostbyaddr", by_addr, &key, he, size);
}

extern "C" char *host_connected_to(Sockbuf *sb) noexcept {
    if (!sb || sb->sb_sd < 0) return nullptr;
    struct sockaddr_storage peer {};
    socklen_t len = sizeof peer;
    if (getpeername(sb->sb_sd, reinterpret_cast<struct sockaddr *>(&peer), &len) != 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "host_connected_to: getpeername failed, errno %d\n", errno);
        return nullptr;
    }
    char *name = nullptr;
    if (zep_getnameinfo(reinterpret_cast<struct sockaddr *>(&peer), len, &name, nullptr) != LDAP_SUCCESS)
        return nullptr;
    return name;
}

extern "C" int get_remote_canonical_hostname(LDAP *ld, char **name) noexcept {
    if (!ld) return LDAP_PARAM_ERROR;
    LdapCallGate gate(ld);
    if (!gate.ok()) return gate.rc();
    if (!name) {
        set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return LDAP_PARAM_ERROR;
    }
    *name = nullptr;
    LDAPConn *lc = get_default_connection(ld);
    if (!lc) {
        set_ld_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr);
        return LDAP_LOCK_ERROR;
    }
    LDAP_LOCK_GUARD(g, &lc->lc_write_lock);
    if (!g.ok()) {
        set_ld_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr);
        return LDAP_LOCK_ERROR;
    }
    if (!lc->lc_connected) {
        int rc = open_ldap_connection(ld, lc);
        if (rc != LDAP_SUCCESS) {
            set_ld_error(ld, LDAP_CONNECT_ERROR, nullptr, nullptr);
            return rc;
        }
    }
    if (!lc->lc_peer_name) lc->lc_peer_name = host_connected_to(&lc->lc_sockbuf);
    int rc = LDAP_SUCCESS;
    if (!lc->lc_peer_name) {
        rc = LDAP_LOCAL_ERROR;
    } else if ((*name = ldap_int_strdup(lc->lc_peer_name)) == nullptr) {
        rc = LDAP_NO_MEMORY;
    }
    set_ld_error(ld, rc, nullptr, nullptr);
    return rc;
}

extern "C" int can_bind_to_port(int port) noexcept {
    // Callable without a handle: the probe holds a start of its own.
    int started = ldap_net::startup();
    if (started != 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "zep_getaddrinfo: WSAStartup error %d.\n", started);
        return 0;
    }
    struct addrinfo *list = nullptr;
    if (zep_getaddrinfo(nullptr, port, &list) != LDAP_SUCCESS) {
        ldap_net::cleanup();
        return 0;
    }
    int socks[kMaxProbeSockets];
    int held = 0;
    int bound = 0;
    bool ok = true;
    for (struct addrinfo *ai = list; ai && held < kMaxProbeSockets; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        int sd = ldap_net::open_socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (sd < 0) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "can_bind_to_port: rc = %d\n", ldap_net::last_error());
            continue;
        }
        socks[held++] = sd;
        // Each family is probed on its own: a dual-stack IPv6 socket would
        // collide with the IPv4 one just bound to the same port.
        if (ai->ai_family == AF_INET6) {
            int on = 1;
            setsockopt(sd, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char *>(&on), sizeof on);
        }
        if (bind(sd, ai->ai_addr, ai->ai_addrlen) != 0) {
            ok = false;
            break;
        }
        ++bound;
    }
    for (int i = 0; i < held; ++i) {
        ldap_net::shutdown_both(socks[i]);
        ldap_net::close_socket(socks[i]);
    }
    freeaddrinfo(list);
    ldap_net::cleanup();
    // Nothing bound proves nothing.
    return ok && bound > 0 ? 1 : 0;
}
