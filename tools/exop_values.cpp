// exop_values.cpp - the Password Modify request value and its response's
// generated password (RFC 3062). See exop_values.h. No locks.
#include "exop_values.h"

#include "cli_os.h"

#include <string.h>

namespace velorn_cli {

namespace {

constexpr ber_tag_t kSequence = 0x30;
constexpr ber_tag_t kUserIdentity = 0x80;   // [0] in the request
constexpr ber_tag_t kGenPasswd = 0x80;      // [0] in the response

// The octets of the tag and length of the element that starts v (one-octet
// tag); v.size() + 1 when they do not fit, so that no length matches.
size_t header_size(const std::string &v) {
    if (v.size() < 2) return v.size() + 1;
    auto first = static_cast<unsigned char>(v[1]);
    size_t n = first < 0x80 ? 2 : 2 + (first & 0x7f);
    return n <= v.size() ? n : v.size() + 1;
}

} // namespace

struct berval *passwd_request(const std::string &dn) {
    // DER: the shortest length forms.
    BerElement *ber = der_alloc();
    if (!ber) return nullptr;
    struct berval *value = nullptr;
    bool ok = ber_printf(ber, "{") != -1;
    if (ok && !dn.empty()) ok = ber_printf(ber, "to", static_cast<int>(kUserIdentity), dn.data(), static_cast<int>(dn.size())) != -1;
    ok = ok && ber_printf(ber, "}") != -1 && ber_flatten(ber, &value) == 0;
    ber_free(ber, 1);
    if (!ok && value) {
        ber_bvfree(value);
        value = nullptr;
    }
    return value;
}

bool generated_password(const std::string &value, std::string *out) {
    out->clear();
    if (value.empty()) return false;
    struct berval bv {};
    bv.bv_val = const_cast<char *>(value.data());
    bv.bv_len = value.size();
    BerElement *in = ber_init2(&bv);
    if (!in) return false;
    bool ok = false;
    ber_len_t seq_len = 0, len = 0;
    // The whole value is the one SEQUENCE, and the SEQUENCE the one element.
    if (ber_skip_tag(in, &seq_len) == kSequence && seq_len == value.size() - header_size(value) &&
        ber_peek_tag(in, &len) == kGenPasswd) {
        struct berval *g = nullptr;
        if (ber_get_stringal(in, &g) != LBER_ERROR && g) {
            ber_len_t rest = 0;
            if (ber_peek_tag(in, &rest) == LBER_ERROR) {
                out->assign(g->bv_val ? g->bv_val : "", g->bv_len);
                ok = true;
            }
        }
        if (g) {
            if (g->bv_val) os_wipe(g->bv_val, g->bv_len);
            ber_bvfree(g);
        }
    }
    ber_free(in, 1);
    return ok;
}

} // namespace velorn_cli
