// ldap_getattr.cpp - the attribute types of a search entry: first, next
// and count. Takes no lock beyond the call gate.
//
// Readers work on a copy of the entry element's state, so the entry never
// moves and can be read again. The cursor handed out by
// ldap_first_attribute is a view of the entry's attribute list: it copies
// none of its octets (an entry may carry values of hundreds of megabytes),
// so it is valid while the entry is, and is released with ldap_ber_free
// like any element.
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

int next_type(BerElement *r, char *buf) noexcept { return entry_next_attribute(r, buf, nullptr); }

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

bool entry_attribute_list(const LDAPMessage *entry, BerElement *r) noexcept {
    if (!entry->lm_ber) return false;
    *r = *entry->lm_ber;
    r->ber_alias_end = nullptr;
    ber_len_t len = 0;
    if (!fber_enter_bounded(r)) return false;   // the entry operation
    if (fber_skip_tag(r, &len) != LBER_OCTETSTRING || len > ber_remaining(r)) return false;
    r->ber_ptr += len;   // the DN
    return fber_enter_bounded(r, LBER_SEQUENCE);
}

int entry_next_attribute(BerElement *list, char *buf, BerElement *values) noexcept {
    if (list->ber_ptr >= list->ber_end) return 0;
    if (fber_peek_tag(list, nullptr) == kControlsTag) return 0;
    BerElement a = *list;
    if (!fber_enter_bounded(&a, LBER_SEQUENCE)) return -1;
    list->ber_ptr = a.ber_end;
    if (buf) {
        ber_len_t size = kTypeBuf;
        if (fber_scanf(&a, "s", buf, &size) == LBER_ERROR) return -1;
    } else {
        ber_len_t len = 0;
        if (fber_skip_tag(&a, &len) == LBER_ERROR || len > ber_remaining(&a)) return -1;
        a.ber_ptr += len;
    }
    BerElement set = a;
    if (!fber_enter_bounded(&set, LBER_SET)) return -1;
    if (values) *values = a;
    return 1;
}

int entry_next_attribute_in_place(BerElement *list, const char **name, size_t *name_len, BerElement *values) noexcept {
    if (list->ber_ptr >= list->ber_end) return 0;
    if (fber_peek_tag(list, nullptr) == kControlsTag) return 0;
    BerElement a = *list;
    if (!fber_enter_bounded(&a, LBER_SEQUENCE)) return -1;
    list->ber_ptr = a.ber_end;
    // The bounds the name's copy into a buffer of kTypeBuf would have.
    ber_len_t len = 0;
    if (fber_skip_tag(&a, &len) == LBER_ERROR || len > ber_remaining(&a) || len + 1 > kTypeBuf) return -1;
    const void *nul = memchr(a.ber_ptr, '\0', len);
    *name = a.ber_ptr;
    *name_len = nul ? static_cast<size_t>(static_cast<const char *>(nul) - a.ber_ptr) : len;
    a.ber_ptr += len;
    BerElement set = a;
    if (!fber_enter_bounded(&set, LBER_SET)) return -1;
    if (values) *values = a;
    return 1;
}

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
    if (!entry_attribute_list(entry, &list)) {
        set_ld_error(ld, LDAP_DECODING_ERROR, nullptr, nullptr);
        return nullptr;
    }
    // The cursor reads the entry's octets in place: it owns its record and
    // its copies of the session integers, not the buffer.
    BerElement *cursor = fber_alloc_sized(0);
    if (cursor) {
        cursor->ber_buf = cursor->ber_ptr = list.ber_ptr;
        cursor->ber_end = list.ber_end;
        cursor->ber_options |= LBER_OPT_BORROWED;
    }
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
    cursor->ber_walk_seen[0] = cursor->ber_walk_seen[1] = 0;
    bool failed = false;
    const char *at = cursor->ber_ptr;
    char *type = next_attribute(ld, cursor, &failed);
    if (failed) {
        fber_free(cursor);
        cursor = nullptr;
    } else if (type) {
        entry_walk_note(entry, cursor, at, type);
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
    const char *at = cursor->ber_ptr;
    char *type = next_attribute(ld, cursor, &failed);
    if (type) entry_walk_note(entry, cursor, at, type);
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
    if (!entry_attribute_list(entry, &list)) {
        set_ld_error(ld, LDAP_DECODING_ERROR, nullptr, nullptr);
        return 0;
    }
    int n = 0;
    // Counting looks at each attribute's SEQUENCE only, not inside it.
    while (list.ber_ptr < list.ber_end) {
        if (fber_peek_tag(&list, nullptr) == kControlsTag) break;
        BerElement a = list;
        if (!fber_enter_bounded(&a, LBER_SEQUENCE)) {
            set_ld_error(ld, LDAP_DECODING_ERROR, nullptr, nullptr);
            break;
        }
        list.ber_ptr = a.ber_end;
        ++n;
    }
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_count_attributes: returning (%d)\n", n);
    return n;
}
