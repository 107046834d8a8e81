// ldap_message.cpp - message records handed to callers: their id and type,
// walking chains, entries and references, and releasing them.
//
// Locks: walking takes nothing beyond the call gate (it touches only the
// caller's messages). Releasing takes the table lock of the message's
// connection while the message leaves its row, and gives the row back
// under that lock when the request is finished; the messages themselves
// are released after the lock is dropped.
#include "common/alloc.h"
#include "common/lock.h"
#include "debug/ldapdbg.h"
#include "exchange/exchange.h"
#include "session/session.h"

namespace {

constexpr int kSearchEntry = 0x64;
constexpr int kSearchReference = 0x73;

inline bool alone(const LDAPMessage *m) noexcept { return (m->lm_flags & LDAP_MSG_FLAG_ALONE) != 0; }

inline const void *vp(const void *p) noexcept { return p; }

LDAPMessage *find_type(LDAPMessage *from, int type) noexcept {
    for (LDAPMessage *m = from; m; m = m->lm_next)
        if (m->lm_msgtype == type) return m;
    return nullptr;
}

int count_type(LDAPMessage *from, int type) noexcept {
    int n = 0;
    for (LDAPMessage *m = from; m; m = m->lm_next)
        if (m->lm_msgtype == type) ++n;
    return n;
}

// Takes msg out of a list that is not (or no longer) a row's: a message
// handed out alone leaves its neighbours linked to each other, otherwise the
// list is cut before msg. Returns the type of the last message that leaves.
int detach_loose(LDAPMessage *msg) noexcept {
    if (alone(msg)) {
        if (msg->lm_prev) msg->lm_prev->lm_next = msg->lm_next;
        if (msg->lm_next) msg->lm_next->lm_prev = msg->lm_prev;
        msg->lm_prev = msg->lm_next = nullptr;
        return msg->lm_msgtype;
    }
    if (msg->lm_prev) msg->lm_prev->lm_next = nullptr;
    msg->lm_prev = nullptr;
    LDAPMessage *last = msg;
    while (last->lm_next) last = last->lm_next;
    return last->lm_msgtype;
}

// Table lock held. Takes msg out of its row and gives a finished row back.
int detach_from_row(ldap_msg_table *t, LDAPMessage *msg) noexcept {
    int id = msg->lm_msgid;
    if (id < 0 || static_cast<unsigned int>(id) >= t->row_count) return detach_loose(msg);
    ldap_msg_row *row = &t->rows[id];
    // Only a message whose list starts at the row's head belongs to the row;
    // anything else (a row given back and taken again, a message made by
    // hand) is released as a loose list.
    LDAPMessage *start = msg;
    while (start->lm_prev) start = start->lm_prev;
    if (!row->head || start != row->head) return detach_loose(msg);

    int type;
    if (alone(msg)) {
        type = msg->lm_msgtype;
        if (msg == row->head) LDAP_TRACE(LDAP_DBG_CALLS, "ldap_msgfree_direct: removing head message\n");
        ldap_row_unlink(row, msg);
    } else {
        type = row->tail ? row->tail->lm_msgtype : msg->lm_msgtype;
        // Responses not yet handed out may be among those that leave.
        for (LDAPMessage *m = msg; m && row->pending; m = m->lm_next)
            if (m == row->pending) row->pending = nullptr;
        if (msg->lm_prev) msg->lm_prev->lm_next = nullptr;
        else row->head = nullptr;
        row->tail = msg->lm_prev;
        msg->lm_prev = nullptr;
    }
    if ((row->flags & LDAP_ROW_FINAL) && !row->head) ldap_msg_table_release_msgid_direct(t, id);
    return type;
}

} // namespace

void free_msg(LDAPMessage *msg, int all) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "free_msg: msg(%p), all(%d)\n", vp(msg), all);
    while (msg) {
        LDAPMessage *next = msg->lm_next;
        if (msg->lm_ber) ber_free(msg->lm_ber, 1);
        entry_index_free(msg);
        free(msg);
        if (!all) break;
        msg = next;
    }
}

int ldap_msgfree_direct(LDAPMessage *msg) noexcept {
    if (!msg) return 0;
    LDAPConn *lc = msg->lm_conn;
    ldap_msg_table *t = lc ? lc->lc_table : nullptr;
    bool one = alone(msg);
    int type;
    if (t) {
        LDAP_LOCK_GUARD(g, &t->table_lock);
        if (!g.ok()) {
            // Unlinking without the lock would race the readers sorting
            // into this row; the message stays where it is.
            if (lc->lc_ld) set_ld_error(lc->lc_ld, LDAP_LOCK_ERROR, nullptr, nullptr);
            return 0;
        }
        type = detach_from_row(t, msg);
    } else {
        type = detach_loose(msg);
    }
    free_msg(msg, one ? 0 : 1);
    return type;
}

LDAPMessage *ldap_first_message_direct(LDAPMessage *chain) noexcept { return chain; }

LDAPMessage *ldap_next_message_direct(LDAPMessage *msg) noexcept {
    if (!msg || alone(msg)) return nullptr;
    return msg->lm_next;
}

extern "C" int ldap_msgid(LDAPMessage *msg) noexcept { return msg ? msg->lm_msgid : -1; }

extern "C" int ldap_msgtype(LDAPMessage *msg) noexcept { return msg ? msg->lm_msgtype : 0; }

extern "C" int ldap_msgfree(LDAPMessage *msg) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_msgfree entered, msg=%p\n", vp(msg));
    if (!msg) return 0;
    if (!msg->lm_conn) {
        LDAP_TRACE(LDAP_DBG_CALLS, "ldap_msgfree: server pointer NULL\n");
        // Belongs to no row: nothing to give back, but still the caller's
        // memory to release.
        ldap_msgfree_direct(msg);
        return 0;
    }
    LDAP *ld = msg->lm_conn->lc_ld;
    if (!ld) {
        LDAP_TRACE(LDAP_DBG_CALLS, "ldap_msgfree: ld pointer NULL\n");
        ldap_msgfree_direct(msg);
        return 0;
    }
    LdapCallGate gate(ld);
    if (!gate.ok()) return 0;
    return ldap_msgfree_direct(msg);
}

namespace {

// The walking calls share one frame: gate, cleared error, the entry and
// return traces under the call's own name.
template <class Step>
LDAPMessage *walk_call(LDAP *ld, const char *name, LDAPMessage *msg, Step step) noexcept {
    LdapCallGate gate(ld);
    if (!gate.ok()) return nullptr;
    set_ld_error(ld, LDAP_SUCCESS, nullptr, nullptr);
    LDAP_TRACE(LDAP_DBG_CALLS, "%s: ld(%p) msg(%p)\n", name, vp(ld), vp(msg));
    LDAPMessage *m = step(msg);
    LDAP_TRACE(LDAP_DBG_CALLS, "%s: returning (%p)\n", name, vp(m));
    return m;
}

template <class Count>
int count_call(LDAP *ld, const char *name, LDAPMessage *chain, Count count) noexcept {
    LdapCallGate gate(ld);
    if (!gate.ok()) return -1;
    set_ld_error(ld, LDAP_SUCCESS, nullptr, nullptr);
    LDAP_TRACE(LDAP_DBG_CALLS, "%s: ld(%p) msg(%p)\n", name, vp(ld), vp(chain));
    int n = count(chain);
    LDAP_TRACE(LDAP_DBG_CALLS, "%s: returning (%d)\n", name, n);
    return n;
}

LDAPMessage *next_of_type(LDAPMessage *m, int type) noexcept { return m ? find_type(m->lm_next, type) : nullptr; }

} // namespace

extern "C" LDAPMessage *ldap_first_message(LDAP *ld, LDAPMessage *chain) noexcept {
    return walk_call(ld, "ldap_first_message", chain, ldap_first_message_direct);
}

extern "C" LDAPMessage *ldap_next_message(LDAP *ld, LDAPMessage *msg) noexcept {
    return walk_call(ld, "ldap_next_message", msg, ldap_next_message_direct);
}

extern "C" int ldap_count_messages(LDAP *ld, LDAPMessage *chain) noexcept {
    return count_call(ld, "ldap_count_messages", chain, [](LDAPMessage *c) {
        int n = 0;
        for (LDAPMessage *m = c; m; m = ldap_next_message_direct(m)) ++n;
        return n;
    });
}

extern "C" LDAPMessage *ldap_first_entry(LDAP *ld, LDAPMessage *chain) noexcept {
    return walk_call(ld, "ldap_first_entry", chain, [](LDAPMessage *c) { return find_type(c, kSearchEntry); });
}

extern "C" LDAPMessage *ldap_next_entry(LDAP *ld, LDAPMessage *entry) noexcept {
    return walk_call(ld, "ldap_next_entry", entry, [](LDAPMessage *e) { return next_of_type(e, kSearchEntry); });
}

extern "C" int ldap_count_entries(LDAP *ld, LDAPMessage *chain) noexcept {
    return count_call(ld, "ldap_count_entries", chain, [](LDAPMessage *c) { return count_type(c, kSearchEntry); });
}

extern "C" LDAPMessage *ldap_first_reference(LDAP *ld, LDAPMessage *chain) noexcept {
    return walk_call(ld, "ldap_first_reference", chain,
                     [](LDAPMessage *c) { return find_type(c, kSearchReference); });
}

extern "C" LDAPMessage *ldap_next_reference(LDAP *ld, LDAPMessage *ref) noexcept {
    return walk_call(ld, "ldap_next_reference", ref,
                     [](LDAPMessage *r) { return next_of_type(r, kSearchReference); });
}

extern "C" int ldap_count_references(LDAP *ld, LDAPMessage *chain) noexcept {
    return count_call(ld, "ldap_count_references", chain,
                      [](LDAPMessage *c) { return count_type(c, kSearchReference); });
}
