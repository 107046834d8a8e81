// test_ldif_read.cpp - the LDIF reader: good inputs against the records they
// give, bad inputs against the line and reason of the error, and the
// properties that matter for real files (folding, CRLF, octets, file values,
// going on after an error).
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ldif.h"

using namespace velorn_ldif;
using namespace std::string_literals;

namespace {

// Reads every record of text, keeping records and error messages apart.
struct Result {
    // Records and errors go into separate lists, so their order relative to each other is lost; a
    // test that cares about position checks the line numbers instead.
    std::vector<Record> records;
    std::vector<std::string> errors;
};

// Calls next() until it returns 0, filing a record on 1 and error() on anything else, and goes on
// after an error so that tests can see how the reader recovers. The files flag is handed to
// allow_file_urls().
Result read_all(const std::string &text, bool files = true) {
    Result r;
    // fmemopen takes a non-const buffer, hence the copy; it must outlive the stream that reads
    // from it.
    std::string copy = text;
    // fmemopen refuses a zero size; an empty input is /dev/null.
    FILE *f = copy.empty() ? fopen("/dev/null", "r") : fmemopen(copy.data(), copy.size(), "r");
    // A fatal ASSERT needs a function returning void, so this one only records the failure and the
    // next line does the return.
    EXPECT_NE(f, nullptr);
    if (!f) return r;
    Reader rd(f, "in.ldif");
    rd.allow_file_urls(files);
    Record rec;
    // The bound keeps a reader that never reports the end from hanging the test. An input here
    // must therefore give fewer than 100 records and errors together.
    for (int n = 0; n < 100; ++n) {
        int rc = rd.next(&rec);
        if (rc == 0) break;
        if (rc == 1) r.records.push_back(rec);
        else r.errors.push_back(rd.error());
    }
    // The stream belongs to this function, not to the Reader, which is still alive here and is
    // destroyed only after the close.
    fclose(f);
    return r;
}

// A compact picture of a record, so one string says what was read.
std::string show(const Record &r) {
    // The leading number is the line of the record's dn, so comparing the string also checks line
    // counting.
    std::string s = std::to_string(r.line) + " dn=" + r.dn;
    // Indexed by the numeric value of r.change, so the order of these words must follow the order
    // of the enumerators in Change.
    static const char *kinds[] = {"none", "add", "delete", "modify", "modrdn"};
    s += " " + std::string(kinds[int(r.change)]);
    for (const Control &c : r.controls) {
        s += " ctl=" + c.oid + (c.critical ? "!" : "");
        // has_value tells a control with an empty value, shown as a bare "=", from one with no
        // value, shown without it.
        if (c.has_value) s += "=" + c.value;
    }
    for (const Attr &a : r.attrs) {
        s += " " + a.name + "=[";
        // Values are joined by "|". An empty list and a single empty value both come out as "[]",
        // so this picture can't tell "delete: sn" without values from one empty value.
        for (size_t i = 0; i < a.values.size(); ++i) s += (i ? "|" : "") + a.values[i];
        s += "]";
    }
    // Indexed by m.kind, under the same rule as kinds above: the order must match the enumerators.
    static const char *mk[] = {"add", "delete", "replace"};
    for (const Mod &m : r.mods) {
        s += " " + std::string(mk[int(m.kind)]) + ":" + m.attr + "=[";
        for (size_t i = 0; i < m.values.size(); ++i) s += (i ? "|" : "") + m.values[i];
        s += "]";
    }
    if (r.change == Change::ModRdn) {
        s += " newrdn=" + r.newrdn + " del=" + (r.deleteoldrdn ? "1" : "0");
        // An empty new superior means the root and prints " sup=", while an absent one prints
        // nothing; only the flag separates the two.
        if (r.has_newsuperior) s += " sup=" + r.newsuperior;
    }
    return s;
}

struct Good {
    const char *what;
    const char *in;
    // One show() string for each record expected, in input order; an empty list means that the
    // input gives no record.
    std::vector<std::string> want;
};

TEST(LdifRead, GoodInputs) {
    const Good cases[] = {
        {"empty input", "", {}},
        {"only blanks and comments", "\n\n# hello\n more comment\n\n", {}},
        {"content record, leading blanks, values trimmed on the left",
         "\n\ndn: cn=a,o=x\ncn:   a b \nobjectClass: person\n",
         {"3 dn=cn=a,o=x none cn=[a b ] objectClass=[person]"}},
        {"two records, blank and space-only lines between, no final newline",
         "dn: o=1\no: 1\n\n  \n\ndn: o=2\no: 2",
         {"1 dn=o=1 none o=[1]", "6 dn=o=2 none o=[2]"}},
        {"dn only content record (attributes not requested)", "dn: o=x\n", {"1 dn=o=x none"}},
        {"empty value and base64 dn, case-insensitive dn name",
         "DN:: Y249w6Qsbz14\ndescription:\ncn:: \n",
         {"1 dn=cn=\xc3\xa4,o=x none description=[] cn=[]"}},
        {"folded value, comment between lines, comment continuation",
         "dn: o=x\ndescription: one\n  two\n#note\n cn: not an attribute\ncn: c\n",
         {"1 dn=o=x none description=[one two] cn=[c]"}},
        {"add gathers values of one name in first-seen order",
         "dn: o=x\nchangetype: add\ncn: 1\nsn: s\nCN: 2\ncn;lang-de: d\ncn: 3\n",
         {"1 dn=o=x add cn=[1|2|3] sn=[s] cn;lang-de=[d]"}},
        {"numeric OID names and options",
         "dn: o=x\nchangetype: ADD\n2.5.4.3: a\nx-my-attr;binary;lang-en: b\n",
         {"1 dn=o=x add 2.5.4.3=[a] x-my-attr;binary;lang-en=[b]"}},
        {"delete", "dn: o=x\nchangetype: delete\n", {"1 dn=o=x delete"}},
        {"controls before changetype",
         "dn: o=x\ncontrol: 1.2.3 true\ncontrol: 1.2.4 false: v\ncontrol: 1.2.5:: AAE=\n"
         "control: 1.2.6\nchangetype: delete\n",
         {"1 dn=o=x delete ctl=1.2.3! ctl=1.2.4=v ctl=1.2.5=\0\x01 ctl=1.2.6"s}},
        {"modify: all kinds, valueless delete/replace, last '-' missing",
         "dn: o=x\nchangetype: Modify\nadd: cn\ncn: a\nCn: b\n-\ndelete: sn\n-\n"
         "replace: mail\nmail: m\n-\nreplace: phone\n-\ndelete: ou\nou: u\n",
         {"1 dn=o=x modify add:cn=[a|b] delete:sn=[] replace:mail=[m] replace:phone=[] "
          "delete:ou=[u]"}},
        {"moddn without newsuperior, base64 newrdn, trailing spaces after keywords",
         "dn: cn=a,o=x\nchangetype: moddn \nnewrdn:: Y249Yg==\ndeleteoldrdn: 0 \n",
         {"1 dn=cn=a,o=x modrdn newrdn=cn=b del=0"}},
        {"modrdn with empty newsuperior (the root)",
         "dn: cn=a\nchangetype: modrdn\nnewrdn: cn=b\ndeleteoldrdn: 1\nnewsuperior:\n",
         {"1 dn=cn=a modrdn newrdn=cn=b del=1 sup="}},
    };
    for (const Good &c : cases) {
        SCOPED_TRACE(c.what);
        Result r = read_all(c.in);
        EXPECT_TRUE(r.errors.empty()) << (r.errors.empty() ? "" : r.errors[0]);
        // Fatal because the loop below indexes records by the expected count.
        ASSERT_EQ(r.records.size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(show(r.records[i]), c.want[i]);
    }
}

// An input that must give one error, the physical line the error must name, and a fragment its
// message must contain.
struct Bad {
    const char *in;
    long line;
    const char *word;
};

TEST(LdifRead, BadInputs) {
    const Bad cases[] = {
        {"cn: a\n", 1, "dn"},
        {"dn: o=x\nno colon here\n", 2, "':'"},
        {"dn: o=x\nc_n: a\n", 2, "invalid attribute name"},
        {"dn: o=x\n1.2.: a\n", 2, "invalid attribute name"},
        {"dn: o=x\ncn;: a\n", 2, "invalid attribute name"},
        {"dn: o=x\ncn:: YQ=\n", 2, "base64"},
        {"dn: o=x\ncn:: Y!==\n", 2, "base64"},
        {"dn: o=x\ncn:: YR==\n", 2, "base64"},          // bits after the data
        {"dn:: =YQ=\n", 1, "base64"},
        {"dn: o=x\ncn:< http://host/x\n", 2, "file://"},
        {"dn: o=x\ncn:< file://relative/x\n", 2, "absolute"},
        {"dn: o=x\ncn:< file:///a%zz\n", 2, "escape"},
        {"dn: o=x\ncn:< file:///etc%00x\n", 2, "escape"},
        {"dn: o=x\ncn:< file:///nonexistent/velorn-ldif\n", 2, "/nonexistent/velorn-ldif"},
        {"dn: o=x\ncn:< file:///tmp\n", 2, "regular"},
        {"dn:< file:///etc/hostname\n", 1, "URL"},
        {"dn: o=x\nchangetype: rename\n", 2, "changetype"},
        {"dn: o=x\nchangetype: add\n", 1, "without attributes"},
        {"dn: o=x\nchangetype: delete\ncn: a\n", 3, "delete"},
        {"dn: o=x\nchangetype: modify\n", 1, "without modifications"},
        {"dn: o=x\nchangetype: modify\nincrement: n\nn: 1\n-\n", 3, "not supported"},
        {"dn: o=x\nchangetype: modify\nfrob: n\n", 3, "not supported"},
        {"dn: o=x\nchangetype: modify\nadd: cn\nsn: a\n-\n", 4, "does not match"},
        {"dn: o=x\nchangetype: modify\nadd: cn\ncn: a\nreplace: sn\n", 5, "does not match"},
        {"dn: o=x\nchangetype: modify\nadd: cn\n-\n", 3, "without values"},
        {"dn: o=x\nchangetype: modify\n-\n", 3, "'-'"},
        {"dn: a\nchangetype: modrdn\ndeleteoldrdn: 1\n", 3, "newrdn"},
        {"dn: a\nchangetype: modrdn\nnewrdn: b\n", 3, "deleteoldrdn"},
        {"dn: a\nchangetype: modrdn\nnewrdn: b\ndeleteoldrdn: yes\n", 4, "0 or 1"},
        {"dn: a\nchangetype: modrdn\nnewrdn: b\ndeleteoldrdn: 1\ncn: x\n", 5, "unexpected"},
        {"dn: a\nchangetype: modrdn\nnewrdn: b\ndeleteoldrdn: 1\nnewsuperior: o\nx: y\n", 6,
         "unexpected"},
        {"dn: o=x\ncontrol: 1.2.3\ncn: a\n", 2, "changetype"},
        {"dn: o=x\ncontrol: notanoid\nchangetype: delete\n", 2, "OID"},
        {"dn: o=x\ncontrol: 1.2.3 maybe\nchangetype: delete\n", 2, "control"},
        {"dn: o=x\nchangetype: delete\ncontrol: 1.2.3\n", 3, "delete"},
        {"dn: o=x\ncn: a\ndn: o=y\n", 3, "dn line"},
        {"dn: o=x\ncn: a\nchangetype: add\n", 3, "out of place"},
        {" folded start\ndn: o=x\n", 1, "continuation"},
        {"version: 2\n\ndn: o=x\n", 1, "version"},
        {"\n# c\n\nversion: x1\ndn: o=x\n", 4, "version"},
        {"dn: o=x\n\nversion: 1\n", 3, "dn"},            // only first
    };
    for (const Bad &c : cases) {
        SCOPED_TRACE(c.in);
        Result r = read_all(c.in);
        // Exactly one error: the rest of a bad record must not raise more. Records are not
        // checked, since an input may also hold a good one, such as the dn before the late version
        // line.
        ASSERT_EQ(r.errors.size(), 1u);
        const std::string &e = r.errors[0];
        EXPECT_EQ(e.rfind("in.ldif:" + std::to_string(c.line) + ": ", 0), 0u) << e;
        EXPECT_NE(e.find(c.word), std::string::npos) << e;
    }
}

TEST(LdifRead, FoldingCrlfAndOctets) {
    // "AAEA/w==" folded in the middle of the base64 text, CRLF ends, a NUL
    // inside the decoded value that must stay.
    Result r = read_all("dn: o=x\r\ncn:: AAE\r\n A/w==\r\nsn: a\r\n b\r\n\r\ndn: o=y\r\no: y\r\n");
    // The streamed text is evaluated only when the assertion fails, so errors[0] is not touched
    // while the list is empty.
    ASSERT_TRUE(r.errors.empty()) << r.errors[0];
    ASSERT_EQ(r.records.size(), 2u);
    ASSERT_EQ(r.records[0].attrs.size(), 2u);
    // The explicit length is needed because the value starts with a NUL; built from the bare
    // literal, the string would be empty.
    EXPECT_EQ(r.records[0].attrs[0].values[0], std::string("\0\x01\0\xff", 4));
    // Unfolding removes the line end and exactly one space, so "a" and " b" join as "ab". A space
    // that belongs to the value needs a second one, as in the "one two" case above.
    EXPECT_EQ(r.records[0].attrs[1].values[0], "ab");
    EXPECT_EQ(r.records[1].dn, "o=y");
    EXPECT_EQ(r.records[1].line, 7);
}

TEST(LdifRead, VersionLine) {
    // Alone in its block, or right above the first dn; comments before it.
    for (const char *in : {"version: 1\n\ndn: o=x\no: x\n", "# c\nversion: 1\ndn: o=x\no: x\n"}) {
        SCOPED_TRACE(in);
        Result r = read_all(in);
        EXPECT_TRUE(r.errors.empty());
        ASSERT_EQ(r.records.size(), 1u);
        EXPECT_EQ(r.records[0].dn, "o=x");
        // The version line must not turn up as an attribute of the record below it.
        EXPECT_TRUE(r.records[0].attrs.size() == 1 && r.records[0].attrs[0].name == "o");
    }
    EXPECT_TRUE(read_all("version: 1\n").records.empty());
    EXPECT_TRUE(read_all("version: 1\n").errors.empty());
}

// After an error the reader skips to the next blank line. The "replace: x" left in the first
// record and the folded line in the second must therefore give no errors of their own, and the
// third record is read with its line number, 12, still right.
TEST(LdifRead, GoesOnAfterAnError) {
    Result r = read_all(
        "dn: o=1\nchangetype: modify\nincrement: n\nn: 1\n-\nreplace: x\n\n"
        "dn: o=2\nbad name: x\n folded rest of the bad record\n\n"
        "dn: o=3\no: 3\n");
    ASSERT_EQ(r.errors.size(), 2u);
    EXPECT_EQ(r.errors[0].rfind("in.ldif:3: ", 0), 0u) << r.errors[0];
    EXPECT_EQ(r.errors[1].rfind("in.ldif:9: ", 0), 0u) << r.errors[1];
    ASSERT_EQ(r.records.size(), 1u);
    EXPECT_EQ(show(r.records[0]), "12 dn=o=3 none o=[3]");
}

TEST(LdifRead, ChangeFile) {
    Result r = read_all(
        "version: 1\n"
        "dn: cn=new,o=x\nchangetype: add\nobjectClass: person\ncn: new\nsn: N\n\n"
        "dn: cn=old,o=x\nchangetype: modify\nadd: mail\nmail: a@x\nmail: b@x\n-\n"
        "delete: phone\nphone: 1\n-\nreplace: sn\nsn: O\n-\n\n"
        "dn: cn=old,o=x\nchangetype: modrdn\nnewrdn: cn=older\ndeleteoldrdn: 1\n"
        "newsuperior: ou=archive,o=x\n\n"
        "dn: cn=new,o=x\nchangetype: delete\n");
    ASSERT_TRUE(r.errors.empty()) << r.errors[0];
    ASSERT_EQ(r.records.size(), 4u);
    EXPECT_EQ(show(r.records[0]), "2 dn=cn=new,o=x add objectClass=[person] cn=[new] sn=[N]");
    EXPECT_EQ(show(r.records[1]), "8 dn=cn=old,o=x modify add:mail=[a@x|b@x] "
                                  "delete:phone=[1] replace:sn=[O]");
    EXPECT_EQ(show(r.records[2]),
              "21 dn=cn=old,o=x modrdn newrdn=cn=older del=1 sup=ou=archive,o=x");
    EXPECT_EQ(show(r.records[3]), "27 dn=cn=new,o=x delete");
}

// Gives each test a fresh temporary file with binary content and the file URL that names it.
class LdifFile : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, since mkstemp replaces the X's in place. The spaces make the reader
        // decode escapes in the path.
        char tmpl[] = "/tmp/ldif test XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        path_ = tmpl;
        // The content has a newline, a NUL and a non-ASCII octet. sizeof less one drops only the
        // literal's terminator and gives 15 octets, where strlen would stop at 7.
        const char data[] = "line 1\n\0binary\xff";
        ASSERT_EQ(write(fd, data, sizeof data - 1), ssize_t(sizeof data - 1));
        close(fd);
        content_.assign(data, sizeof data - 1);
    }
    void TearDown() override { unlink(path_.c_str()); }

    std::string url() const {  // the space in the name goes as %20
        std::string u = "file://";
        for (char c : path_) u += c == ' ' ? std::string("%20") : std::string(1, c);
        return u;
    }
    std::string path_, content_;
};

TEST_F(LdifFile, ValueIsTheWholeFile) {
    Result r = read_all("dn: o=x\njpegPhoto:<  " + url() + "\n");
    ASSERT_TRUE(r.errors.empty()) << r.errors[0];
    ASSERT_EQ(r.records.size(), 1u);
    EXPECT_EQ(r.records[0].attrs[0].values[0], content_);
}

// The file exists and can be read, so the refusal can come only from the switch.
TEST_F(LdifFile, RefusedWhenSwitchedOff) {
    Result r = read_all("dn: o=x\ncn:< " + url() + "\n", false);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_NE(r.errors[0].find("file URLs are not allowed"), std::string::npos) << r.errors[0];
}

TEST_F(LdifFile, TooLargeFileNamedWithoutItsContent) {
    FILE *f = fopen(path_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("secret-content", f);
    fclose(f);
    // Extends the file to 67108865 octets, one above 64 MiB, with the known text still at its
    // start so that a leak into the message would show.
    ASSERT_EQ(truncate(path_.c_str(), (off_t(64) << 20) + 1), 0);   // sparse: cheap
    Result r = read_all("dn: o=x\ncn:< " + url() + "\n");
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_NE(r.errors[0].find(path_), std::string::npos) << r.errors[0];
    EXPECT_NE(r.errors[0].find("64 MiB"), std::string::npos) << r.errors[0];
    EXPECT_EQ(r.errors[0].find("secret"), std::string::npos) << r.errors[0];
}

TEST(LdifRead, OverlongLogicalLine) {
    // A line just at the limit is read; one byte more, even through folding, is not.
    const size_t max = size_t(64) << 20;
    // "cn: " takes four octets, so the line is exactly 64 MiB long without its newline.
    std::string ok = "dn: o=x\ncn: " + std::string(max - 4, 'a') + "\n";
    Result r = read_all(ok);
    ASSERT_TRUE(r.errors.empty());
    ASSERT_EQ(r.records.size(), 1u);
    EXPECT_EQ(r.records[0].attrs[0].values[0].size(), max - 4);
    r.records.clear();
    std::string bad = "dn: o=x\ncn: " + std::string(max - 4, 'a') + "\n b\n\ndn: o=y\n";
    r = read_all(bad);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], "in.ldif:2: line longer than 64 MiB");
    ASSERT_EQ(r.records.size(), 1u);
    EXPECT_EQ(r.records[0].dn, "o=y");
}

TEST(LdifRead, ReadErrorIsAnError) {
    FILE *f = fopen("/dev/null", "w");   // reading a write-only stream fails
    ASSERT_NE(f, nullptr);
    Reader rd(f, "out");
    Record rec;
    EXPECT_EQ(rd.next(&rec), -1);
    EXPECT_EQ(rd.error(), "out:0: read error");
    // A read error is reported once and then counts as the end, so a loop that goes on after
    // errors still stops.
    EXPECT_EQ(rd.next(&rec), 0);
    fclose(f);
}

// The same out is used throughout, so a shorter result after a longer one, "foob" after "foobar",
// also shows that decoding replaces the old content.
TEST(LdifRead, Base64Decode) {
    std::string out;
    EXPECT_TRUE(base64_decode("", &out) && out.empty());
    EXPECT_TRUE(base64_decode("Zm9vYmFy", &out) && out == "foobar");
    EXPECT_TRUE(base64_decode("Zm9vYg==", &out) && out == "foob");
    EXPECT_TRUE(base64_decode("Zm9vYmE=", &out) && out == "fooba");
    EXPECT_TRUE(base64_decode("+/+/", &out) && out == "\xfb\xff\xbf");
    // "Zh==" and "Zm9=" have the right length but leave non-zero bits after the last whole octet:
    // h is 33, binary 100001, and its low four bits must be zero, as they are in "Zg==".
    for (const char *bad : {"Zm9", "Zm9vY===", "Zg==Zg==", "Zm9v YmFy", "Zh==", "Zm9=", "Z===",
                            "Zm\x80v"}) {
        EXPECT_FALSE(base64_decode(bad, &out)) << bad;
    }
}

} // namespace
