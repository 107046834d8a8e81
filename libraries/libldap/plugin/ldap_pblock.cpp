// ldap_pblock.cpp - the parameter block: (key, value) pairs in a doubly
// linked list, one entry per key. A block belongs to one call (or one
// connection) at a time and takes no lock.
#include <stdint.h>

#include "common/alloc.h"
#include "plugin/plugin.h"

// The zeroed allocation is already a valid empty block, with both list ends NULL. The caller
// releases it with ldap_pblock_destroy.
ldap_pblock *ldap_pblock_new() noexcept {
    return static_cast<ldap_pblock *>(ldap_int_calloc(1, sizeof(ldap_pblock)));
}

void ldap_pblock_destroy(ldap_pblock *pb) noexcept {
    if (!pb) return;
    ldap_plugin_pblock_free(pb);
    free(pb);
}

namespace {

// A linear walk from the head. The first hit is the only one, because ldap_plugin_pblock_set
// appends a key only after this search has missed. The callers rule out a NULL pb first.
ldap_pblock_entry *find(ldap_pblock *pb, int key) noexcept {
    for (ldap_pblock_entry *e = pb->pb_head; e; e = e->pe_next)
        if (e->pe_key == key) return e;
    return nullptr;
}

} // namespace

// Unlinking patches either the neighbour or the block's own end pointer on each side, so the
// first, last and sole entry need no separate branch. The value itself is not freed.
void ldap_pblock_remove(ldap_pblock *pb, int key) noexcept {
    if (!pb) return;
    ldap_pblock_entry *e = find(pb, key);
    if (!e) return;
    (e->pe_prev ? e->pe_prev->pe_next : pb->pb_head) = e->pe_next;
    (e->pe_next ? e->pe_next->pe_prev : pb->pb_tail) = e->pe_prev;
    free(e);
}

// The block stores the bare pointer, so whatever value points to must outlive its use through the
// block. Setting an existing key overwrites its value in place, allocates nothing and keeps its
// position.
extern "C" int ldap_plugin_pblock_set(plugin_pblock *pb, int key, void *value) noexcept {
    if (!pb) return LDAP_PARAM_ERROR;
    if (ldap_pblock_entry *e = find(pb, key)) {
        e->pe_value = value;
        return LDAP_SUCCESS;
    }
    auto *e = static_cast<ldap_pblock_entry *>(ldap_int_calloc(1, sizeof(ldap_pblock_entry)));
    if (!e) return LDAP_NO_MEMORY;
    e->pe_key = key;
    e->pe_value = value;
    e->pe_prev = pb->pb_tail;
    (pb->pb_tail ? pb->pb_tail->pe_next : pb->pb_head) = e;
    pb->pb_tail = e;
    return LDAP_SUCCESS;
}

extern "C" int ldap_plugin_pblock_get(plugin_pblock *pb, int key, void **value) noexcept {
    if (!pb || !value) return LDAP_PARAM_ERROR;
    ldap_pblock_entry *e = find(pb, key);
    // Absence has its own result, so a key stored with a NULL value can be told from a missing
    // one; *value is left untouched here.
    if (!e) return 1;
    *value = e->pe_value;
    return 0;
}

extern "C" void ldap_plugin_pblock_free(plugin_pblock *pb) noexcept {
    if (!pb) return;
    for (ldap_pblock_entry *e = pb->pb_head; e;) {
        // The link must be read before free, since it lies inside the entry.
        ldap_pblock_entry *next = e->pe_next;
        free(e);
        e = next;
    }
    // Clearing both ends leaves an empty block that can be filled again, and lets
    // ldap_pblock_destroy free the block itself afterwards.
    pb->pb_head = pb->pb_tail = nullptr;
}
