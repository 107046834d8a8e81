// ops_session.h - small helpers shared by the operation tests against the
// private directory server: a bound session, DN sets from searches, a
// per-test container that is removed afterwards, and entry read-back.
//
// Only the public C interface is used. No locks of its own: a Session may be
// shared by threads because the library allows that; the helpers keep no
// state between calls.
#ifndef VELORN_TESTS_INTEGRATION_OPS_SESSION_H
#define VELORN_TESTS_INTEGRATION_OPS_SESSION_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ldap.h"
#include "support/slapd/slapd_fixture.h"

namespace velorn_ops_test {

using Values = std::vector<std::string>;
using Attrs = std::map<std::string, Values>;

// An unbound handle for the server; released at scope end.
struct Session {
    LDAP *ld = nullptr;
    explicit Session(const velorn_test::SlapdInstance &srv) { ld = ldap_init(srv.host.c_str(), srv.port); }
    ~Session() {
        if (ld) ldap_unbind(ld);
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
};

inline std::string lower_ascii(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The DNs of the entries a search returned (ASCII case folded, since the
// server may hand back attribute types in another case than stored), or
// the result code in *rc.
inline std::set<std::string> search_dns(LDAP *ld, const std::string &base, int scope, const char *filter,
                                        int *rc_out, int sizelimit = 0) {
    std::set<std::string> dns;
    LDAPMessage *res = nullptr;
    int rc = ldap_search_ext_s(ld, base.c_str(), scope, filter, nullptr, 0, nullptr, nullptr, nullptr,
                               sizelimit, &res);
    for (LDAPMessage *e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
        char *dn = ldap_get_dn(ld, e);
        if (dn) {
            dns.insert(lower_ascii(dn));
            ldap_memfree(dn);
        }
    }
    if (res) ldap_msgfree(res);
    *rc_out = rc;
    return dns;
}

// The attributes of one entry read with a base search (binary values kept
// as they are); empty with *rc set when it could not be read.
inline Attrs read_entry(LDAP *ld, const std::string &dn, int *rc_out, char **attrs = nullptr,
                        int attrsonly = 0) {
    Attrs out;
    LDAPMessage *res = nullptr;
    int rc = ldap_search_ext_s(ld, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", attrs, attrsonly, nullptr,
                               nullptr, nullptr, 0, &res);
    LDAPMessage *e = ldap_first_entry(ld, res);
    if (rc == LDAP_SUCCESS && e) {
        BerElement *ber = nullptr;
        for (char *a = ldap_first_attribute(ld, e, &ber); a; a = ldap_next_attribute(ld, e, ber)) {
            Values &slot = out[a];
            berval **vals = ldap_get_values_len(ld, e, a);
            for (int i = 0; vals && vals[i]; ++i) slot.emplace_back(vals[i]->bv_val, vals[i]->bv_len);
            if (vals) ldap_value_free_len(vals);
            ldap_memfree(a);
        }
        if (ber) ldap_ber_free(ber, 0);
    }
    if (res) ldap_msgfree(res);
    *rc_out = rc;
    return out;
}

// NULL-terminated arrays of modifications built from strings, kept alive
// by this object.
class Mods {
public:
    Mods &add(int op, const char *type, const Values &values) {
        auto &store = values_.emplace_back(values);
        auto &bvs = bvals_.emplace_back();
        auto &ptrs = bvptrs_.emplace_back();
        bvs.resize(store.size());
        for (size_t i = 0; i < store.size(); ++i) {
            bvs[i].bv_len = static_cast<ber_len_t>(store[i].size());
            bvs[i].bv_val = store[i].data();
        }
        for (auto &b : bvs) ptrs.push_back(&b);
        ptrs.push_back(nullptr);
        LDAPMod m{};
        m.mod_op = op | LDAP_MOD_BVALUES;
        m.mod_type = const_cast<char *>(type);
        m.mod_bvalues = values.empty() ? nullptr : ptrs.data();
        mods_.push_back(m);
        return *this;
    }
    LDAPMod **get() {
        ptrs_.clear();
        for (auto &m : mods_) ptrs_.push_back(&m);
        ptrs_.push_back(nullptr);
        return ptrs_.data();
    }

private:
    // Each add() fills its own inner vectors once; growing an outer vector
    // moves them, which keeps their buffers, so earlier pointers stay valid.
    std::vector<Values> values_;
    std::vector<std::vector<berval>> bvals_;
    std::vector<std::vector<berval *>> bvptrs_;
    std::vector<LDAPMod> mods_;
    std::vector<LDAPMod *> ptrs_;
};

// Deletes dn and everything below it, deepest entries first.
inline void delete_subtree(LDAP *ld, const std::string &dn) {
    LDAPMessage *res = nullptr;
    char noattrs[] = "1.1";
    char *attrs[] = {noattrs, nullptr};
    int rc = ldap_search_ext_s(ld, dn.c_str(), LDAP_SCOPE_SUBTREE, "(objectClass=*)", attrs, 0, nullptr,
                               nullptr, nullptr, 0, &res);
    std::vector<std::string> dns;
    for (LDAPMessage *e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
        char *d = ldap_get_dn(ld, e);
        if (d) dns.emplace_back(d);
        ldap_memfree(d);
    }
    if (res) ldap_msgfree(res);
    if (rc != LDAP_SUCCESS) return;
    // A child's DN is longer than its parent's.
    std::sort(dns.begin(), dns.end(), [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    for (const auto &d : dns) ldap_delete_ext_s(ld, d.c_str(), nullptr, nullptr);
}

// A name unique to this process and call, so that parallel runs against one
// server do not meet.
inline std::string unique_name(const char *what) {
    static std::atomic<int> counter{0};
    return std::string(what) + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

} // namespace velorn_ops_test

#endif
