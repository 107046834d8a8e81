// exchange_test_util.h - sessions, request records and received messages
// made by hand for the message table and exchange tests.
#ifndef VELORN_TESTS_EXCHANGE_TEST_UTIL_H
#define VELORN_TESTS_EXCHANGE_TEST_UTIL_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/lock.h"
#include "exchange/exchange.h"
#include "ldap.h"
#include "liblber/lber_int.h"
#include "session/session.h"
#include "support/scripted_server.h"

namespace extest {

using velorn_test::Bytes;

// A session on host:port; nothing is connected until the first write.
struct Session {
    LDAP *ld = nullptr;
    LDAPConn *lc = nullptr;
    ldap_msg_table *t = nullptr;
    explicit Session(int port, const char *host = "127.0.0.1") {
        ld = ldap_init(host, port);
        if (ld) {
            lc = ld->ld_defconn;
            t = lc->lc_table;
        }
    }
    ~Session() {
        if (ld) ldap_unbind(ld);
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    int err() const { return get_ld_errno(ld); }
};

// Encodes an LDAPMessage {id, [op] {octet string payload}} as a request.
inline BerElement *request_element(LDAP *ld, int msgid, int op, const std::string &payload) {
    BerElement *ber = ldap_new_request_ber(ld, 0);
    if (!ber) return nullptr;
    if (fber_printf(ber, "{it{o}}", msgid, op, payload.data(), static_cast<ber_len_t>(payload.size())) < 0) {
        fber_free(ber);
        return nullptr;
    }
    return ber;
}

// Takes an id, places a request in its row and writes it. Returns the id,
// or minus the result code; *rc gets the send's result.
inline int send_request(Session &s, int op = 0x63, const std::string &payload = "dc=example",
                        struct timeval *timeout = nullptr, int *rc_out = nullptr) {
    int id = ldap_msg_table_get_next_msgid(s.t);
    if (id < 0) return -LDAP_LOCAL_ERROR;
    LDAPMessage *m = ldap_new_msg(s.lc);
    if (m) m->lm_ber = request_element(s.ld, id, op, payload);
    if (!m || !m->lm_ber) {
        free(m);
        ldap_msg_table_release_msgid(s.t, id);
        return -LDAP_NO_MEMORY;
    }
    m->lm_msgid = id;
    m->lm_msgtype = op;
    int placed = 0;
    int rc = ldap_msg_table_send_message(s.t, s.ld, m, &placed, timeout);
    if (rc_out) *rc_out = rc;
    if (rc != LDAP_SUCCESS) {
        ldap_release_msg_id(m);
        if (!placed) free_msg(m, 0);
        return -rc;
    }
    return id;
}

// Places a request record in row id without writing anything.
inline void place_request(ldap_msg_table *t, LDAPConn *lc, int id, int op = 0x63) {
    LDAPMessage *m = ldap_new_msg(lc);
    m->lm_msgid = id;
    m->lm_msgtype = op;
    LDAP_LOCK_GUARD(g, &t->table_lock);
    t->rows[id].request = m;
}

// A message as the reader leaves it: message id read, element positioned
// at the protocol operation.
inline LDAPMessage *received(LDAPConn *lc, const Bytes &octets) {
    struct berval bv;
    bv.bv_len = static_cast<ber_len_t>(octets.size());
    bv.bv_val = const_cast<char *>(reinterpret_cast<const char *>(octets.data()));
    BerElement *ber = fber_init2(&bv);
    ber_int_t id = -1;
    if (!ber || fber_scanf(ber, "{i", &id) == LBER_ERROR) {
        if (ber) fber_free(ber);
        return nullptr;
    }
    LDAPMessage *m = ldap_new_msg(lc);
    m->lm_msgid = id;
    m->lm_msgtype = fber_peek_tag(ber, nullptr);
    m->lm_ber = ber;
    return m;
}

// Result code of a final response (read from a copy of its element).
inline int result_code(LDAPMessage *m) {
    BerElement copy = *m->lm_ber;
    ber_int_t code = -1;
    if (fber_scanf(&copy, "{e", &code) == LBER_ERROR) return -1;
    return code;
}

inline int chain_length(LDAPMessage *m) {
    int n = 0;
    for (; m; m = m->lm_next) ++n;
    return n;
}

} // namespace extest

#endif
