// cli_runner.h - runs the velorn-ldap tool as a child process for the CLI
// tests and collects its exit status and output.
//
// Each call forks and waits; no state is shared between calls.
#ifndef VELORN_TESTS_CLI_RUNNER_H
#define VELORN_TESTS_CLI_RUNNER_H

#include <string>
#include <vector>

#include "support/slapd/slapd_fixture.h"

namespace velorn_cli_test {

struct ToolRun {
    int status = -1;  // exit status; -1 when it did not run or died by a signal
    std::string out, err;
};

// Runs the tool with args. extra_env entries are "NAME=value"; standard input
// comes from stdin_path (default /dev/null). The tool's own trace variables
// are cleared first.
ToolRun run_tool(const std::vector<std::string> &args, const std::vector<std::string> &extra_env = {},
                 const std::string &stdin_path = "/dev/null");

// The same for another program (a black-box peer such as ldapsearch).
ToolRun run_program(const std::string &path, const std::vector<std::string> &args,
                    const std::vector<std::string> &extra_env = {}, const std::string &stdin_path = "/dev/null");

std::string slurp(const std::string &path);
void spit(const std::string &path, const std::string &content);
// A path under the test's temporary directory, unique to this process.
std::string temp_path(const char *tag);

// Connection options for srv, bound as the administrator unless admin is false.
std::vector<std::string> conn(const velorn_test::SlapdInstance &srv, bool admin = true);
std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string> &b);

// The octets of s as the trace's hex dump writes them ("5a 71 39").
std::string hex_form(const std::string &s);

} // namespace velorn_cli_test

#endif
