/*
 * bench_referral.c - searches answered through referrals, against the two
 * private servers of tests/support/slapd/launch_slapd_pair.sh, which
 * run_referral.sh starts: the generated entries live on instance 2, behind
 * a continuation reference on instance 1 (ou=Bulk,ou=bulkref) and behind
 * referral results for DNs under it.
 *
 *   referral.10k.stream  subtree search of ou=bulkref on instance 1, the
 *                        reference chased, streamed one message per
 *                        ldap_result(LDAP_MSG_ONE), every value read
 *   direct.10k.stream    the same entries searched on instance 2 directly
 *   referral.base        base searches of one entry answered by referral
 *   direct.base          the same base search on instance 2 directly
 *
 * Both libraries chase anonymously (no rebind procedure), with their
 * default hop limits.
 */
#include "bench.h"

volatile unsigned long bench_sink;

enum { SEARCHES = 5, BASES = 2000 };
static const double kCapSeconds = 60.0;

struct pair {
    const char *host;
    int port1, port2;
    long bulk_count;
};

static int port_of(const char *name)
{
    char *end;
    long p = strtol(bench_env(name), &end, 10);
    if (*end != '\0' || p <= 0 || p > 65535)
        bench_die("%s is not a port number", name);
    return (int)p;
}

static void pair_load(struct pair *p)
{
    char *end;
    p->host = bench_env("BENCH_REF_HOST");
    if (strncmp(p->host, "127.", 4) != 0)
        bench_die("BENCH_REF_HOST %s is not a loopback address", p->host);
    p->port1 = port_of("BENCH_REF_PORT1");
    p->port2 = port_of("BENCH_REF_PORT2");
    p->bulk_count = strtol(bench_env("BENCH_REF_BULK_COUNT"), &end, 10);
    if (*end != '\0' || p->bulk_count <= 0)
        bench_die("instance 2 has no generated entries");
}

/* An anonymous version-3 session with referrals chased. */
static LDAP *open_anon(const char *host, int port)
{
    int version = LDAP_VERSION3;
    LDAP *ld = ldap_init(host, port);
    if (ld == NULL)
        bench_die("ldap_init %s:%d failed", host, port);
    if (ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_SUCCESS)
        bench_die("ldap_set_option(PROTOCOL_VERSION) failed");
    if (ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_ON) != LDAP_SUCCESS)
        bench_die("ldap_set_option(REFERRALS) failed");
    return ld;
}

static void streamed(const char *scenario, LDAP *ld, const char *base, int scope, long expected)
{
    struct bench_span span;
    long entries = 0;
    int i;

    bench_span_start(&span);
    for (i = 0; i < SEARCHES && bench_now() - span.t0 < kCapSeconds; ++i) {
        int msgid = -1, done = 0;
        long n = 0;
        int rc = ldap_search_ext(ld, base, scope, "(objectClass=*)", NULL, 0, NULL, NULL, NULL,
                                 LDAP_NO_LIMIT, &msgid);
        if (rc != LDAP_SUCCESS)
            bench_die("%s: ldap_search_ext: %s", scenario, ldap_err2string(rc));
        while (!done && n <= expected) {
            struct timeval tv = {30, 0};
            LDAPMessage *msg = NULL;
            int type = ldap_result(ld, msgid, LDAP_MSG_ONE, &tv, &msg);
            switch (type) {
            case LDAP_RES_SEARCH_ENTRY:
                bench_read_entry(ld, ldap_first_entry(ld, msg));
                ++n;
                break;
            case LDAP_RES_SEARCH_RESULT:
                bench_check_result(ld, msg, scenario);
                done = 1;
                break;
            case LDAP_RES_SEARCH_REFERENCE:
#ifdef VELORN_LDAP_H
                bench_die("%s: a continuation reference was not chased", scenario);
#else
                /* libldap 2.5 chases the reference itself and hands it on
                 * as well, ahead of the referred entries. */
                break;
#endif
            case 0:
                bench_die("%s: no message within 30 s", scenario);
            case -1:
                bench_die("%s: ldap_result failed", scenario);
            default:
                bench_die("%s: unexpected message type 0x%x", scenario, type);
            }
            ldap_msgfree(msg);
        }
        if (!done || n != expected)
            bench_die("%s: %ld entries, expected %ld", scenario, n, expected);
        entries += n;
    }
    bench_report(scenario, "entry", "entries", entries, &span, NULL);
}

static void bases(const char *scenario, LDAP *ld, const char *dn)
{
    struct bench_span span;
    struct bench_lat lat;
    long done = 0;
    int i;

    bench_lat_init(&lat, BASES);
    /* One untimed search opens (and, through a referral, reaches) the
     * connections the timed ones use. */
    bench_small_search(ld, dn);
    bench_span_start(&span);
    for (i = 0; i < BASES && bench_now() - span.t0 < kCapSeconds; ++i) {
        double t0 = bench_now();
        bench_small_search(ld, dn);
        bench_lat_add(&lat, bench_now() - t0);
        ++done;
    }
    bench_report(scenario, "op", "ops", done, &span, &lat);
    bench_lat_free(&lat);
}

int main(void)
{
    struct pair p;
    LDAP *one, *two;

    bench_banner();
    if (!bench_area_selected("referral") && !bench_area_selected("direct"))
        return 0;
    pair_load(&p);
    one = open_anon(p.host, p.port1);
    two = open_anon(p.host, p.port2);
    /* The container on instance 1, ou=Bulk and its generated entries. */
    if (bench_selected("referral.10k.stream"))
        streamed("referral.10k.stream", one, "ou=bulkref,dc=example,dc=com", LDAP_SCOPE_SUBTREE,
                 p.bulk_count + 2);
    if (bench_selected("direct.10k.stream"))
        streamed("direct.10k.stream", two, "ou=Bulk,dc=example,dc=com", LDAP_SCOPE_SUBTREE,
                 p.bulk_count + 1);
    if (bench_selected("referral.base"))
        bases("referral.base", one, "uid=b000001,ou=Bulk,ou=bulkref,dc=example,dc=com");
    if (bench_selected("direct.base"))
        bases("direct.base", two, "uid=b000001,ou=Bulk,dc=example,dc=com");
    bench_close(one);
    bench_close(two);
    return 0;
}
