// ldap_delete.cpp - the DelRequest in its four forms.
//
// Locks: none of its own; see ldap_modify.cpp for what the shared send and
// wait steps take.
#include "controls/controls.h"
#include "debug/ldapdbg.h"
#include "exchange/exchange.h"
#include "ops/ops.h"
#include "session/session.h"

namespace {

// Builds LDAP delete requests, sends them and, in the _s forms, waits for the result. The _ext
// entry points open the gate and call ldap_delete_ext_int, which checks arguments and resolves
// controls before ldap_delete_ext_direct chooses a connection and sends. The two short forms only
// wrap the _ext ones with no controls, so they rely on those for the gate and the checks.
constexpr int kDelRequest = 0x4A;

inline const void *vp(const void *p) noexcept { return p; }

// The request is primitive: the DN itself is its contents.
int encode_delete(BerElement *ber, const void *ctx) noexcept {
    // The t item replaces the string's own tag, so no sequence or inner OCTET STRING header
    // surrounds the DN.
    return fber_printf(ber, "ts", kDelRequest, static_cast<const char *>(ctx));
}

} // namespace

// The DN itself serves as the encoder's context, so no argument struct is needed. Unlike the
// compare counterpart, this does not preset the id; ldap_delete_ext_int does that.
int ldap_delete_ext_direct(LDAP *ld, const char *dn, LDAPControl **serverctrls, int *msgidp,
                           LDAPConn *lc) noexcept {
    if (!lc) lc = ld->ld_defconn;
    if (!lc) LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_delete_ext_direct: NULL server connection\n");
    int rc = ldap_send_request_direct(ld, lc, kDelRequest, encode_delete, dn, serverctrls, nullptr, msgidp);
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_delete_ext_direct: returning rc=%d\n", rc);
    return rc;
}

int ldap_delete_ext_int(LDAP *ld, const char *dn, LDAPControl **serverctrls, LDAPControl **clientctrls,
                        int *msgidp) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_delete_ext: ld(%p) dn(%s) serverctrls(%p) clientctrls(%p)\n", vp(ld),
               dn ? dn : "NULL", vp(serverctrls), vp(clientctrls));
    // The id pointer is written only after this check, so a call with a NULL dn leaves the
    // caller's id unchanged.
    if (!dn || !msgidp) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_delete_ext: bad parameters dn(%p) msgidp(%p)\n", vp(dn), vp(msgidp));
        set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return LDAP_PARAM_ERROR;
    }
    *msgidp = -1;
    int copied = 0;
    int rc = resolve_request_controls(ld, &serverctrls, &clientctrls, &copied);
    if (rc != LDAP_SUCCESS) return rc;
    rc = ldap_delete_ext_direct(ld, dn, serverctrls, msgidp, nullptr);
    // Only a list copied during resolving belongs to this call; otherwise serverctrls is not
    // released here.
    if (copied) ldap_controls_free(serverctrls);
    return rc;
}

extern "C" int ldap_delete_ext(LDAP *ld, const char *dn, LDAPControl **serverctrls, LDAPControl **clientctrls,
                               int *msgidp) noexcept {
    LdapCallGate gate(ld);
    if (!gate.ok()) return gate.rc();
    return ldap_delete_ext_int(ld, dn, serverctrls, clientctrls, msgidp);
}

extern "C" int ldap_delete_ext_s(LDAP *ld, const char *dn, LDAPControl **serverctrls,
                                 LDAPControl **clientctrls) noexcept {
    LdapCallGate gate(ld);
    if (!gate.ok()) return gate.rc();
    // One deadline object spans both the send and the wait.
    LdapCallDeadline deadline(ld, nullptr);
    int id = -1;
    int rc = ldap_delete_ext_int(ld, dn, serverctrls, clientctrls, &id);
    if (rc != LDAP_SUCCESS) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_delete_ext_s: ldap_delete_ext failed with rc=%d\n", rc);
        return rc;
    }
    rc = ldap_wait_result_code(ld, id, "ldap_delete_ext_s");
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_delete_ext_s: returning rc=%d\n", rc);
    return rc;
}

// Any failure collapses to -1, so the specific return code of ldap_delete_ext is not passed on.
extern "C" int ldap_delete(LDAP *ld, const char *dn) noexcept {
    int id = -1;
    return ldap_delete_ext(ld, dn, nullptr, nullptr, &id) == LDAP_SUCCESS ? id : -1;
}

extern "C" int ldap_delete_s(LDAP *ld, const char *dn) noexcept {
    return ldap_delete_ext_s(ld, dn, nullptr, nullptr);
}
