// ldap_dns.cpp - the DNS client of server location: the system's domains
// and name servers, one connection per name server (UDP or TCP, port 53),
// queries for ANY of a service name and TXT of a host, reading the reply,
// and turning SRV, TXT and CNAME records into server entries.
//
// The dangerous half is glibc's on Linux: res_ninit reads the resolver
// configuration, ns_initparse/ns_parserr walk a reply and refuse counts
// and lengths it cannot hold, ns_name_unpack decompresses names and refuses
// loops, pointers past the end and names over 255 octets. Windows has none
// of these: there the system's TCP/IP parameters come from the registry
// and the hand-written readers of dns_wire.cpp, held to glibc's answers by
// the Linux tests, walk the reply. What the records mean, the transport and
// its waits are ours: res_nsend never falls back to TCP after a UDP
// time-out and cannot bound a TCP read.
//
// A reply is taken only when it carries our id (drawn from getrandom, not
// counted, so it cannot be guessed from the last one) and our question, and
// over UDP only from the server's address and port. Every reply has one
// deadline, TCP reads included; wrong replies do not restart it.
//
// No locks: everything lives in the caller's state.
#include <errno.h>
#include <string.h>
#ifndef _WIN32
#include <arpa/nameser.h>
#include <resolv.h>
#endif

#include <string_view>

#include "common/alloc.h"
#include "common/clock.h"
#include "debug/ldapdbg.h"
#include "ldap.h"
#include "locate/dns_wire.h"
#include "locate/locate.h"
#include "net/net.h"
#include "registry/registry.h"

namespace {

using std::string_view;

constexpr size_t kMsgCap = 65536;   // the largest TCP reply and its prefix
constexpr unsigned kDnsClassIn = 1;
constexpr unsigned short kDnsPort = 53;
constexpr size_t kMaxWireName = dns_wire::kMaxName;
constexpr size_t kHeaderSize = dns_wire::kHeaderSize;

// The checks of a reply: glibc's on Linux, the hand-written readers where
// the C library has none.
#ifdef _WIN32
int unpack_name(const unsigned char *msg, const unsigned char *eom, const unsigned char *src, unsigned char *dst,
                size_t size) noexcept {
    // Kept to the signature of the glibc variant below, so that read_target, ldapdns_check_reply
    // and ldapdns_decode_name compile unchanged on both systems. The result is the number of
    // octets the name takes up where it stands, or a negative value for a bad name.
    return dns_wire::name_unpack(msg, eom, src, dst, size);
}

// Holds a borrowed pointer to the reply, so the buffer must stay in place and unchanged while the
// walk is in use. open() has to succeed first: answers() reads octets 6 and 7, the answer count of
// the DNS header, with no length check of its own.
struct ReplyWalk {
    const unsigned char *msg = nullptr;
    size_t len = 0;
    bool open(const unsigned char *m, size_t n) noexcept {
        msg = m;
        len = n;
        return dns_wire::sections_fit(m, n);
    }
    int answers() const noexcept { return msg[6] << 8 | msg[7]; }
    bool answer(int i, dns_wire::Record *r) const noexcept {
        return dns_wire::answer_at(msg, len, static_cast<unsigned>(i), r);
    }
};
#else
int unpack_name(const unsigned char *msg, const unsigned char *eom, const unsigned char *src, unsigned char *dst,
                size_t size) noexcept {
    return ns_name_unpack(msg, eom, src, dst, size);
}

// ns_initparse leaves pointers into the message in h, so the walk is good until st->msg is
// overwritten by the next query or reply. The header counts are checked against the message in
// open(), which therefore must succeed before answers() or answer() is called.
struct ReplyWalk {
    ns_msg h;
    bool open(const unsigned char *m, size_t n) noexcept { return ns_initparse(m, static_cast<int>(n), &h) == 0; }
    int answers() const noexcept { return ns_msg_count(h, ns_s_an); }
    bool answer(int i, dns_wire::Record *r) noexcept {
        ns_rr rr;
        if (ns_parserr(&h, ns_s_an, i, &rr) < 0) return false;
        r->type = ns_rr_type(rr);
        // Points into the reply rather than at a copy; whoever keeps the data longer than the
        // message has to copy it, as read_target and read_txt_server do.
        r->rdata = ns_rr_rdata(rr);
        r->rdlen = ns_rr_rdlen(rr);
        return true;
    }
};
#endif

#ifdef _WIN32
constexpr int kNoSignal = 0;   // Winsock raises no signal
#else
// With this flag a send on a broken connection fails with EPIPE instead of raising SIGPIPE, which
// would by default end the whole process that uses the library.
constexpr int kNoSignal = MSG_NOSIGNAL;
#endif

// ASCII letters alone are folded, whatever the locale, which is how DNS compares names. Other
// octets pass through unchanged.
char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Spelled out instead of calling isspace, which depends on the locale and is undefined for
// negative char values; record text can hold octets of 128 and above.
bool space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Folds s but not prefix, so prefix must already be in lower case; an upper-case letter in it
// would not match anything. The callers pass lower-case literals. The same holds for the second
// argument of equal_nocase.
bool starts_with_nocase(string_view s, string_view prefix) noexcept {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (lower(s[i]) != prefix[i]) return false;
    return true;
}

bool equal_nocase(string_view a, string_view b) noexcept {
    return a.size() == b.size() && starts_with_nocase(a, b);
}

// DNS numbers are in network order, high octet first: the octets 0x01 0x85 give 1 * 256 + 133 =
// 389. The caller makes sure that two octets are there.
uint16_t get16(const unsigned char *p) noexcept { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void put16(unsigned char *p, unsigned v) noexcept {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

// A name in wire form (as ns_name_unpack leaves it) as text: labels joined
// by ".", byte for byte; the root name is the empty string.
int wire_to_text(const unsigned char *wire, char **out, size_t *outlen = nullptr) noexcept {
    size_t n = 0;
    for (const unsigned char *p = wire; *p; p += *p + 1) n += *p + 1u;
    char *s = static_cast<char *>(ldap_int_malloc(n + 1));
    if (!s) return LDAP_NO_MEMORY;
    size_t k = 0;
    for (const unsigned char *p = wire; *p; p += *p + 1) {
        if (k) s[k++] = '.';
        memcpy(s + k, p + 1, *p);
        k += *p;
    }
    s[k] = '\0';
    *out = s;
    // The length is handed out separately because a label may contain a NUL octet, which strlen
    // would take for the end. read_target passes this length to the host check.
    if (outlen) *outlen = k;
    return LDAP_SUCCESS;
}

// Walks both names label by label. The length octets must be equal before the text is compared, so
// a label boundary cannot be mistaken for a character, and the text is compared without regard to
// ASCII case. Both names must be uncompressed and end in a zero octet.
bool same_wire_name(const unsigned char *a, const unsigned char *b) noexcept {
    for (;;) {
        if (*a != *b) return false;
        if (!*a) return true;
        for (unsigned i = 1; i <= *a; ++i)
            if (lower(static_cast<char>(a[i])) != lower(static_cast<char>(b[i]))) return false;
        unsigned len = *a;
        a += len + 1;
        b += len + 1;
    }
}

// Compares family, port and address field by field instead of the raw structures: padding, and for
// IPv6 the flow label and scope, may differ between the address we sent to and the one recvfrom
// reports for the same server.
bool same_address(const sockaddr_storage &a, socklen_t alen, const sockaddr_storage &b, socklen_t blen) noexcept {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        auto &x = reinterpret_cast<const sockaddr_in &>(a);
        auto &y = reinterpret_cast<const sockaddr_in &>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        auto &x = reinterpret_cast<const sockaddr_in6 &>(a);
        auto &y = reinterpret_cast<const sockaddr_in6 &>(b);
        return x.sin6_port == y.sin6_port && memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    return alen == blen && memcmp(&a, &b, alen) == 0;
}

char **copy_list(const char *const *src, int n) noexcept {
    // One slot more than n, zeroed by calloc, gives the closing NULL that free_list looks for. The
    // caller gets either the whole list or NULL; strings already copied are freed when a later
    // copy fails.
    char **out = static_cast<char **>(ldap_int_calloc(static_cast<size_t>(n) + 1, sizeof(char *)));
    if (!out) return nullptr;
    for (int i = 0; i < n; ++i) {
        out[i] = ldap_int_strdup(src[i]);
        if (!out[i]) {
            for (int j = 0; j < i; ++j) free(out[j]);
            free(out);
            return nullptr;
        }
    }
    return out;
}

void free_list(char **list) noexcept {
    if (!list) return;
    for (char **p = list; *p; ++p) free(*p);
    free(list);
}

// 16-bit number from the leading digits of s (no error; wraps as the
// record's 16 bits do).
unsigned short leading_number(string_view s) noexcept {
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') break;
        // Masking at every digit keeps v small however long the digit string is, and gives the
        // value modulo 65536: "70000" becomes 70000 - 65536 = 4464. Text that does not begin with
        // a digit gives 0.
        v = (v * 10 + static_cast<unsigned>(c - '0')) & 0xFFFFu;
    }
    return static_cast<unsigned short>(v);
}

// Whether a value may be kept as a string member: it must survive a
// cache-file line, so no NUL, CR or LF.
bool line_safe(string_view v) noexcept {
    for (char c : v)
        if (c == '\0' || c == '\n' || c == '\r') return false;
    return true;
}

// The buffer is allocated on first use and kept until ldapdns_state_release, serving queries and
// replies in turn. A reply is thus gone as soon as the next query is built.
int ensure_msg(ldapdns_state *st) noexcept {
    if (st->msg) return LDAP_SUCCESS;
    st->msg = static_cast<unsigned char *>(ldap_int_malloc(kMsgCap));
    if (!st->msg) return LDAP_NO_MEMORY;
    st->msg_cap = kMsgCap;
    return LDAP_SUCCESS;
}

long long reply_deadline(const ldapdns_state *st) noexcept {
    // The timeout is in seconds and the clock in microseconds, so 5 becomes 5000000. A timeout of
    // zero or less means waiting without limit.
    return st->timeout > 0 ? ldap_clock::now_us() + st->timeout * 1000000LL : ldap_clock::kNoDeadline;
}

// Reads exactly n octets from the stream by the deadline. 0, or
// LDAP_CONNECT_ERROR after the trace.
int recv_all(ldapdns_state *st, unsigned char *buf, size_t n, long long deadline) noexcept {
    size_t got = 0;
    // A stream may deliver the message in pieces, so the loop goes on until n octets are in. The
    // deadline is absolute and is not moved by partial reads; a server that sends one octet at a
    // time cannot stretch the wait. With n equal to 0 it succeeds at once.
    while (got < n) {
        int w = ldap_clock::poll_until(st->sd, POLLIN, deadline);
        if (w == ldap_clock::kPollTimeout) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: connection has timed out");
            return LDAP_CONNECT_ERROR;
        }
        // A failed poll is turned into a failed read, so that both go through the same test: an
        // interruption by a signal is retried, anything else ends the reply. A result of 0 means
        // that the server closed the connection in mid-message, which is an error too.
        long r = w < 0 ? -1 : ldap_net::recv_some(st->sd, buf + got, n - got);
        if (r < 0 && ldap_net::interrupted(ldap_net::last_error())) continue;
        if (r <= 0) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: error receiving response: rc = %d",
                       r == 0 ? 0 : ldap_net::last_error());
            return LDAP_CONNECT_ERROR;
        }
        got += static_cast<size_t>(r);
    }
    return LDAP_SUCCESS;
}

// Repeats until the whole buffer is accepted, since a stream socket may take a part of it. There
// is no wait here: the socket has to be in blocking mode, which ldapdns_connect_addr restores
// after a timed connect. Returns 0 or a socket error number.
int send_all(int sd, const unsigned char *buf, size_t n) noexcept {
    size_t sent = 0;
    while (sent < n) {
        long r = ldap_net::send_some(sd, buf + sent, n - sent);
        if (r < 0 && ldap_net::interrupted(ldap_net::last_error())) continue;
        if (r <= 0) return r < 0 ? ldap_net::last_error() : EPIPE;
        sent += static_cast<size_t>(r);
    }
    return 0;
}

// One TXT character-string at *pos of rdata; false when it runs past rdlen.
bool next_string(const unsigned char *rdata, size_t rdlen, size_t *pos, string_view *out) noexcept {
    if (*pos >= rdlen) return false;
    // The first octet is the length of the string that follows. With the octets 3 'a' 'b' 'c' at
    // position 0 the view is "abc" and the position moves to 4. The view points into the reply and
    // has no closing NUL.
    size_t len = rdata[*pos];
    if (*pos + 1 + len > rdlen) return false;
    *out = string_view(reinterpret_cast<const char *>(rdata) + *pos + 1, len);
    *pos += 1 + len;
    return true;
}

// TXT server form: "priority weight port host" as four strings or as one
// string of four fields. 1 for a record that is ignored.
int read_txt_server(ldapdns_state *st, const unsigned char *rdata, size_t rdlen, server_info **made) noexcept {
    size_t pos = 0;
    string_view first;
    if (!next_string(rdata, rdlen, &pos, &first)) return 1;
    string_view f[4];
    // Data left after the first string selects the form with four separate strings; otherwise the
    // single string is split at white space. In both forms a missing field makes the record
    // ignored, and anything after the fourth is not looked at.
    if (pos < rdlen) {
        f[0] = first;
        for (int i = 1; i < 4; ++i)
            if (!next_string(rdata, rdlen, &pos, &f[i])) return 1;
    } else {
        string_view rest = first;
        for (int i = 0; i < 4; ++i) {
            while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
            size_t k = 0;
            while (k < rest.size() && !space(rest[k])) ++k;
            if (k == 0) return 1;
            f[i] = rest.substr(0, k);
            rest.remove_prefix(k);
        }
    }
    string_view host = f[3];
    // A final dot marks the host as complete, and the dot is dropped. Without it the domain being
    // searched is appended: "0 5 389 ldap1" in example.com becomes ldap1.example.com, with n = 5 +
    // 1 + 11 = 17.
    bool absolute = !host.empty() && host.back() == '.';
    if (absolute) host.remove_suffix(1);
    size_t dlen = absolute || !st->domain ? 0 : strlen(st->domain);
    size_t n = host.size() + (absolute ? 0 : 1 + dlen);
    char *h = static_cast<char *>(ldap_int_malloc(n + 1));
    if (!h) return LDAP_NO_MEMORY;
    memcpy(h, host.data(), host.size());
    if (!absolute) {
        h[host.size()] = '.';
        if (dlen) memcpy(h + host.size() + 1, st->domain, dlen);
    }
    h[n] = '\0';
    // Checked on the finished name, so a bad octet from the record or from the domain is caught.
    // The length is passed along because a NUL inside the name would hide the rest from a string
    // function.
    if (!ldapdns_host_usable(h, n)) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: unusable host name in record, ignored");
        free(h);
        return 1;
    }
    server_info *e = ldapdns_new_entry(st->service, st->domain);
    if (!e) {
        free(h);
        return LDAP_NO_MEMORY;
    }
    // The entry takes over h, which is released with the entry from here on. Until this point each
    // error path has to free h itself.
    e->host = h;
    e->priority = leading_number(f[0]);
    e->weight = leading_number(f[1]);
    e->port = leading_number(f[2]);
    *made = e;
    return LDAP_SUCCESS;
}

// The target name of an SRV or CNAME record at rdata (inside the reply).
// 1 for an unusable name (ignored), LDAP_DNS_INVALID_DATA for one that
// does not decode within the record.
int read_target(ldapdns_state *st, const unsigned char *rdata, size_t rdlen, char **host) noexcept {
    unsigned char wire[kMaxWireName];
    const unsigned char *eom = st->msg + st->msg_len;
    // The whole message is passed in, not just the record, because a compressed name may point
    // back to an earlier place in the reply. Passing rdata alone would make such pointers
    // meaningless.
    int n = unpack_name(st->msg, eom, rdata, wire, sizeof wire);
    // n counts the octets the name occupies in the record, not its expanded length: a bare
    // compression pointer counts 2 even if it stands for a long name. A count above rdlen means
    // that the name runs on into the next record.
    if (n < 0 || static_cast<size_t>(n) > rdlen) return LDAP_DNS_INVALID_DATA;
    size_t len = 0;
    int rc = wire_to_text(wire, host, &len);
    if (rc != LDAP_SUCCESS) return rc;
    // Checked over the whole length: a label holding a NUL would cut the
    // text short.
    if (!ldapdns_host_usable(*host, len)) {
        free(*host);
        *host = nullptr;
        return 1;
    }
    return LDAP_SUCCESS;
}

int apply_host_attributes(server_info *entry, const unsigned char *rdata, size_t rdlen) noexcept {
    size_t pos = 0;
    string_view s;
    while (next_string(rdata, rdlen, &pos, &s)) {
        int rc = ldapdns_apply_host_attribute(entry, s.data(), s.size());
        if (rc == LDAP_NO_MEMORY) return rc;
        // A value that cannot be used, such as a bad service URL, ends the reading of this record
        // but is not an error of the lookup. Attributes applied from earlier strings stay in the
        // entry; lack of memory is the one failure passed up.
        if (rc != LDAP_SUCCESS) break;
    }
    return LDAP_SUCCESS;
}

} // namespace

// Refuses NUL, colon and white space anywhere in the len octets; the text need not end in a NUL.
// An empty name passes, so callers that need a name test for that themselves, as
// ldapdns_apply_service_url does.
bool ldapdns_host_usable(const char *host, size_t len) noexcept {
    for (size_t i = 0; i < len; ++i)
        if (host[i] == '\0' || host[i] == ':' || space(host[i])) return false;
    return true;
}

void ldapdns_state_init(ldapdns_state *st) noexcept {
    memset(st, 0, sizeof *st);
    // Zero would be a valid descriptor, so -1 stands for "no connection"; ldapdns_query_service
    // connects when it sees it. In net_started, -1 means not tried yet, 0 started, and any other
    // value is the error of the failed start.
    st->sd = -1;
    st->net_started = -1;
}

#ifdef _WIN32
namespace {

constexpr char kTcpipKey[] = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
// Where the TCP/IP settings of the older (non-NT) family lived.
constexpr char kMstcpKey[] = "SYSTEM\\CurrentControlSet\\Services\\VXD\\MSTCP";
constexpr int kMaxDomains = 6;       // as many search domains as glibc keeps
constexpr int kMaxNameServers = 3;

// The first of the named registry values that is set and not empty, split
// at commas and blanks into at most max entries. LDAP_SUCCESS with *out
// NULL when none is set.
int read_list(const char *key, const char *const *names, int max, char ***out) noexcept {
    *out = nullptr;
    for (; *names; ++names) {
        char *v = nullptr;
        int rc = ldap_reg_get_value(key, *names, &v);
        if (rc == LDAP_NO_MEMORY) return rc;
        if (rc != 0 || !v) continue;
        // Sized for kMaxDomains, so max must not be larger. The items point into v, which is cut
        // up in place with NULs; copy_list has to run before v is freed.
        const char *items[kMaxDomains];
        int n = 0;
        char *p = v;
        while (*p && n < max) {
            while (*p == ',' || *p == ' ' || *p == '\t') ++p;
            if (!*p) break;
            items[n++] = p;
            while (*p && *p != ',' && *p != ' ' && *p != '\t') ++p;
            if (*p) *p++ = '\0';
        }
        // A value made of commas and blanks alone counts as unset, and the next name in the list
        // gets its turn.
        if (n == 0) {
            free(v);
            continue;
        }
        *out = copy_list(items, n);
        free(v);
        return *out ? LDAP_SUCCESS : LDAP_NO_MEMORY;
    }
    return LDAP_SUCCESS;
}

} // namespace

// Fills in just what the caller left NULL, so domains or name servers given by the caller win over
// the registry. What is read here is marked as owned, which tells ldapdns_state_release to free
// it; that also covers domains stored before the name server part fails.
int ldapdns_read_system_config(ldapdns_state *st) noexcept {
    int rc = LDAP_SUCCESS;
    OSVERSIONINFOA version;
    memset(&version, 0, sizeof version);
    // GetVersionExA recognises the structure by this size and fails if it is not set beforehand.
    version.dwOSVersionInfoSize = sizeof version;
    if (!GetVersionExA(&version)) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: can't retrieve O/S version: rc = %d", static_cast<int>(GetLastError()));
        return LDAP_LOCAL_ERROR;
    }
    const char *key = version.dwPlatformId == VER_PLATFORM_WIN32_NT ? kTcpipKey : kMstcpKey;
    if (!st->domains) {
        static const char *const names[] = {"SearchList", "Domain", "DhcpDomain", nullptr};
        char **list = nullptr;
        if ((rc = read_list(key, names, kMaxDomains, &list)) != LDAP_SUCCESS) return rc;
        if (!list) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: domain information missing from registry");
            return LDAP_DNS_RESOLVE_ERROR;
        }
        st->domains = list;
        st->own_domains = true;
    }
    if (!st->nameservers && st->source != 1) {
        static const char *const names[] = {"NameServer", "DhcpNameServer", nullptr};
        char **list = nullptr;
        if ((rc = read_list(key, names, kMaxNameServers, &list)) != LDAP_SUCCESS) return rc;
        if (!list) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: NameServer information missing from registry");
            return LDAP_DNS_RESOLVE_ERROR;
        }
        st->nameservers = list;
        st->own_nameservers = true;
    }
    return rc;
}
#else
// Fills in just the lists the caller left NULL, and marks them as owned so that
// ldapdns_state_release frees them. With source equal to 1 the name servers are left alone. The
// strings are copied because the originals live in rs, which is gone when the function returns.
int ldapdns_read_system_config(ldapdns_state *st) noexcept {
    struct __res_state rs;
    memset(&rs, 0, sizeof rs);
    if (res_ninit(&rs) != 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: can't open registry key: rc = %d", errno);
        res_nclose(&rs);
        return LDAP_DNS_RESOLVE_ERROR;
    }
    int rc = LDAP_SUCCESS;
    if (!st->domains) {
        int n = 0;
        while (n < MAXDNSRCH && rs.dnsrch[n] && rs.dnsrch[n][0]) ++n;
        if (n == 0) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: domain information missing from registry");
            rc = LDAP_DNS_RESOLVE_ERROR;
        } else if (!(st->domains = copy_list(rs.dnsrch, n))) {
            rc = LDAP_NO_MEMORY;
        } else {
            st->own_domains = true;
        }
    }
    if (rc == LDAP_SUCCESS && !st->nameservers && st->source != 1) {
        // The servers are kept as text because ldapdns_connect takes a name or address string.
        // These buffers are local, so copy_list must run before the block ends.
        char text[MAXNS][NI_MAXHOST];
        const char *names[MAXNS];
        int n = 0;
        for (int i = 0; i < rs.nscount && i < MAXNS; ++i) {
            const sockaddr *sa = nullptr;
            socklen_t len = 0;
            if (rs.nsaddr_list[i].sin_family == AF_INET) {
                sa = reinterpret_cast<const sockaddr *>(&rs.nsaddr_list[i]);
                len = sizeof(sockaddr_in);
            } else if (rs._u._ext.nsaddrs[i] && rs._u._ext.nsaddrs[i]->sin6_family == AF_INET6) {
                // glibc keeps IPv6 servers here, beside the IPv4 array.
                sa = reinterpret_cast<const sockaddr *>(rs._u._ext.nsaddrs[i]);
                len = sizeof(sockaddr_in6);
            }
            // NI_NUMERICHOST writes the address in digits without asking DNS, which is what is
            // being set up here. The count n moves on after a success alone, so an address that
            // cannot be written leaves no gap in names.
            if (sa && getnameinfo(sa, len, text[n], sizeof text[n], nullptr, 0, NI_NUMERICHOST) == 0) {
                names[n] = text[n];
                ++n;
            }
        }
        if (n == 0) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: NameServer information missing from registry");
            rc = LDAP_DNS_RESOLVE_ERROR;
        } else if (!(st->nameservers = copy_list(names, n))) {
            rc = LDAP_NO_MEMORY;
        } else {
            st->own_nameservers = true;
        }
    }
    res_nclose(&rs);
    return rc;
}
#endif

namespace {

// Starts the socket layer once per locate call, whether or not a handle
// started it already; false (traced) when it cannot be started.
bool net_start(ldapdns_state *st) noexcept {
    // The result is remembered, success or failure: after a failed start, later calls fail with
    // the same error without trying again. A 0 here also obliges ldapdns_state_release to call
    // cleanup once.
    if (st->net_started == -1) st->net_started = ldap_net::startup();
    if (st->net_started == 0) return true;
    LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: error %d loading winsock", st->net_started);
    return false;
}

} // namespace

// Turns the name or numeric address into a socket address, sets the DNS port and leaves the socket
// work to ldapdns_connect_addr. The first IPv4 or IPv6 address found is used; further addresses of
// the same server are not tried.
int ldapdns_connect(ldapdns_state *st, const char *nameserver, int transport) noexcept {
    int socktype = transport == 2 ? SOCK_STREAM : SOCK_DGRAM;
    LDAP_TRACE(LDAP_DBG_CALLS, "ldapdns: connecting to %s using %s", nameserver ? nameserver : "NULL",
               transport == 2 ? "TCP" : "UDP");
    if (!net_start(st)) return LDAP_LOCAL_ERROR;
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socktype;
    if (socktype == SOCK_DGRAM) hints.ai_flags = AI_PASSIVE;
    addrinfo *res = nullptr;
    int grc = getaddrinfo(nameserver, nullptr, &hints, &res);
    if (grc != 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: can't open socket: rc = %d", grc);
        return grc == EAI_MEMORY ? LDAP_NO_MEMORY : LDAP_LOCAL_ERROR;
    }
    sockaddr_storage addr;
    socklen_t addrlen = 0;
    for (addrinfo *ai = res; ai; ai = ai->ai_next) {
        if ((ai->ai_family == AF_INET || ai->ai_family == AF_INET6) && ai->ai_addrlen <= sizeof addr) {
            // Copied out because freeaddrinfo releases the list before the address is used. An
            // addrlen still 0 after the loop means that no suitable address was found.
            memset(&addr, 0, sizeof addr);
            memcpy(&addr, ai->ai_addr, ai->ai_addrlen);
            addrlen = ai->ai_addrlen;
            break;
        }
    }
    freeaddrinfo(res);
    if (addrlen == 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: no PF_INET or PF_INET6 addr configured");
        return LDAP_LOCAL_ERROR;
    }
    if (addr.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in &>(addr).sin_port = htons(kDnsPort);
    else
        reinterpret_cast<sockaddr_in6 &>(addr).sin6_port = htons(kDnsPort);
    return ldapdns_connect_addr(st, reinterpret_cast<sockaddr *>(&addr), addrlen, transport);
}

// Opens the socket for one server address. st->sd is set on success alone: on failure the new
// socket is closed here and the state keeps the descriptor it had. The caller closes any earlier
// connection first, since its descriptor would be overwritten.
int ldapdns_connect_addr(ldapdns_state *st, const struct sockaddr *addr, socklen_t addrlen, int transport) noexcept {
    // socklen_t is unsigned on Linux, int on Windows: a negative length reads as too large.
    if (static_cast<unsigned long long>(addrlen) > sizeof st->server_addr) return LDAP_LOCAL_ERROR;
    if (!net_start(st)) return LDAP_LOCAL_ERROR;
    int socktype = transport == 2 ? SOCK_STREAM : SOCK_DGRAM;
    int sd = ldap_net::open_socket(addr->sa_family, socktype, 0);
    if (sd == ldap_net::kInvalidSocket) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: can't open socket: rc = %d", ldap_net::last_error());
        return LDAP_LOCAL_ERROR;
    }
    memset(&st->server_addr, 0, sizeof st->server_addr);
    memcpy(&st->server_addr, addr, addrlen);
    // Kept for UDP, whose socket is not connected: ldapdns_send_query sends to this address and
    // ldapdns_read_reply compares the sender of each datagram with it.
    st->server_addrlen = addrlen;
    st->socktype = socktype;
    if (socktype == SOCK_DGRAM) {
        sockaddr_storage local;
        // All zeros apart from the family means any local address and port 0, so the system picks
        // a free port.
        memset(&local, 0, sizeof local);
        local.ss_family = addr->sa_family;
        socklen_t llen = addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (bind(sd, reinterpret_cast<sockaddr *>(&local), llen) != 0) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: can't bind socket: rc = %d", ldap_net::last_error());
            ldap_net::close_socket(sd);
            return LDAP_CONNECT_ERROR;
        }
        st->sd = sd;
        return LDAP_SUCCESS;
    }
    if (st->timeout > 0) {
        // A blocking connect would wait as long as the system likes. In non-blocking mode it
        // returns at once and the wait moves to poll_until, which keeps to st->timeout. This
        // deadline covers the connect; the reply gets a fresh one in ldapdns_read_reply.
        ldap_net::set_nonblocking(sd, true);
        int c = connect(sd, addr, addrlen);
        if (c != 0 && ldap_net::in_progress(ldap_net::last_error())) {
            long long deadline = ldap_clock::now_us() + st->timeout * 1000000LL;
            int w = ldap_clock::poll_until(sd, POLLOUT, deadline);
            if (w == ldap_clock::kPollTimeout) {
                LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: connection has time out");
                ldap_net::close_socket(sd);
                return LDAP_CONNECT_ERROR;
            }
            // SO_ERROR holds the outcome of the finished attempt, 0 for a connection. Without
            // reading it, a refused connection would look open and fail later, at the first send.
            int err = 0;
            socklen_t elen = sizeof err;
            // A refusal shows as readiness; tell it apart.
            if (w < 0 || getsockopt(sd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &elen) != 0 ||
                err != 0) {
                LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: can't connect to server: rc = %d",
                           err ? err : ldap_net::last_error());
                ldap_net::close_socket(sd);
                return LDAP_CONNECT_ERROR;
            }
        } else if (c != 0) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: can't connect to server: rc = %d", ldap_net::last_error());
            ldap_net::close_socket(sd);
            return LDAP_CONNECT_ERROR;
        }
        // Back to blocking mode, because send_all does not wait for the socket to become writable.
        // Reads are bounded by the poll in recv_all instead.
        ldap_net::set_nonblocking(sd, false);
    } else if (connect(sd, addr, addrlen) != 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: can't connect to server: rc = %d", ldap_net::last_error());
        ldap_net::close_socket(sd);
        return LDAP_CONNECT_ERROR;
    }
    st->sd = sd;
    return LDAP_SUCCESS;
}

void ldapdns_close(ldapdns_state *st) noexcept {
    ldap_net::close_socket(st->sd);
    // Tells ldapdns_query_service to connect anew; without it the next query would go to a closed
    // descriptor, or to one the process has since reused.
    st->sd = -1;
}

// Builds the message in st->msg from offset 2 on, with the length in front, so the same buffer
// serves TCP with the prefix and UDP without it. The question is also kept in st->question, for
// ldapdns_check_reply to compare with the reply. ANY and TXT are the types accepted.
int ldapdns_build_query(ldapdns_state *st, const char *name, int type) noexcept {
    if (type != kDnsTypeAny && type != kDnsTypeTxt) return LDAP_DNS_INVALID_DATA;
    int rc = ensure_msg(st);
    if (rc != LDAP_SUCCESS) return rc;
    // The question in wire form; a label of 64 octets or more, an empty
    // label inside the name or a name over 255 octets cannot be asked.
    unsigned char *q = st->question;
    size_t qlen = 0;
    string_view rest(name ? name : "");
    // Each label is written as its length and its octets: "a.bc" becomes 1 'a' 2 'b' 'c' 0, five
    // octets, and type and class bring question_len to 9. One final dot changes nothing, since
    // rest is then empty. A NULL or empty name asks for the root.
    while (!rest.empty()) {
        size_t dot = rest.find('.');
        string_view label = rest.substr(0, dot);
        // The sum counts the length octet, the label and the zero that ends the name, so that the
        // closing zero below still fits.
        if (label.empty() || label.size() > 63 || qlen + 1 + label.size() + 1 > kMaxWireName)
            return LDAP_DNS_INVALID_DATA;
        q[qlen++] = static_cast<unsigned char>(label.size());
        memcpy(q + qlen, label.data(), label.size());
        qlen += label.size();
        if (dot == string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    q[qlen++] = 0;
    put16(q + qlen, static_cast<unsigned>(type));
    put16(q + qlen + 2, kDnsClassIn);
    qlen += 4;
    st->question_len = qlen;

    uint16_t id;
    // Without a random id there is no query: a predictable one would let a forged reply pass the
    // id test in ldapdns_check_reply.
    if (ldap_net::random_bytes(&id, sizeof id) != 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: can't draw a query id: rc = %d", errno);
        return LDAP_LOCAL_ERROR;
    }
    st->query_id = id;
    unsigned char *m = st->msg + 2;   // room for the TCP length prefix
    put16(m, id);
    // The flag word asks for recursion, as a plain client must; the count of questions is 1 and
    // the three other section counts are 0.
    put16(m + 2, 0x0100);
    put16(m + 4, 1);
    put16(m + 6, 0);
    put16(m + 8, 0);
    put16(m + 10, 0);
    memcpy(m + kHeaderSize, q, qlen);
    st->msg_len = kHeaderSize + qlen;
    // The prefix counts the message without its own two octets. For "a.bc" it is 12 + 9 = 21, and
    // TCP sends 23 octets.
    put16(st->msg, static_cast<unsigned>(st->msg_len));
    st->msg_pos = 0;
    return LDAP_SUCCESS;
}

// Draws a new id and overwrites st->msg, so whatever is still needed from the previous reply must
// have been taken out before the call.
int ldapdns_send_query(ldapdns_state *st, const char *name, int type) noexcept {
    int rc = ldapdns_build_query(st, name, type);
    if (rc != LDAP_SUCCESS) return rc;
    int err;
    if (st->socktype == SOCK_STREAM) {
        err = send_all(st->sd, st->msg, st->msg_len + 2);
    } else {
        long r;
        do {
            r = sendto(st->sd, reinterpret_cast<const char *>(st->msg + 2), static_cast<int>(st->msg_len), kNoSignal,
                       reinterpret_cast<const sockaddr *>(&st->server_addr), st->server_addrlen);
        } while (r < 0 && ldap_net::interrupted(ldap_net::last_error()));
        // A datagram goes out whole or not at all; a shorter count is reported as EMSGSIZE and not
        // continued with a second send, which would be a separate datagram.
        err = r == static_cast<long>(st->msg_len) ? 0 : (r < 0 ? ldap_net::last_error() : EMSGSIZE);
    }
    if (err) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: unable to send query: rc = %d", err);
        return LDAP_CONNECT_ERROR;
    }
    return LDAP_SUCCESS;
}

// Decides whether the message in st->msg answers the last query. 1 means it is not ours and the
// caller should go on waiting; other results are final. The id and the question are tested before
// the response code, so an error in somebody else's reply does not end our lookup. On success the
// offsets point at the first answer.
int ldapdns_check_reply(ldapdns_state *st) noexcept {
    const unsigned char *m = st->msg;
    size_t len = st->msg_len;
    // Too short for a header. If at least the id is there and differs, it is another message and
    // is skipped; otherwise it counts as a damaged reply of our own.
    if (len < kHeaderSize) return len >= 2 && get16(m) != st->query_id ? 1 : LDAP_DNS_INVALID_DATA;
    if (get16(m) != st->query_id) return 1;
    unsigned flags = get16(m + 2);
    unsigned rcode = flags & 0xF;
    unsigned qd = get16(m + 4);
    size_t pos = kHeaderSize;
    if (qd == 1) {
        unsigned char wire[kMaxWireName];
        int n = unpack_name(m, m + len, m + pos, wire, sizeof wire);
        // The 4 is for type and class, which follow the name. For example.com the name takes 13
        // octets, so type and class stand at 12 + 13 = 25 and the answers begin at 29.
        if (n < 0 || pos + static_cast<size_t>(n) + 4 > len) return LDAP_DNS_INVALID_DATA;
        pos += static_cast<size_t>(n);
        size_t ql = st->question_len;
        // The last four octets of the stored question are its type and class, in wire order, so
        // they can be compared directly. The name is compared without regard to case.
        if (!same_wire_name(wire, st->question) || memcmp(m + pos, st->question + ql - 4, 4) != 0) return 1;
        pos += 4;
    } else if (!(qd == 0 && rcode != 0)) {
        // Some servers drop the question from an error reply; a reply
        // with data must carry ours.
        return 1;
    }
    if (rcode) {
        st->response_code = static_cast<uint16_t>(rcode);
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: DNS response code = %d", rcode);
        return kDnsResponseCode;
    }
    if (flags & 0x0200) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: message has been truncated");
        // With the transport left open this result makes ldapdns_query_with_policy ask again over
        // TCP. With a fixed transport, or over TCP, the cut is counted and the answers that did
        // arrive are used.
        if (st->transport == 0 && st->socktype == SOCK_DGRAM) return LDAP_DNS_TRUNCATED;
        st->truncated++;
    }
    ReplyWalk walk;
    if (!walk.open(m, len)) return LDAP_DNS_INVALID_DATA;
    st->answer_count = static_cast<uint16_t>(walk.answers());
    st->answer_offset = pos;
    st->msg_pos = pos;
    return LDAP_SUCCESS;
}

// Leaves the reply at the start of st->msg, unlike a query, which begins at offset 2. The loop
// drops messages that are not ours and waits on with the same deadline. An empty or damaged reply
// ends it with LDAP_DNS_INVALID_DATA from ldapdns_check_reply.
int ldapdns_read_reply(ldapdns_state *st) noexcept {
    int rc = ensure_msg(st);
    if (rc != LDAP_SUCCESS) return rc;
    long long deadline = reply_deadline(st);
    for (;;) {
        if (st->socktype == SOCK_STREAM) {
            unsigned char pre[2];
            if ((rc = recv_all(st, pre, 2, deadline)) != LDAP_SUCCESS) return rc;
            size_t n = get16(pre);
            // The whole message is read even if it turns out not to be ours; otherwise the next
            // two octets read as a prefix would come from its middle. The prefix allows at most
            // 65535 octets, which the buffer holds.
            if ((rc = recv_all(st, st->msg, n, deadline)) != LDAP_SUCCESS) return rc;
            st->msg_len = n;
        } else {
            int w = ldap_clock::poll_until(st->sd, POLLIN, deadline);
            if (w == ldap_clock::kPollTimeout) {
                LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: connection has timed out");
                return LDAP_CONNECT_ERROR;
            }
            sockaddr_storage from;
            socklen_t fromlen = sizeof from;
            // As in recv_all, a failed poll shares the error path of a failed read, and an
            // interruption is retried.
            long r = w < 0 ? -1
                           : recvfrom(st->sd, reinterpret_cast<char *>(st->msg), static_cast<int>(kDnsUdpSize), 0,
                                      reinterpret_cast<sockaddr *>(&from), &fromlen);
            if (r < 0 && ldap_net::interrupted(ldap_net::last_error())) continue;
            if (r < 0) {
                LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: error receiving response: rc = %d", ldap_net::last_error());
                return LDAP_CONNECT_ERROR;
            }
            // The socket is not connected, so datagrams from any sender arrive here. One from
            // another address or port is dropped before its content is looked at.
            if (!same_address(from, fromlen, st->server_addr, st->server_addrlen)) {
                LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: Oops, wrong packet");
                continue;
            }
            st->msg_len = static_cast<size_t>(r);
        }
        st->msg_pos = 0;
        rc = ldapdns_check_reply(st);
        if (rc != 1) return rc;
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: Oops, wrong packet");
    }
}

int ldapdns_decode_name(ldapdns_state *st, char **out) noexcept {
    *out = nullptr;
    if (st->msg_pos >= st->msg_len) return LDAP_DNS_INVALID_DATA;
    unsigned char wire[kMaxWireName];
    int n = unpack_name(st->msg, st->msg + st->msg_len, st->msg + st->msg_pos, wire, sizeof wire);
    if (n < 0) return LDAP_DNS_INVALID_DATA;
    // Moves on by the octets the name takes in the message, not by its expanded length; after a
    // two-octet compression pointer the position is 2 further.
    st->msg_pos += static_cast<size_t>(n);
    return wire_to_text(wire, out);
}

// Works in two ways. Without host_entry, each usable record of the given type becomes an entry in
// st->current, ordered by priority. With host_entry, the TXT records fill in that entry and no new
// one is made. The reply is not changed, so it can be walked again for another type. On an error,
// entries made so far stay in st->current for the caller to free.
int ldapdns_parse_answers(ldapdns_state *st, int type, server_info *host_entry) noexcept {
    ReplyWalk walk;
    if (!walk.open(st->msg, st->msg_len)) return LDAP_DNS_INVALID_DATA;
    int count = walk.answers();
    int made = 0;
    for (int i = 0; i < count; ++i) {
        dns_wire::Record rr;
        if (!walk.answer(i, &rr)) return LDAP_DNS_INVALID_DATA;
        if (rr.type != static_cast<unsigned>(type)) continue;
        const unsigned char *rdata = rr.rdata;
        size_t rdlen = rr.rdlen;
        if (host_entry) {
            if (type != kDnsTypeTxt) continue;
            int rc = apply_host_attributes(host_entry, rdata, rdlen);
            if (rc != LDAP_SUCCESS) return rc;
            continue;
        }
        // Limits the entries made, and with them the host queries that ldapdns_query_service
        // sends, one for each entry. Records that were ignored do not count.
        if (made == kMaxEntriesPerReply) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: more than %d servers in one reply, the rest ignored",
                       kMaxEntriesPerReply);
            break;
        }
        server_info *e = nullptr;
        const char *form = nullptr;
        if (type == kDnsTypeSrv || type == kDnsTypeCname) {
            size_t skip = type == kDnsTypeSrv ? 6 : 0;
            // An SRV record starts with priority, weight and port, two octets each, and then the
            // target; even the root name needs one octet, so 7 is the least for SRV and 1 for
            // CNAME. The test also keeps rdlen - skip from wrapping below zero.
            if (rdlen < skip + 1) return LDAP_DNS_INVALID_DATA;
            char *host = nullptr;
            int rc = read_target(st, rdata + skip, rdlen - skip, &host);
            if (rc == 1) {
                LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: unusable host name in record, ignored");
                continue;
            }
            if (rc != LDAP_SUCCESS) return rc;
            e = ldapdns_new_entry(st->service, st->domain);
            if (!e) {
                free(host);
                return LDAP_NO_MEMORY;
            }
            e->host = host;
            if (type == kDnsTypeSrv) {
                // The octets 00 0A 00 05 01 85 give priority 10, weight 5 and port 389.
                e->priority = get16(rdata);
                e->weight = get16(rdata + 2);
                e->port = get16(rdata + 4);
                form = "ldapdns: SRV record found: %d %d %d %s";
            } else {
                form = "ldapdns: CNAME record found: %d %d %d %s";
            }
        } else if (type == kDnsTypeTxt) {
            int rc = read_txt_server(st, rdata, rdlen, &e);
            if (rc == 1) continue;
            if (rc != LDAP_SUCCESS) return rc;
            form = "ldapdns: TXT record found: %d %d %d %s";
        } else {
            continue;
        }
        LDAP_TRACE(LDAP_DBG_CALLS, form, e->priority, e->weight, e->port, e->host);
        // The list owns the entry from here on; it is freed with st->current.
        ldapdns_insert_by_priority(&st->current, e);
        ++made;
    }
    return LDAP_SUCCESS;
}

int ldapdns_apply_service_url(server_info *entry, const char *url) noexcept {
    string_view u(url);
    int sec, port;
    size_t at;
    if (starts_with_nocase(u, "ldap://")) {
        sec = 1, port = LDAP_PORT, at = 7;
    } else if (starts_with_nocase(u, "ldaps://")) {
        sec = 2, port = LDAPS_PORT, at = 8;
    } else {
        return LDAP_URL_NOT_LDAP;
    }
    string_view rest = u.substr(at);
    size_t hend = rest.find_first_of(":/");
    string_view host = rest.substr(0, hend);
    string_view dn;
    bool ok = !host.empty() && ldapdns_host_usable(host.data(), host.size());
    if (ok && hend != string_view::npos && rest[hend] == ':') {
        rest.remove_prefix(hend + 1);
        size_t k = 0;
        long v = 0;
        while (k < rest.size() && rest[k] >= '0' && rest[k] <= '9' && v <= 65535) v = v * 10 + (rest[k++] - '0');
        // At least one digit is needed, and the number must be followed by a slash or the end. The
        // digit loop stops as soon as v passes 65535, so a long number cannot overflow: 99999 is
        // read in full and then refused.
        ok = k > 0 && v <= 65535 && (k == rest.size() || rest[k] == '/');
        port = static_cast<int>(v);
        // rest now begins at the port, so hend is set anew to the position of the slash in it, or
        // to npos when the URL ends with the port.
        hend = k < rest.size() ? k : string_view::npos;
    }
    if (ok && hend != string_view::npos) {
        rest.remove_prefix(hend + 1);
        // The DN runs up to the first question mark; the other URL parts after it are dropped. A
        // slash with no DN after it makes the URL invalid.
        dn = rest.substr(0, rest.find('?'));
        ok = !dn.empty() && line_safe(dn);
    }
    if (!ok) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: Invalid URL line: %s", url);
        return LDAP_URL_NOT_LDAP;
    }
    char *h = nullptr, *s = nullptr;
    if (ldapdns_dup_view(host, &h) != LDAP_SUCCESS) return LDAP_NO_MEMORY;
    if (!dn.empty() && ldapdns_dup_view(dn, &s) != LDAP_SUCCESS) {
        free(h);
        return LDAP_NO_MEMORY;
    }
    free(entry->host);
    entry->host = h;
    // A port from the SRV or TXT record wins; the one from the URL, written or the default of its
    // scheme, just fills a 0.
    if (entry->port == 0) entry->port = static_cast<unsigned short>(port);
    free(entry->suffix);
    // s is NULL when the URL has no DN, so a suffix set earlier is cleared along with the old
    // host.
    entry->suffix = s;
    entry->sec_flag = sec;
    return LDAP_SUCCESS;
}

// Takes one "key: value" string of a host's TXT record. Strings without a colon and unknown keys
// are skipped with success, since TXT records also carry text for other uses. Keys must match
// exactly, in lower case.
int ldapdns_apply_host_attribute(server_info *entry, const char *text, size_t len) noexcept {
    string_view s(text, len);
    size_t colon = s.find(':');
    if (colon == string_view::npos) return LDAP_SUCCESS;
    string_view key = s.substr(0, colon), value = s.substr(colon + 1);
    while (!value.empty() && space(value.front())) value.remove_prefix(1);
    if (key == "service") {
        char *url = nullptr;
        if (ldapdns_dup_view(value, &url) != LDAP_SUCCESS) return LDAP_NO_MEMORY;
        // The URL is passed on as a C string, which would end at a NUL and let a cut-off URL pass
        // as valid. Such a value is refused here instead.
        int rc = value.find('\0') != string_view::npos ? LDAP_URL_NOT_LDAP : ldapdns_apply_service_url(entry, url);
        if (rc == LDAP_URL_NOT_LDAP && value.find('\0') != string_view::npos)
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: Invalid URL line: %s", url);
        free(url);
        return rc;
    }
    if (key == "ldaptype") {
        if (equal_nocase(value, "replica")) entry->replica = 2;
        else if (equal_nocase(value, "master")) entry->replica = 1;
        return LDAP_SUCCESS;
    }
    char **slot = key == "ldapvendor" ? &entry->vendor : key == "ldapinfo" ? &entry->info : nullptr;
    if (!slot || value.empty() || !line_safe(value)) return LDAP_SUCCESS;
    char *v = nullptr;
    if (ldapdns_dup_view(value, &v) != LDAP_SUCCESS) return LDAP_NO_MEMORY;
    // The old value is freed after the copy has succeeded, so a lack of memory leaves the entry
    // unchanged. If a key occurs twice, the later value stays.
    free(*slot);
    *slot = v;
    return LDAP_SUCCESS;
}

// Asks one name server for the service name and then for each host found. The result is all or
// nothing: st->current holds the finished entries on success and is NULL on any error. An open
// connection is reused and nameserver is then ignored, so the caller must close it before turning
// to another server.
int ldapdns_query_service(ldapdns_state *st, const char *nameserver, int transport) noexcept {
    ldapdns_free_list(st->current);
    st->current = nullptr;
    int rc;
    if (st->sd == -1 && (rc = ldapdns_connect(st, nameserver, transport)) != LDAP_SUCCESS) return rc;
    if ((rc = ldapdns_send_query(st, st->query_name, kDnsTypeAny)) != LDAP_SUCCESS) return rc;
    if ((rc = ldapdns_read_reply(st)) != LDAP_SUCCESS) return rc;
    // One reply to the ANY query is searched for SRV, then TXT, then CNAME; a later type is tried
    // when the earlier ones gave no entry. This has to be complete before the host queries below,
    // which overwrite st->msg.
    rc = ldapdns_parse_answers(st, kDnsTypeSrv, nullptr);
    if (rc == LDAP_SUCCESS && !st->current) rc = ldapdns_parse_answers(st, kDnsTypeTxt, nullptr);
    if (rc == LDAP_SUCCESS && !st->current) rc = ldapdns_parse_answers(st, kDnsTypeCname, nullptr);
    if (rc == LDAP_SUCCESS && !st->current) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: no LDAP servers found");
        rc = LDAP_DNS_NO_SERVERS;
    }
    for (server_info *e = st->current; rc == LDAP_SUCCESS && e; e = e->next) {
        LDAP_TRACE(LDAP_DBG_CALLS, "ldapdns: requesting host information for %s", e->host);
        rc = ldapdns_send_query(st, e->host, kDnsTypeTxt);
        // An error code from the server, for instance because the host has no such name, leaves
        // the entry without attributes and is accepted. A time-out or damaged reply fails the
        // whole lookup.
        if (rc == LDAP_SUCCESS) rc = ldapdns_read_reply(st);
        if (rc == LDAP_SUCCESS) rc = ldapdns_parse_answers(st, kDnsTypeTxt, e);
        else if (rc == kDnsResponseCode) rc = LDAP_SUCCESS;
        // Set last, so that the port in a service URL has had its chance to replace the 0.
        if (rc == LDAP_SUCCESS && e->port == 0) e->port = LDAP_PORT;
    }
    if (rc != LDAP_SUCCESS) {
        ldapdns_free_list(st->current);
        st->current = nullptr;
    }
    return rc;
}

// Transport 1 is UDP and 2 is TCP, each used without a fallback. Otherwise UDP is tried first and
// TCP takes over after a connection error, which includes a time-out, or a truncated reply. Other
// errors, such as a response code, are returned as they are.
int ldapdns_query_with_policy(ldapdns_state *st, const char *nameserver) noexcept {
    if (st->transport == 1 || st->transport == 2) return ldapdns_query_service(st, nameserver, st->transport);
    // Once a name server was asked over TCP, its later domains are too.
    if (st->sd != -1 && st->socktype == SOCK_STREAM) return ldapdns_query_service(st, nameserver, 2);
    int rc = ldapdns_query_service(st, nameserver, 1);
    if (rc == LDAP_CONNECT_ERROR || rc == LDAP_DNS_TRUNCATED) {
        // The UDP socket must go first, because ldapdns_query_service keeps using an open one
        // whatever transport it is given. The TCP attempt then starts over with the service query.
        ldapdns_close(st);
        st->truncated = 0;
        rc = ldapdns_query_service(st, nameserver, 2);
    }
    return rc;
}

void ldapdns_state_release(ldapdns_state *st) noexcept {
    // The socket is closed before cleanup, as Winsock must still be running to close it. Cleanup
    // is called just when this state started the socket layer successfully, to keep the starts and
    // stops balanced.
    ldapdns_close(st);
    if (st->net_started == 0) ldap_net::cleanup();
    st->net_started = -1;
    free(st->service);
    free(st->query_name);
    free(st->msg);
    st->service = st->query_name = nullptr;
    st->msg = nullptr;
    // Lists supplied by the caller are not ours to free; the state just forgets them below.
    if (st->own_domains) free_list(st->domains);
    if (st->own_nameservers) free_list(st->nameservers);
    st->domains = st->nameservers = nullptr;
    st->own_domains = st->own_nameservers = false;
    ldapdns_free_list(st->current);
    ldapdns_free_list(st->collected);
    ldapdns_free_list(st->cache);
    st->current = st->collected = st->cache = nullptr;
}
