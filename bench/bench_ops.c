/*
 * bench_ops.c - single operations on one session, one at a time: a small
 * base search, a compare and a simple bind, each timed on its own for the
 * latency percentiles.
 *
 * The target is the first generated entry (see bench_small_search).
 *
 * Each scenario measures its floor beside itself: in pieces of CHUNK, the
 * operations through the library alternate with as many of the same
 * operations sent from raw sockets on a second connection to the same
 * server (pre-encoded requests, answers only framed; see bench_raw.h), so
 * that both meet the machine and the server in the same state and the
 * client waits as long for each answer. The floor's client CPU per
 * operation ("floor cpu") is what the kernel costs a client for that
 * exchange with no library at all; cpu/floor and sys/floor set the
 * operation's client CPU (its system CPU alone) against it. "floor srv" is
 * slapd's CPU per raw operation, beside "srv cpu" for the library's.
 */
#include "bench_raw.h"

volatile unsigned long bench_sink;

/* WARMUP operations of the same kind run untimed (and uncounted) before
 * each stretch: the first ones after a connect meet cold caches on both
 * sides and page faults in the allocator's fresh arena. */
enum {
    OPS_SEARCH = 10000,
    OPS_COMPARE = 10000,
    OPS_BIND = 5000,
    COUNTED = 500,
    WARMUP = 200,
    CHUNK = 500
};
/* The clock is looked at before each operation, so a call already running is not cut off. Each
   scenario starts its own span and so has its own 30 seconds. */
static const double kCapSeconds = 30.0;

/* Filled once by main before the scenarios run; the search and the compare both read it. */
static char target_dn[512];

struct ctx {
    LDAP *ld;
    const struct bench_server *srv;
};

static void op_search(const struct ctx *c)
{
    bench_small_search(c->ld, target_dn);
}

static void op_compare(const struct ctx *c)
{
    char smith[] = "Smith";
    struct berval value;
    int rc;
    value.bv_val = smith;
    value.bv_len = sizeof smith - 1;
    rc = ldap_compare_ext_s(c->ld, target_dn, "sn", &value, NULL, NULL);
    if (rc != LDAP_COMPARE_TRUE)
        bench_die("compare: ldap_compare_ext_s: %s", ldap_err2string(rc));
}

/* Binds again and again on the one connection. */
static void op_bind(const struct ctx *c)
{
    int rc = ldap_simple_bind_s(c->ld, c->srv->admin_dn, c->srv->password);
    if (rc != LDAP_SUCCESS)
        bench_die("bind: ldap_simple_bind_s: %s", ldap_err2string(rc));
}

static void measure(const char *scenario, const struct ctx *c, void (*op)(const struct ctx *),
                    long ops, const struct shape *floor_shape)
{
    static struct conn raw;
    struct bench_lat lat;
    struct bench_span span;
    struct bench_totals t_op = {0, 0, 0, 0, 0}, t_floor = {0, 0, 0, 0, 0};
    long done, floors = 0, i, k;
    double op_cpu, op_sys, floor_cpu;

    if (!bench_selected(scenario))
        return;
    for (i = 0; i < WARMUP; ++i)
        op(c);
    if (bench_count_mode()) {
        bench_span_start(&span);
        for (done = 0; done < COUNTED; ++done)
            op(c);
        bench_report(scenario, "op", "ops", done, &span, NULL);
        return;
    }

    raw_open(&raw, c->srv);
    for (i = 0; i < WARMUP; ++i)
        raw_exchange(&raw, floor_shape);
    bench_lat_init(&lat, (size_t)ops);
    for (done = 0; done < ops && t_op.wall + t_floor.wall < kCapSeconds;) {
        long n = ops - done < CHUNK ? ops - done : CHUNK;
        bench_span_start(&span);
        for (k = 0; k < n; ++k) {
            double t = bench_now();
            op(c);
            bench_lat_add(&lat, bench_now() - t);
        }
        bench_span_add(&span, &t_op);
        done += n;
        bench_span_start(&span);
        for (k = 0; k < n; ++k)
            raw_exchange(&raw, floor_shape);
        bench_span_add(&span, &t_floor);
        floors += n;
    }
    raw_close(&raw);

    bench_report_totals(scenario, "op", "ops", done, &t_op, &lat);
    bench_lat_free(&lat);
    op_cpu = (t_op.user + t_op.sys) / (double)done;
    op_sys = t_op.sys / (double)done;
    floor_cpu = (t_floor.user + t_floor.sys) / (double)floors;
    bench_figure(scenario, "floor cpu", "us/op", floor_cpu * 1e6);
    if (t_floor.wall > 0 && t_op.wall > 0) {
        bench_figure(scenario, "floor rate", "ops/s", (double)floors / t_floor.wall);
        bench_figure(scenario, "rate/floor", "x floor", ((double)done / t_op.wall) / ((double)floors / t_floor.wall));
    }
    if (bench_srv_pid > 0)
        bench_figure(scenario, "floor srv", "us/op", t_floor.srv * 1e6 / (double)floors);
    if (floor_cpu > 0) {
        bench_figure(scenario, "cpu/floor", "x floor", op_cpu / floor_cpu);
        bench_figure(scenario, "sys/floor", "x floor", op_sys / floor_cpu);
    }
    fflush(stdout);
}

int main(void)
{
    struct bench_server srv;
    struct ctx c;

    bench_banner();
    if (!bench_area_selected("search.base") && !bench_area_selected("compare") &&
        !bench_area_selected("bind.simple"))
        return 0;
    bench_server_load(&srv);
    bench_target_dn(&srv, target_dn, sizeof target_dn);
    if (!bench_count_mode())
        capture_shapes(&srv, target_dn);

    c.ld = bench_open(&srv);
    c.srv = &srv;
    measure("search.base", &c, op_search, OPS_SEARCH, &shapes[SHAPE_SEARCH]);
    measure("compare", &c, op_compare, OPS_COMPARE, &shapes[SHAPE_COMPARE]);
    measure("bind.simple", &c, op_bind, OPS_BIND, &shapes[SHAPE_BIND]);
    bench_close(c.ld);
    return 0;
}
