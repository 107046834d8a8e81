// The socket layer: wake-ups, blocking modes, error classes, random octets.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <chrono>
#include <thread>

#include "net/net.h"

namespace {

// A connected TCP pair over loopback, made with the layer's own calls.
struct Pair {
    int a = ldap_net::kInvalidSocket, b = ldap_net::kInvalidSocket;
    // A user of the socket layer like a session: started first (Winsock
    // must be, before any socket is made), cleaned up last.
    Pair() {
        started = ldap_net::startup() == 0;
        EXPECT_TRUE(started);
        int l = ldap_net::open_socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        EXPECT_EQ(bind(l, reinterpret_cast<sockaddr *>(&sa), len), 0);
        EXPECT_EQ(listen(l, 1), 0);
        EXPECT_EQ(getsockname(l, reinterpret_cast<sockaddr *>(&sa), &len), 0);
        a = ldap_net::open_socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(connect(a, reinterpret_cast<sockaddr *>(&sa), len), 0);
        b = static_cast<int>(accept(l, nullptr, nullptr));
        ldap_net::close_socket(l);
    }
    ~Pair() {
        ldap_net::close_socket(a);
        ldap_net::close_socket(b);
        if (started) ldap_net::cleanup();
    }
    bool started = false;
};

bool readable(int fd, long long us) {
    struct pollfd p = {};
    p.fd = fd;   // a SOCKET (unsigned) on Windows
    p.events = POLLIN;
    return ldap_net::poll_us(&p, 1, us) == 1 && (p.revents & POLLIN);
}

TEST(Net, WakeIsReadableUntilDrained) {
    ASSERT_EQ(ldap_net::startup(), 0);
    ldap_net::Wake w;
    ASSERT_EQ(ldap_net::wake_open(&w), 0);
    EXPECT_FALSE(readable(w.fd, 0));
    ldap_net::wake_signal(w);
    // Two signals before one drain: the single drain below must clear both, or the next check
    // would still find the descriptor readable.
    ldap_net::wake_signal(w);
    EXPECT_TRUE(readable(w.fd, 0));
    ldap_net::wake_drain(w);
    EXPECT_FALSE(readable(w.fd, 0));
    // From another thread, into a poll without limit.
    std::thread t([&] {
        // The pause lets the main thread enter its poll first. Should the signal win the race, the
        // wake stays readable until drained and the check still holds.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ldap_net::wake_signal(w);
    });
    EXPECT_TRUE(readable(w.fd, -1));
    // Joined before wake_close, so the thread cannot signal through a closed descriptor.
    t.join();
    ldap_net::wake_close(&w);
    EXPECT_EQ(w.fd, ldap_net::kInvalidSocket);
    ldap_net::wake_close(&w);  // twice is harmless
    ldap_net::cleanup();
}

TEST(Net, NonBlockingReadsWouldBlockAndPeerCloseIsAnErrorNotASignal) {
    Pair p;
    ASSERT_NE(p.a, ldap_net::kInvalidSocket);
    ASSERT_NE(p.b, ldap_net::kInvalidSocket);
    ASSERT_EQ(ldap_net::set_nonblocking(p.a, true), 0);
    char buf[8];
    EXPECT_EQ(ldap_net::recv_some(p.a, buf, sizeof buf), -1);
    EXPECT_TRUE(ldap_net::would_block(ldap_net::last_error()));
    EXPECT_EQ(ldap_net::send_some(p.b, "ab", 2), 2);
    EXPECT_TRUE(readable(p.a, 1000000));
    EXPECT_EQ(ldap_net::recv_some(p.a, buf, sizeof buf), 2);
    EXPECT_EQ(memcmp(buf, "ab", 2), 0);
    // The peer goes; sending into the reset connection fails with a lost
    // connection instead of stopping the process.
    ldap_net::close_socket(p.b);
    // Marks the socket as gone, so that ~Pair does not close a number the system may have handed
    // out again.
    p.b = ldap_net::kInvalidSocket;
    long n = 0;
    // The first sends can succeed, because the reset comes back only after data has reached the
    // closed peer. Fifty rounds of 5 ms give it about 250 ms.
    for (int i = 0; i < 50 && n >= 0; i++) {
        n = ldap_net::send_some(p.a, "xxxxxxxx", 8);
        if (n >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(n, -1);
    EXPECT_TRUE(ldap_net::connection_lost(ldap_net::last_error())) << ldap_net::last_error();
    ASSERT_EQ(ldap_net::set_nonblocking(p.a, false), 0);
    EXPECT_EQ(ldap_net::set_nonblocking(ldap_net::kInvalidSocket, true) != 0, true);
}

TEST(Net, PollWaitsNoLongerThanAsked) {
    Pair p;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(readable(p.a, 300));
    EXPECT_FALSE(readable(p.a, 30000));
    // The two waits ask for 30.3 ms together, just above the lower bound. Microseconds taken for
    // milliseconds would give 300 ms plus 30 s and break the upper one.
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(30));
    EXPECT_LT(took, std::chrono::milliseconds(1000));
}

TEST(Net, RandomBytesFillWhatIsAsked) {
    unsigned char a[64], b[64];
    memset(a, 0, sizeof a);
    memset(b, 0, sizeof b);
    ASSERT_EQ(ldap_net::random_bytes(a, sizeof a), 0);
    ASSERT_EQ(ldap_net::random_bytes(b, sizeof b), 0);
    // Two independent draws of 64 octets agree with a chance of 1 in 2^512, so equality means the
    // buffers were not filled.
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    static const unsigned char zero[64] = {};
    EXPECT_NE(memcmp(a, zero, sizeof a), 0);
    EXPECT_EQ(ldap_net::random_bytes(nullptr, 0), 0);
}

TEST(Net, ErrorClasses) {
#ifdef _WIN32
    const int again = WSAEWOULDBLOCK, progress = WSAEINPROGRESS, intr = WSAEINTR, reset = WSAECONNRESET,
              timedout = WSAETIMEDOUT;
    EXPECT_EQ(again, 10035);
#else
    const int again = EAGAIN, progress = EINPROGRESS, intr = EINTR, reset = ECONNRESET, timedout = ETIMEDOUT;
#endif
    EXPECT_TRUE(ldap_net::would_block(again));
    EXPECT_TRUE(ldap_net::in_progress(progress));
    EXPECT_TRUE(ldap_net::interrupted(intr));
    EXPECT_TRUE(ldap_net::connection_lost(reset));
    EXPECT_FALSE(ldap_net::would_block(reset));
    EXPECT_FALSE(ldap_net::connection_lost(again));
    // Uses a code that the class checks above did not touch, to show that the value set is the
    // value read back.
    ldap_net::set_last_error(timedout);
    EXPECT_EQ(ldap_net::last_error(), timedout);
}

}  // namespace
