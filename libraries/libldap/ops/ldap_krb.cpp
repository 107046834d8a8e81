// ldap_krb.cpp - Kerberos credentials through the SASL GSSAPI plug-in:
// getting a ticket and releasing a credentials cache or a context. The
// library does not look inside the values it passes; what the two inputs
// and the context and cache mean is the plug-in's business.
//
// Locks: none of its own; the plug-in code takes the configuration lock
// for its lookups, and nothing is held while the plug-in runs.
#include "common/alloc.h"
#include "debug/ldapdbg.h"
#include "plugin/plugin.h"
#include "session/session.h"

namespace {

constexpr const char kType[] = "sasl";
constexpr const char kName[] = "GSSAPI";

struct Block {
    ldap_pblock *pb = ldap_pblock_new();
    ~Block() { ldap_pblock_destroy(pb); }
};

// How far finding the plug-in got.
enum class Found { Yes, NoEntry, NotRegistered, NoMemory };

// Registers the GSSAPI plug-in from its configuration line when it is not
// registered yet, then runs its initialisation with pb. *reg_rc and
// *init_rc tell a failed registration and initialisation.
Found find_gssapi(ldap_pblock *pb, const ldap_gpt **g, int *reg_rc, int *init_rc) noexcept {
    *g = nullptr;
    *reg_rc = *init_rc = LDAP_SUCCESS;
    // A missing file is only a missing entry; running out of memory is not.
    if (ldap_read_conf_file() == LDAP_NO_MEMORY && !ldap_plugin_registered(kType, kName)) return Found::NoMemory;
    if (!ldap_plugin_registered(kType, kName)) {
        const ldap_conf_entry *e = ldap_conf_entry_get("plugin", kType, kName);
        if (!e) return Found::NoEntry;
        *reg_rc = ldap_register_plugin_direct(&e->ce_info, 0);
    }
    *g = ldap_gpt_get(kType, kName);
    if (!*g) return Found::NotRegistered;
    *init_rc = (*g)->gp_init ? (*g)->gp_init(pb) : LDAP_PLUGIN_NOT_INITIALIZED;
    return Found::Yes;
}

LDAP_PLUGIN_FN fn_of(ldap_pblock *pb, int key) noexcept {
    void *p = nullptr;
    if (ldap_plugin_pblock_get(pb, key, &p) != 0) return nullptr;
    return reinterpret_cast<LDAP_PLUGIN_FN>(p);
}

} // namespace

extern "C" int ldap_krb_init_tkt(LDAP *ld, void *input1, void *input2, void **ctxp, void **ccp) noexcept {
    LdapCallGate gate(ld, true);
    if (!gate.ok()) return gate.rc();
    if (ld) set_ld_error(ld, LDAP_SUCCESS, nullptr, nullptr);
    // The plug-in may have recorded its reason with the code: keep it.
    auto finish = [ld](int rc) {
        if (ld && get_ld_errno(ld) != rc) set_ld_error(ld, rc, nullptr, nullptr);
        return rc;
    };
    if (!ctxp || !ccp) return finish(LDAP_PARAM_ERROR);
    Block b;
    if (!b.pb) return finish(LDAP_NO_MEMORY);
    const ldap_gpt *g = nullptr;
    int reg_rc, init_rc;
    Found f = find_gssapi(b.pb, &g, &reg_rc, &init_rc);
    if (f == Found::NoMemory) return finish(LDAP_NO_MEMORY);
    if (f == Found::NoEntry) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_krb_init_tkt:ldap_conf_entry_get() failed\n");
        return finish(LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
    }
    if (reg_rc != LDAP_SUCCESS) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_krb_init_tkt:ldap_register_plugin_direct() failed\n");
        return finish(reg_rc);
    }
    if (f == Found::NotRegistered) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_krb_init_tkt:ldap_gpt_get() failed\n");
        return finish(LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
    }
    if (init_rc != 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_krb_init_tkt:plugin init failed\n");
        return finish(init_rc);
    }
    LDAP_PLUGIN_FN get_ticket = fn_of(b.pb, LDAP_PLUGIN_KRB_INIT_TKT_FN);
    if (ldap_plugin_pblock_set(b.pb, LDAP_PLUGIN_KRB_INPUT1, input1) != LDAP_SUCCESS ||
        ldap_plugin_pblock_set(b.pb, LDAP_PLUGIN_KRB_INPUT2, input2) != LDAP_SUCCESS ||
        ldap_plugin_pblock_set(b.pb, LDAP_PLUGIN_LD, ld) != LDAP_SUCCESS)
        return finish(LDAP_NO_MEMORY);
    int rc = get_ticket ? get_ticket(b.pb) : LDAP_SUCCESS;
    // Only a ticket that was got is handed out: a caller that sees a
    // failure has nothing to release.
    void *v = nullptr;
    if (rc == LDAP_SUCCESS && ldap_plugin_pblock_get(b.pb, LDAP_PLUGIN_KRB_CTX, &v) == 0) *ctxp = v;
    if (rc == LDAP_SUCCESS && ldap_plugin_pblock_get(b.pb, LDAP_PLUGIN_KRB_CC, &v) == 0) *ccp = v;
    return finish(rc);
}

namespace {

// The common body of the two destroy calls: key fn_key's function, called
// with the context (and the cache when with_cc).
int destroy_with(int fn_key, void *ctx, void *cc, bool with_cc, const char *gpt_trace,
                 const char *init_trace) noexcept {
    Block b;
    if (!b.pb) return LDAP_NO_MEMORY;
    const ldap_gpt *g = nullptr;
    int reg_rc, init_rc;
    Found f = find_gssapi(b.pb, &g, &reg_rc, &init_rc);
    if (f == Found::NoMemory) return LDAP_NO_MEMORY;
    if (f == Found::NoEntry) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_krb_cc_destroy:ldap_conf_entry_get() failed");
        return LDAP_UNAVAILABLE_CRITICAL_EXTENSION;
    }
    if (reg_rc != LDAP_SUCCESS) LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_krb_cc_destroy:ldap_register_plugin_direct() failed");
    if (f == Found::NotRegistered) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "%s", gpt_trace);
        return LDAP_UNAVAILABLE_CRITICAL_EXTENSION;
    }
    if (init_rc != 0) LDAP_TRACE(LDAP_DBG_ERRORS, "%s", init_trace);
    LDAP_PLUGIN_FN fn = fn_of(b.pb, fn_key);
    if (ldap_plugin_pblock_set(b.pb, LDAP_PLUGIN_KRB_CTX, ctx) != LDAP_SUCCESS ||
        (with_cc && ldap_plugin_pblock_set(b.pb, LDAP_PLUGIN_KRB_CC, cc) != LDAP_SUCCESS))
        return LDAP_NO_MEMORY;
    return fn ? fn(b.pb) : LDAP_UNAVAILABLE_CRITICAL_EXTENSION;
}

} // namespace

extern "C" int ldap_krb_cc_destroy(LDAP *ld, void *ctx, void *cc) noexcept {
    (void)ld;
    return destroy_with(LDAP_PLUGIN_KRB_CC_DESTROY_FN, ctx, cc, true, "ldap_krb_cc_destroy:ldap_gpt_get() failed",
                        "ldap_krb_cc_destroy:plugin init failed");
}

extern "C" int ldap_krb_ctx_destroy(LDAP *ld, void *ctx) noexcept {
    (void)ld;
    return destroy_with(LDAP_PLUGIN_KRB_CTX_DESTROY_FN, ctx, nullptr, false, "ldap_krb_ctx_destroy:ldap_gpt_get() failed",
                        "ldap_krb_ctx_destroy:init plugin failed");
}
