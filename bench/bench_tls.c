/*
 * bench_tls.c - secure connections against the private slapd (started with
 * --tls): fresh connections set up with StartTLS and over ldaps (connect,
 * TLS, simple bind, unbind), the search of all generated entries over ldaps
 * and in the clear on the same process (the difference is the TLS overhead
 * per entry), and 16 threads sharing one ldaps session against 16 threads
 * sharing one plain session.
 *
 * The TLS set-up is the one place where the two libraries differ: this
 * repository's library takes the CA file as its key database through
 * ldap_ssl_client_init and opens ldaps sessions with ldap_ssl_init; the peer
 * takes the CA file and demands a verified certificate through its global
 * ldap_set_option TLS options and opens ldaps sessions from an ldaps:// URL.
 * Both verify the chain and the server's address (127.0.0.1) and keep one
 * TLS context for the whole process.
 */
#include "bench.h"

#include <pthread.h>

volatile unsigned long bench_sink;

enum { CONNECTIONS = 400, SEARCHES = 5, TOTAL_OPS = 12000, THREADS = 16 };
static const double kCapSeconds = 30.0;

static char target_dn[512];

struct tls_server {
    struct bench_server base;
    int ldaps_port;
    const char *ca_pem;
};

static void tls_server_load(struct tls_server *srv)
{
    char *end;
    bench_server_load(&srv->base);
    srv->ldaps_port = (int)strtol(bench_env("VELORN_SLAPD_LDAPS_PORT"), &end, 10);
    if (*end != '\0' || srv->ldaps_port <= 0 || srv->ldaps_port > 65535)
        bench_die("VELORN_SLAPD_LDAPS_PORT is not a port number (launch the server with --tls)");
    srv->ca_pem = bench_env("VELORN_SLAPD_CA_PEM");
}

/* ---- the TLS switch ----------------------------------------------------------- */

#ifdef VELORN_LDAP_H

static void tls_setup(const struct tls_server *srv)
{
    int reason = 0;
    /* A PEM file as key database: its certificates are the trust anchors;
     * NULL password, no stash needed for anchors only. */
    int rc = ldap_ssl_client_init(srv->ca_pem, NULL, 0, &reason);
    if (rc != LDAP_SUCCESS)
        bench_die("ldap_ssl_client_init(%s): %s (kit code %d)", srv->ca_pem, ldap_err2string(rc),
                  reason);
}

static LDAP *tls_new_ldaps(const struct tls_server *srv)
{
    LDAP *ld = ldap_ssl_init(srv->base.host, srv->ldaps_port, NULL);
    if (ld == NULL)
        bench_die("ldap_ssl_init %s:%d failed", srv->base.host, srv->ldaps_port);
    return ld;
}

static LDAP *tls_new_plain(const struct tls_server *srv)
{
    LDAP *ld = ldap_init(srv->base.host, srv->base.port);
    if (ld == NULL)
        bench_die("ldap_init %s:%d failed", srv->base.host, srv->base.port);
    return ld;
}

static int tls_start(LDAP *ld)
{
    return ldap_start_tls_s_np(ld, NULL);
}

#else /* the peer */

static void tls_setup(const struct tls_server *srv)
{
    int demand = LDAP_OPT_X_TLS_DEMAND;
    int rc = ldap_set_option(NULL, LDAP_OPT_X_TLS_CACERTFILE, srv->ca_pem);
    if (rc != LDAP_OPT_SUCCESS)
        bench_die("ldap_set_option(X_TLS_CACERTFILE): %s", ldap_err2string(rc));
    rc = ldap_set_option(NULL, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    if (rc != LDAP_OPT_SUCCESS)
        bench_die("ldap_set_option(X_TLS_REQUIRE_CERT): %s", ldap_err2string(rc));
}

static LDAP *tls_new_url(const char *scheme, const char *host, int port)
{
    char url[300];
    LDAP *ld = NULL;
    int rc;
    if (snprintf(url, sizeof url, "%s://%s:%d/", scheme, host, port) >= (int)sizeof url)
        bench_die("the server's host name is too long");
    rc = ldap_initialize(&ld, url);
    if (rc != LDAP_SUCCESS || ld == NULL)
        bench_die("ldap_initialize(%s): %s", url, ldap_err2string(rc));
    return ld;
}

static LDAP *tls_new_ldaps(const struct tls_server *srv)
{
    return tls_new_url("ldaps", srv->base.host, srv->ldaps_port);
}

static LDAP *tls_new_plain(const struct tls_server *srv)
{
    return tls_new_url("ldap", srv->base.host, srv->base.port);
}

static int tls_start(LDAP *ld)
{
    return ldap_start_tls_s(ld, NULL, NULL);
}

#endif

/* ---- sessions ----------------------------------------------------------------------- */

enum way { WAY_PLAIN, WAY_STARTTLS, WAY_LDAPS };

/* A version 3 session bound as the administrator: in the clear, after
 * StartTLS on the plain port, or over ldaps. */
static LDAP *tls_open(const struct tls_server *srv, enum way way)
{
    int version = LDAP_VERSION3;
    int rc;
    LDAP *ld = way == WAY_LDAPS ? tls_new_ldaps(srv) : tls_new_plain(srv);
    rc = ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    if (rc != LDAP_SUCCESS)
        bench_die("ldap_set_option(PROTOCOL_VERSION): %s", ldap_err2string(rc));
    if (way == WAY_STARTTLS) {
        rc = tls_start(ld);
        if (rc != LDAP_SUCCESS)
            bench_die("StartTLS: %s", ldap_err2string(rc));
    }
    rc = ldap_simple_bind_s(ld, srv->base.admin_dn, srv->base.password);
    if (rc != LDAP_SUCCESS)
        bench_die("ldap_simple_bind_s (%s): %s",
                  way == WAY_LDAPS ? "ldaps" : way == WAY_STARTTLS ? "StartTLS" : "plain",
                  ldap_err2string(rc));
    return ld;
}

/* ---- fresh connections ---------------------------------------------------------------- */

static void connections(const struct tls_server *srv, enum way way, const char *scenario)
{
    struct bench_lat lat;
    struct bench_span span;
    long done;

    if (!bench_selected(scenario))
        return;
    /* One untimed connection: the TLS context and the server's first
     * session of this kind are made outside the clock. */
    bench_close(tls_open(srv, way));
    bench_lat_init(&lat, CONNECTIONS);
    bench_span_start(&span);
    for (done = 0; done < CONNECTIONS && bench_now() - span.t0 < kCapSeconds; ++done) {
        double t = bench_now();
        bench_close(tls_open(srv, way));
        bench_lat_add(&lat, bench_now() - t);
    }
    bench_report(scenario, "conn", "conns", done, &span, &lat);
    bench_lat_free(&lat);
}

/* ---- the bulk search over ldaps and in the clear ------------------------------------------- */

struct bulk_total {
    long entries;
    double wall, cpu;
};

static void bulk_once(LDAP *ld, const struct tls_server *srv, struct bulk_total *t)
{
    struct bench_span span;
    struct bench_cpu c1;
    LDAPMessage *res = NULL, *e;
    long n = 0;
    int rc;

    bench_span_start(&span);
    rc = ldap_search_ext_s(ld, srv->base.bulk_base, LDAP_SCOPE_ONELEVEL, "(objectClass=*)", NULL, 0,
                           NULL, NULL, NULL, LDAP_NO_LIMIT, &res);
    if (rc != LDAP_SUCCESS)
        bench_die("bulk search: ldap_search_ext_s: %s", ldap_err2string(rc));
    for (e = ldap_first_entry(ld, res); e != NULL; e = ldap_next_entry(ld, e)) {
        if (bench_read_entry(ld, e) < 1)
            bench_die("bulk search: an entry without values");
        ++n;
    }
    ldap_msgfree(res);
    if (n != srv->base.bulk_count)
        bench_die("bulk search: %ld entries, expected %ld", n, srv->base.bulk_count);
    c1 = bench_cpu_now();
    t->wall += bench_now() - span.t0;
    t->cpu += (c1.user - span.c0.user) + (c1.sys - span.c0.sys);
    t->entries += n;
}

static void bulk_figures(const char *scenario, const struct bulk_total *t)
{
    bench_figure(scenario, "count", "entries", (double)t->entries);
    bench_figure(scenario, "wall", "s", t->wall);
    bench_figure(scenario, "cpu", "us/entry", t->cpu * 1e6 / (double)t->entries);
    bench_figure(scenario, "rate", "entries/s", t->wall > 0 ? (double)t->entries / t->wall : 0.0);
}

static void bulk(const struct tls_server *srv)
{
    struct bulk_total plain = {0, 0, 0}, secure = {0, 0, 0};
    LDAP *lp, *ls;
    int i;

    if (!bench_area_selected("tls.search.10k"))
        return;
    lp = tls_open(srv, WAY_PLAIN);
    ls = tls_open(srv, WAY_LDAPS);
    /* In turn, so that a change of the machine's speed meets both alike. */
    for (i = 0; i < SEARCHES; ++i) {
        bulk_once(lp, srv, &plain);
        bulk_once(ls, srv, &secure);
    }
    bench_close(ls);
    bench_close(lp);
    bulk_figures("tls.search.10k.plain", &plain);
    bulk_figures("tls.search.10k.ldaps", &secure);
    /* What TLS adds on the client for every entry. */
    bench_figure("tls.search.10k.overhead", "cpu", "us/entry",
                 secure.cpu * 1e6 / (double)secure.entries - plain.cpu * 1e6 / (double)plain.entries);
    fflush(stdout);
}

/* ---- 16 threads on one session --------------------------------------------------------------- */

struct shared_run {
    LDAP *ld;
    long ops_per_thread;
    pthread_barrier_t go, end;
    double t0;
};

struct shared_worker {
    struct shared_run *run;
    pthread_t tid;
    long done;
    struct bench_lat lat;
};

static void barrier_wait(pthread_barrier_t *b)
{
    int rc = pthread_barrier_wait(b);
    if (rc != 0 && rc != PTHREAD_BARRIER_SERIAL_THREAD)
        bench_die("pthread_barrier_wait: %s", strerror(rc));
}

static void *shared_worker_main(void *arg)
{
    struct shared_worker *w = arg;
    struct shared_run *r = w->run;
    long i;

    barrier_wait(&r->go);
    for (i = 0; i < r->ops_per_thread && bench_now() - r->t0 < kCapSeconds; ++i) {
        double t = bench_now();
        bench_small_search(r->ld, target_dn);   /* checks the entry and its values */
        bench_lat_add(&w->lat, bench_now() - t);
    }
    w->done = i;
    barrier_wait(&r->end);
    return NULL;
}

/* Returns the rate in searches per second. */
static double shared(const struct tls_server *srv, enum way way, const char *scenario)
{
    struct shared_worker workers[THREADS];
    struct shared_run r;
    struct bench_span span;
    struct bench_lat all;
    double rate;
    long done = 0;
    int i, rc;

    memset(&r, 0, sizeof r);
    r.ld = tls_open(srv, way);
    r.ops_per_thread = TOTAL_OPS / THREADS;
    if ((rc = pthread_barrier_init(&r.go, NULL, THREADS + 1)) != 0 ||
        (rc = pthread_barrier_init(&r.end, NULL, THREADS + 1)) != 0)
        bench_die("pthread_barrier_init: %s", strerror(rc));
    for (i = 0; i < THREADS; ++i) {
        workers[i].run = &r;
        workers[i].done = 0;
        bench_lat_init(&workers[i].lat, (size_t)r.ops_per_thread);
        rc = pthread_create(&workers[i].tid, NULL, shared_worker_main, &workers[i]);
        if (rc != 0)
            bench_die("pthread_create: %s", strerror(rc));
    }
    bench_span_start(&span);
    r.t0 = span.t0;
    barrier_wait(&r.go);
    barrier_wait(&r.end);
    bench_lat_init(&all, (size_t)TOTAL_OPS);
    for (i = 0; i < THREADS; ++i) {
        size_t k;
        done += workers[i].done;
        for (k = 0; k < workers[i].lat.n; ++k)
            bench_lat_add(&all, workers[i].lat.v[k]);
    }
    rate = (double)done / (bench_now() - span.t0);
    bench_report(scenario, "op", "ops", done, &span, &all);
    bench_lat_free(&all);
    for (i = 0; i < THREADS; ++i) {
        rc = pthread_join(workers[i].tid, NULL);
        if (rc != 0)
            bench_die("pthread_join: %s", strerror(rc));
        bench_lat_free(&workers[i].lat);
    }
    if (pthread_barrier_destroy(&r.go) != 0 || pthread_barrier_destroy(&r.end) != 0)
        bench_die("pthread_barrier_destroy failed");
    bench_close(r.ld);
    return rate;
}

static void shared_pair(const struct tls_server *srv)
{
    double plain, secure;
    if (!bench_area_selected("tls.shared.16"))
        return;
    plain = shared(srv, WAY_PLAIN, "tls.shared.16.plain");
    secure = shared(srv, WAY_LDAPS, "tls.shared.16.ldaps");
    /* The ldaps session's rate as a share of the plain one's, this process. */
    bench_figure("tls.shared.16.ratio", "rate", "ldaps/plain", plain > 0 ? secure / plain : 0.0);
    fflush(stdout);
}

int main(void)
{
    struct tls_server srv;

    bench_banner();
    if (!bench_area_selected("tls"))
        return 0;
    tls_server_load(&srv);
    bench_target_dn(&srv.base, target_dn, sizeof target_dn);
    tls_setup(&srv);
    connections(&srv, WAY_STARTTLS, "tls.connect.starttls");
    connections(&srv, WAY_LDAPS, "tls.connect.ldaps");
    bulk(&srv);
    shared_pair(&srv);
    return 0;
}
