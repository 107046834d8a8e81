// mrbs.cpp - libhmx8mrbs.so: the kit's base crypto. Every environment gets
// a library context of its own with its own providers, so nothing the kit
// loads or limits reaches the application's default context, and the
// application's settings do not reach the kit.
#include <stdlib.h>

#include <openssl/err.h>
#include <openssl/provider.h>

#include "debug/ldapdbg.h"
#include "seckit/hmx_int.h"

struct hmxmrb_ctx {
    OSSL_LIB_CTX *libctx;
    OSSL_PROVIDER *prov[2];
    int legacy;
};

int hmxmrb_open(int fips, hmxmrb_ctx **out) {
    if (!out) return HMX_ERR_INTERNAL;
    *out = nullptr;
    hmxmrb_ctx *c = static_cast<hmxmrb_ctx *>(calloc(1, sizeof *c));
    if (!c) return HMX_ERR_NO_MEMORY;
    c->libctx = OSSL_LIB_CTX_new();
    if (!c->libctx) {
        free(c);
        hmxsys_trace_openssl("hmxmrb_open", HMX_ERR_NO_MEMORY);
        return HMX_ERR_NO_MEMORY;
    }
    if (fips) {
        c->prov[0] = OSSL_PROVIDER_load(c->libctx, "fips");
        if (c->prov[0]) c->prov[1] = OSSL_PROVIDER_load(c->libctx, "base");
        if (!c->prov[0] || !c->prov[1]) {
            hmxsys_trace_openssl("hmxmrb_open: no FIPS provider", HMX_ERR_FIPS_UNAVAILABLE);
            hmxmrb_close(c);
            return HMX_ERR_FIPS_UNAVAILABLE;
        }
    } else {
        c->prov[0] = OSSL_PROVIDER_load(c->libctx, "default");
        if (!c->prov[0]) {
            hmxsys_trace_openssl("hmxmrb_open: no default provider", HMX_ERR_INTERNAL);
            hmxmrb_close(c);
            return HMX_ERR_INTERNAL;
        }
        // Only older PKCS#12 files need it (RC2, 3DES); without it they
        // fail to open, and nothing else does.
        c->prov[1] = OSSL_PROVIDER_load(c->libctx, "legacy");
        c->legacy = c->prov[1] != nullptr;
        if (!c->legacy) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "hmxmrb_open: legacy provider not available\n");
            ERR_clear_error();
        }
    }
    *out = c;
    return HMX_OK;
}

OSSL_LIB_CTX *hmxmrb_libctx(const hmxmrb_ctx *c) { return c ? c->libctx : nullptr; }

int hmxmrb_has_legacy(const hmxmrb_ctx *c) { return c ? c->legacy : 0; }

void hmxmrb_close(hmxmrb_ctx *c) {
    if (!c) return;
    for (OSSL_PROVIDER *p : c->prov)
        if (p) OSSL_PROVIDER_unload(p);
    OSSL_LIB_CTX_free(c->libctx);
    free(c);
}

int hmxmrb_restrict_fips(SSL_CTX *ctx) {
    // AES-GCM with ECDHE or DHE, NIST groups and finite-field groups,
    // SHA-2 signatures: what SP 800-52r2 allows.
    if (!SSL_CTX_set_cipher_list(ctx, "ECDHE+AESGCM:DHE+AESGCM:!aNULL:!eNULL") ||
        !SSL_CTX_set_ciphersuites(ctx, "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256") ||
        !SSL_CTX_set1_groups_list(ctx, "P-256:P-384:P-521:ffdhe2048:ffdhe3072:ffdhe4096") ||
        !SSL_CTX_set1_sigalgs_list(ctx, "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:"
                                        "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
                                        "RSA+SHA256:RSA+SHA384:RSA+SHA512")) {
        hmxsys_trace_openssl("hmxmrb_restrict_fips", HMX_ERR_NO_CIPHERS);
        return HMX_ERR_NO_CIPHERS;
    }
    return HMX_OK;
}
