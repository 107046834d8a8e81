// fuzz_exop.cpp - the decoders of extended operation responses, from
// arbitrary octets. The first octet chooses the decoder, the rest is its
// input:
//   0  the effective password policy response value;
//   1  the status value of a backup or restore response;
//   2  a whole received LDAPMessage: when it is an extended response its
//      name, value and controls are parsed (twice: the second parse of a
//      consumed message must fail cleanly), the value is read as a
//      transaction id, and, named as such, as a policy or backup value.
// Everything decoded is walked and released.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "exchange/exchange.h"
#include "ldap.h"
#include "liblber/lber_ldap.h"
#include "ops/ops.h"
#include "session/session.h"

namespace {

LDAP *g_ld = nullptr;

void policy(const struct berval *value) {
    LDAPPwdPolicyAttr **attrs = nullptr;
    char **dns = nullptr;
    if (ldap_parse_effective_pwdpolicy_response("1.3.18.0.2.12.77", value, &attrs, &dns) != LDAP_SUCCESS) {
        if (attrs || dns) abort();   // failure leaves nothing behind
        return;
    }
    size_t total = 0;
    for (int i = 0; i < 24 && attrs[i]; ++i) {
        total += strlen(attrs[i]->attr_type);
        for (char **v = attrs[i]->attr_values; v && *v; ++v) total += strlen(*v);
    }
    if (attrs[23]) abort();
    for (char **d = dns; d && *d; ++d) total += strlen(*d);
    (void)total;
    ldap_free_effective_pwdpolicy_attrs(attrs);
    ldap_value_free(dns);
}

void message(const uint8_t *data, size_t size) {
    struct berval bv{static_cast<ber_len_t>(size), const_cast<char *>(reinterpret_cast<const char *>(data))};
    BerElement *ber = fber_init2(&bv);
    if (!ber) return;
    ber_int_t id = 0;
    if (fber_scanf(ber, "{i", &id) == LBER_ERROR) {
        fber_free(ber);
        return;
    }
    auto *m = static_cast<LDAPMessage *>(calloc(1, sizeof(LDAPMessage)));
    if (!m) {
        fber_free(ber);
        return;
    }
    m->lm_msgid = id;
    m->lm_msgtype = fber_peek_tag(ber, nullptr);
    m->lm_ber = ber;
    m->lm_conn = g_ld->ld_defconn;
    char *oid = nullptr;
    struct berval *value = nullptr;
    LDAPControl **ctrls = nullptr;
    ldap_parse_extended_result_direct(g_ld, m, &oid, &value, 0, &ctrls);
    if (value) {
        char *tx = ldap_get_tran_id(value);
        free(tx);
        if (oid && strcmp(oid, "1.3.18.0.2.12.77") == 0) policy(value);
        int status = 5;
        if (oid && strcmp(oid, "1.3.18.0.2.12.81") == 0) ldap_decode_backup_restore_result(value, &status);
    }
    free(oid);
    ber_bvfree(value);
    ldap_controls_free(ctrls);
    char *oid2 = nullptr;
    struct berval *value2 = nullptr;
    ldap_parse_extended_result_direct(g_ld, m, &oid2, &value2, 0, nullptr);
    free(oid2);
    ber_bvfree(value2);
    free_msg(m, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!g_ld) g_ld = ldap_init("localhost", 389);
    if (!g_ld || size == 0) return 0;
    struct berval rest{static_cast<ber_len_t>(size - 1),
                       const_cast<char *>(reinterpret_cast<const char *>(data + 1))};
    switch (data[0] % 3) {
    case 0:
        policy(&rest);
        break;
    case 1: {
        int status = 5;
        ldap_decode_backup_restore_result(&rest, &status);
        break;
    }
    default:
        message(data + 1, size - 1);
        break;
    }
    return 0;
}
