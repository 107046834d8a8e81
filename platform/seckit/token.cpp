// token.cpp - part of libhmx8cms.so: identities kept on a PKCS#11 device,
// reached through libp11's pkcs11 engine. The engine is loaded by absolute
// path from OpenSSL's own engines directory (never through OPENSSL_ENGINES
// or a configuration file), and the device's module by the path the
// environment was given.
//
// One engine per module path serves the whole process and stays loaded: a
// second engine on the same module would finalise the module under the
// first one's sessions, and libp11 keeps method tables that unloading
// would lose. A device's login belongs to the whole process, so once a
// token is logged in it no longer checks a PIN; the kit keeps a digest of
// the PIN that logged in and refuses any other for that token itself.
// Everything that talks to an engine runs under g_lock, because the engine
// keeps the PIN of the next login as its own state.
//
// The engine never prompts: it gets a user interface that answers nothing,
// and it is told to keep quiet on stderr; its reasons go to the trace
// library with the rest of OpenSSL's.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ui.h>

#include "debug/ldapdbg.h"
#include "seckit/hmx_int.h"

namespace {

struct Login {
    Login *next;
    char *token;                    // "" for any token
    unsigned char pin_digest[32];   // SHA-256 of the PIN the device took
};

struct Engine {
    Engine *next;
    char *module;
    ENGINE *e;
    int refs;
    Login *logins;
};

} // namespace

struct hmxcms_token {
    Engine *eng;
    char *token_label;
    char *pin;
};

namespace {

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
Engine *g_engines = nullptr;
UI_METHOD *g_no_prompt = nullptr;
pthread_once_t g_ui_once = PTHREAD_ONCE_INIT;

int refuse_reader(UI *, UI_STRING *) { return 0; }

void make_no_prompt() {
    UI_METHOD *m = UI_create_method("hmx: no prompt");
    if (m && UI_method_set_reader(m, refuse_reader) == 0) g_no_prompt = m;
    else UI_destroy_method(m);
}

void free_secret(char *p) {
    if (!p) return;
    OPENSSL_cleanse(p, strlen(p));
    free(p);
}

// The engine's library, by absolute path: ENGINESDIR as OpenSSL was built.
bool engine_path(char *out, size_t n) {
    const char *v = OpenSSL_version(OPENSSL_ENGINES_DIR);   // ENGINESDIR: "/usr/lib/..."
    const char *q = v ? strchr(v, '"') : nullptr;
    const char *end = q ? strchr(q + 1, '"') : nullptr;
    if (!q || !end || q[1] != '/') return false;
    int w = snprintf(out, n, "%.*s/pkcs11.so", static_cast<int>(end - q - 1), q + 1);
    return w > 0 && static_cast<size_t>(w) < n;
}

ENGINE *load_engine(const char *module) {
    char so[1024];
    // libp11 reports a module it cannot open on stderr: look first.
    struct stat st;
    if (stat(module, &st) != 0 || !S_ISREG(st.st_mode)) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "hmxcms_token_open: no PKCS#11 library at %s\n", module);
        return nullptr;
    }
    if (!engine_path(so, sizeof so)) return nullptr;
    ENGINE *e = ENGINE_by_id("dynamic");
    if (!e) return nullptr;
    if (!ENGINE_ctrl_cmd_string(e, "SO_PATH", so, 0) || !ENGINE_ctrl_cmd_string(e, "ID", "pkcs11", 0) ||
        !ENGINE_ctrl_cmd_string(e, "LIST_ADD", "0", 0) || !ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0)) {
        hmxsys_trace_openssl("hmxcms_token_open: pkcs11 engine", HMX_ERR_PKCS11_NOT_LOADED);
        ENGINE_free(e);
        return nullptr;
    }
    (void)ENGINE_ctrl_cmd_string(e, "QUIET", nullptr, 1);
    ERR_clear_error();
    if (!ENGINE_ctrl_cmd_string(e, "MODULE_PATH", module, 0) ||
        !ENGINE_ctrl_cmd(e, "SET_USER_INTERFACE", 0, g_no_prompt, nullptr, 0)) {
        hmxsys_trace_openssl("hmxcms_token_open: pkcs11 engine set-up", HMX_ERR_PKCS11_NOT_LOADED);
        ENGINE_free(e);
        return nullptr;
    }
    return e;   // the structural reference is kept for the process
}

// g_lock held.
Engine *take_engine(const char *module) {
    Engine *x = g_engines;
    while (x && strcmp(x->module, module) != 0) x = x->next;
    if (!x) {
        x = static_cast<Engine *>(calloc(1, sizeof(Engine)));
        if (!x) return nullptr;
        x->module = strdup(module);
        x->e = x->module ? load_engine(module) : nullptr;
        if (!x->e) {
            free(x->module);
            free(x);
            return nullptr;
        }
        x->next = g_engines;
        g_engines = x;
    }
    if (x->refs == 0 && !ENGINE_init(x->e)) {
        hmxsys_trace_openssl("hmxcms_token_open: pkcs11 engine init", HMX_ERR_PKCS11_NOT_LOADED);
        return nullptr;
    }
    x->refs++;
    return x;
}

// g_lock held.
void drop_engine(Engine *x) {
    if (!x || --x->refs > 0) return;
    ENGINE_finish(x->e);
}

// A PKCS#11 URI path attribute: unreserved octets as they are, every
// other one percent-encoded.
bool put_uri_value(char *&w, const char *end, const char *v) {
    static const char hex[] = "0123456789ABCDEF";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(v); *p; ++p) {
        bool plain = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
                     *p == '-' || *p == '.' || *p == '_' || *p == '~';
        if (end - w < (plain ? 2 : 4)) return false;
        if (plain) {
            *w++ = static_cast<char>(*p);
        } else {
            *w++ = '%';
            *w++ = hex[*p >> 4];
            *w++ = hex[*p & 15];
        }
    }
    *w = 0;
    return true;
}

bool make_uri(char *out, size_t n, const char *token, const char *object, const char *type) {
    char *w = out;
    const char *end = out + n;
    auto lit = [&](const char *s) {
        size_t k = strlen(s);
        if (static_cast<size_t>(end - w) <= k) return false;
        memcpy(w, s, k + 1);
        w += k;
        return true;
    };
    if (!lit("pkcs11:")) return false;
    if (token && *token && !(lit("token=") && put_uri_value(w, end, token) && lit(";"))) return false;
    if (object && !(lit("object=") && put_uri_value(w, end, object) && lit(";"))) return false;
    return lit("type=") && lit(type);
}

// What the error queue says of a failed load: a refused PIN, a device
// that could not be loaded, or nothing found.
int load_failure(int fallback) {
    int code = fallback;
    unsigned long e;
    ERR_set_mark();
    while ((e = ERR_get_error()) != 0) {
        const char *lib = ERR_lib_error_string(e);
        int reason = ERR_GET_REASON(e);
        // CKR_PIN_INCORRECT, _INVALID, _LEN_RANGE, _EXPIRED, _LOCKED
        if (lib && strcmp(lib, "PKCS#11 module") == 0 && reason >= 0xA0 && reason <= 0xA4)
            code = HMX_ERR_PKCS11_BAD_PASSWORD;
        else if (code != HMX_ERR_PKCS11_BAD_PASSWORD && lib && strcmp(lib, "libp11") == 0)
            code = HMX_ERR_PKCS11_NOT_LOADED;
    }
    ERR_pop_to_mark();
    return code;
}

// A salted digest, so that the memory of the process does not hold a
// plain hash of a short PIN. g_lock held.
bool pin_digest(const char *pin, unsigned char out[32]) {
    static unsigned char salt[32];
    static bool salted = false;
    if (!salted && RAND_bytes(salt, sizeof salt) != 1) return false;
    salted = true;
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    unsigned int n = 0;
    bool ok = md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(md, salt, sizeof salt) == 1 && EVP_DigestUpdate(md, pin, strlen(pin)) == 1 &&
              EVP_DigestFinal_ex(md, out, &n) == 1 && n == 32;
    EVP_MD_CTX_free(md);
    return ok;
}

// g_lock held. The login the device took for this token, if any.
Login *find_login(Engine *x, const char *token) {
    for (Login *l = x->logins; l; l = l->next)
        if (strcmp(l->token, token ? token : "") == 0) return l;
    return nullptr;
}

// g_lock held. Records the PIN the device took; without memory the next
// open is simply not checked against it.
void remember_login(Engine *x, const char *token, const unsigned char digest[32]) {
    if (find_login(x, token)) return;
    auto *l = static_cast<Login *>(calloc(1, sizeof(Login)));
    if (!l) return;
    l->token = strdup(token ? token : "");
    if (!l->token) {
        free(l);
        return;
    }
    memcpy(l->pin_digest, digest, sizeof l->pin_digest);
    l->next = x->logins;
    x->logins = l;
}

// g_lock held: the engine logs in with this token's PIN.
void use_pin(hmxcms_token *t) {
    if (t->pin) (void)ENGINE_ctrl_cmd_string(t->eng->e, "PIN", t->pin, 0);
}

EVP_PKEY *load_key(hmxcms_token *t, const char *object, int *code) {
    char uri[1024];
    if (!make_uri(uri, sizeof uri, t->token_label, object, "private")) {
        *code = HMX_ERR_INVALID_LENGTH;
        return nullptr;
    }
    use_pin(t);
    ERR_clear_error();
    EVP_PKEY *k = ENGINE_load_private_key(t->eng->e, uri, g_no_prompt, nullptr);
    if (!k) {
        *code = load_failure(HMX_ERR_LABEL_NOT_FOUND);
        LDAP_TRACE(LDAP_DBG_ERRORS, "hmxcms_token: no private key at %s: %s\n", uri, hmxsys_text(*code));
        hmxsys_trace_openssl("hmxcms_token", *code);
    }
    return k;
}

} // namespace

int hmxcms_token_open(const char *module, const char *token_label, const char *pin, hmxcms_token **out) {
    if (!out) return HMX_ERR_INVALID_LENGTH;
    *out = nullptr;
    if (!module || module[0] != '/') {
        LDAP_TRACE(LDAP_DBG_ERRORS, "hmxcms_token_open: the PKCS#11 library must be named by absolute path\n");
        return HMX_ERR_PKCS11_NOT_LOADED;
    }
    pthread_once(&g_ui_once, make_no_prompt);
    if (!g_no_prompt) return HMX_ERR_NO_MEMORY;
    auto *t = static_cast<hmxcms_token *>(calloc(1, sizeof(hmxcms_token)));
    if (!t) return HMX_ERR_NO_MEMORY;
    if ((token_label && !(t->token_label = strdup(token_label))) || (pin && !(t->pin = strdup(pin)))) {
        hmxcms_token_close(t);
        return HMX_ERR_NO_MEMORY;
    }
    pthread_mutex_lock(&g_lock);
    t->eng = take_engine(module);
    if (!t->eng) {
        pthread_mutex_unlock(&g_lock);
        LDAP_TRACE(LDAP_DBG_ERRORS, "hmxcms_token_open: %s not loaded through the pkcs11 engine\n", module);
        hmxcms_token_close(t);
        return HMX_ERR_PKCS11_NOT_LOADED;
    }
    int rc = HMX_OK;
    unsigned char digest[32];
    if (t->pin && !pin_digest(t->pin, digest)) rc = HMX_ERR_INTERNAL;
    const Login *before = rc == HMX_OK && t->pin ? find_login(t->eng, t->token_label) : nullptr;
    if (before && CRYPTO_memcmp(before->pin_digest, digest, sizeof digest) != 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "hmxcms_token_open: not the PIN this token was logged in with\n");
        rc = HMX_ERR_PKCS11_BAD_PASSWORD;
    } else if (rc == HMX_OK && t->pin) {
        // Log in now, so that a wrong PIN fails the environment and not
        // the first handshake: any private key of the token will do.
        EVP_PKEY *k = load_key(t, nullptr, &rc);
        if (k) {
            EVP_PKEY_free(k);
            rc = HMX_OK;
            remember_login(t->eng, t->token_label, digest);
        } else if (rc == HMX_ERR_LABEL_NOT_FOUND) {
            rc = HMX_ERR_PKCS11_NO_TOKEN;   // no such token, or no key on it
        }
    }
    OPENSSL_cleanse(digest, sizeof digest);
    pthread_mutex_unlock(&g_lock);
    if (rc) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "hmxcms_token_open: token <%s>: rc=%d %s\n", token_label ? token_label : "",
                   rc, hmxsys_text(rc));
        hmxcms_token_close(t);
        return rc;
    }
    *out = t;
    return HMX_OK;
}

int hmxcms_token_identity(hmxcms_token *t, const char *label, hmxcms_identity **out) {
    if (!t || !label || !out) return HMX_ERR_INVALID_LENGTH;
    *out = nullptr;
    if (!t->pin) {
        // The device may be logged in for another environment of the
        // process; its keys are not this one's to use without the PIN.
        LDAP_TRACE(LDAP_DBG_ERRORS, "hmxcms_token: no PIN for the key of <%s>\n", label);
        return HMX_ERR_PKCS11_BAD_PASSWORD;
    }
    auto *id = static_cast<hmxcms_identity *>(calloc(1, sizeof(hmxcms_identity)));
    if (!id) return HMX_ERR_NO_MEMORY;
    id->label = strdup(label);
    if (!id->label) {
        free(id);
        return HMX_ERR_NO_MEMORY;
    }
    int rc = HMX_OK;
    pthread_mutex_lock(&g_lock);
    id->key = load_key(t, label, &rc);
    if (id->key) {
        struct {
            const char *uri;
            X509 *cert;
        } req = {nullptr, nullptr};
        char uri[1024];
        if (make_uri(uri, sizeof uri, t->token_label, label, "cert")) {
            req.uri = uri;
            ERR_clear_error();
            if (!ENGINE_ctrl_cmd(t->eng->e, "LOAD_CERT_CTRL", 0, &req, nullptr, 0) || !req.cert) {
                rc = load_failure(HMX_ERR_LABEL_NOT_FOUND);
                LDAP_TRACE(LDAP_DBG_ERRORS, "hmxcms_token: no certificate at %s\n", uri);
                hmxsys_trace_openssl("hmxcms_token", rc);
            }
        } else {
            rc = HMX_ERR_INVALID_LENGTH;
        }
        id->cert = req.cert;
    }
    pthread_mutex_unlock(&g_lock);
    if (rc) {
        hmxcms_token_free_identity(id);
        return rc;
    }
    *out = id;
    return HMX_OK;
}

void hmxcms_token_free_identity(hmxcms_identity *id) {
    if (!id) return;
    EVP_PKEY_free(id->key);
    X509_free(id->cert);
    free(id->label);
    free(id);
}

void hmxcms_token_close(hmxcms_token *t) {
    if (!t) return;
    if (t->eng) {
        pthread_mutex_lock(&g_lock);
        drop_engine(t->eng);
        pthread_mutex_unlock(&g_lock);
    }
    free(t->token_label);
    free_secret(t->pin);
    free(t);
}
