/*
 * bench_ops.c - single operations on one session, one at a time: a small
 * base search, a compare and a simple bind, each timed on its own for the
 * latency percentiles.
 *
 * The target is the first generated entry (see bench_small_search).
 */
#include "bench.h"

volatile unsigned long bench_sink;

/* WARMUP operations of the same kind run untimed (and uncounted) before
 * each stretch: the first ones after a connect meet cold caches on both
 * sides and page faults in the allocator's fresh arena. */
enum { OPS_SEARCH = 10000, OPS_COMPARE = 10000, OPS_BIND = 5000, COUNTED = 500, WARMUP = 200 };
static const double kCapSeconds = 30.0;

static char target_dn[512];

static void small_search(LDAP *ld)
{
    struct bench_lat lat;
    struct bench_span span;
    long done;

    for (done = 0; done < WARMUP; ++done)
        bench_small_search(ld, target_dn);
    bench_lat_init(&lat, OPS_SEARCH);
    bench_span_start(&span);
    for (done = 0; done < bench_items(OPS_SEARCH, COUNTED) && bench_now() - span.t0 < kCapSeconds; ++done) {
        double t = bench_now();
        bench_small_search(ld, target_dn);
        bench_lat_add(&lat, bench_now() - t);
    }
    bench_report("search.base", "op", "ops", done, &span, &lat);
    bench_lat_free(&lat);
}

static void compare(LDAP *ld)
{
    char smith[] = "Smith";
    struct berval value;
    struct bench_lat lat;
    struct bench_span span;
    long done;

    value.bv_val = smith;
    value.bv_len = sizeof smith - 1;
    for (done = 0; done < WARMUP; ++done)
        if (ldap_compare_ext_s(ld, target_dn, "sn", &value, NULL, NULL) != LDAP_COMPARE_TRUE)
            bench_die("compare: the warm-up failed");
    bench_lat_init(&lat, OPS_COMPARE);
    bench_span_start(&span);
    for (done = 0; done < bench_items(OPS_COMPARE, COUNTED) && bench_now() - span.t0 < kCapSeconds; ++done) {
        double t = bench_now();
        int rc = ldap_compare_ext_s(ld, target_dn, "sn", &value, NULL, NULL);
        if (rc != LDAP_COMPARE_TRUE)
            bench_die("compare: ldap_compare_ext_s: %s", ldap_err2string(rc));
        bench_lat_add(&lat, bench_now() - t);
    }
    bench_report("compare", "op", "ops", done, &span, &lat);
    bench_lat_free(&lat);
}

/* Binds again and again on the one connection. */
static void simple_bind(LDAP *ld, const struct bench_server *srv)
{
    struct bench_lat lat;
    struct bench_span span;
    long done;

    for (done = 0; done < WARMUP; ++done)
        if (ldap_simple_bind_s(ld, srv->admin_dn, srv->password) != LDAP_SUCCESS)
            bench_die("bind: the warm-up failed");
    bench_lat_init(&lat, OPS_BIND);
    bench_span_start(&span);
    for (done = 0; done < bench_items(OPS_BIND, COUNTED) && bench_now() - span.t0 < kCapSeconds; ++done) {
        double t = bench_now();
        int rc = ldap_simple_bind_s(ld, srv->admin_dn, srv->password);
        if (rc != LDAP_SUCCESS)
            bench_die("bind: ldap_simple_bind_s: %s", ldap_err2string(rc));
        bench_lat_add(&lat, bench_now() - t);
    }
    bench_report("bind.simple", "op", "ops", done, &span, &lat);
    bench_lat_free(&lat);
}

int main(void)
{
    struct bench_server srv;
    LDAP *ld;

    bench_banner();
    if (!bench_area_selected("search.base") && !bench_area_selected("compare") &&
        !bench_area_selected("bind.simple"))
        return 0;
    bench_server_load(&srv);
    bench_target_dn(&srv, target_dn, sizeof target_dn);

    ld = bench_open(&srv);
    if (bench_selected("search.base"))
        small_search(ld);
    if (bench_selected("compare"))
        compare(ld);
    if (bench_selected("bind.simple"))
        simple_bind(ld, &srv);
    bench_close(ld);
    return 0;
}
