// What a password modify exchange leaves in the trace with BER packet
// dumps on: the old, new and generated passwords are masked in every hex
// dump (request written, response read), while the rest of the messages
// stays readable. The trace file is named before anything in the process
// starts the trace library.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "debug/ldapdbg.h"
#include "ldap.h"
#include "support/scripted_server.h"
#include "support/trace_file.h"

using velorn_test::Bytes;
using velorn_test::ber_str;
using velorn_test::ber_tlv;
using velorn_test::concat;
using velorn_test::extended_response;
using velorn_test::ScriptedServer;

namespace {

velorn_test::TraceFile g_trace;

std::string read_all() { return g_trace.read_from(0); }

// The octets of each hex dump ("dump: N octets", then 16 octets a line).
std::vector<std::string> dumps_in(const std::string &t) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < t.size()) {
        size_t eol = t.find('\n', pos);
        if (eol == std::string::npos) eol = t.size();
        std::string line = t.substr(pos, eol - pos);
        pos = eol + 1;
        if (line.find("] dump: ") != std::string::npos && line.find(" octets") != std::string::npos) {
            out.emplace_back();
            continue;
        }
        if (out.empty() || line.size() < 12 || line.compare(0, 2, "  ") != 0 || line[10] != ' ') continue;
        for (size_t i = 0; i < 16; ++i) {
            size_t h = 12 + i * 3;
            if (h + 2 > line.size() || line[h] == ' ') break;
            out.back().push_back(static_cast<char>(std::stoi(line.substr(h, 2), nullptr, 16)));
        }
    }
    return out;
}

std::string s(const Bytes &b) { return std::string(b.begin(), b.end()); }

TEST(ExtendedTrace, PasswordModifyValuesNeverReachADump) {
    const std::string user = "uid=someone,ou=People,o=x";
    const std::string oldpw = "Old-Secret-7781", newpw = "New-Secret-9923", genpw = "Gen-Secret-4410";
    const std::string oid = "1.3.6.1.4.1.4203.1.11.1";
    // A request with all three fields, and one with the new password only
    // whose value is no sequence at all (masked whole).
    const std::string value =
        s(ber_tlv(0x30, concat({ber_str(0x80, user), ber_str(0x81, oldpw), ber_str(0x82, newpw)})));
    const std::string odd = std::string("\x04\x0f", 2) + newpw;
    struct Case {
        const char *name;
        std::string request_value;
        Bytes response;
        std::vector<std::string> secrets;
        std::vector<std::string> visible;
    } cases[] = {
        {"change with a generated password back", value,
         extended_response(1, 0, "", "", s(ber_tlv(0x30, ber_str(0x80, genpw)))), {oldpw, newpw, genpw},
         {user, oid}},
        {"named response", value, extended_response(1, 0, "", oid, s(ber_tlv(0x30, ber_str(0x80, genpw)))),
         {oldpw, newpw, genpw}, {user}},
        {"a value that is no sequence", odd, extended_response(1, 0, ""), {newpw}, {oid}},
    };
    write_ldap_debug(0xffffffff);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        size_t start = read_all().size();
        ScriptedServer server;
        server.expect_request().reply(c.response);
        LDAP *ld = ldap_init("127.0.0.1", server.port());
        ASSERT_NE(ld, nullptr);
        berval v{static_cast<ber_len_t>(c.request_value.size()), const_cast<char *>(c.request_value.data())};
        char *roid = nullptr;
        berval *data = nullptr;
        EXPECT_EQ(ldap_extended_operation_s(ld, oid.c_str(), &v, nullptr, nullptr, &roid, &data), LDAP_SUCCESS);
        ldap_memfree(roid);
        ber_bvfree(data);
        ldap_unbind(ld);
        ASSERT_TRUE(server.wait_done()) << server.failure();
        std::string t = read_all().substr(start);
        std::vector<std::string> d = dumps_in(t);
        ASSERT_GE(d.size(), 2u) << "no dumps of the request and the response";
        std::string all = t;
        for (const auto &x : d) all += x;
        for (const auto &secret : c.secrets) EXPECT_EQ(all.find(secret), std::string::npos) << secret;
        // The exchange itself is still in the dumps: the request was
        // dumped whole, with its OID and the user's DN.
        bool seen = false;
        for (const auto &x : d) {
            bool has_all = true;
            for (const auto &vis : c.visible) has_all = has_all && x.find(vis) != std::string::npos;
            seen = seen || has_all;
        }
        EXPECT_TRUE(seen) << t;
    }
    write_ldap_debug(0);
}

} // namespace
