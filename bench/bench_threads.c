/*
 * bench_threads.c - small searches from several threads: 1, 4 and 16
 * threads sharing one session, the same with a session each, and one
 * thread keeping 16 searches outstanding on one session
 * (ldap_search_ext + ldap_result).
 *
 * Every thread count does the same total number of searches, split evenly.
 * Sessions are opened and bound before the clock starts and unbound after
 * it stops; CPU is the whole process's.
 *
 * The scenarios of 4 and 16 threads and the pipeline are set against the
 * server's ceiling for the same shape of connections, measured in the same
 * process just before and just after them (half the searches each): the
 * same small search from raw sockets with no library (bench_raw.h), N in
 * flight on one connection for N threads sharing a session (16 for the
 * pipeline), one on each of N connections for N sessions of their own.
 * "ceiling" is that rate, rate/ceil the scenario's rate against it.
 */
#include "bench_raw.h"

#include <pthread.h>

volatile unsigned long bench_sink;

/* Each worker runs WARMUP searches before the clock starts (the pipeline
 * PIPELINE_WARMUP), untimed and uncounted. */
enum { TOTAL_OPS = 12000, COUNTED_OPS = 1600, PIPELINE_DEPTH = 16, MAX_THREADS = 16, WARMUP = 20,
       PIPELINE_WARMUP = 200 };
static const double kCapSeconds = 30.0;

static char target_dn[512];

/* Lives on the stack of threads(), and every worker points to it, so all workers must be joined
   before that function returns. */
struct run {
    const struct bench_server *srv;
    LDAP *shared;              /* NULL: each worker opens its own */
    long ops_per_thread;
    pthread_barrier_t ready;   /* sessions open */
    pthread_barrier_t go;      /* clock started */
    pthread_barrier_t end;     /* every search done */
    pthread_barrier_t closed;  /* figures taken; sessions may go */
    /* Written by the main thread between the ready and go barriers and only read afterwards; the
       go barrier makes it visible to the workers without a lock. */
    double t0;
};

/* While the searches run, done and lat belong to the worker alone. The main thread reads them once
   the end barrier has been passed. */
struct worker {
    struct run *run;
    pthread_t tid;
    long done;
    struct bench_lat lat;
};

static void barrier_wait(pthread_barrier_t *b)
{
    int rc = pthread_barrier_wait(b);
    /* One waiter in each round gets PTHREAD_BARRIER_SERIAL_THREAD, which is also success. Errors
       come as the return value, not through errno. */
    if (rc != 0 && rc != PTHREAD_BARRIER_SERIAL_THREAD)
        bench_die("pthread_barrier_wait: %s", strerror(rc));
}

static void *worker_main(void *arg)
{
    struct worker *w = arg;
    struct run *r = w->run;
    LDAP *ld = r->shared != NULL ? r->shared : bench_open(r->srv);
    long i;

    for (i = 0; i < WARMUP; ++i)
        bench_small_search(ld, target_dn);
    barrier_wait(&r->ready);
    barrier_wait(&r->go);
    for (i = 0; i < r->ops_per_thread && bench_now() - r->t0 < kCapSeconds; ++i) {
        double t = bench_now();
        bench_small_search(ld, target_dn);
        bench_lat_add(&w->lat, bench_now() - t);
    }
    w->done = i;
    barrier_wait(&r->end);
    barrier_wait(&r->closed);
    if (r->shared == NULL)
        bench_close(ld);
    return NULL;
}

/* Half the searches of a scenario at the server's ceiling, added to *t. */
static void ceiling_half(const struct bench_server *srv, int nconns, int depth,
                         struct bench_totals *t, long *done)
{
    if (bench_count_mode())
        return;
    *done += raw_ceiling("the server's ceiling", srv, target_dn, nconns, depth, TOTAL_OPS / 2, 100,
                         kCapSeconds, t, NULL);
}

static void ceiling_report(const char *scenario, long count, const struct bench_totals *run,
                           long ceiling_done, const struct bench_totals *ceiling)
{
    double rate, top;
    if (bench_count_mode() || run->wall <= 0 || ceiling->wall <= 0 || ceiling_done <= 0)
        return;
    rate = (double)count / run->wall;
    top = (double)ceiling_done / ceiling->wall;
    bench_figure(scenario, "ceiling", "ops/s", top);
    bench_figure(scenario, "rate/ceil", "x ceiling", rate / top);
    fflush(stdout);
}

/* The scenario's figures (or counts); in the timed mode what it cost, for
 * the ceiling's comparison. */
static void report(const char *scenario, long done, const struct bench_span *span,
                   struct bench_lat *lat, struct bench_totals *t)
{
    if (bench_count_mode()) {
        bench_report(scenario, "op", "ops", done, span, lat);
        return;
    }
    bench_span_add(span, t);
    bench_report_totals(scenario, "op", "ops", done, t, lat);
}

static void barrier_init(pthread_barrier_t *b, unsigned count)
{
    int rc = pthread_barrier_init(b, NULL, count);
    if (rc != 0)
        bench_die("pthread_barrier_init: %s", strerror(rc));
}

static void threads(const struct bench_server *srv, int nthreads, int shared)
{
    struct worker workers[MAX_THREADS];
    struct run r;
    struct bench_span span;
    struct bench_lat all;
    struct bench_totals t = {0, 0, 0, 0, 0}, top = {0, 0, 0, 0, 0};
    char scenario[64];
    long done = 0, top_done = 0, total = bench_items(TOTAL_OPS, COUNTED_OPS);
    int i, rc, ceiling = nthreads > 1;

    snprintf(scenario, sizeof scenario, "threads.%s.%d", shared ? "shared" : "own", nthreads);
    if (!bench_selected(scenario))
        return;
    memset(&r, 0, sizeof r);
    r.srv = srv;
    r.shared = shared ? bench_open(srv) : NULL;
    r.ops_per_thread = total / nthreads;
    barrier_init(&r.ready, (unsigned)nthreads + 1);
    barrier_init(&r.go, (unsigned)nthreads + 1);
    barrier_init(&r.end, (unsigned)nthreads + 1);
    barrier_init(&r.closed, (unsigned)nthreads + 1);
    for (i = 0; i < nthreads; ++i) {
        workers[i].run = &r;
        workers[i].done = 0;
        bench_lat_init(&workers[i].lat, (size_t)r.ops_per_thread);
        rc = pthread_create(&workers[i].tid, NULL, worker_main, &workers[i]);
        if (rc != 0)
            bench_die("pthread_create: %s", strerror(rc));
    }

    barrier_wait(&r.ready);
    if (ceiling)
        ceiling_half(srv, shared ? 1 : nthreads, shared ? PIPELINE_DEPTH : 1, &top, &top_done);
    bench_span_start(&span);
    r.t0 = span.t0;
    barrier_wait(&r.go);
    barrier_wait(&r.end);

    bench_lat_init(&all, (size_t)total);
    for (i = 0; i < nthreads; ++i) {
        size_t k;
        done += workers[i].done;
        for (k = 0; k < workers[i].lat.n; ++k)
            bench_lat_add(&all, workers[i].lat.v[k]);
    }
    report(scenario, done, &span, &all, &t);
    bench_lat_free(&all);
    if (ceiling) {
        ceiling_half(srv, shared ? 1 : nthreads, shared ? PIPELINE_DEPTH : 1, &top, &top_done);
        ceiling_report(scenario, done, &t, top_done, &top);
    }

    barrier_wait(&r.closed);
    for (i = 0; i < nthreads; ++i) {
        rc = pthread_join(workers[i].tid, NULL);
        if (rc != 0)
            bench_die("pthread_join: %s", strerror(rc));
        bench_lat_free(&workers[i].lat);
    }
    if (pthread_barrier_destroy(&r.ready) != 0 || pthread_barrier_destroy(&r.go) != 0 ||
        pthread_barrier_destroy(&r.end) != 0 || pthread_barrier_destroy(&r.closed) != 0)
        bench_die("pthread_barrier_destroy failed");
    if (r.shared != NULL)
        bench_close(r.shared);
}

/* ---- pipeline ------------------------------------------------------------- */

struct slot {
    int msgid;      /* -1: free */
    double t0;
    int entries;
};

static void submit(LDAP *ld, struct slot *s)
{
    char *attrs[] = {"cn", "mail", "uid", NULL};
    int rc = ldap_search_ext(ld, target_dn, LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, NULL,
                             NULL, NULL, 0, &s->msgid);
    if (rc != LDAP_SUCCESS)
        bench_die("pipeline: ldap_search_ext: %s", ldap_err2string(rc));
    /* Taken after ldap_search_ext returns, so a pipelined search's latency runs from there until
       its result message is handled. */
    s->t0 = bench_now();
    s->entries = 0;
}

/* Responses to different searches can arrive interleaved, so each is matched by message id. Free
   slots hold -1 and match no response; an id found nowhere ends the run. */
static struct slot *slot_of(struct slot *slots, int msgid)
{
    int i;
    for (i = 0; i < PIPELINE_DEPTH; ++i)
        if (slots[i].msgid == msgid)
            return &slots[i];
    bench_die("pipeline: a response for unknown message id %d", msgid);
}

static void pipeline(const struct bench_server *srv)
{
    struct slot slots[PIPELINE_DEPTH];
    struct bench_lat lat;
    struct bench_span span;
    struct bench_totals t = {0, 0, 0, 0, 0}, top = {0, 0, 0, 0, 0};
    long top_done = 0;
    LDAP *ld;
    long sent = 0, completed = 0, steps = 0, total = bench_items(TOTAL_OPS, COUNTED_OPS);
    int i;

    if (!bench_selected("pipeline.16"))
        return;
    ld = bench_open(srv);
    for (i = 0; i < PIPELINE_WARMUP; ++i)
        bench_small_search(ld, target_dn);
    bench_lat_init(&lat, (size_t)total);
    ceiling_half(srv, 1, PIPELINE_DEPTH, &top, &top_done);
    bench_span_start(&span);
    for (i = 0; i < PIPELINE_DEPTH; ++i) {
        submit(ld, &slots[i]);
        ++sent;
    }
    /* Two messages per search (the entry and the result). */
    while (completed < sent && steps < 2L * total + 16) {
        struct timeval tv = {30, 0};
        LDAPMessage *msg = NULL;
        struct slot *s;
        int type = ldap_result(ld, LDAP_RES_ANY, LDAP_MSG_ONE, &tv, &msg);
        ++steps;
        if (type == 0)
            bench_die("pipeline: no message within 30 s");
        if (type == -1)
            bench_die("pipeline: ldap_result failed");
        s = slot_of(slots, ldap_msgid(msg));
        if (type == LDAP_RES_SEARCH_ENTRY) {
            if (bench_read_entry(ld, ldap_first_entry(ld, msg)) != 3)
                bench_die("pipeline: expected three values");
            ++s->entries;
        } else if (type == LDAP_RES_SEARCH_RESULT) {
            bench_check_result(ld, msg, "pipeline");
            if (s->entries != 1)
                bench_die("pipeline: %d entries for one search", s->entries);
            bench_lat_add(&lat, bench_now() - s->t0);
            ++completed;
            s->msgid = -1;
            if (sent < total && bench_now() - span.t0 < kCapSeconds) {
                submit(ld, s);
                ++sent;
            }
        } else {
            bench_die("pipeline: unexpected message type 0x%x", type);
        }
        ldap_msgfree(msg);
    }
    if (completed != sent)
        bench_die("pipeline: %ld of %ld searches completed", completed, sent);
    report("pipeline.16", completed, &span, &lat, &t);
    bench_lat_free(&lat);
    ceiling_half(srv, 1, PIPELINE_DEPTH, &top, &top_done);
    ceiling_report("pipeline.16", completed, &t, top_done, &top);
    bench_close(ld);
}

int main(void)
{
    static const int counts[] = {1, 4, 16};
    struct bench_server srv;
    size_t i;

    bench_banner();
    if (!bench_area_selected("threads") && !bench_area_selected("pipeline"))
        return 0;
    bench_server_load(&srv);
    bench_target_dn(&srv, target_dn, sizeof target_dn);
    /* All shared-session runs come first, then the same counts with a session per thread; each
       call opens and closes its own sessions. */
    for (i = 0; i < sizeof counts / sizeof counts[0]; ++i)
        threads(&srv, counts[i], 1);
    for (i = 0; i < sizeof counts / sizeof counts[0]; ++i)
        threads(&srv, counts[i], 0);
    pipeline(&srv);
    return 0;
}
