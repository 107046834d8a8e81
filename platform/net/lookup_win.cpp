/*
 * lookup_win.cpp - address lookup on Windows. getaddrinfo, getnameinfo and
 * freeaddrinfo are taken at the first use from the system directory's
 * ws2_32.dll or, failing that, wship6.dll: all three from the first library
 * that exports "getaddrinfo", or none. Without them the built-in forms below
 * (IPv4 over gethostbyname and gethostbyaddr) stand in. The choice is made
 * once and kept for the life of the process.
 */
#include "net/net.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

namespace ldap_net {

namespace {

using GetAddrInfoFn = int(WSAAPI *)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
using GetNameInfoFn = int(WSAAPI *)(const struct sockaddr *, socklen_t, char *, DWORD, char *, DWORD, int);
using FreeAddrInfoFn = void(WSAAPI *)(struct addrinfo *);

// Either all three pointers are set or all are null, and null selects the built-in forms. The
// table is written only inside the one-time initialisation and read without a lock afterwards.
struct LookupTable {
    GetAddrInfoFn getaddrinfo_fn = nullptr;
    GetNameInfoFn getnameinfo_fn = nullptr;
    FreeAddrInfoFn freeaddrinfo_fn = nullptr;
    const char *source = "built-in";
};

LookupTable g_table;
INIT_ONCE g_once = INIT_ONCE_STATIC_INIT;

// Tries one library of the system directory; true when it gave all three.
bool bind_from(const char *name, bool *had_getaddrinfo) {
    // The system directory takes at most MAX_PATH - 1 characters, and the 16 extra bytes hold the
    // rest: "\ws2_32.dll" needs 11 characters and the terminator.
    char path[MAX_PATH + 16];
    UINT n = GetSystemDirectoryA(path, MAX_PATH);
    // 0 means failure. When the buffer is too small the call returns the size it needs, and path
    // then holds no usable directory.
    if (n == 0 || n >= MAX_PATH) return false;
    snprintf(path + n, sizeof path - n, "\\%s.dll", name);
    HMODULE lib = LoadLibraryA(path);
    if (lib == nullptr) return false;
    FARPROC gai = GetProcAddress(lib, "getaddrinfo");
    // *had_getaddrinfo stays false here, which lets bind_lookup go on to the next library.
    if (gai == nullptr) {
        FreeLibrary(lib);
        return false;
    }
    *had_getaddrinfo = true;
    FARPROC gni = GetProcAddress(lib, "getnameinfo");
    FARPROC fai = GetProcAddress(lib, "freeaddrinfo");
    // The flag is already true at this point, so an incomplete library ends the search and leaves
    // the table on the built-in forms. Nothing has been written to g_table yet, so no pointer into
    // the unloaded library remains.
    if (gni == nullptr || fai == nullptr) {
        FreeLibrary(lib);
        return false;
    }
    // The library stays loaded for the life of the process.
    g_table.getaddrinfo_fn = reinterpret_cast<GetAddrInfoFn>(reinterpret_cast<void *>(gai));
    g_table.getnameinfo_fn = reinterpret_cast<GetNameInfoFn>(reinterpret_cast<void *>(gni));
    g_table.freeaddrinfo_fn = reinterpret_cast<FreeAddrInfoFn>(reinterpret_cast<void *>(fai));
    // Only the pointer is kept, so name must live as long as the process; the callers pass string
    // literals.
    g_table.source = name;
    return true;
}

// Returns TRUE even when no library was bound: that marks the initialisation as done, while FALSE
// would make a later call run the search again.
BOOL CALLBACK bind_lookup(PINIT_ONCE, PVOID, PVOID *) {
    bool had = false;
    if (!bind_from("ws2_32", &had) && !had) bind_from("wship6", &had);
    return TRUE;
}

// Threads that arrive during the first call wait until bind_lookup has finished, so each caller
// sees the final table.
const LookupTable &table() {
    InitOnceExecuteOnce(&g_once, bind_lookup, nullptr, nullptr);
    return g_table;
}

int dots(const char *s) {
    int n = 0;
    for (; *s; ++s)
        if (*s == '.') ++n;
    return n;
}

bool all_digits(const char *s) {
    // An empty string is not a number, although the loop alone would accept it.
    if (*s == '\0') return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// The port of a service, in network byte order; false when unknown.
bool service_port(const char *service, int socktype, u_short *port) {
    if (service == nullptr || service[0] == '\0') {
        *port = 0;
        return true;
    }
    if (all_digits(service)) {
        unsigned long v = strtoul(service, nullptr, 10);
        // This also catches numbers too long for strtoul, which returns ULONG_MAX on overflow.
        // "65535" passes, "65536" does not.
        if (v > 65535) return false;
        *port = htons(static_cast<u_short>(v));
        return true;
    }
    // SOCK_STREAM looks up tcp only and SOCK_DGRAM udp only; with socket type 0, tcp is tried
    // first and udp second. s_port is already in network byte order, so it is taken without htons.
    const struct servent *se = nullptr;
    if (socktype != SOCK_DGRAM) se = getservbyname(service, "tcp");
    if (se == nullptr && socktype != SOCK_STREAM) se = getservbyname(service, "udp");
    if (se == nullptr) return false;
    *port = static_cast<u_short>(se->s_port);
    return true;
}

// One list node with its address in the same allocation.
struct Node {
    // Must stay the first member: builtin_freeaddrinfo passes the addrinfo pointer to free, which
    // works only while it equals the start of the Node.
    struct addrinfo ai;
    struct sockaddr_in sin;
};

} // namespace

const char *lookup_source() noexcept { return table().source; }

// Only for lists made by builtin_getaddrinfo. The socket address goes with its node, the canonical
// name is a separate allocation, and the link is read before the node is freed.
void builtin_freeaddrinfo(struct addrinfo *list) noexcept {
    while (list != nullptr) {
        struct addrinfo *next = list->ai_next;
        free(list->ai_canonname);
        free(list);
        list = next;
    }
}

int builtin_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                        struct addrinfo **res) noexcept {
    if (res == nullptr) return EAI_FAIL;
    *res = nullptr;
    if (node == nullptr && service == nullptr) return EAI_NONAME;
    int family = hints ? hints->ai_family : AF_UNSPEC;
    int socktype = hints ? hints->ai_socktype : 0;
    int protocol = hints ? hints->ai_protocol : 0;
    int flags = hints ? hints->ai_flags : 0;
    if (family != AF_UNSPEC && family != AF_INET) return EAI_FAMILY;
    if (socktype != 0 && socktype != SOCK_STREAM && socktype != SOCK_DGRAM) return EAI_SOCKTYPE;
    u_short port = 0;
    if (!service_port(service, socktype, &port)) return EAI_SERVICE;

    // The addresses, in network byte order.
    struct in_addr addrs[35];
    int count = 0;
    const char *canon = node;
    const struct hostent *he = nullptr;
    if (node == nullptr) {
        addrs[count++].s_addr = htonl((flags & AI_PASSIVE) ? INADDR_ANY : INADDR_LOOPBACK);
    } else if (dots(node) == 3) {
        unsigned long a = inet_addr(node);
        // inet_addr returns INADDR_NONE for bad text and also for the valid broadcast address, so
        // that one is recognised by its spelling.
        if (a == INADDR_NONE && strcmp(node, "255.255.255.255") != 0) return EAI_NONAME;
        addrs[count++].s_addr = a;
    } else if (flags & AI_NUMERICHOST) {
        return EAI_NONAME;
    } else {
        // A name whose entry has no address is tried again under its
        // canonical name, a bounded number of times.
        char name[256];
        snprintf(name, sizeof name, "%s", node);
        for (int hop = 0; hop < 16; ++hop) {
            he = gethostbyname(name);
            if (he == nullptr) break;
            if (he->h_addrtype == AF_INET && he->h_length == 4 && he->h_addr_list != nullptr &&
                he->h_addr_list[0] != nullptr)
                break;
            // An entry that names itself would give the same answer on each further try.
            if (he->h_name == nullptr || strcmp(he->h_name, name) == 0) {
                he = nullptr;
                break;
            }
            // The name is copied because the next gethostbyname call may overwrite the entry that
            // h_name points into.
            snprintf(name, sizeof name, "%s", he->h_name);
            // Cleared so that an entry without an address is not used below when the tries run
            // out.
            he = nullptr;
        }
        if (he == nullptr) {
            int err = WSAGetLastError();
            return err == WSATRY_AGAIN ? EAI_AGAIN : EAI_NONAME;
        }
        for (int i = 0; he->h_addr_list[i] != nullptr && count < 35; ++i)
            memcpy(&addrs[count++], he->h_addr_list[i], 4);
        if (he->h_name != nullptr) canon = he->h_name;
    }

    struct addrinfo *head = nullptr;
    // tail points at the link to fill next, which keeps the nodes in the order of the addresses.
    // calloc leaves the last ai_next null, so a partly built list can be freed at any step.
    struct addrinfo **tail = &head;
    for (int i = 0; i < count; ++i) {
        auto *n = static_cast<Node *>(calloc(1, sizeof(Node)));
        if (n == nullptr) {
            builtin_freeaddrinfo(head);
            return EAI_MEMORY;
        }
        n->sin.sin_family = AF_INET;
        n->sin.sin_port = port;
        n->sin.sin_addr = addrs[i];
        n->ai.ai_family = AF_INET;
        n->ai.ai_socktype = socktype != 0 ? socktype : SOCK_STREAM;
        // A protocol in the hints wins; otherwise it follows the socket type just chosen, so hints
        // of 0 and 0 give SOCK_STREAM with IPPROTO_TCP.
        n->ai.ai_protocol = protocol != 0 ? protocol : (n->ai.ai_socktype == SOCK_DGRAM ? IPPROTO_UDP : IPPROTO_TCP);
        n->ai.ai_addrlen = sizeof n->sin;
        n->ai.ai_addr = reinterpret_cast<struct sockaddr *>(&n->sin);
        *tail = &n->ai;
        tail = &n->ai.ai_next;
        // Only the first node carries the canonical name. It is already linked into the list, so
        // freeing head on failure releases it too.
        if (i == 0 && (flags & AI_CANONNAME) && canon != nullptr) {
            n->ai.ai_canonname = _strdup(canon);
            if (n->ai.ai_canonname == nullptr) {
                builtin_freeaddrinfo(head);
                return EAI_MEMORY;
            }
        }
    }
    *res = head;
    return 0;
}

int builtin_getnameinfo(const struct sockaddr *sa, socklen_t salen, char *host, size_t hostlen, char *serv,
                        size_t servlen, int flags) noexcept {
    if (sa == nullptr || (host == nullptr && serv == nullptr)) return EAI_NONAME;
    if (sa->sa_family != AF_INET) return EAI_FAMILY;
    if (salen < static_cast<socklen_t>(sizeof(struct sockaddr_in))) return EAI_FAIL;
    const auto *sin = reinterpret_cast<const struct sockaddr_in *>(sa);
    // A null or zero-length buffer skips its half of the work.
    if (host != nullptr && hostlen > 0) {
        const char *text = nullptr;
        if (!(flags & NI_NUMERICHOST)) {
            const struct hostent *he =
                gethostbyaddr(reinterpret_cast<const char *>(&sin->sin_addr), sizeof sin->sin_addr, AF_INET);
            if (he != nullptr && he->h_name != nullptr) text = he->h_name;
        }
        // NI_NAMEREQD rules out the fall back to the numeric address below.
        if (text == nullptr && (flags & NI_NAMEREQD)) return EAI_NONAME;
        if (text == nullptr) text = inet_ntoa(sin->sin_addr);
        if (text == nullptr || strlen(text) >= hostlen) return EAI_FAIL;
        memcpy(host, text, strlen(text) + 1);
    }
    if (serv != nullptr && servlen > 0) {
        char number[8];
        const char *text = nullptr;
        if (!(flags & NI_NUMERICSERV)) {
            const struct servent *se = getservbyport(sin->sin_port, (flags & NI_DGRAM) ? "udp" : "tcp");
            if (se != nullptr) text = se->s_name;
        }
        if (text == nullptr) {
            snprintf(number, sizeof number, "%u", static_cast<unsigned>(ntohs(sin->sin_port)));
            text = number;
        }
        // On this failure the host buffer may already have been filled.
        if (strlen(text) >= servlen) return EAI_FAIL;
        memcpy(serv, text, strlen(text) + 1);
    }
    return 0;
}

int get_addr_info(const char *node, const char *service, const struct addrinfo *hints,
                  struct addrinfo **res) noexcept {
    const LookupTable &t = table();
    if (t.getaddrinfo_fn != nullptr) return t.getaddrinfo_fn(node, service, hints, res);
    return builtin_getaddrinfo(node, service, hints, res);
}

int get_name_info(const struct sockaddr *sa, socklen_t salen, char *host, size_t hostlen, char *serv,
                  size_t servlen, int flags) noexcept {
    const LookupTable &t = table();
    if (t.getnameinfo_fn != nullptr) {
        // size_t is wider than DWORD on 64-bit Windows. A plain cast would turn a length of
        // 0x100000000 into 0, so larger values are capped.
        DWORD hl = hostlen > ULONG_MAX ? ULONG_MAX : static_cast<DWORD>(hostlen);
        DWORD sl = servlen > ULONG_MAX ? ULONG_MAX : static_cast<DWORD>(servlen);
        return t.getnameinfo_fn(sa, salen, host, hl, serv, sl, flags);
    }
    return builtin_getnameinfo(sa, salen, host, hostlen, serv, servlen, flags);
}

void free_addr_info(struct addrinfo *list) noexcept {
    // Returns before table(), so freeing nothing does not load a library.
    if (list == nullptr) return;
    const LookupTable &t = table();
    // The table does not change after its first use, so a list from get_addr_info goes back to the
    // implementation that allocated it.
    if (t.freeaddrinfo_fn != nullptr)
        t.freeaddrinfo_fn(list);
    else
        builtin_freeaddrinfo(list);
}

} // namespace ldap_net
