// ldap_getattr.cpp - the attribute types of a search entry: first, next
// and count. Takes no lock beyond the call gate.
//
// Readers work on a copy of the entry element's state, so the entry never
// moves and can be read again. The cursor handed out by
// ldap_first_attribute holds its own copy of the attribute list's octets:
// it is released with ldap_ber_free like any element, and stays valid even
// after the entry is released.
#include <string.h>

#include "common/alloc.h"
#include "debug/ldapdbg.h"
#include "liblber/lber_ldap.h"
#include "exchange/exchange.h"
#include "session/session.h"

namespace {

constexpr ber_len_t kTypeBuf = LDAP_ATTR_TYPE_BUF;
constexpr ber_tag_t kControlsTag = LDAP_CONTROLS_TAG;

inline const void *vp(const void *p) noexcept { return p; }

// r becomes a copy of the entry's state bounded to the contents of its
// attribute list.
bool enter_attribute_list(const LDAPMessage *entry, BerElement *r) noexcept {
    if (!entry->lm_ber) return false;
    *r = *entry->lm_ber;
    r->ber_alias_end = nullptr;
    ber_len_t len = 0;
    if (!fber_enter_bounded(r)) return false;
    if (fber_skip_tag(r, &len) == LBER_ERROR || len > ber_remaining(r)) return false;
    r->ber_ptr += len;   // the DN
    return fber_enter_bounded(r);
}

// Reads the next attribute of the list in r: its type into buf (kTypeBuf
// octets), skipping its values. 1 read, 0 end of the list, -1 malformed.
int next_type(BerElement *r, char *buf) noexcept {
    if (r->ber_ptr >= r->ber_end) return 0;
    ber_tag_t tag = fber_peek_tag(r, nullptr);
    if (tag == LBER_ERROR) return 0;
    if (tag == kControlsTag) return 0;
    BerElement a = *r;
    if (!fber_enter_bounded(&a)) return -1;
    r->ber_ptr = a.ber_end;
    ber_len_t size = kTypeBuf;
    return fber_scanf(&a, "s", buf, &size) == LBER_ERROR ? -1 : 1;
}

// ldap_next_attribute without trace and gate; *failed tells an error from
// the end of the list.
char *next_attribute(LDAP *ld, BerElement *cursor, bool *failed) noexcept {
    *failed = true;
    auto *buf = static_cast<char *>(ldap_int_malloc(kTypeBuf));
    if (!buf) {
        set_ld_error(ld, LDAP_NO_MEMORY, nullptr, nullptr);
        return nullptr;
    }
    int rc = next_type(cursor, buf);
    if (rc != 1) {
        free(buf);
        if (rc < 0) set_ld_error(ld, LDAP_DECODING_ERROR, nullptr, nullptr);
        else *failed = false;
        return nullptr;
    }
    *failed = false;
    return buf;
}

} // namespace

extern "C" char *ldap_first_attribute(LDAP *ld, LDAPMessage *entry, BerElement **berout) noexcept {
    LdapCallGate gate(ld);
    if (!gate.ok()) return nullptr;
    set_ld_error(ld, LDAP_SUCCESS, nullptr, nullptr);
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_first_attribute: ld(%p) msg(%p)\n", vp(ld), vp(entry));
    if (!entry || !berout) {
        set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return nullptr;
    }
    *berout = nullptr;
    BerElement list;
    if (!enter_attribute_list(entry, &list)) {
        set_ld_error(ld, LDAP_DECODING_ERROR, nullptr, nullptr);
        return nullptr;
    }
    struct berval octets = {static_cast<ber_len_t>(ber_remaining(&list)), list.ber_ptr};
    BerElement *cursor = fber_init2(&octets);
    if (cursor && list.ber_no_xlate) {
        cursor->ber_no_xlate = static_cast<ber_int_t *>(ldap_int_malloc(sizeof(ber_int_t)));
        if (cursor->ber_no_xlate) *cursor->ber_no_xlate = *list.ber_no_xlate;
    }
    if (cursor && list.ber_version) {
        cursor->ber_version = static_cast<ber_int_t *>(ldap_int_malloc(sizeof(ber_int_t)));
        if (cursor->ber_version) *cursor->ber_version = *list.ber_version;
    }
    if (!cursor || (list.ber_no_xlate && !cursor->ber_no_xlate) ||
        (list.ber_version && !cursor->ber_version)) {
        if (cursor) fber_free(cursor);
        set_ld_error(ld, LDAP_NO_MEMORY, nullptr, nullptr);
        return nullptr;
    }
    bool failed = false;
    char *type = next_attribute(ld, cursor, &failed);
    if (failed) {
        fber_free(cursor);
        cursor = nullptr;
    }
    *berout = cursor;
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_first_attribute: returning (%s)\n", type ? type : "NULL");
    return type;
}

extern "C" char *ldap_next_attribute(LDAP *ld, LDAPMessage *entry, BerElement *cursor) noexcept {
    LdapCallGate gate(ld);
    if (!gate.ok()) return nullptr;
    set_ld_error(ld, LDAP_SUCCESS, nullptr, nullptr);
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_next_attribute: ld(%p) msg(%p) ber(%p)\n", vp(ld), vp(entry), vp(cursor));
    if (!entry || !cursor) {
        set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return nullptr;
    }
    bool failed = false;
    char *type = next_attribute(ld, cursor, &failed);
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_next_attribute: returning (%s)\n", type ? type : "NULL");
    return type;
}

extern "C" int ldap_count_attributes(LDAP *ld, LDAPMessage *entry) noexcept {
    LdapCallGate gate(ld);
    if (!gate.ok()) return -1;
    set_ld_error(ld, LDAP_SUCCESS, nullptr, nullptr);
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_count_attributes: ld(%p) msg(%p)\n", vp(ld), vp(entry));
    if (!entry) {
        set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return 0;
    }
    BerElement list;
    if (!enter_attribute_list(entry, &list)) {
        set_ld_error(ld, LDAP_DECODING_ERROR, nullptr, nullptr);
        return 0;
    }
    int n = 0;
    while (list.ber_ptr < list.ber_end) {
        ber_tag_t tag = fber_peek_tag(&list, nullptr);
        if (tag == LBER_ERROR || tag == kControlsTag) break;
        BerElement a = list;
        if (!fber_enter_bounded(&a)) break;
        list.ber_ptr = a.ber_end;
        ++n;
    }
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_count_attributes: returning (%d)\n", n);
    return n;
}
