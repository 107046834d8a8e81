// fuzz_responses.cpp - arbitrary octets as a server's response stream.
// The bytes go into one end of a socket pair installed as the session's
// connection; three requests are outstanding; ldap_result is called for
// them, for unsolicited messages and for any message, one at a time and as
// whole chains, with zero time-outs, until the stream ends or breaks. Every
// message handed out is walked and parsed, then released.
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/lock.h"
#include "exchange/exchange.h"
#include "ldap.h"
#include "session/session.h"

namespace {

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
    // More than a socket pair buffers would need a writer thread.
    if (size > 60000) return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    LDAP *ld = ldap_init("127.0.0.1", 389);
    if (!ld) {
        close(sv[0]);
        close(sv[1]);
        return 0;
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
    return 0;
}
