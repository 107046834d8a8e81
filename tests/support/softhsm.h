// A SoftHSM2 token in a private directory, for tests of identities kept on
// a PKCS#11 device: the token, its PIN, and a key with its certificate
// stored under one object label.
#ifndef VELORN_TEST_SOFTHSM_H
#define VELORN_TEST_SOFTHSM_H

#include <string>

namespace velorn_test {

struct SoftHsmToken {
    std::string dir;      // token directory and configuration live here
    std::string conf;     // SOFTHSM2_CONF of this process while the token is in use
    std::string module;   // the PKCS#11 module, by absolute path
    std::string label;
    std::string pin;
};

// The SoftHSM2 module and softhsm2-util, when installed; why not in *why.
bool softhsm_installed(std::string *why);

// A fresh token named label under dir (made if missing); sets SOFTHSM2_CONF
// in this process's environment, which the module reads when it starts.
bool softhsm_make_token(const std::string &dir, const std::string &label, const std::string &pin,
                        SoftHsmToken *out, std::string *why);

// Stores a private key (PKCS#8 PEM) and its certificate (PEM) on the token,
// both under object, with object's octets as their id.
bool softhsm_store_identity(const SoftHsmToken &t, const std::string &key_pem, const std::string &cert_pem,
                            const std::string &object, std::string *why);

} // namespace velorn_test

#endif
