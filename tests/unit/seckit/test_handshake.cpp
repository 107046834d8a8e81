// Handshakes through the kit against loopback peers: certificate and host
// verification, protocol floor, hostile and silent peers, client
// identities, FIPS limits, the library's I/O callbacks, and the
// would-block and held-octet reports the library's reader relies on.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <string.h>

#include <map>

#include "unit/seckit/materials.h"

using namespace seckit_test;

namespace {

// The certificate and the anchors are pointers to members, so the table can be built when the
// suite is registered without needing a Materials object. The test body applies them to the one
// that Materials::get() returns.
struct VerifyCase {
    const char *name;
    Cert Materials::*server_cert;
    std::string Materials::*anchors;
    const char *host;
    int expected;
};

// Googletest finds this by argument-dependent lookup and prints the case name. Without it a
// failing parameter would be shown as a dump of its raw bytes.
void PrintTo(const VerifyCase &c, std::ostream *os) { *os << c.name; }

class Verification : public ::testing::TestWithParam<VerifyCase> {};

// Runs one row of the table: a TLS server with the row's certificate, a kit environment with the
// row's anchors, then a handshake for the row's host. Environment setup must succeed in every row,
// so the expected code can only come from the handshake.
TEST_P(Verification, ChainAndHostAreChecked) {
    Materials &m = Materials::get();
    const VerifyCase &c = GetParam();
    ServerOptions o;
    o.cert = &(m.*c.server_cert);
    TlsPeer peer(o);
    const std::string &anchors = m.*c.anchors;
    // The password goes with the PKCS#12 anchors and the PEM ones get none. The choice compares
    // the contents of the strings, not the member pointers, so it holds as long as no PEM text
    // equals the PKCS#12 value.
    KitEnv env(anchors, anchors == m.trust_p12 ? "secret" : nullptr);
    ASSERT_EQ(env.rc, 0);
    KitConn conn(env.env, peer.port(), c.host);
    EXPECT_EQ(conn.rc, c.expected) << hmx_strerror(conn.rc);
    if (c.expected == 0) {
        EXPECT_TRUE(conn.write_all("ping"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, Verification,
    ::testing::Values(
        VerifyCase{"good_name", &Materials::server, &Materials::ca_pem, "localhost", 0},
        VerifyCase{"good_pkcs12_anchors", &Materials::server, &Materials::trust_p12, "localhost", 0},
        VerifyCase{"ip_literal", &Materials::server, &Materials::ca_pem, "127.0.0.1", 0},
        VerifyCase{"ip_not_in_certificate", &Materials::server, &Materials::ca_pem, "127.0.0.2",
                   HMX_ERR_BAD_PEER},
        VerifyCase{"name_not_in_certificate", &Materials::server, &Materials::ca_pem, "ldap.example",
                   HMX_ERR_BAD_PEER},
        VerifyCase{"other_ca", &Materials::server, &Materials::other_pem, "localhost", HMX_ERR_VALIDATE_CERT},
        VerifyCase{"expired", &Materials::expired, &Materials::ca_pem, "localhost", HMX_ERR_BAD_DATE},
        VerifyCase{"self_signed", &Materials::self_signed, &Materials::ca_pem, "localhost",
                   HMX_ERR_SELF_SIGNED},
        VerifyCase{"wrong_name", &Materials::wrong_name, &Materials::ca_pem, "localhost", HMX_ERR_BAD_PEER}),
    [](const ::testing::TestParamInfo<VerifyCase> &i) { return std::string(i.param.name); });

// A plain TEST may share the name Verification with the fixture above, because the parameterised
// tests are registered under Peers/Verification. Googletest would otherwise fail a suite that
// mixes two fixture classes.
TEST(Verification, Ipv6LiteralBareAndBracketed) {
    Materials &m = Materials::get();
    if (Listener(AF_INET6).fd < 0) GTEST_SKIP() << "no IPv6 loopback";
    for (const char *host : {"::1", "[::1]"}) {
        ServerOptions o;
        o.cert = &m.server;
        TlsPeer peer(o, {}, AF_INET6);
        KitEnv env(m.ca_pem, nullptr);
        ASSERT_EQ(env.rc, 0);
        KitConn conn(env.env, peer.port(), host, nullptr, AF_INET6);
        EXPECT_EQ(conn.rc, 0) << host << ": " << hmx_strerror(conn.rc);
    }
}

TEST(Verification, NoHostRefusesBeforeSendingAnything) {
    Materials &m = Materials::get();
    std::atomic<ssize_t> got{-2};
    RawPeer peer([&](int fd) {
        char b[16];
        got = recv(fd, b, sizeof b, 0);
    });
    KitEnv env(m.ca_pem, nullptr);
    KitConn conn(env.env, peer.port(), nullptr);
    EXPECT_EQ(conn.rc, HMX_ERR_INVALID_STATE);
    // Closing the socket wakes the recv the peer's thread is blocked in. The members are then
    // reset, so that conn keeps neither a stale descriptor number nor a stale handle.
    close(conn.fd);
    conn.fd = -1;
    hmx_secure_soc_close(&conn.soc);
    conn.soc = nullptr;
    // Joined by the destructor after the close; the peer saw end of file.
}

TEST(Verification, PeerCertificateItems) {
    Materials &m = Materials::get();
    ServerOptions o;
    o.cert = &m.server;
    TlsPeer peer(o);
    KitEnv env(m.ca_pem, nullptr);
    KitConn conn(env.env, peer.port(), "localhost");
    ASSERT_EQ(conn.rc, 0);
    const hmx_cert_item *items = nullptr;
    int n = 0;
    ASSERT_EQ(hmx_attribute_get_cert_info(conn.soc, HMX_CERT_INFO, &items, &n), 0);
    // Indexed by item number, so the checks below don't depend on the order in which the kit lists
    // the items. An item that is missing reads as an empty string and fails its comparison.
    std::map<int, std::string> byno;
    for (int i = 0; i < n; i++) {
        // The reported length leaves out the terminator, and the text has no zero octet inside it.
        EXPECT_EQ(static_cast<size_t>(items[i].ci_length), strlen(items[i].ci_text));
        byno[items[i].ci_number] = items[i].ci_text;
    }
    EXPECT_EQ(byno[HMX_CERT_SUBJECT_DN], "CN=localhost");
    EXPECT_EQ(byno[HMX_CERT_ISSUER_DN], "CN=Velorn Test CA");
    EXPECT_EQ(byno[HMX_CERT_SUBJECT_ALT_NAMES], "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1");
    const char *cipher = nullptr;
    int len = 0;
    ASSERT_EQ(hmx_attribute_get_buffer(conn.soc, HMX_CONNECTION_CIPHER, &cipher, &len), 0);
    EXPECT_GT(len, 0);
    const char *envcipher = nullptr;
    // The same attribute is asked of the environment handle: after this one connection it answers
    // with the connection's cipher. len is reused here and its new value is not checked.
    ASSERT_EQ(hmx_attribute_get_buffer(env.env, HMX_CONNECTION_CIPHER, &envcipher, &len), 0);
    EXPECT_STREQ(envcipher, cipher);
}

// ---- protocol and hostile peers ------------------------------------------

TEST(Protocol, Tls10PeerIsRefused) {
    Materials &m = Materials::get();
    ServerOptions o;
    o.cert = &m.server;
    o.min_version = TLS1_VERSION;
    o.max_version = TLS1_VERSION;
    // OpenSSL's security level 0 lets the server really speak TLS 1.0. At a stricter level the
    // server could fail the handshake on its own account, and the test would no longer show the
    // client's protocol floor.
    o.ciphers = "DEFAULT@SECLEVEL=0";
    TlsPeer peer(o);
    KitEnv env(m.ca_pem, nullptr);
    KitConn conn(env.env, peer.port(), "localhost");
    EXPECT_EQ(conn.rc, HMX_ERR_UNSUPPORTED) << hmx_strerror(conn.rc);
    EXPECT_FALSE(peer.handshake_ok);
}

TEST(Protocol, Tls12PeerIsAccepted) {
    Materials &m = Materials::get();
    ServerOptions o;
    o.cert = &m.server;
    o.max_version = TLS1_2_VERSION;
    TlsPeer peer(o);
    KitEnv env(m.ca_pem, nullptr);
    KitConn conn(env.env, peer.port(), "localhost");
    EXPECT_EQ(conn.rc, 0) << hmx_strerror(conn.rc);
}

// act plays the server on a raw socket, with no TLS behind it. The time limit is part of the
// expectation: the right error after too long a wait is still a failure.
struct HostileCase {
    const char *name;
    std::function<void(int)> act;
    int expected;
    double at_most_seconds;
};

void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.name; }

class Hostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(Hostile, HandshakeFailsBounded) {
    Materials &m = Materials::get();
    RawPeer peer(GetParam().act);
    KitEnv env(m.ca_pem, nullptr);
    KitConn conn(env.env, peer.port(), "localhost");
    EXPECT_EQ(conn.rc, GetParam().expected) << hmx_strerror(conn.rc);
    EXPECT_LT(conn.seconds, GetParam().at_most_seconds);
    // The peer thread ends when the client goes.
    close(conn.fd);
    conn.fd = -1;
}

// One recv is enough to get past the client's first message; the content doesn't matter and the
// result is dropped on purpose. Taking the octets out also matters for the close case, since Linux
// answers a close with unread data by a reset instead of an orderly end of stream.
void read_hello(int fd) {
    char b[2048];
    (void)!recv(fd, b, sizeof b, 0);
}

// The limits fall in two groups. Where the peer answers or leaves at once the failure must come
// within 2 seconds; the two stalls run into the kit's wait of about five seconds and get 8. A
// partial record counts as a stall, so it gives the I/O error and not the bad-message one.
INSTANTIATE_TEST_SUITE_P(
    Peers, Hostile,
    ::testing::Values(
        HostileCase{"garbage_answer",
                    [](int fd) {
                        read_hello(fd);
                        // The letter A is 0x41, which is no TLS record type, so the very first
                        // octet already makes the answer invalid.
                        std::string junk(3000, 'A');
                        (void)!send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
                        drain_until_closed(fd);
                    },
                    HMX_ERR_BAD_MESSAGE, 2.0},
        HostileCase{"stall_after_hello",
                    [](int fd) {
                        read_hello(fd);
                        drain_until_closed(fd);
                    },
                    HMX_ERR_IO, 8.0},
        HostileCase{"stall_inside_a_record",
                    [](int fd) {
                        read_hello(fd);
                        // A handshake record header promising 200 octets, then 3.
                        const unsigned char part[] = {0x16, 0x03, 0x03, 0x00, 0xc8, 0x02, 0x00, 0x00};
                        (void)!send(fd, part, sizeof part, MSG_NOSIGNAL);
                        drain_until_closed(fd);
                    },
                    HMX_ERR_IO, 8.0},
        HostileCase{"close_after_hello", [](int fd) { read_hello(fd); }, HMX_ERR_SOCKET_CLOSED, 2.0}),
    [](const ::testing::TestParamInfo<HostileCase> &i) { return std::string(i.param.name); });

// The table only bounds the stall from above. This gives the lower bound, so a kit that gave up at
// once with the same error code would be noticed.
TEST(Hostile, StallTakesAboutFiveSeconds) {
    Materials &m = Materials::get();
    RawPeer peer([](int fd) {
        read_hello(fd);
        drain_until_closed(fd);
    });
    KitEnv env(m.ca_pem, nullptr);
    KitConn conn(env.env, peer.port(), "localhost");
    EXPECT_EQ(conn.rc, HMX_ERR_IO);
    EXPECT_GT(conn.seconds, 4.5);
    close(conn.fd);
    conn.fd = -1;
}

// ---- identities ------------------------------------------------------------

TEST(Identity, LabelledCertificateIsPresented) {
    Materials &m = Materials::get();
    ServerOptions o;
    o.cert = &m.server;
    o.client_ca = m.ca.cert;
    TlsPeer peer(o, [](SSL *ssl) {
        char b[16];
        SSL_read(ssl, b, sizeof b);
    });
    KitEnv env(m.client_p12, "secret");
    ASSERT_EQ(env.rc, 0);
    {
        KitConn conn(env.env, peer.port(), "localhost", "client");
        ASSERT_EQ(conn.rc, 0) << hmx_strerror(conn.rc);
        EXPECT_TRUE(conn.write_all("x"));
    }
    // The server's results may be read only after the join. In TLS 1.3 the client finishes its
    // handshake before the server has checked the client's certificate, so a good conn.rc alone
    // doesn't show that the identity was accepted.
    peer.join();
    EXPECT_TRUE(peer.handshake_ok);
    EXPECT_EQ(peer.client_subject, "/CN=ldap client");
}

TEST(Identity, EnvironmentLabelIsTheDefault) {
    Materials &m = Materials::get();
    ServerOptions o;
    o.cert = &m.server;
    o.client_ca = m.ca.cert;
    TlsPeer peer(o, [](SSL *ssl) {
        char b[16];
        SSL_read(ssl, b, sizeof b);
    });
    // Here the label is set on the environment through the hook, and the connection below passes
    // none. The server must see the same subject as in the test above, where the connection named
    // the label itself.
    KitEnv env(m.client_p12, "secret", nullptr,
               [](hmx_handle e) { EXPECT_EQ(hmx_attribute_set_buffer(e, HMX_KEYRING_LABEL, "client", 0), 0); });
    ASSERT_EQ(env.rc, 0);
    {
        KitConn conn(env.env, peer.port(), "localhost");
        ASSERT_EQ(conn.rc, 0);
        EXPECT_TRUE(conn.write_all("x"));
    }
    peer.join();
    EXPECT_EQ(peer.client_subject, "/CN=ldap client");
}

TEST(Identity, UnknownLabelFailsTheHandshakeNotTheAttribute) {
    Materials &m = Materials::get();
    // recv returns a count, 0 or -1, so -2 means that the peer's thread has no result yet. The
    // loop at the end polls for that for about 2 seconds (100 times 20 ms), and the value is
    // atomic because two threads use it.
    std::atomic<ssize_t> got{-2};
    RawPeer peer([&](int fd) {
        char b[16];
        got = recv(fd, b, sizeof b, 0);
    });
    KitEnv env(m.client_p12, "secret");
    ASSERT_EQ(env.rc, 0);
    {
        KitConn conn(env.env, peer.port(), "localhost", "nobody");   // the set succeeded (checked inside)
        EXPECT_EQ(conn.rc, HMX_ERR_LABEL_NOT_FOUND);
    }
    // Nothing went out before the refusal: the peer saw end of file.
    for (int i = 0; i < 100 && got == -2; i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(got, 0);
}

// ---- FIPS ------------------------------------------------------------------

TEST(Fips, WithoutAProviderInitAnswers207AndTheRetryLimitsSuites) {
    Materials &m = Materials::get();
    hmx_handle e = nullptr;
    ASSERT_EQ(hmx_environment_open(&e), 0);
    ASSERT_EQ(hmx_attribute_set_buffer(e, HMX_KEYRING_FILE, m.ca_pem.c_str(), 0), 0);
    ASSERT_EQ(hmx_attribute_set_enum(e, HMX_FIPS_MODE_PROCESSING, HMX_FIPS_MODE_PROCESSING_ON), 0);
    // Finds out whether this system can load the FIPS provider, which decides what the first init
    // must answer. The probe is unloaded again before the kit runs, and the error queue is emptied
    // so that a failed load leaves no entries for later OpenSSL calls to pick up.
    OSSL_PROVIDER *probe = OSSL_PROVIDER_try_load(nullptr, "fips", 0);
    bool have_fips = probe != nullptr;
    if (probe) OSSL_PROVIDER_unload(probe);
    ERR_clear_error();
    int rc = hmx_environment_init(e);
    if (have_fips) {
        EXPECT_EQ(rc, 0);
        hmx_environment_close(&e);
        GTEST_SKIP() << "this system has a FIPS provider";
    }
    ASSERT_EQ(rc, HMX_ERR_FIPS_UNAVAILABLE);
    // The application's default context was not touched by the attempt.
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "fips"), 0);
    // A failed init leaves the handle usable: the same environment is reconfigured and initialised
    // again. The provider mode goes off first and only the limit on suites is turned on, which
    // needs no provider.
    ASSERT_EQ(hmx_attribute_set_enum(e, HMX_FIPS_MODE_PROCESSING, HMX_FIPS_MODE_PROCESSING_OFF), 0);
    ASSERT_EQ(hmx_attribute_set_enum(e, HMX_SSL_FIPS_MODE_PROCESSING, HMX_SSL_FIPS_MODE_PROCESSING_ON), 0);
    ASSERT_EQ(hmx_environment_init(e), 0);

    Materials &mm = m;
    // Each server offers a single suite, so the handshake succeeds only if the limited client
    // offers it too: AES-GCM passes and ChaCha20-Poly1305 finds no common cipher. OpenSSL keeps
    // TLS 1.3 suites apart from the older cipher list, so the last two rows cap the version at TLS
    // 1.2; otherwise a TLS 1.3 suite would be agreed and the row's cipher never tried.
    struct Case {
        const char *suites, *ciphers;
        int max_version;
        int expected;
    } cases[] = {
        {"TLS_AES_128_GCM_SHA256", nullptr, 0, 0},
        {"TLS_CHACHA20_POLY1305_SHA256", nullptr, 0, HMX_ERR_NO_CIPHERS},
        {nullptr, "ECDHE-ECDSA-AES256-GCM-SHA384", TLS1_2_VERSION, 0},
        {nullptr, "ECDHE-ECDSA-CHACHA20-POLY1305", TLS1_2_VERSION, HMX_ERR_NO_CIPHERS},
    };
    for (const Case &c : cases) {
        ServerOptions o;
        o.cert = &mm.server;
        o.suites = c.suites;
        o.ciphers = c.ciphers;
        o.max_version = c.max_version;
        TlsPeer peer(o);
        KitConn conn(e, peer.port(), "localhost");
        EXPECT_EQ(conn.rc, c.expected) << (c.suites ? c.suites : c.ciphers) << ": " << hmx_strerror(conn.rc);
    }
    EXPECT_EQ(hmx_environment_close(&e), 0);
}

// ---- I/O callbacks ---------------------------------------------------------

// Callbacks shaped like the library's: the mode text is written by
// set-socket-options; in handshake mode reads and writes move the whole
// count, in data mode they make one system call.
std::vector<int> g_modes;
// These counters and g_modes are global and outlive a test, so each test that checks one of them
// resets it first.
std::atomic<int> g_cb_reads{0}, g_cb_writes{0};

// text holds the current mode as decimal digits. If it already names the wanted mode, nothing is
// done and 0 is returned, so g_modes records changes and not calls. An unknown mode is refused
// before text is touched. After a change the socket is non-blocking and the result is the length
// of the new text, 3 for "900".
int cb_sockopt(int sd, int mode, char *text) {
    char want[8];
    snprintf(want, sizeof want, "%d", mode);
    if (strcmp(text, want) == 0) return 0;
    if (mode != HMX_MODE_HANDSHAKE && mode != HMX_MODE_DATA) return -1;
    g_modes.push_back(mode);
    strcpy(text, want);
    int fl = fcntl(sd, F_GETFL);
    return fcntl(sd, F_SETFL, fl | O_NONBLOCK) == 0 ? static_cast<int>(strlen(want)) : errno;
}

// Repeats op, which gets the offset reached so far, until count octets have moved: for count 5,
// moves of 2 and then 3 return 5. End of file returns 0 even after a partial move. An error other
// than EAGAIN returns -1 with errno as op left it. Each wait has its own five seconds, so a slow
// peer that keeps sending can take longer in total.
template <class Op>
int cb_whole(int sd, int count, short ev, Op op) {
    int got = 0;
    while (got < count) {
        ssize_t r = op(got);
        if (r > 0) {
            got += static_cast<int>(r);
            continue;
        }
        if (r == 0) return 0;
        if (errno != EAGAIN) return -1;
        pollfd p = {sd, ev, 0};
        // A poll that times out leaves errno alone, so it would still be EAGAIN from op and could
        // be taken for "try again". EIO makes the stall a hard failure.
        if (poll(&p, 1, 5000) != 1) {
            errno = EIO;
            return -1;
        }
    }
    return got;
}

// Mode text "900" selects the whole-count path. With any other text the result of the one recv
// goes back unchanged, so a short count or -1 with EAGAIN reaches the kit as it is.
int cb_read(int sd, void *buf, int count, char *text) {
    g_cb_reads++;
    char *b = static_cast<char *>(buf);
    if (strcmp(text, "900") != 0) return static_cast<int>(recv(sd, b, static_cast<size_t>(count), 0));
    return cb_whole(sd, count, POLLIN,
                    [&](int got) { return recv(sd, b + got, static_cast<size_t>(count - got), 0); });
}

// MSG_NOSIGNAL makes a write to a closed connection fail with an error; without it SIGPIPE would
// end the whole test program.
int cb_write(int sd, const void *buf, int count, char *text) {
    g_cb_writes++;
    const char *b = static_cast<const char *>(buf);
    if (strcmp(text, "900") != 0) return static_cast<int>(send(sd, b, static_cast<size_t>(count), MSG_NOSIGNAL));
    return cb_whole(sd, count, POLLOUT, [&](int got) {
        return send(sd, b + got, static_cast<size_t>(count - got), MSG_NOSIGNAL);
    });
}

TEST(Callbacks, HandshakeAndDataGoThroughTheLibrarysCallbacks) {
    Materials &m = Materials::get();
    ServerOptions o;
    o.cert = &m.server;
    TlsPeer peer(o, [](SSL *ssl) {
        char b[64];
        int n = SSL_read(ssl, b, sizeof b);
        if (n > 0) SSL_write(ssl, b, n);
        SSL_read(ssl, b, sizeof b);
    });
    g_modes.clear();
    g_cb_reads = 0;
    g_cb_writes = 0;
    // Declared before env and conn, so the structure outlives both of them.
    hmx_io_callbacks cb = {cb_read, cb_write, nullptr, cb_sockopt, nullptr, nullptr};
    KitEnv env(m.ca_pem, nullptr, nullptr,
               [&](hmx_handle e) { EXPECT_EQ(hmx_attribute_set_callback(e, HMX_IO_CALLBACK, &cb), 0); });
    ASSERT_EQ(env.rc, 0);
    KitConn conn(env.env, peer.port(), "localhost");
    ASSERT_EQ(conn.rc, 0) << hmx_strerror(conn.rc);
    EXPECT_EQ(g_modes, (std::vector<int>{HMX_MODE_HANDSHAKE, HMX_MODE_DATA}));
    // The counts are taken after the handshake and before any data, so the growth checked at the
    // end shows that the data phase uses the callbacks as well.
    int reads = g_cb_reads, writes = g_cb_writes;
    EXPECT_GT(reads, 0);
    EXPECT_GT(writes, 0);
    ASSERT_TRUE(conn.write_all("hello"));
    EXPECT_EQ(conn.read_n(5), "hello");
    EXPECT_GT(g_cb_reads.load(), reads);
    EXPECT_GT(g_cb_writes.load(), writes);
}

// The peer's silence is noticed in cb_whole, whose poll gives up after 5000 ms with EIO. The
// handshake never completes, so the switch to data mode must not appear in g_modes.
TEST(Callbacks, StallInTheCallbacksWaitFailsTheHandshake) {
    Materials &m = Materials::get();
    RawPeer peer([](int fd) {
        read_hello(fd);
        drain_until_closed(fd);
    });
    g_modes.clear();
    hmx_io_callbacks cb = {cb_read, cb_write, nullptr, cb_sockopt, nullptr, nullptr};
    KitEnv env(m.ca_pem, nullptr, nullptr,
               [&](hmx_handle e) { EXPECT_EQ(hmx_attribute_set_callback(e, HMX_IO_CALLBACK, &cb), 0); });
    ASSERT_EQ(env.rc, 0);
    KitConn conn(env.env, peer.port(), "localhost");
    EXPECT_EQ(conn.rc, HMX_ERR_IO) << hmx_strerror(conn.rc);
    EXPECT_GT(conn.seconds, 4.5);
    EXPECT_LT(conn.seconds, 8.0);
    EXPECT_EQ(g_modes, std::vector<int>{HMX_MODE_HANDSHAKE});
    close(conn.fd);
    conn.fd = -1;
}

// ---- would-block, held octets, close ----------------------------------------

TEST(DataPath, NothingToReadIsWouldBlock) {
    Materials &m = Materials::get();
    ServerOptions o;
    o.cert = &m.server;
    TlsPeer peer(o);
    KitEnv env(m.ca_pem, nullptr);
    KitConn conn(env.env, peer.port(), "localhost");
    ASSERT_EQ(conn.rc, 0);
    char b[16];
    int done = -1;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(hmx_secure_soc_read(conn.soc, b, sizeof b, &done), HMX_ERR_WOULD_BLOCK);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.5);
    EXPECT_EQ(done, 0);
    int held = -1;
    // A read with a null buffer asks how many octets the kit holds and puts the number in the last
    // argument. The -1 set beforehand shows that the 0 was really written.
    EXPECT_EQ(hmx_secure_soc_read(conn.soc, nullptr, 1, &held), 0);
    EXPECT_EQ(held, 0);
}

TEST(DataPath, HeldCountCoversRecordsAlreadyTakenFromTheSocket) {
    Materials &m = Materials::get();
    ServerOptions o;
    o.cert = &m.server;
    std::atomic<bool> sent{false};
    TlsPeer peer(o, [&](SSL *ssl) {
        // Three records of 100 octets in one burst.
        std::string a(100, 'a'), b(100, 'b'), c(100, 'c');
        SSL_write(ssl, a.data(), 100);
        SSL_write(ssl, b.data(), 100);
        SSL_write(ssl, c.data(), 100);
        sent = true;
        char x[16];
        SSL_read(ssl, x, sizeof x);
    });
    KitEnv env(m.ca_pem, nullptr);
    KitConn conn(env.env, peer.port(), "localhost");
    ASSERT_EQ(conn.rc, 0);
    while (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // sent only says that the server has written. The pause lets all three records reach the
    // client's socket, so that the kit can take them in with the read below.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(conn.read_n(150), std::string(100, 'a') + std::string(50, 'b'));
    // The rest is inside the kit, not on the socket: a reader that only
    // polled the socket would wait for ever.
    pollfd p = {conn.fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    int held = 0;
    EXPECT_EQ(hmx_secure_soc_read(conn.soc, nullptr, 1, &held), 0);
    // Of the 300 octets sent, 150 have been read, yet the count is 50 and not 150: it covers the
    // rest of the opened second record only. Once those are read, the next query reports the third
    // record's 100.
    EXPECT_EQ(held, 50);
    char b[200];
    int done = 0;
    ASSERT_EQ(hmx_secure_soc_read(conn.soc, b, 50, &done), 0);
    EXPECT_EQ(done, 50);
    // The third record is still buffered but not yet opened.
    EXPECT_EQ(hmx_secure_soc_read(conn.soc, nullptr, 1, &held), 0);
    EXPECT_EQ(held, 100);
    EXPECT_EQ(conn.read_n(100), std::string(100, 'c'));
}

// Waits (at most ten seconds) until flag is set.
void wait_for(const std::atomic<bool> &flag) {
    // Running out of time is not reported; the caller goes on and its next check fails. The limit
    // also lets the peer's thread end when an assertion leaves the test before a flag is set.
    for (int i = 0; i < 2000 && !flag; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(DataPath, RecordSplitAcrossReceivesIsJoined) {
    Materials &m = Materials::get();
    ServerOptions o;
    o.cert = &m.server;
    // Octets of the second record that travel with the first: none, part
    // of its header, all of it but one octet, the whole header, the header
    // and part of its body.
    for (size_t extra : {0, 3, 4, 5, 15}) {
        SCOPED_TRACE(extra);
        // The flags order the two threads: the first piece is sent, the client checks its state,
        // go_on releases the second piece, and finished keeps the server from closing before that
        // is read. They are declared before peer, so they outlive its thread.
        std::atomic<bool> first_sent{false}, go_on{false}, finished{false};
        TlsPeer peer(o, [&](SSL *ssl) {
            // Both records are made in memory, then sent in two pieces.
            int fd = SSL_get_fd(ssl);
            // From SSL_set0_wbio on, what the server writes collects in memory while its reads
            // still come from the socket. The call hands mem over to ssl, so it is not freed here.
            BIO *mem = BIO_new(BIO_s_mem());
            SSL_set0_wbio(ssl, mem);
            SSL_write(ssl, std::string(100, 'a').data(), 100);
            // Only the first record is in memory now, so this is its length on the wire. In TLS
            // 1.3 with a 16-octet tag that is 5 + 100 + 1 + 16 = 122, and an extra of 3 puts the
            // cut at 125, inside the second header.
            size_t first = static_cast<size_t>(BIO_pending(mem));
            SSL_write(ssl, std::string(100, 'b').data(), 100);
            char *p = nullptr;
            long n = BIO_get_mem_data(mem, &p);
            std::string wire(p, static_cast<size_t>(n));
            size_t cut = first + extra;
            send(fd, wire.data(), cut, MSG_NOSIGNAL);
            first_sent = true;
            wait_for(go_on);
            send(fd, wire.data() + cut, wire.size() - cut, MSG_NOSIGNAL);
            wait_for(finished);
        });
        KitEnv env(m.ca_pem, nullptr);
        KitConn conn(env.env, peer.port(), "localhost");
        ASSERT_EQ(conn.rc, 0);
        wait_for(first_sent);
        EXPECT_EQ(conn.read_n(100), std::string(100, 'a'));
        // What came of the second record waits in the kit, not on the
        // socket: no whole record is held, and a read is "nothing now", not
        // a failure.
        pollfd pf = {conn.fd, POLLIN, 0};
        EXPECT_EQ(poll(&pf, 1, 0), 0);
        int held = -1;
        EXPECT_EQ(hmx_secure_soc_read(conn.soc, nullptr, 1, &held), 0);
        EXPECT_EQ(held, 0);
        char b[16];
        int done = -1;
        EXPECT_EQ(hmx_secure_soc_read(conn.soc, b, sizeof b, &done), HMX_ERR_WOULD_BLOCK);
        go_on = true;
        EXPECT_EQ(conn.read_n(100), std::string(100, 'b'));
        finished = true;
    }
}

TEST(DataPath, PeerCloseReadsAsZero) {
    Materials &m = Materials::get();
    ServerOptions o;
    o.cert = &m.server;
    TlsPeer peer(o, [](SSL *ssl) { SSL_write(ssl, "bye", 3); });
    KitEnv env(m.ca_pem, nullptr);
    KitConn conn(env.env, peer.port(), "localhost");
    ASSERT_EQ(conn.rc, 0);
    EXPECT_EQ(conn.read_n(3), "bye");
    peer.join();
    // Starting at would-block enters the loop, which retries for about a second (100 times 10 ms)
    // because the server's close may not have been taken in yet. An orderly end is a successful
    // read of 0 octets.
    int rc = HMX_ERR_WOULD_BLOCK, done = -1;
    char b[8];
    for (int i = 0; i < 100 && rc == HMX_ERR_WOULD_BLOCK; i++) {
        rc = hmx_secure_soc_read(conn.soc, b, sizeof b, &done);
        if (rc == HMX_ERR_WOULD_BLOCK) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(done, 0);
}

TEST(DataPath, LargeTransfersBothWays) {
    Materials &m = Materials::get();
    ServerOptions o;
    o.cert = &m.server;
    const size_t kSize = 4u << 20;
    TlsPeer peer(o, [&](SSL *ssl) {
        std::vector<char> b(65536);
        size_t total = 0;
        while (total < kSize) {
            int n = SSL_read(ssl, b.data(), static_cast<int>(b.size()));
            if (n <= 0) return;
            if (SSL_write(ssl, b.data(), n) != n) return;
            total += static_cast<size_t>(n);
        }
    });
    KitEnv env(m.ca_pem, nullptr);
    KitConn conn(env.env, peer.port(), "localhost");
    ASSERT_EQ(conn.rc, 0);
    std::string data(kSize, 0);
    // i * 7 alone repeats every 256 octets, so lost or swapped blocks could go unnoticed. The
    // second term shifts the pattern by one in each 4096-octet block: offset 0 holds 0 and offset
    // 4096 holds 1.
    for (size_t i = 0; i < kSize; i++) data[i] = static_cast<char>(i * 7 + i / 4096);
    std::string back;
    // Reading has to run beside the writing. The server echoes as it goes, so with nobody reading,
    // its writes would block once the socket buffers were full, it would stop reading, and
    // write_all would be stuck too.
    std::thread reader([&] { back = conn.read_n(kSize, 60000); });
    EXPECT_TRUE(conn.write_all(data));
    reader.join();
    // Compared inside EXPECT_TRUE so that a failure prints the size received and not two strings
    // of 4 MiB.
    EXPECT_TRUE(back == data) << back.size();
}

TEST(DataPath, SocketGetsNoDelay) {
    Materials &m = Materials::get();
    ServerOptions o;
    o.cert = &m.server;
    TlsPeer peer(o);
    KitEnv env(m.ca_pem, nullptr);
    KitConn conn(env.env, peer.port(), "localhost");
    ASSERT_EQ(conn.rc, 0);
    int v = 0;
    socklen_t l = sizeof v;
    ASSERT_EQ(getsockopt(conn.fd, IPPROTO_TCP, TCP_NODELAY, &v, &l), 0);
    EXPECT_NE(v, 0);
}

} // namespace

namespace {

TEST(Protocol, RenegotiationIsRefused) {
    Materials &m = Materials::get();
    ServerOptions o;
    o.cert = &m.server;
    o.max_version = TLS1_2_VERSION;   // TLS 1.3 has no renegotiation
    std::atomic<unsigned long> server_reason{0};
    std::atomic<bool> asked{false};
    TlsPeer peer(o, [&](SSL *ssl) {
        // On the server side these calls only send the request for a new handshake; they don't
        // wait for the client. Its answer arrives in the SSL_read below.
        if (SSL_renegotiate(ssl) != 1 || SSL_do_handshake(ssl) != 1) return;
        asked = true;
        char b[16];
        // Emptied so that the reason picked up after the failed read belongs to that read.
        ERR_clear_error();
        if (SSL_read(ssl, b, sizeof b) <= 0) server_reason = ERR_GET_REASON(ERR_peek_last_error());
    });
    KitEnv env(m.ca_pem, nullptr);
    KitConn conn(env.env, peer.port(), "localhost");
    ASSERT_EQ(conn.rc, 0);
    while (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Reading takes the server's request in; the kit answers it with a refusal.
    EXPECT_EQ(conn.read_n(1, 2000), "");
    // server_reason is stored after the server's read has failed, so it is final only once the
    // thread has ended.
    peer.join();
    EXPECT_EQ(server_reason.load(), static_cast<unsigned long>(SSL_R_NO_RENEGOTIATION));
}

} // namespace

namespace {

// Counterpart of PeerCloseReadsAsZero: the data before the close is still delivered, but the end
// is then an error code and not a successful read of 0 octets. A caller can so tell a complete
// stream from one that was cut off.
TEST(DataPath, AbruptCloseIsSocketClosedNotEndOfData) {
    Materials &m = Materials::get();
    ServerOptions o;
    o.cert = &m.server;
    TlsPeer peer(o, [](SSL *ssl) {
        SSL_write(ssl, "part", 4);
        // Gone without close_notify: a truncation, not an end.
        shutdown(SSL_get_fd(ssl), SHUT_RDWR);
    });
    KitEnv env(m.ca_pem, nullptr);
    KitConn conn(env.env, peer.port(), "localhost");
    ASSERT_EQ(conn.rc, 0);
    EXPECT_EQ(conn.read_n(4), "part");
    peer.join();
    int rc = HMX_ERR_WOULD_BLOCK, done = -1;
    char b[8];
    for (int i = 0; i < 100 && rc == HMX_ERR_WOULD_BLOCK; i++) {
        rc = hmx_secure_soc_read(conn.soc, b, sizeof b, &done);
        if (rc == HMX_ERR_WOULD_BLOCK) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(rc, HMX_ERR_SOCKET_CLOSED) << hmx_strerror(rc);
    EXPECT_EQ(done, 0);
}

} // namespace
