// ldap_lock.cpp - the call gate and the process-wide mutexes.
//
// Locks: ld_lock of the handle (gate counter, unbinding flag); the four
// process-wide mutexes, each alone, created once by pthread_once.
#include "session/session.h"

#include <errno.h>
#include <string.h>

#include <atomic>

#include "common/clock.h"
#include "common/lock.h"
#include "debug/ldapdbg.h"

namespace {

pthread_once_t g_mutex_once = PTHREAD_ONCE_INIT;
std::atomic<bool> g_mutex_once_done{false};
pthread_mutex_t g_global_mutex[4];
int g_global_mutex_ok = 0;   // how many were created

void ldap_init_all_mutex_once() {
    for (int i = 0; i < 4; ++i) {
        int rc = ldap_mutex_init(&g_global_mutex[i]);
        if (rc != 0) {
            LDAP_TRACE(LDAP_DBG_ERRORS,
                       "ldap_init_all_mutex_once: pthread_mutex_init failed at File %s, Line %d, errno %d\n",
                       __FILE_NAME__, __LINE__, rc);
            break;
        }
        g_global_mutex_ok = i + 1;
    }
    g_mutex_once_done.store(true, std::memory_order_release);
}

thread_local long long t_call_deadline = ldap_clock::kNoDeadline;

bool is_live_handle(const LDAP *ld) {
    return ld != nullptr && memcmp(ld->ld_magic, LDAP_MAGIC, LDAP_MAGIC_LEN) == 0;
}

} // namespace

int ldap_global_lock(LdapGlobalLock which) noexcept {
    if (!g_mutex_once_done.load(std::memory_order_acquire)) pthread_once(&g_mutex_once, ldap_init_all_mutex_once);
    int i = static_cast<int>(which);
    if (i >= g_global_mutex_ok) return EINVAL;
    return ldap_mutex_lock(&g_global_mutex[i]);
}

int ldap_global_unlock(LdapGlobalLock which) noexcept {
    int i = static_cast<int>(which);
    if (i >= g_global_mutex_ok) return EINVAL;
    return ldap_mutex_unlock(&g_global_mutex[i]);
}

int ldap_start_operation(LDAP *ld) noexcept {
    if (!is_live_handle(ld)) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "Invalid ld in ldap_start_operation\n");
        return LDAP_PARAM_ERROR;
    }
    if (ldap_mutex_lock(&ld->ld_lock) != 0) {
        set_ld_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr);
        return LDAP_LOCK_ERROR;
    }
    int rc = LDAP_SUCCESS;
    if (ld->ld_unbinding == 1) {
        LDAP_TRACE(LDAP_DBG_CALLS, "ldap_start_operation: unbind started\n");
        rc = LDAP_PARAM_ERROR;
    } else {
        ld->ld_active_ops++;
    }
    ldap_mutex_unlock(&ld->ld_lock);
    return rc;
}

void ldap_end_operation(LDAP *ld) noexcept {
    if (!is_live_handle(ld)) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "Invalid ld in ldap_end_operation\n");
        return;
    }
    if (ldap_mutex_lock(&ld->ld_lock) != 0) {
        set_ld_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr);
        return;
    }
    if (ld->ld_active_ops > 0) ld->ld_active_ops--;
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

