// ldap_values.cpp - the values of one attribute of a search entry, and the
// counting and release of value arrays handed to callers. Takes no lock
// beyond the call gate; the entry is read through a copy of its element's
// state, so it can be read again.
#include <stdlib.h>

#include "common/alloc.h"
#include "debug/ldapdbg.h"
#include "liblber/lber_ldap.h"
#include "exchange/exchange.h"
#include "session/session.h"

namespace {

constexpr ber_len_t kTypeBuf = LDAP_ATTR_TYPE_BUF;

inline const void *vp(const void *p) noexcept { return p; }

// Attribute types compare without regard to ASCII letter case; octets
// beyond ASCII must match exactly, whatever the process locale says.
bool same_type(const char *a, const char *b) noexcept {
    for (;; ++a, ++b) {
        unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
        if (!x) return true;
    }
}

// Positions a view of the entry at the value set of the attribute named
// type, bounded to that attribute. False when the entry is malformed or
// lacks the attribute.
bool find_values(const LDAPMessage *entry, const char *type, BerElement *out) noexcept {
    BerElement list;
    if (!entry_attribute_list(entry, &list)) return false;
    char buf[kTypeBuf];
    for (;;) {
        BerElement values;
        if (entry_next_attribute(&list, buf, &values) != 1) return false;
        if (same_type(buf, type)) {
            *out = values;
            return true;
        }
    }
}

} // namespace

extern "C" char **ldap_get_values(LDAP *ld, LDAPMessage *entry, const char *type) noexcept {
    LdapCallGate gate(ld);
    if (!gate.ok()) return nullptr;
    set_ld_error(ld, LDAP_SUCCESS, nullptr, nullptr);
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_get_values: ld(%p) msg(%p) type(%s)\n", vp(ld), vp(entry),
               type ? type : "NULL");
    if (!entry || !type) {
        set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return nullptr;
    }
    BerElement a{};
    char **vals = nullptr;
    if (!find_values(entry, type, &a) || fber_scanf(&a, "v", &vals) == LBER_ERROR) {
        ldap_value_free(vals);   // a failed read leaves what it read so far
        set_ld_error(ld, LDAP_DECODING_ERROR, nullptr, nullptr);
        return nullptr;
    }
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_get_values: returning (%p)\n", static_cast<void *>(vals));
    return vals;
}

extern "C" struct berval **ldap_get_values_len(LDAP *ld, LDAPMessage *entry, const char *type) noexcept {
    LdapCallGate gate(ld);
    if (!gate.ok()) return nullptr;
    set_ld_error(ld, LDAP_SUCCESS, nullptr, nullptr);
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_get_values_len: ld(%p) msg(%p) type(%s)\n", vp(ld), vp(entry),
               type ? type : "NULL");
    if (!entry || !type) {
        set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return nullptr;
    }
    BerElement a{};
    struct berval **vals = nullptr;
    bool found = find_values(entry, type, &a);
    // Values handed out as bervals are octets (certificates, photos, GUIDs):
    // they are never put through the code-page translation, which would
    // refuse or alter them.
    ber_int_t pass_through = 1;
    a.ber_no_xlate = &pass_through;
    if (!found || fber_scanf(&a, "V", &vals) == LBER_ERROR) {
        ldap_value_free_len(vals);
        set_ld_error(ld, LDAP_DECODING_ERROR, nullptr, nullptr);
        return nullptr;
    }
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_get_values_len: returning (%p)\n", static_cast<void *>(vals));
    return vals;
}

extern "C" int ldap_count_values(char **vals) noexcept {
    int n = 0;
    if (vals)
        while (vals[n]) ++n;
    return n;
}

extern "C" int ldap_count_values_len(struct berval **vals) noexcept {
    int n = 0;
    if (vals)
        while (vals[n]) ++n;
    return n;
}

extern "C" void ldap_value_free(char **vals) noexcept {
    if (!vals) return;
    for (size_t i = 0; vals[i]; ++i) free(vals[i]);
    free(vals);
}

extern "C" void ldap_value_free_len(struct berval **vals) noexcept {
    if (!vals) return;
    for (size_t i = 0; vals[i]; ++i) {
        free(vals[i]->bv_val);
        free(vals[i]);
    }
    free(vals);
}
