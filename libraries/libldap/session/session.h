/*
 * session.h - what the ground of a session offers the other subsystems:
 * the call gate and the deadlines of synchronous calls, request elements
 * and the controls a request sends, the calling thread's connection,
 * options read without the gate, and the per-thread error records. It
 * calls nothing above the controls and the codec; opening and releasing a
 * handle are lifecycle/lifecycle.h.
 */
#ifndef VELORN_SESSION_SESSION_H
#define VELORN_SESSION_SESSION_H

#include "core.h"

/* ---- call gate (ldap_lock) ----------------------------------------------
 * Every exported call on a session enters first and leaves on every path.
 * ldap_start_operation returns 0, LDAP_PARAM_ERROR (bad handle, unbinding)
 * or LDAP_LOCK_ERROR. */
int ldap_start_operation(LDAP *ld) noexcept;
void ldap_end_operation(LDAP *ld) noexcept;

/* RAII form of the gate. */
class LdapCallGate {
public:
    explicit LdapCallGate(LDAP *ld) noexcept : ld_(ld), rc_(ldap_start_operation(ld)) {}
    /* For calls where a NULL handle has a meaning of its own (the global
     * default record): NULL passes without entering. */
    LdapCallGate(LDAP *ld, bool null_passes) noexcept
        : ld_(ld), rc_(ld || !null_passes ? ldap_start_operation(ld) : -1) {}
    ~LdapCallGate() { if (rc_ == 0) ldap_end_operation(ld_); }
    LdapCallGate(const LdapCallGate &) = delete;
    LdapCallGate &operator=(const LdapCallGate &) = delete;
    int rc() const noexcept { return rc_; }
    bool ok() const noexcept { return rc_ == 0 || (rc_ == -1 && !ld_); }
private:
    LDAP *ld_;
    int rc_;
};

/* ---- deadlines of synchronous calls (ldap_lock) ------------------------
 * A synchronous call (the _s and _st forms) sets, for its thread and its
 * duration, the deadline that its time-out or else the session's operation
 * time-out gives; the connect, the writes and the waits inside it all end
 * by then. A nested call never extends an outer one's deadline. */
class LdapCallDeadline {
public:
    LdapCallDeadline(LDAP *ld, const struct timeval *timeout) noexcept;
    ~LdapCallDeadline();
    LdapCallDeadline(const LdapCallDeadline &) = delete;
    LdapCallDeadline &operator=(const LdapCallDeadline &) = delete;
private:
    long long prev_;
};
/* The calling thread's synchronous-call deadline, or kNoDeadline. */
long long ldap_call_deadline() noexcept;
/* The deadline of a wait that has no time-out of its own: the synchronous
 * call's, else now + the session's operation time-out, else none. */
long long ldap_default_deadline(LDAP *ld) noexcept;

/* ---- request elements (ldap_newber) ------------------------------------ */
/* Allocates a request (receive == 0) or receiving element with the
 * session's UTF-8 pass-through and version attached; NULL and
 * LDAP_NO_MEMORY recorded on failure. Lives with the BER codec. */
BerElement *ldap_new_request_ber(LDAP *ld, int receive) noexcept;

/* ---- request controls (ldap_request_controls) ------------------------- */
/* The controls an operation sends: refuses any critical client control
 * with LDAP_UNAVAILABLE_CRITICAL_EXTENSION (recorded); keeps a non-NULL
 * *serverctrlsp as it is; otherwise replaces it with a copy of the
 * session's server controls and sets *copiedp, and the operation frees
 * that copy with ldap_controls_free after encoding. clientctrlsp may be
 * NULL. Takes ld_lock for the session's controls. */
int resolve_request_controls(LDAP *ld, LDAPControl ***serverctrlsp, LDAPControl ***clientctrlsp,
                             int *copiedp) noexcept;

/* ---- the calling thread's connection (ldap_thread_conn) ---------------- */
/* The connection of the calling thread: its referral override, or the
 * default connection. NULL when the thread lock cannot be taken. */
LDAPConn *get_default_connection(LDAP *ld) noexcept;
/* Installs (conn != NULL) or removes the calling thread's connection
 * override. 0, LDAP_NO_MEMORY or LDAP_LOCK_ERROR. */
int set_thread_connection(LDAP *ld, LDAPConn *conn) noexcept;

/* ---- options (ldap_options) -------------------------------------------- */
int ldap_set_option_direct(LDAP *ld, int option, const void *value) noexcept;
int ldap_get_option_direct(LDAP *ld, int option, void *outvalue) noexcept;
LDAP *ld_set_global_default() noexcept;
/* LDAP_OPT_OPERATION_TIMEOUT in microseconds, -1 when none is set; read
 * without ld_lock. */
long long ldap_operation_timeout_us(LDAP *ld) noexcept;
/* The search and referral settings an operation reads for every request,
 * without ld_lock: their setters store them atomically, and a request made
 * while another thread changes one takes either value. */
inline int ldap_opt_sizelimit(const LDAP *ld) noexcept { return __atomic_load_n(&ld->ld_sizelimit, __ATOMIC_RELAXED); }
inline int ldap_opt_timelimit(const LDAP *ld) noexcept { return __atomic_load_n(&ld->ld_timelimit, __ATOMIC_RELAXED); }
inline int ldap_opt_deref(const LDAP *ld) noexcept { return __atomic_load_n(&ld->ld_deref, __ATOMIC_RELAXED); }
inline int ldap_opt_refhoplimit(const LDAP *ld) noexcept {
    return __atomic_load_n(&ld->ld_refhoplimit, __ATOMIC_RELAXED);
}
inline int ldap_opt_referrals(const LDAP *ld) noexcept {
    return (__atomic_load_n(&ld->ld_options, __ATOMIC_RELAXED) & LDAP_BITOPT_REFERRALS) ? 1 : 0;
}
/* Whether the session holds server controls; looked at without ld_lock
 * (the list itself is only read under it). */
inline bool ldap_has_session_sctrls(const LDAP *ld) noexcept {
    return __atomic_load_n(&ld->ld_sctrls, __ATOMIC_ACQUIRE) != nullptr;
}

/* ---- SSL facts for the options (ldap_options) ----------------------------
 * The transport installs these once the security kit is loaded; without
 * them the certificate and environment options have nothing to say. Both
 * return a new copy (ldap_memfree) or NULL. */
struct ldap_ssl_option_hooks {
    char *(*cert_item)(LDAPConn *lc, int item);   /* lc has a secure socket */
    char *(*env_text)(LDAP *ld, int attr);        /* ld has an environment */
};
void ldap_set_ssl_option_hooks(const ldap_ssl_option_hooks *hooks) noexcept;

/* ---- error state (ldap_error) ------------------------------------------ */
int set_ld_error(LDAP *ld, int code, const char *matched, const char *errmsg) noexcept;
int get_ld_errno(LDAP *ld) noexcept;
int get_ld_error_texts(LDAP *ld, char **matched, char **errmsg) noexcept;
int get_ld_exterror(LDAP *ld) noexcept;
int set_ld_exterror(LDAP *ld, int value) noexcept;
void ldap_free_error_records(LDAP *ld) noexcept;

#endif
