// ldap_referrals.cpp - the referral decision of result retrieval and the
// synthetic final responses the message table makes for a request.
//
// Referral chasing itself (following URLs to other servers, rebinding,
// re-encoding requests) is not built yet: look_for_referrals hands every
// response on unchanged, exactly as a session with referrals switched off
// does, so a result with code 10 or a continuation reference reaches the
// caller, who can read its URLs with the result parsing calls.
//
// Locks: look_for_referrals takes none. get_return_error_msg expects the
// caller to hold the table lock of the template's row when the template is
// a received response (it links the new message into that row).
#include <string.h>

#include "common/alloc.h"
#include "debug/ldapdbg.h"
#include "exchange/exchange.h"
#include "liblber/lber_ldap.h"
#include "referral/referral.h"
#include "session/session.h"

int look_for_referrals(LDAP *, ldap_msg_table *, int, LDAPMessage **msg, struct timeval *, int *work, int) noexcept {
    if (work) *work = 0;
    if (!msg || !*msg) return -1;
    LDAP_TRACE(LDAP_DBG_CALLS, "look_for_referrals: No Referral detected. Checking for error\n");
    return (*msg)->lm_msgtype;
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
