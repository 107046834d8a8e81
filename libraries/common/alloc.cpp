// alloc.cpp - allocation wrappers with a fault-injection hook for tests.
// Takes no locks; the counters are atomics.
#include "common/alloc.h"

#include <atomic>
#include <string.h>

namespace {
std::atomic<long> g_fail_countdown{0};   // 0 = never fail
std::atomic<bool> g_failing{false};
std::atomic<long> g_count{0};
std::atomic<unsigned long long> g_bytes{0};

bool should_fail(size_t n) noexcept {
    g_count.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(n, std::memory_order_relaxed);
    if (g_failing.load(std::memory_order_relaxed)) return true;
    long c = g_fail_countdown.load(std::memory_order_relaxed);
    if (c <= 0) return false;
    if (g_fail_countdown.fetch_sub(1, std::memory_order_relaxed) == 1) {
        g_failing.store(true, std::memory_order_relaxed);
        return true;
    }
    return false;
}
} // namespace

void ldap_int_alloc_fail_after(long nth) noexcept {
    g_failing.store(false);
    g_fail_countdown.store(nth > 0 ? nth : 0);
}

long ldap_int_alloc_count() noexcept { return g_count.load(); }

unsigned long long ldap_int_alloc_bytes() noexcept { return g_bytes.load(); }

void *ldap_int_malloc(size_t n) noexcept {
    if (should_fail(n)) return nullptr;
    return malloc(n ? n : 1);
}

void *ldap_int_calloc(size_t count, size_t size) noexcept {
    // An overflowing product is refused by calloc itself; count what fits.
    if (should_fail(size && count > static_cast<size_t>(-1) / size ? static_cast<size_t>(-1) : count * size))
        return nullptr;
    if (count == 0 || size == 0) return calloc(1, 1);
    return calloc(count, size);
}

void *ldap_int_realloc(void *p, size_t n) noexcept {
    if (should_fail(n)) return nullptr;
    return realloc(p, n ? n : 1);
}

char *ldap_int_strdup(const char *s) noexcept {
    if (!s) return nullptr;
    size_t n = strlen(s);
    char *d = static_cast<char *>(ldap_int_malloc(n + 1));
    if (d) memcpy(d, s, n + 1);
    return d;
}

char *ldap_int_strndup(const char *s, size_t n) noexcept {
    if (!s) return nullptr;
    size_t len = strnlen(s, n);
    char *d = static_cast<char *>(ldap_int_malloc(len + 1));
    if (d) {
        memcpy(d, s, len);
        d[len] = '\0';
    }
    return d;
}
