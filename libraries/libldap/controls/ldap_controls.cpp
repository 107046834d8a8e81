// ldap_controls.cpp - control records and NULL-terminated control arrays:
// building, copying, editing, counting and releasing; their wire form in
// requests and responses; the "dn:" form of a proxy identity.
//
// Locks: none. The list functions touch only the arrays they are given.
#include <string.h>
#include <strings.h>

#include "common/alloc.h"
#include "controls/controls.h"
#include "debug/ldapdbg.h"
#include "liblber/lber_ldap.h"

namespace {

// Number of entries before the terminating NULL.
size_t list_len(LDAPControl **ctrls) {
    size_t n = 0;
    if (ctrls)
        while (ctrls[n]) ++n;
    return n;
}

// Allocates room for the given entries plus the terminating NULL. Zero-filled memory means the
// terminator is already in place, and a partly filled array can be walked or released at any
// moment.
LDAPControl **new_array(size_t entries) {
    return static_cast<LDAPControl **>(ldap_int_calloc(entries + 1, sizeof(LDAPControl *)));
}

// Releases the pointer array alone; the controls it listed have moved to another array. The second
// argument serves the trace line, which reports the ordinary case of inserting into a list that
// did not exist yet.
void free_array(LDAPControl **arr, const LDAPControl *ctrl) {
    if (!arr) {
        LDAP_TRACE(LDAP_DBG_CALLS, "ldap_free_empty_control_list: called with NULL free, skipping ctrl(%p)\n",
                   static_cast<const void *>(ctrl));
        return;
    }
    free(arr);
}

} // namespace

// Builds a control that owns copies of oid and value. A NULL oid is accepted and stays NULL. With
// len 0 the value pointer stays NULL whatever value is; with len 4 and a NULL value the control
// gets four zero octets. On failure *ctrlp is NULL, which the list functions below rely on.
extern "C" int ldap_create_control(LDAPControl **ctrlp, const char *oid, unsigned int len, const char *value,
                                   int iscritical) noexcept {
    if (!ctrlp) return LDAP_PARAM_ERROR;
    *ctrlp = nullptr;
    auto *c = static_cast<LDAPControl *>(ldap_int_calloc(1, sizeof(LDAPControl)));
    if (!c) return LDAP_NO_MEMORY;
    c->ldctl_iscritical = iscritical;
    if (oid && !(c->ldctl_oid = ldap_int_strdup(oid))) {
        free(c);
        return LDAP_NO_MEMORY;
    }
    c->ldctl_value.bv_len = len;
    if (len != 0) {
        // One spare octet holds a NUL that bv_len does not count. Widening before the addition
        // keeps the largest len from wrapping to 0 where size_t is wider than unsigned int.
        c->ldctl_value.bv_val = static_cast<char *>(ldap_int_malloc(static_cast<size_t>(len) + 1));
        if (!c->ldctl_value.bv_val) {
            free(c->ldctl_oid);
            free(c);
            return LDAP_NO_MEMORY;
        }
        if (value) memcpy(c->ldctl_value.bv_val, value, len);
        else memset(c->ldctl_value.bv_val, 0, len);
        c->ldctl_value.bv_val[len] = '\0';
    }
    *ctrlp = c;
    return LDAP_SUCCESS;
}

// Accepts a control whose fields were only partly filled, since free ignores NULL. The decoding
// and copying error paths depend on this.
extern "C" void ldap_control_free(LDAPControl *ctrl) noexcept {
    if (!ctrl) return;
    free(ctrl->ldctl_oid);
    free(ctrl->ldctl_value.bv_val);
    free(ctrl);
}

// Releases the controls and the array. It stops at the first NULL, so the array must be
// terminated, but slots behind the last filled one need not be set up otherwise.
extern "C" void ldap_controls_free(LDAPControl **ctrls) noexcept {
    if (!ctrls) return;
    for (size_t i = 0; ctrls[i]; ++i) {
        ldap_control_free(ctrls[i]);
        ctrls[i] = nullptr;
    }
    free(ctrls);
}

// Appends ctrl by building a larger array and dropping the old one, so a pointer to the old array
// saved elsewhere is dead after success. The control itself is not copied: the list takes it over.
// When memory runs out the old list is untouched and ctrl still belongs to the caller.
extern "C" int ldap_insert_control(LDAPControl *ctrl, LDAPControl ***ctrlsp) noexcept {
    if (!ctrlsp) return LDAP_PARAM_ERROR;
    LDAPControl **old = *ctrlsp;
    size_t n = list_len(old);
    LDAPControl **arr = new_array(n + 1);
    if (!arr) return LDAP_NO_MEMORY;
    for (size_t i = 0; i < n; ++i) arr[i] = old[i];
    arr[n] = ctrl;
    free_array(old, ctrl);
    *ctrlsp = arr;
    return LDAP_SUCCESS;
}

extern "C" int ldap_add_control(const char *oid, unsigned int len, const char *value, int iscritical,
                                LDAPControl ***ctrlsp) noexcept {
    // Stricter than ldap_create_control, which would fill a missing value with zeros.
    if (len != 0 && !value) return LDAP_PARAM_ERROR;
    if (!ctrlsp) return LDAP_PARAM_ERROR;
    LDAPControl *c = nullptr;
    int rc = ldap_create_control(&c, oid, len, value, iscritical);
    if (rc != LDAP_SUCCESS) return rc;
    rc = ldap_insert_control(c, ctrlsp);
    // A failed insertion has not taken the new control over, so it is released here.
    if (rc != LDAP_SUCCESS) ldap_control_free(c);
    return rc;
}

// Moves the controls of both lists into one array, those of input first. With two in input and
// three in the destination, the old dest[0] lands at index 2. On success both old arrays are gone
// and input must not be used again. An empty input returns early and its array, if there is one,
// stays with the caller; running out of memory changes nothing.
extern "C" int ldap_merge_control_lists(LDAPControl ***dest_ctrlsp, LDAPControl **input) noexcept {
    if (!dest_ctrlsp || list_len(input) == 0) return LDAP_SUCCESS;
    LDAPControl **dest = *dest_ctrlsp;
    size_t ni = list_len(input), nd = list_len(dest);
    LDAPControl **arr = new_array(ni + nd);
    if (!arr) return LDAP_NO_MEMORY;
    for (size_t i = 0; i < ni; ++i) arr[i] = input[i];
    for (size_t i = 0; i < nd; ++i) arr[ni + i] = dest[i];
    free(input);
    free(dest);
    *dest_ctrlsp = arr;
    return LDAP_SUCCESS;
}

// Drops the entries that are this very pointer; another control with the same OID stays. The new
// array is sized for the case that nothing matches. Removing the last entry leaves an array
// holding just the terminator, not a NULL list.
extern "C" int ldap_remove_control(LDAPControl *ctrl, LDAPControl ***ctrlsp, int freeit) noexcept {
    if (!ctrlsp) return LDAP_PARAM_ERROR;
    LDAPControl **old = *ctrlsp;
    size_t n = list_len(old);
    LDAPControl **arr = new_array(n);
    if (!arr) return LDAP_NO_MEMORY;
    size_t k = 0;
    for (size_t i = 0; i < n; ++i)
        if (old[i] != ctrl) arr[k++] = old[i];
    free(old);
    if (freeit) ldap_control_free(ctrl);
    *ctrlsp = arr;
    return LDAP_SUCCESS;
}

// Makes a deep copy in the same order, sharing nothing with the source. An absent or empty source
// succeeds with a NULL list, and one bad entry makes the whole copy fail with *to_here unchanged.
extern "C" int ldap_copy_controls(LDAPControl ***to_here, LDAPControl **ctrls) noexcept {
    if (!to_here) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_copy_controls: Invalid input to_here(%p)\n",
                   static_cast<void *>(to_here));
        return LDAP_PARAM_ERROR;
    }
    size_t n = list_len(ctrls);
    if (n == 0) {
        *to_here = nullptr;
        return LDAP_SUCCESS;
    }
    LDAPControl **arr = new_array(n);
    if (!arr) return LDAP_NO_MEMORY;
    for (size_t i = 0; i < n; ++i) {
        const LDAPControl *src = ctrls[i];
        int rc = LDAP_SUCCESS;
        if (!src->ldctl_oid) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_copy_controls: OID is missing in control\n");
            rc = LDAP_PARAM_ERROR;
        } else if (static_cast<int>(src->ldctl_value.bv_len) < 0) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_copy_controls: length of value can't be less than 0\n");
            rc = LDAP_PARAM_ERROR;
        } else {
            // A length without bytes is copied as an empty value. Passing the length on would make
            // ldap_create_control invent that many zero octets.
            bool has_value = src->ldctl_value.bv_len > 0 && src->ldctl_value.bv_val;
            rc = ldap_create_control(&arr[i], src->ldctl_oid, has_value ? src->ldctl_value.bv_len : 0,
                                     src->ldctl_value.bv_val, src->ldctl_iscritical);
        }
        if (rc != LDAP_SUCCESS) {
            // The slot that failed is still NULL, so this releases exactly the copies made before
            // it.
            ldap_controls_free(arr);
            return rc;
        }
    }
    *to_here = arr;
    return LDAP_SUCCESS;
}

extern "C" int ldap_count_controls(LDAPControl **ctrls) noexcept { return count_controls(ctrls); }

int count_controls(LDAPControl **ctrls) noexcept { return static_cast<int>(list_len(ctrls)); }

int any_are_critical(LDAPControl **ctrls) noexcept {
    for (size_t i = 0, n = list_len(ctrls); i < n; ++i)
        if (ctrls[i]->ldctl_iscritical) return 1;
    return 0;
}

// ---- wire form ------------------------------------------------------------

namespace {

// Context-specific class 0x80, constructed bit 0x20 and tag number 0 give 0xA0.
constexpr ber_tag_t kControlsTag = 0xA0;

// Tag and length of the next element, whose contents must lie within b.
ber_tag_t peek_within(BerElement *b, ber_len_t *len) noexcept {
    // Reading through a copy of the record leaves the position of b where it was. The octets
    // themselves are shared, and the copy owns nothing that must be released.
    BerElement p = *b;
    ber_tag_t tag = fber_skip_tag(&p, len);
    if (tag == LBER_ERROR || *len > ber_remaining(&p)) return LBER_ERROR;
    return tag;
}

// One Control element: its OID, then at most one BOOLEAN and at most one
// OCTET STRING, in that order. The contents are checked against the bounds
// before anything is allocated, so a failed allocation is told apart from
// malformed input.
int read_control(BerElement *ber, LDAPControl *c) noexcept {
    ber_len_t len = 0;
    // The copy is narrowed to this one control, so no field read below can reach into the next
    // control.
    BerElement cb = *ber;
    if (fber_skip_tag(&cb, &len) == LBER_ERROR || len > ber_remaining(&cb)) return LDAP_DECODING_ERROR;
    cb.ber_end = cb.ber_ptr + len;
    // The caller's position moves behind the whole control before its contents are looked at,
    // which is what carries the loop in get_ctrls_from_ber forward.
    ber->ber_ptr = cb.ber_end;

    if (peek_within(&cb, &len) == LBER_ERROR) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "get_ctrls_from_ber: Error decoding a control OID\n");
        return LDAP_DECODING_ERROR;
    }
    // The bounds were checked just above, so an error here is taken as a failed allocation.
    // Whatever was stored in c before a failure is released by the caller, which has already
    // linked it into its array.
    if (fber_get_string_len(&cb, &c->ldctl_oid, nullptr) == LBER_ERROR) return LDAP_NO_MEMORY;

    bool have_bool = false, have_value = false;
    // The two flags enforce the order: a BOOLEAN after the OCTET STRING, or a second one of
    // either, falls through to the decoding error. When the BOOLEAN is absent the zero-filled
    // record already says not critical.
    while (cb.ber_ptr < cb.ber_end) {
        ber_tag_t tag = peek_within(&cb, &len);
        if (tag == LBER_BOOLEAN && !have_bool && !have_value) {
            ber_int_t v = 0;
            if (fber_get_int(&cb, &v) == LBER_ERROR) return LDAP_DECODING_ERROR;
            c->ldctl_iscritical = v != 0;
            have_bool = true;
        } else if (tag == LBER_OCTETSTRING && !have_value) {
            ber_len_t vlen = 0;
            if (fber_get_string_len(&cb, &c->ldctl_value.bv_val, &vlen) == LBER_ERROR) return LDAP_NO_MEMORY;
            c->ldctl_value.bv_len = vlen;
            have_value = true;
        } else {
            return LDAP_DECODING_ERROR;
        }
    }
    return LDAP_SUCCESS;
}

} // namespace

// Writes [0] { SEQUENCE { OID, BOOLEAN, value } ... }. The first failure sets rc, which stops the
// loop and skips the closing brace; the element is then half written and of no further use to the
// caller.
int put_ctrls_into_ber(BerElement *ber, LDAPControl **ctrls) noexcept {
    if (!ctrls || !ctrls[0]) return LDAP_SUCCESS;
    int rc = LDAP_SUCCESS;
    if (!ber || fber_printf(ber, "t{", kControlsTag) != 0) rc = LDAP_ENCODING_ERROR;
    for (size_t i = 0; rc == LDAP_SUCCESS && ctrls[i]; ++i) {
        // The criticality is written even when false. The value is left out when its pointer is
        // NULL, while a non-NULL pointer with length 0 produces an empty OCTET STRING.
        const LDAPControl *c = ctrls[i];
        // The value is an opaque octet string (most are BER themselves):
        // unlike the OID it never goes through the code-page translation.
        if (fber_printf(ber, "{sb", c->ldctl_oid, c->ldctl_iscritical) != 0 ||
            (c->ldctl_value.bv_val &&
             fber_put_ostring_w(ber, c->ldctl_value.bv_val, c->ldctl_value.bv_len, LBER_DEFAULT) != 0) ||
            fber_printf(ber, "}") != 0)
            rc = LDAP_ENCODING_ERROR;
    }
    if (rc == LDAP_SUCCESS && fber_printf(ber, "}") != 0) rc = LDAP_ENCODING_ERROR;
    LDAP_TRACE(LDAP_DBG_CALLS, "put_ctrls_into_ber: return(rc=%d)\n", rc);
    return rc;
}

// Same layout and same early stop as put_ctrls_into_ber, but the classic calls are tested for a
// negative result instead of a nonzero one.
int put_ctrls_into_ber_old(BerElement *ber, LDAPControl **ctrls) noexcept {
    if (!ctrls || !ctrls[0]) return LDAP_SUCCESS;
    int rc = LDAP_SUCCESS;
    if (!ber || ber_start_seq(ber, kControlsTag) < 0) rc = LDAP_ENCODING_ERROR;
    for (size_t i = 0; rc == LDAP_SUCCESS && ctrls[i]; ++i) {
        const LDAPControl *c = ctrls[i];
        if (ber_start_seq(ber, LBER_SEQUENCE) < 0 || ber_put_string(ber, c->ldctl_oid, LBER_DEFAULT) < 0 ||
            ber_put_boolean(ber, c->ldctl_iscritical, LBER_DEFAULT) < 0 ||
            (c->ldctl_value.bv_val &&
             ber_put_ostring_w(ber, c->ldctl_value.bv_val, c->ldctl_value.bv_len, LBER_DEFAULT) < 0) ||
            ber_put_seq(ber) < 0)
            rc = LDAP_ENCODING_ERROR;
    }
    if (rc == LDAP_SUCCESS && ber_put_seq(ber) < 0) rc = LDAP_ENCODING_ERROR;
    LDAP_TRACE(LDAP_DBG_CALLS, "put_ctrls_into_ber_old: return(rc=%d)\n", rc);
    return rc;
}

int get_ctrls_from_ber(BerElement *ber, LDAPControl ***ctrlsp) noexcept {
    if (!ctrlsp) return LDAP_SUCCESS;
    *ctrlsp = nullptr;
    // Controls are optional, so any other tag, or nothing left to read, is a success with a NULL
    // list and the position unmoved.
    if (!ber || fber_peek_tag(ber, nullptr) != kControlsTag) return LDAP_SUCCESS;
    ber_len_t len = 0;
    if (fber_skip_tag(ber, &len) == LBER_ERROR || len > ber_remaining(ber)) return LDAP_DECODING_ERROR;
    // A second view of the same octets, bounded to the list, does the reading, while the caller's
    // element is moved past the list as a whole.
    BerElement list = *ber;
    list.ber_end = ber->ber_ptr + len;
    ber->ber_ptr = list.ber_end;

    LDAPControl **arr = nullptr;
    size_t n = 0;
    int rc = LDAP_SUCCESS;
    // An empty [0] element never enters this loop and is reported like an absent one, with NULL.
    while (list.ber_ptr < list.ber_end) {
        // Two slots beyond the n in use: one for the new control, one for the terminator. The
        // third control (n = 2) asks for four. A failed realloc leaves the old array valid and
        // terminated, so it can still be released below.
        auto **grown = static_cast<LDAPControl **>(ldap_int_realloc(arr, (n + 2) * sizeof(LDAPControl *)));
        if (!grown) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "get_ctrls_from_ber: No memory to (re)allocate controls array\n");
            rc = LDAP_NO_MEMORY;
            break;
        }
        arr = grown;
        arr[n] = arr[n + 1] = nullptr;
        auto *c = static_cast<LDAPControl *>(ldap_int_calloc(1, sizeof(LDAPControl)));
        if (!c) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "get_ctrls_from_ber: No memory for LDAPControl structure\n");
            rc = LDAP_NO_MEMORY;
            break;
        }
        // Linked before it is read, so that a control which fails halfway is released together
        // with the array.
        arr[n++] = c;
        rc = read_control(&list, c);
        if (rc != LDAP_SUCCESS) break;
    }
    if (rc != LDAP_SUCCESS) {
        ldap_controls_free(arr);
        return rc;
    }
    *ctrlsp = arr;
    return LDAP_SUCCESS;
}

// Returns a new string that the caller frees. An identity already starting with "dn:" in any
// letter case is copied unchanged, so "DN:cn=a" keeps its capitals.
extern "C" int ldap_proxy_dn_prefix(char **resultp, const char *proxyDN) noexcept {
    if (!resultp || !proxyDN) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_proxy_dn_prefix: Bad Parameters passed proxyDN(%p) parm(%p)\n",
                   static_cast<const void *>(proxyDN), static_cast<void *>(resultp));
        return LDAP_PARAM_ERROR;
    }
    *resultp = nullptr;
    size_t n = strlen(proxyDN);
    bool prefixed = n >= 3 && strncasecmp(proxyDN, "dn:", 3) == 0;
    // The terminator is counted in both cases: "dn:cn=a" needs 7 + 1 octets, and "cn=a" needs 4 +
    // 4, three for the prefix and one for the NUL.
    auto *out = static_cast<char *>(ldap_int_malloc(n + (prefixed ? 1 : 4)));
    if (!out) return LDAP_NO_MEMORY;
    if (prefixed) {
        memcpy(out, proxyDN, n + 1);
    } else {
        memcpy(out, "dn:", 3);
        memcpy(out + 3, proxyDN, n + 1);
    }
    *resultp = out;
    return LDAP_SUCCESS;
}
