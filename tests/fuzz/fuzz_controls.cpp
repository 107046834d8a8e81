// fuzz_controls.cpp - the response control reader and the parsers of
// response controls over arbitrary octets. A list that decodes must encode
// and decode again to the same controls (a round trip through the request
// encoder); the octets are also tried as a password policy control value,
// cut into an array of controls whose OIDs repeat (every parser runs over
// it), and read as a sort key list text.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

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

LDAP *session() {
    static LDAP *ld = ldap_init("127.0.0.1", 9);
    return ld;
}

const char *const kOids[] = {
    "1.2.840.113556.1.4.319", "1.2.840.113556.1.4.474", "2.16.840.1.113730.3.4.10", "2.16.840.1.113730.3.4.7",
    "1.3.18.0.2.10.30",       "1.3.6.1.4.1.42.2.27.8.5.1", "1.2.840.113556.1.4.473",
};
constexpr size_t kMaxCtrls = 8;

struct berval *const kUntouchedBv = reinterpret_cast<struct berval *>(0x1);

// A paged-results response that parses must come out of the builder and
// back unchanged.
void check_page(LDAP *ld, LDAPControl **ctrls) {
    unsigned int count = 0;
    struct berval *cookie = kUntouchedBv;
    int rc = ldap_parse_page_control(ld, ctrls, &count, &cookie);
    if (rc != LDAP_SUCCESS) {
        if (cookie != kUntouchedBv) abort();
        return;
    }
    struct berval *in = cookie == kUntouchedBv ? nullptr : cookie;
    if (in && in->bv_val[in->bv_len] != '\0') abort();
    LDAPControl *built = nullptr;
    if (ldap_create_page_control(ld, count, in, 'T', &built) != LDAP_SUCCESS) abort();
    LDAPControl *again[] = {built, nullptr};
    unsigned int count2 = 0;
    struct berval *cookie2 = nullptr;
    if (ldap_parse_page_control(ld, again, &count2, &cookie2) != LDAP_SUCCESS || !cookie2) abort();
    // The builder writes the size as a signed INTEGER and the parser reads
    // it back unsigned: only sizes up to INT_MAX come back as they went.
    if (count <= 0x7FFFFFFFu && count2 != count) abort();
    ber_len_t want = in ? in->bv_len : 0;
    if (cookie2->bv_len != want || (want && memcmp(cookie2->bv_val, in->bv_val, want) != 0)) abort();
    ber_bvfree(cookie2);
    ldap_control_free(built);
    ber_bvfree(in);
}

void check_others(LDAP *ld, LDAPControl **ctrls) {
    unsigned int result = 0;
    char *attr = reinterpret_cast<char *>(0x1);
    if (ldap_parse_sort_control(ld, ctrls, &result, &attr) != LDAP_SUCCESS) {
        if (attr) abort();
    } else {
        free(attr);
    }

    unsigned int pos = 0, cnt = 0;
    int err = 0;
    struct berval *context = kUntouchedBv;
    if (ldap_parse_vlv_control(ld, ctrls, &pos, &cnt, &context, &err) != LDAP_SUCCESS) {
        if (context != kUntouchedBv) abort();
    } else {
        if (context && context->bv_val[context->bv_len] != '\0') abort();
        ber_bvfree(context);
    }

    int type = 0, hasnum = 0;
    long num = 0;
    char *prevdn = reinterpret_cast<char *>(0x1);
    if (ldap_parse_entrychange_control(ld, ctrls, &type, &prevdn, &hasnum, &num) != LDAP_SUCCESS) {
        if (prevdn != reinterpret_cast<char *>(0x1)) abort();
    } else {
        if ((type == 8) != (prevdn != nullptr)) abort();
        if (hasnum && num <= 0) abort();
        free(prevdn);
    }

    auto *const untouched = reinterpret_cast<LDAPLimitNumValuesResponse *>(0x1);
    LDAPLimitNumValuesResponse *resp = untouched;
    if (ldap_parse_limit_num_values_response(ld, ctrls, &resp) != LDAP_SUCCESS) {
        if (resp != untouched) abort();
    } else {
        if (resp) {
            if (!resp->lnv_dn) abort();
            for (LDAPNumValuesAttr *a = resp->lnv_attrs; a; a = a->nva_next)
                if (!a->nva_attribute) abort();
        }
        ldap_free_limit_num_values_response(&resp);
        if (resp) abort();
    }

    int e = 0, w = 0, v = 0;
    if (ldap_parse_pwdpolicy_response(ctrls, &e, &w, &v) != LDAP_SUCCESS && (e || w || v)) abort();
}

// The octets cut into controls: an OID selector octet, a length octet and
// that many value octets, repeated.
void run_array(LDAP *ld, const uint8_t *data, size_t size) {
    LDAPControl store[kMaxCtrls];
    LDAPControl *ctrls[kMaxCtrls + 1] = {};
    size_t n = 0, i = 0;
    while (i < size && n < kMaxCtrls) {
        uint8_t sel = data[i++];
        size_t len = i < size ? data[i++] : 0;
        if (len > size - i) len = size - i;
        store[n].ldctl_oid = const_cast<char *>(kOids[sel % (sizeof kOids / sizeof kOids[0])]);
        store[n].ldctl_value.bv_len = static_cast<ber_len_t>(len);
        store[n].ldctl_value.bv_val = len || !(sel & 0x80) ? reinterpret_cast<char *>(const_cast<uint8_t *>(data + i))
                                                           : nullptr;
        store[n].ldctl_iscritical = sel & 0x40;
        ctrls[n] = &store[n];
        ++n;
        i += len;
    }
    check_page(ld, ctrls);
    check_others(ld, ctrls);
}

// The octets up to the first zero as a sort key list; a list that is made
// has one key per space-separated token and encodes.
void run_sort_text(LDAP *ld, const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    LDAPsortkey **keys = reinterpret_cast<LDAPsortkey **>(0x1);
    int rc = ldap_create_sort_keylist(&keys, text.c_str());
    if (rc != LDAP_SUCCESS) {
        if (keys) abort();
        return;
    }
    size_t tokens = 0;
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] != ' ' && (i == 0 || text[i - 1] == ' ')) ++tokens;
    size_t n = 0;
    for (; keys[n]; ++n) {
        const LDAPsortkey *k = keys[n];
        if (!k->sk_attrtype || !*k->sk_attrtype || strchr(k->sk_attrtype, ' ') || strchr(k->sk_attrtype, ':')) abort();
        if (k->sk_reverseorder != 0 && k->sk_reverseorder != 1) abort();
    }
    if (n != tokens) abort();
    LDAPControl *ctrl = nullptr;
    rc = ldap_create_sort_control(ld, keys, 'T', &ctrl);
    if (rc == LDAP_SUCCESS) {
        if (!ctrl || ctrl->ldctl_value.bv_len < 6 || static_cast<unsigned char>(ctrl->ldctl_value.bv_val[0]) != 0x30)
            abort();
        ldap_control_free(ctrl);
    } else if (rc != LDAP_ENCODING_ERROR || ctrl) {   // a string the code page cannot convert
        abort();
    }
    ldap_free_sort_keylist(keys);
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
        if (LDAP *ld = session()) {
            check_page(ld, ctrls);
            check_others(ld, ctrls);
        }
    }
    ldap_controls_free(ctrls);

    LDAPControl pp = {const_cast<char *>("1.3.6.1.4.1.42.2.27.8.5.1"), bv, 1};
    LDAPControl *list[] = {&pp, nullptr};
    int e = 0, w = 0, v = 0;
    rc = ldap_parse_pwdpolicy_response(list, &e, &w, &v);
    if (rc != LDAP_SUCCESS && (e || w || v)) abort();   // a failure leaves every output 0

    LDAP *ld = session();
    if (!ld) return 0;
    run_array(ld, data, size);
    run_sort_text(ld, data, size);
    return 0;
}
