// ldap_values.cpp - the values of one attribute of a search entry, and the
// counting and release of value arrays handed to callers. Takes no lock
// beyond the call gate; the entry is read through a copy of its element's
// state, so it can be read again.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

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

// Reading every value of an entry attribute by attribute would scan the
// list from its start each time; the index below makes that one pass per
// entry. It maps each attribute name (letter case folded) to the first
// attribute of that name, keeping where its name and its value set lie,
// so a lookup compares one name in place where a scan would decode all
// those before it. The index is made by reading the list as the scan
// does, and is used only when names pass through untranslated, so that
// the name read is the octets on the wire up to the first NUL: a
// translated name depends on the code page of the moment, and the scan
// then stays the only way. An entry whose list no longer starts where the
// index was made (its element was read on its own) is scanned too.
constexpr uint32_t kIndexMinAttributes = 8;

} // namespace

// The record is followed by its slots (li_mask + 1 of them).
struct ldap_entry_index {
    // Offsets from li_start.
    struct Slot {
        uint32_t name;     // of the name's first octet, plus 1; 0: empty
        uint32_t len;      // octets of the name up to its first NUL
        uint32_t values;   // of the value set
        uint32_t end;      // of the attribute's end
        uint32_t hash;
    };
    const char *li_start;   // the attribute list the offsets count from
    const char *li_end;
    uint32_t li_mask;       // slots - 1 (a power of two)
    uint32_t li_pad;
    Slot *slots() noexcept { return reinterpret_cast<Slot *>(this + 1); }
};

namespace {

using IndexSlot = ldap_entry_index::Slot;

// Entries too small to be worth an index carry this instead.
ldap_entry_index g_not_indexed{};

uint32_t type_hash(const char *s) noexcept {
    uint32_t h = 2166136261u;
    for (; *s; ++s) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        h = (h ^ c) * 16777619u;
    }
    return h;
}

// The names of a list pass through untranslated (fber_scanf translates
// only for version 3 elements that do not carry the pass-through flag).
bool names_untranslated(const BerElement *list) noexcept {
    return !ber_wants_xlate(list) || !list->ber_version || *list->ber_version <= 2;
}

// same_type with a name read in place: its len octets end it.
bool same_type_at(const char *name, uint32_t len, const char *type) noexcept {
    for (uint32_t i = 0;; ++i) {
        unsigned char x = i < len ? static_cast<unsigned char>(name[i]) : 0;
        unsigned char y = static_cast<unsigned char>(type[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
        if (!x) return true;
    }
}

// One pass over the list. Null when allocation fails; g_not_indexed for a
// short list. A malformed attribute ends the index before it, so that a
// name found in the index is one the scan finds before failing, and one
// not found is one the scan fails on or does not find.
ldap_entry_index *build_index(const BerElement &list) noexcept {
    if (static_cast<size_t>(list.ber_end - list.ber_ptr) >= 0xFFFFFFFFu) return &g_not_indexed;
    uint32_t count = 0;
    for (BerElement l = list; count <= 0x0FFFFFFFu && entry_next_attribute(&l, nullptr, nullptr) == 1;) ++count;
    if (count < kIndexMinAttributes || count > 0x0FFFFFFFu) return &g_not_indexed;
    uint32_t n = 16;
    while (n < 2 * count) n *= 2;
    auto *idx = static_cast<ldap_entry_index *>(
        ldap_int_calloc(1, sizeof(ldap_entry_index) + static_cast<size_t>(n) * sizeof(IndexSlot)));
    if (!idx) return nullptr;
    idx->li_start = list.ber_ptr;
    idx->li_end = list.ber_end;
    idx->li_mask = n - 1;
    IndexSlot *slots = idx->slots();
    const char *base = list.ber_ptr;
    BerElement l = list;
    char buf[kTypeBuf];
    for (uint32_t i = 0; i < count; ++i) {
        BerElement a = l, values;
        if (entry_next_attribute(&l, buf, &values) != 1) break;
        // Where the name read lies: the first element of the attribute,
        // which ends where the value set starts.
        ber_len_t len = 0;
        if (!fber_enter_bounded(&a, LBER_SEQUENCE) || fber_skip_tag(&a, &len) == LBER_ERROR ||
            a.ber_ptr + len != values.ber_ptr) {
            free(idx);
            return &g_not_indexed;
        }
        IndexSlot slot{static_cast<uint32_t>(a.ber_ptr - base) + 1, static_cast<uint32_t>(strlen(buf)),
                       static_cast<uint32_t>(values.ber_ptr - base), static_cast<uint32_t>(values.ber_end - base),
                       type_hash(buf)};
        uint32_t j = slot.hash & idx->li_mask;
        bool repeated = false;
        for (; slots[j].name; j = (j + 1) & idx->li_mask) {
            if (slots[j].hash == slot.hash && same_type_at(base + slots[j].name - 1, slots[j].len, buf)) {
                repeated = true;   // the first attribute of a name is the one found
                break;
            }
        }
        if (!repeated) slots[j] = slot;
    }
    return idx;
}

// Installs an index made for the message (or the not-indexed mark) unless
// another reader installed one first; the one installed.
ldap_entry_index *install_index(const LDAPMessage *entry, ldap_entry_index *made) noexcept {
    // The index is the message's own cache; readers share it.
    ldap_entry_index **slot = &const_cast<LDAPMessage *>(entry)->lm_index;
    ldap_entry_index *expected = nullptr;
    if (__atomic_compare_exchange_n(slot, &expected, made, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return made;
    if (made != &g_not_indexed) free(made);   // another reader made one first
    return expected;
}

// The message's index for this list, made now when it has none; null when
// the list is to be scanned.
const ldap_entry_index *entry_index(const LDAPMessage *entry, const BerElement &list) noexcept {
    ldap_entry_index *idx = __atomic_load_n(&entry->lm_index, __ATOMIC_ACQUIRE);
    if (!idx) {
        ldap_entry_index *made = build_index(list);
        if (!made) return nullptr;
        idx = install_index(entry, made);
    }
    if (idx == &g_not_indexed || idx->li_start != list.ber_ptr || idx->li_end != list.ber_end) return nullptr;
    return idx;
}

// The value set of the attribute named type within an index.
bool find_in_index(const ldap_entry_index *idx, const BerElement &list, const char *type, BerElement *out) noexcept {
    const IndexSlot *slots = const_cast<ldap_entry_index *>(idx)->slots();
    uint32_t h = type_hash(type);
    for (uint32_t j = h & idx->li_mask; slots[j].name; j = (j + 1) & idx->li_mask) {
        if (slots[j].hash != h || !same_type_at(list.ber_ptr + slots[j].name - 1, slots[j].len, type)) continue;
        // The view entry_next_attribute gives: the list's state, bounded
        // to the attribute, at its value set.
        *out = list;
        out->ber_ptr = list.ber_ptr + slots[j].values;
        out->ber_end = list.ber_ptr + slots[j].end;
        return true;
    }
    return false;
}

// Positions a view of the entry at the value set of the attribute named
// type, bounded to that attribute. False when the entry is malformed or
// lacks the attribute.
bool find_values(const LDAPMessage *entry, const char *type, BerElement *out) noexcept {
    BerElement list;
    if (!entry_attribute_list(entry, &list)) return false;
    char buf[kTypeBuf];
    if (names_untranslated(&list)) {
        // The attribute a walk returned last, when it is the one asked for:
        // the first of its name, so the one the scan would find.
        const char *hint = __atomic_load_n(&entry->lm_attr_hint, __ATOMIC_ACQUIRE);
        if (hint != nullptr && hint >= list.ber_ptr && hint < list.ber_end) {
            BerElement at = list;
            at.ber_ptr = const_cast<char *>(hint);
            const char *name = nullptr;
            size_t len = 0;
            BerElement values;
            if (entry_next_attribute_in_place(&at, &name, &len, &values) == 1 &&
                same_type_at(name, static_cast<uint32_t>(len), type)) {
                *out = values;
                return true;
            }
        }
        ldap_entry_index *idx = __atomic_load_n(&entry->lm_index, __ATOMIC_ACQUIRE);
        if (idx && idx != &g_not_indexed) {
            if (const ldap_entry_index *i = entry_index(entry, list)) return find_in_index(i, list, type, out);
        }
        // Without an index yet, the list is scanned with its names compared
        // where they lie; a scan that passes as many attributes as an index
        // is worth makes one, and one that reaches the end of a shorter list
        // marks it as not worth one. A list is thus walked once for a
        // lookup, never counted first and scanned after.
        BerElement scan = list;
        for (uint32_t seen = 0;; ++seen) {
            if (!idx && seen == kIndexMinAttributes) {
                if (const ldap_entry_index *i = entry_index(entry, list)) return find_in_index(i, list, type, out);
                idx = &g_not_indexed;   // no memory, or the list changed: scan on
            }
            const char *name = nullptr;
            size_t len = 0;
            BerElement values;
            int rc = entry_next_attribute_in_place(&scan, &name, &len, &values);
            if (rc == 0 && !idx && seen < kIndexMinAttributes) install_index(entry, &g_not_indexed);
            if (rc != 1) return false;
            if (same_type_at(name, static_cast<uint32_t>(len), type)) {
                *out = values;
                return true;
            }
        }
    }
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

void entry_index_free(LDAPMessage *msg) noexcept {
    if (msg->lm_index && msg->lm_index != &g_not_indexed) free(msg->lm_index);
    msg->lm_index = nullptr;
    msg->lm_attr_hint = nullptr;
}

void entry_walk_note(LDAPMessage *entry, BerElement *cursor, const char *at, const char *name) noexcept {
    if (!entry || !cursor || !at || !name || !names_untranslated(cursor)) return;
    uint32_t h = type_hash(name);
    // Two of 128 bits per name: an entry of a few dozen names rarely has
    // both bits of a new name set already.
    unsigned b1 = h & 127, b2 = (h >> 7) & 127;
    unsigned long long m1 = 1ULL << (b1 & 63), m2 = 1ULL << (b2 & 63);
    unsigned long long *w1 = &cursor->ber_walk_seen[b1 >> 6], *w2 = &cursor->ber_walk_seen[b2 >> 6];
    bool first = !(*w1 & m1) || !(*w2 & m2);
    *w1 |= m1;
    *w2 |= m2;
    if (!first) {
        // Both bits were set: an earlier attribute may have had this name,
        // or only its hash bits. The attributes before it tell.
        BerElement scan = *cursor;
        scan.ber_ptr = cursor->ber_buf;
        scan.ber_end = const_cast<char *>(at);
        const char *prev = nullptr;
        size_t len = 0;
        int rc;
        while ((rc = entry_next_attribute_in_place(&scan, &prev, &len, nullptr)) == 1) {
            if (same_type_at(prev, static_cast<uint32_t>(len), name)) break;
        }
        first = rc == 0;
    }
    if (first) __atomic_store_n(&entry->lm_attr_hint, at, __ATOMIC_RELEASE);
}
