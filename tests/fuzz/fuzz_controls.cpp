// fuzz_controls.cpp - the response control reader and the password policy
// response parser over arbitrary octets. A list that decodes must encode
// and decode again to the same controls (a round trip through the request
// encoder); the octets are also tried as a password policy control value.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "controls/controls.h"
#include "liblber/lber_int.h"

namespace {

bool same(LDAPControl **a, LDAPControl **b) {
    int n = ldap_count_controls(a);
    if (n != ldap_count_controls(b)) return false;
    for (int i = 0; i < n; ++i) {
        const LDAPControl *x = a[i], *y = b[i];
        if (strcmp(x->ldctl_oid, y->ldctl_oid) != 0) return false;
        if ((x->ldctl_iscritical != 0) != (y->ldctl_iscritical != 0)) return false;
        if ((x->ldctl_value.bv_val == nullptr) != (y->ldctl_value.bv_val == nullptr)) return false;
        if (x->ldctl_value.bv_len != y->ldctl_value.bv_len) return false;
        if (x->ldctl_value.bv_len && memcmp(x->ldctl_value.bv_val, y->ldctl_value.bv_val, x->ldctl_value.bv_len))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    struct berval bv = {static_cast<ber_len_t>(size), reinterpret_cast<char *>(const_cast<uint8_t *>(data))};
    BerElement *ber = fber_init2(&bv);
    if (!ber) return 0;
    LDAPControl **ctrls = nullptr;
    int rc = get_ctrls_from_ber(ber, &ctrls);
    fber_free(ber);
    if (rc == LDAP_SUCCESS && ctrls) {
        // OIDs compare as C strings: one holding a zero octet is written
        // up to it, and reads back the same way.
        BerElement *enc = fber_alloc();
        if (enc && (enc->ber_no_xlate = static_cast<ber_int_t *>(malloc(sizeof(ber_int_t)))))
            *enc->ber_no_xlate = 1;   // OIDs go out as they came in
        if (enc && enc->ber_no_xlate && put_ctrls_into_ber(enc, ctrls) == LDAP_SUCCESS) {
            struct berval out = {static_cast<ber_len_t>(enc->ber_ptr - enc->ber_buf), enc->ber_buf};
            BerElement *again = fber_init2(&out);
            LDAPControl **back = nullptr;
            if (again && (get_ctrls_from_ber(again, &back) != LDAP_SUCCESS || !same(ctrls, back))) abort();
            fber_free(again);
            ldap_controls_free(back);
        }
        fber_free(enc);
        int e = 0, w = 0, v = 0;
        ldap_parse_pwdpolicy_response(ctrls, &e, &w, &v);
    }
    ldap_controls_free(ctrls);

    LDAPControl pp = {const_cast<char *>("1.3.6.1.4.1.42.2.27.8.5.1"), bv, 1};
    LDAPControl *list[] = {&pp, nullptr};
    int e = 0, w = 0, v = 0;
    rc = ldap_parse_pwdpolicy_response(list, &e, &w, &v);
    if (rc != LDAP_SUCCESS && (e || w || v)) abort();   // a failure leaves every output 0
    return 0;
}
