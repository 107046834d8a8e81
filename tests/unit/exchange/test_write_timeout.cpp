// The write time-out from LDAP_LIB_WRITE_TIMEOUT is read once per process,
// so each case runs in a child process of its own: a peer that never reads
// leaves the socket unwritable, and the write must fail after the
// variable's time when it is set, else after the caller's.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "exchange_test_util.h"

using namespace extest;

namespace {

struct Outcome {
    int rc = -1;
    int closed = -1;
    long elapsed_ms = -1;
};

// In a fresh process: a session whose connection is one end of a socket
// pair with a full send buffer; one request is written with timeout.
Outcome run_in_child(const char *env_value, struct timeval timeout) {
    int pfd[2];
    if (pipe(pfd) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(pfd[0]);
        if (env_value) setenv("LDAP_LIB_WRITE_TIMEOUT", env_value, 1);
        else unsetenv("LDAP_LIB_WRITE_TIMEOUT");
        Outcome o;
        int sv[2];
        {
            Session s(1);
            socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
            fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
            char junk[4096] = {};
            while (send(sv[0], junk, sizeof junk, MSG_NOSIGNAL) > 0) {
            }
            s.lc->lc_sockbuf.sb_sd = sv[0];
            s.lc->lc_connected = 1;
            auto t0 = std::chrono::steady_clock::now();
            send_request(s, 0x66, "cn=x", &timeout, &o.rc);
            o.elapsed_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - t0)
                                                 .count());
            o.closed = s.lc->lc_closed;
        }
        close(sv[1]);
        ssize_t w = write(pfd[1], &o, sizeof o);
        _exit(w == static_cast<ssize_t>(sizeof o) ? 0 : 1);
    }
    close(pfd[1]);
    Outcome o;
    ssize_t n = read(pfd[0], &o, sizeof o);
    close(pfd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (n != static_cast<ssize_t>(sizeof o) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return o;
}

TEST(WriteTimeout, VariableOverridesTheCallersTimeoutOnlyWhenPositive) {
    struct Case {
        const char *env;
        struct timeval caller;
        long min_ms, max_ms;
    } cases[] = {
        {"1", {30, 0}, 900, 5000},        // the variable wins over a long caller timeout
        {"1", {0, 100000}, 900, 5000},    // and over a short one
        {"0", {0, 300000}, 250, 2500},    // 0 means none: the caller's applies
        {"text", {0, 300000}, 250, 2500}, // so does text
        {nullptr, {0, 300000}, 250, 2500},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        Outcome o = run_in_child(c.env, c.caller);
        EXPECT_EQ(o.rc, LDAP_SERVER_DOWN);
        EXPECT_EQ(o.closed, 1);
        EXPECT_GE(o.elapsed_ms, c.min_ms);
        EXPECT_LE(o.elapsed_ms, c.max_ms);
    }
}

} // namespace
