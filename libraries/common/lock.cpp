// lock.cpp - recursive mutexes with traced failures, and the process-wide
// mutexes.
//
// Locks: the four process-wide mutexes, each alone, created once by
// pthread_once.
#include "common/lock.h"

#include "debug/ldapdbg.h"

#include <errno.h>

#include <atomic>

// Creates recursive mutexes, hands the pthread result of each operation back, and traces lock and
// unlock failures with the caller's file and line. The process-wide mutexes are built together by
// pthread_once on the first ldap_global_lock, and an atomic flag then lets later calls skip that
// step. ldap_global_unlock does no set-up itself, so it relies on an earlier lock having done it.
int ldap_mutex_init_at(pthread_mutex_t *m, const char *file, int line) noexcept {
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0) return rc;
    rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0) rc = pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc == 0) LDAP_TRACE(LDAP_DBG_MUTEX, "MUTEX %p %s %d\n", static_cast<void *>(m), file, line);
    return rc;
}

int ldap_mutex_lock_at(pthread_mutex_t *m, const char *file, int line) noexcept {
    int rc = pthread_mutex_lock(m);
    if (rc != 0)
        LDAP_TRACE(LDAP_DBG_ERRORS, "Error in pthread_mutex_lock at File %s, Line %d, errno %d\n",
                   file, line, rc);
    return rc;
}

int ldap_mutex_unlock_at(pthread_mutex_t *m, const char *file, int line) noexcept {
    int rc = pthread_mutex_unlock(m);
    if (rc != 0)
        LDAP_TRACE(LDAP_DBG_ERRORS, "Error in pthread_mutex_unlock at File %s, Line %d, errno %d\n",
                   file, line, rc);
    return rc;
}

int ldap_mutex_destroy(pthread_mutex_t *m) noexcept { return pthread_mutex_destroy(m); }

namespace {

pthread_once_t g_mutex_once = PTHREAD_ONCE_INIT;
std::atomic<bool> g_mutex_once_done{false};
pthread_mutex_t g_global_mutex[4];
// Creation stops at the first failure, so indices below this count are usable: if the third mutex
// fails it stays 2, and indices 2 and 3 give EINVAL.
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
    // Pairs with the acquire load in ldap_global_lock: a thread that reads true also sees the
    // mutexes and their count. It is set after a failed creation too, which is therefore not
    // retried.
    g_mutex_once_done.store(true, std::memory_order_release);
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
