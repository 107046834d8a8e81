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

// Starts and stops slapd servers by running shell scripts as child processes and turns what they
// leave behind into SlapdInstance values. A start makes a fresh directory, runs the launcher on it
// and then parses the KEY=value file slapd.env found there, and a stop needs only that directory.
// shared_slapd keeps one such instance for the process, made on the first request or read from a
// facts file named in the environment, and an exit handler stops it if this process started it.
// Failures come back as false or nullptr with the text in *error, including the script's own
// output where a script failed.
std::mutex g_shared_mu;
SlapdInstance *g_shared = nullptr;
// Set before the attempt is made, so with g_shared still null it means that the start failed and
// g_shared_error says why.
bool g_shared_tried = false;
bool g_shared_external = false;
std::string g_shared_error;
pid_t g_owner_pid = 0;

// Bytes are taken as they are: a final newline stays, and in a password file it would become part
// of the password. *out is cleared only once the file is open, so a missing file leaves it
// untouched.
bool read_file(const std::string &path, std::string *out) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    out->clear();
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    // fread returns 0 at the end of the file and on an error alike; only ferror tells them apart.
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool executable(const std::string &path) { return access(path.c_str(), X_OK) == 0; }

// The facts of an instance started with --tls; false for any other key.
bool read_tls_fact(const std::string &key, const std::string &value, SlapdInstance *inst) {
    // Each key is paired with a pointer to the member it fills, so a further text fact needs one
    // more row here and no new branch.
    struct {
        const char *key;
        std::string SlapdInstance::*member;
    } texts[] = {{"VELORN_SLAPD_LDAPS_URI", &SlapdInstance::ldaps_uri},
                 {"VELORN_SLAPD_TLS_DIR", &SlapdInstance::tls_dir},
                 {"VELORN_SLAPD_CA_PEM", &SlapdInstance::ca_pem},
                 {"VELORN_SLAPD_OTHER_CA_PEM", &SlapdInstance::other_ca_pem},
                 {"VELORN_SLAPD_CLIENT_P12", &SlapdInstance::client_p12},
                 {"VELORN_SLAPD_CLIENT_P12_PW_FILE", &SlapdInstance::client_p12_password_file},
                 {"VELORN_SLAPD_CLIENT_LABEL", &SlapdInstance::client_label},
                 {"VELORN_SLAPD_TRUST_P12", &SlapdInstance::trust_p12},
                 {"VELORN_SLAPD_EXTERNAL_DN", &SlapdInstance::external_dn}};
    for (auto &t : texts) {
        if (key != t.key) continue;
        inst->*t.member = value;
        return true;
    }
    if (key == "VELORN_SLAPD_LDAPS_PORT") inst->ldaps_port = std::atoi(value.c_str());
    else if (key == "VELORN_SLAPD_IPV6") inst->ipv6 = value == "1";
    else return false;
    return true;
}

} // namespace

// Debian keeps the server tools in /usr/sbin, which is often not on PATH.
std::string find_slapd_tool(const char *name) {
    // PATH comes first, so a tool found there wins over one in the sbin directories. With PATH
    // unset the list starts with ':' and the empty first piece is skipped below.
    std::string dirs;
    if (const char *p = std::getenv("PATH")) dirs = p;
    dirs += ":/usr/sbin:/usr/local/sbin:/sbin";
    size_t start = 0;
    // With PATH=/usr/bin the first pass has start 0 and end 8 and tries /usr/bin, and the next
    // starts at 9. After the last piece start is size + 1, which ends the loop.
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

bool launch(const SlapdOptions &options, bool owned_by_process, SlapdInstance *out, std::string *error) {
    const char *tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp writes the chosen name over the X's, hence the
    // writable, NUL-terminated copy in buf; templ keeps the pattern for the error message.
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/velorn-slapd.XXXXXX";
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
    // The launcher reported success, so a server may be running although its facts can't be used.
    // *out is not filled in that case, so the stop script gets the directory itself, and its
    // output is dropped to keep the first error.
    if (!read_slapd_facts(dir + "/slapd.env", out, error)) {
        std::string ignored;
        run_command({slapd_support_dir() + "/stop_slapd.sh", dir}, &ignored);
        return false;
    }
    return true;
}

} // namespace

std::string slapd_support_dir() { return VELORN_SLAPD_SUPPORT_DIR; }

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

// Blocks until the child has ended and its output is at its end. argv[0] is not looked up on PATH,
// since execv takes it as a path.
int run_command(const std::vector<std::string> &argv, std::string *output) {
    output->clear();
    if (argv.empty()) return -1;
    int fds[2];
    // O_CLOEXEC closes both pipe ends in the child at exec. The copies dup2 makes on 1 and 2 don't
    // carry the flag, so they stay open for the program.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *output = std::string("pipe: ") + std::strerror(errno);
        return -1;
    }
    // Built before the fork so that the child only has to make system calls. The pointers refer to
    // argv's strings, which outlive the call.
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
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        execv(args[0], args.data());
        // Reached only when execv failed. _exit skips the exit handlers inherited from the parent,
        // stop_shared_at_exit among them, and doesn't flush its stdio buffers a second time.
        _exit(127);
    }
    // Without this the parent would hold a write end itself, and the read below would never see
    // the end of the output.
    close(fds[1]);
    char buf[4096];
    // The output is read to its end before waitpid, because a child that filled the pipe would
    // block and never exit. The end comes when the last copy of the write end is closed, so a
    // background process that a script leaves behind must not keep its stdout or stderr.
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

bool read_slapd_facts(const std::string &env_file, SlapdInstance *out, std::string *error) {
    std::string text;
    if (!read_file(env_file, &text)) {
        *error = "cannot read " + env_file + ": " + std::strerror(errno);
        return false;
    }
    // Facts are gathered in a local instance and copied to *out at the very end, so a failure
    // leaves the caller's object unchanged.
    SlapdInstance inst;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        // Only the first '=' splits the line, so a value may hold more of them:
        // VELORN_SLAPD_BASE_DN='dc=example,dc=com' gives the key before the first one and, once
        // the quotes are off, dc=example,dc=com.
        size_t eq = line.find('=');
        if (line.empty() || eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        // One pair of enclosing single quotes is removed; quotes or escapes inside the value are
        // not interpreted.
        if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
            value = value.substr(1, value.size() - 2);
        if (read_tls_fact(key, value, &inst)) continue;
        // Unknown keys fall through and are ignored. The last branch does its work in its
        // condition: read_file fills sasl_password there, and the body runs only if that failed.
        if (key == "VELORN_SLAPD_DIR") inst.dir = value;
        else if (key == "VELORN_SLAPD_HOST") inst.host = value;
        else if (key == "VELORN_SLAPD_PORT") inst.port = std::atoi(value.c_str());
        else if (key == "VELORN_SLAPD_URI") inst.uri = value;
        else if (key == "VELORN_SLAPD_BASE_DN") inst.base_dn = value;
        else if (key == "VELORN_SLAPD_ADMIN_DN") inst.admin_dn = value;
        else if (key == "VELORN_SLAPD_ADMIN_PW_FILE") inst.admin_password_file = value;
        else if (key == "VELORN_SLAPD_USER_DN") inst.user_dn = value;
        else if (key == "VELORN_SLAPD_USER_PW_FILE") inst.user_password_file = value;
        else if (key == "VELORN_SLAPD_PID") inst.pid = std::atol(value.c_str());
        else if (key == "VELORN_SLAPD_PID_FILE") inst.pid_file = value;
        else if (key == "VELORN_SLAPD_CONF") inst.conf = value;
        else if (key == "VELORN_SLAPD_LOG") inst.log = value;
        else if (key == "VELORN_SLAPD_BULK_COUNT") inst.bulk_count = std::atoi(value.c_str());
        else if (key == "VELORN_SLAPD_BULK_BASE") inst.bulk_base = value;
        else if (key == "VELORN_SLAPD_SASL_USER") inst.sasl_user = value;
        else if (key == "VELORN_SLAPD_SASL_DN") inst.sasl_dn = value;
        else if (key == "VELORN_SLAPD_SASL_PW_FILE" && !read_file(value, &inst.sasl_password)) {
            *error = "cannot read " + value;
            return false;
        }
    }
    // The facts a test can't do without. atoi gives 0 for text that is no number, so a malformed
    // port is caught here too. Others, such as the pid or the log, may be missing without an
    // error.
    if (inst.dir.empty() || inst.host.empty() || inst.port <= 0 || inst.base_dn.empty() ||
        inst.admin_dn.empty() || inst.admin_password_file.empty() || inst.user_password_file.empty()) {
        *error = env_file + " lacks some of the instance's facts:\n" + text;
        return false;
    }
    if (!read_file(inst.admin_password_file, &inst.admin_password) ||
        !read_file(inst.user_password_file, &inst.user_password)) {
        *error = "cannot read the password files named in " + env_file;
        return false;
    }
    *out = inst;
    return true;
}

bool start_slapd(const SlapdOptions &options, SlapdInstance *out, std::string *error) {
    return launch(options, true, out, error);
}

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
    // Takes the text from after "key=" to the end of that line. On a last line without a newline
    // find gives npos, and substr then cuts the length to what is left.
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
        // Empty when a key was absent from the output, since read_slapd_facts was then not
        // reached; otherwise its own message is kept.
        if (error->empty()) *error = "launch_slapd_pair.sh printed no facts:\n" + output;
        std::string ignored;
        // Both are stopped, even if only one file was unreadable. The directory comes from the
        // file's path, as *one and *two may be unfilled: /tmp/a/slapd.env gives /tmp/a.
        for (const std::string &env : {env_one, env_two})
            if (!env.empty()) run_command({slapd_support_dir() + "/stop_slapd.sh", env.substr(0, env.rfind('/'))}, &ignored);
    }
    return ok;
}

bool stop_slapd(const SlapdInstance &instance, std::string *error) {
    // A default-constructed instance was never started, so stopping it succeeds without running
    // anything.
    if (instance.dir.empty()) return true;
    std::string output;
    int status = run_command({slapd_support_dir() + "/stop_slapd.sh", instance.dir}, &output);
    if (status != 0) {
        *error = "stop_slapd.sh exited with " + std::to_string(status) + ":\n" + output;
        return false;
    }
    return true;
}

const SlapdInstance *shared_slapd(std::string *error) {
    // Held during the whole start, so threads that ask meanwhile wait and then get the same
    // instance.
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
    if (const char *env = std::getenv("VELORN_SLAPD_ENV"); env && *env) {
        // A facts file that can't be used counts as the one attempt; no private server is started
        // in its place.
        ok = read_slapd_facts(env, inst, &g_shared_error);
        g_shared_external = ok;
    } else {
        ok = launch(SlapdOptions{}, true, inst, &g_shared_error);
        if (ok) {
            // Recorded for the exit handler, which a forked child inherits together with g_shared.
            g_owner_pid = getpid();
            std::atexit(stop_shared_at_exit);
        }
    }
    if (!ok) {
        delete inst;
        *error = g_shared_error;
        return nullptr;
    }
    // From here the pointer handed out stays the same until the exit handler deletes the instance,
    // so callers may keep it but must not free it.
    g_shared = inst;
    return g_shared;
}

} // namespace velorn_test
