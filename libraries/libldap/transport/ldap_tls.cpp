// ldap_tls.cpp - SSL handles, and StartTLS and StopTLS on a handle's
// default connection.
//
// Locks: the connection's read lock, then its write lock, then ld_lock,
// while the secure layer goes in: no reader takes handshake records for an
// LDAP message and no writer sends in the clear meanwhile. A reader waiting
// in poll(2) is woken so that it gives its turn back. The global SSL lock
// is taken, alone, for the environment reference.
#include <errno.h>
#include <string.h>
#include <time.h>

#include "common/alloc.h"
#include "common/clock.h"
#include "common/lock.h"
#include "debug/ldapdbg.h"
#include "net/net.h"
#include "exchange/exchange.h"
#include "liblber/lber_ldap.h"
#include "session/session.h"
#include "transport/ldap_ssl.h"
#include "transport/transport.h"

namespace {

constexpr const char *kStartTlsOid = "1.3.6.1.4.1.1466.20037";
// How long a reader gets to give back its turn after it was woken.
constexpr long long kReaderStepUs = 20000;
// A reader that keeps its turn longer than this blocks StartTLS.
constexpr long long kReaderWaitUs = 10000000;

int timed_lock(pthread_mutex_t *m, long long deadline) {
    struct timespec at = ldap_clock::realtime_at(deadline);
    return pthread_mutex_timedlock(m, &at);
}

// Takes the connection's read lock, waking the thread that holds it in a
// wait on the socket, until the deadline. 0 or an errno value.
int take_read_lock(LDAPConn *lc, long long deadline) {
    for (;;) {
        if (lc->lc_table) ldap_msg_table_wake_all(lc->lc_table);
        long long step = ldap_clock::earlier(deadline, ldap_clock::now_us() + kReaderStepUs);
        int rc = timed_lock(&lc->lc_read_lock, step);
        if (rc != ETIMEDOUT) return rc;
        if (ldap_clock::passed(deadline)) return ETIMEDOUT;
    }
}

// The connection can no longer be trusted in either direction: whatever
// comes after the server's consent in the clear may come from someone who
// broke the handshake.
void close_connection(LDAPConn *lc) {
    ldap_net::shutdown_both(lc->lc_sockbuf.sb_sd);
    __atomic_store_n(&lc->lc_closed, 1, __ATOMIC_RELEASE);
    if (lc->lc_table) ldap_msg_table_wake_all(lc->lc_table);
}

// The host the connection reached, as its host list wrote it: the name the
// server's certificate must carry. Never a name looked up for the address;
// without it the kit refuses the handshake.
void peer_host(LDAPConn *lc, char *host, size_t size) {
    host[0] = '\0';
    if (lc->lc_host_reached && strlen(lc->lc_host_reached) < size)
        memcpy(host, lc->lc_host_reached, strlen(lc->lc_host_reached) + 1);
}

// Puts the secure layer on the open connection; the three locks held.
int layer_on(LDAP *ld, LDAPConn *lc, int *kit_rc) {
    Sockbuf *sb = &lc->lc_sockbuf;
    if (sb->sb_ssl) return LDAP_SSL_ALREADY_INITIALIZED;
    if (!ssl_initialised()) return LDAP_SSL_CLIENT_INIT_NOT_CALLED;
    const hmx_functions *f = hmx_fns();
    if (!f) return LDAP_SSL_NOT_AVAILABLE;
    // Octets that arrived in the clear behind the server's answer would be
    // read as if they had come through the secure layer.
    if (fber_buffered(sb) > 0 || (lc->lc_table && lc->lc_table->partial)) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "In ldap_start_tls_s_np(): octets received in the clear after the response\n");
        return LDAP_SSL_HANDSHAKE_FAILED;
    }
    int rc = ssl_take_env_ref(ld);
    if (rc != LDAP_SUCCESS) return rc;
    char host[kHostEntryMax];
    peer_host(lc, host, sizeof host);
    ldap_secure_ref *ref = nullptr;
    rc = ssl_prepare_socket(ld, ld->ld_ssl_env, sb->sb_sd, host, "ldap_start_tls_s_np", kit_rc, &ref);
    if (rc != LDAP_SUCCESS) return rc;
    struct {
        int attr, value;
        const char *name;
    } enums[] = {{HMX_PROTOCOL_SSLV2, HMX_PROTOCOL_SSLV2_OFF, "SSLV2 OFF"},
                 {HMX_PROTOCOL_SSLV3, HMX_PROTOCOL_SSLV3_OFF, "SSLV3 OFF"},
                 {HMX_PROTOCOL_TLSV1, HMX_PROTOCOL_TLSV1_ON, "TLSV1 ON"}};
    for (auto &e : enums) {
        int r = f->attribute_set_enum(ref->soc, e.attr, e.value);
        if (r != 0)
            LDAP_TRACE(LDAP_DBG_ERRORS, "In ldap_start_tls_s_np(): hmx_attribute_set_enum( %s ) rc = %d %s\n", e.name,
                       r, hmx_text(r));
    }
    int krc = f->secure_soc_init(ref->soc);
    if (krc != 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "In ldap_start_tls_s_np(): hmx_secure_soc_init() rc=%d %s\n", krc, hmx_text(krc));
        *kit_rc = krc;
        ssl_discard_socket(ref);
        return LDAP_SSL_HANDSHAKE_FAILED;
    }
    sb->sb_ssl = ref;
    return LDAP_SUCCESS;
}

} // namespace

extern "C" LDAP *ldap_ssl_init(const char *host, int port, const char *label) noexcept {
    if (!ssl_initialised()) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_ssl_init: ldap_ssl_client_init has not been called\n");
        return nullptr;
    }
    char *copy = nullptr;
    if (label) {
        copy = ldap_int_strdup(label);
        if (!copy) return nullptr;
    }
    // Made outside the SSL lock: no two process-wide locks are held at once.
    LDAP *ld = ldap_init(host, port);
    if (!ld) {
        free(copy);
        return nullptr;
    }
    ld->ssl_cert_label = copy;
    ld->ld_ssl = 1;
    if (ssl_take_env_ref(ld) != LDAP_SUCCESS) {
        ldap_unbind(ld);
        return nullptr;
    }
    return ld;
}

extern "C" int ldap_start_tls_s_np(LDAP *ld, char *) noexcept {
    LdapCallGate gate(ld);
    if (!gate.ok()) return LDAP_PARAM_ERROR;
    LDAPConn *lc = ld->ld_defconn;
    if (!lc) return set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr), LDAP_PARAM_ERROR;
    // Nothing is sent for a request that could not end in a secure layer.
    if (lc->lc_sockbuf.sb_ssl) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "In ldap_start_tls_s_np(): the connection already runs SSL\n");
        return set_ld_error(ld, LDAP_SSL_ALREADY_INITIALIZED, nullptr, nullptr), LDAP_SSL_ALREADY_INITIALIZED;
    }
    if (!ssl_initialised()) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "In ldap_start_tls_s_np(): no SSL environment\n");
        return set_ld_error(ld, LDAP_SSL_CLIENT_INIT_NOT_CALLED, nullptr, nullptr), LDAP_SSL_CLIENT_INIT_NOT_CALLED;
    }
    char *oid = nullptr;
    struct berval *data = nullptr;
    int rc = ldap_extended_operation_s(ld, kStartTlsOid, nullptr, nullptr, nullptr, &oid, &data);
    ldap_memfree(oid);
    ber_bvfree(data);
    if (rc != LDAP_SUCCESS) return rc;

    // From here the server expects a handshake: any failure ends the
    // connection rather than leaving it open in the clear.
    long long deadline = ldap_clock::earlier(ldap_default_deadline(ld), ldap_clock::now_us() + kReaderWaitUs);
    int kit_rc = 0;
    if (take_read_lock(lc, deadline) != 0) {
        close_connection(lc);
        return set_ld_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr), LDAP_LOCK_ERROR;
    }
    if (ldap_mutex_lock(&lc->lc_write_lock) != 0) {
        ldap_mutex_unlock(&lc->lc_read_lock);
        close_connection(lc);
        return set_ld_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr), LDAP_LOCK_ERROR;
    }
    {
        LDAP_LOCK_GUARD(g, &ld->ld_lock);
        if (!g.ok()) {
            rc = LDAP_LOCK_ERROR;
        } else if (__atomic_load_n(&lc->lc_closed, __ATOMIC_ACQUIRE)) {
            // The reader gave up on what followed the answer: no handshake
            // can run on this connection.
            LDAP_TRACE(LDAP_DBG_ERRORS, "In ldap_start_tls_s_np(): the connection closed after the response\n");
            rc = LDAP_SSL_HANDSHAKE_FAILED;
        } else {
            rc = layer_on(ld, lc, &kit_rc);
        }
        if (rc != LDAP_SUCCESS && rc != LDAP_SSL_ALREADY_INITIALIZED) close_connection(lc);
    }
    ldap_mutex_unlock(&lc->lc_write_lock);
    ldap_mutex_unlock(&lc->lc_read_lock);
    set_ld_error(ld, rc, nullptr, nullptr);
    if (kit_rc != 0) set_ld_exterror(ld, kit_rc);
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_start_tls_s_np: rc=%d\n", rc);
    return rc;
}

extern "C" int ldap_stop_tls_s_np(LDAP *ld) noexcept {
    int kit_rc = 0;
    {
        LdapCallGate gate(ld);
        if (!gate.ok()) return LDAP_PARAM_ERROR;
        LDAPConn *lc = ld->ld_defconn;
        const hmx_functions *f = hmx_fns();
        if (lc && lc->lc_sockbuf.sb_ssl && f) {
            // The reference goes whatever the kit answers: the connection
            // must not be read through a layer that may be half closed.
            LDAP_LOCK_GUARD(rg, &lc->lc_read_lock);
            LDAP_LOCK_GUARD(wg, &lc->lc_write_lock);
            LDAP_LOCK_GUARD(hg, &ld->ld_lock);   // the options read the reference under it
            auto *ref = static_cast<ldap_secure_ref *>(lc->lc_sockbuf.sb_ssl);
            lc->lc_sockbuf.sb_ssl = nullptr;
            kit_rc = f->secure_soc_close(&ref->soc);
            free(ref);
            if (kit_rc != 0) {
                LDAP_TRACE(LDAP_DBG_ERRORS, "In ldap_stop_tls_s_np(): hmx_secure_soc_close() rc=%d %s\n", kit_rc,
                           hmx_text(kit_rc));
                // The server still speaks TLS on it: nothing more can go
                // over this connection in the clear.
                close_connection(lc);
            }
        }
    }
    if (kit_rc != 0) return set_ld_error(ld, LDAP_OTHER, nullptr, nullptr), LDAP_OTHER;
    return ldap_unbind(ld);
}
