// ldap_modrdn.cpp - the ModifyDNRequest: ldap_rename with an optional new
// superior and the older ldap_modrdn forms.
//
// Locks: none of its own; see ldap_modify.cpp for what the shared send
// steps take. The synchronous form holds the call gate across its wait.
#include "controls/controls.h"
#include "debug/ldapdbg.h"
#include "exchange/exchange.h"
#include "ops/ops.h"
#include "session/session.h"

namespace {

// The BER identifier octet of the request: 0x60 for application class and constructed, plus 12,
// the ModifyDNRequest's number in LDAP, gives 0x6C.
constexpr int kModDNRequest = 0x6C;
constexpr int kNewSuperiorTag = 0x80;

inline const void *vp(const void *p) noexcept { return p; }

// Borrows the caller's strings. It can live on the stack because ldap_send_request_direct runs the
// encoder before it returns.
struct RenameArgs {
    const char *dn;
    const char *newrdn;
    const char *newsuperior;
    int deleteoldrdn;
};

// Writes into the message sequence that the send step has already opened. Any -1 from here becomes
// LDAP_ENCODING_ERROR there, and the half-built element is dropped with its request. Only a null
// newsuperior leaves the element out; an empty string is still encoded.
int encode_rename(BerElement *ber, const void *ctx) noexcept {
    const auto *a = static_cast<const RenameArgs *>(ctx);
    if (fber_printf(ber, "t{ssb", kModDNRequest, a->dn, a->newrdn, a->deleteoldrdn) < 0) return -1;
    // The new superior goes out whatever version the session speaks: a
    // version-2 server refuses it rather than moving the entry elsewhere.
    if (a->newsuperior && fber_printf(ber, "ts", kNewSuperiorTag, a->newsuperior) < 0) return -1;
    return fber_printf(ber, "}");
}

} // namespace

int ldap_rename_direct(LDAP *ld, const char *dn, const char *newrdn, const char *newSuperior, int deleteoldrdn,
                       LDAPControl **serverctrls, int *msgidp, LDAPConn *lc) noexcept {
    if (!lc) lc = ld->ld_defconn;
    // A null connection is only traced here: the send step refuses it with LDAP_ENCODING_ERROR and
    // records that code.
    if (!lc) LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_rename_direct: NULL server connection\n");
    RenameArgs a{dn, newrdn, newSuperior, deleteoldrdn};
    int rc = ldap_send_request_direct(ld, lc, kModDNRequest, encode_rename, &a, serverctrls, nullptr, msgidp);
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_rename_direct: returning rc=%d\n", rc);
    return rc;
}

int ldap_rename_int(LDAP *ld, const char *dn, const char *newrdn, const char *newSuperior, int deleteoldrdn,
                    LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS,
               "ldap_rename: ld(%p) dn(%s) newrdn(%s) newSuperior(%s) deleteoldrdn(%d) serverctrls(%p) "
               "clientctrls(%p)\n",
               vp(ld), dn ? dn : "NULL", newrdn ? newrdn : "NULL", newSuperior ? newSuperior : "NULL",
               deleteoldrdn, vp(serverctrls), vp(clientctrls));
    // Tested apart from the other arguments because the id is reset to -1 before they are checked,
    // so a caller whose dn or newrdn is refused never reads a stale id.
    if (!msgidp) {
        set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return LDAP_PARAM_ERROR;
    }
    *msgidp = -1;
    if (!dn || !newrdn) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_rename: bad parameters dn(%p) newrdn(%p)\n", vp(dn), vp(newrdn));
        set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return LDAP_PARAM_ERROR;
    }
    // Resolution may replace serverctrls with an allocated list and then sets copied. That list is
    // freed here whatever the send returned, since the request is encoded by then; the caller's
    // own list is left alone.
    int copied = 0;
    int rc = resolve_request_controls(ld, &serverctrls, &clientctrls, &copied);
    if (rc != LDAP_SUCCESS) return rc;
    rc = ldap_rename_direct(ld, dn, newrdn, newSuperior, deleteoldrdn, serverctrls, msgidp, nullptr);
    if (copied) ldap_controls_free(serverctrls);
    return rc;
}

extern "C" int ldap_rename(LDAP *ld, const char *dn, const char *newrdn, const char *newSuperior, int deleteoldrdn,
                           LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp) noexcept {
    LdapCallGate gate(ld);
    if (!gate.ok()) return gate.rc();
    return ldap_rename_int(ld, dn, newrdn, newSuperior, deleteoldrdn, serverctrls, clientctrls, msgidp);
}

// Returns -1 when the gate refuses, the send fails or the wait fails, unlike ldap_modify_ext_s,
// which returns the code itself. Other values come from the server's response through
// result_to_error.
extern "C" int ldap_rename_s(LDAP *ld, const char *dn, const char *newrdn, const char *newSuperior,
                             int deleteoldrdn, LDAPControl **serverctrls, LDAPControl **clientctrls) noexcept {
    LdapCallGate gate(ld);
    if (!gate.ok()) return -1;
    // Set up before the send so that it spans both the send and the wait.
    LdapCallDeadline deadline(ld, nullptr);
    int id = -1;
    int rc = ldap_rename_int(ld, dn, newrdn, newSuperior, deleteoldrdn, serverctrls, clientctrls, &id);
    if (rc != LDAP_SUCCESS) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_rename_s: ldap_rename failed with rc=%d\n", rc);
        return -1;
    }
    LDAPMessage *res = nullptr;
    int got = ldap_result_int(ld, id, LDAP_MSG_ALL, nullptr, &res);
    if (got == 0) ldap_sync_wait_timed_out(ld, id);
    // Zero is a time-out and a negative value a failed wait. Either may leave a message in res,
    // which has to be released before giving up.
    if (got <= 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_rename_s: ldap_result failed rc=%d\n", get_ld_errno(ld));
        if (res) ldap_msgfree_direct(res);
        return -1;
    }
    // The final 1 has the response released along with the conversion, so res must not be used
    // afterwards.
    rc = result_to_error(ld, res, 1);
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_rename_s: returning rc=%d\n", rc);
    return rc;
}

// An id from the send step is always above zero, so -1 can only mean failure.
extern "C" int ldap_modrdn(LDAP *ld, const char *dn, const char *newrdn, int deleteoldrdn) noexcept {
    int id = -1;
    return ldap_rename(ld, dn, newrdn, nullptr, deleteoldrdn, nullptr, nullptr, &id) == LDAP_SUCCESS ? id : -1;
}

extern "C" int ldap_modrdn_s(LDAP *ld, const char *dn, const char *newrdn, int deleteoldrdn) noexcept {
    return ldap_rename_s(ld, dn, newrdn, nullptr, deleteoldrdn, nullptr, nullptr);
}
