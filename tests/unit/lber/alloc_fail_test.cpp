// alloc_fail_test.cpp - every allocation of the main codec sequences is
// made to fail in turn: each failure must surface as -1 or NULL, leave the
// element freeable, and leak nothing (ASan's leak checker watches).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/alloc.h"
#include "ldap.h"
#include "lber_test_util.h"

using namespace lbertest;

namespace {

// Runs seq with the nth allocation failing, for n = 1, 2, ... until a run
// completes without an injected failure; returns that run's output.
template <class Seq> std::string fail_each(Seq seq, int *failed_runs) {
    std::string out;
    for (long n = 1; n < 2000; ++n) {
        // Arming happens before the count is read, so used covers just what seq allocates. If seq
        // makes 7 allocations, runs 1 to 7 each lose one, and in run 8 used is 7, below n, which
        // ends the loop. This relies on a refused allocation being counted as well.
        ldap_int_alloc_fail_after(n);
        long before = ldap_int_alloc_count();
        out.clear();
        bool ok = seq(out);
        long used = ldap_int_alloc_count() - before;
        ldap_int_alloc_fail_after(0);
        if (used < n) {   // no allocation failed: this run is the reference
            EXPECT_TRUE(ok);
            return out;
        }
        EXPECT_FALSE(ok) << "allocation " << n << " failed, yet the sequence succeeded";
        ++*failed_runs;
    }
    // Reached when 1999 runs in a row each had a failure, so a sequence whose allocation count
    // keeps growing cannot loop forever.
    ADD_FAILURE() << "sequence never completed";
    return out;
}

const char *kVals[] = {"one", "two", nullptr};

bool fber_sequence(std::string &out) {
    FberPtr ber(fber_alloc_sized(16));   // small, so it must grow
    if (!ber) return false;
    attach_session(ber.get(), 0, 3);
    if (!ber->ber_no_xlate || !ber->ber_version) return false;   // test's own malloc
    std::string big(100, 'b');
    if (fber_printf(ber.get(), "{is{v}o}", 5, "caf\xE9", kVals, big.data(), 100) != 0) return false;
    struct berval *flat = nullptr;
    if (fber_flatten(ber.get(), &flat) != 0) return false;
    FberPtr in(fber_init2(flat));
    // The flattened copy is released before the check so that neither path leaks it. Decoding goes
    // on after this, so in must not depend on flat's memory.
    ber_bvfree(flat);
    if (!in) return false;
    attach_session(in.get(), 0, 3);
    ber_int_t i = 0;
    char *s = nullptr;
    char **v = nullptr;
    struct berval *o = nullptr;
    ber_tag_t rc = fber_scanf(in.get(), "{ia{v}O}", &i, &s, &v, &o);
    bool ok = rc != LBER_ERROR;
    // The text is built before the frees below, and only after a successful scan, since strlen and
    // v[0] need filled pointers.
    if (ok) out = std::to_string(i) + "|" + hex(s, strlen(s)) + "|" + v[0] + "," + v[1] + "|" +
                  std::to_string(o->bv_len);
    // These releases run after a failed scan too, which is why the pointers start as null.
    free(s);
    free_strvec(v);
    ber_bvfree(o);
    return ok;
}

bool fber_vector_sequence(std::string &out) {
    // One sequence of 9 content octets holding three one-letter strings, each as 04 01 and its
    // letter.
    FberPtr in = fber_from_hex("30 09 04 01 61 04 01 62 04 01 63");
    if (!in) return false;
    char **vec = nullptr;
    if (fber_get_string_vector(in.get(), &vec) != 0) return false;
    fber_terminate_string(in.get());
    out = std::string(vec[0]) + vec[1] + vec[2];
    // Only the array is freed here, not the single strings, and they are read while in is still
    // alive.
    free(vec);
    return true;
}

bool classic_sequence(std::string &out) {
    BerPtr ber(ber_alloc());
    if (!ber) return false;
    ber_int_t no_xlate = 0, version = 3;
    // The element borrows two stack variables. Both pointers must be cleared before BerPtr
    // releases the element, so the reset further down comes ahead of the first return that
    // follows.
    ber->ber_no_xlate = &no_xlate;
    ber->ber_version = &version;
    std::string big(3000, 'c');
    struct berval b1 = {3, const_cast<char *>("xyz")};
    struct berval *bvs[] = {&b1, nullptr};
    int rc = ber_printf(ber.get(), "{s{i[V]}o}", "\xE9t\xE9", 9, bvs, big.data(), 3000);
    ber->ber_no_xlate = ber->ber_version = nullptr;
    if (rc < 0) return false;
    struct berval *flat = nullptr;
    if (ber_flatten(ber.get(), &flat) != 0) return false;
    BerPtr in(ber_init2(flat));
    ber_bvfree(flat);
    if (!in) return false;
    in->ber_no_xlate = &no_xlate;
    in->ber_version = &version;
    char *s = nullptr;
    ber_int_t i = 0;
    struct berval **v = nullptr;
    struct berval o = {0, nullptr};
    ber_tag_t t = ber_scanf(in.get(), "{a{i{V}}o}", &s, &i, &v, &o);
    in->ber_no_xlate = in->ber_version = nullptr;
    bool ok = t != LBER_ERROR;
    if (ok) out = hex(s, strlen(s)) + "|" + std::to_string(i) + "|" + v[0]->bv_val + "|" +
                  std::to_string(o.bv_len);
    free(s);
    ber_bvecfree(v);
    // The 'o' letter fills a berval owned by the caller, so just its data is freed; 'O' in
    // fber_sequence hands back a whole berval instead.
    free(o.bv_val);
    return ok;
}

class AllocFail : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ldap_set_iconv_local_codepage("ISO88591"), 0); }
};

TEST_F(AllocFail, FberEncodeDecode) {
    int failed = 0;
    EXPECT_EQ(fail_each(fber_sequence, &failed), "5|63 61 66 E9|one,two|100");
    // Guards against a run where injection never bites: with no counted allocation, fail_each
    // would return the right text at once.
    EXPECT_GT(failed, 5);
}

TEST_F(AllocFail, FberStringVector) {
    int failed = 0;
    EXPECT_EQ(fail_each(fber_vector_sequence, &failed), "abc");
    EXPECT_GE(failed, 2);
}

TEST_F(AllocFail, ClassicEncodeDecode) {
    int failed = 0;
    EXPECT_EQ(fail_each(classic_sequence, &failed), "E9 74 E9|9|xyz|3000");
    EXPECT_GT(failed, 5);
}

} // namespace
