// ldap_controls.cpp - control records and NULL-terminated control arrays:
// building, copying, editing, counting and releasing. No locks.
#include <string.h>

#include "common/alloc.h"
#include "controls/controls.h"
#include "debug/ldapdbg.h"

namespace {

// Number of entries before the terminating NULL.
size_t list_len(LDAPControl **ctrls) {
    size_t n = 0;
    if (ctrls)
        while (ctrls[n]) ++n;
    return n;
}

LDAPControl **new_array(size_t entries) {
    return static_cast<LDAPControl **>(ldap_int_calloc(entries + 1, sizeof(LDAPControl *)));
}

void free_array(LDAPControl **arr, const LDAPControl *ctrl) {
    if (!arr) {
        LDAP_TRACE(LDAP_DBG_CALLS, "ldap_free_empty_control_list: called with NULL free, skipping ctrl(%p)\n",
                   static_cast<const void *>(ctrl));
        return;
    }
    free(arr);
}

} // namespace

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

extern "C" void ldap_control_free(LDAPControl *ctrl) noexcept {
    if (!ctrl) return;
    free(ctrl->ldctl_oid);
    free(ctrl->ldctl_value.bv_val);
    free(ctrl);
}

extern "C" void ldap_controls_free(LDAPControl **ctrls) noexcept {
    if (!ctrls) return;
    for (size_t i = 0; ctrls[i]; ++i) {
        ldap_control_free(ctrls[i]);
        ctrls[i] = nullptr;
    }
    free(ctrls);
}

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
    if (len != 0 && !value) return LDAP_PARAM_ERROR;
    if (!ctrlsp) return LDAP_PARAM_ERROR;
    LDAPControl *c = nullptr;
    int rc = ldap_create_control(&c, oid, len, value, iscritical);
    if (rc != LDAP_SUCCESS) return rc;
    rc = ldap_insert_control(c, ctrlsp);
    if (rc != LDAP_SUCCESS) ldap_control_free(c);
    return rc;
}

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

extern "C" int ldap_copy_controls(LDAPControl ***to_here, LDAPControl **ctrls) noexcept {
    if (!to_here) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_copy_controls: Invalid input to_here(%p)\n",
                   static_cast<void *>(to_here));
        return LDAP_PARAM_ERROR;
    }
    *to_here = nullptr;
    size_t n = list_len(ctrls);
    if (n == 0) return LDAP_SUCCESS;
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
            bool has_value = src->ldctl_value.bv_len > 0 && src->ldctl_value.bv_val;
            rc = ldap_create_control(&arr[i], src->ldctl_oid, has_value ? src->ldctl_value.bv_len : 0,
                                     src->ldctl_value.bv_val, src->ldctl_iscritical);
        }
        if (rc != LDAP_SUCCESS) {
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
