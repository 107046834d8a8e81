// cli_os.cpp - the POSIX form of velorn-ldap's system interface (cli_os.h).
#include "cli_os.h"

#include <netdb.h>
#include <poll.h>
#include <stdlib.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "cli.h"

namespace velorn_cli {

namespace {

// Null until os_on_interrupt stores a handler; on_signal reads it when SIGINT arrives.
void (*g_handler)() = nullptr;

void on_signal(int) {
    if (g_handler) g_handler();
}

} // namespace

void os_init() {}

long os_getline(char **line, size_t *cap, FILE *f) { return static_cast<long>(getline(line, cap, f)); }

bool os_stdin_is_terminal() { return isatty(0) != 0; }

bool os_prompt_password(const char *prompt, std::string *out, bool stdin_busy) {
    FILE *tty = fopen("/dev/tty", "r+");
    if (!tty && stdin_busy) {
        fprintf(stderr, "%s: -W needs a terminal when standard input carries data\n", g_prog);
        return false;
    }
    // An opened terminal serves for both reading and prompting, so redirected standard streams are
    // left alone.
    FILE *in = tty ? tty : stdin;
    FILE *msg = tty ? tty : stderr;
    int fd = fileno(in);
    struct termios old {};
    bool restore = false;
    if (isatty(fd) && tcgetattr(fd, &old) == 0) {
        struct termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also discards input typed before the prompt. restore stays false unless the
        // echo setting was changed, so the later reset never writes back an unread old.
        restore = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    }
    fputs(prompt, msg);
    fflush(msg);
    out->clear();
    // End of input finishes the line just as '\n' does, so an empty password still returns true.
    int c;
    while ((c = fgetc(in)) != EOF && c != '\n') out->push_back(static_cast<char>(c));
    if (restore) tcsetattr(fd, TCSAFLUSH, &old);
    // The user's Enter was not echoed, so the cursor is moved to a new line here.
    fputc('\n', msg);
    if (tty) fclose(tty);
    return true;
}

void os_on_interrupt(void (*handler)()) {
    // Stored before sigaction, so the first signal already finds it.
    g_handler = handler;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
}

std::string os_why_unreachable(const std::string &host, int port, int wait_ms) {
    struct addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    struct addrinfo *ai = nullptr;
    std::string service = std::to_string(port);
    int g = getaddrinfo(host.c_str(), service.c_str(), &hints, &ai);
    if (g == EAI_NONAME || g == EAI_NODATA || g == EAI_FAIL) return "name not found";
    if (g != 0) return std::string("name lookup failed: ") + gai_strerror(g);
    std::string why;
    for (struct addrinfo *p = ai; p; p = p->ai_next) {
        // Non-blocking, so connect returns at once with EINPROGRESS and poll can bound the wait.
        int fd = socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, p->ai_protocol);
        if (fd < 0) {
            why = strerror(errno);
            continue;
        }
        int err = 0;
        if (connect(fd, p->ai_addr, p->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                struct pollfd pfd {fd, POLLOUT, 0};
                int n = poll(&pfd, 1, wait_ms);
                // A ready socket only means the attempt has ended; SO_ERROR gives its result and
                // sets err to 0 on success.
                socklen_t len = sizeof err;
                if (n == 0) err = ETIMEDOUT;
                else if (n < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            }
        }
        close(fd);
        if (err == 0) {
            freeaddrinfo(ai);
            return "";
        }
        // Overwritten for each failed address, so the last one's reason is returned.
        why = strerror(err);
    }
    freeaddrinfo(ai);
    // Turns "Connection refused" into "connection refused"; tolower needs a non-negative value,
    // hence the unsigned char.
    if (!why.empty()) why[0] = static_cast<char>(tolower(static_cast<unsigned char>(why[0])));
    return why;
}

int os_setenv(const char *name, const char *value) { return setenv(name, value, 1); }

// 5 s and 250000000 ns give 5.25. The clock's starting point is arbitrary, so only differences
// between two calls mean anything.
double os_now_s() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

} // namespace velorn_cli
