// ldap_thread_conn.cpp - the calling thread's connection: the override a
// thread installs while it rebinds for a referral, or else the default
// connection.
//
// Locks: ld_thread_lock around ld_thread_conns, alone.
#include <pthread.h>
#include <stdlib.h>

#include "common/alloc.h"
#include "common/lock.h"
#include "debug/ldapdbg.h"
#include "session/session.h"

LDAPConn *get_default_connection(LDAP *ld) noexcept {
    if (!ld) return nullptr;
    // The pairs exist only while a referral rebind runs; the common case
    // needs no lock. An unlocked peek at the head is benign: a thread's own
    // pair is installed by that same thread.
    if (__atomic_load_n(&ld->ld_thread_conns, __ATOMIC_ACQUIRE) == nullptr) return ld->ld_defconn;
    if (ldap_mutex_lock(&ld->ld_thread_lock) != 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "get_default_connection: FATAL ERRRO  - Unable to get lock at File %s, Line %d\n",
                   __FILE_NAME__, __LINE__);
        return nullptr;
    }
    LDAPConn *found = ld->ld_defconn;
    pthread_t self = pthread_self();
    for (ldap_thread_conn *p = ld->ld_thread_conns; p; p = p->tc_next)
        if (pthread_equal(p->tc_thread, self)) {
            found = p->tc_conn;
            break;
        }
    ldap_mutex_unlock(&ld->ld_thread_lock);
    return found;
}

int set_thread_connection(LDAP *ld, LDAPConn *conn) noexcept {
    if (ldap_mutex_lock(&ld->ld_thread_lock) != 0) {
        set_ld_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr);
        return LDAP_LOCK_ERROR;
    }
    pthread_t self = pthread_self();
    ldap_thread_conn *mine = nullptr;
    for (ldap_thread_conn *p = ld->ld_thread_conns; p; p = p->tc_next)
        if (pthread_equal(p->tc_thread, self)) {
            mine = p;
            break;
        }
    int rc = LDAP_SUCCESS;
    if (conn) {
        if (mine) {
            mine->tc_conn = conn;
        } else if ((mine = static_cast<ldap_thread_conn *>(ldap_int_calloc(1, sizeof *mine))) != nullptr) {
            mine->tc_thread = self;
            mine->tc_conn = conn;
            mine->tc_next = ld->ld_thread_conns;
            if (mine->tc_next) mine->tc_next->tc_prev = mine;
            __atomic_store_n(&ld->ld_thread_conns, mine, __ATOMIC_RELEASE);
        } else {
            rc = LDAP_NO_MEMORY;
        }
    } else if (mine) {
        if (mine->tc_prev) mine->tc_prev->tc_next = mine->tc_next;
        else __atomic_store_n(&ld->ld_thread_conns, mine->tc_next, __ATOMIC_RELEASE);
        if (mine->tc_next) mine->tc_next->tc_prev = mine->tc_prev;
        free(mine);
    }
    ldap_mutex_unlock(&ld->ld_thread_lock);
    return rc;
}
