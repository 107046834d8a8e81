// ber_io_test.cpp - ber_get_next, ber_flush and ber_flush_nb over socket
// pairs, with headers and contents split across receives, malformed
// headers, closed peers, full sockets, and a secure socket part driven
// through stand-in kit calls.
#include <gtest/gtest.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string.h>

#include "core.h"
#include "debug/ldapdbg.h"
#include "lber_test_util.h"
#include "support/sockets.h"

using namespace lbertest;

namespace {

// Drives ber_flush, ber_flush_nb and ber_get_next against both ends of a connected socket pair,
// then against fake kit calls in place of a socket, and last checks what the packet dump writes to
// a log. Tests on this fixture put octets on one end and read them on the other within a single
// thread, so whatever is sent has to fit in the socket buffers or be drained in between. Octets
// read ahead stay in sb_ between ber_get_next calls, which is why it is shared by the whole test
// and released before the sockets close.
class BerIo : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(velorn_test::stream_pair(fds_));
        sb_ = {};
        sb_.sb_sd = fds_[0];
    }
    void TearDown() override {
        ber_sockbuf_free_readahead(&sb_);
        ldap_net::close_socket(fds_[0]);
        ldap_net::close_socket(fds_[1]);
    }
    void peer_send(const std::string &raw) {
        ASSERT_EQ(ldap_net::send_some(fds_[1], raw.data(), raw.size()), static_cast<long>(raw.size()));
    }
    void nonblocking(int fd) { ldap_net::set_nonblocking(fd, true); }

    int fds_[2] = {-1, -1};
    ldap_sockbuf sb_;
};

TEST_F(BerIo, FlushThenGetNextRoundTrip) {
    BerElement *out = ber_alloc();
    std::string big(20000, 'r');
    ASSERT_GT(ber_printf(out, "{is}", 7, big.c_str()), 0);
    // Copied before the flush, because a third argument of 1 makes a successful ber_flush free the
    // element along with its buffer.
    std::string sent(out->ber_buf, static_cast<size_t>(out->ber_ptr - out->ber_buf));
    // One sockbuf serves both directions: it writes through fds_[1] here and is pointed back at
    // fds_[0] for the read.
    sb_.sb_sd = fds_[1];
    ASSERT_EQ(ber_flush(&sb_, out, 1), 0);   // frees the element
    sb_.sb_sd = fds_[0];

    BerPtr in(ber_alloc());
    ber_len_t len = 0;
    EXPECT_EQ(ber_get_next(&sb_, &len, in.get()), 0x30);
    // The sequence header is 30 84 plus four length octets, six in all. ber_get_next consumes it,
    // so the element holds only the contents.
    EXPECT_EQ(len, sent.size() - 6);
    EXPECT_EQ(in->ber_rwptr, nullptr);
    EXPECT_EQ(std::string(in->ber_buf, len), sent.substr(6));
    ber_int_t i = 0;
    char *s = nullptr;
    EXPECT_EQ(ber_scanf(in.get(), "ia", &i, &s), 4);
    EXPECT_EQ(i, 7);
    EXPECT_EQ(std::string(s), big);
    free(s);
}

TEST_F(BerIo, TwoElementsInOneReceive) {
    // All 13 octets are queued before the first read. What a receive takes beyond one element must
    // be kept in sb_ for the next call, or the second and third elements would be lost.
    peer_send(unhex("30 03 02 01 01 9F 21 02 05 00 04 01 41"));
    BerPtr a(ber_alloc()), b(ber_alloc()), c(ber_alloc());
    ber_len_t len = 0;
    EXPECT_EQ(ber_get_next(&sb_, &len, a.get()), 0x30);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(ber_get_next(&sb_, &len, b.get()), 0x9F21);   // multi-octet tag
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(ber_get_next(&sb_, &len, c.get()), 0x04);
    EXPECT_EQ(hex(c->ber_buf, 1), "41");
}

TEST_F(BerIo, SplitHeaderAndContentsResume) {
    nonblocking(fds_[0]);
    BerPtr in(ber_alloc());
    ber_len_t len = 0;
    // The cut falls inside the long-form length: 84 promises four length octets and only one
    // arrives. The next send completes the length as 4 and brings two of the four content octets.
    peer_send(unhex("30 84 00"));
    EXPECT_EQ(ber_get_next(&sb_, &len, in.get()), -1);   // would block in the header
    EXPECT_EQ(in->ber_rwptr, nullptr);
    peer_send(unhex("00 00 04 02 01"));
    EXPECT_EQ(ber_get_next(&sb_, &len, in.get()), -1);   // would block in the contents
    ASSERT_NE(in->ber_rwptr, nullptr);
    // ber_rwptr marks where the contents resume: 02 01 are stored, 05 FF are still to come. It is
    // null while only header octets have been seen.
    EXPECT_EQ(in->ber_rwptr - in->ber_buf, 2);
    peer_send(unhex("05 FF"));
    EXPECT_EQ(ber_get_next(&sb_, &len, in.get()), 0x30);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(hex(in->ber_buf, 4), "02 01 05 FF");
    EXPECT_EQ(in->ber_buf[4], '\0');   // the spare octet
}

TEST_F(BerIo, BadHeadersAndClosedPeer) {
    struct {
        const char *raw;
    } cases[] = {{"30 00"}, {"30 85 00 00 00 00 01"}, {"1F 81 82 83 84 01"}, {"30 84 7F FF FF FF"}};
    for (const auto &c : cases) {
        BerPtr in(ber_alloc());
        peer_send(unhex(c.raw));
        ber_len_t len = 0;
        EXPECT_EQ(ber_get_next(&sb_, &len, in.get()), -1) << c.raw;
        ber_sockbuf_free_readahead(&sb_);   // drop what the bad header left
    }
    // The header promises five octets and one arrives before the peer closes, so the read must
    // fail instead of returning a short element.
    peer_send(unhex("04 05 61"));
    ldap_net::close_socket(fds_[1]);
    // Keeps TearDown from closing the same descriptor number a second time.
    fds_[1] = -1;
    BerPtr in(ber_alloc());
    ber_len_t len = 0;
    EXPECT_EQ(ber_get_next(&sb_, &len, in.get()), -1);
    FberPtr f(fber_alloc());
    EXPECT_EQ(ber_get_next(&sb_, &len, f.get()), -1);   // classic elements only
}

TEST_F(BerIo, FlushToClosedPeerFailsWithoutSignal) {
    velorn_test::close_gone(fds_[1]);
    fds_[1] = -1;
    BerPtr out(ber_alloc());
    ASSERT_GT(ber_printf(out.get(), "s", "x"), 0);
    EXPECT_EQ(ber_flush(&sb_, out.get(), 0), -1);   // a SIGPIPE would end the test
}

TEST_F(BerIo, FlushNbResumesOnFullSocket) {
    nonblocking(fds_[0]);
    // A small send buffer against a 300005-octet element (04 83 04 93 E0, then the value) makes
    // the flush stop part way.
    velorn_test::set_buffer(fds_[0], SO_SNDBUF, 4096);
    BerPtr out(ber_alloc());
    std::string big(300000, 'w');
    ASSERT_GT(ber_put_ostring_w(out.get(), big.data(), static_cast<ber_len_t>(big.size()), LBER_DEFAULT), 0);
    size_t total = static_cast<size_t>(out->ber_ptr - out->ber_buf);
    std::string got;
    int would_block = 0, rc;
    char buf[65536];
    // -11 means the socket is full and the same element must be passed again. Each round drains
    // some octets from the other end, so the next call can go on from where the last one stopped.
    while ((rc = ber_flush_nb(&sb_, out.get())) == -11) {
        ++would_block;
        long n = ldap_net::recv_some(fds_[1], buf, sizeof(buf));
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(rc, 0);
    EXPECT_GT(would_block, 0);
    // The sending end is still open, so a blocking receive would wait forever once the last octets
    // were drained.
    nonblocking(fds_[1]);
    long n;
    while ((n = ldap_net::recv_some(fds_[1], buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(got.size(), total);
    // Comparing with ber_buf after the flush also shows that ber_flush_nb leaves the element and
    // its octets with the caller.
    EXPECT_EQ(got, std::string(out->ber_buf, total));
}

// ---- secure socket part through stand-in kit calls ----------------------

struct FakeKit {
    std::string inbound;   // what soc_read hands out
    size_t pos = 0;
    size_t chunk = 3;      // octets per read
    // Counts stalled calls too, which lets a test count the retries.
    int write_calls = 0;
    bool stall = false;
    std::string outbound;
};
// The kit calls are plain functions and cannot capture a fixture, so they reach the current test's
// state through this pointer.
FakeKit *g_kit = nullptr;

// Hands out at most chunk octets per call, and reports would-block instead of end of data once
// inbound is used up.
int fake_read(void *handle, char *buf, int count, int *done) {
    EXPECT_EQ(handle, static_cast<void *>(g_kit));
    if (g_kit->pos >= g_kit->inbound.size()) return LBER_KIT_WOULD_BLOCK;
    size_t n = std::min({static_cast<size_t>(count), g_kit->chunk, g_kit->inbound.size() - g_kit->pos});
    memcpy(buf, g_kit->inbound.data() + g_kit->pos, n);
    g_kit->pos += n;
    *done = static_cast<int>(n);
    return 0;
}
int fake_write(void *, const char *buf, int count, int *done) {
    ++g_kit->write_calls;
    if (g_kit->stall) return LBER_KIT_WOULD_BLOCK;
    // Taking at most five octets forces the caller to loop: the 20 octets of "{ss}" with hello and
    // world need at least four calls.
    int n = count < 5 ? count : 5;
    g_kit->outbound.append(buf, static_cast<size_t>(n));
    *done = n;
    return 0;
}
const char *fake_strerror(int) { return "fake"; }
const lber_secure_ops kFakeOps = {fake_read, fake_write, fake_strerror};

class BerIoSecure : public ::testing::Test {
protected:
    void SetUp() override {
        g_kit = &kit_;
        ref_ = &kit_;
        sb_ = {};
        // With no valid descriptor, the octets can only travel through the kit calls.
        sb_.sb_sd = -1;
        sb_.sb_ssl = &ref_;   // a record whose first member is the kit handle
        lber_set_secure_ops(&kFakeOps);
    }
    void TearDown() override {
        // The kit calls are set for the whole process, so they are removed before g_kit, which
        // they dereference, is cleared.
        lber_set_secure_ops(nullptr);
        ber_sockbuf_free_readahead(&sb_);
        g_kit = nullptr;
    }
    FakeKit kit_;
    void *ref_ = nullptr;
    ldap_sockbuf sb_;
};

TEST_F(BerIoSecure, ReadsInSmallPiecesAndWritesInChunks) {
    // Nine octets at no more than three per read split the header across reads. The contents 02 01
    // 2A decode to 42.
    kit_.inbound = unhex("30 84 00 00 00 03 02 01 2A");
    BerPtr in(ber_alloc());
    ber_len_t len = 0;
    EXPECT_EQ(ber_get_next(&sb_, &len, in.get()), 0x30);
    ber_int_t v = 0;
    EXPECT_EQ(ber_get_int(in.get(), &v), 2);
    EXPECT_EQ(v, 42);

    BerPtr out(ber_alloc());
    ASSERT_GT(ber_printf(out.get(), "{ss}", "hello", "world"), 0);
    EXPECT_EQ(ber_flush(&sb_, out.get(), 0), 0);
    EXPECT_EQ(kit_.outbound, std::string(out->ber_buf, static_cast<size_t>(out->ber_ptr - out->ber_buf)));
}

TEST_F(BerIoSecure, StalledWriteGivesUpAfterHundredSleeps) {
    kit_.stall = true;
    BerPtr out(ber_alloc());
    ASSERT_GT(ber_printf(out.get(), "s", "x"), 0);
    EXPECT_EQ(ber_flush(&sb_, out.get(), 1), -1);
    // One first attempt plus one after each of the hundred sleeps.
    EXPECT_EQ(kit_.write_calls, 101);
    // The failed flush did not free the element despite its third argument of 1, so it is still
    // usable here and released by BerPtr.
    EXPECT_EQ(ber_flush_nb(&sb_, out.get()), -11);
}

TEST_F(BerIoSecure, NoKitCallsMeansFailure) {
    lber_set_secure_ops(nullptr);
    BerPtr in(ber_alloc());
    ber_len_t len = 0;
    EXPECT_EQ(ber_get_next(&sb_, &len, in.get()), -1);
    // The element never received any contents, so the flush succeeds without needing the kit
    // calls.
    EXPECT_EQ(ber_flush(&sb_, in.get(), 0), 0);   // nothing to write
}

} // namespace

namespace {

// Runs last in its own process under CTest; turning tracing on here does
// not reach the other tests.
TEST(BerDump, PasswordValuesAreMasked) {
    char path[] = "/tmp/lber_dump_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the unique path is wanted; the trace output is written to the file by name.
    close(fd);
    // Both variables must be in place before InitDebug runs.
    setenv("VELORNLDAP_DEBUG_FILE", path, 1);
    setenv("VELORNLDAP_DEBUG", "0xffff", 1);
    InitDebug();
    write_ldap_debug(0xffff);
    if (!lber_packet_dumps_on()) GTEST_SKIP() << "packet dumps cannot be turned on here";

    // A modify-shaped value set after each attribute name, in both the
    // five-octet length form of the fber kind and the short form.
    FberPtr f(fber_alloc());
    ASSERT_EQ(fber_printf_w(f.get(), "{s[ss]}{s[s]}", "userPassword", "s3cretA", "Zz9", "cn", "visible1"), 0);
    fber_reset(f.get(), 1);
    ber_int_t tag = 0;
    EXPECT_EQ(fber_scanf(f.get(), "t", &tag), 0x30);   // dumps the unread data
    BerPtr c(der_alloc());
    // The lower-case name checks that masking ignores the case of the attribute name, and the DER
    // element supplies the short length form.
    ASSERT_GT(ber_printf_w(c.get(), "{s[s]}", "userpassword", "hunter22"), 0);
    ber_dump(c.get(), 0);
    // Tracing goes off before the log is read back, so nothing more is added to it.
    write_ldap_debug(0);

    FILE *fp = fopen(path, "r");
    ASSERT_TRUE(fp);
    std::string log;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) log.append(buf, n);
    fclose(fp);
    unlink(path);
    EXPECT_NE(log.find("visibl"), std::string::npos) << log;   // the dump happened
    EXPECT_NE(log.find("xxxxxxx"), std::string::npos) << log;
    // The hex column is searched in upper case, so the check holds whichever case the dump prints.
    std::string upper = log;
    for (char &ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    for (const char *secret : {"s3cretA", "Zz9", "hunter22"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
    // The first four letters of s3cretA and of hunter22 as hex octets.
    for (const char *secret : {"73 33 63 72", "68 75 6E 74"})   // in the hex column
        EXPECT_EQ(upper.find(secret), std::string::npos) << secret << "\n" << log;
}

} // namespace
