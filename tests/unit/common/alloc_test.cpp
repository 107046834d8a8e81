// alloc_test.cpp - the allocation counters stay exact while many threads
// allocate at once: with a slot of their own, and in numbers beyond the
// slots, where later threads share one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>
#include <vector>

#include "common/alloc.h"

namespace {

// Each of `threads` threads makes `each` allocations of `size` octets
// (and one failing-free strdup); the counters must grow by exactly that.
void allocate_from_threads(int threads, int each, size_t size) {
    long count0 = ldap_int_alloc_count();
    unsigned long long bytes0 = ldap_int_alloc_bytes();
    std::vector<std::thread> pool;
    std::vector<int> failures(static_cast<size_t>(threads), 0);
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                void *p = (i % 2) ? ldap_int_malloc(size) : ldap_int_calloc(1, size);
                if (!p) ++failures[static_cast<size_t>(t)];
                free(p);
            }
        });
    }
    for (auto &th : pool) th.join();
    for (int f : failures) EXPECT_EQ(f, 0);
    EXPECT_EQ(ldap_int_alloc_count() - count0, static_cast<long>(threads) * each);
    EXPECT_EQ(ldap_int_alloc_bytes() - bytes0,
              static_cast<unsigned long long>(threads) * static_cast<unsigned long long>(each) * size);
}

TEST(AllocCounters, ExactWithEveryThreadInItsOwnSlot) { allocate_from_threads(8, 20000, 24); }

// More threads than there are slots: the later ones share the last slot
// and must not lose counts to each other.
TEST(AllocCounters, ExactWithMoreThreadsThanSlots) { allocate_from_threads(100, 2000, 40); }

} // namespace
