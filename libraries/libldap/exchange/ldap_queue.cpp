// ldap_queue.cpp - reading one message from a connection and the table's
// queue of messages read but not yet sorted into their rows.
//
// Locks: ldap_get_msg takes the connection's read lock (one reader at a
// time; it owns the socket and the table's partial message) and, to queue a
// complete message, the queue lock alone. flush_queue and put_msg_in_table
// run with the table lock held and take the queue lock inside it; the queue
// lock is never held while the table lock is taken.
#include <errno.h>
#include <time.h>

#include "common/alloc.h"
#include "common/lock.h"
#include "debug/ldapdbg.h"
#include "exchange/exchange.h"
#include "liblber/fber_io.h"
#include "liblber/lber_int.h"
#include "session/session.h"

namespace {

constexpr int kLdapMessageTag = 0x30;

// Resets an element abandoned half way to the start of its buffer, so that
// it can be released.
void rewind_element(BerElement *ber, ber_int_t state) noexcept {
    if (ber && state != 0 && ber->ber_ptr) ber->ber_buf = ber->ber_ptr;
}

// Takes the read lock, waiting at most the caller's time when it has one:
// a thread with a time-out must not wait without limit behind a reader
// that waits without limit for the rest of a stalled message.
int lock_reader(pthread_mutex_t *m, const struct timeval *timeout) noexcept {
    if (!timeout) return ldap_mutex_lock(m);
    struct timespec at;
    clock_gettime(CLOCK_REALTIME, &at);
    long long s = timeout->tv_sec < 0 ? 0 : timeout->tv_sec;
    long long us = timeout->tv_usec < 0 ? 0 : timeout->tv_usec;
    at.tv_sec += static_cast<time_t>(s + us / 1000000);
    at.tv_nsec += static_cast<long>((us % 1000000) * 1000);
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000L;
    }
    return pthread_mutex_timedlock(m, &at);
}

} // namespace

int is_last_msg(int msgtype) noexcept {
    switch (msgtype) {
    case LDAP_RES_BIND:
    case LDAP_RES_SEARCH_RESULT:
    case LDAP_RES_MODIFY:
    case LDAP_RES_ADD:
    case LDAP_RES_DELETE:
    case LDAP_RES_MODDN:
    case LDAP_RES_COMPARE:
    case LDAP_RES_EXTENDED: return 1;
    default: return 0;
    }
}

int wait_for_message(LDAPConn *lc, struct timeval *timeout, BerElement *ber, ber_int_t *state) noexcept {
    Sockbuf *sb = &lc->lc_sockbuf;
    struct timeval poll_tv = {0, 100};
    int rc = fber_select(sb, &poll_tv);
    if (rc < 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "wait_for_message: select failed with socket error: rc = %d, errno = %d\n", rc,
                   errno);
        return -1;
    }
    if (rc == 0) return 0;
    for (;;) {
        ber_tag_t tag = fber_get_next_nb(sb, ber, state);
        if (tag == FBER_WOULD_BLOCK) {
            struct timeval left {};
            struct timeval *tvp = nullptr;
            if (timeout) {
                left = *timeout;
                tvp = &left;
            }
            rc = fber_select(sb, tvp);
            if (rc < 0) {
                LDAP_TRACE(LDAP_DBG_ERRORS, "wait_for_message: select 2 failed with socket error: rc=%d, errno=%d\n",
                           rc, errno);
                rewind_element(ber, *state);
                return -1;
            }
            if (rc == 0) return -2;
            continue;
        }
        if (tag == LBER_ERROR) return -1;
        return 1;
    }
}

int ldap_get_msg(LDAP *ld, LDAPConn *lc, struct timeval *timeout) noexcept {
    if (!lc || !lc->lc_table) return -1;
    if (__atomic_load_n(&lc->lc_closed, __ATOMIC_ACQUIRE)) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_get_msg: Socket connection was closed earlier\n");
        if (ld) set_ld_error(ld, LDAP_SERVER_DOWN, nullptr, nullptr);
        return LDAP_SERVER_DOWN;
    }
    if (!__atomic_load_n(&lc->lc_connected, __ATOMIC_ACQUIRE)) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_get_msg: FATAL ERROR - Socket is not yet created\n");
        if (ld) set_ld_error(ld, LDAP_SERVER_DOWN, nullptr, nullptr);
        return LDAP_SERVER_DOWN;
    }
    int lrc = lock_reader(&lc->lc_read_lock, timeout);
    if (lrc == ETIMEDOUT) return 0;   // another thread is reading; our time is up
    if (lrc != 0) {
        if (ld) set_ld_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr);
        return -1;
    }
    ldap_msg_table *t = lc->lc_table;
    // The reader that held the lock before may have found the connection
    // broken.
    if (__atomic_load_n(&lc->lc_closed, __ATOMIC_ACQUIRE)) {
        ldap_mutex_unlock(&lc->lc_read_lock);
        if (ld) set_ld_error(ld, LDAP_SERVER_DOWN, nullptr, nullptr);
        return LDAP_SERVER_DOWN;
    }
    LDAPMessage *m = t->partial;
    if (!m) {
        m = ldap_new_msg(lc);
        if (!m) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_get_msg: Failed with memory error\n");
            ldap_mutex_unlock(&lc->lc_read_lock);
            if (ld) set_ld_error(ld, LDAP_NO_MEMORY, nullptr, nullptr);
            return -1;
        }
        m->lm_ber = ld ? ldap_new_request_ber(ld, 1) : fber_alloc_sized(0);
        if (!m->lm_ber) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_get_msg: Failed to alloc memory\n");
            free(m);
            ldap_mutex_unlock(&lc->lc_read_lock);
            if (ld) set_ld_error(ld, LDAP_NO_MEMORY, nullptr, nullptr);
            return -1;
        }
        t->partial = m;
        t->partial_state = 0;
    }
    lc->lc_reader = pthread_self();
    int rc = wait_for_message(lc, timeout, m->lm_ber, &t->partial_state);
    LDAPMessage *complete = nullptr;
    if (rc == 1) {
        t->partial = nullptr;
        t->partial_state = 0;
        BerElement *ber = m->lm_ber;
        ber_int_t id = -1;
        ber_tag_t op = LBER_ERROR;
        // A well-framed element that is no LDAPMessage is dropped; the
        // stream itself is still in step.
        if (ber->ber_tag == kLdapMessageTag && fber_get_int(ber, &id) != LBER_ERROR)
            op = fber_peek_tag(ber, nullptr);
        if (op == LBER_ERROR) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_get_msg: undecodable message dropped\n");
            free_msg(m, 0);
            rc = 0;
        } else {
            m->lm_msgid = id;
            m->lm_msgtype = op;
            complete = m;
        }
    } else if (rc == -1) {
        rewind_element(m->lm_ber, t->partial_state);
        free_msg(m, 0);
        t->partial = nullptr;
        t->partial_state = 0;
    }
    // Queued before the read lock is given back: the next reader's message
    // must not overtake this one (an entry would land behind its result).
    if (complete) put_msg_in_queue(t, complete);
    if (rc == -1) __atomic_store_n(&lc->lc_closed, 1, __ATOMIC_RELEASE);
    lc->lc_reader = pthread_t{};
    ldap_mutex_unlock(&lc->lc_read_lock);
    if (rc == -1) {
        if (ld) set_ld_error(ld, LDAP_SERVER_DOWN, nullptr, nullptr);
        return -1;
    }
    if (rc == -2) {
        // A time-out inside a message leaves the connection as it is: a
        // connection another thread found broken stays closed.
        if (ld) set_ld_error(ld, LDAP_TIMEOUT, nullptr, nullptr);
        return 0;
    }
    return rc;
}

void put_msg_in_queue(ldap_msg_table *t, LDAPMessage *msg) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "put_msg_in_queue: storing msgid=%d in queue\n", msg->lm_msgid);
    int rc = ldap_mutex_lock(&t->queue_lock);
    if (rc != 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "put_msg_in_queue: failed to lock queue, rc=%d\n", rc);
        free_msg(msg, 0);
        return;
    }
    msg->lm_next = msg->lm_prev = nullptr;
    if (t->queue_tail) t->queue_tail->lm_next = msg;
    else t->queue_head = msg;
    t->queue_tail = msg;
    ldap_mutex_unlock(&t->queue_lock);
}

void flush_queue(ldap_msg_table *t) noexcept {
    if (ldap_mutex_lock(&t->queue_lock) != 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "flush_queue: failed to lock queue!\n");
        return;
    }
    LDAPMessage *m = t->queue_head;
    t->queue_head = t->queue_tail = nullptr;
    ldap_mutex_unlock(&t->queue_lock);
    // The table lock is held: no other sorter runs, so the order of the
    // queue is kept although the queue lock is already given back.
    while (m) {
        LDAPMessage *next = m->lm_next;
        m->lm_next = m->lm_prev = nullptr;
        if (put_msg_in_table(t, m) != 0) free_msg(m, 0);
        m = next;
    }
}

int put_msg_in_table(ldap_msg_table *t, LDAPMessage *msg) noexcept {
    int id = msg->lm_msgid;
    LDAP_TRACE(LDAP_DBG_CALLS, "put_msg_in_table: storing msgtype=0x%x, msgid=%d in table\n",
               static_cast<unsigned int>(msg->lm_msgtype), id);
    if (id < 0 || static_cast<unsigned int>(id) >= t->row_count) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "put_msg_in_table: BAD Msg (%d), throw it.\n", id);
        return LDAP_OTHER;
    }
    ldap_msg_row *row = &t->rows[id];
    if (row->flags & LDAP_ROW_ABANDONED) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "put_msg_in_table: Cant store msg since abandon issued for msgid %d\n", id);
        return LDAP_OTHER;
    }
    if (id != 0 && !row->request) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "put_msg_in_table: No corresponding request msg found.\n");
        return LDAP_OTHER;
    }
    msg->lm_next = nullptr;
    msg->lm_prev = row->tail;
    if (row->tail) row->tail->lm_next = msg;
    else row->head = msg;
    row->tail = msg;
    if (!row->pending) row->pending = msg;
    if (id != 0 && is_last_msg(msg->lm_msgtype)) {
        row->flags |= LDAP_ROW_FINAL;
        // Its waiter gave up: nobody will collect the responses.
        if (row->flags & LDAP_ROW_FREE_ON_FINAL) ldap_msg_table_release_msgid_direct(t, id);
    }
    return 0;
}
