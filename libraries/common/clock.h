/*
 * clock.h - the one clock of the library's waits: monotonic microseconds,
 * deadlines made from a caller's time-out, what is left of them, and a
 * poll of one descriptor (and an optional wake descriptor) that resumes
 * after EINTR with the time that is left.
 *
 * A deadline is an absolute monotonic time in microseconds; kNoDeadline
 * means "wait without limit". Waits are computed from the deadline each
 * time round, never restarted from the full time-out.
 */
#ifndef VELORN_COMMON_CLOCK_H
#define VELORN_COMMON_CLOCK_H

#include <errno.h>
#include <sys/time.h>
#include <time.h>

#include "net/net.h"

namespace ldap_clock {

constexpr long long kNoDeadline = -1;

inline long long now_us() noexcept {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000LL + ts.tv_nsec / 1000;
}

/* A caller's time value in microseconds; negative fields count as zero. */
inline long long timeval_us(const struct timeval *tv) noexcept {
    long long s = tv->tv_sec < 0 ? 0 : tv->tv_sec;
    long long u = tv->tv_usec < 0 ? 0 : tv->tv_usec;
    return s * 1000000LL + u;
}

/* The deadline of a wait of tv from now; kNoDeadline for NULL. */
inline long long deadline_after(const struct timeval *tv) noexcept {
    return tv ? now_us() + timeval_us(tv) : kNoDeadline;
}

/* The earlier of two deadlines. */
inline long long earlier(long long a, long long b) noexcept {
    if (a == kNoDeadline) return b;
    if (b == kNoDeadline) return a;
    return a < b ? a : b;
}

inline bool passed(long long deadline) noexcept { return deadline != kNoDeadline && now_us() >= deadline; }

/* Microseconds left (0 once passed); -1 without a deadline. */
inline long long remaining_us(long long deadline) noexcept {
    if (deadline == kNoDeadline) return -1;
    long long left = deadline - now_us();
    return left < 0 ? 0 : left;
}

/* What is left as a time value; false (and *out untouched) without a
 * deadline. */
inline bool remaining_timeval(long long deadline, struct timeval *out) noexcept {
    long long us = remaining_us(deadline);
    if (us < 0) return false;
    out->tv_sec = static_cast<time_t>(us / 1000000LL);
    out->tv_usec = static_cast<decltype(out->tv_usec)>(us % 1000000LL);
    return true;
}

/* The same deadline as an absolute CLOCK_MONOTONIC time, for
 * pthread_cond_timedwait on a condition made with that clock. */
inline struct timespec as_timespec(long long deadline) noexcept {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(deadline / 1000000LL);
    ts.tv_nsec = static_cast<long>((deadline % 1000000LL) * 1000);
    return ts;
}

/* A deadline (not kNoDeadline) as an absolute CLOCK_REALTIME time, for
 * pthread_mutex_timedlock, which measures against that clock; a passed
 * deadline gives the present. */
inline struct timespec realtime_at(long long deadline) noexcept {
    long long left = remaining_us(deadline);
    if (left < 0) left = 0;
    struct timespec at;
    clock_gettime(CLOCK_REALTIME, &at);
    at.tv_sec += static_cast<time_t>(left / 1000000LL);
    at.tv_nsec += static_cast<long>((left % 1000000LL) * 1000);
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000L;
    }
    return at;
}

/* Result of poll_until. */
enum PollResult { kPollError = -1, kPollTimeout = 0, kPollReady = 1, kPollWoken = 2 };

/* Waits until fd reports one of events, wake_fd (when >= 0) is readable,
 * or the deadline passes. An interrupted poll resumes with the time left.
 * POLLERR/POLLHUP on fd count as ready (the next read or write tells what
 * happened); POLLNVAL is an error with errno EBADF. */
inline int poll_until(int fd, short events, long long deadline, int wake_fd = -1) noexcept {
    if (fd < 0) {
        errno = EBADF;
        return kPollError;
    }
    for (;;) {
        // pollfd's descriptor is a SOCKET (unsigned) on Windows.
        using desc_t = decltype(pollfd::fd);
        struct pollfd p[2] = {{static_cast<desc_t>(fd), events, 0}, {static_cast<desc_t>(wake_fd), POLLIN, 0}};
        int n = ldap_net::poll_us(p, wake_fd >= 0 ? 2 : 1, remaining_us(deadline));
        if (n < 0) {
            if (ldap_net::interrupted(ldap_net::last_error())) continue;
            return kPollError;
        }
        if (n == 0) return kPollTimeout;
        if (p[0].revents & POLLNVAL) {
            errno = EBADF;
            return kPollError;
        }
        if (p[0].revents) return kPollReady;
        if (wake_fd >= 0 && p[1].revents) return kPollWoken;
    }
}

} // namespace ldap_clock

#endif
