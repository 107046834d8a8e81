// ldap_conn.cpp - making and releasing connection records, each with its
// host list, its message table and its three locks.
//
// Locks: none are taken. A record is made before anyone else can see it,
// and released only when no other thread can reach it any more (its
// handle is being released, or it was never linked into one).
#include <stdlib.h>

#include "common/alloc.h"
#include "common/lock.h"
#include "controls/controls.h"
#include "debug/ldapdbg.h"
#include "exchange/exchange.h"
#include "transport/transport.h"

LDAPConn *ldap_lc_init(const char *host, int port, unsigned int rows) noexcept {
    auto *lc = static_cast<LDAPConn *>(ldap_int_calloc(1, sizeof(LDAPConn)));
    if (!lc) return nullptr;
    lc->lc_sockbuf.sb_sd = -1;
    lc->lc_table = ldap_msg_table_init(rows);
    if (!lc->lc_table) {
        free(lc);
        return nullptr;
    }
    lc->lc_table->connection = lc;
    lc->lc_host = ldap_int_strdup(host ? host : "localhost");
    if (!lc->lc_host) {
        ldap_msg_table_free(lc->lc_table);
        free(lc);
        return nullptr;
    }
    lc->lc_port = port;
    lc->lc_closed = 0;
    pthread_mutex_t *locks[] = {&lc->lc_read_lock, &lc->lc_write_lock, &lc->lc_ctrl_lock};
    for (int i = 0; i < 3; ++i) {
        int rc = ldap_mutex_init(locks[i]);
        if (rc != 0) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_lc_init: failed to initialize mutex rc = %d - File %s line %d\n", rc,
                       __FILE_NAME__, __LINE__);
            for (int j = 0; j < i; ++j) ldap_mutex_destroy(locks[j]);
            free(lc->lc_host);
            ldap_msg_table_free(lc->lc_table);
            free(lc);
            return nullptr;
        }
    }
    return lc;
}

void ldap_free_connections(LDAPConn *lc) noexcept {
    while (lc) {
        LDAPConn *next = lc->lc_next;
        free(lc->lc_host);
        free(lc->lc_peer_name);
        free(lc->lc_host_reached);
        if (lc->lc_connected) {
            close_socket_part(&lc->lc_sockbuf);
            lc->lc_connected = 0;
        }
        ldap_msg_table_free(lc->lc_table);
        ldap_controls_free(lc->lc_bind_ctrls);
        ldap_mutex_destroy(&lc->lc_read_lock);
        ldap_mutex_destroy(&lc->lc_write_lock);
        ldap_mutex_destroy(&lc->lc_ctrl_lock);
        free(lc);
        lc = next;
    }
}
