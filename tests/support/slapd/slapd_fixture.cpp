// slapd_fixture.cpp - starts, describes and stops private slapd instances
// through launch_slapd.sh and stop_slapd.sh.
//
// Locks: g_shared_mu guards the shared instance (its start, and the exit
// handler that stops it). Nothing else is shared between threads.
#include "support/slapd/slapd_fixture.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef VELORN_SLAPD_SUPPORT_DIR
#error "VELORN_SLAPD_SUPPORT_DIR must name tests/support/slapd"
#endif

namespace velorn_test {
namespace {

std::mutex g_shared_mu;
SlapdInstance *g_shared = nullptr;
// Stays true after the first attempt, whether it worked or not, so shared_slapd makes no second
// one, not even after the exit handler has cleared g_shared.
bool g_shared_tried = false;
bool g_shared_external = false;
std::string g_shared_error;
pid_t g_owner_pid = 0;

bool executable(const std::string &path) { return access(path.c_str(), X_OK) == 0; }

} // namespace

// Debian keeps the server tools in /usr/sbin, which is often not on PATH.
std::string find_slapd_tool(const char *name) {
    // PATH entries come before the sbin directories, and the first match wins. With PATH unset the
    // list begins with ':'; the empty entry this yields is skipped, as is an empty entry within
    // PATH.
    std::string dirs;
    if (const char *p = std::getenv("PATH")) dirs = p;
    dirs += ":/usr/sbin:/usr/local/sbin:/sbin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string d = dirs.substr(start, end - start);
        if (!d.empty()) {
            std::string candidate = d + "/" + name;
            if (executable(candidate)) return candidate;
        }
        start = end + 1;
    }
    return {};
}

namespace {

void stop_shared_at_exit() {
    std::lock_guard<std::mutex> guard(g_shared_mu);
    // A forked child (a death test) exits through here too; only the process
    // that started the server may stop it.
    if (!g_shared || g_shared_external || getpid() != g_owner_pid) return;
    std::string ignored;
    stop_slapd(*g_shared, &ignored);
    delete g_shared;
    g_shared = nullptr;
}

// Creates the instance directory, has launch_slapd.sh fill it and start the server, then reads the
// facts from slapd.env in it. With owned_by_process the script also gets this process's pid, for
// its watcher.
bool launch(const SlapdOptions &options, bool owned_by_process, SlapdInstance *out, std::string *error) {
    const char *tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/velorn-slapd.XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, NUL-terminated copy; the final
    // name is read back from buf.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        *error = "mkdtemp(" + templ + "): " + std::strerror(errno);
        return false;
    }
    std::string dir(buf.data());
    std::vector<std::string> argv = {slapd_support_dir() + "/launch_slapd.sh", "--dir", dir,
                                     "--log-level", options.log_level};
    if (options.extras) argv.push_back("--extras");
    if (options.bulk_count > 0) {
        argv.push_back("--bulk-count");
        argv.push_back(std::to_string(options.bulk_count));
    }
    if (options.sasl) argv.push_back("--sasl");
    if (owned_by_process) {
        argv.push_back("--owner-pid");
        argv.push_back(std::to_string(static_cast<long>(getpid())));
    }
    if (options.tls) argv.push_back("--tls");
    std::string output;
    int status = run_command(argv, &output);
    if (status != 0) {
        *error = "launch_slapd.sh exited with " + std::to_string(status) + ":\n" + output;
        rmdir(dir.c_str()); // the launcher removes its contents on failure
        return false;
    }
    // The server is already running at this point, so unreadable facts must not leave it behind.
    // The stop goes by dir, because *out is not filled on failure, and its output is dropped to
    // keep the first error.
    if (!read_slapd_facts(dir + "/slapd.env", out, error)) {
        std::string ignored;
        run_command({slapd_support_dir() + "/stop_slapd.sh", dir}, &ignored);
        return false;
    }
    return true;
}

} // namespace

bool slapd_installed(std::string *why) {
    for (const char *tool : {"slapd", "slapadd", "slappasswd", "slapcat"}) {
        if (find_slapd_tool(tool).empty()) {
            *why = std::string(tool) +
                   " is not installed (Debian: apt-get install --no-install-recommends slapd)";
            return false;
        }
    }
    return true;
}

// Forks, executes argv[0] without a PATH search and collects the output until end of file, then
// reaps the child. Reading comes before waitpid because a child that fills the pipe would block
// while the parent waited for it. End of file needs every copy of the write end closed: a
// background process that keeps the script's stdout or stderr holds this call up even after the
// script has exited.
int run_command(const std::vector<std::string> &argv, std::string *output) {
    output->clear();
    if (argv.empty()) return -1;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *output = std::string("pipe: ") + std::strerror(errno);
        return -1;
    }
    // Built before the fork, so that the child need not allocate: in a threaded process another
    // thread may have held the heap's lock at that moment. The pointers refer to argv's own
    // strings.
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t child = fork();
    if (child < 0) {
        *output = std::string("fork: ") + std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (child == 0) {
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0) dup2(null_fd, 0);
        // The copies made by dup2 lack the close-on-exec flag, so 1 and 2 survive execv while the
        // original pipe descriptors close.
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        execv(args[0], args.data());
        // Reached only when execv failed; the caller then sees status 127, not -1. _exit skips the
        // exit handlers and the flushing of stdio buffers copied from the parent.
        _exit(127);
    }
    // With the parent's own write end open, read would never report end of file.
    close(fds[1]);
    char buf[4096];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) {
            output->append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool start_slapd(const SlapdOptions &options, SlapdInstance *out, std::string *error) {
    return launch(options, true, out, error);
}

// Both instances come from one script run, which prints the paths of their facts files. On failure
// *one may already be filled although its server has been told to stop, so neither instance is to
// be used then.
bool start_slapd_pair(const SlapdOptions &options, SlapdInstance *one, SlapdInstance *two, std::string *error) {
    std::vector<std::string> argv = {slapd_support_dir() + "/launch_slapd_pair.sh", "--log-level", options.log_level,
                                     "--owner-pid", std::to_string(static_cast<long>(getpid()))};
    if (options.bulk_count > 0) {
        argv.push_back("--bulk-count");
        argv.push_back(std::to_string(options.bulk_count));
    }
    std::string output;
    int status = run_command(argv, &output);
    if (status != 0) {
        *error = "launch_slapd_pair.sh exited with " + std::to_string(status) + ":\n" + output;
        return false;
    }
    // Returns the rest of the line after the first "key=" in the output, or an empty string when
    // the key is absent.
    auto value_of = [&output](const std::string &key) {
        size_t at = output.find(key + "=");
        if (at == std::string::npos) return std::string();
        size_t from = at + key.size() + 1;
        return output.substr(from, output.find('\n', from) - from);
    };
    std::string env_one = value_of("VELORN_PAIR_ONE_ENV"), env_two = value_of("VELORN_PAIR_TWO_ENV");
    bool ok = !env_one.empty() && !env_two.empty() && read_slapd_facts(env_one, one, error) &&
              read_slapd_facts(env_two, two, error);
    if (!ok) {
        // A failed read_slapd_facts sets *error, so a text still empty here means that a path was
        // not printed.
        if (error->empty()) *error = "launch_slapd_pair.sh printed no facts:\n" + output;
        std::string ignored;
        // The instance directory is the path up to its last slash: /tmp/a/slapd.env gives /tmp/a.
        for (const std::string &env : {env_one, env_two})
            if (!env.empty()) run_command({slapd_support_dir() + "/stop_slapd.sh", env.substr(0, env.rfind('/'))}, &ignored);
    }
    return ok;
}

bool stop_slapd(const SlapdInstance &instance, std::string *error) {
    // A default-constructed instance has no directory and counts as stopped.
    if (instance.dir.empty()) return true;
    std::string output;
    int status = run_command({slapd_support_dir() + "/stop_slapd.sh", instance.dir}, &output);
    if (status != 0) {
        *error = "stop_slapd.sh exited with " + std::to_string(status) + ":\n" + output;
        return false;
    }
    return true;
}

// The mutex is held during the whole start, so threads that ask meanwhile wait and then get the
// same instance. The pointer stays valid until the exit handler deletes it.
const SlapdInstance *shared_slapd(std::string *error) {
    std::lock_guard<std::mutex> guard(g_shared_mu);
    if (g_shared) return g_shared;
    // One attempt per process: a start that failed would fail again for
    // every test and only repeat the same output.
    if (g_shared_tried) {
        *error = g_shared_error;
        return nullptr;
    }
    g_shared_tried = true;
    auto *inst = new SlapdInstance;
    bool ok;
    // An empty variable counts as unset. If the named facts cannot be read, the call fails; it
    // does not fall back to launching a server.
    if (const char *env = std::getenv("VELORN_SLAPD_ENV"); env && *env) {
        ok = read_slapd_facts(env, inst, &g_shared_error);
        g_shared_external = ok;
    } else {
        ok = launch(SlapdOptions{}, true, inst, &g_shared_error);
        if (ok) {
            // Recorded for the exit handler, which compares it with getpid(). The handler is
            // registered only for a server launched here.
            g_owner_pid = getpid();
            std::atexit(stop_shared_at_exit);
        }
    }
    if (!ok) {
        delete inst;
        *error = g_shared_error;
        return nullptr;
    }
    g_shared = inst;
    return g_shared;
}

} // namespace velorn_test
