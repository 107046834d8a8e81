/*
 * lock.h - mutexes and condition variables of the library.
 *
 * Every library mutex may be locked again by the thread that holds it
 * (recursive). Lock and unlock failures are traced with file and line.
 */
#ifndef VELORN_COMMON_LOCK_H
#define VELORN_COMMON_LOCK_H

#include <pthread.h>

/* Creates a recursive mutex; traces "MUTEX %p %s %d" in the mutex area on
 * success. Returns 0 or the pthread error. */
int ldap_mutex_init_at(pthread_mutex_t *m, const char *file, int line) noexcept;
int ldap_mutex_lock_at(pthread_mutex_t *m, const char *file, int line) noexcept;
int ldap_mutex_unlock_at(pthread_mutex_t *m, const char *file, int line) noexcept;
int ldap_mutex_destroy(pthread_mutex_t *m) noexcept;

#define ldap_mutex_init(m)   ldap_mutex_init_at((m), __FILE_NAME__, __LINE__)
#define ldap_mutex_lock(m)   ldap_mutex_lock_at((m), __FILE_NAME__, __LINE__)
#define ldap_mutex_unlock(m) ldap_mutex_unlock_at((m), __FILE_NAME__, __LINE__)

/* Scoped lock: check ok() before relying on it. */
class LdapLockGuard {
public:
    LdapLockGuard(pthread_mutex_t *m, const char *file, int line) noexcept
        : m_(m), file_(file), line_(line), ok_(ldap_mutex_lock_at(m, file, line) == 0) {}
    ~LdapLockGuard() { if (ok_) ldap_mutex_unlock_at(m_, file_, line_); }
    LdapLockGuard(const LdapLockGuard &) = delete;
    LdapLockGuard &operator=(const LdapLockGuard &) = delete;
    bool ok() const noexcept { return ok_; }
    void unlock() noexcept { if (ok_) { ldap_mutex_unlock_at(m_, file_, line_); ok_ = false; } }
private:
    pthread_mutex_t *m_;
    const char *file_;
    int line_;
    bool ok_;
};
#define LDAP_LOCK_GUARD(name, m) LdapLockGuard name((m), __FILE_NAME__, __LINE__)

/* Process-wide mutexes, created together on first use. */
enum class LdapGlobalLock { PluginConfig = 0, GlobalDefault = 1, SslEnv = 2, Translation = 3 };
int ldap_global_lock(LdapGlobalLock which) noexcept;    /* 0 or the pthread error */
int ldap_global_unlock(LdapGlobalLock which) noexcept;

#endif
