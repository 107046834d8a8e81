/*
 * bench_paged.c - a subtree search of the generated entries in pages of 500
 * (the paged-results control, each page's cookie sent back until the server
 * gives an empty one), and the same search in one piece. Every DN,
 * attribute and value is read; figures are per entry, plus the wall time of
 * one whole search.
 *
 * The two searches run in turn on one session, so that a change of the
 * machine's speed meets both alike.
 */
#include "bench.h"

volatile unsigned long bench_sink;

enum { SEARCHES = 5, PAGE_SIZE = 500 };

/* Only the generated entries, not the container above them. */
static const char kFilter[] = "(objectClass=inetOrgPerson)";

#ifdef VELORN_LDAP_H
typedef unsigned int page_count_t;
#else
typedef ber_int_t page_count_t;
#endif

/* Critical: a server without paging must refuse rather than send it all.
 * 'T' is this repository's mark of a critical control and non-zero for the
 * peer. */
#define PAGE_CRITICAL 'T'

struct total {
    long entries, searches, pages;
    double wall, cpu;
};

static void account(struct total *t, const struct bench_span *span, long entries)
{
    struct bench_cpu c1 = bench_cpu_now();
    t->wall += bench_now() - span->t0;
    t->cpu += (c1.user - span->c0.user) + (c1.sys - span->c0.sys);
    t->entries += entries;
    t->searches++;
}

static long read_chain(LDAP *ld, LDAPMessage *res)
{
    LDAPMessage *e;
    long n = 0;
    for (e = ldap_first_entry(ld, res); e != NULL; e = ldap_next_entry(ld, e)) {
        if (bench_read_entry(ld, e) < 1)
            bench_die("an entry without values");
        ++n;
    }
    return n;
}

static void paged_once(LDAP *ld, const struct bench_server *srv, struct total *t)
{
    struct bench_span span;
    struct berval *cookie = NULL;
    long n = 0, pages = 0;
    /* Bounded: a server that never ends the cookie chain is a fault. */
    long max_pages = srv->bulk_count / PAGE_SIZE + 2;

    bench_span_start(&span);
    do {
        LDAPControl *page = NULL, *sctrls[2];
        LDAPControl **rctrls = NULL;
        LDAPMessage *res = NULL;
        page_count_t estimate = 0;
        int err = 0;
        int rc = ldap_create_page_control(ld, PAGE_SIZE, cookie, PAGE_CRITICAL, &page);
        if (rc != LDAP_SUCCESS)
            bench_die("ldap_create_page_control: %s", ldap_err2string(rc));
        if (cookie != NULL) {
            ber_bvfree(cookie);
            cookie = NULL;
        }
        sctrls[0] = page;
        sctrls[1] = NULL;
        rc = ldap_search_ext_s(ld, srv->bulk_base, LDAP_SCOPE_SUBTREE, kFilter, NULL, 0, sctrls,
                               NULL, NULL, LDAP_NO_LIMIT, &res);
        ldap_control_free(page);
        if (rc != LDAP_SUCCESS)
            bench_die("paged search, page %ld: ldap_search_ext_s: %s", pages + 1,
                      ldap_err2string(rc));
        n += read_chain(ld, res);
        rc = ldap_parse_result(ld, res, &err, NULL, NULL, NULL, &rctrls, 1);
        if (rc != LDAP_SUCCESS || err != LDAP_SUCCESS)
            bench_die("paged search, page %ld: %s", pages + 1,
                      ldap_err2string(rc != LDAP_SUCCESS ? rc : err));
        if (rctrls == NULL)
            bench_die("paged search, page %ld: no paged-results response control", pages + 1);
        rc = ldap_parse_page_control(ld, rctrls, &estimate, &cookie);
        ldap_controls_free(rctrls);
        if (rc != LDAP_SUCCESS)
            bench_die("ldap_parse_page_control: %s", ldap_err2string(rc));
        ++pages;
    } while (cookie != NULL && cookie->bv_len > 0 && pages < max_pages);
    if (cookie != NULL && cookie->bv_len > 0)
        bench_die("paged search: still a cookie after %ld pages", pages);
    if (cookie != NULL)
        ber_bvfree(cookie);
    if (n != srv->bulk_count)
        bench_die("paged search: %ld entries, expected %ld", n, srv->bulk_count);
    if (pages != (srv->bulk_count + PAGE_SIZE - 1) / PAGE_SIZE)
        bench_die("paged search: %ld pages of %d for %ld entries", pages, PAGE_SIZE, srv->bulk_count);
    t->pages += pages;
    account(t, &span, n);
}

static void unpaged_once(LDAP *ld, const struct bench_server *srv, struct total *t)
{
    struct bench_span span;
    LDAPMessage *res = NULL;
    long n;
    int rc;

    bench_span_start(&span);
    rc = ldap_search_ext_s(ld, srv->bulk_base, LDAP_SCOPE_SUBTREE, kFilter, NULL, 0, NULL, NULL,
                           NULL, LDAP_NO_LIMIT, &res);
    if (rc != LDAP_SUCCESS)
        bench_die("unpaged search: ldap_search_ext_s: %s", ldap_err2string(rc));
    n = read_chain(ld, res);
    ldap_msgfree(res);
    if (n != srv->bulk_count)
        bench_die("unpaged search: %ld entries, expected %ld", n, srv->bulk_count);
    account(t, &span, n);
}

static void figures(const char *scenario, const struct total *t)
{
    if (t->searches == 0)
        return;
    bench_figure(scenario, "count", "entries", (double)t->entries);
    bench_figure(scenario, "cpu", "us/entry", t->cpu * 1e6 / (double)t->entries);
    bench_figure(scenario, "wall", "s/search", t->wall / (double)t->searches);
    bench_figure(scenario, "rate", "entries/s", t->wall > 0 ? (double)t->entries / t->wall : 0.0);
    if (t->pages > 0)
        bench_figure(scenario, "pages", "pages/search", (double)t->pages / (double)t->searches);
}

int main(void)
{
    struct bench_server srv;
    struct total paged = {0, 0, 0, 0, 0}, whole = {0, 0, 0, 0, 0};
    int do_paged, do_whole, i;
    LDAP *ld;

    bench_banner();
    do_paged = bench_selected("paged.500");
    do_whole = bench_selected("paged.unpaged");
    if (!do_paged && !do_whole)
        return 0;
    bench_server_load(&srv);
    ld = bench_open(&srv);
    for (i = 0; i < SEARCHES; ++i) {
        if (do_paged)
            paged_once(ld, &srv, &paged);
        if (do_whole)
            unpaged_once(ld, &srv, &whole);
    }
    bench_close(ld);
    figures("paged.500", &paged);
    figures("paged.unpaged", &whole);
    fflush(stdout);
    return 0;
}
