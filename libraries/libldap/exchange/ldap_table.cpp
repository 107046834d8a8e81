// ldap_table.cpp - the message table of a connection: message ids, the
// rows that hold each outstanding request and its responses, which thread
// waits on which row, and handing responses out of a row one at a time.
//
// Locks: the table lock guards rows, counters and the "last" members and is
// held only for short sections, never across socket I/O: get_message drops
// it around every read turn (ldap_get_msg takes the connection's read
// lock). flush_queue takes the queue lock inside the table lock. Error
// records are written while the table lock is held (ld_err_lock nests
// inside it). Where two tables are involved (referral chains) their locks
// are taken one after the other, never together. Rows are found again by
// id after every relock, because growing the table moves them. The waiters
// a message or the reader's turn is for are signalled once the table lock
// is given back (deferred wakes), so that they do not wake only to block
// on it; a waiter keeps its semaphore until every wake promised to it was
// given.
#include <errno.h>
#include <sched.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "common/alloc.h"
#include "common/lock.h"
#include "debug/ldapdbg.h"
#include "exchange/exchange.h"
#include "liblber/lber_ldap.h"
#include "net/net.h"
#include "referral/ldap_chase_wire.h"
#include "referral/referral.h"
#include "session/session.h"

namespace {

constexpr int kSearchResult = 0x65;
// A referral chain longer than this is a loop in the links, not a chain.
constexpr int kMaxChainDepth = 1024;

inline bool has_owner(const ldap_msg_row *row) noexcept { return row->owner != pthread_t{}; }
inline bool owned_by_self(const ldap_msg_row *row) noexcept {
    return has_owner(row) && pthread_equal(row->owner, pthread_self());
}

inline ldap_msg_row *row_of(ldap_msg_table *t, int id) noexcept {
    if (id < 0 || static_cast<unsigned int>(id) >= t->row_count) return nullptr;
    return &t->rows[id];
}

void set_error(LDAP *ld, int code) noexcept {
    if (ld) set_ld_error(ld, code, nullptr, nullptr);
}

bool in_row_list(const ldap_msg_row *row, const LDAPMessage *msg) noexcept {
    for (const LDAPMessage *m = row->head; m; m = m->lm_next)
        if (m == msg) return true;
    return false;
}

void append_to_row(ldap_msg_row *row, LDAPMessage *msg) noexcept {
    msg->lm_next = nullptr;
    msg->lm_prev = row->tail;
    if (row->tail) row->tail->lm_next = msg;
    else row->head = msg;
    row->tail = msg;
}

// Links msg before `before` in row's list, or at its end when `before` is
// not in the list.
void insert_before(ldap_msg_row *row, LDAPMessage *msg, LDAPMessage *before) noexcept {
    if (!before || !in_row_list(row, before)) {
        append_to_row(row, msg);
        return;
    }
    msg->lm_next = before;
    msg->lm_prev = before->lm_prev;
    if (before->lm_prev) before->lm_prev->lm_next = msg;
    else row->head = msg;
    before->lm_prev = msg;
}

// The result code of a final response, read from a copy of its element
// so that the message keeps its read position; -1 when it cannot be read.
int result_code_of(const LDAPMessage *msg) noexcept {
    if (!msg || !msg->lm_ber) return -1;
    BerElement copy = *msg->lm_ber;
    ber_int_t code = -1;
    if (fber_scanf(&copy, "{e", &code) == LBER_ERROR) return -1;
    return code;
}

// A child's final search result never reaches the caller: a failing one is
// set aside on the root of the chain (unless the root already holds one),
// a successful one is released. Takes the tables' locks one at a time.
void keep_child_failure(ldap_msg_table *t, int id, LDAPMessage *msg) noexcept {
    if (result_code_of(msg) == LDAP_SUCCESS) {
        free_msg(msg, 0);
        return;
    }
    for (int depth = 0; depth < kMaxChainDepth; ++depth) {
        LDAP_LOCK_GUARD(g, &t->table_lock);
        if (!g.ok()) break;
        ldap_msg_row *row = row_of(t, id);
        if (!row) break;
        if (row->parent) {
            ldap_msg_table *pt = row->parent->table;
            int pid = row->parent->msgid;
            g.unlock();
            t = pt;
            id = pid;
            continue;
        }
        if (row->kept_rc == 0) {
            int code = result_code_of(msg);
            // A code the library gives no final response for is not one.
            if (code > 0 && code != LDAP_NO_MEMORY) row->kept_rc = code;
        }
        if (!row->kept_result) {
            // Handed out later as the request's final response, it is not
            // looked at for referrals again.
            msg->lm_flags |= LDAP_MSG_FLAG_MADE;
            msg->lm_msgid = id;
            msg->lm_conn = t->connection;
            msg->lm_next = msg->lm_prev = nullptr;
            ldap_msg_table_note_referrals(t);
            row->kept_result = msg;
            return;
        }
        break;
    }
    free_msg(msg, 0);
}

// Resets a partly read element to the start of its buffer, so that it can
// be released.
void rewind_partial(ldap_msg_table *t) noexcept {
    LDAPMessage *m = t->partial;
    if (m && m->lm_ber && t->partial_state != 0 && m->lm_ber->ber_ptr) m->lm_ber->ber_buf = m->lm_ber->ber_ptr;
}

} // namespace

void ldap_row_unlink(ldap_msg_row *row, LDAPMessage *msg) noexcept {
    if (row->pending == msg) row->pending = msg->lm_next;
    if (msg->lm_prev) msg->lm_prev->lm_next = msg->lm_next;
    else if (row->head == msg) row->head = msg->lm_next;
    if (msg->lm_next) msg->lm_next->lm_prev = msg->lm_prev;
    else if (row->tail == msg) row->tail = msg->lm_prev;
    msg->lm_next = msg->lm_prev = nullptr;
}

/* ---- creating and releasing ----------------------------------------------- */

ldap_msg_table *ldap_msg_table_init(unsigned int rows) noexcept {
    if (rows < 2 || rows > LDAP_MAX_MSGID + 1u) return nullptr;
    auto *t = static_cast<ldap_msg_table *>(ldap_int_calloc(1, sizeof(ldap_msg_table)));
    if (!t) return nullptr;
    t->rows = static_cast<ldap_msg_row *>(ldap_int_calloc(rows, sizeof(ldap_msg_row)));
    if (!t->rows) {
        free(t);
        return nullptr;
    }
    t->free_rows = static_cast<int>(rows);
    t->row_count = rows;
    int rc = ldap_mutex_init(&t->table_lock);
    if (rc != 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_msg_table_init: pthread_mutex_init failed for table lock, errno %d\n", rc);
        free(t->rows);
        free(t);
        return nullptr;
    }
    rc = ldap_mutex_init(&t->queue_lock);
    if (rc != 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_msg_table_init: pthread_mutex_init failed for queue lock, errno %d\n", rc);
        ldap_mutex_destroy(&t->table_lock);
        free(t->rows);
        free(t);
        return nullptr;
    }
    rc = pthread_cond_init(&t->free_cond, nullptr);
    if (rc != 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_msg_table_init: pthread_cond_init failed, errno %d\n", rc);
        ldap_mutex_destroy(&t->queue_lock);
        ldap_mutex_destroy(&t->table_lock);
        free(t->rows);
        free(t);
        return nullptr;
    }
    // Without it the reader still works, in short poll steps.
    ldap_net::Wake wake;
    if (ldap_net::wake_open(&wake) != 0)
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_msg_table_init: no wake descriptor, error %d\n", ldap_net::last_error());
    t->wake_fd = wake.fd;
    return t;
}

void ldap_table_destroy_row(ldap_msg_row *row) noexcept {
    if (!row) return;
    free_msg(row->request, 0);
    free_msg(row->head, 1);
    free(row->parent);
    free(row->child);
    free(row->referral_text);
    free_msg(row->kept_result, 0);
    memset(static_cast<void *>(row), 0, sizeof *row);
}

void ldap_msg_table_free(ldap_msg_table *t) noexcept {
    if (!t) return;
    for (unsigned int i = 0; i < t->row_count; ++i) ldap_table_destroy_row(&t->rows[i]);
    free_msg(t->queue_head, 1);
    t->queue_head = t->queue_tail = nullptr;
    if (t->partial) {
        rewind_partial(t);
        free_msg(t->partial, 0);
        t->partial = nullptr;
    }
    int rc = ldap_mutex_destroy(&t->table_lock);
    if (rc != 0)
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_msg_table_free: pthread_mutex_destroy failed for table lock, errno %d\n",
                   rc);
    rc = ldap_mutex_destroy(&t->queue_lock);
    if (rc != 0)
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_msg_table_free: pthread_mutex_destroy failed for queue lock, errno %d\n",
                   rc);
    rc = pthread_cond_destroy(&t->free_cond);
    if (rc != 0) LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_msg_table_free: pthread_cond_destroy failed, errno %d\n", rc);
    ldap_net::Wake wake;
    wake.fd = t->wake_fd;
    ldap_net::wake_close(&wake);
    t->wake_fd = -1;
    free(t->notice_text);
    free(t->rows);
    free(t);
}

void ldap_msg_table_release_msgid_direct(ldap_msg_table *t, int msgid) noexcept {
    if (!t || msgid == -1 || msgid < 0 || static_cast<unsigned int>(msgid) >= t->row_count) return;
    ldap_msg_row *row = &t->rows[msgid];
    // Row 0 is never handed out, and a row given back twice would count
    // as free twice: the table would then believe in ids it does not have.
    if (msgid == 0 || !(row->flags & LDAP_ROW_IN_USE)) return;
    ldap_table_destroy_row(row);
    __atomic_fetch_add(&t->free_rows, 1, __ATOMIC_RELAXED);   // also read without the lock
    pthread_cond_broadcast(&t->free_cond);
    // A thread still waiting on the row must learn that it is gone.
    for (ldap_waiter *w = t->waiters; w; w = w->next)
        if (w->msgid == msgid) ldap_waiter_wake(w);
}

void ldap_msg_table_release_msgid(ldap_msg_table *t, int msgid) noexcept {
    if (!t) return;
    LDAP_LOCK_GUARD(g, &t->table_lock);
    if (!g.ok()) return;
    ldap_msg_table_release_msgid_direct(t, msgid);
}

/* ---- handing out ids ------------------------------------------------------ */

int ldap_msg_table_get_next_msgid(ldap_msg_table *t) noexcept {
    if (!t) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_msg_table_get_next_msgid: NULL table passed - Error.\n");
        return -1;
    }
    LDAP_LOCK_GUARD(g, &t->table_lock);
    if (!g.ok()) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_msg_table_get_next_msgid: failed to lock table, rc=%d\n", LDAP_LOCK_ERROR);
        return -1;
    }
    while (t->free_rows < 2) {
        unsigned int grown = t->row_count + LDAP_TABLE_GROWTH;
        ldap_msg_row *rows = nullptr;
        if (grown <= LDAP_MAX_MSGID + 1u)
            rows = static_cast<ldap_msg_row *>(ldap_int_calloc(grown, sizeof(ldap_msg_row)));
        if (rows) {
            memcpy(static_cast<void *>(rows), t->rows, t->row_count * sizeof(ldap_msg_row));
            free(t->rows);
            t->rows = rows;
            __atomic_store_n(&t->row_count, grown, __ATOMIC_RELAXED);   // also read without the lock
            __atomic_fetch_add(&t->free_rows, static_cast<int>(LDAP_TABLE_GROWTH), __ATOMIC_RELAXED);
            LDAP_TRACE(LDAP_DBG_CALLS, "ldap_msg_table_get_next_msgid: table size increased to %d\n",
                       static_cast<int>(grown));
            break;
        }
        // Abandoned requests whose final response never came (servers
        // need not send one) would hold their ids for ever: before anyone
        // waits, the ones the caller holds nothing of are taken back.
        int reclaimed = 0;
        for (unsigned int i = 1; i < t->row_count; ++i) {
            ldap_msg_row *row = &t->rows[i];
            if ((row->flags & LDAP_ROW_IN_USE) && (row->flags & LDAP_ROW_ABANDONED) && !row->head &&
                !has_owner(row)) {
                ldap_msg_table_release_msgid_direct(t, static_cast<int>(i));
                ++reclaimed;
            }
        }
        if (reclaimed) {
            LDAP_TRACE(LDAP_DBG_CALLS, "ldap_msg_table_get_next_msgid: %d abandoned rows taken back\n", reclaimed);
            continue;
        }
        LDAP_TRACE(LDAP_DBG_CALLS, "ldap_msg_table_get_next_msgid: waiting to get any free msg. No msgid available\n");
        int rc = pthread_cond_wait(&t->free_cond, &t->table_lock);
        if (rc != 0) LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_msg_table_get_next_msgid: pthread_cond_wait failed, errno %d\n", rc);
    }
    int found = -1;
    for (unsigned int i = static_cast<unsigned int>(t->last_msgid) + 1; i < t->row_count; ++i)
        if (!(t->rows[i].flags & LDAP_ROW_IN_USE)) {
            found = static_cast<int>(i);
            break;
        }
    for (int i = 1; found < 0 && i <= t->last_msgid && static_cast<unsigned int>(i) < t->row_count; ++i)
        if (!(t->rows[i].flags & LDAP_ROW_IN_USE)) found = i;
    if (found < 0) return -1;   // the counters disagree with the rows
    t->rows[found].flags = LDAP_ROW_IN_USE;
    t->rows[found].hop_budget = -1;
    __atomic_fetch_sub(&t->free_rows, 1, __ATOMIC_RELAXED);
    t->last_msgid = found;
    return found;
}

/* ---- which thread waits on which row -------------------------------------- */

int ldap_get_msg_any(LDAP *ld, ldap_msg_table *t, int *msgid, int all) noexcept {
    int candidate = 0;
    for (unsigned int i = 1; i < t->row_count; ++i) {
        ldap_msg_row *row = &t->rows[i];
        if (owned_by_self(row) && !((row->flags & LDAP_ROW_FINAL) && !row->pending)) {
            LDAP_TRACE(LDAP_DBG_CALLS, "ldap_get_msg_any: found a pre-occupied row for this thread, row-id = %d\n",
                       static_cast<int>(i));
            *msgid = static_cast<int>(i);
            return 0;
        }
        if (!candidate && row->request && !has_owner(row)) candidate = static_cast<int>(i);
    }
    if (!candidate) {
        if (all == LDAP_MSG_ALL) {
            LDAP_TRACE(LDAP_DBG_ERRORS,
                       "Error - ldap_get_msg_any: No free row available in table for msgid=LDAP_RES_ANY\n");
            set_error(ld, LDAP_PARAM_ERROR);
            return LDAP_PARAM_ERROR;
        }
        *msgid = 0;
        return 0;
    }
    int take = 0;
    int last = t->last_any_row;
    if (last != 0 && static_cast<unsigned int>(last) != t->row_count - 1) {
        for (unsigned int i = static_cast<unsigned int>(last) + 1; i < t->row_count; ++i)
            if (t->rows[i].request && !has_owner(&t->rows[i])) {
                take = static_cast<int>(i);
                break;
            }
    }
    if (!take) take = candidate;
    t->last_any_row = take;
    t->rows[take].owner = pthread_self();
    *msgid = take;
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_get_msg_any: will take row-id = %d\n", take);
    return 0;
}

namespace {

int verify_and_acquire_direct(LDAP *ld, ldap_msg_table *t, int *msgid, int all) noexcept {
    int id = *msgid;
    if (id == -1) {
        if (ldap_get_msg_any(ld, t, &id, all) != 0) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "verify_msgid_n_acquire_row: No free row available for this thread\n");
            set_error(ld, LDAP_PARAM_ERROR);
            return LDAP_PARAM_ERROR;
        }
        *msgid = id;
    } else if (id < 0 || static_cast<unsigned int>(id) >= t->row_count) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "verify_msgid_n_acquire_row: Bad msgid %d\n", id);
        set_error(ld, LDAP_PARAM_ERROR);
        return LDAP_PARAM_ERROR;
    } else if (id == 0) {
        if (all == LDAP_MSG_ALL) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "verify_acquire_row: LDAP_MSG_ALL asked for msgid=0 - Error\n");
            set_error(ld, LDAP_PARAM_ERROR);
            return LDAP_PARAM_ERROR;
        }
    } else {
        ldap_msg_row *row = &t->rows[id];
        if (!row->request) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "verify_acquire_row: no request msg present and msgid is non-zero - Error\n");
            set_error(ld, LDAP_PARAM_ERROR);
            return LDAP_PARAM_ERROR;
        }
        if (has_owner(row) && !owned_by_self(row)) {
            set_error(ld, LDAP_LOCAL_ERROR);
            return LDAP_LOCAL_ERROR;
        }
        if ((row->flags & LDAP_ROW_FINAL) && !row->pending && !row->child && !row->referral_text &&
            !row->kept_result) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "verify_msgid_n_acquire_row: Unable to lock the row\n");
            set_error(ld, LDAP_LOCAL_ERROR);
            return LDAP_LOCAL_ERROR;
        }
        row->owner = pthread_self();
    }
    if (t->rows[*msgid].flags & LDAP_ROW_ABANDONED) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "verify_msgid_n_acquire_row: Abandon initiated on this msgid\n");
        if (*msgid != 0 && owned_by_self(&t->rows[*msgid])) t->rows[*msgid].owner = pthread_t{};
        set_error(ld, LDAP_PARAM_ERROR);
        return LDAP_PARAM_ERROR;
    }
    return 0;
}

// Verifies msgid and makes the calling thread its row's owner under the
// table lock, then, still under it, hands the row to then.
template <class Then>
int verify_and_acquire_locked(LDAP *ld, ldap_msg_table *t, int *msgid, int all, Then then) noexcept {
    if (!t || !msgid) {
        set_error(ld, LDAP_PARAM_ERROR);
        return LDAP_PARAM_ERROR;
    }
    LDAP_LOCK_GUARD(g, &t->table_lock);
    if (!g.ok()) {
        set_error(ld, LDAP_LOCK_ERROR);
        return LDAP_LOCK_ERROR;
    }
    int rc = verify_and_acquire_direct(ld, t, msgid, all);
    if (rc == 0) then(&t->rows[*msgid]);
    return rc;
}

} // namespace

int verify_msgid_n_acquire_row(LDAP *ld, ldap_msg_table *t, int *msgid, int all) noexcept {
    return verify_and_acquire_locked(ld, t, msgid, all, [](ldap_msg_row *) {});
}

int verify_msgid_n_acquire_row_for_result(LDAP *ld, ldap_msg_table *t, int *msgid, int all, int chase_opt,
                                          int hop_limit, int *chase, int *hops) noexcept {
    return verify_and_acquire_locked(ld, t, msgid, all, [&](ldap_msg_row *row) {
        if (!(row->flags & LDAP_ROW_REFS_FIXED)) {
            if (chase_opt) {
                row->flags |= LDAP_ROW_CHASE_REFS | LDAP_ROW_REFS_FIXED;
                row->hop_budget = hop_limit;
            } else {
                row->flags = (row->flags & ~LDAP_ROW_CHASE_REFS) | LDAP_ROW_REFS_FIXED;
            }
        }
        *chase = (row->flags & LDAP_ROW_CHASE_REFS) ? 1 : 0;
        *hops = row->hop_budget;
    });
}

void ldap_msg_table_release_owner(ldap_msg_table *t, int msgid) noexcept {
    if (!t || msgid <= 0) return;
    LDAP_LOCK_GUARD(g, &t->table_lock);
    if (!g.ok()) return;
    ldap_msg_row *row = row_of(t, msgid);
    if (row && owned_by_self(row)) row->owner = pthread_t{};
}

/* ---- waiting ---------------------------------------------------------------- */

namespace {

// Whether the session is being unbound: its waiters leave at once.
bool unbinding(LDAP *ld) noexcept { return ld && __atomic_load_n(&ld->ld_unbinding, __ATOMIC_ACQUIRE) != 0; }

bool init_waiter(ldap_waiter *w, int msgid) noexcept {
    int rc = sem_init(&w->sem, 0, 0);
    w->msgid = msgid;
    w->next = w->prev = nullptr;
    w->wakes_due = 0;
    w->wake_listed = 0;
    return rc == 0;
}

void link_waiter(ldap_msg_table *t, ldap_waiter *w) noexcept {
    w->prev = nullptr;
    w->next = t->waiters;
    if (t->waiters) t->waiters->prev = w;
    t->waiters = w;
}

void unlink_waiter(ldap_msg_table *t, ldap_waiter *w) noexcept {
    if (w->prev) w->prev->next = w->next;
    else if (t->waiters == w) t->waiters = w->next;
    if (w->next) w->next->prev = w->prev;
    w->next = w->prev = nullptr;
}

// The reader's turn is free again: the longest-waiting thread takes it
// (the list is newest first), once the table lock is given back. Table
// lock held.
void pass_turn(ldap_msg_table *t) noexcept {
    ldap_waiter *last = t->waiters;
    while (last && last->next) last = last->next;
    if (last) ldap_msg_table_defer_wake(t, last);
}

// Sleeps on a waiter's semaphore until it is posted or the deadline passes
// (measured on the monotonic clock where the C library can): 0, or the
// errno of the wait (ETIMEDOUT, EINTR, ...).
int sleep_on(ldap_waiter *w, long long deadline) noexcept {
    int rc;
    if (deadline == ldap_clock::kNoDeadline) {
        rc = sem_wait(&w->sem);
    } else {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 30))
        struct timespec at = ldap_clock::as_timespec(deadline);
        rc = sem_clockwait(&w->sem, CLOCK_MONOTONIC, &at);
#else
        struct timespec at = ldap_clock::realtime_at(deadline);
        rc = sem_timedwait(&w->sem, &at);
#endif
    }
    return rc == 0 ? 0 : errno;
}

// A waiter leaving for good keeps its semaphore until every wake promised
// to it has been given: the waker signals after the table lock is free.
void settle_waiter(ldap_waiter *w) noexcept {
    while (__atomic_load_n(&w->wakes_due, __ATOMIC_ACQUIRE) != 0) sched_yield();
    sem_destroy(&w->sem);
}

void wake_everyone(ldap_msg_table *t) noexcept {
    for (ldap_waiter *w = t->waiters; w; w = w->next) ldap_waiter_wake(w);
}

} // namespace

void ldap_msg_table_defer_wake(ldap_msg_table *t, ldap_waiter *w) noexcept {
    if (w->wake_listed) return;
    if (t->deferred_count == LDAP_DEFERRED_WAKES) {
        ldap_waiter_wake(w);
        return;
    }
    w->wake_listed = 1;
    __atomic_add_fetch(&w->wakes_due, 1, __ATOMIC_RELAXED);
    t->deferred[t->deferred_count++] = w;
}

void ldap_msg_table_unlock_and_wake(ldap_msg_table *t) noexcept {
    ldap_waiter *due[LDAP_DEFERRED_WAKES];
    int n = t->deferred_count;
    for (int i = 0; i < n; ++i) {
        due[i] = t->deferred[i];
        due[i]->wake_listed = 0;
    }
    t->deferred_count = 0;
    ldap_mutex_unlock(&t->table_lock);
    for (int i = 0; i < n; ++i) {
        ldap_waiter_wake(due[i]);
        __atomic_sub_fetch(&due[i]->wakes_due, 1, __ATOMIC_RELEASE);
    }
}

void ldap_msg_table_record_closed(LDAP *ld, ldap_msg_table *t) noexcept {
    if (!ld) return;
    int code = __atomic_load_n(&t->close_code, __ATOMIC_ACQUIRE);
    if (code == 0) code = LDAP_SERVER_DOWN;
    if (code == LDAP_SERVER_DOWN && t->notice_text) {
        set_ld_error(ld, LDAP_SERVER_DOWN, nullptr, t->notice_text);
        set_ld_exterror(ld, t->notice_code);
    } else {
        set_ld_error(ld, code, nullptr, nullptr);
    }
}

namespace {

// Wakes the reader blocked in poll(2); a full counter is already a wake.
void kick_reader(ldap_msg_table *t) noexcept {
    ldap_net::Wake wake;
    wake.fd = t->wake_fd;
    ldap_net::wake_signal(wake);
}

} // namespace

void ldap_msg_table_wake_waiters_of(ldap_msg_table *t, int msgid) noexcept {
    for (ldap_waiter *w = t->waiters; w; w = w->next)
        if (w->msgid == msgid) ldap_waiter_wake(w);
    if (t->reader_busy) kick_reader(t);
}

void ldap_msg_table_wake_all(ldap_msg_table *t) noexcept {
    if (!t) return;
    {
        LDAP_LOCK_GUARD(g, &t->table_lock);
        if (g.ok()) wake_everyone(t);
    }
    kick_reader(t);
}

namespace {

// Waits, table lock held (it is released around every socket read and
// every blocking wait), until the row of msgid has a message to hand out,
// then hands it out: its type, 0 when the deadline passed, -1 with the
// cause recorded. Whoever finds the reader's turn free reads the socket
// for everyone; the others sleep on their own semaphore and are woken when
// a message is sorted into their row, when the turn is given back, or when
// the connection closes. Messages already sorted are handed out before a
// closed connection is reported.
int wait_on_row(LDAP *ld, ldap_msg_table *t, int msgid, long long deadline, LDAPMessage **out) noexcept {
    LDAPConn *lc = t->connection;
    bool reader = false;
    bool read_once = false;
    bool waiter_ready = false;
    ldap_waiter self;
    int rc = -1;
    for (;;) {
        ldap_msg_row *row = &t->rows[msgid];
        if (row->pending) {
            LDAPMessage *m = row->pending;
            row->pending = m->lm_next;
            *out = m;
            rc = m->lm_msgtype;
            break;
        }
        flush_queue(t);
        row = &t->rows[msgid];
        if (row->pending) continue;
        // A request given back or abandoned while this thread waited will
        // never see another response: waiting on would never end.
        if (msgid != 0 && (!(row->flags & LDAP_ROW_IN_USE) || (row->flags & LDAP_ROW_ABANDONED))) {
            set_error(ld, LDAP_PARAM_ERROR);
            break;
        }
        if (unbinding(ld)) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_msg_table_get_message: session is being unbound\n");
            set_error(ld, LDAP_USER_CANCELLED);
            break;
        }
        if (__atomic_load_n(&lc->lc_closed, __ATOMIC_ACQUIRE)) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_msg_table_get_message: soc_err=%d\n", LDAP_SERVER_DOWN);
            ldap_msg_table_record_closed(ld, t);
            break;
        }
        // A zero time-out still reads what the socket already holds, once,
        // when no other thread is reading.
        if (ldap_clock::passed(deadline) && (read_once || t->reader_busy)) {
            rc = 0;
            break;
        }
        if (reader || !t->reader_busy) {
            read_once = true;
            t->reader_busy = 1;
            reader = true;
            ldap_msg_table_unlock_and_wake(t);
            // What the turn reads comes back here rather than through the
            // queue: while this thread holds the turn no other reads, so
            // sorting it after relocking keeps the order of the stream.
            LDAPMessage *batch = nullptr;
            int got = ldap_get_msg_batch(ld, lc, deadline, &batch);
            if (ldap_mutex_lock(&t->table_lock) != 0) {
                // Without the lock the turn cannot be handed on cleanly; a
                // later reader finds it free all the same, and the queue
                // keeps what was read.
                if (batch) {
                    LDAPMessage *last = batch;
                    while (last->lm_next) last = last->lm_next;
                    put_msgs_in_queue(t, batch, last);
                }
                __atomic_store_n(&t->reader_busy, 0, __ATOMIC_RELEASE);
                set_error(ld, LDAP_LOCK_ERROR);
                if (waiter_ready) settle_waiter(&self);
                return -1;
            }
            put_msgs_in_table(t, batch);
            flush_queue(t);
            if (got == 1 || got == 0) continue;
            if (__atomic_load_n(&lc->lc_closed, __ATOMIC_ACQUIRE)) {
                // Everyone must look: their messages first, then the close.
                wake_everyone(t);
                continue;
            }
            // Not connected, no memory, a lock failure: the cause is
            // recorded.
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_msg_table_get_message: soc_err=%d\n", got);
            break;
        }
        if (!waiter_ready) {
            if (!init_waiter(&self, msgid)) {
                set_error(ld, LDAP_LOCK_ERROR);
                break;
            }
            waiter_ready = true;
        }
        // Linked under the lock, so that no wake meant for this thread can
        // come before it is listening; a post that comes before the sleep
        // is kept by the semaphore.
        link_waiter(t, &self);
        ldap_msg_table_unlock_and_wake(t);
        int wrc = sleep_on(&self, deadline);
        // The waiter must be unlinked before it goes: the lock is taken
        // again whatever it takes (a valid recursive mutex refuses only a
        // recursion count overflow).
        while (ldap_mutex_lock(&t->table_lock) != 0) sched_yield();
        unlink_waiter(t, &self);
        if (wrc != 0 && wrc != ETIMEDOUT && wrc != EINTR)
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_msg_table_get_message: pthread_cond_wait failed, errno %d\n", wrc);
    }
    if (reader) {
        t->reader_busy = 0;
        pass_turn(t);
    } else if (!t->reader_busy) {
        // This thread may have been woken to take the turn and leaves
        // without it: the next one must not sleep on.
        pass_turn(t);
    }
    if (waiter_ready) settle_waiter(&self);
    return rc;
}

} // namespace

/* ---- handing out responses ------------------------------------------------ */

namespace {

// Whether a final response can only be handed on as it is: not one a
// referral could be read from (a referral result, or a failure whose
// text of ten octets or more a version-2 server may have used for one),
// read as the referral check reads it.
bool cannot_be_referral(const LDAPMessage *msg) noexcept {
    if (msg->lm_msgtype == LDAP_RES_BIND || (msg->lm_flags & LDAP_MSG_FLAG_MADE)) return true;
    const BerElement *b = msg->lm_ber;
    if (!b || !b->ber_ptr || !b->ber_end || b->ber_end < b->ber_ptr) return false;
    velorn_ref::Wire w(b->ber_ptr, static_cast<size_t>(b->ber_end - b->ber_ptr));
    velorn_ref::Tlv op, code, matched, text;
    long rc = 0;
    if (!w.next(&op) || !(op.tag & 0x20u)) return false;
    velorn_ref::Wire r(op);
    if (!r.expect(0x0A, &code) || !velorn_ref::Wire::int_of(code, &rc)) return false;
    if (rc == LDAP_SUCCESS) return true;
    if (rc == LDAP_REFERRAL || !r.expect(0x04, &matched) || !r.expect(0x04, &text)) return false;
    return text.len < 10;
}

// Fills *end for a final response handed out of row msgid (table lock
// held), when nothing but handing it on can follow.
void take_chain_end(ldap_msg_table *t, int msgid, LDAPMessage *msg, int chase, ldap_chain_end *end) noexcept {
    if (msgid <= 0 || !is_last_msg(msg->lm_msgtype) || ldap_msg_table_has_referrals(t)) return;
    if (chase) {
        if (!cannot_be_referral(msg)) return;
        // The referral check need not read it again.
        msg->lm_flags |= LDAP_MSG_FLAG_NO_REFERRAL;
    }
    ldap_msg_row *row = &t->rows[msgid];
    // Responses handed out alone before belong to the caller on their own.
    LDAPMessage *from = row->head;
    while (from && (from->lm_flags & LDAP_MSG_FLAG_ALONE)) from = from->lm_next;
    end->final = msg;
    end->from = from;
    end->tail_type = row->tail ? row->tail->lm_msgtype : msg->lm_msgtype;
    if (owned_by_self(row)) row->owner = pthread_t{};
    end->owner_released = true;
}

} // namespace

int ldap_msg_table_get_message(LDAP *ld, ldap_msg_table *t, int msgid, struct timeval *timeout,
                               LDAPMessage **out, ldap_chain_end *end, int chase) noexcept {
    if (!t || !out || msgid < 0) {
        set_error(ld, LDAP_PARAM_ERROR);
        return -1;
    }
    *out = nullptr;
    set_error(ld, LDAP_SUCCESS);
    if (ldap_mutex_lock(&t->table_lock) != 0) {
        set_error(ld, LDAP_LOCK_ERROR);
        return -1;
    }
    ldap_msg_row *row = row_of(t, msgid);
    int rc = -1;
    if (!row) {
        set_error(ld, LDAP_PARAM_ERROR);
    } else if ((row->flags & LDAP_ROW_FINAL) && !row->pending) {
        // Everything was handed out already; what is left is a final
        // response the referral bookkeeping set aside.
        LDAPMessage *made = nullptr;
        if (row->parent) {
            set_error(ld, LDAP_PARAM_ERROR);
        } else if (row->referral_text && row->request) {
            // Referrals that were not followed: the request did not
            // succeed, and the first failure set aside says why.
            if (get_return_error_msg(row->request, row->kept_rc, row->referral_text, &made) != LDAP_SUCCESS) {
                set_error(ld, LDAP_NO_MEMORY);
            } else {
                free_msg(row->kept_result, 0);
                row->kept_result = nullptr;
                free(row->referral_text);
                row->referral_text = nullptr;
            }
        } else if (row->kept_result) {
            made = row->kept_result;
            row->kept_result = nullptr;
        } else {
            set_error(ld, LDAP_PARAM_ERROR);
        }
        if (made) {
            append_to_row(row, made);
            *out = made;
            rc = made->lm_msgtype;
        }
    } else {
        rc = wait_on_row(ld, t, msgid, ldap_clock::deadline_after(timeout), out);
        if (end && rc > 0 && *out) take_chain_end(t, msgid, *out, chase, end);
    }
    // The waiters this call woke run once the lock is free.
    ldap_msg_table_unlock_and_wake(t);
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_msg_table_get_message: returning rc=%d\n", rc);
    return rc;
}

/* ---- moving messages between rows ----------------------------------------- */

void ldap_msg_table_unlink_msg(LDAPMessage *msg) noexcept {
    if (!msg) return;
    ldap_msg_table *t = msg->lm_conn ? msg->lm_conn->lc_table : nullptr;
    if (!t) {
        msg->lm_next = msg->lm_prev = nullptr;
        return;
    }
    LDAP_LOCK_GUARD(g, &t->table_lock);
    if (!g.ok()) return;
    ldap_msg_row *row = row_of(t, msg->lm_msgid);
    if (row && in_row_list(row, msg)) ldap_row_unlink(row, msg);
    else msg->lm_next = msg->lm_prev = nullptr;
}

int ldap_msg_table_drop_finished_row(ldap_msg_table *t, int msgid) noexcept {
    if (!t) return 0;
    LDAP_LOCK_GUARD(g, &t->table_lock);
    if (!g.ok()) return 0;
    ldap_msg_row *row = row_of(t, msgid);
    if (!row || msgid == 0 || !(row->flags & LDAP_ROW_FINAL) || row->head || row->child) return 0;
    ldap_msg_table_release_msgid_direct(t, msgid);
    return 1;
}

int ldap_msg_table_merge_child(LDAPMessage **msg, ldap_msg_table *pt, int pid, int child_released) noexcept {
    if (!msg || !*msg || !pt) return 0;
    LDAPMessage *m = *msg;
    if (ldap_mutex_lock(&pt->table_lock) != 0) return -1;
    m->lm_msgid = pid;
    m->lm_conn = pt->connection;
    LDAPMessage *handed = nullptr;
    if (m->lm_msgtype != kSearchResult) {
        handed = m;
    } else {
        // The child's final search result is never passed on; settle it
        // without holding this lock (it may walk up the chain).
        ldap_mutex_unlock(&pt->table_lock);
        keep_child_failure(pt, pid, m);
        *msg = nullptr;
        if (ldap_mutex_lock(&pt->table_lock) != 0) return -1;
    }
    ldap_msg_row *row = row_of(pt, pid);
    if (!row) {
        ldap_mutex_unlock(&pt->table_lock);
        if (handed) free_msg(handed, 0);
        *msg = nullptr;
        return 0;
    }
    LDAPMessage *start = row->child ? row->child->start : nullptr;
    if (!handed && start && start->lm_msgtype == kSearchResult) {
        // The referral that started this chase was the parent's own final
        // result: it is replaced.
        // Made from the request record, which get_return_error_msg does not
        // link anywhere; the message is placed below.
        if (row->parent) {
            if (row->request) get_return_error_msg(row->request, LDAP_SUCCESS, nullptr, &handed);
        } else if (row->referral_text) {
            if (row->request &&
                get_return_error_msg(row->request, row->kept_rc, row->referral_text, &handed) == LDAP_SUCCESS) {
                free_msg(row->kept_result, 0);
                row->kept_result = nullptr;
                free(row->referral_text);
                row->referral_text = nullptr;
            }
        } else if (row->kept_result) {
            handed = row->kept_result;
            row->kept_result = nullptr;
        } else if (row->request) {
            get_return_error_msg(row->request, LDAP_SUCCESS, nullptr, &handed);
        }
    }
    if (handed) {
        handed->lm_msgid = pid;
        handed->lm_conn = pt->connection;
        insert_before(row, handed, start);
    }
    if (child_released && row->child) {
        if (start && in_row_list(row, start)) {
            ldap_row_unlink(row, start);
            free_msg(start, 0);
        }
        free(row->child);
        row->child = nullptr;
    }
    ldap_mutex_unlock(&pt->table_lock);
    *msg = handed;
    return handed ? 1 : 0;
}

void ldap_msg_table_mark_chain(LDAP *ld, int msgid, unsigned int flags) noexcept {
    LDAPConn *lc = get_default_connection(ld);
    ldap_msg_table *t = lc ? lc->lc_table : nullptr;
    for (int depth = 0; t && depth < kMaxChainDepth; ++depth) {
        LDAP_LOCK_GUARD(g, &t->table_lock);
        if (!g.ok()) return;
        ldap_msg_row *row = row_of(t, msgid);
        if (!row || msgid == 0 || !(row->flags & LDAP_ROW_IN_USE)) return;
        row->flags |= flags;
        ldap_child_link *child = row->child;
        ldap_msg_table *next = child ? child->table : nullptr;
        int next_id = child ? child->msgid : 0;
        // A final response stored before the mark would otherwise keep the
        // row forever: nobody waits for it any more.
        if ((flags & LDAP_ROW_FREE_ON_FINAL) && (row->flags & LDAP_ROW_FINAL))
            ldap_msg_table_release_msgid_direct(t, msgid);
        t = next;
        msgid = next_id;
    }
}

void ldap_msg_table_detach_child(LDAP *ld, ldap_msg_table *t, int msgid) noexcept {
    if (!t) return;
    ldap_msg_table *pt = nullptr;
    int pid = 0;
    {
        LDAP_LOCK_GUARD(g, &t->table_lock);
        if (!g.ok()) return;
        ldap_msg_row *row = row_of(t, msgid);
        if (!row || !owned_by_self(row) || !row->parent) return;
        pt = row->parent->table;
        pid = row->parent->msgid;
        ldap_msg_table_release_msgid_direct(t, msgid);
    }
    if (pt) {
        LDAP_LOCK_GUARD(g, &pt->table_lock);
        if (!g.ok()) return;
        ldap_msg_row *prow = row_of(pt, pid);
        if (prow && prow->child) {
            free(prow->child);
            prow->child = nullptr;
        }
    }
    set_error(ld, LDAP_SUCCESS);
}
