/*
 * exchange.h - the message table of a connection, as the other subsystems
 * see it. Row i belongs to message id i; row 0 collects unsolicited
 * messages. The table lock guards rows, counters and the "last" members;
 * the queue lock guards the queue (taken inside the table lock or alone).
 */
#ifndef VELORN_EXCHANGE_EXCHANGE_H
#define VELORN_EXCHANGE_EXCHANGE_H

#include "core.h"

#include <semaphore.h>
#include <time.h>
#include <sys/time.h>

#include "common/clock.h"


/* Row flags */
#define LDAP_ROW_IN_USE        0x01u
#define LDAP_ROW_FINAL         0x02u
#define LDAP_ROW_REFS_FIXED    0x04u
#define LDAP_ROW_CHASE_REFS    0x08u
#define LDAP_ROW_ABANDONED     0x10u
#define LDAP_ROW_FREE_ON_FINAL 0x20u

/* Reading entries: the buffer of one attribute type (with its terminator,
 * the longest type the readers give out), and the tag of the controls that
 * may follow a protocol operation. */
#define LDAP_ATTR_TYPE_BUF  401
#define LDAP_CONTROLS_TAG   0xA0u

#define LDAP_TABLE_GROWTH   256u
#define LDAP_MAX_MSGID      65535
/* Unsolicited messages (id 0) not yet handed out that row 0 keeps: a
 * server that floods them must not grow the session without bound. */
#define LDAP_ROW0_CAP       16
/* The Notice of Disconnection (unsolicited extended response). */
#define LDAP_NOTICE_OF_DISCONNECTION "1.3.6.1.4.1.1466.20036"

struct ldap_parent_link;
struct ldap_child_link;

struct ldap_msg_row {
    pthread_t owner;
    LDAPMessage *request;
    LDAPMessage *head;
    LDAPMessage *tail;
    LDAPMessage *pending;
    unsigned int flags;
    int hop_budget;
    ldap_parent_link *parent;
    ldap_child_link *child;
    char *referral_text;
    int kept_rc;
    LDAPMessage *kept_result;
    /* Protocol tag of the request, read when it is placed (0 for a request
     * placed otherwise, -1 when it cannot be read): responses of another
     * kind are dropped. */
    int request_op;
};

/* A thread blocked in ldap_msg_table_get_message until its row has a
 * message, the reader's turn is free, the connection closes or its
 * deadline passes. Lives on the waiting thread's stack; linked into the
 * table while it waits, with the table lock given back. It sleeps on its
 * own semaphore rather than on a condition of the table lock: a post
 * before the wait is kept, and the waiter takes the lock again as any
 * other thread does, without marking it contended. */
struct ldap_waiter {
    sem_t sem;
    int msgid;
    ldap_waiter *next;
    ldap_waiter *prev;
    /* Wakes promised under the table lock and not yet given (see
     * ldap_msg_table_defer_wake): the waiter keeps its semaphore until
     * this is 0. Atomic. */
    int wakes_due;
    /* Already in the table's deferred list (table lock). */
    int wake_listed;
};

/* Wakes a table lock holder promised, given once it lets go of the lock. */
constexpr int LDAP_DEFERRED_WAKES = 32;

struct ldap_msg_table {
    ldap_msg_row *rows;
    LDAPConn *connection;
    pthread_mutex_t table_lock;
    pthread_cond_t free_cond;
    /* Table lock; written atomically, as the reader's stream pacing reads
     * them without it. */
    int free_rows;
    unsigned int row_count;
    LDAPMessage *queue_head;
    LDAPMessage *queue_tail;
    pthread_mutex_t queue_lock;
    int last_msgid;
    int last_any_row;
    LDAPMessage *partial;
    /* Reader state of the partial message's element, kept with it between
     * turns; guarded, like the partial message, by the connection's read
     * lock. */
    ber_int_t partial_state;
    /* One thread at a time holds the reader's turn and blocks in poll(2) on
     * the socket and wake_fd; the others sleep on their own semaphore in
     * the waiters list. Both guarded by the table lock. */
    int reader_busy;
    ldap_waiter *waiters;
    /* Waiters to wake as soon as the holder of the table lock has given it
     * back, so that they do not wake only to block on it; empty whenever
     * the lock is free (table lock). */
    ldap_waiter *deferred[LDAP_DEFERRED_WAKES];
    int deferred_count;
    /* Set, and never cleared, before any row of the table first takes a
     * referral link, a referral text or a set-aside result (table lock
     * held; read without it): until then handing out a response needs no
     * referral bookkeeping under the table lock. */
    int referral_rows;
    /* eventfd written to wake the reader at once (unbind, a closing
     * connection); -1 when it could not be made (the reader then polls in
     * short steps). */
    int wake_fd;
    /* The server's Notice of Disconnection, for the error records of the
     * requests it ends; table lock. */
    int notice_code;
    char *notice_text;
    /* Why the reader closed the connection (LDAP_SERVER_DOWN, or
     * LDAP_NO_MEMORY for an element above the session's limit); atomic. */
    int close_code;
    /* Stream pacing (ldap_queue; read lock): intermediate responses read
     * in a row, turns left before a pause may be tried again, and the
     * length of the last such rest. */
    int stream_run;
    int stream_rest;
    int stream_rest_len;
    /* The last turn ended at its bound with more perhaps waiting (read
     * lock). */
    int turn_cut;
};

/* Parent link of a child request (one that follows a referral for
 * another): the parent's table and message id. */
struct ldap_parent_link {
    ldap_msg_table *table;
    int msgid;
};

/* Child link of a request while one of its referrals is followed: the
 * child's table and message id, and the response that started the chase. */
struct ldap_child_link {
    ldap_msg_table *table;
    int msgid;
    LDAPMessage *start;
};

/* ---- message table (ldap_table) ----------------------------------------- */
ldap_msg_table *ldap_msg_table_init(unsigned int rows) noexcept;
void ldap_msg_table_free(ldap_msg_table *table) noexcept;
int ldap_msg_table_get_next_msgid(ldap_msg_table *table) noexcept;
void ldap_msg_table_release_msgid_direct(ldap_msg_table *table, int msgid) noexcept;  /* locked */
void ldap_msg_table_release_msgid(ldap_msg_table *table, int msgid) noexcept;
int ldap_msg_table_send_message(ldap_msg_table *table, LDAP *ld, LDAPMessage *request, int *placed,
                                struct timeval *timeout) noexcept;
int verify_msgid_n_acquire_row(LDAP *ld, ldap_msg_table *table, int *msgid, int all) noexcept;
/* The same, and in the same table lock section fixes the row's referral
 * settings the first time (chase_opt and hop_limit: the session's options)
 * and reports them in *chase and *hops. */
int verify_msgid_n_acquire_row_for_result(LDAP *ld, ldap_msg_table *table, int *msgid, int all, int chase_opt,
                                          int hop_limit, int *chase, int *hops) noexcept;
/* Marks the table as holding referral bookkeeping (table lock held). */
inline void ldap_msg_table_note_referrals(ldap_msg_table *t) noexcept {
    __atomic_store_n(&t->referral_rows, 1, __ATOMIC_RELEASE);
}
inline bool ldap_msg_table_has_referrals(ldap_msg_table *t) noexcept {
    return __atomic_load_n(&t->referral_rows, __ATOMIC_ACQUIRE) != 0;
}
/* What a caller waiting for a whole chain learns, in the section that
 * hands out its final response, when nothing can follow: no referral
 * bookkeeping on the table and a final response that is no referral (see
 * ldap_msg_table_get_message). */
struct ldap_chain_end {
    LDAPMessage *final;   /* the response this was taken for; null: not taken */
    LDAPMessage *from;    /* first response of the chain not handed out alone */
    int tail_type;        /* type of the row's last response */
    bool owner_released;  /* the calling thread's hold on the row was given back */
};
/* With end given (chase: whether referrals are followed for the row), a
 * final response that ends the request here fills *end. */
int ldap_msg_table_get_message(LDAP *ld, ldap_msg_table *table, int msgid, struct timeval *timeout,
                               LDAPMessage **out, ldap_chain_end *end = nullptr, int chase = 0) noexcept;
void ldap_table_destroy_row(ldap_msg_row *row) noexcept;   /* locked */
/* Takes msg out of row's list, keeping head, tail and pending right. Table
 * lock held. */
void ldap_row_unlink(ldap_msg_row *row, LDAPMessage *msg) noexcept;
void ldap_msg_table_unlink_msg(LDAPMessage *msg) noexcept;
int ldap_msg_table_drop_finished_row(ldap_msg_table *table, int msgid) noexcept;
int ldap_msg_table_merge_child(LDAPMessage **msg, ldap_msg_table *parent_table, int parent_msgid,
                               int child_released) noexcept;
void ldap_msg_table_mark_chain(LDAP *ld, int msgid, unsigned int flags) noexcept;
void ldap_msg_table_detach_child(LDAP *ld, ldap_msg_table *table, int msgid) noexcept;
/* Locked (table lock held): resolves a wait for any message (*msgid -1) to
 * a row and makes the calling thread its owner; 0 or LDAP_PARAM_ERROR. */
int ldap_get_msg_any(LDAP *ld, ldap_msg_table *table, int *msgid, int all) noexcept;
/* Gives up the calling thread's ownership of the row of msgid, if it still
 * holds it: a row has an owner only while that thread waits on it. */
void ldap_msg_table_release_owner(ldap_msg_table *table, int msgid) noexcept;

/* ---- request writing (ldap_request) -------------------------------------- */
LDAPMessage *ldap_new_msg(LDAPConn *conn) noexcept;
int ldap_write_msg(LDAP *ld, LDAPMessage *request, struct timeval *timeout) noexcept;
int waitOnSocket(int sd, struct timeval *timeout) noexcept;
void ldap_release_msg_id(LDAPMessage *request) noexcept;

/* Records LDAP_TIMEOUT for a synchronous call whose wait ran out and lets
 * the table drop the request's rows when their final responses come: the
 * caller never learns the id. */
void ldap_sync_wait_timed_out(LDAP *ld, int msgid) noexcept;

/* ---- result retrieval (ldap_result, ldap_queue) -------------------------- */
int ldap_result_int(LDAP *ld, int msgid, int all, struct timeval *timeout, LDAPMessage **result) noexcept;
int ldap_get_msg(LDAP *ld, LDAPConn *conn, struct timeval *timeout) noexcept;
/* ldap_get_msg with an absolute deadline (ldap_clock): reads every complete
 * message that is there once one is, 1 when at least one was queued. */
int ldap_get_msg_until(LDAP *ld, LDAPConn *conn, long long deadline) noexcept;
/* The same, but what the turn read is handed to the caller in *batch (a
 * chain linked by lm_next, NULL when nothing) instead of the queue: for a
 * caller that holds the table's reader turn, so that no other turn's
 * messages can be sorted before it sorts these (put_msgs_in_table). */
int ldap_get_msg_batch(LDAP *ld, LDAPConn *conn, long long deadline, LDAPMessage **batch) noexcept;
/* Wakes every thread waiting on the table, and the reader blocked in
 * poll(2), so that they look again at their rows, the connection and the
 * session (closing, unbinding). Takes the table lock. */
void ldap_msg_table_wake_all(ldap_msg_table *table) noexcept;
/* Wakes the thread waiting on msgid, and the reader (which may be that
 * thread). Table lock held. */
void ldap_msg_table_wake_waiters_of(ldap_msg_table *table, int msgid) noexcept;
/* Records in the calling thread's error record why the connection of the
 * table is closed (81, with the server's notice when one came). Table
 * lock held. */
void ldap_msg_table_record_closed(LDAP *ld, ldap_msg_table *table) noexcept;
int is_last_msg(int msgtype) noexcept;
int ldap_return_one_msg(LDAP *ld, int msgid, struct timeval *timeout, LDAPMessage **result, ldap_msg_table *table,
                        int *work, int chase, int hops, ldap_chain_end *end = nullptr) noexcept;
/* With owner_released given, a complete chain also gives the calling
 * thread's hold on the row back (in the same table lock section) and sets
 * *owner_released. */
int ldap_return_all_msgs(LDAP *ld, int msgid, struct timeval *timeout, LDAPMessage **result, ldap_msg_table *table,
                         int *work, int chase, int hops, bool *owner_released = nullptr) noexcept;
/* Polls the connection briefly and reads at most one element into ber,
 * resuming from *state: 1 complete, 0 nothing complete, -2 time-out inside
 * an element, -1 failure. Read lock held. */
int wait_for_message(LDAPConn *conn, struct timeval *timeout, BerElement *ber, ber_int_t *state) noexcept;
/* The same with an absolute deadline; with block == 0 it only reads what
 * is already there. 2 when the wake descriptor fired. */
int wait_for_message_until(LDAPConn *conn, long long deadline, int block, BerElement *ber,
                           ber_int_t *state) noexcept;
/* Queue of a table (ldap_queue): put_msg_in_queue takes the queue lock (the
 * reader calls it holding the read lock, so the queue keeps the order of
 * the stream); flush_queue and put_msg_in_table run with the table lock
 * held. */
void put_msg_in_queue(ldap_msg_table *table, LDAPMessage *msg) noexcept;
/* Appends a chain of messages (linked by lm_next, first to last) under one
 * queue lock. */
void put_msgs_in_queue(ldap_msg_table *table, LDAPMessage *first, LDAPMessage *last) noexcept;
/* The protocol tag of a request record's operation, -1 when it cannot be
 * read. Only before the request is written: the writer moves its element. */
int ldap_request_op(const LDAPMessage *request) noexcept;
void flush_queue(ldap_msg_table *table) noexcept;
/* Sorts a chain of messages into their rows (refused ones are released)
 * and wakes their waiters; table lock held. */
void put_msgs_in_table(ldap_msg_table *table, LDAPMessage *first) noexcept;
/* Wakes a linked waiter (table lock held, or a wake promised). */
inline void ldap_waiter_wake(ldap_waiter *w) noexcept { sem_post(&w->sem); }
/* Promises a wake to a linked waiter (table lock held); given by
 * ldap_msg_table_unlock_and_wake, or at once when the list is full. */
void ldap_msg_table_defer_wake(ldap_msg_table *table, ldap_waiter *w) noexcept;
/* Releases the table lock, then gives the promised wakes. */
void ldap_msg_table_unlock_and_wake(ldap_msg_table *table) noexcept;
int put_msg_in_table(ldap_msg_table *table, LDAPMessage *msg) noexcept;

/* ---- abandon (ldap_abandon) ---------------------------------------------- */
int ldap_abandon_ext_direct(LDAP *ld, int msgid, LDAPControl **serverctrls) noexcept;
/* Marks msgid's row abandoned, discards what was not handed out, sends an
 * AbandonRequest when the final response has not come, and abandons the
 * request's referral child in the child's table. 0 or a result code. */
int abandon_table_row(LDAP *ld, ldap_msg_table *table, int msgid, LDAPControl **serverctrls) noexcept;

/* ---- messages (ldap_message, ldap_getentry, ldap_getattr, ldap_values) --- */
/* Releases msg's element and record, and with all != 0 every message after
 * it through lm_next. */
void free_msg(LDAPMessage *msg, int all) noexcept;
int ldap_msgfree_direct(LDAPMessage *msg) noexcept;
LDAPMessage *ldap_first_message_direct(LDAPMessage *chain) noexcept;
LDAPMessage *ldap_next_message_direct(LDAPMessage *msg) noexcept;
/* The result of a response chain recorded in the thread's error record
 * (free != 0 releases the chain). */
int result_to_error(LDAP *ld, LDAPMessage *res, int freeit) noexcept;
/* r becomes a view of a search entry's element bounded to the contents of
 * its attribute list; false unless the entry, the DN and the list (a
 * SEQUENCE) are well formed. */
bool entry_attribute_list(const LDAPMessage *entry, BerElement *r) noexcept;
/* Moves a list view past its next attribute (a SEQUENCE of the type and a
 * SET of values). The type goes into buf (LDAP_ATTR_TYPE_BUF octets) when
 * buf is not null, and values, when not null, becomes a view positioned at
 * the value set. 1 read, 0 at the end of the list, -1 malformed. */
int entry_next_attribute(BerElement *list, char *buf, BerElement *values) noexcept;
/* The same for names that pass through untranslated, without copying the
 * name: *name points at it in the element, *name_len counts its octets up
 * to the first NUL; the checks are those of the copying form. */
int entry_next_attribute_in_place(BerElement *list, const char **name, size_t *name_len, BerElement *values) noexcept;
/* Releases the attribute index of a message (lm_index), if any, and
 * forgets its attribute hint. */
void entry_index_free(LDAPMessage *msg) noexcept;
/* For an attribute walk (ldap_first_attribute, ldap_next_attribute) that
 * has just returned the attribute beginning at `at` and named `name`:
 * when no attribute the walk returned before can carry the same name, the
 * entry's attribute hint is set to it, so that the usual lookup of the
 * values of the attribute just returned starts there. */
void entry_walk_note(LDAPMessage *entry, BerElement *cursor, const char *at, const char *name) noexcept;

#endif
