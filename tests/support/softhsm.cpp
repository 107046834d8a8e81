// softhsm.cpp - private SoftHSM2 tokens for the tests. softhsm2-util makes
// the token and imports the key; the certificate goes in through the module
// itself (C_CreateObject), which is then finalised again so that the code
// under test starts it afresh.
#include "support/softhsm.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <p11-kit/pkcs11.h>

namespace velorn_test {
namespace {

// Builds a SoftHSM2 token in a directory of the caller's and puts a private key with its
// certificate into it. softhsm_make_token writes the configuration, points SOFTHSM2_CONF at it and
// initialises the token; softhsm_store_identity then needs the SoftHsmToken that call filled in.
// The key goes in through a child process, the certificate through the PKCS#11 module loaded into
// this process, and both find the token through that environment variable.
const char *const kModules[] = {"/usr/lib/softhsm/libsofthsm2.so",
                                "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"};
const char *const kUtils[] = {"/usr/bin/softhsm2-util", "/usr/local/bin/softhsm2-util"};

// Gives the first readable path, so the order of the arrays is the order of preference, and an
// empty string when there is none.
std::string first_existing(const char *const *paths, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (access(paths[i], R_OK) == 0) return paths[i];
    return "";
}
std::string module_path() { return first_existing(kModules, sizeof kModules / sizeof *kModules); }
std::string util_path() { return first_existing(kUtils, sizeof kUtils / sizeof *kUtils); }

// Runs a program with its arguments, no shell; its output goes to log.
bool run(const std::vector<std::string> &argv, const std::string &log, std::string *why) {
    pid_t pid = fork();
    if (pid < 0) {
        *why = "fork failed";
        return false;
    }
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        int in = open("/dev/null", O_RDONLY);
        if (in >= 0) dup2(in, 0);
        std::vector<char *> a;
        for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    int st = 0;
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        std::ifstream f(log);
        std::stringstream ss;
        ss << f.rdbuf();
        *why = argv[0] + " " + argv[1] + " failed: " + ss.str();
        return false;
    }
    return true;
}

// PKCS#11 token labels are fixed-size fields filled up with blanks and without a NUL. With n = 4,
// "ab" becomes "ab" and two blanks, and "abcdef" is cut to "abcd".
std::string padded(const std::string &s, size_t n) {
    std::string p = s.substr(0, n);
    p.resize(n, ' ');
    return p;
}

} // namespace

bool softhsm_installed(std::string *why) {
    if (module_path().empty()) {
        *why = "no SoftHSM2 module (softhsm2)";
        return false;
    }
    if (util_path().empty()) {
        *why = "no softhsm2-util (softhsm2)";
        return false;
    }
    return true;
}

bool softhsm_make_token(const std::string &dir, const std::string &label, const std::string &pin,
                        SoftHsmToken *out, std::string *why) {
    if (!softhsm_installed(why)) return false;
    std::string tokens = dir + "/tokens";
    // The result is not looked at: the directory may exist already, and if it can't be made, the
    // next mkdir fails and reports it.
    mkdir(dir.c_str(), 0700);
    if (mkdir(tokens.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = "cannot make " + tokens;
        return false;
    }
    out->dir = dir;
    out->conf = dir + "/softhsm2.conf";
    out->module = module_path();
    out->label = label;
    out->pin = pin;
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the tool reads it.
    std::ofstream(out->conf) << "directories.tokendir = " << tokens << "\nobjectstore.backend = file\n"
                             << "log.level = ERROR\nslots.removable = false\n";
    // Changes the environment of the whole process: the token made last is the one that the tool
    // and the module see.
    setenv("SOFTHSM2_CONF", out->conf.c_str(), 1);
    return run({util_path(), "--init-token", "--free", "--label", label, "--pin", pin, "--so-pin", pin + "-so"},
               dir + "/softhsm2-util.log", why);
}

// Doesn't set SOFTHSM2_CONF itself, so it must run while the variable still points at t.conf,
// before another token is made. The module must not be initialised in this process at that time,
// as C_Initialize would then not return CKR_OK.
bool softhsm_store_identity(const SoftHsmToken &t, const std::string &key_pem, const std::string &cert_pem,
                            const std::string &object, std::string *why) {
    // The id pairs key and certificate: the object's name, in hex for the tool.
    std::string id_hex;
    // "ab" gives "6162". The unsigned type keeps the index into hex from going negative for bytes
    // above 0x7f.
    for (unsigned char c : object) {
        static const char hex[] = "0123456789abcdef";
        id_hex += hex[c >> 4];
        id_hex += hex[c & 15];
    }
    if (!run({util_path(), "--import", key_pem, "--token", t.label, "--label", object, "--id", id_hex, "--pin", t.pin},
             t.dir + "/softhsm2-util.log", why))
        return false;

    FILE *f = fopen(cert_pem.c_str(), "r");
    X509 *cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    if (!cert) {
        *why = "cannot read " + cert_pem;
        return false;
    }
    // Given a null pointer, i2d allocates the buffer, which is freed at the end. The subject
    // belongs to cert, so it is encoded before X509_free.
    unsigned char *der = nullptr, *subj = nullptr;
    int der_len = i2d_X509(cert, &der);
    int subj_len = i2d_X509_NAME(X509_get_subject_name(cert), &subj);
    X509_free(cert);

    bool ok = false;
    void *lib = dlopen(t.module.c_str(), RTLD_NOW | RTLD_LOCAL);
    CK_C_GetFunctionList get = lib ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList")) : nullptr;
    CK_FUNCTION_LIST_PTR p = nullptr;
    if (!get || get(&p) != CKR_OK || p->C_Initialize(nullptr) != CKR_OK) {
        *why = "cannot start " + t.module;
    } else {
        CK_SLOT_ID slots[16];
        // Goes in as the room in slots and comes back as the number filled. With more than 16
        // slots the call fails and the token counts as not found.
        CK_ULONG n = 16;
        CK_SLOT_ID slot = 0;
        bool found = false;
        if (p->C_GetSlotList(CK_TRUE, slots, &n) == CKR_OK)
            for (CK_ULONG i = 0; i < n && !found; i++) {
                CK_TOKEN_INFO ti;
                // The whole padded field is compared, so a label that is merely the start of
                // another doesn't match.
                if (p->C_GetTokenInfo(slots[i], &ti) == CKR_OK &&
                    memcmp(ti.label, padded(t.label, sizeof ti.label).data(), sizeof ti.label) == 0) {
                    slot = slots[i];
                    found = true;
                }
            }
        CK_SESSION_HANDLE s = 0;
        if (!found) {
            *why = "no token " + t.label;
        } else if (p->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) {
            *why = "no session";
        } else {
            // The PKCS#11 calls take pointers to non-const data, hence this copy and those of the
            // object's name below.
            std::string pin = t.pin;
            if (p->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()) != CKR_OK) {
                *why = "login refused";
            } else {
                CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
                CK_CERTIFICATE_TYPE type = CKC_X_509;
                CK_BBOOL yes = CK_TRUE;
                std::string label = object, id = object;
                // CKA_TOKEN makes the object outlast the session, which is why the session was
                // opened read-write. CKA_ID holds the raw bytes of the name, the same bytes that
                // the tool got as hex for the key.
                CK_ATTRIBUTE attrs[] = {
                    {CKA_CLASS, &cls, sizeof cls},
                    {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                    {CKA_TOKEN, &yes, sizeof yes},
                    {CKA_LABEL, label.data(), label.size()},
                    {CKA_ID, id.data(), id.size()},
                    {CKA_SUBJECT, subj, static_cast<CK_ULONG>(subj_len)},
                    {CKA_VALUE, der, static_cast<CK_ULONG>(der_len)},
                };
                CK_OBJECT_HANDLE h = 0;
                CK_RV rv = p->C_CreateObject(s, attrs, sizeof attrs / sizeof *attrs, &h);
                ok = rv == CKR_OK;
                if (!ok) *why = "C_CreateObject failed: " + std::to_string(rv);
                p->C_Logout(s);
            }
            p->C_CloseSession(s);
        }
        // Runs on each path where C_Initialize succeeded, also after a failed search or login, and
        // before dlclose unloads the code.
        p->C_Finalize(nullptr);
    }
    if (lib) dlclose(lib);
    // attrs points into both buffers, so they have to live until C_CreateObject has returned.
    OPENSSL_free(der);
    OPENSSL_free(subj);
    return ok;
}

} // namespace velorn_test
