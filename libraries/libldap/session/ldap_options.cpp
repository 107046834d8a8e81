// ldap_options.cpp - session options and the process-wide default record.
//
// Locks: ldap_set_option/ldap_get_option hold the handle's ld_lock for the
// whole access; the direct forms take none. The global default record is
// created once under the global default lock.
#include <stdint.h>
#include <string.h>

#include <atomic>

#include "common/alloc.h"
#include "common/lock.h"
#include "controls/controls.h"
#include "debug/ldapdbg.h"
#include "session/session.h"

namespace {

constexpr const char *kVendorName = "Velorn Corporation";
constexpr const char *kVlvFeature = "VIRTUAL_LIST_VIEW";

// Static storage makes this record start zeroed, so fields that ld_set_global_default doesn't set
// begin as 0 or NULL; a zero ld_op_timeout_key, for one, already means that no operation time-out
// is set.
LDAP g_default;                 // the global default record
bool g_default_made = false;    // guarded by the global default lock

// An integer carried in the pointer itself.
int ptr_int(const void *v) { return static_cast<int>(reinterpret_cast<intptr_t>(v)); }

// Options whose value is an int that version-3 callers pass by address.
bool reads_int_by_address(int option) {
    // Listing an option here changes what version-3 callers must pass: ldap_set_option then
    // dereferences their pointer as an int. An option whose value is a string, list or function
    // must stay out. Options such as LDAP_OPT_REFERRALS, LDAP_OPT_SWITCH and LDAP_OPT_UTF8_IO are
    // not listed, so their int travels in the pointer itself under version 3 too.
    switch (option) {
    case LDAP_OPT_SIZELIMIT:
    case LDAP_OPT_TIMELIMIT:
    case LDAP_OPT_DEREF:
    case LDAP_OPT_RESTART:
    case LDAP_OPT_REFERRAL_HOP_LIMIT:
    case LDAP_OPT_DEBUG:
    case LDAP_OPT_SSL_TIMEOUT:
    case LDAP_OPT_REFHOPLIMIT:
    case LDAP_OPT_SASL_PLUGIN_LEVEL:
    case LDAP_OPT_MAX_INCOMING:
        return true;
    default:
        return false;
    }
}

int set_bit(LDAP *ld, unsigned int bit, int v) {
    // Stored atomically: operations read the bits without ld_lock.
    if (v == 1) __atomic_fetch_or(&ld->ld_options, bit, __ATOMIC_RELAXED);
    else if (v == 0) __atomic_fetch_and(&ld->ld_options, ~bit, __ATOMIC_RELAXED);
    else return LDAP_PARAM_ERROR;
    return LDAP_SUCCESS;
}

int set_controls(LDAP *ld, LDAPControl ***member, LDAPControl **list, bool refuse_critical) {
    if (refuse_critical && any_are_critical(list)) return LDAP_UNAVAILABLE_CRITICAL_EXTENSION;
    LDAPControl **copy = nullptr;
    int rc = ldap_copy_controls(&copy, list);
    if (rc != LDAP_SUCCESS) return rc;
    LDAPControl **old = *member;
    // Published atomically: operations look whether there is a list
    // without ld_lock.
    __atomic_store_n(member, copy, __ATOMIC_RELEASE);
    ldap_controls_free(old);
    (void)ld;
    return LDAP_SUCCESS;
}

// *to becomes a new copy of *from, or NULL when from is NULL; a copy that
// cannot be made is traced with who's name and gives LDAP_PARAM_ERROR.
int copy_timeval(struct timeval **to, const struct timeval *from, const char *who) {
    *to = nullptr;
    // No source is a success with *to already NULL: for a setter this removes the value, for a
    // getter it reports that none is stored.
    if (!from) return LDAP_SUCCESS;
    auto *tv = static_cast<struct timeval *>(ldap_int_malloc(sizeof(struct timeval)));
    if (!tv) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "%s: Memory error!!!\n", who);
        return LDAP_PARAM_ERROR;
    }
    *tv = *from;
    *to = tv;
    return LDAP_SUCCESS;
}

// Replaces a stored time value by a copy of value (NULL removes it).
int set_timeval(struct timeval **member, const void *value) {
    // The old value goes first, so when the copy fails the member is left NULL rather than
    // pointing at freed memory, and the previous time-out is lost.
    free(*member);
    return copy_timeval(member, static_cast<const struct timeval *>(value), "ldap_set_option_direct");
}

// A new copy of a stored time value, or NULL when none is stored.
int get_timeval(const struct timeval *member, void *out) {
    return copy_timeval(static_cast<struct timeval **>(out), member, "ldap_get_option_direct");
}

// The value the direct setter works on: the int the caller passed, or
// the pointer itself.
int set_direct(LDAP *ld, int option, const void *value) {
    int v = ptr_int(value);
    switch (option) {
    case LDAP_OPT_SIZELIMIT:
        if (v < 0) return LDAP_PARAM_ERROR;
        __atomic_store_n(&ld->ld_sizelimit, v, __ATOMIC_RELAXED);
        return LDAP_SUCCESS;
    case LDAP_OPT_TIMELIMIT:
        if (v < 0) return LDAP_PARAM_ERROR;
        __atomic_store_n(&ld->ld_timelimit, v, __ATOMIC_RELAXED);
        return LDAP_SUCCESS;
    case LDAP_OPT_REFERRALS: return set_bit(ld, LDAP_BITOPT_REFERRALS, v);
    case LDAP_OPT_DEREF:
        if (v < LDAP_DEREF_NEVER || v > LDAP_DEREF_ALWAYS) return LDAP_PARAM_ERROR;
        __atomic_store_n(&ld->ld_deref, v, __ATOMIC_RELAXED);
        return LDAP_SUCCESS;
    case LDAP_OPT_RESTART: return set_bit(ld, LDAP_BITOPT_RESTART, v);
    case LDAP_OPT_REFERRAL_HOP_LIMIT:
    case LDAP_OPT_REFHOPLIMIT:
        if (v < 0) return LDAP_PARAM_ERROR;
        __atomic_store_n(&ld->ld_refhoplimit, v, __ATOMIC_RELAXED);
        return LDAP_SUCCESS;
    case LDAP_OPT_DEBUG:
        if (v < 0 || v > 65535) return LDAP_PARAM_ERROR;
        write_ldap_debug(v);
        return LDAP_SUCCESS;
    case LDAP_OPT_SSL_CIPHER: {
        // Until a security kit can judge them, cipher specifications are
        // stored as given.
        const char *cipher = static_cast<const char *>(value);
        char *copy = nullptr;
        if (cipher && !(copy = ldap_int_strdup(cipher))) return LDAP_NO_MEMORY;
        free(ld->ld_ssl_cipher);
        ld->ld_ssl_cipher = copy;
        return LDAP_SUCCESS;
    }
    case LDAP_OPT_SSL_TIMEOUT:
        if (v < 0 || v > 86400) return LDAP_PARAM_ERROR;
        ld->ld_ssl_timeout = v;
        return LDAP_SUCCESS;
    case LDAP_OPT_REBIND_FN:
        ld->ld_rebind_proc = reinterpret_cast<LDAP_REBINDPROC_CALLBACK>(const_cast<void *>(value));
        return LDAP_SUCCESS;
    case LDAP_OPT_PROTOCOL_VERSION:
        if (v != LDAP_VERSION2 && v != LDAP_VERSION3) return LDAP_PARAM_ERROR;
        ld->ld_version = v;
        return LDAP_SUCCESS;
    case LDAP_OPT_SERVER_CONTROLS:
        return set_controls(ld, &ld->ld_sctrls, static_cast<LDAPControl **>(const_cast<void *>(value)), false);
    case LDAP_OPT_CLIENT_CONTROLS:
        return set_controls(ld, &ld->ld_cctrls, static_cast<LDAPControl **>(const_cast<void *>(value)), true);
    case LDAP_OPT_SWITCH:
        if (v != 0 && v != 1) return LDAP_PARAM_ERROR;
        ld->ld_switch34 = v;
        return LDAP_SUCCESS;
    case LDAP_OPT_SASL_PLUGIN_LEVEL:
        if (v != 2 && v != 3) return LDAP_PARAM_ERROR;
        ld->ld_plugin_level = v;
        return LDAP_SUCCESS;
    case LDAP_OPT_CONNECT_TIMEOUT: return set_timeval(&ld->ld_connect_timeout, value);
    case LDAP_OPT_OPERATION_TIMEOUT: {
        const auto *tv = static_cast<const struct timeval *>(value);
        if (tv && (tv->tv_sec < 0 || tv->tv_usec < 0 || tv->tv_usec >= 1000000)) return LDAP_PARAM_ERROR;
        int rc = set_timeval(&ld->ld_op_timeout, value);
        long long key = ld->ld_op_timeout
                            ? static_cast<long long>(ld->ld_op_timeout->tv_sec) * 1000000LL + ld->ld_op_timeout->tv_usec + 1
                            : 0;
        __atomic_store_n(&ld->ld_op_timeout_key, key, __ATOMIC_RELEASE);
        return rc;
    }
    case LDAP_OPT_MAX_INCOMING:
        if (v < 0) return LDAP_PARAM_ERROR;
        ld->ld_max_incoming = v;
        return LDAP_SUCCESS;
    case LDAP_OPT_UTF8_IO:
        if (v != 0 && v != 1) return LDAP_PARAM_ERROR;
        ld->ld_utf8 = v;
        return LDAP_SUCCESS;
    default:
        // Read-only and unknown options.
        return LDAP_PARAM_ERROR;
    }
}

char *copy_or_null(const char *s, int *rc) {
    if (!s) return nullptr;
    char *c = ldap_int_strdup(s);
    // *rc is written only on failure, so callers must set it to LDAP_SUCCESS beforehand. A NULL
    // source gives NULL and is not an error.
    if (!c) *rc = LDAP_NO_MEMORY;
    return c;
}

int get_api_info(LDAPAPIInfo *info) {
    // The caller states which structure version it was built for. On a mismatch the supported
    // version is written back and the other fields stay untouched, so the caller can learn what to
    // ask for.
    if (info->ldapai_info_version != LDAP_API_INFO_VERSION) {
        info->ldapai_info_version = LDAP_API_INFO_VERSION;
        return LDAP_PARAM_ERROR;
    }
    info->ldapai_api_version = LDAP_API_VERSION;
    info->ldapai_protocol_version = LDAP_VERSION3;
    info->ldapai_vendor_version = LDAP_VENDOR_VERSION;
    // Two zeroed slots: the first takes the feature name, the second stays NULL and ends the list.
    auto **ext = static_cast<char **>(ldap_int_calloc(2, sizeof(char *)));
    char *name = ext ? ldap_int_strdup(kVlvFeature) : nullptr;
    if (!name) {
        // Reached when either allocation fails; ext may be NULL here, which free accepts. Both
        // pointer fields are cleared so that the caller is not left with stale pointers in them.
        free(ext);
        info->ldapai_extensions = nullptr;
        info->ldapai_vendor_name = nullptr;
        return LDAP_NO_MEMORY;
    }
    ext[0] = name;
    info->ldapai_extensions = ext;
    // This points at the constant string itself, whereas the extension list and its name are new
    // allocations.
    info->ldapai_vendor_name = const_cast<char *>(kVendorName);
    return LDAP_SUCCESS;
}

// Atomic because ldap_set_ssl_option_hooks stores it without ld_lock while getters on other
// threads may be loading it. Only the pointer is kept, so the structure must outlive every later
// option read.
std::atomic<const ldap_ssl_option_hooks *> g_ssl_hooks{nullptr};

int get_direct(LDAP *ld, int option, void *out) {
    int *iout = static_cast<int *>(out);
    switch (option) {
    case LDAP_OPT_SIZELIMIT: *iout = ld->ld_sizelimit; return LDAP_SUCCESS;
    case LDAP_OPT_TIMELIMIT: *iout = ld->ld_timelimit; return LDAP_SUCCESS;
    case LDAP_OPT_REFERRALS: *iout = (ld->ld_options & LDAP_BITOPT_REFERRALS) ? 1 : 0; return LDAP_SUCCESS;
    case LDAP_OPT_DEREF: *iout = ld->ld_deref; return LDAP_SUCCESS;
    case LDAP_OPT_RESTART: *iout = (ld->ld_options & LDAP_BITOPT_RESTART) ? 1 : 0; return LDAP_SUCCESS;
    case LDAP_OPT_REFERRAL_HOP_LIMIT:
    case LDAP_OPT_REFHOPLIMIT: *iout = ld->ld_refhoplimit; return LDAP_SUCCESS;
    case LDAP_OPT_DEBUG: *iout = read_ldap_debug(); return LDAP_SUCCESS;
    case LDAP_OPT_SSL_CIPHER: {
        // An unset cipher is reported as an error, with the output left unwritten, unlike the time
        // values, where unset gives NULL and success.
        if (!ld->ld_ssl_cipher) return LDAP_PARAM_ERROR;
        int rc = LDAP_SUCCESS;
        *static_cast<char **>(out) = copy_or_null(ld->ld_ssl_cipher, &rc);
        return rc;
    }
    case LDAP_OPT_SSL_TIMEOUT: *iout = ld->ld_ssl_timeout; return LDAP_SUCCESS;
    case LDAP_OPT_REBIND_FN:
        *static_cast<LDAP_REBINDPROC_CALLBACK *>(out) = ld->ld_rebind_proc;
        return LDAP_SUCCESS;
    case LDAP_OPT_SSL:
    case LDAP_OPT_NO_SSL:
    case LDAP_OPT_SSL_SECURE: {
        // Only a connection with a secure socket has anything to say.
        LDAPConn *lc = get_default_connection(ld);
        if (!lc || !lc->lc_sockbuf.sb_ssl) return LDAP_SUCCESS;
        if (option == LDAP_OPT_SSL) *iout = ld->ld_ssl == 1 ? 1 : 0;
        else if (option == LDAP_OPT_NO_SSL) *iout = ld->ld_ssl == 0 ? 1 : 0;
        else *iout = 1;
        return LDAP_SUCCESS;
    }
    case LDAP_OPT_PROTOCOL_VERSION: *iout = ld->ld_version; return LDAP_SUCCESS;
    case LDAP_OPT_SERVER_CONTROLS:
    case LDAP_OPT_CLIENT_CONTROLS: {
        LDAPControl ***member = option == LDAP_OPT_SERVER_CONTROLS ? &ld->ld_sctrls : &ld->ld_cctrls;
        LDAPControl **copy = nullptr;
        // This read can change the handle, since a failed copy drops the stored list. Callers of
        // the direct getter therefore need ld_lock here just as for a set, and
        // resolve_request_controls takes it for that call.
        int rc = ldap_copy_controls(&copy, *member);
        if (rc != LDAP_SUCCESS) {
            // A list that cannot be copied is forgotten.
            ldap_controls_free(*member);
            *member = nullptr;
        }
        *static_cast<LDAPControl ***>(out) = copy;
        return rc;
    }
    case LDAP_OPT_API_INFO: return get_api_info(static_cast<LDAPAPIInfo *>(out));
    case LDAP_OPT_API_FEATURE_INFO: {
        auto *fi = static_cast<LDAPAPIFeatureInfo *>(out);
        if (fi->ldapaif_info_version != LDAP_FEATURE_INFO_VERSION) {
            fi->ldapaif_info_version = LDAP_FEATURE_INFO_VERSION;
            return LDAP_PARAM_ERROR;
        }
        // The one known feature reports 1000; a NULL or different name reports 0 and still
        // succeeds.
        fi->ldapaif_version = (fi->ldapaif_name && strcmp(fi->ldapaif_name, kVlvFeature) == 0) ? 1000 : 0;
        return LDAP_SUCCESS;
    }
    case LDAP_OPT_HOST_NAME: {
        LDAPConn *lc = get_default_connection(ld);
        // The host of the calling thread's connection wins over the one stored in the handle. If
        // the chosen name is NULL or empty, the output is NULL with LDAP_SUCCESS.
        const char *h = (lc && lc->lc_host) ? lc->lc_host : ld->ld_host;
        int rc = LDAP_SUCCESS;
        *static_cast<char **>(out) = (h && *h) ? copy_or_null(h, &rc) : nullptr;
        return rc;
    }
    case LDAP_OPT_ERROR_NUMBER: *iout = get_ld_errno(ld); return LDAP_SUCCESS;
    case LDAP_OPT_ERROR_STRING: {
        char *text = nullptr;
        get_ld_error_texts(ld, nullptr, &text);
        *static_cast<char **>(out) = text;
        return LDAP_SUCCESS;
    }
    case LDAP_OPT_EXT_ERROR: *iout = get_ld_exterror(ld); return LDAP_SUCCESS;
    case LDAP_OPT_SWITCH: *iout = ld->ld_switch34; return LDAP_SUCCESS;
    case LDAP_OPT_SASL_PLUGIN_LEVEL: *iout = ld->ld_plugin_level; return LDAP_SUCCESS;
    case LDAP_OPT_SASL_PLUGIN_STATE: *iout = ld->ld_plugin_state; return LDAP_SUCCESS;
    case LDAP_OPT_SERVER_CERT_673:
    case LDAP_OPT_SERVER_CERT_610: {
        // Certificate fields need a secure connection.
        const ldap_ssl_option_hooks *h = g_ssl_hooks.load();
        LDAPConn *lc = get_default_connection(ld);
        // Both conditions are needed before the call, because cert_item expects a connection that
        // has a secure socket.
        if (!h || !lc || !lc->lc_sockbuf.sb_ssl) return LDAP_PARAM_ERROR;
        *static_cast<char **>(out) = h->cert_item(lc, option == LDAP_OPT_SERVER_CERT_673 ? 673 : 610);
        return LDAP_SUCCESS;
    }
    case LDAP_OPT_SSL_ENV_CIPHER:
    case LDAP_OPT_SSL_ENV_KEYRING:
    case LDAP_OPT_SSL_ENV_CERT_LABEL: {
        // These describe the SSL environment; without one there is nothing.
        const ldap_ssl_option_hooks *h = g_ssl_hooks.load();
        // env_text requires an existing environment, so the handle is tested before the hook is
        // used.
        if (!h || !ld->ld_ssl_env) return LDAP_PARAM_ERROR;
        int attr = option == LDAP_OPT_SSL_ENV_CIPHER ? 207 : option == LDAP_OPT_SSL_ENV_KEYRING ? 201 : 203;
        *static_cast<char **>(out) = h->env_text(ld, attr);
        return LDAP_SUCCESS;
    }
    case LDAP_OPT_CONNECT_TIMEOUT: return get_timeval(ld->ld_connect_timeout, out);
    case LDAP_OPT_OPERATION_TIMEOUT: return get_timeval(ld->ld_op_timeout, out);
    case LDAP_OPT_MAX_INCOMING: *iout = ld->ld_max_incoming; return LDAP_SUCCESS;
    case LDAP_OPT_UTF8_IO: *iout = ld->ld_utf8; return LDAP_SUCCESS;
    default: return LDAP_PARAM_ERROR;
    }
}

} // namespace

void ldap_set_ssl_option_hooks(const ldap_ssl_option_hooks *hooks) noexcept { g_ssl_hooks.store(hooks); }

long long ldap_operation_timeout_us(LDAP *ld) noexcept {
    if (!ld) return -1;
    // Pairs with the release store in set_direct. Taking one off undoes the shift: 5250001 returns
    // 5250000, 1 returns a real time-out of 0, and 0 returns -1 for none.
    long long key = __atomic_load_n(&ld->ld_op_timeout_key, __ATOMIC_ACQUIRE);
    return key > 0 ? key - 1 : -1;
}

int ldap_set_option_direct(LDAP *ld, int option, const void *value) noexcept {
    int rc = set_direct(ld, option, value);
    // The result is recorded even on success, so a successful set replaces the error of an earlier
    // call.
    set_ld_error(ld, rc, nullptr, nullptr);
    return rc;
}

int ldap_get_option_direct(LDAP *ld, int option, void *outvalue) noexcept {
    int rc = get_direct(ld, option, outvalue);
    // Only failures are recorded. Recording success as well would let a read of
    // LDAP_OPT_ERROR_NUMBER wipe the error before the caller could go on to fetch
    // LDAP_OPT_ERROR_STRING.
    if (rc != LDAP_SUCCESS) set_ld_error(ld, rc, nullptr, nullptr);
    return rc;
}

LDAP *ld_set_global_default() noexcept {
    if (ldap_global_lock(LdapGlobalLock::GlobalDefault) != 0) return nullptr;
    LDAP *ld = &g_default;
    // Tested and set under the global lock, so threads that arrive together build the record once.
    // Each return below has to release that lock by hand.
    if (!g_default_made) {
        memcpy(ld->ld_magic, LDAP_MAGIC, LDAP_MAGIC_LEN);
        ld->ld_options = LDAP_BITOPT_REFERRALS;
        ld->ld_version = LDAP_VERSION3;
        ld->ld_refhoplimit = 10;
        ld->ld_utf8 = 1;
        ld->ld_max_incoming = LDAP_DEFAULT_MAX_INCOMING;
        int rc = ldap_mutex_init(&ld->ld_lock);
        if (rc == 0) {
            // Each bit is set only after its mutex has been initialised, so ld_made_locks tells
            // which locks exist even if the second one fails.
            ld->ld_made_locks |= 1u << 0;
            rc = ldap_mutex_init(&ld->ld_err_lock);
            if (rc == 0) ld->ld_made_locks |= 1u << 2;
        }
        if (rc != 0) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ld_set_global_default: pthread_mutex_init failed, errno %d\n", rc);
            ldap_global_unlock(LdapGlobalLock::GlobalDefault);
            return nullptr;
        }
        // Set last, so after a failed initialisation the flag stays false and the next call tries
        // again.
        g_default_made = true;
    }
    ldap_global_unlock(LdapGlobalLock::GlobalDefault);
    return ld;
}

extern "C" int ldap_set_option(LDAP *ld, int option, const void *invalue) noexcept {
    // With null_passes set, a NULL handle skips the gate and ok() is still true; the global
    // default record then takes its place below. A handle that is bad or being unbound stops here.
    LdapCallGate gate(ld, true);
    if (!gate.ok()) return gate.rc();
    if (!ld && !(ld = ld_set_global_default())) return LDAP_LOCK_ERROR;
    // Declared after the gate so that it is destroyed first. ldap_end_operation may itself take
    // ld_lock to wake a waiting unbind, so ld_lock must be free by the time the gate is left.
    LDAP_LOCK_GUARD(g, &ld->ld_lock);
    if (!g.ok()) {
        set_ld_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr);
        return LDAP_LOCK_ERROR;
    }
    const void *value = invalue;
    // The protocol version is passed by address whatever version the handle has now, so this test
    // comes before the one on ld_version.
    if (option == LDAP_OPT_PROTOCOL_VERSION) {
        if (!invalue) return set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr), LDAP_PARAM_ERROR;
        value = reinterpret_cast<const void *>(static_cast<intptr_t>(*static_cast<const int *>(invalue)));
    } else if (ld->ld_version >= LDAP_VERSION3) {
        if (option == LDAP_OPT_API_INFO || option == LDAP_OPT_API_FEATURE_INFO)
            return set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr), LDAP_PARAM_ERROR;
        if (reads_int_by_address(option)) {
            if (!invalue) return set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr), LDAP_PARAM_ERROR;
            // The int is read through the caller's pointer and repacked into a pointer value, the
            // form set_direct expects. A version-3 caller passing the address of 100 and a
            // version-2 caller passing 100 as the pointer both arrive there as v = 100.
            value = reinterpret_cast<const void *>(static_cast<intptr_t>(*static_cast<const int *>(invalue)));
        }
    }
    return ldap_set_option_direct(ld, option, value);
}

extern "C" int ldap_get_option(LDAP *ld, int option, void *outvalue) noexcept {
    // Tested before the gate and the handle, so this refusal is returned without being recorded in
    // the handle.
    if (!outvalue) return LDAP_PARAM_ERROR;
    LdapCallGate gate(ld, true);
    if (!gate.ok()) return gate.rc();
    if (!ld && !(ld = ld_set_global_default())) return LDAP_LOCK_ERROR;
    // Held through the whole read, so strings, lists and time values are copied before another
    // thread's ldap_set_option can free them.
    LDAP_LOCK_GUARD(g, &ld->ld_lock);
    if (!g.ok()) {
        set_ld_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr);
        return LDAP_LOCK_ERROR;
    }
    return ldap_get_option_direct(ld, option, outvalue);
}
