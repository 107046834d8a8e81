/* test_plugin.c - SASL plug-ins for the plug-in tests, on the public header
 * only. Built in variants (CMakeLists.txt):
 *   VTP_ID          the variant's name, written by the constructor to the
 *                   file VELORN_TEST_PLUGIN_MARKER names and handed out as
 *                   the Kerberos context "ctx-<id>" and cache "cc-<id>"
 *   VTP_NO_INIT     no ldap_plugin_init, only alt_init
 *   VTP_INIT_FAIL   the initialisation fails
 *   VTP_NO_BIND     the initialisation gives no bind function
 *   VTP_NO_KRB      the initialisation gives no Kerberos functions
 * The bind function's behaviour comes from the first argument:
 *   (none)   one bind of its own with the octets "one-step"
 *   steps    two binds of its own, "step1" (expects 14) then "step2"
 *   fail S E writes S to the state word (key 310), E as key 210, answers 49
 *   negative answers -1
 */
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "test_plugin.h"

#ifndef VTP_ID
#define VTP_ID "rec"
#endif

#define VTP_EXPORT __attribute__((visibility("default")))
/* Not every variant uses every function. */
#define VTP_LOCAL static __attribute__((unused))

static vtp_record rec;
/* Threads bind through one plug-in at once: the record is written under
 * this lock (never held across the plug-in's own binds). */
static pthread_mutex_t rec_lock = PTHREAD_MUTEX_INITIALIZER;
#define LOCKED(body)                   \
    do {                               \
        pthread_mutex_lock(&rec_lock); \
        body;                          \
        pthread_mutex_unlock(&rec_lock); \
    } while (0)

VTP_EXPORT vtp_record *vtp_get_record(void) { return &rec; }

__attribute__((constructor)) static void leave_marker(void) {
    const char *m = getenv("VELORN_TEST_PLUGIN_MARKER");
    if (!m || !*m) return;
    int fd = open(m, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t w = write(fd, VTP_ID "\n", sizeof(VTP_ID));
    (void)w;
    close(fd);
}

VTP_LOCAL unsigned long presence(plugin_pblock *pb) {
    unsigned long mask = 0;
    for (int i = 0; i < VTP_NKEYS; ++i) {
        void *v;
        if (ldap_plugin_pblock_get(pb, vtp_keys[i], &v) == 0) mask |= 1ul << i;
    }
    return mask;
}

VTP_LOCAL void *get(plugin_pblock *pb, int key) {
    void *v = NULL;
    ldap_plugin_pblock_get(pb, key, &v);
    return v;
}

VTP_LOCAL void copy_text(char *to, const char *from) {
    to[0] = '\0';
    if (from) strncat(to, from, VTP_TEXT - 1);
}

VTP_LOCAL int step(plugin_pblock *pb, const char *octets, int i) {
    LDAP *ld = (LDAP *)get(pb, LDAP_PLUGIN_LD);
    struct berval bv;
    struct berval *servercred = NULL;
    bv.bv_len = (ber_len_t)strlen(octets);
    bv.bv_val = (char *)octets;
    int rc = ldap_plugin_sasl_bind_s(ld, (const char *)get(pb, LDAP_PLUGIN_SASL_BIND_DN),
                                     (const char *)get(pb, LDAP_PLUGIN_SASL_BIND_MECH), &bv,
                                     (LDAPControl **)get(pb, LDAP_PLUGIN_SASL_BIND_SCTRLS),
                                     (LDAPControl **)get(pb, LDAP_PLUGIN_SASL_BIND_CCTRLS), &servercred);
    ber_bvfree(servercred);
    if (i < 4) LOCKED(rec.step_rc[i] = rc);
    return rc;
}

VTP_LOCAL int vtp_bind(plugin_pblock *pb) {
    pthread_mutex_lock(&rec_lock);
    rec.bind_calls++;
    rec.bind_keys = presence(pb);
    rec.ld = get(pb, LDAP_PLUGIN_LD);
    copy_text(rec.type, (const char *)get(pb, LDAP_PLUGIN_TYPE));
    rec.argc = (long)(intptr_t)get(pb, LDAP_PLUGIN_ARGC);
    char **argv = (char **)get(pb, LDAP_PLUGIN_ARGV);
    rec.argv[0] = '\0';
    for (int i = 0; argv && argv[i]; ++i) {
        if (i) strncat(rec.argv, "|", VTP_TEXT - 1 - strlen(rec.argv));
        strncat(rec.argv, argv[i], VTP_TEXT - 1 - strlen(rec.argv));
    }
    copy_text(rec.dn, (const char *)get(pb, LDAP_PLUGIN_SASL_BIND_DN));
    copy_text(rec.mech, (const char *)get(pb, LDAP_PLUGIN_SASL_BIND_MECH));
    const struct berval *cred = (const struct berval *)get(pb, LDAP_PLUGIN_SASL_BIND_CRED);
    rec.cred_len = cred ? (long)cred->bv_len : -1;
    memset(rec.cred, 0, sizeof rec.cred);
    if (cred && cred->bv_len < VTP_TEXT) memcpy(rec.cred, cred->bv_val, cred->bv_len);
    rec.sctrls = get(pb, LDAP_PLUGIN_SASL_BIND_SCTRLS);
    rec.cctrls = get(pb, LDAP_PLUGIN_SASL_BIND_CCTRLS);
    copy_text(rec.host, (const char *)get(pb, LDAP_PLUGIN_HOST));
    rec.level = (long)(intptr_t)get(pb, LDAP_PLUGIN_SASL_LEVEL);
    rec.state = get(pb, LDAP_PLUGIN_SASL_STATE);
    pthread_mutex_unlock(&rec_lock);

    const char *mode = argv && argv[0] ? argv[0] : "";
    if (strcmp(mode, "steps") == 0) {
        int rc = step(pb, "step1", 0);
        if (rc != LDAP_SASL_BIND_IN_PROGRESS) return rc;
        return step(pb, "step2", 1);
    }
    if (strcmp(mode, "fail") == 0) {
        int *state = (int *)get(pb, LDAP_PLUGIN_SASL_STATE);
        if (state && argv[1]) *state = atoi(argv[1]);
        if (argv[1] && argv[2]) ldap_plugin_pblock_set(pb, LDAP_PLUGIN_SASL_EXTERROR, (void *)(intptr_t)atoi(argv[2]));
        return LDAP_INVALID_CREDENTIALS;
    }
    if (strcmp(mode, "negative") == 0) return -1;
    return step(pb, "one-step", 0);
}

VTP_LOCAL int vtp_close(plugin_pblock *pb) {
    LOCKED(rec.close_calls++; rec.close_keys = presence(pb); rec.close_ld = get(pb, LDAP_PLUGIN_LD));
    return 0;
}

VTP_LOCAL int vtp_tkt(plugin_pblock *pb) {
    void *in2 = get(pb, LDAP_PLUGIN_KRB_INPUT2);
    LOCKED(rec.tkt_calls++; rec.in1 = get(pb, LDAP_PLUGIN_KRB_INPUT1); rec.in2 = in2;
           rec.ld = get(pb, LDAP_PLUGIN_LD));
    if (in2 && strcmp((const char *)in2, "wrong") == 0) return LDAP_INVALID_CREDENTIALS;
    if (ldap_plugin_pblock_set(pb, LDAP_PLUGIN_KRB_CTX, (void *)"ctx-" VTP_ID) != LDAP_SUCCESS ||
        ldap_plugin_pblock_set(pb, LDAP_PLUGIN_KRB_CC, (void *)"cc-" VTP_ID) != LDAP_SUCCESS)
        return LDAP_NO_MEMORY;
    return 0;
}

VTP_LOCAL int vtp_cc_destroy(plugin_pblock *pb) {
    LOCKED(rec.cc_calls++; rec.destroy_keys = presence(pb); rec.destroy_ctx = get(pb, LDAP_PLUGIN_KRB_CTX);
           rec.destroy_cc = get(pb, LDAP_PLUGIN_KRB_CC));
    return 0;
}

VTP_LOCAL int vtp_ctx_destroy(plugin_pblock *pb) {
    LOCKED(rec.ctx_calls++; rec.destroy_keys = presence(pb); rec.destroy_ctx = get(pb, LDAP_PLUGIN_KRB_CTX);
           rec.destroy_cc = get(pb, LDAP_PLUGIN_KRB_CC));
    return 7;
}

VTP_LOCAL int set_fn(plugin_pblock *pb, int key, LDAP_PLUGIN_FN fn) {
    union {
        LDAP_PLUGIN_FN f;
        void *p;
    } u;
    u.f = fn;
    return ldap_plugin_pblock_set(pb, key, u.p);
}

VTP_LOCAL int init_body(plugin_pblock *pb) {
    LOCKED(rec.init_calls++);
#ifdef VTP_INIT_FAIL
    (void)pb;
    return 1;
#else
    int rc = 0;
#ifndef VTP_NO_BIND
    rc |= set_fn(pb, LDAP_PLUGIN_SASL_BIND_FN, vtp_bind);
#endif
    rc |= set_fn(pb, LDAP_PLUGIN_CLOSE_FN, vtp_close);
#ifndef VTP_NO_KRB
    rc |= set_fn(pb, LDAP_PLUGIN_KRB_INIT_TKT_FN, vtp_tkt);
    rc |= set_fn(pb, LDAP_PLUGIN_KRB_CC_DESTROY_FN, vtp_cc_destroy);
    rc |= set_fn(pb, LDAP_PLUGIN_KRB_CTX_DESTROY_FN, vtp_ctx_destroy);
#endif
    return rc;
#endif
}

#ifdef VTP_NO_INIT
VTP_EXPORT int alt_init(plugin_pblock *pb) { return init_body(pb); }
#else
VTP_EXPORT int ldap_plugin_init(plugin_pblock *pb) { return init_body(pb); }
#endif
