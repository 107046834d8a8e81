// controls_fixture.h - a session that never connects, control arrays
// spelled in hex, and the allocation-failure loop the builders and parsers
// share.
#ifndef VELORN_TESTS_UNIT_CONTROLS_FIXTURE_H
#define VELORN_TESTS_UNIT_CONTROLS_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/alloc.h"
#include "ldap.h"
#include "support/hex_text.h"

namespace velorn_test {

inline std::string hex(const struct berval &bv) {
    return bv.bv_val ? hex_text(bv.bv_val, bv.bv_len, true) : std::string("(none)");
}
inline std::string hex(const LDAPControl *c) { return c ? hex(c->ldctl_value) : std::string("(no control)"); }

// Controls with the given OIDs and hex values, owned by the holder.
class CtrlList {
public:
    void add(const char *oid, const std::string &hexvalue) {
        values_.push_back(unhex(hexvalue));
        oids_.push_back(oid);
    }
    LDAPControl **get() {
        ctrls_.resize(values_.size());
        ptrs_.clear();
        for (size_t i = 0; i < values_.size(); ++i) {
            ctrls_[i].ldctl_oid = const_cast<char *>(oids_[i].c_str());
            ctrls_[i].ldctl_value.bv_len = static_cast<ber_len_t>(values_[i].size());
            ctrls_[i].ldctl_value.bv_val = values_[i].empty() ? nullptr : values_[i].data();
            ctrls_[i].ldctl_iscritical = 0;
            ptrs_.push_back(&ctrls_[i]);
        }
        ptrs_.push_back(nullptr);
        return ptrs_.data();
    }

private:
    std::vector<std::string> oids_, values_;
    std::vector<LDAPControl> ctrls_;
    std::vector<LDAPControl *> ptrs_;
};

class ControlsTest : public ::testing::Test {
protected:
    void SetUp() override { ld = ldap_init("127.0.0.1", 9); ASSERT_NE(ld, nullptr); }
    void TearDown() override { ldap_unbind(ld); }
    LDAP *ld = nullptr;
};

// Runs call with the nth allocation failing, n = 1, 2, ... until it
// succeeds; every failing run must give one of the accepted codes, and
// check (given the code) must hold. Returns the number of failing runs.
inline int alloc_failure_loop(const std::function<int()> &call, const std::vector<int> &accepted,
                              const std::function<void(int)> &check) {
    for (long nth = 1; nth < 200; ++nth) {
        ldap_int_alloc_fail_after(nth);
        int rc = call();
        ldap_int_alloc_fail_after(0);
        check(rc);
        if (rc == LDAP_SUCCESS) return static_cast<int>(nth - 1);
        bool ok = false;
        for (int a : accepted) ok = ok || rc == a;
        EXPECT_TRUE(ok) << "allocation " << nth << " gave " << rc;
    }
    ADD_FAILURE() << "never succeeded";
    return -1;
}

} // namespace velorn_test

#endif
