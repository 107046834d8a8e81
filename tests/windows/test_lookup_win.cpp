// Address lookup on Windows: the three functions bound from ws2_32.dll, and
// the built-in IPv4 forms that stand in when no system library has them.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "net/net.h"

namespace {

// Checks forward and reverse address lookup two ways: through the entry points bound to a system
// library, and through the built-in IPv4 versions, called directly so that they run even where the
// system has its own. Each test begins with a Started, whose constructor and destructor put
// startup and cleanup around the lookups, even when an ASSERT leaves the test early. Results come
// back as addrinfo lists, which dotted and port_of unpack. A list must be freed by the function
// paired with the one that made it.
struct Started {
    Started() { ldap_net::startup(); }
    ~Started() { ldap_net::cleanup(); }
};

// Reads the address as IPv4 without looking at ai_family, so it fits only AF_INET results.
// inet_ntoa returns a buffer that Winsock reuses on later calls in the same thread; the
// std::string copies the text out first.
std::string dotted(const struct addrinfo *ai) {
    const auto *sin = reinterpret_cast<const struct sockaddr_in *>(ai->ai_addr);
    return inet_ntoa(sin->sin_addr);
}

// The port is stored in network byte order: 389 is the bytes 01 85 until ntohs turns it back.
int port_of(const struct addrinfo *ai) {
    return ntohs(reinterpret_cast<const struct sockaddr_in *>(ai->ai_addr)->sin_port);
}

TEST(LookupWin, BoundFromTheSystemSocketLibrary) {
    Started s;
    EXPECT_STREQ(ldap_net::lookup_source(), "ws2_32");
    struct addrinfo hints {};
    // Keeps the result to the one family that dotted and port_of can read.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    ASSERT_EQ(ldap_net::get_addr_info("127.0.0.1", "389", &hints, &res), 0);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(dotted(res), "127.0.0.1");
    EXPECT_EQ(port_of(res), 389);
    char host[64], serv[16];
    // Feeds the forward result back through the reverse call. The numeric flags ask for digits, so
    // port 389 must not come back as a service name.
    ASSERT_EQ(ldap_net::get_name_info(res->ai_addr, static_cast<socklen_t>(res->ai_addrlen), host, sizeof host,
                                      serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV),
              0);
    EXPECT_STREQ(host, "127.0.0.1");
    EXPECT_STREQ(serv, "389");
    ldap_net::free_addr_info(res);
}

// One row of the forward table: the arguments to pass and the code to expect. Failing rows leave
// address and port null and 0, since these are compared only on success.
struct ForwardCase {
    const char *node;
    const char *service;
    int family;
    int flags;
    int rc;
    const char *address;  // first address when rc is 0
    int port;
};

TEST(LookupWin, BuiltInForwardLookup) {
    Started s;
    // With no node, AI_PASSIVE selects the wildcard address a listener binds to, and its absence
    // the loopback address. Port 65536 is one past what 16 bits hold.
    const ForwardCase cases[] = {
        {"127.0.0.1", "389", AF_UNSPEC, 0, 0, "127.0.0.1", 389},
        {"10.1.2.3", "636", AF_INET, AI_NUMERICHOST, 0, "10.1.2.3", 636},
        {nullptr, "1389", AF_UNSPEC, AI_PASSIVE, 0, "0.0.0.0", 1389},
        {nullptr, "1389", AF_UNSPEC, 0, 0, "127.0.0.1", 1389},
        {"localhost", "389", AF_UNSPEC, 0, 0, "127.0.0.1", 389},
        {"127.0.0.1", nullptr, AF_UNSPEC, 0, 0, "127.0.0.1", 0},
        // Three dots make a dotted address, and it must be one.
        {"300.1.1.1", "389", AF_UNSPEC, 0, EAI_NONAME, nullptr, 0},
        {"localhost", "389", AF_UNSPEC, AI_NUMERICHOST, EAI_NONAME, nullptr, 0},
        {"127.0.0.1", "389", AF_INET6, 0, EAI_FAMILY, nullptr, 0},
        {"127.0.0.1", "65536", AF_UNSPEC, 0, EAI_SERVICE, nullptr, 0},
        {"127.0.0.1", "no-such-service-here", AF_UNSPEC, 0, EAI_SERVICE, nullptr, 0},
        {nullptr, nullptr, AF_UNSPEC, 0, EAI_NONAME, nullptr, 0},
    };
    for (const ForwardCase &c : cases) {
        // A std::string cannot be built from a null pointer, and some rows pass one.
        SCOPED_TRACE(std::string(c.node ? c.node : "(null)") + " " + (c.service ? c.service : "(null)"));
        struct addrinfo hints {};
        hints.ai_family = c.family;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = c.flags;
        // Starts as a non-null pointer that is no result, so the null check on failing rows passes
        // only if the call itself cleared it.
        struct addrinfo *res = reinterpret_cast<struct addrinfo *>(&hints);  // must be reset
        int rc = ldap_net::builtin_getaddrinfo(c.node, c.service, &hints, &res);
        ASSERT_EQ(rc, c.rc);
        if (rc != 0) {
            EXPECT_EQ(res, nullptr);
            continue;
        }
        ASSERT_NE(res, nullptr);
        EXPECT_EQ(res->ai_family, AF_INET);
        EXPECT_EQ(res->ai_socktype, SOCK_STREAM);
        EXPECT_EQ(res->ai_protocol, IPPROTO_TCP);
        EXPECT_EQ(res->ai_addrlen, sizeof(struct sockaddr_in));
        // One side is a std::string, so this compares text and not pointers.
        EXPECT_EQ(dotted(res), c.address);
        EXPECT_EQ(port_of(res), c.port);
        ldap_net::builtin_freeaddrinfo(res);
    }
}

TEST(LookupWin, BuiltInAgreesWithTheSystemOnAnAddress) {
    Started s;
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *mine = nullptr, *theirs = nullptr;
    ASSERT_EQ(ldap_net::builtin_getaddrinfo("192.168.10.20", "3268", &hints, &mine), 0);
    ASSERT_EQ(ldap_net::get_addr_info("192.168.10.20", "3268", &hints, &theirs), 0);
    // The lengths must match first, because memcmp reads that many bytes from both. The byte
    // comparison takes in family, port, address and the padding of sockaddr_in.
    ASSERT_EQ(mine->ai_addrlen, theirs->ai_addrlen);
    EXPECT_EQ(memcmp(mine->ai_addr, theirs->ai_addr, mine->ai_addrlen), 0);
    ldap_net::builtin_freeaddrinfo(mine);
    ldap_net::free_addr_info(theirs);
}

TEST(LookupWin, BuiltInCanonicalName) {
    Started s;
    struct addrinfo hints {};
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo *res = nullptr;
    ASSERT_EQ(ldap_net::builtin_getaddrinfo("localhost", nullptr, &hints, &res), 0);
    ASSERT_NE(res->ai_canonname, nullptr);
    EXPECT_GT(strlen(res->ai_canonname), 0u);
    ldap_net::builtin_freeaddrinfo(res);
}

TEST(LookupWin, BuiltInReverseLookup) {
    Started s;
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(636);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto *sa = reinterpret_cast<const struct sockaddr *>(&sin);
    char host[64], serv[16];
    ASSERT_EQ(ldap_net::builtin_getnameinfo(sa, sizeof sin, host, sizeof host, serv, sizeof serv,
                                            NI_NUMERICHOST | NI_NUMERICSERV),
              0);
    EXPECT_STREQ(host, "127.0.0.1");
    EXPECT_STREQ(serv, "636");
    // The loopback address has a name (the hosts file's).
    ASSERT_EQ(ldap_net::builtin_getnameinfo(sa, sizeof sin, host, sizeof host, nullptr, 0, NI_NAMEREQD), 0);
    EXPECT_GT(strlen(host), 0u);
    // Too small a buffer, another family, no buffer at all.
    char tiny[4];
    EXPECT_EQ(ldap_net::builtin_getnameinfo(sa, sizeof sin, tiny, sizeof tiny, nullptr, 0, NI_NUMERICHOST),
              EAI_FAIL);
    struct sockaddr_in6 six {};
    six.sin6_family = AF_INET6;
    // This structure is larger than sockaddr_in, so a short length cannot be what gets it refused.
    EXPECT_EQ(ldap_net::builtin_getnameinfo(reinterpret_cast<const struct sockaddr *>(&six), sizeof six, host,
                                            sizeof host, nullptr, 0, NI_NUMERICHOST),
              EAI_FAMILY);
    EXPECT_EQ(ldap_net::builtin_getnameinfo(sa, sizeof sin, nullptr, 0, nullptr, 0, 0), EAI_NONAME);
    // One byte short of a whole sockaddr_in: the family is right, yet the length must still be
    // checked.
    EXPECT_EQ(ldap_net::builtin_getnameinfo(sa, sizeof sin - 1, host, sizeof host, nullptr, 0, NI_NUMERICHOST),
              EAI_FAIL);
}

} // namespace
