/*
 * bench_limits.c - what this machine allows, measured in the same run as
 * the libraries: the round trip of a small message over loopback TCP
 * between this process and a forked echo process, and a memcpy of the
 * same number of octets. No LDAP call is made; it is built against each
 * library only so that both builds measure the floor in their own turn.
 */
#include "bench.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

volatile unsigned long bench_sink;

/* About a small search's request; the echo sends as much back. */
enum { MSG = 128, ROUND_TRIPS = 20000, COPIES = 20000000, COUNTED = 1000 };
static const double kCapSeconds = 20.0;

static int io_full(int fd, char *buf, size_t n, int writing)
{
    size_t off = 0;
    while (off < n) {
        ssize_t k = writing ? write(fd, buf + off, n - off) : read(fd, buf + off, n - off);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return -1;
        off += (size_t)k;
    }
    return 0;
}

static void nodelay(int fd)
{
    int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        bench_die("setsockopt(TCP_NODELAY): %s", strerror(errno));
}

/* The echo side: answers each message until the client closes; a client
 * that vanishes ends it through the alarm. */
static void echo_child(int lfd)
{
    char buf[MSG];
    int fd;
    alarm(120);
    fd = accept(lfd, NULL, NULL);
    if (fd < 0)
        _exit(2);
    if (close(lfd) != 0)
        _exit(2);
    nodelay(fd);
    while (io_full(fd, buf, MSG, 0) == 0)
        if (io_full(fd, buf, MSG, 1) != 0)
            _exit(3);
    _exit(close(fd) == 0 ? 0 : 4);
}

static void loopback_rtt(void)
{
    struct sockaddr_in sa;
    socklen_t salen = sizeof sa;
    char buf[MSG];
    struct bench_lat lat;
    struct bench_span span;
    long done;
    int lfd, fd, status = 0;
    pid_t child;

    lfd = socket(AF_INET, SOCK_STREAM, 0);
    if (lfd < 0)
        bench_die("socket: %s", strerror(errno));
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = 0;
    if (bind(lfd, (struct sockaddr *)&sa, sizeof sa) != 0 || listen(lfd, 1) != 0 ||
        getsockname(lfd, (struct sockaddr *)&sa, &salen) != 0)
        bench_die("loopback listener: %s", strerror(errno));
    fflush(stdout);
    child = fork();
    if (child < 0)
        bench_die("fork: %s", strerror(errno));
    if (child == 0)
        echo_child(lfd);
    if (close(lfd) != 0)
        bench_die("close: %s", strerror(errno));

    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        bench_die("socket: %s", strerror(errno));
    if (connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0)
        bench_die("connect to the echo process: %s", strerror(errno));
    nodelay(fd);
    memset(buf, 'x', sizeof buf);

    bench_lat_init(&lat, ROUND_TRIPS);
    bench_span_start(&span);
    for (done = 0; done < bench_items(ROUND_TRIPS, COUNTED) && bench_now() - span.t0 < kCapSeconds; ++done) {
        double t = bench_now();
        if (io_full(fd, buf, MSG, 1) != 0 || io_full(fd, buf, MSG, 0) != 0)
            bench_die("loopback round trip failed: %s", strerror(errno));
        bench_lat_add(&lat, bench_now() - t);
    }
    bench_report("limit.loopback_rtt", "op", "ops", done, &span, &lat);
    bench_lat_free(&lat);

    /* The echo process ends at this end of stream. */
    if (close(fd) != 0)
        bench_die("close: %s", strerror(errno));
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        bench_die("the echo process failed (status %d)", status);
}

static void copy(void)
{
    static char src[MSG], dst[MSG];
    struct bench_span span;
    long done;

    memset(src, 'y', sizeof src);
    bench_span_start(&span);
    for (done = 0; done < bench_items(COPIES, COUNTED); ++done) {
        if ((done & 0xffff) == 0 && bench_now() - span.t0 >= kCapSeconds)
            break;
        memcpy(dst, src, MSG);
        /* The copy must happen every time: the compiler may assume the
         * barrier reads dst and changes src. */
        __asm__ __volatile__("" : : "r"(dst), "r"(src) : "memory");
    }
    bench_report("limit.memcpy", "op", "ops", done, &span, NULL);
    bench_sink += (unsigned char)dst[MSG - 1];
}

int main(void)
{
    bench_banner();
    if (!bench_area_selected("limit"))
        return 0;
    if (bench_selected("limit.loopback_rtt"))
        loopback_rtt();
    if (bench_selected("limit.memcpy"))
        copy();
    return 0;
}
