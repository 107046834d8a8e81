/*
 * exchange.h - the message table of a connection, as the other subsystems
 * see it. Row i belongs to message id i; row 0 collects unsolicited
 * messages. The table lock guards rows, counters and the "last" members;
 * the queue lock guards the queue (taken inside the table lock or alone).
 */
#ifndef VELORN_EXCHANGE_EXCHANGE_H
#define VELORN_EXCHANGE_EXCHANGE_H

#include "core.h"

#include <time.h>
#include <sys/time.h>

/* Monotonic time in microseconds, and a caller's time-out in microseconds
 * (negative fields count as zero): the clocks of waits and time-outs. */
inline long long ldap_now_us() noexcept {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000LL + ts.tv_nsec / 1000;
}
inline long long ldap_timeval_us(const struct timeval *tv) noexcept {
    long long s = tv->tv_sec < 0 ? 0 : tv->tv_sec;
    long long u = tv->tv_usec < 0 ? 0 : tv->tv_usec;
    return s * 1000000LL + u;
}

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
};

struct ldap_msg_table {
    ldap_msg_row *rows;
    LDAPConn *connection;
    pthread_mutex_t table_lock;
    pthread_cond_t free_cond;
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
int ldap_msg_table_get_message(LDAP *ld, ldap_msg_table *table, int msgid, struct timeval *timeout,
                               LDAPMessage **out) noexcept;
void ldap_table_destroy_row(ldap_msg_row *row) noexcept;   /* locked */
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

/* ---- result retrieval (ldap_result, ldap_queue) -------------------------- */
int ldap_result_int(LDAP *ld, int msgid, int all, struct timeval *timeout, LDAPMessage **result) noexcept;
int ldap_get_msg(LDAP *ld, LDAPConn *conn, struct timeval *timeout) noexcept;
int is_last_msg(int msgtype) noexcept;
int ldap_return_one_msg(LDAP *ld, int msgid, struct timeval *timeout, LDAPMessage **result, ldap_msg_table *table,
                        int *work, int chase, int hops) noexcept;
int ldap_return_all_msgs(LDAP *ld, int msgid, struct timeval *timeout, LDAPMessage **result, ldap_msg_table *table,
                         int *work, int chase, int hops) noexcept;
/* Polls the connection briefly and reads at most one element into ber,
 * resuming from *state: 1 complete, 0 nothing complete, -2 time-out inside
 * an element, -1 failure. Read lock held. */
int wait_for_message(LDAPConn *conn, struct timeval *timeout, BerElement *ber, ber_int_t *state) noexcept;
/* Queue of a table (ldap_queue): put_msg_in_queue takes the queue lock (the
 * reader calls it holding the read lock, so the queue keeps the order of
 * the stream); flush_queue and put_msg_in_table run with the table lock
 * held. */
void put_msg_in_queue(ldap_msg_table *table, LDAPMessage *msg) noexcept;
void flush_queue(ldap_msg_table *table) noexcept;
int put_msg_in_table(ldap_msg_table *table, LDAPMessage *msg) noexcept;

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

#endif
