// ldap_compare.cpp - the CompareRequest in its four forms. The server's
// answer is passed on as it is: compare true (6), compare false (5) or
// whatever else it said.
//
// Locks: none of its own; see ldap_modify.cpp for what the shared send and
// wait steps take.
#include <string.h>

#include "common/alloc.h"
#include "controls/controls.h"
#include "debug/ldapdbg.h"
#include "exchange/exchange.h"
#include "ops/ops.h"
#include "session/session.h"

namespace {

// Builds LDAP compare requests, sends them and, in the _s forms, waits for the answer. The extern
// "C" entry points open an LdapCallGate and lead to ldap_compare_ext_int, which checks the
// arguments and settles the controls. From there ldap_compare_ext_direct picks the connection and
// passes encode_compare to the shared send step as a callback. The two forms that take a C string
// wrap it in a temporary berval and free it once the inner call returns.
constexpr int kCompareRequest = 0x6E;

// A %p argument must be a void pointer when passed through varargs, hence this conversion in the
// traces.
inline const void *vp(const void *p) noexcept { return p; }

// Carries the arguments through the send step's untyped context pointer. It only borrows them, so
// they must stay valid until the encoder has run.
struct CompareArgs {
    const char *dn;
    const char *attr;
    const struct berval *value;
};

int encode_compare(BerElement *ber, const void *ctx) noexcept {
    const auto *a = static_cast<const CompareArgs *>(ctx);
    // The t item puts the request tag on the outer sequence in place of the usual one. The inner
    // braces pair attribute and value, and the value goes as pointer plus length, so it may
    // contain zero octets.
    return fber_printf(ber, "t{s{so}}", kCompareRequest, a->dn, a->attr, a->value->bv_val,
                       static_cast<int>(a->value->bv_len));
}

// A berval holding a copy of a C string, without its terminator counted.
struct berval *string_value(const char *s) noexcept {
    // The zeroed berval and its string are separate allocations, so a failed copy has to release
    // the berval. For "abc" bv_len becomes 3, and an empty string gives length 0 with a non-NULL
    // bv_val.
    auto *bv = static_cast<struct berval *>(ldap_int_calloc(1, sizeof(struct berval)));
    if (!bv) return nullptr;
    bv->bv_val = ldap_int_strdup(s);
    if (!bv->bv_val) {
        free(bv);
        return nullptr;
    }
    bv->bv_len = static_cast<ber_len_t>(strlen(s));
    return bv;
}

} // namespace

int ldap_compare_ext_direct(LDAP *ld, const char *dn, const char *attr, const struct berval *bvalue,
                            LDAPControl **serverctrls, int *msgidp, LDAPConn *lc) noexcept {
    if (msgidp) *msgidp = -1;
    // Without a connection from the caller the session's default one is used.
    if (!lc) lc = ld->ld_defconn;
    if (!lc) LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_compare_ext_direct: NULL server connection\n");
    // The arguments live in this stack frame, so encoding has to happen before the send call
    // returns.
    CompareArgs a{dn, attr, bvalue};
    int rc = ldap_send_request_direct(ld, lc, kCompareRequest, encode_compare, &a, serverctrls, nullptr, msgidp);
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_compare_ext_direct: returning rc=%d\n", rc);
    return rc;
}

int ldap_compare_ext_int(LDAP *ld, const char *dn, const char *attr, const struct berval *bvalue,
                         LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_compare_ext: ld(%p) dn(%s) attr(%s) serverctrls(%p) clientctrls(%p)\n",
               vp(ld), dn ? dn : "NULL", attr ? attr : "NULL", vp(serverctrls), vp(clientctrls));
    // Set before the checks, so that a rejected call also leaves -1 in the caller's id.
    if (msgidp) *msgidp = -1;
    // A value without octets but with a length would be read past its end.
    if (!dn || !attr || !bvalue || !msgidp || (!bvalue->bv_val && bvalue->bv_len)) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_compare_ext: bad parameters dn(%p) attr(%p) bvalue(%p) msgidp(%p)\n",
                   vp(dn), vp(attr), vp(bvalue), vp(msgidp));
        set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return LDAP_PARAM_ERROR;
    }
    // Resolving may replace the local serverctrls pointer. The flag records whether the list is a
    // copy owned here; a list that is not a copy must not be freed.
    int copied = 0;
    int rc = resolve_request_controls(ld, &serverctrls, &clientctrls, &copied);
    if (rc != LDAP_SUCCESS) return rc;
    rc = ldap_compare_ext_direct(ld, dn, attr, bvalue, serverctrls, msgidp, nullptr);
    if (copied) ldap_controls_free(serverctrls);
    return rc;
}

extern "C" int ldap_compare_ext(LDAP *ld, const char *dn, const char *attr, const struct berval *bvalue,
                                LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp) noexcept {
    LdapCallGate gate(ld);
    if (!gate.ok()) return gate.rc();
    return ldap_compare_ext_int(ld, dn, attr, bvalue, serverctrls, clientctrls, msgidp);
}

extern "C" int ldap_compare_ext_s(LDAP *ld, const char *dn, const char *attr, const struct berval *bvalue,
                                  LDAPControl **serverctrls, LDAPControl **clientctrls) noexcept {
    LdapCallGate gate(ld);
    if (!gate.ok()) return gate.rc();
    // Declared before the send, so its scope covers both sending and waiting.
    LdapCallDeadline deadline(ld, nullptr);
    int id = -1;
    int rc = ldap_compare_ext_int(ld, dn, attr, bvalue, serverctrls, clientctrls, &id);
    // Success here only means that the request went out. The compare outcome, such as 6 for true,
    // comes from the wait below.
    if (rc != LDAP_SUCCESS) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_compare_ext_s: ldap_compare_ext failed with rc=%d\n", rc);
        return rc;
    }
    rc = ldap_wait_result_code(ld, id, "ldap_compare_ext_s");
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_compare_ext_s: returning rc=%d\n", rc);
    return rc;
}

// Returns the message id, or -1 on any failure, with argument errors recorded in the session
// instead of returned. A NULL dn or attr is caught in ldap_compare_ext_int.
extern "C" int ldap_compare(LDAP *ld, const char *dn, const char *attr, const char *value) noexcept {
    LdapCallGate gate(ld);
    if (!gate.ok()) return -1;
    if (!value) {
        set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return -1;
    }
    struct berval *bv = string_value(value);
    if (!bv) {
        set_ld_error(ld, LDAP_NO_MEMORY, nullptr, nullptr);
        return -1;
    }
    int id = -1;
    int rc = ldap_compare_ext_int(ld, dn, attr, bv, nullptr, nullptr, &id);
    ber_bvfree(bv);
    return rc == LDAP_SUCCESS ? id : -1;
}

extern "C" int ldap_compare_s(LDAP *ld, const char *dn, const char *attr, const char *value) noexcept {
    // A NULL handle gets -1 before the gate is tried, so gate.rc() is not what the caller sees in
    // that case.
    if (!ld) return -1;
    LdapCallGate gate(ld);
    if (!gate.ok()) return gate.rc();
    if (!dn || !attr || !value) {
        set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return LDAP_PARAM_ERROR;
    }
    struct berval *bv = string_value(value);
    if (!bv) {
        set_ld_error(ld, LDAP_NO_MEMORY, nullptr, nullptr);
        return LDAP_NO_MEMORY;
    }
    // ldap_compare_ext_s opens a gate of its own while this one is still held, so the gate must
    // allow nesting on one thread.
    int rc = ldap_compare_ext_s(ld, dn, attr, bv, nullptr, nullptr);
    ber_bvfree(bv);
    return rc;
}
