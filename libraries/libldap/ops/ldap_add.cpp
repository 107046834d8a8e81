// ldap_add.cpp - the AddRequest in its four forms.
//
// Locks: none of its own; see ldap_modify.cpp for what the shared send and
// wait steps take.
#include "controls/controls.h"
#include "debug/ldapdbg.h"
#include "exchange/exchange.h"
#include "ops/ops.h"
#include "session/session.h"

namespace {

// BER tag of an AddRequest: application class 0x40, constructed 0x20, number 8, which gives 0x68.
// It is both written by the encoder and passed to the send step as the request type.
constexpr int kAddRequest = 0x68;

inline const void *vp(const void *p) noexcept { return p; }

// Borrows the caller's pointers and lives on the stack of ldap_add_ext_direct, so it is valid only
// until that function returns.
struct AddArgs {
    const char *dn;
    LDAPMod **attrs;
};

// mod_op means nothing to an add beyond saying which value form is used.
// Berval values go out untranslated, as in a modify.
int encode_add(BerElement *ber, const void *ctx) noexcept {
    const auto *a = static_cast<const AddArgs *>(ctx);
    // Opens two sequences, the request and its attribute list, that stay open across the loop. One
    // attribute with two string values is written as "t{s{", "{s[", "s", "s", "]}", "}}".
    if (fber_printf(ber, "t{s{", kAddRequest, a->dn) < 0) return -1;
    for (int i = 0; a->attrs[i]; ++i) {
        const LDAPMod *m = a->attrs[i];
        if (fber_printf(ber, "{s[", m->mod_type) < 0) return -1;
        // Tests the bit rather than comparing mod_op, so an operation code combined with it does
        // not matter. In either form a null value array yields an empty set.
        if ((m->mod_op & LDAP_MOD_BVALUES) != 0) {
            struct berval **v = m->mod_bvalues;
            for (int k = 0; v && v[k]; ++k)
                if (fber_put_ostring_w(ber, v[k]->bv_val, v[k]->bv_len, LBER_DEFAULT) < 0) return -1;
        } else {
            char **v = m->mod_values;
            for (int k = 0; v && v[k]; ++k)
                if (fber_printf(ber, "s", v[k]) < 0) return -1;
        }
        if (fber_printf(ber, "]}") < 0) return -1;
    }
    return fber_printf(ber, "}}");
}

} // namespace

// Does not check dn or attrs, which the encoder dereferences; ldap_add_ext_int rejects nulls
// before it calls here.
int ldap_add_ext_direct(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **serverctrls, int *msgidp,
                        LDAPConn *lc) noexcept {
    if (!lc) lc = ld->ld_defconn;
    if (!lc) LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_add_ext_direct, NULL server connection\n");
    AddArgs a{dn, attrs};
    int rc = ldap_send_request_direct(ld, lc, kAddRequest, encode_add, &a, serverctrls, nullptr, msgidp);
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_add_ext_direct: returning rc=%d\n", rc);
    return rc;
}

// Does not enter the call gate itself: each public form does so first.
int ldap_add_ext_int(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **serverctrls,
                     LDAPControl **clientctrls, int *msgidp) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_add_ext: ld(%p) dn(%s) attrs(%p) serverctrls(%p) clientctrls(%p)\n", vp(ld),
               dn ? dn : "NULL", vp(attrs), vp(serverctrls), vp(clientctrls));
    // Must precede the write to *msgidp. An empty dn passes; only a null one is refused.
    if (!dn || !attrs || !msgidp) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_add_ext: bad parameters dn(%p) attrs(%p) msgidp(%p)\n", vp(dn),
                   vp(attrs), vp(msgidp));
        set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return LDAP_PARAM_ERROR;
    }
    *msgidp = -1;
    int copied = 0;
    // May replace the control lists, hence the addresses; copied tells whether serverctrls now
    // belongs to this call.
    int rc = resolve_request_controls(ld, &serverctrls, &clientctrls, &copied);
    if (rc != LDAP_SUCCESS) return rc;
    rc = ldap_add_ext_direct(ld, dn, attrs, serverctrls, msgidp, nullptr);
    // Without the test, a list the caller still owns would be freed.
    if (copied) ldap_controls_free(serverctrls);
    return rc;
}

extern "C" int ldap_add_ext(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **serverctrls,
                            LDAPControl **clientctrls, int *msgidp) noexcept {
    LdapCallGate gate(ld);
    if (!gate.ok()) return gate.rc();
    return ldap_add_ext_int(ld, dn, attrs, serverctrls, clientctrls, msgidp);
}

extern "C" int ldap_add_ext_s(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **serverctrls,
                              LDAPControl **clientctrls) noexcept {
    LdapCallGate gate(ld);
    if (!gate.ok()) return gate.rc();
    // Declared before the send so that its scope covers both sending and waiting.
    LdapCallDeadline deadline(ld, nullptr);
    int id = -1;
    int rc = ldap_add_ext_int(ld, dn, attrs, serverctrls, clientctrls, &id);
    if (rc != LDAP_SUCCESS) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_add_ext_s: ldap_add_ext failed with rc=%d\n", rc);
        return rc;
    }
    rc = ldap_wait_result_code(ld, id, "ldap_add_ext_s");
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_add_ext_s: returning rc=%d\n", rc);
    return rc;
}

extern "C" int ldap_add(LDAP *ld, const char *dn, LDAPMod **attrs) noexcept {
    LdapCallGate gate(ld);
    if (!gate.ok()) return -1;
    int id = -1;
    // Callers get a message id or -1, not the result code.
    return ldap_add_ext_int(ld, dn, attrs, nullptr, nullptr, &id) == LDAP_SUCCESS ? id : -1;
}

// No gate here, since ldap_add_ext_s enters its own.
extern "C" int ldap_add_s(LDAP *ld, const char *dn, LDAPMod **attrs) noexcept {
    return ldap_add_ext_s(ld, dn, attrs, nullptr, nullptr);
}
