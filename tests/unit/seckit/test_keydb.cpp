// Key databases, stash files, attributes and codes of the kit: what an
// environment's initialisation accepts and refuses, and why.
#include <string.h>

#include "seckit/hmx_int.h"
#include "unit/seckit/materials.h"

using namespace seckit_test;

namespace {

// Checks the kit from three depths. The InitCase table runs a whole environment initialisation on
// files written for the row, Db hands octets directly to the parser and looks at the identities
// and anchors that come out, and the attribute tests call the handle functions one by one. The
// order of calls in the attribute test is part of what it checks: attributes are set before
// initialisation, sockets are opened after it, and the environment closes last. Files go into the
// directory of the shared Materials, so cases use file names of their own.
struct InitCase {
    const char *name;
    std::function<std::string(Materials &)> keydb;   // path
    const char *password;
    std::function<std::string(Materials &)> stash;   // path or ""
    int expected;
};

void PrintTo(const InitCase &c, std::ostream *os) { *os << c.name; }

class EnvironmentInit : public ::testing::TestWithParam<InitCase> {};

TEST_P(EnvironmentInit, Outcome) {
    Materials &m = Materials::get();
    const InitCase &c = GetParam();
    // A row without a stash has an empty function, which must not be called; it becomes an empty
    // string here and a null path in the next line. The key database and the stash come from
    // functions because their paths and contents depend on Materials, which exists once a case
    // runs.
    std::string stash = c.stash ? c.stash(m) : "";
    KitEnv env(c.keydb(m), c.password, stash.empty() ? nullptr : stash.c_str());
    EXPECT_EQ(env.rc, c.expected) << hmx_strerror(env.rc);
}

// The mode defaults to 0600 because a stash that its group or others can read is refused; the
// permission rows pass 0640 and 0604 to provoke that.
std::string file_with(Materials &m, const char *name, const std::string &content, mode_t mode = 0600) {
    std::string p = m.dir / name;
    write_file(p, content, mode);
    return p;
}

// The store is valid and made with the password the row supplies, so the missing half is the one
// thing that can fail. Its outer DER length still promises the full size.
std::string truncated_p12(Materials &m) {
    std::string good = pkcs12_of("secret", "client", &m.client, {m.ca.cert});
    return file_with(m, "truncated.p12", good.substr(0, good.size() / 2));
}

// The codes tell apart what an operator must mend. A wrong password, from the caller or from the
// stash, is BAD_KEYFILE_PW; having none is NO_PASSWORD, and an empty password, a missing stash and
// a stash whose first line is empty count as none. In password_wins_over_stash the stash holds a
// wrong secret, so success shows which one was used. In stash_with_crlf "secret\r\nmore\n" must
// yield "secret", with the carriage return dropped. The octets of random_octets are all 0x30, the
// DER tag of a SEQUENCE, so the outer header can be read and the contents fail.
INSTANTIATE_TEST_SUITE_P(
    Stores, EnvironmentInit,
    ::testing::Values(
        InitCase{"pem_anchors", [](Materials &m) { return m.ca_pem; }, nullptr, {}, 0},
        InitCase{"pkcs12_with_password", [](Materials &m) { return m.client_p12; }, "secret", {}, 0},
        InitCase{"pkcs12_with_stash", [](Materials &m) { return m.client_p12; }, nullptr,
                 [](Materials &m) { return m.stash; }, 0},
        InitCase{"password_wins_over_stash", [](Materials &m) { return m.client_p12; }, "secret",
                 [](Materials &m) { return file_with(m, "wrong.sth", "nope\n"); }, 0},
        InitCase{"stash_with_crlf", [](Materials &m) { return m.client_p12; }, nullptr,
                 [](Materials &m) { return file_with(m, "crlf.sth", "secret\r\nmore\n"); }, 0},
        InitCase{"wrong_password", [](Materials &m) { return m.client_p12; }, "guess", {},
                 HMX_ERR_BAD_KEYFILE_PW},
        InitCase{"wrong_password_in_stash", [](Materials &m) { return m.client_p12; }, nullptr,
                 [](Materials &m) { return file_with(m, "bad.sth", "guess\n"); }, HMX_ERR_BAD_KEYFILE_PW},
        InitCase{"stash_readable_by_group", [](Materials &m) { return m.client_p12; }, nullptr,
                 [](Materials &m) { return file_with(m, "g.sth", "secret\n", 0640); }, HMX_ERR_PERMISSION_DENIED},
        InitCase{"stash_readable_by_others", [](Materials &m) { return m.client_p12; }, nullptr,
                 [](Materials &m) { return file_with(m, "o.sth", "secret\n", 0604); }, HMX_ERR_PERMISSION_DENIED},
        InitCase{"stash_missing", [](Materials &m) { return m.client_p12; }, nullptr,
                 [](Materials &m) { return m.dir / "none.sth"; }, HMX_ERR_NO_PASSWORD},
        InitCase{"stash_empty_line", [](Materials &m) { return m.client_p12; }, nullptr,
                 [](Materials &m) { return file_with(m, "empty.sth", "\nsecret\n"); }, HMX_ERR_NO_PASSWORD},
        InitCase{"no_password_no_stash", [](Materials &m) { return m.client_p12; }, nullptr, {},
                 HMX_ERR_NO_PASSWORD},
        InitCase{"empty_password_is_none", [](Materials &m) { return m.client_p12; }, "", {},
                 HMX_ERR_NO_PASSWORD},
        InitCase{"missing_database", [](Materials &m) { return m.dir / "absent.p12"; }, "secret", {},
                 HMX_ERR_KEYRING_OPEN},
        InitCase{"database_is_a_directory", [](Materials &m) { return m.dir.path; }, "secret", {},
                 HMX_ERR_KEYFILE_IO},
        InitCase{"truncated_pkcs12", truncated_p12, "secret", {}, HMX_ERR_KEYFILE_FORMAT},
        InitCase{"random_octets", [](Materials &m) { return file_with(m, "junk.p12", std::string(500, '\x30')); },
                 "secret", {}, HMX_ERR_KEYFILE_FORMAT},
        InitCase{"empty_file", [](Materials &m) { return file_with(m, "empty.p12", ""); }, "secret", {},
                 HMX_ERR_KEYFILE_FORMAT},
        InitCase{"pem_with_broken_certificate",
                 [](Materials &m) {
                     // The markers are well formed and AAAA is valid base64 for three zero octets,
                     // so the refusal must come from decoding the certificate and not from finding
                     // the block.
                     return file_with(m, "broken.pem",
                                      "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
                 },
                 nullptr, {}, HMX_ERR_KEYFILE_FORMAT},
        InitCase{"pem_without_certificates",
                 [](Materials &m) { return file_with(m, "nocert.pem", "-----BEGIN NOTHING-----\n"); }, nullptr, {},
                 HMX_ERR_KEYFILE_FORMAT}),
    [](const ::testing::TestParamInfo<InitCase> &i) { return std::string(i.param.name); });

// ---- what a database holds -------------------------------------------------

struct Db {
    hmxmrb_ctx *mrb = nullptr;
    hmxcms_keydb *db = nullptr;
    int rc = -1;
    // Parses octets from memory, with no file, stash or environment involved. The mrb context has
    // to be opened first because the parser works in its library context. The outcome is left in
    // rc for the test to judge, so a failing parse can be examined too.
    Db(const std::string &data, const char *pw) {
        EXPECT_EQ(hmxmrb_open(0, &mrb), 0);
        rc = hmxcms_parse(hmxmrb_libctx(mrb), reinterpret_cast<const unsigned char *>(data.data()), data.size(),
                          pw, &db);
    }
    ~Db() {
        // The database goes first: its keys and certificates were made in the library context that
        // closing mrb gives up.
        hmxcms_free(db);
        hmxmrb_close(mrb);
    }
};

// The store holds three certificates: the one with the private key becomes the identity and takes
// the label, and the two authorities become anchors. An anchor count of 2 shows that the client's
// own certificate is not trusted as an authority.
TEST(KeyDatabase, Pkcs12IdentityAndAnchorsAreSeparated) {
    Materials &m = Materials::get();
    Db d(pkcs12_of("pw", "mine", &m.client, {m.ca.cert, m.other_ca.cert}), "pw");
    ASSERT_EQ(d.rc, 0);
    ASSERT_EQ(d.db->nids, 1);
    EXPECT_STREQ(d.db->ids[0].label, "mine");
    EXPECT_EQ(X509_cmp(d.db->ids[0].cert, m.client.cert), 0);
    EXPECT_EQ(EVP_PKEY_eq(d.db->ids[0].key, m.client.key), 1);
    ASSERT_EQ(sk_X509_num(d.db->anchors), 2);
    EXPECT_NE(hmxcms_find(d.db, "mine"), nullptr);
    // Labels are matched with regard to case.
    EXPECT_EQ(hmxcms_find(d.db, "Mine"), nullptr);
    EXPECT_EQ(hmxcms_find(d.db, "other"), nullptr);
}

TEST(KeyDatabase, PemKeysAreNotIdentities) {
    Materials &m = Materials::get();
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, m.client.key, nullptr, nullptr, 0, nullptr, nullptr);
    char *p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    // BIO_get_mem_data gives a pointer into the BIO's own memory with no terminating nul, so the
    // text is copied by length before the BIO is freed. The client's certificate stands right
    // after its key, the arrangement most likely to be taken for an identity.
    std::string pem = pem_of(m.ca.cert) + std::string(p, static_cast<size_t>(n)) + pem_of(m.client.cert);
    BIO_free(b);
    Db d(pem, nullptr);
    // In PEM every certificate is an anchor, whatever else the file holds.
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.db->nids, 0);
    EXPECT_EQ(d.db->pkcs12, 0);
    EXPECT_EQ(sk_X509_num(d.db->anchors), 2);
}

TEST(KeyDatabase, OlderPkcs12NeedsTheKitsLegacyProvider) {
    Materials &m = Materials::get();
    // The old-style file is built in a context of its own. Loading the legacy provider into the
    // default context would make the check below, that reading fails there, meaningless.
    OSSL_LIB_CTX *lc = OSSL_LIB_CTX_new();
    // Loading a provider by name switches off the automatic fallback to the default one, so both
    // have to be loaded explicitly.
    OSSL_PROVIDER *def = OSSL_PROVIDER_load(lc, "default");
    OSSL_PROVIDER *leg = OSSL_PROVIDER_load(lc, "legacy");
    if (!leg) {
        OSSL_PROVIDER_unload(def);
        OSSL_LIB_CTX_free(lc);
        GTEST_SKIP() << "no legacy provider on this system";
    }
    // The key is encrypted with triple DES and the certificates with 40-bit RC2. RC2 is found in
    // the legacy provider, which is why a plain context cannot open the file.
    std::string old = pkcs12_of("secret", "client", &m.client, {m.ca.cert}, lc,
                                NID_pbe_WithSHA1And3_Key_TripleDES_CBC, NID_pbe_WithSHA1And40BitRC2_CBC);
    OSSL_PROVIDER_unload(leg);
    OSSL_PROVIDER_unload(def);
    OSSL_LIB_CTX_free(lc);
    ASSERT_FALSE(old.empty());
    // The application's default context has no legacy provider: reading the
    // file there fails, so a success below is the kit's own context at work.
    {
        const unsigned char *q = reinterpret_cast<const unsigned char *>(old.data());
        PKCS12 *p12 = d2i_PKCS12(nullptr, &q, static_cast<long>(old.size()));
        ASSERT_NE(p12, nullptr);
        EVP_PKEY *k = nullptr;
        X509 *c = nullptr;
        EXPECT_EQ(PKCS12_parse(p12, "secret", &k, &c, nullptr), 0);
        EVP_PKEY_free(k);
        X509_free(c);
        PKCS12_free(p12);
        // The failure above was intended; its errors are removed so that they are not blamed on
        // the initialisation below.
        ERR_clear_error();
    }
    std::string path = m.dir / "old.p12";
    write_file(path, old);
    KitEnv env(path, "secret");
    EXPECT_EQ(env.rc, 0) << hmx_strerror(env.rc);
    const unsigned char *der = nullptr;
    int len = 0;
    ASSERT_EQ(hmx_get_cert_by_label(env.env, "client", &der, &len), 0);
    // d2i_X509 moves der past the certificate it has read, so der no longer points to the start
    // afterwards. The octets belong to the kit and are not freed here.
    X509 *back = d2i_X509(nullptr, &der, len);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(X509_cmp(back, m.client.cert), 0);
    X509_free(back);
    EXPECT_EQ(hmx_get_cert_by_label(env.env, "nobody", &der, &len), HMX_ERR_LABEL_NOT_FOUND);
}

TEST(KeyDatabase, StashSecretIsTheFirstLineOnly) {
    Materials &m = Materials::get();
    std::string p = m.dir / "lines.sth";
    write_file(p, "first\nsecond\n");
    char *pw = nullptr;
    ASSERT_EQ(hmxcms_read_stash(p.c_str(), &pw), 0);
    EXPECT_STREQ(pw, "first");
    hmxcms_free_secret(pw);
    // Without a newline the whole content counts as the first line.
    write_file(p, "no newline at all");
    ASSERT_EQ(hmxcms_read_stash(p.c_str(), &pw), 0);
    EXPECT_STREQ(pw, "no newline at all");
    hmxcms_free_secret(pw);
    // The length is given explicitly because the literal contains a nul: 3 + 1 + 6 + 1 is 11.
    // Handed on as a C string the secret would silently shrink to "nul", so the stash is refused
    // instead.
    write_file(p, std::string("nul\0inside\n", 11));
    EXPECT_EQ(hmxcms_read_stash(p.c_str(), &pw), HMX_ERR_NO_PASSWORD);
    // pw still held the address freed above; a failed read must overwrite it with null so that a
    // caller cannot free it twice.
    EXPECT_EQ(pw, nullptr);
}

// ---- attributes ----------------------------------------------------------------

TEST(Attributes, RefusalsByKindValueAndState) {
    Materials &m = Materials::get();
    hmx_handle e = nullptr;
    ASSERT_EQ(hmx_environment_open(&e), 0);
    // Three kinds of refusal are kept apart. A value the attribute does not know is INVALID_ENUM,
    // a known value the kit will not provide, such as SSL 3 on, is UNSUPPORTED, and an attribute
    // that does not take enum values, such as the key file, is INVALID_ATTRIBUTE.
    struct EnumCase {
        int attr, value, expected;
    } enums[] = {
        {HMX_PROTOCOL_SSLV2, HMX_PROTOCOL_SSLV2_OFF, 0},
        {HMX_PROTOCOL_SSLV2, HMX_PROTOCOL_SSLV2_ON, HMX_ERR_UNSUPPORTED},
        {HMX_PROTOCOL_SSLV3, HMX_PROTOCOL_SSLV3_OFF, 0},
        {HMX_PROTOCOL_SSLV3, HMX_PROTOCOL_SSLV3_ON, HMX_ERR_UNSUPPORTED},
        {HMX_PROTOCOL_TLSV1, HMX_PROTOCOL_TLSV1_ON, 0},
        {HMX_PROTOCOL_TLSV1, 517, HMX_ERR_INVALID_ENUM},
        {HMX_FIPS_MODE_PROCESSING, HMX_FIPS_MODE_PROCESSING_OFF, 0},
        {HMX_FIPS_MODE_PROCESSING, 546, HMX_ERR_INVALID_ENUM},
        {HMX_BASE_CRYPTO_LIBRARY, HMX_BASE_CRYPTO_MRB, 0},
        {HMX_PKCS11_ACCELERATOR, HMX_PKCS11_ACCEL_DIGEST, 0},
        {HMX_PKCS11_ACCELERATOR, 550, HMX_ERR_INVALID_ENUM},
        {HMX_SSL_FIPS_MODE_PROCESSING, 574, HMX_ERR_INVALID_ENUM},
        {HMX_KEYRING_FILE, 1, HMX_ERR_INVALID_ATTRIBUTE},
    };
    for (const EnumCase &c : enums)
        EXPECT_EQ(hmx_attribute_set_enum(e, c.attr, c.value), c.expected) << c.attr << "=" << c.value;
    int v = 0;
    ASSERT_EQ(hmx_attribute_get_enum(e, HMX_PKCS11_ACCELERATOR, &v), 0);
    EXPECT_EQ(v, 2);   // the digest bit only
    // The timeout's accepted range is tested at its edges: 0 and 86401 are refused, 86400 is
    // taken.
    EXPECT_EQ(hmx_attribute_set_numeric_value(e, HMX_SESSION_TIMEOUT, 0), HMX_ERR_INVALID_NUMBER);
    EXPECT_EQ(hmx_attribute_set_numeric_value(e, HMX_SESSION_TIMEOUT, 86401), HMX_ERR_INVALID_NUMBER);
    EXPECT_EQ(hmx_attribute_set_numeric_value(e, HMX_SESSION_TIMEOUT, 86400), 0);
    EXPECT_EQ(hmx_attribute_get_numeric_value(e, HMX_SESSION_TIMEOUT, &v), 0);
    EXPECT_EQ(v, 86400);
    // The descriptor and the peer's host belong to a connection, so an environment refuses them.
    EXPECT_EQ(hmx_attribute_set_numeric_value(e, HMX_FD, 3), HMX_ERR_INVALID_ATTRIBUTE);
    EXPECT_EQ(hmx_attribute_set_buffer(e, HMX_PEER_HOST, "x", 0), HMX_ERR_INVALID_ATTRIBUTE);
    EXPECT_EQ(hmx_attribute_set_buffer(e, HMX_KEYRING_FILE, nullptr, 0), HMX_ERR_INVALID_LENGTH);
    // A length of 3 takes in the nul between a and b. Stored as text the path would end after "a",
    // so it is refused.
    EXPECT_EQ(hmx_attribute_set_buffer(e, HMX_KEYRING_FILE, "a\0b", 3), HMX_ERR_INVALID_LENGTH);
    // An explicit length takes that many octets of a longer text.
    ASSERT_EQ(hmx_attribute_set_buffer(e, HMX_KEYRING_FILE, (m.ca_pem + "garbage").c_str(),
                                       static_cast<int>(m.ca_pem.size())),
              0);
    const char *t = nullptr;
    int len = 0;
    ASSERT_EQ(hmx_attribute_get_buffer(e, HMX_KEYRING_FILE, &t, &len), 0);
    EXPECT_EQ(std::string(t), m.ca_pem);
    EXPECT_EQ(len, static_cast<int>(m.ca_pem.size()));
    ASSERT_EQ(hmx_attribute_set_buffer(e, HMX_KEYRING_PW, "hidden", 0), 0);
    // The password can be set but not read back.
    EXPECT_EQ(hmx_attribute_get_buffer(e, HMX_KEYRING_PW, &t, &len), HMX_ERR_INVALID_ATTRIBUTE);
    // A label that was not set answers with a state error and not with an empty text.
    EXPECT_EQ(hmx_attribute_get_buffer(e, HMX_KEYRING_LABEL, &t, &len), HMX_ERR_INVALID_STATE);
    hmx_handle soc = nullptr;
    EXPECT_EQ(hmx_secure_soc_open(e, &soc), HMX_ERR_INVALID_STATE);   // not initialised
    // Initialisation is the turning point: before it no socket can be opened, and after it a
    // second initialisation and changes to these settings are refused.
    ASSERT_EQ(hmx_environment_init(e), 0);
    EXPECT_EQ(hmx_environment_init(e), HMX_ERR_INVALID_STATE);
    EXPECT_EQ(hmx_attribute_set_buffer(e, HMX_KEYRING_FILE, "other", 0), HMX_ERR_INVALID_STATE);
    EXPECT_EQ(hmx_attribute_set_enum(e, HMX_FIPS_MODE_PROCESSING, HMX_FIPS_MODE_PROCESSING_OFF),
              HMX_ERR_INVALID_STATE);

    ASSERT_EQ(hmx_secure_soc_open(e, &soc), 0);
    EXPECT_EQ(hmx_attribute_set_enum(soc, HMX_PROTOCOL_TLSV1, HMX_PROTOCOL_TLSV1_ON), HMX_ERR_INVALID_ATTRIBUTE);
    // The connection's own "SSL 2 off" is accepted; on is not.
    EXPECT_EQ(hmx_attribute_set_enum(soc, HMX_PROTOCOL_SSLV2, HMX_PROTOCOL_SSLV2_OFF), 0);
    EXPECT_EQ(hmx_attribute_set_enum(soc, HMX_PROTOCOL_SSLV2, HMX_PROTOCOL_SSLV2_ON), HMX_ERR_UNSUPPORTED);
    EXPECT_EQ(hmx_attribute_get_enum(soc, HMX_PROTOCOL_SSLV2, &v), 0);
    EXPECT_EQ(v, HMX_PROTOCOL_SSLV2_OFF);
    EXPECT_EQ(hmx_attribute_set_buffer(soc, HMX_KEYRING_FILE, "x", 0), HMX_ERR_INVALID_ATTRIBUTE);
    EXPECT_EQ(hmx_attribute_set_numeric_value(soc, HMX_FD, -1), HMX_ERR_INVALID_NUMBER);
    EXPECT_EQ(hmx_attribute_set_buffer(soc, HMX_CIPHER_SPEC, "NOT-A-CIPHER", 0), HMX_ERR_NO_CIPHERS);
    // This name is a TLS 1.2 cipher and the next one a TLS 1.3 suite. OpenSSL configures the two
    // kinds through different calls, yet one attribute accepts both.
    EXPECT_EQ(hmx_attribute_set_buffer(soc, HMX_CIPHER_SPEC, "ECDHE-ECDSA-AES128-GCM-SHA256", 0), 0);
    EXPECT_EQ(hmx_attribute_set_buffer(soc, HMX_CIPHER_SPEC, "TLS_AES_256_GCM_SHA384", 0), 0);
    const hmx_cert_item *items = nullptr;
    int n = 0;
    EXPECT_EQ(hmx_attribute_get_cert_info(soc, HMX_CERT_INFO, &items, &n), HMX_ERR_NO_CERTIFICATE);
    char b[4];
    int done = 0;
    EXPECT_EQ(hmx_secure_soc_read(soc, b, 4, &done), HMX_ERR_INVALID_STATE);
    EXPECT_EQ(hmx_secure_soc_write(soc, b, 4, &done), HMX_ERR_INVALID_STATE);
    // The question about held octets takes a length of exactly 1. The socket has had no handshake
    // either, and still the length is what gets reported, so that check comes before the one on
    // state.
    EXPECT_EQ(hmx_secure_soc_read(soc, nullptr, 2, &done), HMX_ERR_BUFFER_SIZE);
    // An environment is not closed under its sockets.
    EXPECT_EQ(hmx_environment_close(&e), HMX_ERR_PENDING_CLOSE);
    // A refused close leaves the caller's handle in place, so the close can be repeated once the
    // socket is gone; a successful one sets it to null.
    EXPECT_NE(e, nullptr);
    ASSERT_EQ(hmx_secure_soc_close(&soc), 0);
    EXPECT_EQ(soc, nullptr);
    EXPECT_EQ(hmx_environment_close(&e), 0);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(hmx_environment_close(&e), HMX_ERR_INVALID_HANDLE);
    EXPECT_EQ(hmx_environment_init(nullptr), HMX_ERR_INVALID_HANDLE);
    // A pointer that is not null but was not handed out by the kit must be refused as well.
    int not_a_handle[4] = {0, 0, 0, 0};
    EXPECT_EQ(hmx_attribute_set_enum(not_a_handle, HMX_PROTOCOL_TLSV1, HMX_PROTOCOL_TLSV1_ON),
              HMX_ERR_INVALID_HANDLE);
}

// Both settings are accepted when they are made, as the setup functions check, and refused at
// initialisation, which is where the driver path is first tried.
TEST(Attributes, TlsOffAndAMissingPkcs11LibraryAreRefusedAtInit) {
    Materials &m = Materials::get();
    KitEnv off(m.ca_pem, nullptr, nullptr, [](hmx_handle e) {
        EXPECT_EQ(hmx_attribute_set_enum(e, HMX_PROTOCOL_TLSV1, HMX_PROTOCOL_TLSV1_OFF), 0);
    });
    EXPECT_EQ(off.rc, HMX_ERR_UNSUPPORTED);
    KitEnv p11(m.ca_pem, nullptr, nullptr, [](hmx_handle e) {
        EXPECT_EQ(hmx_attribute_set_buffer(e, HMX_PKCS11_DRIVER_PATH, "/nonexistent/p11.so", 0), 0);
    });
    EXPECT_EQ(p11.rc, HMX_ERR_PKCS11_NOT_LOADED);
}

// Codes without a text of their own share one answer. 207, which a missing FIPS provider gives, is
// among them, so the text alone does not identify that failure and callers need the number.
TEST(Codes, Texts) {
    struct {
        int code;
        const char *text;
    } cases[] = {
        {0, "Success"}, {6, "Key label not found"}, {106, "Bad format or invalid password"},
        {201, "No password nor stash file"}, {408, "Bad keyfile password"}, {502, "Would block"},
        {706, "Invalid setting"}, {600, "Unknown SSL error"}, {207, "Unknown SSL error"}, {-1, "Unknown SSL error"},
    };
    for (auto &c : cases) EXPECT_STREQ(hmx_strerror(c.code), c.text) << c.code;
}

} // namespace
