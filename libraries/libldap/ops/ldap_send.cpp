// ldap_send.cpp - the send step every request of the operations shares
// (bind, search, the updates and compare), and the wait step of their
// synchronous forms.
//
// Locks: none of its own. The message table takes its table lock while it
// hands out the id and places the request, and the connection's write lock
// while the request is written; control encoding takes none. Callers hold
// the call gate.
#include "common/alloc.h"
#include "controls/controls.h"
#include "debug/ldapdbg.h"
#include "exchange/exchange.h"
#include "ops/ops.h"
#include "session/session.h"

int ldap_send_request_direct(LDAP *ld, LDAPConn *lc, int type, ldap_request_encoder encode, const void *ctx,
                             LDAPControl **serverctrls, struct timeval *timeout, int *msgidp) noexcept {
    if (!lc || !lc->lc_table) {
        set_ld_error(ld, LDAP_ENCODING_ERROR, nullptr, nullptr);
        return LDAP_ENCODING_ERROR;
    }
    LDAPMessage *req = ldap_new_msg(lc);
    if (!req) {
        set_ld_error(ld, LDAP_NO_MEMORY, nullptr, nullptr);
        return LDAP_NO_MEMORY;
    }
    // 0 is no request's id: a response carrying it is an unsolicited
    // notification.
    int id = ldap_msg_table_get_next_msgid(lc->lc_table);
    if (id <= 0) {
        free_msg(req, 0);
        set_ld_error(ld, LDAP_LOCAL_ERROR, nullptr, nullptr);
        return LDAP_LOCAL_ERROR;
    }
    req->lm_msgid = id;
    req->lm_msgtype = type;
    int rc = LDAP_SUCCESS;
    req->lm_ber = ldap_new_request_ber(ld, 0);
    if (!req->lm_ber) {
        rc = LDAP_NO_MEMORY;
    } else if (fber_printf(req->lm_ber, "{i", id) < 0) {
        rc = LDAP_ENCODING_ERROR;
    } else if (int e = encode(req->lm_ber, ctx); e < 0) {
        rc = e == -1 ? LDAP_ENCODING_ERROR : -e;
    } else if (serverctrls && serverctrls[0] && put_ctrls_into_ber(req->lm_ber, serverctrls) != LDAP_SUCCESS) {
        rc = LDAP_ENCODING_ERROR;
    } else if (fber_printf(req->lm_ber, "}") < 0) {
        rc = LDAP_ENCODING_ERROR;
    }
    int placed = 0;
    if (rc == LDAP_SUCCESS) rc = ldap_msg_table_send_message(lc->lc_table, ld, req, &placed, timeout);
    if (rc != LDAP_SUCCESS) {
        // A placed record belongs to its row and goes with the id.
        ldap_release_msg_id(req);
        if (!placed) free_msg(req, 0);
        set_ld_error(ld, rc, nullptr, nullptr);
        return rc;
    }
    if (msgidp) *msgidp = id;
    set_ld_error(ld, LDAP_SUCCESS, nullptr, nullptr);
    return LDAP_SUCCESS;
}

int ldap_wait_result_code(LDAP *ld, int msgid, const char *who) noexcept {
    LDAPMessage *res = nullptr;
    int got = ldap_result_int(ld, msgid, LDAP_MSG_ALL, nullptr, &res);
    if (got == 0) ldap_sync_wait_timed_out(ld, msgid);
    if (got <= 0) {
        int err = get_ld_errno(ld);
        LDAP_TRACE(LDAP_DBG_ERRORS, "%s: ldap_result failed rc=%d\n", who, err);
        if (res) ldap_msgfree_direct(res);
        if (err != LDAP_SUCCESS) return err;
        res = nullptr;
    }
    return result_to_error(ld, res, 1);
}
