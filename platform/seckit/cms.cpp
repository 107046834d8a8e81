// cms.cpp - libhmx8cms.so: key databases and stash files.
//
// A key database is a PKCS#12 store or a PEM file, told apart by content.
// In PKCS#12 a private key and its certificate (paired by local key id, or
// else by public key) form the identity named by their friendly name;
// certificates without a key are the trust anchors. A PEM file holds
// anchors only. All crypto runs in the library context given, which the
// parse makes this thread's default only for its own duration.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include "debug/ldapdbg.h"
#include "seckit/hmx_int.h"

namespace {

// 16 MiB. Staying far below INT_MAX lets the parsers cast a length to the int and long that
// OpenSSL takes.
constexpr size_t kMaxKeyDb = 16u << 20;
constexpr size_t kMaxStash = 4096;

// Reads a whole regular file (at most limit octets) into malloc'd memory.
int read_file(const char *path, size_t limit, unsigned char **data, size_t *len, struct stat *st) {
    *data = nullptr;
    *len = 0;
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile; O_NOCTTY stops a terminal
    // path from becoming the controlling terminal.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? HMX_ERR_KEYRING_OPEN
                     : errno == EACCES                   ? HMX_ERR_PERMISSION_DENIED
                                                         : HMX_ERR_KEYFILE_IO;
    // The open descriptor is examined, not the path, so type, size and mode belong to the very
    // file that is read even if the path is replaced in between. The caller gets st for its own
    // checks.
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        return HMX_ERR_KEYFILE_IO;
    }
    if (static_cast<uint64_t>(st->st_size) > limit) {
        close(fd);
        return HMX_ERR_KEYFILE_FORMAT;
    }
    // The extra octet has two uses: filling it shows that the file grew, and hmxcms_read_stash
    // puts its terminator there. For a 100-octet file cap is 101; reading 100 and then end of file
    // is normal, reading 101 is refused.
    size_t cap = static_cast<size_t>(st->st_size) + 1;
    unsigned char *buf = static_cast<unsigned char *>(malloc(cap));
    if (!buf) {
        close(fd);
        return HMX_ERR_NO_MEMORY;
    }
    size_t got = 0;
    for (;;) {
        ssize_t r = read(fd, buf + got, cap - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            free(buf);
            close(fd);
            return HMX_ERR_KEYFILE_IO;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
        if (got == cap) {   // grew while we read it
            free(buf);
            close(fd);
            return HMX_ERR_KEYFILE_FORMAT;
        }
    }
    close(fd);
    *data = buf;
    *len = got;
    return HMX_OK;
}

// Searches the whole data, not just its start, because a PEM file may carry text before its first
// block.
bool looks_pem(const unsigned char *d, size_t n) {
    static const char kTag[] = "-----BEGIN ";
    if (n < sizeof kTag - 1) return false;
    return memmem(d, n, kTag, sizeof kTag - 1) != nullptr;
}

// Makes the kit's library context this thread's default while it lives:
// the PKCS#12 and PEM readers take no context of their own.
struct ScopedLibCtx {
    OSSL_LIB_CTX *prev;
    // The call returns the default it replaces, which the destructor puts back on whichever path
    // the parse leaves.
    explicit ScopedLibCtx(OSSL_LIB_CTX *c) : prev(OSSL_LIB_CTX_set0_default(c)) {}
    ~ScopedLibCtx() { OSSL_LIB_CTX_set0_default(prev); }
    bool ok() const { return prev != nullptr; }
};

hmxcms_keydb *new_db() {
    // Zeroed memory means no identities and a null ids, so hmxcms_free can take the database at
    // any stage of filling.
    hmxcms_keydb *db = static_cast<hmxcms_keydb *>(calloc(1, sizeof *db));
    if (!db) return nullptr;
    db->anchors = sk_X509_new_null();
    if (!db->anchors) {
        free(db);
        return nullptr;
    }
    return db;
}

// Certificates decoded without a context use whatever is the default when
// they are used; a copy made in the kit's context stays there.
X509 *rebind(X509 *x, OSSL_LIB_CTX *libctx) {
    // Encodes the certificate to DER and decodes it into an object created in libctx. The function
    // takes over x and frees it on success and failure alike; the result is null if any step
    // failed.
    unsigned char *der = nullptr;
    int n = i2d_X509(x, &der);
    X509 *y = n > 0 ? X509_new_ex(libctx, nullptr) : nullptr;
    // Decoding advances p, so der keeps the start of the buffer for freeing.
    const unsigned char *p = der;
    if (y && !d2i_X509(&y, &p, n)) {
        X509_free(y);
        y = nullptr;
    }
    OPENSSL_free(der);
    X509_free(x);
    return y;
}

int parse_pem(OSSL_LIB_CTX *libctx, const unsigned char *data, size_t len, hmxcms_keydb *db) {
    BIO *bio = BIO_new_mem_buf(data, static_cast<int>(len));
    if (!bio) return HMX_ERR_NO_MEMORY;
    for (;;) {
        // The reader fills an object that already exists, which is how each certificate comes to
        // belong to libctx.
        X509 *x = X509_new_ex(libctx, nullptr);
        if (!x) {
            BIO_free(bio);
            return HMX_ERR_NO_MEMORY;
        }
        if (!PEM_read_bio_X509(bio, &x, nullptr, nullptr)) {
            X509_free(x);
            break;
        }
        if (!sk_X509_push(db->anchors, x)) {
            X509_free(x);
            BIO_free(bio);
            return HMX_ERR_NO_MEMORY;
        }
    }
    BIO_free(bio);
    // The loop ends at the first block that is not a certificate; only
    // "no more PEM blocks" counts as a clean end.
    unsigned long e = ERR_peek_last_error();
    bool clean = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
    // With two good certificates the third read finds no start line and the file is accepted. If
    // the second is damaged, another error is on the queue and the whole file is refused, although
    // one anchor was already stored. This relies on hmxcms_parse having emptied the queue
    // beforehand.
    if (sk_X509_num(db->anchors) == 0 || (e && !clean)) return HMX_ERR_KEYFILE_FORMAT;
    ERR_clear_error();
    return HMX_OK;
}

// One key or one certificate taken out of a store, with key or cert set accordingly. A list that
// holds the entry owns its pointers; whoever takes one out must set the field to null, or the
// list's destructor frees it as well.
struct Bagged {
    EVP_PKEY *key;
    X509 *cert;
    char *name;                 // OPENSSL_malloc'd friendly name
    ASN1_OCTET_STRING *keyid;   // a copy: the bags go before the pairing
    bool used;
};

struct BagList {
    Bagged *v = nullptr;
    int n = 0, cap = 0;
    // On success the list takes over what b points to; on failure the caller still owns it and
    // must free it. Capacity goes 0, 8, 16, 32 and so on.
    bool push(const Bagged &b) {
        if (n == cap) {
            int nc = cap ? cap * 2 : 8;
            // The result goes into a separate variable because a failed realloc leaves the old
            // array valid, and the destructor still has to free its contents.
            Bagged *nv = static_cast<Bagged *>(realloc(v, sizeof *v * static_cast<size_t>(nc)));
            if (!nv) return false;
            v = nv;
            cap = nc;
        }
        v[n++] = b;
        return true;
    }
    ~BagList() {
        for (int i = 0; i < n; i++) {
            EVP_PKEY_free(v[i].key);
            X509_free(v[i].cert);
            OPENSSL_free(v[i].name);
            ASN1_OCTET_STRING_free(v[i].keyid);
        }
        free(v);
    }
};

// Sorts the keys and certificates of one bag stack into the two lists, calling itself for nested
// stacks. On an error the entries collected so far stay in the lists, and the caller's destructors
// release them.
int collect_bags(OSSL_LIB_CTX *libctx, const STACK_OF(PKCS12_SAFEBAG) *bags, const char *pw, BagList &keys,
                 BagList &certs) {
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); i++) {
        const PKCS12_SAFEBAG *bag = sk_PKCS12_SAFEBAG_value(bags, i);
        int nid = PKCS12_SAFEBAG_get_nid(bag);
        Bagged b = {nullptr, nullptr, nullptr, nullptr, false};
        const ASN1_TYPE *kid = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
        if (kid && kid->type == V_ASN1_OCTET_STRING) {
            // b is not yet in a list, so each path below that does not push it has to free this
            // copy itself.
            b.keyid = ASN1_OCTET_STRING_dup(kid->value.octet_string);
            if (!b.keyid) return HMX_ERR_NO_MEMORY;
        }
        if (nid == NID_keyBag || nid == NID_pkcs8ShroudedKeyBag) {
            PKCS8_PRIV_KEY_INFO *p8 = nullptr;
            if (nid == NID_keyBag) {
                // This pointer is borrowed from the bag and must not be freed, unlike the
                // decrypted p8 of the other branch.
                const PKCS8_PRIV_KEY_INFO *c = PKCS12_SAFEBAG_get0_p8inf(bag);
                if (c) b.key = EVP_PKCS82PKEY_ex(c, libctx, nullptr);
            } else {
                p8 = PKCS12_decrypt_skey_ex(bag, pw, -1, libctx, nullptr);
                if (p8) b.key = EVP_PKCS82PKEY_ex(p8, libctx, nullptr);
                // The key made from it stands on its own, so the decrypted form is released at
                // once, also when the conversion failed.
                PKCS8_PRIV_KEY_INFO_free(p8);
            }
            if (!b.key) {
                ASN1_OCTET_STRING_free(b.keyid);
                return HMX_ERR_KEYFILE_FORMAT;
            }
            b.name = PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG *>(bag));
            if (!keys.push(b)) {
                EVP_PKEY_free(b.key);
                OPENSSL_free(b.name);
                ASN1_OCTET_STRING_free(b.keyid);
                return HMX_ERR_NO_MEMORY;
            }
        } else if (nid == NID_certBag) {
            // A certificate of another type is passed over without an error, whereas an X.509 one
            // that cannot be decoded fails the whole store.
            if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) {
                ASN1_OCTET_STRING_free(b.keyid);
                continue;
            }
            b.cert = PKCS12_SAFEBAG_get1_cert(bag);
            if (b.cert) b.cert = rebind(b.cert, libctx);
            if (!b.cert) {
                ASN1_OCTET_STRING_free(b.keyid);
                return HMX_ERR_KEYFILE_FORMAT;
            }
            b.name = PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG *>(bag));
            if (!certs.push(b)) {
                X509_free(b.cert);
                OPENSSL_free(b.name);
                ASN1_OCTET_STRING_free(b.keyid);
                return HMX_ERR_NO_MEMORY;
            }
        } else if (nid == NID_safeContentsBag) {
            ASN1_OCTET_STRING_free(b.keyid);
            int rc = collect_bags(libctx, PKCS12_SAFEBAG_get0_safes(bag), pw, keys, certs);
            if (rc) return rc;
        } else {
            ASN1_OCTET_STRING_free(b.keyid);
        }
    }
    return HMX_OK;
}

char *dup_text(const char *s) {
    size_t n = strlen(s);
    char *c = static_cast<char *>(malloc(n + 1));
    if (c) memcpy(c, s, n + 1);
    return c;
}

// Works in two stages: unpack the bags into keys and certs, then pair them and move the results
// into db. After a failure db may be partly filled; hmxcms_parse then frees it.
int parse_pkcs12(OSSL_LIB_CTX *libctx, const unsigned char *data, size_t len, const char *pw, hmxcms_keydb *db) {
    const unsigned char *p = data;
    PKCS12 *p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(len));
    if (!p12) return HMX_ERR_KEYFILE_FORMAT;
    if (!pw) pw = "";
    int rc = HMX_OK;
    STACK_OF(PKCS7) *safes = nullptr;
    BagList keys, certs;
    // A MAC, if there is one, is checked before anything is unpacked, so a wrong password shows up
    // here as HMX_ERR_BAD_KEYFILE_PW and not later as the vaguer HMX_ERR_BAD_FORMAT_OR_PW.
    if (PKCS12_mac_present(p12) && !PKCS12_verify_mac(p12, pw, -1)) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "hmxcms_parse: PKCS#12 integrity check failed: wrong password or damaged file\n");
        PKCS12_free(p12);
        return HMX_ERR_BAD_KEYFILE_PW;
    }
    safes = PKCS12_unpack_authsafes(p12);
    if (!safes) rc = HMX_ERR_KEYFILE_FORMAT;
    for (int i = 0; rc == HMX_OK && i < sk_PKCS7_num(safes); i++) {
        PKCS7 *p7 = sk_PKCS7_value(safes, i);
        int nid = OBJ_obj2nid(p7->type);
        STACK_OF(PKCS12_SAFEBAG) *bags = nullptr;
        if (nid == NID_pkcs7_data) bags = PKCS12_unpack_p7data(p7);
        else if (nid == NID_pkcs7_encrypted) bags = PKCS12_unpack_p7encdata(p7, pw, -1);
        else continue;
        if (!bags) {
            rc = HMX_ERR_BAD_FORMAT_OR_PW;
            break;
        }
        rc = collect_bags(libctx, bags, pw, keys, certs);
        // The bags are freed even when collecting failed. What the lists hold are copies or
        // objects with a reference of their own.
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    PKCS12_free(p12);
    if (rc) return rc;

    if (keys.n > 0) {
        // Each key yields at most one identity, so keys.n entries are enough and the array never
        // has to move.
        db->ids = static_cast<hmxcms_identity *>(calloc(static_cast<size_t>(keys.n), sizeof *db->ids));
        if (!db->ids) return HMX_ERR_NO_MEMORY;
    }
    for (int k = 0; k < keys.n; k++) {
        Bagged &kb = keys.v[k];
        int match = -1;
        // The first pass pairs by local key id, where both sides have one. With key id 02 and
        // certificates with ids 01 and 02, match becomes 1 and the second pass does not run.
        for (int c = 0; c < certs.n && match < 0; c++)
            if (!certs.v[c].used && kb.keyid && certs.v[c].keyid &&
                ASN1_OCTET_STRING_cmp(kb.keyid, certs.v[c].keyid) == 0)
                match = c;
        // Reached with match still -1 when no id fitted: compares public keys instead.
        // Certificates already taken by an earlier key are left out in both passes.
        for (int c = 0; c < certs.n && match < 0; c++)
            if (!certs.v[c].used && X509_check_private_key(certs.v[c].cert, kb.key) == 1) match = c;
        // Each failed comparison leaves an entry in OpenSSL's error queue; these are expected and
        // must not show up as the cause of a later error.
        ERR_clear_error();
        // A key without its certificate fails the whole store; it is not skipped.
        if (match < 0) return HMX_ERR_NO_CERTIFICATE;
        Bagged &cb = certs.v[match];
        cb.used = true;
        // The key's friendly name takes precedence over the certificate's. An identity without
        // either could not be looked up by label, hence the error below.
        const char *name = kb.name ? kb.name : cb.name;
        if (!name) return HMX_ERR_BAD_KEYFILE_LABEL;
        // Labels must be unique, since hmxcms_find returns the first one that matches.
        for (int j = 0; j < db->nids; j++)
            if (strcmp(db->ids[j].label, name) == 0) return HMX_ERR_KEYFILE_DUP_LABEL;
        hmxcms_identity &id = db->ids[db->nids];
        id.label = dup_text(name);
        if (!id.label) return HMX_ERR_NO_MEMORY;
        id.key = kb.key;
        id.cert = cb.cert;
        // Key and certificate now belong to db. Without these two lines the list destructors would
        // free them a second time.
        kb.key = nullptr;
        cb.cert = nullptr;
        // Counted only when label, key and certificate are all in place, so hmxcms_free never
        // meets a half-filled entry.
        db->nids++;
    }
    // Whatever no key claimed becomes an anchor, including any issuer certificates stored beside
    // an identity. The field is cleared only after the push, so a failed push leaves the
    // certificate to the list.
    for (int c = 0; c < certs.n; c++) {
        if (certs.v[c].used) continue;
        if (!sk_X509_push(db->anchors, certs.v[c].cert)) return HMX_ERR_NO_MEMORY;
        certs.v[c].cert = nullptr;
    }
    return HMX_OK;
}

char *asn1_time_text(const ASN1_TIME *t) {
    // Certificates may hold a time with a two-digit year; converting first gives both forms four
    // digits, so "250102030405Z" comes out as "20250102030405Z".
    ASN1_GENERALIZEDTIME *g = ASN1_TIME_to_generalizedtime(t, nullptr);
    if (!g) return nullptr;
    char *s = static_cast<char *>(malloc(static_cast<size_t>(g->length) + 1));
    if (s) {
        memcpy(s, g->data, static_cast<size_t>(g->length));
        s[g->length] = 0;
    }
    ASN1_GENERALIZEDTIME_free(g);
    return s;
}

char *bio_text(BIO *b) {
    char *p = nullptr;
    // p points into the BIO's own memory, which has no terminator and goes away with the BIO, so
    // the text is copied out here. An empty BIO gives an empty string, not null.
    long n = BIO_get_mem_data(b, &p);
    char *s = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
    if (s) {
        if (n > 0) memcpy(s, p, static_cast<size_t>(n));
        s[n] = 0;
    }
    return s;
}

char *name_text(const X509_NAME *n) {
    BIO *b = BIO_new(BIO_s_mem());
    if (!b) return nullptr;
    char *s = X509_NAME_print_ex(b, n, 0, XN_FLAG_RFC2253) >= 0 ? bio_text(b) : nullptr;
    BIO_free(b);
    return s;
}

// A certificate without the extension leaves gens null and yields an empty string. Null is kept
// for failure, because hmxcms_cert_items gives up on the first null text.
char *alt_names_text(X509 *cert) {
    GENERAL_NAMES *gens = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    BIO *b = BIO_new(BIO_s_mem());
    if (!b) {
        GENERAL_NAMES_free(gens);
        return nullptr;
    }
    for (int i = 0; gens && i < sk_GENERAL_NAME_num(gens); i++) {
        const GENERAL_NAME *g = sk_GENERAL_NAME_value(gens, i);
        if (i) BIO_puts(b, ", ");
        GENERAL_NAME_print(b, const_cast<GENERAL_NAME *>(g));
    }
    char *s = bio_text(b);
    BIO_free(b);
    GENERAL_NAMES_free(gens);
    return s;
}

} // namespace

// Returns the first line of the file as a malloc'd password, to be released with
// hmxcms_free_secret.
int hmxcms_read_stash(const char *path, char **pw) {
    if (!path || !pw) return HMX_ERR_NO_PASSWORD;
    *pw = nullptr;
    unsigned char *data = nullptr;
    size_t len = 0;
    struct stat st;
    int rc = read_file(path, kMaxStash, &data, &len, &st);
    // A missing file counts as having no password, and one over the size limit as an I/O error, so
    // callers do not mistake a stash problem for one with the key database.
    if (rc == HMX_ERR_KEYRING_OPEN) return HMX_ERR_NO_PASSWORD;
    if (rc) return rc == HMX_ERR_KEYFILE_FORMAT ? HMX_ERR_KEYFILE_IO : rc;
    // Any permission bit for group or others refuses the file: mode 0600 passes, 0640 does not.
    // The password has already been read by then, hence the wipe before freeing.
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "hmxcms_read_stash: %s may be read by others (mode %03o), refused\n",
                   path, static_cast<unsigned>(st.st_mode & 0777));
        OPENSSL_cleanse(data, len);
        free(data);
        return HMX_ERR_PERMISSION_DENIED;
    }
    // Stops at either line-end character, so files with CR LF endings work too: "secret\r\nnote"
    // gives n = 6.
    size_t n = 0;
    while (n < len && data[n] != '\n' && data[n] != '\r') n++;
    // An empty first line is no password. A zero octet within the line is refused because the
    // result is a C string and would end there unnoticed.
    if (n == 0 || memchr(data, 0, n)) {
        OPENSSL_cleanse(data, len);
        free(data);
        return HMX_ERR_NO_PASSWORD;
    }
    // Clears everything after the password, as hmxcms_free_secret later wipes only up to the
    // terminator. Without a line end n equals len, and the terminator goes into the extra octet
    // that read_file allocates.
    OPENSSL_cleanse(data + n, len - n);
    data[n] = 0;
    *pw = reinterpret_cast<char *>(data);
    return HMX_OK;
}

void hmxcms_free_secret(char *pw) {
    if (!pw) return;
    OPENSSL_cleanse(pw, strlen(pw));
    free(pw);
}

// Decides by content alone, without decrypting anything: a PEM file needs no password, any other
// content is taken to be PKCS#12 and does. On an error *needs is left untouched.
int hmxcms_needs_password(const char *path, int *needs) {
    unsigned char *data = nullptr;
    size_t len = 0;
    struct stat st;
    int rc = read_file(path, kMaxKeyDb, &data, &len, &st);
    if (rc) return rc;
    *needs = !looks_pem(data, len);
    free(data);
    return HMX_OK;
}

int hmxcms_parse(OSSL_LIB_CTX *libctx, const unsigned char *data, size_t len, const char *pw,
                 hmxcms_keydb **out) {
    if (!out) return HMX_ERR_INTERNAL;
    *out = nullptr;
    if (!data || len == 0 || len > kMaxKeyDb) return HMX_ERR_KEYFILE_FORMAT;
    hmxcms_keydb *db = new_db();
    if (!db) return HMX_ERR_NO_MEMORY;
    // Has to be in place before either parser runs, and lasts until this function returns.
    ScopedLibCtx scope(libctx);
    // parse_pem judges its end by the last queued error, so one left over from earlier work on
    // this thread could make a good file look damaged.
    ERR_clear_error();
    int rc;
    if (looks_pem(data, len)) {
        rc = parse_pem(libctx, data, len, db);
    } else {
        db->pkcs12 = 1;
        rc = parse_pkcs12(libctx, data, len, pw, db);
    }
    // Catches a well-formed PKCS#12 store with neither key nor certificate in it. parse_pem makes
    // the same check itself.
    if (rc == HMX_OK && db->nids == 0 && sk_X509_num(db->anchors) == 0) rc = HMX_ERR_KEYFILE_FORMAT;
    if (rc) {
        hmxsys_trace_openssl("hmxcms_parse", rc);
        hmxcms_free(db);
        return rc;
    }
    *out = db;
    return HMX_OK;
}

int hmxcms_load(OSSL_LIB_CTX *libctx, const char *path, const char *pw, hmxcms_keydb **out) {
    if (!out) return HMX_ERR_INTERNAL;
    *out = nullptr;
    if (!path || !*path) return HMX_ERR_KEYRING_OPEN;
    unsigned char *data = nullptr;
    size_t len = 0;
    struct stat st;
    int rc = read_file(path, kMaxKeyDb, &data, &len, &st);
    if (rc) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "hmxcms_load: %s: rc=%d %s\n", path, rc, hmxsys_text(rc));
        return rc;
    }
    rc = hmxcms_parse(libctx, data, len, pw, out);
    // The file contents may include private keys, so they are wiped whether or not parsing
    // succeeded. The database holds decoded objects and keeps no pointer into this buffer.
    OPENSSL_cleanse(data, len);
    free(data);
    return rc;
}

// Exact comparison, case included. The result points into db and is valid only until hmxcms_free.
const hmxcms_identity *hmxcms_find(const hmxcms_keydb *db, const char *label) {
    if (!db || !label) return nullptr;
    for (int i = 0; i < db->nids; i++)
        if (strcmp(db->ids[i].label, label) == 0) return &db->ids[i];
    return nullptr;
}

void hmxcms_free(hmxcms_keydb *db) {
    if (!db) return;
    // Releases the certificates along with the stack; the database owns both, as it owns each
    // identity's label, key and certificate.
    sk_X509_pop_free(db->anchors, X509_free);
    for (int i = 0; i < db->nids; i++) {
        free(db->ids[i].label);
        EVP_PKEY_free(db->ids[i].key);
        X509_free(db->ids[i].cert);
    }
    free(db->ids);
    free(db);
}

int hmxcms_cert_items(X509 *cert, hmx_cert_item **items, int *count) {
    *items = nullptr;
    *count = 0;
    if (!cert) return HMX_ERR_NO_CERTIFICATE;
    constexpr int kN = 6;
    // Zeroed, so that the cleanup below can free the items even when some texts were never made.
    hmx_cert_item *v = static_cast<hmx_cert_item *>(calloc(kN, sizeof *v));
    if (!v) return HMX_ERR_NO_MEMORY;
    v[0].ci_number = HMX_CERT_SUBJECT_DN;
    v[0].ci_text = name_text(X509_get_subject_name(cert));
    v[1].ci_number = HMX_CERT_ISSUER_DN;
    v[1].ci_text = name_text(X509_get_issuer_name(cert));
    v[2].ci_number = HMX_CERT_SERIAL;
    BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    char *hex = bn ? BN_bn2hex(bn) : nullptr;
    // BN_bn2hex allocates with OpenSSL's allocator, while the items are released with free, so the
    // text is copied over. A serial of 255 reads "FF".
    v[2].ci_text = hex ? dup_text(hex) : nullptr;
    OPENSSL_free(hex);
    BN_free(bn);
    v[3].ci_number = HMX_CERT_NOT_BEFORE;
    v[3].ci_text = asn1_time_text(X509_get0_notBefore(cert));
    v[4].ci_number = HMX_CERT_NOT_AFTER;
    v[4].ci_text = asn1_time_text(X509_get0_notAfter(cert));
    v[5].ci_number = HMX_CERT_SUBJECT_ALT_NAMES;
    v[5].ci_text = alt_names_text(cert);
    for (int i = 0; i < kN; i++) {
        // All or nothing: one missing text drops the whole array, and the caller keeps the null
        // and zero set at the start.
        if (!v[i].ci_text) {
            hmxcms_free_items(v, kN);
            ERR_clear_error();
            return HMX_ERR_NO_MEMORY;
        }
        v[i].ci_length = static_cast<int32_t>(strlen(v[i].ci_text));
    }
    *items = v;
    *count = kN;
    return HMX_OK;
}

// count must be the one returned with the array, since the items carry no end mark.
void hmxcms_free_items(hmx_cert_item *items, int count) {
    if (!items) return;
    for (int i = 0; i < count; i++) free(items[i].ci_text);
    free(items);
}
