// cli_runner.cpp - child-process runner for the CLI tests.
#include "cli_runner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/hex_text.h"

namespace velorn_cli_test {

// Runs a program as a child process with its standard streams redirected to files, waits for it
// and returns its exit status and both outputs as strings. run_tool passes the tool's path on to
// run_program, which names its output files with temp_path and reads them back with slurp. Those
// names depend only on the tag and the process id, so runs within one process must follow one
// another.
std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void spit(const std::string &path, const std::string &content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

std::string temp_path(const char *tag) {
    return std::string(testing::TempDir()) + "velorn_cli_" + tag + "_" + std::to_string(getpid());
}

ToolRun run_tool(const std::vector<std::string> &args, const std::vector<std::string> &extra_env,
                 const std::string &stdin_path) {
    return run_program(VELORN_CLI_PATH, args, extra_env, stdin_path);
}

ToolRun run_program(const std::string &path, const std::vector<std::string> &args,
                    const std::vector<std::string> &extra_env, const std::string &stdin_path) {
    std::string out_path = temp_path("out"), err_path = temp_path("err");
    pid_t pid = fork();
    if (pid == 0) {
        // Without a controlling terminal a -W prompt cannot wait on the
        // developer's terminal.
        setsid();
        int in = open(stdin_path.c_str(), O_RDONLY);
        int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || o < 0 || e < 0) _exit(127);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        // Cleared before extra_env is applied, so a test can still set either variable itself.
        unsetenv("VELORNLDAP_DEBUG");
        unsetenv("VELORNLDAP_DEBUG_FILE");
        // putenv keeps the pointer rather than a copy; the strings in extra_env stay alive until
        // execv replaces the process.
        for (const std::string &kv : extra_env) putenv(const_cast<char *>(kv.c_str()));
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(path.c_str()));
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
        // from the test process.
        _exit(127);
    }
    ToolRun r;
    int st = 0;
    // When fork fails or a signal ends the child, status keeps its initial -1.
    if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return r;
}

std::vector<std::string> conn(const velorn_test::SlapdInstance &srv, bool admin) {
    std::vector<std::string> a = {"-h", srv.host, "-p", std::to_string(srv.port)};
    if (admin) a.insert(a.end(), {"-D", srv.admin_dn, "-y", srv.admin_password_file});
    return a;
}

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string hex_form(const std::string &s) { return velorn_test::hex_text(s.data(), s.size(), false); }

} // namespace velorn_cli_test
