// test_sasl_slapd.cpp - the shipped SASL plug-in (libvelornsasl.so) against
// a private slapd with SASL users: every password mechanism binds and the
// session then is the user (an attribute only the user may read shows it),
// a wrong password gives 49, a relay that alters one octet of the server's
// final proof makes the bind fail although the server accepted it, and
// hostile answers of a scripted server (early success, more challenges
// than the mechanism has, oversized data) fail cleanly.
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ldap.h"
#include "support/scripted_server.h"
#include "support/slapd/slapd_fixture.h"

namespace fs = std::filesystem;
using namespace velorn_test;

namespace {

// SixteenThreadsWithOwnHandles picks from this array with t % 5, so a change in its length has to
// be carried over there.
const char *const kMechs[] = {"DIGEST-MD5", "CRAM-MD5", "SCRAM-SHA-1", "SCRAM-SHA-256", "SCRAM-SHA-512"};

SlapdInstance g_srv;
// Collects the message of a failed start and, after it, the name of each mechanism that could not
// be registered.
std::string g_srv_error;
bool g_started = false;

class SaslSlapd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        if (!slapd_installed(&why)) return;
        SlapdOptions o;
        o.sasl = true;
        // A failed start does not end the setup here; SetUp reports it through g_started before a
        // test body runs.
        g_started = start_slapd(o, &g_srv, &g_srv_error);
        // No configuration file of the machine's is read: the plug-in is
        // registered by path.
        char tmpl[] = "/tmp/velorn-sasl-conf-XXXXXX";
        if (mkdtemp(tmpl)) setenv("VELORNLDAP_CONF", tmpl, 1);
        for (const char *m : kMechs) {
            // The mechanisms are registered one by one, although they name the same library. The
            // casts are needed because the structure holds non-const pointers.
            plugin_info pi{const_cast<char *>("sasl"), const_cast<char *>(m), const_cast<char *>(VELORN_SASL_PLUGIN),
                           nullptr, nullptr};
            if (ldap_register_plugin(&pi) != LDAP_SUCCESS) g_srv_error += std::string("cannot register ") + m;
        }
    }
    static void TearDownTestSuite() {
        std::string ignored;
        if (g_started) stop_slapd(g_srv, &ignored);
        // The environment variable doubles as the record of the directory's name, so it must still
        // hold the value from suite setup at this point.
        if (const char *d = getenv("VELORNLDAP_CONF")) fs::remove_all(d);
    }
    void SetUp() override {
        std::string why;
        // A machine without slapd skips these tests; an installed slapd that did not start fails
        // them.
        if (!slapd_installed(&why)) GTEST_SKIP() << why;
        ASSERT_TRUE(g_started) << g_srv_error;
    }
};

// Builds the magic followed by items that each end in a zero byte. For "u1" and "pw" these are
// "authcid=u1" with its zero, 11 bytes, and "password=pw" with its zero, 12 bytes. The explicit
// length copies the whole magic, zero bytes included.
std::string cred_record(const std::string &user, const std::string &password) {
    std::string r(LDAP_PLUGIN_CRED_MAGIC, sizeof(LDAP_PLUGIN_CRED_MAGIC));
    for (const std::string &item : std::vector<std::string>{"authcid=" + user, "password=" + password}) {
        r += item;
        // Appending "\0" as a string literal would add nothing, since a literal ends at its first
        // zero.
        r.push_back('\0');
    }
    return r;
}

int sasl_bind(LDAP *ld, const char *mech, const std::string &user, const std::string &password) {
    std::string rec = cred_record(user, password);
    // Borrows the buffer of rec, which lives until the synchronous bind below returns. The length
    // has to be passed along because the record contains zero bytes.
    berval cred{static_cast<ber_len_t>(rec.size()), rec.data()};
    // The DN stays null: the user is named in the credentials record instead.
    return ldap_sasl_bind_s(ld, nullptr, mech, &cred, nullptr, nullptr, nullptr);
}

// The description of the SASL user as this session may read it.
std::string owner_only(LDAP *ld) {
    char attr[] = "description";
    char *attrs[] = {attr, nullptr};
    LDAPMessage *res = nullptr;
    int rc = ldap_search_ext_s(ld, g_srv.sasl_dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, nullptr,
                               nullptr, nullptr, 0, &res);
    // Stays "rc=0" when the search succeeds but the description is withheld, so callers can tell a
    // session without the right from one that is sasl1.
    std::string out = "rc=" + std::to_string(rc);
    if (LDAPMessage *e = res ? ldap_first_entry(ld, res) : nullptr) {
        char **v = ldap_get_values(ld, e, attr);
        if (v && v[0]) out = v[0];
        ldap_value_free(v);
    }
    // The entry belongs to res, so the result is freed after the last use of the entry.
    ldap_msgfree(res);
    return out;
}

TEST_F(SaslSlapd, EveryMechanismBindsAsTheUser) {
    for (const char *m : kMechs) {
        SCOPED_TRACE(m);
        LDAP *ld = ldap_init(g_srv.host.c_str(), g_srv.port);
        ASSERT_NE(ld, nullptr);
        EXPECT_EQ(owner_only(ld), "rc=0");   // anonymous: not shown
        // The same handle searches before and after, so the changed answer is the effect of this
        // bind. A failed bind ends the test, as the next check would then say nothing about the
        // mechanism.
        ASSERT_EQ(sasl_bind(ld, m, g_srv.sasl_user, g_srv.sasl_password), LDAP_SUCCESS);
        EXPECT_EQ(owner_only(ld), "seen by sasl1 only");
        ldap_unbind(ld);
    }
}

TEST_F(SaslSlapd, WrongPasswordAndBadCredentials) {
    for (const char *m : kMechs) {
        SCOPED_TRACE(m);
        LDAP *ld = ldap_init(g_srv.host.c_str(), g_srv.port);
        EXPECT_EQ(sasl_bind(ld, m, g_srv.sasl_user, g_srv.sasl_password + "x"), LDAP_INVALID_CREDENTIALS);
        // Shows two things after the refused bind: the connection still works, and it has gained
        // no rights. The next bind reuses the handle.
        EXPECT_EQ(owner_only(ld), "rc=0");
        // slapd answers an unknown SASL name with 80 (no entry to take the
        // secret from) or 49, by mechanism.
        int rc = sasl_bind(ld, m, "nosuchuser", g_srv.sasl_password);
        EXPECT_TRUE(rc == LDAP_INVALID_CREDENTIALS || rc == LDAP_OTHER) << rc;
        EXPECT_EQ(owner_only(ld), "rc=0");
        ldap_unbind(ld);
    }
    LDAP *ld = ldap_init(g_srv.host.c_str(), g_srv.port);
    // The plug-in takes credentials records only.
    char raw[] = "password";
    // Eight octets of plain password without the magic in front; the length leaves out the array's
    // zero byte.
    berval cred{8, raw};
    EXPECT_EQ(ldap_sasl_bind_s(ld, nullptr, "SCRAM-SHA-256", &cred, nullptr, nullptr, nullptr), LDAP_PARAM_ERROR);
    // A layer is not on offer.
    std::string rec = cred_record(g_srv.sasl_user, g_srv.sasl_password);
    // Another item can simply be appended, because cred_record ends its items with a zero byte. A
    // minimum strength above zero demands a security layer.
    rec += "secprops=minssf=56";
    rec.push_back('\0');
    berval withprops{static_cast<ber_len_t>(rec.size()), rec.data()};
    EXPECT_EQ(ldap_sasl_bind_s(ld, nullptr, "DIGEST-MD5", &withprops, nullptr, nullptr, nullptr), LDAP_PARAM_ERROR);
    char *text = nullptr;
    ldap_get_lderrno(ld, nullptr, &text);
    // The null check is needed because building a std::string from a null pointer is undefined.
    EXPECT_NE(std::string(text ? text : "").find("security layer"), std::string::npos);
    ldap_memfree(text);
    ldap_unbind(ld);
}

TEST_F(SaslSlapd, SixteenThreadsWithOwnHandles) {
    std::atomic<int> ok{0}, identities{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            // With 16 threads the first mechanism gets four of them (0, 5, 10 and 15) and the
            // others three each, so different mechanisms run side by side in one process.
            const char *mech = kMechs[t % 5];
            LDAP *ld = ldap_init(g_srv.host.c_str(), g_srv.port);
            if (!ld) return;
            // Ten binds in a row on one handle, so a bind has to work on a session that is already
            // bound. 16 threads times 10 gives the 160 expected below.
            for (int i = 0; i < 10; ++i)
                if (sasl_bind(ld, mech, g_srv.sasl_user, g_srv.sasl_password) == LDAP_SUCCESS) ++ok;
            // Checks the identity after the last bind, when state shared between handles would
            // have had time to mix.
            if (owner_only(ld) == "seen by sasl1 only") ++identities;
            ldap_unbind(ld);
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(ok.load(), 160);
    EXPECT_EQ(identities.load(), 16);
}

// A relay between client and server that changes one octet of the SASL
// credentials in a successful BindResponse (the server's final proof).
class ProofRelay {
public:
    // The socket listens before the thread starts, so a client may connect as soon as the
    // constructor returns; the backlog holds it until run accepts. sin_port stays zero, which lets
    // the kernel choose a free port.
    ProofRelay(int upstream_port, bool alter) : upstream_(upstream_port), alter_(alter) {
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(lfd_, 4);
        socklen_t len = sizeof a;
        // Reads back the port that the kernel chose, for port().
        getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    // The order is fixed: run still polls lfd_, so the descriptor is closed after the join. The
    // polls in run time out after 50 ms, which bounds how long the flag goes unnoticed while run
    // waits.
    ~ProofRelay() {
        stop_ = true;
        thread_.join();
        close(lfd_);
    }
    int port() const { return port_; }
    int altered() const { return altered_; }

private:
    // Returns the size of the first element with its header. The octets 30 82 01 00 give n = 2,
    // len = 256 and hdr = 4, so the result is 260 once b holds that many octets and 0 before.
    static size_t element_size(const std::vector<uint8_t> &b) {   // 0: not complete yet
        if (b.size() < 2) return 0;
        size_t len = b[1], hdr = 2;
        if (len & 0x80) {
            size_t n = len & 0x7f;
            if (b.size() < 2 + n) return 0;
            len = 0;
            for (size_t i = 0; i < n; ++i) len = (len << 8) | b[2 + i];
            hdr += n;
        }
        return b.size() >= hdr + len ? hdr + len : 0;
    }
    // Reads a TLV header at p; returns the contents' offset, length in *len.
    static size_t tlv(const std::vector<uint8_t> &m, size_t p, size_t *len) {
        // Does no bounds checks, so m has to be a whole message, which run makes sure of with
        // element_size.
        size_t l = m[p + 1], h = 2;
        if (l & 0x80) {
            size_t n = l & 0x7f;
            l = 0;
            for (size_t i = 0; i < n; ++i) l = (l << 8) | m[p + 2 + i];
            h += n;
        }
        *len = l;
        return p + h;
    }
    // Walks the message by offsets: tlv gives the start of the contents, and adding the length
    // steps over the element. Messages other than a successful bind response leave unchanged.
    void maybe_alter(std::vector<uint8_t> &m) {
        size_t len;
        size_t p = tlv(m, 0, &len);       // LDAPMessage
        p = tlv(m, p, &len) + len;        // message id
        if (m[p] != 0x61) return;
        size_t oplen;
        size_t op = tlv(m, p, &oplen);
        size_t end = op + oplen;
        size_t q = tlv(m, op, &len);      // resultCode
        // Challenges carry result code 14 and pass untouched, so the exchange reaches its final
        // message before something is altered.
        if (len != 1 || m[q] != 0) return;
        q += len;
        for (int i = 0; i < 2; ++i) q = tlv(m, q, &len) + len;   // matchedDN, diagnosticMessage
        // What follows the three fixed fields is optional. 0x87 is the context tag of the server's
        // SASL credentials, and other fields are stepped over.
        while (q < end) {
            uint8_t tag = m[q];
            size_t v = tlv(m, q, &len);
            if (tag == 0x87 && len > 0) {
                // Flipping the lowest bit keeps the length, so the message still parses and only
                // the proof is wrong; 0x3d, for example, becomes 0x3c.
                m[v + len - 1] ^= 0x01;
                // Counted before run forwards the message, so a client that has its bind result
                // already finds the new count in altered().
                ++altered_;
                return;
            }
            q = v + len;
        }
    }
    // Serves one client at a time: accept, open a connection to slapd, pump both directions until
    // one side ends, then wait for the next client.
    void run() {
        while (!stop_) {
            pollfd pl{lfd_, POLLIN, 0};
            // The short timeout lets the loop look at stop_ again while nobody connects.
            if (poll(&pl, 1, 50) <= 0) continue;
            int c = accept(lfd_, nullptr, nullptr);
            int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(upstream_));
            if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                close(c);
                close(s);
                continue;
            }
            // Collects octets from the server until a message is complete. The client's direction
            // needs no such buffer because it is passed on as read.
            std::vector<uint8_t> down;
            bool open = true;
            while (open && !stop_) {
                pollfd f[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
                if (poll(f, 2, 50) <= 0) continue;
                uint8_t buf[65536];
                // Looks at revents as a whole, not just POLLIN, so a hang-up or error also leads
                // to the read, which then ends the session.
                if (f[0].revents) {
                    ssize_t n = read(c, buf, sizeof buf);
                    if (n <= 0 || write(s, buf, static_cast<size_t>(n)) != n) open = false;
                }
                if (open && f[1].revents) {
                    ssize_t n = read(s, buf, sizeof buf);
                    if (n <= 0) {
                        open = false;
                    } else {
                        down.insert(down.end(), buf, buf + n);
                        // One read may bring several messages or part of one. Complete ones are
                        // forwarded in order, and the remainder waits in down for the next read.
                        for (size_t k; (k = element_size(down)) != 0;) {
                            std::vector<uint8_t> m(down.begin(), down.begin() + static_cast<long>(k));
                            down.erase(down.begin(), down.begin() + static_cast<long>(k));
                            if (alter_) maybe_alter(m);
                            if (write(c, m.data(), m.size()) != static_cast<ssize_t>(m.size())) open = false;
                        }
                    }
                }
            }
            close(c);
            close(s);
        }
    }

    int upstream_;
    bool alter_;
    int lfd_ = -1;
    int port_ = 0;
    // stop_ and altered_ are atomic because the test's thread and the relay's thread both use
    // them; the plain members are set before the thread starts and not changed while it runs.
    std::atomic<bool> stop_{false};
    std::atomic<int> altered_{0};
    std::thread thread_;
};

TEST_F(SaslSlapd, AlteredFinalProofFailsTheBind) {
    // Mechanisms whose server sends a final proof with its success.
    for (const char *m : {"DIGEST-MD5", "SCRAM-SHA-1", "SCRAM-SHA-256", "SCRAM-SHA-512"}) {
        // The run without alteration is the control: it shows that the relay itself does not
        // disturb the bind, so the failure in the other run comes from the changed octet.
        for (bool alter : {false, true}) {
            SCOPED_TRACE(std::string(m) + (alter ? " altered" : " as sent"));
            // A fresh relay per run, so altered() starts at zero.
            ProofRelay relay(g_srv.port, alter);
            LDAP *ld = ldap_init("127.0.0.1", relay.port());
            ASSERT_NE(ld, nullptr);
            int rc = sasl_bind(ld, m, g_srv.sasl_user, g_srv.sasl_password);
            if (alter) {
                EXPECT_EQ(relay.altered(), 1);
                // A local error, not 49: the server had reported success and the client rejected
                // its proof.
                EXPECT_EQ(rc, LDAP_LOCAL_ERROR);
                char *text = nullptr;
                ldap_get_lderrno(ld, nullptr, &text);
                EXPECT_NE(std::string(text ? text : "").find("proof"), std::string::npos);
                ldap_memfree(text);
            } else {
                EXPECT_EQ(rc, LDAP_SUCCESS);
            }
            ldap_unbind(ld);
        }
    }
}

// Fields are result code, matched DN and diagnostic text, then optional credentials. with_cred
// separates a credentials field that is present but empty from one that is absent.
Bytes bind_response(int id, int code, const std::string &servercred = "", bool with_cred = false,
                    const std::string &text = "") {
    Bytes op = concat({ber_int(0x0a, code), ber_str(0x04, ""), ber_str(0x04, text)});
    if (with_cred || !servercred.empty()) op = concat({op, ber_str(0x87, servercred)});
    return ldap_message(id, 0x61, op);
}

// Uses TEST without the fixture because no slapd is involved, so it also runs where slapd is not
// installed. It therefore registers the mechanisms itself, and registering them a second time in
// the same process has to succeed.
TEST(SaslHostile, ScriptedAnswersFailCleanly) {
    for (const char *m : kMechs) {
        plugin_info pi{const_cast<char *>("sasl"), const_cast<char *>(m), const_cast<char *>(VELORN_SASL_PLUGIN),
                       nullptr, nullptr};
        ASSERT_EQ(ldap_register_plugin(&pi), LDAP_SUCCESS);
    }
    struct Case {
        const char *what;
        const char *mech;
        // One reply per client request, in order. The message ids count from 1 because each case
        // uses a new handle. Code 14 means that the bind is still in progress.
        std::vector<Bytes> answers;
        int want;
        const char *text = "";   // in the session's error text
    } cases[] = {
        {"success before the client's first message is answered", "SCRAM-SHA-256", {bind_response(1, 0)},
         LDAP_LOCAL_ERROR},
        {"success without the final proof", "DIGEST-MD5",
         {bind_response(1, 14, "realm=\"x\",nonce=\"abc\",qop=\"auth\",charset=utf-8,algorithm=md5-sess"),
          bind_response(2, 0)},
         LDAP_LOCAL_ERROR},
        {"another challenge after CRAM-MD5's answer", "CRAM-MD5",
         {bind_response(1, 14, "<1.2@host>"), bind_response(2, 14, "<3.4@host>")}, LDAP_PROTOCOL_ERROR},
        {"a forged first SCRAM message", "SCRAM-SHA-1", {bind_response(1, 14, "garbage")}, LDAP_LOCAL_ERROR},
        {"oversized server data", "CRAM-MD5", {bind_response(1, 14, std::string(70000, 'c'))},
         LDAP_DECODING_ERROR},
        {"a server demanding a security layer", "SCRAM-SHA-256",
         {bind_response(1, LDAP_INAPPROPRIATE_AUTH, "", false, "SASL(-15): mechanism too weak for this user")},
         LDAP_INAPPROPRIATE_AUTH, "too weak"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server;
        for (const Bytes &a : c.answers) server.expect_request().reply(a);
        server.hold();
        LDAP *ld = ldap_init(server.host().c_str(), 0);
        ASSERT_NE(ld, nullptr);
        // User and password are arbitrary, since the script answers without checking them.
        EXPECT_EQ(sasl_bind(ld, c.mech, "u1", "pw"), c.want);
        char *text = nullptr;
        // The error kept in the session has to agree with the code that the bind returned.
        EXPECT_EQ(ldap_get_lderrno(ld, nullptr, &text), c.want);
        EXPECT_NE(std::string(text ? text : "").find(c.text), std::string::npos) << (text ? text : "");
        ldap_memfree(text);
        ldap_unbind(ld);
    }
}

} // namespace
