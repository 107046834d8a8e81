// ldap_getentry.cpp - the DN and the controls of a search entry. Takes no
// lock beyond the call gate; both read a copy of the entry element's state,
// so the entry itself never moves.
#include <stdlib.h>

#include "controls/controls.h"
#include "debug/ldapdbg.h"
#include "liblber/lber_ldap.h"
#include "session/session.h"

namespace {

constexpr int kSearchEntry = 0x64;

inline const void *vp(const void *p) noexcept { return p; }

} // namespace

extern "C" char *ldap_get_dn(LDAP *ld, LDAPMessage *entry) noexcept {
    LdapCallGate gate(ld);
    if (!gate.ok()) return nullptr;
    set_ld_error(ld, LDAP_SUCCESS, nullptr, nullptr);
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_get_dn: ld(%p) msg(%p)\n", vp(ld), vp(entry));
    if (!entry) {
        set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return nullptr;
    }
    char *dn = nullptr;
    if (!entry->lm_ber) {
        set_ld_error(ld, LDAP_DECODING_ERROR, nullptr, nullptr);
        return nullptr;
    }
    BerElement r = *entry->lm_ber;
    r.ber_alias_end = nullptr;
    // The DN is an OCTET STRING: any other element in its place makes the
    // entry malformed, not a DN.
    if (fber_scanf(&r, "{a", &dn) != LBER_OCTETSTRING) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_get_dn: fber_scanf failed\n");
        free(dn);
        set_ld_error(ld, LDAP_DECODING_ERROR, nullptr, nullptr);
        return nullptr;
    }
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_get_dn: returning (%s)\n", dn ? dn : "NULL");
    return dn;
}

extern "C" int ldap_get_entry_controls_np(LDAP *ld, LDAPMessage *entry, LDAPControl ***serverctrlsp) noexcept {
    LdapCallGate gate(ld);
    if (!gate.ok()) return LDAP_PARAM_ERROR;
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_get_entry_controls_np: ld(%p) msg(%p) ctrls(%p)\n", vp(ld), vp(entry),
               static_cast<void *>(serverctrlsp));
    int rc = LDAP_SUCCESS;
    LDAPControl **ctrls = nullptr;
    if (!serverctrlsp || !entry || entry->lm_msgtype != kSearchEntry || !entry->lm_ber) {
        rc = LDAP_PARAM_ERROR;
    } else {
        BerElement r = *entry->lm_ber;
        r.ber_alias_end = nullptr;
        ber_len_t len = 0;
        // The protocol operation must lie within the message for the
        // controls behind it to be found.
        if (fber_skip_tag(&r, &len) == LBER_ERROR ||
            len > static_cast<size_t>(r.ber_end - r.ber_ptr)) {
            rc = LDAP_DECODING_ERROR;
        } else {
            r.ber_ptr += len;
            rc = get_ctrls_from_ber(&r, &ctrls);
        }
        if (rc == LDAP_SUCCESS) *serverctrlsp = ctrls;
        else *serverctrlsp = nullptr;
    }
    set_ld_error(ld, rc, nullptr, nullptr);
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_get_entry_controls_np: returning (%d)\n", rc);
    return rc;
}

extern "C" int ldap_get_entry_controls(LDAP *ld, LDAPMessage *entry, LDAPControl ***serverctrlsp) noexcept {
    return ldap_get_entry_controls_np(ld, entry, serverctrlsp);
}
