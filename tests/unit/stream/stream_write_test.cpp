// stream_write_test.cpp - the resumable writer: a large element through a
// small send buffer, the per-send cap, a peer that went away (with SIGPIPE
// at its default disposition), and the secure socket path.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "stream_test_util.h"

using namespace streamtest;

namespace {

// An element of more than 100000 octets, as a large request would be.
TxPtr big_element(std::string *wire) {
    std::string value(100000, '\0');
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('a' + i % 26);
    TxPtr ber(fber_alloc());
    if (!ber) return ber;
    if (fber_printf_w(ber.get(), "{io}", 9, value.data(), static_cast<int>(value.size())) != 0)
        return TxPtr();
    *wire = std::string(ber->ber_buf, static_cast<size_t>(ber->ber_ptr - ber->ber_buf));
    return ber;
}

void small_buffers(Conn &c) {
    velorn_test::set_buffer(c.fd[0], SO_SNDBUF, 4096);
    velorn_test::set_buffer(c.fd[1], SO_RCVBUF, 4096);
}

// Flushes, draining the peer after each would-block, until the writer
// gives anything else; counts the would-blocks.
int flush_all(Conn &c, BerElement *ber, std::string *received, int *would_block) {
    int rc = FBER_WRITE_WOULD_BLOCK;
    for (int round = 0; round < 100000 && rc == FBER_WRITE_WOULD_BLOCK; ++round) {
        rc = fber_flush_nb(&c.sb, ber);
        if (rc != FBER_WRITE_WOULD_BLOCK) break;
        ++*would_block;
        velorn_test::wait_for(c.fd[1], POLLIN, 1000);
        *received += c.peer_drain();
    }
    *received += c.peer_drain();
    return rc;
}

class StreamWrite : public ::testing::TestWithParam<Link> {
protected:
    void SetUp() override { ASSERT_TRUE(c_.open(GetParam())); }
    Conn c_;
};

TEST_P(StreamWrite, LargeElementThroughRepeatedWouldBlock) {
    small_buffers(c_);
    std::string wire;
    TxPtr ber = big_element(&wire);
    ASSERT_TRUE(ber);
    ASSERT_GT(wire.size(), 100000u);
    std::string received;
    int would_block = 0;
    EXPECT_EQ(flush_all(c_, ber.get(), &received, &would_block), 0);
    EXPECT_GE(would_block, 2);
    peer_receive(c_, &received, wire.size());
    EXPECT_EQ(received.size(), wire.size());
    EXPECT_TRUE(received == wire);
    EXPECT_EQ(ber->ber_rwptr, ber->ber_ptr);
    // Everything is out: another flush sends nothing and succeeds.
    EXPECT_EQ(fber_flush_nb(&c_.sb, ber.get()), 0);
    EXPECT_EQ(c_.peer_drain(), "");
}

TEST_P(StreamWrite, PeerGoneFailsWithoutSignal) {
    // With SIGPIPE at its default, a send that raised it would end this
    // test program here (Windows has no such signal).
#ifdef SIGPIPE
    signal(SIGPIPE, SIG_DFL);
#endif
    std::string wire;
    TxPtr ber = big_element(&wire);
    ASSERT_TRUE(ber);
    c_.close_peer();
    int rc = FBER_WRITE_WOULD_BLOCK;
    // TCP may take octets before the peer's reset arrives; send the element
    // again until the reset is seen.
    for (int i = 0; i < 200 && rc != -1; ++i) {
        rc = fber_flush_nb(&c_.sb, ber.get());
        if (rc == 0) ber->ber_rwptr = nullptr;
        if (rc != -1) usleep(5000);
    }
    EXPECT_EQ(rc, -1);
}

INSTANTIATE_TEST_SUITE_P(Links, StreamWrite, ::testing::Values(Link::UnixPair, Link::LoopbackTcp),
                         [](const auto &info) { return std::string(link_name(info.param)); });

TEST(StreamWriteStep, SendsAreCappedAndEmptyWritesSendNothing) {
    Conn c;
    ASSERT_TRUE(c.open(Link::UnixPair));
    velorn_test::set_buffer(c.fd[0], SO_SNDBUF, 1 << 20);
    velorn_test::set_buffer(c.fd[1], SO_RCVBUF, 1 << 20);
    std::string data(100000, 'q');
    int w = BerWrite_nb(&c.sb, data.data(), static_cast<ber_len_t>(data.size()));
    EXPECT_GT(w, 0);
    EXPECT_LE(w, FBER_MAX_SEND);
    EXPECT_EQ(BerWrite_nb(&c.sb, data.data(), 0), 0);
    EXPECT_EQ(BerWrite_nb(nullptr, data.data(), 1), -1);
    EXPECT_EQ(fber_flush_nb(nullptr, nullptr), -1);

    // A fresh element with nothing in it has nothing to send.
    TxPtr empty(fber_alloc());
    EXPECT_EQ(fber_flush_nb(&c.sb, empty.get()), 0);
}

using StreamWriteSecure = SecureFixture;

TEST_F(StreamWriteSecure, WritesThroughTheKitAndResumes) {
    TxPtr ber(fber_alloc());
    ASSERT_EQ(fber_printf_w(ber.get(), "{iss}", 3, "cn=someone", "filter"), 0);
    std::string wire(ber->ber_buf, static_cast<size_t>(ber->ber_ptr - ber->ber_buf));

    kit_.write_rc = LBER_KIT_WOULD_BLOCK;
    EXPECT_EQ(fber_flush_nb(&conn_.sb, ber.get()), FBER_WRITE_WOULD_BLOCK);
    kit_.write_rc = 0;
    kit_.zero_progress = true;   // accepted nothing: not a success
    EXPECT_EQ(fber_flush_nb(&conn_.sb, ber.get()), FBER_WRITE_WOULD_BLOCK);
    kit_.zero_progress = false;
    EXPECT_EQ(fber_flush_nb(&conn_.sb, ber.get()), 0);
    EXPECT_EQ(kit_.outbound, wire);

    TxPtr other(fber_alloc());
    ASSERT_EQ(fber_printf_w(other.get(), "{i}", 4), 0);
    kit_.write_rc = LBER_KIT_IO_ERROR;
    EXPECT_EQ(fber_flush_nb(&conn_.sb, other.get()), -1);
    kit_.write_rc = 0;
    lber_set_secure_ops(nullptr);
    EXPECT_EQ(fber_flush_nb(&conn_.sb, other.get()), -1);
}

} // namespace
