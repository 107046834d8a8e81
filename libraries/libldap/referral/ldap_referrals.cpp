// ldap_referrals.cpp - following referrals: deciding whether a response is
// a referral (a result with code 10, a search continuation reference, an
// LDAPv2 "Referral:" text), picking a connection to the referred server,
// binding there, re-encoding the request for it, linking the two rows, and
// the final responses of requests whose referrals could not be followed.
//
// Locks: the message tables' locks one at a time, never two together
// (walks up a chain take and release each in turn); ld_conn_lock inside
// find_connection and drop_referral_connection; ld_lock alone to read the
// rebind procedure, the version and the remembered SASL bind;
// ld_thread_lock inside set_thread_connection. Chasing itself runs with no
// lock held: it waits for the child's responses like any other waiter.
//
// Credentials: a referred server gets them only from the session's rebind
// procedure, which is called with the calling thread routed to the
// referral connection. The remembered SASL bind is replayed only when the
// procedure asks for it (LDAP_AUTH_SASL). Copies of credentials and the
// bind request's octets are wiped once sent; none of them is traced.
#include <string.h>
#include <strings.h>

#include "common/alloc.h"
#include "common/clock.h"
#include "common/lock.h"
#include "controls/controls.h"
#include "debug/ldapdbg.h"
#include "exchange/exchange.h"
#include "liblber/lber_ldap.h"
#include "referral/ldap_chase_wire.h"
#include "referral/referral.h"
#include "session/session.h"
#include "transport/transport.h"

// The filter encoder lives with the operations, above this layer. A
// SearchRequest can only have been made by code that encodes filters, so
// whenever a referred search needs a URL's filter the encoder is linked;
// the reference is weak so that this layer links on its own.
int put_filter(BerElement *ber, const char *filter, int nested) noexcept __attribute__((weak));

namespace {

using velorn_ref::Tlv;
using velorn_ref::Wire;

constexpr int kDelRequest = 0x4A;
constexpr int kBindRequest = 0x60;
constexpr int kSearchRequest = 0x63;
constexpr int kModifyRequest = 0x66;
constexpr int kAddRequest = 0x68;
constexpr int kModDnRequest = 0x6C;
constexpr int kCompareRequest = 0x6E;
constexpr int kSearchReference = 0x73;
constexpr int kSearchEntry = 0x64;
constexpr int kBindResponse = 0x61;
constexpr unsigned int kReferralTag = 0xA3;
constexpr unsigned int kControlsTag = 0xA0;
constexpr int kSimpleAuthTag = 0x80;
constexpr int kSaslAuthTag = 0xA3;
constexpr const char *kPagedOid = "1.2.840.113556.1.4.319";
// Every hop nests one wait in the one before: past this depth the chain
// stops whatever the hop limit says, so that no hop limit can exhaust the
// stack of the waiting thread.
constexpr int kNestingCeiling = 32;
// A chain longer than this is a loop in the links, not a chain.
constexpr int kMaxChainWalk = 1024;
// *err of a chase whose child has not answered within the caller's time:
// the link stays and a later wait goes on with the child.
constexpr int kChildPending = -2;

inline ldap_msg_row *row_of(ldap_msg_table *t, int id) noexcept {
    if (!t || id <= 0 || static_cast<unsigned int>(id) >= t->row_count) return nullptr;
    return &t->rows[id];
}

void wipe(void *p, size_t n) noexcept {
    ldap_int_wipe(p, n);
}

void free_secret(struct berval *bv) noexcept {
    if (!bv) return;
    if (bv->bv_val) {
        wipe(bv->bv_val, bv->bv_len);
        free(bv->bv_val);
    }
    free(bv);
}

void free_url_list(char **urls) noexcept {
    if (!urls) return;
    for (char **p = urls; *p; ++p) free(*p);
    free(urls);
}

// The octets of a request record's whole LDAPMessage: a request's element
// holds what was written, from its start to the write position.
bool request_octets(const LDAPMessage *req, Wire *out) noexcept {
    if (!req || !req->lm_ber || !req->lm_ber->ber_buf || !req->lm_ber->ber_ptr ||
        req->lm_ber->ber_ptr < req->lm_ber->ber_buf)
        return false;
    *out = Wire(req->lm_ber->ber_buf, static_cast<size_t>(req->lm_ber->ber_ptr - req->lm_ber->ber_buf));
    return true;
}

// A request taken apart: its operation, the entry it names, what follows
// the name, and its controls.
struct RequestView {
    unsigned int tag = 0;
    const unsigned char *name = nullptr;
    size_t name_len = 0;
    Wire after_name;          // the operation's contents after the name
    long scope = -1;          // a SearchRequest's scope
    bool has_controls = false;
    Tlv controls;
};

bool view_request(const LDAPMessage *req, RequestView *v) noexcept {
    Wire all;
    if (!request_octets(req, &all)) return false;
    Tlv msg, id, op;
    if (!all.expect(0x30, &msg)) return false;
    Wire m(msg);
    if (!m.expect(0x02, &id) || !m.next(&op)) return false;
    v->tag = op.tag;
    if (op.tag == static_cast<unsigned int>(kDelRequest)) {
        v->name = op.body;
        v->name_len = op.len;
        v->after_name = Wire(op.end(), 0);
    } else {
        if (!(op.tag & 0x20u)) return false;
        Wire o(op);
        Tlv first;
        if (op.tag == static_cast<unsigned int>(kBindRequest)) {
            Tlv version;
            if (!o.expect(0x02, &version)) return false;
        }
        if (!o.expect(0x04, &first)) {
            // A request without an entry name (an extended request): only
            // its kind is of use.
            if (op.tag == static_cast<unsigned int>(kBindRequest) ||
                op.tag == static_cast<unsigned int>(kSearchRequest) ||
                op.tag == static_cast<unsigned int>(kModifyRequest) ||
                op.tag == static_cast<unsigned int>(kAddRequest) ||
                op.tag == static_cast<unsigned int>(kModDnRequest) ||
                op.tag == static_cast<unsigned int>(kCompareRequest))
                return false;
            first = Tlv();
            first.body = o.pos();
        }
        v->name = first.body;
        v->name_len = first.len;
        v->after_name = o;
        if (op.tag == static_cast<unsigned int>(kSearchRequest)) {
            Wire s = o;
            Tlv scope;
            if (!s.expect(0x0A, &scope) || !Wire::int_of(scope, &v->scope)) return false;
        }
    }
    if (!m.at_end()) {
        if (!m.expect(kControlsTag, &v->controls)) return false;
        v->has_controls = true;
    }
    return true;
}

const char *scope_name(long scope) noexcept {
    switch (scope) {
    case -1: return "NONE";
    case LDAP_SCOPE_BASE: return "BASE";
    case LDAP_SCOPE_ONELEVEL: return "ONE";
    case LDAP_SCOPE_SUBTREE: return "SUB";
    default: return "invalid scope";
    }
}

int write_raw(BerElement *ber, const unsigned char *p, size_t n) noexcept {
    if (n == 0) return 0;
    return fber_write(ber, reinterpret_cast<const char *>(p), static_cast<ber_len_t>(n)) ==
                   static_cast<int>(n)
               ? 0
               : -1;
}

// Writes the controls of a source request except the first paged-results
// control, which belongs to the source server's paging; nothing when none
// is left.
int write_controls_without_paging(BerElement *ber, const Tlv &controls) noexcept {
    bool wrote_head = false;
    bool dropped = false;
    for (int pass = 0; pass < 2; ++pass) {
        Wire c(controls);
        dropped = false;
        bool any = false;
        while (!c.at_end()) {
            Tlv one, oid;
            if (!c.expect(0x30, &one)) return -1;
            Wire inner(one);
            if (!inner.expect(0x04, &oid)) return -1;
            if (!dropped && oid.len == strlen(kPagedOid) && memcmp(oid.body, kPagedOid, oid.len) == 0) {
                dropped = true;
                continue;
            }
            any = true;
            if (pass == 1 && write_raw(ber, one.start, one.whole()) != 0) return -1;
        }
        if (pass == 0) {
            if (!any) return 0;
            if (fber_printf(ber, "t{", kControlsTag) < 0) return -1;
            wrote_head = true;
        }
    }
    return wrote_head && fber_printf(ber, "}") < 0 ? -1 : 0;
}

} // namespace

/* ---- re-encoding ------------------------------------------------------------- */

BerElement *re_encode_request(LDAPURLDesc *url, LDAP *ld, LDAPMessage *source, int new_msgid) noexcept {
    RequestView v;
    if (!view_request(source, &v)) {
        if (ld) set_ld_error(ld, LDAP_DECODING_ERROR, nullptr, nullptr);
        return nullptr;
    }
    switch (v.tag) {
    case kDelRequest:
    case kSearchRequest:
    case kModifyRequest:
    case kAddRequest:
    case kModDnRequest:
    case kCompareRequest:
        break;
    default:
        LDAP_TRACE(LDAP_DBG_ERRORS, "re_encode_request: Uknown request to encode, tag = %d\n", static_cast<int>(v.tag));
        if (ld) set_ld_error(ld, LDAP_OTHER, nullptr, nullptr);
        return nullptr;
    }
    const char *dn = nullptr;
    size_t dn_len = 0;
    if (url && url->lud_dn) {
        dn = url->lud_dn;
        dn_len = strlen(dn);
    } else {
        dn = reinterpret_cast<const char *>(v.name);
        dn_len = v.name_len;
    }
    long scope = v.scope;
    if (v.tag == static_cast<unsigned int>(kSearchRequest) && url && url->lud_scope >= 0) scope = url->lud_scope;
    const char *filter = (v.tag == static_cast<unsigned int>(kSearchRequest) && url) ? url->lud_filter : nullptr;
    if (LDAP_DEBUG_MASK() != 0) {
        // The DN is not NUL-terminated in the source; trace a bounded copy.
        char shown[256];
        size_t n = dn_len < sizeof shown - 1 ? dn_len : sizeof shown - 1;
        memcpy(shown, dn, n);
        shown[n] = '\0';
        LDAP_TRACE(LDAP_DBG_CALLS, "re_encode_request: new msgid %d, new dn <%s>, new scope <%s>, new filter <%s>\n",
                   new_msgid, shown, scope_name(v.tag == static_cast<unsigned int>(kSearchRequest) ? scope : -1),
                   filter ? filter : "NONE");
    }

    BerElement *ber = ld ? ldap_new_request_ber(ld, 0) : fber_alloc();
    if (!ber) {
        if (ld) set_ld_error(ld, LDAP_NO_MEMORY, nullptr, nullptr);
        return nullptr;
    }
    int rc = LDAP_SUCCESS;
    auto fail = [&](int code) {
        if (rc == LDAP_SUCCESS) rc = code;
    };
    // The names are wire octets already (the source request's, or the
    // URL's, which came from the server): no translation.
    if (fber_printf(ber, "{i", new_msgid) < 0) fail(LDAP_ENCODING_ERROR);
    if (rc == LDAP_SUCCESS && v.tag == static_cast<unsigned int>(kDelRequest)) {
        if (fber_printf_w(ber, "to", kDelRequest, dn, static_cast<int>(dn_len)) < 0) fail(LDAP_ENCODING_ERROR);
    } else if (rc == LDAP_SUCCESS) {
        if (fber_printf_w(ber, "t{o", static_cast<int>(v.tag), dn, static_cast<int>(dn_len)) < 0)
            fail(LDAP_ENCODING_ERROR);
        Wire rest = v.after_name;
        if (rc == LDAP_SUCCESS && v.tag == static_cast<unsigned int>(kSearchRequest)) {
            Tlv scope_el, deref, size, time, types, filt;
            if (!rest.expect(0x0A, &scope_el) || !rest.expect(0x0A, &deref) || !rest.expect(0x02, &size) ||
                !rest.expect(0x02, &time) || !rest.expect(0x01, &types) || !rest.next(&filt)) {
                fail(LDAP_DECODING_ERROR);
            } else if (fber_printf(ber, "e", static_cast<int>(scope)) < 0 ||
                       write_raw(ber, deref.start, static_cast<size_t>(types.end() - deref.start)) != 0) {
                fail(LDAP_ENCODING_ERROR);
            } else if (filter) {
                if (!put_filter) {
                    fail(LDAP_FILTER_ERROR);
                } else if (put_filter(ber, filter, 0) != 0) {
                    fail(LDAP_FILTER_ERROR);
                }
            } else if (write_raw(ber, filt.start, filt.whole()) != 0) {
                fail(LDAP_ENCODING_ERROR);
            }
        }
        // Everything after (the attribute list of a search; the changes,
        // attributes, new RDN or assertion of the others) goes byte for
        // byte.
        if (rc == LDAP_SUCCESS && write_raw(ber, rest.pos(), rest.remaining()) != 0) fail(LDAP_ENCODING_ERROR);
        if (rc == LDAP_SUCCESS && fber_printf(ber, "}") < 0) fail(LDAP_ENCODING_ERROR);
    }
    if (rc == LDAP_SUCCESS && v.has_controls && write_controls_without_paging(ber, v.controls) != 0)
        fail(LDAP_ENCODING_ERROR);
    if (rc == LDAP_SUCCESS && fber_printf(ber, "}") < 0) fail(LDAP_ENCODING_ERROR);
    if (rc != LDAP_SUCCESS) {
        fber_free(ber);
        if (ld) set_ld_error(ld, rc, nullptr, nullptr);
        return nullptr;
    }
    return ber;
}

/* ---- referral text and the chain ---------------------------------------------- */

int append_referral(char **textp, const char *url) noexcept {
    if (!textp) return LDAP_PARAM_ERROR;
    static const char kHead[] = "Referral:\n";
    bool empty = !url || !*url;
    size_t old = *textp ? strlen(*textp) : 0;
    size_t add = empty ? 1 : strlen(url) + 1;
    size_t head = *textp ? 0 : sizeof kHead - 1;
    char *n = static_cast<char *>(ldap_int_realloc(*textp, old + head + add + 1));
    if (!n) return LDAP_NO_MEMORY;
    char *p = n + old;
    if (head) {
        memcpy(p, kHead, head);
        p += head;
    }
    if (empty) {
        *p++ = ' ';
    } else {
        memcpy(p, url, add - 1);
        p += add - 1;
        *p++ = '\n';
    }
    *p = '\0';
    *textp = n;
    return LDAP_SUCCESS;
}

void record_failed_referral(ldap_msg_table *t, int msgid, const char *url, int code) noexcept {
    for (int depth = 0; t && depth < kMaxChainWalk; ++depth) {
        LDAP_LOCK_GUARD(g, &t->table_lock);
        if (!g.ok()) return;
        ldap_msg_row *row = row_of(t, msgid);
        if (!row || !(row->flags & LDAP_ROW_IN_USE)) return;
        if (row->parent) {
            ldap_msg_table *pt = row->parent->table;
            int pid = row->parent->msgid;
            g.unlock();
            t = pt;
            msgid = pid;
            continue;
        }
        ldap_msg_table_note_referrals(t);
        if (append_referral(&row->referral_text, url) != LDAP_SUCCESS)
            LDAP_TRACE(LDAP_DBG_ERRORS, "record_failed_referral: no memory for the referral text\n");
        // The first failure decides the code of the final response.
        if (row->kept_rc == 0 && code != 0 && code != -1) row->kept_rc = code;
        return;
    }
}

namespace {

// How deep msgid's row sits in its chain (0 for a root).
int chain_depth(ldap_msg_table *t, int msgid) noexcept {
    int depth = 0;
    for (; t && depth < kMaxChainWalk; ++depth) {
        LDAP_LOCK_GUARD(g, &t->table_lock);
        if (!g.ok()) break;
        ldap_msg_row *row = row_of(t, msgid);
        if (!row || !row->parent) break;
        ldap_msg_table *pt = row->parent->table;
        msgid = row->parent->msgid;
        t = pt;
    }
    return depth;
}

bool same_conn(const LDAPConn *a, const LDAPConn *b) noexcept {
    if (a == b) return true;
    if (!a || !b || a->lc_port != b->lc_port || !a->lc_host || !b->lc_host) return false;
    return strcasecmp(a->lc_host, b->lc_host) == 0;
}

bool same_dn(const unsigned char *a, size_t alen, const char *b, size_t blen) noexcept {
    return alen == blen && (alen == 0 || strncasecmp(reinterpret_cast<const char *>(a), b, alen) == 0);
}

// Whether a request for dn with scope on lc is already on the chain that
// ends at msgid's row: following it would ask the same server the same
// question again.
bool on_chain(ldap_msg_table *t, int msgid, const LDAPConn *lc, const char *dn, size_t dn_len, long scope) noexcept {
    for (int depth = 0; t && depth < kMaxChainWalk; ++depth) {
        LDAP_LOCK_GUARD(g, &t->table_lock);
        if (!g.ok()) return false;
        ldap_msg_row *row = row_of(t, msgid);
        if (!row) return false;
        RequestView v;
        if (row->request && view_request(row->request, &v) && same_conn(t->connection, lc) &&
            same_dn(v.name, v.name_len, dn, dn_len) && v.scope == scope)
            return true;
        if (!row->parent) return false;
        ldap_msg_table *pt = row->parent->table;
        msgid = row->parent->msgid;
        t = pt;
    }
    return false;
}

// Appends a message made or kept for the row as its last response.
void append_made(ldap_msg_row *row, LDAPMessage *m, int msgid, ldap_msg_table *t) noexcept {
    m->lm_msgid = msgid;
    m->lm_conn = t->connection;
    m->lm_next = nullptr;
    m->lm_prev = row->tail;
    if (row->tail) row->tail->lm_next = m;
    else row->head = m;
    row->tail = m;
}

// Whether msgid's row serves another request's referral.
bool is_child_row(ldap_msg_table *t, int msgid) noexcept {
    LDAP_LOCK_GUARD(g, &t->table_lock);
    ldap_msg_row *row = g.ok() ? row_of(t, msgid) : nullptr;
    return row && row->parent;
}

// Takes a response out of its row and releases it.
void drop_response(LDAPMessage *msg) noexcept {
    if (!msg) return;
    ldap_msg_table_unlink_msg(msg);
    free_msg(msg, 0);
}

// The remaining time of a deadline as a time value for the waits below;
// NULL when there is none.
struct timeval *left_of(long long deadline, struct timeval *tv) noexcept {
    return ldap_clock::remaining_timeval(deadline, tv) ? tv : nullptr;
}

} // namespace

/* ---- connections ------------------------------------------------------------- */

void drop_referral_connection(LDAP *ld, LDAPConn *lc) noexcept {
    if (!ld || !lc) return;
    LDAPConn *release = nullptr;
    {
        LDAP_LOCK_GUARD(g, &ld->ld_conn_lock);
        if (!g.ok()) {
            set_ld_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr);
            return;
        }
        // The default connection is never dropped.
        LDAPConn *prev = ld->ld_servers;
        while (prev && prev->lc_next != lc) prev = prev->lc_next;
        if (!prev) return;
        bool idle = false;
        if (lc->lc_table) {
            LDAP_LOCK_GUARD(tg, &lc->lc_table->table_lock);
            idle = tg.ok() && lc->lc_table->free_rows == static_cast<int>(lc->lc_table->row_count) &&
                   !lc->lc_table->rows[0].head && !lc->lc_table->waiters && !lc->lc_table->reader_busy;
        }
        if (idle) {
            prev->lc_next = lc->lc_next;
            lc->lc_next = nullptr;
            release = lc;
        } else {
            // Rows still in use hold messages that point to this record:
            // it stays in the list, closed, so that no later referral picks
            // it, and goes with the session.
            __atomic_store_n(&lc->lc_closed, 1, __ATOMIC_RELEASE);
        }
    }
    if (release) ldap_free_connections(release);
}

namespace {

// What a target is checked against before it is used: the request that
// got the referral.
struct ChainProbe {
    ldap_msg_table *table;
    int msgid;
    const unsigned char *dn;
    size_t dn_len;
    long scope;
};

} // namespace

LDAPConn *get_referral_connection(LDAP *ld, char **urls, LDAPURLDesc **descp, int *err, const void *probe_v) noexcept {
    const auto *probe = static_cast<const ChainProbe *>(probe_v);
    *descp = nullptr;
    *err = LDAP_SUCCESS;
    int refused = 0;   // a URL refused for a reason of its own (118, 100)
    for (char **u = urls; u && *u; ++u) {
        LDAP_TRACE(LDAP_DBG_CALLS, "get_referral_connection: parsing %s\n", *u);
        LDAPURLDesc *d = nullptr;
        int prc = ldap_url_parse_internal(*u, &d);
        if (prc != LDAP_SUCCESS) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "chase_v3_referrals error parsing referral: %d - %s\n", prc, ldap_err2string(prc));
            if (prc == LDAP_URL_NO_MEMORY) {
                LDAP_TRACE(LDAP_DBG_ERRORS, "get_referral_connection: memory error\n");
                set_ld_error(ld, LDAP_NO_MEMORY, nullptr, nullptr);
                *err = LDAP_NO_MEMORY;
                return nullptr;
            }
            continue;
        }
        // A referral to a server over ldaps must not be followed in clear:
        // a session without SSL has no secure socket to give it.
        if (d->lud_scheme && strcasecmp(d->lud_scheme, "ldaps") == 0 && !ld->ld_ssl) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "get_referral_connection: ldaps referral on a plain session not followed\n");
            if (!refused) refused = LDAP_SSL_NOT_AVAILABLE;
            ldap_free_urldesc(d);
            continue;
        }
        if (!d->lud_host || !*d->lud_host) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "get_referral_connection: referral without a host not followed\n");
            ldap_free_urldesc(d);
            continue;
        }
        int frc = LDAP_SUCCESS;
        LDAPConn *lc = find_connection(ld, d->lud_host, d->lud_port, 1, &frc, 0);
        if (lc) {
            if (probe) {
                const char *dn = d->lud_dn ? d->lud_dn : reinterpret_cast<const char *>(probe->dn);
                size_t dn_len = d->lud_dn ? strlen(d->lud_dn) : probe->dn_len;
                long scope = probe->scope >= 0 && d->lud_scope >= 0 ? d->lud_scope : probe->scope;
                if (on_chain(probe->table, probe->msgid, lc, dn, dn_len, scope)) {
                    LDAP_TRACE(LDAP_DBG_ERRORS, "get_referral_connection: referral loop detected at %s\n", *u);
                    if (!refused) refused = LDAP_CLIENT_LOOP;
                    ldap_free_urldesc(d);
                    continue;
                }
            }
            *descp = d;
            return lc;
        }
        ldap_free_urldesc(d);
        if (frc == LDAP_SUCCESS || frc == LDAP_SERVER_DOWN || frc == LDAP_TIMEOUT) {
            set_ld_error(ld, LDAP_SUCCESS, nullptr, nullptr);
            if (frc == LDAP_TIMEOUT && !refused) refused = LDAP_TIMEOUT;
            continue;
        }
        if (frc == LDAP_NO_MEMORY) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "get_referral_connection: memory error 2\n");
            *err = LDAP_NO_MEMORY;
        } else {
            LDAP_TRACE(LDAP_DBG_ERRORS, "get_referral_connection: unknown err %d\n", frc);
            *err = LDAP_OTHER;
        }
        set_ld_error(ld, *err, nullptr, nullptr);
        return nullptr;
    }
    LDAP_TRACE(LDAP_DBG_ERRORS, "get_referral_connection: No valid connection found\n");
    *err = refused ? refused : LDAP_SERVER_DOWN;
    set_ld_error(ld, *err, nullptr, nullptr);
    return nullptr;
}

/* ---- the referral bind --------------------------------------------------------- */

namespace {

// What a bind on the referral connection sends.
struct ReferralBind {
    int version;
    const char *dn;
    const char *mech;            // NULL: simple
    const char *secret;
    ber_len_t secret_len;
    bool has_secret;
    LDAPControl **ctrls;
};

// Sends one BindRequest on lc and waits for its response, the calling
// thread routed to lc. The request's octets (the password is among them)
// are wiped as soon as they are written.
int bind_on(LDAP *ld, LDAPConn *lc, const ReferralBind &b, long long deadline) noexcept {
    ldap_msg_table *t = lc->lc_table;
    LDAPMessage *req = ldap_new_msg(lc);
    if (!req) return LDAP_NO_MEMORY;
    int id = ldap_msg_table_get_next_msgid(t);
    if (id <= 0) {
        free_msg(req, 0);
        return LDAP_LOCAL_ERROR;
    }
    req->lm_msgid = id;
    req->lm_msgtype = kBindRequest;
    req->lm_ber = ldap_new_request_ber(ld, 0);
    int rc = LDAP_SUCCESS;
    if (!req->lm_ber) {
        rc = LDAP_NO_MEMORY;
    } else if (fber_printf(req->lm_ber, "{it{is", id, kBindRequest, b.version, b.dn ? b.dn : "") < 0) {
        rc = LDAP_ENCODING_ERROR;
    } else if (!b.mech) {
        if (fber_printf(req->lm_ber, "to", kSimpleAuthTag, b.secret ? b.secret : "", static_cast<int>(b.secret_len)) < 0)
            rc = LDAP_ENCODING_ERROR;
    } else if (fber_printf(req->lm_ber, "t{s", kSaslAuthTag, b.mech) < 0 ||
               (b.has_secret && fber_put_ostring_w(req->lm_ber, b.secret, b.secret_len, LBER_DEFAULT) < 0) ||
               fber_printf(req->lm_ber, "}") < 0) {
        rc = LDAP_ENCODING_ERROR;
    }
    if (rc == LDAP_SUCCESS && fber_printf(req->lm_ber, "}") < 0) rc = LDAP_ENCODING_ERROR;
    if (rc == LDAP_SUCCESS && b.ctrls && b.ctrls[0] && put_ctrls_into_ber(req->lm_ber, b.ctrls) != LDAP_SUCCESS)
        rc = LDAP_ENCODING_ERROR;
    if (rc == LDAP_SUCCESS && fber_printf(req->lm_ber, "}") < 0) rc = LDAP_ENCODING_ERROR;
    int placed = 0;
    struct timeval tv {};
    if (rc == LDAP_SUCCESS) rc = ldap_msg_table_send_message(t, ld, req, &placed, left_of(deadline, &tv));
    // Written or not, the octets are not needed any more.
    {
        LDAP_LOCK_GUARD(g, &t->table_lock);
        if (req->lm_ber && req->lm_ber->ber_buf && req->lm_ber->ber_end > req->lm_ber->ber_buf)
            wipe(req->lm_ber->ber_buf, static_cast<size_t>(req->lm_ber->ber_end - req->lm_ber->ber_buf));
    }
    if (rc != LDAP_SUCCESS) {
        ldap_release_msg_id(req);
        if (!placed) free_msg(req, 0);
        return rc;
    }
    LDAPMessage *res = nullptr;
    int got = ldap_result_int(ld, id, LDAP_MSG_ALL, left_of(deadline, &tv), &res);
    if (got == 0) {
        ldap_sync_wait_timed_out(ld, id);
        if (res) ldap_msgfree_direct(res);
        return LDAP_TIMEOUT;
    }
    if (got < 0) {
        int e = get_ld_errno(ld);
        if (res) ldap_msgfree_direct(res);
        // A wait that failed on the connection leaves the row behind.
        ldap_msg_table_release_msgid(t, id);
        return e != LDAP_SUCCESS ? e : LDAP_SERVER_DOWN;
    }
    return result_to_error(ld, res, 1);
}

} // namespace

int send_referral_bind_request(LDAP *ld, LDAPConn *lc, struct timeval *timeout) noexcept {
    if (!ld || !lc || !lc->lc_table) return LDAP_PARAM_ERROR;
    long long deadline = ldap_clock::earlier(timeout ? ldap_clock::deadline_after(timeout) : ldap_default_deadline(ld),
                                             ldap_call_deadline());
    LDAP_REBINDPROC_CALLBACK proc = nullptr;
    int version = LDAP_VERSION3;
    {
        LDAP_LOCK_GUARD(g, &ld->ld_lock);
        if (!g.ok()) {
            set_ld_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr);
            return LDAP_LOCK_ERROR;
        }
        proc = ld->ld_rebind_proc;
        ldap_get_option_direct(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    }
    if (!proc && version >= LDAP_VERSION3) {
        LDAP_TRACE(LDAP_DBG_CALLS,
                   "send_referral_bind_request: no rebind proc specified. Anonymous bind is implicit for LDAPV3\n");
        return LDAP_SUCCESS;
    }
    // The procedure answers for the server the thread is routed to, so
    // that LDAP_OPT_HOST_NAME names the referred server, not the session's.
    LDAPConn *before = get_default_connection(ld);
    int rc = set_thread_connection(ld, lc);
    if (rc != LDAP_SUCCESS) return rc;
    auto unroute = [&]() {
        if (before && before != ld->ld_defconn) set_thread_connection(ld, before);
        else set_thread_connection(ld, nullptr);
    };
    char *dn = nullptr;
    char *password = nullptr;
    int method = LDAP_AUTH_SIMPLE;
    if (proc) {
        rc = proc(ld, &dn, &password, &method, 0);
        if (rc != LDAP_SUCCESS) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "send_referral_bind_request: rebind procedure returned rc=%d\n", rc);
            // Whatever it handed out before failing is its own to release.
            proc(ld, &dn, &password, &method, 1);
            set_ld_error(ld, rc, nullptr, nullptr);
            unroute();
            return rc;
        }
    }
    bool empty = (!dn || !*dn) && (!password || !*password);
    if (version >= LDAP_VERSION3 && method == LDAP_AUTH_SIMPLE && empty) {
        LDAP_TRACE(LDAP_DBG_CALLS,
                   "send_referral_bind_request: bind supressed, rebindproc specified anonymous bind\n");
        if (proc) proc(ld, &dn, &password, &method, 1);
        unroute();
        return LDAP_SUCCESS;
    }
    ReferralBind b{version, dn ? dn : "", nullptr, password ? password : "",
                   static_cast<ber_len_t>(password ? strlen(password) : 0), true, nullptr};
    char *mech = nullptr;
    struct berval *cred = nullptr;
    LDAPControl **ctrls = nullptr;
    if (method == LDAP_AUTH_SASL) {
        // Only now, asked for by the procedure, is the session's own SASL
        // bind repeated at the referred server.
        bool have = false;
        rc = LDAP_SUCCESS;
        {
            LDAP_LOCK_GUARD(g, &ld->ld_lock);
            if (!g.ok()) {
                rc = LDAP_LOCK_ERROR;
            } else if (ld->ld_bind_method == LDAP_BIND_METHOD_SASL && ld->ld_bind_mech) {
                have = true;
                mech = ldap_int_strdup(ld->ld_bind_mech);
                if (!mech) {
                    LDAP_TRACE(LDAP_DBG_ERRORS, "send_referral_bind_request: Failed to alloc cred\n");
                    rc = LDAP_NO_MEMORY;
                } else if (ld->ld_bind_cred) {
                    cred = static_cast<struct berval *>(ldap_int_calloc(1, sizeof(struct berval)));
                    if (cred) cred->bv_val = static_cast<char *>(ldap_int_malloc(ld->ld_bind_cred->bv_len + 1u));
                    if (!cred || !cred->bv_val) {
                        LDAP_TRACE(LDAP_DBG_ERRORS, "send_referral_bind_request: Failed to alloc cred->bv_val\n");
                        free(cred);
                        cred = nullptr;
                        rc = LDAP_NO_MEMORY;
                    } else {
                        if (ld->ld_bind_cred->bv_len) memcpy(cred->bv_val, ld->ld_bind_cred->bv_val, ld->ld_bind_cred->bv_len);
                        cred->bv_val[ld->ld_bind_cred->bv_len] = '\0';
                        cred->bv_len = ld->ld_bind_cred->bv_len;
                    }
                }
            }
        }
        if (rc == LDAP_SUCCESS && !have) rc = LDAP_AUTH_UNKNOWN;   // nothing to repeat
        if (rc == LDAP_SUCCESS) {
            if (strcmp(mech, "EXTERNAL") == 0) {
                b.dn = "";
                b.mech = mech;
                b.secret = nullptr;
                b.secret_len = 0;
                b.has_secret = false;
            } else {
                b.mech = mech;
                b.secret = cred ? cred->bv_val : nullptr;
                b.secret_len = cred ? cred->bv_len : 0;
                b.has_secret = cred != nullptr;
                if (ldap_copy_controls(&ctrls, ld->ld_sctrls) != LDAP_SUCCESS) rc = LDAP_NO_MEMORY;
            }
        }
    } else if (method != LDAP_AUTH_SIMPLE) {
        rc = LDAP_AUTH_UNKNOWN;
    } else {
        rc = LDAP_SUCCESS;
    }
    b.ctrls = ctrls;
    if (rc == LDAP_SUCCESS) rc = bind_on(ld, lc, b, deadline);
    if (proc) proc(ld, &dn, &password, &method, 1);
    free(mech);
    free_secret(cred);
    ldap_controls_free(ctrls);
    unroute();
    LDAP_TRACE(LDAP_DBG_CALLS, "send_referral_bind_request: Bind returned rc=%d\n", rc);
    set_ld_error(ld, rc, nullptr, nullptr);
    return rc;
}

/* ---- sending the referred request ------------------------------------------------ */

int reencode_and_send(LDAP *ld, ldap_msg_table *src, int src_id, LDAPConn *lc, LDAPURLDesc *url, int *err,
                      struct timeval *timeout) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "reencode_and_send: entered\n");
    *err = LDAP_SUCCESS;
    int rc = send_referral_bind_request(ld, lc, timeout);
    if (rc == LDAP_SERVER_DOWN) {
        *err = rc;
        return -2;
    }
    if (rc != LDAP_SUCCESS) {
        *err = rc;
        return -1;
    }
    ldap_msg_table *ct = lc->lc_table;
    int id = ldap_msg_table_get_next_msgid(ct);
    if (id <= 0) {
        *err = LDAP_LOCAL_ERROR;
        set_ld_error(ld, LDAP_LOCAL_ERROR, nullptr, nullptr);
        return -1;
    }
    LDAPMessage *req = ldap_new_msg(lc);
    if (!req) {
        ldap_msg_table_release_msgid(ct, id);
        *err = LDAP_NO_MEMORY;
        return -1;
    }
    req->lm_msgid = id;
    {
        LDAP_LOCK_GUARD(g, &src->table_lock);
        ldap_msg_row *row = g.ok() ? row_of(src, src_id) : nullptr;
        LDAPMessage *source = row ? row->request : nullptr;
        if (source) {
            req->lm_ber = re_encode_request(url, ld, source, id);
            req->lm_msgtype = source->lm_msgtype;
        }
    }
    if (!req->lm_ber) {
        // The specific cause (LDAP_OTHER for a request kind that cannot be
        // sent elsewhere, a bad URL filter, no memory) is the chase's.
        int e = get_ld_errno(ld);
        *err = e != LDAP_SUCCESS ? e : LDAP_OTHER;
        if (e == LDAP_SUCCESS) set_ld_error(ld, LDAP_OTHER, nullptr, nullptr);
        ldap_msg_table_release_msgid(ct, id);
        free_msg(req, 0);
        return -1;
    }
    int placed = 0;
    rc = ldap_msg_table_send_message(ct, ld, req, &placed, timeout);
    if (rc != LDAP_SUCCESS) {
        ldap_release_msg_id(req);
        if (!placed) free_msg(req, 0);
        *err = rc;
        return rc == LDAP_SERVER_DOWN ? -2 : -1;
    }
    return id;
}

/* ---- linking parent and child ------------------------------------------------- */

int set_parent_child_pointers(ldap_msg_table *pt, int pid, LDAPMessage *start, ldap_msg_table *ct, int cid,
                              int hops) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "set_parent_child_pointers\n");
    auto *child = static_cast<ldap_child_link *>(ldap_int_calloc(1, sizeof(ldap_child_link)));
    auto *parent = static_cast<ldap_parent_link *>(ldap_int_calloc(1, sizeof(ldap_parent_link)));
    if (!child || !parent) {
        free(child);
        free(parent);
        return LDAP_NO_MEMORY;
    }
    child->table = ct;
    child->msgid = cid;
    child->start = start;
    parent->table = pt;
    parent->msgid = pid;
    {
        LDAP_LOCK_GUARD(g, &pt->table_lock);
        ldap_msg_row *row = g.ok() ? row_of(pt, pid) : nullptr;
        if (!row) {
            free(child);
            free(parent);
            return LDAP_LOCK_ERROR;
        }
        // A child that failed before and was never merged leaves its link:
        // the new chase replaces it.
        free(row->child);
        ldap_msg_table_note_referrals(pt);
        row->child = child;
    }
    LDAP_LOCK_GUARD(g, &ct->table_lock);
    ldap_msg_row *crow = g.ok() ? row_of(ct, cid) : nullptr;
    if (!crow) {
        g.unlock();
        LDAP_LOCK_GUARD(pg, &pt->table_lock);
        ldap_msg_row *row = pg.ok() ? row_of(pt, pid) : nullptr;
        if (row && row->child == child) {
            row->child = nullptr;
            free(child);
        }
        free(parent);
        return LDAP_LOCK_ERROR;
    }
    free(crow->parent);
    crow->parent = parent;
    crow->hop_budget = hops;
    crow->flags |= LDAP_ROW_REFS_FIXED | LDAP_ROW_CHASE_REFS;
    return LDAP_SUCCESS;
}

/* ---- chasing ------------------------------------------------------------------- */

LDAPMessage *chase_v3_referrals(LDAP *ld, ldap_msg_table *t, int msgid, char **urls, LDAPMessage *response,
                                struct timeval *timeout, int *err, int hops) noexcept {
    *err = LDAP_SUCCESS;
    const char *first = urls ? urls[0] : nullptr;
    // The final response of a child that cannot be followed becomes the
    // child's failing final response (look_for_referrals), which carries
    // the URL up the chain: it is not recorded at the root as well.
    const bool record = !(response && is_last_msg(response->lm_msgtype) && is_child_row(t, msgid));
    auto note = [&](int code) {
        if (record) record_failed_referral(t, msgid, first, code);
    };
    if (hops < 0 || chain_depth(t, msgid) >= kNestingCeiling) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "chase_v3_referrals: referral limit exceeded\n");
        *err = LDAP_REFERRAL_LIMIT_EXCEEDED;
        set_ld_error(ld, LDAP_REFERRAL_LIMIT_EXCEEDED, nullptr, nullptr);
        note(*err);
        return nullptr;
    }
    // The connect, the bind and the send all end by the caller's deadline.
    LdapCallDeadline bound(ld, timeout);
    long long deadline = ldap_call_deadline();
    struct timeval tv {};

    ChainProbe probe{t, msgid, nullptr, 0, -1};
    char *probe_dn = nullptr;
    {
        LDAP_LOCK_GUARD(g, &t->table_lock);
        ldap_msg_row *row = g.ok() ? row_of(t, msgid) : nullptr;
        RequestView v;
        if (row && row->request && view_request(row->request, &v)) {
            probe_dn = static_cast<char *>(ldap_int_malloc(v.name_len + 1));
            if (probe_dn) {
                memcpy(probe_dn, v.name, v.name_len);
                probe_dn[v.name_len] = '\0';
                probe.dn = reinterpret_cast<const unsigned char *>(probe_dn);
                probe.dn_len = v.name_len;
            }
            probe.scope = v.scope;
        }
    }
    LDAPConn *lc = nullptr;
    LDAPURLDesc *url = nullptr;
    int cid = -1;
    // A bind that reports the server down drops the connection; one more
    // try opens a new one, and then the referral is given up.
    for (int attempt = 0; attempt < 2; ++attempt) {
        lc = get_referral_connection(ld, urls, &url, err, probe_dn ? &probe : nullptr);
        if (!lc) break;
        cid = reencode_and_send(ld, t, msgid, lc, url, err, left_of(deadline, &tv));
        if (cid != -2) break;
        ldap_free_urldesc(url);
        url = nullptr;
        drop_referral_connection(ld, lc);
        lc = nullptr;
    }
    free(probe_dn);
    ldap_free_urldesc(url);
    if (!lc || cid < 0) {
        if (*err == LDAP_SUCCESS) *err = LDAP_SERVER_DOWN;
        if (*err != LDAP_NO_MEMORY) note(*err);
        return nullptr;
    }
    ldap_msg_table *ct = lc->lc_table;
    if (set_parent_child_pointers(t, msgid, response, ct, cid, hops) != LDAP_SUCCESS) {
        ldap_msg_table_release_msgid(ct, cid);
        *err = LDAP_LOCK_ERROR;
        set_ld_error(ld, LDAP_LOCK_ERROR, nullptr, "Could not obtain lock");
        note(*err);
        return nullptr;
    }
    LDAPMessage *m = nullptr;
    int work = 0;
    int rc = ldap_return_one_msg(ld, cid, left_of(deadline, &tv), &m, ct, &work, 1, hops);
    if (rc == 0) {
        // Time is up; the link stays, so a later wait goes on with the
        // child where this one stopped.
        *err = kChildPending;
        return nullptr;
    }
    if (rc < 0 || !m) {
        int e = get_ld_errno(ld);
        ldap_referral_child_failed(ld, t, msgid, e != LDAP_SUCCESS ? e : LDAP_SERVER_DOWN);
        *err = -1;
        return nullptr;
    }
    ldap_msg_table_unlink_msg(m);
    int released = ldap_msg_table_drop_finished_row(ct, cid);
    if (ldap_msg_table_merge_child(&m, t, msgid, released) == 1 && m) return m;
    *err = -1;
    return nullptr;
}

void ldap_referral_child_failed(LDAP *ld, ldap_msg_table *t, int msgid, int code) noexcept {
    ldap_msg_table *ct = nullptr;
    int cid = 0;
    LDAPMessage *start = nullptr;
    {
        LDAP_LOCK_GUARD(g, &t->table_lock);
        ldap_msg_row *row = g.ok() ? row_of(t, msgid) : nullptr;
        if (!row || !row->child) return;
        ct = row->child->table;
        cid = row->child->msgid;
        start = row->child->start;
        free(row->child);
        row->child = nullptr;
        // The response that started the chase is not handed out: what the
        // caller gets instead is the failure in the final response.
        if (start) {
            for (LDAPMessage *p = row->head; p; p = p->lm_next)
                if (p == start) {
                    ldap_row_unlink(row, start);
                    free_msg(start, 0);
                    break;
                }
        }
    }
    char where[kHostEntryMax + 32];
    where[0] = '\0';
    if (ct) {
        LDAPConn *lc = ct->connection;
        if (lc && lc->lc_host) zep_snprintf(where, sizeof where, "ldap://%s:%d", lc->lc_host, lc->lc_port);
        ldap_msg_table_release_msgid(ct, cid);
    }
    if (ld) set_ld_error(ld, code, nullptr, nullptr);
    {
        // A child whose own final response was the referral has nothing
        // left to give its parent: it gets a failing final response now.
        LDAP_LOCK_GUARD(g, &t->table_lock);
        ldap_msg_row *row = g.ok() ? row_of(t, msgid) : nullptr;
        if (!row) return;
        if (row->parent && (row->flags & LDAP_ROW_FINAL) && !row->pending && row->request) {
            char *text = nullptr;
            LDAPMessage *made = nullptr;
            if (append_referral(&text, where) == LDAP_SUCCESS &&
                get_return_error_msg(row->request, code, text, &made) == LDAP_SUCCESS && made) {
                append_made(row, made, msgid, t);
                row->pending = made;
            }
            free(text);
            return;
        }
    }
    record_failed_referral(t, msgid, where, code);
}

LDAPMessage *Chase_v2_referrals(LDAP *ld, ldap_msg_table *t, int msgid, LDAPMessage *response, const char *errtext,
                                struct timeval *timeout, int *err, int hops) noexcept {
    *err = LDAP_SUCCESS;
    if (!errtext) return response;
    static const char kMark[] = "referral:\n";
    const size_t mark_len = sizeof kMark - 1;
    const char *at = nullptr;
    size_t n = strlen(errtext);
    for (size_t i = 0; i + mark_len <= n; ++i)
        if ((errtext[i] == 'R' || errtext[i] == 'r') && strncasecmp(errtext + i, kMark, mark_len) == 0) {
            at = errtext + i + mark_len;
            break;
        }
    if (!at) return response;
    LDAPMessage *out = nullptr;
    bool any = false;
    for (const char *line = at; *line;) {
        const char *end = strchr(line, '\n');
        size_t len = end ? static_cast<size_t>(end - line) : strlen(line);
        const char *next = end ? end + 1 : line + len;
        if (len == 0) {
            line = next;
            continue;
        }
        any = true;
        // Each attempt owns its list; the response lives until the last.
        char *url = static_cast<char *>(ldap_int_malloc(len + 1));
        char **list = static_cast<char **>(ldap_int_calloc(2, sizeof(char *)));
        if (!url || !list) {
            free(url);
            free(list);
            *err = LDAP_NO_MEMORY;
            return nullptr;
        }
        memcpy(url, line, len);
        url[len] = '\0';
        list[0] = url;
        LDAP_TRACE(LDAP_DBG_CALLS, "chase_v2_referrals: V2 referral has been detected ref=%s\n", url);
        out = chase_v3_referrals(ld, t, msgid, list, response, timeout, err, hops);
        free_url_list(list);
        if (out || *err == LDAP_SUCCESS || *err == -1 || *err == kChildPending) return out;
        line = next;
    }
    if (!any) return response;
    return out;
}

/* ---- the decision ----------------------------------------------------------------- */

namespace {

// The URLs of a SEQUENCE OF LDAPURL, as a NULL-terminated heap list; URLs
// with a zero octet inside are left out. NULL with *nomem set when memory
// ran out; an empty list is a list.
char **url_list_of(Wire w, bool *nomem) noexcept {
    *nomem = false;
    size_t count = 0;
    Wire scan = w;
    Tlv one;
    while (scan.next(&one)) ++count;
    auto **list = static_cast<char **>(ldap_int_calloc(count + 1, sizeof(char *)));
    if (!list) {
        *nomem = true;
        return nullptr;
    }
    size_t i = 0;
    while (i < count && w.next(&one)) {
        if (one.tag != 0x04 || memchr(one.body, 0, one.len)) continue;
        char *s = static_cast<char *>(ldap_int_malloc(one.len + 1));
        if (!s) {
            free_url_list(list);
            *nomem = true;
            return nullptr;
        }
        memcpy(s, one.body, one.len);
        s[one.len] = '\0';
        list[i++] = s;
    }
    return list;
}

// A response's octets from its read position (its protocol operation).
Wire response_octets(const LDAPMessage *m) noexcept {
    const BerElement *b = m->lm_ber;
    if (!b || !b->ber_ptr || !b->ber_end || b->ber_end < b->ber_ptr) return Wire();
    return Wire(b->ber_ptr, static_cast<size_t>(b->ber_end - b->ber_ptr));
}

int version_of(LDAP *ld) noexcept {
    int v = LDAP_VERSION3;
    LDAP_LOCK_GUARD(g, &ld->ld_lock);
    if (g.ok()) ldap_get_option_direct(ld, LDAP_OPT_PROTOCOL_VERSION, &v);
    return v;
}

} // namespace

int finish_referral_result(LDAP *ld, ldap_msg_table *t, int msgid, LDAPMessage *response, LDAPMessage **out) noexcept {
    *out = response;
    if (!response || !is_last_msg(response->lm_msgtype) || !ldap_msg_table_has_referrals(t)) return LDAP_SUCCESS;
    LDAP_LOCK_GUARD(g, &t->table_lock);
    if (!g.ok()) return LDAP_LOCK_ERROR;
    ldap_msg_row *row = row_of(t, msgid);
    if (!row || row->parent || (!row->referral_text && !row->kept_result)) return LDAP_SUCCESS;
    if (!row->referral_text) {
        // A failing response of its own stands; the child's failure is
        // given in its place only when the request itself succeeded.
        BerElement copy = *response->lm_ber;
        copy.ber_alias_end = nullptr;
        ber_int_t own = 0;
        if (fber_scanf(&copy, "{e", &own) != LBER_ERROR && own != 0) {
            free_msg(row->kept_result, 0);
            row->kept_result = nullptr;
            return LDAP_SUCCESS;
        }
        LDAPMessage *kept = row->kept_result;
        row->kept_result = nullptr;
        ldap_row_unlink(row, response);
        free_msg(response, 0);
        append_made(row, kept, msgid, t);
        *out = kept;
        return LDAP_SUCCESS;
    }
    // The response's own failure stands; otherwise the first referral that
    // failed gives the code: a request whose referral was not followed has
    // not succeeded.
    BerElement copy = *response->lm_ber;
    copy.ber_alias_end = nullptr;
    ber_int_t own = 0;
    if (fber_scanf(&copy, "{e", &own) == LBER_ERROR) own = 0;
    int code = own != 0 ? own : row->kept_rc;
    LDAPMessage *made = nullptr;
    // Made from the request record, which get_return_error_msg links
    // nowhere; it is placed below.
    if (!row->request) return LDAP_SUCCESS;
    if (get_return_error_msg(row->request, code, row->referral_text, &made) != LDAP_SUCCESS || !made) {
        set_ld_error(ld, LDAP_NO_MEMORY, nullptr, nullptr);
        return LDAP_NO_MEMORY;
    }
    free_msg(row->kept_result, 0);
    row->kept_result = nullptr;
    free(row->referral_text);
    row->referral_text = nullptr;
    ldap_row_unlink(row, response);
    free_msg(response, 0);
    append_made(row, made, msgid, t);
    *out = made;
    return LDAP_SUCCESS;
}

namespace {

// A referral that was not followed: a child's final response is replaced
// by a failing one of the same kind, naming the URL, so that the parent
// learns why; any other response is dropped (its URL is already in the
// root's referral text). The message to hand on, or NULL.
LDAPMessage *settle_unfollowed(LDAP *ld, ldap_msg_table *t, int msgid, LDAPMessage *response, char **urls,
                               int err) noexcept {
    if (!is_last_msg(response->lm_msgtype) || !is_child_row(t, msgid)) {
        drop_response(response);
        return nullptr;
    }
    char *text = nullptr;
    LDAPMessage *made = nullptr;
    if (append_referral(&text, urls ? urls[0] : nullptr) == LDAP_SUCCESS) {
        LDAP_LOCK_GUARD(g, &t->table_lock);
        ldap_msg_row *row = g.ok() ? row_of(t, msgid) : nullptr;
        if (row && row->request && get_return_error_msg(row->request, err, text, &made) == LDAP_SUCCESS && made) {
            ldap_row_unlink(row, response);
            free_msg(response, 0);
            append_made(row, made, msgid, t);
            // Handed out right away: nothing after it is pending.
            if (row->pending == made) row->pending = nullptr;
        }
    }
    free(text);
    if (!made) {
        set_ld_error(ld, LDAP_NO_MEMORY, nullptr, nullptr);
        drop_response(response);
    }
    return made;
}

} // namespace

int look_for_referrals(LDAP *ld, ldap_msg_table *t, int msgid, LDAPMessage **msg, struct timeval *timeout, int *work,
                       int hops) noexcept {
    (void)work;
    if (!msg || !*msg) return -1;
    LDAPMessage *response = *msg;
    int err = LDAP_SUCCESS;
    Wire w = response_octets(response);
    Tlv op;
    char **urls = nullptr;
    bool nomem = false;
    bool is_referral = false;
    const char *v2text = nullptr;
    char *v2copy = nullptr;
    if (response->lm_flags & (LDAP_MSG_FLAG_MADE | LDAP_MSG_FLAG_NO_REFERRAL)) {
        // A final response this library made (it may carry a "Referral:"
        // text of referrals not followed) is never a referral itself, nor
        // is one the table already read as none when it handed it out.
    } else if (response->lm_msgtype == kSearchReference && w.expect(kSearchReference, &op)) {
        LDAP_TRACE(LDAP_DBG_CALLS, "look_for_referrals: Search reference detected\n");
        urls = url_list_of(Wire(op), &nomem);
        is_referral = true;
    } else if (response->lm_msgtype != kSearchEntry && response->lm_msgtype != kBindResponse && w.next(&op) &&
               (op.tag & 0x20u)) {
        Wire r(op);
        Tlv code, matched, text, refs;
        long rc = 0;
        if (r.expect(0x0A, &code) && Wire::int_of(code, &rc) && r.expect(0x04, &matched) && r.expect(0x04, &text)) {
            if (rc == LDAP_REFERRAL && r.expect(kReferralTag, &refs)) {
                LDAP_TRACE(LDAP_DBG_CALLS, "look_for_referrals: V3 Referral detected\n");
                urls = url_list_of(Wire(refs), &nomem);
                is_referral = true;
            } else if (rc != LDAP_SUCCESS && text.len >= 10 && version_of(ld) == LDAP_VERSION2) {
                LDAP_TRACE(LDAP_DBG_CALLS, "look_for_referrals: V2 Referral detected\n");
                v2copy = static_cast<char *>(ldap_int_malloc(text.len + 1));
                if (!v2copy) {
                    nomem = true;
                } else {
                    memcpy(v2copy, text.body, text.len);
                    v2copy[text.len] = '\0';
                    v2text = v2copy;
                }
            }
        }
    }
    LDAPMessage *out = response;
    if (nomem) {
        // Without memory to chase it, the referral goes to the caller as
        // it came.
        set_ld_error(ld, LDAP_NO_MEMORY, nullptr, nullptr);
    } else if (is_referral) {
        out = chase_v3_referrals(ld, t, msgid, urls, response, timeout, &err, hops - 1);
        // Not followed: the referral is gone and its URL is in the text of
        // the final response. -1: the child's final result was merged, or
        // the child failed, and the link took the response with it.
        if (!out && err != kChildPending && err != -1) out = settle_unfollowed(ld, t, msgid, response, urls, err);
        free_url_list(urls);
    } else if (v2text) {
        out = Chase_v2_referrals(ld, t, msgid, response, v2text, timeout, &err, hops - 1);
        if (!out && err != kChildPending && err != -1) out = settle_unfollowed(ld, t, msgid, response, nullptr, err);
        if (out == response) finish_referral_result(ld, t, msgid, response, &out);
    } else {
        LDAP_TRACE(LDAP_DBG_CALLS, "look_for_referrals: No Referral detected. Checking for error\n");
        int frc = finish_referral_result(ld, t, msgid, response, &out);
        if (frc != LDAP_SUCCESS) err = frc;
    }
    free(v2copy);
    *msg = out;
    if (!out) return err == kChildPending ? 0 : -1;
    return out->lm_msgtype;
}

int response_type_for(int request_type) noexcept {
    switch (request_type) {
    case 0x4A: return 0x6B;   // delete
    case 0x60: return 0x61;   // bind
    case 0x63: return 0x65;   // search
    case 0x66: return 0x67;   // modify
    case 0x68: return 0x69;   // add
    case 0x6C: return 0x6D;   // modify DN
    case 0x6E: return 0x6F;   // compare
    case 0x77: return 0x78;   // extended
    default: return request_type;
    }
}

namespace {

// Whether tmpl is the request record of its row (not a received response).
bool is_row_request(const LDAPMessage *tmpl, ldap_msg_row **row_out) noexcept {
    *row_out = nullptr;
    ldap_msg_table *t = tmpl->lm_conn ? tmpl->lm_conn->lc_table : nullptr;
    if (!t || tmpl->lm_msgid < 0 || static_cast<unsigned int>(tmpl->lm_msgid) >= t->row_count) return true;
    ldap_msg_row *row = &t->rows[tmpl->lm_msgid];
    *row_out = row;
    return row->request == tmpl;
}

} // namespace

int get_return_error_msg(LDAPMessage *tmpl, int code, const char *text, LDAPMessage **out) noexcept {
    if (out) *out = nullptr;
    if (!tmpl || !out) return LDAP_PARAM_ERROR;
    if (code == LDAP_NO_MEMORY) return LDAP_NO_MEMORY;
    LDAP *ld = tmpl->lm_conn ? tmpl->lm_conn->lc_ld : nullptr;
    int type = response_type_for(tmpl->lm_msgtype);
    BerElement *ber = ld ? ldap_new_request_ber(ld, 0) : fber_alloc();
    if (!ber) return LDAP_NO_MEMORY;
    // The text is already the wire form (it was built from wire strings):
    // no translation.
    if (fber_printf_w(ber, "{it{ess}}", tmpl->lm_msgid, type, code, "", text ? text : "") < 0) {
        fber_free(ber);
        return LDAP_NO_MEMORY;
    }
    // Turn the written element into a read one, positioned as a received
    // message is: past the outer sequence and the message id.
    ber->ber_end = ber->ber_ptr;
    ber->ber_ptr = ber->ber_buf;
    ber->ber_rwptr = nullptr;
    ber_int_t id = 0;
    if (fber_scanf(ber, "{i", &id) == LBER_ERROR) {
        fber_free(ber);
        return LDAP_NO_MEMORY;
    }
    auto *m = static_cast<LDAPMessage *>(ldap_int_calloc(1, sizeof(LDAPMessage)));
    if (!m) {
        fber_free(ber);
        return LDAP_NO_MEMORY;
    }
    m->lm_msgid = tmpl->lm_msgid;
    m->lm_msgtype = type;
    m->lm_flags = LDAP_MSG_FLAG_MADE;
    m->lm_ber = ber;
    m->lm_conn = tmpl->lm_conn;
    ldap_msg_row *row = nullptr;
    LDAPMessage *first = tmpl;
    while (first->lm_prev) first = first->lm_prev;
    if (!is_row_request(tmpl, &row) && row && row->head == first) {
        m->lm_next = tmpl;
        m->lm_prev = tmpl->lm_prev;
        if (tmpl->lm_prev) tmpl->lm_prev->lm_next = m;
        else if (row->head == tmpl) row->head = m;
        tmpl->lm_prev = m;
    }
    *out = m;
    return LDAP_SUCCESS;
}
