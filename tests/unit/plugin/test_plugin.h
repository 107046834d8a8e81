/* test_plugin.h - what the test plug-ins (test_plugin.c) record for the
 * tests that load them. Shared by C and C++. */
#ifndef VELORN_TESTS_PLUGIN_TEST_PLUGIN_H
#define VELORN_TESTS_PLUGIN_TEST_PLUGIN_H

#include "ldap.h"

/* The keys whose presence the plug-ins note, in this order (bit i of a
 * presence mask is vtp_keys[i]). */
#define VTP_NKEYS 22
static const int vtp_keys[VTP_NKEYS] = {101, 102, 103, 106, 107, 201, 202, 204, 205, 206, 208,
                                        210, 301, 302, 303, 304, 305, 306, 307, 308, 309, 310};

#define VTP_TEXT 256

typedef struct vtp_record {
    int init_calls, bind_calls, close_calls, tkt_calls, cc_calls, ctx_calls;
    unsigned long bind_keys;   /* presence at the bind call */
    unsigned long close_keys;  /* presence at the close call */
    unsigned long destroy_keys;
    void *ld;                  /* 106 */
    char type[VTP_TEXT];       /* 101 */
    long argc;                 /* 103 */
    char argv[VTP_TEXT];       /* 102, joined with '|' */
    char dn[VTP_TEXT];         /* 201 */
    char mech[VTP_TEXT];       /* 204 */
    char cred[VTP_TEXT];       /* 202, octets */
    long cred_len;             /* -1 when the key held NULL */
    void *sctrls, *cctrls;     /* 206, 205 */
    char host[VTP_TEXT];       /* 107 */
    long level;                /* 208 */
    void *state;               /* 310 */
    void *close_ld;            /* 106 at close */
    void *in1, *in2;           /* 306, 307 */
    void *destroy_ctx, *destroy_cc;
    int step_rc[4];            /* results of the plug-in's own binds */
} vtp_record;

typedef vtp_record *(*vtp_record_fn)(void);
#define VTP_RECORD_SYMBOL "vtp_get_record"

#endif
