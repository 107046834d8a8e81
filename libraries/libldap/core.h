/*
 * core.h - the shared records of the library: the session handle, the
 * connection record (its socket part is the codec's, liblber/sockbuf.h),
 * and the per-thread records that hang off a handle. Every subsystem may
 * include this header; each subsystem's own offers live in its header
 * (session/session.h, ...).
 *
 * Locks: ld_lock guards options, the bind record and ld_rebind_proc (the
 * call gate's ld_active_ops and ld_unbinding are atomics, see ldap_lock);
 * ld_conn_lock the list of connection records;
 * ld_err_lock ld_errors; ld_thread_lock ld_thread_conns. No routine holds
 * two handle locks at once.
 */
#ifndef VELORN_LIBLDAP_CORE_H
#define VELORN_LIBLDAP_CORE_H

#include <pthread.h>
#include <sys/time.h>

#include "ldap.h"
#include "liblber/sockbuf.h"

struct ldap_msg_table;   // exchange/exchange.h
struct ldap_pblock;      // plugin/plugin.h

/* One per server connection of a session ("lc" in traces). */
struct ldap_conn {
    char *lc_host;
    char *lc_peer_name;
    int lc_port;
    ldap_sockbuf lc_sockbuf;
    int lc_connected;
    ldap_msg_table *lc_table;
    pthread_mutex_t lc_ctrl_lock;
    pthread_mutex_t lc_read_lock;
    pthread_mutex_t lc_write_lock;
    pthread_t lc_reader;
    ldap_conn *lc_next;
    LDAPControl **lc_bind_ctrls;
    LDAP *lc_ld;
    ldap_pblock *lc_pblock;
    int lc_closed;
    /* The host-list entry's host that the socket reached, as written
     * (malloc'd; NULL while not connected): the name a secure layer put on
     * later must find in the server's certificate. */
    char *lc_host_reached;
    int lc_port_reached;          /* its port */
};
typedef ldap_conn LDAPConn;

/* Per-thread error record of a session. */
struct ldap_error_rec {
    pthread_t le_thread;
    int le_errno;
    int le_exterror;
    char *le_matched;
    char *le_errmsg;
    ldap_error_rec *le_next;
};

/* Thread-connection pair: the connection a thread uses while it rebinds for
 * a referral. */
struct ldap_thread_conn {
    pthread_t tc_thread;
    ldap_conn *tc_conn;
    ldap_thread_conn *tc_next;
    ldap_thread_conn *tc_prev;
};

struct ldap_ssl_env;     // transport (secure sockets)

/* One record for requests and responses. A received message's element is
 * positioned at the protocol operation (its message id has been read); a
 * request's element holds the whole encoded LDAPMessage. next/prev link the
 * responses of one request in its row, in arrival order. */
#define LDAP_MSG_FLAG_ALONE 0x02u   /* handed out alone (LDAP_MSG_ONE) */
#define LDAP_MSG_FLAG_MADE  0x04u   /* made by the library, not received */
#define LDAP_MSG_FLAG_NO_REFERRAL 0x08u   /* a final response read as no referral */
struct ldap_entry_index;   // exchange (attribute lookup of an entry)
struct ldapmsg {
    int lm_msgid;
    int lm_msgtype;
    unsigned int lm_flags;
    BerElement *lm_ber;
    ldap_conn *lm_conn;
    ldapmsg *lm_next;
    ldapmsg *lm_prev;
    /* Where an entry's attributes start, made on the first value lookup and
     * released with the message; NULL until then. Read and set atomically,
     * as readers of one message need no lock. */
    ldap_entry_index *lm_index;
    /* Where the attribute an attribute walk of this entry returned last
     * begins, when it is the first attribute of its name (so that a value
     * lookup of that name may start there); NULL when none. Read and set
     * atomically, as lm_index. */
    const char *lm_attr_hint;
};

#define LDAP_MAGIC     "LDAP HDL"
#define LDAP_MAGIC_LEN 8

/* ld_options bits */
#define LDAP_BITOPT_REFERRALS 0x02u
#define LDAP_BITOPT_RESTART   0x04u

/* ld_bind_method once a SASL bind has been recorded */
#define LDAP_BIND_METHOD_SASL 2

/* ld_made_locks: the handle holds one start of the socket layer
 * (ldap_net::startup), given back when it is released. */
#define LDAP_MADE_NET (1u << 5)

/* The session handle. Zero-filled at creation. */
struct ldap {
    char ld_magic[LDAP_MAGIC_LEN];
    char *ld_bind_mech;
    int ld_bind_method;
    struct berval *ld_bind_cred;
    int ld_version;
    int ld_timelimit;
    int ld_sizelimit;
    int ld_deref;
    unsigned int ld_options;
    unsigned int ld_active_ops;
    int ld_refhoplimit;
    LDAPControl **ld_sctrls;
    LDAPControl **ld_cctrls;
    ldap_conn *ld_defconn;
    ldap_conn *ld_servers;
    pthread_mutex_t ld_lock;
    pthread_mutex_t ld_conn_lock;
    pthread_mutex_t ld_err_lock;
    pthread_cond_t ld_ops_cond;
    int ld_utf8;
    LDAP_REBINDPROC_CALLBACK ld_rebind_proc;
    unsigned int ld_unbinding;
    char *ssl_cert_label;
    int ld_ssl;
    ldap_ssl_env *ld_ssl_env;
    char *ld_ssl_cipher;
    int ld_switch34;
    int ld_ssl_timeout;
    ldap_error_rec *ld_errors;
    /* Unique among the process's handles once the first error record is
     * looked for (0 before): what a thread's cached record is checked
     * against, since a later handle may take this one's address. Atomic. */
    unsigned long long ld_err_serial;
    pthread_mutex_t ld_thread_lock;
    ldap_thread_conn *ld_thread_conns;
    int ld_plugin_level;
    int ld_plugin_state;
    char *ld_host;
    int ld_port;
    struct timeval *ld_connect_timeout;
    /* LDAP_OPT_OPERATION_TIMEOUT (NULL: no limit) and LDAP_OPT_MAX_INCOMING
     * (0: the codec's own maximum), guarded by ld_lock. */
    struct timeval *ld_op_timeout;
    int ld_max_incoming;
    /* The same time-out for the waits, read without ld_lock: 0 for none,
     * else its microseconds + 1. */
    long long ld_op_timeout_key;
    /* Which of the locks above exist, so that a handle whose creation failed
     * half-way can be released; not part of the session's state. Bit
     * LDAP_MADE_NET: the handle started the socket layer. */
    unsigned int ld_made_locks;
};

#endif
