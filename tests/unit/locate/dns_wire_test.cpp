// The hand-written reply checks against glibc's, which the Linux build
// uses: each crafted case and thousands of mutated replies must be
// accepted or refused alike, and accepted names must decompress to the
// same octets.
#include <gtest/gtest.h>

#include <arpa/nameser.h>
#include <resolv.h>
#include <string.h>

#include <random>
#include <string>

#include "unit/locate/dns_reply.h"
#include "locate/dns_wire.h"

namespace {

using namespace dnsreply;

// The result of either reader: n is the number of octets taken at the start offset, or negative on
// refusal, and name is the decompressed wire form. The root name is one zero octet, so an empty
// string stands for refusal alone.
struct Unpacked {
    int n;
    std::string name;
};

// The + 1 keeps the closing zero octet in the string. The target has NS_MAXCDNAME octets, the same
// as on the glibc side, so both readers meet the same length limit.
Unpacked ours(const Bytes &m, size_t at) {
    unsigned char dst[NS_MAXCDNAME];
    auto *msg = reinterpret_cast<const unsigned char *>(m.data());
    int n = dns_wire::name_unpack(msg, msg + m.size(), msg + at, dst, sizeof dst);
    return {n, n < 0 ? std::string() : std::string(reinterpret_cast<char *>(dst), strlen(reinterpret_cast<char *>(dst)) + 1)};
}

Unpacked glibc(const Bytes &m, size_t at) {
    unsigned char dst[NS_MAXCDNAME];
    auto *msg = reinterpret_cast<const unsigned char *>(m.data());
    int n = ns_name_unpack(msg, msg + m.size(), msg + at, dst, sizeof dst);
    return {n, n < 0 ? std::string() : std::string(reinterpret_cast<char *>(dst), strlen(reinterpret_cast<char *>(dst)) + 1)};
}

// ns_initparse walks the four sections by the header counts and fails unless they end exactly at
// the last octet, so leftover octets are refused like missing ones.
bool glibc_fits(const Bytes &m) {
    ns_msg h;
    return ns_initparse(reinterpret_cast<const unsigned char *>(m.data()), static_cast<int>(m.size()), &h) == 0;
}

// Every answer as "type:rdata" through both walkers, for a reply that
// both accept.
std::string answers_ours(const Bytes &m) {
    auto *msg = reinterpret_cast<const unsigned char *>(m.data());
    std::string out;
    dns_wire::Record r;
    // A false return ends the list, whether the answers ran out or one could not be read. The
    // glibc side breaks off at a bad record too, so partial lists stay comparable.
    for (unsigned i = 0; dns_wire::answer_at(msg, m.size(), i, &r); ++i)
        out += std::to_string(r.type) + ":" + std::string(reinterpret_cast<const char *>(r.rdata), r.rdlen) + ";";
    return out;
}

std::string answers_glibc(const Bytes &m) {
    ns_msg h;
    std::string out;
    if (ns_initparse(reinterpret_cast<const unsigned char *>(m.data()), static_cast<int>(m.size()), &h) != 0)
        return out;
    for (int i = 0; i < ns_msg_count(h, ns_s_an); ++i) {
        ns_rr rr;
        if (ns_parserr(&h, ns_s_an, i, &rr) != 0) break;
        out += std::to_string(ns_rr_type(rr)) + ":" +
               std::string(reinterpret_cast<const char *>(ns_rr_rdata(rr)), ns_rr_rdlen(rr)) + ";";
    }
    return out;
}

bool ours_fits(const Bytes &m) {
    return dns_wire::sections_fit(reinterpret_cast<const unsigned char *>(m.data()), m.size());
}

// The wire name is compared through its labels: strlen stops at the first
// zero length octet, which is where the name ends.
void expect_same_unpack(const Bytes &m, size_t at, const char *what) {
    Unpacked a = ours(m, at), b = glibc(m, at);
    EXPECT_EQ(a.n < 0, b.n < 0) << what << " at " << at << ": ours " << a.n << ", glibc " << b.n;
    if (a.n >= 0 && b.n >= 0) {
        // A pointer counts as two octets here, whatever it expands to. "ldap" plus a pointer to
        // "example.com" takes 5 + 2 = 7 octets, while the name it gives has 18.
        EXPECT_EQ(a.n, b.n) << what;
        EXPECT_EQ(a.name, b.name) << what;
    }
}

// Twelve octets: id, flags, then the four section counts. 0x8180 marks a response with recursion
// desired and available and response code 0.
Bytes header(unsigned qd, unsigned an, unsigned ns = 0, unsigned ar = 0) {
    return u16(0x1234) + u16(0x8180) + u16(qd) + u16(an) + u16(ns) + u16(ar);
}

TEST(DnsWire, CraftedNamesAsGlibcReadsThem) {
    const Bytes long63(63, 'a');
    // One length octet and 63 letters make 64 octets, so three of these are 192. Adding 1 + 61 + 1
    // gives the 255 limit and 1 + 62 + 1 gives 256. Through the pointer, 64 + 192 + 1 = 257 octets
    // come from 66 at offset 205.
    std::string label63 = Bytes(1, 63) + long63;
    struct Case {
        const char *what;
        Bytes msg;
        size_t at;
    } cases[] = {
        {"plain", header(1, 0) + name("ldap.example.com"), 12},
        {"root", header(1, 0) + Bytes(1, '\0'), 12},
        {"pointer to the question", header(1, 0) + name("example.com") + Bytes("\x04ldap", 5) + ptr(12), 25},
        {"pointer chain", header(1, 0) + name("com") + Bytes("\x07""example", 8) + ptr(12) + Bytes("\x01x", 2) + ptr(17),
         27},
        {"self loop", header(1, 0) + ptr(12), 12},
        {"two-pointer loop", header(1, 0) + ptr(14) + ptr(12), 12},
        {"forward pointer", header(1, 0) + ptr(14) + name("a"), 12},
        {"pointer past the end", header(1, 0) + ptr(200), 12},
        {"cut pointer", header(1, 0) + Bytes(1, '\xC0'), 12},
        {"label past the end", header(1, 0) + Bytes("\x05""ab", 3), 12},
        {"no root octet", header(1, 0) + Bytes("\x02""ab", 3), 12},
        {"reserved 0x40", header(1, 0) + Bytes("\x41x", 2) + Bytes(1, '\0'), 12},
        {"reserved 0x80", header(1, 0) + Bytes("\x81x", 2) + Bytes(1, '\0'), 12},
        {"255 octets", header(1, 0) + label63 + label63 + label63 + Bytes(1, 61) + Bytes(61, 'b') + Bytes(1, '\0'), 12},
        {"256 octets", header(1, 0) + label63 + label63 + label63 + Bytes(1, 62) + Bytes(62, 'b') + Bytes(1, '\0'), 12},
        {"long through pointers",
         header(1, 0) + label63 + label63 + label63 + Bytes(1, '\0') + Bytes(1, 63) + long63 + ptr(12), 205},
    };
    // No expected result is written down: the table picks the inputs and glibc decides what is
    // right.
    for (const Case &c : cases) expect_same_unpack(c.msg, c.at, c.what);
}

TEST(DnsWire, CraftedSectionsAsGlibcWalksThem) {
    Reply r;
    r.qname = "_ldap._tcp.example.com";
    r.add(rr(qptr(), 33, srv(0, 5, 389, name("ldap.example.com"))));
    r.add(rr(qptr(), 16, txt({"a", "bc"})));
    const Bytes good = r.bytes();
    struct Case {
        const char *what;
        Bytes msg;
    } cases[] = {
        {"good", good},
        {"extra octet", good + "x"},
        {"one short", good.substr(0, good.size() - 1)},
        {"count above", [&] { Bytes b = good; b[7] = 3; return b; }()},
        {"count below", [&] { Bytes b = good; b[7] = 1; return b; }()},
        {"header only", header(0, 0)},
        {"short header", header(0, 0).substr(0, 11)},
        {"rdlength past the end", header(0, 1) + name("a") + u16(1) + u16(1) + u32(0) + u16(9) + "ab"},
        {"authority and additional", header(0, 0, 1, 1) + rr(name("a"), 1, "1234") + rr(name("b"), 1, "5678")},
        {"answer owner pointing past its reply", header(0, 1) + ptr(40) + u16(1) + u16(1) + u32(0) + u16(0)},
        {"answer owner in a loop", header(0, 1) + ptr(12) + u16(1) + u16(1) + u32(0) + u16(0)},
        {"question with pointer", header(2, 0) + name("a.b") + u16(1) + u16(1) + ptr(12) + u16(1) + u16(1)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ours_fits(c.msg), glibc_fits(c.msg)) << c.what;
        // Fitting sections do not imply readable names, since skipping a name does not follow its
        // pointer. An owner pointing to 40 in a 24-octet reply passes the section walk and then
        // stops the answer walk.
        if (glibc_fits(c.msg)) {
            EXPECT_EQ(answers_ours(c.msg), answers_glibc(c.msg)) << c.what;
        }
    }
    // Shows that the comparison above was not between two empty lists.
    EXPECT_EQ(answers_ours(good).substr(0, 3), "33:");
}

TEST(DnsWire, MutatedRepliesAsGlibcReadsThem) {
    Reply r;
    r.qname = "_ldap._tcp.corp.example.com";
    // Offset 23 is "corp.example.com" inside the question: 12 + 6 for "_ldap" + 5 for "_tcp". The
    // pointers give the edits compressed names to damage.
    for (int i = 0; i < 4; i++) r.add(rr(qptr(), 33, srv(i, 10, 389 + i, Bytes("\x04host", 5) + ptr(23))));
    r.add(rr(qptr(), 5, name("alias.example.com")));
    const Bytes seed = r.bytes();
    // A fixed seed makes a failing round number repeatable.
    std::mt19937 rng(20261218);
    for (int round = 0; round < 20000; round++) {
        Bytes m = seed;
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; e++) {
            size_t at = rng() % m.size();
            // The edits are a random octet, the first octet of a pointer, a cut after the chosen
            // octet, and a small value that can pass for a label length or a count. A cut leaves
            // at least one octet, so the modulo above stays valid.
            switch (rng() % 4) {
            case 0: m[at] = static_cast<char>(rng()); break;
            case 1: m[at] = static_cast<char>(0xC0 | (rng() & 0x3F)); break;
            case 2: m.resize(at + 1); break;
            default: m[at] = static_cast<char>(rng() % 64); break;
            }
            if (m.size() <= 12) break;
        }
        ASSERT_EQ(ours_fits(m), glibc_fits(m)) << "round " << round;
        if (glibc_fits(m)) {
            ASSERT_EQ(answers_ours(m), answers_glibc(m)) << "round " << round;
        }
        // Starts fall inside names, numbers and record data as well, so octets that were not
        // written as a name get read as one.
        for (size_t at = 12; at < m.size(); at += 1 + rng() % 7) {
            Unpacked a = ours(m, at), b = glibc(m, at);
            ASSERT_EQ(a.n < 0, b.n < 0) << "round " << round << " at " << at;
            if (a.n >= 0) {
                ASSERT_EQ(a.n, b.n) << "round " << round;
                ASSERT_EQ(a.name, b.name) << "round " << round;
            }
        }
    }
}

TEST(DnsWire, SmallTargetsAndBadArguments) {
    // The name unpacks to 5 + 8 + 4 + 1 = 18 octets, so a target of 18 just holds it and 17 is
    // refused.
    Bytes m = header(1, 0) + name("ldap.example.com");
    auto *msg = reinterpret_cast<const unsigned char *>(m.data());
    unsigned char dst[18];
    EXPECT_EQ(dns_wire::name_unpack(msg, msg + m.size(), msg + 12, dst, 18), 18);
    EXPECT_EQ(dns_wire::name_unpack(msg, msg + m.size(), msg + 12, dst, 17), -1);
    EXPECT_EQ(dns_wire::name_unpack(msg, msg + m.size(), msg + m.size(), dst, 18), -1);
    EXPECT_EQ(dns_wire::name_unpack(msg, msg + m.size(), msg - 1, dst, 18), -1);
    EXPECT_FALSE(dns_wire::sections_fit(nullptr, 0));
}

}  // namespace
