// plugin_test.cpp - the plug-in configuration file (lines, locations,
// refused files), the registry and the parameter block, SASL binds through
// test plug-ins on the scripted server (keys per branch, fallback, close)
// and the Kerberos calls, with allocation-failure loops.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/alloc.h"
#include "core.h"
#include "ldap.h"
#include "plugin/plugin.h"
#include "support/scripted_server.h"
#include "test_plugin.h"

namespace fs = std::filesystem;
using namespace velorn_test;

namespace {

// Turns a parameter block key into its bit in the masks the test plug-ins record; the bit number
// is the key's place in vtp_keys. A key not listed there gives 0, so a check for its presence
// fails while a check for its absence passes whatever the plug-in saw. Add new keys to vtp_keys
// before testing them.
unsigned long bit(int key) {
    for (int i = 0; i < VTP_NKEYS; ++i)
        if (vtp_keys[i] == key) return 1ul << i;
    return 0;
}

void write_file(const fs::path &p, const std::string &text, mode_t mode = 0644) {
    {
        // The inner block closes the stream, so the text is on disk before the mode changes. An
        // existing file is truncated and reused.
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f << text;
    }
    // Set explicitly because the mode of a newly created file is cut by the umask; the group- and
    // world-writable cases depend on the exact bits.
    chmod(p.c_str(), mode);
}

// Put into ldap_plugin_secure_probe to make the library believe it runs with raised privileges.
int fake_secure() { return 1; }

// Every test gets its own directories: VELORNLDAP_CONF's, a working
// directory and a home (its etc holds the third candidate), and private
// copies of the test plug-ins, so that nothing of the machine's is read.
class PluginTest : public ::testing::Test {
protected:
    // State is reset before anything else, so no configuration or registration of an earlier test
    // remains. The environment is set last, when the directories it points to exist.
    void SetUp() override {
        ldap_plugin_reset_state();
        // mkdtemp writes the chosen name into this buffer, so it has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/vtp-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        chmod(root_.c_str(), 0755);
        for (const char *d : {"conf", "cwd", "home", "home/etc", "lib"}) fs::create_directories(root_ / d);
        // Copies under a new path are loaded as separate libraries with their own static data, so
        // counters such as init_calls start afresh in each test.
        for (const char *v : {"rec", "krb", "noinit", "initfail", "nobind", "nokrb"}) {
            fs::path to = lib(v);
            fs::copy_file(fs::path(VTP_DIR) / ("libvtp_" + std::string(v) + ".so"), to);
            chmod(to.c_str(), 0755);
        }
        // Saved because the current directory belongs to the whole process and is itself one of
        // the searched locations.
        old_cwd_ = fs::current_path();
        fs::current_path(root_ / "cwd");
        setenv(LDAP_PLUGIN_CONF_ENV, (root_ / "conf").c_str(), 1);
        setenv("RAZEZERUDE_ROZURIZ", (root_ / "home").c_str(), 1);
        unsetenv("VELORNLDAP_REGISTRY");
        setenv("VELORN_TEST_PLUGIN_MARKER", marker().c_str(), 1);
        saved_probe_ = ldap_plugin_secure_probe;
    }
    // Undoes SetUp for the whole process. The working directory is left before root_ is deleted,
    // as it lies inside root_; the error code form of remove_all keeps a failed clean-up from
    // throwing.
    void TearDown() override {
        ldap_plugin_secure_probe = saved_probe_;
        ldap_plugin_reset_state();
        fs::current_path(old_cwd_);
        unsetenv(LDAP_PLUGIN_CONF_ENV);
        unsetenv("RAZEZERUDE_ROZURIZ");
        unsetenv("VELORN_TEST_PLUGIN_MARKER");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path lib(const std::string &v) const { return root_ / "lib" / ("libvtp_" + v + ".so"); }
    fs::path marker() const { return root_ / "marker"; }
    // Returns what the plug-ins wrote to the marker file so far. If none has run the file does not
    // exist, the stream reads nothing and the result is an empty string.
    std::string marks() const {
        std::ifstream f(marker());
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    // Finds the record kept inside a loaded plug-in. RTLD_NOLOAD gives a handle only if the
    // library is already in the process, so a plug-in that was not loaded yields null instead of
    // being loaded by the test. dlclose drops just the reference taken here; the returned pointer
    // is good for as long as the library itself stays loaded by the code under test.
    vtp_record *record(const std::string &v) const {
        void *h = dlopen(lib(v).c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!h) return nullptr;
        auto fn = reinterpret_cast<vtp_record_fn>(dlsym(h, VTP_RECORD_SYMBOL));
        dlclose(h);
        return fn ? fn() : nullptr;
    }
    // A configuration line naming the variant v for mechanism mech.
    std::string line(const std::string &mech, const std::string &v, const std::string &rest = "") const {
        // For example line("GSSAPI", "krb", "ldap_plugin_init a b") ends in "libvtp_krb.so
        // ldap_plugin_init a b", which names the initialisation function and the argument text. An
        // empty rest adds no trailing blank.
        return "plugin sasl " + mech + " " + lib(v).string() + (rest.empty() ? "" : " " + rest) + "\n";
    }
    // Registers through the public call. The strings pointed to by pi may be gone once this
    // returns (path certainly is), so the registry has to hold its own copies; later queries read
    // them back. A null init asks for the default function.
    int register_plugin(const std::string &mech, const fs::path &library, const char *init = nullptr,
                        const char *args = nullptr) {
        std::string path = library.string();
        plugin_info pi{const_cast<char *>("sasl"), const_cast<char *>(mech.c_str()), const_cast<char *>(path.c_str()),
                       const_cast<char *>(init), const_cast<char *>(args)};
        return ldap_register_plugin(&pi);
    }
    // Counts entries through the public query, whose array ends in a null pointer. An empty
    // registry gives a null array, hence the test of arr before arr[n].
    size_t registered() {
        plugin_info **arr = nullptr;
        EXPECT_EQ(ldap_query_plugin(&arr), LDAP_SUCCESS);
        size_t n = 0;
        while (arr && arr[n]) ++n;
        ldap_free_query_plugin(&arr);
        return n;
    }

    fs::path root_;
    fs::path old_cwd_;
    int (*saved_probe_)() = nullptr;
};

// ---- lines -------------------------------------------------------------------------

struct Want {
    // The expected fields of one entry. A null pointer means the field must be absent, which s()
    // shows as "(null)" and so keeps apart from an empty string.
    const char *keyword, *type, *name, *library, *init, *args;
};

std::string s(const char *p) { return p ? p : "(null)"; }

TEST(ConfLines, CutIntoEntries) {
    // Longer than a whole permitted line. Were the line cut into buffers of that length, "plugin
    // sasl T libT" behind it could pass for a line of its own.
    const std::string long_head(520, 'x');
    // "plugin sasl M lib " has 18 octets, so 18 plus this length is exactly
    // LDAP_PLUGIN_CONF_LINE_MAX. The table tries this line and the same line with one more octet.
    const std::string exactly(LDAP_PLUGIN_CONF_LINE_MAX - 18, 'a');   // after "plugin sasl M lib ": 511 octets
    // The array has a NUL inside the first line. It is turned into a string with an explicit
    // length below, since the plain constructor would stop at that NUL; the "- 1" leaves out the
    // literal's own terminator.
    const char nul_text[] = "plugin sasl A li\0bA\nplugin sasl B libB\n";
    // Each case gives the text of a file and the entries it must produce, in file order. An empty
    // list means that the text is accepted but yields nothing: unusable lines are dropped and the
    // parse still succeeds.
    struct Case {
        const char *what;
        std::string text;
        std::vector<Want> want;
    } cases[] = {
        {"comment", "# plugin sasl A lib\n", {}},
        {"three fields after a blank", " plugin sasl X\n", {}},
        {"four fields", "plugin sasl A libA\n", {{"plugin", "sasl", "A", "libA", nullptr, nullptr}}},
        {"argument text keeps its blanks", "plugin sasl CRAM-MD5 libcram init_fn opt1 opt2\n",
         {{"plugin", "sasl", "CRAM-MD5", "libcram", "init_fn", "opt1 opt2"}}},
        {"argument text ends at a tab", "plugin\tsasl\tA\tlibA\tinit\topt1 opt2\tjunk\n",
         {{"plugin", "sasl", "A", "libA", "init", "opt1 opt2"}}},
        {"trailing blanks leave the argument text", "plugin sasl A libA init a b   \n",
         {{"plugin", "sasl", "A", "libA", "init", "a b"}}},
        {"CRLF", "plugin sasl A libA init a b\r\nplugin sasl B libB\r\n",
         {{"plugin", "sasl", "A", "libA", "init", "a b"}, {"plugin", "sasl", "B", "libB", nullptr, nullptr}}},
        {"last line without line end", "plugin sasl A libA", {{"plugin", "sasl", "A", "libA", nullptr, nullptr}}},
        {"other keywords are kept too", "load sasl A libA\n", {{"load", "sasl", "A", "libA", nullptr, nullptr}}},
        {"empty and blank lines", "\n   \n\t\n\r\n", {}},
        {"order", "plugin sasl A a\n# x\nplugin sasl B b\n",
         {{"plugin", "sasl", "A", "a", nullptr, nullptr}, {"plugin", "sasl", "B", "b", nullptr, nullptr}}},
        {"an over-long line's tail is no entry", long_head + " plugin sasl T libT\nplugin sasl B libB\n",
         {{"plugin", "sasl", "B", "libB", nullptr, nullptr}}},
        {"a line of the longest length is kept", "plugin sasl M lib " + exactly + "\n",
         {{"plugin", "sasl", "M", "lib", exactly.c_str(), nullptr}}},
        {"one octet more is dropped", "plugin sasl M lib " + exactly + "a\n", {}},
        {"a NUL drops its line", std::string(nul_text, sizeof nul_text - 1),
         {{"plugin", "sasl", "B", "libB", nullptr, nullptr}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ldap_conf_entry *list = nullptr;
        ASSERT_EQ(ldap_conf_parse(c.text.data(), c.text.size(), &list), LDAP_SUCCESS);
        size_t i = 0;
        // Trails one entry behind e, so that the backward links are checked along with the forward
        // ones; the first entry must have a null ce_prev.
        const ldap_conf_entry *prev = nullptr;
        for (const ldap_conf_entry *e = list; e; prev = e, e = e->ce_next, ++i) {
            // Stops before want[i] is read past its end when the parser returns too many entries.
            // Too few are caught by the count after the loop.
            ASSERT_LT(i, c.want.size());
            const Want &w = c.want[i];
            EXPECT_EQ(s(e->ce_keyword), s(w.keyword));
            EXPECT_EQ(s(e->ce_info.pi_type), s(w.type));
            EXPECT_EQ(s(e->ce_info.pi_name), s(w.name));
            EXPECT_EQ(s(e->ce_info.pi_library), s(w.library));
            EXPECT_EQ(s(e->ce_info.pi_init), s(w.init));
            EXPECT_EQ(s(e->ce_info.pi_args), s(w.args));
            EXPECT_EQ(e->ce_prev, prev);
            // The kept line must not hold the CR of a CRLF line end either, and not just the
            // fields cut from it.
            EXPECT_EQ(std::string(e->ce_line).find('\r'), std::string::npos);
        }
        EXPECT_EQ(i, c.want.size());
        ldap_conf_free(list);
    }
}

// Repeats the parse while the first, then the second, then the third allocation fails, and so on,
// until n is beyond the number of allocations needed and the parse succeeds. Each failure must
// report LDAP_NO_MEMORY and hand back no partial list.
TEST(ConfLines, AllocationFailureLeavesNoList) {
    const std::string text = "plugin sasl A libA init a b\nplugin sasl B libB\n# c\nplugin sasl C libC i x\n";
    bool done = false;
    int failures = 0;
    for (long n = 1; n < 100 && !done; ++n) {
        // Not a usable address: if a failing parse left the output alone, the null check below
        // would notice.
        ldap_conf_entry *list = reinterpret_cast<ldap_conf_entry *>(1);
        ldap_int_alloc_fail_after(n);
        int rc = ldap_conf_parse(text.data(), text.size(), &list);
        // Switches the failure off before the checks, so that they and the release of the list run
        // normally.
        ldap_int_alloc_fail_after(0);
        if (rc == LDAP_SUCCESS) {
            done = true;
            size_t count = 0;
            for (ldap_conf_entry *e = list; e; e = e->ce_next) ++count;
            // Four lines, one of them a comment, make three entries.
            EXPECT_EQ(count, 3u);
        } else {
            ++failures;
            EXPECT_EQ(rc, LDAP_NO_MEMORY);
            EXPECT_EQ(list, nullptr);
        }
        // Also reached with a null list after a failure, which has to be accepted.
        ldap_conf_free(list);
    }
    EXPECT_TRUE(done);
    // Guards the test itself: if the injected failures no longer reached the parser, the first
    // round would succeed and the loop would prove nothing.
    EXPECT_GT(failures, 5);
}

// ---- locations -----------------------------------------------------------------------

TEST_F(PluginTest, LocationsInTheirOrder) {
    // The flags say which locations hold a file and whether the variable is set. Each file names a
    // different mechanism, so the entry found tells which file was read.
    struct Case {
        const char *what;
        bool env_set, in_env, in_cwd, in_home;
        const char *found;   // mechanism of the file taken, NULL: none
    } cases[] = {
        {"VELORNLDAP_CONF's directory first", true, true, true, true, "ENV"},
        {"its directory without the file: the current directory", true, false, true, true, "CWD"},
        {"variable not set: the current directory", false, true, true, true, "CWD"},
        {"then the home's etc", true, false, false, true, "HOME"},
        {"nowhere", true, false, false, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A file once read is kept, so without the reset later cases would still see the first
        // case's entries.
        ldap_plugin_reset_state();
        for (const char *d : {"conf", "cwd", "home/etc"}) fs::remove(root_ / d / LDAP_PLUGIN_CONF_NAME);
        if (c.in_env) write_file(root_ / "conf" / LDAP_PLUGIN_CONF_NAME, "plugin sasl ENV libe\n");
        if (c.in_cwd) write_file(root_ / "cwd" / LDAP_PLUGIN_CONF_NAME, "plugin sasl CWD libc\n");
        if (c.in_home) write_file(root_ / "home/etc" / LDAP_PLUGIN_CONF_NAME, "plugin sasl HOME libh\n");
        if (c.env_set)
            setenv(LDAP_PLUGIN_CONF_ENV, (root_ / "conf").c_str(), 1);
        else
            unsetenv(LDAP_PLUGIN_CONF_ENV);
        // In the second case the variable names a directory without the file. The search goes on
        // instead of giving up, and takes CWD although HOME is there too.
        int rc = ldap_read_conf_file();
        if (!c.found) {
            EXPECT_EQ(rc, LDAP_PLUGIN_CONF_NOT_OPENED);
            continue;
        }
        ASSERT_EQ(rc, LDAP_SUCCESS);
        // Compares two truth values: the entry of the expected file must be there and the other
        // two must not, which shows that files are not merged.
        for (const char *m : {"ENV", "CWD", "HOME"})
            EXPECT_EQ(ldap_conf_entry_get("plugin", "sasl", m) != nullptr, strcmp(m, c.found) == 0) << m;
    }
}

// Keyword, type and name must all match, letter case included. DIGEST-MD5 is there but under type
// ldap, and PLAIN under keyword other, so neither is found as "plugin sasl".
TEST_F(PluginTest, LookupIsExact) {
    write_file(root_ / "conf" / LDAP_PLUGIN_CONF_NAME,
               "plugin sasl GSSAPI libg\nplugin ldap DIGEST-MD5 libd\nother sasl PLAIN libp\n");
    ASSERT_EQ(ldap_read_conf_file(), LDAP_SUCCESS);
    EXPECT_NE(ldap_conf_entry_get("plugin", "sasl", "GSSAPI"), nullptr);
    EXPECT_EQ(ldap_conf_entry_get("plugin", "sasl", "gssapi"), nullptr);
    EXPECT_EQ(ldap_conf_entry_get("plugin", "sasl", "DIGEST-MD5"), nullptr);
    EXPECT_EQ(ldap_conf_entry_get("plugin", "sasl", "PLAIN"), nullptr);
    EXPECT_NE(ldap_conf_entry_get("other", "sasl", "PLAIN"), nullptr);
}

TEST_F(PluginTest, ReadOnceAndRetriedWhileMissing) {
    fs::path f = root_ / "conf" / LDAP_PLUGIN_CONF_NAME;
    // A missing file is not remembered as a final answer: the same call succeeds once the file
    // exists.
    EXPECT_EQ(ldap_read_conf_file(), LDAP_PLUGIN_CONF_NOT_OPENED);
    write_file(f, "plugin sasl FIRST libf\n");
    ASSERT_EQ(ldap_read_conf_file(), LDAP_SUCCESS);
    write_file(f, "plugin sasl SECOND libs\n");
    // Success here means that the kept entries serve again. The new text is not looked at, so
    // FIRST remains and SECOND is unknown until the state is reset.
    EXPECT_EQ(ldap_read_conf_file(), LDAP_SUCCESS);
    EXPECT_NE(ldap_conf_entry_get("plugin", "sasl", "FIRST"), nullptr);
    EXPECT_EQ(ldap_conf_entry_get("plugin", "sasl", "SECOND"), nullptr);
}

// Each case puts something unacceptable at the first location. It must neither be used nor end the
// search: alone it counts as no configuration, and with an acceptable file in the working
// directory that one is taken.
TEST_F(PluginTest, RefusedFilesArePassedOver) {
    fs::path bad = root_ / "conf" / LDAP_PLUGIN_CONF_NAME;
    // make creates the object at bad. The FIFO has no writer, so a plain blocking open for reading
    // would hang the test there instead of failing it.
    struct Case {
        const char *what;
        bool needs_root;
        std::function<void()> make;
    } cases[] = {
        {"group-writable", false, [&] { write_file(bad, "plugin sasl BAD libb\n", 0664); }},
        {"world-writable", false, [&] { write_file(bad, "plugin sasl BAD libb\n", 0646); }},
        {"owned by another user", true,
         [&] {
             // The mode is acceptable here, so the owner is the sole reason for the refusal.
             write_file(bad, "plugin sasl BAD libb\n", 0644);
             ASSERT_EQ(chown(bad.c_str(), 65534, 65534), 0);
         }},
        {"a FIFO", false, [&] { ASSERT_EQ(mkfifo(bad.c_str(), 0644), 0); }},
        {"a directory", false, [&] { fs::create_directory(bad); }},
        {"a link to a group-writable file", false,
         [&] {
             // The link has to be judged by the file it leads to, whose group write bit is set.
             write_file(root_ / "target", "plugin sasl BAD libb\n", 0664);
             fs::create_symlink(root_ / "target", bad);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Giving a file to another user needs root, so this case is skipped in an ordinary run.
        if (c.needs_root && geteuid() != 0) continue;
        ldap_plugin_reset_state();
        std::error_code ec;
        // remove_all copes with whatever the previous case left: a file, a FIFO, a directory or a
        // link. A link is removed itself, without touching its target.
        fs::remove_all(bad, ec);
        // The acceptable file of the previous round must go, or the first read below would find
        // it.
        fs::remove(root_ / "cwd" / LDAP_PLUGIN_CONF_NAME, ec);
        c.make();
        // Alone it is no configuration at all.
        EXPECT_EQ(ldap_read_conf_file(), LDAP_PLUGIN_CONF_NOT_OPENED);
        // Can be added without a reset, because a search that found nothing is repeated on the
        // next call.
        write_file(root_ / "cwd" / LDAP_PLUGIN_CONF_NAME, "plugin sasl GOOD libg\n");
        ASSERT_EQ(ldap_read_conf_file(), LDAP_SUCCESS);
        EXPECT_EQ(ldap_conf_entry_get("plugin", "sasl", "BAD"), nullptr);
        EXPECT_NE(ldap_conf_entry_get("plugin", "sasl", "GOOD"), nullptr);
    }
}

// Puts a file at each location the test controls and then claims raised privileges. None of the
// three may be read, not even the one under the home, which is also named through the environment.
TEST_F(PluginTest, RaisedPrivilegesReadNeitherEnvironmentNorWorkingDirectory) {
    write_file(root_ / "conf" / LDAP_PLUGIN_CONF_NAME, "plugin sasl ENV libe\n");
    write_file(root_ / "cwd" / LDAP_PLUGIN_CONF_NAME, "plugin sasl CWD libc\n");
    write_file(root_ / "home/etc" / LDAP_PLUGIN_CONF_NAME, "plugin sasl HOME libh\n");
    // Replaced for this test; TearDown puts the saved function back even when a check fails.
    ldap_plugin_secure_probe = fake_secure;
    int rc = ldap_read_conf_file();
    // Only the installed home's file may be taken (the test machine has
    // none there, or one that names none of these).
    if (rc == LDAP_SUCCESS) {
        for (const char *m : {"ENV", "CWD", "HOME"}) EXPECT_EQ(ldap_conf_entry_get("plugin", "sasl", m), nullptr);
    } else {
        EXPECT_EQ(rc, LDAP_PLUGIN_CONF_NOT_OPENED);
    }
}

// Runs the whole read, not just the parse, with one allocation after another failing. The state is
// deliberately not reset between rounds: a failed read has to leave it ready for the next one.
TEST_F(PluginTest, ReadUnderAllocationFailure) {
    write_file(root_ / "conf" / LDAP_PLUGIN_CONF_NAME, "plugin sasl A libA i x y\nplugin sasl B libB\n");
    bool done = false;
    int failures = 0;
    for (long n = 1; n < 100 && !done; ++n) {
        ldap_int_alloc_fail_after(n);
        int rc = ldap_read_conf_file();
        ldap_int_alloc_fail_after(0);
        if (rc == LDAP_SUCCESS) {
            done = true;
        } else {
            ++failures;
            EXPECT_EQ(rc, LDAP_NO_MEMORY);
            // Nothing half-read stays: the next call reads again.
            EXPECT_EQ(ldap_conf_entry_get("plugin", "sasl", "A"), nullptr);
        }
    }
    EXPECT_TRUE(done);
    EXPECT_GT(failures, 3);
    // Entries from the round that succeeded, complete although the earlier rounds broke off.
    EXPECT_NE(ldap_conf_entry_get("plugin", "sasl", "A"), nullptr);
    EXPECT_NE(ldap_conf_entry_get("plugin", "sasl", "B"), nullptr);
}

// ---- registry ---------------------------------------------------------------------------

TEST_F(PluginTest, RegistrationOutcomes) {
    // An exact copy of the working plug-in, so its group write bit is the one thing that can cause
    // the refusal.
    fs::path refused = root_ / "lib" / "libvtp_gw.so";
    fs::copy_file(lib("rec"), refused);
    chmod(refused.c_str(), 0775);
    // The relative path names a file that really exists below the working directory. It is thus
    // refused for its form and not because nothing is there.
    fs::create_directories(root_ / "cwd" / "sub");
    fs::copy_file(lib("rec"), root_ / "cwd" / "sub" / "libvtp_rel.so");
    // Covers the steps of a registration in turn: loading the library, finding its initialisation
    // function, running it, and checking that it supplied a bind function. Stopping at a step
    // gives that step's code and no registry entry. No libvtp_rec.dll exists; the case works
    // because the ending is replaced by "so".
    struct Case {
        const char *what;
        std::string library;
        const char *init;
        int want;
        bool registers;
    } cases[] = {
        {"no such library", (root_ / "lib" / "libnone.so").string(), nullptr, LDAP_PLUGIN_NOT_LOADED, false},
        {"group-writable library", refused.string(), nullptr, LDAP_PLUGIN_NOT_LOADED, false},
        {"relative path with a slash", "sub/libvtp_rel.so", nullptr, LDAP_PLUGIN_NOT_LOADED, false},
        {"no initialisation function", lib("noinit").string(), nullptr, LDAP_PLUGIN_FUNCTION_NOT_RESOLVED, false},
        {"named initialisation function", lib("noinit").string(), "alt_init", LDAP_SUCCESS, true},
        {"initialisation fails", lib("initfail").string(), nullptr, LDAP_PLUGIN_NOT_INITIALIZED, false},
        {"no bind function", lib("nobind").string(), nullptr, LDAP_OPERATIONS_ERROR, false},
        {"the \".dll\" name of a library", (root_ / "lib" / "libvtp_rec.dll").string(), nullptr, LDAP_SUCCESS, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ldap_plugin_reset_state();
        EXPECT_EQ(register_plugin("M", c.library, c.init), c.want);
        // The registry is looked at in two ways, by listing it and by looking up the name, and
        // both must agree with the outcome.
        EXPECT_EQ(registered(), c.registers ? 1u : 0u);
        EXPECT_EQ(ldap_gpt_get("sasl", "M") != nullptr, c.registers);
    }
    // The refused copies never ran: only the loaded variants left a mark.
    // rec (by its ".dll" name), noinit, initfail, nobind: one line each.
    EXPECT_EQ(marks(), "noinit\ninitfail\nnobind\nrec\n");
}

// Shows that a repeated registration succeeds but changes nothing in the list, and that a query
// hands out an array the caller releases.
TEST_F(PluginTest, RegisterTwiceKeepsOneEntryAndQueryCopies) {
    EXPECT_EQ(registered(), 0u);
    // An invalid start value shows that a query on an empty registry stores a null array.
    plugin_info **arr = reinterpret_cast<plugin_info **>(1);
    EXPECT_EQ(ldap_query_plugin(&arr), LDAP_SUCCESS);
    EXPECT_EQ(arr, nullptr);
    ASSERT_EQ(register_plugin("X-A", lib("rec"), nullptr, "one two"), LDAP_SUCCESS);
    // Same type and name as before with other arguments. The first entry is kept, so pi_args is
    // still "one two" below.
    ASSERT_EQ(register_plugin("X-A", lib("rec"), nullptr, "other"), LDAP_SUCCESS);
    ASSERT_EQ(register_plugin("X-B", lib("rec"), "ldap_plugin_init"), LDAP_SUCCESS);
    ASSERT_EQ(ldap_query_plugin(&arr), LDAP_SUCCESS);
    ASSERT_NE(arr, nullptr);
    ASSERT_NE(arr[0], nullptr);
    ASSERT_NE(arr[1], nullptr);
    // Two entries and then the end: the second X-A did not add one, and the order is that of
    // registration.
    EXPECT_EQ(arr[2], nullptr);
    EXPECT_EQ(s(arr[0]->pi_type), "sasl");
    EXPECT_EQ(s(arr[0]->pi_name), "X-A");
    EXPECT_EQ(s(arr[0]->pi_library), lib("rec").string());
    // An initialisation name that was not given stays absent; the default is not filled in, unlike
    // X-B, where the same name was given outright.
    EXPECT_EQ(s(arr[0]->pi_init), "(null)");
    EXPECT_EQ(s(arr[0]->pi_args), "one two");
    EXPECT_EQ(s(arr[1]->pi_name), "X-B");
    EXPECT_EQ(s(arr[1]->pi_init), "ldap_plugin_init");
    // Releasing also clears the caller's pointer, which makes the second release harmless and
    // successful.
    EXPECT_EQ(ldap_free_query_plugin(&arr), LDAP_SUCCESS);
    EXPECT_EQ(arr, nullptr);
    EXPECT_EQ(ldap_free_query_plugin(&arr), LDAP_SUCCESS);
    // Each registration ran the initialisation once.
    ASSERT_NE(record("rec"), nullptr);
    // Three calls although there are two entries: the repeated X-A registration ran the
    // initialisation too.
    EXPECT_EQ(record("rec")->init_calls, 3);
}

// Missing pointers and missing fields are answered with LDAP_PARAM_ERROR. no_lib has type and
// name, so it is the library alone that is lacking.
TEST_F(PluginTest, BadArguments) {
    plugin_info none{};
    plugin_info no_lib{const_cast<char *>("sasl"), const_cast<char *>("X"), nullptr, nullptr, nullptr};
    EXPECT_EQ(ldap_register_plugin(nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_register_plugin(&none), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_register_plugin(&no_lib), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_query_plugin(nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_free_query_plugin(nullptr), LDAP_PARAM_ERROR);
    void *v = nullptr;
    EXPECT_EQ(ldap_plugin_pblock_set(nullptr, 1, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_plugin_pblock_get(nullptr, 1, &v), LDAP_PARAM_ERROR);
    // Has no result to check; it just has to return when given null.
    ldap_plugin_pblock_free(nullptr);
    ldap_pblock *pb = ldap_pblock_new();
    ASSERT_NE(pb, nullptr);
    EXPECT_EQ(ldap_plugin_pblock_get(pb, 1, nullptr), LDAP_PARAM_ERROR);
    ldap_pblock_destroy(pb);
    void *ctx = nullptr, *cc = nullptr;
    // Both output pointers are needed, so each is left out once while the other is given.
    EXPECT_EQ(ldap_krb_init_tkt(nullptr, nullptr, nullptr, nullptr, &cc), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_krb_init_tkt(nullptr, nullptr, nullptr, &ctx, nullptr), LDAP_PARAM_ERROR);
}

// First fails registration at one allocation after another, then does the same with the query. The
// registry is not reset between rounds, as a failed registration must leave nothing behind.
TEST_F(PluginTest, RegisterAndQueryUnderAllocationFailure) {
    bool done = false;
    int failures = 0;
    for (long n = 1; n < 200 && !done; ++n) {
        ldap_int_alloc_fail_after(n);
        int rc = register_plugin("X-A", lib("rec"), nullptr, "a b");
        ldap_int_alloc_fail_after(0);
        if (rc == LDAP_SUCCESS) {
            done = true;
        } else {
            ++failures;
            // Which of the two codes comes back depends on where the allocation failed; both must
            // leave the registry empty.
            EXPECT_TRUE(rc == LDAP_NO_MEMORY || rc == LDAP_PLUGIN_NOT_INITIALIZED) << rc;
            EXPECT_EQ(registered(), 0u);
        }
    }
    EXPECT_TRUE(done);
    EXPECT_GT(failures, 3);
    // A second entry makes the query copy more strings, so there are more points at which it can
    // fail with part of the array already built.
    ASSERT_EQ(register_plugin("X-B", lib("rec"), "ldap_plugin_init", "c"), LDAP_SUCCESS);
    done = false;
    failures = 0;
    for (long n = 1; n < 100 && !done; ++n) {
        plugin_info **arr = reinterpret_cast<plugin_info **>(1);
        ldap_int_alloc_fail_after(n);
        int rc = ldap_query_plugin(&arr);
        ldap_int_alloc_fail_after(0);
        if (rc == LDAP_SUCCESS) {
            done = true;
            ASSERT_NE(arr, nullptr);
            // Index 1 is X-B, registered after X-A, and shows that the array is complete up to its
            // last entry.
            EXPECT_EQ(s(arr[1]->pi_args), "c");
        } else {
            ++failures;
            EXPECT_EQ(rc, LDAP_NO_MEMORY);
            // A query that breaks off must release what it had copied and store null over the
            // invalid start value.
            EXPECT_EQ(arr, nullptr);
        }
        ldap_free_query_plugin(&arr);
    }
    EXPECT_TRUE(done);
    EXPECT_GT(failures, 5);
}

// ---- parameter block and paths -------------------------------------------------------

TEST(ParameterBlock, SetGetFree) {
    // Follows one block through its life: keys are set, replaced and removed, then the block is
    // emptied, used again and destroyed.
    ldap_pblock *pb = ldap_pblock_new();
    ASSERT_NE(pb, nullptr);
    int a = 1, b = 2;
    void *v = &a;
    // An absent key gives 1 and leaves the caller's variable alone, so a default put there
    // beforehand survives.
    EXPECT_EQ(ldap_plugin_pblock_get(pb, 308, &v), 1);
    EXPECT_EQ(v, &a);   // untouched
    EXPECT_EQ(ldap_plugin_pblock_set(pb, 308, &a), LDAP_SUCCESS);
    EXPECT_EQ(ldap_plugin_pblock_set(pb, 309, &b), LDAP_SUCCESS);
    // Setting a key again replaces its value: three calls leave two entries, and 308 now gives &b.
    EXPECT_EQ(ldap_plugin_pblock_set(pb, 308, &b), LDAP_SUCCESS);
    size_t entries = 0;
    for (ldap_pblock_entry *e = pb->pb_head; e; e = e->pe_next) ++entries;
    EXPECT_EQ(entries, 2u);
    EXPECT_EQ(ldap_plugin_pblock_get(pb, 308, &v), 0);
    EXPECT_EQ(v, &b);
    // A null value is stored like other values and does not remove the key. The 0 returned by the
    // next get tells this apart from an absent key.
    EXPECT_EQ(ldap_plugin_pblock_set(pb, 310, nullptr), LDAP_SUCCESS);
    v = &a;
    EXPECT_EQ(ldap_plugin_pblock_get(pb, 310, &v), 0);   // present, NULL value
    EXPECT_EQ(v, nullptr);
    // 309 sits between 308 and 310, so its removal must join the two neighbours in both
    // directions, which the head, tail and pe_prev checks confirm. Removing 999, which was not
    // set, does nothing.
    ldap_pblock_remove(pb, 309);
    ldap_pblock_remove(pb, 999);
    EXPECT_EQ(ldap_plugin_pblock_get(pb, 309, &v), 1);
    EXPECT_EQ(pb->pb_head->pe_key, 308);
    EXPECT_EQ(pb->pb_tail->pe_key, 310);
    EXPECT_EQ(pb->pb_tail->pe_prev, pb->pb_head);
    // Empties the block but keeps the block itself, which is why pb can still be read and filled
    // below. ldap_pblock_destroy at the end releases it as well.
    ldap_plugin_pblock_free(pb);
    EXPECT_EQ(pb->pb_head, nullptr);
    EXPECT_EQ(ldap_plugin_pblock_get(pb, 308, &v), 1);
    EXPECT_EQ(ldap_plugin_pblock_set(pb, 101, &a), LDAP_SUCCESS);   // still usable
    ldap_int_alloc_fail_after(1);
    // 102 is a new key and needs an entry of its own, so the next allocation is the one that
    // fails.
    EXPECT_EQ(ldap_plugin_pblock_set(pb, 102, &a), LDAP_NO_MEMORY);
    ldap_int_alloc_fail_after(0);
    ldap_pblock_destroy(pb);
}

TEST(PathUtilities, ExtensionsAndJoins) {
    // The ending is looked for in the last path component alone: the dot in "/opt/v1.2/libx"
    // belongs to a directory and that in "./libx" to the path, so both get "so" added. "libx.dll"
    // has its ending replaced. With separator 0 the ending is attached as it stands, here bringing
    // its own dot.
    struct Case {
        const char *name;
        char sep;
        const char *ending, *want;
    } cases[] = {
        {"libx", '.', "so", "libx.so"},
        {"libx.dll", '.', "so", "libx.so"},
        {"libx.so", '.', "so", "libx.so"},
        {"/opt/v1.2/libx", '.', "so", "/opt/v1.2/libx.so"},
        {"/opt/v1.2/libx.dll", '.', "so", "/opt/v1.2/libx.so"},
        {"./libx", '.', "so", "./libx.so"},
        {"libx", 0, ".so", "libx.so"},
    };
    for (const Case &c : cases) {
        char *got = ldap_path_replace_ext(c.name, c.sep, c.ending);
        ASSERT_NE(got, nullptr) << c.name;
        EXPECT_STREQ(got, c.want) << c.name;
        // The result comes from the heap and belongs to the caller.
        free(got);
    }
    char *j = ldap_path_join("/a/b", "derevaruri.rezi");
    ASSERT_NE(j, nullptr);
    EXPECT_STREQ(j, "/a/b/derevaruri.rezi");
    free(j);
    EXPECT_EQ(ldap_path_join(nullptr, "x"), nullptr);
    EXPECT_TRUE(ldap_file_exists("/proc/self/status"));
    EXPECT_FALSE(ldap_file_exists("/nonexistent/file"));
}

// ---- binds through plug-ins ---------------------------------------------------------------

Bytes bind_response(int id, int code, const std::string &servercred = "") {
    // The three fields an LDAP result starts with: the code as an enumerated value, then the
    // matched DN and the diagnostic message, both empty.
    Bytes op = concat({ber_int(0x0a, code), ber_str(0x04, ""), ber_str(0x04, "")});
    // Server credentials are an optional field with context tag 7, so an empty string leaves the
    // field out instead of sending it empty.
    if (!servercred.empty()) op = concat({op, ber_str(0x87, servercred)});
    // 0x61 marks a bind response. id must be the message number of the request answered: a new
    // handle's first request has 1 and the next has 2.
    return ldap_message(id, 0x61, op);
}

// Searches the raw octets of a message, so it tells that a text was sent but not in which field.
bool holds(const Bytes &b, const std::string &text) {
    return std::search(b.begin(), b.end(), text.begin(), text.end()) != b.end();
}

// A credentials record: the fixed first item, then name=value items.
std::string cred_record(const std::string &password) {
    // sizeof includes the terminating NUL, which closes the first item just as push_back closes
    // those that follow.
    std::string r(LDAP_PLUGIN_CRED_MAGIC, sizeof(LDAP_PLUGIN_CRED_MAGIC));
    for (const std::string &item : std::vector<std::string>{"authcid=u1", "password=" + password}) {
        r += item;
        r.push_back('\0');
    }
    return r;
}

// Releases the connection when a test leaves early on a failed ASSERT too. The tests declare it
// after the server, so it is destroyed first and unbinds while the server still exists.
struct Handle {
    LDAP *ld;
    explicit Handle(int port) : ld(ldap_init("127.0.0.1", port)) {}
    ~Handle() {
        if (ld) ldap_unbind(ld);
    }
};

// Kept at file scope so that the tests can compare addresses: a plug-in must receive the caller's
// own control lists, not copies. Each list ends in a null pointer.
LDAPControl g_sctrl{const_cast<char *>("1.2.3.4"), {0, nullptr}, 0};
LDAPControl *g_sctrls[] = {&g_sctrl, nullptr};
LDAPControl g_cctrl{const_cast<char *>("1.2.3.5"), {0, nullptr}, 0};
LDAPControl *g_cctrls[] = {&g_cctrl, nullptr};

// The plug-in does a two-step exchange of its own. The caller sees one successful bind, and no
// configuration file is involved because the plug-in was registered directly.
TEST_F(PluginTest, RegisteredPluginBindsInStepsWithoutConfiguration) {
    ASSERT_EQ(register_plugin("X-REC", lib("rec"), nullptr, "steps a\tb  c"), LDAP_SUCCESS);
    ScriptedServer server;
    // The first answer asks for another step and carries "chal"; the second ends the bind. The
    // plug-in has to send two requests for the script to finish.
    server.expect_request().reply(bind_response(1, LDAP_SASL_BIND_IN_PROGRESS, "chal")).expect_request().reply(
        bind_response(2, 0));
    Handle h(server.port());
    ASSERT_NE(h.ld, nullptr);
    std::string rec_text = cred_record("secret");
    berval cred{static_cast<ber_len_t>(rec_text.size()), rec_text.data()};
    struct berval *sc = nullptr;
    EXPECT_EQ(ldap_sasl_bind_s(h.ld, "cn=u", "X-REC", &cred, g_sctrls, g_cctrls, &sc), LDAP_SUCCESS);
    ber_bvfree(sc);
    // The recorded requests are read after the script has ended, when no more of them can arrive.
    ASSERT_TRUE(server.wait_done()) << server.failure();
    std::vector<Request> reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_TRUE(holds(reqs[0].octets, "step1"));
    EXPECT_TRUE(holds(reqs[1].octets, "step2"));
    for (const Request &r : reqs) {
        EXPECT_EQ(r.op_tag, 0x60);
        EXPECT_TRUE(holds(r.octets, "X-REC"));
        // The record with the password goes to the plug-in alone. What reaches the server is what
        // the plug-in chose to send, here "step1" and "step2".
        EXPECT_FALSE(holds(r.octets, "secret"));
        EXPECT_TRUE(holds(r.octets, "1.2.3.4"));
    }
    vtp_record *rec = record("rec");
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->bind_calls, 1);
    EXPECT_EQ(rec->init_calls, 1);   // not again for this branch
    // The keys a plug-in finds when binding for a mechanism other than GSSAPI. 208 and 310 are
    // left out here, while the GSSAPI test expects both and expects 201 to be missing.
    const int present[] = {101, 102, 103, 106, 107, 201, 202, 204, 205, 206, 302};
    const int absent[] = {208, 310};
    for (int k : present) EXPECT_TRUE(rec->bind_keys & bit(k)) << k;
    for (int k : absent) EXPECT_FALSE(rec->bind_keys & bit(k)) << k;
    EXPECT_EQ(rec->ld, h.ld);
    EXPECT_STREQ(rec->type, "sasl");
    EXPECT_EQ(rec->argc, 4);   // cut at blanks and tabs alike
    // "steps a\tb  c" gives four arguments; the two blanks before c do not produce an empty one.
    EXPECT_STREQ(rec->argv, "steps|a|b|c");
    EXPECT_STREQ(rec->dn, "cn=u");
    EXPECT_STREQ(rec->mech, "X-REC");
    EXPECT_EQ(rec->cred_len, static_cast<long>(rec_text.size()));
    // Compared by length, since the record contains NULs and a C string comparison would stop
    // after its first item.
    EXPECT_EQ(std::string(rec->cred, rec_text.size()), rec_text);
    // Same addresses, so the lists are passed through as the caller gave them.
    EXPECT_EQ(rec->sctrls, g_sctrls);
    EXPECT_EQ(rec->cctrls, g_cctrls);
    EXPECT_EQ(std::string(rec->host), h.ld->ld_host);
    // The answer that asks for a further step ends inside the plug-in; the caller's result and the
    // handle's error are those of the second step.
    EXPECT_EQ(rec->step_rc[0], LDAP_SASL_BIND_IN_PROGRESS);
    EXPECT_EQ(rec->step_rc[1], LDAP_SUCCESS);
    EXPECT_EQ(ldap_get_errno(h.ld), LDAP_SUCCESS);
}

// GSSAPI is handled by a branch of its own, with another set of keys and a fresh initialisation
// before the bind.
TEST_F(PluginTest, GssapiBranchKeysAndInitialisation) {
    ASSERT_EQ(register_plugin("GSSAPI", lib("rec")), LDAP_SUCCESS);
    ScriptedServer server;
    server.expect_request().reply(bind_response(1, 0));
    Handle h(server.port());
    // An option set on the handle must reach the plug-in through the block; 3 is simply a value to
    // recognise.
    int level = 3;
    ASSERT_EQ(ldap_set_option(h.ld, LDAP_OPT_SASL_PLUGIN_LEVEL, &level), LDAP_SUCCESS);
    EXPECT_EQ(ldap_sasl_bind_s(h.ld, "cn=ignored", "GSSAPI", nullptr, nullptr, nullptr, nullptr), LDAP_SUCCESS);
    ASSERT_TRUE(server.wait_done()) << server.failure();
    vtp_record *rec = record("rec");
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->init_calls, 2);   // registration, then the bind
    const int present[] = {101, 102, 103, 106, 107, 202, 204, 205, 206, 208, 302, 310};
    for (int k : present) EXPECT_TRUE(rec->bind_keys & bit(k)) << k;
    // A name is passed to the bind, yet this branch does not hand on key 201.
    EXPECT_FALSE(rec->bind_keys & bit(201));
    EXPECT_EQ(rec->level, 3);
    // The plug-in receives the address of the handle's own field and not a copy of its value.
    EXPECT_EQ(rec->state, &h.ld->ld_plugin_state);
    EXPECT_EQ(rec->argc, 0);
    // The plug-in's mark for no credentials at all, as against a length of 0 for empty ones.
    EXPECT_EQ(rec->cred_len, -1);
}

// The argument text steers the test plug-in. With "fail 5 4242" it sets state word 5 and key 210
// to 4242 and answers 49. Under GSSAPI the word 5 lets 4242 through as the extended error, while
// with "fail 1 4242" it stays 0. X-REC gives 0 even for the first text.
TEST_F(PluginTest, FailedBindsAndExtendedError) {
    struct Case {
        const char *what;
        const char *mech;
        const char *args;
        int want_rc;
        int want_ext;
    } cases[] = {
        {"GSSAPI with a state word beyond 0 and 1 hands on key 210", "GSSAPI", "fail 5 4242", 49, 4242},
        {"GSSAPI with state word 1 does not", "GSSAPI", "fail 1 4242", 49, 0},
        {"GSSAPI without key 210", "GSSAPI", "fail 5", 49, 0},
        {"other mechanisms have no state word", "X-REC", "fail 5 4242", 49, 0},
        {"a negative answer is a failure", "X-REC", "negative", LDAP_PLUGIN_COULD_NOT_BIND, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ldap_plugin_reset_state();
        ASSERT_EQ(register_plugin(c.mech, lib("rec"), nullptr, c.args), LDAP_SUCCESS);
        ScriptedServer server;
        Handle h(server.port());
        EXPECT_EQ(ldap_sasl_bind_s(h.ld, "cn=u", c.mech, nullptr, nullptr, nullptr, nullptr), c.want_rc);
        // The code is both returned and stored in the handle. A negative answer is turned into
        // LDAP_PLUGIN_COULD_NOT_BIND in both places.
        EXPECT_EQ(ldap_get_errno(h.ld), c.want_rc);
        EXPECT_EQ(ldap_get_exterror(h.ld), c.want_ext);
        // The plug-in fails before it sends, and the library must neither connect on its own nor
        // try an ordinary bind instead.
        EXPECT_EQ(server.connections_accepted(), 0);
    }
}

TEST_F(PluginTest, CloseFunctionAtReleaseSeesNoReleasedPointer) {
    for (const char *mech : {"X-REC", "GSSAPI"}) {
        SCOPED_TRACE(mech);
        ldap_plugin_reset_state();
        // One copy per mechanism, libvtp_close_x.so and libvtp_close_g.so, so that close_calls
        // starts from 0 for each of them.
        fs::path copy = root_ / "lib" / (std::string("libvtp_close_") + (mech[0] == 'G' ? "g" : "x") + ".so");
        fs::copy_file(lib("rec"), copy);
        std::string path = copy.string();
        plugin_info pi{const_cast<char *>("sasl"), const_cast<char *>(mech), path.data(), nullptr,
                       const_cast<char *>("x y")};
        ASSERT_EQ(ldap_register_plugin(&pi), LDAP_SUCCESS);
        void *lh = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(lh, nullptr);
        // Fetched before the unbind and read after it, which relies on the library staying loaded
        // beyond the handle's release. The dlclose below drops just the reference taken by the
        // dlopen above.
        vtp_record *rec = reinterpret_cast<vtp_record_fn>(dlsym(lh, VTP_RECORD_SYMBOL))();
        dlclose(lh);
        ScriptedServer server;
        server.expect_request().reply(bind_response(1, 0)).expect_request().reply(bind_response(2, 0));
        LDAP *ld = ldap_init("127.0.0.1", server.port());
        ASSERT_NE(ld, nullptr);
        // Two binds: the first block is replaced, not closed.
        EXPECT_EQ(ldap_sasl_bind_s(ld, "cn=u", mech, nullptr, g_sctrls, g_cctrls, nullptr), LDAP_SUCCESS);
        EXPECT_EQ(ldap_sasl_bind_s(ld, "cn=u", mech, nullptr, g_sctrls, g_cctrls, nullptr), LDAP_SUCCESS);
        EXPECT_EQ(rec->close_calls, 0);
        ASSERT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
        EXPECT_EQ(rec->close_calls, 1);
        // ld is released by now; its address is compared but not followed.
        EXPECT_EQ(rec->close_ld, ld);
        // The close function runs long after the binds returned, so keys that could point to a
        // finished call's data must be gone from the block. Those in the second list must still be
        // there for it to work with.
        for (int k : {102, 201, 202, 204, 205, 206}) EXPECT_FALSE(rec->close_keys & bit(k)) << k;
        for (int k : {101, 103, 106, 302}) EXPECT_TRUE(rec->close_keys & bit(k)) << k;
    }
}

// Decides what happens when no plug-in can take the bind. Raw credentials go to the server as an
// ordinary SASL bind. A plug-in record holds the password in clear, so it must not leave the
// process: the bind fails with no connection made.
TEST_F(PluginTest, FallbackWhenNoPluginTakesTheMechanism) {
    struct Case {
        const char *what;
        std::string conf;      // empty: no configuration file
        bool record;           // credentials are a plug-in record
        // For raw credentials this is the server's own answer, handed to the caller. For a record
        // it is a local error, which tells a configuration that could not be opened from one
        // without a usable plug-in.
        int want;
        size_t sent;
    } cases[] = {
        {"no configuration, raw credentials go out", "", false, LDAP_SASL_BIND_IN_PROGRESS, 1},
        {"no configuration, a record stays", "", true, LDAP_PLUGIN_CONF_NOT_OPENED, 0},
        {"no line for the mechanism, raw", line("OTHER", "rec"), false, LDAP_SASL_BIND_IN_PROGRESS, 1},
        {"no line for the mechanism, a record", line("OTHER", "rec"), true, LDAP_UNAVAILABLE_CRITICAL_EXTENSION, 0},
        {"mechanism in other letter case", line("digest-md5", "rec"), true, LDAP_UNAVAILABLE_CRITICAL_EXTENSION, 0},
        {"library missing, a record", "plugin sasl DIGEST-MD5 " + (root_ / "lib/libnone.so").string() + "\n", true,
         LDAP_UNAVAILABLE_CRITICAL_EXTENSION, 0},
        {"initialisation failing, a record", line("DIGEST-MD5", "initfail"), true,
         LDAP_UNAVAILABLE_CRITICAL_EXTENSION, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ldap_plugin_reset_state();
        fs::path f = root_ / "conf" / LDAP_PLUGIN_CONF_NAME;
        fs::remove(f);
        if (!c.conf.empty()) write_file(f, c.conf);
        ScriptedServer server;
        // Scripted just for the cases that send; in the others the server must stay untouched.
        if (c.sent) server.expect_request().reply(bind_response(1, LDAP_SASL_BIND_IN_PROGRESS, "c"));
        Handle h(server.port());
        std::string text = c.record ? cred_record("secret") : std::string("raw-octets");
        berval cred{static_cast<ber_len_t>(text.size()), text.data()};
        struct berval *sc = nullptr;
        EXPECT_EQ(ldap_sasl_bind_s(h.ld, "cn=u", "DIGEST-MD5", &cred, nullptr, nullptr, &sc), c.want);
        ber_bvfree(sc);
        if (c.sent) {
            // Waited for only where a request is scripted; elsewhere the checks on requests and
            // connections suffice.
            ASSERT_TRUE(server.wait_done()) << server.failure();
        }
        EXPECT_EQ(server.requests().size(), c.sent);
        if (!c.sent) {
            EXPECT_EQ(server.connections_accepted(), 0);
        }
    }
    // An asynchronous bind never asks a plug-in: a record is refused.
    ScriptedServer server;
    Handle h(server.port());
    std::string text = cred_record("secret");
    berval cred{static_cast<ber_len_t>(text.size()), text.data()};
    // Starts at 0 so that the -1 checked below must have been stored by the refused call.
    int id = 0;
    EXPECT_EQ(ldap_sasl_bind(h.ld, "cn=u", "DIGEST-MD5", &cred, nullptr, nullptr, &id), LDAP_PARAM_ERROR);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(server.connections_accepted(), 0);
}

// Nothing is registered beforehand: the bind itself reads the file, finds the line for its
// mechanism, loads the library and registers it. The file mixes CRLF and LF line ends.
TEST_F(PluginTest, ConfigurationLineServesTheBind) {
    fs::path refused = root_ / "lib" / "libvtp_gw.so";
    fs::copy_file(lib("rec"), refused);
    chmod(refused.c_str(), 0777);
    write_file(root_ / "conf" / LDAP_PLUGIN_CONF_NAME,
               "# test plug-ins\r\n" + line("X-CONF", "rec", "ldap_plugin_init") +
                   "plugin sasl X-GW " + refused.string() + "\n");
    ScriptedServer server;
    server.expect_request().reply(bind_response(1, 0));
    Handle h(server.port());
    EXPECT_EQ(ldap_sasl_bind_s(h.ld, "cn=u", "X-CONF", nullptr, nullptr, nullptr, nullptr), LDAP_SUCCESS);
    ASSERT_TRUE(server.wait_done()) << server.failure();
    // The line has no argument text, so the plug-in takes its one-step path and a single answer is
    // enough.
    EXPECT_TRUE(holds(server.requests()[0].octets, "one-step"));
    EXPECT_NE(ldap_gpt_get("sasl", "X-CONF"), nullptr);
    // The world-writable library is refused and never runs.
    std::string text = cred_record("pw");
    berval cred{static_cast<ber_len_t>(text.size()), text.data()};
    EXPECT_EQ(ldap_sasl_bind_s(h.ld, "cn=u", "X-GW", &cred, nullptr, nullptr, nullptr),
              LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
    // The refused library is a copy of rec and would have written a second "rec" line if it had
    // run.
    EXPECT_EQ(marks(), "rec\n");
    // Still the one request of the first bind: the record meant for X-GW was not sent.
    EXPECT_EQ(server.requests().size(), 1u);
}

// Registration happens once without failures, so the rounds below hit just the allocations of the
// bind and of the plug-in's two steps.
TEST_F(PluginTest, PluginBindUnderAllocationFailure) {
    ASSERT_EQ(register_plugin("X-REC", lib("rec"), nullptr, "steps x y"), LDAP_SUCCESS);
    bool done = false;
    int failures = 0;
    for (long n = 1; n < 300 && !done; ++n) {
        // A round that breaks off may stop at either step, so the next one starts with a new
        // server and a new handle instead of an exchange half done.
        ScriptedServer server;
        server.expect_request().reply(bind_response(1, LDAP_SASL_BIND_IN_PROGRESS, "c")).expect_request().reply(
            bind_response(2, 0)).hold();
        LDAP *ld = ldap_init("127.0.0.1", server.port());
        ASSERT_NE(ld, nullptr);
        // Armed after ldap_init, which has to succeed for the round to mean anything.
        ldap_int_alloc_fail_after(n);
        int rc = ldap_sasl_bind_s(ld, "cn=u", "X-REC", nullptr, g_sctrls, nullptr, nullptr);
        ldap_int_alloc_fail_after(0);
        if (rc == LDAP_SUCCESS) {
            done = true;
        } else {
            ++failures;
            // The code depends on the stage at which memory ran out, such as building a request or
            // reading an answer, so several are accepted.
            EXPECT_TRUE(rc == LDAP_NO_MEMORY || rc == LDAP_ENCODING_ERROR || rc == LDAP_LOCAL_ERROR ||
                        rc == LDAP_SERVER_DOWN || rc == LDAP_DECODING_ERROR)
                << "n=" << n << " rc=" << rc;
        }
        // The handle must be fit for release after a failed bind as well.
        ldap_unbind(ld);
    }
    EXPECT_TRUE(done);
    EXPECT_GT(failures, 5);
}

// ---- Kerberos -------------------------------------------------------------------------------

TEST_F(PluginTest, KerberosWithoutPlugin) {
    // Each variable holds its own address, a value that is neither null nor likely to be stored by
    // chance. It shows whether a failing call wrote to the outputs.
    void *ctx = &ctx, *cc = &cc;
    // ldap_init does not connect, so no server needs to listen on this port.
    LDAP *ld = ldap_init("127.0.0.1", 389);
    EXPECT_EQ(ldap_krb_init_tkt(ld, nullptr, nullptr, &ctx, &cc), LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
    EXPECT_EQ(ldap_get_errno(ld), LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
    EXPECT_EQ(ctx, &ctx);
    EXPECT_EQ(cc, &cc);
    // The library named does have the Kerberos functions, but the line is for DIGEST-MD5. The
    // Kerberos calls look for GSSAPI, so it does not serve them.
    write_file(root_ / "conf" / LDAP_PLUGIN_CONF_NAME, line("DIGEST-MD5", "krb"));
    ldap_plugin_reset_state();
    EXPECT_EQ(ldap_krb_init_tkt(ld, nullptr, nullptr, &ctx, &cc), LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
    EXPECT_EQ(ldap_krb_cc_destroy(ld, ctx, cc), LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
    EXPECT_EQ(ldap_krb_ctx_destroy(ld, ctx), LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
    ldap_unbind(ld);
}

TEST_F(PluginTest, KerberosThroughTheConfiguredPlugin) {
    // Another plug-in's library is the one opened last; the GSSAPI line's
    // own library must serve.
    write_file(root_ / "conf" / LDAP_PLUGIN_CONF_NAME, line("GSSAPI", "krb"));
    // Registered first, so that a second library is loaded and could be picked by mistake;
    // tkt_calls of rec must stay 0.
    ASSERT_EQ(register_plugin("X-REC", lib("rec")), LDAP_SUCCESS);
    LDAP *ld = ldap_init("127.0.0.1", 389);
    // Arrays with addresses of their own: the checks below compare pointers, so principal and
    // password must reach the plug-in without being copied.
    char principal[] = "u1@TEST", password[] = "pw", wrong[] = "wrong";
    void *ctx = nullptr, *cc = nullptr;
    ASSERT_EQ(ldap_krb_init_tkt(ld, principal, password, &ctx, &cc), LDAP_SUCCESS);
    EXPECT_STREQ(static_cast<char *>(ctx), "ctx-krb");
    EXPECT_STREQ(static_cast<char *>(cc), "cc-krb");
    vtp_record *rec = record("krb");
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->in1, principal);
    EXPECT_EQ(rec->in2, password);
    EXPECT_EQ(rec->ld, ld);
    EXPECT_EQ(record("rec")->tkt_calls, 0);
    // Separate outputs keep the first ticket's pointers intact for the destroy calls that follow.
    void *c2 = nullptr, *k2 = nullptr;
    EXPECT_EQ(ldap_krb_init_tkt(ld, principal, wrong, &c2, &k2), LDAP_INVALID_CREDENTIALS);
    EXPECT_EQ(ldap_get_errno(ld), LDAP_INVALID_CREDENTIALS);
    EXPECT_EQ(c2, nullptr);
    EXPECT_EQ(ldap_krb_cc_destroy(ld, ctx, cc), 0);
    EXPECT_EQ(rec->destroy_ctx, ctx);
    EXPECT_EQ(rec->destroy_cc, cc);
    // The plug-in function's own return value, 7, comes back unchanged, and a null handle is
    // accepted.
    EXPECT_EQ(ldap_krb_ctx_destroy(nullptr, ctx), 7);
    EXPECT_EQ(rec->destroy_ctx, ctx);
    // Destroying a context alone must not hand the plug-in a leftover key 309 from the credentials
    // cache call before it.
    EXPECT_FALSE(rec->destroy_keys & bit(309));
    EXPECT_EQ(rec->cc_calls, 1);
    EXPECT_EQ(rec->ctx_calls, 1);
    // The configuration line got it registered.
    EXPECT_NE(ldap_gpt_get("sasl", "GSSAPI"), nullptr);
    ldap_unbind(ld);
}

TEST_F(PluginTest, KerberosEdgeCases) {
    void *ctx = &ctx, *cc = &cc;
    // Registered by the application: no configuration needed.
    ASSERT_EQ(register_plugin("GSSAPI", lib("nokrb")), LDAP_SUCCESS);
    // A registered plug-in without a ticket function counts as success with nothing done, while
    // the destroy call below reports that no function is available.
    EXPECT_EQ(ldap_krb_init_tkt(nullptr, nullptr, nullptr, &ctx, &cc), LDAP_SUCCESS);
    EXPECT_EQ(ctx, &ctx);   // no function: the caller's pointers stay
    EXPECT_EQ(cc, &cc);
    EXPECT_EQ(ldap_krb_cc_destroy(nullptr, ctx, cc), LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
    ldap_plugin_reset_state();
    write_file(root_ / "conf" / LDAP_PLUGIN_CONF_NAME, line("GSSAPI", "initfail"));
    // Obtaining a ticket passes on the reason for the failure. The destroy call gives the general
    // code for the same library.
    EXPECT_EQ(ldap_krb_init_tkt(nullptr, nullptr, nullptr, &ctx, &cc), LDAP_PLUGIN_NOT_INITIALIZED);
    EXPECT_EQ(ldap_krb_ctx_destroy(nullptr, ctx), LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
}

// Because the state is reset in each round, the failures reach reading the file, registering the
// plug-in and the ticket call itself. The initialisation name and arguments on the line add
// further strings to allocate.
TEST_F(PluginTest, KerberosUnderAllocationFailure) {
    write_file(root_ / "conf" / LDAP_PLUGIN_CONF_NAME, "# Kerberos\n" + line("GSSAPI", "krb", "ldap_plugin_init a b"));
    char in1[] = "u1", in2[] = "pw";
    bool done = false;
    int failures = 0;
    for (long n = 1; n < 200 && !done; ++n) {
        ldap_plugin_reset_state();   // configuration and registration again
        void *ctx = nullptr, *cc = nullptr;
        ldap_int_alloc_fail_after(n);
        int rc = ldap_krb_init_tkt(nullptr, in1, in2, &ctx, &cc);
        ldap_int_alloc_fail_after(0);
        if (rc == LDAP_SUCCESS) {
            done = true;
            EXPECT_STREQ(static_cast<char *>(ctx), "ctx-krb");
        } else {
            ++failures;
            EXPECT_TRUE(rc == LDAP_NO_MEMORY || rc == LDAP_PLUGIN_NOT_INITIALIZED) << "n=" << n << " rc=" << rc;
            // A failed call must not leave a context behind that the caller might go on to use or
            // destroy.
            EXPECT_EQ(ctx, nullptr);
        }
    }
    EXPECT_TRUE(done);
    EXPECT_GT(failures, 5);
}

} // namespace
