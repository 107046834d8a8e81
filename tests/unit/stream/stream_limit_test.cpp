// stream_limit_test.cpp - bounded memory in the element readers: the
// connection's largest element is accepted, one octet more is refused
// before anything is allocated for it, and content buffers grow with what
// arrives instead of being allocated whole from the announced length
// (fber_get_next_nb and the classic ber_get_next).
#include <gtest/gtest.h>

#include <string>

#include "common/alloc.h"
#include "liblber/lber_int.h"
#include "stream_test_util.h"

using namespace streamtest;

namespace {

// The header of an element with tag 0x04 and the given content length, in
// the long form with four length octets.
std::string header(ber_len_t len) {
    std::string h = "\x04\x84";
    for (int i = 3; i >= 0; --i) h.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
    return h;
}

ber_tag_t read_all(Conn &c, BerElement *ber, ber_int_t *state) {
    ber_tag_t rc = FBER_WOULD_BLOCK;
    for (int i = 0; i < 100000 && rc == FBER_WOULD_BLOCK; ++i) {
        rc = fber_get_next_nb(&c.sb, ber, state);
        if (rc == FBER_WOULD_BLOCK && c.wait_readable() <= 0) break;
    }
    return rc;
}

struct LimitCase {
    const char *name;
    ber_len_t limit;      // sb_max_incoming
    ber_len_t announced;
    bool accepted;
};

TEST(StreamLimit, LargestElementAcceptedOneMoreRefusedBeforeAllocation) {
    const LimitCase cases[] = {
        {"at the limit", 1000, 1000, true},
        {"one past the limit", 1000, 1001, false},
        {"far past the limit", 1000, 0x7FFFFFF0u, false},
        {"one octet limit", 1, 1, true},
        {"one octet limit, two announced", 1, 2, false},
        {"no limit set: the codec's maximum", 0, 0x7FFFFFFFu, false},
        {"limit above the codec's maximum", 0xFFFFFFFFu, 0x7FFFFFFFu, false},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        Conn c;
        ASSERT_TRUE(c.open(Link::UnixPair));
        c.sb.sb_max_incoming = tc.limit;
        c.sb.sb_last_error = 77;   // every call starts from no error
        std::string body = tc.accepted ? std::string(tc.announced, 'v') : std::string("vvvv");
        ASSERT_TRUE(c.peer_send(header(tc.announced) + body));
        FberPtr ber = rx_element();
        ber_int_t state = 0;
        ASSERT_EQ(c.wait_readable(), 1);
        // The socket part's read-ahead buffer is made on its first read;
        // it belongs to the connection, not to the element.
        long allocs = ldap_int_alloc_count() + (c.sb.sb_rabuf ? 0 : 1);
        ber_tag_t rc = read_all(c, ber.get(), &state);
        if (tc.accepted) {
            EXPECT_EQ(rc, 0x04);
            EXPECT_EQ(c.sb.sb_last_error, 0);
            EXPECT_EQ(contents(ber.get()), body);
        } else {
            EXPECT_EQ(rc, LBER_ERROR);
            EXPECT_EQ(c.sb.sb_last_error, LBER_ERR_TOO_LARGE);
            EXPECT_EQ(ldap_int_alloc_count(), allocs);   // nothing was allocated for it
            EXPECT_EQ(ber->ber_ptr, nullptr);
        }
    }
}

TEST(StreamLimit, LastErrorClearedByTheNextCall) {
    Conn c;
    ASSERT_TRUE(c.open(Link::UnixPair));
    c.sb.sb_max_incoming = 10;
    ASSERT_TRUE(c.peer_send(header(11)));
    FberPtr big = rx_element();
    ber_int_t state = 0;
    ASSERT_EQ(c.wait_readable(), 1);
    ASSERT_EQ(fber_get_next_nb(&c.sb, big.get(), &state), LBER_ERROR);
    ASSERT_EQ(c.sb.sb_last_error, LBER_ERR_TOO_LARGE);
    // Malformed is not too large: the reason is only set for the limit.
    Conn d;
    ASSERT_TRUE(d.open(Link::UnixPair));
    d.sb.sb_last_error = LBER_ERR_TOO_LARGE;
    ASSERT_TRUE(d.peer_send(unhex("30 80")));
    FberPtr bad = rx_element();
    state = 0;
    ASSERT_EQ(d.wait_readable(), 1);
    EXPECT_EQ(fber_get_next_nb(&d.sb, bad.get(), &state), LBER_ERROR);
    EXPECT_EQ(d.sb.sb_last_error, 0);
}

// An element announced at 0x7FFFFFF0 octets of which only a few arrive
// costs a small buffer, not the announced length.
TEST(StreamLimit, AnnouncedLengthIsNotAllocatedWhole) {
    Conn c;
    ASSERT_TRUE(c.open(Link::UnixPair));
    ASSERT_TRUE(c.peer_send(header(0x7FFFFFF0u) + std::string(100, 'x')));
    FberPtr ber = rx_element();
    ber_int_t state = 0;
    ASSERT_EQ(c.wait_readable(), 1);
    unsigned long long before = ldap_int_alloc_bytes();
    EXPECT_EQ(fber_get_next_nb(&c.sb, ber.get(), &state), FBER_WOULD_BLOCK);
    EXPECT_LE(ldap_int_alloc_bytes() - before, 64u * 1024);
    EXPECT_EQ(state, static_cast<ber_int_t>(0x7FFFFFF0u - 100));
}

// Contents larger than the first buffer, one octet per call with a
// would-block after each: the buffer grows as they come (all it asked for
// stays within four times what arrived, plus the first buffer), and the
// element is whole.
TEST(StreamLimit, BufferGrowsAcrossWouldBlockAfterEveryOctet) {
    for (size_t len : {size_t(1), size_t(16383), size_t(16384), size_t(16385), size_t(40000)}) {
        SCOPED_TRACE(len);
        Conn c;
        ASSERT_TRUE(c.open(Link::UnixPair));
        std::string body;
        for (size_t i = 0; i < len; ++i) body.push_back(static_cast<char>('a' + i % 23));
        std::string raw = header(static_cast<ber_len_t>(len)) + body;
        FberPtr ber = rx_element();
        ber_int_t state = 0;
        unsigned long long before = ldap_int_alloc_bytes();
        ber_tag_t rc = FBER_WOULD_BLOCK;
        for (size_t i = 0; i < raw.size(); ++i) {
            ASSERT_EQ(rc, FBER_WOULD_BLOCK) << "at octet " << i;
            ASSERT_TRUE(c.peer_send(raw.substr(i, 1)));
            rc = fber_get_next_nb(&c.sb, ber.get(), &state);
            if (rc == FBER_WOULD_BLOCK) {
                ASSERT_EQ(fber_get_next_nb(&c.sb, ber.get(), &state), FBER_WOULD_BLOCK);
            }
            if (i >= 6 && rc == FBER_WOULD_BLOCK) {
                size_t arrived = i - 5;
                ASSERT_EQ(static_cast<size_t>(state), len - arrived);
                // The connection's read-ahead buffer does not count.
                ASSERT_LE(ldap_int_alloc_bytes() - before, 4 * arrived + 16384 + 64 + kLberReadAhead + 1)
                    << "at octet " << i;
            }
        }
        EXPECT_EQ(rc, 0x04);
        EXPECT_EQ(state, 0);
        EXPECT_EQ(ber->ber_len, len);
        EXPECT_EQ(ber->ber_buf, ber->ber_ptr);
        EXPECT_EQ(contents(ber.get()), body);
        EXPECT_EQ(*ber->ber_end, '\0');
    }
}

// A failed growth ends the read with -1 and leaves an element that is
// released whole (the sanitizer's leak check sees the rest).
TEST(StreamLimit, FailedGrowthFailsCleanly) {
    Conn c;
    ASSERT_TRUE(c.open(Link::UnixPair));
    ASSERT_TRUE(c.peer_send(header(50000) + std::string(20000, 'q')));
    FberPtr ber = rx_element();
    ber_int_t state = 0;
    ASSERT_EQ(c.wait_readable(), 1);
    ldap_int_alloc_fail_after(2);   // the first buffer, then its growth
    ber_tag_t rc = fber_get_next_nb(&c.sb, ber.get(), &state);
    ldap_int_alloc_fail_after(0);
    EXPECT_EQ(rc, LBER_ERROR);
    EXPECT_EQ(ber->ber_buf, ber->ber_ptr);
}

// ---- the classic blocking reader ------------------------------------------

struct ClassicDeleter {
    void operator()(BerElement *b) const { ber_free(b, 1); }
};

TEST(StreamLimitClassic, AnnouncedLengthIsNotAllocatedWholeAndOverMaximumIsRefused) {
    {
        Conn c;
        ASSERT_TRUE(c.open(Link::UnixPair));
        ASSERT_TRUE(c.peer_send(header(0x7FFFFF00u) + std::string(100, 'x')));
        c.close_peer();
        std::unique_ptr<BerElement, ClassicDeleter> ber(ber_alloc());
        unsigned long long before = ldap_int_alloc_bytes();
        ber_len_t len = 0;
        EXPECT_EQ(ber_get_next(&c.sb, &len, ber.get()), LBER_ERROR);   // the peer closed
        EXPECT_LE(ldap_int_alloc_bytes() - before, 64u * 1024);
        ber_sockbuf_free_readahead(&c.sb);
    }
    {
        Conn c;
        ASSERT_TRUE(c.open(Link::UnixPair));
        ASSERT_TRUE(c.peer_send(header(0x7FFFFFFFu) + "x"));
        std::unique_ptr<BerElement, ClassicDeleter> ber(ber_alloc());
        ber_len_t len = 0;
        long allocs = ldap_int_alloc_count();
        EXPECT_EQ(ber_get_next(&c.sb, &len, ber.get()), LBER_ERROR);
        EXPECT_LE(ldap_int_alloc_count() - allocs, 1);   // the read-ahead buffer alone
        ber_sockbuf_free_readahead(&c.sb);
    }
}

TEST(StreamLimitClassic, LargeElementGrowsAndArrivesWhole) {
    Conn c;
    ASSERT_TRUE(c.open(Link::UnixPair));
    std::string body;
    for (size_t i = 0; i < 100000; ++i) body.push_back(static_cast<char>('A' + i % 26));
    std::string raw = header(100000) + body;
    // The classic reader reads until the element is whole; feed it from a
    // thread-free loop by letting the socket buffer hold everything.
    velorn_test::set_buffer(c.fd[1], SO_SNDBUF, 1 << 20);
    velorn_test::set_buffer(c.fd[0], SO_RCVBUF, 1 << 20);
    ASSERT_TRUE(c.peer_send(raw));
    std::unique_ptr<BerElement, ClassicDeleter> ber(ber_alloc());
    unsigned long long before = ldap_int_alloc_bytes();
    ber_len_t len = 0;
    ASSERT_EQ(ber_get_next(&c.sb, &len, ber.get()), 0x04);
    EXPECT_EQ(len, 100000u);
    EXPECT_EQ(std::string(ber->ber_buf, len), body);
    EXPECT_EQ(ber->ber_end, ber->ber_buf + len);
    EXPECT_EQ(*ber->ber_end, '\0');
    EXPECT_LE(ldap_int_alloc_bytes() - before, 3u * 100000 + 16384);
    ber_sockbuf_free_readahead(&c.sb);
}

} // namespace
