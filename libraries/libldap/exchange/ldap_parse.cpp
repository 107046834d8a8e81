// ldap_parse.cpp - taking received responses apart: the LDAPResult of a
// final response, the server's SASL credentials, the name and value of an
// extended response, the URLs of a search reference, the password policy
// response control, and the result of a chain as the thread's error.
//
// Locks: nothing beyond the call gate, except that releasing a message
// (free flag) takes its connection's table lock (ldap_msgfree_direct).
// Parsers read through a copy of the element's state, bounded to the
// protocol operation, so the message keeps its read position; the extended
// response parser alone moves the message's own position.
#include <limits.h>
#include <string.h>

#include "common/alloc.h"
#include "controls/controls.h"
#include "debug/ldapdbg.h"
#include "exchange/exchange.h"
#include "liblber/lber_ldap.h"
#include "session/session.h"

namespace {

constexpr int kBindResponse = 0x61;
constexpr int kSearchEntry = 0x64;
constexpr int kSearchReference = 0x73;
constexpr int kExtendedResponse = 0x78;
constexpr ber_tag_t kReferralTag = 0xA3;
constexpr ber_tag_t kSaslCredsTag = 0x87;
constexpr ber_tag_t kExtNameTag = 0x8A;
constexpr ber_tag_t kExtValueTag = 0x8B;
constexpr const char *kPwdPolicyOid = "1.3.6.1.4.1.42.2.27.8.5.1";

inline const void *vp(const void *p) noexcept { return p; }

inline bool more(const BerElement *b) noexcept { return b->ber_ptr < b->ber_end; }

// Splits the message's state into the protocol operation's contents (op)
// and what follows it (after: the controls, if any). False when the
// operation does not lie within the message.
bool split_operation(const BerElement *msg, BerElement *op, BerElement *after) noexcept {
    *after = *msg;
    after->ber_alias_end = nullptr;
    ber_len_t len = 0;
    if (fber_skip_tag(after, &len) == LBER_ERROR || len > ber_remaining(after)) return false;
    *op = *after;
    op->ber_end = after->ber_ptr + len;
    after->ber_ptr = op->ber_end;
    return true;
}

// The next element of b as a new berval, octets untouched (credentials and
// extended values are binary). Tag or LBER_ERROR.
ber_tag_t read_octets(BerElement *b, struct berval **out) noexcept {
    *out = nullptr;
    auto *bv = static_cast<struct berval *>(ldap_int_calloc(1, sizeof(struct berval)));
    if (!bv) return LBER_ERROR;
    ber_len_t len = 0;
    ber_tag_t tag = fber_get_string_len(b, &bv->bv_val, &len);
    if (tag == LBER_ERROR) {
        free(bv);
        return LBER_ERROR;
    }
    bv->bv_len = len;
    *out = bv;
    return tag;
}

inline ber_tag_t next_tag(BerElement *b) noexcept { return more(b) ? fber_peek_tag(b, nullptr) : LBER_ERROR; }

// Whether the element at b's read position lies wholly within b.
bool element_is_whole(BerElement *b) noexcept {
    BerElement probe = *b;
    ber_len_t len = 0;
    return fber_skip_tag(&probe, &len) != LBER_ERROR && len <= ber_remaining(&probe);
}

} // namespace

// ---- result of a chain as the thread's error -------------------------------

int result_to_error(LDAP *ld, LDAPMessage *res, int freeit) noexcept {
    if (!res) {
        set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return LDAP_PARAM_ERROR;
    }
    LDAPMessage *last = res;
    for (;;) {
        set_ld_error(ld, LDAP_SUCCESS, nullptr, nullptr);
        LDAPMessage *next = ldap_next_message_direct(last);
        if (!next) break;
        last = next;
    }
    if (last->lm_msgtype == kSearchEntry || last->lm_msgtype == kSearchReference) {
        set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return LDAP_PARAM_ERROR;
    }
    int code = 0;
    if (!last->lm_ber) {
        code = LDAP_DECODING_ERROR;
        set_ld_error(ld, code, nullptr, nullptr);
    } else {
        BerElement r = *last->lm_ber;
        r.ber_alias_end = nullptr;
        // Most results carry short texts (usually none): decode them into
        // the stack, and allocate only for longer ones.
        char mbuf[256], ebuf[512];
        ber_len_t mlen = sizeof mbuf, elen = sizeof ebuf;
        if (fber_scanf(&r, "{iss", &code, mbuf, &mlen, ebuf, &elen) != LBER_ERROR) {
            set_ld_error(ld, code, mbuf, ebuf);
        } else {
            code = 0;
            char *matched = nullptr, *errmsg = nullptr;
            r = *last->lm_ber;
            r.ber_alias_end = nullptr;
            if (fber_scanf(&r, "{iaa", &code, &matched, &errmsg) == LBER_ERROR) code = LDAP_DECODING_ERROR;
            set_ld_error(ld, code, matched, errmsg);
            free(matched);
            free(errmsg);
        }
    }
    if (freeit) ldap_msgfree_direct(res);
    return code;
}

extern "C" int ldap_result2error(LDAP *ld, LDAPMessage *res, int freeit) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_result2error: ld(%p) res(%p) freeit(%d)\n", static_cast<void *>(ld),
               static_cast<void *>(res), freeit);
    if (res) {
        LdapCallGate gate(ld);
        if (!gate.ok()) return LDAP_PARAM_ERROR;
        return result_to_error(ld, res, freeit);
    }
    int code;
    {
        LdapCallGate gate(ld);
        if (!gate.ok()) return -1;
        code = get_ld_errno(ld);
    }
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_result2error:  errno=%d\n", code);
    return code == 0 ? LDAP_PARAM_ERROR : code;
}

// ---- LDAPResult ---------------------------------------------------------------

extern "C" int ldap_parse_result(LDAP *ld, LDAPMessage *res, int *errcodep, char **matcheddnp, char **errmsgp,
                                 char ***referralsp, LDAPControl ***serverctrlsp, int freeit) noexcept {
    LdapCallGate gate(ld);
    if (!gate.ok()) return LDAP_PARAM_ERROR;
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_parse_result: ld(%p) res(%p) freeit(%d)\n", vp(ld), vp(res), freeit);
    if (matcheddnp) *matcheddnp = nullptr;
    if (errmsgp) *errmsgp = nullptr;
    if (referralsp) *referralsp = nullptr;
    if (serverctrlsp) *serverctrlsp = nullptr;

    LDAPMessage *m = res;
    while (m && (m->lm_msgtype == kSearchEntry || m->lm_msgtype == kSearchReference)) m = m->lm_next;
    if (!m) {
        // Like a chain ending in an entry for result_to_error, this is the
        // caller's mistake: the chain stays the caller's, freeit or not.
        LDAP_TRACE(LDAP_DBG_CALLS, "ldap_parse_result: NULLMSG passed\n");
        return 1;
    }

    int rc = LDAP_SUCCESS, code = 0;
    char *matched = nullptr, *errmsg = nullptr, **refs = nullptr;
    LDAPControl **ctrls = nullptr;
    BerElement op, after;
    if (!m->lm_ber || !split_operation(m->lm_ber, &op, &after) ||
        fber_scanf(&op, "iaa", &code, &matched, &errmsg) == LBER_ERROR) {
        rc = LDAP_DECODING_ERROR;
    } else {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_parse_result: msgid=%d, resulttype=%d, resultcode=%d\n", m->lm_msgid,
                   m->lm_msgtype, code);
        if (code == LDAP_REFERRAL && next_tag(&op) == kReferralTag) {
            if (referralsp) {
                if (fber_scanf(&op, "v", &refs) == LBER_ERROR) rc = LDAP_DECODING_ERROR;
            } else if (fber_scanf(&op, "x") == LBER_ERROR) {
                rc = LDAP_DECODING_ERROR;
            }
        }
        if (rc == LDAP_SUCCESS && serverctrlsp) rc = get_ctrls_from_ber(&after, &ctrls);
    }
    if (freeit) ldap_msgfree_direct(res);
    if (rc != LDAP_SUCCESS) {
        free(matched);
        free(errmsg);
        ldap_value_free(refs);
        ldap_controls_free(ctrls);
        return rc;
    }
    if (errcodep) *errcodep = code;
    if (matcheddnp) *matcheddnp = matched;
    else free(matched);
    if (errmsgp) *errmsgp = errmsg;
    else free(errmsg);
    if (referralsp) *referralsp = refs;
    if (serverctrlsp) *serverctrlsp = ctrls;
    return LDAP_SUCCESS;
}

// ---- bind response --------------------------------------------------------------

int ldap_parse_sasl_bind_result_direct(LDAP *ld, LDAPMessage *res, struct berval **servercredp,
                                       int freeit) noexcept {
    LDAP_TRACE(LDAP_DBG_DNERR, "ldap_parse_sasl_bind_result_direct \n");
    set_ld_error(ld, LDAP_SUCCESS, nullptr, nullptr);
    if (servercredp) *servercredp = nullptr;
    if (!res || res->lm_msgtype != kBindResponse || !res->lm_ber) {
        set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return LDAP_PARAM_ERROR;
    }
    int code = 0;
    bool decoded = false;
    char *matched = nullptr, *errmsg = nullptr;
    struct berval *creds = nullptr;
    BerElement op, after;
    if (split_operation(res->lm_ber, &op, &after) &&
        fber_scanf(&op, "iaa", &code, &matched, &errmsg) != LBER_ERROR) {
        decoded = true;
        if (next_tag(&op) == kReferralTag && fber_scanf(&op, "x") == LBER_ERROR) decoded = false;
        if (decoded && servercredp) {
            if (next_tag(&op) == kSaslCredsTag) {
                if (read_octets(&op, &creds) == LBER_ERROR) decoded = false;
            } else {
                LDAP_TRACE(LDAP_DBG_DNERR, "ldap_parse_sasl_bind_result_direct: No credentials were returned "
                                           "from the server for the sasl_bind\n");
            }
        }
    }
    if (freeit) ldap_msgfree_direct(res);
    int rc;
    if (code != 0) {
        LDAP_TRACE(LDAP_DBG_DNERR,
                   "ldap_parse_sasl_bind_result_direct: msgrc in ldap_sasl_bind returned non-zero value of 0x%x \n",
                   code);
        rc = code;
    } else {
        rc = decoded ? LDAP_SUCCESS : LDAP_DECODING_ERROR;
    }
    set_ld_error(ld, rc, rc == code ? matched : nullptr, rc == code ? errmsg : nullptr);
    free(matched);
    free(errmsg);
    if (servercredp) *servercredp = creds;
    else ber_bvfree(creds);
    LDAP_TRACE(LDAP_DBG_DNERR, "ldap_parse_sasl_bind_result_direct: rc=%d\n", rc);
    return rc;
}

extern "C" int ldap_parse_sasl_bind_result(LDAP *ld, LDAPMessage *res, struct berval **servercredp,
                                           int freeit) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_parse_sasl_bind_result: ld(%p) res(%p)servercredp(%p) freeit(%d)\n", vp(ld),
               vp(res), static_cast<void *>(servercredp), freeit);
    LdapCallGate gate(ld);
    if (!gate.ok()) return LDAP_PARAM_ERROR;
    set_ld_error(ld, LDAP_SUCCESS, nullptr, nullptr);
    return ldap_parse_sasl_bind_result_direct(ld, res, servercredp, freeit);
}

// ---- extended response ------------------------------------------------------------

int ldap_parse_extended_result_direct(LDAP *ld, LDAPMessage *res, char **retoidp, struct berval **retdatap,
                                      int freeit, LDAPControl ***serverctrlsp) noexcept {
    if (serverctrlsp) *serverctrlsp = nullptr;
    if (retoidp) *retoidp = nullptr;
    if (retdatap) *retdatap = nullptr;
    if (!res || res->lm_msgtype != kExtendedResponse || !res->lm_ber) {
        set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return LDAP_PARAM_ERROR;
    }
    int code = 0, rc;
    char *matched = nullptr, *errmsg = nullptr, *oid = nullptr;
    struct berval *data = nullptr;
    LDAPControl **ctrls = nullptr;
    BerElement op, after;
    BerElement *own = res->lm_ber;
    // This parser consumes the message: its own read position moves past
    // what was read, so a second parse of the same message fails.
    if (!split_operation(own, &op, &after) || fber_scanf(&op, "iaa", &code, &matched, &errmsg) == LBER_ERROR) {
        own->ber_ptr = own->ber_end;
        rc = LDAP_DECODING_ERROR;
    } else {
        // The name and value are handed out whatever the result code: a
        // Notice of Disconnection, for one, is named by its OID and comes
        // with a code that is not success.
        bool reads_ok = true;
        // A name or value that cannot be read is no success: 84 when it is
        // malformed, 90 when it was whole and only the copy failed.
        int read_rc = LDAP_SUCCESS;
        // Where a referral, name or value may stand, an element whose
        // header or length does not fit is malformed, not absent.
        auto broken_next = [&op, &reads_ok, &read_rc]() noexcept {
            if (reads_ok && more(&op) && !element_is_whole(&op)) {
                reads_ok = false;
                read_rc = LDAP_DECODING_ERROR;
            }
            return !reads_ok;
        };
        if (!broken_next() && next_tag(&op) == kReferralTag && fber_scanf(&op, "x") == LBER_ERROR) {
            reads_ok = false;
            read_rc = LDAP_DECODING_ERROR;
        }
        if (!broken_next() && next_tag(&op) == kExtNameTag) {
            bool whole = element_is_whole(&op);
            ber_tag_t t = retoidp ? fber_get_string_len(&op, &oid, nullptr) : fber_scanf(&op, "x");
            if (t == LBER_ERROR) {
                LDAP_TRACE(LDAP_DBG_CALLS, "ldap_parse_extended_result_direct: No optional oid returned\n");
                reads_ok = false;
                read_rc = whole ? LDAP_NO_MEMORY : LDAP_DECODING_ERROR;
            }
        }
        if (!broken_next() && retdatap && next_tag(&op) == kExtValueTag) {
            bool whole = element_is_whole(&op);
            if (read_octets(&op, &data) == LBER_ERROR) {
                LDAP_TRACE(LDAP_DBG_CALLS, "ldap_parse_extended_result_direct: No optional data returned\n");
                reads_ok = false;
                read_rc = whole ? LDAP_NO_MEMORY : LDAP_DECODING_ERROR;
            }
        }
        if (!reads_ok) {
            free(oid);
            oid = nullptr;
            ber_bvfree(data);
            data = nullptr;
        }
        rc = read_rc;
        if (reads_ok && serverctrlsp) rc = get_ctrls_from_ber(&after, &ctrls);
        if (rc == LDAP_SUCCESS && code != 0) rc = code;
        own->ber_ptr = after.ber_ptr;
    }
    set_ld_error(ld, rc, rc == code && rc != 0 ? matched : nullptr, rc == code && rc != 0 ? errmsg : nullptr);
    free(matched);
    free(errmsg);
    if (freeit) ldap_msgfree_direct(res);
    if (retoidp) *retoidp = oid;
    else free(oid);
    if (retdatap) *retdatap = data;
    else ber_bvfree(data);
    if (serverctrlsp) *serverctrlsp = ctrls;
    else ldap_controls_free(ctrls);
    return rc;
}

extern "C" int ldap_parse_extended_result_w_controls(LDAP *ld, LDAPMessage *res, char **retoidp,
                                                     struct berval **retdatap, int freeit,
                                                     LDAPControl ***serverctrlsp) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS,
               "ldap_parse_extended_result: ld(%p), res(%p), resultoidp(%p), resultdata(%p), freeit(%d)\n", vp(ld),
               vp(res), static_cast<void *>(retoidp), static_cast<void *>(retdatap), freeit);
    LdapCallGate gate(ld);
    if (!gate.ok()) return LDAP_PARAM_ERROR;
    set_ld_error(ld, LDAP_SUCCESS, nullptr, nullptr);
    return ldap_parse_extended_result_direct(ld, res, retoidp, retdatap, freeit, serverctrlsp);
}

extern "C" int ldap_parse_extended_result(LDAP *ld, LDAPMessage *res, char **retoidp, struct berval **retdatap,
                                          int freeit) noexcept {
    return ldap_parse_extended_result_w_controls(ld, res, retoidp, retdatap, freeit, nullptr);
}

// ---- search reference -----------------------------------------------------------------

extern "C" int ldap_parse_reference(LDAP *ld, LDAPMessage *ref, char ***referralsp, LDAPControl ***serverctrlsp,
                                    int freeit) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_parse_reference: ld(%p) ref(%p) referralsp(%p) serverctrlsp(%p) freeit(%d)\n",
               vp(ld), vp(ref), static_cast<void *>(referralsp), static_cast<void *>(serverctrlsp), freeit);
    LdapCallGate gate(ld);
    if (!gate.ok()) return LDAP_PARAM_ERROR;
    if (referralsp) *referralsp = nullptr;
    if (serverctrlsp) *serverctrlsp = nullptr;
    int rc = LDAP_SUCCESS;
    char **refs = nullptr;
    LDAPControl **ctrls = nullptr;
    if (!ref || ref->lm_msgtype != kSearchReference || !ref->lm_ber) {
        rc = LDAP_PARAM_ERROR;
    } else {
        BerElement op, after;
        if (!split_operation(ref->lm_ber, &op, &after)) {
            rc = LDAP_DECODING_ERROR;
        } else if (referralsp) {
            // The operation is itself the SEQUENCE OF URL.
            BerElement whole = *ref->lm_ber;
            whole.ber_alias_end = nullptr;
            whole.ber_end = op.ber_end;
            if (fber_scanf(&whole, "v", &refs) == LBER_ERROR) rc = LDAP_DECODING_ERROR;
        }
        if (rc == LDAP_SUCCESS && serverctrlsp) rc = get_ctrls_from_ber(&after, &ctrls);
        if (freeit) ldap_msgfree_direct(ref);
    }
    if (rc != LDAP_SUCCESS) {
        ldap_value_free(refs);
        ldap_controls_free(ctrls);
    } else {
        if (referralsp) *referralsp = refs;
        if (serverctrlsp) *serverctrlsp = ctrls;
    }
    set_ld_error(ld, rc, nullptr, nullptr);
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_parse_reference: returning (%d)\n", rc);
    return rc;
}

extern "C" int ldap_parse_reference_np(LDAP *ld, LDAPMessage *ref, char ***referralsp,
                                       LDAPControl ***serverctrlsp, int freeit) noexcept {
    int rc = ldap_parse_reference(ld, ref, referralsp, serverctrlsp, freeit);
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_parse_reference_np: returning rc=%d\n", rc);
    return rc;
}

// ---- password policy response control -----------------------------------------------

namespace {

// Reads an integer that is either wrapped in the constructed element at the
// read position or is that element itself (primitive, implicitly tagged).
// Only a constructed element can wrap one: a primitive's contents are never
// read as an inner element, however they look. *choice_tag receives the
// tag that names the choice. False when neither reading works.
bool read_tagged_number(const BerElement *at, ber_tag_t *choice_tag, ber_int_t *value) noexcept {
    BerElement probe = *at;
    ber_tag_t outer = fber_peek_tag(&probe, nullptr);
    if (outer == LBER_ERROR) return false;
    if (outer & 0x20) {
        BerElement in = *at;
        ber_len_t len = 0;
        if (fber_skip_tag(&in, &len) != LBER_ERROR && len <= ber_remaining(&in)) {
            in.ber_end = in.ber_ptr + len;
            ber_tag_t t = fber_peek_tag(&in, nullptr);
            if (t != LBER_ERROR && fber_get_long(&in, value) != LBER_ERROR) {
                *choice_tag = t;
                return true;
            }
        }
    }
    BerElement direct = *at;
    if (fber_get_long(&direct, value) == LBER_ERROR) return false;
    *choice_tag = outer;
    return true;
}

// One control value; 0 or LDAP_DECODING_ERROR / LDAP_NO_MEMORY.
int parse_pwdpolicy_value(const struct berval *v, int *errp, int *warnp, int *valuep) noexcept {
    BerElement *ber = fber_init2(v);
    if (!ber) return LDAP_NO_MEMORY;
    int rc = LDAP_SUCCESS;
    ber_len_t len = 0;
    if (fber_skip_tag(ber, &len) == LBER_ERROR || len > ber_remaining(ber)) {
        rc = LDAP_DECODING_ERROR;
    } else {
        ber->ber_end = ber->ber_ptr + len;
        ber_tag_t first = next_tag(ber);
        ber_tag_t choice = 0;
        ber_int_t n = 0;
        if (first == 0xA0 || first == 0x80) {
            if (!read_tagged_number(ber, &choice, &n)) {
                rc = LDAP_DECODING_ERROR;
            } else {
                *warnp = choice == 0x80 ? 1 : 2;
                *valuep = n;
            }
        } else if (first == 0x81) {
            // The code is the value plus 3; a value so large that the sum
            // would not fit is no password policy error.
            if (!read_tagged_number(ber, &choice, &n) || n > INT_MAX - 3) rc = LDAP_DECODING_ERROR;
            else *errp = n + 3;
        }
    }
    fber_free(ber);
    return rc;
}

} // namespace

extern "C" int ldap_parse_pwdpolicy_response(LDAPControl **serverControls, int *controlerr, int *controlwarn,
                                             int *controlres) noexcept {
    if (!serverControls || !controlerr || !controlwarn || !controlres) {
        LDAP_TRACE(LDAP_DBG_ERRORS,
                   "ldap_parse_pwdpolicy_response: Bad params serverControls(%p), controlerr(%p), "
                   "controlwarn(%p), controlres(%p)\n",
                   static_cast<void *>(serverControls), static_cast<void *>(controlerr),
                   static_cast<void *>(controlwarn), static_cast<void *>(controlres));
        return LDAP_PARAM_ERROR;
    }
    LDAP_TRACE(LDAP_DBG_CALLS,
               "ldap_parse_pwdpolicy_response: serverControls(%p) controlerr(%p), controlwarn(%p), controlres(%p)\n",
               static_cast<void *>(serverControls), static_cast<void *>(controlerr),
               static_cast<void *>(controlwarn), static_cast<void *>(controlres));
    *controlerr = *controlwarn = *controlres = 0;
    for (size_t i = 0; serverControls[i]; ++i) {
        const LDAPControl *c = serverControls[i];
        if (!c->ldctl_oid || strcmp(c->ldctl_oid, kPwdPolicyOid) != 0) continue;
        if (!c->ldctl_value.bv_val || c->ldctl_value.bv_len == 0) continue;
        int rc = parse_pwdpolicy_value(&c->ldctl_value, controlerr, controlwarn, controlres);
        if (rc != LDAP_SUCCESS) {
            *controlerr = *controlwarn = *controlres = 0;
            return rc;
        }
    }
    return LDAP_SUCCESS;
}
