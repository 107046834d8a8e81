// fuzz_referrals.cpp - response streams with referral chasing on.
//
// Input: two octets, the low 14 bits giving the length n of the first
// stream (little endian) and the top two flags (0x40: a rebind procedure,
// 0x80: protocol version 2); n octets the session's server sends; the rest
// what a second, referred server sends on each connection it accepts.
// "<second-server>" anywhere becomes "127.0.0.1:<port>" of that second
// server, a loopback listener in this process (the same length, so that
// the BER lengths around it stay right): referral URLs and continuation
// references in the first stream lead to it.
//
// Three real requests (a search, a modify, a delete) are outstanding; the
// caller waits for them one message at a time and as whole chains with
// short time-outs until the first stream ends. Everything handed out is
// walked and released.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/lock.h"
#include "exchange/exchange.h"
#include "ldap.h"
#include "liblber/lber_ldap.h"
#include "session/session.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::mutex g_mu;
Bytes g_second;          // what the referred server sends, guarded by g_mu
int g_listen = -1;
int g_port = 0;

void *serve_second(void *) {
    for (;;) {
        struct pollfd p = {g_listen, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        int fd = accept(g_listen, nullptr, nullptr);
        if (fd < 0) continue;
        Bytes out;
        {
            std::lock_guard<std::mutex> g(g_mu);
            out = g_second;
        }
        size_t done = 0;
        while (done < out.size()) {
            ssize_t w = send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
            if (w <= 0) break;
            done += static_cast<size_t>(w);
        }
        shutdown(fd, SHUT_WR);
        // Read what the client sends until it closes, for a short while.
        char buf[4096];
        for (int i = 0; i < 20; ++i) {
            struct pollfd q = {fd, POLLIN, 0};
            if (poll(&q, 1, 10) <= 0) continue;
            if (recv(fd, buf, sizeof buf, 0) <= 0) break;
        }
        close(fd);
    }
    return nullptr;
}

bool start_second() {
    if (g_listen >= 0) return true;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        return false;
    }
    g_listen = fd;
    g_port = ntohs(a.sin_port);
    pthread_t th;
    if (pthread_create(&th, nullptr, serve_second, nullptr) != 0) return false;
    pthread_detach(th);
    return true;
}

constexpr char kPlaceholder[] = "<second-server>";
constexpr size_t kPlaceholderLen = sizeof kPlaceholder - 1;

Bytes substitute(const uint8_t *p, size_t n) {
    char addr[kPlaceholderLen + 1];
    // Five digits, zero-padded: the port text has the placeholder's length.
    snprintf(addr, sizeof addr, "127.0.0.1:%05d", g_port);
    Bytes out(p, p + n);
    for (size_t i = 0; i + kPlaceholderLen <= n; ++i)
        if (memcmp(p + i, kPlaceholder, kPlaceholderLen) == 0) memcpy(out.data() + i, addr, kPlaceholderLen);
    return out;
}

// Places a real request element in the next row, as if it had been sent.
void place(LDAP *ld, int op) {
    LDAPConn *lc = ld->ld_defconn;
    int id = ldap_msg_table_get_next_msgid(lc->lc_table);
    if (id <= 0) return;
    LDAPMessage *m = ldap_new_msg(lc);
    BerElement *ber = ldap_new_request_ber(ld, 0);
    int rc = -1;
    if (m && ber) {
        switch (op) {
        case 0x63:
            rc = fber_printf(ber, "{it{seeiib", id, op, "o=x", 2, 0, 0, 0, 0);
            if (rc >= 0) rc = fber_printf(ber, "t{ss}{s}}}", 0xa3, "cn", "x", "cn");
            break;
        case 0x66:
            rc = fber_printf(ber, "{it{s{{e{s[s]}}}}}", id, op, "cn=a,o=x", 2, "description", "v");
            break;
        default:
            rc = fber_printf(ber, "{its}", id, op, "cn=a,o=x");
            break;
        }
    }
    if (rc < 0 || !m) {
        if (ber) fber_free(ber);
        free_msg(m, 0);
        ldap_msg_table_release_msgid(lc->lc_table, id);
        return;
    }
    m->lm_msgid = id;
    m->lm_msgtype = op;
    m->lm_ber = ber;
    LDAP_LOCK_GUARD(g, &lc->lc_table->table_lock);
    lc->lc_table->rows[id].request = m;
    lc->lc_table->rows[id].request_op = op;
}

int rebind(LDAP *, char **dnp, char **pwp, int *methodp, int freeit) {
    if (freeit) {
        free(*dnp);
        free(*pwp);
        return 0;
    }
    *dnp = strdup("cn=ref");
    *pwp = strdup("pw");
    *methodp = LDAP_AUTH_SIMPLE;
    return 0;
}

void walk(LDAP *ld, LDAPMessage *res) {
    ldap_count_messages(ld, res);
    ldap_count_references(ld, res);
    for (LDAPMessage *e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
        char *dn = ldap_get_dn(ld, e);
        ldap_memfree(dn);
    }
    int code = 0;
    char *matched = nullptr, *text = nullptr, **refs = nullptr;
    if (ldap_parse_result(ld, res, &code, &matched, &text, &refs, nullptr, 0) == 0) {
        ldap_memfree(matched);
        ldap_memfree(text);
        ldap_value_free(refs);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 30000) return 0;
    if (!start_second()) return 0;
    size_t n = static_cast<size_t>(data[0]) | (static_cast<size_t>(data[1] & 0x3f) << 8);
    const int flags = data[1] >> 6;
    if (n > size - 2) n = size - 2;
    Bytes first = substitute(data + 2, n);
    Bytes second = substitute(data + 2 + n, size - 2 - n);
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_second = second;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    LDAP *ld = ldap_init("127.0.0.1", 389);
    if (!ld) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    int hops = 3;
    ldap_set_option(ld, LDAP_OPT_REFERRAL_HOP_LIMIT, &hops);
    if (flags & 1) ldap_set_rebind_proc(ld, rebind);
    if (flags & 2) {
        int v2 = LDAP_VERSION2;
        ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v2);
    }
    LDAPConn *lc = ld->ld_defconn;
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    lc->lc_sockbuf.sb_sd = sv[0];
    lc->lc_connected = 1;
    place(ld, 0x63);
    place(ld, 0x66);
    place(ld, 0x4a);
    size_t done = 0;
    while (done < first.size()) {
        ssize_t w = send(sv[1], first.data() + done, first.size() - done, MSG_NOSIGNAL);
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    shutdown(sv[1], SHUT_WR);

    static const int ids[] = {1, 2, 3, LDAP_RES_ANY};
    // The server's end is closed at once, but what it sent is still handed out
    // (and chased) before the close is reported.
    for (int i = 0; i < 24; ++i) {
        int id = ids[i % 4];
        int all = (i / 4) % 2 ? LDAP_MSG_ALL : LDAP_MSG_ONE;
        struct timeval tv = {0, 100000};
        LDAPMessage *res = nullptr;
        int rc = ldap_result(ld, id, all, &tv, &res);
        if (rc > 0 && res) {
            walk(ld, res);
            ldap_msgfree(res);
        }
    }
    ldap_unbind(ld);
    close(sv[1]);
    return 0;
}
