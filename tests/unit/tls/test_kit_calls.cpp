// What the library asks of the security kit: which kit libraries it opens
// and refuses, and the exact calls of an initialisation, of a secure
// connection and of the environment references, seen through a recording
// test kit. The I/O callbacks the kit is given are driven over socket
// pairs.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ldap.h"
#include "common/alloc.h"
#include "session/session.h"
#include "transport/ldap_ssl.h"

namespace {

const std::string kKits = TLS_STUB_KITS;

// mkdtemp overwrites the X characters in place, so the template is a local array and not a string
// literal. An empty string comes back when the directory cannot be made.
std::string temp_dir() {
    char t[] = "/tmp/tls-kit-test-XXXXXX";
    return mkdtemp(t) ? t : "";
}

// A settings store naming dir as the kit's directory (empty: no value).
class Store {
  public:
    // Only the variable is set here. The registry file it names does not exist until lib_path
    // writes it, so a test calls lib_path before it initialises the library.
    Store() : dir_(temp_dir()) { setenv("VELORNLDAP_REGISTRY", (dir_ + "/registry").c_str(), 1); }
    ~Store() {
        // The variable goes before the directory, so the environment never names a store that has
        // already been removed.
        unsetenv("VELORNLDAP_REGISTRY");
        (void)!system(("rm -rf '" + dir_ + "'").c_str());
    }
    // Opening the stream truncates the file, so each call replaces the previous setting. An empty
    // dir still writes the section heading, which keeps "no LibPath value" a different case from
    // having no store at all.
    void lib_path(const std::string &dir) {
        std::ofstream f(dir_ + "/registry");
        f << "[SOFTWARE\\Velorn\\HMX8\\CurrentVersion]\n";
        if (!dir.empty()) f << "LibPath = " << dir << "\n";
    }
    const std::string &dir() const { return dir_; }

  private:
    std::string dir_;
};

// Linux lists the path of every file mapped into the process here, so one line with "libhmx" in it
// means that some kit library, main or companion, is still loaded. Reading the map also catches a
// handle that was opened and never closed.
bool kit_mapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("libhmx") != std::string::npos) return true;
    return false;
}

// The recording kit's own functions, from the copy the library opened.
struct Recorder {
    void *h = nullptr;
    const char *(*log)() = nullptr;
    void (*clear)() = nullptr;
    void (*init_rc)(int) = nullptr;
    void (*fail_attr)(int) = nullptr;
    Recorder() {
        // RTLD_NOLOAD gives a handle only if this library is already in the process. The functions
        // below therefore act on the same log the library under test writes to, and a kit that was
        // never loaded leaves every pointer null instead of being loaded by the test.
        h = dlopen((kKits + "/full/libhmx8ssl.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!h) return;
        log = reinterpret_cast<const char *(*)()>(dlsym(h, "stub_log"));
        clear = reinterpret_cast<void (*)()>(dlsym(h, "stub_clear"));
        init_rc = reinterpret_cast<void (*)(int)>(dlsym(h, "stub_set_init_rc"));
        fail_attr = reinterpret_cast<void (*)(int)>(dlsym(h, "stub_fail_attribute"));
    }
    ~Recorder() {
        // A successful dlopen with RTLD_NOLOAD still adds a reference. This gives back that one
        // only and leaves the library's own in place.
        if (h) dlclose(h);
    }
    // The text is copied before clear empties the log it came from. Each call thus returns just
    // what was recorded since the last take or clear, which lets the tests check one step at a
    // time.
    std::string take() {
        std::string s = log();
        clear();
        return s;
    }
};

// Loads the recording kit through a client initialisation.
class KitCalls : public ::testing::Test {
  protected:
    // The order matters: the store must name the kit before the initialisation opens it, and
    // Recorder can attach only afterwards. The expected 0 also needs a process where no client
    // initialisation has succeeded yet, because a second one gets LDAP_SSL_ALREADY_INITIALIZED.
    void SetUp() override {
        store_.lib_path(kKits + "/full");
        // The default key database is looked for below this directory: with no database given, the
        // preparation table expects home/etc/ldapkey.kdb in the test directory.
        setenv("RAZEZERUDE_ROZURIZ", (store_.dir() + "/home").c_str(), 1);
        int reason = -1;
        ASSERT_EQ(ldap_ssl_client_init((store_.dir() + "/key.kdb").c_str(), nullptr, 0, &reason), 0);
        EXPECT_EQ(reason, 0);
        rec_ = std::make_unique<Recorder>();
        ASSERT_NE(rec_->log, nullptr);
    }
    void TearDown() override { unsetenv("RAZEZERUDE_ROZURIZ"); }
    std::string key(const char *name) const { return store_.dir() + "/" + name; }
    // Members are destroyed in reverse order, so rec_ lets go of the kit before store_ deletes the
    // directory.
    Store store_;
    std::unique_ptr<Recorder> rec_;
};

TEST(KitLoader, RefusedKitsGive118AndLeaveNothingMapped) {
    Store store;
    std::string copy = store.dir() + "/writable";
    // The copy differs from the full kit only in the group write bit of one library. As the full
    // kit loads at the end of this test, a refusal of the copy can come only from its place or its
    // permissions.
    ASSERT_EQ(system(("cp -r '" + kKits + "/full' '" + copy + "' && chmod g+w '" + copy + "/libhmx8ssl.so'").c_str()),
              0);
    // Every row expects the same outcome from both kinds of initialisation. A row's environment
    // variable is set just before its calls and removed after them, so it cannot cause the refusal
    // of a later row.
    struct Case {
        const char *what;
        std::string lib_path;   // "-": no store at all
        const char *env_name, *env_value;
    } cases[] = {
        {"no settings store", "-", nullptr, nullptr},
        {"no LibPath value", "", nullptr, nullptr},
        {"relative LibPath", "tests/unit/tls/full", nullptr, nullptr},
        {"a companion library missing", kKits + "/nolib", nullptr, nullptr},
        {"a function missing", kKits + "/nosym", nullptr, nullptr},
        {"a kit file others may write", copy, nullptr, nullptr},
        {"shipped MRB refused", kKits + "/full", "HMX_SHIPPED_MRB", "True"},
        {"another version not installed", kKits + "/full", "HMX_CLIENT_VERSION", "9"},
        {"a version that leaves the directory", kKits + "/full", "HMX_CLIENT_VERSION", "8/../8"},
    };
    EXPECT_EQ(ldap_ssl_init("127.0.0.1", 636, nullptr), nullptr) << "before any initialisation";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.lib_path == "-") unsetenv("VELORNLDAP_REGISTRY");
        else {
            setenv("VELORNLDAP_REGISTRY", (store.dir() + "/registry").c_str(), 1);
            store.lib_path(c.lib_path);
        }
        if (c.env_name) setenv(c.env_name, c.env_value, 1);
        // Starting from -1 shows that the call really stored a reason, since a variable left
        // untouched would fail the comparison.
        int reason = -1;
        EXPECT_EQ(ldap_ssl_client_init(nullptr, nullptr, 0, &reason), LDAP_SSL_NOT_AVAILABLE);
        EXPECT_EQ(reason, LDAP_SSL_NOT_AVAILABLE);
        reason = -1;
        EXPECT_EQ(ldap_ssl_environment_init(nullptr, nullptr, 0, &reason), LDAP_SSL_NOT_AVAILABLE);
        EXPECT_EQ(reason, LDAP_SSL_NOT_AVAILABLE);
        if (c.env_name) unsetenv(c.env_name);
        // A kit can be refused after some of its libraries are open, for example when one function
        // is missing. Whatever was opened by then must be closed again, after both attempts.
        EXPECT_FALSE(kit_mapped());
        EXPECT_EQ(ldap_ssl_init("127.0.0.1", 636, nullptr), nullptr);
        void *block[17] = {};
        getLoadPtrs(block);
        EXPECT_EQ(block[0], nullptr);
    }
    // The same store with a usable kit loads it.
    setenv("VELORNLDAP_REGISTRY", (store.dir() + "/registry").c_str(), 1);
    // A refusal must not be remembered: after nine refused rows the same process still loads a
    // good kit as soon as the store names one.
    store.lib_path(kKits + "/full");
    EXPECT_EQ(ldap_ssl_client_init((store.dir() + "/k.p12").c_str(), "pw", 0, nullptr), 0);
    EXPECT_TRUE(kit_mapped());
}

TEST_F(KitCalls, ClientInitCallsInOrderAndASecondIsRefused) {
    // A fresh environment without a password: the stash file beside the
    // database. The one SetUp made is unused and goes first.
    rec_->clear();
    ASSERT_EQ(ldap_ssl_environment_init(key("key.kdb").c_str(), nullptr, 0, nullptr), 0);
    // The whole log is compared, so an extra, missing or reordered call fails. The time-out of 0
    // passed in shows up as the default of 43200 seconds, which is 12 hours, and the stash name is
    // the database name with its extension replaced: key.kdb gives key.sth.
    std::string expect = "environment_close\n"
                         "environment_open\n"
                         "set_numeric env 302 43200\n"
                         "set_enum env 407 518\n"
                         "set_enum env 415 545\n"
                         "set_buffer env 201 " + key("key.kdb") + "\n"
                         "get_buffer 201\n"
                         "set_buffer env 204 " + key("key.sth") + "\n"
                         "set_callback 800 read=1 write=1 sockopt=1 others=0\n"
                         "environment_init -> 0\n";
    EXPECT_EQ(rec_->take(), expect);
    int reason = -1;
    // The refusal shows in the return value alone: reason is set to 0, not to the same code.
    EXPECT_EQ(ldap_ssl_client_init(key("other.kdb").c_str(), "pw", 0, &reason), LDAP_SSL_ALREADY_INITIALIZED);
    EXPECT_EQ(reason, 0);
    EXPECT_EQ(rec_->take(), "") << "a refused second initialisation touches nothing";
}

TEST_F(KitCalls, EnvironmentPreparationTable) {
    // Each row prepares one new environment. Three rows need a closer look. A time-out of 86401 is
    // refused only after environment_open, but before attribute 302 is set. In dir.d/keyfile the
    // dot belongs to the directory, so .sth is appended to the whole name. In the FIPS row the
    // first environment_init returns 207, and the second attempt sets 415 to 545 and hands over
    // the password again.
    struct Case {
        const char *what;
        const char *keydb;   // relative to the test directory; NULL: the default
        const char *pw;
        int timeout;
        bool fips;
        int rc;
        std::vector<std::string> lines;   // expected among the calls, in order
        std::vector<std::string> absent;
    } cases[] = {
        {"time-out above a day", "a.kdb", "pw", 86401, false, LDAP_SSL_PARAM_ERROR, {"environment_open"},
         {"set_numeric env 302"}},
        {"time-out of a day", "a.kdb", "pw", 86400, false, 0, {"set_numeric env 302 86400"}, {}},
        {"a password, no stash", "a.kdb", "pw", 5, false, 0, {"set_buffer env 202 (secret)"}, {"env 204"}},
        {"an empty password means the stash", "a.kdb", "", 5, false, 0, {"set_buffer env 204"}, {"env 202"}},
        {"no extension", "dir.d/keyfile", nullptr, 5, false, 0,
         {"set_buffer env 204 " + key("dir.d/keyfile.sth")}, {}},
        {"default database under the home", nullptr, nullptr, 5, false, 0,
         {"set_buffer env 201 " + key("home/etc/ldapkey.kdb"), "set_buffer env 204 " + key("home/etc/ldapkey.sth")},
         {}},
        {"FIPS retried without the provider", "a.kdb", "pw", 5, true, 0,
         {"set_enum env 416 547", "set_enum env 415 544", "set_buffer env 202 (secret)", "environment_init -> 207",
          "set_enum env 415 545", "set_enum env 420 573", "set_buffer env 202 (secret)", "environment_init -> 0"},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The mode outlives a single call, so every row sets it, on or off, and the end of the
        // test switches it off again.
        ldap_ssl_set_fips_mode_np(c.fips ? 1 : 0);
        rec_->clear();
        std::string db = c.keydb ? key(c.keydb) : "";
        int reason = -1;
        EXPECT_EQ(ldap_ssl_environment_init(c.keydb ? db.c_str() : nullptr, c.pw, c.timeout, &reason), c.rc);
        std::string log = rec_->take();
        size_t at = 0;
        for (const std::string &l : c.lines) {
            // The search starts behind the previous match, which makes the list an ordered one.
            // The FIPS row names "set_buffer env 202 (secret)" twice, and the second search can be
            // met only by a later call. After a miss the position stays put, so the remaining
            // lines are still checked.
            size_t p = log.find(l, at);
            EXPECT_NE(p, std::string::npos) << "missing or out of order: " << l << "\n" << log;
            if (p != std::string::npos) at = p + l.size();
        }
        for (const std::string &l : c.absent) EXPECT_EQ(log.find(l), std::string::npos) << l << "\n" << log;
        EXPECT_EQ(log.find("\"pw\""), std::string::npos);
    }
    ldap_ssl_set_fips_mode_np(0);
}

TEST_F(KitCalls, Pkcs11DescriptionsTable) {
    char lib[] = "/usr/lib/softhsm/libsofthsm2.so", label[] = "token", pw[] = "1234";
    // The last two members of desc are the key storage and the accelerator mode. The two result
    // codes show where each check sits: the fixture has already initialised the client, so
    // LDAP_SSL_PARAM_ERROR from the client call means the description was checked before that
    // state. The row with neither storage nor acceleration passes this first check, and only the
    // environment call refuses it.
    struct Case {
        const char *what;
        LDAP_PKCS11_DESC desc;
        const char *keydb;
        int client_rc, env_rc;
        const char *lines;   // expected PKCS#11 calls of a successful preparation
    } cases[] = {
        {"accelerator mode above 7", {lib, label, pw, 0, 8}, "a.kdb", LDAP_SSL_PARAM_ERROR, LDAP_PARAM_ERROR, nullptr},
        {"key storage 2", {lib, label, pw, 2, 1}, "a.kdb", LDAP_SSL_PARAM_ERROR, LDAP_SSL_PARAM_ERROR, nullptr},
        {"no library path", {nullptr, label, pw, 1, 0}, "a.kdb", LDAP_SSL_PARAM_ERROR, LDAP_SSL_PARAM_ERROR, nullptr},
        {"keys on the device, no database, no label", {lib, nullptr, pw, 1, 0}, nullptr, LDAP_SSL_PARAM_ERROR,
         LDAP_SSL_PARAM_ERROR, nullptr},
        {"keys on the device, no database, no password", {lib, label, nullptr, 1, 0}, nullptr,
         LDAP_SSL_PARAM_ERROR, LDAP_SSL_PARAM_ERROR, nullptr},
        {"neither key storage nor acceleration", {lib, label, pw, 0, 0}, "a.kdb", LDAP_SSL_ALREADY_INITIALIZED,
         LDAP_SSL_PARAM_ERROR, nullptr},
        {"accelerator mode 7", {lib, nullptr, nullptr, 0, 7}, "a.kdb", LDAP_SSL_ALREADY_INITIALIZED, 0,
         "set_buffer env 213 /usr/lib/softhsm/libsofthsm2.so\nset_enum env 417 551\nset_enum env 417 553\n"
         "set_enum env 417 549\n"},
        {"token on the device", {lib, label, pw, 1, 0}, "a.kdb", LDAP_SSL_ALREADY_INITIALIZED, 0,
         "set_buffer env 213 /usr/lib/softhsm/libsofthsm2.so\nset_buffer env 215 (secret)\nset_buffer env 214 token\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string db = c.keydb ? key(c.keydb) : "";
        const char *dbp = c.keydb ? db.c_str() : nullptr;
        rec_->clear();
        EXPECT_EQ(ldap_ssl_pkcs11_client_init(dbp, "pw", 0, nullptr, &c.desc), c.client_rc);
        // The calls of the client attempt are dropped here, so the log examined below belongs to
        // the environment call alone.
        rec_->clear();
        EXPECT_EQ(ldap_ssl_pkcs11_environment_init(dbp, "pw", 0, nullptr, &c.desc), c.env_rc);
        std::string log = rec_->take();
        if (c.lines) {
            EXPECT_NE(log.find(c.lines), std::string::npos) << log;
        }
        // A description that the client call rejects outright must also stop the environment call
        // before it opens anything in the kit, hence the empty log.
        if (c.client_rc != LDAP_SSL_ALREADY_INITIALIZED) {
            EXPECT_EQ(log, "") << "checked before anything else";
        }
    }
}

TEST_F(KitCalls, HandlesKeepTheirEnvironmentUntilFreed) {
    LDAP *first = ldap_ssl_init("127.0.0.1", 636, nullptr);
    ASSERT_NE(first, nullptr);
    ldap_ssl_env *a = first->ld_ssl_env;
    ASSERT_NE(a, nullptr);
    // The count covers handles only. That this environment is also the library's current one adds
    // nothing to it.
    EXPECT_EQ(a->count, 1u);
    rec_->clear();
    ASSERT_EQ(ldap_ssl_environment_init(key("b.kdb").c_str(), "pw", 0, nullptr), 0);
    EXPECT_EQ(rec_->take().find("environment_close"), std::string::npos) << "the first is still used";
    LDAP *second = ldap_ssl_init("127.0.0.1", 636, "label");
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second->ld_ssl_env, a);
    EXPECT_EQ(first->ld_ssl_env, a);
    EXPECT_STREQ(second->ssl_cert_label, "label");
    EXPECT_EQ(second->ld_ssl, 1);

    // A handle holds one reference: taking the current one gives up the
    // old, which closes as nobody else uses it.
    ldap_ssl_env *b = second->ld_ssl_env;
    LDAP *plain = ldap_init("127.0.0.1", 389);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(ssl_take_env_ref(plain), 0);
    EXPECT_EQ(ssl_take_env_ref(plain), 0);
    EXPECT_EQ(b->count, 2u);
    // The first handle moves from a to b. It was the last user of a, which is no longer current,
    // so a is closed and must not be touched from here on, while b rises from 2 to 3.
    EXPECT_EQ(ssl_take_env_ref(first), 0);
    EXPECT_EQ(first->ld_ssl_env, b);
    EXPECT_EQ(b->count, 3u);
    EXPECT_NE(rec_->take().find("environment_close"), std::string::npos);

    EXPECT_EQ(ldap_unbind(plain), 0);
    EXPECT_EQ(ldap_unbind(first), 0);
    EXPECT_EQ(b->count, 1u);
    // This takes the count of b from 1 to 0, yet b is not closed, because it is still the current
    // environment. Only an environment that is both unused and replaced goes away.
    EXPECT_EQ(ldap_unbind(second), 0);
    EXPECT_EQ(rec_->take(), "") << "the current environment stays open for new handles";
}

// A loopback listener that takes every connection and holds it until the
// test ends, counting the octets that arrive.
struct Holder {
    int fd = -1, port = 0;
    std::atomic<long> received{0};
    std::atomic<int> accepted{0};
    std::atomic<bool> stop{false};
    std::thread th;
    // Binding to port 0 lets the system choose a free port, which getsockname then reads back. The
    // socket listens before the thread starts, so a client may connect as soon as the constructor
    // returns.
    Holder() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t l = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
        port = ntohs(a.sin_port);
        listen(fd, 16);
        // The poll of 20 ms bounds how long the thread takes to notice stop. Accepted sockets are
        // non-blocking, so the receive loop ends when a connection has no more data instead of
        // hanging on a silent one. Nothing is ever sent back.
        th = std::thread([this] {
            std::vector<int> conns;
            while (!stop) {
                pollfd p = {fd, POLLIN, 0};
                if (poll(&p, 1, 20) == 1) {
                    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if (c >= 0) {
                        conns.push_back(c);
                        ++accepted;
                    }
                }
                char b[4096];
                for (int c : conns)
                    for (ssize_t n; (n = recv(c, b, sizeof b, 0)) > 0;) received += n;
            }
            for (int c : conns) close(c);
        });
    }
    // The thread must have ended before fd is closed, as it polls and accepts on it until then.
    ~Holder() {
        stop = true;
        th.join();
        close(fd);
    }
};

TEST_F(KitCalls, SecureConnectionCallsAndFailedHandshake) {
    // init_rc is what the kit's handshake is made to return and fail_attr is the attribute it is
    // made to refuse, with 0 for none. lines must appear as one unbroken run of the log, and an
    // ext of 0 means the extended error is not compared.
    struct Case {
        const char *what;
        int init_rc;
        int fail_attr;
        const char *cipher;
        int bind_rc, ext;
        const char *lines;
    } cases[] = {
        {"handshake done", 0, 0, "TLS_AES_128_GCM_SHA256", LDAP_SUCCESS, 0,
         "secure_soc_open\nset_numeric soc 300 fd\nset_buffer soc 240 127.0.0.1\nset_buffer soc 203 client\n"
         "set_buffer soc 206 TLS_AES_128_GCM_SHA256\nset_enum soc 403 511\nsecure_soc_init -> 0\nget_buffer 207\n"},
        {"certificate refused", HMX_ERR_VALIDATE_CERT, 0, nullptr, LDAP_SERVER_DOWN, LDAP_SSL_HANDSHAKE_FAILED,
         "secure_soc_init -> 8\nsecure_soc_close\n"},
        {"peer host refused", 0, HMX_PEER_HOST, nullptr, LDAP_SERVER_DOWN, 0,
         "set_buffer soc 240 127.0.0.1\nsecure_soc_close\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Holder peer;
        rec_->init_rc(c.init_rc);
        rec_->fail_attr(c.fail_attr);
        LDAP *ld = ldap_ssl_init("127.0.0.1", peer.port, "client");
        ASSERT_NE(ld, nullptr);
        if (c.cipher) {
            EXPECT_EQ(ldap_set_cipher(ld, c.cipher), 0);
        }
        rec_->clear();
        // Connecting and the handshake happen within the bind, which is why the log is cleared
        // just before it. A positive id means only that the request went out, as the peer never
        // answers.
        int id = ldap_simple_bind(ld, nullptr, nullptr);
        if (c.bind_rc == LDAP_SUCCESS) {
            EXPECT_GT(id, 0);
        }
        else {
            EXPECT_EQ(id, -1);
        }
        EXPECT_EQ(ldap_get_errno(ld), c.bind_rc);
        int ext = -1;
        EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_EXT_ERROR, &ext), 0);
        if (c.ext) {
            EXPECT_EQ(ext, c.ext);
        }
        std::string log = rec_->take();
        EXPECT_NE(log.find(c.lines), std::string::npos) << log;
        // A failed handshake leaves the default connection in place but without a kit handle, so
        // ld_defconn can be read in every row.
        EXPECT_EQ(ld->ld_defconn->lc_sockbuf.sb_ssl != nullptr, c.bind_rc == LDAP_SUCCESS);
        EXPECT_EQ(ldap_unbind(ld), 0);
        if (c.bind_rc == LDAP_SUCCESS) {
            EXPECT_NE(rec_->take().find("secure_soc_close"), std::string::npos);
        }
        else {
            // The kit handle was already closed when the connection failed, and the unbind must
            // not start a new secure connection just to say goodbye.
            EXPECT_EQ(rec_->take().find("secure_soc_open"), std::string::npos);
        }
    }
    // The kit keeps these settings between rows, so the last row's failure has to be cleared by
    // hand.
    rec_->init_rc(0);
    rec_->fail_attr(0);
}

TEST_F(KitCalls, StartTlsRefusedBeforeAnythingIsSent) {
    // A connection already secure: 112, and no request goes out.
    Holder peer;
    LDAP *ld = ldap_ssl_init("127.0.0.1", peer.port, nullptr);
    ASSERT_NE(ld, nullptr);
    // The bind is what makes the connection secure. Without it the StartTLS call below would not
    // meet the state this test is about.
    ASSERT_GT(ldap_simple_bind(ld, nullptr, nullptr), 0);
    rec_->clear();
    EXPECT_EQ(ldap_start_tls_s_np(ld, nullptr), LDAP_SSL_ALREADY_INITIALIZED);
    EXPECT_EQ(ldap_get_errno(ld), LDAP_SSL_ALREADY_INITIALIZED);
    EXPECT_EQ(rec_->take(), "");
    EXPECT_EQ(ldap_unbind(ld), 0);
}

// This test does without the fixture on purpose of its state: it needs a process in which no
// environment has been prepared, or the call would get past the first check and connect.
TEST(StartTls, WithoutAnEnvironmentNothingIsSent) {
    Holder peer;
    LDAP *ld = ldap_init("127.0.0.1", peer.port);
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(ldap_start_tls_s_np(ld, nullptr), LDAP_SSL_CLIENT_INIT_NOT_CALLED);
    EXPECT_EQ(ldap_get_errno(ld), LDAP_SSL_CLIENT_INIT_NOT_CALLED);
    EXPECT_EQ(ldap_unbind(ld), 0);
    EXPECT_EQ(peer.accepted.load(), 0) << "not even a connection";
}

TEST_F(KitCalls, ErrorTextsOfTheKit) {
    struct {
        int code;
        const char *text;
    } cases[] = {{0, "Success"},          {6, "Key label not found"}, {106, "Bad format or invalid password"},
                 {417, "Self-signed error"}, {502, "Would block"},     {706, "Invalid setting"},
                 {600, "Unknown SSL error"}, {207, "Unknown SSL error"}, {-1, "Unknown SSL error"}};
    // Codes with no text of their own share one answer, here 600, 207 and -1, so a caller gets a
    // printable string even for a negative code.
    for (auto &c : cases) EXPECT_STREQ(ssl_err2string(c.code), c.text) << c.code;
    EXPECT_STREQ(hmx_text(5), "stub failure");
    void *block[17] = {};
    getLoadPtrs(block);
    // The position in the block is the contract: entry i must be the function named here at i. The
    // addresses can be compared because rec_->h refers to the very copy the library opened.
    const char *names[] = {"hmx_environment_open", "hmx_environment_close", "hmx_environment_init",
                           "hmx_secure_soc_open", "hmx_secure_soc_init", "hmx_secure_soc_close",
                           "hmx_secure_soc_read", "hmx_secure_soc_write", "hmx_attribute_set_buffer",
                           "hmx_attribute_get_buffer", "hmx_attribute_set_numeric_value",
                           "hmx_attribute_get_numeric_value", "hmx_attribute_set_enum", "hmx_attribute_get_enum",
                           "hmx_attribute_set_callback", "hmx_attribute_get_cert_info", "hmx_get_cert_by_label"};
    for (int i = 0; i < 17; ++i) EXPECT_EQ(block[i], dlsym(rec_->h, names[i])) << names[i];
}

TEST_F(KitCalls, CipherStringKeptOrRefused) {
    LDAP *ld = ldap_ssl_init("127.0.0.1", 636, nullptr);
    ASSERT_NE(ld, nullptr);
    // A null cipher string never replaces anything: it fails while the handle has none and
    // succeeds, leaving "HIGH" in place, once one is kept.
    EXPECT_EQ(ldap_set_cipher(ld, nullptr), LDAP_NO_MEMORY) << "nothing to keep";
    EXPECT_EQ(ldap_set_cipher(ld, "HIGH"), 0);
    EXPECT_EQ(ldap_set_cipher(ld, nullptr), 0);
    EXPECT_STREQ(ld->ld_ssl_cipher, "HIGH");
    EXPECT_EQ(ldap_set_cipher(nullptr, "HIGH"), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_unbind(ld), 0);
}

TEST_F(KitCalls, AllocationFailuresGiveNoMemoryAndLeakNothing) {
    // Every allocation of an initialisation, of an SSL handle and of its
    // secure connection fails in turn: each either succeeds or reports
    // the documented code, and nothing is left behind (LSan).
    Holder peer;
    bool finished = false;
    // Each round moves the failure one allocation further, until a bind gets a message id. The
    // limit of 400 keeps a run that never succeeds from looping for ever, and the check of
    // finished then reports it.
    for (long nth = 1; nth < 400 && !finished; ++nth) {
        SCOPED_TRACE(nth);
        ldap_int_alloc_fail_after(nth);
        int rc = ldap_ssl_environment_init(key("a.kdb").c_str(), nullptr, 0, nullptr);
        EXPECT_TRUE(rc == LDAP_SUCCESS || rc == LDAP_NO_MEMORY) << rc;
        LDAP *ld = rc == LDAP_SUCCESS ? ldap_ssl_init(("127.0.0.1:" + std::to_string(peer.port)).c_str(), 0, "l")
                                      : nullptr;
        int id = ld ? ldap_simple_bind(ld, nullptr, nullptr) : -1;
        // Failures are switched off before the results are looked at, so reading the error and
        // unbinding are not themselves disturbed.
        ldap_int_alloc_fail_after(0);
        if (ld) {
            if (id < 0) {
                // 0: the thread's error record itself could not be made.
                int e = ldap_get_errno(ld);
                EXPECT_TRUE(e == LDAP_NO_MEMORY || e == LDAP_SERVER_DOWN || e == 0) << e;
            }
            finished = id > 0;
            ldap_unbind(ld);
        }
    }
    EXPECT_TRUE(finished);
    // After all the failed rounds the library must still be able to prepare an environment
    // normally.
    EXPECT_EQ(ldap_ssl_environment_init(key("a.kdb").c_str(), nullptr, 0, nullptr), 0);
}

// ---- the I/O callbacks -----------------------------------------------------------

struct Pair {
    // End a is handed to the callbacks and end b plays the peer. The value -1 marks an end that
    // was never opened, so the destructor skips it.
    int a = -1, b = -1;
    Pair() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) a = sv[0], b = sv[1];
    }
    ~Pair() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
};

TEST(KitCallbacks, SocketOptionsRecordTheMode) {
    Pair p;
    char mode[HMX_MODE_TEXT_SIZE] = "";
    // A change of mode returns 3, matching the three characters stored in mode, and 0 means
    // nothing had to change. The socket itself becomes non-blocking as well.
    EXPECT_EQ(ssl_set_socket_options(p.a, 900, mode), 3);
    EXPECT_STREQ(mode, "900");
    EXPECT_NE(fcntl(p.a, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(ssl_set_socket_options(p.a, 900, mode), 0) << "already in that mode";
    EXPECT_EQ(ssl_set_socket_options(p.a, 901, mode), 3);
    EXPECT_STREQ(mode, "901");
    EXPECT_EQ(ssl_set_socket_options(p.a, 902, mode), -1);
    EXPECT_EQ(ssl_set_socket_options(p.a, 1000, mode), -1) << "four digits do not fit";
    EXPECT_EQ(ssl_set_socket_options(-1, 900, mode), -1) << "a failure must not read as success";
}

TEST(KitCallbacks, HandshakeReadsTakeTheWholeCountWithinFiveSeconds) {
    using clock = std::chrono::steady_clock;
    {
        Pair p;
        char mode[HMX_MODE_TEXT_SIZE] = "900";
        fcntl(p.a, F_SETFL, O_NONBLOCK);
        // The 11 octets arrive as 5 and then 6, about 150 ms apart. As the socket is non-blocking,
        // ssl_read itself has to wait for the second part in mode 900 rather than return 5.
        std::thread w([&] {
            (void)!write(p.b, "hello", 5);
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            (void)!write(p.b, " world", 6);
        });
        char buf[11];
        EXPECT_EQ(ssl_read(p.a, buf, 11, mode), 11);
        EXPECT_EQ(std::string(buf, 11), "hello world");
        w.join();
    }
    {
        Pair p;
        char mode[HMX_MODE_TEXT_SIZE] = "900";
        fcntl(p.a, F_SETFL, O_NONBLOCK);
        char buf[4];
        auto t0 = clock::now();
        errno = 0;
        EXPECT_EQ(ssl_read(p.a, buf, 4, mode), -1) << "a peer that says nothing";
        // Running out of time is reported as EIO and not as EAGAIN, so it cannot be mistaken for a
        // read worth repeating. The bounds of 4.5 and 7 seconds leave room around the five-second
        // limit.
        EXPECT_EQ(errno, EIO);
        double s = std::chrono::duration<double>(clock::now() - t0).count();
        EXPECT_GT(s, 4.5);
        EXPECT_LT(s, 7.0);
    }
    {
        // The caller's own deadline ends the wait sooner.
        LDAP *ld = ldap_init("127.0.0.1", 389);
        ASSERT_NE(ld, nullptr);
        Pair p;
        char mode[HMX_MODE_TEXT_SIZE] = "900";
        fcntl(p.a, F_SETFL, O_NONBLOCK);
        timeval tv = {0, 300000};
        auto t0 = clock::now();
        {
            // With 0.3 seconds allowed, the read has to give up long before its own five seconds,
            // and the bound of 2 seconds tells the two apart. The inner block ends d before ld, on
            // which it was built, is unbound.
            LdapCallDeadline d(ld, &tv);
            char buf[4];
            EXPECT_EQ(ssl_read(p.a, buf, 4, mode), -1);
        }
        EXPECT_LT(std::chrono::duration<double>(clock::now() - t0).count(), 2.0);
        ldap_unbind(ld);
    }
    {
        Pair p;
        char mode[HMX_MODE_TEXT_SIZE] = "900";
        fcntl(p.a, F_SETFL, O_NONBLOCK);
        (void)!write(p.b, "ab", 2);
        // Closing only the sending side lets the two octets through, followed by end of stream.
        // The read for 4 therefore returns the 2 it has, and the next one returns 0.
        shutdown(p.b, SHUT_WR);
        char buf[4];
        EXPECT_EQ(ssl_read(p.a, buf, 4, mode), 2) << "what came before the close";
        EXPECT_EQ(ssl_read(p.a, buf, 4, mode), 0);
    }
}

TEST(KitCallbacks, DataModeNeverWaits) {
    Pair p;
    // The mode text selects the behaviour: with "901" an empty socket gives -1 at once with the
    // would-block error, where "900" would wait.
    char mode[HMX_MODE_TEXT_SIZE] = "901";
    fcntl(p.a, F_SETFL, O_NONBLOCK);
    char buf[8];
    errno = 0;
    EXPECT_EQ(ssl_read(p.a, buf, 8, mode), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    (void)!write(p.b, "xyz", 3);
    EXPECT_EQ(ssl_read(p.a, buf, 8, mode), 3) << "one receive, not the whole count";
    EXPECT_EQ(ssl_write(p.a, "abc", 3, mode), 3);
    EXPECT_EQ(read(p.b, buf, 8), 3);
}

} // namespace
