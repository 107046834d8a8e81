// fuzz_entry.cpp - arbitrary octets as a received message: every accessor a
// caller can use on it (DN, attribute types, values, entry controls, result,
// reference, bind and extended parsing, the result as the thread's error).
// The first octet picks the session's UTF-8 pass-through, whether the
// message was handed out alone and whether a second copy is linked behind
// it; the rest is the LDAPMessage. Everything handed out is released, so the
// leak checker sees any accessor that forgets to.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "exchange/exchange.h"
#include "liblber/lber_int.h"
#include "session/session.h"

namespace {

LDAP *session() {
    static LDAP *ld = ldap_init("localhost", 389);
    return ld;
}

// A message as the reader leaves it: id read, at the protocol operation.
LDAPMessage *received(LDAP *ld, const uint8_t *data, size_t size) {
    struct berval bv = {static_cast<ber_len_t>(size), reinterpret_cast<char *>(const_cast<uint8_t *>(data))};
    BerElement *ber = fber_init2(&bv);
    if (!ber) return nullptr;
    ber->ber_no_xlate = static_cast<ber_int_t *>(malloc(sizeof(ber_int_t)));
    ber->ber_version = static_cast<ber_int_t *>(malloc(sizeof(ber_int_t)));
    *ber->ber_no_xlate = ld->ld_utf8;
    *ber->ber_version = ld->ld_version;
    ber_int_t id = 0;
    if (fber_scanf(ber, "{i", &id) == LBER_ERROR) ber->ber_ptr = ber->ber_buf;
    auto *m = static_cast<LDAPMessage *>(calloc(1, sizeof(LDAPMessage)));
    m->lm_msgid = id;
    m->lm_msgtype = fber_peek_tag(ber, nullptr);
    m->lm_ber = ber;
    m->lm_conn = ld->ld_defconn;
    return m;
}

void walk_entry(LDAP *ld, LDAPMessage *e) {
    ldap_memfree(ldap_get_dn(ld, e));
    int counted = ldap_count_attributes(ld, e);
    int count_err = ldap_get_errno(ld);
    BerElement *cur = nullptr;
    int n = 0;
    bool ended = false;
    for (char *a = ldap_first_attribute(ld, e, &cur); a || (ended = true, false);
         a = ldap_next_attribute(ld, e, cur)) {
        char **v = ldap_get_values(ld, e, a);
        ldap_count_values(v);
        ldap_value_free(v);
        struct berval **bv = ldap_get_values_len(ld, e, a);
        ldap_count_values_len(bv);
        ldap_value_free_len(bv);
        ldap_memfree(a);
        if (++n > 64) break;
    }
    // A walk that reached the end of a well-formed list agrees with the
    // count, which looks at the attributes' shape only; a walk that ended
    // without error handed out a cursor.
    if (ended && ldap_get_errno(ld) == LDAP_SUCCESS) {
        if (!cur || count_err != LDAP_SUCCESS || counted != n) abort();
    }
    ldap_ber_free(cur, 0);
    ldap_value_free(ldap_get_values(ld, e, "objectClass"));
    LDAPControl **ctrls = nullptr;
    ldap_get_entry_controls_np(ld, e, &ctrls);
    ldap_controls_free(ctrls);
}

void parse_all(LDAP *ld, LDAPMessage *m) {
    int code = 0;
    char *matched = nullptr, *text = nullptr, **refs = nullptr;
    LDAPControl **ctrls = nullptr;
    ldap_parse_result(ld, m, &code, &matched, &text, &refs, &ctrls, 0);
    ldap_memfree(matched);
    ldap_memfree(text);
    ldap_value_free(refs);
    ldap_controls_free(ctrls);
    ldap_parse_result(ld, m, &code, nullptr, nullptr, nullptr, nullptr, 0);

    ldap_parse_reference(ld, m, &refs, &ctrls, 0);
    ldap_value_free(refs);
    ldap_controls_free(ctrls);

    struct berval *creds = nullptr;
    ldap_parse_sasl_bind_result(ld, m, &creds, 0);
    ber_bvfree(creds);

    ldap_result2error(ld, m, 0);

    int e = 0, w = 0, v = 0;
    if (ldap_parse_result(ld, m, &code, nullptr, nullptr, nullptr, &ctrls, 0) == 0 && ctrls)
        ldap_parse_pwdpolicy_response(ctrls, &e, &w, &v);
    ldap_controls_free(ctrls);

    // Last: this parser moves the message's own read position.
    char *oid = nullptr;
    struct berval *data = nullptr;
    ldap_parse_extended_result_w_controls(ld, m, &oid, &data, 0, &ctrls);
    ldap_memfree(oid);
    ber_bvfree(data);
    ldap_controls_free(ctrls);
    ldap_parse_extended_result(ld, m, &oid, &data, 0);
    ldap_memfree(oid);
    ber_bvfree(data);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    LDAP *ld = session();
    if (!ld) return 0;
    uint8_t mode = data[0];
    ++data;
    --size;
    ldap_set_option(ld, LDAP_OPT_UTF8_IO, (mode & 1) ? LDAP_OPT_ON : LDAP_OPT_OFF);
    LDAPMessage *m = received(ld, data, size);
    if (!m) return 0;
    if (mode & 2) m->lm_flags |= LDAP_MSG_FLAG_ALONE;
    LDAPMessage *second = (mode & 4) ? received(ld, data, size) : nullptr;
    if (second) {
        m->lm_next = second;
        second->lm_prev = m;
    }
    ldap_count_messages(ld, m);
    ldap_count_entries(ld, m);
    ldap_count_references(ld, m);
    ldap_next_reference(ld, m);
    for (LDAPMessage *e = ldap_first_entry(ld, m); e; e = ldap_next_entry(ld, e)) walk_entry(ld, e);
    walk_entry(ld, m);
    parse_all(ld, m);
    // Alone, only the first message leaves; the rest of the chain is ours.
    if (m->lm_flags & LDAP_MSG_FLAG_ALONE) {
        LDAPMessage *rest = m->lm_next;
        ldap_msgfree(m);
        if (rest) ldap_msgfree(rest);
    } else {
        ldap_msgfree(m);
    }
    return 0;
}
