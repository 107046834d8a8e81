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
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <sasl/sasl.h>

#include "cred_record.h"
#include "ldap.h"

#define VELORN_SASL_EXPORT __attribute__((visibility("default")))

namespace {

constexpr int kMaxRounds = 10;
constexpr ber_len_t kMaxServerData = 65536;

pthread_once_t g_once = PTHREAD_ONCE_INIT;
int g_init_rc = SASL_FAIL;

void init_cyrus() { g_init_rc = sasl_client_init(nullptr); }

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

int set_fn(plugin_pblock *pb, int key, LDAP_PLUGIN_FN fn) {
    return ldap_plugin_pblock_set(pb, key, reinterpret_cast<void *>(fn));
}

} // namespace

extern "C" VELORN_SASL_EXPORT int ldap_plugin_init(plugin_pblock *pb) {
    return set_fn(pb, LDAP_PLUGIN_SASL_BIND_FN, sasl_bind);
}
