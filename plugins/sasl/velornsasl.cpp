// velornsasl.cpp - the shipped SASL plug-in (libvelornsasl.so): binds with
// any client mechanism of Cyrus SASL, one LDAP bind per step through
// ldap_plugin_sasl_bind_s, for the host name get_remote_canonical_hostname
// gives (or, with nocanon, the session's first host).
//
// It uses the library's public header only and asks for no security
// layer: the maximum strength factor is 0, so a server that insists on a
// layer refuses the bind and its reason reaches the caller. A bind the
// server accepts still fails unless the mechanism has verified the
// server's final proof. Rounds are bounded, and so is the size of what the
// server sends.
//
// Credentials come as the record of cred_record.h; they are copied only
// into the secret Cyrus asks for, which is wiped when the bind ends.
//
// Kerberos (keys 303-305): a ticket for a principal, got with its password
// or the client key table, goes into a new in-memory credentials cache;
// GSSAPI binds of the handle that asked for it use that cache, other
// handles the default one (KRB5CCNAME). The cache belongs to the handle
// until ldap_krb_cc_destroy or the handle's release.
//
// Locks: g_tickets_lock around the list of handles' caches, never while
// calling the KDC or the server.
#include <pthread.h>
#include <errno.h>
#include <stdio.h>
#include <strings.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5/krb5.h>
#include <sasl/sasl.h>

#include "cred_record.h"
#include "ldap.h"

#define VELORN_SASL_EXPORT __attribute__((visibility("default")))

namespace {

constexpr int kMaxRounds = 10;
constexpr ber_len_t kMaxServerData = 65536;

pthread_once_t g_once = PTHREAD_ONCE_INIT;
int g_init_rc = SASL_FAIL;

// Cyrus SASL shares state between connections: it has to be given real
// mutexes before its first use, or binds of several threads corrupt it.
void *mutex_alloc() {
    auto *m = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
    if (m && pthread_mutex_init(m, nullptr) != 0) {
        free(m);
        return nullptr;
    }
    return m;
}
int mutex_lock(void *m) { return pthread_mutex_lock(static_cast<pthread_mutex_t *>(m)) == 0 ? SASL_OK : SASL_FAIL; }
int mutex_unlock(void *m) { return pthread_mutex_unlock(static_cast<pthread_mutex_t *>(m)) == 0 ? SASL_OK : SASL_FAIL; }
void mutex_free(void *m) {
    if (!m) return;
    pthread_mutex_destroy(static_cast<pthread_mutex_t *>(m));
    free(m);
}

void init_cyrus() {
    sasl_set_mutex(mutex_alloc, mutex_lock, mutex_unlock, mutex_free);
    g_init_rc = sasl_client_init(nullptr);
}

// ---- the handles' ticket caches ------------------------------------------------

struct Ticket {
    LDAP *ld;
    krb5_ccache cc;
    char *name;   // "MEMORY:..." for gss_krb5_ccache_name
    Ticket *next;
};
pthread_mutex_t g_tickets_lock = PTHREAD_MUTEX_INITIALIZER;
Ticket *g_tickets = nullptr;

struct TicketsLock {
    TicketsLock() { pthread_mutex_lock(&g_tickets_lock); }
    ~TicketsLock() { pthread_mutex_unlock(&g_tickets_lock); }
};

// Drops the entries of ld (any cache) or of cc (any handle).
void forget_tickets(LDAP *ld, krb5_ccache cc) {
    TicketsLock lock;
    for (Ticket **p = &g_tickets; *p;) {
        Ticket *t = *p;
        if ((ld && t->ld == ld) || (cc && t->cc == cc)) {
            *p = t->next;
            free(t->name);
            free(t);
        } else {
            p = &t->next;
        }
    }
}

// A copy of the cache name of ld's latest ticket, or NULL.
char *ticket_cache_of(LDAP *ld) {
    TicketsLock lock;
    for (Ticket *t = g_tickets; t; t = t->next)
        if (t->ld == ld) return strdup(t->name);
    return nullptr;
}

void *value(plugin_pblock *pb, int key) {
    void *v = nullptr;
    ldap_plugin_pblock_get(pb, key, &v);
    return v;
}

// One bind's state, the context of the callbacks.
struct Bind {
    velorn_sasl_cred cred{};
    sasl_secret_t *secret = nullptr;
    size_t secret_size = 0;
    ~Bind() {
        if (secret) {
            explicit_bzero(secret, secret_size);
            free(secret);
        }
    }
};

int cb_simple(void *context, int id, const char **result, unsigned *len) {
    auto *b = static_cast<Bind *>(context);
    if (!result) return SASL_BADPARAM;
    const char *v = nullptr;
    if (id == SASL_CB_AUTHNAME) v = b->cred.authcid;
    else if (id == SASL_CB_USER) v = b->cred.authzid ? b->cred.authzid : "";
    if (!v) return SASL_FAIL;
    *result = v;
    if (len) *len = static_cast<unsigned>(strlen(v));
    return SASL_OK;
}

int cb_pass(sasl_conn_t *, void *context, int id, sasl_secret_t **psecret) {
    auto *b = static_cast<Bind *>(context);
    if (id != SASL_CB_PASS || !psecret || !b->cred.password) return SASL_FAIL;
    if (!b->secret) {
        b->secret_size = sizeof(sasl_secret_t) + b->cred.password_len;
        b->secret = static_cast<sasl_secret_t *>(calloc(1, b->secret_size));
        if (!b->secret) return SASL_NOMEM;
        b->secret->len = b->cred.password_len;
        memcpy(b->secret->data, b->cred.password, b->cred.password_len);
    }
    *psecret = b->secret;
    return SASL_OK;
}

int cb_realm(void *context, int id, const char **availrealms, const char **result) {
    auto *b = static_cast<Bind *>(context);
    if (id != SASL_CB_GETREALM || !result) return SASL_FAIL;
    *result = b->cred.realm ? b->cred.realm : (availrealms && availrealms[0] ? availrealms[0] : "");
    return SASL_OK;
}

template <class F> int (*as_callback(F f))(void) {
    return reinterpret_cast<int (*)(void)>(reinterpret_cast<void *>(f));
}

// The few properties a caller may ask for; a layer (minssf above 0) is
// not on offer.
bool parse_secprops(const char *text, unsigned *flags) {
    *flags = 0;
    if (!text || !*text) return true;
    static const struct {
        const char *name;
        unsigned flag;
    } known[] = {{"noplain", SASL_SEC_NOPLAINTEXT},  {"noactive", SASL_SEC_NOACTIVE},
                 {"nodict", SASL_SEC_NODICTIONARY},  {"forwardsec", SASL_SEC_FORWARD_SECRECY},
                 {"noanonymous", SASL_SEC_NOANONYMOUS}, {"passcred", SASL_SEC_PASS_CREDENTIALS},
                 {"minssf=0", 0},                      {"none", 0}};
    const char *p = text;
    while (*p) {
        const char *end = strchr(p, ',');
        size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
        bool found = false;
        for (const auto &k : known)
            if (strlen(k.name) == n && strncmp(k.name, p, n) == 0) {
                *flags |= k.flag;
                found = true;
            }
        if (!found) return false;
        p += n + (end ? 1 : 0);
    }
    return true;
}

// The host name the mechanism names the server by.
char *server_name(LDAP *ld, const char *hostlist, bool nocanon) {
    if (!nocanon) {
        char *name = nullptr;
        if (get_remote_canonical_hostname(ld, &name) == LDAP_SUCCESS && name) return name;
        free(name);
    }
    if (!hostlist) return nullptr;
    size_t n = strcspn(hostlist, " :");
    char *out = static_cast<char *>(malloc(n + 1));
    if (!out) return nullptr;
    memcpy(out, hostlist, n);
    out[n] = '\0';
    return out;
}

int fail(LDAP *ld, int code, const char *why) {
    ldap_set_lderrno(ld, code, nullptr, why);
    return code;
}

int sasl_bind(plugin_pblock *pb) {
    LDAP *ld = static_cast<LDAP *>(value(pb, LDAP_PLUGIN_LD));
    const char *mech = static_cast<const char *>(value(pb, LDAP_PLUGIN_SASL_BIND_MECH));
    const char *dn = static_cast<const char *>(value(pb, LDAP_PLUGIN_SASL_BIND_DN));
    const auto *raw = static_cast<const struct berval *>(value(pb, LDAP_PLUGIN_SASL_BIND_CRED));
    auto **sctrls = static_cast<LDAPControl **>(value(pb, LDAP_PLUGIN_SASL_BIND_SCTRLS));
    auto **cctrls = static_cast<LDAPControl **>(value(pb, LDAP_PLUGIN_SASL_BIND_CCTRLS));
    const char *hostlist = static_cast<const char *>(value(pb, LDAP_PLUGIN_HOST));
    if (!ld || !mech) return LDAP_PARAM_ERROR;

    Bind b;
    if (raw && velorn_sasl_cred_parse(raw->bv_val, raw->bv_len, &b.cred) != 0)
        return fail(ld, LDAP_PARAM_ERROR, "SASL credentials are not a credentials record");
    unsigned flags = 0;
    if (!parse_secprops(b.cred.secprops, &flags))
        return fail(ld, LDAP_PARAM_ERROR, "unsupported SASL security properties (no security layer is offered)");
    pthread_once(&g_once, init_cyrus);
    if (g_init_rc != SASL_OK) return fail(ld, LDAP_LOCAL_ERROR, "SASL library not initialised");

    sasl_callback_t callbacks[] = {
        {SASL_CB_AUTHNAME, as_callback(cb_simple), &b},
        {SASL_CB_USER, as_callback(cb_simple), &b},
        {SASL_CB_PASS, as_callback(cb_pass), &b},
        {SASL_CB_GETREALM, as_callback(cb_realm), &b},
        {SASL_CB_LIST_END, nullptr, nullptr},
    };
    // GSSAPI takes this handle's own ticket when it got one, else the
    // default cache's. The credentials are acquired here and handed to the
    // mechanism, so that they are released with the bind.
    struct GssCred {
        gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
        ~GssCred() {
            OM_uint32 minor;
            if (cred != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred);
        }
    } gss;
    const bool gssapi = strcasecmp(mech, "GSSAPI") == 0;
    if (gssapi) {
        char *cache = ticket_cache_of(ld);
        gss_key_value_element_desc element{"ccache", cache};
        gss_key_value_set_desc store{1, &element};
        OM_uint32 minor;
        OM_uint32 major = gss_acquire_cred_from(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET,
                                                GSS_C_INITIATE, cache ? &store : GSS_C_NO_CRED_STORE, &gss.cred,
                                                nullptr, nullptr);
        free(cache);
        if (major != GSS_S_COMPLETE) return fail(ld, LDAP_LOCAL_ERROR, "GSSAPI: no Kerberos ticket to bind with");
    }
    char *host = server_name(ld, hostlist, b.cred.nocanon != 0);
    if (!host) return fail(ld, LDAP_LOCAL_ERROR, "no server host name for SASL");
    sasl_conn_t *conn = nullptr;
    int s = sasl_client_new("ldap", host, nullptr, nullptr, callbacks, 0, &conn);
    free(host);
    if (s != SASL_OK) return fail(ld, LDAP_LOCAL_ERROR, sasl_errstring(s, nullptr, nullptr));
    struct ConnOwner {
        sasl_conn_t *c;
        ~ConnOwner() { sasl_dispose(&c); }
    } owner{conn};
    if (gssapi) sasl_setprop(conn, SASL_GSS_CREDS, gss.cred);
    sasl_security_properties_t sp{};
    sp.min_ssf = 0;
    sp.max_ssf = 0;
    sp.maxbufsize = 0;
    sp.security_flags = flags;
    sasl_setprop(conn, SASL_SEC_PROPS, &sp);

    const char *out = nullptr;
    unsigned outlen = 0;
    const char *chosen = nullptr;
    s = sasl_client_start(conn, mech, nullptr, &out, &outlen, &chosen);
    if (s != SASL_OK && s != SASL_CONTINUE) {
        int code = s == SASL_NOMECH ? LDAP_AUTH_UNKNOWN : LDAP_LOCAL_ERROR;
        return fail(ld, code, sasl_errdetail(conn));
    }
    bool client_done = s == SASL_OK;
    for (int round = 0; round < kMaxRounds; ++round) {
        struct berval step{outlen, const_cast<char *>(out)};
        struct berval *servercred = nullptr;
        int rc = ldap_plugin_sasl_bind_s(ld, dn, mech, out ? &step : nullptr, sctrls, cctrls, &servercred);
        if (rc != LDAP_SUCCESS && rc != LDAP_SASL_BIND_IN_PROGRESS) {
            ber_bvfree(servercred);
            return rc;   // the server's code and reason, as recorded
        }
        if (servercred && servercred->bv_len > kMaxServerData) {
            ber_bvfree(servercred);
            return fail(ld, LDAP_DECODING_ERROR, "SASL data from the server too large");
        }
        const char *in = servercred ? servercred->bv_val : nullptr;
        unsigned inlen = servercred ? static_cast<unsigned>(servercred->bv_len) : 0;
        if (rc == LDAP_SUCCESS) {
            // Accepted: the mechanism must also have checked the server.
            if (!client_done || inlen) {
                out = nullptr;
                outlen = 0;
                s = sasl_client_step(conn, in, inlen, nullptr, &out, &outlen);
                ber_bvfree(servercred);
                if (s != SASL_OK) return fail(ld, LDAP_LOCAL_ERROR, "SASL: the server's final proof did not verify");
                if (outlen) return fail(ld, LDAP_LOCAL_ERROR, "SASL: the server ended the exchange early");
            } else {
                ber_bvfree(servercred);
            }
            return LDAP_SUCCESS;
        }
        if (client_done) {
            ber_bvfree(servercred);
            return fail(ld, LDAP_PROTOCOL_ERROR, "SASL: the server asks for more after the exchange ended");
        }
        out = nullptr;
        outlen = 0;
        s = sasl_client_step(conn, in, inlen, nullptr, &out, &outlen);
        ber_bvfree(servercred);
        if (s != SASL_OK && s != SASL_CONTINUE) return fail(ld, LDAP_LOCAL_ERROR, sasl_errdetail(conn));
        client_done = s == SASL_OK;
    }
    return fail(ld, LDAP_LOCAL_ERROR, "SASL: too many rounds");
}

// ---- Kerberos -----------------------------------------------------------------------

int krb_code(krb5_error_code e) {
    switch (e) {
    case KRB5KDC_ERR_PREAUTH_FAILED:
    case KRB5KRB_AP_ERR_BAD_INTEGRITY:
    case KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN:
    case KRB5KDC_ERR_CLIENT_REVOKED:
    case KRB5KDC_ERR_KEY_EXP:
    case KRB5_KT_NOTFOUND:
        return LDAP_INVALID_CREDENTIALS;
    case KRB5_KDC_UNREACH:
    case KRB5_REALM_CANT_RESOLVE:
        return LDAP_SERVER_DOWN;
    case ENOMEM:
        return LDAP_NO_MEMORY;
    default:
        return LDAP_LOCAL_ERROR;
    }
}

int krb_fail(LDAP *ld, krb5_context ctx, krb5_error_code e) {
    int code = krb_code(e);
    if (ld) {
        const char *msg = krb5_get_error_message(ctx, e);
        ldap_set_lderrno(ld, code, nullptr, msg);
        krb5_free_error_message(ctx, msg);
    }
    return code;
}

// Input 1: the principal; input 2: its password, or NULL for the client
// key table (KRB5_CLIENT_KTNAME). Output: the context (key 308) and the new
// in-memory cache holding the ticket (key 309).
int krb_init_tkt(plugin_pblock *pb) {
    LDAP *ld = static_cast<LDAP *>(value(pb, LDAP_PLUGIN_LD));
    const char *principal = static_cast<const char *>(value(pb, LDAP_PLUGIN_KRB_INPUT1));
    const char *password = static_cast<const char *>(value(pb, LDAP_PLUGIN_KRB_INPUT2));
    if (!principal || !*principal) return LDAP_PARAM_ERROR;
    krb5_context ctx = nullptr;
    if (krb5_init_context(&ctx) != 0) return LDAP_LOCAL_ERROR;
    krb5_principal client = nullptr;
    krb5_get_init_creds_opt *opt = nullptr;
    krb5_keytab kt = nullptr;
    krb5_ccache cc = nullptr;
    krb5_creds creds;
    memset(&creds, 0, sizeof creds);
    bool have_creds = false;
    krb5_error_code e = krb5_parse_name(ctx, principal, &client);
    if (!e) e = krb5_get_init_creds_opt_alloc(ctx, &opt);
    if (!e) {
        if (password) {
            e = krb5_get_init_creds_password(ctx, &creds, client, password, nullptr, nullptr, 0, nullptr, opt);
        } else {
            e = krb5_kt_client_default(ctx, &kt);
            if (!e) e = krb5_get_init_creds_keytab(ctx, &creds, client, kt, 0, nullptr, opt);
        }
        have_creds = e == 0;
    }
    if (!e) e = krb5_cc_new_unique(ctx, "MEMORY", nullptr, &cc);
    if (!e) e = krb5_cc_initialize(ctx, cc, client);
    if (!e) e = krb5_cc_store_cred(ctx, cc, &creds);
    char *name = nullptr;
    if (!e) {
        const char *type = krb5_cc_get_type(ctx, cc), *n = krb5_cc_get_name(ctx, cc);
        size_t len = strlen(type) + 1 + strlen(n) + 1;
        name = static_cast<char *>(malloc(len));
        if (name) snprintf(name, len, "%s:%s", type, n);
        else e = ENOMEM;
    }
    auto *t = e ? nullptr : static_cast<Ticket *>(calloc(1, sizeof(Ticket)));
    if (!e && !t) e = ENOMEM;
    if (have_creds) krb5_free_cred_contents(ctx, &creds);
    if (kt) krb5_kt_close(ctx, kt);
    if (opt) krb5_get_init_creds_opt_free(ctx, opt);
    if (client) krb5_free_principal(ctx, client);
    if (e) {
        int code = krb_fail(ld, ctx, e);
        free(name);
        if (cc) krb5_cc_destroy(ctx, cc);
        krb5_free_context(ctx);
        return code;
    }
    if (ldap_plugin_pblock_set(pb, LDAP_PLUGIN_KRB_CTX, ctx) != LDAP_SUCCESS ||
        ldap_plugin_pblock_set(pb, LDAP_PLUGIN_KRB_CC, cc) != LDAP_SUCCESS) {
        free(t);
        free(name);
        krb5_cc_destroy(ctx, cc);
        krb5_free_context(ctx);
        return LDAP_NO_MEMORY;
    }
    if (ld) {
        forget_tickets(ld, nullptr);
        t->ld = ld;
        t->cc = cc;
        t->name = name;
        TicketsLock lock;
        t->next = g_tickets;
        g_tickets = t;
    } else {
        free(t);
        free(name);
    }
    return LDAP_SUCCESS;
}

int krb_cc_destroy(plugin_pblock *pb) {
    auto ctx = static_cast<krb5_context>(value(pb, LDAP_PLUGIN_KRB_CTX));
    auto cc = static_cast<krb5_ccache>(value(pb, LDAP_PLUGIN_KRB_CC));
    if (!ctx || !cc) return LDAP_PARAM_ERROR;
    forget_tickets(nullptr, cc);
    return krb5_cc_destroy(ctx, cc) == 0 ? LDAP_SUCCESS : LDAP_LOCAL_ERROR;
}

int krb_ctx_destroy(plugin_pblock *pb) {
    auto ctx = static_cast<krb5_context>(value(pb, LDAP_PLUGIN_KRB_CTX));
    if (!ctx) return LDAP_PARAM_ERROR;
    krb5_free_context(ctx);
    return LDAP_SUCCESS;
}

// A released handle's address may come back for another handle: its cache
// entry must not outlive it.
int plugin_close(plugin_pblock *pb) {
    if (LDAP *ld = static_cast<LDAP *>(value(pb, LDAP_PLUGIN_LD))) forget_tickets(ld, nullptr);
    return 0;
}

int set_fn(plugin_pblock *pb, int key, LDAP_PLUGIN_FN fn) {
    return ldap_plugin_pblock_set(pb, key, reinterpret_cast<void *>(fn));
}

} // namespace

extern "C" VELORN_SASL_EXPORT int ldap_plugin_init(plugin_pblock *pb) {
    int rc = set_fn(pb, LDAP_PLUGIN_SASL_BIND_FN, sasl_bind);
    if (rc == LDAP_SUCCESS) rc = set_fn(pb, LDAP_PLUGIN_CLOSE_FN, plugin_close);
    if (rc == LDAP_SUCCESS) rc = set_fn(pb, LDAP_PLUGIN_KRB_INIT_TKT_FN, krb_init_tkt);
    if (rc == LDAP_SUCCESS) rc = set_fn(pb, LDAP_PLUGIN_KRB_CC_DESTROY_FN, krb_cc_destroy);
    if (rc == LDAP_SUCCESS) rc = set_fn(pb, LDAP_PLUGIN_KRB_CTX_DESTROY_FN, krb_ctx_destroy);
    return rc;
}
