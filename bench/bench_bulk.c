/*
 * bench_bulk.c - one search of all generated entries (10,000 by default),
 * read two ways: the whole chain from ldap_search_ext_s, and streamed, one
 * message per ldap_result(LDAP_MSG_ONE) call. Every DN, attribute and value
 * is read; figures are per entry.
 */
#include "bench.h"

/* Runs the same one-level search over one administrator session, in one function collecting each
   answer as a chain and in the other taking it message by message, and reports the cost per entry.
   Setup and bind come before either stretch, so they are not in the figures. Each reader opens a
   span, loops until the search count or the time cap is reached, demands exactly the configured
   number of entries from each search, and hands its total to bench_report. */
volatile unsigned long bench_sink;

enum { SEARCHES = 5, COUNTED_SEARCHES = 1 };
/* Tested only before a search starts, so one under way at 60 s still completes. The report divides
   by the entries actually read, so fewer searches still give per-entry figures. */
static const double kCapSeconds = 60.0;

/* Gives every entry of the generated set with all of its user attributes. */
static const char kFilter[] = "(objectClass=*)";

static void sync_chain(LDAP *ld, const struct bench_server *srv)
{
    struct bench_span span;
    long entries = 0, values = 0;
    int i;

    bench_span_start(&span);
    for (i = 0; i < bench_items(SEARCHES, COUNTED_SEARCHES) && bench_now() - span.t0 < kCapSeconds; ++i) {
        LDAPMessage *res = NULL, *e;
        long n = 0;
        int rc = ldap_search_ext_s(ld, srv->bulk_base, LDAP_SCOPE_ONELEVEL, kFilter, NULL, 0,
                                   NULL, NULL, NULL, LDAP_NO_LIMIT, &res);
        if (rc != LDAP_SUCCESS)
            bench_die("bulk search: ldap_search_ext_s: %s", ldap_err2string(rc));
        for (e = ldap_first_entry(ld, res); e != NULL; e = ldap_next_entry(ld, e)) {
            values += bench_read_entry(ld, e);
            ++n;
        }
        ldap_msgfree(res);
        if (n != srv->bulk_count)
            bench_die("bulk search: %ld entries, expected %ld", n, srv->bulk_count);
        entries += n;
    }
    bench_report("search.10k.sync", "entry", "entries", entries, &span, NULL);
    /* Each entry should yield at least one value. The test follows the report to stay out of the
       stretch, so a failure exits 1 with the figures already printed. */
    if (values < entries)
        bench_die("bulk search: fewer values than entries");
}

static void streamed(LDAP *ld, const struct bench_server *srv)
{
    struct bench_span span;
    long entries = 0;
    int i;

    bench_span_start(&span);
    for (i = 0; i < bench_items(SEARCHES, COUNTED_SEARCHES) && bench_now() - span.t0 < kCapSeconds; ++i) {
        int msgid = -1, done = 0;
        long n = 0;
        int rc = ldap_search_ext(ld, srv->bulk_base, LDAP_SCOPE_ONELEVEL, kFilter, NULL, 0, NULL,
                                 NULL, NULL, LDAP_NO_LIMIT, &msgid);
        if (rc != LDAP_SUCCESS)
            bench_die("streamed search: ldap_search_ext: %s", ldap_err2string(rc));
        /* Bounded by the entry count: a server sending more is a fault. */
        while (!done && n <= srv->bulk_count) {
            /* Set afresh for each call, so the 30 seconds limit the wait for one message and not
               the whole search. */
            struct timeval tv = {30, 0};
            LDAPMessage *msg = NULL;
            int type = ldap_result(ld, msgid, LDAP_MSG_ONE, &tv, &msg);
            switch (type) {
            case LDAP_RES_SEARCH_ENTRY:
                bench_read_entry(ld, ldap_first_entry(ld, msg));
                ++n;
                break;
            case LDAP_RES_SEARCH_RESULT:
                bench_check_result(ld, msg, "streamed search");
                done = 1;
                break;
            case 0:
                bench_die("streamed search: no message within 30 s");
            case -1:
                bench_die("streamed search: ldap_result failed");
            default:
                bench_die("streamed search: unexpected message type 0x%x", type);
            }
            ldap_msgfree(msg);
        }
        /* With 10000 entries expected, the loop still runs at n = 10000 to fetch the final result;
           a further entry makes n 10001, the loop stops with done unset, and the program ends
           here. */
        if (!done || n != srv->bulk_count)
            bench_die("streamed search: %ld entries, expected %ld", n, srv->bulk_count);
        entries += n;
    }
    bench_report("search.10k.stream", "entry", "entries", entries, &span, NULL);
}

int main(void)
{
    struct bench_server srv;
    LDAP *ld;

    bench_banner();
    /* "search" or "=search.10k.sync" passes this test, "threads" does not. Returning here means
       that a run without these scenarios needs no server settings. */
    if (!bench_area_selected("search.10k"))
        return 0;
    bench_server_load(&srv);
    ld = bench_open(&srv);
    if (bench_selected("search.10k.sync"))
        sync_chain(ld, &srv);
    if (bench_selected("search.10k.stream"))
        streamed(ld, &srv);
    bench_close(ld);
    return 0;
}
