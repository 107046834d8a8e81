// ldap_queue.cpp - reading one message from a connection and the table's
// queue of messages read but not yet sorted into their rows.
//
// Locks: ldap_get_msg takes the connection's read lock (one reader at a
// time; it owns the socket and the table's partial message) and, to queue a
// complete message, the queue lock alone. flush_queue and put_msg_in_table
// run with the table lock held and take the queue lock inside it; the queue
// lock is never held while the table lock is taken.
#include <errno.h>
#include <string.h>
#include <stdint.h>
#include <time.h>

#include "common/alloc.h"
#include "common/clock.h"
#include "common/lock.h"
#include "debug/ldapdbg.h"
#include "exchange/exchange.h"
#include "net/net.h"
#include "liblber/lber_ldap.h"
#include "session/session.h"

namespace {

constexpr int kLdapMessageTag = 0x30;

// Resets an element abandoned half way to the start of its buffer, so that
// it can be released.
void rewind_element(BerElement *ber, ber_int_t state) noexcept {
    if (ber && state != 0 && ber->ber_ptr) ber->ber_buf = ber->ber_ptr;
}

// Takes the read lock, waiting at most until the deadline when there is
// one: a thread with a time-out must not wait without limit behind a
// reader that waits without limit for the rest of a stalled message.
int lock_reader(pthread_mutex_t *m, long long deadline) noexcept {
    if (deadline == ldap_clock::kNoDeadline) return ldap_mutex_lock(m);
    struct timespec at = ldap_clock::realtime_at(deadline);
    return pthread_mutex_timedlock(m, &at);
}

// Empties the wake descriptor after it fired, so the next poll blocks.
void drain_wake(int fd) noexcept {
    ldap_net::Wake wake;
    wake.fd = fd;
    ldap_net::wake_drain(wake);
}

// Without a wake descriptor a reader must still notice an unbind or a
// closed connection in time: it waits in steps of this length.
constexpr long long kWakelessStepUs = 50000;

bool is_intermediate(int type) noexcept {
    return type == LDAP_RES_SEARCH_ENTRY || type == LDAP_RES_SEARCH_REFERENCE || type == LDAP_RES_INTERMEDIATE;
}

// Stream pacing. A reader that keeps up with a server streaming a large
// result wakes for nearly every entry it sends, and those wake-ups, not the
// octets, are where the client's CPU goes (the server's too: it sends one
// small segment at a time to a reader that takes them one at a time).
// Once a connection has carried kPaceAfter intermediate responses in a row
// and has no other request open, a reader that finds nothing waiting first
// sleeps kPaceUs, within the caller's deadline and cut short by the wake
// descriptor, so that what arrives meanwhile is taken in one turn. A pause
// that brought fewer than kPaceMinBatch messages was not worth it: pacing
// then rests for 1, 2, 4 ... up to kPaceMaxRest turns, so a slow stream
// pays one pause in that many. Results of fewer than kPaceAfter entries
// are never paced.
constexpr int kPaceAfter = 32;
constexpr long long kPaceUs = 50;
constexpr int kPaceMinBatch = 4;
constexpr int kPaceMaxRest = 64;

// One turn reads what is there, but no more than this many messages or
// octets: what the server sends faster than the reader takes it must not
// keep the turn going (its messages reach nobody until it ends), nor read
// ahead without limit of a caller that takes one message at a time.
constexpr int kTurnMessages = 256;
constexpr size_t kTurnOctets = 256 * 1024;

// Before the first wait of a turn (read lock held): pauses when the
// connection is streaming. true when it paused.
bool pace_stream(ldap_msg_table *t, Sockbuf *sb, long long deadline) noexcept {
    if (t->stream_run < kPaceAfter) return false;
    if (t->stream_rest > 0) {
        --t->stream_rest;
        return false;
    }
    // Octets already held are to be read at once; a receive that filled the
    // buffer may have left more in the kernel; another open request wants
    // its answer without delay (the count is read without the table lock:
    // a stale view only makes one pause more or less).
    if (sb->sb_ra_full || t->turn_cut || fber_held(sb) > 0) return false;
    int rows = static_cast<int>(__atomic_load_n(&t->row_count, __ATOMIC_RELAXED));
    if (__atomic_load_n(&t->free_rows, __ATOMIC_RELAXED) + 1 < rows) return false;
    long long left = ldap_clock::remaining_us(deadline);
    if (left == 0) return false;
    if (left < 0 || left > kPaceUs) left = kPaceUs;
    if (!ldap_net::pause_us(t->wake_fd, left)) return false;
    LDAP_TRACE(LDAP_DBG_WAITS, "ldap_get_msg: paused %lld us for the stream to gather\n", left);
    return true;
}

// After a turn that queued n messages, the last pause (if any) judged.
void pace_judge(ldap_msg_table *t, bool paced, int n) noexcept {
    if (!paced) return;
    if (n >= kPaceMinBatch) {
        t->stream_rest_len = 0;
        return;
    }
    t->stream_rest_len = t->stream_rest_len == 0 ? 1 : t->stream_rest_len * 2;
    if (t->stream_rest_len > kPaceMaxRest) t->stream_rest_len = kPaceMaxRest;
    t->stream_rest = t->stream_rest_len;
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

int wait_for_message_until(LDAPConn *lc, long long deadline, int block, BerElement *ber, ber_int_t *state) noexcept {
    Sockbuf *sb = &lc->lc_sockbuf;
    int wake_fd = lc->lc_table ? lc->lc_table->wake_fd : -1;
    // Waits for readability until the deadline (or, without a wake
    // descriptor, a short step of it): ready, timed out, woken or failed.
    auto wait_readable = [&](bool first) -> int {
        // Octets already in the read-ahead buffer are there to be read.
        if (fber_buffered(sb) > 0) return ldap_clock::kPollReady;
        if (sb->sb_ssl) {
            // Octets the kit has already decrypted are not visible to the
            // socket; fber_select asks the kit first.
            struct timeval zero = {0, 0};
            int r = fber_select(sb, &zero);
            if (r != 0) return r < 0 ? ldap_clock::kPollError : ldap_clock::kPollReady;
        }
        long long until = deadline;
        if (wake_fd < 0) until = ldap_clock::earlier(deadline, ldap_clock::now_us() + kWakelessStepUs);
        int r = ldap_clock::poll_until(sb->sb_sd, POLLIN, until, wake_fd);
        if (r == ldap_clock::kPollError)
            LDAP_TRACE(LDAP_DBG_ERRORS,
                       first ? "wait_for_message: select failed with socket error: rc = %d, errno = %d\n"
                             : "wait_for_message: select 2 failed with socket error: rc=%d, errno=%d\n",
                       r, errno);
        if (r == ldap_clock::kPollTimeout && until != deadline) return ldap_clock::kPollWoken;
        return r;
    };
    if (block) {
        int r = wait_readable(true);
        if (r == ldap_clock::kPollError) return -1;
        if (r == ldap_clock::kPollTimeout) return *state != 0 ? -2 : 0;
        if (r == ldap_clock::kPollWoken) {
            drain_wake(wake_fd);
            return 2;
        }
    }
    for (;;) {
        ber_tag_t tag = fber_get_next_nb(sb, ber, state);
        if (tag == FBER_WOULD_BLOCK) {
            // Without blocking, or once the time is up, what was read so far
            // stays in the element for the next turn.
            if (!block) return 0;
            int r = wait_readable(false);
            if (r == ldap_clock::kPollError) {
                rewind_element(ber, *state);
                return -1;
            }
            if (r == ldap_clock::kPollTimeout) return *state != 0 ? -2 : 0;
            if (r == ldap_clock::kPollWoken) {
                drain_wake(wake_fd);
                return 2;
            }
            continue;
        }
        if (tag == LBER_ERROR) return -1;
        return 1;
    }
}

int wait_for_message(LDAPConn *lc, struct timeval *timeout, BerElement *ber, ber_int_t *state) noexcept {
    int rc = wait_for_message_until(lc, ldap_clock::deadline_after(timeout), 1, ber, state);
    return rc == 2 ? 0 : rc;
}

int ldap_get_msg(LDAP *ld, LDAPConn *lc, struct timeval *timeout) noexcept {
    return ldap_get_msg_until(ld, lc, ldap_clock::deadline_after(timeout));
}

int ldap_get_msg_until(LDAP *ld, LDAPConn *lc, long long deadline) noexcept {
    return ldap_get_msg_batch(ld, lc, deadline, nullptr);
}

int ldap_get_msg_batch(LDAP *ld, LDAPConn *lc, long long deadline, LDAPMessage **batch) noexcept {
    if (batch) *batch = nullptr;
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
    int lrc = lock_reader(&lc->lc_read_lock, deadline);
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
    lc->lc_reader = pthread_self();
    // The largest element this session accepts, for the stream reader.
    int max_in = ld ? __atomic_load_n(&ld->ld_max_incoming, __ATOMIC_RELAXED) : 0;
    lc->lc_sockbuf.sb_max_incoming = static_cast<ber_len_t>(max_in > 0 ? max_in : 0);
    int queued = 0;
    int rc = 0;
    bool paced = pace_stream(t, &lc->lc_sockbuf, deadline);
    int nread = 0;
    int elements = 0;   // read this turn, dropped ones too
    size_t octets = 0;
    t->turn_cut = 0;
    // What this turn reads goes into the queue at once, under one queue
    // lock, before the read lock is given back.
    LDAPMessage *batch_head = nullptr, *batch_tail = nullptr;
    int fail_code = LDAP_SERVER_DOWN;
    for (;;) {
        LDAPMessage *m = t->partial;
        if (!m) {
            m = ldap_new_msg(lc);
            if (!m) {
                LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_get_msg: Failed with memory error\n");
                rc = -3;
                break;
            }
            m->lm_ber = ld ? ldap_new_request_ber(ld, 1) : fber_alloc_sized(0);
            if (!m->lm_ber) {
                LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_get_msg: Failed to alloc memory\n");
                free(m);
                rc = -3;
                break;
            }
            t->partial = m;
            t->partial_state = 0;
        }
        // The first read waits; once a message is in, only what is already
        // there is read, so its owner gets it without delay.
        int w = wait_for_message_until(lc, deadline, queued ? 0 : 1, m->lm_ber, &t->partial_state);
        if (w == 1) {
            t->partial = nullptr;
            t->partial_state = 0;
            BerElement *ber = m->lm_ber;
            ber_int_t id = -1;
            ber_tag_t op = LBER_ERROR;
            ++elements;
            octets += static_cast<size_t>(ber->ber_end - ber->ber_buf);
            bool cut = elements >= kTurnMessages || octets >= kTurnOctets;
            // More may be waiting after a cut: the next turn reads on at once.
            if (cut) t->turn_cut = 1;
            // A well-framed element that is no LDAPMessage is dropped; the
            // stream itself is still in step.
            if (ber->ber_tag == kLdapMessageTag && fber_get_int(ber, &id) != LBER_ERROR)
                op = fber_peek_tag(ber, nullptr);
            if (op == LBER_ERROR) {
                LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_get_msg: undecodable message dropped\n");
                free_msg(m, 0);
                if (cut) break;
                continue;
            }
            m->lm_msgid = id;
            m->lm_msgtype = static_cast<int>(op);
            // Queued before the read lock is given back: the next reader's
            // message must not overtake this one (an entry would land
            // behind its result).
            LDAP_TRACE(LDAP_DBG_CALLS, "put_msg_in_queue: storing msgid=%d in queue\n", m->lm_msgid);
            m->lm_next = m->lm_prev = nullptr;
            if (batch_tail) batch_tail->lm_next = m;
            else batch_head = m;
            batch_tail = m;
            queued = 1;
            ++nread;
            if (!is_intermediate(m->lm_msgtype)) t->stream_run = 0;
            else if (t->stream_run < kPaceAfter) ++t->stream_run;
            if (cut) break;
            // One receive took what the kernel held: with nothing left in
            // the read-ahead buffer another would only report would-block.
            if (!lc->lc_sockbuf.sb_ssl && fber_buffered(&lc->lc_sockbuf) == 0 && !lc->lc_sockbuf.sb_ra_full) break;
            continue;
        }
        if (w == -1) {
            if (lc->lc_sockbuf.sb_last_error == LBER_ERR_TOO_LARGE) {
                LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_get_msg: response element above the session's limit\n");
                fail_code = LDAP_NO_MEMORY;
            }
            rewind_element(m->lm_ber, t->partial_state);
            free_msg(m, 0);
            t->partial = nullptr;
            t->partial_state = 0;
            rc = -1;
            break;
        }
        // 0, -2 or 2: nothing more now; a partial element stays for the
        // next turn.
        if (w == -2 && !queued) rc = -2;
        break;
    }
    if (rc == -1) {
        __atomic_store_n(&t->close_code, fail_code, __ATOMIC_RELEASE);
        __atomic_store_n(&lc->lc_closed, 1, __ATOMIC_RELEASE);
    }
    pace_judge(t, paced, nread);
    if (batch) *batch = batch_head;
    else if (batch_head) put_msgs_in_queue(t, batch_head, batch_tail);
    lc->lc_reader = pthread_t{};
    ldap_mutex_unlock(&lc->lc_read_lock);
    // What was read before a failure is delivered first; the failure shows
    // in lc_closed and reaches each waiter once its row is empty.
    if (queued) return 1;
    if (rc == -3) {
        if (ld) set_ld_error(ld, LDAP_NO_MEMORY, nullptr, nullptr);
        return -1;
    }
    if (rc == -1) {
        if (ld) set_ld_error(ld, fail_code, nullptr, nullptr);
        return -1;
    }
    if (rc == -2) {
        // A time-out inside a message leaves the connection as it is: a
        // connection another thread found broken stays closed.
        if (ld) set_ld_error(ld, LDAP_TIMEOUT, nullptr, nullptr);
        return 0;
    }
    return queued;
}

void put_msg_in_queue(ldap_msg_table *t, LDAPMessage *msg) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "put_msg_in_queue: storing msgid=%d in queue\n", msg->lm_msgid);
    msg->lm_next = msg->lm_prev = nullptr;
    put_msgs_in_queue(t, msg, msg);
}

void put_msgs_in_queue(ldap_msg_table *t, LDAPMessage *first, LDAPMessage *last) noexcept {
    int rc = ldap_mutex_lock(&t->queue_lock);
    if (rc != 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "put_msg_in_queue: failed to lock queue, rc=%d\n", rc);
        free_msg(first, 1);
        return;
    }
    if (t->queue_tail) t->queue_tail->lm_next = first;
    else __atomic_store_n(&t->queue_head, first, __ATOMIC_RELEASE);
    t->queue_tail = last;
    ldap_mutex_unlock(&t->queue_lock);
}

namespace {

constexpr int kExtendedResponse = 0x78;
constexpr int kIntermediateResponse = LDAP_RES_INTERMEDIATE;
constexpr ber_tag_t kReferralTag = 0xa3;
constexpr ber_tag_t kResponseNameTag = 0x8a;

// The protocol tag of a request record's operation: the element holds the
// whole LDAPMessage (SEQUENCE, message id, operation); -1 when it cannot
// be read.
} // namespace

int ldap_request_op(const LDAPMessage *req) noexcept {
    if (!req || !req->lm_ber || !req->lm_ber->ber_buf) return -1;
    BerElement copy = *req->lm_ber;
    copy.ber_ptr = copy.ber_buf;
    ber_len_t len = 0;
    ber_int_t id = 0;
    if (fber_skip_tag(&copy, &len) != kLdapMessageTag || fber_get_int(&copy, &id) == LBER_ERROR) return -1;
    ber_tag_t op = fber_peek_tag(&copy, &len);
    return op == LBER_ERROR ? -1 : static_cast<int>(op);
}

namespace {

// Whether a response of type resp may belong to a request of type req.
// Intermediate responses may come for any request and end none; a request
// whose kind is not known here accepts anything.
bool response_fits(int req, int resp) noexcept {
    if (resp == kIntermediateResponse) return true;
    switch (req) {
    case 0x60: return resp == LDAP_RES_BIND;
    case 0x63: return resp == LDAP_RES_SEARCH_ENTRY || resp == LDAP_RES_SEARCH_REFERENCE ||
                      resp == LDAP_RES_SEARCH_RESULT;
    case 0x66: return resp == LDAP_RES_MODIFY;
    case 0x68: return resp == LDAP_RES_ADD;
    case 0x4a: return resp == LDAP_RES_DELETE;
    case 0x6c: return resp == LDAP_RES_MODDN;
    case 0x6e: return resp == LDAP_RES_COMPARE;
    case 0x77: return resp == LDAP_RES_EXTENDED;
    default: return true;
    }
}

// A Notice of Disconnection: an unsolicited extended response named by
// its OID. Its result code and text go to *code and *text (malloc'd).
bool is_notice_of_disconnection(const LDAPMessage *msg, int *code, char **text) noexcept {
    if (msg->lm_msgid != 0 || msg->lm_msgtype != kExtendedResponse || !msg->lm_ber) return false;
    BerElement copy = *msg->lm_ber;
    ber_int_t rc = 0;
    char *matched = nullptr, *diag = nullptr;
    bool found = false;
    if (fber_scanf(&copy, "{eaa", &rc, &matched, &diag) != LBER_ERROR) {
        ber_len_t len = 0;
        ber_tag_t tag = fber_peek_tag(&copy, &len);
        if (tag == kReferralTag && fber_skip_element(&copy) == 0) tag = fber_peek_tag(&copy, &len);
        if (tag == kResponseNameTag) {
            char *oid = nullptr;
            if (fber_get_string_len(&copy, &oid, nullptr) != LBER_ERROR && oid &&
                strcmp(oid, LDAP_NOTICE_OF_DISCONNECTION) == 0)
                found = true;
            free(oid);
        }
    }
    free(matched);
    if (found) {
        *code = rc;
        *text = diag;
    } else {
        free(diag);
    }
    return found;
}

// Wakes the waiters whose rows now have a message to hand out.
void wake_owners(ldap_msg_table *t) noexcept {
    for (ldap_waiter *w = t->waiters; w; w = w->next) {
        if (w->msgid < 0 || static_cast<unsigned int>(w->msgid) >= t->row_count) continue;
        if (t->rows[w->msgid].pending) ldap_msg_table_defer_wake(t, w);
    }
}

} // namespace

void flush_queue(ldap_msg_table *t) noexcept {
    // An empty queue is left alone without its lock. A message queued just
    // now is not lost by looking too early: every reader sorts the queue
    // itself, under the table lock, before it gives up its turn.
    if (!__atomic_load_n(&t->queue_head, __ATOMIC_ACQUIRE)) return;
    if (ldap_mutex_lock(&t->queue_lock) != 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "flush_queue: failed to lock queue!\n");
        return;
    }
    LDAPMessage *m = t->queue_head;
    __atomic_store_n(&t->queue_head, nullptr, __ATOMIC_RELAXED);
    t->queue_tail = nullptr;
    ldap_mutex_unlock(&t->queue_lock);
    // The table lock is held: no other sorter runs, so the order of the
    // queue is kept although the queue lock is already given back.
    put_msgs_in_table(t, m);
}

void put_msgs_in_table(ldap_msg_table *t, LDAPMessage *m) noexcept {
    if (!m) return;
    while (m) {
        LDAPMessage *next = m->lm_next;
        m->lm_next = m->lm_prev = nullptr;
        if (put_msg_in_table(t, m) != 0) free_msg(m, 0);
        m = next;
    }
    wake_owners(t);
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
        // Its final response frees the id: at once when the caller holds
        // nothing of the request, else when it lets go of what it holds.
        if (id != 0 && !(row->flags & LDAP_ROW_FINAL) && is_last_msg(msg->lm_msgtype) &&
            response_fits(row->request_op, msg->lm_msgtype)) {
            if (!row->head) ldap_msg_table_release_msgid_direct(t, id);
            else row->flags |= LDAP_ROW_FINAL;
        }
        return LDAP_OTHER;
    }
    if (id != 0 && !row->request) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "put_msg_in_table: No corresponding request msg found.\n");
        return LDAP_OTHER;
    }
    if (id != 0) {
        // A request that has its final response takes nothing more: a late
        // duplicate would otherwise grow a chain the caller already holds.
        if (row->flags & LDAP_ROW_FINAL) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "put_msg_in_table: msgid %d already has its final response, msgtype=0x%x dropped\n",
                       id, static_cast<unsigned int>(msg->lm_msgtype));
            return LDAP_OTHER;
        }
        if (!response_fits(row->request_op, msg->lm_msgtype)) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "put_msg_in_table: msgtype=0x%x does not answer request 0x%x of msgid %d, dropped\n",
                       static_cast<unsigned int>(msg->lm_msgtype), static_cast<unsigned int>(row->request_op), id);
            return LDAP_OTHER;
        }
    } else {
        int code = 0;
        char *text = nullptr;
        if (is_notice_of_disconnection(msg, &code, &text)) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "put_msg_in_table: notice of disconnection, code=%d\n", code);
            free(t->notice_text);
            t->notice_text = text;
            t->notice_code = code;
            if (!__atomic_load_n(&t->close_code, __ATOMIC_ACQUIRE))
                __atomic_store_n(&t->close_code, LDAP_SERVER_DOWN, __ATOMIC_RELEASE);
            __atomic_store_n(&t->connection->lc_closed, 1, __ATOMIC_RELEASE);
            for (ldap_waiter *w = t->waiters; w; w = w->next) ldap_waiter_wake(w);
        }
        // Row 0 keeps only the latest unsolicited messages not yet handed
        // out; what was handed out belongs to its caller.
        int kept = 0;
        for (LDAPMessage *p = row->pending; p; p = p->lm_next) ++kept;
        while (kept >= LDAP_ROW0_CAP && row->pending) {
            LDAPMessage *old = row->pending;
            ldap_row_unlink(row, old);
            LDAP_TRACE(LDAP_DBG_ERRORS, "put_msg_in_table: unsolicited msgtype=0x%x dropped, %d kept\n",
                       static_cast<unsigned int>(old->lm_msgtype), LDAP_ROW0_CAP);
            free_msg(old, 0);
            --kept;
        }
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
