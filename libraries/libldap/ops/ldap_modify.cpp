// ldap_modify.cpp - the ModifyRequest in its four forms.
//
// Locks: none of its own. The message table takes its table lock and the
// connection's write lock while a request is placed and written; control
// resolution takes ld_lock for the session's controls. The exported calls
// hold the call gate for their whole run, the synchronous ones including
// the wait.
#include <string.h>

#include "common/alloc.h"
#include "controls/controls.h"
#include "debug/ldapdbg.h"
#include "exchange/exchange.h"
#include "ops/ops.h"
#include "session/session.h"

namespace {

constexpr int kModifyRequest = 0x66;

inline const void *vp(const void *p) noexcept { return p; }

// One change or attribute: SEQUENCE { type, SET OF values }. The low byte
// of mod_op tells which member of the value union is meant. Berval values
// go out as they are: they are binary as often as not (photos,
// certificates), and a code-page conversion would corrupt them.
int put_mod_values(BerElement *ber, const LDAPMod *mod) noexcept {
    if (fber_printf(ber, "{s[", mod->mod_type) < 0) return -1;
    if ((mod->mod_op & LDAP_MOD_BVALUES) != 0) {
        struct berval **v = mod->mod_bvalues;
        for (int i = 0; v && v[i]; ++i)
            if (fber_put_ostring_w(ber, v[i]->bv_val, v[i]->bv_len, LBER_DEFAULT) < 0) return -1;
    } else {
        char **v = mod->mod_values;
        for (int i = 0; v && v[i]; ++i)
            if (fber_printf(ber, "s", v[i]) < 0) return -1;
    }
    return fber_printf(ber, "]}");
}

struct ModifyArgs {
    const char *dn;
    LDAPMod **mods;
};

int encode_modify(BerElement *ber, const void *ctx) noexcept {
    const auto *a = static_cast<const ModifyArgs *>(ctx);
    if (fber_printf(ber, "t{s{", kModifyRequest, a->dn) < 0) return -1;
    for (int i = 0; a->mods[i]; ++i) {
        const LDAPMod *m = a->mods[i];
        // A type is required of every change; a missing one cannot be sent.
        if (!m->mod_type) return -1;
        int op = (m->mod_op & LDAP_MOD_BVALUES) ? (m->mod_op & ~LDAP_MOD_BVALUES) : m->mod_op;
        if (fber_printf(ber, "{e", op) < 0 || put_mod_values(ber, m) < 0 || fber_printf(ber, "}") < 0) return -1;
    }
    return fber_printf(ber, "}}");
}

} // namespace

// ---- modify ---------------------------------------------------------------------

int ldap_modify_ext_direct(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **serverctrls, int *msgidp,
                           LDAPConn *lc) noexcept {
    if (!lc) lc = ld->ld_defconn;
    if (!lc) LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_modify_ext_direct: NULL server connection\n");
    ModifyArgs a{dn, mods};
    int rc = ldap_send_request_direct(ld, lc, kModifyRequest, encode_modify, &a, serverctrls, nullptr, msgidp);
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_modify_ext_direct: returning rc=%d\n", rc);
    return rc;
}

int ldap_modify_ext_int(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **serverctrls,
                        LDAPControl **clientctrls, int *msgidp) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_modify_ext: ld(%p) dn(%s) mods(%p) serverctrls(%p) clientctrls(%p)\n", vp(ld),
               dn ? dn : "NULL", vp(mods), vp(serverctrls), vp(clientctrls));
    if (!dn || !mods || !msgidp) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_modify_ext: bad parameters dn(%p) mods(%p) msgidp(%p)\n", vp(dn),
                   vp(mods), vp(msgidp));
        set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return LDAP_PARAM_ERROR;
    }
    *msgidp = -1;
    int copied = 0;
    int rc = resolve_request_controls(ld, &serverctrls, &clientctrls, &copied);
    if (rc != LDAP_SUCCESS) return rc;
    rc = ldap_modify_ext_direct(ld, dn, mods, serverctrls, msgidp, nullptr);
    if (copied) ldap_controls_free(serverctrls);
    return rc;
}

extern "C" int ldap_modify_ext(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **serverctrls,
                               LDAPControl **clientctrls, int *msgidp) noexcept {
    LdapCallGate gate(ld);
    if (!gate.ok()) return gate.rc();
    return ldap_modify_ext_int(ld, dn, mods, serverctrls, clientctrls, msgidp);
}

extern "C" int ldap_modify_ext_s(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **serverctrls,
                                 LDAPControl **clientctrls) noexcept {
    LdapCallGate gate(ld);
    if (!gate.ok()) return gate.rc();
    LdapCallDeadline deadline(ld, nullptr);
    int id = -1;
    int rc = ldap_modify_ext_int(ld, dn, mods, serverctrls, clientctrls, &id);
    if (rc != LDAP_SUCCESS) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_modify_ext_s: ldap_modify_ext failed with rc=%d\n", rc);
        return rc;
    }
    rc = ldap_wait_result_code(ld, id, "ldap_modify_ext_s");
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_modify_ext_s: returning rc=%d\n", rc);
    return rc;
}

extern "C" int ldap_modify(LDAP *ld, const char *dn, LDAPMod **mods) noexcept {
    int id = -1;
    return ldap_modify_ext(ld, dn, mods, nullptr, nullptr, &id) == LDAP_SUCCESS ? id : -1;
}

extern "C" int ldap_modify_s(LDAP *ld, const char *dn, LDAPMod **mods) noexcept {
    return ldap_modify_ext_s(ld, dn, mods, nullptr, nullptr);
}
