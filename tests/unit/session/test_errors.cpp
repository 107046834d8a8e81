// Result-code texts, the per-thread error record and ldap_perror.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "common/alloc.h"
#include "session/session.h"

namespace {

TEST(ErrorTexts, Table) {
    // Besides ordinary codes, the cases take gaps inside the table and values outside it on both
    // sides, which must give the fallback text and not read beyond the table.
    struct { int code; const char *text; } cases[] = {
        {0x00, "Success"},
        {0x04, "Sizelimit exceeded"},
        {0x0e, "SASL Bind in progress"},
        {0x0f, "Unknown error"},   // gaps in the table
        {0x20, "No such object"},
        {0x31, "Invalid credentials"},
        {0x50, "Unknown error"},
        {0x51, "Can't contact LDAP server"},
        {0x59, "Bad parameter to an ldap routine"},
        {0x5a, "Out of memory"},
        {0x5f, "More result to return"},
        {0x60, "URL doesn't begin with ldap://"},
        {0x70, "ldap_ssl_client_init successfully called previously in this process."},
        {0x79, "Unknown error"},
        {0x7a, "The assertion filter evalues to false or undefined"},
        {0x81, "Could not obtain lock"},
        {0x85, "LDAP servers found"},
        {0xa3, "No codeset point to map to"},
        {0xb2, "Cannot find NT Registry entry"},
        {0xc4, "Plugin function could not bind"},
        {0xd0, "gss_init_sec_context failed"},
        {-1, "Unknown error"},
        {1000, "Unknown error"},
    };
    for (auto &c : cases) EXPECT_STREQ(ldap_err2string(c.code), c.text) << "code " << c.code;
}

TEST(ErrorTexts, PasswordPolicy) {
    EXPECT_STREQ(ldap_pwdpolicy_err2string(0), "Success");
    // The texts with %ld come back as format strings, unfilled; putting the number in is left to
    // the caller.
    EXPECT_STREQ(ldap_pwdpolicy_err2string(1), "Warning, time before expiration is %ld");
    EXPECT_STREQ(ldap_pwdpolicy_err2string(2), "Warning, %ld grace logins remain");
    EXPECT_STREQ(ldap_pwdpolicy_err2string(3), "Error, Password has expired");
    EXPECT_STREQ(ldap_pwdpolicy_err2string(11), "Error, Password in History");
    // 11 is the last known code, so 12 and -1 probe just past the end and just before the start.
    EXPECT_STREQ(ldap_pwdpolicy_err2string(12), "Unknown error");
    EXPECT_STREQ(ldap_pwdpolicy_err2string(-1), "Unknown error");
}

// Each test gets a handle of its own, so no test can see an error recorded by another one.
class ErrorRecord : public ::testing::Test {
protected:
    void SetUp() override { ld = ldap_init("h", 0); ASSERT_NE(ld, nullptr); }
    void TearDown() override { ldap_unbind(ld); }
    LDAP *ld = nullptr;
};

TEST_F(ErrorRecord, RecordAndReadBack) {
    // The return value tells whether recording worked, 0 for success; it is not the code that was
    // recorded.
    ASSERT_EQ(set_ld_error(ld, LDAP_NO_SUCH_OBJECT, "o=x", "not here"), 0);
    char *m = nullptr, *e = nullptr;
    EXPECT_EQ(get_ld_error_texts(ld, &m, &e), LDAP_NO_SUCH_OBJECT);
    EXPECT_STREQ(m, "o=x");
    EXPECT_STREQ(e, "not here");
    // The reader gives out copies owned by the caller, so they are freed here and the record in
    // the handle is untouched.
    free(m);
    free(e);
    // Recording a bare code clears the texts; the extended error stays.
    set_ld_exterror(ld, 7);
    ASSERT_EQ(set_ld_error(ld, LDAP_BUSY, nullptr, nullptr), 0);
    EXPECT_EQ(get_ld_error_texts(ld, &m, &e), LDAP_BUSY);
    // Both pointers still held their old values before the call, so null here proves that the
    // reader writes them even when there is no text.
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(get_ld_exterror(ld), 7);
    EXPECT_EQ(get_ld_errno(ld), LDAP_BUSY);
    EXPECT_EQ(ldap_get_exterror(ld), 7);
}

TEST_F(ErrorRecord, OutOfMemoryKeepsThePreviousRecord) {
    ASSERT_EQ(set_ld_error(ld, LDAP_BUSY, "o=old", "old text"), 0);
    // Both texts differ from the recorded ones, so recording needs two copies: n = 1 fails the
    // first and n = 2 the second. In the latter case one copy already exists, and the record must
    // still not end up half new.
    for (int n = 1; n <= 2; ++n) {
        ldap_int_alloc_fail_after(n);
        EXPECT_EQ(set_ld_error(ld, LDAP_OTHER, "o=new", "new text"), LDAP_NO_MEMORY);
        // Failure is switched off before reading back, because the reader allocates the copies it
        // returns.
        ldap_int_alloc_fail_after(0);
        char *m = nullptr, *e = nullptr;
        EXPECT_EQ(get_ld_error_texts(ld, &m, &e), LDAP_BUSY);
        EXPECT_STREQ(m, "o=old");
        EXPECT_STREQ(e, "old text");
        free(m);
        free(e);
    }
}

// Recording allocates only for a text the record does not hold yet: an
// absent or empty text, or the one already recorded, costs nothing, and so
// cannot fail for want of memory.
TEST_F(ErrorRecord, OnlyANewTextIsCopied) {
    // The cases run in order and each starts from the texts the previous one left. From o=old and
    // old text, the second case changes only the matched name and costs one copy, the third
    // changes only the text and costs one, and o=x with y replaces two empty texts and costs two.
    ASSERT_EQ(set_ld_error(ld, LDAP_BUSY, "o=old", "old text"), 0);
    struct Case {
        const char *matched, *text;
        long copies;
    } cases[] = {
        {"o=old", "old text", 0}, {"o=new", "old text", 1}, {"o=new", "new text", 1}, {"", "", 0},
        {"", "", 0},              {nullptr, "", 0},         {"o=x", "y", 2},          {nullptr, nullptr, 0},
    };
    // The code is raised before every recording, so reading it back shows that this very call took
    // effect, even when the texts are unchanged.
    int code = LDAP_OTHER;
    for (const auto &c : cases) {
        long before = ldap_int_alloc_count();
        ASSERT_EQ(set_ld_error(ld, ++code, c.matched, c.text), 0);
        // The count is compared before the texts are read back, since those copies would be
        // counted too.
        EXPECT_EQ(ldap_int_alloc_count() - before, c.copies) << (c.matched ? c.matched : "null");
        if (c.copies == 0) {
            // What needs no copy is recorded even when allocation fails.
            ldap_int_alloc_fail_after(1);
            EXPECT_EQ(set_ld_error(ld, ++code, c.matched, c.text), 0);
            ldap_int_alloc_fail_after(0);
        }
        char *m = nullptr, *e = nullptr;
        EXPECT_EQ(get_ld_error_texts(ld, &m, &e), code);
        // An empty text and an absent one stay distinct: the first reads back as an empty string,
        // the second as null.
        EXPECT_EQ(m == nullptr, c.matched == nullptr);
        EXPECT_EQ(e == nullptr, c.text == nullptr);
        if (m && c.matched) {
            EXPECT_STREQ(m, c.matched);
        }
        if (e && c.text) {
            EXPECT_STREQ(e, c.text);
        }
        free(m);
        free(e);
    }
}

// A thread remembers the record it found last; a handle made after the
// last one was released still starts with no record for the thread. Built
// without the address sanitizer (whose quarantine keeps freed addresses
// from coming back), the new handle very likely takes the old one's
// address.
TEST(ErrorRecordHandles, ALaterHandleStartsWithoutRecord) {
    // Reuse of an address is likely but not certain, so the sequence is repeated to make it occur
    // in some round.
    for (int round = 0; round < 20; ++round) {
        LDAP *ld = ldap_init("h", 0);
        ASSERT_NE(ld, nullptr);
        char *m = nullptr, *e = nullptr;
        EXPECT_EQ(get_ld_error_texts(ld, &m, &e), 0) << round;
        EXPECT_EQ(m, nullptr);
        EXPECT_EQ(e, nullptr);
        EXPECT_EQ(get_ld_exterror(ld), 0);
        // The values change with the round, so a record surviving from an earlier handle would
        // show as a nonzero code or a text in the next round's first checks.
        ASSERT_EQ(set_ld_error(ld, LDAP_OTHER + round, "o=t", "round"), 0);
        ASSERT_EQ(set_ld_exterror(ld, round + 1), 0);
        // This read makes the record the one the thread found last, just before its handle goes
        // away.
        EXPECT_EQ(get_ld_errno(ld), LDAP_OTHER + round);
        ldap_unbind(ld);
    }
}

TEST_F(ErrorRecord, ExportedReadersTakeNullOutPointers) {
    ldap_set_lderrno(ld, LDAP_ALREADY_EXISTS, "cn=a", "exists");
    // Each out pointer may be null on its own; the code is returned regardless.
    EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_ALREADY_EXISTS);
    char *e = nullptr;
    EXPECT_EQ(ldap_get_lderrno(ld, nullptr, &e), LDAP_ALREADY_EXISTS);
    EXPECT_STREQ(e, "exists");
    ldap_memfree(e);
    EXPECT_EQ(ldap_get_errno(ld), LDAP_ALREADY_EXISTS);
}

TEST_F(ErrorRecord, Result2ErrorWithoutMessage) {
    ldap_set_lderrno(ld, LDAP_SUCCESS, nullptr, nullptr);
    // With no message and no recorded error, the missing message is itself the error. Once a code
    // is recorded, as in the next call, that code is returned instead; without a handle the answer
    // is -1.
    EXPECT_EQ(ldap_result2error(ld, nullptr, 0), LDAP_PARAM_ERROR);
    ldap_set_lderrno(ld, LDAP_INVALID_CREDENTIALS, nullptr, nullptr);
    EXPECT_EQ(ldap_result2error(ld, nullptr, 1), LDAP_INVALID_CREDENTIALS);
    EXPECT_EQ(ldap_result2error(nullptr, nullptr, 0), -1);
}

// Runs fn with stderr redirected into a temporary file and returns what it
// wrote.
template <class F> std::string capture_stderr(F fn) {
    // Output still buffered from before must reach the real stderr, or it would be counted as
    // written by fn.
    fflush(stderr);
    FILE *tmp = tmpfile();
    // Redirection is done on descriptor 2 and not on the stream, so it catches writes that bypass
    // stdio as well. The duplicate keeps the real stderr open until it is put back.
    int saved = dup(2);
    dup2(fileno(tmp), 2);
    fn();
    // What fn left in the buffer has to be flushed while descriptor 2 still leads to the file.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string out;
    // Descriptor 2 shared its file position with tmp, so the position stands at the end of the
    // output and must go back to the start.
    rewind(tmp);
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
    fclose(tmp);
    return out;
}

TEST_F(ErrorRecord, Perror) {
    // The first line is always printed; the matched name and the additional text each add a line
    // only when they are neither null nor empty.
    struct { int code; const char *matched; const char *text; const char *want; } cases[] = {
        {LDAP_NO_SUCH_OBJECT, "o=x", "gone",
         "op: No such object\nop: matched: o=x\nop: additional info: gone\n"},
        {LDAP_NO_SUCH_OBJECT, "", "gone", "op: No such object\nop: additional info: gone\n"},
        {LDAP_BUSY, nullptr, "", "op: DSA is busy\n"},
        {LDAP_SUCCESS, nullptr, nullptr, "op: Success\n"},
    };
    for (auto &c : cases) {
        ldap_set_lderrno(ld, c.code, c.matched, c.text);
        EXPECT_EQ(capture_stderr([&] { ldap_perror(ld, "op"); }), c.want);
    }
    // Without a handle there is no record to report, and nothing is printed, not even the prefix.
    EXPECT_EQ(capture_stderr([&] { ldap_perror(nullptr, "op"); }), "");
}

} // namespace
