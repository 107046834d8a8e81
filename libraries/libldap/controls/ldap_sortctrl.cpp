// ldap_sortctrl.cpp - server-side sorting: key lists from text, the sort
// request control and the sort response.
//
// Locks: the call gate in ldap_create_sort_control and
// ldap_parse_sort_control, which record their code in the session.
#include <string.h>

#include "common/alloc.h"
#include "controls/controls.h"
#include "debug/ldapdbg.h"
#include "liblber/lber_ldap.h"
#include "session/session.h"

// Turns text such as "cn -sn" into a NULL-terminated list of sort keys, encodes such a list as the
// value of a sort request control, and reads the result code and optional attribute name from a
// sort response. ldap_create_sort_keylist splits the text and make_key builds each key; the list
// stays the caller's after ldap_create_sort_control and is released with ldap_free_sort_keylist.
// The two control functions work inside a call gate and, once through it, record their outcome in
// the session before returning.
extern "C" void ldap_free_sort_keylist(LDAPsortkey **keylist) noexcept {
    if (!keylist) return;
    for (size_t i = 0; keylist[i]; ++i) {
        free(keylist[i]->sk_attrtype);
        free(keylist[i]->sk_matchruleoid);
        free(keylist[i]);
    }
    free(keylist);
}

namespace {

// One key from the token [start, start+n): [-]attr[:rule]. NULL with
// *rc set on failure.
LDAPsortkey *make_key(const char *start, size_t n, int *rc) noexcept {
    int reverse = 0;
    if (n && *start == '-') {
        reverse = 1;
        ++start;
        --n;
    }
    const char *colon = static_cast<const char *>(memchr(start, ':', n));
    size_t attrlen = colon ? static_cast<size_t>(colon - start) : n;
    // A key must name an attribute to sort on.
    if (attrlen == 0) {
        *rc = LDAP_PARAM_ERROR;
        return nullptr;
    }
    *rc = LDAP_NO_MEMORY;
    auto *key = static_cast<LDAPsortkey *>(ldap_int_calloc(1, sizeof(LDAPsortkey)));
    if (!key) return nullptr;
    key->sk_reverseorder = reverse;
    key->sk_attrtype = ldap_int_strndup(start, attrlen);
    if (key->sk_attrtype && colon) key->sk_matchruleoid = ldap_int_strndup(colon + 1, n - attrlen - 1);
    // sk_matchruleoid needs no free here: it is still NULL whether the attribute copy or the rule
    // copy failed.
    if (!key->sk_attrtype || (colon && !key->sk_matchruleoid)) {
        free(key->sk_attrtype);
        free(key);
        return nullptr;
    }
    *rc = LDAP_SUCCESS;
    return key;
}

} // namespace

extern "C" int ldap_create_sort_keylist(LDAPsortkey ***keylistp, const char *string) noexcept {
    if (!keylistp) return LDAP_PARAM_ERROR;
    *keylistp = nullptr;
    if (!string) return LDAP_PARAM_ERROR;
    size_t tokens = 0;
    // This pass only counts. It must split exactly as the filling pass below does, or the list
    // would have the wrong number of slots. Only a space separates tokens, so "cn -sn" gives 2
    // tokens and 3 slots, the last for the closing NULL.
    for (const char *p = string; *p;) {
        while (*p == ' ') ++p;
        if (!*p) break;
        ++tokens;
        while (*p && *p != ' ') ++p;
    }
    if (tokens == 0) return LDAP_PARAM_ERROR;
    auto **list = static_cast<LDAPsortkey **>(ldap_int_calloc(tokens + 1, sizeof(LDAPsortkey *)));
    if (!list) return LDAP_NO_MEMORY;
    size_t k = 0;
    for (const char *p = string; *p;) {
        while (*p == ' ') ++p;
        if (!*p) break;
        const char *start = p;
        while (*p && *p != ' ') ++p;
        int rc = LDAP_SUCCESS;
        // On failure list[k] becomes NULL and ends the list, so freeing it releases just the keys
        // made so far.
        if (!(list[k] = make_key(start, static_cast<size_t>(p - start), &rc))) {
            ldap_free_sort_keylist(list);
            return rc;
        }
        ++k;
    }
    *keylistp = list;
    return LDAP_SUCCESS;
}

namespace {

int encode_sort_keys(BerElement *ber, LDAPsortkey **keylist) noexcept {
    if (fber_printf(ber, "{") == -1) return LDAP_ENCODING_ERROR;
    for (size_t i = 0; keylist[i]; ++i) {
        const LDAPsortkey *k = keylist[i];
        if (fber_printf(ber, "{s", k->sk_attrtype) == -1) return LDAP_ENCODING_ERROR;
        // The t sets the tag of the next element: context tag 0 for the rule, 1 for the reverse
        // flag. Both are optional; a key whose sk_reverseorder is anything but 1 goes out without
        // the flag, which means normal order.
        if (k->sk_matchruleoid && fber_printf(ber, "ts", 0x80, k->sk_matchruleoid) == -1)
            return LDAP_ENCODING_ERROR;
        if (k->sk_reverseorder == 1 && fber_printf(ber, "tb", 0x81, 1) == -1) return LDAP_ENCODING_ERROR;
        if (fber_printf(ber, "}") == -1) return LDAP_ENCODING_ERROR;
    }
    if (fber_printf(ber, "}") == -1) return LDAP_ENCODING_ERROR;
    return LDAP_SUCCESS;
}

int create_sort_control(LDAP *ld, LDAPsortkey **keylist, char iscritical, LDAPControl **ctrlp) noexcept {
    BerElement *ber = ldap_new_request_ber(ld, 0);
    if (!ber) return LDAP_NO_MEMORY;
    int rc = encode_sort_keys(ber, keylist);
    struct berval *bv = nullptr;
    if (rc == LDAP_SUCCESS && fber_flatten(ber, &bv) == -1) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "Error: ber_flatten failed for sortkey (NULL)\n");
        rc = LDAP_ENCODING_ERROR;
    }
    fber_free(ber);
    if (rc != LDAP_SUCCESS) return rc;
    // ctrl_make takes over the bytes of bv but not the struct around them, so its failure calls
    // for freeing both and its success for freeing only the struct.
    LDAPControl *c = ctrl_make(LDAP_CONTROL_SORTREQUEST, bv, iscritical == 'T');
    if (!c) {
        ber_bvfree(bv);
        return LDAP_NO_MEMORY;
    }
    free(bv);   // its bytes now belong to the control
    *ctrlp = c;
    return LDAP_SUCCESS;
}

} // namespace

extern "C" int ldap_create_sort_control(LDAP *ld, LDAPsortkey **keylist, char iscritical,
                                        LDAPControl **ctrlp) noexcept {
    LdapCallGate gate(ld);
    // A caller the gate turns away gets the error as return value only; nothing is recorded in the
    // session.
    if (gate.rc() != 0) return LDAP_PARAM_ERROR;
    if (!keylist || !ctrlp) {
        set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return LDAP_PARAM_ERROR;
    }
    *ctrlp = nullptr;
    int rc = create_sort_control(ld, keylist, iscritical, ctrlp);
    set_ld_error(ld, rc, nullptr, nullptr);
    return rc;
}

namespace {

// SEQUENCE { ENUMERATED or INTEGER sortResult, OCTET STRING attributeType
// OPTIONAL }. *attr receives a new string when the value names one.
int parse_sort_value(const struct berval *v, unsigned int *result, char **attr) noexcept {
    if (!v->bv_val || v->bv_len == 0) return LDAP_DECODING_ERROR;
    char *p = v->bv_val;
    const char *end = p + v->bv_len;
    ber_len_t seqlen = 0, len = 0;
    if (static_cast<unsigned char>(*p++) != 0x30 || !ctrl_read_len(&p, end, &seqlen) || seqlen == 0)
        return LDAP_DECODING_ERROR;
    const char *contents = p, *cend = p + seqlen;
    if (cend != end) return LDAP_DECODING_ERROR;
    unsigned int tag = static_cast<unsigned char>(*p++);
    // Either tag is followed by the same kind of contents, so one reader serves both. 30 07 0A 01
    // 10 04 02 63 6E gives result 16 and the attribute "cn"; 30 03 0A 01 00 gives result 0 and
    // ends there.
    if ((tag != 0x02 && tag != 0x0A) || !ctrl_read_uint(&p, cend, result)) return LDAP_DECODING_ERROR;
    // Counted from the start of the contents, whatever form the sequence
    // length took.
    if (static_cast<size_t>(p - contents) >= seqlen) return LDAP_SUCCESS;
    if (static_cast<unsigned char>(*p++) != 0x04 || !ctrl_read_len(&p, cend, &len) || p + len != cend)
        return LDAP_DECODING_ERROR;
    // An empty name counts as no name: *attr is left alone and the call succeeds.
    if (len == 0) return LDAP_SUCCESS;
    *attr = ldap_int_strndup(p, len);
    return *attr ? LDAP_SUCCESS : LDAP_NO_MEMORY;
}

int parse_sort_control(LDAPControl **ctrls, unsigned int *resultp, char **attributep) noexcept {
    return ctrl_parse_matching(ctrls, LDAP_CONTROL_SORTRESPONSE, resultp, attributep, parse_sort_value,
                               [](char *p) { free(p); });
}

} // namespace

extern "C" int ldap_parse_sort_control(LDAP *ld, LDAPControl **ctrls, unsigned int *resultp,
                                       char **attributep) noexcept {
    LdapCallGate gate(ld);
    if (gate.rc() != 0) return LDAP_PARAM_ERROR;
    if (!ctrls || !resultp || !attributep) {
        set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return LDAP_PARAM_ERROR;
    }
    *resultp = 0;
    *attributep = nullptr;
    int rc = parse_sort_control(ctrls, resultp, attributep);
    set_ld_error(ld, rc, nullptr, nullptr);
    return rc;
}
