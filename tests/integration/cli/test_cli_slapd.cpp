// test_cli_slapd.cpp - runs the velorn-ldap tool as a separate process
// against the shared private server and checks its output (LDIF, JSON
// lines), its exit statuses, and that a password never leaks to its output
// or its trace file.
//
// Each test runs on the main thread; no locks. Nothing is written to the
// directory except by the delete test, which only removes an entry that does
// not exist.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "ldap.h"
#include "cli_runner.h"
#include "support/scripted_server.h"

namespace {

using namespace velorn_cli_test;

// Shifts six bits per character into v and emits an octet whenever eight or more are waiting.
// Decoding ends at the first "=", and leftover bits are dropped. Any other character outside the
// alphabet, a newline or space included, yields the marker text, so folded input must be joined
// first. For example "/9j/" has the values 63, 61, 35, 63 and gives the octets ff d8 ff.
std::string b64decode(const std::string &in) {
    static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned v = 0;
    int bits = 0;
    for (char c : in) {
        if (c == '=') break;
        size_t k = abc.find(c);
        if (k == std::string::npos) return "<bad base64>";
        // Old bits are never masked off: the unsigned shift lets them fall out at the top, and at
        // most the lowest 12 bits are still needed here.
        v = (v << 6) | static_cast<unsigned>(k);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((v >> bits) & 0xff);
        }
    }
    return out;
}

const std::string kPeople = "ou=People,dc=example,dc=com";

// Compares the whole output, so the framing counts too: an empty line after the version line and
// none after the last record. The attributes are expected as cn, mail, description although the
// request names description before mail, so the printed order is not the order of the arguments.
TEST(CliSearch, LdifEncodesNonAsciiValuesAndDns) {
    VELORN_SHARED_SLAPD_OR_SKIP(srv);
    ToolRun r = run_tool(cat({"search"}, cat(conn(*srv), {"-s", "base", "-b", "cn=Zoë Ångström," + kPeople,
                                                      "(objectClass=*)", "cn", "description", "mail"})));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "version: 1\n"
              "\n"
              "dn:: Y249Wm/DqyDDhW5nc3Ryw7ZtLG91PVBlb3BsZSxkYz1leGFtcGxlLGRjPWNvbQ==\n"
              "cn:: Wm/DqyDDhW5nc3Ryw7Zt\n"
              "mail: zoe@example.com\n"
              "description:: w4VuZ3N0csO2bSB1bml0cywgbmHDr3ZlIGNhZsOp\n");

    // ASCII values stay readable after a single colon. The leading "+" of the telephone number is
    // a legal first character in LDIF and must not trigger base64.
    r = run_tool(cat({"search"}, cat(conn(*srv), {"-s", "base", "-b", "uid=bob," + kPeople, "(objectClass=*)",
                                                  "sn", "telephoneNumber"})));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "version: 1\n\ndn: uid=bob," + kPeople + "\nsn: Baker\ntelephoneNumber: +1 555 0103\n");
}

// Rebuilds the value from its physical lines, as an LDIF reader would, then decodes it and
// compares it with the source file. Widths are gathered on the way, so folding and content are
// checked from the same output.
TEST(CliSearch, BinaryValueIsFoldedBase64OfTheExactOctets) {
    VELORN_SHARED_SLAPD_OR_SKIP(srv);
    ToolRun r = run_tool(
        cat({"search"}, cat(conn(*srv), {"-s", "base", "-b", "uid=photo," + kPeople, "(objectClass=*)", "jpegPhoto"})));
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line, b64;
    bool in_value = false;
    std::vector<size_t> widths;  // of the value's physical lines
    while (std::getline(lines, line)) {
        EXPECT_LE(line.size(), 76u) << line;
        // The prefix is 12 characters long, which is why substr(12) starts at the first base64
        // character. A full first line therefore carries 64 characters of the value.
        if (line.rfind("jpegPhoto:: ", 0) == 0) {
            in_value = true;
            b64 = line.substr(12);
            widths.push_back(line.size());
        } else if (in_value && !line.empty() && line[0] == ' ') {
            // Only the one folding space is dropped. It counts towards the width, so a full
            // continuation line holds 75 characters of the value.
            b64 += line.substr(1);
            widths.push_back(line.size());
        } else {
            // Any other line ends the value; without this, continuation lines of a later attribute
            // or DN would be appended to the photo.
            in_value = false;
        }
    }
    // Every line but the last is filled to the full 76 columns.
    ASSERT_GT(widths.size(), 3u);
    // Writing the bound as i + 1 < size leaves out the last line, which may be shorter, without
    // subtracting from an unsigned size.
    for (size_t i = 0; i + 1 < widths.size(); ++i) EXPECT_EQ(widths[i], 76u) << "line " << i;
    EXPECT_EQ(b64decode(b64), slurp(velorn_test::slapd_support_dir() + "/data/photo.jpg"));
}

// The server may return the three entries in any order, so each line is recognised by its DN and
// sets a flag. The flags and the line count work together: the count rejects extra lines, the
// flags reject a duplicate standing in for a missing entry.
TEST(CliSearch, JsonLinesOnePerEntry) {
    VELORN_SHARED_SLAPD_OR_SKIP(srv);
    ToolRun r = run_tool(cat({"search", "--json"},
                         cat(conn(*srv), {"-s", "one", "-b", kPeople, "(|(uid=bob)(uid=photo)(uid=zoe))", "sn",
                                          "jpegPhoto"})));
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    int n = 0;
    bool bob = false, photo = false, zoe = false;
    while (std::getline(lines, line)) {
        ++n;
        ASSERT_EQ(line.rfind("{\"dn\":\"", 0), 0u) << line;
        // The prefix assertion above has already returned on a short line, so size() - 2 cannot
        // wrap around here.
        ASSERT_EQ(line.substr(line.size() - 2), "}}") << line;
        if (line.find("\"dn\":\"uid=bob,") != std::string::npos) {
            bob = true;
            EXPECT_NE(line.find("\"sn\":[\"Baker\"]"), std::string::npos) << line;
        }
        if (line.find("\"dn\":\"uid=photo,") != std::string::npos) {
            photo = true;
            // A binary value is an object with a base64 member, where text values are plain
            // strings. "/9j/" encodes ff d8 ff, the first octets of a JPEG file.
            EXPECT_NE(line.find("\"jpegPhoto\":[{\"base64\":\"/9j/"), std::string::npos) << line;
        }
        if (line.find("\"dn\":\"cn=Zoë Ångström,") != std::string::npos) {
            zoe = true;
            EXPECT_NE(line.find("\"sn\":[\"Ångström\"]"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(n, 3);
    EXPECT_TRUE(bob && photo && zoe) << r.out;
}

// Hitting the limit is an error status, yet the entries received before it must still be printed.
// Status 4 is the LDAP code sizeLimitExceeded, passed through as the exit status.
TEST(CliSearch, SizeLimitStopsWithItsCodeAfterTheEntries) {
    VELORN_SHARED_SLAPD_OR_SKIP(srv);
    ToolRun r = run_tool(cat({"search", "--json"}, cat(conn(*srv), {"-z", "2", "-b", kPeople, "(uid=*)", "uid"})));
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find(ldap_err2string(LDAP_SIZELIMIT_EXCEEDED)), std::string::npos) << r.err;
    size_t lines = 0;
    // In JSON mode an entry is one line, so adding one per newline counts the entries.
    for (char c : r.out) lines += c == '\n';
    EXPECT_EQ(lines, 2u) << r.out;
}

// Runs a table of commands and checks that the exit status is the LDAP result code, whether the
// server or the tool itself found the fault. A successful compare does not exit with 0: true is 6
// and false is 5, and neither writes to stderr.
TEST(CliExit, StatusIsTheResultCodeWithTheServersDetails) {
    VELORN_SHARED_SLAPD_OR_SKIP(srv);
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        const char *out;  // expected in stdout, "" for no check
        const char *err;  // expected in stderr, "" for none at all
    };
    // The parent dc=example,dc=com exists, so the server can name it as the matched DN; one of the
    // cases relies on that detail reaching stderr.
    const std::string missing = "ou=Nowhere,dc=example,dc=com";
    // Codes 87 and 89 are the client library's own, for an unparsable filter and a bad parameter,
    // while 32 and 49 are results from the server. The bad password case calls conn with false and
    // gives its own -D and -w.
    const Case cases[] = {
        {"missing base", cat({"search"}, cat(conn(*srv), {"-b", missing})), 32, "", "No such object"},
        {"missing base matched", cat({"search"}, cat(conn(*srv), {"-b", missing})), 32, "",
         "matched DN: dc=example,dc=com"},
        {"bad password", cat({"bind"}, cat(conn(*srv, false), {"-D", srv->admin_dn, "-w", "not-the-password"})),
         49, "", "Invalid credentials"},
        {"good bind", cat({"bind"}, conn(*srv)), 0, "bind succeeded", ""},
        {"compare true", cat({"compare"}, cat(conn(*srv), {"uid=bob," + kPeople, "sn", "Baker"})), 6, "TRUE", ""},
        {"compare false", cat({"compare"}, cat(conn(*srv), {"uid=bob," + kPeople, "sn", "Brown"})), 5, "FALSE",
         ""},
        {"compare missing", cat({"compare"}, cat(conn(*srv), {"uid=nobody," + kPeople, "sn", "X"})), 32, "",
         "No such object"},
        {"delete missing", cat({"delete"}, cat(conn(*srv), {"uid=nobody," + kPeople})), 32, "", "No such object"},
        {"bad filter", cat({"search"}, cat(conn(*srv), {"-b", kPeople, "(uid=bob"})), 87, "", "filter"},
        {"bad scope", cat({"search"}, cat(conn(*srv), {"-s", "deep"})), 89, "", "scope"},
        {"help", {"search", "--help"}, 0, "Exit status", ""},
    };
    for (const Case &c : cases) {
        ToolRun r = run_tool(c.args);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
        // Searching for an empty string succeeds at position 0, so a case with "" for out passes
        // whatever was printed.
        EXPECT_NE(r.out.find(c.out), std::string::npos) << c.name << "\n" << r.out;
        if (*c.err)
            EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << "\n" << r.err;
        else
            EXPECT_EQ(r.err, "") << c.name;
    }
}

// Looks for the password in stdout, stderr and the trace, both as text and as hex digits, because
// a packet dump would show it in the second form. Only the start of the password is searched for,
// so a leak that is cut short is found as well.
TEST(CliSecrets, PasswordNeverInOutputOrTrace) {
    VELORN_SHARED_SLAPD_OR_SKIP(srv);
    const std::string trace = temp_path("trace");
    const std::string bad = "Zq9Xv7Wt-wrong";
    // A trace left by an earlier run could satisfy the checks that the trace was written, so the
    // test starts without one.
    unlink(trace.c_str());
    ToolRun r = run_tool(cat({"bind"}, cat(conn(*srv, false), {"-D", srv->admin_dn, "-w", bad, "-d", "0xffff"})),
                     {"VELORNLDAP_DEBUG_FILE=" + trace});
    EXPECT_EQ(r.status, 49) << r.err;
    std::string t = slurp(trace);
    // These two checks give the absence checks below their meaning: an empty or missing trace
    // would contain no password either.
    EXPECT_NE(t.find("ldap_simple_bind"), std::string::npos) << "the trace was not written";
    EXPECT_NE(t.find("dump:"), std::string::npos) << "no packet dump in the trace";
    for (const std::string *where : {&r.out, &r.err, &t}) {
        EXPECT_EQ(where->find("Zq9Xv7"), std::string::npos);
        EXPECT_EQ(where->find(hex_form("Zq9Xv7")), std::string::npos);
    }
    // The second run uses the same path, so the first trace is removed to keep the two apart.
    unlink(trace.c_str());

    // The same for a good password read from a file, through a search.
    r = run_tool(cat({"search"}, cat(conn(*srv), {"-s", "base", "-b", "", "-d", "0xffff"})),
                 {"VELORNLDAP_DEBUG_FILE=" + trace});
    EXPECT_EQ(r.status, 0) << r.err;
    t = slurp(trace);
    // An empty password would be found at position 0 of any text and make the checks below fail
    // for the wrong reason.
    ASSERT_FALSE(srv->admin_password.empty());
    for (const std::string *where : {&r.out, &r.err, &t}) {
        EXPECT_EQ(where->find(srv->admin_password), std::string::npos);
        EXPECT_EQ(where->find(hex_form(srv->admin_password.substr(0, 6))), std::string::npos);
    }
    unlink(trace.c_str());
}

// ---- SASL ------------------------------------------------------------------------

bool contains(const velorn_test::Bytes &hay, const velorn_test::Bytes &needle) {
    // Works on octets with their lengths, so a NUL inside the needle is matched like any other
    // octet.
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Plays the server from a script, so the exact octets of the bind can be inspected. The mechanism
// is typed in lower case but must appear as PLAIN both on the wire and in the message.
TEST(CliSasl, PlainSendsAuthzidAuthcidAndPasswordInOneMessage) {
    using namespace velorn_test;
    ScriptedServer server;
    // Answers message 1 with tag 0x61, a BindResponse, and result code 0.
    server.expect_request().reply(ldap_result_message(1, 0x61, 0)).hold();
    ToolRun r = run_tool({"bind", "-h", "127.0.0.1", "-p", std::to_string(server.port()), "-Y", "plain", "-U",
                          "alice", "-X", "u:bob", "-w", "s3cret"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "bind succeeded (SASL PLAIN as alice)\n");
    ASSERT_TRUE(server.wait_done()) << server.failure();
    std::vector<Request> reqs = server.requests();
    // Guards the index below; further requests after the bind are allowed.
    ASSERT_GE(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].op_tag, 0x60);
    // The length is given because the string holds NUL separators: 5 for u:bob, 1, 5 for alice, 1
    // and 6 for s3cret make 18. Without it the string would end at the first NUL.
    const std::string cred("u:bob\0alice\0s3cret", 18);
    EXPECT_TRUE(contains(reqs[0].octets, concat({ber_str(0x04, "PLAIN"), ber_str(0x04, cred)})));
}

TEST(CliSasl, ChallengeWithoutPluginEndsWithInProgress) {
    using namespace velorn_test;
    ScriptedServer server;
    // Hand-built BindResponse body: ENUMERATED 14 (saslBindInProgress), an empty matched DN, an
    // empty message, then the challenge under context tag 7, which holds the server's SASL
    // credentials.
    Bytes challenge = concat({hex("0a 01 0e 04 00 04 00"), ber_str(0x87, "nonce=\"abc\"")});
    server.expect_request().reply(ldap_message(1, 0x61, challenge)).hold();
    ToolRun r = run_tool({"bind", "-h", "127.0.0.1", "-p", std::to_string(server.port()), "-Y", "DIGEST-MD5"});
    EXPECT_EQ(r.status, LDAP_SASL_BIND_IN_PROGRESS) << r.err;
    EXPECT_NE(r.err.find(ldap_err2string(LDAP_SASL_BIND_IN_PROGRESS)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("SASL plug-in"), std::string::npos) << r.err;
    ASSERT_TRUE(server.wait_done()) << server.failure();
    std::vector<Request> reqs = server.requests();
    ASSERT_GE(reqs.size(), 1u);
    // The mechanism ends the request: no credentials were made up for it.
    const Bytes mech = ber_str(0x04, "DIGEST-MD5");
    const Bytes &req = reqs[0].octets;
    // Keeps the iterator arithmetic below from starting before the beginning of the request.
    ASSERT_GT(req.size(), mech.size());
    EXPECT_TRUE(std::equal(mech.begin(), mech.end(), req.end() - static_cast<long>(mech.size())));
}

// Covers a refusal by the server and then option mistakes. The refusal's exact code is left open;
// it only has to differ from 0 and from LDAP_PARAM_ERROR, which would mean that the tool had
// rejected the options itself.
TEST(CliSasl, ServerRefusalAndUsageErrors) {
    VELORN_SHARED_SLAPD_OR_SKIP(srv);
    const std::string trace = temp_path("sasl_trace");
    unlink(trace.c_str());
    // The private server offers PLAIN only over TLS, so it refuses the bind;
    // the password must still appear nowhere.
    ToolRun r = run_tool(cat({"bind"}, cat(conn(*srv, false), {"-Y", "PLAIN", "-U", "alice", "-w", "Pq4Rm8-plain",
                                                               "-d", "0xffff"})),
                         {"VELORNLDAP_DEBUG_FILE=" + trace});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.status, LDAP_PARAM_ERROR) << r.err;
    EXPECT_NE(r.err.find("bind: "), std::string::npos) << r.err;
    std::string t = slurp(trace);
    EXPECT_NE(t.find("ldap_sasl_bind"), std::string::npos) << "the trace was not written";
    for (const std::string *where : {&r.out, &r.err, &t}) {
        EXPECT_EQ(where->find("Pq4Rm8"), std::string::npos);
        EXPECT_EQ(where->find(hex_form("Pq4Rm8")), std::string::npos);
    }
    unlink(trace.c_str());

    const std::vector<std::string> bad[] = {
        {"-Y", "PLAIN", "-w", "x"},                   // no -U
        {"-Y", "PLAIN", "-U", "alice"},               // no password
        {"-U", "alice", "-w", "x"},                   // -U without -Y
        {"-Y", "EXTERNAL", "-D", "cn=someone"},       // EXTERNAL takes no identity
    };
    // The address given is that of a running server, so a failure to connect cannot be the cause
    // of the status.
    for (const std::vector<std::string> &args : bad) {
        r = run_tool(cat({"bind"}, cat(conn(*srv, false), args)));
        EXPECT_EQ(r.status, LDAP_PARAM_ERROR) << args[0] << " " << args[1] << "\n" << r.err;
        EXPECT_NE(r.err.find("-"), std::string::npos) << r.err;
    }
}

// ---- malformed entries ------------------------------------------------------

// An entry whose attribute list is not a SEQUENCE is reported on stderr
// with the decoding error as exit status, and none of it is printed as if
// it were a valid entry; the well-formed entry before it prints as usual.
TEST(CliSearch, MalformedEntryIsReportedAndFailsTheSearch) {
    using namespace velorn_test;
    // The list member holds raw BER that is placed after the DN, where the attribute list of an
    // entry belongs.
    struct Case {
        const char *name;
        Bytes list;
    };
    // One well-formed attribute: a SEQUENCE of the type and a SET (0x31) of values. The cases
    // reuse its shape so that a single tag is wrong at a time, such as 0x30 in place of 0x31
    // around the values.
    const Bytes cn = ber_tlv(0x30, concat({ber_str(0x04, "cn"), ber_tlv(0x31, ber_str(0x04, "x"))}));
    const Case cases[] = {
        {"attribute list as OCTET STRING", ber_tlv(0x04, cn)},
        {"attribute list as INTEGER", hex("02 01 00")},
        {"values as SEQUENCE", ber_tlv(0x30, ber_tlv(0x30, concat({ber_str(0x04, "cn"), ber_tlv(0x30, ber_str(0x04, "x"))})))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        // The tool binds before it searches even without a DN, so message 1 is the bind and the
        // search has message ID 2.
        server.expect_request().reply(ldap_result_message(1, 0x61, 0));
        // The script ends the search with result code 0, so the failing exit status can only come
        // from decoding the bad entry.
        server.expect_request()
            .reply(search_entry(2, "cn=ok", {{"cn", {"ok"}}}))
            .reply(ldap_message(2, 0x64, concat({ber_str(0x04, "cn=x"), c.list})))
            .reply(ldap_result_message(2, 0x65, 0))
            .hold();
        ToolRun r = run_tool({"search", "-h", "127.0.0.1", "-p", std::to_string(server.port()), "-s", "base", "-b",
                              "cn=x", "(objectClass=*)"});
        EXPECT_EQ(r.status, LDAP_DECODING_ERROR) << r.out << r.err;
        EXPECT_NE(r.out.find("dn: cn=ok\ncn: ok\n"), std::string::npos) << r.out;
        // The bad entry's DN must be missing from stdout but present on stderr, where it tells the
        // user which entry was dropped.
        EXPECT_EQ(r.out.find("dn: cn=x"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(ldap_err2string(LDAP_DECODING_ERROR)), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("cn=x"), std::string::npos) << r.err;
    }
}

} // namespace
