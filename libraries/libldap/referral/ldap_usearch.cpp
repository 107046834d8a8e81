// ldap_usearch.cpp - the search an LDAP URL describes: ldap_url_search
// (hands back the message id), ldap_url_search_st and ldap_url_search_s
// (wait for the whole result), and ldap_url_search_direct under them.
//
// The URL's base, scope, filter and attributes go into an ordinary
// SearchRequest with the session's dereference policy, size and time
// limits, and no controls at all. Only a URL that names the calling
// thread's own server (or none) is searched; a URL naming another server
// is refused with LDAP_NOT_SUPPORTED, since answering under the caller's
// id for a request running elsewhere is the referral machinery's work.
//
// Locks: ld_lock briefly, to read the size limit; find_connection takes
// ld_conn_lock; the message table takes its own while it hands out the id,
// sends and waits.
#include <stdlib.h>
#include <sys/time.h>

#include "common/lock.h"
#include "core.h"
#include "debug/ldapdbg.h"
#include "exchange/exchange.h"
#include "ldap.h"
#include "ops/ops.h"
#include "referral/referral.h"
#include "session/session.h"
#include "transport/transport.h"

namespace {

inline void *vp(const void *p) noexcept { return const_cast<void *>(p); }

int read_size_limit(LDAP *ld, int *sizelimit) noexcept {
    LDAP_LOCK_GUARD(g, &ld->ld_lock);
    if (!g.ok()) {
        set_ld_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr);
        return LDAP_LOCK_ERROR;
    }
    return ldap_get_option_direct(ld, LDAP_OPT_SIZELIMIT, sizelimit);
}

struct UrlDescOwner {
    LDAPURLDesc *lud = nullptr;
    ~UrlDescOwner() { ldap_free_urldesc(lud); }
};

} // namespace

int ldap_url_search_direct(LDAP *ld, const char *url, int attrsonly) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_url_search_direct: ld(%p), url(%s), attrsonly(%d)\n", vp(ld),
               url ? url : "NULL", attrsonly);
    UrlDescOwner parsed;
    int rc = ldap_url_parse(url, &parsed.lud);
    if (rc != LDAP_SUCCESS) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_url_search_direct: url parse failed rc=%d\n", rc);
        set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return -1;
    }
    LDAPURLDesc *lud = parsed.lud;

    LDAPConn *def = get_default_connection(ld);
    if (!def || !def->lc_table) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_url_search_direct: NULL default server or table\n");
        set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return -1;
    }
    LDAPConn *lc = def;
    if (lud->lud_host) {
        // Only a connection the session already has can be the thread's
        // own; a new one would be to another server anyway.
        int frc = LDAP_SUCCESS;
        lc = find_connection(ld, lud->lud_host, lud->lud_port, 0, &frc, 1);
        if (frc == LDAP_LOCK_ERROR) return -1;   // recorded by find_connection
    }
    if (lc != def) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_url_search_direct: URL pointing to non-default server\n");
        set_ld_error(ld, LDAP_NOT_SUPPORTED, nullptr, nullptr);
        return -1;
    }

    int sizelimit = 0;
    if (read_size_limit(ld, &sizelimit) != LDAP_SUCCESS) return -1;
    int msgid = -1;
    // Records its own failures (no memory, bad filter, encoding, sending)
    // and leaves nothing in the table behind.
    rc = ldap_search_ext_direct(ld, lud->lud_dn, lud->lud_scope, lud->lud_filter, lud->lud_attrs, attrsonly, nullptr,
                                sizelimit, nullptr, &msgid, def);
    if (rc != LDAP_SUCCESS) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_url_search_direct: search failed rc=%d\n", rc);
        return -1;
    }
    return msgid;
}

extern "C" int ldap_url_search(LDAP *ld, const char *url, int attrsonly) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_url_search: ld(%p), url(%s), attrsonly(%d)\n", vp(ld), url ? url : "NULL",
               attrsonly);
    LdapCallGate gate(ld);
    if (gate.rc() != 0) return -1;
    if (!url) {
        set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return -1;
    }
    int msgid = ldap_url_search_direct(ld, url, attrsonly);
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_url_search: returning msgid=%d\n", msgid);
    return msgid;
}

extern "C" int ldap_url_search_st(LDAP *ld, const char *url, int attrsonly, struct timeval *timeout,
                                  LDAPMessage **res) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_url_search_st: ld(%p), url(%s), attrsonly(%d)\n", vp(ld), url ? url : "NULL",
               attrsonly);
    if (res) *res = nullptr;
    LdapCallGate gate(ld);
    if (gate.rc() != 0) return LDAP_PARAM_ERROR;
    if (!url || !res) {
        set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return LDAP_PARAM_ERROR;
    }
    // The connect of a first request counts against the time-out too; a
    // zero time-out polls once and bounds nothing else.
    bool zero = timeout && timeout->tv_sec == 0 && timeout->tv_usec == 0;
    LdapCallDeadline deadline(ld, zero ? nullptr : timeout);
    int msgid = ldap_url_search_direct(ld, url, attrsonly);
    if (msgid < 0) {
        int err = get_ld_errno(ld);
        return err != LDAP_SUCCESS ? err : LDAP_OTHER;
    }
    int rc = ldap_result_int(ld, msgid, LDAP_MSG_ALL, timeout, res);
    if (rc == 0) {
        // The caller never learns the id: the table drops the rows when
        // their final responses come.
        ldap_sync_wait_timed_out(ld, msgid);
        return LDAP_TIMEOUT;
    }
    if (rc == -1) {
        int err = get_ld_errno(ld);
        // A refused row is left alone: another waiter (one on any message)
        // holds it.
        if (err != LDAP_LOCAL_ERROR && err != LDAP_PARAM_ERROR)
            ldap_msg_table_mark_chain(ld, msgid, LDAP_ROW_FREE_ON_FINAL);
        return err != LDAP_SUCCESS ? err : LDAP_OTHER;
    }
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_url_search_st: returning rc=0\n");
    return LDAP_SUCCESS;
}

extern "C" int ldap_url_search_s(LDAP *ld, const char *url, int attrsonly, LDAPMessage **res) noexcept {
    return ldap_url_search_st(ld, url, attrsonly, nullptr, res);
}
