// ldap_request.cpp - writing requests: the request record, placing it in
// its row, opening the connection on the first request, and flushing the
// element through the non-blocking socket in pieces.
//
// Locks: the table lock only while the record is stored in its row; the
// connection's write lock for the whole write, including the connection
// opening and every wait for writability, so requests never interleave on
// the wire. The write lock and the read lock are independent.
#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>

#include "common/alloc.h"
#include "common/lock.h"
#include "debug/ldapdbg.h"
#include "exchange/exchange.h"
#include "liblber/lber_ldap.h"
#include "session/session.h"
#include "transport/transport.h"

namespace {

// Seconds from LDAP_LIB_WRITE_TIMEOUT, read on the first wait: -2 not read
// yet, -1 none. Two first readers store the same value.
std::atomic<int> g_write_timeout{-2};

int write_timeout() noexcept {
    int v = g_write_timeout.load(std::memory_order_acquire);
    if (v != -2) return v;
    char *text = ldap_getenv("LDAP_LIB_WRITE_TIMEOUT");
    v = text ? atoi(text) : 0;
    free(text);
    if (v <= 0) v = -1;
    g_write_timeout.store(v, std::memory_order_release);
    return v;
}

// Marks the connection closed for good: later writes and reads fail at
// once, and the threads waiting on it are told now, not at their
// time-outs.
void close_for_good(LDAPConn *lc) noexcept {
    __atomic_store_n(&lc->lc_closed, 1, __ATOMIC_RELEASE);
    ldap_msg_table_wake_all(lc->lc_table);
}

// The time left until deadline for one wait for writability; NULL for none.
struct timeval *left_of(long long deadline, struct timeval *tv) noexcept {
    return ldap_clock::remaining_timeval(deadline, tv) ? tv : nullptr;
}

inline bool is_zero(const struct timeval *tv) noexcept {
    return tv && tv->tv_sec <= 0 && tv->tv_usec <= 0;
}

} // namespace

LDAPMessage *ldap_new_msg(LDAPConn *conn) noexcept {
    auto *m = static_cast<LDAPMessage *>(ldap_int_calloc(1, sizeof(LDAPMessage)));
    if (!m) return nullptr;
    m->lm_msgtype = 0x30;
    m->lm_conn = conn;
    return m;
}

void ldap_release_msg_id(LDAPMessage *request) noexcept {
    if (!request || !request->lm_conn || !request->lm_conn->lc_table) return;
    ldap_msg_table_release_msgid(request->lm_conn->lc_table, request->lm_msgid);
}

int waitOnSocket(int sd, struct timeval *timeout) noexcept {
    LDAP_TRACE(LDAP_DBG_WAITS, "waitOnSocket entered for fd=%d\n", sd);
    int wt = write_timeout();
    long long budget_ms = -1;   // -1: no limit
    if (wt > 0) {
        LDAP_TRACE(LDAP_DBG_WAITS, "waitOnSocket: using timeout sec=%d\n", wt);
        budget_ms = static_cast<long long>(wt) * 1000LL;
    } else if (timeout) {
        long long s = timeout->tv_sec < 0 ? 0 : timeout->tv_sec;
        long long us = timeout->tv_usec < 0 ? 0 : timeout->tv_usec;
        // Round up: a wait below a millisecond must not become "now".
        budget_ms = s * 1000LL + (us + 999) / 1000;
    } else {
        LDAP_TRACE(LDAP_DBG_WAITS, "waitOnSocket: using NULL timeout.\n");
    }
    // poll rather than select: a descriptor beyond FD_SETSIZE must not
    // overrun an fd_set. The result is the same count.
    long long deadline = budget_ms >= 0 ? ldap_clock::now_us() + budget_ms * 1000 : ldap_clock::kNoDeadline;
    int rc = ldap_clock::poll_until(sd, POLLOUT, deadline);
    if (rc < 0) LDAP_TRACE(LDAP_DBG_ERRORS, "Error - waitOnSocket: select failed errno %d\n", errno);
    else if (rc == 0) LDAP_TRACE(LDAP_DBG_WAITS, "waitOnSocket: select timed out\n");
    else LDAP_TRACE(LDAP_DBG_WAITS, "waitOnSocket: select rc=%d\n", rc);
    LDAP_TRACE(LDAP_DBG_WAITS, "waitOnSocket returning %d\n", rc);
    return rc;
}

int ldap_write_msg(LDAP *ld, LDAPMessage *request, struct timeval *timeout) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_write_msg entered: ld=%p, lm=%p\n", static_cast<void *>(ld),
               static_cast<void *>(request));
    if (!request || !request->lm_conn) return LDAP_PARAM_ERROR;
    LDAPConn *lc = request->lm_conn;
    if (__atomic_load_n(&lc->lc_closed, __ATOMIC_ACQUIRE)) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_write_msg: Socket connection was closed earlier\n");
        if (ld) set_ld_error(ld, LDAP_SERVER_DOWN, nullptr, nullptr);
        return LDAP_SERVER_DOWN;
    }
    if (ldap_mutex_lock(&lc->lc_write_lock) != 0) {
        if (ld) set_ld_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr);
        return LDAP_LOCK_ERROR;
    }
    // A writer that waited for the lock behind a failed one must not try
    // to open the connection again.
    if (__atomic_load_n(&lc->lc_closed, __ATOMIC_ACQUIRE)) {
        ldap_mutex_unlock(&lc->lc_write_lock);
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_write_msg: Socket connection was closed earlier\n");
        if (ld) set_ld_error(ld, LDAP_SERVER_DOWN, nullptr, nullptr);
        return LDAP_SERVER_DOWN;
    }
    // A zero time value would fail the wait at once on a send buffer that
    // is only momentarily full, and a failed wait closes the connection: a
    // request that polls for its results still waits for its own write.
    // The caller's time (or its synchronous call's, or the session's
    // operation time-out) is one deadline for the connect and every wait.
    long long deadline = is_zero(timeout) || !timeout ? ldap_clock::kNoDeadline : ldap_clock::deadline_after(timeout);
    if (ld) deadline = ldap_clock::earlier(deadline, ldap_default_deadline(ld));
    if (!__atomic_load_n(&lc->lc_connected, __ATOMIC_ACQUIRE)) {
        int orc = ld ? open_ldap_connection_until(ld, lc, deadline) : LDAP_PARAM_ERROR;
        if (orc == LDAP_TIMEOUT) {
            // The caller's time ran out, not the server: a later request
            // tries again.
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_write_msg: connect ran out of time\n");
            ldap_mutex_unlock(&lc->lc_write_lock);
            set_ld_error(ld, LDAP_TIMEOUT, nullptr, nullptr);
            return LDAP_TIMEOUT;
        }
        if (orc != LDAP_SUCCESS) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_write_msg: open_ldap_connection returned error!\n");
            close_for_good(lc);
            free(lc->lc_peer_name);
            lc->lc_peer_name = nullptr;
            ldap_mutex_unlock(&lc->lc_write_lock);
            if (ld) set_ld_error(ld, LDAP_SERVER_DOWN, nullptr, nullptr);
            return LDAP_SERVER_DOWN;
        }
        __atomic_store_n(&lc->lc_connected, 1, __ATOMIC_RELEASE);
        LDAP_TRACE(LDAP_DBG_CALLS, "ldap_write_msg: connected to host\n");
    }
    int sd = lc->lc_sockbuf.sb_sd;
    int rc = 0;
    struct timeval tv {};
    // Send first: a socket is nearly always writable, so the wait for
    // writability comes only after a write would have blocked.
    for (;;) {
        int f = fber_flush_nb(&lc->lc_sockbuf, request->lm_ber);
        if (f > 0) continue;
        if (f == FBER_WRITE_WOULD_BLOCK) {
            if (waitOnSocket(sd, left_of(deadline, &tv)) > 0) continue;
            rc = LDAP_SERVER_DOWN;
            break;
        }
        if (f < 0) rc = LDAP_SERVER_DOWN;
        break;
    }
    if (rc != 0) close_for_good(lc);
    ldap_mutex_unlock(&lc->lc_write_lock);
    if (rc != 0 && ld) set_ld_error(ld, rc, nullptr, nullptr);
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_write_msg: returning %d\n", rc);
    return rc;
}

int ldap_msg_table_send_message(ldap_msg_table *t, LDAP *ld, LDAPMessage *request, int *placed,
                                struct timeval *timeout) noexcept {
    if (placed) *placed = 0;
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_msg_table_send_message entered: table=%p msg=%p msgid=%d\n",
               static_cast<void *>(t), static_cast<void *>(request), request ? request->lm_msgid : -1);
    if (!t || !request) {
        if (ld) set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return LDAP_PARAM_ERROR;
    }
    if (ld) set_ld_error(ld, LDAP_SUCCESS, nullptr, nullptr);
    {
        LDAP_LOCK_GUARD(g, &t->table_lock);
        if (!g.ok()) {
            if (ld) set_ld_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr);
            return LDAP_LOCK_ERROR;
        }
        int id = request->lm_msgid;
        // Only an id this table handed out has a row to hold the request.
        if (id <= 0 || static_cast<unsigned int>(id) >= t->row_count || !(t->rows[id].flags & LDAP_ROW_IN_USE) ||
            (t->rows[id].request && t->rows[id].request != request)) {
            if (ld) set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
            return LDAP_PARAM_ERROR;
        }
        t->rows[id].request = request;
        t->rows[id].request_op = ldap_request_op(request);
        if (placed) *placed = 1;
    }
    int rc = ldap_write_msg(ld, request, timeout);
    if (rc == LDAP_SUCCESS) {
        LDAP_TRACE(LDAP_DBG_CALLS, "ldap_msg_table_send_message: returning rc=%d\n", rc);
        return LDAP_SUCCESS;
    }
    LDAP_TRACE(LDAP_DBG_ERRORS,
               "ldap_msg_table_send_message: failed to send request message, rc=%d, removing request msg from table\n",
               rc);
    return rc;
}
