// ldap_exop_values.cpp - the request values of the directory's own
// extended operations, and the decoder of the effective password policy
// response.
//
// Builders return a new berval (ber_bvfree) or NULL, after a trace on the
// error area. The BER-encoded values are built in a plain encoder element
// that no session owns, with strings copied as they are (no code-page
// conversion). Nothing here locks or touches a session: every function is
// reentrant.
#include <string.h>

#include "common/alloc.h"
#include "debug/ldapdbg.h"
#include "ldap.h"
#include "liblber/lber_ldap.h"

namespace {

// Turns call arguments into request values for extended operations, and turns one kind of response
// back into C structures. Builders take one of two routes: octets_value lays out plain octets,
// while encoded_value runs a BER format through an encoder element and flattens it. The response
// parser walks the data with copies of a BerElement as independent cursors. Its two readers move
// the caller's cursor past the element they take, and results are handed over only when the whole
// parse succeeded.
constexpr const char *kEffectivePwdPolicyOid = "1.3.18.0.2.12.77";
// The parser allocates one slot more than this, 24 in all, so that a full list still ends in NULL.
constexpr int kMaxPolicyAttrs = 23;
// Context tag 0 in its primitive form; the constructed form below differs only by the 0x20 bit.
constexpr ber_tag_t kDnListTag = 0x80;
constexpr ber_tag_t kDnListTagConstructed = 0xA0;

// A berval of n octets from p, followed by `pad` zero octets that are not
// counted (the berval's own terminator is the first of them).
struct berval *octets_value(const char *p, size_t n, size_t pad) noexcept {
    // Longer input is refused before n + pad is formed.
    if (n > 0x7FFFFFF0u) return nullptr;
    auto *bv = static_cast<struct berval *>(ldap_int_calloc(1, sizeof(struct berval)));
    if (!bv) return nullptr;
    // Zeroed memory supplies the uncounted padding. With n 0 and pad 1 the result has length 0 but
    // a non-NULL bv_val.
    bv->bv_val = static_cast<char *>(ldap_int_calloc(n + pad, 1));
    if (!bv->bv_val) {
        free(bv);
        return nullptr;
    }
    // Callers that pass n 0 also pass a NULL p, which memcpy must not be given even for zero
    // octets.
    if (n) memcpy(bv->bv_val, p, n);
    bv->bv_len = static_cast<ber_len_t>(n);
    return bv;
}

// The commit and abort values: the flag octet, then the id; two zero
// octets follow uncounted, so the id stays terminated inside the value.
struct berval *end_transaction_value(const char *tran_id, char flag, const char *who) noexcept {
    if (!tran_id) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "%s: NULL transaction id\n", who);
        return nullptr;
    }
    size_t n = strlen(tran_id);
    // All the space is requested as padding, since the flag has to be written ahead of the id. For
    // "T1" n is 2 and five octets are allocated: the flag, T, 1 and two zeros.
    struct berval *bv = octets_value(nullptr, 0, n + 3);
    if (!bv) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "%s: out of memory\n", who);
        return nullptr;
    }
    bv->bv_val[0] = flag;
    memcpy(bv->bv_val + 1, tran_id, n);
    // Replaces the length 0 set by octets_value; "T1" gives 3, the flag and the id.
    bv->bv_len = static_cast<ber_len_t>(n + 1);
    return bv;
}

// Encodes one value with fmt and flattens it; NULL on any failure.
template <class... Args>
struct berval *encoded_value(const char *who, const char *fmt, Args... args) noexcept {
    BerElement *ber = fber_alloc();
    if (!ber) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "%s: fber_alloc failed\n", who);
        return nullptr;
    }
    // Strings go in untranslated: the value belongs to no session.
    struct berval *bv = nullptr;
    // Nothing checks the arguments against fmt, so each caller must match them by hand: an int for
    // e, a C string for s, a NULL-terminated array for v.
    if (fber_printf_w(ber, fmt, args...) < 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "%s: fber_printf failed\n", who);
    } else if (fber_flatten(ber, &bv) < 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "%s: fber_flatten failed\n", who);
        bv = nullptr;
    }
    // Released on success and failure alike; the flattened berval is separate and goes to the
    // caller.
    fber_free(ber);
    return bv;
}

// Keeps an omitted string in the encoding as an empty one, so that the fields after it hold their
// position.
inline const char *or_empty(const char *s) noexcept { return s ? s : ""; }

} // namespace

// ---- transactions -------------------------------------------------------------------

extern "C" struct berval *ldap_create_commit_transaction_request(const char *tran_id) noexcept {
    // The flag is 0 for commit, so the value starts with a zero octet and its extent can be told
    // only from bv_len.
    return end_transaction_value(tran_id, 0, "ldap_create_commit_transaction_request");
}

extern "C" struct berval *ldap_create_abort_transaction_request(const char *tran_id) noexcept {
    return end_transaction_value(tran_id, 1, "ldap_create_abort_transaction_request");
}

extern "C" struct berval *ldap_create_prepare_transaction_request(const char *tran_id) noexcept {
    if (!tran_id) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_create_prepare_transaction_request: NULL transaction id\n");
        return nullptr;
    }
    // There is no flag octet here, unlike commit and abort. "T1" gives length 2 in three allocated
    // octets, the last being the terminator.
    struct berval *bv = octets_value(tran_id, strlen(tran_id), 1);
    if (!bv) LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_create_prepare_transaction_request: out of memory\n");
    return bv;
}

// ---- the other directory operations ------------------------------------------------------

extern "C" struct berval *ldap_create_resume_role_request(int type, const char *s1, const char *s2) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_create_resume_role_request: fmt {iss}\n");
    // The e item writes type as an ENUMERATED, ahead of the two strings.
    return encoded_value("ldap_create_resume_role_request", "{ess}", type, or_empty(s1), or_empty(s2));
}

extern "C" struct berval *ldap_create_get_file_request(int type, const char *name) noexcept {
    return encoded_value("ldap_create_get_file_request", "{es}", type, or_empty(name));
}

extern "C" struct berval *ldap_create_online_backup_request(const char *directory) noexcept {
    if (!directory) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_create_online_backup_request: no directory path given\n");
        return nullptr;
    }
    return encoded_value("ldap_create_online_backup_request", "{s}", directory);
}

extern "C" struct berval *ldap_create_locate_entry_request(const char *dn) noexcept {
    if (!dn) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_create_locate_entry_request: dn cannot be null\n");
        return nullptr;
    }
    return encoded_value("ldap_create_locate_entry_request", "{s}", dn);
}

extern "C" struct berval *ldap_create_password_policy_bind_init_request(const char *bind_dn) noexcept {
    if (!bind_dn) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_create_password_policy_bind_init_request: bind_dn cannot be null\n");
        return nullptr;
    }
    return encoded_value("ldap_create_password_policy_bind_init_request", "{s}", bind_dn);
}

extern "C" struct berval *ldap_create_password_policy_bind_finalize_request(const char *bind_dn,
                                                                            int value) noexcept {
    if (!bind_dn) {
        LDAP_TRACE(LDAP_DBG_ERRORS,
                   "ldap_create_password_policy_bind_finalize_request: bind_dn cannot be null\n");
        return nullptr;
    }
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_create_password_policy_bind_finalize_request: fmt {si}\n");
    return encoded_value("ldap_create_password_policy_bind_finalize_request", "{se}", bind_dn, value);
}

extern "C" struct berval *ldap_create_user_type_request(void) noexcept {
    // The request carries no data: an empty value with a one-octet buffer, not a NULL berval.
    struct berval *bv = octets_value(nullptr, 0, 1);
    if (!bv) LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_create_user_type_request: out of memory\n");
    return bv;
}

extern "C" struct berval *ldap_create_account_status_request(const char *dn) noexcept {
    if (!dn) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "EntryDN must not be NULL.\n");
        return nullptr;
    }
    return encoded_value("ldap_create_account_status_request", "{s}", dn);
}

extern "C" struct berval *ldap_create_group_eval_request(const char *dn, char **attrs) noexcept {
    if (!dn) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_create_group_eval_request: dn cannot be null\n");
        return nullptr;
    }
    // A NULL attrs leaves the inner sequence out altogether, whereas an array without entries
    // still encodes an empty one.
    if (!attrs) return encoded_value("ldap_create_group_eval_request", "{s}", dn);
    return encoded_value("ldap_create_group_eval_request", "{s{v}}", dn, attrs);
}

extern "C" struct berval *ldap_create_effective_pwdpolicy_request(const char *dn) noexcept {
    if (!dn) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_create_effective_pwdpolicy_request: dn cannot be null\n");
        return nullptr;
    }
    return encoded_value("ldap_create_effective_pwdpolicy_request", "{s}", dn);
}

// ---- effective password policy response ------------------------------------------------

namespace {

// Stops at the first NULL entry, so it also serves for a partly filled list, whose unused slots
// are still zero from calloc.
void free_policy_attrs(LDAPPwdPolicyAttr **attrs) noexcept {
    if (!attrs) return;
    for (int i = 0; attrs[i]; ++i) {
        free(attrs[i]->attr_type);
        ldap_value_free(attrs[i]->attr_values);
        free(attrs[i]);
    }
    free(attrs);
}

// Keeps bad data apart from failed allocation, so that the parser can answer LDAP_DECODING_ERROR
// or LDAP_NO_MEMORY.
enum class Read { ok, malformed, no_memory };

// One policy attribute, SEQUENCE { OCTET STRING type, SET OF OCTET STRING
// values }, read from the position of b into a new record.
Read read_policy_attr(BerElement *b, LDAPPwdPolicyAttr **out) noexcept {
    *out = nullptr;
    // Copying the element gives a second cursor over the same octets, whose end can be narrowed to
    // this sequence without changing b's.
    BerElement attr = *b;
    attr.ber_alias_end = nullptr;
    if (!fber_enter_bounded(&attr, LBER_SEQUENCE)) return Read::malformed;
    b->ber_ptr = attr.ber_end;   // the caller goes on after this attribute
    auto *rec = static_cast<LDAPPwdPolicyAttr *>(ldap_int_calloc(1, sizeof(LDAPPwdPolicyAttr)));
    if (!rec) return Read::no_memory;
    // The scan below reports bad data and failed allocation with the same LBER_ERROR. Looking at
    // the header on a copy first tells them apart: if the string was whole, the failure was
    // memory.
    BerElement probe = attr;
    ber_len_t len = 0;
    bool type_whole = fber_skip_tag(&probe, &len) == LBER_OCTETSTRING && len <= ber_remaining(&probe);
    if (fber_scanf(&attr, "a", &rec->attr_type) == LBER_ERROR) {
        free(rec);
        return type_whole ? Read::no_memory : Read::malformed;
    }
    // Entering the set on a copy leaves attr in front of the SET tag, where the v scan must start.
    BerElement set = attr;
    if (!fber_enter_bounded(&set, LBER_SET)) {
        free(rec->attr_type);
        free(rec);
        return Read::malformed;
    }
    // The values, each an OCTET STRING filling the set exactly.
    BerElement check = set;
    while (ber_remaining(&check)) {
        ber_len_t vlen = 0;
        // Each round checks one header and steps over its contents. In 04 01 61 04 01 62 two
        // rounds of three octets use up the set; a length larger than what is left is malformed.
        // Because all values pass here first, a later scan failure is reported as no_memory.
        if (fber_skip_tag(&check, &vlen) != LBER_OCTETSTRING || vlen > ber_remaining(&check)) {
            free(rec->attr_type);
            free(rec);
            return Read::malformed;
        }
        check.ber_ptr += vlen;
    }
    // An empty set gives an empty list, not none.
    if (fber_scanf(&attr, "v", &rec->attr_values) == LBER_ERROR ||
        (!rec->attr_values && !(rec->attr_values = static_cast<char **>(ldap_int_calloc(1, sizeof(char *)))))) {
        ldap_value_free(rec->attr_values);
        free(rec->attr_type);
        free(rec);
        return Read::no_memory;
    }
    *out = rec;
    return Read::ok;
}

// The DN list: OCTET STRINGs filling the [0] element, primitive or
// constructed; an empty one gives an empty list.
Read read_dn_list(BerElement *b, char ***out) noexcept {
    *out = nullptr;
    BerElement list = *b;
    list.ber_alias_end = nullptr;
    ber_len_t len = 0;
    ber_tag_t tag = fber_skip_tag(&list, &len);
    // The length must be checked before it sets the new end, or the cursor would reach beyond the
    // buffer.
    if ((tag != kDnListTag && tag != kDnListTagConstructed) || len > ber_remaining(&list)) return Read::malformed;
    list.ber_end = list.ber_ptr + len;
    b->ber_ptr = list.ber_end;
    size_t count = 0;
    // A first pass on a copy validates and counts the strings, leaving list at the start for the
    // second pass that copies them.
    BerElement check = list;
    while (ber_remaining(&check)) {
        ber_len_t vlen = 0;
        if (fber_skip_tag(&check, &vlen) != LBER_OCTETSTRING || vlen > ber_remaining(&check))
            return Read::malformed;
        check.ber_ptr += vlen;
        ++count;
    }
    // The extra slot holds the closing NULL: two DNs take three slots, an empty list one.
    auto **dns = static_cast<char **>(ldap_int_calloc(count + 1, sizeof(char *)));
    if (!dns) return Read::no_memory;
    for (size_t i = 0; i < count; ++i) {
        if (fber_scanf(&list, "a", &dns[i]) == LBER_ERROR) {
            // Ends the list at the failed slot, so that only the strings already read are freed.
            dns[i] = nullptr;
            ldap_value_free(dns);
            return Read::no_memory;
        }
    }
    *out = dns;
    return Read::ok;
}

} // namespace

// On success the caller owns both lists. The attribute list is never NULL then, though it may be
// empty; the DN list is NULL if the response had none. Failures after the first check leave both
// outputs NULL.
extern "C" int ldap_parse_effective_pwdpolicy_response(const char *oidres, const struct berval *result,
                                                       LDAPPwdPolicyAttr ***attrsp, char ***dnsp) noexcept {
    if (!oidres || !result || !attrsp || !dnsp) {
        LDAP_TRACE(LDAP_DBG_ERRORS,
                   "ldap_parse_effective_pwdpolicy_response: Param error - oidres(%p), result(%p), attrs(%p), "
                   "DNs(%p)\n",
                   static_cast<const void *>(oidres), static_cast<const void *>(result),
                   static_cast<const void *>(attrsp), static_cast<const void *>(dnsp));
        return LDAP_PARAM_ERROR;
    }
    *attrsp = nullptr;
    *dnsp = nullptr;
    if (strcmp(oidres, kEffectivePwdPolicyOid) != 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_parse_effective_pwdpolicy_response: Unexpected extended response: %s\n",
                   oidres);
        return LDAP_PARAM_ERROR;
    }
    if (!result->bv_val && result->bv_len) return LDAP_PARAM_ERROR;
    BerElement *ber = fber_init2(result);
    if (!ber) return LDAP_NO_MEMORY;
    auto **attrs =
        static_cast<LDAPPwdPolicyAttr **>(ldap_int_calloc(kMaxPolicyAttrs + 1, sizeof(LDAPPwdPolicyAttr *)));
    if (!attrs) {
        fber_free(ber);
        return LDAP_NO_MEMORY;
    }
    char **dns = nullptr;
    int rc = LDAP_SUCCESS;
    // The attributes fill the outer sequence; the DN list follows them,
    // inside the sequence or after it.
    BerElement seq = *ber;
    if (!fber_enter_bounded(&seq, LBER_SEQUENCE)) rc = LDAP_DECODING_ERROR;
    int n = 0;
    bool dns_read = false;
    while (rc == LDAP_SUCCESS && ber_remaining(&seq)) {
        // Peeking leaves the cursor in place, so whichever reader is chosen still finds the tag.
        ber_tag_t tag = fber_peek_tag(&seq, nullptr);
        if (tag == kDnListTag || tag == kDnListTagConstructed) {
            Read r = read_dn_list(&seq, &dns);
            // A DN list inside the sequence must be its last element; octets left after it are a
            // decoding error.
            if (r != Read::ok) rc = r == Read::no_memory ? LDAP_NO_MEMORY : LDAP_DECODING_ERROR;
            else if (ber_remaining(&seq)) rc = LDAP_DECODING_ERROR;
            dns_read = true;
            break;
        }
        // Tested after the DN tag, so a DN list may still follow 23 attributes, while a 24th
        // attribute is refused before it could take the slot of the closing NULL.
        if (n == kMaxPolicyAttrs) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_parse_effective_pwdpolicy_response: too many attrs received.\n");
            rc = LDAP_DECODING_ERROR;
            break;
        }
        // On failure the reader leaves this slot NULL, so the cleanup below stops at the right
        // place.
        Read r = read_policy_attr(&seq, &attrs[n]);
        if (r != Read::ok) rc = r == Read::no_memory ? LDAP_NO_MEMORY : LDAP_DECODING_ERROR;
        else ++n;
    }
    if (rc == LDAP_SUCCESS) {
        BerElement rest = *ber;
        // Moves to the first octet after the sequence while keeping the end of the whole response.
        // Another tag found there is passed over and the DN list stays NULL.
        rest.ber_ptr = seq.ber_end;
        if (!dns_read && ber_remaining(&rest)) {
            ber_tag_t tag = fber_peek_tag(&rest, nullptr);
            if (tag == kDnListTag || tag == kDnListTagConstructed) {
                Read r = read_dn_list(&rest, &dns);
                if (r != Read::ok) rc = r == Read::no_memory ? LDAP_NO_MEMORY : LDAP_DECODING_ERROR;
            }
        }
    }
    fber_free(ber);
    // dns can already be set here, as when a good list is followed by further octets in the
    // sequence, so both lists are released.
    if (rc != LDAP_SUCCESS) {
        free_policy_attrs(attrs);
        ldap_value_free(dns);
        return rc;
    }
    *attrsp = attrs;
    *dnsp = dns;
    return LDAP_SUCCESS;
}

// Releases the attribute list with its records, types and values, and accepts NULL. The DN list
// from the same parse is a separate allocation and is not touched.
extern "C" void ldap_free_effective_pwdpolicy_attrs(LDAPPwdPolicyAttr **attrs) noexcept { free_policy_attrs(attrs); }
