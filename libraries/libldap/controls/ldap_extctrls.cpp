// ldap_extctrls.cpp - ready-made directory extension controls: group
// membership, chaining audit, transaction, the two group-update switches,
// limit number of values, proxied authorisation, persistent search and
// assertion; the entry change notification and limit-number-of-values
// responses.
//
// Every value is written in a plain encoder element, not tied to a session,
// so its strings go out as the caller gave them.
//
// Locks: the call gate in the two response parsers.
#include <string.h>

#include "common/alloc.h"
#include "controls/controls.h"
#include "debug/ldapdbg.h"
#include "liblber/lber_ldap.h"
#include "ops/ops.h"
#include "session/session.h"

namespace {

// A SEQUENCE OF OCTET STRING of the NULL-terminated list (NULL: empty).
bool put_string_list(BerElement *ber, char **list) noexcept {
    // On false the element may hold an open sequence, so the callers release it instead of writing
    // on.
    if (fber_printf(ber, "{") == -1) return false;
    for (size_t i = 0; list && list[i]; ++i)
        if (fber_printf(ber, "o", list[i], static_cast<int>(strlen(list[i]))) == -1) return false;
    return fber_printf(ber, "}") != -1;
}

// The flattened element as a control, or NULL. The element is released.
LDAPControl *control_from_ber(BerElement *ber, const char *oid, int iscritical, int *rc) noexcept {
    // Takes the element over: it is released on success and on failure alike, so a caller must not
    // free it after this call. The flattened berval is a separate allocation that outlives the
    // element.
    struct berval *bv = nullptr;
    int frc = fber_flatten(ber, &bv);
    fber_free(ber);
    if (frc == -1) {
        *rc = LDAP_ENCODING_ERROR;
        return nullptr;
    }
    LDAPControl *c = ctrl_make(oid, bv, iscritical);
    if (!c) {
        // ctrl_make takes the value over only when it succeeds, so here the berval still has its
        // bytes and goes as a whole.
        ber_bvfree(bv);
        *rc = LDAP_NO_MEMORY;
        return nullptr;
    }
    free(bv);   // its bytes now belong to the control
    *rc = LDAP_SUCCESS;
    return c;
}

} // namespace

// Encodes SEQUENCE { ENUMERATED normalized, SEQUENCE OF OCTET STRING groups } into a control that
// is always critical. A NULL groups gives an empty inner sequence. Each failure returns NULL with
// no code, only a trace line; the caller owns the result.
extern "C" LDAPControl *ldap_create_group_control_from_list(char **groups, int normalized) noexcept {
    if (normalized != 0 && normalized != 1) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_create_group_control_from_list: failed. Invalid Normalized Value:%i.\n",
                   normalized);
        return nullptr;
    }
    BerElement *ber = fber_alloc();
    if (!ber) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_create_group_control_from_list: failed to allocate the element.\n");
        return nullptr;
    }
    if (fber_printf(ber, "{e", normalized) == -1 || !put_string_list(ber, groups) || fber_printf(ber, "}") == -1) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_create_group_control_from_list: failed in fber_printf.\n");
        fber_free(ber);
        return nullptr;
    }
    int rc = 0;
    // From here on the element belongs to control_from_ber. The code it stores in rc is dropped
    // because this function can only return a pointer.
    LDAPControl *c = control_from_ber(ber, LDAP_CONTROL_GROUP_MEMBERSHIP, 1, &rc);
    if (!c) LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_create_group_control_from_list: failed to make the control.\n");
    return c;
}

// For a value the caller has already encoded: its bytes are copied as they are and the berval
// stays with the caller. A zero length is allowed and gives a control without a value.
extern "C" LDAPControl *ldap_create_group_control(struct berval *value) noexcept {
    if (!value || (value->bv_len && !value->bv_val)) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_create_group_control: NULL parameter.\n");
        return nullptr;
    }
    LDAPControl *c = nullptr;
    if (ldap_create_control(&c, LDAP_CONTROL_GROUP_MEMBERSHIP, value->bv_len, value->bv_val, 1) != LDAP_SUCCESS)
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_create_group_control: failed to make the control.\n");
    // After a failure this is NULL, because ldap_create_control clears its result before doing
    // anything that can fail.
    return c;
}

// Encodes SEQUENCE { SEQUENCE OF OCTET STRING list, OCTET STRING text }. A NULL list is refused
// here, unlike in the group control, but a list with no entries is accepted. The caller decides
// the criticality.
extern "C" LDAPControl *ldap_create_chaining_audit_control(char **list, const char *text, int iscritical) noexcept {
    if (!list || !text) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_create_chaining_audit_control: NULL parameter.\n");
        return nullptr;
    }
    BerElement *ber = fber_alloc();
    if (!ber) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_create_chaining_audit_control: failed to allocate the element.\n");
        return nullptr;
    }
    // The outer sequence stays open across three calls: the first brace is closed by the last
    // format, after put_string_list has opened and closed its own.
    if (fber_printf(ber, "{") == -1 || !put_string_list(ber, list) ||
        fber_printf(ber, "o}", text, static_cast<int>(strlen(text))) == -1) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_create_chaining_audit_control: failed in fber_printf.\n");
        fber_free(ber);
        return nullptr;
    }
    int rc = 0;
    LDAPControl *c = control_from_ber(ber, LDAP_CONTROL_CHAINING_AUDIT, iscritical, &rc);
    if (!c) LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_create_chaining_audit_control: failed to make the control.\n");
    return c;
}

// The value is the bare id with no encoding around it, and its terminator is not counted: "abc"
// gives a length of 3.
extern "C" LDAPControl *ldap_create_transaction_control(const char *tran_id) noexcept {
    if (!tran_id) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_create_transaction_control: NULL parameter.\n");
        return nullptr;
    }
    LDAPControl *c = nullptr;
    size_t n = strlen(tran_id);
    // The length is checked as size_t first, since the conversion to unsigned int would silently
    // shorten a longer one.
    if (n > 0xFFFFFFFEu || ldap_create_control(&c, LDAP_CONTROL_TRANSACTION, static_cast<unsigned int>(n), tran_id,
                                               1) != LDAP_SUCCESS) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_create_transaction_control: failed to strdup the id.\n");
        return nullptr;
    }
    return c;
}

namespace {

// Shared by the two switches below, whose meaning lies in the OID alone. The control is critical,
// so a server that does not support it must refuse the operation instead of ignoring the switch.
// *ctrlp is written only on success.
int valueless_critical(const char *oid, LDAPControl **ctrlp) noexcept {
    if (!ctrlp) return LDAP_PARAM_ERROR;
    LDAPControl *c = ctrl_make(oid, nullptr, 1);
    if (!c) return LDAP_NO_MEMORY;
    *ctrlp = c;
    return LDAP_SUCCESS;
}

} // namespace

extern "C" int ldap_create_modify_groups_only_control(LDAP *, LDAPControl **ctrlp) noexcept {
    return valueless_critical(LDAP_CONTROL_MODIFY_GROUPS_ONLY, ctrlp);
}

extern "C" int ldap_create_omit_group_referential_integrity_control(LDAP *, LDAPControl **ctrlp) noexcept {
    return valueless_critical(LDAP_CONTROL_OMIT_GROUP_REF_INTEGRITY, ctrlp);
}

// Encodes SEQUENCE { INTEGER limit1, INTEGER limit2, BOOLEAN flag }. Zero is a valid limit,
// negatives are not. The session handle is only checked for NULL; nothing is read from it.
extern "C" int ldap_create_limit_num_values_control(LDAP *ld, int limit1, int limit2, int flag, int iscritical,
                                                    LDAPControl **ctrlp) noexcept {
    if (!ld || !ctrlp) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_create_limit_num_values_control: NULL parameter.\n");
        return LDAP_PARAM_ERROR;
    }
    if (limit1 < 0 || limit2 < 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_create_limit_num_values_control: negative value!\n");
        return LDAP_PARAM_ERROR;
    }
    BerElement *ber = fber_alloc();
    if (!ber) return LDAP_NO_MEMORY;
    if (fber_printf(ber, "{iib}", limit1, limit2, flag) == -1) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_create_limit_num_values_control: failed in fber_printf.\n");
        fber_free(ber);
        return LDAP_ENCODING_ERROR;
    }
    int rc = 0;
    LDAPControl *c = control_from_ber(ber, LDAP_CONTROL_LIMIT_NUM_VALUES, iscritical, &rc);
    // A failure leaves the caller's pointer as it was, with the reason in rc.
    if (c) *ctrlp = c;
    return rc;
}

extern "C" int ldap_create_proxyauth_control(LDAP *, const char *proxyDN, int isCritical,
                                             LDAPControl **ctrlp) noexcept {
    // A non-critical request is refused: a server may ignore a non-critical control it does not
    // support, and the operation would then run under the bound identity instead of proxyDN.
    if (!proxyDN || !ctrlp || !isCritical) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_create_proxyauth_control: Bad Parameters proxyDN(%p) ctrlp(%p) "
                                    "isCritical(%d)\n",
                   static_cast<const void *>(proxyDN), static_cast<void *>(ctrlp), isCritical);
        return LDAP_PARAM_ERROR;
    }
    size_t n = strlen(proxyDN);
    // Leaves room for the terminator added below, so that n + 1 still fits in unsigned int.
    if (n > 0xFFFFFFF0u) return LDAP_PARAM_ERROR;
    // The terminator is part of the value.
    LDAPControl *c = nullptr;
    // "dn:cn=a" has 7 characters and is sent with a length of 8. The identity is passed as given;
    // adding a missing "dn:" is the work of ldap_proxy_dn_prefix.
    int rc = ldap_create_control(&c, LDAP_CONTROL_PROXYAUTH, static_cast<unsigned int>(n + 1), proxyDN, isCritical);
    if (rc == LDAP_SUCCESS) *ctrlp = c;
    return rc;
}

// Encodes SEQUENCE { INTEGER changeTypes, INTEGER changesOnly, INTEGER returnECs }. The session
// handle is only checked for NULL, and *ctrlp is written only on success.
extern "C" int ldap_create_persistentsearch_control(LDAP *ld, int changeTypes, int changesOnly, int returnECs,
                                                    int isCritical, LDAPControl **ctrlp) noexcept {
    if (!ld || !ctrlp) return LDAP_PARAM_ERROR;
    // Exactly one kind of change or the all-kinds constant is accepted; a combination of two or
    // three flags is refused.
    if (changeTypes != LDAP_CHANGETYPE_ADD && changeTypes != LDAP_CHANGETYPE_DELETE &&
        changeTypes != LDAP_CHANGETYPE_MODIFY && changeTypes != LDAP_CHANGETYPE_MODDN &&
        changeTypes != LDAP_CHANGETYPE_ANY) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_create_persistentsearch_control: bad changeTypes %d\n", changeTypes);
        return LDAP_PARAM_ERROR;
    }
    if (changesOnly != 0 && changesOnly != 1) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_create_persistentsearch_control: bad changesOnly %d\n", changesOnly);
        return LDAP_PARAM_ERROR;
    }
    BerElement *ber = fber_alloc();
    if (!ber) return LDAP_NO_MEMORY;
    if (fber_printf(ber, "{iii}", changeTypes, changesOnly, returnECs) == -1) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_create_persistentsearch_control: failed in fber_printf.\n");
        fber_free(ber);
        return LDAP_ENCODING_ERROR;
    }
    int rc = 0;
    LDAPControl *c = control_from_ber(ber, LDAP_CONTROL_PERSISTENTSEARCH, isCritical & 0xFF, &rc);
    if (c) *ctrlp = c;
    return rc;
}

// The value is the encoded search filter itself, with no sequence around it. Unlike the other
// builders here, this one clears *ctrlp first, so a later failure leaves NULL there and not the
// caller's old pointer.
extern "C" int ldap_create_assertion_control(LDAP *, const char *filter, int isCritical,
                                             LDAPControl **ctrlp) noexcept {
    if (!ctrlp) return LDAP_PARAM_ERROR;
    *ctrlp = nullptr;
    if (!filter) return LDAP_PARAM_ERROR;
    BerElement *ber = fber_alloc();
    if (!ber) return LDAP_NO_MEMORY;
    // The element owns this integer, so it must come from the heap and not from the stack. It has
    // to be nonzero before put_filter runs, because ber_wants_xlate looks at it to decide whether
    // strings are translated.
    ber->ber_no_xlate = static_cast<ber_int_t *>(ldap_int_malloc(sizeof(ber_int_t)));
    if (!ber->ber_no_xlate) {
        fber_free(ber);
        return LDAP_NO_MEMORY;
    }
    *ber->ber_no_xlate = 1;
    // Whatever the reason, a nonzero result is reported as a filter error.
    if (put_filter(ber, filter, 1) != 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_create_assertion_control: bad filter %s\n", filter);
        fber_free(ber);
        return LDAP_FILTER_ERROR;
    }
    int rc = 0;
    LDAPControl *c = control_from_ber(ber, LDAP_CONTROL_ASSERTION, isCritical, &rc);
    if (c) *ctrlp = c;
    return rc;
}

// ---- responses -------------------------------------------------------------

namespace {

// The first match wins and later ones are not looked at. Entries without an OID are skipped; ctrls
// itself must not be NULL.
const LDAPControl *first_with_oid(LDAPControl **ctrls, const char *oid) noexcept {
    for (size_t i = 0; ctrls[i]; ++i)
        if (ctrls[i]->ldctl_oid && strcmp(ctrls[i]->ldctl_oid, oid) == 0) return ctrls[i];
    return nullptr;
}

// SEQUENCE { ENUMERATED changeType, LDAPDN previousDN (changeType 8 only),
// INTEGER changeNumber OPTIONAL }, filling the whole value.
int parse_entrychange_value(const struct berval *v, int *type, char **prevdn, int *hasnum, long *num) noexcept {
    // The caller must pass *hasnum as 0 and *prevdn as NULL, since both are set here only when the
    // value supplies them. *prevdn can be set even on failure, when the name was read but what
    // follows it is malformed, so the caller releases it in that case too.
    BerElement *ber = fber_init2(v);
    if (!ber) return LDAP_NO_MEMORY;
    const char *whole_end = ber->ber_end;
    ber_int_t t = 0, n = 0;
    int rc = LDAP_DECODING_ERROR;
    // fber_enter_bounded moves ber_end to the end of the sequence's contents. If that is not the
    // old end, octets follow the sequence and the value is refused.
    if (fber_enter_bounded(ber, LBER_SEQUENCE) && ber->ber_end == whole_end && fber_get_int(ber, &t) == LBER_ENUMERATED) {
        rc = LDAP_SUCCESS;
        if (t == LDAP_CHANGETYPE_MODDN) {
            ber_len_t len = 0;
            // A failed copy and a malformed element both leave NULL; the
            // bounds check tells them apart.
            BerElement probe = *ber;
            // Only the copy moves over the header, so the real element still stands at the tag
            // when the string is fetched from it.
            if (fber_skip_tag(&probe, &len) != LBER_OCTETSTRING || len > ber_remaining(&probe))
                rc = LDAP_DECODING_ERROR;
            else if (fber_get_string_len(ber, prevdn, nullptr) == LBER_ERROR)
                rc = LDAP_NO_MEMORY;
        }
        // Leftover octets must be exactly one INTEGER. A number of zero or less is accepted but
        // not reported as present: 0 leaves *hasnum at 0, 7 sets it to 1.
        if (rc == LDAP_SUCCESS && ber_remaining(ber) > 0) {
            if (fber_get_int(ber, &n) != LBER_INTEGER || ber_remaining(ber) != 0) rc = LDAP_DECODING_ERROR;
            else if (n > 0) *hasnum = 1;
        }
    }
    fber_free(ber);
    *type = t;
    *num = n;
    return rc;
}

} // namespace

// Reads the first entry change control in the list. Each result pointer may be NULL when the
// caller has no use for it, and none is written on failure. A session the gate does not admit is
// reported as a parameter error.
extern "C" int ldap_parse_entrychange_control(LDAP *ld, LDAPControl **ctrls, int *changetypep, char **prevdnp,
                                              int *hasnump, long *changenump) noexcept {
    LdapCallGate gate(ld);
    if (gate.rc() != 0 || !ctrls) return LDAP_PARAM_ERROR;
    const LDAPControl *c = first_with_oid(ctrls, LDAP_CONTROL_ENTRYCHANGE);
    if (!c) return LDAP_CONTROL_NOT_FOUND;
    if (c->ldctl_value.bv_len == 0 || !c->ldctl_value.bv_val) return LDAP_DECODING_ERROR;
    int type = 0, hasnum = 0;
    long num = 0;
    char *prevdn = nullptr;
    int rc = parse_entrychange_value(&c->ldctl_value, &type, &prevdn, &hasnum, &num);
    if (rc != LDAP_SUCCESS) {
        // Releases a previous name that was copied before the parse failed.
        free(prevdn);
        return rc;
    }
    if (changetypep) *changetypep = type;
    // The name passes to the caller, who must free it, and is released here when nobody asked for
    // it.
    if (prevdnp) *prevdnp = prevdn;
    else free(prevdn);
    if (hasnump) *hasnump = hasnum;
    // Left untouched when the server sent no usable number, so a caller must look at the
    // has-number result first.
    if (changenump && hasnum) *changenump = num;
    return LDAP_SUCCESS;
}

// Releases the response and clears the caller's pointer, so a second call does nothing. Partly
// filled responses are fine because the parser allocates its records zero-filled; its own error
// path ends here.
extern "C" void ldap_free_limit_num_values_response(LDAPLimitNumValuesResponse **respp) noexcept {
    if (!respp || !*respp) return;
    LDAPLimitNumValuesResponse *r = *respp;
    for (LDAPNumValuesAttr *a = r->lnv_attrs; a;) {
        // The link must be read before the node that holds it is released.
        LDAPNumValuesAttr *next = a->nva_next;
        free(a->nva_attribute);
        free(a);
        a = next;
    }
    free(r->lnv_dn);
    free(r);
    *respp = nullptr;
}

namespace {

// An OCTET STRING copied out of b; LDAP_DECODING_ERROR when the element is
// not one or runs past b, LDAP_NO_MEMORY when the copy fails.
int take_string(BerElement *b, char **out) noexcept {
    ber_len_t len = 0;
    BerElement probe = *b;
    // The tag and bounds are settled on a copy first, which leaves the string call below with a
    // failed allocation as the meaning of its error.
    if (fber_skip_tag(&probe, &len) != LBER_OCTETSTRING || len > ber_remaining(&probe)) return LDAP_DECODING_ERROR;
    return fber_get_string_len(b, out, nullptr) == LBER_ERROR ? LDAP_NO_MEMORY : LDAP_SUCCESS;
}

// Reads SEQUENCE { dn, then any number of SEQUENCE { attribute, INTEGER, INTEGER } } into r, which
// must arrive zero-filled. On failure r keeps what was read so far, and the caller releases it.
int parse_limit_value(const struct berval *v, LDAPLimitNumValuesResponse *r) noexcept {
    BerElement *ber = fber_init2(v);
    if (!ber) return LDAP_NO_MEMORY;
    const char *whole_end = ber->ber_end;
    int rc = LDAP_DECODING_ERROR;
    // As with the entry change value, the sequence must fill the whole value. Otherwise rc keeps
    // the decoding error and the loop is never entered.
    if (fber_enter_bounded(ber, LBER_SEQUENCE) && ber->ber_end == whole_end) rc = take_string(ber, &r->lnv_dn);
    while (rc == LDAP_SUCCESS && ber_remaining(ber) > 0) {
        ber_len_t len = 0;
        // Only attribute entries may follow the dn.
        if (fber_peek_tag(ber, &len) != LBER_SEQUENCE) {
            rc = LDAP_DECODING_ERROR;
            break;
        }
        // A copy bounded to one entry does the reading, so a short entry cannot borrow fields from
        // the next one. The outer position then jumps to the end of the entry.
        BerElement item = *ber;
        if (!fber_enter_bounded(&item, LBER_SEQUENCE)) {
            rc = LDAP_DECODING_ERROR;
            break;
        }
        ber->ber_ptr = item.ber_end;
        auto *a = static_cast<LDAPNumValuesAttr *>(ldap_int_calloc(1, sizeof(LDAPNumValuesAttr)));
        if (!a) {
            rc = LDAP_NO_MEMORY;
            break;
        }
        // Linked before its fields are read, so a failure further down still releases it with the
        // response. Adding at the head reverses the order: entries sent as A, B, C are listed as
        // C, B, A.
        a->nva_next = r->lnv_attrs;
        r->lnv_attrs = a;
        rc = take_string(&item, &a->nva_attribute);
        // Both numbers must be INTEGERs and must use up the entry; a third field makes the whole
        // response malformed.
        if (rc == LDAP_SUCCESS && (fber_get_int(&item, &a->nva_first) != LBER_INTEGER ||
                                   fber_get_int(&item, &a->nva_second) != LBER_INTEGER || ber_remaining(&item) != 0)) {
            LDAP_TRACE(LDAP_DBG_ERRORS,
                       "ldap_parse_limit_num_values_response: failed in scan of one attrs response.\n");
            rc = LDAP_DECODING_ERROR;
        }
    }
    fber_free(ber);
    return rc;
}

} // namespace

// Finds the first control of this type and returns its contents as a record to be released with
// ldap_free_limit_num_values_response. *respp is written only on success.
extern "C" int ldap_parse_limit_num_values_response(LDAP *ld, LDAPControl **ctrls,
                                                    LDAPLimitNumValuesResponse **respp) noexcept {
    if (!ld || !ctrls || !respp) return LDAP_PARAM_ERROR;
    LdapCallGate gate(ld);
    if (gate.rc() != 0) return LDAP_PARAM_ERROR;
    // A list with no entries counts as success with a NULL response, while a list that merely
    // lacks this control gives LDAP_CONTROL_NOT_FOUND and leaves *respp alone.
    if (!ctrls[0]) {
        *respp = nullptr;
        return LDAP_SUCCESS;
    }
    const LDAPControl *c = first_with_oid(ctrls, LDAP_CONTROL_LIMIT_NUM_VALUES);
    if (!c) return LDAP_CONTROL_NOT_FOUND;
    if (c->ldctl_value.bv_len == 0 || !c->ldctl_value.bv_val) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_parse_limit_num_values_response: Incorrect bv_len.\n");
        return LDAP_DECODING_ERROR;
    }
    auto *r = static_cast<LDAPLimitNumValuesResponse *>(ldap_int_calloc(1, sizeof(LDAPLimitNumValuesResponse)));
    if (!r) return LDAP_NO_MEMORY;
    int rc = parse_limit_value(&c->ldctl_value, r);
    if (rc != LDAP_SUCCESS) {
        // Takes along the dn and any attribute entries that were read before the failure.
        ldap_free_limit_num_values_response(&r);
        return rc;
    }
    *respp = r;
    return LDAP_SUCCESS;
}
