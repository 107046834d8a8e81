// ldap_extended.cpp - the ExtendedRequest: the generic asynchronous and
// synchronous calls.
//
// Locks: none of its own; the send and wait steps take what ldap_send.cpp
// describes. The exported calls hold the call gate; the _int layers run
// inside a gate their caller holds.
#include <string.h>

#include "common/alloc.h"
#include "controls/controls.h"
#include "debug/ldapdbg.h"
#include "exchange/exchange.h"
#include "liblber/lber_ldap.h"
#include "ops/ops.h"
#include "session/session.h"

namespace {

constexpr int kExtendedRequest = 0x77;
constexpr ber_tag_t kRequestNameTag = 0x80;
constexpr ber_tag_t kRequestValueTag = 0x81;

inline const void *vp(const void *p) noexcept { return p; }

struct ExtendedArgs {
    const char *oid;
    const struct berval *value;
};

// The value is octets: it goes out untranslated whatever the session's
// code-page setting, like every other berval the operations send.
int encode_extended(BerElement *ber, const void *ctx) noexcept {
    const auto *a = static_cast<const ExtendedArgs *>(ctx);
    if (fber_printf(ber, "t{ts", kExtendedRequest, kRequestNameTag, a->oid) < 0) return -1;
    if (a->value && fber_put_ostring_w(ber, a->value->bv_val ? a->value->bv_val : "", a->value->bv_len,
                                       kRequestValueTag) < 0)
        return -1;
    return fber_printf(ber, "}");
}

} // namespace

// ---- the generic calls --------------------------------------------------------------

int ldap_extended_operation_direct(LDAP *ld, const char *reqoid, const struct berval *reqdata,
                                   LDAPControl **serverctrls, int *msgidp, LDAPConn *lc) noexcept {
    if (msgidp) *msgidp = -1;
    if (!lc) lc = ld->ld_defconn;
    if (!lc) LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_extended_operation_direct: NULL server connection\n");
    ExtendedArgs a{reqoid, reqdata};
    int rc = ldap_send_request_direct(ld, lc, kExtendedRequest, encode_extended, &a, serverctrls, nullptr, msgidp);
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_extended_operation_direct: returning rc=%d\n", rc);
    return rc;
}

int ldap_extended_operation_int(LDAP *ld, const char *reqoid, const struct berval *reqdata,
                                LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_extended_operation: ld(%p) reqoid(%s) reqdata(%p) serverctrls(%p) "
               "clientctrls(%p)\n", vp(ld), reqoid ? reqoid : "NULL", vp(reqdata), vp(serverctrls),
               vp(clientctrls));
    if (msgidp) *msgidp = -1;
    // A value with a length but no octets would be read past its end.
    if (!reqoid || !msgidp || (reqdata && !reqdata->bv_val && reqdata->bv_len)) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_extended_operation: Bad parameters passed ld(%p) reqoid(%p) msgidp(%p)\n",
                   vp(ld), vp(reqoid), vp(msgidp));
        set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return LDAP_PARAM_ERROR;
    }
    int copied = 0;
    int rc = resolve_request_controls(ld, &serverctrls, &clientctrls, &copied);
    if (rc != LDAP_SUCCESS) return rc;
    rc = ldap_extended_operation_direct(ld, reqoid, reqdata, serverctrls, msgidp, nullptr);
    if (copied) ldap_controls_free(serverctrls);
    return rc;
}

int ldap_extended_operation_s_int(LDAP *ld, const char *reqoid, const struct berval *reqdata,
                                  LDAPControl **serverctrls, LDAPControl **clientctrls, char **retoidp,
                                  struct berval **retdatap) noexcept {
    if (retoidp) *retoidp = nullptr;
    if (retdatap) *retdatap = nullptr;
    int id = -1;
    int rc = ldap_extended_operation_int(ld, reqoid, reqdata, serverctrls, clientctrls, &id);
    if (rc != LDAP_SUCCESS || id < 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_extended_operation_s: ldap_extended_operation failed with rc=%d\n", rc);
        return rc != LDAP_SUCCESS ? rc : get_ld_errno(ld);
    }
    LDAPMessage *res = nullptr;
    int got = ldap_result_int(ld, id, LDAP_MSG_ALL, nullptr, &res);
    if (got == 0) ldap_sync_wait_timed_out(ld, id);
    if (got <= 0) {
        if (res) ldap_msgfree_direct(res);
        int err = get_ld_errno(ld);
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_extended_operation_s: ldap_result failed rc=%d\n", err);
        return err != LDAP_SUCCESS ? err : LDAP_LOCAL_ERROR;
    }
    rc = result_to_error(ld, res, 0);
    // The final response ends the chain; intermediate responses may come
    // before it.
    LDAPMessage *last = res;
    while (LDAPMessage *next = ldap_next_message_direct(last)) last = next;
    if (last->lm_msgtype == LDAP_RES_EXTENDED)
        rc = ldap_parse_extended_result_direct(ld, last, retoidp, retdatap, 0, nullptr);
    ldap_msgfree_direct(res);
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_extended_operation_s: returning rc=%d\n", rc);
    return rc;
}

extern "C" int ldap_extended_operation(LDAP *ld, const char *reqoid, const struct berval *reqdata,
                                       LDAPControl **serverctrls, LDAPControl **clientctrls,
                                       int *msgidp) noexcept {
    if (msgidp) *msgidp = -1;
    LdapCallGate gate(ld);
    if (!gate.ok()) return gate.rc();
    return ldap_extended_operation_int(ld, reqoid, reqdata, serverctrls, clientctrls, msgidp);
}

extern "C" int ldap_extended_operation_s(LDAP *ld, const char *reqoid, const struct berval *reqdata,
                                         LDAPControl **serverctrls, LDAPControl **clientctrls, char **retoidp,
                                         struct berval **retdatap) noexcept {
    if (retoidp) *retoidp = nullptr;
    if (retdatap) *retdatap = nullptr;
    LdapCallGate gate(ld);
    if (!gate.ok()) return gate.rc();
    LdapCallDeadline deadline(ld, nullptr);
    return ldap_extended_operation_s_int(ld, reqoid, reqdata, serverctrls, clientctrls, retoidp, retdatap);
}
