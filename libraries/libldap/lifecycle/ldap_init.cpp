// ldap_init.cpp - creating session handles, and the library version.
//
// Locks: none of the handle's are taken; the handle is not visible to other
// threads until ldap_init returns.
#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <utility>

#include "common/alloc.h"
#include "common/lock.h"
#include "debug/ldapdbg.h"
#include "net/net.h"
#include "lifecycle/lifecycle.h"
#include "referral/referral.h"
#include "session/session.h"
#include "transport/transport.h"

namespace {

constexpr int kHostNameBuf = 257;
constexpr unsigned int kInitialRows = 256;
// Seconds server location may take for a URL without a host.
constexpr int kLocateTimeout = 10;

// Mirrors the environment variable QRVDIR for libraries loaded later.
void ensure_qrvdir() {
    if (ldap_chkenv("QRVDIR")) return;
    char *home = ldap_getenv("ZEP_LDAP_HOME");
    ldap_change_env_var(0, "QRVDIR", ';', home ? home : "undefined");
    free(home);
}

bool is_blank(const char *s) {
    for (; *s; ++s)
        if (!isspace(static_cast<unsigned char>(*s))) return false;
    return true;
}

// The caller's host argument as the session's host list: NULL names the
// local host; anything else is copied in lower case.
char *host_list_from_arg(const char *host) {
    if (!host) {
        char *buf = static_cast<char *>(ldap_int_calloc(1, kHostNameBuf));
        if (!buf) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_init: allocate for hostname failed\n");
            return nullptr;
        }
        if (gethostname(buf, kHostNameBuf - 1) != 0) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_init: can't get hostname\n");
            free(buf);
            return nullptr;
        }
        return buf;
    }
    // The whole list is kept: cutting it at a fixed size could leave a
    // different host name at the end of the list.
    char *copy = ldap_int_strdup(host);
    if (!copy) return nullptr;
    for (char *p = copy; *p; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return copy;
}

// A host argument of LDAP URLs: *hosts gets the host list they name or,
// when they name no host, the one server location finds for the first
// entry's DN (NULL when it finds none); *secure is 1 for ldaps:// entries.
// 0, or the refusal's code.
int url_host_list(const char *arg, ldap_unique<char> *hosts, int *secure) {
    char *list = nullptr, *dn = nullptr;
    int rc = ldap_url_host_list(arg, &list, &dn, secure);
    if (rc != LDAP_SUCCESS) return rc;
    if (!list) {
        ldap_unique<char> suffix(dn);
        if (suffix) LDAP_TRACE(LDAP_DBG_CALLS, "ldap_init: Found DN (%s) in URL\n", suffix.get());
        server_request req{};
        req.timeout = kLocateTimeout;
        req.suffix_filter = suffix.get();
        list = auto_server_locate(&req, *secure);
    }
    hosts->reset(list);
    return LDAP_SUCCESS;
}

// One start of the socket layer, given back unless a handle took it over.
class NetStart {
public:
    NetStart() noexcept : rc_(ldap_net::startup()) {}
    ~NetStart() {
        if (rc_ == 0) ldap_net::cleanup();
    }
    NetStart(const NetStart &) = delete;
    NetStart &operator=(const NetStart &) = delete;
    int result() const noexcept { return rc_; }
    void hand_over() noexcept { rc_ = -1; }

private:
    int rc_;
};

} // namespace

extern "C" LDAP *ldap_init(const char *host, int port) noexcept {
    InitDebug();
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_init: defhost=%s, defport=%d\n", host ? host : "(null)", port);
    if (port < 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_init: bad port (%d)\n", port);
        return nullptr;
    }
    const int given_port = port;
    if (port == 0) port = LDAP_PORT;
    ensure_qrvdir();
    // Per handle, before the local host's name is asked for: Winsock
    // answers nothing before it is started.
    NetStart net;
    if (net.result() != 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_init: WSAStartup returned %d\n", net.result());
        return nullptr;
    }

    ldap_unique<char> hosts(host_list_from_arg(host));
    if (!hosts) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_init: failed to get hostname\n");
        return nullptr;
    }
    int secure = 0;
    if (strstr(hosts.get(), "ldap://") || strstr(hosts.get(), "ldaps://")) {
        ldap_unique<char> list;
        int rc = url_host_list(hosts.get(), &list, &secure);
        if (rc != LDAP_SUCCESS) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_init: LDAP URL host argument refused, rc=%d\n", rc);
            return nullptr;
        }
        hosts = std::move(list);
        if (!hosts) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_init: failed to get hostname\n");
            return nullptr;
        }
        // Without a port of its own a URL entry goes to its scheme's port,
        // unless the caller named one.
        if (given_port == 0) port = secure ? LDAPS_PORT : LDAP_PORT;
    }
    if (is_blank(hosts.get())) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_init: invalid hostname (blank) is used\n");
        return nullptr;
    }

    auto *ld = static_cast<LDAP *>(ldap_int_calloc(1, sizeof(LDAP)));
    if (!ld) return nullptr;
    memcpy(ld->ld_magic, LDAP_MAGIC, LDAP_MAGIC_LEN);
    net.hand_over();
    ld->ld_made_locks |= LDAP_MADE_NET;
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_init: defhost(%s) defport(%d)\n", hosts.get(), port);

    ld->ld_servers = ldap_lc_init(hosts.get(), port, kInitialRows);
    if (!ld->ld_servers) {
        ldap_ld_free(ld);
        return nullptr;
    }
    ld->ld_defconn = ld->ld_servers;
    ld->ld_servers->lc_ld = ld;

    pthread_mutex_t *locks[] = {&ld->ld_lock, &ld->ld_conn_lock, &ld->ld_err_lock};
    for (int i = 0; i < 3; ++i) {
        int rc = ldap_mutex_init(locks[i]);
        if (rc != 0) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_init: failed to initialize mutex rc=%d - File %s line %d\n", rc,
                       __FILE_NAME__, __LINE__);
            ldap_ld_free(ld);
            return nullptr;
        }
        ld->ld_made_locks |= 1u << i;
    }
    int rc = pthread_cond_init(&ld->ld_ops_cond, nullptr);
    if (rc != 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS,
                   "ldap_init: failed to initialize conditional variable, rc=%d - File %s line %d\n", rc, __FILE_NAME__,
                   __LINE__);
        ldap_ld_free(ld);
        return nullptr;
    }
    ld->ld_made_locks |= 1u << 3;
    rc = ldap_mutex_init(&ld->ld_thread_lock);
    if (rc != 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_init: failed to initialize mutex rc=%d - File %s line %d\n", rc, __FILE_NAME__,
                   __LINE__);
        ldap_ld_free(ld);
        return nullptr;
    }
    ld->ld_made_locks |= 1u << 4;

    // The direct setter takes integers in the pointer itself.
    ldap_set_option_direct(ld, LDAP_OPT_PROTOCOL_VERSION, reinterpret_cast<void *>(LDAP_VERSION3));
    ldap_set_option_direct(ld, LDAP_OPT_UTF8_IO, LDAP_OPT_ON);
    ldap_set_option_direct(ld, LDAP_OPT_REFERRALS, LDAP_OPT_ON);
    ldap_set_option_direct(ld, LDAP_OPT_REFERRAL_HOP_LIMIT, reinterpret_cast<void *>(10));
    ldap_set_option_direct(ld, LDAP_OPT_MAX_INCOMING, reinterpret_cast<void *>(LDAP_DEFAULT_MAX_INCOMING));
    ld->ld_port = port;
    ld->ld_host = hosts.release();
    // ldaps:// sessions never speak in clear: every connection they open is
    // handed to the secure socket layer first.
    ld->ld_ssl = secure;
    return ld;
}

extern "C" int ldap_version(LDAPVersion *v) noexcept {
    if (v) {
        memset(v, 0, sizeof *v);
        v->sdk_version = LDAP_SDK_VERSION;
        v->protocol_version = 300;
        v->SSL_version = 300;
        v->security_level = 128;
        memcpy(v->ssl_platform_version, "0A0504090306", sizeof "0A0504090306");
        v->build_date = "Aug  4 2010";
    }
    return LDAP_SDK_VERSION;
}

extern "C" LDAP *ldap_open(const char *host, int port) noexcept {
    InitDebug();
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_open: host=%s, port=%d\n", host ? host : "(null)", port);
    LDAP *ld = ldap_init(host, port);
    if (!ld) return nullptr;
    // Sessions opened this way speak version 2 unless told otherwise.
    char *version = ldap_getenv("LDAP_VERSION");
    int v = version && strcmp(version, "3") == 0 ? LDAP_VERSION3 : LDAP_VERSION2;
    free(version);
    ldap_set_option_direct(ld, LDAP_OPT_PROTOCOL_VERSION, reinterpret_cast<void *>(static_cast<intptr_t>(v)));
    if (open_default_connection(ld) != LDAP_SUCCESS) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_open: open_default_connection failed\n");
        ldap_ld_free(ld);
        return nullptr;
    }
    return ld;
}
