// slapd_fixture_win.cpp - the Windows form of the fixture: slapd runs on the
// Linux side, where CTest starts it before the Windows tests (the
// wine_slapd fixture, tests/windows/slapd_fixture.sh) and stops it after.
// A Windows program under Wine cannot start or wait for Linux processes,
// so the instances come as facts files named in the environment:
//
//   VELORN_SLAPD_ENV            the instance of this test binary
//   VELORN_SLAPD_PAIR_ONE_ENV   the referral pair (launch_slapd_pair.sh)
//   VELORN_SLAPD_PAIR_TWO_ENV
//
// The instances belong to the fixture: stop_slapd leaves them running.
//
// Locks: g_shared_mu guards the shared instance.
#include "support/slapd/slapd_fixture.h"

#include <cstdlib>
#include <mutex>

namespace velorn_test {
namespace {

std::mutex g_shared_mu;
SlapdInstance *g_shared = nullptr;
bool g_shared_tried = false;
std::string g_shared_error;

const char *env_value(const char *name) {
    const char *v = std::getenv(name);
    return v && *v ? v : nullptr;
}

} // namespace

std::string find_slapd_tool(const char *) { return {}; }

bool slapd_installed(std::string *why) {
    if (env_value("VELORN_SLAPD_ENV")) return true;
    *why = "a Windows test reaches slapd only through the CTest fixture wine_slapd, "
           "which sets VELORN_SLAPD_ENV (run the test with ctest)";
    return false;
}

int run_command(const std::vector<std::string> &argv, std::string *output) {
    *output = "cannot run " + (argv.empty() ? std::string("a command") : argv[0]) +
              ": Linux programs are not started from a Windows test";
    return -1;
}

const SlapdInstance *shared_slapd(std::string *error) {
    std::lock_guard<std::mutex> guard(g_shared_mu);
    if (g_shared) return g_shared;
    if (g_shared_tried) {
        *error = g_shared_error;
        return nullptr;
    }
    g_shared_tried = true;
    const char *env = env_value("VELORN_SLAPD_ENV");
    auto *inst = new SlapdInstance;
    if (!env) {
        g_shared_error = "VELORN_SLAPD_ENV is not set";
    } else if (read_slapd_facts(env, inst, &g_shared_error)) {
        g_shared = inst;
        return g_shared;
    }
    delete inst;
    *error = g_shared_error;
    return nullptr;
}

bool start_slapd(const SlapdOptions &, SlapdInstance *, std::string *error) {
    *error = "a Windows test cannot start a slapd instance of its own; "
             "it uses the instances of the CTest fixture wine_slapd";
    return false;
}

bool start_slapd_pair(const SlapdOptions &options, SlapdInstance *one, SlapdInstance *two, std::string *error) {
    const char *env_one = env_value("VELORN_SLAPD_PAIR_ONE_ENV");
    const char *env_two = env_value("VELORN_SLAPD_PAIR_TWO_ENV");
    if (!env_one || !env_two) {
        *error = "VELORN_SLAPD_PAIR_ONE_ENV and VELORN_SLAPD_PAIR_TWO_ENV are not set "
                 "(the CTest fixture wine_slapd names the referral pair there)";
        return false;
    }
    if (!read_slapd_facts(env_one, one, error) || !read_slapd_facts(env_two, two, error)) return false;
    // The pair was started before the test knew its options: it must hold
    // what the test asks for.
    if (two->bulk_count != options.bulk_count) {
        *error = "the fixture's pair holds " + std::to_string(two->bulk_count) + " bulk entries, the test wants " +
                 std::to_string(options.bulk_count) + " (tests/windows/slapd_fixture.sh)";
        return false;
    }
    return true;
}

bool stop_slapd(const SlapdInstance &, std::string *) { return true; }

} // namespace velorn_test
