// lock.cpp - recursive mutexes with traced failures.
#include "common/lock.h"

#include "debug/ldapdbg.h"

#include <errno.h>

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
