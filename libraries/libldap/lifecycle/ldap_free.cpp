// ldap_free.cpp - releasing handles and what callers hand back. Runs when no other thread can use the handle any more;
// each connection's plug-in block gets its close function called before anything is released.
#include <string.h>
#include <unistd.h>

#include "common/alloc.h"
#include "common/lock.h"
#include "controls/controls.h"
#include "debug/ldapdbg.h"
#include "net/net.h"
#include "lifecycle/lifecycle.h"
#include "plugin/plugin.h"
#include "session/session.h"
#include "transport/ldap_ssl.h"
#include "transport/transport.h"

void ldap_ld_free(LDAP *ld) noexcept {
    if (!ld) return;
    // Plug-in blocks first, while everything their close function may
    // look at is still there.
    for (LDAPConn *lc = ld->ld_servers; lc; lc = lc->lc_next) {
        ldap_pblock *pb = lc->lc_pblock;
        if (!pb) continue;
        lc->lc_pblock = nullptr;
        void *closefn = nullptr;
        if (ldap_plugin_pblock_get(pb, LDAP_PLUGIN_CLOSE_FN, &closefn) == 0 && closefn)
            reinterpret_cast<LDAP_PLUGIN_FN>(closefn)(pb);
        ldap_pblock_destroy(pb);
    }
    ldap_free_connections(ld->ld_servers);
    ld->ld_servers = ld->ld_defconn = nullptr;
    // After the connections: their secure sockets belong to the environment.
    deleteHmxEnvRef(ld);
    free(ld->ld_bind_mech);
    if (ld->ld_bind_cred) {
        // The last SASL credentials: not to be left in freed memory.
        if (ld->ld_bind_cred->bv_val) ldap_int_wipe(ld->ld_bind_cred->bv_val, ld->ld_bind_cred->bv_len);
        free(ld->ld_bind_cred->bv_val);
        free(ld->ld_bind_cred);
    }
    ldap_controls_free(ld->ld_sctrls);
    ldap_controls_free(ld->ld_cctrls);
    free(ld->ld_ssl_cipher);
    free(ld->ssl_cert_label);
    free(ld->ld_host);
    free(ld->ld_connect_timeout);
    free(ld->ld_op_timeout);
    for (ldap_thread_conn *p = ld->ld_thread_conns; p;) {
        ldap_thread_conn *next = p->tc_next;
        free(p);
        p = next;
    }
    struct {
        unsigned int bit;
        pthread_mutex_t *m;
    } mutexes[] = {{1u << 0, &ld->ld_lock}, {1u << 1, &ld->ld_conn_lock}, {1u << 2, &ld->ld_err_lock},
                   {1u << 4, &ld->ld_thread_lock}};
    for (auto &e : mutexes) {
        if (!(ld->ld_made_locks & e.bit)) continue;
        int rc = ldap_mutex_destroy(e.m);
        if (rc != 0)
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_ld_free: Error in pthread_mutex_destroy File %s, Line %d, errno %d\n",
                       __FILE_NAME__, __LINE__, rc);
    }
    if (ld->ld_made_locks & (1u << 3)) pthread_cond_destroy(&ld->ld_ops_cond);
    ldap_free_error_records(ld);
    // Last: every socket of the handle is closed by now.
    if (ld->ld_made_locks & LDAP_MADE_NET) ldap_net::cleanup();
    // A stale pointer to a released handle must not pass the gate.
    memset(ld->ld_magic, 0, LDAP_MAGIC_LEN);
    free(ld);
}

extern "C" void ldap_memfree(void *p) noexcept { free(p); }

extern "C" void ldap_mods_free(LDAPMod **mods, int freemods) noexcept {
    if (!mods) return;
    for (size_t i = 0; mods[i]; ++i) {
        LDAPMod *m = mods[i];
        free(m->mod_type);
        if (m->mod_op & LDAP_MOD_BVALUES) {
            if (m->mod_bvalues) {
                for (size_t j = 0; m->mod_bvalues[j]; ++j) {
                    free(m->mod_bvalues[j]->bv_val);
                    free(m->mod_bvalues[j]);
                }
                free(m->mod_bvalues);
            }
        } else {
            ldap_value_free(m->mod_values);
        }
        free(m);
    }
    if (freemods) free(mods);
}
