// test_slapd_launcher.cpp - the private directory server answers, holds the
// sample data, keeps its secrets out of clear text, and leaves nothing behind
// when stopped.
//
// The checks talk to slapd with hand-encoded requests over a plain TCP socket
// and read its database with slapcat, so that they depend on nothing but the
// server. No locks: each test runs on the main thread.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/scripted_server.h"
#include "support/slapd/slapd_fixture.h"

namespace {

using velorn_test::ber_int;
using velorn_test::ber_str;
using velorn_test::ber_tlv;
using velorn_test::Bytes;
using velorn_test::concat;
using velorn_test::ldap_message;
using velorn_test::SlapdInstance;

// ---- a minimal BER reader for responses --------------------------------------

struct Tlv {
    // The whole identifier octet, with class and constructed bits, so it compares directly with
    // values such as 0x30 or 0x61. value holds the contents without the header.
    uint8_t tag = 0;
    Bytes value;
};

// Splits contents into their elements; false on any malformed framing.
bool parse_elements(const Bytes &in, std::vector<Tlv> *out) {
    // Handles one level: nested elements stay as octets in value for another call. The octets 02
    // 01 05 04 00 give tag 0x02 with one octet and tag 0x04 with none. Elements found before an
    // error remain in *out.
    size_t i = 0;
    while (i < in.size()) {
        if (in.size() - i < 2) return false;
        Tlv t;
        t.tag = in[i++];
        size_t len = in[i++];
        if (len & 0x80) {
            size_t n = len & 0x7f;
            // A length octet of 0x80 gives n = 0, the indefinite form, which LDAP does not allow.
            // More than four length octets are refused, so len stays within 32 bits.
            if (n == 0 || n > 4 || in.size() - i < n) return false;
            len = 0;
            while (n--) len = (len << 8) | in[i++];
        }
        // Compares with what is left instead of computing i + len, which could overflow where
        // size_t is small; i does not pass in.size(), so the subtraction cannot wrap.
        if (in.size() - i < len) return false;
        t.value.assign(in.begin() + static_cast<long>(i), in.begin() + static_cast<long>(i + len));
        i += len;
        out->push_back(std::move(t));
    }
    return true;
}

std::string as_string(const Bytes &b) { return std::string(b.begin(), b.end()); }

// Reads a big-endian two's complement number. Starting from -1 extends the sign: {0x80} gives
// -128, while {0x00, 0x80} gives 128. Empty contents give 0.
long as_int(const Bytes &b) {
    long v = (!b.empty() && (b[0] & 0x80)) ? -1 : 0;
    for (uint8_t c : b) v = (v << 8) | c;
    return v;
}

// ---- one LDAP connection --------------------------------------------------------

class RawLdap {
public:
    // Also closes the socket of a connect_to that failed halfway, so callers need no cleanup of
    // their own.
    ~RawLdap() {
        if (fd_ >= 0) close(fd_);
    }
    // Meant for one call per object, because fd_ is overwritten. The host has to be a numeric IPv4
    // address; names are not resolved.
    bool connect_to(const std::string &host, int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        // A server that stays silent for ten seconds makes recv fail, and the test then gets -1
        // instead of hanging.
        timeval tv{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return false;
        return connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    }
    bool send_bytes(const Bytes &b) {
        size_t off = 0;
        while (off < b.size()) {
            // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a closed
            // connection into an error return; otherwise SIGPIPE would end the test program.
            ssize_t n = send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    // One whole LDAPMessage: its message id, operation tag and contents.
    bool read_message(int *msgid, Tlv *op) {
        // Works on buf_, which may already hold octets from an earlier recv. It first needs two
        // octets for tag and short length, then the long length if there is one, then the whole
        // message.
        if (!fill(2)) return false;
        size_t hdr = 2, len = buf_[1];
        if (len & 0x80) {
            size_t n = len & 0x7f;
            // For 30 84 00 00 00 10 this gives n = 4, a length of 16 and a header of 6, so the
            // message is complete at 22 octets.
            if (n == 0 || n > 4 || !fill(2 + n)) return false;
            len = 0;
            for (size_t k = 0; k < n; ++k) len = (len << 8) | buf_[2 + k];
            hdr += n;
        }
        if (buf_[0] != 0x30 || !fill(hdr + len)) return false;
        Bytes body(buf_.begin() + static_cast<long>(hdr), buf_.begin() + static_cast<long>(hdr + len));
        // Removes just this message. A following one that came with the same recv stays for the
        // next call, which search depends on when entries arrive in bulk.
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(hdr + len));
        std::vector<Tlv> parts;
        // A message needs an id, which is an INTEGER, and an operation. Controls after them are
        // ignored.
        if (!parse_elements(body, &parts) || parts.size() < 2 || parts[0].tag != 0x02) return false;
        *msgid = static_cast<int>(as_int(parts[0].value));
        *op = parts[1];
        return true;
    }

    // Simple bind; the result code, or -1 when the answer was unreadable.
    int bind(int msgid, const std::string &dn, const std::string &password) {
        // 0x60 is the bind request, 3 the protocol version, and 0x80 the context tag that marks
        // the password as simple authentication.
        Bytes req = ldap_message(msgid, 0x60,
                                 concat({ber_int(0x02, 3), ber_str(0x04, dn), ber_str(0x80, password)}));
        int id;
        Tlv op;
        // The order matters: id and op are set by read_message, so they are looked at after it has
        // succeeded. An answer to another message id counts as unreadable.
        if (!send_bytes(req) || !read_message(&id, &op) || id != msgid || op.tag != 0x61) return -1;
        return result_code(op);
    }

    struct Entry {
        std::string dn;
        // Keyed by the attribute name as the server spells it, with the values in the order
        // received.
        std::map<std::string, std::vector<std::string>> attrs;
    };
    // Search; the entries in *entries and the SearchResultDone code, or -1.
    int search(int msgid, const std::string &base, int scope, const Bytes &filter,
               const std::vector<std::string> &attrs, std::vector<Entry> *entries) {
        // An empty list asks for the entry's user attributes, as LDAP defines it.
        Bytes attr_list;
        for (const auto &a : attrs) attr_list = concat({attr_list, ber_str(0x04, a)});
        // After base and scope come: aliases not dereferenced, no size limit, no time limit, and
        // values wanted as well as types. With no limits from the client, just the server's own
        // can cut a result short.
        Bytes req = ldap_message(msgid, 0x63,
                                 concat({ber_str(0x04, base), ber_int(0x0a, scope), ber_int(0x0a, 0),
                                         ber_int(0x02, 0), ber_int(0x02, 0), ber_tlv(0x01, {0x00}), filter,
                                         ber_tlv(0x30, attr_list)}));
        if (!send_bytes(req)) return -1;
        // Reads until the final message 0x65 and adds one Entry per 0x64. *entries is appended to,
        // not cleared, so a caller that reuses the vector has to empty it first.
        for (;;) {
            int id;
            Tlv op;
            if (!read_message(&id, &op) || id != msgid) return -1;
            if (op.tag == 0x65) return result_code(op);
            if (op.tag != 0x64) continue; // references are not expected here
            std::vector<Tlv> parts, list;
            // An entry is a pair of DN and attribute list, and each attribute below is in turn a
            // pair of name and value set; other shapes end the search with -1.
            if (!parse_elements(op.value, &parts) || parts.size() != 2 || !parse_elements(parts[1].value, &list))
                return -1;
            Entry e;
            e.dn = as_string(parts[0].value);
            for (const auto &pa : list) {
                std::vector<Tlv> ta, vals;
                if (!parse_elements(pa.value, &ta) || ta.size() != 2 || !parse_elements(ta[1].value, &vals))
                    return -1;
                auto &slot = e.attrs[as_string(ta[0].value)];
                for (const auto &v : vals) slot.push_back(as_string(v.value));
            }
            entries->push_back(std::move(e));
        }
    }

    // LDAP sends no answer to an unbind, so nothing is read, and a failed send does not matter at
    // this point.
    void unbind(int msgid) { send_bytes(ldap_message(msgid, 0x42, {})); }

private:
    // Used for bind and search alike, since both answers begin with an ENUMERATED result code. The
    // matched DN and the diagnostic text after it are not examined.
    static int result_code(const Tlv &op) {
        std::vector<Tlv> parts;
        if (!parse_elements(op.value, &parts) || parts.empty() || parts[0].tag != 0x0a) return -1;
        return static_cast<int>(as_int(parts[0].value));
    }
    // Ensures that buf_ holds at least n octets and may well read more. False covers a closed
    // connection, an error and the receive timeout.
    bool fill(size_t n) {
        while (buf_.size() < n) {
            uint8_t tmp[65536];
            ssize_t got = recv(fd_, tmp, sizeof tmp, 0);
            if (got <= 0) return false;
            buf_.insert(buf_.end(), tmp, tmp + got);
        }
        return true;
    }
    // -1 tells the destructor that there is no socket to close.
    int fd_ = -1;
    Bytes buf_;
};

// The attribute name is itself the contents of context tag 7, without an inner string.
Bytes filter_present(const std::string &attr) { return ber_str(0x87, attr); }
// The value travels as raw octets, so characters such as ( ) * need no escaping here, unlike in a
// filter string.
Bytes filter_equal(const std::string &attr, const std::string &value) {
    return ber_tlv(0xa3, concat({ber_str(0x04, attr), ber_str(0x04, value)}));
}

// The numbers that LDAP assigns to a base object search and a whole subtree search; 1 would be a
// single level.
constexpr int kScopeBase = 0;
constexpr int kScopeSubtree = 2;

// Takes three octets to four characters: "Man" gives TWFu, "Ma" gives TWE= and "M" gives TQ==. The
// uint8_t casts keep UTF-8 octets above 0x7f from turning negative in the shifts.
std::string base64(const std::string &in) {
    static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap around for an input shorter than two
    // octets.
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], abc[v & 63]};
    }
    // At most two octets are left here; with none left, both branches are passed over and no
    // padding is added.
    if (i + 1 == in.size()) {
        unsigned v = uint8_t(in[i]) << 16;
        out += {abc[v >> 18], abc[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        unsigned v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], '='};
    }
    return out;
}

// Reads to the end of the stream instead of asking for the size, so it also works for files under
// /proc, which report a size of zero. A missing file gives an empty string.
std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string slapcat(const SlapdInstance &srv) {
    std::string out;
    std::string tool = velorn_test::find_slapd_tool("slapcat");
    // ldif_wrap=no keeps each value on one line; folded lines would break the substring searches
    // on long base64 values.
    int rc = velorn_test::run_command({tool, "-f", srv.conf, "-o", "ldif_wrap=no"}, &out);
    // EXPECT, because an ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(rc, 0) << out;
    return out;
}

// Running and not a zombie: PID 1 may reap a stopped server late.
bool process_running(long pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    // The file reads like "1234 (slapd) S 1". The name in parentheses may contain spaces or ')',
    // so the last ')' is the reliable mark and the state follows two characters later. A vanished
    // process gives an empty string and thus false.
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
    char state = stat[paren + 2];
    return state != 'Z' && state != 'X';
}

bool path_exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// ---- tests ---------------------------------------------------------------------------

TEST(SlapdLauncher, SimpleBindsGiveTheServersResultCodes) {
    VELORN_SHARED_SLAPD_OR_SKIP(srv);
    // A simple bind with a DN and an empty password is an unauthenticated bind in LDAP, so the
    // cases below would not test what they claim.
    ASSERT_FALSE(srv->admin_password.empty());
    ASSERT_FALSE(srv->user_password.empty());
    const std::string alice = "uid=alice,ou=People," + srv->base_dn; // has no userPassword
    // Code 49 is expected for a wrong password, an entry without a password and a missing entry
    // alike, so the answer does not tell a client which names exist.
    struct Case {
        const char *what;
        std::string dn, password;
        int expected;
    } cases[] = {
        {"admin, right password", srv->admin_dn, srv->admin_password, 0},
        {"admin, wrong password", srv->admin_dn, srv->admin_password + "x", 49},
        {"{SSHA} user, right password", srv->user_dn, srv->user_password, 0},
        {"{SSHA} user, admin's password", srv->user_dn, srv->admin_password, 49},
        {"entry without userPassword", alice, srv->user_password, 49},
        {"no such entry", "uid=nobody,ou=People," + srv->base_dn, srv->user_password, 49},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new connection per case, so no identity carries over from the case before.
        RawLdap conn;
        ASSERT_TRUE(conn.connect_to(srv->host, srv->port)) << srv->host << ":" << srv->port;
        EXPECT_EQ(conn.bind(1, c.dn, c.password), c.expected);
        conn.unbind(2);
    }
}

TEST(SlapdLauncher, BaseSearchOfTheBaseDnReturnsOneEntry) {
    VELORN_SHARED_SLAPD_OR_SKIP(srv);
    RawLdap conn;
    ASSERT_TRUE(conn.connect_to(srv->host, srv->port));
    ASSERT_EQ(conn.bind(1, srv->admin_dn, srv->admin_password), 0);
    std::vector<RawLdap::Entry> entries;
    ASSERT_EQ(conn.search(2, srv->base_dn, kScopeBase, filter_present("objectClass"), {}, &entries), 0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].dn, srv->base_dn);
    // operator[] gives an empty vector when the attribute is missing, so the comparison fails with
    // a readable message.
    EXPECT_EQ(entries[0].attrs["o"], std::vector<std::string>{"Example Test Directory"});
    conn.unbind(3);
}

// Anonymous equality searches find the awkward sample values byte for byte,
// and anonymous reads never see a password hash.
TEST(SlapdLauncher, SampleDataHoldsUtf8AndMetacharacterValues) {
    VELORN_SHARED_SLAPD_OR_SKIP(srv);
    struct Case {
        const char *attr, *value, *uid;
    } cases[] = {
        {"cn", "Jürgen Müller", "jmueller"},
        {"cn", "Müller, Jürgen", "jmueller"},
        {"sn", "ångström", "zoe"}, // equality ignores case beyond ASCII
        {"cn", "山田太郎", "tyamada"},
        {"cn", "Smith, John", "jsmith"},
        {"cn", "Paren (1) star* back\\slash", "special"},
        {"description", "filter metacharacters ( ) * \\ in one value", "special"},
    };
    // No bind follows the connect, so these searches run as anonymous.
    RawLdap conn;
    ASSERT_TRUE(conn.connect_to(srv->host, srv->port));
    // Counts up so that each request on this one connection has its own message id, which search
    // compares with the answers.
    int id = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.attr) + "=" + c.value);
        std::vector<RawLdap::Entry> entries;
        ASSERT_EQ(conn.search(id++, srv->base_dn, kScopeSubtree, filter_equal(c.attr, c.value), {"uid"}, &entries), 0);
        // Exactly one hit also shows that '*' in a value was taken as a plain character and not as
        // a wildcard.
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].attrs["uid"], std::vector<std::string>{c.uid});
    }

    std::vector<RawLdap::Entry> people;
    // "*" asks for the user attributes, so a readable userPassword would be returned; that gives
    // the absence check below its meaning.
    ASSERT_EQ(conn.search(id++, "ou=People," + srv->base_dn, kScopeSubtree, filter_equal("objectClass", "inetOrgPerson"),
                          {"*"}, &people),
              0);
    // Tied to the number of people in the sample data, so adding or removing one there means
    // changing it here.
    EXPECT_EQ(people.size(), 13u);
    std::map<std::string, std::vector<std::string>> by_uid;
    for (const auto &e : people) {
        EXPECT_EQ(e.attrs.count("userPassword"), 0u) << e.dn;
        auto it = e.attrs.find("uid");
        // Entries without a uid stay out of the map. Looking up a missing uid later gives an empty
        // vector and a failed comparison, not a crash.
        if (it != e.attrs.end() && !it->second.empty()) by_uid[it->second[0]] = {e.dn};
    }
    EXPECT_EQ(by_uid["zoe"], std::vector<std::string>{"cn=Zoë Ångström,ou=People," + srv->base_dn});
    // slapd hands DNs back in its own escaped form.
    EXPECT_EQ(by_uid["jsmith"], std::vector<std::string>{"cn=Smith\\2C John,ou=People," + srv->base_dn});
    for (const auto &e : people) {
        if (e.attrs.count("jpegPhoto")) {
            // Compares the octets with the source file, so a value cut at a zero byte or changed
            // on the way would show.
            EXPECT_EQ(e.attrs.at("jpegPhoto"), std::vector<std::string>{slurp(velorn_test::slapd_support_dir() + "/data/photo.jpg")});
        }
    }
    conn.unbind(id);
}

TEST(SlapdLauncher, SlapcatShowsNonAsciiAndBinaryEntriesAndNoClearPasswords) {
    VELORN_SHARED_SLAPD_OR_SKIP(srv);
    std::string ldif = slapcat(*srv);
    // slapcat base64-encodes any value that is not plain ASCII.
    const std::string photo = slurp(velorn_test::slapd_support_dir() + "/data/photo.jpg");
    // An unreadable photo would give an empty string, and the bare prefix "jpegPhoto:: " would
    // then match without proving the contents.
    ASSERT_GT(photo.size(), 256u);
    // The lines are searched as prefixes after a newline. That works for the hash because "{SSHA}"
    // has six octets, a multiple of three: it encodes to e1NTSEF9 without padding, and so it is a
    // true beginning of the longer encoded value.
    for (const std::string &line : {
             "dn:: " + base64("cn=Zoë Ångström,ou=People," + srv->base_dn),
             "cn:: " + base64("Jürgen Müller"),
             "cn:: " + base64("山田太郎"),
             "jpegPhoto:: " + base64(photo),
             "userPassword:: " + base64("{SSHA}"),
         }) {
        EXPECT_NE(ldif.find("\n" + line), std::string::npos) << line;
    }
    // The per-run passwords exist only in their 0600 files.
    const std::string conf = slurp(srv->conf);
    ASSERT_FALSE(conf.empty());
    // Looks for the base64 form in the dump as well, since a clear password stored there could be
    // written encoded and escape the plain search.
    for (const std::string *secret : {&srv->admin_password, &srv->user_password}) {
        EXPECT_EQ(conf.find(*secret), std::string::npos);
        EXPECT_EQ(ldif.find(*secret), std::string::npos);
        EXPECT_EQ(ldif.find(base64(*secret)), std::string::npos);
    }
    EXPECT_NE(conf.find("rootpw {SSHA}"), std::string::npos);
    for (const std::string &file : {srv->admin_password_file, srv->user_password_file, srv->dir}) {
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
        // The mask keeps the bits for group and others: 0600 gives 0, while 0640 would give 040
        // and fail.
        EXPECT_EQ(st.st_mode & 077, 0u) << file << " is open to others";
        EXPECT_EQ(st.st_uid, geteuid()) << file;
    }
}

TEST(SlapdLauncher, FactsDescribeTheRunningInstance) {
    VELORN_SHARED_SLAPD_OR_SKIP(srv);
    EXPECT_EQ(srv->host, "127.0.0.1");
    // The bounds have to agree with the range the launcher takes its port from; it lies below
    // 32768, where Linux's ephemeral ports begin by default.
    EXPECT_GE(srv->port, 20000);
    EXPECT_LE(srv->port, 31999);
    EXPECT_EQ(srv->uri, "ldap://127.0.0.1:" + std::to_string(srv->port) + "/");
    EXPECT_EQ(srv->base_dn, "dc=example,dc=com");
    EXPECT_EQ(srv->admin_dn, "cn=admin,dc=example,dc=com");
    EXPECT_EQ(slurp(srv->pid_file), std::to_string(srv->pid) + "\n");
    EXPECT_TRUE(process_running(srv->pid));
    // The arguments in this file are separated by zero bytes, which std::string keeps. Finding
    // this instance's configuration path rules out another slapd or a reused pid.
    std::string cmdline = slurp("/proc/" + std::to_string(srv->pid) + "/cmdline");
    EXPECT_NE(cmdline.find(srv->conf), std::string::npos) << "pid " << srv->pid << " is not this instance's slapd";
    EXPECT_EQ(srv->bulk_count, 0);
}

// A separate instance with the bulk set: all entries are there, and stopping
// it ends the server and its watcher and removes the directory.
TEST(SlapdLauncher, BulkInstanceLoadsAndStopLeavesNothingBehind) {
    std::string why;
    if (!velorn_test::slapd_installed(&why)) GTEST_SKIP() << why;
    // Uses an instance of its own because the test stops it, which must not happen to the one that
    // other tests share.
    velorn_test::SlapdOptions opts;
    opts.bulk_count = 10000;
    opts.log_level = "0";
    SlapdInstance srv;
    // The start time is just printed; no limit is checked, so a slow machine does not fail the
    // test.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(velorn_test::start_slapd(opts, &srv, &why)) << why;
    auto started = std::chrono::steady_clock::now();
    std::cout << "[ info ] start with 10000 bulk entries: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(started - t0).count() << " ms\n";
    EXPECT_EQ(srv.bulk_count, 10000);
    // Has to be read before the stop, which removes the directory. A missing file gives pid 0,
    // which has no /proc entry, so the check below fails.
    long watcher = std::atol(slurp(srv.dir + "/watcher.pid").c_str());
    EXPECT_TRUE(process_running(watcher));
    {
        // The inner block ends the connection before the server is stopped.
        RawLdap conn;
        ASSERT_TRUE(conn.connect_to(srv.host, srv.port));
        // The attribute name "1.1" in the searches asks for no attributes, so the answers carry
        // little more than the DNs.
        std::vector<RawLdap::Entry> entries;
        // Anonymous on purpose: the global size limit must not cut the set.
        EXPECT_EQ(conn.search(1, srv.bulk_base, kScopeSubtree, filter_present("objectClass"), {"1.1"}, &entries), 0);
        EXPECT_EQ(entries.size(), 10001u); // the ou and its entries
        // search appends, so the 10001 entries of the first search would otherwise be counted
        // again.
        entries.clear();
        EXPECT_EQ(conn.search(2, srv.bulk_base, kScopeSubtree, filter_equal("sn", "Smith"), {"1.1"}, &entries), 0);
        // A fixed share of the generated data: 500 of 10000 is one entry in twenty.
        EXPECT_EQ(entries.size(), 500u);
        conn.unbind(3);
    }
    ASSERT_TRUE(velorn_test::stop_slapd(srv, &why)) << why;
    EXPECT_FALSE(path_exists(srv.dir));
    // The stop script waits for slapd; the watcher gets SIGTERM and may take a moment.
    for (int i = 0; i < 50 && (process_running(srv.pid) || process_running(watcher)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // By now the loop above has waited up to 50 times 100 ms, five seconds, for both processes to
    // end.
    EXPECT_FALSE(process_running(srv.pid));
    EXPECT_FALSE(process_running(watcher));
    // A fresh object, so a connection that succeeds could only come from a listener still on the
    // port.
    RawLdap after;
    EXPECT_FALSE(after.connect_to(srv.host, srv.port)) << "something still listens on " << srv.port;
    // Stopping again is harmless.
    EXPECT_TRUE(velorn_test::stop_slapd(srv, &why)) << why;
}

// The directory holds a file but is no instance. The script has to fail, say why, and leave the
// file alone; this guards against a wrong argument deleting somebody's data.
TEST(SlapdLauncher, StopRefusesDirectoriesItDidNotCreate) {
    char templ[] = "/tmp/velorn-notslapd.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::string dir = templ;
    // The temporary stream closes the file at the end of the statement, so it is on disk before
    // the script runs.
    std::ofstream(dir + "/keep.txt") << "not an instance\n";
    std::string out;
    EXPECT_NE(velorn_test::run_command({velorn_test::slapd_support_dir() + "/stop_slapd.sh", dir}, &out), 0);
    EXPECT_NE(out.find("not a private slapd instance"), std::string::npos) << out;
    EXPECT_TRUE(path_exists(dir + "/keep.txt"));
    std::remove((dir + "/keep.txt").c_str());
    // rmdir removes empty directories only, hence the file goes first.
    rmdir(dir.c_str());
}

} // namespace
