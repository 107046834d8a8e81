/*
 * bench_sasl.c - SASL binds per second against the private server's SASL
 * user: SCRAM-SHA-256, DIGEST-MD5 and GSSAPI (the client key table's
 * principal, from the private KDC), again and again on one handle, and 16
 * threads each binding on its own handle. This library binds through
 * its SASL plug-in (ldap_sasl_bind_s with a credentials record), the peer
 * through ldap_sasl_interactive_bind_s; both over the same Cyrus SASL and
 * without a security layer (the peer's maxssf=0), so that the same work is
 * measured.
 */
#include "bench.h"

#include <pthread.h>
#ifndef VELORN_LDAP_H
# include <sasl/sasl.h>
#endif

enum { ONE_HANDLE_BINDS = 300, THREADS = 16, THREAD_BINDS = 40 };

static struct bench_server g_srv;
static char g_user[64];
static char g_pw[256];

#ifdef VELORN_LDAP_H
static int sasl_bind(LDAP *ld, const char *mech)
{
    char rec[512];
    if (strcmp(mech, "GSSAPI") == 0) /* the ticket is the credential */
        return ldap_sasl_bind_s(ld, NULL, mech, NULL, NULL, NULL, NULL);
    size_t n = sizeof(LDAP_PLUGIN_CRED_MAGIC);
    struct berval cred;
    memcpy(rec, LDAP_PLUGIN_CRED_MAGIC, n);
    n += (size_t)snprintf(rec + n, sizeof rec - n, "authcid=%s", g_user) + 1;
    n += (size_t)snprintf(rec + n, sizeof rec - n, "password=%s", g_pw) + 1;
    cred.bv_len = (ber_len_t)n;
    cred.bv_val = rec;
    return ldap_sasl_bind_s(ld, NULL, mech, &cred, NULL, NULL, NULL);
}
static void prepare(LDAP *ld) { (void)ld; }
/* The plug-in names the server by its address's name, "localhost". */
static const char *server_host(void) { return g_srv.host; }
#else
static int interact(LDAP *ld, unsigned flags, void *defaults, void *in)
{
    sasl_interact_t *it;
    (void)ld;
    (void)flags;
    (void)defaults;
    for (it = in; it->id != SASL_CB_LIST_END; ++it) {
        const char *v = "";
        if (it->id == SASL_CB_AUTHNAME)
            v = g_user;
        else if (it->id == SASL_CB_PASS)
            v = g_pw;
        else if (it->id == SASL_CB_GETREALM && it->defresult)
            v = it->defresult;
        it->result = v;
        it->len = (unsigned)strlen(v);
    }
    return LDAP_SUCCESS;
}
static int sasl_bind(LDAP *ld, const char *mech)
{
    return ldap_sasl_interactive_bind_s(ld, NULL, mech, NULL, NULL, LDAP_SASL_QUIET, interact, NULL);
}
static void prepare(LDAP *ld)
{
    int rc = ldap_set_option(ld, LDAP_OPT_X_SASL_SECPROPS, "maxssf=0");
    if (rc != LDAP_SUCCESS)
        bench_die("ldap_set_option(X_SASL_SECPROPS): %s", ldap_err2string(rc));
    /* The peer would name 127.0.0.1 by the machine's own name, which the
     * KDC has no service for: it is given the server's name instead. */
    rc = ldap_set_option(ld, LDAP_OPT_X_SASL_NOCANON, LDAP_OPT_ON);
    if (rc != LDAP_SUCCESS)
        bench_die("ldap_set_option(X_SASL_NOCANON): %s", ldap_err2string(rc));
}
/* "localhost" is 127.0.0.1 only on the machines run.sh accepts. */
static const char *server_host(void) { return "localhost"; }
#endif

static LDAP *open_handle(void)
{
    int version = LDAP_VERSION3;
    LDAP *ld = ldap_init(server_host(), g_srv.port);
    if (ld == NULL)
        bench_die("ldap_init failed");
    if (ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_SUCCESS)
        bench_die("ldap_set_option(PROTOCOL_VERSION) failed");
    prepare(ld);
    return ld;
}

static void read_secret(const char *file, char *out, size_t size)
{
    FILE *f = fopen(file, "r");
    size_t n;
    if (f == NULL)
        bench_die("%s: %s", file, strerror(errno));
    n = fread(out, 1, size - 1, f);
    fclose(f);
    if (n == 0)
        bench_die("%s: empty", file);
    out[n] = '\0';
}

static void one_handle(const char *scenario, const char *mech)
{
    struct bench_span s;
    struct bench_lat lat;
    LDAP *ld;
    int i, rc;
    if (!bench_selected(scenario))
        return;
    ld = open_handle();
    if ((rc = sasl_bind(ld, mech)) != LDAP_SUCCESS) /* warm: connection, host name, plug-in */
        bench_die("%s bind: %s", mech, ldap_err2string(rc));
    bench_lat_init(&lat, ONE_HANDLE_BINDS);
    bench_span_start(&s);
    for (i = 0; i < ONE_HANDLE_BINDS; ++i) {
        double t0 = bench_now();
        if ((rc = sasl_bind(ld, mech)) != LDAP_SUCCESS)
            bench_die("%s bind %d: %s", mech, i, ldap_err2string(rc));
        bench_lat_add(&lat, bench_now() - t0);
    }
    bench_report(scenario, "bind", "binds", ONE_HANDLE_BINDS, &s, &lat);
    bench_lat_free(&lat);
    ldap_unbind(ld);
}

struct worker {
    pthread_t t;
    const char *mech;
    LDAP *ld;
    int failed;
};

static void *work(void *arg)
{
    struct worker *w = arg;
    int i;
    for (i = 0; i < THREAD_BINDS; ++i)
        if (sasl_bind(w->ld, w->mech) != LDAP_SUCCESS)
            w->failed++;
    return NULL;
}

static void own_handles(const char *scenario, const char *mech)
{
    struct worker w[THREADS];
    struct bench_span s;
    int i, failed = 0;
    if (!bench_selected(scenario))
        return;
    for (i = 0; i < THREADS; ++i) {
        w[i].mech = mech;
        w[i].failed = 0;
        w[i].ld = open_handle();
        if (sasl_bind(w[i].ld, mech) != LDAP_SUCCESS)
            bench_die("%s bind failed", mech);
    }
    bench_span_start(&s);
    for (i = 0; i < THREADS; ++i)
        if (pthread_create(&w[i].t, NULL, work, &w[i]) != 0)
            bench_die("pthread_create failed");
    for (i = 0; i < THREADS; ++i) {
        pthread_join(w[i].t, NULL);
        failed += w[i].failed;
    }
    if (failed)
        bench_die("%s: %d binds failed", scenario, failed);
    bench_report(scenario, "bind", "binds", (long)THREADS * THREAD_BINDS, &s, NULL);
    for (i = 0; i < THREADS; ++i)
        ldap_unbind(w[i].ld);
}

int main(void)
{
    bench_banner();
    if (!bench_area_selected("sasl"))
        return 0;
    bench_server_load(&g_srv);
    snprintf(g_user, sizeof g_user, "%s", bench_env("VELORN_SLAPD_SASL_USER"));
    read_secret(bench_env("VELORN_SLAPD_SASL_PW_FILE"), g_pw, sizeof g_pw);
    one_handle("sasl.scram256.one", "SCRAM-SHA-256");
    one_handle("sasl.digest.one", "DIGEST-MD5");
    own_handles("sasl.scram256.own.16", "SCRAM-SHA-256");
    own_handles("sasl.digest.own.16", "DIGEST-MD5");
    one_handle("sasl.gssapi.one", "GSSAPI");
    own_handles("sasl.gssapi.own.16", "GSSAPI");
    return 0;
}
