// cli_os.h - what velorn-ldap takes from the host system, behind one small
// interface: POSIX in cli_os.cpp, Windows in cli_os_win.cpp; the few
// pieces that code outside the tool's program (tests, fuzz targets) also
// builds are inline here and in cli_os_file.h.
#ifndef VELORN_TOOLS_CLI_OS_H
#define VELORN_TOOLS_CLI_OS_H

#include <stddef.h>
#include <stdio.h>
#include <string.h>
#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#endif

#include <string>

namespace velorn_cli {

// Once at start: the standard streams carry bytes as they are (no
// line-end translation on Windows).
void os_init();

// Clears memory the compiler may not optimise away.
inline void os_wipe(void *p, size_t n) {
#ifdef _WIN32
    SecureZeroMemory(p, n);
#else
    explicit_bzero(p, n);
#endif
}

// getline(3): the next line with its '\n' into *line (grown as needed);
// its length, or -1 at end of input.
long os_getline(char **line, size_t *cap, FILE *f);

// getc without taking the stream's lock (one thread reads it).
inline int os_getc(FILE *f) {
#ifdef _WIN32
    return _getc_nolock(f);
#else
    return getc_unlocked(f);
#endif
}

// Whether standard input is a terminal.
bool os_stdin_is_terminal();

// Prompts on the terminal (or standard error, reading standard input when
// there is no terminal) and reads a line without echoing it. false after
// printing why, e.g. when there is no terminal and stdin_busy.
bool os_prompt_password(const char *prompt, std::string *out, bool stdin_busy);

// Calls handler (which may only set a flag) on Ctrl-C.
void os_on_interrupt(void (*handler)());

// Tries a TCP connection to host:port once, waiting at most wait_ms: "" when
// it can be made, else why ("name not found", "connection refused", ...).
std::string os_why_unreachable(const std::string &host, int port, int wait_ms);

// Sets an environment variable for this process and the libraries it
// loads; 0 or -1.
int os_setenv(const char *name, const char *value);

// Seconds on a monotonic clock.
double os_now_s();

} // namespace velorn_cli

#endif
