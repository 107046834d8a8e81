// test_hostlist.cpp - splitting host lists into entries and entries into
// host and port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/transport.h"

namespace {

struct EntryCase {
    const char *entry;
    bool ok;
    const char *host;
    int port;
};

// Default port 389 throughout.
const EntryCase kEntries[] = {
    {"ldap.example", true, "ldap.example", 389},
    {"ldap.example:636", true, "ldap.example", 636},
    {"h:abc", true, "h", 0},              // not a number: port 0
    {"h:", true, "h", 0},
    {"h:12ab", true, "h", 12},            // digits up to the first other character
    {"h:0", true, "h", 0},
    {"h:65535", true, "h", 65535},
    {"h:65536", false, "", 0},            // would wrap to another port
    {"h:99999999999999999999", false, "", 0},
    {"h:-1", false, "", 0},
    {"h:+7", true, "h", 7},
    {":636", true, "", 636},
    {"[::1]:636", true, "::1", 636},
    {"[::1]", true, "::1", 389},
    {"::1", true, "::1", 389},
    {"fe80::1%lo", true, "fe80::1%lo", 389},
    {"[fe80::1%lo]:10389", true, "fe80::1%lo", 10389},
    {"[::1]:x", true, "::1", 0},
    {"[::1]x:5", true, "::1", 389},       // the port must follow ] directly
    {"::1]:5", true, "::1", 5},           // no [: the address starts the entry
    {"[::1", true, "[::1", 389},          // no ]: the whole entry
    {"a:b:c", true, "a:b:c", 389},        // two colons make it an IPv6 form
    {"[]:5::", true, "", 5},
};

TEST(HostEntry, Forms) {
    for (const auto &c : kEntries) {
        SCOPED_TRACE(c.entry);
        char host[kHostEntryMax];
        int port = -7;
        int rc = parse_host_entry(c.entry, strlen(c.entry), 389, host, sizeof host, &port);
        ASSERT_EQ(rc == 0, c.ok);
        if (!c.ok) continue;
        EXPECT_STREQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
}

TEST(HostEntry, LengthLimits) {
    char host[kHostEntryMax];
    int port = 0;
    std::string longest(kHostEntryMax - 1, 'a');
    ASSERT_EQ(parse_host_entry(longest.data(), longest.size(), 1, host, sizeof host, &port), 0);
    EXPECT_EQ(std::string(host), longest);
    std::string too_long(kHostEntryMax, 'a');
    EXPECT_EQ(parse_host_entry(too_long.data(), too_long.size(), 1, host, sizeof host, &port), -1);
    // A small host buffer refuses instead of cutting the name.
    char small[4];
    EXPECT_EQ(parse_host_entry("abcd:1", 6, 1, small, sizeof small, &port), -1);
    EXPECT_EQ(parse_host_entry("abc:1", 5, 1, small, sizeof small, &port), 0);
    EXPECT_STREQ(small, "abc");
}

std::vector<std::string> split(const char *list) {
    std::vector<std::string> out;
    const char *cursor = list;
    size_t len = 0;
    while (const char *e = next_host_entry(&cursor, &len)) out.emplace_back(e, len);
    return out;
}

TEST(HostList, Split) {
    using V = std::vector<std::string>;
    EXPECT_EQ(split("a"), V{"a"});
    EXPECT_EQ(split("  a   b:1 [::1]:2  "), (V{"a", "b:1", "[::1]:2"}));
    EXPECT_EQ(split(""), V{});
    EXPECT_EQ(split("    "), V{});
    // Only spaces separate entries.
    EXPECT_EQ(split("a\tb"), V{"a\tb"});
}

} // namespace
