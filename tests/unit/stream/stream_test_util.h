// stream_test_util.h - connected socket pairs for the stream tests (a Unix
// socketpair or a loopback TCP connection), hex helpers, and a stand-in
// for the security kit's secure read and write.
#ifndef VELORN_TESTS_STREAM_TEST_UTIL_H
#define VELORN_TESTS_STREAM_TEST_UTIL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core.h"
#include "liblber/fber_io.h"
#include "support/hex_text.h"
#include "support/sockets.h"

namespace streamtest {

enum class Link { UnixPair, LoopbackTcp };

inline const char *link_name(Link l) { return l == Link::UnixPair ? "UnixPair" : "LoopbackTcp"; }

// fd[0] is the library's end (non-blocking), fd[1] the test's peer.
struct Conn {
    int fd[2] = {-1, -1};
    ldap_sockbuf sb{};

    bool open(Link link) {
        if (link == Link::UnixPair) {
            if (!velorn_test::stream_pair(fd)) return false;
        } else {
            if (!velorn_test::tcp_pair(fd)) return false;
            // Single octets must leave at once, not wait for an ACK.
            velorn_test::no_delay(fd[0]);
            velorn_test::no_delay(fd[1]);
        }
        ldap_net::set_nonblocking(fd[0], true);
        sb = {};
        sb.sb_sd = fd[0];
        return true;
    }
    void close_peer() {
        ldap_net::close_socket(fd[1]);
        fd[1] = -1;
    }
    ~Conn() {
        // The socket part's read-ahead buffer goes with the connection.
        ber_sockbuf_free_readahead(&sb);
        for (int &f : fd) ldap_net::close_socket(f);
    }

    // Sends all of raw from the peer (blocking).
    bool peer_send(const std::string &raw) {
        size_t off = 0;
        while (off < raw.size()) {
            long w = ldap_net::send_some(fd[1], raw.data() + off, raw.size() - off);
            if (w < 0 && ldap_net::interrupted(ldap_net::last_error())) continue;
            if (w <= 0) return false;
            off += static_cast<size_t>(w);
        }
        return true;
    }
    // Waits until the library's end is readable, as the message layer does
    // between reads.
    int wait_readable(long usec = 2000000) {
        struct timeval tv = {usec / 1000000, usec % 1000000};
        return fber_select(&sb, &tv);
    }
    // Whatever the peer has received so far (non-blocking).
    std::string peer_drain() {
        std::string out;
        char buf[65536];
        for (;;) {
            if (velorn_test::wait_for(fd[1], POLLIN, 0) != 1) break;
            long n = ldap_net::recv_some(fd[1], buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
};

// Receives at the peer until `want` octets are in or nothing more comes
// for a second (what the library sent may still be on its way).
inline void peer_receive(Conn &c, std::string *got, size_t want) {
    while (got->size() < want) {
        if (velorn_test::wait_for(c.fd[1], POLLIN, 1000) <= 0) break;
        std::string more = c.peer_drain();
        if (more.empty()) break;
        *got += more;
    }
}

using velorn_test::unhex;

// A receiving element: one abandoned half way through its contents gets
// its buffer start back before it is released, as the message layer does.
struct RxDeleter {
    void operator()(BerElement *b) const {
        if (b->ber_ptr && b->ber_buf > b->ber_ptr) b->ber_buf = b->ber_ptr;
        fber_free(b);
    }
};
using FberPtr = std::unique_ptr<BerElement, RxDeleter>;

struct TxDeleter {
    void operator()(BerElement *b) const { fber_free(b); }
};
using TxPtr = std::unique_ptr<BerElement, TxDeleter>;

// A receiving element as the session makes them: no inline buffer.
inline FberPtr rx_element() { return FberPtr(fber_alloc_sized(0)); }

// The contents an element received, from ber_ptr to ber_end.
inline std::string contents(const BerElement *ber) {
    if (!ber->ber_ptr || !ber->ber_end) return "";
    return std::string(ber->ber_ptr, static_cast<size_t>(ber->ber_end - ber->ber_ptr));
}

// Stand-in for the kit: inbound octets handed out in small pieces, and a
// writer that takes at most five octets per call.
struct FakeKit {
    std::string inbound;
    size_t pos = 0;
    size_t chunk = 3;
    int read_rc = 0;        // nonzero: every read fails with it
    int write_rc = 0;       // nonzero: every write fails with it
    bool zero_progress = false;   // writes succeed but take nothing
    int buffered = 0;       // what a probe read (no destination) reports
    int probes = 0;
    int reads = 0;          // reads with a destination, failed ones too
    std::string outbound;
};
inline FakeKit *g_kit = nullptr;

inline int fake_read(void *handle, char *buf, int count, int *done) {
    EXPECT_EQ(handle, static_cast<void *>(g_kit));
    if (!buf) {
        ++g_kit->probes;
        *done = g_kit->buffered;
        return 0;
    }
    ++g_kit->reads;
    if (g_kit->read_rc) return g_kit->read_rc;
    if (g_kit->pos >= g_kit->inbound.size()) return LBER_KIT_WOULD_BLOCK;
    size_t n = std::min({static_cast<size_t>(count), g_kit->chunk, g_kit->inbound.size() - g_kit->pos});
    memcpy(buf, g_kit->inbound.data() + g_kit->pos, n);
    g_kit->pos += n;
    *done = static_cast<int>(n);
    return 0;
}
inline int fake_write(void *, const char *buf, int count, int *done) {
    if (g_kit->write_rc) return g_kit->write_rc;
    if (g_kit->zero_progress) {
        *done = 0;
        return 0;
    }
    int n = count < 5 ? count : 5;
    g_kit->outbound.append(buf, static_cast<size_t>(n));
    *done = n;
    return 0;
}
inline const char *fake_strerror(int) { return "fake kit error"; }
inline const lber_secure_ops kFakeOps = {fake_read, fake_write, fake_strerror};

// A secure socket part over the stand-in kit; sb_ssl points at a record
// whose first member is the kit's handle.
class SecureFixture : public ::testing::Test {
protected:
    void SetUp() override {
        g_kit = &kit_;
        ref_ = &kit_;
        ASSERT_TRUE(conn_.open(Link::UnixPair));
        conn_.sb.sb_ssl = &ref_;
        lber_set_secure_ops(&kFakeOps);
    }
    void TearDown() override {
        lber_set_secure_ops(nullptr);
        g_kit = nullptr;
    }
    FakeKit kit_;
    void *ref_ = nullptr;
    Conn conn_;
};

} // namespace streamtest

#endif
