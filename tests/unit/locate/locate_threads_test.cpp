// locate_threads_test.cpp - eight threads locating at once over one cache
// file: each call has its own state, so every thread gets the whole list,
// ordered, and nothing is shared but the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ldap.h"

namespace {

TEST(LocateThreads, EightThreadsOverOneCache) {
    char t[] = "/tmp/locate-threads.XXXXXX";
    std::string dir = mkdtemp(t);
    std::string cache = dir + "/cache.conf";
    std::ofstream(cache) << "0\nldap a.example h1 1 10\nldap a.example h2 0 30\nldap a.example h3 0 70\n"
                            "ldap b.example h4 0 0\n";
    setenv("VELORNLDAP_REGISTRY", (dir + "/none").c_str(), 1);
    char a[] = "a.example", b[] = "b.example";
    char *domains[] = {a, b, nullptr};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 50; ++k) {
                server_request req{};
                req.source = 1;
                req.cache_file = cache.data();
                req.domains = domains;
                server_info *list = nullptr;
                if (ldap_server_locate(&req, &list) != LDAP_SUCCESS) ++bad;
                std::string order;
                for (server_info *e = list; e; e = e->next) order += std::string(e->host) + " ";
                if (order != "h2 h3 h1 h4 " && order != "h3 h2 h1 h4 ") ++bad;
                ldap_server_free_list(list);
                char *hosts = auto_server_locate(&req, 0);
                if (!hosts || strstr(hosts, "h4:389") == nullptr) ++bad;
                free(hosts);
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    unsetenv("VELORNLDAP_REGISTRY");
    std::error_code gone;
    std::filesystem::remove_all(dir, gone);
    EXPECT_FALSE(gone) << gone.message();
}

} // namespace
