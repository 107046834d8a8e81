// velorn-ldap.cpp - a command-line directory client on the library's public
// interface: search (LDIF or JSON lines), add and modify from LDIF, rename,
// delete, compare, bind, server location and extended operations (who am
// I, password modify, any OID). This file holds the command
// table; the option table is in cli_options.cpp, each command in a
// cmd_*.cpp file.
//
// Single-threaded; takes no locks of its own.
#include <cstring>
#include <string_view>

#include "cli.h"

namespace {

using namespace velorn_cli;

struct Command {
    const char *name;
    unsigned bit;
    int (*run)(Args &);
};

const Command kCommands[] = {
    {"search", kSearch, cmd_search}, {"add", kAdd, cmd_change},         {"modify", kModify, cmd_change},
    {"rename", kRename, cmd_rename}, {"delete", kDelete, cmd_delete},   {"compare", kCompare, cmd_compare},
    {"bind", kBind, cmd_bind},       {"locate", kLocate, cmd_locate},   {"whoami", kWhoami, cmd_whoami},
    {"passwd", kPasswd, cmd_passwd}, {"exop", kExop, cmd_exop},
};

} // namespace

int main(int argc, char **argv) {
    os_init();
    if (argc < 2) {
        main_usage(stderr);
        return kUsageExit;
    }
    std::string_view cmd = argv[1];
    if (cmd == "--help" || cmd == "help") {
        main_usage(stdout);
        return 0;
    }
    if (cmd == "--version") {
        print_version(stdout);
        return 0;
    }
    // The build makes the manual page and the completion from the option
    // table with these.
    if (cmd == "--manual") {
        print_manual(stdout);
        return 0;
    }
    if (cmd == "--bash-completion") {
        print_bash_completion(stdout);
        return 0;
    }
    for (const Command &c : kCommands) {
        if (cmd != c.name) continue;
        Args a;
        int code = 0;
        if (!parse_args(c.bit, argc - 1, argv + 1, &a, &code)) return code;
        return c.run(a);
    }
    fprintf(stderr, "%s: unknown command \"%s\"\n", g_prog, argv[1]);
    main_usage(stderr);
    return kUsageExit;
}
