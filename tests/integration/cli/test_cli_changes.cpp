// test_cli_changes.cpp - the tool's add, modify, rename and delete commands
// against the private server: an LDIF change file applied and read back,
// failures that stop or let the run go on, dry runs, and the exit statuses.
//
// Every test works below its own ou=Cli<n>-<pid> subtree so that the
// sample entries other tests read stay as they are. Main thread only.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "cli_runner.h"

namespace {

using namespace velorn_cli_test;

// The lines of a search's LDIF output without the version line and blank
// lines, sorted, so that the server's attribute order does not matter.
std::vector<std::string> sorted_lines(const std::string &ldif) {
    std::vector<std::string> out;
    std::istringstream in(ldif);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line != "version: 1") out.push_back(line);
    std::sort(out.begin(), out.end());
    return out;
}

// Gives each test the shared server, a subtree DN of its own in ou_ and a scratch LDIF path in
// ldif_. The fixture does not create the subtree: a test adds it with ou_entry() and deletes it
// again at its end. The helpers dereference srv_, which holds because SetUp skips the test when
// there is no server.
class CliChanges : public testing::Test {
protected:
    void SetUp() override {
        // Static because a new fixture object is made for each test; the counter has to outlive
        // them. With the process id it yields names such as ou=Cli2-4242, which differ between
        // tests and between concurrent runs.
        static int n = 0;
        srv_ = velorn_test::shared_slapd(&why_);
        if (!srv_) GTEST_SKIP() << why_;
        ou_ = "ou=Cli" + std::to_string(++n) + "-" + std::to_string(getpid()) + ",dc=example,dc=com";
        ldif_ = temp_path("changes");
    }
    void TearDown() override { unlink(ldif_.c_str()); }

    ToolRun tool(const std::vector<std::string> &cmd, const std::vector<std::string> &more) {
        // The order is subcommand, connection options, then more, so operands such as DNs and
        // filters can go in more and end up last on the command line.
        return run_tool(cat(cat(cmd, conn(*srv_)), more));
    }
    // Exit status of a base search for dn (0 when it exists, 32 when not).
    int exists(const std::string &dn) {
        // "1.1" requests no attributes, so only the presence of the entry matters. The tool's exit
        // status is the LDAP result code, hence 32 for noSuchObject.
        return tool({"search"}, {"-s", "base", "-b", dn, "(objectClass=*)", "1.1"}).status;
    }
    std::string ou_entry() const {
        // Cuts the value between "ou=" and the first comma: for "ou=Cli1-42,dc=..." the comma is
        // at index 10, so 7 characters from index 3 give "Cli1-42". The blank line at the end
        // closes the record, so callers can append another directly.
        return "dn: " + ou_ + "\nchangetype: add\nobjectClass: organizationalUnit\nou: " + ou_.substr(3, ou_.find(',') - 3) +
               "\n\n";
    }

    const velorn_test::SlapdInstance *srv_ = nullptr;
    std::string why_, ou_, ldif_;
};

TEST_F(CliChanges, ChangeFileIsAppliedAndReadsBack) {
    const std::string photo_path = temp_path("photo");
    // The explicit length of 10 is needed because the data begins with a zero byte, where
    // construction from a plain C string would stop.
    const std::string photo("\x00\x01\xff\xfeJFIF\x00\x80", 10);
    spit(photo_path, photo);
    const std::string temp = "uid=temp," + ou_, moved = "uid=moved," + ou_, sub = "ou=Sub," + ou_;
    const std::string final_dn = "uid=final," + sub;
    // The records depend on their order: the entry is added, modified and renamed to uid=moved,
    // and ou=Sub must exist before the last record names it as newsuperior. The folded cn lines,
    // "Temp Us" and " er", join to "Temp User" because the leading space only marks the
    // continuation.
    spit(ldif_,
         "version: 1\n"
         "# the subtree of this test\n"
         + ou_entry() +
         "dn: " + temp + "\n"
         "objectClass: inetOrgPerson\n"
         "cn: Temp Us\n"
         " er\n"
         "sn: User\n"
         "description:: bGluZSBvbmUKbGluZSB0d28=\n"
         "jpegPhoto:< file://" + photo_path + "\n"
         "mail: temp@example.com\n"
         "telephoneNumber: +1 555 0199\n"
         "\n"
         "dn: " + temp + "\n"
         "changetype: modify\n"
         "add: mail\n"
         "mail: second@example.com\n"
         "-\n"
         "replace: sn\n"
         "sn: Replaced\n"
         "-\n"
         "delete: telephoneNumber\n"
         "-\n"
         "\n"
         "dn: " + temp + "\n"
         "changetype: modrdn\n"
         "newrdn: uid=moved\n"
         "deleteoldrdn: 1\n"
         "\n"
         "dn: " + sub + "\n"
         "changetype: add\n"
         "objectClass: organizationalUnit\n"
         "ou: Sub\n"
         "\n"
         "dn: " + moved + "\n"
         "changetype: moddn\n"
         "newrdn: uid=final\n"
         "deleteoldrdn: 0\n"
         "newsuperior: " + sub + "\n");
    // The uid=temp record has no changetype; -a makes such a record an addition instead of a
    // modification.
    ToolRun r = tool({"modify", "-a", "-f", ldif_}, {});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "adding entry \"" + ou_ + "\"\n"
                     "adding entry \"" + temp + "\"\n"
                     "modifying entry \"" + temp + "\"\n"
                     "renaming entry \"" + temp + "\" to \"uid=moved\"\n"
                     "adding entry \"" + sub + "\"\n"
                     "renaming entry \"" + moved + "\" to \"uid=final\" under \"" + sub + "\"\n");

    // telephoneNumber is requested although the change file deleted it, so its absence from the
    // result proves the deletion.
    r = tool({"search"}, {"-s", "base", "-b", final_dn, "(objectClass=*)", "objectClass", "cn", "sn", "mail", "uid",
                          "description", "jpegPhoto", "telephoneNumber"});
    ASSERT_EQ(r.status, 0) << r.err;
    // uid keeps "moved" beside "final" because the second rename had deleteoldrdn 0, while "temp"
    // is gone because the first had 1. The ten photo bytes come back as the 16 base64 characters
    // shown.
    EXPECT_EQ(sorted_lines(r.out), (std::vector<std::string>{
                                       "cn: Temp User",
                                       "description:: bGluZSBvbmUKbGluZSB0d28=",
                                       "dn: " + final_dn,
                                       "jpegPhoto:: AAH//kpGSUYAgA==",
                                       "mail: second@example.com",
                                       "mail: temp@example.com",
                                       "objectClass: inetOrgPerson",
                                       "sn: Replaced",
                                       "uid: final",
                                       "uid: moved",
                                   }))
        << r.out;
    EXPECT_EQ(exists(temp), 32);
    EXPECT_EQ(exists(moved), 32);

    // Deleting through standard input, leaves first.
    const std::string cleanup = temp_path("cleanup");
    spit(cleanup, "dn: " + final_dn + "\nchangetype: delete\n\ndn: " + sub + "\nchangetype: delete\n\n" + "dn: " +
                      ou_ + "\nchangetype: delete\n");
    r = run_tool(cat(cat({"modify"}, conn(*srv_)), {}), {}, cleanup);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "deleting entry \"" + final_dn + "\"\ndeleting entry \"" + sub + "\"\ndeleting entry \"" + ou_ +
                         "\"\n");
    EXPECT_EQ(exists(ou_), 32);
    unlink(cleanup.c_str());
    unlink(photo_path.c_str());
}

// What search writes, add reads back to the same entries: folded base64
// of a photo, base64 DNs and values, escaped DNs.
TEST_F(CliChanges, SearchOutputAddsBackToTheSameEntries) {
    const std::vector<std::string> people = {"-s", "one", "-b", "ou=People,dc=example,dc=com"};
    ToolRun before = tool({"search"}, people);
    ASSERT_EQ(before.status, 0) << before.err;
    // These two checks make sure the export really holds a photo and a base64 DN; without them the
    // round trip could pass without covering either.
    ASSERT_NE(before.out.find("\njpegPhoto:: "), std::string::npos);
    ASSERT_NE(before.out.find("\ndn:: "), std::string::npos);

    // Delete records made from the export's own dn lines ("dn: " or "dn:: ").
    std::string deletes;
    std::istringstream in(before.out);
    std::string line;
    int entries = 0;
    while (std::getline(in, line))
        if (line.rfind("dn:", 0) == 0) {
            deletes += line + "\nchangetype: delete\n\n";
            ++entries;
        }
    ASSERT_GT(entries, 10);
    spit(ldif_, deletes);
    ToolRun r = tool({"modify", "-f", ldif_}, {});
    ASSERT_EQ(r.status, 0) << r.err;
    // Only the version line is left when every entry below ou=People is gone, so the add that
    // follows starts from an empty container.
    ASSERT_EQ(tool({"search"}, people).out, "version: 1\n");

    // The export goes back in unchanged: its records have no changetype, and the add command takes
    // them as additions. This also restores the sample entries that other tests read.
    spit(ldif_, before.out);
    r = tool({"add", "-f", ldif_}, {});
    ASSERT_EQ(r.status, 0) << r.err;
    // Compared without sorting, so the entries and their attributes must also come back in the
    // same order.
    EXPECT_EQ(tool({"search"}, people).out, before.out);
}

TEST_F(CliChanges, FirstFailureStopsUnlessToldToGoOn) {
    // run_tool connects standard input to /dev/null by default, so /dev/stdin is empty here.
    ASSERT_EQ(tool({"add"}, {"-f", "/dev/stdin"}).status, 0);  // empty input: nothing to do
    spit(ldif_, ou_entry());
    ASSERT_EQ(tool({"add", "-f", ldif_}, {}).status, 0);
    const std::string x = "uid=x," + ou_;
    // Line 1: the subtree again (68); line 6: a good entry; line 12: bad base64.
    spit(ldif_, ou_entry() + "dn: " + x + "\nobjectClass: account\nuid: x\n\n" +
                    "dn: uid=y," + ou_ + "\nobjectClass: account\nuid:: !!notbase64\n");

    ToolRun r = tool({"add", "-f", ldif_}, {});
    EXPECT_EQ(r.status, 68) << r.err;
    EXPECT_NE(r.err.find("Already exists"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(ldif_ + ":1)"), std::string::npos) << r.err;
    EXPECT_EQ(exists(x), 32) << "the run went on after the failure";

    r = tool({"add", "-c", "-f", ldif_}, {});
    // With -c the run continues, yet the exit status stays that of the first failure, 68; the bad
    // base64 met later must not replace it.
    EXPECT_EQ(r.status, 68) << "the first failure's status: " << r.err;
    EXPECT_NE(r.err.find(ldif_ + ":12: "), std::string::npos) << r.err;
    EXPECT_EQ(exists(x), 0);
    EXPECT_EQ(exists("uid=y," + ou_), 32);

    // The child goes first, because a server refuses to delete an entry that still has entries
    // below it.
    spit(ldif_, "dn: " + x + "\nchangetype: delete\n\ndn: " + ou_ + "\nchangetype: delete\n");
    EXPECT_EQ(tool({"modify", "-f", ldif_}, {}).status, 0);
}

TEST_F(CliChanges, RenameAndDeleteCommands) {
    spit(ldif_, ou_entry() + "dn: uid=r1," + ou_ + "\nobjectClass: account\nuid: r1\n");
    ASSERT_EQ(tool({"add", "-f", ldif_}, {}).status, 0);

    // -r asks for the old RDN value to be removed, so the compare for uid "r1" below must end with
    // 5, compareFalse.
    ToolRun r = tool({"rename", "-r"}, {"uid=r1," + ou_, "uid=r2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(exists("uid=r2," + ou_), 0);
    // -r removed the old RDN value.
    EXPECT_EQ(tool({"compare"}, {"uid=r2," + ou_, "uid", "r1"}).status, 5);

    // uid=r1 no longer exists after the first rename, so this one ends with 32 and creates no
    // uid=r3 that would need cleaning up.
    r = tool({"rename"}, {"uid=r1," + ou_, "uid=r3"});
    EXPECT_EQ(r.status, 32) << r.err;
    EXPECT_NE(r.err.find("rename \"uid=r1,"), std::string::npos) << r.err;

    // The DNs are deleted in the order given, so the child has to stand before its parent.
    r = tool({"delete"}, {"uid=r2," + ou_, ou_});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(exists(ou_), 32);
}

TEST_F(CliChanges, SearchDereferencesAliasesOnRequest) {
    const std::string target = "uid=target," + ou_, alias = "cn=alias," + ou_;
    // extensibleObject is there because the alias class alone does not allow the cn attribute that
    // names the entry.
    spit(ldif_, ou_entry() + "dn: " + target + "\nobjectClass: account\nuid: target\n\n" + "dn: " + alias +
                    "\nobjectClass: alias\nobjectClass: extensibleObject\ncn: alias\naliasedObjectName: " + target +
                    "\n");
    ASSERT_EQ(tool({"add", "-f", ldif_}, {}).status, 0);
    // The search base is the alias itself. "find" and "always" follow it while locating the base,
    // so the target is returned; "search" follows only aliases below the base, so it returns the
    // alias, as "never" does.
    struct Case {
        const char *deref;
        std::string dn;  // of the one entry found
    } cases[] = {{"never", alias}, {"find", target}, {"always", target}, {"search", alias}};
    for (const Case &c : cases) {
        ToolRun r = tool({"search"}, {"-a", c.deref, "-s", "base", "-b", alias, "(objectClass=*)", "1.1"});
        EXPECT_EQ(r.status, 0) << c.deref << "\n" << r.err;
        EXPECT_EQ(r.out, "version: 1\n\ndn: " + c.dn + "\n") << c.deref;
    }
    EXPECT_EQ(tool({"search"}, {"-a", "sometimes"}).status, 89);
    EXPECT_EQ(tool({"delete"}, {alias, target, ou_}).status, 0);
}

TEST_F(CliChanges, DryRunAndInputErrors) {
    spit(ldif_, ou_entry() + "dn: uid=d," + ou_ + "\nchangetype: delete\n");
    // Nothing listens on port 1: -n must not connect at all.
    ToolRun r = run_tool({"modify", "-n", "-h", "127.0.0.1", "-p", "1", "-f", ldif_});
    EXPECT_EQ(r.status, 0) << r.err;
    // A dry run reports both records from the file alone: uid=d was never added, yet its deletion
    // is listed.
    EXPECT_EQ(r.out, "would add entry \"" + ou_ + "\"\nwould delete entry \"uid=d," + ou_ + "\"\n");

    // -W cannot read the password from standard input when that is the LDIF.
    r = run_tool(cat({"add", "-W", "-D", srv_->admin_dn}, conn(*srv_, false)), {}, ldif_);
    // conn() is called with admin false to leave out its -D and -y options, so -W is the only
    // password source on this command line.
    EXPECT_EQ(r.status, 89) << r.err;
    EXPECT_NE(r.err.find("-W needs a terminal"), std::string::npos) << r.err;

    // err is a piece of text that must occur in the error output; an empty one means that output
    // is not checked.
    struct Case {
        const char *name;
        std::string ldif;
        std::vector<std::string> cmd;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"no changetype for modify: read as a modification", "dn: " + ou_ + "\nou: x\n", {"modify"}, 89,
         ldif_ + ":2: modify operation \"ou\" is not supported (a record without changetype is a modification"},
        {"syntax error with line", "dn: " + ou_ + "\nchangetype: modify\nreplace: ou\nsn: y\n", {"modify"}, 89,
         ldif_ + ":4: "},
        {"missing file", "", {"add", "-f", "/nonexistent/x.ldif"}, 89, "cannot open /nonexistent/x.ldif"},
        {"stray argument", "", {"add", "extra"}, 89, "usage:"},
        {"help", "", {"modify", "--help"}, 0, ""},
    };
    for (const Case &c : cases) {
        spit(ldif_, c.ldif);
        std::vector<std::string> args = c.cmd;
        // Commands of one word read the case's LDIF through -f. Longer ones carry their own
        // arguments and must stay as written, since the missing file or stray argument is what
        // they test.
        if (c.cmd.size() == 1) args.insert(args.end(), {"-f", ldif_});
        r = tool(args, {});
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
        if (!c.err.empty()) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << "\n" << r.err;
        }
        // No case may have created the subtree, so the entry must still be absent after each one.
        EXPECT_EQ(exists(ou_), 32) << c.name;
    }
}

} // namespace
