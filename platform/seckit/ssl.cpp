// ssl.cpp - libhmx8ssl.so: the kit's exported calls. An environment holds
// the settings, the key database and one SSL_CTX (in the environment's own
// library context); a secure socket is one SSL over a socket the caller
// connected.
//
// Locks: an environment's lock guards its settings and initialisation;
// after a successful initialisation the settings are fixed, so secure
// sockets read them without it. Each secure socket has its own mutex, held
// around every OpenSSL call on it: a reader thread and a writer thread may
// use one secure socket at once, and no call holds the mutex while waiting
// for the network (only the handshake waits, and nothing else may run on a
// socket that is not yet up).
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <new>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "debug/ldapdbg.h"
#include "seckit/hmx_int.h"

namespace {

// The magic is the first member of Env and Soc, so one 32-bit read at a handle tells the two kinds
// apart. Closing sets it to 0 before the memory is released, and as_env and as_soc answer null for
// a magic that is not theirs.
constexpr uint32_t kEnvMagic = 0x484d5845u;
constexpr uint32_t kSocMagic = 0x484d5853u;
// Each wait of the built-in I/O ends at the earlier of now plus kStallMs and the handshake's own
// deadline. A wait that begins 27 s into a handshake would allow silence until 32 s, but is cut at
// 30 s and so lasts at most 3 s.
constexpr int64_t kStallMs = 5000;        // silence that fails a handshake
constexpr int64_t kHandshakeMs = 30000;   // a handshake in all

// Allocated zeroed with calloc, so pointers start null and counts start at 0; env_unbuild relies
// on that after a build that stopped half way. The texts are owned copies made by copy_text. The
// fields from mrb to ctx are made by env_build or, later, on demand, and released by env_unbuild.
struct Env {
    uint32_t magic;
    pthread_mutex_t lock;
    char *keydb, *password, *label, *stash, *cipher, *p11_path, *p11_label, *p11_pw;
    int timeout;
    // These hold HMX_* enumeration values, not booleans: HMX_PROTOCOL_TLSV1_OFF is 519 and so true
    // as a number, which is why tests must compare with the named constant. accel is the
    // exception, a set of bits that starts at 0.
    int tls, fips, base_crypto, accel, ssl_fips;
    hmx_io_callbacks cb;
    bool have_cb;
    bool initialised;
    hmxmrb_ctx *mrb;
    hmxcms_keydb *db;
    hmxcms_token *token;         // PKCS#11 device, when one was set
    hmxcms_identity **tok_ids;   // identities taken from it, by label
    int ntok_ids;
    // ders and der_lens run parallel to db->ids: entry i belongs to identity i, and a null entry
    // means its DER has not been made yet. They have to be freed while db still exists, since
    // db->nids is their length.
    unsigned char **ders;    // DER of each identity, made when asked for
    int *der_lens;
    SSL_CTX *ctx;
    // Secure sockets opened and not yet closed. It is raised under the environment's lock, but
    // lowered by hmx_secure_soc_close without that lock, hence atomic.
    std::atomic<int> socs;
    // Name of the cipher the latest successful handshake settled on, whichever socket made it.
    // Sockets store it holding their own mutex and not the environment's, so it has to be atomic.
    std::atomic<const char *> last_cipher;
};

// Open takes attributes and one handshake; that handshake moves the socket to Up or Failed, and
// neither leads back to Open. Reads and writes need Up. A later I/O failure leaves the state at Up
// and is recorded in Soc::fatal instead.
enum class SocState { Open, Up, Failed, Closed };

// The SSL and its BIO point back into this record: the BIO's data is the Soc itself, so it must
// not move and must outlive the SSL. Apart from the settings of env, which are fixed by then, the
// fields are guarded by lock.
struct Soc {
    uint32_t magic;
    Env *env;
    pthread_mutex_t lock;
    SSL *ssl;
    int sd;
    char *label, *host;
    SocState state;
    bool fatal;               // OpenSSL refused the connection: no close_notify
    hmx_io_callbacks cb;
    bool have_cb;
    char mode[HMX_MODE_TEXT_SIZE];
    bool handshake;           // the BIO may wait
    int64_t hs_deadline;
    // Set by the BIO functions and read after OpenSSL has returned. OpenSSL reports only that its
    // I/O failed, so these flags and io_errno carry the cause to handshake_failure and io_failure.
    bool timed_out, eof;
    int io_errno;
    // Data mode's read-ahead: whole receives are kept here and OpenSSL is
    // handed exactly the octets it asks for (header, then body), so a
    // record read never moves what follows it in the buffer.
    char *rbuf;
    // The unread octets are rbuf[rb_off] to rbuf[rb_off + rb_len - 1]. The buffer is refilled from
    // its start only when rb_len is 0, so nothing in it needs shifting.
    size_t rb_off, rb_len;
    const char *cipher;
    hmx_cert_item *items;
    int nitems;
};

// Answers null for a null handle and for a handle of the other kind, which lets the attribute
// calls try one kind and then the other. The memory behind a non-null handle is read, so it must
// still be allocated.
Env *as_env(hmx_handle h) {
    Env *e = static_cast<Env *>(h);
    return e && e->magic == kEnvMagic ? e : nullptr;
}
Soc *as_soc(hmx_handle h) {
    Soc *s = static_cast<Soc *>(h);
    return s && s->magic == kSocMagic ? s : nullptr;
}
// Both records begin with their magic.
uint32_t magic_of(hmx_handle h) { return h ? *static_cast<const uint32_t *>(h) : 0; }

// The I/O callbacks run while the socket's mutex is held. With a recursive mutex, a callback that
// asks the kit for an attribute of the same socket on the same thread does not block on itself.
void init_recursive(pthread_mutex_t *m) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(m, &a);
    pthread_mutexattr_destroy(&a);
}

// Holds a mutex for a scope, so that early returns release it. Where the mutex is destroyed along
// with its record, the guard sits in an inner block that ends before pthread_mutex_destroy. Lock
// order is secure socket first, then environment (do_handshake into find_identity); taking them
// the other way round could deadlock.
struct Guard {
    pthread_mutex_t *m;
    explicit Guard(pthread_mutex_t *mm) : m(mm) { pthread_mutex_lock(m); }
    ~Guard() { pthread_mutex_unlock(m); }
};

// The octets are overwritten before they are freed. OPENSSL_cleanse is used because a plain memset
// just before free may be dropped by the optimiser. The pointer is set to null, so a second call
// does nothing.
void free_secret(char *&p) {
    if (p) {
        OPENSSL_cleanse(p, strlen(p));
        free(p);
    }
    p = nullptr;
}
void free_text(char *&p) {
    free(p);
    p = nullptr;
}

// Empties the thread's error queue before a call whose failure is told
// apart by what it leaves there. Emptying an empty queue still walks all of
// its slots, so look first: reads and writes come here once each.
inline void clear_errors() {
    if (ERR_peek_error() != 0) ERR_clear_error();
}

// Length 0 means zero-terminated; otherwise exactly length octets are taken and a terminator is
// added. A zero octet inside a counted text is refused, because the copy is later used as a C
// string and would be cut there: "ab\0cd" with length 5 would act as "ab". On failure *out is left
// untouched.
int copy_text(const char *text, int length, char **out) {
    if (!text || length < 0) return HMX_ERR_INVALID_LENGTH;
    size_t n = length == 0 ? strlen(text) : static_cast<size_t>(length);
    if (length > 0 && memchr(text, 0, n)) return HMX_ERR_INVALID_LENGTH;
    char *c = static_cast<char *>(malloc(n + 1));
    if (!c) return HMX_ERR_NO_MEMORY;
    memcpy(c, text, n);
    c[n] = 0;
    *out = c;
    return HMX_OK;
}

// Applies a cipher string: a TLS 1.2 cipher list or TLS 1.3 suites.
template <class SetList, class SetSuites>
int apply_cipher(const char *ciphers, SetList set_list, SetSuites set_suites) {
    // A string of TLS 1.3 suite names yields no TLS 1.2 cipher, so set_list refuses it and
    // set_suites is tried. The string has to be wholly of one kind, and the setting for the other
    // kind stays as it was. The first attempt may leave an error behind even when the second
    // succeeds, so the queue is emptied.
    if (set_list(ciphers) == 1 || set_suites(ciphers) == 1) {
        ERR_clear_error();
        return HMX_OK;
    }
    hmxsys_trace_openssl("hmx: cipher string refused", HMX_ERR_NO_CIPHERS);
    return HMX_ERR_NO_CIPHERS;
}

// ---- the socket BIO ------------------------------------------------------

int bio_write(BIO *b, const char *buf, int n) {
    Soc *s = static_cast<Soc *>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (n <= 0) return 0;
    if (s->have_cb && s->cb.io_write) {
        // Cleared so that a callback that fails without setting errno is recorded as EIO and not
        // as some earlier error. A return of 0 from the write callback counts as a failure too.
        errno = 0;
        int w = s->cb.io_write(s->sd, buf, n, s->mode);
        if (w > 0) return w;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            BIO_set_retry_write(b);
            return -1;
        }
        s->io_errno = w < 0 && errno ? errno : EIO;
        return -1;
    }
    for (;;) {
        // MSG_DONTWAIT keeps the call from waiting even if the caller left the socket in blocking
        // mode, and MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE
        // that could end the process.
        ssize_t w = send(s->sd, buf, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w >= 0) return static_cast<int>(w);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            s->io_errno = errno;
            return -1;
        }
        // In data mode a full socket goes back to the caller as would-block, since the secure
        // socket's mutex is held here and waiting would stop the other thread. The handshake waits
        // in place and then tries send again.
        if (!s->handshake) {
            BIO_set_retry_write(b);
            return -1;
        }
        int64_t until = hmxsys_now_ms() + kStallMs;
        int rc = hmxsys_wait(s->sd, POLLOUT, until < s->hs_deadline ? until : s->hs_deadline);
        if (rc == 0) s->timed_out = true;
        if (rc <= 0) {
            if (rc < 0) s->io_errno = errno;
            return -1;
        }
    }
}

// 32768 octets, room for a TLS record of the largest plaintext (16384) and more, so one receive
// can bring in several small records.
constexpr int kReadAhead = 32 * 1024;

// One read from the socket or the callback: the count moved, 0 when the
// peer closed, -1 for "nothing now" (the BIO is marked to retry), -2 on
// failure.
int raw_read(BIO *b, Soc *s, char *buf, int n) {
    if (s->have_cb && s->cb.io_read) {
        errno = 0;
        int r = s->cb.io_read(s->sd, buf, n, s->mode);
        if (r > 0) return r;
        if (r == 0) {
            s->eof = true;
            return 0;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            BIO_set_retry_read(b);
            return -1;
        }
        s->io_errno = errno ? errno : EIO;
        // A callback may wait in handshake mode and has no separate return for a time-out. EIO
        // during the handshake is therefore taken as one, and handshake_failure then reports
        // HMX_ERR_IO ahead of its other causes.
        if (s->handshake && errno == EIO) s->timed_out = true;   // the callback's time-out
        return -2;
    }
    for (;;) {
        ssize_t r = recv(s->sd, buf, static_cast<size_t>(n), MSG_DONTWAIT);
        if (r > 0) return static_cast<int>(r);
        if (r == 0) {
            s->eof = true;
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            s->io_errno = errno;
            return -2;
        }
        // Same rule as in bio_write: data mode hands back a retry, the handshake waits within its
        // limits. A handshake wait that fails returns -2 without a retry mark, so OpenSSL stops
        // instead of asking again.
        if (!s->handshake) {
            BIO_set_retry_read(b);
            return -1;
        }
        int64_t until = hmxsys_now_ms() + kStallMs;
        int rc = hmxsys_wait(s->sd, POLLIN, until < s->hs_deadline ? until : s->hs_deadline);
        if (rc == 0) s->timed_out = true;
        if (rc <= 0) {
            if (rc < 0) s->io_errno = errno;
            return -2;
        }
    }
}

// In data mode the kit's buffer is used up before the socket is touched. With 1000 octets received
// and a 5-octet record header asked for, the first call copies 5 and leaves rb_off 5 and rb_len
// 995; the body is then served from offset 5 without a system call. A request larger than what is
// held gets a short count, and OpenSSL asks again.
int bio_read(BIO *b, char *buf, int n) {
    Soc *s = static_cast<Soc *>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (n <= 0) return 0;
    // The handshake reads exactly what it asks for (the callbacks may wait
    // for all of it); so does a request the buffer could not hold.
    if (s->handshake || !s->rbuf || (s->rb_len == 0 && n >= kReadAhead)) {
        int r = raw_read(b, s, buf, n);
        return r < 0 ? -1 : r;
    }
    if (s->rb_len == 0) {
        int r = raw_read(b, s, s->rbuf, kReadAhead);
        if (r <= 0) return r < 0 ? -1 : 0;
        s->rb_off = 0;
        s->rb_len = static_cast<size_t>(r);
    }
    size_t k = static_cast<size_t>(n) < s->rb_len ? static_cast<size_t>(n) : s->rb_len;
    memcpy(buf, s->rbuf + s->rb_off, k);
    s->rb_off += k;
    s->rb_len -= k;
    return static_cast<int>(k);
}

// Flush must answer 1: OpenSSL flushes after its handshake messages and does not go on if that
// fails. There is nothing to do, since bio_write hands octets to the socket or the callback at
// once. Other controls answer 0, meaning not supported.
long bio_ctrl(BIO *, int cmd, long, void *) {
    switch (cmd) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
        return 1;
    default:
        return 0;
    }
}

// OpenSSL refuses reads and writes on a BIO that is not marked initialised. The Soc is attached
// afterwards with BIO_set_data, so that has to happen before the first I/O.
int bio_create(BIO *b) {
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD *g_bio_method = nullptr;
pthread_once_t g_bio_once = PTHREAD_ONCE_INIT;

// Run through pthread_once, so concurrent first handshakes share one method table, which is kept
// for the life of the process. g_bio_method is set as the last step; if a step fails it stays null
// and do_handshake answers HMX_ERR_NO_MEMORY.
void make_bio_method() {
    BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "hmx socket");
    if (!m) return;
    if (!BIO_meth_set_write(m, bio_write) || !BIO_meth_set_read(m, bio_read) ||
        !BIO_meth_set_ctrl(m, bio_ctrl) || !BIO_meth_set_create(m, bio_create)) {
        BIO_meth_free(m);
        return;
    }
    g_bio_method = m;
}

// ---- handshake failures ---------------------------------------------------

int verify_code(long v) {
    switch (v) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return HMX_ERR_BAD_DATE;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return HMX_ERR_SELF_SIGNED;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return HMX_ERR_BAD_PEER;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        return HMX_ERR_BAD_CERT_SIGNATURE;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
        return HMX_ERR_VALIDATE_CERT;
    default:
        return HMX_ERR_BAD_CERT;
    }
}

// Answers 0 when the error is missing or did not come from the SSL library, so callers can go on
// to other evidence such as eof. An SSL error without a case of its own becomes
// HMX_ERR_BAD_MESSAGE. The alert reasons are ones the peer sent; HMX_ERR_BAD_CERTIFICATE thus
// means that the peer objected to this side's certificate.
int reason_code(unsigned long e) {
    if (!e || ERR_GET_LIB(e) != ERR_LIB_SSL) return 0;
    switch (ERR_GET_REASON(e)) {
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_VERSION_TOO_LOW:
        return HMX_ERR_UNSUPPORTED;
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_NO_CIPHERS_AVAILABLE:
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
        return HMX_ERR_NO_CIPHERS;
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
        return HMX_ERR_BAD_CERTIFICATE;
    case SSL_R_UNEXPECTED_EOF_WHILE_READING:
        return HMX_ERR_SOCKET_CLOSED;
    default:
        return HMX_ERR_BAD_MESSAGE;
    }
}

// Several signs may be present at once, so the order decides: time-out, then certificate
// verification, then OpenSSL's reason, then end of stream, then plain I/O. A refused certificate
// also leaves a general SSL error in the queue, which would hide the exact cause if it were looked
// at first. The queue is only peeked at until the trace call empties it.
int handshake_failure(Soc *s) {
    int code;
    long v = SSL_get_verify_result(s->ssl);
    unsigned long e = ERR_peek_last_error();
    if (s->timed_out) {
        code = HMX_ERR_IO;
        LDAP_TRACE(LDAP_DBG_ERRORS, "hmx_secure_soc_init: handshake timed out, sd=%d\n", s->sd);
    } else if (v != X509_V_OK) {
        code = verify_code(v);
        LDAP_TRACE(LDAP_DBG_ERRORS, "hmx_secure_soc_init: certificate of %s refused: %s\n",
                   s->host ? s->host : "", X509_verify_cert_error_string(v));
    } else if (int r = reason_code(e)) {
        code = r;
    } else if (s->eof) {
        code = HMX_ERR_SOCKET_CLOSED;
    } else {
        code = HMX_ERR_IO;
        LDAP_TRACE(LDAP_DBG_ERRORS, "hmx_secure_soc_init: I/O failed, errno=%d\n", s->io_errno);
    }
    hmxsys_trace_openssl("hmx_secure_soc_init", code);
    return code;
}

// Peers named by address are checked against the certificate's IP
// addresses, names against its DNS names (and named in SNI).
int set_peer(Soc *s) {
    const char *h = s->host;
    char lit[64];
    size_t n = strlen(h);
    // Strips the brackets of an IPv6 literal: "[::1]" has n = 5, so 3 octets are copied and h
    // becomes "::1". The size test keeps one octet of lit for the terminator. Longer bracketed
    // text keeps its brackets and is then treated as a name.
    if (n >= 2 && h[0] == '[' && h[n - 1] == ']' && n - 2 < sizeof lit) {
        memcpy(lit, h + 1, n - 2);
        lit[n - 2] = 0;
        h = lit;
    }
    unsigned char a[16];
    X509_VERIFY_PARAM *param = SSL_get0_param(s->ssl);
    // a receives the parsed address but is not used; the calls serve as a test for a literal. For
    // a literal no SNI is sent, since SNI carries host names only.
    if (inet_pton(AF_INET, h, a) == 1 || inet_pton(AF_INET6, h, a) == 1) {
        if (!X509_VERIFY_PARAM_set1_ip_asc(param, h)) return HMX_ERR_BAD_PEER;
        return HMX_OK;
    }
    // An empty name is refused here because SSL_set1_host with an empty string would clear the
    // expected name and so switch name checking off. The flag set below rejects wildcards that
    // cover part of a label, such as "ld*.example.com", while "*.example.com" still matches.
    if (!*h || !SSL_set_tlsext_host_name(s->ssl, h) || !SSL_set1_host(s->ssl, h)) return HMX_ERR_BAD_PEER;
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return HMX_OK;
}

// With a set-options callback, the callback gets the mode text to fill in, and the kit does not
// write it itself; a negative return fails the handshake. Without one the kit writes the decimal
// text, for example "900", for the read and write callbacks.
int set_mode(Soc *s, int mode) {
    if (s->have_cb && s->cb.io_set_socket_options) {
        int rc = s->cb.io_set_socket_options(s->sd, mode, s->mode);
        if (rc < 0) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "hmx: set-socket-options(%d) for sd=%d failed rc=%d\n", mode, s->sd, rc);
            return HMX_ERR_IO;
        }
        return HMX_OK;
    }
    snprintf(s->mode, sizeof s->mode, "%d", mode);
    return HMX_OK;
}

// The identity under label: the key database's, else the token's (loaded
// once, then kept with the environment).
const hmxcms_identity *find_identity(Env *e, const char *label, int *code) {
    *code = HMX_ERR_LABEL_NOT_FOUND;
    if (const hmxcms_identity *id = hmxcms_find(e->db, label)) return id;
    if (!e->token) return nullptr;
    // The lock covers search and insertion, so two sockets that handshake with the same label at
    // once load it from the token one after the other, and the second finds the first one's entry.
    // It is taken while the secure socket's mutex is held.
    Guard g(&e->lock);
    for (int i = 0; i < e->ntok_ids; i++)
        if (strcmp(e->tok_ids[i]->label, label) == 0) return e->tok_ids[i];
    // Room is made before the token is asked, so that an identity, once obtained, can be stored
    // without a step that might fail and leave it without an owner. If the token call fails, the
    // larger array is kept and ntok_ids is unchanged. The array holds pointers, so growing it does
    // not move identities already handed out.
    auto **grown = static_cast<hmxcms_identity **>(
        realloc(e->tok_ids, static_cast<size_t>(e->ntok_ids + 1) * sizeof *e->tok_ids));
    if (!grown) {
        *code = HMX_ERR_NO_MEMORY;
        return nullptr;
    }
    e->tok_ids = grown;
    hmxcms_identity *id = nullptr;
    *code = hmxcms_token_identity(e->token, label, &id);
    if (*code) return nullptr;
    e->tok_ids[e->ntok_ids++] = id;
    return id;
}

// Runs once per secure socket, with its mutex held. The identity and the expected peer name are
// set before SSL_connect, since both take part in the handshake. A non-zero return makes the
// caller mark the socket Failed; what was attached to the SSL by then is released when the socket
// is closed.
int do_handshake(Soc *s) {
    Env *e = s->env;
    if (!s->host || !*s->host) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "hmx_secure_soc_init: no peer host set, refused\n");
        return HMX_ERR_INVALID_STATE;
    }
    if (s->sd < 0) return HMX_ERR_INVALID_STATE;
    // The socket's label wins over the environment's. An empty socket label is still a label, so
    // setting "" makes this socket connect without a client certificate even when the environment
    // names one.
    const char *label = s->label ? s->label : e->label;
    if (label && *label) {
        int code = 0;
        const hmxcms_identity *id = find_identity(e, label, &code);
        if (!id) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "hmx_secure_soc_init: label <%s> not in the key database%s: %s\n", label,
                       e->token ? " nor on the token" : "", hmxsys_text(code));
            return code;
        }
        // The last argument lets this identity replace one already set. The call also checks that
        // key and certificate belong together, and fails if they do not.
        if (SSL_use_cert_and_key(s->ssl, id->cert, id->key, nullptr, 1) != 1) {
            hmxsys_trace_openssl("hmx_secure_soc_init: identity refused", HMX_ERR_NO_PRIVATE_KEY);
            return HMX_ERR_NO_PRIVATE_KEY;
        }
        // Intermediates among the anchors travel with the certificate.
        SSL_build_cert_chain(s->ssl, SSL_BUILD_CHAIN_FLAG_NO_ROOT | SSL_BUILD_CHAIN_FLAG_IGNORE_ERROR);
        ERR_clear_error();
    }
    if (int rc = set_peer(s)) return rc;
    pthread_once(&g_bio_once, make_bio_method);
    if (!g_bio_method) return HMX_ERR_NO_MEMORY;
    BIO *bio = BIO_new(g_bio_method);
    if (!bio) return HMX_ERR_NO_MEMORY;
    BIO_set_data(bio, s);
    // The same BIO serves for reading and writing, and the SSL takes over the single reference, so
    // SSL_free releases it. The BIO has no destroy function and the kit does not close the
    // descriptor; that stays with the caller.
    SSL_set_bio(s->ssl, bio, bio);
    hmxsys_nodelay(s->sd);
    if (int rc = set_mode(s, HMX_MODE_HANDSHAKE)) return rc;

    s->handshake = true;
    s->hs_deadline = hmxsys_now_ms() + kHandshakeMs;
    ERR_clear_error();
    for (;;) {
        int r = SSL_connect(s->ssl);
        if (r == 1) break;
        int err = SSL_get_error(s->ssl, r);
        // The built-in I/O waits inside the BIO and asks for no retry during a handshake, so this
        // branch serves callbacks that returned EAGAIN, EWOULDBLOCK or EINTR. The wait keeps to
        // the same two limits, and SSL_connect then resumes where it stopped.
        if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && !s->timed_out) {
            int64_t until = hmxsys_now_ms() + kStallMs;
            int w = hmxsys_wait(s->sd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                                until < s->hs_deadline ? until : s->hs_deadline);
            if (w > 0) continue;
            if (w == 0) s->timed_out = true;
            else s->io_errno = errno;
        }
        // The flag must be off again, or later BIO calls could wait with the mutex held. fatal
        // keeps hmx_secure_soc_close from sending close_notify on a connection that did not come
        // up.
        s->handshake = false;
        s->fatal = true;
        return handshake_failure(s);
    }
    s->handshake = false;
    if (int rc = set_mode(s, HMX_MODE_DATA)) return rc;
    // Now that whole receives may be taken at once, read ahead: fewer
    // system calls per message. The kit's own buffer does it; without one
    // OpenSSL's read-ahead does, which moves the rest of its buffer forward
    // for every record it takes.
    s->rbuf = static_cast<char *>(malloc(kReadAhead));
    if (!s->rbuf) SSL_set_read_ahead(s->ssl, 1);
    s->cipher = SSL_get_cipher_name(s->ssl);
    // Relaxed order is enough: the pointer is the whole message, and it refers to OpenSSL's
    // constant name text, which outlives the socket.
    e->last_cipher.store(s->cipher, std::memory_order_relaxed);
    X509 *peer = SSL_get0_peer_certificate(s->ssl);
    int rc = hmxcms_cert_items(peer, &s->items, &s->nitems);
    if (rc) return rc;
    LDAP_TRACE(LDAP_DBG_CALLS, "hmx_secure_soc_init: sd=%d %s %s\n", s->sd, SSL_get_version(s->ssl),
               s->cipher ? s->cipher : "");
    return HMX_OK;
}

// Would-block leaves the socket usable. Any other error sets fatal, because OpenSSL does not allow
// SSL_shutdown after a protocol or system error. An SSL error that tells of an unexpected end of
// stream is reported as a closed socket, like an end seen by the BIO.
int io_failure(Soc *s, int err, const char *who) {
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return HMX_ERR_WOULD_BLOCK;
    s->fatal = true;
    int code = s->eof ? HMX_ERR_SOCKET_CLOSED : HMX_ERR_IO;
    if (err == SSL_ERROR_SSL) {
        int r = reason_code(ERR_peek_last_error());
        if (r == HMX_ERR_SOCKET_CLOSED) code = r;
    }
    hmxsys_trace_openssl(who, code);
    return code;
}

// Decrypted octets held: those of the current record, after any whole
// records read ahead (by the kit or by OpenSSL) have been opened.
int pending(Soc *s) {
    int n = SSL_pending(s->ssl);
    // OpenSSL cannot see the kit's buffer, so rb_len is tested as well. Peeking one octet opens
    // the next record without consuming it: with a whole 100-octet record in rbuf, SSL_pending
    // goes from 0 to 100. If only part of a record is there, the peek ends in want-read and the
    // result stays 0.
    if (n == 0 && (s->rb_len > 0 || SSL_has_pending(s->ssl))) {
        char c;
        size_t k = 0;
        clear_errors();
        if (SSL_peek_ex(s->ssl, &c, 1, &k) != 1) {
            int err = SSL_get_error(s->ssl, 0);
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_ZERO_RETURN)
                s->fatal = true;
            // The failure is not reported here, since the caller asked only for a count; fatal
            // keeps it in mind for closing.
            ERR_clear_error();
        }
        n = SSL_pending(s->ssl);
    }
    return n;
}

// Builds in order of dependence: library context, key database, token, SSL_CTX, DER tables. An
// error returns at once and leaves the parts made so far in e, which the caller must release with
// env_unbuild. Called with the environment's lock held.
int env_build(Env *e) {
    if (e->tls != HMX_PROTOCOL_TLSV1_ON) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "hmx_environment_init: TLS is off, nothing left to speak\n");
        return HMX_ERR_UNSUPPORTED;
    }
    if (!e->keydb) return HMX_ERR_KEYRING_OPEN;
    int rc = hmxmrb_open(e->fips == HMX_FIPS_MODE_PROCESSING_ON, &e->mrb);
    if (rc) return rc;
    OSSL_LIB_CTX *lc = hmxmrb_libctx(e->mrb);
    int needs = 0;
    rc = hmxcms_needs_password(e->keydb, &needs);
    if (rc) return rc;
    char *stashed = nullptr;
    // An empty password counts as none. The stash file is read only when the key database needs a
    // password and none was set; for a PEM file without one, pw stays null.
    const char *pw = e->password && *e->password ? e->password : nullptr;
    if (needs && !pw) {
        if (!e->stash) return HMX_ERR_NO_PASSWORD;
        rc = hmxcms_read_stash(e->stash, &stashed);
        if (rc) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "hmx_environment_init: stash file %s: rc=%d %s\n", e->stash, rc,
                       hmxsys_text(rc));
            return rc;
        }
        pw = stashed;
    }
    rc = hmxcms_load(lc, e->keydb, pw, &e->db);
    // The stashed password is released before rc is looked at, so it goes on the failure path as
    // well.
    hmxcms_free_secret(stashed);
    if (rc) return rc;
    if (e->p11_path) {
        // Keys on the device, the trust anchors still in the key database.
        // The device's symmetric, digest and random services are not
        // used: the TLS records stay with the kit's own provider.
        if (e->accel)
            LDAP_TRACE(LDAP_DBG_CALLS, "hmx_environment_init: PKCS#11 acceleration 0x%x noted, not used\n",
                       static_cast<unsigned>(e->accel));
        rc = hmxcms_token_open(e->p11_path, e->p11_label, e->p11_pw, &e->token);
        if (rc) return rc;
    }

    e->ctx = SSL_CTX_new_ex(lc, nullptr, TLS_client_method());
    if (!e->ctx) {
        hmxsys_trace_openssl("hmx_environment_init: SSL_CTX_new_ex", HMX_ERR_NO_MEMORY);
        return HMX_ERR_NO_MEMORY;
    }
    SSL_CTX_set_min_proto_version(e->ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(e->ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // As a client with SSL_VERIFY_PEER, OpenSSL fails the handshake when the server's chain does
    // not verify or the name check set up in set_peer does not match.
    SSL_CTX_set_verify(e->ctx, SSL_VERIFY_PEER, nullptr);
    // Partial writes let a call report what it has sent so far: of 40000 octets, one full record
    // of 16384 may be accounted for. The second mode lets a retry after would-block pass the same
    // octets at a different address.
    SSL_CTX_set_mode(e->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_timeout(e->ctx, e->timeout);
    X509_STORE *store = SSL_CTX_get_cert_store(e->ctx);
    // The store takes a reference of its own on each certificate, so the database keeps and later
    // frees its own. An anchor that is refused is traced and skipped; the others still count.
    for (int i = 0; i < sk_X509_num(e->db->anchors); i++)
        if (!X509_STORE_add_cert(store, sk_X509_value(e->db->anchors, i))) {
            hmxsys_trace_openssl("hmx_environment_init: anchor refused", HMX_ERR_BAD_CERTIFICATE);
        }
    if (sk_X509_num(e->db->anchors) == 0)
        LDAP_TRACE(LDAP_DBG_ERRORS, "hmx_environment_init: %s holds no trust anchor\n", e->keydb);
    if (e->ssl_fips == HMX_SSL_FIPS_MODE_PROCESSING_ON) {
        rc = hmxmrb_restrict_fips(e->ctx);
        if (rc) return rc;
    }
    if (e->cipher) {
        SSL_CTX *c = e->ctx;
        rc = apply_cipher(
            e->cipher, [c](const char *x) { return SSL_CTX_set_cipher_list(c, x); },
            [c](const char *x) { return SSL_CTX_set_ciphersuites(c, x); });
        if (rc) return rc;
    }
    if (e->db->nids > 0) {
        e->ders = static_cast<unsigned char **>(calloc(static_cast<size_t>(e->db->nids), sizeof *e->ders));
        e->der_lens = static_cast<int *>(calloc(static_cast<size_t>(e->db->nids), sizeof *e->der_lens));
        if (!e->ders || !e->der_lens) return HMX_ERR_NO_MEMORY;
    }
    return HMX_OK;
}

// Releases in reverse order of dependence: token identities before the token, and the library
// context last, because the SSL_CTX and the key database were made in it. It also runs after a
// partial build, and it resets the pointers and ntok_ids so that hmx_environment_init can be tried
// again.
void env_unbuild(Env *e) {
    if (e->ders)
        for (int i = 0; e->db && i < e->db->nids; i++) OPENSSL_free(e->ders[i]);
    free(e->ders);
    free(e->der_lens);
    e->ders = nullptr;
    e->der_lens = nullptr;
    for (int i = 0; i < e->ntok_ids; i++) hmxcms_token_free_identity(e->tok_ids[i]);
    free(e->tok_ids);
    e->tok_ids = nullptr;
    e->ntok_ids = 0;
    hmxcms_token_close(e->token);
    e->token = nullptr;
    SSL_CTX_free(e->ctx);
    e->ctx = nullptr;
    hmxcms_free(e->db);
    e->db = nullptr;
    hmxmrb_close(e->mrb);
    e->mrb = nullptr;
}

// ---- attributes ----------------------------------------------------------

char **env_text_slot(Env *e, int attr) {
    switch (attr) {
    case HMX_KEYRING_FILE: return &e->keydb;
    case HMX_KEYRING_PW: return &e->password;
    case HMX_KEYRING_LABEL: return &e->label;
    case HMX_KEYRING_STASH_FILE: return &e->stash;
    case HMX_CIPHER_SPEC: return &e->cipher;
    case HMX_PKCS11_DRIVER_PATH: return &e->p11_path;
    case HMX_PKCS11_TOKEN_LABEL: return &e->p11_label;
    case HMX_PKCS11_TOKEN_PWD: return &e->p11_pw;
    default: return nullptr;
    }
}

// These values are wiped when replaced, are refused by hmx_attribute_get_buffer and appear in the
// trace only as "(set)". A new secret attribute has to be added here as well as in env_text_slot,
// and released with free_secret on close.
bool secret_attr(int attr) { return attr == HMX_KEYRING_PW || attr == HMX_PKCS11_TOKEN_PWD; }

int *env_enum_slot(Env *e, int attr) {
    switch (attr) {
    case HMX_PROTOCOL_TLSV1: return &e->tls;
    case HMX_FIPS_MODE_PROCESSING: return &e->fips;
    case HMX_BASE_CRYPTO_LIBRARY: return &e->base_crypto;
    case HMX_PKCS11_ACCELERATOR: return &e->accel;
    case HMX_SSL_FIPS_MODE_PROCESSING: return &e->ssl_fips;
    default: return nullptr;
    }
}

} // namespace

// ---- environments -----------------------------------------------------------

int hmx_environment_open(hmx_handle *env) {
    InitDebug();
    if (!env) return HMX_ERR_INVALID_HANDLE;
    *env = nullptr;
    Env *e = static_cast<Env *>(calloc(1, sizeof(Env)));
    if (!e) return HMX_ERR_NO_MEMORY;
    // calloc gives raw zeroed memory and runs no constructors, so the two atomics are constructed
    // in place. A new member with a constructor would need the same.
    new (&e->socs) std::atomic<int>(0);
    new (&e->last_cipher) std::atomic<const char *>(nullptr);
    init_recursive(&e->lock);
    // The session time-out in seconds: 43200 / 3600 = 12 hours, unless HMX_SESSION_TIMEOUT is set
    // before initialisation.
    e->timeout = 43200;
    e->tls = HMX_PROTOCOL_TLSV1_ON;
    e->fips = HMX_FIPS_MODE_PROCESSING_OFF;
    e->base_crypto = HMX_BASE_CRYPTO_DEFAULT;
    e->ssl_fips = HMX_SSL_FIPS_MODE_PROCESSING_OFF;
    e->magic = kEnvMagic;
    *env = e;
    LDAP_TRACE(LDAP_DBG_CALLS, "hmx_environment_open: %p\n", static_cast<void *>(e));
    return HMX_OK;
}

int hmx_environment_close(hmx_handle *env) {
    if (!env) return HMX_ERR_INVALID_HANDLE;
    Env *e = as_env(*env);
    if (!e) return HMX_ERR_INVALID_HANDLE;
    {
        Guard g(&e->lock);
        // A secure socket uses its environment's settings and SSL_CTX by pointer, so the
        // environment has to outlast it. On refusal nothing has been released and the caller's
        // handle stays valid.
        if (e->socs.load() > 0) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "hmx_environment_close: %d secure sockets still open\n", e->socs.load());
            return HMX_ERR_PENDING_CLOSE;
        }
        e->magic = 0;
        env_unbuild(e);
        for (char **p : {&e->keydb, &e->label, &e->stash, &e->cipher, &e->p11_path, &e->p11_label})
            free_text(*p);
        free_secret(e->password);
        free_secret(e->p11_pw);
    }
    pthread_mutex_destroy(&e->lock);
    free(e);
    *env = nullptr;
    return HMX_OK;
}

int hmx_environment_init(hmx_handle env) {
    Env *e = as_env(env);
    if (!e) return HMX_ERR_INVALID_HANDLE;
    Guard g(&e->lock);
    if (e->initialised) return HMX_ERR_INVALID_STATE;
    int rc = env_build(e);
    if (rc) {
        // The error queue is traced before anything is freed. A failure leaves initialised false,
        // so the setters still work: after HMX_ERR_FIPS_UNAVAILABLE the caller can turn FIPS
        // processing off and call this again on the same handle.
        hmxsys_trace_openssl("hmx_environment_init", rc);
        env_unbuild(e);
        return rc;
    }
    e->initialised = true;
    LDAP_TRACE(LDAP_DBG_CALLS, "hmx_environment_init: %s, %d identities, %d anchors\n", e->keydb,
               e->db->nids, sk_X509_num(e->db->anchors));
    return HMX_OK;
}

// ---- secure sockets -------------------------------------------------------

int hmx_secure_soc_open(hmx_handle env, hmx_handle *soc) {
    if (!soc) return HMX_ERR_INVALID_HANDLE;
    *soc = nullptr;
    Env *e = as_env(env);
    if (!e) return HMX_ERR_INVALID_HANDLE;
    // Held until the new socket has been counted, so that hmx_environment_close cannot see a count
    // of 0 and free the environment in between.
    Guard g(&e->lock);
    if (!e->initialised) return HMX_ERR_INVALID_STATE;
    Soc *s = static_cast<Soc *>(calloc(1, sizeof(Soc)));
    if (!s) return HMX_ERR_NO_MEMORY;
    s->ssl = SSL_new(e->ctx);
    if (!s->ssl) {
        hmxsys_trace_openssl("hmx_secure_soc_open", HMX_ERR_NO_MEMORY);
        free(s);
        return HMX_ERR_NO_MEMORY;
    }
    init_recursive(&s->lock);
    s->env = e;
    s->sd = -1;
    s->state = SocState::Open;
    // The callback table is copied, so the socket reads its own copy without the environment's
    // lock. sd is -1 until HMX_FD is set, since 0 is a valid descriptor.
    s->cb = e->cb;
    s->have_cb = e->have_cb;
    s->magic = kSocMagic;
    e->socs.fetch_add(1);
    *soc = s;
    return HMX_OK;
}

int hmx_secure_soc_init(hmx_handle soc) {
    Soc *s = as_soc(soc);
    if (!s) return HMX_ERR_INVALID_HANDLE;
    Guard g(&s->lock);
    if (s->state != SocState::Open) return HMX_ERR_INVALID_STATE;
    int rc = do_handshake(s);
    s->state = rc ? SocState::Failed : SocState::Up;
    return rc;
}

// The caller must see to it that no other thread is still in a call on this socket, because the
// mutex and the record are freed here. Texts and certificate items handed out by the attribute
// calls end with it.
int hmx_secure_soc_close(hmx_handle *soc) {
    if (!soc) return HMX_ERR_INVALID_HANDLE;
    Soc *s = as_soc(*soc);
    if (!s) return HMX_ERR_INVALID_HANDLE;
    Env *e = s->env;
    {
        Guard g(&s->lock);
        if (s->state == SocState::Up && !s->fatal) {
            // One close_notify, sent if the socket takes it now; the
            // peer's answer is not waited for.
            ERR_clear_error();
            SSL_shutdown(s->ssl);
            ERR_clear_error();
        }
        s->state = SocState::Closed;
        s->magic = 0;
        // The SSL goes first, since its BIO refers to this record and its buffer.
        SSL_free(s->ssl);
        s->ssl = nullptr;
        hmxcms_free_items(s->items, s->nitems);
        free(s->rbuf);
        s->rbuf = nullptr;
        free_text(s->label);
        free_text(s->host);
    }
    pthread_mutex_destroy(&s->lock);
    free(s);
    // Lowered as the last use of the environment: once the count reaches 0, another thread may
    // close it. That is why e was fetched before s was freed.
    e->socs.fetch_sub(1);
    *soc = nullptr;
    return HMX_OK;
}

int hmx_secure_soc_read(hmx_handle soc, char *buf, int count, int *done) {
    Soc *s = as_soc(soc);
    if (!s) return HMX_ERR_INVALID_HANDLE;
    if (!done) return HMX_ERR_BUFFER_SIZE;
    *done = 0;
    Guard g(&s->lock);
    // The asking form works in every state and answers 0 octets unless the socket is up. It can
    // still advance the connection, as pending may open a buffered record.
    if (!buf) {
        if (count != 1) return HMX_ERR_BUFFER_SIZE;
        if (s->state == SocState::Up) *done = pending(s);
        return HMX_OK;
    }
    if (count <= 0) return HMX_ERR_BUFFER_SIZE;
    if (s->state != SocState::Up) return HMX_ERR_INVALID_STATE;
    clear_errors();
    size_t n = 0;
    if (SSL_read_ex(s->ssl, buf, static_cast<size_t>(count), &n) == 1) {
        *done = static_cast<int>(n);
        return HMX_OK;
    }
    int err = SSL_get_error(s->ssl, 0);
    // HMX_OK with *done 0 is thus how an orderly close looks to the caller. A stream that ends
    // without close_notify goes through io_failure and is an error.
    if (err == SSL_ERROR_ZERO_RETURN) return HMX_OK;   // the peer closed cleanly
    return io_failure(s, err, "hmx_secure_soc_read");
}

// Success may cover fewer than count octets, so the caller must look at *done and send the rest.
// After HMX_ERR_WOULD_BLOCK the next write has to begin with the same octets and be no shorter,
// because OpenSSL may already hold them in a sealed record.
int hmx_secure_soc_write(hmx_handle soc, const char *buf, int count, int *done) {
    Soc *s = as_soc(soc);
    if (!s) return HMX_ERR_INVALID_HANDLE;
    if (!done || !buf || count < 0) return HMX_ERR_BUFFER_SIZE;
    *done = 0;
    if (count == 0) return HMX_OK;
    Guard g(&s->lock);
    if (s->state != SocState::Up) return HMX_ERR_INVALID_STATE;
    clear_errors();
    size_t n = 0;
    if (SSL_write_ex(s->ssl, buf, static_cast<size_t>(count), &n) == 1) {
        *done = static_cast<int>(n);
        return HMX_OK;
    }
    return io_failure(s, SSL_get_error(s->ssl, 0), "hmx_secure_soc_write");
}

// ---- attributes -------------------------------------------------------------

int hmx_attribute_set_buffer(hmx_handle h, int attr, const char *text, int length) {
    if (Env *e = as_env(h)) {
        char **slot = env_text_slot(e, attr);
        if (!slot) return HMX_ERR_INVALID_ATTRIBUTE;
        Guard g(&e->lock);
        if (e->initialised) return HMX_ERR_INVALID_STATE;
        char *c = nullptr;
        // The new text is copied before the old one is freed, so a refused or failed call leaves
        // the setting as it was.
        if (int rc = copy_text(text, length, &c)) return rc;
        if (secret_attr(attr)) free_secret(*slot);
        else free_text(*slot);
        *slot = c;
        LDAP_TRACE(LDAP_DBG_CALLS, "hmx_attribute_set_buffer: %d = %s\n", attr, secret_attr(attr) ? "(set)" : c);
        return HMX_OK;
    }
    Soc *s = as_soc(h);
    if (!s) return HMX_ERR_INVALID_HANDLE;
    Guard g(&s->lock);
    if (attr != HMX_KEYRING_LABEL && attr != HMX_CIPHER_SPEC && attr != HMX_PEER_HOST)
        return HMX_ERR_INVALID_ATTRIBUTE;
    if (s->state != SocState::Open) return HMX_ERR_INVALID_STATE;
    char *c = nullptr;
    if (int rc = copy_text(text, length, &c)) return rc;
    // For a socket the cipher string goes straight into its SSL and the copy is freed, so it
    // cannot be read back as HMX_CIPHER_SPEC. The copy is still needed, because text may be
    // counted and not terminated, while OpenSSL expects a C string.
    if (attr == HMX_CIPHER_SPEC) {
        SSL *ssl = s->ssl;
        int rc = apply_cipher(
            c, [ssl](const char *x) { return SSL_set_cipher_list(ssl, x); },
            [ssl](const char *x) { return SSL_set_ciphersuites(ssl, x); });
        free(c);
        return rc;
    }
    char *&slot = attr == HMX_KEYRING_LABEL ? s->label : s->host;
    free_text(slot);
    slot = c;
    return HMX_OK;
}

// The pointer handed out is the kit's own text, not a copy, and the lock is released on return;
// callers must not set the attribute or close the handle while they use it. An attribute that
// exists but has no value gives HMX_ERR_INVALID_STATE.
int hmx_attribute_get_buffer(hmx_handle h, int attr, const char **text, int *length) {
    if (!text) return HMX_ERR_INVALID_LENGTH;
    *text = nullptr;
    if (length) *length = 0;
    const char *v = nullptr;
    if (Env *e = as_env(h)) {
        Guard g(&e->lock);
        if (attr == HMX_CONNECTION_CIPHER) {
            v = e->last_cipher.load(std::memory_order_relaxed);
        } else {
            char **slot = env_text_slot(e, attr);
            if (!slot || secret_attr(attr)) return HMX_ERR_INVALID_ATTRIBUTE;
            v = *slot;
        }
    } else if (Soc *s = as_soc(h)) {
        Guard g(&s->lock);
        switch (attr) {
        case HMX_CONNECTION_CIPHER: v = s->cipher; break;
        // Falls back to the environment's label, as do_handshake does. Reading it without the
        // environment's lock works because a secure socket exists only after initialisation, when
        // the texts are fixed.
        case HMX_KEYRING_LABEL: v = s->label ? s->label : s->env->label; break;
        case HMX_PEER_HOST: v = s->host; break;
        default: return HMX_ERR_INVALID_ATTRIBUTE;
        }
    } else {
        return HMX_ERR_INVALID_HANDLE;
    }
    if (!v) return HMX_ERR_INVALID_STATE;
    *text = v;
    if (length) *length = static_cast<int>(strlen(v));
    return HMX_OK;
}

int hmx_attribute_set_callback(hmx_handle env, int attr, const hmx_io_callbacks *table) {
    Env *e = as_env(env);
    if (!e) return magic_of(env) == kSocMagic ? HMX_ERR_INVALID_ATTRIBUTE : HMX_ERR_INVALID_HANDLE;
    if (attr != HMX_IO_CALLBACK) return HMX_ERR_INVALID_ATTRIBUTE;
    Guard g(&e->lock);
    // Unlike the other environment setters, this one is allowed after initialisation, as long as
    // no secure socket is open. Sockets opened later take the new table.
    if (e->socs.load() > 0) return HMX_ERR_INVALID_STATE;
    if (!table) {
        e->have_cb = false;
        memset(&e->cb, 0, sizeof e->cb);
        return HMX_OK;
    }
    // Read and write are required together, so a connection does not mix callback I/O in one
    // direction with the kit's own in the other. The set-options callback may be null; set_mode
    // then writes the mode text itself.
    if (!table->io_read || !table->io_write) return HMX_ERR_INVALID_SETTING;
    e->cb = *table;
    e->have_cb = true;
    return HMX_OK;
}

int hmx_attribute_get_cert_info(hmx_handle soc, int attr, const hmx_cert_item **items, int *count) {
    if (!items || !count) return HMX_ERR_INVALID_LENGTH;
    *items = nullptr;
    *count = 0;
    Soc *s = as_soc(soc);
    if (!s) return HMX_ERR_INVALID_HANDLE;
    if (attr != HMX_CERT_INFO) return HMX_ERR_INVALID_ATTRIBUTE;
    Guard g(&s->lock);
    if (s->state != SocState::Up || !s->items) return HMX_ERR_NO_CERTIFICATE;
    *items = s->items;
    *count = s->nitems;
    return HMX_OK;
}

int hmx_attribute_set_numeric_value(hmx_handle h, int attr, int value) {
    if (Env *e = as_env(h)) {
        if (attr != HMX_SESSION_TIMEOUT) return HMX_ERR_INVALID_ATTRIBUTE;
        if (value < 1 || value > 86400) return HMX_ERR_INVALID_NUMBER;
        Guard g(&e->lock);
        if (e->initialised) return HMX_ERR_INVALID_STATE;
        e->timeout = value;
        return HMX_OK;
    }
    Soc *s = as_soc(h);
    if (!s) return HMX_ERR_INVALID_HANDLE;
    if (attr != HMX_FD) return HMX_ERR_INVALID_ATTRIBUTE;
    if (value < 0) return HMX_ERR_INVALID_NUMBER;
    Guard g(&s->lock);
    if (s->state != SocState::Open) return HMX_ERR_INVALID_STATE;
    s->sd = value;
    return HMX_OK;
}

int hmx_attribute_get_numeric_value(hmx_handle h, int attr, int *value) {
    if (!value) return HMX_ERR_INVALID_LENGTH;
    if (Env *e = as_env(h)) {
        if (attr != HMX_SESSION_TIMEOUT) return HMX_ERR_INVALID_ATTRIBUTE;
        Guard g(&e->lock);
        *value = e->timeout;
        return HMX_OK;
    }
    Soc *s = as_soc(h);
    if (!s) return HMX_ERR_INVALID_HANDLE;
    if (attr != HMX_FD) return HMX_ERR_INVALID_ATTRIBUTE;
    Guard g(&s->lock);
    *value = s->sd;
    return HMX_OK;
}

// SSL 2 and 3 are never spoken, on an environment or a socket: asking for
// one on is refused, off is what it is.
int old_protocol(int attr, int value) {
    // A value that belongs to the other attribute is not accepted: 513 (SSL 3 off) given for
    // HMX_PROTOCOL_SSLV2 is HMX_ERR_INVALID_ENUM, while 511 is HMX_OK.
    int off = attr == HMX_PROTOCOL_SSLV2 ? HMX_PROTOCOL_SSLV2_OFF : HMX_PROTOCOL_SSLV3_OFF;
    int on = attr == HMX_PROTOCOL_SSLV2 ? HMX_PROTOCOL_SSLV2_ON : HMX_PROTOCOL_SSLV3_ON;
    return value == off ? HMX_OK : value == on ? HMX_ERR_UNSUPPORTED : HMX_ERR_INVALID_ENUM;
}

int hmx_attribute_set_enum(hmx_handle h, int attr, int value) {
    Env *e = as_env(h);
    if (!e) {
        if (magic_of(h) != kSocMagic) return HMX_ERR_INVALID_HANDLE;
        if (attr == HMX_PROTOCOL_SSLV2 || attr == HMX_PROTOCOL_SSLV3) return old_protocol(attr, value);
        return HMX_ERR_INVALID_ATTRIBUTE;
    }
    Guard g(&e->lock);
    if (e->initialised) return HMX_ERR_INVALID_STATE;
    switch (attr) {
    case HMX_PROTOCOL_SSLV2:
    case HMX_PROTOCOL_SSLV3:
        return old_protocol(attr, value);
    case HMX_PROTOCOL_TLSV1:
        if (value != HMX_PROTOCOL_TLSV1_ON && value != HMX_PROTOCOL_TLSV1_OFF) return HMX_ERR_INVALID_ENUM;
        break;
    case HMX_FIPS_MODE_PROCESSING:
        if (value != HMX_FIPS_MODE_PROCESSING_ON && value != HMX_FIPS_MODE_PROCESSING_OFF)
            return HMX_ERR_INVALID_ENUM;
        break;
    case HMX_BASE_CRYPTO_LIBRARY:
        if (value != HMX_BASE_CRYPTO_DEFAULT && value != HMX_BASE_CRYPTO_MRB) return HMX_ERR_INVALID_ENUM;
        break;
    // The values are two apart, so halving the distance gives the bit number: 549 sets bit 0 (1),
    // 551 bit 1 (2) and 553 bit 2 (4). Setting the first and the last gives accel 5. Bits are
    // added and not cleared, so this case returns before the plain assignment below.
    case HMX_PKCS11_ACCELERATOR:
        if (value != HMX_PKCS11_ACCEL_SYMMETRIC && value != HMX_PKCS11_ACCEL_DIGEST &&
            value != HMX_PKCS11_ACCEL_RANDOM)
            return HMX_ERR_INVALID_ENUM;
        // Each setting adds one accelerated kind.
        e->accel |= 1 << ((value - HMX_PKCS11_ACCEL_SYMMETRIC) / 2);
        return HMX_OK;
    case HMX_SSL_FIPS_MODE_PROCESSING:
        if (value != HMX_SSL_FIPS_MODE_PROCESSING_ON && value != HMX_SSL_FIPS_MODE_PROCESSING_OFF)
            return HMX_ERR_INVALID_ENUM;
        break;
    // Attributes without a slot end here or have returned above, so env_enum_slot is not null at
    // the assignment. A new attribute needs a case in both switches.
    default:
        return HMX_ERR_INVALID_ATTRIBUTE;
    }
    *env_enum_slot(e, attr) = value;
    LDAP_TRACE(LDAP_DBG_CALLS, "hmx_attribute_set_enum: %d = %d\n", attr, value);
    return HMX_OK;
}

int hmx_attribute_get_enum(hmx_handle h, int attr, int *value) {
    if (!value) return HMX_ERR_INVALID_LENGTH;
    if (magic_of(h) == kSocMagic && (attr == HMX_PROTOCOL_SSLV2 || attr == HMX_PROTOCOL_SSLV3)) {
        *value = attr == HMX_PROTOCOL_SSLV2 ? HMX_PROTOCOL_SSLV2_OFF : HMX_PROTOCOL_SSLV3_OFF;
        return HMX_OK;
    }
    Env *e = as_env(h);
    if (!e) return magic_of(h) == kSocMagic ? HMX_ERR_INVALID_ATTRIBUTE : HMX_ERR_INVALID_HANDLE;
    Guard g(&e->lock);
    switch (attr) {
    case HMX_PROTOCOL_SSLV2: *value = HMX_PROTOCOL_SSLV2_OFF; return HMX_OK;
    case HMX_PROTOCOL_SSLV3: *value = HMX_PROTOCOL_SSLV3_OFF; return HMX_OK;
    case HMX_PKCS11_ACCELERATOR: *value = e->accel; return HMX_OK;   // the bits set
    default: break;
    }
    int *slot = env_enum_slot(e, attr);
    if (!slot) return HMX_ERR_INVALID_ATTRIBUTE;
    *value = *slot;
    return HMX_OK;
}

// The text comes from the sys library's table; the caller does not free it.
const char *hmx_strerror(int code) { return hmxsys_text(code); }

// Searches the key database's identities and takes the first with the label. The DER is made on
// the first request and kept, so repeated calls return the same pointer until the environment is
// closed.
int hmx_get_cert_by_label(hmx_handle env, const char *label, const unsigned char **der, int *length) {
    if (!der || !length || !label) return HMX_ERR_INVALID_LENGTH;
    *der = nullptr;
    *length = 0;
    Env *e = as_env(env);
    if (!e) return HMX_ERR_INVALID_HANDLE;
    Guard g(&e->lock);
    if (!e->initialised) return HMX_ERR_INVALID_STATE;
    for (int i = 0; i < e->db->nids; i++) {
        if (strcmp(e->db->ids[i].label, label) != 0) continue;
        if (!e->ders[i]) {
            unsigned char *p = nullptr;
            // With p null, i2d_X509 allocates the buffer itself, which is why env_unbuild releases
            // it with OPENSSL_free. The entry is filled only after success, so a failed encoding
            // is tried again on the next call.
            int n = i2d_X509(e->db->ids[i].cert, &p);
            if (n <= 0) return HMX_ERR_NO_MEMORY;
            e->ders[i] = p;
            e->der_lens[i] = n;
        }
        *der = e->ders[i];
        *length = e->der_lens[i];
        return HMX_OK;
    }
    return HMX_ERR_LABEL_NOT_FOUND;
}
