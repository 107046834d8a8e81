// ldap_request_controls.cpp - the controls a request sends: the caller's,
// or else a copy of the session's server controls.
//
// Locks: ld_lock, while the session's server controls are copied.
#include "common/lock.h"
#include "controls/controls.h"
#include "debug/ldapdbg.h"
#include "session/session.h"

int resolve_request_controls(LDAP *ld, LDAPControl ***serverctrlsp, LDAPControl ***clientctrlsp,
                             int *copiedp) noexcept {
    if (copiedp) *copiedp = 0;
    if (clientctrlsp && any_are_critical(*clientctrlsp)) {
        // No client-side control is implemented, so a critical one can
        // never be honoured.
        LDAP_TRACE(LDAP_DBG_ERRORS, "Critical client controls not supported\n");
        set_ld_error(ld, LDAP_UNAVAILABLE_CRITICAL_EXTENSION, nullptr, nullptr);
        return LDAP_UNAVAILABLE_CRITICAL_EXTENSION;
    }
    if (!serverctrlsp || *serverctrlsp || !ldap_has_session_sctrls(ld)) return LDAP_SUCCESS;
    LDAPControl **copy = nullptr;
    int rc;
    {
        LDAP_LOCK_GUARD(g, &ld->ld_lock);
        if (!g.ok()) {
            set_ld_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr);
            return LDAP_LOCK_ERROR;
        }
        rc = ldap_get_option_direct(ld, LDAP_OPT_SERVER_CONTROLS, &copy);
    }
    if (rc != LDAP_SUCCESS) return rc;
    *serverctrlsp = copy;
    if (copiedp && copy) *copiedp = 1;
    return LDAP_SUCCESS;
}
