// ldap_abandon.cpp - abandoning an outstanding request: the row is marked
// so that nobody can wait on its id and later responses are dropped, the
// responses not yet handed out are discarded, an AbandonRequest tells the
// server, and a request that follows a referral is abandoned on the
// referral connection too.
//
// Locks: the table lock of the request's table while the row is marked and
// emptied; it is given back before the AbandonRequest is written (a write
// may wait for the socket) and before the child's table is locked, so no
// two table locks are ever held together.
#include <stdlib.h>

#include "common/lock.h"
#include "controls/controls.h"
#include "debug/ldapdbg.h"
#include "exchange/exchange.h"
#include "session/session.h"

namespace {

constexpr int kAbandonRequest = 0x50;
// Referral chains are short; a longer walk is a loop in the links.
constexpr int kMaxChainDepth = 1024;

inline const void *vp(const void *p) noexcept { return p; }

// Writes an AbandonRequest for msgid on the table's connection. The new id
// is given back at once: no response comes for it.
int send_abandon_request(LDAP *ld, ldap_msg_table *t, int msgid, LDAPControl **serverctrls) noexcept {
    LDAPConn *lc = t->connection;
    LDAPMessage *req = ldap_new_msg(lc);
    if (!req) {
        set_ld_error(ld, LDAP_NO_MEMORY, nullptr, nullptr);
        return LDAP_NO_MEMORY;
    }
    int id = ldap_msg_table_get_next_msgid(t);
    if (id <= 0) {
        free(req);
        set_ld_error(ld, LDAP_LOCAL_ERROR, nullptr, nullptr);
        return LDAP_LOCAL_ERROR;
    }
    req->lm_msgid = id;
    req->lm_msgtype = kAbandonRequest;
    int rc = LDAP_SUCCESS;
    req->lm_ber = ldap_new_request_ber(ld, 0);
    if (!req->lm_ber) {
        rc = LDAP_NO_MEMORY;
    } else if (fber_printf(req->lm_ber, "{iti", id, kAbandonRequest, msgid) < 0 ||
               (serverctrls && serverctrls[0] && put_ctrls_into_ber(req->lm_ber, serverctrls) != LDAP_SUCCESS) ||
               fber_printf(req->lm_ber, "}") < 0) {
        rc = LDAP_ENCODING_ERROR;
    }
    int placed = 0;
    if (rc == LDAP_SUCCESS) rc = ldap_msg_table_send_message(t, ld, req, &placed, nullptr);
    // A placed record belongs to its row and goes with the id.
    ldap_msg_table_release_msgid(t, id);
    if (!placed) free_msg(req, 0);
    if (rc != LDAP_SUCCESS) set_ld_error(ld, rc, nullptr, nullptr);
    return rc;
}

// Discards the row's request record and every response not yet handed
// out; what the caller holds stays in the list. Table lock held.
void discard_unread(ldap_msg_row *row) noexcept {
    free_msg(row->request, 0);
    row->request = nullptr;
    LDAPMessage *p = row->pending;
    if (!p) return;
    if (p->lm_prev) p->lm_prev->lm_next = nullptr;
    else row->head = nullptr;
    row->tail = p->lm_prev;
    p->lm_prev = nullptr;
    row->pending = nullptr;
    free_msg(p, 1);
}

// Marks and empties one row, then tells the server. *child_table and
// *child_id get the referral child to abandon next (none: NULL).
int abandon_one(LDAP *ld, ldap_msg_table *t, int msgid, LDAPControl **serverctrls, ldap_msg_table **child_table,
                int *child_id) noexcept {
    *child_table = nullptr;
    *child_id = 0;
    bool send = false;
    {
        LDAP_LOCK_GUARD(g, &t->table_lock);
        if (!g.ok()) {
            set_ld_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr);
            return LDAP_LOCK_ERROR;
        }
        if (msgid <= 0 || static_cast<unsigned int>(msgid) >= t->row_count) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "abandon_table_row: bad msgid. ld(%p) table(%p), msgid(%d)\n", vp(ld),
                       vp(t), msgid);
            set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
            return LDAP_PARAM_ERROR;
        }
        ldap_msg_row *row = &t->rows[msgid];
        bool in_use = (row->flags & LDAP_ROW_IN_USE) != 0;
        if (in_use && (row->flags & LDAP_ROW_ABANDONED)) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "abandon_table_row: msgid=%d is already abandoned\n", msgid);
            set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
            return LDAP_PARAM_ERROR;
        }
        if (!in_use || !row->request) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "abandon_table_row: No outstanding request for given msgid=%d\n", msgid);
            set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
            return LDAP_PARAM_ERROR;
        }
        bool final = (row->flags & LDAP_ROW_FINAL) != 0;
        if (final && !row->pending && !row->child) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "abandon_table_row: All msgs are already returned for this msgid=%d\n",
                       msgid);
            row->flags |= LDAP_ROW_ABANDONED;
            set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
            return LDAP_PARAM_ERROR;
        }
        row->flags |= LDAP_ROW_ABANDONED;
        send = !final;
        // The referral child is abandoned whatever became of the parent: a
        // final referral result of the parent does not end the request
        // that follows it. The link goes first, so no waiter merges into a
        // row that is being emptied.
        if (row->child) {
            *child_table = row->child->table;
            *child_id = row->child->msgid;
            free(row->child);
            row->child = nullptr;
        }
        discard_unread(row);
        // A final response already here means the server is done with it;
        // a row the caller holds nothing of then goes back now.
        if (final && !row->head) ldap_msg_table_release_msgid_direct(t, msgid);
        ldap_msg_table_wake_waiters_of(t, msgid);
    }
    if (!send) return LDAP_SUCCESS;
    return send_abandon_request(ld, t, msgid, serverctrls);
}

} // namespace

int abandon_table_row(LDAP *ld, ldap_msg_table *t, int msgid, LDAPControl **serverctrls) noexcept {
    ldap_msg_table *ct = nullptr;
    int cid = 0;
    int rc = abandon_one(ld, t, msgid, serverctrls, &ct, &cid);
    if (rc != LDAP_SUCCESS) return rc;
    for (int depth = 0; ct && depth < kMaxChainDepth; ++depth) {
        ldap_msg_table *next = nullptr;
        int next_id = 0;
        // The child's own failure (its server gone, say) does not undo the
        // abandon of the request the caller knows.
        abandon_one(ld, ct, cid, serverctrls, &next, &next_id);
        ct = next;
        cid = next_id;
    }
    set_ld_error(ld, LDAP_SUCCESS, nullptr, nullptr);
    return LDAP_SUCCESS;
}

int ldap_abandon_ext_direct(LDAP *ld, int msgid, LDAPControl **serverctrls) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_abandon_ext_direct\n");
    set_ld_error(ld, LDAP_SUCCESS, nullptr, nullptr);
    LDAPConn *lc = get_default_connection(ld);
    if (!lc || !lc->lc_table) {
        set_ld_error(ld, LDAP_ENCODING_ERROR, nullptr, nullptr);
        return LDAP_ENCODING_ERROR;
    }
    return abandon_table_row(ld, lc->lc_table, msgid, serverctrls);
}

extern "C" int ldap_abandon_ext(LDAP *ld, int msgid, LDAPControl **serverctrls, LDAPControl **clientctrls) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_abandon_ext ld(%p) msgid(%d) serverctrls(%p) clientctrls(%p)\n", vp(ld), msgid,
               vp(serverctrls), vp(clientctrls));
    LdapCallGate gate(ld);
    if (!gate.ok()) return LDAP_PARAM_ERROR;
    if (msgid <= 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "Bad msgid (%d)\n", msgid);
        set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return LDAP_PARAM_ERROR;
    }
    int copied = 0;
    int rc = resolve_request_controls(ld, &serverctrls, &clientctrls, &copied);
    if (rc == LDAP_SUCCESS) rc = ldap_abandon_ext_direct(ld, msgid, serverctrls);
    if (copied) ldap_controls_free(serverctrls);
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_abandon_ext: returning rc=%d\n", rc);
    return rc;
}

extern "C" int ldap_abandon(LDAP *ld, int msgid) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_abandon: ld(%p) msgid=%d\n", vp(ld), msgid);
    LdapCallGate gate(ld);
    if (!gate.ok()) return -1;
    if (msgid <= 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_abandon: bad msgid\n");
        set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return -1;
    }
    int rc = ldap_abandon_ext_direct(ld, msgid, nullptr) == LDAP_SUCCESS ? 0 : -1;
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_abandon: rc=%d\n", rc);
    return rc;
}
