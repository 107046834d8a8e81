/*
 * ldap_dnhash.cpp - maps a string, or a DN by the RDN directly below a
 * base DN, to one of n partitions (get_hash_value, get_hash_value_from_dn).
 *
 * The arithmetic is fixed: partitions computed by other programs from the
 * same rule must agree with ours, so bytes are taken as signed 8-bit values
 * and the sum is kept in unsigned 32 bits. Nothing is allocated and no lock
 * is taken.
 */
#include <stdint.h>
#include <string.h>

#include "ldap.h"
#include "text/dn.h"

int ldap_dn_hash_text(std::string_view text, int n) noexcept {
    if (n <= 0) return -1;
    uint32_t h = 0;
    for (char ch : text) {
        int32_t c = static_cast<int8_t>(ch);
        h = h * 16u + static_cast<uint32_t>(c);
        uint32_t g = h & 0xF0000000u;
        if (g != 0) h ^= g >> 24;
        h &= 0x0FFFFFFFu;
    }
    return static_cast<int>((h % 5009u) % static_cast<uint32_t>(n)) + 1;
}

namespace {
/* ASCII case folding only: the partition of a DN must not follow the
 * process locale. */
bool ascii_ci_equal(const char *a, const char *b) {
    for (;; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
        if (!x) return true;
    }
}
} // namespace

int get_hash_value(const char *s, int n) noexcept {
    if (!s) return -1;
    return ldap_dn_hash_text(std::string_view(s), n);
}

int get_hash_value_from_dn(const char *dn, const char *base, int n) noexcept {
    if (!dn || !base || n <= 0) return -1;
    if (ascii_ci_equal(dn, base)) return 1;
    std::string_view d(dn), b(base);
    /* The base must be a whole ending of dn, set off by a comma. */
    if (d.size() <= b.size() || d.substr(d.size() - b.size()) != b) return -1;
    size_t comma = d.size() - b.size() - 1;
    if (d[comma] != ',') return -1;
    std::string_view above = d.substr(0, comma);
    size_t prev = above.rfind(',');
    std::string_view rdn = prev == std::string_view::npos ? above : above.substr(prev + 1);
    return ldap_dn_hash_text(rdn, n);
}
