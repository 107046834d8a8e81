// fuzz_responses.cpp - a server's response stream, from arbitrary octets.
//
// Raw form (any input not starting with kScriptMark): the bytes go into one
// end of a socket pair installed as the session's connection; three
// requests are outstanding; ldap_result is called for them, for unsolicited
// messages and for any message, one at a time and as whole chains, with
// zero time-outs, until the stream ends or breaks.
//
// Script form (first octet kScriptMark): the rest is a small program that
// plays a hostile server over up to three connections in turn: responses
// for interleaved ids (outstanding, finished, unknown) of any type, late
// duplicates of final results, floods of unsolicited messages, notices of
// disconnection, headers announcing more than follows, raw octets, and
// client turns between them, so the reader sees partial elements and the
// caller holds chains while more arrives for their ids.
//
// Every message handed out is walked and parsed; chains the caller holds
// are walked again after later turns, then released.
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/lock.h"
#include "exchange/exchange.h"
#include "ldap.h"
#include "session/session.h"

namespace {

constexpr uint8_t kScriptMark = 0xa5;

void place(LDAP *ld, int op) {
    LDAPConn *lc = ld->ld_defconn;
    int id = ldap_msg_table_get_next_msgid(lc->lc_table);
    if (id <= 0) return;
    LDAPMessage *m = ldap_new_msg(lc);
    if (!m) {
        ldap_msg_table_release_msgid(lc->lc_table, id);
        return;
    }
    m->lm_msgid = id;
    m->lm_msgtype = op;
    // Placed by hand: the stream under test is the response side only.
    LDAP_LOCK_GUARD(g, &lc->lc_table->table_lock);
    lc->lc_table->rows[id].request = m;
}


void walk(LDAP *ld, LDAPMessage *res) {
    ldap_count_messages(ld, res);
    ldap_count_entries(ld, res);
    ldap_count_references(ld, res);
    for (LDAPMessage *e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
        char *dn = ldap_get_dn(ld, e);
        ldap_memfree(dn);
        BerElement *cursor = nullptr;
        for (char *a = ldap_first_attribute(ld, e, &cursor); a; a = ldap_next_attribute(ld, e, cursor)) {
            struct berval **vals = ldap_get_values_len(ld, e, a);
            ldap_value_free_len(vals);
            ldap_memfree(a);
        }
        if (cursor) ldap_ber_free(cursor, 0);
    }
    for (LDAPMessage *m = ldap_first_message(ld, res); m; m = ldap_next_message(ld, m)) {
        if (ldap_msgtype(m) != LDAP_RES_EXTENDED) continue;
        char *oid = nullptr;
        struct berval *data = nullptr;
        ldap_parse_extended_result(ld, m, &oid, &data, 0);
        ldap_memfree(oid);
        ber_bvfree(data);
    }
    int code = 0;
    char *matched = nullptr, *text = nullptr, **refs = nullptr;
    if (ldap_parse_result(ld, res, &code, &matched, &text, &refs, nullptr, 0) == 0) {
        ldap_memfree(matched);
        ldap_memfree(text);
        ldap_value_free(refs);
    }
}

void raw_stream(const uint8_t *data, size_t size) {
    // More than a socket pair buffers would need a writer thread.
    if (size > 60000) return;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
    LDAP *ld = ldap_init("127.0.0.1", 389);
    if (!ld) {
        close(sv[0]);
        close(sv[1]);
        return;
    }
    int off = 0;
    ldap_set_option(ld, LDAP_OPT_REFERRALS, &off);
    LDAPConn *lc = ld->ld_defconn;
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    lc->lc_sockbuf.sb_sd = sv[0];
    lc->lc_connected = 1;
    place(ld, 0x63);
    place(ld, 0x66);
    place(ld, 0x63);

    size_t done = 0;
    while (done < size) {
        ssize_t w = send(sv[1], data + done, size - done, MSG_NOSIGNAL);
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    shutdown(sv[1], SHUT_WR);

    static const int ids[] = {1, 2, 3, 0, LDAP_RES_ANY};
    struct timeval zero = {0, 0};
    for (int i = 0; i < 96 && !lc->lc_closed; ++i) {
        int id = ids[i % 5];
        int all = (i / 5) % 2 ? LDAP_MSG_ALL : LDAP_MSG_ONE;
        LDAPMessage *res = nullptr;
        int rc = ldap_result(ld, id, all, &zero, &res);
        if (rc > 0 && res) {
            walk(ld, res);
            ldap_msgfree(res);
        }
    }
    ldap_unbind(ld);
    close(sv[1]);
}

/* ---- script form --------------------------------------------------------- */

using Bytes = std::vector<uint8_t>;

struct Input {
    const uint8_t *p;
    size_t left;
    bool empty() const { return left == 0; }
    uint8_t byte() {
        if (!left) return 0;
        --left;
        return *p++;
    }
};

void put_length(Bytes &out, size_t n) {
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
        return;
    }
    uint8_t digits[8];
    int k = 0;
    for (size_t v = n; v; v >>= 8) digits[k++] = static_cast<uint8_t>(v & 0xff);
    out.push_back(static_cast<uint8_t>(0x80 | k));
    while (k) out.push_back(digits[--k]);
}

Bytes tlv(uint8_t tag, const Bytes &contents) {
    Bytes out{tag};
    put_length(out, contents.size());
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

Bytes str(uint8_t tag, const std::string &s) { return tlv(tag, Bytes(s.begin(), s.end())); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &b : parts) out.insert(out.end(), b.begin(), b.end());
    return out;
}

Bytes message(int id, uint8_t op, const Bytes &contents) {
    Bytes idb{static_cast<uint8_t>(id & 0x7f)};
    return tlv(0x30, cat({tlv(0x02, idb), tlv(op, contents)}));
}

Bytes result(int id, uint8_t op, uint8_t code, const std::string &text, const std::string &name = "") {
    Bytes c = cat({tlv(0x0a, Bytes{static_cast<uint8_t>(code & 0x7f)}), str(0x04, ""), str(0x04, text)});
    if (!name.empty()) c = cat({c, str(0x8a, name)});
    return message(id, op, c);
}

const uint8_t kResponseTags[] = {0x61, 0x64, 0x65, 0x67, 0x69, 0x6b, 0x6d, 0x6f, 0x73, 0x78, 0x79};
// The request kinds placed, and the final response each expects.
const int kRequestOps[] = {0x63, 0x66, 0x60, 0x77, 0x6e};
const uint8_t kFinalOf[] = {0x65, 0x67, 0x61, 0x78, 0x6f};

Bytes response(int id, uint8_t tag, uint8_t code, int serial) {
    std::string n = std::to_string(serial);
    switch (tag) {
    case 0x64: {
        Bytes attr = tlv(0x30, cat({str(0x04, "cn"), tlv(0x31, str(0x04, n))}));
        return message(id, tag, cat({str(0x04, "cn=" + n), tlv(0x30, attr)}));
    }
    case 0x73: return message(id, tag, str(0x04, "ldap://127.0.0.1:1/cn=" + n));
    case 0x79: return message(id, tag, str(0x80, "1.2." + n));
    case 0x78: return result(id, tag, code, "x" + n, code & 1 ? "1.3.6.1.4.1.1466.20036" : "1.2.3");
    default: return result(id, tag, code, "r" + n);
    }
}

struct Held {
    LDAPMessage *res[8] = {};
    int n = 0;
    void keep(LDAPMessage *m) {
        if (n == 8) {
            ldap_msgfree(res[0]);
            for (int i = 1; i < 8; ++i) res[i - 1] = res[i];
            --n;
        }
        res[n++] = m;
    }
    void walk_all(LDAP *ld) {
        for (int i = 0; i < n; ++i) {
            ldap_count_messages(ld, res[i]);
            ldap_count_entries(ld, res[i]);
        }
    }
    void drop_one() {
        if (!n) return;
        ldap_msgfree(res[--n]);
    }
    void drop_all() {
        while (n) drop_one();
    }
};

// Writes what the socket takes; the rest of a full buffer is dropped.
void flush_out(int fd, Bytes &out) {
    size_t done = 0;
    while (done < out.size()) {
        ssize_t w = send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    out.clear();
}

void client_turns(LDAP *ld, Input &in, Held &held, int turns) {
    static const int ids[] = {1, 2, 3, 4, 5, 0, LDAP_RES_ANY, 6};
    struct timeval zero = {0, 0};
    for (int t = 0; t < turns && !ld->ld_defconn->lc_closed; ++t) {
        uint8_t b = in.byte();
        int id = ids[b & 7];
        int all = (b >> 3) & 1 ? LDAP_MSG_ALL : LDAP_MSG_ONE;
        LDAPMessage *res = nullptr;
        int rc = ldap_result(ld, id, all, &zero, &res);
        if (rc > 0 && res) {
            walk(ld, res);
            // Only whole chains are kept: a message handed out alone is
            // handed out again at the head of a later whole chain of its
            // id, so a caller keeping both would release it twice.
            if (((b >> 4) & 1) && all == LDAP_MSG_ALL) held.keep(res);
            else ldap_msgfree(res);
        }
    }
    held.walk_all(ld);
}

// One connection's worth of the script; false when the script asked for
// no further connection.
bool script_connection(Input &in) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
    LDAP *ld = ldap_init("127.0.0.1", 389);
    if (!ld) {
        close(sv[0]);
        close(sv[1]);
        return false;
    }
    int off = 0;
    ldap_set_option(ld, LDAP_OPT_REFERRALS, &off);
    uint8_t setup = in.byte();
    if (setup & 0x80) {
        int max = 64 << (setup & 7);
        ldap_set_option(ld, LDAP_OPT_MAX_INCOMING, &max);
    }
    LDAPConn *lc = ld->ld_defconn;
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    lc->lc_sockbuf.sb_sd = sv[0];
    lc->lc_connected = 1;
    // Ids 1 to 5; each request's kind from the setup octets.
    uint8_t kinds = in.byte();
    int kind_of[6] = {};
    for (int id = 1; id <= 5; ++id) {
        kind_of[id] = (kinds + id * (setup & 0x0f)) % 5;
        place(ld, kRequestOps[kind_of[id]]);
    }

    Bytes out;
    Held held;
    int serial = 0;
    bool more = true;
    while (!in.empty()) {
        uint8_t op = in.byte();
        if (out.size() > 60000) flush_out(sv[1], out);
        switch (op % 9) {
        case 0: {   // raw octets
            int n = in.byte();
            for (int i = 0; i < n && !in.empty(); ++i) out.push_back(in.byte());
            break;
        }
        case 1: {   // a response of any type for an id 0 to 7
            uint8_t a = in.byte();
            Bytes r = response(a & 7, kResponseTags[(a >> 3) % sizeof kResponseTags], in.byte(), serial++);
            out.insert(out.end(), r.begin(), r.end());
            break;
        }
        case 2: {   // the right final response of an id, again and again
            int id = in.byte() % 5 + 1;
            int copies = in.byte() % 3 + 1;
            for (int i = 0; i < copies; ++i) {
                Bytes r = response(id, kFinalOf[kind_of[id]], 0, serial++);
                out.insert(out.end(), r.begin(), r.end());
            }
            break;
        }
        case 3: {   // unsolicited flood
            int n = (in.byte() + 1) * 8;
            for (int i = 0; i < n && out.size() < 60000; ++i) {
                Bytes r = result(0, 0x78, 0, "f" + std::to_string(i), "1.2.3");
                out.insert(out.end(), r.begin(), r.end());
            }
            break;
        }
        case 4: {   // notice of disconnection
            Bytes r = result(0, 0x78, in.byte(), "going down", "1.3.6.1.4.1.1466.20036");
            out.insert(out.end(), r.begin(), r.end());
            break;
        }
        case 5: {   // a header announcing more than follows
            size_t announced = static_cast<size_t>(in.byte()) << (in.byte() % 24);
            out.push_back(0x30);
            put_length(out, announced);
            int n = in.byte() % 16;
            for (int i = 0; i < n; ++i) out.push_back(in.byte());
            break;
        }
        case 6:   // the client's turns, on what has arrived so far
            flush_out(sv[1], out);
            client_turns(ld, in, held, in.byte() % 6 + 1);
            break;
        case 7: held.drop_one(); break;
        case 8: more = in.byte() & 1; goto done;
        }
    }
done:
    flush_out(sv[1], out);
    shutdown(sv[1], SHUT_WR);
    static const int drain_ids[] = {1, 2, 3, 4, 5, 0, LDAP_RES_ANY};
    for (int i = 0; i < 48 && !lc->lc_closed; ++i) {
        LDAPMessage *res = nullptr;
        struct timeval zero = {0, 0};
        int rc = ldap_result(ld, drain_ids[i % 7], (i / 7) % 2 ? LDAP_MSG_ALL : LDAP_MSG_ONE, &zero, &res);
        if (rc > 0 && res) {
            walk(ld, res);
            ldap_msgfree(res);
        }
    }
    held.walk_all(ld);
    held.drop_all();
    ldap_unbind(ld);
    close(sv[1]);
    return more;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0 && data[0] == kScriptMark) {
        Input in{data + 1, size - 1};
        for (int c = 0; c < 3 && !in.empty(); ++c)
            if (!script_connection(in)) break;
        return 0;
    }
    raw_stream(data, size);
    return 0;
}
