// stream_read_test.cpp - the resumable element reader over Unix socket
// pairs and loopback TCP: octet-by-octet delivery, every split point of
// the header and contents, long-form lengths arriving in pieces, malformed
// headers, peers that close half way, allocation failure, the secure
// socket path, and the readiness test.
#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <vector>

#include "common/alloc.h"
#include "stream_test_util.h"

using namespace streamtest;

namespace {

// SearchResultDone, message id 5, success; with a short and a long-form
// outer length.
const std::string kDoneBody = "02 01 05 65 07 0A 01 00 04 00 04 00";
const std::string kDoneShort = "30 0C " + kDoneBody;
const std::string kDoneLong = "30 84 00 00 00 0C " + kDoneBody;

double now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Reads until the reader stops saying "would block", waiting for
// readability between calls as the message layer does. Gives up after
// `rounds` calls so that a reader that never finishes fails the test.
ber_tag_t read_element(Conn &c, BerElement *ber, ber_int_t *state, int rounds = 1000) {
    ber_tag_t rc = FBER_WOULD_BLOCK;
    for (int i = 0; i < rounds && rc == FBER_WOULD_BLOCK; ++i) {
        rc = fber_get_next_nb(&c.sb, ber, state);
        if (rc == FBER_WOULD_BLOCK && c.wait_readable() <= 0) break;
    }
    return rc;
}

void expect_done_message(BerElement *ber) {
    ber_int_t id = -1, code = -1;
    char *matched = nullptr, *msg = nullptr;
    EXPECT_NE(fber_scanf(ber, "i{eaa}", &id, &code, &matched, &msg), LBER_ERROR);
    EXPECT_EQ(id, 5);
    EXPECT_EQ(code, 0);
    free(matched);
    free(msg);
}

class StreamRead : public ::testing::TestWithParam<Link> {
protected:
    void SetUp() override { ASSERT_TRUE(c_.open(GetParam())); }
    Conn c_;
};

TEST_P(StreamRead, OneOctetPerSelectRound) {
    std::string raw = unhex(kDoneLong);
    FberPtr ber = rx_element();
    ber_int_t state = 0;
    int would_block = 0;
    ber_tag_t rc = FBER_WOULD_BLOCK;
    for (size_t i = 0; i < raw.size(); ++i) {
        ASSERT_EQ(rc, FBER_WOULD_BLOCK) << "complete too early, at octet " << i;
        ASSERT_TRUE(c_.peer_send(raw.substr(i, 1)));
        ASSERT_EQ(c_.wait_readable(), 1);
        rc = fber_get_next_nb(&c_.sb, ber.get(), &state);
        if (rc == FBER_WOULD_BLOCK) ++would_block;
        if (i == 0) {
            // Only the tag is in: it must survive until the length arrives.
            EXPECT_EQ(state, 0);
            EXPECT_EQ(ber->ber_tag, 0x30);
        }
    }
    EXPECT_EQ(rc, 0x30);
    EXPECT_EQ(would_block, static_cast<int>(raw.size()) - 1);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(ber->ber_len, 12u);
    EXPECT_EQ(ber->ber_buf, ber->ber_ptr);
    EXPECT_EQ(contents(ber.get()), unhex(kDoneBody));
    EXPECT_EQ(*ber->ber_end, '\0');   // the spare terminating octet
    expect_done_message(ber.get());
}

TEST_P(StreamRead, EverySplitPointResumes) {
    const std::vector<std::string> elements = {
        kDoneShort,
        kDoneLong,
        "30 81 03 02 01 07",           // one-octet long form
        "04 02 41 42",                 // two content octets
        "30 82 01 00 " + std::string(512, 'a'),
    };
    for (const std::string &hex : elements) {
        std::string raw = unhex(hex);
        for (size_t k = 1; k < raw.size(); ++k) {
            SCOPED_TRACE(hex.substr(0, 24) + " split at " + std::to_string(k));
            Conn c;
            ASSERT_TRUE(c.open(GetParam()));
            FberPtr ber = rx_element();
            ber_int_t state = 0;
            ASSERT_TRUE(c.peer_send(raw.substr(0, k)));
            ASSERT_EQ(c.wait_readable(), 1);
            ASSERT_EQ(fber_get_next_nb(&c.sb, ber.get(), &state), FBER_WOULD_BLOCK);
            ASSERT_TRUE(c.peer_send(raw.substr(k)));
            ASSERT_EQ(read_element(c, ber.get(), &state), static_cast<unsigned char>(raw[0]));
            size_t hdr = raw.size() - ber->ber_len;
            EXPECT_EQ(contents(ber.get()), raw.substr(hdr));
            EXPECT_EQ(state, 0);
        }
    }
}

TEST_P(StreamRead, LongLengthArrivesInPieces) {
    FberPtr ber = rx_element();
    ber_int_t state = 0;
    ASSERT_TRUE(c_.peer_send(unhex("30 84 00 00")));
    ASSERT_EQ(c_.wait_readable(), 1);
    ASSERT_EQ(fber_get_next_nb(&c_.sb, ber.get(), &state), FBER_WOULD_BLOCK);
    EXPECT_EQ(state, 2);
    EXPECT_EQ(ber->ber_ptr, nullptr);
    EXPECT_EQ(ber->ber_lenread, 2);
    EXPECT_EQ(ber->ber_lenbuf, 0u);

    ASSERT_TRUE(c_.peer_send(unhex("01")));
    ASSERT_EQ(c_.wait_readable(), 1);
    ASSERT_EQ(fber_get_next_nb(&c_.sb, ber.get(), &state), FBER_WOULD_BLOCK);
    EXPECT_EQ(ber->ber_lenread, 3);
    EXPECT_EQ(ber->ber_lenbuf, 1u);

    std::string body(256, 'z');
    ASSERT_TRUE(c_.peer_send(unhex("00") + body));
    ASSERT_EQ(read_element(c_, ber.get(), &state), 0x30);
    EXPECT_EQ(ber->ber_len, 256u);
    EXPECT_EQ(ber->ber_lenread, 0);
    EXPECT_EQ(ber->ber_lenbuf, 0u);
    EXPECT_EQ(contents(ber.get()), body);
}

TEST_P(StreamRead, TwoMissingContentOctetsAreNotTheLengthPhase) {
    FberPtr ber = rx_element();
    ber_int_t state = 0;
    ASSERT_TRUE(c_.peer_send(unhex("04 05 61 62 63")));
    ASSERT_EQ(c_.wait_readable(), 1);
    ASSERT_EQ(fber_get_next_nb(&c_.sb, ber.get(), &state), FBER_WOULD_BLOCK);
    ASSERT_EQ(state, 2);
    ASSERT_NE(ber->ber_ptr, nullptr);
    EXPECT_EQ(ber->ber_buf, ber->ber_ptr + 3);
    ASSERT_TRUE(c_.peer_send("de"));
    ASSERT_EQ(read_element(c_, ber.get(), &state), 0x04);
    EXPECT_EQ(ber->ber_len, 5u);
    EXPECT_EQ(contents(ber.get()), "abcde");
}

TEST_P(StreamRead, MalformedHeadersAndClosedPeersFail) {
    struct Case {
        const char *name;
        const char *hex;
        bool close_after;
    };
    const Case cases[] = {
        {"length of five octets", "30 85 00 00 00 00 01", false},
        {"multi-octet tag", "1F 21 01 00", false},
        {"multi-octet constructed tag", "BF 01 02 03", false},
        {"indefinite length", "30 80 02 01 01 00 00", false},
        {"length above 0x7FFFFFFE", "30 84 7F FF FF FF", false},
        {"length 0xFFFFFFFF", "30 84 FF FF FF FF", false},
        {"zero length", "30 00", false},
        {"zero long-form length", "30 84 00 00 00 00", false},
        {"tag 11 collides with would-block", "0B 01 00", false},
        {"closed before anything", "", true},
        {"closed after the tag", "30", true},
        {"closed inside the length", "30 84 00 01", true},
        {"closed inside the contents", "30 05 02 01", true},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        Conn c;
        ASSERT_TRUE(c.open(GetParam()));
        ASSERT_TRUE(c.peer_send(unhex(tc.hex)));
        if (tc.close_after) c.close_peer();
        FberPtr ber = rx_element();
        ber_int_t state = 0;
        ASSERT_EQ(c.wait_readable(), 1);
        EXPECT_EQ(read_element(c, ber.get(), &state, 20), LBER_ERROR);
    }
}

INSTANTIATE_TEST_SUITE_P(Links, StreamRead, ::testing::Values(Link::UnixPair, Link::LoopbackTcp),
                         [](const auto &info) { return std::string(link_name(info.param)); });

TEST(StreamReadAlloc, ContentBufferFailureGivesMinusOne) {
    Conn c;
    ASSERT_TRUE(c.open(Link::UnixPair));
    ASSERT_TRUE(c.peer_send(unhex(kDoneShort)));
    FberPtr ber = rx_element();
    ber_int_t state = 0;
    ldap_int_alloc_fail_after(1);
    ber_tag_t rc = fber_get_next_nb(&c.sb, ber.get(), &state);
    ldap_int_alloc_fail_after(0);
    EXPECT_EQ(rc, LBER_ERROR);
    EXPECT_EQ(ber->ber_ptr, nullptr);   // nothing half-made is left behind
}

TEST(StreamReadArgs, NullArgumentsAndBadStates) {
    Conn c;
    ASSERT_TRUE(c.open(Link::UnixPair));
    FberPtr ber = rx_element();
    ber_int_t state = 0;
    EXPECT_EQ(fber_get_next_nb(nullptr, ber.get(), &state), LBER_ERROR);
    EXPECT_EQ(fber_get_next_nb(&c.sb, nullptr, &state), LBER_ERROR);
    EXPECT_EQ(fber_get_next_nb(&c.sb, ber.get(), nullptr), LBER_ERROR);
    state = -3;
    EXPECT_EQ(fber_get_next_nb(&c.sb, ber.get(), &state), LBER_ERROR);
    state = 7;   // contents state without a content buffer
    EXPECT_EQ(fber_get_next_nb(&c.sb, ber.get(), &state), LBER_ERROR);

    char buf[4];
    ber_len_t missing = 99;
    EXPECT_EQ(FBerReadDirect_nb(0, &c.sb, buf, &missing), -1);
    // Nothing there yet: would block, all four still missing.
    EXPECT_EQ(FBerReadDirect_nb(4, &c.sb, buf, &missing), FBER_WOULD_BLOCK);
    EXPECT_EQ(missing, 4u);
    int wb = 0;
    EXPECT_EQ(fber_socket_read_nb(4, buf, &wb, &c.sb), 0);
    EXPECT_EQ(wb, 1);
}

using StreamReadSecure = SecureFixture;

TEST_F(StreamReadSecure, ReadsThroughTheKitInPieces) {
    kit_.inbound = unhex(kDoneLong);
    FberPtr ber = rx_element();
    ber_int_t state = 0;
    EXPECT_EQ(fber_get_next_nb(&conn_.sb, ber.get(), &state), 0x30);
    EXPECT_EQ(contents(ber.get()), unhex(kDoneBody));
    // Nothing more: the kit's "would block" is the reader's 11.
    FberPtr next = rx_element();
    EXPECT_EQ(fber_get_next_nb(&conn_.sb, next.get(), &state), FBER_WOULD_BLOCK);
}

// The secure path reads ahead as the plain one does: a kit read takes up
// to the buffer's size, messages are handed out of the buffer, and the
// readiness check counts what the buffer holds.
TEST_F(StreamReadSecure, ReadAheadAcrossAndWithinKitReads) {
    const std::string three = unhex(kDoneShort) + unhex(kDoneLong) + unhex(kDoneShort);
    // The kit hands out at most `chunk` octets a read; no read may be
    // wasted on a piece of a message the buffer already holds.
    struct {
        const char *name;
        size_t chunk;
    } cases[] = {
        {"all three in one kit read", 4096},
        {"each message split across kit reads", 5},
        {"one octet per kit read", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kit_ = FakeKit{};
        kit_.inbound = three;
        kit_.chunk = c.chunk;
        ber_int_t state = 0;
        for (int m = 0; m < 3; ++m) {
            SCOPED_TRACE(m);
            FberPtr ber = rx_element();
            ber_tag_t tag = 0;
            // A split message needs several calls, each after would-block-free progress.
            for (int tries = 0; tries < 64 && (tag = fber_get_next_nb(&conn_.sb, ber.get(), &state)) == FBER_WOULD_BLOCK;)
                ++tries;
            ASSERT_EQ(tag, 0x30u);
            EXPECT_EQ(contents(ber.get()), unhex(kDoneBody));
            if (c.chunk >= three.size() && m < 2) {
                // What the kit gave and the reader has not taken yet is
                // ready at once, without asking the kit.
                EXPECT_GT(fber_buffered(&conn_.sb), 0u);
                int probes = kit_.probes;
                struct timeval zero = {0, 0};
                EXPECT_EQ(fber_select(&conn_.sb, &zero), 1);
                EXPECT_EQ(kit_.probes, probes);
            }
        }
        EXPECT_EQ(kit_.pos, three.size());
        EXPECT_EQ(static_cast<size_t>(kit_.reads), (three.size() + c.chunk - 1) / c.chunk);
        EXPECT_EQ(fber_buffered(&conn_.sb), 0u);   // all of it handed out
        FberPtr next = rx_element();
        EXPECT_EQ(fber_get_next_nb(&conn_.sb, next.get(), &state), FBER_WOULD_BLOCK);
        struct timeval zero = {0, 0};
        EXPECT_EQ(fber_select(&conn_.sb, &zero), 0);
    }
}

// A kit result after octets were read ahead: those octets are still
// handed out first, then the kit's error is the reader's.
TEST_F(StreamReadSecure, KitErrorAfterBufferedOctets) {
    kit_.inbound = unhex(kDoneShort) + unhex(kDoneShort);
    kit_.chunk = 4096;
    ber_int_t state = 0;
    FberPtr first = rx_element();
    ASSERT_EQ(fber_get_next_nb(&conn_.sb, first.get(), &state), 0x30u);
    kit_.read_rc = LBER_KIT_IO_ERROR;
    FberPtr second = rx_element();
    ASSERT_EQ(fber_get_next_nb(&conn_.sb, second.get(), &state), 0x30u);
    EXPECT_EQ(contents(second.get()), unhex(kDoneBody));
    FberPtr third = rx_element();
    EXPECT_EQ(fber_get_next_nb(&conn_.sb, third.get(), &state), LBER_ERROR);
}

TEST_F(StreamReadSecure, KitErrorsFail) {
    for (int code : {LBER_KIT_IO_ERROR, 420, 999}) {
        SCOPED_TRACE(code);
        kit_.read_rc = code;
        FberPtr ber = rx_element();
        ber_int_t state = 0;
        EXPECT_EQ(fber_get_next_nb(&conn_.sb, ber.get(), &state), LBER_ERROR);
    }
    kit_.read_rc = 0;
    lber_set_secure_ops(nullptr);
    kit_.inbound = unhex(kDoneShort);
    FberPtr ber = rx_element();
    ber_int_t state = 0;
    EXPECT_EQ(fber_get_next_nb(&conn_.sb, ber.get(), &state), LBER_ERROR);
}

TEST(StreamSelect, TimeOutAndReadiness) {
    Conn c;
    ASSERT_TRUE(c.open(Link::LoopbackTcp));
    double t0 = now_ms();
    struct timeval tv = {0, 50000};
    EXPECT_EQ(fber_select(&c.sb, &tv), 0);
    EXPECT_GE(now_ms() - t0, 45.0);
    struct timeval zero = {0, 0};
    EXPECT_EQ(fber_select(&c.sb, &zero), 0);

    ASSERT_TRUE(c.peer_send("x"));
    EXPECT_EQ(c.wait_readable(), 1);
    EXPECT_EQ(fber_select(&c.sb, nullptr), 1);   // no limit, but data is there

    // A peer that closed makes the socket readable (the read then fails).
    Conn d;
    ASSERT_TRUE(d.open(Link::UnixPair));
    d.close_peer();
    EXPECT_EQ(d.wait_readable(), 1);
}

TEST(StreamSelect, BadDescriptorAndTimeOutAreErrors) {
    ldap_sockbuf sb{};
    sb.sb_sd = -1;
    struct timeval tv = {0, 1000};
    EXPECT_LT(fber_select(&sb, &tv), 0);
    int fds[2];
    ASSERT_TRUE(velorn_test::stream_pair(fds));
    ldap_net::close_socket(fds[0]);
    ldap_net::close_socket(fds[1]);
    sb.sb_sd = fds[0];   // closed descriptor
    EXPECT_LT(fber_select(&sb, &tv), 0);
    Conn c;
    ASSERT_TRUE(c.open(Link::UnixPair));
    struct timeval bad = {0, 1000000};
    EXPECT_LT(fber_select(&c.sb, &bad), 0);
    EXPECT_LT(fber_select(nullptr, &tv), 0);
}

using StreamSelectSecure = SecureFixture;

TEST_F(StreamSelectSecure, KitBufferedDataIsReadyAtOnce) {
    kit_.buffered = 17;
    double t0 = now_ms();
    struct timeval tv = {5, 0};
    EXPECT_EQ(fber_select(&conn_.sb, &tv), 1);
    EXPECT_LT(now_ms() - t0, 1000.0);
    EXPECT_EQ(kit_.probes, 1);

    // Nothing buffered in the kit and nothing on the socket: the wait runs.
    kit_.buffered = 0;
    struct timeval shortwait = {0, 20000};
    EXPECT_EQ(fber_select(&conn_.sb, &shortwait), 0);
    ASSERT_TRUE(conn_.peer_send("y"));
    EXPECT_EQ(fber_select(&conn_.sb, &tv), 1);
}

} // namespace
