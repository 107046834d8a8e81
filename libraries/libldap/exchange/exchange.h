/*
 * exchange.h - the message table of a connection, as the other subsystems
 * see it. Row i belongs to message id i; row 0 collects unsolicited
 * messages. The table lock guards rows, counters and the "last" members;
 * the queue lock guards the queue (taken inside the table lock or alone).
 */
#ifndef VELORN_EXCHANGE_EXCHANGE_H
#define VELORN_EXCHANGE_EXCHANGE_H

#include "core.h"

/* Row flags */
#define LDAP_ROW_IN_USE        0x01u
#define LDAP_ROW_FINAL         0x02u
#define LDAP_ROW_REFS_FIXED    0x04u
#define LDAP_ROW_CHASE_REFS    0x08u
#define LDAP_ROW_ABANDONED     0x10u
#define LDAP_ROW_FREE_ON_FINAL 0x20u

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
};

ldap_msg_table *ldap_msg_table_init(unsigned int rows) noexcept;
void ldap_msg_table_free(ldap_msg_table *table) noexcept;

#endif
