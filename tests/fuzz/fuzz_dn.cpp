// fuzz_dn.cpp - the DN parser through every DN-taking function, checking
// that the writers agree with each other and that what they write parses
// back to the same thing.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "ldap.h"
#include "text/dn.h"

namespace {

std::vector<std::string> take(char **a) {
    std::vector<std::string> out;
    if (!a) return out;
    for (char **p = a; *p; ++p) out.emplace_back(*p);
    ldap_value_free(a);
    return out;
}

std::string join(const std::vector<std::string> &v, char sep) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) s += sep;
        s += v[i];
    }
    return s;
}

// An empty value (a hex value of no octets) is written as nothing, so it
// cannot come back the same. Values never hold a zero byte.
bool cannot_round_trip(const char *dn) {
    parsed_dn pd;
    if (ldap_parse_dn(dn, &pd) != 0) return false;
    bool empty = false;
    for (parsed_rdn *r = pd.rdns; r; r = r->next) {
        for (parsed_ava *a = r->avas; a; a = a->next) {
            if (strlen(a->value) != a->value_len) abort();
            if (a->value_len == 0) empty = true;
        }
    }
    ldap_free_parsed_dn(&pd);
    return empty;
}

void check(bool ok) {
    if (!ok) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string in(reinterpret_cast<const char *>(data), size);
    const char *dn = in.c_str();   // stops at the first zero byte, as a caller's string would

    char **types = ldap_explode_dn(dn, 0);
    char **values = ldap_explode_dn(dn, 1);
    char **rdn = ldap_explode_rdn(dn, 0);
    char **rdn_values = ldap_explode_rdn(dn, 1);
    char *ufn = ldap_dn2ufn(dn);
    char **dns = ldap_explode_dns(dn);
    bool dns_style = ldap_is_dns_dn(dn) == 1;

    check((types == nullptr) == (values == nullptr));
    check((rdn == nullptr) == (rdn_values == nullptr));
    check((types == nullptr) == (ufn == nullptr));
    check(dns != nullptr);
    if (!dns_style) check((types == nullptr) == (rdn == nullptr));

    auto t = take(types), v = take(values), r = take(rdn), rv = take(rdn_values), d = take(dns);
    std::string u = ufn ? ufn : "";
    ldap_memfree(ufn);

    if (dns_style) {
        check(t == d && v == d && u == in.substr(0, strlen(dn)));
    } else if (!t.empty()) {
        check(t.size() == v.size() && r.size() == rv.size());
        check(u == join(v, ','));
        if (!cannot_round_trip(dn)) {
            // written-back RDNs parse to themselves
            std::string again = join(t, ',');
            check(take(ldap_explode_dn(again.c_str(), 0)) == t);
        }
    }

    int n = size ? data[0] % 17 + 1 : 3;
    int h = get_hash_value(dn, n);
    check(h >= 1 && h <= n);
    // a split of the input as DN and base
    size_t cut = size ? data[size - 1] % (strlen(dn) + 1) : 0;
    h = get_hash_value_from_dn(dn, dn + cut, n);
    check(h == -1 || (h >= 1 && h <= n));
    return 0;
}
