// alloc.cpp - allocation wrappers with a fault-injection hook for tests.
// Takes no locks. The counters every allocation bumps are spread over
// cache-line-sized slots, one per thread while they last, so that threads
// allocating at once do not meet on one line; the totals are the sums.
#include "common/alloc.h"

#include <atomic>
#include <string.h>
#ifdef _WIN32
#include <windows.h>
#endif

namespace {
std::atomic<long> g_fail_countdown{0};   // 0 = never fail
std::atomic<bool> g_failing{false};

constexpr unsigned kSlots = 64;
struct alignas(64) Slot {
    std::atomic<long> count{0};
    std::atomic<unsigned long long> bytes{0};
};
Slot g_slots[kSlots];
std::atomic<unsigned> g_next_slot{0};
// The calling thread's slot plus one (0: none taken yet). The first
// kSlots - 1 threads own theirs; every later thread shares the last one.
// Initial-exec: one load relative to the thread pointer, not a lookup call
// on every allocation (four octets fit the static surplus even when the
// library is loaded late).
__attribute__((tls_model("initial-exec"))) thread_local unsigned t_slot = 0;

void note_allocation(size_t n) noexcept {
    unsigned s = t_slot;
    if (s == 0) {
        unsigned k = g_next_slot.fetch_add(1, std::memory_order_relaxed);
        s = (k < kSlots - 1 ? k : kSlots - 1) + 1;
        t_slot = s;
    }
    Slot &slot = g_slots[s - 1];
    if (s < kSlots) {
        // Only this thread writes its slot: no read-modify-write needed.
        slot.count.store(slot.count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        slot.bytes.store(slot.bytes.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    } else {
        slot.count.fetch_add(1, std::memory_order_relaxed);
        slot.bytes.fetch_add(n, std::memory_order_relaxed);
    }
}

bool should_fail(size_t n) noexcept {
    note_allocation(n);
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

long ldap_int_alloc_count() noexcept {
    long sum = 0;
    for (const Slot &s : g_slots) sum += s.count.load();
    return sum;
}

unsigned long long ldap_int_alloc_bytes() noexcept {
    unsigned long long sum = 0;
    for (const Slot &s : g_slots) sum += s.bytes.load();
    return sum;
}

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

void ldap_int_wipe(void *p, size_t n) noexcept {
    if (!p || n == 0) return;
#ifdef _WIN32
    SecureZeroMemory(p, n);
#else
    explicit_bzero(p, n);
#endif
}
