// test_addr.cpp - the address helpers: address lists, names of addresses
// and peers, single-block host entry copies, the port probe. Lookups stay
// on names and addresses the hosts file answers (localhost, 127.0.0.1).
#include <gtest/gtest.h>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <netdb.h>
#endif
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "common/alloc.h"
#include "session/session.h"
#include "transport/transport.h"
#include "net/net.h"
#include "transport_test_util.h"

using transport_test::Peer;

namespace {

// The lookups are the socket layer's: started once for the binary, as a
// session starts it (Winsock refuses lookups before WSAStartup).
[[maybe_unused]] const bool g_net_started = ldap_net::startup() == 0;

} // namespace

namespace {

// Lets a test own its handle: the unbind runs on every way out, including the early return of a
// failed ASSERT. unique_ptr does not call the deleter for a null pointer, so a failed ldap_init
// needs no special case.
struct HandleCloser {
    void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using Handle = std::unique_ptr<LDAP, HandleCloser>;

// The port's byte order depends on the host argument: network order beside a host, host order when
// the host is null. On a little-endian machine htons turns 10389 (0x2895) into 38184 (0x9528), so
// mixing up the two forms gives a valid but wrong port.
TEST(ZepGetaddrinfo, HostPortIsNetworkOrderWildcardPortIsNot) {
    addrinfo *list = nullptr;
    ASSERT_EQ(zep_getaddrinfo("127.0.0.1", htons(10389), &list), LDAP_SUCCESS);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->ai_family, AF_INET);
    auto *a = reinterpret_cast<sockaddr_in *>(list->ai_addr);
    EXPECT_EQ(ntohs(a->sin_port), 10389);
    EXPECT_EQ(ntohl(a->sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(list->ai_socktype, SOCK_STREAM);
    freeaddrinfo(list);

    ASSERT_EQ(zep_getaddrinfo(nullptr, 10389, &list), LDAP_SUCCESS);
    int seen = 0;
    // Which families the wildcard list holds depends on the system, so each entry is checked by
    // its own family. The count makes an empty list fail instead of passing with nothing checked.
    for (addrinfo *ai = list; ai; ai = ai->ai_next, ++seen) {
        if (ai->ai_family == AF_INET) {
            auto *in = reinterpret_cast<sockaddr_in *>(ai->ai_addr);
            EXPECT_EQ(in->sin_addr.s_addr, htonl(INADDR_ANY));
            EXPECT_EQ(ntohs(in->sin_port), 10389);
        } else if (ai->ai_family == AF_INET6) {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(ai->ai_addr);
            EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr));
            EXPECT_EQ(ntohs(in6->sin6_port), 10389);
        }
    }
    EXPECT_GT(seen, 0);
    freeaddrinfo(list);
}

TEST(ZepGetaddrinfo, Refusals) {
    // A non-null marker that must not be dereferenced: finding null after the refused lookup shows
    // that the call itself cleared the result.
    addrinfo *list = reinterpret_cast<addrinfo *>(1);
    EXPECT_EQ(zep_getaddrinfo("127.0.0.1", 0, nullptr), LDAP_PARAM_ERROR);
    // Longer than the lookup buffer: refused before any lookup.
    std::string huge(kHostEntryMax, 'a');
    EXPECT_EQ(zep_getaddrinfo(huge.c_str(), htons(389), &list), LDAP_SERVER_DOWN);
    EXPECT_EQ(list, nullptr);
    // The failure hook is armed for this one call and disarmed with 0 right after it, so that it
    // cannot reach allocations made later in the binary.
    ldap_int_alloc_fail_after(1);
    EXPECT_EQ(zep_getaddrinfo("127.0.0.1", htons(389), &list), LDAP_NO_MEMORY);
    ldap_int_alloc_fail_after(0);
    EXPECT_EQ(list, nullptr);
}

// Takes the port in host order and converts it here. The empty braces zero the rest of the
// structure, padding included.
sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

TEST(ZepGetnameinfo, NamesAndArguments) {
    sockaddr_in a = loopback(389);
    auto *sa = reinterpret_cast<sockaddr *>(&a);
    char *host = nullptr, *serv = nullptr;
    // Both strings come back as separate heap blocks that the caller frees. Either output may be
    // left out by passing null, but not both, as the argument checks further down show.
    ASSERT_EQ(zep_getnameinfo(sa, sizeof a, &host, &serv), LDAP_SUCCESS);
    EXPECT_STREQ(host, "localhost");
    ASSERT_NE(serv, nullptr);
    // The service name comes from the system's services database; without an entry for the port
    // the lookup gives the number as text, so both spellings pass.
    EXPECT_TRUE(strcmp(serv, "ldap") == 0 || strcmp(serv, "389") == 0) << serv;
    free(host);
    free(serv);
    ASSERT_EQ(zep_getnameinfo(sa, sizeof a, nullptr, &serv), LDAP_SUCCESS);
    free(serv);

    EXPECT_EQ(zep_getnameinfo(nullptr, sizeof a, &host, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(zep_getnameinfo(sa, 0, &host, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(zep_getnameinfo(sa, sizeof a, nullptr, nullptr), LDAP_PARAM_ERROR);
    // An address length the family does not have: the lookup fails.
    EXPECT_EQ(zep_getnameinfo(sa, 3, &host, nullptr), 1);
    // The pointer still held its freed address after the first lookup. Null here means a failed
    // call cleared it, so a caller that frees it after an error does no harm.
    EXPECT_EQ(host, nullptr);
    // With both names asked for, a failure at either hook count must fail the whole call; getting
    // only one of the two names is not a success.
    for (long n : {1L, 2L}) {
        ldap_int_alloc_fail_after(n);
        EXPECT_EQ(zep_getnameinfo(sa, sizeof a, &host, &serv), LDAP_NO_MEMORY);
        ldap_int_alloc_fail_after(0);
    }
}

// Every pointer of the copy points into its one block, suitably aligned,
// and the copy says what the original says.
void expect_self_contained_copy(const hostent *orig, const hostent *copy, int size) {
    // The block starts at the hostent itself, so its address and the size bound everything the
    // copy may point to. ASSERT leaves only this helper, so the calling test goes on after a
    // failure here.
    const char *lo = reinterpret_cast<const char *>(copy);
    const char *hi = lo + size;
    // The end is exclusive: an item may finish exactly at the end of the block, so a tightly sized
    // block passes.
    auto inside = [&](const void *p, size_t n) {
        const char *c = static_cast<const char *>(p);
        return c >= lo && c + n <= hi;
    };
    if (orig->h_name) {
        ASSERT_TRUE(inside(copy->h_name, strlen(orig->h_name) + 1));
        EXPECT_STREQ(copy->h_name, orig->h_name);
    } else {
        EXPECT_EQ(copy->h_name, nullptr);
    }
    // The alias array must exist even when the original has none: it then holds just the
    // terminating null, and callers can walk it without a check.
    ASSERT_TRUE(inside(copy->h_aliases, sizeof(char *)));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(copy->h_aliases) % alignof(char *), 0u);
    size_t i = 0;
    for (; orig->h_aliases && orig->h_aliases[i]; ++i) {
        // The slot's own place is checked before the pointer in it is read, so a bad array fails
        // the test instead of reading outside the block.
        ASSERT_TRUE(inside(copy->h_aliases + i, sizeof(char *)));
        ASSERT_TRUE(inside(copy->h_aliases[i], strlen(orig->h_aliases[i]) + 1));
        EXPECT_STREQ(copy->h_aliases[i], orig->h_aliases[i]);
    }
    EXPECT_EQ(copy->h_aliases[i], nullptr);
    EXPECT_EQ(copy->h_addrtype, orig->h_addrtype);
    EXPECT_EQ(copy->h_length, orig->h_length);
    ASSERT_TRUE(inside(copy->h_addr_list, sizeof(char *)));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(copy->h_addr_list) % alignof(char *), 0u);
    for (i = 0; orig->h_addr_list[i]; ++i) {
        ASSERT_TRUE(inside(copy->h_addr_list + i, sizeof(char *)));
        ASSERT_TRUE(inside(copy->h_addr_list[i], static_cast<size_t>(orig->h_length)));
        // Addresses start on multiples of 4 whatever their length. With 5-octet addresses the
        // second can start no earlier than 8 octets after the first, so the size computation has
        // to count the padding.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(copy->h_addr_list[i]) % 4, 0u);
        EXPECT_EQ(memcmp(copy->h_addr_list[i], orig->h_addr_list[i], static_cast<size_t>(orig->h_length)), 0);
    }
    EXPECT_EQ(copy->h_addr_list[i], nullptr);
}

TEST(HostentCopy, SyntheticEntries) {
    // Five octets is no real address length; it forces padding between the addresses, which
    // lengths of 4 or 16 would never need. The empty alias below still takes one octet for its
    // terminator.
    char a1[] = {1, 2, 3, 4, 5}, a2[] = {6, 7, 8, 9, 10}, a3[] = {11, 12, 13, 14, 15};
    char *addrs3[] = {a1, a2, a3, nullptr};
    char *no_addrs[] = {nullptr};
    char n1[] = "alpha", n2[] = "", n3[] = "a-much-longer-alias.example.test";
    char *aliases3[] = {n1, n2, n3, nullptr};
    char *no_aliases[] = {nullptr};
    char name[] = "host.example";
    hostent cases[] = {
        {name, aliases3, AF_INET, 5, addrs3},      // odd address length
        {nullptr, no_aliases, AF_INET, 4, addrs3}, // no name
        {name, nullptr, AF_INET6, 0, no_addrs},    // no alias array, no addresses
        {name, aliases3, AF_INET, 1, addrs3},
    };
    for (const auto &he : cases) {
        int size = calcHostentSize(&he);
        ASSERT_GT(size, static_cast<int>(sizeof(hostent)));
        // Exactly the computed size: a write past it trips the sanitizer.
        auto *block = static_cast<hostent *>(malloc(static_cast<size_t>(size)));
        ASSERT_NE(block, nullptr);
        copyHostent(&he, block, static_cast<size_t>(size));
        hostent norm = he;
        if (!norm.h_aliases) norm.h_aliases = no_aliases;
        expect_self_contained_copy(&norm, block, size);
        free(block);
    }
    // Zero is the refusal value for a negative address length and for a null entry. It cannot be
    // mistaken for a size, since a real one is larger than the hostent structure.
    hostent bad{name, no_aliases, AF_INET, -1, no_addrs};
    EXPECT_EQ(calcHostentSize(&bad), 0);
    EXPECT_EQ(calcHostentSize(nullptr), 0);
}

TEST(HostentCopy, ByNameAndByAddress) {
    hostent *he = nullptr;
    int size = -1;
    ASSERT_EQ(zep_gethostbyname("localhost", &he, &size), LDAP_SUCCESS);
    ASSERT_NE(he, nullptr);
    EXPECT_EQ(he->h_addrtype, AF_INET);
    ASSERT_EQ(he->h_length, 4);
    ASSERT_NE(he->h_addr_list[0], nullptr);
    in_addr lo{};
    lo.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(memcmp(he->h_addr_list[0], &lo, 4), 0);
    // The entry is compared with itself, so the content checks pass trivially; what counts here is
    // that its pointers stay within the reported size, are aligned and end in null.
    expect_self_contained_copy(he, he, size);
    free(he);   // one block

    ASSERT_EQ(zep_gethostbyaddr(reinterpret_cast<const char *>(&lo), 4, AF_INET, &he, &size), LDAP_SUCCESS);
    EXPECT_STREQ(he->h_name, "localhost");
    expect_self_contained_copy(he, he, size);
    free(he);

    EXPECT_EQ(zep_gethostbyname("localhost", nullptr, &size), LDAP_PARAM_ERROR);
    EXPECT_EQ(zep_gethostbyname("localhost", &he, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(zep_gethostbyname(nullptr, &he, &size), LDAP_PARAM_ERROR);
    EXPECT_EQ(zep_gethostbyaddr(nullptr, 4, AF_INET, &he, &size), LDAP_PARAM_ERROR);
    EXPECT_EQ(zep_gethostbyaddr(reinterpret_cast<const char *>(&lo), 4, AF_INET, nullptr, &size),
              LDAP_PARAM_ERROR);

    // The marker is set again in each round, so a null result shows that this very call cleared
    // it, whichever allocation failed.
    for (long n : {1L, 2L}) {
        he = reinterpret_cast<hostent *>(1);
        ldap_int_alloc_fail_after(n);
        EXPECT_EQ(zep_gethostbyname("localhost", &he, &size), LDAP_NO_MEMORY) << n;
        ldap_int_alloc_fail_after(0);
        EXPECT_EQ(he, nullptr);
        EXPECT_EQ(size, 0);
    }
}

TEST(PeerName, HostConnectedToAndCanonicalName) {
    Peer listener(AF_INET, 16);
    ASSERT_NE(listener.port(), 0);
    // Declared after the listener, so it is destroyed first: the handle unbinds while the peer
    // still exists. No connection is opened yet, as the null peer name below confirms.
    Handle ld(ldap_init("127.0.0.1", listener.port()));
    ASSERT_TRUE(ld);
    LDAPConn *lc = ld->ld_defconn;
    EXPECT_EQ(host_connected_to(&lc->lc_sockbuf), nullptr);   // not connected
    EXPECT_EQ(host_connected_to(nullptr), nullptr);

    // Opens the connection on first use, then answers from the cache, a
    // fresh copy each time.
    char *first = nullptr, *second = nullptr;
    ASSERT_EQ(get_remote_canonical_hostname(ld.get(), &first), LDAP_SUCCESS);
    EXPECT_EQ(lc->lc_connected, 1);
    EXPECT_STREQ(first, "localhost");
    ASSERT_NE(lc->lc_peer_name, nullptr);
    ASSERT_EQ(get_remote_canonical_hostname(ld.get(), &second), LDAP_SUCCESS);
    EXPECT_STREQ(second, "localhost");
    // Each caller owns its copy. Were the cached pointer handed out, the frees below would leave
    // the connection with a dangling name.
    EXPECT_NE(first, second);
    EXPECT_NE(first, lc->lc_peer_name);
    EXPECT_EQ(ldap_get_errno(ld.get()), LDAP_SUCCESS);
    free(first);
    free(second);

    char *direct = host_connected_to(&lc->lc_sockbuf);
    EXPECT_STREQ(direct, "localhost");
    free(direct);

    EXPECT_EQ(get_remote_canonical_hostname(ld.get(), nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(get_remote_canonical_hostname(nullptr, &first), LDAP_PARAM_ERROR);

    // The name is already cached, yet the call still needs memory for the caller's copy; when that
    // fails, the output is cleared.
    ldap_int_alloc_fail_after(1);
    first = reinterpret_cast<char *>(1);
    EXPECT_EQ(get_remote_canonical_hostname(ld.get(), &first), LDAP_NO_MEMORY);
    ldap_int_alloc_fail_after(0);
    EXPECT_EQ(first, nullptr);
}

TEST(PeerName, UnreachableServerGivesOpenResultAndConnectError) {
    Peer refuser(AF_INET, -1);
    ASSERT_NE(refuser.port(), 0);
    Handle ld(ldap_init("127.0.0.1", refuser.port()));
    ASSERT_TRUE(ld);
    char *name = reinterpret_cast<char *>(1);
    // Two codes describe one failure: the call returns the result of opening the connection, while
    // the handle's error records the connect error. Callers may look at either, so both are
    // pinned.
    EXPECT_EQ(get_remote_canonical_hostname(ld.get(), &name), LDAP_SERVER_DOWN);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(ldap_get_errno(ld.get()), LDAP_CONNECT_ERROR);
}

TEST(PortProbe, HeldAndFreePorts) {
    // Held on the IPv4 loopback: the IPv4 wildcard cannot have it.
    Peer held(AF_INET, 4);
    ASSERT_NE(held.port(), 0);
    EXPECT_EQ(can_bind_to_port(held.port()), 0);

    // A port the system just handed out and took back is free.
    int port;
    {
        // The inner scope destroys the peer before the port is probed; while it lived, the port
        // would still be held. Another process could in principle take the port in between.
        Peer probe(AF_INET, -1);
        port = probe.port();
    }
    // Zero would make the next check meaningless, since binding to port 0 asks the system for any
    // free port.
    ASSERT_NE(port, 0);
    EXPECT_EQ(can_bind_to_port(port), 1);
    // Cut to 16 bits, -5 would become 65531, an ordinary port number, so the range has to be
    // checked before the conversion.
    EXPECT_EQ(can_bind_to_port(-5), 0);
}

} // namespace
