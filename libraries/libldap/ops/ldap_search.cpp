/*
 * ldap_search.cpp - the search calls: ldap_search_ext and ldap_search (send
 * a SearchRequest, hand back its message id), ldap_search_ext_s,
 * ldap_search_s and ldap_search_st (send and wait for the whole result),
 * and the layers under them: ldap_search_ext_int (argument checks and
 * controls, no call gate) and ldap_search_ext_direct (encode and send on
 * one connection).
 *
 * Locks: none of the handle's: the dereference, size and time limits are
 * read without ld_lock (their setters store them atomically); the message table takes its own locks while it hands out the id, places
 * the request and waits. Nothing here holds a lock across socket I/O. The
 * request goes out through the send step that every operation shares
 * (ldap_send).
 */
#include <stdlib.h>
#include <sys/time.h>

#include "common/alloc.h"
#include "common/lock.h"
#include "controls/controls.h"
#include "core.h"
#include "debug/ldapdbg.h"
#include "exchange/exchange.h"
#include "ldap.h"
#include "ops/ops.h"
#include "session/session.h"

namespace {

constexpr int kSearchRequest = 0x63;

inline void *vp(const void *p) noexcept { return const_cast<void *>(p); }

inline bool scope_ok(int scope) noexcept {
    return scope == LDAP_SCOPE_BASE || scope == LDAP_SCOPE_ONELEVEL || scope == LDAP_SCOPE_SUBTREE;
}

/* The time limit the server is asked for: the caller's timeout rounded so
 * that a sub-second timeout never turns into "no limit"; without one the
 * session's option. */
int wire_time_limit(const struct timeval *timeout, int session_limit) noexcept {
    if (!timeout) return session_limit;
    if (timeout->tv_sec == 0 && timeout->tv_usec > 0) return 1;
    return static_cast<int>(timeout->tv_sec);
}

/* Reads the dereference policy and the session's time limit. */
int read_search_options(LDAP *ld, int *deref, int *timelimit) noexcept {
    *deref = ldap_opt_deref(ld);
    *timelimit = ldap_opt_timelimit(ld);
    return LDAP_SUCCESS;
}

struct SearchArgs {
    const char *base;
    int scope, deref, sizelimit, timelimit, attrsonly;
    const char *filter;
    char **attrs;
};

/* The SearchRequest; a bad filter is told apart from the encoder's own
 * failures. */
int encode_search(BerElement *ber, const void *ctx) noexcept {
    const auto *a = static_cast<const SearchArgs *>(ctx);
    if (fber_printf(ber, "t{seeiib", kSearchRequest, a->base ? a->base : "", a->scope, a->deref, a->sizelimit,
                    a->timelimit, a->attrsonly ? 1 : 0) < 0)
        return -1;
    LDAP_TRACE(LDAP_DBG_CALLS, "putting filter %s into ber\n", a->filter);
    if (put_filter(ber, a->filter, 0) != 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_search_ext_direct: bad filter\n");
        return -LDAP_FILTER_ERROR;
    }
    return fber_printf(ber, "{v}}", a->attrs);
}

/* The end of every synchronous search: wait for the whole result of msgid
 * and turn it into a code. A waiter that gives up marks the request's rows
 * so that the table drops them when their final responses come in;
 * nobody else will ever ask for them. */
int wait_search_result(LDAP *ld, int msgid, struct timeval *wait, LDAPMessage **res) noexcept {
    int rc = ldap_result_int(ld, msgid, LDAP_MSG_ALL, wait, res);
    if (rc == 0) {
        set_ld_error(ld, LDAP_TIMEOUT, nullptr, nullptr);
        ldap_msg_table_mark_chain(ld, msgid, LDAP_ROW_FREE_ON_FINAL);
        return LDAP_TIMEOUT;
    }
    if (rc == -1) {
        int err = get_ld_errno(ld);
        // The caller never learns this id, so a response that still comes
        // could only be collected by the table itself. A refused row is
        // left alone: another waiter (one on any message) holds it.
        if (err != LDAP_LOCAL_ERROR && err != LDAP_PARAM_ERROR)
            ldap_msg_table_mark_chain(ld, msgid, LDAP_ROW_FREE_ON_FINAL);
        if (err != LDAP_SUCCESS) return err;
    }
    return result_to_error(ld, *res, 0);
}

// The wait a synchronous search's time-out sets: a zero time-out means "no
// limit", as it does for the server.
struct timeval *wait_limit(struct timeval *timeout) noexcept {
    return timeout && (timeout->tv_sec != 0 || timeout->tv_usec != 0) ? timeout : nullptr;
}

} // namespace

int ldap_search_ext_direct(LDAP *ld, const char *base, int scope, const char *filter, char **attrs, int attrsonly,
                           LDAPControl **serverctrls, int sizelimit, struct timeval *timeout, int *msgidp,
                           LDAPConn *lc) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_search_ext_direct: ld(%p) base(%s) scope(%d) sizelimit(%d)\n", vp(ld),
               base ? base : "", scope, sizelimit);
    if (!lc) lc = get_default_connection(ld);
    if (!lc) LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_search_ext_direct: NULL server connection\n");
    SearchArgs a{base, scope, 0, sizelimit, 0, attrsonly, filter, attrs};
    int timelimit = 0;
    int rc = read_search_options(ld, &a.deref, &timelimit);
    if (rc != LDAP_SUCCESS) return rc;
    a.timelimit = wire_time_limit(timeout, timelimit);
    return ldap_send_request_direct(ld, lc, kSearchRequest, encode_search, &a, serverctrls, timeout, msgidp);
}

int ldap_search_ext_int(LDAP *ld, const char *base, int scope, const char *filter, char **attrs, int attrsonly,
                        LDAPControl **serverctrls, LDAPControl **clientctrls, struct timeval *timeout,
                        int sizelimit, int *msgidp) noexcept {
    if (msgidp) *msgidp = -1;
    if (!ld || !msgidp || !scope_ok(scope) || !filter) return LDAP_PARAM_ERROR;
    int copied = 0;
    int rc = resolve_request_controls(ld, &serverctrls, &clientctrls, &copied);
    if (rc != LDAP_SUCCESS) return rc;
    rc = ldap_search_ext_direct(ld, base, scope, filter, attrs, attrsonly, serverctrls, sizelimit, timeout, msgidp,
                                nullptr);
    if (copied) ldap_controls_free(serverctrls);
    return rc;
}

extern "C" int ldap_search_ext(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                               int attrsonly, LDAPControl **serverctrls, LDAPControl **clientctrls,
                               struct timeval *timeout, int sizelimit, int *msgidp) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_search_ext: ld(%p) base(%s) scope(%d) attrsonly(%d)\n", vp(ld),
               base ? base : "", scope, attrsonly);
    if (msgidp) *msgidp = -1;
    if (!ld || !msgidp || !scope_ok(scope) || !filter) return LDAP_PARAM_ERROR;
    LdapCallGate gate(ld);
    if (gate.rc() != 0) return LDAP_PARAM_ERROR;
    int rc = ldap_search_ext_int(ld, base, scope, filter, attrs, attrsonly, serverctrls, clientctrls, timeout,
                                 sizelimit, msgidp);
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_search_ext: returning rc=%d msgid=%d\n", rc, *msgidp);
    return rc;
}

extern "C" int ldap_search_ext_s(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                                 int attrsonly, LDAPControl **serverctrls, LDAPControl **clientctrls,
                                 struct timeval *timeout, int sizelimit, LDAPMessage **res) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_search_ext_s: ld(%p) base(%s) scope(%d) attrsonly(%d)\n", vp(ld),
               base ? base : "", scope, attrsonly);
    if (res) *res = nullptr;
    if (!ld || !res) return LDAP_PARAM_ERROR;
    LdapCallGate gate(ld);
    if (gate.rc() != 0) return LDAP_PARAM_ERROR;
    struct timeval *wait = wait_limit(timeout);
    LdapCallDeadline deadline(ld, wait);
    int msgid = -1;
    int rc = ldap_search_ext_int(ld, base, scope, filter, attrs, attrsonly, serverctrls, clientctrls, timeout,
                                 sizelimit, &msgid);
    if (rc != LDAP_SUCCESS) return rc;
    rc = wait_search_result(ld, msgid, wait, res);
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_search_ext_s: returning rc=%d\n", rc);
    return rc;
}

extern "C" int ldap_search(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                           int attrsonly) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_search: ld(%p) base(%s) scope(%d) attrsonly(%d)\n", vp(ld), base ? base : "",
               scope, attrsonly);
    if (!ld || !scope_ok(scope) || !filter) return -1;
    // Entered here already (the gate counts) because the options are read
    // before ldap_search_ext would enter it.
    LdapCallGate gate(ld);
    if (gate.rc() != 0) return -1;
    int sizelimit = ldap_opt_sizelimit(ld), timelimit = ldap_opt_timelimit(ld);
    auto *tv = static_cast<struct timeval *>(ldap_int_malloc(sizeof(struct timeval)));
    if (!tv) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldapsearch: Insufficient memory to alloc timeval structure\n");
        set_ld_error(ld, LDAP_NO_MEMORY, nullptr, nullptr);
        return -1;
    }
    tv->tv_sec = timelimit;
    tv->tv_usec = 0;
    int msgid = -1;
    int rc = ldap_search_ext(ld, base, scope, filter, attrs, attrsonly, nullptr, nullptr, tv, sizelimit, &msgid);
    free(tv);
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_search: returning msgid=%d rc=%d\n", rc == LDAP_SUCCESS ? msgid : -1, rc);
    return rc == LDAP_SUCCESS ? msgid : -1;
}

extern "C" int ldap_search_s(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                             int attrsonly, LDAPMessage **res) noexcept {
    return ldap_search_ext_s(ld, base, scope, filter, attrs, attrsonly, nullptr, nullptr, nullptr, 0, res);
}

extern "C" int ldap_search_st(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                              int attrsonly, struct timeval *timeout, LDAPMessage **res) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_search_st: ld(%p) base(%s) scope(%d) attrsonly(%d)\n", vp(ld),
               base ? base : "", scope, attrsonly);
    if (res) *res = nullptr;
    if (!ld || !res) return LDAP_PARAM_ERROR;
    LdapCallGate gate(ld);
    if (gate.rc() != 0) return LDAP_PARAM_ERROR;
    // The connect of a first request counts against the time-out too.
    LdapCallDeadline deadline(ld, wait_limit(timeout));
    int msgid = ldap_search(ld, base, scope, filter, attrs, attrsonly);
    if (msgid < 0) {
        // Refused arguments are not recorded in the session.
        if (!scope_ok(scope) || !filter) return LDAP_PARAM_ERROR;
        int err = get_ld_errno(ld);
        return err != LDAP_SUCCESS ? err : LDAP_OTHER;
    }
    int rc = wait_search_result(ld, msgid, timeout, res);
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_search_st: returning rc=%d\n", rc);
    return rc;
}
