// ldap_result.cpp - waiting for the responses of a request and handing them
// to the caller, one at a time or as the whole chain.
//
// Locks: the table lock of the request's table for short sections (fixing
// the referral settings, reading the child link, putting a timed-out chain
// back); the referral options are read without ld_lock (their setters
// store them atomically). The socket is read in
// ldap_msg_table_get_message, which takes turns at the connection's read
// lock with no table lock held. Referral chasing runs without any lock.
#include <time.h>

#include "common/alloc.h"
#include "common/lock.h"
#include "debug/ldapdbg.h"
#include "exchange/exchange.h"
#include "referral/referral.h"
#include "session/session.h"

namespace {

// Hands out a message of the request itself, without any child: the loop
// of ldap_return_one_msg for a row that follows no referral.
int own_message(LDAP *ld, int msgid, struct timeval *timeout, LDAPMessage **result, ldap_msg_table *t, int *work,
                int chase, int hops, ldap_chain_end *end) noexcept {
    for (;;) {
        LDAPMessage *m = nullptr;
        int rc = ldap_msg_table_get_message(ld, t, msgid, timeout, &m, end, chase);
        if (rc == -1) {
            if (get_ld_errno(ld) == LDAP_PARAM_ERROR) ldap_msg_table_detach_child(ld, t, msgid);
            return -1;
        }
        if (rc == 0) return 0;
        if (rc == LDAP_RES_SEARCH_ENTRY || rc == LDAP_RES_BIND || !chase) {
            *result = m;
            return rc;
        }
        rc = look_for_referrals(ld, t, msgid, &m, timeout, work, hops);
        // The referred request has not answered in time.
        if (rc == 0 && !m) return 0;
        if (rc == -1 || !m) {
            LDAP_TRACE(LDAP_DBG_CALLS,
                       "ldap_return_one_msg: error at referral chasing. Continue with next referral (if any)\n");
            continue;
        }
        *result = m;
        return rc;
    }
}

} // namespace

void ldap_sync_wait_timed_out(LDAP *ld, int msgid) noexcept {
    set_ld_error(ld, LDAP_TIMEOUT, nullptr, nullptr);
    ldap_msg_table_mark_chain(ld, msgid, LDAP_ROW_FREE_ON_FINAL);
}

int ldap_return_one_msg(LDAP *ld, int msgid, struct timeval *timeout, LDAPMessage **result, ldap_msg_table *t,
                        int *work, int chase, int hops, ldap_chain_end *end) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_return_one_msg: entered\n");
    *result = nullptr;
    ldap_msg_table *ct = nullptr;
    int cid = 0;
    // A table none of whose rows ever followed a referral has no child link
    // to look for.
    if (ldap_msg_table_has_referrals(t)) {
        LDAP_LOCK_GUARD(g, &t->table_lock);
        if (!g.ok()) {
            set_ld_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr);
            return -1;
        }
        if (msgid >= 0 && static_cast<unsigned int>(msgid) < t->row_count && t->rows[msgid].child) {
            ct = t->rows[msgid].child->table;
            cid = t->rows[msgid].child->msgid;
        }
    }
    int rc;
    if (ct) {
        LDAPMessage *m = nullptr;
        rc = ldap_return_one_msg(ld, cid, timeout, &m, ct, work, 1, hops - 1);
        if (rc == 0) {
            LDAP_TRACE(LDAP_DBG_CALLS, "ldap_return_one_msg: rc=%d\n", 0);
            return 0;
        }
        if (rc == -1) {
            // The referred server went away or refused the wait: the
            // failure goes into this request's final response.
            int e = get_ld_errno(ld);
            ldap_referral_child_failed(ld, t, msgid, e != LDAP_SUCCESS ? e : LDAP_SERVER_DOWN);
        } else if (m) {
            ldap_msg_table_unlink_msg(m);
            int released = ldap_msg_table_drop_finished_row(ct, cid);
            if (ldap_msg_table_merge_child(&m, t, msgid, released) == 1 && m) {
                *result = m;
                LDAP_TRACE(LDAP_DBG_CALLS, "ldap_return_one_msg: rc=%d\n", m->lm_msgtype);
                return m->lm_msgtype;
            }
        }
    }
    // A chain end is taken only for the request's own responses.
    rc = own_message(ld, msgid, timeout, result, t, work, chase, hops, ct ? nullptr : end);
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_return_one_msg: rc=%d\n", rc);
    return rc;
}

int ldap_return_all_msgs(LDAP *ld, int msgid, struct timeval *timeout, LDAPMessage **result, ldap_msg_table *t,
                         int *work, int chase, int hops, bool *owner_released) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_return_all_msgs: entered\n");
    *result = nullptr;
    // Each turn gets what is left of one deadline. Once it is used up a turn
    // still hands out what is already there and stops only when nothing
    // is: a caller that polls with a zero time-out gets the whole chain
    // once it came.
    const long long deadline = ldap_clock::deadline_after(timeout);
    struct timeval remaining {};
    LDAPMessage *first = nullptr;
    for (;;) {
        bool limited = ldap_clock::remaining_timeval(deadline, &remaining);
        LDAPMessage *m = nullptr;
        ldap_chain_end end{};
        int rc = ldap_return_one_msg(ld, msgid, limited ? &remaining : nullptr, &m, t, work, chase, hops,
                                     owner_released ? &end : nullptr);
        if (rc == -1) {
            *result = nullptr;
            return -1;
        }
        if (rc == 0) break;
        if (!first) first = m;
        if (is_last_msg(rc) && end.final && end.final == m) {
            // The section that handed the final response out did the rest.
            *result = end.from ? end.from : m;
            *owner_released = end.owner_released;
            rc = end.tail_type;
            LDAP_TRACE(LDAP_DBG_CALLS, "ldap_return_all_msgs: rc=%d\n", rc);
            return rc;
        }
        if (is_last_msg(rc)) {
            LDAP_LOCK_GUARD(g, &t->table_lock);
            if (!g.ok()) {
                set_ld_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr);
                return -1;
            }
            ldap_msg_row *row = &t->rows[msgid];
            // Responses handed out alone before belong to the caller on
            // their own; a chain that took them in again would have them
            // released twice.
            LDAPMessage *from = row->head;
            while (from && (from->lm_flags & LDAP_MSG_FLAG_ALONE)) from = from->lm_next;
            *result = from ? from : m;
            rc = row->tail ? row->tail->lm_msgtype : rc;
            if (owner_released) {
                if (msgid > 0 && pthread_equal(row->owner, pthread_self())) row->owner = pthread_t{};
                *owner_released = true;
            }
            LDAP_TRACE(LDAP_DBG_CALLS, "ldap_return_all_msgs: rc=%d\n", rc);
            return rc;
        }
    }
    // Time is up: what was taken stays in the row for the next call.
    if (first) {
        LDAP_LOCK_GUARD(g, &t->table_lock);
        if (g.ok()) {
            ldap_msg_row *row = &t->rows[msgid];
            for (LDAPMessage *p = row->head; p; p = p->lm_next)
                if (p == first) {
                    row->pending = first;
                    break;
                }
        }
    }
    *result = nullptr;
    return 0;
}

int ldap_result_int(LDAP *ld, int msgid, int all, struct timeval *timeout, LDAPMessage **result) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_result_int\n");
    if (ld) set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
    if ((msgid < 0 && msgid != LDAP_RES_ANY) || !ld || !result || !ld->ld_servers) {
        LDAP_TRACE(LDAP_DBG_ERRORS,
                   "ldap_result: Invalid parameter - msgid(%d), ld(%p), result(%p), ld->ld_servers(%p)\n", msgid,
                   static_cast<void *>(ld), static_cast<void *>(result),
                   ld ? static_cast<void *>(ld->ld_servers) : nullptr);
        return -1;
    }
    *result = nullptr;
    LDAPConn *lc = get_default_connection(ld);
    if (!lc || !lc->lc_table) {
        set_ld_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr);
        return -1;
    }
    ldap_msg_table *t = lc->lc_table;
    int id = msgid;
    int chase = 0;
    int hops = -1;
    // The row is taken and its referral settings fixed under one table
    // lock.
    if (verify_msgid_n_acquire_row_for_result(ld, t, &id, all, ldap_opt_referrals(ld), ldap_opt_refhoplimit(ld),
                                              &chase, &hops) != 0)
        return -1;
    set_ld_error(ld, LDAP_SUCCESS, nullptr, nullptr);
    // A wait without a time-out of its own ends with the synchronous call
    // it serves, or after the session's operation time-out; one with a
    // time-out still ends no later than its synchronous call.
    long long deadline = timeout ? ldap_clock::deadline_after(timeout) : ldap_default_deadline(ld);
    deadline = ldap_clock::earlier(deadline, ldap_call_deadline());
    struct timeval left {};
    timeout = ldap_clock::remaining_timeval(deadline, &left) ? &left : nullptr;
    int work = 0;
    int rc;
    if (all == LDAP_MSG_ONE) {
        rc = ldap_return_one_msg(ld, id, timeout, result, t, &work, chase, hops);
        // The mark and giving the row back share one table lock section.
        LDAP_LOCK_GUARD(g, &t->table_lock);
        if (rc > 0 && *result) (*result)->lm_flags |= LDAP_MSG_FLAG_ALONE;
        if (g.ok()) {
            ldap_msg_row *row = id > 0 && static_cast<unsigned int>(id) < t->row_count ? &t->rows[id] : nullptr;
            if (row && pthread_equal(row->owner, pthread_self())) row->owner = pthread_t{};
            return rc;
        }
    } else {
        bool released = false;
        rc = ldap_return_all_msgs(ld, id, timeout, result, t, &work, chase, hops, &released);
        if (released) return rc;
    }
    ldap_msg_table_release_owner(t, id);
    return rc;
}

extern "C" int ldap_result(LDAP *ld, int msgid, int all, struct timeval *timeout, LDAPMessage **result) noexcept {
    if (timeout)
        LDAP_TRACE(LDAP_DBG_CALLS,
                   "ldap_result entered ld(%p), msgid(%d), all (%d), timeout(tv_sec=%d, tv_usec=%d), result(%p)\n",
                   static_cast<void *>(ld), msgid, all, static_cast<int>(timeout->tv_sec),
                   static_cast<int>(timeout->tv_usec), static_cast<void *>(result));
    else
        LDAP_TRACE(LDAP_DBG_CALLS, "ldap_result entered ld(%p), msgid(%d), all(%d), timeout(NULL), result(%p)\n",
                   static_cast<void *>(ld), msgid, all, static_cast<void *>(result));
    LdapCallGate gate(ld);
    if (gate.rc() != 0) {
        if (result) *result = nullptr;
        return -1;
    }
    int rc = ldap_result_int(ld, msgid, all, timeout, result);
    if (rc == 0) set_ld_error(ld, LDAP_TIMEOUT, nullptr, nullptr);
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_result returning resulttype=%d\n", rc);
    return rc;
}
