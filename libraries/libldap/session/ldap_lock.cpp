// ldap_lock.cpp - the call gate and the deadlines of synchronous calls.
//
// Locks: ld_lock of the handle (gate counter, unbinding flag).
#include "session/session.h"

#include <string.h>

#include "common/clock.h"
#include "common/lock.h"
#include "debug/ldapdbg.h"

namespace {

thread_local long long t_call_deadline = ldap_clock::kNoDeadline;

bool is_live_handle(const LDAP *ld) {
    return ld != nullptr && memcmp(ld->ld_magic, LDAP_MAGIC, LDAP_MAGIC_LEN) == 0;
}

} // namespace

// The gate counts without ld_lock: every call passes it (several times
// for the synchronous forms), and all threads of a shared handle would
// meet on that one mutex. The counter and the unbinding flag are
// sequentially consistent, so an unbind that sets the flag and then reads
// the counter, and a call that raises the counter and then reads the flag,
// cannot both miss each other; the last call out takes ld_lock only to
// wake an unbind that waits.
int ldap_start_operation(LDAP *ld) noexcept {
    if (!is_live_handle(ld)) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "Invalid ld in ldap_start_operation\n");
        return LDAP_PARAM_ERROR;
    }
    if (__atomic_load_n(&ld->ld_unbinding, __ATOMIC_SEQ_CST) == 0) {
        __atomic_add_fetch(&ld->ld_active_ops, 1u, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&ld->ld_unbinding, __ATOMIC_SEQ_CST) == 0) return LDAP_SUCCESS;
        ldap_end_operation(ld);
    }
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_start_operation: unbind started\n");
    return LDAP_PARAM_ERROR;
}

void ldap_end_operation(LDAP *ld) noexcept {
    if (!is_live_handle(ld)) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "Invalid ld in ldap_end_operation\n");
        return;
    }
    // Never below zero: an unmatched end must not make the count huge.
    unsigned int n = __atomic_load_n(&ld->ld_active_ops, __ATOMIC_SEQ_CST);
    while (n > 0 && !__atomic_compare_exchange_n(&ld->ld_active_ops, &n, n - 1, false, __ATOMIC_SEQ_CST,
                                                 __ATOMIC_SEQ_CST)) {
    }
    if (n > 1 || __atomic_load_n(&ld->ld_unbinding, __ATOMIC_SEQ_CST) == 0) return;
    if (ldap_mutex_lock(&ld->ld_lock) != 0) {
        set_ld_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr);
        return;
    }
    pthread_cond_broadcast(&ld->ld_ops_cond);
    ldap_mutex_unlock(&ld->ld_lock);
}

LdapCallDeadline::LdapCallDeadline(LDAP *ld, const struct timeval *timeout) noexcept : prev_(t_call_deadline) {
    long long mine = ldap_clock::kNoDeadline;
    if (timeout) {
        mine = ldap_clock::deadline_after(timeout);
    } else {
        long long op = ldap_operation_timeout_us(ld);
        if (op >= 0) mine = ldap_clock::now_us() + op;
    }
    t_call_deadline = ldap_clock::earlier(prev_, mine);
}

LdapCallDeadline::~LdapCallDeadline() { t_call_deadline = prev_; }

long long ldap_call_deadline() noexcept { return t_call_deadline; }

long long ldap_default_deadline(LDAP *ld) noexcept {
    if (t_call_deadline != ldap_clock::kNoDeadline) return t_call_deadline;
    long long op = ldap_operation_timeout_us(ld);
    return op >= 0 ? ldap_clock::now_us() + op : ldap_clock::kNoDeadline;
}

