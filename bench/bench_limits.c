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

#include <poll.h>

volatile unsigned long bench_sink;

enum {
    MSG = 128,               /* the memcpy's size */
    ROUND_TRIPS = 20000,
    COPIES = 20000000,
    COUNTED = 1000,
    CONN_OPS = 12000,        /* as many as the thread scenarios do */
    MAX_CONNS = 16,
    MAX_DEPTH = 16,
    WARMUP = 200
};
static const double kCapSeconds = 20.0;

/* The median time of n exchanges, after a warm-up. */
static double echo_p50(struct raw_echo *e, struct conn *c, const struct shape *sh, long n)
{
    struct bench_lat lat;
    double p50;
    long i;
    bench_lat_init(&lat, (size_t)n);
    for (i = 0; i < WARMUP + n; ++i) {
        double t = bench_now();
        if (e != NULL)
            raw_echo_exchange(e);
        else
            raw_exchange(c, sh);
        if (i >= WARMUP)
            bench_lat_add(&lat, bench_now() - t);
    }
    p50 = bench_lat_pct(&lat, 50.0);
    bench_lat_free(&lat);
    return p50;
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

    raw_open(&c, srv);
    server_p50 = echo_p50(NULL, &c, sh, 1000);
    raw_close(&c);
    raw_echo_start(&e, sh, 0.0);
    echo0_p50 = echo_p50(&e, NULL, sh, 1000);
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

/* ---- the server's ceiling -------------------------------------------------------- */

/* nconns raw connections, each keeping depth small searches in flight
 * (message ids 2 .. depth+1, each sent again once its result is in);
 * after each read every finished search's successor goes out in one send. */
static void conn_ceiling(const char *scenario, const struct bench_server *srv, const char *dn,
                         int nconns, int depth)
{
    static struct conn conns[MAX_CONNS];
    static struct msg reqs[MAX_DEPTH + 2];
    static double sent_at[MAX_CONNS][MAX_DEPTH + 2];
    struct pollfd pfd[MAX_CONNS];
    struct bench_lat lat;
    struct bench_span span;
    long total = bench_items(CONN_OPS, COUNTED), warm = WARMUP, sent = 0, completed = 0,
         entries = 0, limit;
    int i, d, timed = 0;

    if (!bench_selected(scenario))
        return;
    for (d = 0; d < depth; ++d)
        search_request(&reqs[d + 2], d + 2, dn);
    for (i = 0; i < nconns; ++i)
        raw_open(&conns[i], srv);
    bench_lat_init(&lat, (size_t)total);

    /* A warm-up stretch on the same connections, then the timed one. */
    for (;;) {
        limit = timed ? total : warm;
        sent = completed = entries = 0;
        if (timed)
            bench_span_start(&span);
        for (i = 0; i < nconns; ++i) {
            struct msg batch = {.n = 0};
            for (d = 0; d < depth && sent < limit; ++d, ++sent) {
                put(&batch, reqs[d + 2].b, reqs[d + 2].n);
                sent_at[i][d + 2] = bench_now();
            }
            if (io_full(conns[i].fd, batch.b, batch.n, 1) != 0)
                bench_die("%s: send: %s", scenario, strerror(errno));
        }
        while (completed < sent) {
            int ready;
            if (timed && bench_now() - span.t0 >= kCapSeconds)
                limit = sent;
            if (nconns > 1) {
                for (i = 0; i < nconns; ++i) {
                    pfd[i].fd = conns[i].fd;
                    pfd[i].events = POLLIN;
                    pfd[i].revents = 0;
                }
                ready = poll(pfd, (nfds_t)nconns, 30000);
                if (ready < 0 && errno == EINTR)
                    continue;
                if (ready <= 0)
                    bench_die("%s: no answer within 30 s", scenario);
            } else {
                pfd[0].revents = POLLIN;
            }
            for (i = 0; i < nconns; ++i) {
                struct conn *c = &conns[i];
                struct msg batch = {.n = 0};
                struct frame f;
                ssize_t k;
                if (pfd[i].revents == 0)
                    continue;
                k = recv(c->fd, c->in + c->have, sizeof c->in - c->have, 0);
                if (k < 0 && errno == EINTR)
                    continue;
                if (k <= 0)
                    bench_die("%s: recv: %s", scenario, k < 0 ? strerror(errno) : "end of stream");
                c->have += (size_t)k;
                {
                    size_t off = 0;
                    while (frame_of(c->in + off, c->have - off, &f)) {
                        off += f.len;
                        if (f.msgid < 2 || f.msgid >= depth + 2)
                            bench_die("%s: a response to message %d", scenario, f.msgid);
                        if (f.op == 0x64) {
                            ++entries;
                        } else if (f.op == 0x65) {
                            if (f.code != 0)
                                bench_die("%s: a search answered %d", scenario, f.code);
                            if (timed)
                                bench_lat_add(&lat, bench_now() - sent_at[i][f.msgid]);
                            ++completed;
                            if (sent < limit) {
                                put(&batch, reqs[f.msgid].b, reqs[f.msgid].n);
                                sent_at[i][f.msgid] = bench_now();
                                ++sent;
                            }
                        } else {
                            bench_die("%s: an answer of type 0x%02x", scenario, f.op);
                        }
                    }
                    memmove(c->in, c->in + off, c->have - off);
                    c->have -= off;
                }
                if (batch.n > 0 && io_full(c->fd, batch.b, batch.n, 1) != 0)
                    bench_die("%s: send: %s", scenario, strerror(errno));
            }
        }
        if (entries != completed)
            bench_die("%s: %ld entries for %ld searches", scenario, entries, completed);
        if (timed)
            break;
        timed = 1;
    }
    bench_report(scenario, "op", "ops", completed, &span, &lat);
    bench_lat_free(&lat);
    for (i = 0; i < nconns; ++i)
        raw_close(&conns[i]);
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
