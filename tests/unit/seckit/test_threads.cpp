// One secure socket, a reader thread and a writer thread at once, as the
// library uses it: neither waits inside the kit, and every octet arrives
// in order.
#include "unit/seckit/materials.h"

using namespace seckit_test;

namespace {

// Runs the kit against TLS peers that echo what they receive. The first test writes 400 messages
// on one connection while a second thread reads the echo, and compares the two streams once both
// threads are joined. The second test gives eight threads a peer and a connection each, all on one
// shared environment. The thread bodies capture locals by reference, so the joins must come before
// the results are read or those locals go away.
TEST(Threads, ReaderAndWriterShareOneSecureSocket) {
    Materials &m = Materials::get();
    constexpr int kMessages = 400;
    constexpr size_t kSize = 997;   // not a record size: records and reads do not line up
    ServerOptions o;
    o.cert = &m.server;
    TlsPeer peer(o, [&](SSL *ssl) {
        std::vector<char> b(16384);
        size_t total = 0;
        // The peer leaves after echoing 400 * 997 = 398800 octets, or earlier if a read or write
        // fails.
        while (total < kMessages * kSize) {
            int n = SSL_read(ssl, b.data(), static_cast<int>(b.size()));
            if (n <= 0) return;
            if (SSL_write(ssl, b.data(), n) != n) return;
            total += static_cast<size_t>(n);
        }
    });
    KitEnv env(m.ca_pem, nullptr);
    KitConn conn(env.env, peer.port(), "localhost");
    ASSERT_EQ(conn.rc, 0);
    std::string sent;
    for (int i = 0; i < kMessages; i++) {
        std::string msg(kSize, static_cast<char>('a' + i % 26));
        // The fill letter repeats every 26 messages and this octet every 256. The pair would first
        // repeat after 3328, so all 400 messages differ and a swapped or doubled one breaks the
        // comparison.
        msg[0] = static_cast<char>(i & 0xff);
        sent += msg;
    }
    std::atomic<bool> reader_saw_would_block{false};
    std::string got;
    std::thread reader([&] {
        // The deadline turns a lost octet into a size mismatch after the join instead of a hang.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (got.size() < sent.size() && std::chrono::steady_clock::now() < until) {
            char buf[4096];
            int done = 0;
            int rc = hmx_secure_soc_read(conn.soc, buf, sizeof buf, &done);
            if (rc == HMX_ERR_WOULD_BLOCK) {
                reader_saw_would_block = true;
                int held = 0;
                // The null buffer asks how many octets the kit already holds. poll sees only the
                // socket, so it would not wake for those, and the loop has to read again at once.
                ASSERT_EQ(hmx_secure_soc_read(conn.soc, nullptr, 1, &held), 0);
                if (held > 0) continue;
                pollfd p = {conn.fd, POLLIN, 0};
                // The result is not needed, since the loop reads again either way; the 50 ms limit
                // lets it check the deadline.
                poll(&p, 1, 50);
                continue;
            }
            ASSERT_EQ(rc, 0) << hmx_strerror(rc);
            ASSERT_GT(done, 0);
            got.append(buf, static_cast<size_t>(done));
        }
    });
    std::thread writer([&] {
        for (int i = 0; i < kMessages; i++) {
            EXPECT_TRUE(conn.write_all(sent.substr(static_cast<size_t>(i) * kSize, kSize)));
            // Pauses after messages 0, 50 and so on up to 350, which lets the reader catch up and
            // meet the would-block result the test requires.
            if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    writer.join();
    reader.join();
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    EXPECT_TRUE(reader_saw_would_block);
}

TEST(Threads, ManySocketsOfOneEnvironmentHandshakeAtOnce) {
    Materials &m = Materials::get();
    KitEnv env(m.client_p12, "secret");
    ASSERT_EQ(env.rc, 0);
    constexpr int kThreads = 8;
    std::vector<std::thread> ts;
    std::atomic<int> ok{0};
    for (int t = 0; t < kThreads; t++) {
        ts.emplace_back([&] {
            ServerOptions o;
            o.cert = &m.server;
            o.client_ca = m.ca.cert;
            TlsPeer peer(o, [](SSL *ssl) {
                char b[8];
                int n = SSL_read(ssl, b, sizeof b);
                if (n > 0) SSL_write(ssl, b, n);
            });
            KitConn conn(env.env, peer.port(), "localhost", "client");
            // A failed handshake, write or read only leaves the count short, and the comparison
            // after the joins reports it.
            if (conn.rc == 0 && conn.write_all("ok") && conn.read_n(2) == "ok") ok++;
        });
    }
    for (auto &t : ts) t.join();
    EXPECT_EQ(ok.load(), kThreads);
}

} // namespace
