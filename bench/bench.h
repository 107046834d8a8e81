/*
 * bench.h - what the benchmark programs share: the bridge between the two
 * client libraries the same sources are built against, clocks and CPU
 * times, latency percentiles, the figure lines run.sh collects, and the
 * facts of the private directory server.
 *
 * Each program is built twice: against this repository's library (with
 * -I<repo>/include ahead of the system directories and BENCH_EXPECT_VELORN
 * defined) and against Debian's libldap/liblber. Only the published
 * interface of ldap.h and lber.h is used.
 *
 * Output: one line per figure, "F<TAB>scenario<TAB>metric<TAB>unit<TAB>value",
 * plus one "L<TAB>library<TAB>version" line; diagnostics go to stderr and
 * any failure exits 1. With VELORN_SLAPD_PID set, every stretch also
 * reports the server process's CPU over it ("srv cpu", "srv cores").
 *
 * Counting mode (BENCH_COUNT_ONLY=1, in a program built with
 * BENCH_COUNTING): instead of the timed stretch each scenario runs a
 * shorter counted one and reports what it cost in calls rather than time:
 * allocator calls (malloc, calloc and realloc, from whichever library; the
 * counting build replaces the allocator entry points and forwards them to
 * the C library's), mutex locks (pthread_mutex_lock calls, replaced
 * likewise; the C library's own internal locks are not seen), and, when
 * run.sh runs the program
 * under perf stat with its control fifos (BENCH_PERF_CTL, BENCH_PERF_ACK),
 * the kernel's counts are taken over the counted stretch alone.
 */
#ifndef BENCH_H
#define BENCH_H

#ifndef _GNU_SOURCE
# define _GNU_SOURCE
#endif

/* The peer keeps ldap_init, ldap_simple_bind_s and ldap_value_free behind
 * this switch; this repository's header has no such switch and ignores it. */
#define LDAP_DEPRECATED 1
#include <ldap.h>
#include <lber.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#if defined(BENCH_EXPECT_VELORN) && !defined(VELORN_LDAP_H)
# error "built for this repository's library but another ldap.h was found first"
#endif
#if !defined(BENCH_EXPECT_VELORN) && defined(VELORN_LDAP_H)
# error "built for the peer library but this repository's ldap.h was found"
#endif

#ifdef VELORN_LDAP_H
# define BENCH_LIBRARY "velorn"
# define BENCH_LIBRARY_VERSION LDAP_VENDOR_VERSION_STRING
/* An element that reads a copy of bv. */
# define bench_ber_from(bv) ber_init2(bv)
/* The attribute cursor of ldap_first_attribute. */
# define bench_cursor_free(ber) ldap_ber_free((ber), 0)
#else
# define BENCH_LIBRARY "peer"
# define BENCH_STR2(x) #x
# define BENCH_STR(x) BENCH_STR2(x)
# define BENCH_LIBRARY_VERSION LDAP_VENDOR_NAME " " BENCH_STR(LDAP_VENDOR_VERSION)
# define bench_ber_from(bv) ber_init(bv)
# define bench_cursor_free(ber) ber_free((ber), 0)
#endif

#if defined(__GNUC__)
# define BENCH_PRINTF(a, b) __attribute__((format(printf, a, b)))
# define BENCH_NORETURN __attribute__((noreturn))
#else
# define BENCH_PRINTF(a, b)
# define BENCH_NORETURN
#endif

static inline BENCH_NORETURN BENCH_PRINTF(1, 2) void bench_die(const char *fmt, ...)
{
    va_list ap;
    fputs("bench: ", stderr);
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    exit(1);
}

static inline void *bench_malloc(size_t n)
{
    void *p = malloc(n ? n : 1);
    if (p == NULL)
        bench_die("out of memory (%zu octets)", n);
    return p;
}

/* ---- allocator calls ------------------------------------------------------ */

/* The replacements below exist only in the counting build (BENCH_COUNTING,
 * run.sh's bin/ours-count and bin/peer-count): the timed programs call the C library's
 * allocator and mutexes directly, so neither build's timings carry the
 * cost of an interposed call, which would weigh on the build that makes
 * more of them. */
static int bench_alloc_counting;
static unsigned long bench_alloc_calls;
static unsigned long bench_lock_calls;

#ifdef BENCH_COUNTING

/* The C library's own entry points, which the replacements below forward
 * to; every library of the process allocates through the replacements. */
extern void *__libc_malloc(size_t n);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *p, size_t n);
extern void __libc_free(void *p);

/* Counting (of allocator calls and of mutex locks below) is on only inside
 * a counted stretch; outside it each call costs one predictable branch. */

static inline void bench_alloc_note(void)
{
    if (__atomic_load_n(&bench_alloc_counting, __ATOMIC_RELAXED))
        __atomic_fetch_add(&bench_alloc_calls, 1, __ATOMIC_RELAXED);
}

void *malloc(size_t n)
{
    bench_alloc_note();
    return __libc_malloc(n);
}

void *calloc(size_t count, size_t size)
{
    bench_alloc_note();
    return __libc_calloc(count, size);
}

void *realloc(void *p, size_t n)
{
    bench_alloc_note();
    return __libc_realloc(p, n);
}

void free(void *p)
{
    __libc_free(p);
}

/* ---- mutex locks ------------------------------------------------------------ */

/* The C library's mutex functions under their other exported names. */
extern int bench_libc_mutex_lock(pthread_mutex_t *m);
extern int bench_libc_mutex_unlock(pthread_mutex_t *m);
__asm__(".symver bench_libc_mutex_lock,__pthread_mutex_lock@GLIBC_2.2.5");
__asm__(".symver bench_libc_mutex_unlock,__pthread_mutex_unlock@GLIBC_2.2.5");

int pthread_mutex_lock(pthread_mutex_t *m)
{
    if (__atomic_load_n(&bench_alloc_counting, __ATOMIC_RELAXED))
        __atomic_fetch_add(&bench_lock_calls, 1, __ATOMIC_RELAXED);
    return bench_libc_mutex_lock(m);
}

int pthread_mutex_unlock(pthread_mutex_t *m)
{
    return bench_libc_mutex_unlock(m);
}
#endif /* BENCH_COUNTING */

/* ---- clocks and CPU time ------------------------------------------------ */

static inline double bench_now(void)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        bench_die("clock_gettime: %s", strerror(errno));
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

struct bench_cpu {
    double user;
    double sys;
};

/* The whole process, every thread included. */
static inline struct bench_cpu bench_cpu_now(void)
{
    struct rusage ru;
    struct bench_cpu c;
    if (getrusage(RUSAGE_SELF, &ru) != 0)
        bench_die("getrusage: %s", strerror(errno));
    c.user = (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec * 1e-6;
    c.sys = (double)ru.ru_stime.tv_sec + (double)ru.ru_stime.tv_usec * 1e-6;
    return c;
}

/* Voluntary and involuntary context switches of the whole process. */
static inline double bench_ctxsw_now(void)
{
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0)
        bench_die("getrusage: %s", strerror(errno));
    return (double)ru.ru_nvcsw + (double)ru.ru_nivcsw;
}

/* ---- the server's CPU ------------------------------------------------------- */

/* The directory server's process (VELORN_SLAPD_PID, read by
 * bench_server_load), or 0 while no figure of the server is wanted: its
 * CPU over a stretch is set beside the client's. */
static long bench_srv_pid;

/* utime + stime of the whole server process, every thread (the exited
 * ones too) from /proc/PID/stat, in seconds; the kernel counts in clock
 * ticks (10 ms), so a stretch of a second or more gives it to about 1%. */
static inline double bench_srv_cpu_now(void)
{
    char path[64], buf[1024], *p;
    unsigned long long utime, stime;
    size_t n;
    int field;
    FILE *f;

    snprintf(path, sizeof path, "/proc/%ld/stat", bench_srv_pid);
    f = fopen(path, "r");
    if (f == NULL)
        bench_die("%s: %s (has the server gone?)", path, strerror(errno));
    n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    /* The command name in parentheses may hold spaces: fields count from
     * the last ')', which ends field 2. */
    p = strrchr(buf, ')');
    if (p == NULL)
        bench_die("%s: unreadable", path);
    for (field = 2; field < 14 && p != NULL; ++field)
        p = strchr(p + 1, ' ');
    if (p == NULL || sscanf(p, " %llu %llu", &utime, &stime) != 2)
        bench_die("%s: no utime/stime", path);
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

/* ---- counting mode ---------------------------------------------------------- */

static int bench_count_mode_cached = -1;

static inline int bench_count_mode(void)
{
    if (bench_count_mode_cached < 0) {
        const char *v = getenv("BENCH_COUNT_ONLY");
        bench_count_mode_cached = v != NULL && strcmp(v, "1") == 0;
#ifndef BENCH_COUNTING
        if (bench_count_mode_cached)
            bench_die("BENCH_COUNT_ONLY=1 needs the counting build (-DBENCH_COUNTING)");
#endif
    }
    return bench_count_mode_cached;
}

/* The number of items of a stretch: the timed one's, or the counted one's
 * in counting mode. */
static inline long bench_items(long timed, long counted)
{
    return bench_count_mode() ? counted : timed;
}

static int bench_perf_ctl = -1, bench_perf_ack = -1;

/* Sends perf stat a command ("enable" or "disable") and waits for its
 * acknowledgement, so that nothing of the stretch falls outside. */
static inline void bench_perf_command(const char *cmd)
{
    const char *ctl = getenv("BENCH_PERF_CTL"), *ack = getenv("BENCH_PERF_ACK");
    char line[16];
    size_t n = 0;
    if (ctl == NULL || ack == NULL)
        return;
    if (bench_perf_ctl < 0) {
        bench_perf_ctl = open(ctl, O_WRONLY | O_CLOEXEC);
        bench_perf_ack = open(ack, O_RDONLY | O_CLOEXEC);
        if (bench_perf_ctl < 0 || bench_perf_ack < 0)
            bench_die("opening the perf control fifos: %s", strerror(errno));
    }
    if (write(bench_perf_ctl, cmd, strlen(cmd)) != (ssize_t)strlen(cmd))
        bench_die("perf control: %s", strerror(errno));
    /* One read takes the whole answer ("ack\n" and a NUL) as perf writes
     * it at once; the stretch then holds two calls of its own. */
    while (n == 0 || memchr(line, '\n', n) == NULL) {
        ssize_t k = read(bench_perf_ack, line + n, sizeof line - 1 - n);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0 || (n += (size_t)k) >= sizeof line - 1)
            bench_die("perf control: no acknowledgement");
    }
    line[n] = '\0';
    if (strncmp(line, "ack", 3) != 0)
        bench_die("perf control: unexpected answer '%s'", line);
}

static inline void bench_count_begin(void)
{
    __atomic_store_n(&bench_alloc_calls, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&bench_lock_calls, 0, __ATOMIC_RELAXED);
    bench_perf_command("enable\n");
    __atomic_store_n(&bench_alloc_counting, 1, __ATOMIC_RELAXED);
}

/* Ends a counted stretch of `count` items: the allocator calls per item,
 * and the item count the kernel's figures are divided by. */
static inline void bench_count_end(const char *scenario, const char *item, long count)
{
    unsigned long calls, locks;
    char unit[32];
    __atomic_store_n(&bench_alloc_counting, 0, __ATOMIC_RELAXED);
    bench_perf_command("disable\n");
    calls = __atomic_load_n(&bench_alloc_calls, __ATOMIC_RELAXED);
    locks = __atomic_load_n(&bench_lock_calls, __ATOMIC_RELAXED);
    if (count <= 0)
        bench_die("%s: no %s completed", scenario, item);
    snprintf(unit, sizeof unit, "calls/%s", item);
    printf("F\t%s\tallocs\t%s\t%.6g\n", scenario, unit, (double)calls / (double)count);
    printf("F\t%s\tlocks\t%s\t%.6g\n", scenario, unit, (double)locks / (double)count);
    printf("N\t%s\t%ld\t%s\n", scenario, count, item);
    fflush(stdout);
}

/* A measured stretch: wall clock, CPU and context switches at its start
 * (in counting mode, the start of the counted stretch). */
struct bench_span {
    double t0;
    struct bench_cpu c0;
    double cs0;
    double srv0;    /* the server's CPU seconds, when bench_srv_pid is set */
};

static inline void bench_span_start(struct bench_span *s)
{
    s->srv0 = bench_srv_pid > 0 ? bench_srv_cpu_now() : 0.0;
    s->cs0 = bench_ctxsw_now();
    s->c0 = bench_cpu_now();
    s->t0 = bench_now();
    if (bench_count_mode())
        bench_count_begin();
}

/* ---- latencies ------------------------------------------------------------ */

struct bench_lat {
    double *v;      /* seconds */
    size_t n;
    size_t cap;
};

static inline void bench_lat_init(struct bench_lat *l, size_t cap)
{
    l->v = bench_malloc(cap * sizeof(double));
    l->n = 0;
    l->cap = cap;
}

/* Callers size the array for their bounded count; a sample beyond it is a
 * fault in the program, not something to grow for. */
static inline void bench_lat_add(struct bench_lat *l, double s)
{
    if (l->n >= l->cap)
        bench_die("more latency samples than the %zu planned", l->cap);
    l->v[l->n++] = s;
}

static inline void bench_lat_free(struct bench_lat *l)
{
    free(l->v);
    l->v = NULL;
    l->n = l->cap = 0;
}

static inline int bench_cmp_double(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

/* Nearest rank on the sorted samples; sorts in place. */
static inline double bench_lat_pct(struct bench_lat *l, double pct)
{
    size_t rank;
    if (l->n == 0)
        return 0.0;
    qsort(l->v, l->n, sizeof(double), bench_cmp_double);
    rank = (size_t)(pct / 100.0 * (double)l->n + 0.999999);
    if (rank < 1)
        rank = 1;
    if (rank > l->n)
        rank = l->n;
    return l->v[rank - 1];
}

/* ---- scenario selection and figures ---------------------------------------- */

/* BENCH_SCENARIOS is a comma-separated list of name prefixes ("search,codec")
 * or of whole names marked with '=' ("=threads.shared.1"); unset or empty
 * runs everything. */
static inline int bench_selected(const char *scenario)
{
    const char *list = getenv("BENCH_SCENARIOS");
    const char *p;
    if (list == NULL || *list == '\0')
        return 1;
    for (p = list; *p;) {
        size_t n = strcspn(p, ",");
        /* "=name" selects that scenario alone, and the groups it is in,
         * which programs ask about by the name's leading parts
         * ("codec.ber_printf" for "codec.ber_printf.search"). */
        if (n > 1 && *p == '=') {
            size_t k = strlen(scenario);
            if (k <= n - 1 && strncmp(scenario, p + 1, k) == 0 && (k == n - 1 || p[1 + k] == '.'))
                return 1;
        }
        if (n > 0 && *p != '=' && strncmp(scenario, p, n) == 0)
            return 1;
        p += n;
        if (*p == ',')
            ++p;
    }
    return 0;
}

/* Whether any scenario of an area (a name prefix such as "threads") may
 * run: an item of the list names the area, a part of it, or a wider set. */
static inline int bench_area_selected(const char *area)
{
    const char *list = getenv("BENCH_SCENARIOS");
    const char *p;
    size_t alen = strlen(area);
    if (list == NULL || *list == '\0')
        return 1;
    for (p = list; *p;) {
        size_t n = strcspn(p, ",");
        const char *q = p;
        if (n > 1 && *q == '=') {
            ++q;
            --n;
        }
        if (n > 0 && strncmp(area, q, n < alen ? n : alen) == 0)
            return 1;
        p += n;
        if (*p == ',')
            ++p;
    }
    return 0;
}

static inline void bench_figure(const char *scenario, const char *metric, const char *unit,
                                double value)
{
    printf("F\t%s\t%s\t%s\t%.6g\n", scenario, metric, unit, value);
}

static inline void bench_banner(void)
{
    printf("L\t%s\t%s\n", BENCH_LIBRARY, BENCH_LIBRARY_VERSION);
    fflush(stdout);
}

/* What stretches cost, added up: a scenario measured in pieces (between
 * which something else runs) sums its pieces. */
struct bench_totals {
    double wall, user, sys, cs, srv;
};

/* Adds what the stretch begun at s has cost until now. */
static inline void bench_span_add(const struct bench_span *s, struct bench_totals *t)
{
    double wall = bench_now() - s->t0;
    struct bench_cpu c1 = bench_cpu_now();
    double cs = bench_ctxsw_now() - s->cs0;
    t->wall += wall;
    t->user += c1.user - s->c0.user;
    t->sys += c1.sys - s->c0.sys;
    t->cs += cs;
    if (bench_srv_pid > 0)
        t->srv += bench_srv_cpu_now() - s->srv0;
}

/* The figures of `count` items ("op"/"ops", "entry"/"entries") that cost
 * t: wall, user and system CPU per item, the whole CPU per item, the rate,
 * context switches, the server's CPU per item and cores, and p50/p99 when
 * latencies were kept. */
static inline void bench_report_totals(const char *scenario, const char *item, const char *items,
                                       long count, const struct bench_totals *t,
                                       struct bench_lat *lat)
{
    char unit[32];
    if (count <= 0)
        bench_die("%s: no %s completed", scenario, item);
    bench_figure(scenario, "count", items, (double)count);
    bench_figure(scenario, "wall", "s", t->wall);
    snprintf(unit, sizeof unit, "us/%s", item);
    bench_figure(scenario, "user cpu", unit, t->user * 1e6 / (double)count);
    bench_figure(scenario, "sys cpu", unit, t->sys * 1e6 / (double)count);
    bench_figure(scenario, "cpu", unit, (t->user + t->sys) * 1e6 / (double)count);
    snprintf(unit, sizeof unit, "%s/s", items);
    bench_figure(scenario, "rate", unit, t->wall > 0 ? (double)count / t->wall : 0.0);
    snprintf(unit, sizeof unit, "per %s", item);
    bench_figure(scenario, "ctxsw", unit, t->cs / (double)count);
    if (bench_srv_pid > 0) {
        /* The server's share: its CPU per item, and how many cores it kept
         * busy on average over the stretch. */
        snprintf(unit, sizeof unit, "us/%s", item);
        bench_figure(scenario, "srv cpu", unit, t->srv * 1e6 / (double)count);
        bench_figure(scenario, "srv cores", "cores", t->wall > 0 ? t->srv / t->wall : 0.0);
    }
    if (lat != NULL && lat->n > 0) {
        bench_figure(scenario, "p50", "us", bench_lat_pct(lat, 50.0) * 1e6);
        bench_figure(scenario, "p99", "us", bench_lat_pct(lat, 99.0) * 1e6);
    }
    fflush(stdout);
}

/* The figures of one finished stretch of `count` items begun at s (in
 * counting mode, the counts of the counted stretch). */
static inline void bench_report(const char *scenario, const char *item, const char *items,
                                long count, const struct bench_span *s, struct bench_lat *lat)
{
    struct bench_totals t = {0, 0, 0, 0, 0};
    if (bench_count_mode()) {
        bench_count_end(scenario, item, count);
        return;
    }
    bench_span_add(s, &t);
    bench_report_totals(scenario, item, items, count, &t, lat);
}

/* ---- the private directory server ------------------------------------------ */

/* From the facts file of tests/support/slapd/launch_slapd.sh, which run.sh
 * exports. */
struct bench_server {
    const char *host;
    int port;
    const char *admin_dn;
    const char *bulk_base;
    long bulk_count;
    char password[256];
};

static inline const char *bench_env(const char *name)
{
    const char *v = getenv(name);
    if (v == NULL || *v == '\0')
        bench_die("%s is not set (run through bench/run.sh)", name);
    return v;
}

static inline void bench_server_load(struct bench_server *srv)
{
    const char *pwfile;
    FILE *f;
    size_t n;
    char *end;

    srv->host = bench_env("VELORN_SLAPD_HOST");
    {
        const char *pid = getenv("VELORN_SLAPD_PID");
        bench_srv_pid = pid != NULL ? strtol(pid, &end, 10) : 0;
        if (pid != NULL && (*end != '\0' || bench_srv_pid <= 0))
            bench_die("VELORN_SLAPD_PID is not a process id");
    }
    /* Benchmark traffic stays on this machine. */
    if (strncmp(srv->host, "127.", 4) != 0)
        bench_die("VELORN_SLAPD_HOST %s is not a loopback address", srv->host);
    srv->port = (int)strtol(bench_env("VELORN_SLAPD_PORT"), &end, 10);
    if (*end != '\0' || srv->port <= 0 || srv->port > 65535)
        bench_die("VELORN_SLAPD_PORT is not a port number");
    srv->admin_dn = bench_env("VELORN_SLAPD_ADMIN_DN");
    srv->bulk_base = bench_env("VELORN_SLAPD_BULK_BASE");
    srv->bulk_count = strtol(bench_env("VELORN_SLAPD_BULK_COUNT"), &end, 10);
    if (*end != '\0' || srv->bulk_count <= 0)
        bench_die("the server has no generated entries (launch it with --bulk)");

    pwfile = bench_env("VELORN_SLAPD_ADMIN_PW_FILE");
    f = fopen(pwfile, "r");
    if (f == NULL)
        bench_die("%s: %s", pwfile, strerror(errno));
    n = fread(srv->password, 1, sizeof srv->password - 1, f);
    if (ferror(f) || n == 0)
        bench_die("%s: cannot read the password", pwfile);
    if (fclose(f) != 0)
        bench_die("%s: %s", pwfile, strerror(errno));
    srv->password[n] = '\0';
}

/* A session speaking version 3, bound as the administrator. */
static inline LDAP *bench_open(const struct bench_server *srv)
{
    int version = LDAP_VERSION3;
    int rc;
    LDAP *ld = ldap_init(srv->host, srv->port);
    if (ld == NULL)
        bench_die("ldap_init %s:%d failed", srv->host, srv->port);
    rc = ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    if (rc != LDAP_SUCCESS)
        bench_die("ldap_set_option(PROTOCOL_VERSION): %s", ldap_err2string(rc));
    rc = ldap_simple_bind_s(ld, srv->admin_dn, srv->password);
    if (rc != LDAP_SUCCESS)
        bench_die("ldap_simple_bind_s: %s", ldap_err2string(rc));
    return ld;
}

static inline void bench_close(LDAP *ld)
{
    int rc = ldap_unbind_ext(ld, NULL, NULL);
    if (rc != LDAP_SUCCESS)
        bench_die("ldap_unbind_ext: %s", ldap_err2string(rc));
}

/* Keeps the values read from being optimised away. */
extern volatile unsigned long bench_sink;

/* Reads an entry the way an application does: its DN, then every attribute
 * and every value. Returns the number of values read. */
static inline long bench_read_entry(LDAP *ld, LDAPMessage *e)
{
    BerElement *ber = NULL;
    char *dn, *attr;
    long nvals = 0;
    unsigned long acc = 0;

    if (e == NULL)
        bench_die("no entry in the message");
    dn = ldap_get_dn(ld, e);
    if (dn == NULL)
        bench_die("ldap_get_dn failed");
    acc += (unsigned char)dn[0];
    ldap_memfree(dn);
    for (attr = ldap_first_attribute(ld, e, &ber); attr != NULL;
         attr = ldap_next_attribute(ld, e, ber)) {
        struct berval **vals = ldap_get_values_len(ld, e, attr);
        int i;
        if (vals == NULL)
            bench_die("ldap_get_values_len(%s) failed", attr);
        for (i = 0; vals[i] != NULL; ++i) {
            acc += vals[i]->bv_len;
            if (vals[i]->bv_len > 0)
                acc += (unsigned char)vals[i]->bv_val[0];
            ++nvals;
        }
        ldap_value_free_len(vals);
        ldap_memfree(attr);
    }
    if (ber != NULL)
        bench_cursor_free(ber);
    bench_sink += acc;
    return nvals;
}

/* Checks a final search result; the chain is not released. */
static inline void bench_check_result(LDAP *ld, LDAPMessage *res, const char *what)
{
    int err = 0;
    int rc = ldap_parse_result(ld, res, &err, NULL, NULL, NULL, NULL, 0);
    if (rc != LDAP_SUCCESS)
        bench_die("%s: ldap_parse_result: %s", what, ldap_err2string(rc));
    if (err != LDAP_SUCCESS)
        bench_die("%s: the server answered %s", what, ldap_err2string(err));
}

/* The small search of every single-entry scenario: one entry by its DN,
 * three attributes, every value read. */
static inline void bench_small_search(LDAP *ld, const char *dn)
{
    char *attrs[] = {"cn", "mail", "uid", NULL};
    LDAPMessage *res = NULL, *e;
    int rc = ldap_search_ext_s(ld, dn, LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, NULL, NULL,
                               NULL, 0, &res);
    if (rc != LDAP_SUCCESS)
        bench_die("small search: ldap_search_ext_s: %s", ldap_err2string(rc));
    e = ldap_first_entry(ld, res);
    if (e == NULL || ldap_next_entry(ld, e) != NULL)
        bench_die("small search: expected exactly one entry");
    if (bench_read_entry(ld, e) != 3)
        bench_die("small search: expected three values");
    ldap_msgfree(res);
}

/* The DN of the first generated entry, the target of the single-entry
 * scenarios. */
static inline void bench_target_dn(const struct bench_server *srv, char *buf, size_t size)
{
    if (snprintf(buf, size, "uid=b000001,%s", srv->bulk_base) >= (int)size)
        bench_die("the bulk base DN is too long");
}

#endif /* BENCH_H */
