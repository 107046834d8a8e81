// ldap_unbind.cpp - ending a session. Waits on ld_ops_cond with ld_lock
// until no call is inside the gate, then marks the handle and releases it.
// No UnbindRequest is sent; the sockets are simply closed.
#include <errno.h>

#include "common/lock.h"
#include "debug/ldapdbg.h"
#include "exchange/exchange.h"
#include "lifecycle/lifecycle.h"
#include "session/session.h"

// Waits out the calls inside the gate and sets ld_unbinding; from then on
// the gate refuses every call. 0 or LDAP_LOCK_ERROR.
int ldap_unbind_wait_and_mark(LDAP *ld) noexcept {
    if (ldap_mutex_lock(&ld->ld_lock) != 0) {
        set_ld_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr);
        return LDAP_LOCK_ERROR;
    }
    // From now on the gate lets no call in, and the calls that wait inside
    // it for a server are woken to leave: a wait without a time-out would
    // otherwise hold the unbind for ever.
    __atomic_store_n(&ld->ld_unbinding, 1u, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&ld->ld_active_ops, __ATOMIC_SEQ_CST) > 0) {
        ldap_mutex_unlock(&ld->ld_lock);
        if (ldap_mutex_lock(&ld->ld_conn_lock) == 0) {
            for (LDAPConn *lc = ld->ld_servers; lc; lc = lc->lc_next) ldap_msg_table_wake_all(lc->lc_table);
            ldap_mutex_unlock(&ld->ld_conn_lock);
        }
        if (ldap_mutex_lock(&ld->ld_lock) != 0) {
            set_ld_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr);
            return LDAP_LOCK_ERROR;
        }
    }
    // The last call out broadcasts under ld_lock, so the count read here,
    // with the lock held, cannot change to 0 unseen before the wait.
    while (__atomic_load_n(&ld->ld_active_ops, __ATOMIC_SEQ_CST) > 0) {
        int rc = pthread_cond_wait(&ld->ld_ops_cond, &ld->ld_lock);
        if (rc != 0) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_unbind: pthread_cond_wait failed. errno %d\n", rc);
            ldap_mutex_unlock(&ld->ld_lock);
            return LDAP_LOCK_ERROR;
        }
    }
    ldap_mutex_unlock(&ld->ld_lock);
    return LDAP_SUCCESS;
}

extern "C" int ldap_unbind(LDAP *ld) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_unbind: ld(%p)\n", static_cast<void *>(ld));
    if (!ld) return LDAP_PARAM_ERROR;
    int rc = ldap_unbind_wait_and_mark(ld);
    if (rc != LDAP_SUCCESS) return rc;
    ldap_ld_free(ld);
    return LDAP_SUCCESS;
}

extern "C" int ldap_unbind_s(LDAP *ld) noexcept { return ldap_unbind(ld); }

extern "C" int ldap_unbind_ext(LDAP *ld, LDAPControl **, LDAPControl **) noexcept { return ldap_unbind(ld); }
