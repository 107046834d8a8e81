/*
 * bench_limits.c - what this machine and the server allow, measured in the
 * same run as the libraries, with no LDAP library call:
 *
 * - limit.loopback_rtt (and .compare, .bind): the exchange of a small
 *   search (a compare, a simple bind) with a forked echo process over
 *   loopback TCP, TCP_NODELAY on both ends as the libraries and slapd set
 *   it. The request and the response messages are the very octets the
 *   private slapd exchanged for that operation (captured once at start),
 *   and the echo process writes them as slapd does, one write per message
 *   (a search's entry and its result in two), as late as slapd answers
 *   ("srv wait"). The client's CPU per exchange is the floor under a
 *   library's CPU per operation, with no server work in it.
 * - limit.memcpy: a memcpy of a small message.
 * - limit.conn_pipeline.16 and .1: one connection to slapd from raw
 *   sockets (pre-encoded requests, responses framed but not decoded) with
 *   16 (or 1) small searches kept in flight; limit.conns.16: 16 such
 *   connections with one search each, driven by poll from one thread. The
 *   rates are what slapd gives one connection (and 16), the ceiling under
 *   the libraries' shared-handle, pipeline and own-handle rates.
 *
 * It is built against each library only so that both builds measure the
 * limits in their own turn.
 */
#include "bench_raw.h"


volatile unsigned long bench_sink;

enum {
    MSG = 128,               /* the memcpy's size */
    ROUND_TRIPS = 20000,
    COPIES = 20000000,
    COUNTED = 1000,
    CONN_OPS = 12000,        /* as many as the thread scenarios do */
    WARMUP = 200
};
static const double kCapSeconds = 20.0;

/* The medians of raw exchanges with the server and with an echo process
 * that answers at once, in alternating pieces so that both meet the same
 * load; n of each after a warm-up. */
static void medians(struct conn *c, struct raw_echo *e, const struct shape *sh, long n,
                    double *server_p50, double *echo_p50)
{
    struct bench_lat ls, le;
    long i, k;
    for (i = 0; i < WARMUP; ++i) {
        raw_exchange(c, sh);
        raw_echo_exchange(e);
    }
    bench_lat_init(&ls, (size_t)n);
    bench_lat_init(&le, (size_t)n);
    for (i = 0; i < n; i += 100) {
        for (k = i; k < n && k < i + 100; ++k) {
            double t = bench_now();
            raw_exchange(c, sh);
            bench_lat_add(&ls, bench_now() - t);
        }
        for (k = i; k < n && k < i + 100; ++k) {
            double t = bench_now();
            raw_echo_exchange(e);
            bench_lat_add(&le, bench_now() - t);
        }
    }
    *server_p50 = bench_lat_pct(&ls, 50.0);
    *echo_p50 = bench_lat_pct(&le, 50.0);
    bench_lat_free(&ls);
    bench_lat_free(&le);
}

/* The floor of one small operation: its octets exchanged with an echo
 * process that answers as late as slapd does (the median of a raw
 * exchange with slapd, less the echo's own median), so that the client
 * sleeps as long per exchange as against the real server; a wake-up after
 * a longer sleep costs more here (virtual CPUs halt when idle). */
static void loopback_rtt(const struct shape *sh, const struct bench_server *srv)
{
    static struct raw_echo e;
    static struct conn c;
    struct bench_lat lat;
    struct bench_span span;
    long done, n = bench_items(ROUND_TRIPS, COUNTED);
    long saved_srv = bench_srv_pid;
    double server_p50, echo0_p50, delay;

    raw_echo_start(&e, sh, 0.0);
    raw_open(&c, srv);
    medians(&c, &e, sh, 2000, &server_p50, &echo0_p50);
    raw_close(&c);
    raw_echo_stop(&e);
    delay = server_p50 > echo0_p50 ? server_p50 - echo0_p50 : 0.0;

    raw_echo_start(&e, sh, delay);
    bench_lat_init(&lat, (size_t)n);
    for (done = 0; done < WARMUP; ++done)
        raw_echo_exchange(&e);
    /* The "server" figures of a floor are the echo process's. */
    bench_srv_pid = e.child;
    bench_span_start(&span);
    for (done = 0; done < n && bench_now() - span.t0 < kCapSeconds; ++done) {
        double t = bench_now();
        raw_echo_exchange(&e);
        bench_lat_add(&lat, bench_now() - t);
    }
    bench_report(sh->scenario, "op", "ops", done, &span, &lat);
    bench_srv_pid = saved_srv;
    bench_figure(sh->scenario, "srv wait", "us", delay * 1e6);
    bench_lat_free(&lat);
    raw_echo_stop(&e);
}

/* The ceiling as a scenario of its own. */
static void conn_ceiling(const char *scenario, const struct bench_server *srv, const char *dn,
                         int nconns, int depth)
{
    struct bench_totals t = {0, 0, 0, 0, 0};
    struct bench_lat lat;
    long total = bench_items(CONN_OPS, COUNTED), done;
    if (!bench_selected(scenario))
        return;
    bench_lat_init(&lat, (size_t)total);
    done = raw_ceiling(scenario, srv, dn, nconns, depth, total, WARMUP, kCapSeconds, &t, &lat);
    bench_report_totals(scenario, "op", "ops", done, &t, &lat);
    bench_lat_free(&lat);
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
    struct bench_server srv;
    char dn[512];
    int i;

    bench_banner();
    if (!bench_area_selected("limit"))
        return 0;
    if (bench_area_selected("limit.loopback_rtt") || bench_area_selected("limit.conn")) {
        bench_server_load(&srv);
        bench_target_dn(&srv, dn, sizeof dn);
        capture_shapes(&srv, dn);
        for (i = 0; i < SHAPES; ++i)
            if (bench_selected(shapes[i].scenario))
                loopback_rtt(&shapes[i], &srv);
        conn_ceiling("limit.conn_pipeline.1", &srv, dn, 1, 1);
        conn_ceiling("limit.conn_pipeline.16", &srv, dn, 1, 16);
        conn_ceiling("limit.conns.16", &srv, dn, 16, 1);
    }
    /* No server takes part in a copy. */
    bench_srv_pid = 0;
    if (bench_selected("limit.memcpy"))
        copy();
    return 0;
}
