// ldap_vlvctrl.cpp - the virtual list view request and response controls.
#include <string.h>

#include "common/alloc.h"
#include "controls/controls.h"
#include "debug/ldapdbg.h"
#include "liblber/lber_ldap.h"

namespace {

// Builds the virtual list view request control from an LDAPVLVInfo and decodes the response
// control into position, count, result and context. For a request, encode_vlv writes the value in
// steps into a BER element, which is flattened and passed to ldap_create_control; the number of a
// failed step, less one, picks its trace text from this table. For a response, the first control
// with the right OID goes to parse_vlv_value, and the caller's outputs are set only if that
// succeeds.
const char *const kVlvPrintfStep[] = {
    "ldap_create_vlv_control: failed in fber_printf - 1\n", "ldap_create_vlv_control: failed in fber_printf - 2\n",
    "ldap_create_vlv_control: failed in fber_printf - 3\n", "ldap_create_vlv_control: failed in fber_printf - 4\n",
    "ldap_create_vlv_control: failed in fber_printf - 5\n"};

// The request value; 0, or the number (1 to 5) of the step that failed.
int encode_vlv(BerElement *ber, const LDAPVLVInfo *v) noexcept {
    if (fber_printf(ber, "{ii", static_cast<int>(v->ldvlv_before_count), static_cast<int>(v->ldvlv_after_count)) ==
        -1)
        return 1;
    // The target is a choice. A given attribute value wins and goes out under context tag 1, with
    // offset and count ignored; otherwise those two go out in a constructed element with context
    // tag 0, hence A0 and not 80.
    if (v->ldvlv_attrvalue) {
        if (fber_printf(ber, "to", 0x81, v->ldvlv_attrvalue->bv_val, static_cast<int>(v->ldvlv_attrvalue->bv_len)) ==
            -1)
            return 2;
    } else if (fber_printf(ber, "t{ii}", 0xA0, static_cast<int>(v->ldvlv_offset),
                           static_cast<int>(v->ldvlv_count)) == -1) {
        return 3;
    }
    // No tag is set here, so the context goes out as a plain octet string. One of length 0 is
    // still sent; only a NULL pointer leaves it out.
    if (v->ldvlv_context &&
        fber_printf(ber, "o", v->ldvlv_context->bv_val, static_cast<int>(v->ldvlv_context->bv_len)) == -1)
        return 4;
    if (fber_printf(ber, "}") == -1) return 5;
    return 0;
}

} // namespace

extern "C" int ldap_create_vlv_control(LDAP *ld, LDAPVLVInfo *vlvinfo, LDAPControl **ctrlp) noexcept {
    if (!ld || !vlvinfo || !ctrlp) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_create_vlv_control: Param error - ld(%p), vlvinfop(%p), ctrlp(%p)\n",
                   static_cast<void *>(ld), static_cast<void *>(vlvinfo), static_cast<void *>(ctrlp));
        return LDAP_PARAM_ERROR;
    }
    *ctrlp = nullptr;
    // List positions count from 1, so offset 0 names no entry. With an attribute value the offset
    // is not sent and may be 0.
    if (!vlvinfo->ldvlv_attrvalue && vlvinfo->ldvlv_offset == 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_create_vlv_control: offset=0 not allowed.\n");
        return LDAP_PARAM_ERROR;
    }
    BerElement *ber = fber_alloc();
    if (!ber) return LDAP_NO_MEMORY;
    int step = encode_vlv(ber, vlvinfo);
    if (step) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "%s", kVlvPrintfStep[step - 1]);
        fber_free(ber);
        return LDAP_ENCODING_ERROR;
    }
    struct berval *bv = nullptr;
    int rc = fber_flatten(ber, &bv);
    fber_free(ber);
    if (rc == -1) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_create_vlv_control: failed in fber_flatten.\n");
        return LDAP_ENCODING_ERROR;
    }
    // The control is marked critical in every case. bv is freed whole afterwards, whatever the
    // result, unlike in the sort request, where the control takes over the bytes.
    rc = ldap_create_control(ctrlp, LDAP_CONTROL_VLVREQUEST, bv->bv_len, bv->bv_val, 1);
    ber_bvfree(bv);
    return rc;
}

namespace {

// SEQUENCE { INTEGER targetPosition, INTEGER contentCount, ENUMERATED
// result, OCTET STRING contextID OPTIONAL }, filling the whole value.
int parse_vlv_value(const struct berval *v, unsigned int *pos, unsigned int *count, int *err,
                    struct berval **context) noexcept {
    BerElement *ber = fber_init2(v);
    if (!ber) return LDAP_NO_MEMORY;
    int rc = LDAP_DECODING_ERROR;
    ber_int_t p = 0, n = 0, e = 0;
    // Noted before entering the sequence, because ber_end is then compared with it: equal ends
    // mean the sequence fills the whole value.
    const char *whole_end = ber->ber_end;
    if (fber_enter_bounded(ber, LBER_SEQUENCE) && ber->ber_end == whole_end &&
        fber_get_int(ber, &p) == LBER_INTEGER && fber_get_int(ber, &n) == LBER_INTEGER &&
        fber_get_int(ber, &e) == LBER_ENUMERATED) {
        rc = LDAP_SUCCESS;
        if (ber_remaining(ber) > 0) {
            ber_len_t len = 0;
            char *bytes = nullptr;
            // The context must be the last element. ctrl_dup_berval copies it before fber_free
            // releases the element it was read from.
            if (fber_get_string_alias(ber, &bytes, &len) != LBER_OCTETSTRING || ber_remaining(ber) != 0) {
                LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_parse_vlv_control: contextID\n");
                rc = LDAP_DECODING_ERROR;
            } else if (!(*context = ctrl_dup_berval(bytes, len))) {
                rc = LDAP_NO_MEMORY;
            }
        }
    }
    fber_free(ber);
    *pos = static_cast<unsigned int>(p);
    *count = static_cast<unsigned int>(n);
    *err = e;
    return rc;
}

} // namespace

extern "C" int ldap_parse_vlv_control(LDAP *ld, LDAPControl **ctrls, unsigned int *target_posp,
                                      unsigned int *list_countp, struct berval **contextp, int *errcodep) noexcept {
    if (!ld || !ctrls) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_parse_vlv_control: Bad Param - ld(%p), ctrls(%p)\n",
                   static_cast<void *>(ld), static_cast<void *>(ctrls));
        return LDAP_PARAM_ERROR;
    }
    const LDAPControl *c = nullptr;
    for (size_t i = 0; ctrls[i] && !c; ++i)
        if (ctrls[i]->ldctl_oid && strcmp(ctrls[i]->ldctl_oid, LDAP_CONTROL_VLVRESPONSE) == 0) c = ctrls[i];
    if (!c) return LDAP_CONTROL_NOT_FOUND;
    if (c->ldctl_value.bv_len == 0 || !c->ldctl_value.bv_val) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_parse_vlv_control: Incorrect bv_len.\n");
        return LDAP_DECODING_ERROR;
    }
    unsigned int pos = 0, count = 0;
    int err = 0;
    struct berval *context = nullptr;
    int rc = parse_vlv_value(&c->ldctl_value, &pos, &count, &err, &context);
    if (rc != LDAP_SUCCESS) {
        ber_bvfree(context);
        return rc;
    }
    // Each output pointer may be NULL. The server's own result goes to *errcodep, so LDAP_SUCCESS
    // from this function says only that the value was decoded. The caller owns the context, gets
    // NULL when the response had none, and a context not asked for is released here.
    if (target_posp) *target_posp = pos;
    if (list_countp) *list_countp = count;
    if (errcodep) *errcodep = err;
    if (contextp) *contextp = context;
    else ber_bvfree(context);
    return LDAP_SUCCESS;
}
