// locate_test.cpp - server location without a network: replies written
// octet by octet through the reply check and the answer walker, host
// attributes and service URLs, the suffix filter, the ordering by priority
// and weighted choice, the cache file, and ldap_server_locate over the
// cache alone (which never opens a socket).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/alloc.h"
#include "ldap.h"
#include "unit/locate/dns_reply.h"
#include "locate/locate.h"

using namespace dnsreply;

namespace {

// The wire name takes 24 octets. With 12 of header and 4 of type and class, the question ends at
// 40, where the first answer starts. The tests use 23 and 40 as plain numbers, so a change here
// shifts them.
const char kService[] = "_ldap._tcp.example.com";
const char kHost[] = "ldap1.example.com";

// One locate state with a query built, ready to take a reply.
struct DnsFixture {
    ldapdns_state st;
    // Lives in the fixture because st.domain points at it for as long as the state is in use.
    char domain[16] = "example.com";

    // Transport 0 is UDP then TCP, and 1 is UDP alone, which accepts truncated replies. The
    // default of 1 keeps the truncation rule out of tests that are not about it.
    explicit DnsFixture(int type = kDnsTypeAny, const char *qname = kService, int transport = 1) {
        ldapdns_state_init(&st);
        st.transport = transport;
        st.socktype = SOCK_DGRAM;
        st.domain = domain;
        st.service = strdup("_ldap");
        // EXPECT rather than ASSERT, because a fatal assertion returns from the function and
        // cannot be used in a constructor.
        EXPECT_EQ(ldapdns_build_query(&st, qname, type), LDAP_SUCCESS);
    }
    ~DnsFixture() { ldapdns_state_release(&st); }

    // Puts the reply in the buffer with our id unless keep_id.
    int take(Reply r, bool keep_id = false) {
        // The query id is drawn anew for each query, so a reply has to copy it to count as ours. r
        // is a copy, and the caller's reply keeps its own id.
        if (!keep_id) r.id = st.query_id;
        Bytes b = r.bytes();
        // The reply starts at offset 0 of the buffer, unlike the query, which sits two octets in
        // behind its TCP length. Nothing here checks the size, so a test reply must fit in st.msg.
        memcpy(st.msg, b.data(), b.size());
        st.msg_len = b.size();
        return ldapdns_check_reply(&st);
    }
    // What a service lookup makes of the answers: SRV, else TXT, else CNAME.
    int walk() {
        // A null entry asks for new entries, which gather in st.current. The later passes run over
        // the same answers and only while that list is empty, so record types do not mix. An error
        // ends the lookup at once.
        int rc = ldapdns_parse_answers(&st, kDnsTypeSrv, nullptr);
        if (rc == LDAP_SUCCESS && !st.current) rc = ldapdns_parse_answers(&st, kDnsTypeTxt, nullptr);
        if (rc == LDAP_SUCCESS && !st.current) rc = ldapdns_parse_answers(&st, kDnsTypeCname, nullptr);
        return rc;
    }
    std::string entries() const { return describe(st.current); }

    // Static so that lists from the cache and from ldap_server_locate can be described too. It
    // shows order, priority, weight, port and host; the remaining fields need checks of their own.
    // An empty list gives an empty string.
    static std::string describe(const server_info *list) {
        std::ostringstream out;
        for (const server_info *e = list; e; e = e->next)
            out << (e == list ? "" : " ") << e->priority << "/" << e->weight << "/" << e->port << "/" << e->host;
        return out.str();
    }
};

// The question type stays at the Reply default, which has to match the ANY query that DnsFixture
// builds by default.
Reply service_reply() {
    Reply r;
    r.qname = kService;
    return r;
}

// ---- names --------------------------------------------------------------

struct NameCase {
    const char *what;
    Bytes tail;       // octets after the question; the name under test starts there
    const char *text; // NULL: LDAP_DNS_INVALID_DATA
};

TEST(DnsNames, DecodeTable) {
    // The question "_ldap._tcp.example.com" starts at 12; "example.com" at 23.
    std::string long_label(63, 'a');
    Bytes too_long;
    // Five labels of 64 octets and the root octet make 321, well over the limit, though each label
    // by itself is valid.
    for (int i = 0; i < 5; ++i) too_long += static_cast<char>(63) + long_label;
    too_long += Bytes(1, '\0');
    const NameCase cases[] = {
        {"plain", name("ldap1.example.com"), "ldap1.example.com"},
        {"root", Bytes(1, '\0'), ""},
        {"pointer to the question", qptr(), kService},
        {"label then pointer", Bytes("\x05ldap2", 6) + ptr(23), "ldap2.example.com"},
        {"bytes kept as they are", Bytes("\x03" "A\\B", 4) + Bytes(1, '\0'), "A\\B"},
        {"pointer to itself", ptr(40), nullptr},
        {"pointer past the end", ptr(0x3FFF), nullptr},
        {"label past the end", Bytes("\x09" "abc", 4), nullptr},
        {"reserved label type 0x40", Bytes("\x41" "a", 2) + Bytes(1, '\0'), nullptr},
        {"reserved label type 0x80", Bytes("\x81" "a", 2) + Bytes(1, '\0'), nullptr},
        {"over 255 octets", too_long, nullptr},
        {"nothing left", Bytes(), nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        DnsFixture f;
        Reply r = service_reply();
        r.id = f.st.query_id;
        // The tail is a bare name and not a full record, so the reply is put in the buffer
        // directly instead of through take(), and the decoder is tested apart from the reply
        // check.
        r.answers = c.tail;
        Bytes b = r.bytes();
        memcpy(f.st.msg, b.data(), b.size());
        f.st.msg_len = b.size();
        // The first octet after the question. The "pointer to itself" case works because ptr(40)
        // is stored at this very offset.
        f.st.msg_pos = 40;
        char *text = nullptr;
        int rc = ldapdns_decode_name(&f.st, &text);
        if (c.text) {
            ASSERT_EQ(rc, LDAP_SUCCESS);
            EXPECT_STREQ(text, c.text);
            // A tail that begins with a pointer moves the position by 2, giving 42. "ldap2" and a
            // pointer take 6 + 2 octets and give 48. What the pointer leads to does not count.
            EXPECT_EQ(f.st.msg_pos, 40 + (c.tail.size() >= 2 && (c.tail[0] & 0xC0) == 0xC0 ? 2 : c.tail.size()))
                << "the position moves past the name, or past its pointer";
        } else {
            EXPECT_EQ(rc, LDAP_DNS_INVALID_DATA);
            EXPECT_EQ(text, nullptr);
        }
        // The decoded text belongs to the caller. On a refusal it is still NULL, which free
        // accepts.
        free(text);
    }
}

// ---- the reply header ---------------------------------------------------------

TEST(DnsReply, HeaderChecks) {
    {
        DnsFixture f;
        Reply r = service_reply();
        // Flipping one bit gives a different id whatever was drawn, and keep_id stops take() from
        // putting the right one back.
        r.id = f.st.query_id ^ 1;
        EXPECT_EQ(f.take(r, true), 1) << "another id is not our reply";
    }
    {
        DnsFixture f;
        Reply r = service_reply();
        // As long as the real name, so a length check alone would not tell them apart.
        r.qname = "_ldap._tcp.example.org";
        EXPECT_EQ(f.take(r), 1) << "another question is not our reply";
    }
    {
        DnsFixture f;
        Reply r = service_reply();
        r.qname = "_LDAP._TCP.Example.COM";
        EXPECT_EQ(f.take(r), LDAP_SUCCESS) << "the question compares without regard to case";
    }
    {
        DnsFixture f;
        Reply r = service_reply();
        r.qtype = 16;
        EXPECT_EQ(f.take(r), 1) << "our name with another type is not our reply";
    }
    {
        DnsFixture f;
        Reply r = service_reply();
        // The low four bits carry the response code, here 3, for a name that does not exist. The
        // return value says that the server reported a code, and st.response_code says which.
        r.flags = 0x8183;
        EXPECT_EQ(f.take(r), kDnsResponseCode);
        EXPECT_EQ(f.st.response_code, 3);
    }
    {
        DnsFixture f(kDnsTypeAny, kService, 0);
        Reply r = service_reply();
        // 0x0200 within these flags is the truncation bit. With this transport there is still TCP
        // to ask over.
        r.flags = 0x8380;
        EXPECT_EQ(f.take(r), LDAP_DNS_TRUNCATED) << "UDP then TCP: a truncated reply is asked again";
    }
    {
        DnsFixture f(kDnsTypeAny, kService, 1);
        Reply r = service_reply();
        r.flags = 0x8380;
        r.add(rr(qptr(), kDnsTypeSrv, srv(0, 0, 389, name("h.example.com"))));
        EXPECT_EQ(f.take(r), LDAP_SUCCESS) << "UDP only: the truncated answers are used";
        EXPECT_EQ(f.st.truncated, 1);
        EXPECT_EQ(f.walk(), LDAP_SUCCESS);
        EXPECT_EQ(f.entries(), "0/0/389/h.example.com");
    }
    {
        DnsFixture f;
        memcpy(f.st.msg, "\x12\x34\x81", 3);
        // The right id is filled in so that the refusal comes from the missing header octets and
        // not from a foreign id, which would return 1.
        f.st.msg[0] = static_cast<unsigned char>(f.st.query_id >> 8);
        f.st.msg[1] = static_cast<unsigned char>(f.st.query_id);
        f.st.msg_len = 3;
        EXPECT_EQ(ldapdns_check_reply(&f.st), LDAP_DNS_INVALID_DATA) << "a header cut short";
    }
    {
        DnsFixture f;
        Reply r = service_reply();
        r.add(rr(qptr(), kDnsTypeSrv, srv(0, 0, 389, name("h"))));
        // The header claims five answers while one is present, so the section walk runs off the
        // end.
        r.ancount = 5;
        EXPECT_EQ(f.take(r), LDAP_DNS_INVALID_DATA) << "counts past the reply";
    }
}

TEST(DnsReply, QueryOctets) {
    ldapdns_state st;
    ldapdns_state_init(&st);
    // The final dot marks the name as absolute and adds no label: the expected octets are those of
    // "ldap.tcp.ex".
    ASSERT_EQ(ldapdns_build_query(&st, "ldap.tcp.ex.", kDnsTypeTxt), LDAP_SUCCESS);
    // 0x0100 asks for recursion. One question follows, with type 16 for TXT and class 1 for
    // Internet.
    Bytes expect = u16(st.query_id) + u16(0x0100) + u16(1) + u16(0) + u16(0) + u16(0) + name("ldap.tcp.ex") +
                   u16(16) + u16(1);
    ASSERT_EQ(st.msg_len, expect.size());
    // msg_len leaves out the two-octet length in front, hence the + 2. Here the length is 12 + 13
    // + 4 = 29.
    EXPECT_EQ(Bytes(reinterpret_cast<char *>(st.msg + 2), st.msg_len), expect);
    EXPECT_EQ(Bytes(reinterpret_cast<char *>(st.msg), 2), u16(static_cast<unsigned>(expect.size())))
        << "the TCP length prefix";
    // Ids are drawn, not counted: 16 queries in a row are not 16 consecutive ids.
    std::vector<unsigned> ids;
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(ldapdns_build_query(&st, "a", kDnsTypeAny), LDAP_SUCCESS);
        ids.push_back(st.query_id);
    }
    int consecutive = 0;
    // The mask lets 0xFFFF followed by 0 count as consecutive. Sixteen ids form 15 pairs, so the
    // check below fails just when every pair is consecutive, and a chance neighbour does no harm.
    for (size_t i = 1; i < ids.size(); ++i) consecutive += ids[i] == ((ids[i - 1] + 1) & 0xFFFF);
    EXPECT_LT(consecutive, 15);
    EXPECT_EQ(ldapdns_build_query(&st, "a", kDnsTypeSrv), LDAP_DNS_INVALID_DATA) << "only ANY and TXT are asked";
    // An empty label between two dots would read as the end of the name on the wire, and the
    // 64-letter label below is one over the limit of 63.
    EXPECT_EQ(ldapdns_build_query(&st, "a..b", kDnsTypeAny), LDAP_DNS_INVALID_DATA);
    EXPECT_EQ(ldapdns_build_query(&st, (std::string(64, 'x') + ".com").c_str(), kDnsTypeAny), LDAP_DNS_INVALID_DATA);
    ldapdns_state_release(&st);
}

// ---- records --------------------------------------------------------------------

struct RecordCase {
    const char *what;
    // Whole records in the order they arrive, which is the order kept among equal priorities.
    std::vector<Bytes> records;
    // The code from the reply check if that fails, otherwise from the walk.
    int rc;
    const char *entries;  // priority/weight/port/host, list order
};

TEST(DnsRecords, ServiceAnswerTable) {
    // Some rows turn on exact sizes. 65537 keeps its low 16 bits and becomes 1. The TXT string of
    // length 0x20 has 8 octets behind it instead of 32. The SRV target claims 5 octets where its
    // data has 2 left, and the next record would supply the rest if the record's own end were not
    // the limit.
    const RecordCase cases[] = {
        {"SRV in priority order, arrival order among equals",
         {rr(qptr(), 33, srv(10, 1, 389, name("c.example.com"))), rr(qptr(), 33, srv(0, 60, 389, name("a.example.com"))),
          rr(qptr(), 33, srv(10, 2, 636, Bytes("\x01" "d", 2) + ptr(23)))},
         0, "0/60/389/a.example.com 10/1/389/c.example.com 10/2/636/d.example.com"},
        {"SRV wins over TXT server records",
         {rr(qptr(), 16, txt({"10 5 389 ldap9"})), rr(qptr(), 33, srv(1, 2, 3, name("s.example.com")))},
         0, "1/2/3/s.example.com"},
        {"TXT one string, relative host completed with the domain",
         {rr(qptr(), 16, txt({"10 5 389 ldap1"}))}, 0, "10/5/389/ldap1.example.com"},
        {"TXT one string, absolute host loses its dot",
         {rr(qptr(), 16, txt({"10 5 389 ldap1.example.com."}))}, 0, "10/5/389/ldap1.example.com"},
        {"TXT one string with three fields is ignored", {rr(qptr(), 16, txt({"10 5 389"}))}, 0, ""},
        {"TXT one string: text after the fourth field ignored",
         {rr(qptr(), 16, txt({"  1\t2 3 h. more text"}))}, 0, "1/2/3/h"},
        {"TXT four strings", {rr(qptr(), 16, txt({"7", "8", "9x", "four"}))}, 0, "7/8/9/four.example.com"},
        {"TXT strings ending before the fourth are ignored", {rr(qptr(), 16, txt({"7", "8", "9"}))}, 0, ""},
        {"TXT numbers keep 16 bits", {rr(qptr(), 16, txt({"65537 0 389 h."}))}, 0, "1/0/389/h"},
        {"TXT string running past the record is ignored", {rr(qptr(), 16, Bytes("\x20" "1 2 3 h.", 9))}, 0, ""},
        {"CNAME when neither SRV nor TXT", {rr(qptr(), 5, name("real.example.com")), rr(name("real.example.com"), 1, u32(0x7F000001))},
         0, "0/0/0/real.example.com"},
        {"SRV to the root name gives an empty host", {rr(qptr(), 33, srv(0, 0, 389, Bytes(1, '\0')))}, 0, "0/0/389/"},
        {"hosts holding ':', a blank or NUL are ignored",
         {rr(qptr(), 33, srv(0, 0, 389, name("a:1.example.com"))), rr(qptr(), 33, srv(0, 0, 389, name("b c.example.com"))),
          rr(qptr(), 33, srv(0, 0, 389, Bytes("\x03" "x\0y", 4) + Bytes(1, '\0'))), rr(qptr(), 16, txt({"1 2 3 h:1."})),
          rr(qptr(), 33, srv(0, 0, 389, name("ok")))},
         0, "0/0/389/ok"},
        {"SRV data shorter than its numbers", {rr(qptr(), 33, Bytes("\0\1\0", 3))}, LDAP_DNS_INVALID_DATA, ""},
        {"SRV target running past its data into the next record",
         {rr(qptr(), 33, srv(0, 0, 389, Bytes("\x05" "ab", 3))), rr(name("x"), 1, u32(1))}, LDAP_DNS_INVALID_DATA, ""},
        {"owner name looping", {rr(ptr(40), 33, srv(0, 0, 389, name("h")))}, LDAP_DNS_INVALID_DATA, ""},
        {"nothing of ours", {rr(qptr(), 1, u32(0x7F000001))}, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        DnsFixture f;
        Reply r = service_reply();
        for (const auto &rec : c.records) r.add(rec);
        int rc = f.take(r);
        if (rc == LDAP_SUCCESS) rc = f.walk();
        EXPECT_EQ(rc, c.rc);
        // Entries are compared on success alone; what a failed walk leaves in st.current is for
        // the fixture to release.
        if (rc == LDAP_SUCCESS) {
            EXPECT_EQ(f.entries(), c.entries);
        }
        // Entries carry the service and domain of the lookup, even where the host lies elsewhere.
        for (server_info *e = f.st.current; e; e = e->next) {
            EXPECT_STREQ(e->service, "_ldap");
            EXPECT_STREQ(e->domain, "example.com");
        }
    }
}

TEST(DnsRecords, EntriesPerReplyAreBounded) {
    // This many records need a stream reply, so transport and socket type are both set for TCP.
    DnsFixture f(kDnsTypeAny, kService, 2);
    f.st.socktype = SOCK_STREAM;
    Reply r = service_reply();
    // Goes 44 records past the limit. Pointers keep a record down to 22 octets: 12 up to the data,
    // 6 of numbers and 4 of target.
    for (int i = 0; i < kMaxEntriesPerReply + 44; ++i) r.add(rr(qptr(), 33, srv(0, 0, 389, Bytes("\x01h", 2) + ptr(23))));
    ASSERT_EQ(f.take(r), LDAP_SUCCESS);
    // Records past the limit are dropped without an error.
    ASSERT_EQ(f.walk(), LDAP_SUCCESS);
    int n = 0;
    for (server_info *e = f.st.current; e; e = e->next) ++n;
    EXPECT_EQ(n, kMaxEntriesPerReply);
}

// ---- host attributes ------------------------------------------------------------

struct AttrCase {
    const char *what;
    // Decides whether the URL's port is taken: a port already known from SRV stays, while 0, as on
    // a CNAME entry, is replaced by the URL's port or by 389 if it has none.
    unsigned short port_before;
    std::vector<std::string> strings;  // of one TXT record
    const char *host;
    // sec_flag is 1 after an ldap URL and 2 after an ldaps one; replica is 1 for a master and 2
    // for a replica. 0 means nothing was learned.
    int port, sec_flag, replica;
    const char *suffix, *vendor, *info;
};

TEST(DnsHostAttributes, Table) {
    // A bad URL changes no field and ends the record: strings before it count, strings after it
    // are not read. The call still succeeds, so a faulty TXT record costs the attributes and not
    // the server.
    const AttrCase cases[] = {
        {"ldaps URL on an SRV entry keeps its port", 389, {"service:ldaps://h2:638/o=corp"}, "h2", 389, 2, 0, "o=corp",
         nullptr, nullptr},
        {"ldaps URL on a CNAME entry takes the URL's port", 0, {"service:ldaps://h2:638/o=corp"}, "h2", 638, 2, 0,
         "o=corp", nullptr, nullptr},
        {"scheme default port", 0, {"service: LDAP://h3"}, "h3", 389, 1, 0, nullptr, nullptr, nullptr},
        {"URL without DN sets the suffix NULL", 389, {"service:ldap://h2"}, "h2", 389, 1, 0, nullptr, nullptr, nullptr},
        {"DN ends at ?", 389, {"service:ldap://h2/o=x?cn?sub"}, "h2", 389, 1, 0, "o=x", nullptr, nullptr},
        {"empty DN is invalid", 389, {"service:ldap://h2/"}, "orig", 389, 0, 0, nullptr, nullptr, nullptr},
        {"empty port is invalid", 389, {"service:ldap://h2:/o=x"}, "orig", 389, 0, 0, nullptr, nullptr, nullptr},
        {"port over 16 bits is invalid", 0, {"service:ldap://h2:65536/o=x"}, "orig", 0, 0, 0, nullptr, nullptr, nullptr},
        {"empty host is invalid", 389, {"service:ldap:///o=x"}, "orig", 389, 0, 0, nullptr, nullptr, nullptr},
        {"not an LDAP URL ends the record too", 389, {"ldapinfo:read", "service:http://h2/o=x", "ldapvendor:not read"},
         "orig", 389, 0, 0, nullptr, nullptr, "read"},
        {"a bad URL ends the record", 389, {"service:ldap://h2/", "ldapinfo:not read"}, "orig", 389, 0, 0, nullptr,
         nullptr, nullptr},
        {"keys are case-sensitive", 389, {"ldapType:master", "LDAPVENDOR:x"}, "orig", 389, 0, 0, nullptr, nullptr,
         nullptr},
        {"ldaptype any case", 389, {"ldaptype:MASTER"}, "orig", 389, 0, 1, nullptr, nullptr, nullptr},
        {"ldaptype replica, then other values change nothing", 389, {"ldaptype:Replica", "ldaptype:slave"}, "orig", 389, 0,
         2, nullptr, nullptr, nullptr},
        {"vendor and info with leading blanks removed", 389, {"ldapvendor:  Velorn", "ldapinfo:a: b", "noColonHere"},
         "orig", 389, 0, 0, nullptr, "Velorn", "a: b"},
        {"empty values are not taken", 389, {"ldapvendor:", "ldapinfo:   "}, "orig", 389, 0, 0, nullptr, nullptr,
         nullptr},
        {"values that would break a cache line are not taken", 389, {"ldapinfo:a\nb", std::string("ldapvendor:a\0b", 14)},
         "orig", 389, 0, 0, nullptr, nullptr, nullptr},
        {"a URL host with a blank is invalid", 389, {"service:ldap://h 2/o=x"}, "orig", 389, 0, 0, nullptr, nullptr,
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        DnsFixture f(kDnsTypeTxt, kHost);
        Reply r;
        r.qname = kHost;
        r.qtype = 16;
        Bytes data;
        // Each string gets its length octet in front, so a table string may have at most 255
        // characters.
        for (auto &s : c.strings) data += static_cast<char>(s.size()) + s;
        r.add(rr(qptr(), 16, data));
        // A decoy: if the TXT pass read this record, its host or port 1 would show up in the
        // entry, or st.current would no longer be empty.
        r.add(rr(qptr(), 33, srv(0, 0, 1, name("ignored"))));
        ASSERT_EQ(f.take(r), LDAP_SUCCESS);
        server_info *e = ldapdns_new_entry("ldap", "example.com");
        e->host = strdup("orig");
        e->port = c.port_before;
        // Passing an entry switches the walker from making entries to filling this one.
        EXPECT_EQ(ldapdns_parse_answers(&f.st, kDnsTypeTxt, e), LDAP_SUCCESS);
        EXPECT_STREQ(e->host, c.host);
        EXPECT_EQ(e->port, c.port);
        EXPECT_EQ(e->sec_flag, c.sec_flag);
        EXPECT_EQ(e->replica, c.replica);
        EXPECT_STREQ(e->suffix, c.suffix);
        EXPECT_STREQ(e->vendor, c.vendor);
        EXPECT_STREQ(e->info, c.info);
        EXPECT_EQ(f.st.current, nullptr) << "a host query creates no entries";
        ldapdns_free_entry(e);
    }
}

// ---- suffix filter, priority, weights -----------------------------------------------

TEST(ServerList, SuffixFilterTable) {
    // The filter is compared with the end of the suffix, component by component and without regard
    // to case. Blanks around commas are ignored but those around "=" count. A NULL filter accepts
    // even a missing suffix. Equal texts without "=" do not match, and a filter longer than the
    // suffix fails.
    struct {
        const char *filter, *suffix;
        bool match;
    } cases[] = {
        {nullptr, nullptr, true},          {nullptr, "o=x", true},
        {"o=corp", nullptr, false},        {"o=corp", "o=corp", true},
        {"o=corp", "OU=Sales,O=Corp", true}, {"o=corp", "ou=sales, o=corp", true},
        {"ou=sales,o=corp", "o=corp", false}, {"o=corp ", "ou=a ,  o=corp  ", true},
        {"o=corp", "o=corpx", false},      {"o=corp", "o = corp", false},
        {"a", "a", false},                 {"o=corp,c=de", "o=corp,c=de", true},
        {"o=corp,c=de", "o=other,c=de", false}, {"", "o=x", true},
    };
    for (auto &c : cases)
        EXPECT_EQ(ldapdns_suffix_match(c.filter, c.suffix), c.match)
            << (c.filter ? c.filter : "NULL") << " / " << (c.suffix ? c.suffix : "NULL");
}

// The port stays 0 unless a test sets it. Whoever holds the entry frees it, alone or through the
// list it was inserted into.
server_info *entry(unsigned short prio, unsigned short weight, const char *host) {
    server_info *e = ldapdns_new_entry("ldap", "example.com");
    e->priority = prio;
    e->weight = weight;
    e->host = strdup(host);
    return e;
}

TEST(ServerList, WeightedChoice) {
    int a_first = 0, zero_last = 0, prio1_last = 0;
    const int runs = 10000;
    for (int t = 0; t < runs; ++t) {
        server_info *list = nullptr;
        // Goes in first although its priority value is the highest, so its place at the end must
        // come from sorting.
        ldapdns_insert_by_priority(&list, entry(1, 5, "p1"));
        ldapdns_insert_by_priority(&list, entry(0, 0, "zero"));
        ldapdns_insert_by_priority(&list, entry(0, 60, "a"));
        ldapdns_insert_by_priority(&list, entry(0, 40, "b"));
        // The time drives the random choice, so each run gets a different second; with one fixed
        // time the order would be the same 10000 times.
        ldapdns_load_balance(&list, static_cast<time_t>(1700000000 + t));
        std::string order = DnsFixture::describe(list);
        a_first += strcmp(list->host, "a") == 0;
        server_info *e = list;
        ASSERT_EQ(e->prev, nullptr);
        // Two steps lead to the third place, behind "a" and "b", where the server of weight 0
        // belongs.
        for (int i = 0; i < 2; ++i) e = e->next;
        zero_last += strcmp(e->host, "zero") == 0;
        // Checks the links as well as the order: "p1" has to end the list and point back to the
        // entry before it.
        prio1_last += strcmp(e->next->host, "p1") == 0 && e->next->next == nullptr && e->next->prev == e;
        ldapdns_free_list(list);
    }
    EXPECT_EQ(zero_last, runs) << "weight 0 comes after the weighted servers";
    EXPECT_EQ(prio1_last, runs) << "priority 1 follows priority 0";
    double share = static_cast<double>(a_first) / runs;
    // "a" has 60 of the total weight of 100. Over 10000 runs the standard deviation is about
    // 0.005, so the margin of 0.02 is roughly four of them.
    EXPECT_NEAR(share, 0.60, 0.02) << a_first << " of " << runs;
}

TEST(ServerList, SameSecondSameOrder) {
    std::string first;
    for (int i = 0; i < 2; ++i) {
        server_info *list = nullptr;
        for (int k = 0; k < 6; ++k) {
            char h[8];
            snprintf(h, sizeof h, "h%d", k);
            // Different weights from 10 to 15 under one priority leave the order entirely to the
            // weighted choice.
            ldapdns_insert_by_priority(&list, entry(0, static_cast<unsigned short>(10 + k), h));
        }
        // The same time in both passes has to give the same order, so nothing left over from the
        // first call may affect the second.
        ldapdns_load_balance(&list, 42);
        if (i == 0) first = DnsFixture::describe(list);
        else
            EXPECT_EQ(DnsFixture::describe(list), first);
        ldapdns_free_list(list);
    }
}

// ---- cache file ---------------------------------------------------------------------

struct CacheCase {
    const char *what;
    // A std::string and not a C string, because one case has a NUL inside.
    std::string text;
    int rc;
    const char *entries;
};

TEST(CacheFile, ReadTable) {
    // The text up to and including the opening quote is 20 characters. With 1001 letters and the
    // closing quote the line has 1022, not counting the newline; the next one has 1023.
    std::string long_ok = "0\nldap d h 1 2 3 4 5 \"" + std::string(1001, 's') + "\"\n";
    std::string long_bad = "0\nldap d h 1 2 3 4 5 \"" + std::string(1002, 's') + "\"\n";
    // The first line that is neither blank nor a comment is the expiry, and server lines follow.
    // Fields left out take defaults, with 389 for the port. One faulty line makes the whole file
    // an error, while a file without server lines is reported as having no servers.
    const CacheCase cases[] = {
        {"three fields take the defaults", "# c\n0\nldap example.com ldap1.example.com\n", 0, "0/0/389/ldap1.example.com"},
        {"file order kept", "0\nldap d h1 5\nldap d h2 1\n", 0, "5/0/389/h1 1/0/389/h2"},
        {"comments, blanks and CRLF", "\n  # x\n\t0\r\n  ldap d h 1 2 3\r\n#\n", 0, "1/2/3/h"},
        {"expired", "5\nldap d h\n", LDAP_DNS_CONF_FILE_ERROR, ""},
        {"expiry in the future", "99999999999\nldap d h\n", 0, "0/0/389/h"},
        {"expiry that is no number never expires", "never\nldap d h\n", 0, "0/0/389/h"},
        {"negative port", "0\nldap d h 1 2 -1\n", LDAP_DNS_CONF_FILE_ERROR, ""},
        {"unquoted suffix", "0\nldap d h 1 2 3 4 5 o=corp\n", LDAP_DNS_CONF_FILE_ERROR, ""},
        {"number above 16 bits", "0\nldap d h 65536\n", LDAP_DNS_CONF_FILE_ERROR, ""},
        {"16-bit limits", "0\nldap d h 65535 65535 65535\n", 0, "65535/65535/65535/h"},
        {"two words", "0\nldap d\n", LDAP_DNS_CONF_FILE_ERROR, ""},
        {"line ending inside quotes", "0\nldap d h 1 2 3 4 5 \"o=x\n\"\n", LDAP_DNS_CONF_FILE_ERROR, ""},
        {"one bad line spoils the file", "0\nldap d h1\nldap d h2 x\n", LDAP_DNS_CONF_FILE_ERROR, ""},
        {"1022 characters fit", long_ok, 0, "1/2/3/h"},
        {"1023 characters do not", long_bad, LDAP_DNS_CONF_FILE_ERROR, ""},
        {"no server line", "# only\n0\n", LDAP_DNS_NO_SERVERS, ""},
        {"empty file", "", LDAP_DNS_NO_SERVERS, ""},
        {"NUL inside a line", std::string("0\nldap d h\0x\n", 13), LDAP_DNS_CONF_FILE_ERROR, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        server_info *list = nullptr;
        // The current time is passed in as 1000, which puts the expiry of 5 in the past whatever
        // the clock says.
        EXPECT_EQ(ldapdns_parse_cache(c.text.data(), c.text.size(), 1000, &list), c.rc);
        EXPECT_EQ(DnsFixture::describe(list), c.entries);
        if (c.rc) {
            // Servers read before a faulty line must not reach the caller.
            EXPECT_EQ(list, nullptr);
        }
        ldapdns_free_list(list);
    }
}

TEST(CacheFile, QuotedFields) {
    // Without the C escapes the suffix field is "a\"b\\c\d". A backslash escapes a quote or
    // another backslash; before other characters, as in \d, it stays.
    const std::string text = "0\nldap d h 1 2 3 4 5 \"a\\\"b\\\\c\\d\" \"\" \"v w\"\n";
    server_info *list = nullptr;
    ASSERT_EQ(ldapdns_parse_cache(text.data(), text.size(), 1000, &list), LDAP_SUCCESS);
    EXPECT_STREQ(list->suffix, "a\"b\\c\\d");
    EXPECT_EQ(list->vendor, nullptr);
    EXPECT_STREQ(list->info, "v w");
    // The five numbers are priority, weight, port, replica and sec_flag in that order. Values
    // above 2 are kept as read.
    EXPECT_EQ(list->replica, 4);
    EXPECT_EQ(list->sec_flag, 5);
    ldapdns_free_list(list);
}

struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp replaces the six X characters in place, so the template must be a writable
        // array.
        char t[] = "/tmp/locate-test.XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { EXPECT_EQ(system(("rm -rf " + path).c_str()), 0); }
    // Binary mode keeps the octets as they are for exact comparisons. A missing file reads as an
    // empty string.
    std::string read(const std::string &name) const {
        std::ifstream in(path + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void write(const std::string &name, const std::string &text) const {
        // The stream is a temporary and closes at the end of this statement, so the text is in the
        // file before the next call looks at it.
        std::ofstream(path + "/" + name, std::ios::binary) << text;
    }
};

TEST(CacheFile, SaveIsByteExactAndReadsBack) {
    TempDir dir;
    server_info *list = nullptr;
    server_info *a = entry(1, 60, "h1");
    a->port = 389;
    a->replica = 1;
    a->sec_flag = 2;
    // Holds both characters that need escaping, a quote and a backslash. The saved line has a
    // backslash before each, and reading back removes them.
    a->suffix = strdup("o=\"q\"\\x");
    a->info = strdup("i");
    ldapdns_insert_by_priority(&list, a);
    ldapdns_insert_by_priority(&list, entry(2, 0, "h2"));
    std::string path = dir.path + "/deeper/still/ldap_server_info.conf";
    ASSERT_EQ(ldap_server_conf_save(path.data(), 0, list), LDAP_SUCCESS) << "missing directories are made";
    const std::string expect =
        "# LDAP configuration file.\n"
        "# The following line hold the files expiration time, which is\n"
        "# a UNIX time_t value (time in seconds since January 1, 1970\n"
        "# UTC). A value of 0 indicates that the file will not expire.\n"
        "0\n"
        "# Each of the following lines in this file represents a known\n"
        "# LDAP server. The lines have the following format:\n"
        "#\tservice domain host priority weight port replica sec_flag \"suffix\" \"vendor\" \"info\"\n"
        "# where:\n"
        "#\tservice = service_key[.orvalis_domain]\n"
        "# Only service, domain and host are required\n"
        "ldap example.com h1 1 60 389 1 2 \"o=\\\"q\\\"\\\\x\" \"\" \"i\"\n"
        "ldap example.com h2 2 0 0 0 0 \"\" \"\" \"\"\n";
    EXPECT_EQ(dir.read("deeper/still/ldap_server_info.conf"), expect);
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0644u);

    server_info *back = nullptr;
    ASSERT_EQ(ldapdns_read_cache(path.c_str(), &back), LDAP_SUCCESS);
    EXPECT_STREQ(back->suffix, "o=\"q\"\\x");
    EXPECT_EQ(back->vendor, nullptr) << "NULL is written as \"\" and reads back as NULL";
    EXPECT_STREQ(back->info, "i");
    // The port 0 of h2 is written out as a field, so it comes back as 0 and not as the default
    // 389.
    EXPECT_EQ(DnsFixture::describe(back), "1/60/389/h1 2/0/0/h2");
    ldapdns_free_list(back);

    // A time to live gives an expiry from now.
    ASSERT_EQ(ldap_server_conf_save(path.data(), 3600, list), LDAP_SUCCESS);
    std::string text = dir.read("deeper/still/ldap_server_info.conf");
    // The + 8 skips "expire." and its newline, which puts the pointer on the expiry line.
    unsigned long expiry = strtoul(text.c_str() + text.find("expire.\n") + 8, nullptr, 10);
    // The lower bound leaves 100 seconds for a slow machine. The upper one holds because the clock
    // is read again after the save.
    EXPECT_GE(expiry, static_cast<unsigned long>(time(nullptr)) + 3500);
    EXPECT_LE(expiry, static_cast<unsigned long>(time(nullptr)) + 3600);
    // Saving leaves the list with the caller, which is why it could be saved twice.
    ldapdns_free_list(list);
}

TEST(CacheFile, SaveReportsFailures) {
    TempDir dir;
    server_info *list = entry(0, 0, "h");
    // The path names a directory: the rename over it fails.
    ASSERT_EQ(mkdir((dir.path + "/taken").c_str(), 0755), 0);
    std::string path = dir.path + "/taken";
    EXPECT_EQ(ldap_server_conf_save(path.data(), 0, list), LDAP_LOCAL_ERROR);
    // ls -A counts hidden names too, so a temporary file under such a name would raise the count
    // above the one directory.
    EXPECT_EQ(system(("test $(ls -A " + dir.path + " | wc -l) -eq 1").c_str()), 0) << "no temporary file left";
    // A file where a directory must be.
    dir.write("file", "x");
    // "file" is a regular file, so no directory can be made below it.
    path = dir.path + "/file/sub/cache.conf";
    EXPECT_EQ(ldap_server_conf_save(path.data(), 0, list), LDAP_LOCAL_ERROR);
    // A write that fails part way (file size limit): 82, and the file
    // that was there stays whole.
    path = dir.path + "/cache.conf";
    dir.write("cache.conf", "old\n");
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default this signal ends the process. Ignored, it lets the write return an error that the
    // save can report.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Less than the comment block at the top of the file, so the write is cut short. The soft
    // limit alone is lowered, which allows raising it again afterwards.
    small.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int rc = ldap_server_conf_save(path.data(), 0, list);
    // The limit is lifted before the result is checked, since it would also apply to other files
    // the test process writes.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(rc, LDAP_LOCAL_ERROR);
    // The old text survives because new content reaches this path by a rename after it has been
    // written completely.
    EXPECT_EQ(dir.read("cache.conf"), "old\n");
    ldapdns_free_list(list);
}

// ---- ldap_server_locate over the cache alone -----------------------------------------

struct LocateFixture : ::testing::Test {
    TempDir dir;
    std::string cache, registry;
    // Writable arrays, because the request takes plain char pointers; the list of domains ends
    // with NULL.
    char d1[16] = "a.example", d2[16] = "b.example";
    char *domains[3] = {d1, d2, nullptr};
    // Zeroed, so the optional fields start out as NULL and a test sets just what it needs.
    server_request req{};

    void SetUp() override {
        cache = dir.path + "/cache.conf";
        registry = dir.path + "/registry";
        // Sends the lookup of the stored domain to a file in the temporary directory, so the
        // settings of the machine do not affect the results. The file does not exist until
        // orvalis() writes it.
        setenv("VELORNLDAP_REGISTRY", registry.c_str(), 1);
        // Source 1 limits the search to the cache file.
        req.source = 1;
        req.cache_file = cache.data();
        req.domains = domains;
        req.timeout = 1;
    }
    // The environment belongs to the whole process, so the variable is removed before other tests
    // run.
    void TearDown() override { unsetenv("VELORNLDAP_REGISTRY"); }
    void orvalis(const char *value) {
        dir.write("registry", std::string("[SOFTWARE\\Velorn\\LDAP]\norvalis_domain = ") + value + "\n");
    }
};

TEST_F(LocateFixture, ParameterAndCacheCodes) {
    EXPECT_EQ(ldap_server_locate(&req, nullptr), LDAP_PARAM_ERROR);
    // A pointer that is neither NULL nor a list, so the NULL seen after the failure must have been
    // stored by the call.
    server_info *list = reinterpret_cast<server_info *>(&req);
    EXPECT_EQ(ldap_server_locate(&req, &list), LDAP_DNS_CONF_FILE_ERROR) << "no file";
    EXPECT_EQ(list, nullptr);
    dir.write("cache.conf", "5\nldap a.example h\n");
    EXPECT_EQ(ldap_server_locate(&req, &list), LDAP_DNS_CONF_FILE_ERROR) << "expired";
    EXPECT_EQ(list, nullptr);
    dir.write("cache.conf", "0\n");
    EXPECT_EQ(ldap_server_locate(&req, &list), LDAP_DNS_NO_SERVERS) << "no server line";
    // The file is valid and has a server, yet the result is the same as for a file without one.
    dir.write("cache.conf", "0\nldap other.example h\n");
    EXPECT_EQ(ldap_server_locate(&req, &list), LDAP_DNS_NO_SERVERS) << "nothing for our domains";
    EXPECT_EQ(list, nullptr);
}

TEST_F(LocateFixture, DomainsInOrderEachSorted) {
    orvalis("");
    dir.write("cache.conf",
              "0\nldap b.example b1 0\nLDAP A.EXAMPLE a2 1 0 1389\nldap a.example a1 0 0 2389 0 0 \"o=corp\"\n"
              "ldap a.example nofit 0 0 1 0 0 \"o=other\"\n");
    // Differs in case from the "o=corp" in the file, which still has to match.
    req.suffix_filter = const_cast<char *>("O=Corp");
    server_info *list = nullptr;
    ASSERT_EQ(ldap_server_locate(&req, &list), LDAP_SUCCESS);
    EXPECT_EQ(DnsFixture::describe(list), "0/0/2389/a1") << "servers without a suffix or another one are dropped";
    ldap_server_free_list(list);
    req.suffix_filter = nullptr;
    ASSERT_EQ(ldap_server_locate(&req, &list), LDAP_SUCCESS);
    // Domain order comes before priority: b1 has priority 0 but follows a2 with 1, because
    // b.example is second in the request. Within a.example the lower priority value leads. The
    // line in capitals is found too.
    EXPECT_EQ(DnsFixture::describe(list), "0/0/2389/a1 0/0/1/nofit 1/0/1389/a2 0/0/389/b1");
    EXPECT_EQ(list->prev, nullptr);
    EXPECT_EQ(list->next->prev, list);
    EXPECT_EQ(ldap_server_free_list(list), LDAP_SUCCESS);
}

TEST_F(LocateFixture, ServiceNameAttempts) {
    // Each attempt in turn is the first to find a line: with the stored
    // orvalis domain "corp", ldap.corp, then ldap, then _ldap.corp, then
    // _ldap; the labels tcp and then _tcp.
    struct {
        const char *line;
        const char *service;
    } cases[] = {
        {"ldap.corp a.example h", "ldap.corp"},
        {"ldap b.example h", "ldap"},
        {"_ldap.corp a.example h", "_ldap.corp"},
        {"_ldap b.example h", "_ldap"},
    };
    orvalis("corp");
    for (auto &c : cases) {
        SCOPED_TRACE(c.line);
        // The unrelated line comes first in each file, so an attempt that ignored the service name
        // would return the wrong entry.
        dir.write("cache.conf", std::string("0\nnothing a.example x\n") + c.line + "\n");
        server_info *list = nullptr;
        ASSERT_EQ(ldap_server_locate(&req, &list), LDAP_SUCCESS);
        EXPECT_STREQ(list->service, c.service);
        ldap_server_free_list(list);
    }
    // An empty orvalis domain in the request: no qualification at all.
    dir.write("cache.conf", "0\nldap.corp a.example h\n");
    // An empty string differs from NULL: it overrides the stored "corp", so the qualified line is
    // not found.
    req.orvalis_domain = const_cast<char *>("");
    server_info *list = nullptr;
    EXPECT_EQ(ldap_server_locate(&req, &list), LDAP_DNS_NO_SERVERS);
    // A given key and label: one pair only.
    req.orvalis_domain = const_cast<char *>("x");
    // With a key given, the built-in "ldap" and "_ldap" are not tried. The _ldap.x line stays
    // unused although its domain is first, and dir.x is found in the second domain.
    req.service_key = const_cast<char *>("dir");
    req.protocol = const_cast<char *>("udp");
    dir.write("cache.conf", "0\n_ldap.x a.example h\ndir.x b.example h2\n");
    ASSERT_EQ(ldap_server_locate(&req, &list), LDAP_SUCCESS);
    EXPECT_EQ(DnsFixture::describe(list), "0/0/389/h2");
    ldap_server_free_list(list);
}

TEST_F(LocateFixture, AutoServerLocate) {
    orvalis("");
    dir.write("cache.conf",
              "0\nldap a.example h1 0 0 389 0 1\nldap a.example h2 1 0 636 0 2\nldap a.example h3 2 0 389 0 0\n"
              "ldap a.example h4 3 0 0 0 0\n");
    // The flag asks for secure servers. h1 has sec_flag 1 and is left out, and h2 with 2 is left
    // out when the flag is 0. h3 and h4 have 0, meaning unknown, and stay in both lists. Port 0 is
    // not printed, hence the bare "h4".
    char *hosts = auto_server_locate(&req, 1);
    ASSERT_NE(hosts, nullptr);
    EXPECT_STREQ(hosts, "h2:636 h3:389 h4");
    free(hosts);
    hosts = auto_server_locate(&req, 0);
    EXPECT_STREQ(hosts, "h1:389 h3:389 h4");
    free(hosts);
    dir.write("cache.conf", "0\nldap a.example h1 0 0 389 0 1\n");
    EXPECT_EQ(auto_server_locate(&req, 1), nullptr) << "every server left out";
    dir.write("cache.conf", "5\nldap a.example h1\n");
    // NULL stands for both an empty selection and an error, so the caller cannot tell them apart.
    EXPECT_EQ(auto_server_locate(&req, 0), nullptr) << "a failure";
}

TEST_F(LocateFixture, OrvalisDomainGet) {
    char *d = reinterpret_cast<char *>(this);
    EXPECT_EQ(ldap_orvalis_domain_get(&d, nullptr), LDAP_NO_SUCH_OBJECT) << "no store";
    EXPECT_EQ(d, nullptr);
    orvalis("corp.example");
    ASSERT_EQ(ldap_orvalis_domain_get(&d, nullptr), LDAP_SUCCESS);
    EXPECT_STREQ(d, "corp.example");
    free(d);
    // The section is there but the value is not, which gives the same code as a missing store.
    dir.write("registry", "[SOFTWARE\\Velorn\\LDAP]\nother = 1\n");
    EXPECT_EQ(ldap_orvalis_domain_get(&d, nullptr), LDAP_NO_SUCH_OBJECT);
}

TEST_F(LocateFixture, AllocationFailures) {
    orvalis("corp");
    // The quoted fields are filled so that copying them is among the allocations made to fail.
    dir.write("cache.conf", "0\nldap a.example h1 0 10 389 0 1 \"o=x\" \"v\" \"i\"\nldap a.example h2 0 20\n"
                            "_ldap b.example h3\n");
    bool done = false;
    // The failure moves one allocation further in each round until a call succeeds, which means
    // that it made fewer allocations than n.
    for (long n = 1; n < 2000 && !done; ++n) {
        server_info *list = nullptr;
        ldap_int_alloc_fail_after(n);
        int rc = ldap_server_locate(&req, &list);
        // Switched off before the checks, so that nothing after the call under test runs into the
        // failure.
        ldap_int_alloc_fail_after(0);
        // Another code would mean that lack of memory was taken for something else, such as a bad
        // file or no servers.
        ASSERT_TRUE(rc == LDAP_SUCCESS || rc == LDAP_NO_MEMORY) << "allocation " << n << ": " << rc;
        if (rc == LDAP_NO_MEMORY) {
            EXPECT_EQ(list, nullptr);
        }
        done = rc == LDAP_SUCCESS;
        ldap_server_free_list(list);
    }
    // Guards against the loop running out at its limit without a single success.
    EXPECT_TRUE(done);
    // The reply walker and host attributes.
    done = false;
    for (long n = 1; n < 200 && !done; ++n) {
        // The fixture, the replies and the entry are set up before the failure is armed, so it can
        // strike only from the walk onwards.
        DnsFixture f;
        Reply r = service_reply();
        r.add(rr(qptr(), 33, srv(0, 1, 389, name("a.example.com"))));
        r.add(rr(qptr(), 33, srv(0, 2, 389, name("b.example.com"))));
        ASSERT_EQ(f.take(r), LDAP_SUCCESS);
        server_info *e = entry(0, 0, "h");
        Reply h;
        h.qname = kService;
        h.add(rr(qptr(), 16, txt({"service:ldap://h2/o=x", "ldapvendor:v", "ldapinfo:i"})));
        ldap_int_alloc_fail_after(n);
        int rc = f.walk();
        if (rc == LDAP_SUCCESS) {
            // The question of h is the one the fixture asked, so the same state accepts a second
            // reply. The check has to succeed with the failure still armed.
            ASSERT_EQ(f.take(h), LDAP_SUCCESS);
            rc = ldapdns_parse_answers(&f.st, kDnsTypeTxt, e);
        }
        ldap_int_alloc_fail_after(0);
        ASSERT_TRUE(rc == LDAP_SUCCESS || rc == LDAP_NO_MEMORY) << n;
        done = rc == LDAP_SUCCESS;
        if (done) {
            // "ldapinfo" is the last string of the record, so finding it shows that the strings
            // before it were passed.
            EXPECT_STREQ(e->info, "i");
        }
        // After a failure the entry may be filled in part; it is freed in the same way.
        ldapdns_free_entry(e);
    }
    EXPECT_TRUE(done);
}

TEST(SystemConfig, DomainsFromTheResolverConfiguration) {
    // The resolver takes its search list from this variable in place of the system configuration,
    // which makes the domains known in advance.
    setenv("LOCALDOMAIN", "one.example two.example", 1);
    ldapdns_state st;
    ldapdns_state_init(&st);
    ASSERT_EQ(ldapdns_read_system_config(&st), LDAP_SUCCESS);
    ASSERT_NE(st.domains, nullptr);
    EXPECT_STREQ(st.domains[0], "one.example");
    EXPECT_STREQ(st.domains[1], "two.example");
    // The list ends with NULL, the same form as the domains in a request.
    EXPECT_EQ(st.domains[2], nullptr);
    ASSERT_NE(st.nameservers, nullptr) << "the resolver names at least its default server";
    EXPECT_NE(st.nameservers[0], nullptr);
    ldapdns_state_release(&st);
    // With source 1 the name servers are not read.
    ldapdns_state_init(&st);
    // Set after the init and before the read, which looks at it to decide whether name servers are
    // needed.
    st.source = 1;
    ASSERT_EQ(ldapdns_read_system_config(&st), LDAP_SUCCESS);
    EXPECT_EQ(st.nameservers, nullptr);
    ldapdns_state_release(&st);
    unsetenv("LOCALDOMAIN");
}

} // namespace
