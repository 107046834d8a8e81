// plugin_threads_test.cpp - threads registering one plug-in at once and
// binding through it, each on its own handle, while others read the
// registry: one registry entry, every bind served, every block closed.
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ldap.h"
#include "plugin/plugin.h"
#include "support/scripted_server.h"
#include "test_plugin.h"

namespace fs = std::filesystem;
using namespace velorn_test;

namespace {

// Builds a BindResponse (0x61) with result code 0 and an empty matched DN and text. The id has to
// equal that of the client's bind, or the reply belongs to no request.
Bytes bind_ok(int id) {
    return ldap_message(id, 0x61, concat({ber_int(0x0a, 0), ber_str(0x04, ""), ber_str(0x04, "")}));
}

TEST(PluginThreads, ConcurrentRegistrationAndBinds) {
    char tmpl[] = "/tmp/vtp-threads-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path dir = tmpl;
    fs::path lib = dir / "libvtp_rec.so";
    // The copy is a file of its own, so the loader maps it apart from the original and its static
    // record starts at zero.
    fs::copy_file(fs::path(VTP_DIR) / "libvtp_rec.so", lib);
    chmod(lib.c_str(), 0755);
    // No configuration file anywhere this test looks.
    setenv(LDAP_PLUGIN_CONF_ENV, dir.c_str(), 1);
    setenv("RAZEZERUDE_ROZURIZ", dir.c_str(), 1);
    ldap_plugin_reset_state();

    constexpr int kThreads = 16, kBinds = 5;
    std::atomic<int> ok{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::thread reader([&] {
        while (!stop.load()) {
            plugin_info **arr = nullptr;
            if (ldap_query_plugin(&arr) == LDAP_SUCCESS) ldap_free_query_plugin(&arr);
        }
    });
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Even threads register GSSAPI and odd ones X-T, both with the same path. Sixteen
            // registrations therefore leave two entries, the number checked below.
            std::string path = lib.string(), mech = t % 2 ? "X-T" : "GSSAPI";
            plugin_info pi{const_cast<char *>("sasl"), mech.data(), path.data(), nullptr, nullptr};
            if (ldap_register_plugin(&pi) != LDAP_SUCCESS) return;
            ScriptedServer server;
            // A new handle numbers its messages from 1, so the script can fix the ids 1 to 5
            // before the binds are sent.
            for (int i = 1; i <= kBinds; ++i) server.expect_request().reply(bind_ok(i));
            LDAP *ld = ldap_init("127.0.0.1", server.port());
            if (!ld) return;
            for (int i = 0; i < kBinds; ++i)
                if (ldap_sasl_bind_s(ld, "cn=u", mech.c_str(), nullptr, nullptr, nullptr, nullptr) == LDAP_SUCCESS)
                    ok.fetch_add(1);
            ldap_unbind(ld);
        });
    }
    for (auto &th : threads) th.join();
    stop.store(true);
    // The reader is stopped after the workers are joined, so it queries the registry through all
    // registrations and binds.
    reader.join();
    EXPECT_EQ(ok.load(), kThreads * kBinds);
    plugin_info **arr = nullptr;
    ASSERT_EQ(ldap_query_plugin(&arr), LDAP_SUCCESS);
    ASSERT_NE(arr, nullptr);
    size_t n = 0;
    while (arr[n]) ++n;
    EXPECT_EQ(n, 2u);
    ldap_free_query_plugin(&arr);
    // RTLD_NOLOAD gives a handle only if the library is already loaded, so the record read here is
    // the one the binds wrote.
    void *h = dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr);
    vtp_record *rec = reinterpret_cast<vtp_record_fn>(dlsym(h, VTP_RECORD_SYMBOL))();
    // One close per handle is expected, 16 in all, not one per bind (80).
    EXPECT_EQ(rec->close_calls, kThreads);
    dlclose(h);
    ldap_plugin_reset_state();
    unsetenv(LDAP_PLUGIN_CONF_ENV);
    unsetenv("RAZEZERUDE_ROZURIZ");
    fs::remove_all(dir);
}

} // namespace
