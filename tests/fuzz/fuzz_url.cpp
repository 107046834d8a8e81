// fuzz_url.cpp - the input is an LDAP URL, or a host argument made of
// them, as a caller or a server's referral hands one over.
//
// Both parse calls must agree with each other and with the quick check;
// a parsed record is written back as a URL with every component escaped
// and must parse to the same fields. A host argument that reads as a list
// gives a host list that the connection layer reads back to the same
// hosts and ports, entry for entry.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include "ldap.h"
#include "referral/referral.h"
#include "transport/transport.h"

namespace {

// Aborts rather than asserting, so the checks still run in a build with NDEBUG, and the fuzzer
// sees the failure as a crash.
void check(bool ok) {
    if (!ok) abort();
}

using Opt = std::optional<std::string>;
// Keeps a null pointer apart from an empty string, so a missing component never compares equal to
// an empty one.
Opt str(const char *s) { return s ? Opt(s) : std::nullopt; }

// An owning copy of a parsed record, compared member by member. has_attrs records whether the
// array pointer was set, because an empty array and a null one both leave attrs empty.
struct Fields {
    Opt scheme, host;
    int port;
    Opt dn;
    std::vector<std::string> attrs;
    bool has_attrs;
    int scope;
    Opt filter;
    bool operator==(const Fields &) const = default;
};

Fields fields_of(const LDAPURLDesc *lud) {
    Fields f{str(lud->lud_scheme), str(lud->lud_host), lud->lud_port, str(lud->lud_dn), {}, lud->lud_attrs != nullptr,
             lud->lud_scope, str(lud->lud_filter)};
    for (char **a = lud->lud_attrs; a && *a; ++a) f.attrs.emplace_back(*a);
    return f;
}

// Percent-encodes every byte outside letters, digits and "-._=()*". A comma inside an attribute
// becomes %2C, so it can't be mistaken for the separator write_back puts between attributes.
std::string escape(const std::string &s) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr("-._=()*", c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

std::string write_back(const Fields &f) {
    std::string url = *f.scheme + "://";
    // Escaped, a host has no colon left, so it is decoded again.
    if (f.host) url += escape(*f.host);
    // A negative port means the URL named none; leaving it out lets the second parse arrive at the
    // same negative value.
    if (f.port >= 0) url += ":" + std::to_string(f.port);
    url += "/" + (f.dn ? escape(*f.dn) : "") + "?";
    for (size_t i = 0; i < f.attrs.size(); ++i) url += (i ? "," : "") + escape(f.attrs[i]);
    static const char *const scopes[] = {"base", "one", "sub"};
    url += std::string("?") + (f.scope >= 0 ? scopes[f.scope] : "") + "?" + (f.filter ? escape(*f.filter) : "");
    return url;
}

// With raw set, absent parts show as negative numbers or null, and the record must survive being
// written back and parsed again. Without it, defaults must already be filled in: no negative port
// or scope, and a filter present.
void check_record(LDAPURLDesc *lud, bool raw) {
    check(lud != nullptr && lud->lud_string == nullptr && lud->lud_scheme != nullptr);
    check(strcasecmp(lud->lud_scheme, "ldap") == 0 || strcasecmp(lud->lud_scheme, "ldaps") == 0);
    // Only the two schemes passed the check above, so a length of 5 means ldaps.
    bool secure = strlen(lud->lud_scheme) == 5;
    check(lud->lud_port >= (raw ? (secure ? -2 : -1) : 0) && lud->lud_port <= 65535);
    // The range alone would let -1 through for ldaps; a negative port has to be the marker of its
    // own scheme.
    if (raw) check(lud->lud_port >= 0 || lud->lud_port == (secure ? -2 : -1));
    check(lud->lud_scope >= (raw ? -1 : 0) && lud->lud_scope <= 2);
    check(raw || lud->lud_filter != nullptr);
    if (lud->lud_host) {
        check(*lud->lud_host != '\0');
        // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative
        // and fail the comparison.
        for (const char *p = lud->lud_host; *p; ++p) check(static_cast<unsigned char>(*p) > 0x20 && *p != 0x7f);
    }
    check(!lud->lud_dn || *lud->lud_dn);
    check(!lud->lud_filter || *lud->lud_filter);
    if (lud->lud_attrs) {
        check(lud->lud_attrs[0] != nullptr);
        for (char **a = lud->lud_attrs; *a; ++a) check(**a != '\0');
    }
    if (!raw) return;
    Fields f = fields_of(lud);
    std::string again = write_back(f);
    LDAPURLDesc *lud2 = nullptr;
    check(ldap_url_parse_internal(again.c_str(), &lud2) == LDAP_SUCCESS);
    check(fields_of(lud2) == f);
    ldap_free_urldesc(lud2);
}

// Each blank-separated entry, parsed on its own.
std::vector<LDAPURLDesc *> parse_entries(const std::string &arg) {
    std::vector<LDAPURLDesc *> out;
    size_t pos = 0;
    while (true) {
        // Runs of blanks count as one separator, and trailing blanks end the loop without adding
        // an entry.
        pos = arg.find_first_not_of(" \t\r\n", pos);
        if (pos == std::string::npos) break;
        size_t end = arg.find_first_of(" \t\r\n", pos);
        std::string entry = arg.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        LDAPURLDesc *lud = nullptr;
        check(ldap_url_parse_internal(entry.c_str(), &lud) == LDAP_SUCCESS);
        out.push_back(lud);
        if (end == std::string::npos) break;
        pos = end;
    }
    return out;
}

// When the list call succeeds, every entry must also parse on its own, and the two views are
// compared in order. On failure neither output may be set.
void check_host_list(const std::string &arg) {
    char *hosts = nullptr, *dn = nullptr;
    // Starts outside the valid values, so a success that leaves it unset is caught.
    int secure = -1;
    int rc = ldap_url_host_list(arg.c_str(), &hosts, &dn, &secure);
    if (rc != LDAP_SUCCESS) {
        check(!hosts && !dn);
        return;
    }
    check(secure == 0 || secure == 1);
    std::vector<LDAPURLDesc *> entries = parse_entries(arg);
    check(!entries.empty());
    if (!hosts) {
        for (LDAPURLDesc *lud : entries) check(lud->lud_host == nullptr);
        check(str(dn) == str(entries[0]->lud_dn));
    } else {
        check(dn == nullptr);
        const char *cursor = hosts;
        size_t len = 0, i = 0;
        while (const char *entry = next_host_entry(&cursor, &len)) {
            check(i < entries.size());
            LDAPURLDesc *lud = entries[i++];
            // The index has already moved on, so an entry too long for the buffer is skipped yet
            // still counted in the final comparison.
            if (len >= kHostEntryMax) continue;
            char host[kHostEntryMax];
            int port = -1;
            check(parse_host_entry(entry, len, 7, host, sizeof host, &port) == 0);
            check(strcmp(host, lud->lud_host) == 0);
            // 7 is the default handed to parse_host_entry, so it is expected back when the URL has
            // no port or port 0.
            check(port == (lud->lud_port > 0 ? lud->lud_port : 7));
        }
        check(i == entries.size());
    }
    for (LDAPURLDesc *lud : entries) ldap_free_urldesc(lud);
    free(hosts);
    free(dn);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string in(reinterpret_cast<const char *>(data), size);
    const char *url = in.c_str();   // stops at the first zero byte, as a caller's string would

    LDAPURLDesc *raw = nullptr, *full = nullptr;
    int rc_raw = ldap_url_parse_internal(url, &raw);
    int rc_full = ldap_url_parse(url, &full);
    check(rc_raw == rc_full);
    check((rc_raw == LDAP_SUCCESS) == (raw != nullptr) && (rc_full == LDAP_SUCCESS) == (full != nullptr));
    check(rc_raw == LDAP_SUCCESS || rc_raw == LDAP_URL_NOT_LDAP || rc_raw == LDAP_INVALID_SYNTAX ||
          rc_raw == LDAP_URL_BAD_SCOPE);
    // The quick check answers only whether this is an LDAP URL; one with bad syntax or a bad scope
    // must still give 1.
    check((rc_raw != LDAP_URL_NOT_LDAP) == (ldap_is_ldap_url(url) == 1));
    if (raw) {
        check_record(raw, true);
        check_record(full, false);
        Fields r = fields_of(raw), d = fields_of(full);
        check(r.scheme == d.scheme && r.host == d.host && r.dn == d.dn && r.attrs == d.attrs);
        // The raw markers become real defaults in the full record: -1 turns into 389 and -2 into
        // 636, while an explicit port, even 0, stays as it is.
        check(d.port == (r.port == -1 ? 389 : r.port == -2 ? 636 : r.port));
        check(d.scope == (r.scope == -1 ? 0 : r.scope));
        check(d.filter == (r.filter ? r.filter : Opt("(objectClass=*)")));
    }
    ldap_free_urldesc(raw);
    ldap_free_urldesc(full);

    // Runs whatever the single-URL parses returned, since the same input may be a list of several
    // URLs.
    check_host_list(url);
    return 0;
}
