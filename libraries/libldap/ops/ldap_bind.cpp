// ldap_bind.cpp - authenticating a session: simple and SASL binds in their
// four forms, the record of the last SASL bind that referral chasing
// replays, the controls of the last bind response, the rebind procedure,
// and the bind that SASL plug-ins call back into.
//
// Locks: ld_lock while the bind record, the session's controls or the
// rebind procedure change; the default connection's lc_ctrl_lock around
// its bind response controls. Never both at once. The send steps take the
// message table's locks (ldap_modify.cpp). A plug-in bind swaps the
// connection's host list and parameter block under the connection's write
// lock and holds no lock while the plug-in runs, since the plug-in binds
// through the same handle.
//
// Passwords and credentials are never traced; a copy of the last SASL
// credentials stays in the handle only because a referral server has to be
// bound with them again.
#include <stdint.h>
#include <string.h>
#include <strings.h>

#include "common/alloc.h"
#include "common/lock.h"
#include "controls/controls.h"
#include "debug/ldapdbg.h"
#include "exchange/exchange.h"
#include "liblber/lber_ldap.h"
#include "ops/ops.h"
#include "plugin/plugin.h"
#include "session/session.h"

namespace {

constexpr int kBindRequest = 0x60;
constexpr int kSimpleAuthTag = 0x80;
constexpr int kSaslAuthTag = 0xA3;
constexpr int kNoPluginForMechanism = 12;

inline const void *vp(const void *p) noexcept { return p; }

struct BindArgs {
    int version;
    const char *dn;
    const char *mech;          // NULL: simple
    const char *secret;        // password or credentials' octets
    ber_len_t secret_len;
    bool has_secret;           // SASL: credentials were given
};

int encode_bind(BerElement *ber, const void *ctx) noexcept {
    const auto *a = static_cast<const BindArgs *>(ctx);
    if (fber_printf(ber, "t{is", kBindRequest, a->version, a->dn ? a->dn : "") < 0) return -1;
    if (!a->mech) {
        if (fber_printf(ber, "to", kSimpleAuthTag, a->secret ? a->secret : "", static_cast<int>(a->secret_len)) < 0)
            return -1;
    } else {
        if (fber_printf(ber, "t{s", kSaslAuthTag, a->mech) < 0) return -1;
        // Credentials are octets of the mechanism's own: never translated.
        if (a->has_secret && fber_put_ostring_w(ber, a->secret, a->secret_len, LBER_DEFAULT) < 0) return -1;
        if (fber_printf(ber, "}") < 0) return -1;
    }
    return fber_printf(ber, "}");
}

int read_version(LDAP *ld, int *version) noexcept {
    *version = LDAP_VERSION3;
    return ldap_get_option_direct(ld, LDAP_OPT_PROTOCOL_VERSION, version);
}

int send_bind(LDAP *ld, LDAPConn *lc, BindArgs *a, LDAPControl **serverctrls, int *msgidp,
              const char *nullconn_trace) noexcept {
    if (!lc) lc = get_default_connection(ld);
    if (!lc) LDAP_TRACE(LDAP_DBG_ERRORS, "%s", nullconn_trace);
    int rc = read_version(ld, &a->version);
    if (rc != LDAP_SUCCESS) return rc;
    return ldap_send_request_direct(ld, lc, kBindRequest, encode_bind, a, serverctrls, nullptr, msgidp);
}

int send_simple(LDAP *ld, LDAPConn *lc, const char *dn, const char *pw, ber_len_t pwlen,
                LDAPControl **serverctrls, int *msgidp) noexcept {
    BindArgs a{0, dn, nullptr, pw, pwlen, pw != nullptr};
    return send_bind(ld, lc, &a, serverctrls, msgidp, "ldap_simple_bind_direct: found NULL server\n");
}

// Whether cred is a credentials record meant for a SASL plug-in.
bool is_plugin_record(const struct berval *cred) noexcept {
    constexpr size_t n = sizeof(LDAP_PLUGIN_CRED_MAGIC);   // with its NUL
    return cred && cred->bv_val && cred->bv_len >= n && memcmp(cred->bv_val, LDAP_PLUGIN_CRED_MAGIC, n) == 0;
}

int send_sasl(LDAP *ld, LDAPConn *lc, const char *dn, const char *mech, const struct berval *cred,
              LDAPControl **serverctrls, int *msgidp) noexcept {
    BindArgs a{0, dn, mech, cred ? cred->bv_val : nullptr, cred ? cred->bv_len : 0, cred != nullptr};
    if ((cred && !cred->bv_val && cred->bv_len) || is_plugin_record(cred)) {
        set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return LDAP_PARAM_ERROR;
    }
    return send_bind(ld, lc, &a, serverctrls, msgidp, "ldap_sasl_bind_encode_and_send: NULL server connection\n");
}

struct berval *copy_berval(const struct berval *bv, bool *failed) noexcept {
    *failed = false;
    if (!bv) return nullptr;
    auto *c = static_cast<struct berval *>(ldap_int_calloc(1, sizeof(struct berval)));
    if (c) c->bv_val = static_cast<char *>(ldap_int_malloc(static_cast<size_t>(bv->bv_len) + 1));
    if (!c || !c->bv_val) {
        free(c);
        *failed = true;
        return nullptr;
    }
    if (bv->bv_len) memcpy(c->bv_val, bv->bv_val, bv->bv_len);
    c->bv_val[bv->bv_len] = '\0';
    c->bv_len = bv->bv_len;
    return c;
}

void free_secret(struct berval *bv) noexcept {
    if (!bv) return;
    if (bv->bv_val) {
        // The octets are a credential: do not leave them in freed memory.
        volatile char *p = bv->bv_val;
        for (ber_len_t i = 0; i < bv->bv_len; ++i) p[i] = 0;
        free(bv->bv_val);
    }
    free(bv);
}

// Remembers a SASL bind for referral servers and makes the bind's controls
// the session's. Copies are made first so that ld_lock is held only for
// the exchange; a control list that cannot be copied leaves the old one.
int write_bind_record(LDAP *ld, const char *mech, const struct berval *cred, LDAPControl **serverctrls,
                      LDAPControl **clientctrls) noexcept {
    char *m = ldap_int_strdup(mech);
    bool cred_failed = false;
    struct berval *c = copy_berval(cred, &cred_failed);
    if (!m || cred_failed) {
        free(m);
        free_secret(c);
        set_ld_error(ld, LDAP_NO_MEMORY, nullptr, nullptr);
        return LDAP_NO_MEMORY;
    }
    LDAPControl **sc = nullptr, **cc = nullptr;
    bool sc_ok = ldap_copy_controls(&sc, serverctrls) == LDAP_SUCCESS;
    bool cc_ok = ldap_copy_controls(&cc, clientctrls) == LDAP_SUCCESS;
    LDAP_LOCK_GUARD(g, &ld->ld_lock);
    if (!g.ok()) {
        free(m);
        free_secret(c);
        ldap_controls_free(sc);
        ldap_controls_free(cc);
        set_ld_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr);
        return LDAP_LOCK_ERROR;
    }
    ld->ld_bind_method = LDAP_BIND_METHOD_SASL;
    free(ld->ld_bind_mech);
    ld->ld_bind_mech = m;
    free_secret(ld->ld_bind_cred);
    ld->ld_bind_cred = c;
    if (sc_ok) {
        LDAPControl **old = ld->ld_sctrls;
        __atomic_store_n(&ld->ld_sctrls, sc, __ATOMIC_RELEASE);
        ldap_controls_free(old);
    }
    if (cc_ok) {
        ldap_controls_free(ld->ld_cctrls);
        ld->ld_cctrls = cc;
    }
    return LDAP_SUCCESS;
}

// Replaces the default connection's bind response controls; takes ctrls.
void store_bind_controls(LDAP *ld, LDAPControl **ctrls) noexcept {
    LDAPConn *lc = ld->ld_defconn;
    if (!lc) {
        ldap_controls_free(ctrls);
        return;
    }
    LDAP_LOCK_GUARD(g, &lc->lc_ctrl_lock);
    if (!g.ok()) {
        ldap_controls_free(ctrls);
        set_ld_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr);
        return;
    }
    ldap_controls_free(lc->lc_bind_ctrls);
    lc->lc_bind_ctrls = ctrls;
}

// The synchronous tail of a SASL bind: waits for the response, keeps its
// controls as the last bind response's and hands out the server's
// credentials with the result code.
int finish_sasl_bind(LDAP *ld, int msgid, struct berval **servercredp, const char *who) noexcept {
    LDAPMessage *res = nullptr;
    int got = ldap_result_int(ld, msgid, LDAP_MSG_ALL, nullptr, &res);
    if (got == 0) ldap_sync_wait_timed_out(ld, msgid);
    if (got <= 0) {
        if (res) ldap_msgfree_direct(res);
        int err = get_ld_errno(ld);
        return err != LDAP_SUCCESS ? err : LDAP_LOCAL_ERROR;
    }
    LDAPControl **ctrls = nullptr;
    int rc = ldap_parse_result(ld, res, nullptr, nullptr, nullptr, nullptr, &ctrls, 0);
    if (rc != LDAP_SUCCESS) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "%s: couldn't parse result for controls. rc = %d\n", who, rc);
        ctrls = nullptr;
    }
    store_bind_controls(ld, ctrls);
    return ldap_parse_sasl_bind_result_direct(ld, res, servercredp, 1);
}

// A server may take an EXTERNAL bind without credentials as the first of
// two steps (14, more to come) and wait for an empty response before it
// settles the identity. The synchronous form promises a finished bind, so
// it sends that empty response once; a second 14 goes to the caller as it
// is.
int complete_external(LDAP *ld, LDAPControl **serverctrls, struct berval **servercredp) noexcept {
    if (servercredp && *servercredp) {
        ber_bvfree(*servercredp);
        *servercredp = nullptr;
    }
    static char nothing[1] = {0};
    const struct berval empty = {0, nothing};
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_sasl_bind_int: %s bind in progress, sending the empty response\n",
               LDAP_SASL_EXTERNAL);
    int id = -1;
    int rc = send_sasl(ld, nullptr, nullptr, LDAP_SASL_EXTERNAL, &empty, serverctrls, &id);
    if (rc != LDAP_SUCCESS) return rc;
    return finish_sasl_bind(ld, id, servercredp, "ldap_sasl_bind_s_int");
}

} // namespace

// ---- simple binds ------------------------------------------------------------------

int ldap_simple_bind_direct(LDAPConn *lc, LDAP *ld, const char *dn, const char *passwd, LDAPControl **serverctrls,
                            int *msgidp) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS,
               "ldap_simple_bind_direct: entering with ld(%p) dn(%s) pw(***) serverctrls(%p) clientctrls(%p) "
               "msgidp(%p) connection(%p)\n",
               vp(ld), dn ? dn : "NULL", vp(serverctrls), vp(nullptr), vp(msgidp), vp(lc));
    int rc = send_simple(ld, lc, dn, passwd, passwd ? static_cast<ber_len_t>(strlen(passwd)) : 0, serverctrls,
                         msgidp);
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_simple_bind_direct: returning rc=%d, error=%s\n", rc, ldap_err2string(rc));
    return rc;
}

namespace {

// A simple bind inside the gate, with the session's server controls.
int simple_bind_in_gate(LDAP *ld, const char *dn, const char *passwd, int *msgidp) noexcept {
    LDAPControl **sctrls = nullptr;
    int copied = 0;
    int rc = resolve_request_controls(ld, &sctrls, nullptr, &copied);
    if (rc != LDAP_SUCCESS) return rc;
    rc = ldap_simple_bind_direct(nullptr, ld, dn, passwd, sctrls, msgidp);
    if (copied) ldap_controls_free(sctrls);
    return rc;
}

} // namespace

extern "C" int ldap_simple_bind(LDAP *ld, const char *dn, const char *passwd) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_simple_bind: entering with ld(%p) dn(%s) pw(***)\n", vp(ld),
               dn ? dn : "NULL");
    LdapCallGate gate(ld);
    if (!gate.ok()) return -1;
    int id = -1;
    if (simple_bind_in_gate(ld, dn, passwd, &id) != LDAP_SUCCESS) {
        LDAP_TRACE(LDAP_DBG_CALLS, "ldap_simple_bind: returning rc=-1\n");
        return -1;
    }
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_simple_bind: returning msgid=%d\n", id);
    return id;
}

extern "C" int ldap_simple_bind_s(LDAP *ld, const char *dn, const char *passwd) noexcept {
    LdapCallGate gate(ld);
    if (!gate.ok()) return gate.rc();
    LdapCallDeadline deadline(ld, nullptr);
    int id = -1;
    int rc = simple_bind_in_gate(ld, dn, passwd, &id);
    if (rc == LDAP_SUCCESS) rc = ldap_wait_result_code(ld, id, "ldap_simple_bind_s");
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_simple_bind_s: returning rc(%d)\n", rc);
    return rc;
}

extern "C" int ldap_bind(LDAP *ld, const char *dn, const char *cred, int method) noexcept {
    if (method == LDAP_AUTH_SIMPLE) return ldap_simple_bind(ld, dn, cred);
    LdapCallGate gate(ld);
    if (gate.ok()) set_ld_error(ld, LDAP_AUTH_UNKNOWN, nullptr, nullptr);
    return -1;
}

extern "C" int ldap_bind_s(LDAP *ld, const char *dn, const char *cred, int method) noexcept {
    if (method == LDAP_AUTH_SIMPLE) return ldap_simple_bind_s(ld, dn, cred);
    LdapCallGate gate(ld);
    if (!gate.ok()) return gate.rc();
    set_ld_error(ld, LDAP_AUTH_UNKNOWN, nullptr, nullptr);
    return LDAP_AUTH_UNKNOWN;
}

// ---- SASL binds --------------------------------------------------------------------

namespace {

constexpr int kMaxPluginArgs = 64;

// The plug-in's argument text cut at blanks, tabs and line ends into at
// most 64 strings; the strings live in one copy of the text.
struct PluginArgs {
    char *text = nullptr;
    char **argv = nullptr;
    int argc = 0;
    ~PluginArgs() {
        free(text);
        free(argv);
    }
};

int split_plugin_args(const char *args, PluginArgs *out) noexcept {
    out->argv = static_cast<char **>(ldap_int_calloc(kMaxPluginArgs + 1, sizeof(char *)));
    out->text = ldap_int_strdup(args ? args : "");
    if (!out->argv || !out->text) return LDAP_NO_MEMORY;
    char *p = out->text;
    while (*p && out->argc < kMaxPluginArgs) {
        while (*p && ldap_isspace(static_cast<unsigned char>(*p))) ++p;
        if (!*p) break;
        out->argv[out->argc++] = p;
        while (*p && !ldap_isspace(static_cast<unsigned char>(*p))) ++p;
        if (*p) *p++ = '\0';
    }
    return LDAP_SUCCESS;
}

// The SASL plug-in for mech: registered already, or registered now from
// its configuration line. 0, 12 (none, or it cannot be loaded), 192 (no
// configuration file), LDAP_NO_MEMORY, LDAP_LOCK_ERROR.
int find_sasl_plugin(const char *mech, const ldap_gpt **g) noexcept {
    *g = ldap_gpt_get("sasl", mech);
    if (*g) return LDAP_SUCCESS;
    int rc = ldap_read_conf_file();
    if (rc != LDAP_SUCCESS) return rc;
    const ldap_conf_entry *e = ldap_conf_entry_get("plugin", "sasl", mech);
    if (!e) return kNoPluginForMechanism;
    rc = ldap_register_plugin_direct(&e->ce_info, 1);
    if (rc == LDAP_NO_MEMORY) return rc;
    if (rc != LDAP_SUCCESS) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_sasl_bind_call_plugin: plugin for %s not registered, rc=%d\n", mech, rc);
        return kNoPluginForMechanism;
    }
    *g = ldap_gpt_get("sasl", mech);
    return *g ? LDAP_SUCCESS : kNoPluginForMechanism;
}

void *num(intptr_t v) noexcept { return reinterpret_cast<void *>(v); }
void *fn_value(LDAP_PLUGIN_FN f) noexcept { return reinterpret_cast<void *>(f); }

// Replaces the connection's host list by the session's (when they differ)
// under the connection's write lock, which the connect holds while it
// reads the list. The default connection only: a referral connection
// keeps the server it was made for.
int install_session_host(LDAP *ld, LDAPConn *lc) noexcept {
    if (lc != ld->ld_defconn || !ld->ld_host) return LDAP_SUCCESS;
    if (lc->lc_host && strcmp(lc->lc_host, ld->ld_host) == 0) return LDAP_SUCCESS;
    char *copy = ldap_int_strdup(ld->ld_host);
    if (!copy) return LDAP_NO_MEMORY;
    char *old = nullptr;
    {
        LDAP_LOCK_GUARD(g, &lc->lc_write_lock);
        if (!g.ok()) {
            free(copy);
            return LDAP_LOCK_ERROR;
        }
        old = lc->lc_host;
        lc->lc_host = copy;
    }
    free(old);
    return LDAP_SUCCESS;
}

// Keeps pb on the connection for the plug-in's close function, in place
// of the block of an earlier plug-in bind. Takes pb.
void keep_block(LDAPConn *lc, ldap_pblock *pb) noexcept {
    // Nothing the caller or this call owns stays in the block.
    static const int kTransient[] = {LDAP_PLUGIN_ARGV,         LDAP_PLUGIN_SASL_BIND_DN,
                                     LDAP_PLUGIN_SASL_BIND_CRED, LDAP_PLUGIN_SASL_BIND_MECH,
                                     LDAP_PLUGIN_SASL_BIND_CCTRLS, LDAP_PLUGIN_SASL_BIND_SCTRLS};
    for (int key : kTransient) ldap_pblock_remove(pb, key);
    ldap_pblock *old = nullptr;
    {
        LDAP_LOCK_GUARD(g, &lc->lc_write_lock);
        if (!g.ok()) {
            ldap_pblock_destroy(pb);
            return;
        }
        old = lc->lc_pblock;
        lc->lc_pblock = pb;
    }
    ldap_pblock_destroy(old);
}

int fill_block(LDAP *ld, ldap_pblock *pb, const ldap_gpt *g, const PluginArgs &args, bool gssapi, const char *dn,
               const char *mechanism, const struct berval *cred, LDAPControl **serverctrls,
               LDAPControl **clientctrls) noexcept {
    struct Pair {
        int key;
        void *value;
        bool wanted;
    };
    int level = 0;
    if (gssapi) (void)ldap_get_option_direct(ld, LDAP_OPT_SASL_PLUGIN_LEVEL, &level);
    const Pair pairs[] = {
        {LDAP_PLUGIN_LD, ld, true},
        {LDAP_PLUGIN_TYPE, g->gp_info.pi_type, true},
        {LDAP_PLUGIN_ARGC, num(args.argc), true},
        {LDAP_PLUGIN_ARGV, args.argv, true},
        {LDAP_PLUGIN_SASL_BIND_DN, const_cast<char *>(dn), !gssapi},
        {LDAP_PLUGIN_SASL_BIND_MECH, const_cast<char *>(mechanism), true},
        {LDAP_PLUGIN_SASL_BIND_CRED, const_cast<struct berval *>(cred), true},
        {LDAP_PLUGIN_SASL_BIND_SCTRLS, serverctrls, true},
        {LDAP_PLUGIN_SASL_BIND_CCTRLS, clientctrls, true},
        {LDAP_PLUGIN_HOST, ld->ld_host, true},
        {LDAP_PLUGIN_SASL_LEVEL, num(level), gssapi},
        {LDAP_PLUGIN_SASL_STATE, &ld->ld_plugin_state, gssapi},
    };
    for (const Pair &p : pairs)
        if (p.wanted && ldap_plugin_pblock_set(pb, p.key, p.value) != LDAP_SUCCESS) return LDAP_NO_MEMORY;
    // The close function the plug-in gave at registration, unless this
    // call's initialisation gave one.
    void *have = nullptr;
    if (g->gp_close && ldap_plugin_pblock_get(pb, LDAP_PLUGIN_CLOSE_FN, &have) != 0 &&
        ldap_plugin_pblock_set(pb, LDAP_PLUGIN_CLOSE_FN, fn_value(g->gp_close)) != LDAP_SUCCESS)
        return LDAP_NO_MEMORY;
    return LDAP_SUCCESS;
}

int record_plugin_result(LDAP *ld, int rc) noexcept {
    // A plug-in's own bind has recorded the server's texts with the same
    // code: keep them.
    if (get_ld_errno(ld) != rc) set_ld_error(ld, rc, nullptr, nullptr);
    return rc;
}

} // namespace

int ldap_sasl_bind_call_plugin(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                               LDAPControl **serverctrls, LDAPControl **clientctrls, struct berval **servercredp,
                               int async, int *msgidp) noexcept {
    (void)servercredp;
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_sasl_bind_call_plugin \n");
    if (!mechanism || (async && !msgidp)) return record_plugin_result(ld, LDAP_PARAM_ERROR);
    const ldap_gpt *g = nullptr;
    int rc = find_sasl_plugin(mechanism, &g);
    if (rc != LDAP_SUCCESS) return record_plugin_result(ld, rc);
    if (!g->gp_bind) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_sasl_bind_call_plugin: %s bind function not defined in plugin\n",
                   async ? "Asynchronous" : "Synchronous");
        return record_plugin_result(ld, kNoPluginForMechanism);
    }
    PluginArgs args;
    if (split_plugin_args(g->gp_info.pi_args, &args) != LDAP_SUCCESS) return record_plugin_result(ld, LDAP_NO_MEMORY);
    ldap_pblock *pb = ldap_pblock_new();
    if (!pb) return record_plugin_result(ld, LDAP_NO_MEMORY);
    LDAPConn *lc = get_default_connection(ld);
    if (!lc) {
        ldap_pblock_destroy(pb);
        return record_plugin_result(ld, LDAP_LOCK_ERROR);
    }
    rc = install_session_host(ld, lc);
    if (rc != LDAP_SUCCESS) {
        ldap_pblock_destroy(pb);
        return record_plugin_result(ld, rc);
    }
    const bool gssapi = strcasecmp(mechanism, LDAP_SASL_GSSAPI) == 0;
    if (gssapi && (!g->gp_init || g->gp_init(pb) != 0)) {
        ldap_pblock_destroy(pb);
        return record_plugin_result(ld, LDAP_PLUGIN_NOT_INITIALIZED);
    }
    rc = fill_block(ld, pb, g, args, gssapi, dn, mechanism, cred, serverctrls, clientctrls);
    if (rc != LDAP_SUCCESS) {
        ldap_pblock_destroy(pb);
        return record_plugin_result(ld, rc);
    }
    // No lock is held here: the plug-in binds through this handle.
    int r = g->gp_bind(pb);
    if (async) {
        if (r >= 0) {
            *msgidp = r;
            rc = LDAP_SUCCESS;
        } else {
            rc = LDAP_PLUGIN_COULD_NOT_BIND;
        }
    } else {
        // A negative answer is no result code, and no success either.
        rc = r >= 0 ? r : LDAP_PLUGIN_COULD_NOT_BIND;
    }
    if (rc != LDAP_SUCCESS && gssapi) {
        void *ext = nullptr;
        int state = 0;
        (void)ldap_get_option_direct(ld, LDAP_OPT_SASL_PLUGIN_STATE, &state);
        if (state != 0 && state != 1 && ldap_plugin_pblock_get(pb, LDAP_PLUGIN_SASL_EXTERROR, &ext) == 0)
            set_ld_exterror(ld, static_cast<int>(reinterpret_cast<intptr_t>(ext)));
    }
    keep_block(lc, pb);
    return record_plugin_result(ld, rc);
}

int ldap_sasl_bind_int(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                       LDAPControl **serverctrls, LDAPControl **clientctrls, struct berval **servercredp, int async,
                       int *msgidp) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS,
               "ldap_sasl_bind_int: ld(%p) dn(%s) mechanism(%s) cred(%p), serverctrls(%p) clientctls(%p) "
               "servercredp(%p), async(%d), msgidp(%p)\n",
               vp(ld), dn ? dn : "NULL", mechanism ? mechanism : "NULL", vp(cred), vp(serverctrls),
               vp(clientctrls), vp(servercredp), async, vp(msgidp));
    if (async && !msgidp) {
        set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return LDAP_PARAM_ERROR;
    }
    if (msgidp) *msgidp = -1;
    if (servercredp) *servercredp = nullptr;
    int utf8 = 1;
    int rc = ldap_get_option_direct(ld, LDAP_OPT_UTF8_IO, &utf8);
    if (rc != LDAP_SUCCESS) return rc;

    int id = -1;
    if (!mechanism || !*mechanism) {
        // No mechanism: a simple bind with the credentials as the password.
        if (cred && !cred->bv_val && cred->bv_len) {
            set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
            return LDAP_PARAM_ERROR;
        }
        rc = send_simple(ld, nullptr, dn, cred ? cred->bv_val : nullptr, cred ? cred->bv_len : 0, serverctrls,
                         &id);
    } else if (strcasecmp(mechanism, LDAP_SASL_EXTERNAL) == 0) {
        // The identity comes from the secure connection; anything given
        // here would be ignored by the server or contradict it.
        if ((dn && *dn) || cred) {
            set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
            return LDAP_PARAM_ERROR;
        }
        rc = write_bind_record(ld, LDAP_SASL_EXTERNAL, nullptr, serverctrls, clientctrls);
        if (rc != LDAP_SUCCESS) return rc;
        LDAP_TRACE(LDAP_DBG_CALLS, "ldap_sasl_bind_int: Sending %s Bind request\n", LDAP_SASL_EXTERNAL);
        rc = send_sasl(ld, nullptr, nullptr, LDAP_SASL_EXTERNAL, nullptr, serverctrls, &id);
    } else {
        rc = write_bind_record(ld, mechanism, cred, serverctrls, clientctrls);
        if (rc != LDAP_SUCCESS) return rc;
        if (!async) {
            rc = ldap_sasl_bind_call_plugin(ld, dn, mechanism, cred, serverctrls, clientctrls, servercredp, async,
                                            msgidp);
            if (rc != kNoPluginForMechanism && rc != LDAP_PLUGIN_CONF_NOT_OPENED) return rc;
            LDAP_TRACE(LDAP_DBG_CALLS, "ldap_sasl_bind_int: ldap_sasl_bind_call_plugin() returns rc = %d\n", rc);
            if (is_plugin_record(cred)) {
                // Meant for a plug-in, holding a password: never for the wire.
                LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_sasl_bind_int: no plugin takes the %s credentials record\n",
                           mechanism);
                set_ld_error(ld, rc, nullptr, nullptr);
                return rc;
            }
            LDAP_TRACE(LDAP_DBG_CALLS,
                       "ldap_sasl_bind_int: Attempting to bind with ldap_sasl_bind_s_direct() instead\n");
        } else {
            LDAP_TRACE(LDAP_DBG_CALLS, "ldap_sasl_bind_int: Sending %s Bind request\n", mechanism);
        }
        rc = send_sasl(ld, nullptr, dn, mechanism, cred, serverctrls, &id);
    }
    if (rc != LDAP_SUCCESS) return rc;
    if (async) {
        *msgidp = id;
        return LDAP_SUCCESS;
    }
    rc = finish_sasl_bind(ld, id, servercredp, "ldap_sasl_bind_s_int");
    if (rc == LDAP_SASL_BIND_IN_PROGRESS && strcasecmp(mechanism, LDAP_SASL_EXTERNAL) == 0)
        rc = complete_external(ld, serverctrls, servercredp);
    return rc;
}

extern "C" int ldap_sasl_bind(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                              LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_sasl_bind \n");
    LdapCallGate gate(ld);
    if (!gate.ok()) return gate.rc();
    if (!msgidp) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_sasl_bind: bad parameters ld(%p) msgidp(%p)\n", vp(ld), vp(msgidp));
        set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return LDAP_PARAM_ERROR;
    }
    *msgidp = -1;
    int copied = 0;
    int rc = resolve_request_controls(ld, &serverctrls, &clientctrls, &copied);
    if (rc != LDAP_SUCCESS) return rc;
    rc = ldap_sasl_bind_int(ld, dn, mechanism, cred, serverctrls, clientctrls, nullptr, 1, msgidp);
    if (copied) ldap_controls_free(serverctrls);
    return rc;
}

extern "C" int ldap_sasl_bind_s(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                                LDAPControl **serverctrls, LDAPControl **clientctrls,
                                struct berval **servercredp) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_sasl_bind_s: entered\n");
    LdapCallGate gate(ld);
    if (!gate.ok()) return gate.rc();
    LdapCallDeadline deadline(ld, nullptr);
    int rc;
    // The bind's own controls become the session's, so the session's are
    // not merged in; a critical client control still cannot be honoured.
    if (any_are_critical(clientctrls)) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "Critical client controls not supported\n");
        set_ld_error(ld, LDAP_UNAVAILABLE_CRITICAL_EXTENSION, nullptr, nullptr);
        rc = LDAP_UNAVAILABLE_CRITICAL_EXTENSION;
    } else {
        rc = ldap_sasl_bind_int(ld, dn, mechanism, cred, serverctrls, clientctrls, servercredp, 0, nullptr);
    }
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_sasl_bind_s: returning rc=%d\n", rc);
    return rc;
}

int ldap_sasl_bind_s_direct(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                            LDAPControl **serverctrls, struct berval **servercredp) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_sasl_bind_s_direct \n");
    if (servercredp) *servercredp = nullptr;
    if (!mechanism) {
        set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return LDAP_PARAM_ERROR;
    }
    int id = -1;
    int rc = send_sasl(ld, nullptr, dn, mechanism, cred, serverctrls, &id);
    if (rc != LDAP_SUCCESS) return rc;
    return finish_sasl_bind(ld, id, servercredp, "ldap_sasl_bind_encode_and_send");
}

extern "C" int ldap_plugin_sasl_bind_s(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                                       LDAPControl **serverctrls, LDAPControl **clientctrls,
                                       struct berval **servercredp) noexcept {
    (void)clientctrls;
    if (!ld || memcmp(ld->ld_magic, LDAP_MAGIC, LDAP_MAGIC_LEN) != 0) return LDAP_PARAM_ERROR;
    LdapCallDeadline deadline(ld, nullptr);
    return ldap_sasl_bind_s_direct(ld, dn, mechanism, cred, serverctrls, servercredp);
}

// ---- rebind procedure and bind response controls ----------------------------------------

extern "C" void ldap_set_rebind_proc(LDAP *ld, LDAP_REBINDPROC_CALLBACK proc) noexcept {
    if (!ld) return;
    LdapCallGate gate(ld);
    if (!gate.ok()) return;
    LDAP_LOCK_GUARD(g, &ld->ld_lock);
    if (!g.ok()) {
        set_ld_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr);
        return;
    }
    ld->ld_rebind_proc = proc;
}

extern "C" int ldap_get_bind_controls(LDAP *ld, LDAPControl ***serverctrlsp) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_get_bind_controls\n");
    LdapCallGate gate(ld);
    if (!gate.ok()) return gate.rc();
    if (!serverctrlsp) {
        set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return LDAP_PARAM_ERROR;
    }
    *serverctrlsp = nullptr;
    LDAPConn *lc = ld->ld_defconn;
    int rc = LDAP_SUCCESS;
    LDAPControl **copy = nullptr;
    if (lc) {
        LDAP_LOCK_GUARD(g, &lc->lc_ctrl_lock);
        if (!g.ok()) {
            set_ld_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr);
            return LDAP_LOCK_ERROR;
        }
        rc = ldap_copy_controls(&copy, lc->lc_bind_ctrls);
    }
    if (rc == LDAP_SUCCESS) *serverctrlsp = copy;
    set_ld_error(ld, rc, nullptr, nullptr);
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_get_bind_controls: returning rc=%d\n", rc);
    return rc;
}
