// ldap_table.cpp - the message table of a connection: creation and release.
// Locks: creates and destroys the table lock, the queue lock and the free
// condition; releasing assumes no other thread uses the table any more.
#include <errno.h>

#include "common/alloc.h"
#include "common/lock.h"
#include "debug/ldapdbg.h"
#include "exchange/exchange.h"

ldap_msg_table *ldap_msg_table_init(unsigned int rows) noexcept {
    auto *t = static_cast<ldap_msg_table *>(ldap_int_calloc(1, sizeof(ldap_msg_table)));
    if (!t) return nullptr;
    t->rows = static_cast<ldap_msg_row *>(ldap_int_calloc(rows ? rows : 1, sizeof(ldap_msg_row)));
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
    return t;
}

void ldap_msg_table_free(ldap_msg_table *t) noexcept {
    if (!t) return;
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
    free(t->rows);
    free(t);
}
