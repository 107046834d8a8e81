// cred_record.cpp - reading the credentials record (cred_record.h).
#include "cred_record.h"

#include <string.h>

#include "ldap.h"

namespace {

// Splits a credentials record into pointers to its values without copying them, so the record's
// buffer must outlive the result. The enum's order indexes both the name table and the slot table,
// so a new item needs the same position in each.
enum { kAuthcid, kAuthzid, kPassword, kRealm, kSecprops, kNocanon, kItems };
const char *const kNames[kItems] = {"authcid", "authzid", "password", "realm", "secprops", "nocanon"};

} // namespace

int velorn_sasl_cred_parse(const char *data, size_t len, velorn_sasl_cred *out) noexcept {
    if (!out) return -1;
    memset(out, 0, sizeof *out);
    constexpr size_t kMagic = sizeof(LDAP_PLUGIN_CRED_MAGIC);   // with its NUL
    // The length test comes first so that memcmp stays inside the buffer; a record of the magic
    // alone parses with no items.
    if (!data || len < kMagic || memcmp(data, LDAP_PLUGIN_CRED_MAGIC, kMagic) != 0) return -1;
    // Items gather in a local, so a refusal midway leaves *out zeroed.
    velorn_sasl_cred r{};
    const char **text_slot[kItems] = {&r.authcid, &r.authzid, &r.password, &r.realm, &r.secprops, nullptr};
    bool seen[kItems] = {};
    const char *p = data + kMagic;
    const char *end = data + len;
    while (p < end) {
        const auto *nul = static_cast<const char *>(memchr(p, '\0', static_cast<size_t>(end - p)));
        if (!nul) return -1;   // the last item has no end
        // The first '=' before the NUL splits the item: "realm=A=B" gives the value "A=B", and
        // "=x" is refused.
        const auto *eq = static_cast<const char *>(memchr(p, '=', static_cast<size_t>(nul - p)));
        if (!eq || eq == p) return -1;
        size_t name_len = static_cast<size_t>(eq - p);
        const char *value = eq + 1;
        size_t value_len = static_cast<size_t>(nul - value);
        if (value_len > VELORN_SASL_CRED_VALUE_MAX) return -1;
        int which = -1;
        for (int i = 0; i < kItems; ++i)
            if (strlen(kNames[i]) == name_len && memcmp(kNames[i], p, name_len) == 0) which = i;
        if (which < 0 || seen[which]) return -1;
        seen[which] = true;
        if (which == kNocanon) {
            if (value_len != 1 || (value[0] != '0' && value[0] != '1')) return -1;
            r.nocanon = value[0] == '1';
        } else {
            *text_slot[which] = value;
            if (which == kPassword) r.password_len = value_len;
        }
        p = nul + 1;
    }
    *out = r;
    return 0;
}
