// stream_trace_test.cpp - what the stream layer writes to the trace: the
// flush lines (" (re-flush)" once part of an element went out), the
// reader's and the dumps' lines, and password values masked in every hex
// dump. The trace file is named before anything in the process starts the
// trace library, so each test reads what it caused from the file's end.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "debug/ldapdbg.h"
#include "stream_test_util.h"
#include "support/trace_file.h"

using namespace streamtest;

namespace {

velorn_test::TraceFile g_trace;

std::string read_from(long off) { return g_trace.read_from(off); }

// The octets of each hex dump in a trace, rebuilt from the dump lines
// ("dump: N octets", then "  offset  hex...  text" per 16 octets).
std::vector<std::string> dumps_in(const std::string &t) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < t.size()) {
        size_t eol = t.find('\n', pos);
        if (eol == std::string::npos) eol = t.size();
        std::string line = t.substr(pos, eol - pos);
        pos = eol + 1;
        if (line.find("] dump: ") != std::string::npos && line.find(" octets") != std::string::npos) {
            out.emplace_back();
            continue;
        }
        if (out.empty() || line.size() < 12 || line.compare(0, 2, "  ") != 0 || line[10] != ' ') continue;
        for (size_t i = 0; i < 16; ++i) {
            size_t h = 12 + i * 3;
            if (h + 2 > line.size() || line[h] == ' ') break;
            out.back().push_back(static_cast<char>(std::stoi(line.substr(h, 2), nullptr, 16)));
        }
    }
    return out;
}

size_t count_of(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

// Turns BER tracing and packet dumps on for one test.
class StreamTrace : public ::testing::Test {
protected:
    void SetUp() override {
        write_ldap_debug(LDAP_DEBUG_BER);
        start_ = static_cast<long>(read_from(0).size());
        PrintDebug(LDAP_DBG_BER, "stream trace probe\n");
        ASSERT_NE(read_from(start_).find("stream trace probe"), std::string::npos)
            << "the trace does not reach " << g_trace.path;
        ASSERT_TRUE(lber_packet_dumps_on());
    }
    void TearDown() override { write_ldap_debug(0); }
    std::string log() const { return read_from(start_); }
    long start_ = 0;
};

TEST_F(StreamTrace, LaterFlushesSayReflush) {
    Conn c;
    ASSERT_TRUE(c.open(Link::UnixPair));
    velorn_test::set_buffer(c.fd[0], SO_SNDBUF, 4096);
    velorn_test::set_buffer(c.fd[1], SO_RCVBUF, 4096);
    std::string value(100000, 'v');
    TxPtr ber(fber_alloc());
    ASSERT_EQ(fber_printf_w(ber.get(), "{io}", 2, value.data(), static_cast<int>(value.size())), 0);
    size_t total = static_cast<size_t>(ber->ber_ptr - ber->ber_buf);

    int calls = 0, rc = FBER_WRITE_WOULD_BLOCK;
    std::string received;
    while (rc == FBER_WRITE_WOULD_BLOCK && calls < 100000) {
        rc = fber_flush_nb(&c.sb, ber.get());
        ++calls;
        velorn_test::wait_for(c.fd[1], POLLIN, 1000);
        received += c.peer_drain();
    }
    peer_receive(c, &received, total);
    ASSERT_EQ(rc, 0);
    ASSERT_GE(calls, 3);
    EXPECT_EQ(received.size(), total);

    std::string t = log();
    std::string first = "fber_flush_nb: " + std::to_string(total) + " bytes to sd=" + std::to_string(c.fd[0]) + "\n";
    EXPECT_EQ(count_of(t, first), 1u) << first;
    EXPECT_EQ(count_of(t, "fber_flush_nb: "), static_cast<size_t>(calls));
    EXPECT_EQ(count_of(t, " (re-flush)\n"), static_cast<size_t>(calls - 1));
}

TEST_F(StreamTrace, ReadAndFlushDumpsMaskPasswords) {
    // A ModifyRequest replacing userPassword; the writer's dump, the
    // reader's dump and fber_dump must all hide the value and only it.
    TxPtr req(fber_alloc());
    ASSERT_EQ(fber_printf_w(req.get(), "{it{s{{e{s[s]}}}}}", 7, 0x66, "cn=u,o=x", 2, "userPassword",
                            "Secr3tPw9"),
              0);
    std::string wire(req->ber_buf, static_cast<size_t>(req->ber_ptr - req->ber_buf));
    std::string masked = wire;
    size_t at = masked.find("Secr3tPw9");
    ASSERT_NE(at, std::string::npos);
    masked.replace(at, 9, "xxxxxxxxx");

    Conn out;
    ASSERT_TRUE(out.open(Link::UnixPair));
    ASSERT_EQ(fber_flush_nb(&out.sb, req.get()), 0);
    ASSERT_EQ(out.peer_drain(), wire);   // the wire itself is untouched

    Conn c;
    ASSERT_TRUE(c.open(Link::UnixPair));
    ASSERT_TRUE(c.peer_send(wire));
    FberPtr in = rx_element();
    ber_int_t state = 0;
    ASSERT_EQ(fber_get_next_nb(&c.sb, in.get(), &state), 0x30);
    fber_dump(req.get(), 0);

    std::string t = log();
    EXPECT_NE(t.find("fber_get_next_nb: tag 0x30 len=" + std::to_string(in->ber_len) + " contents:"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("fber_dump_with_fd: buf="), std::string::npos);
    EXPECT_NE(t.find(" sd=" + std::to_string(c.fd[0])), std::string::npos);
    EXPECT_NE(t.find("          current len=" + std::to_string(in->ber_len) + ", contents:"),
              std::string::npos);
    EXPECT_NE(t.find("fber_dump: buf="), std::string::npos);
    EXPECT_EQ(t.find("Secr3tPw9"), std::string::npos) << t;

    std::vector<std::string> d = dumps_in(t);
    ASSERT_EQ(d.size(), 3u) << t;
    EXPECT_TRUE(d[0] == masked) << t;                 // flush
    EXPECT_TRUE(d[1] == masked.substr(6)) << t;       // reader: the contents
    EXPECT_TRUE(d[2] == masked) << t;                 // fber_dump, mode 0
}

TEST_F(StreamTrace, DumpModesShowUnreadOrWritten) {
    std::string raw = unhex("30 03 02 01 07");
    struct berval bv = {static_cast<ber_len_t>(raw.size()), raw.data()};
    TxPtr ber(fber_init2(&bv));
    ASSERT_TRUE(ber);
    ber_len_t len = 0;
    ASSERT_EQ(fber_skip_tag(ber.get(), &len), 0x30);
    fber_dump(ber.get(), 1);   // unread: 02 01 07
    fber_dump_with_fd(ber.get(), 0, 42);   // read so far: 30 03
    std::vector<std::string> d = dumps_in(log());
    ASSERT_EQ(d.size(), 2u);
    EXPECT_TRUE(d[0] == unhex("02 01 07"));
    EXPECT_TRUE(d[1] == unhex("30 03"));
    std::string t = log();
    EXPECT_NE(t.find("          current len=3, contents:"), std::string::npos) << t;
    EXPECT_NE(t.find("          current len=2, contents:"), std::string::npos) << t;
    EXPECT_NE(t.find(" sd=42"), std::string::npos) << t;
    fber_dump(nullptr, 0);   // no element: nothing, and no crash
}

} // namespace

namespace {

// Bind credentials never reach a dump: the simple password, the SASL
// credentials of a request and the server's SASL credentials of a
// response. Everything else of the message stays readable.
TEST_F(StreamTrace, DumpsMaskBindCredentials) {
    struct Case {
        const char *what;
        std::string secret;
        bool sasl;
    } cases[] = {
        {"simple bind", "Simple-Pw-42", false},
        {"sasl bind", std::string("\x01sasl\0creds", 11), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        long start = static_cast<long>(read_from(0).size());
        TxPtr req(fber_alloc());
        ASSERT_EQ(fber_printf_w(req.get(), "{it{is", 3, 0x60, 3, "cn=admin,o=x"), 0);
        if (c.sasl)
            ASSERT_EQ(fber_printf_w(req.get(), "t{so}", 0xa3, "DIGEST-MD5", c.secret.data(),
                                    static_cast<int>(c.secret.size())),
                      0);
        else
            ASSERT_EQ(fber_printf_w(req.get(), "to", 0x80, c.secret.data(), static_cast<int>(c.secret.size())), 0);
        ASSERT_EQ(fber_printf_w(req.get(), "}}"), 0);
        fber_dump(req.get(), 0);
        std::string t = read_from(start);
        std::vector<std::string> d = dumps_in(t);
        ASSERT_EQ(d.size(), 1u) << t;
        std::string wire(req->ber_buf, static_cast<size_t>(req->ber_ptr - req->ber_buf));
        size_t at = wire.find(c.secret);
        ASSERT_NE(at, std::string::npos);
        std::string masked = wire;
        masked.replace(at, c.secret.size(), std::string(c.secret.size(), 'x'));
        EXPECT_TRUE(d[0] == masked) << t;
        EXPECT_EQ(d[0].find(c.secret), std::string::npos);
        EXPECT_NE(d[0].find("cn=admin,o=x"), std::string::npos);   // the DN stays visible
    }

    // BindResponse with server credentials [7].
    long start = static_cast<long>(read_from(0).size());
    TxPtr resp(fber_alloc());
    std::string creds = "rspauth=abc123";
    ASSERT_EQ(fber_printf_w(resp.get(), "{it{essto}}", 3, 0x61, 14, "", "", 0x87, creds.data(),
                            static_cast<int>(creds.size())),
              0);
    fber_dump(resp.get(), 0);
    std::vector<std::string> d = dumps_in(read_from(start));
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].find(creds), std::string::npos);
    EXPECT_EQ(d[0].size(), static_cast<size_t>(resp->ber_ptr - resp->ber_buf));
}

} // namespace
