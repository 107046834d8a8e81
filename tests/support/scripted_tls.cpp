// scripted_tls.cpp - see scripted_tls.h. The handshake runs over memory
// BIOs, so that the step decides which of the server's octets reach the
// socket and when.
#include "support/scripted_tls.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace velorn_test {

namespace {

bool send_all(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// What OpenSSL wrote, taken out of the write BIO.
Bytes drain(BIO *wb) {
    Bytes out;
    char buf[4096];
    for (int n; (n = BIO_read(wb, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
    return out;
}

// Octets from the socket into the read BIO; false when the peer closed or
// nothing came for 10 s.
bool feed(int fd, BIO *rb) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    uint8_t buf[16384];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    BIO_write(rb, buf, static_cast<int>(n));
    return true;
}

// Length of a whole BER element at the start of b, 0 while incomplete.
size_t element_size(const Bytes &b) {
    if (b.size() < 2) return 0;
    size_t len = b[1], head = 2;
    if (b[1] & 0x80) {
        size_t k = b[1] & 0x7f;
        if (k == 0 || k > 4 || b.size() < 2 + k) return 0;
        len = 0;
        for (size_t i = 0; i < k; ++i) len = len << 8 | b[2 + i];
        head += k;
    }
    return b.size() >= head + len ? head + len : 0;
}

struct Tls {
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    BIO *rb = nullptr, *wb = nullptr;
    ~Tls() {
        if (ssl) SSL_free(ssl);   // frees both BIOs
        if (ctx) SSL_CTX_free(ctx);
        ERR_clear_error();
    }
};

bool run(ScriptedServer::Conn &c, const TlsStepOptions &o) {
    int fd = c.fd();
    if (fd < 0) return false;
    Tls t;
    t.ctx = SSL_CTX_new(TLS_server_method());
    if (!t.ctx || SSL_CTX_use_certificate_chain_file(t.ctx, o.cert_pem.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(t.ctx, o.key_pem.c_str(), SSL_FILETYPE_PEM) != 1)
        return false;
    t.ssl = SSL_new(t.ctx);
    t.rb = BIO_new(BIO_s_mem());
    t.wb = BIO_new(BIO_s_mem());
    SSL_set_bio(t.ssl, t.rb, t.wb);
    SSL_set_accept_state(t.ssl);
    for (;;) {
        int r = SSL_do_handshake(t.ssl);
        Bytes out = drain(t.wb);
        if (!out.empty() && o.after != TlsAfter::Serve) {
            // Only the first record (the ServerHello) goes out.
            size_t first = out.size() >= 5 ? 5 + (static_cast<size_t>(out[3]) << 8 | out[4]) : out.size();
            if (first > out.size()) first = out.size();
            send_all(fd, out.data(), first);
            if (o.after == TlsAfter::StallMidHandshake) {
                std::this_thread::sleep_for(std::chrono::milliseconds(o.stall_ms));
            } else if (o.after == TlsAfter::GarbageMidHandshake) {
                Bytes junk(2048);
                for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 167 + 3);
                send_all(fd, junk.data(), junk.size());
                BIO *sink = BIO_new(BIO_s_mem());
                while (feed(fd, sink)) {
                }
                BIO_free(sink);
            }
            c.close();
            return true;
        }
        if (!out.empty() && !send_all(fd, out.data(), out.size())) return false;
        if (r == 1) break;
        int e = SSL_get_error(t.ssl, r);
        if (e != SSL_ERROR_WANT_READ || !feed(fd, t.rb)) return false;
    }
    // Serving through TLS until the client closes.
    Bytes in;
    for (;;) {
        uint8_t buf[16384];
        int n = SSL_read(t.ssl, buf, sizeof buf);
        if (n > 0) {
            in.insert(in.end(), buf, buf + n);
            for (size_t k; (k = element_size(in)) > 0;) {
                Bytes el(in.begin(), in.begin() + static_cast<long>(k));
                in.erase(in.begin(), in.begin() + static_cast<long>(k));
                Request req = parse_request(el);
                if (o.seen) o.seen->push_back(req);
                Bytes ans = o.answer ? o.answer(req) : Bytes{};
                if (!ans.empty()) {
                    SSL_write(t.ssl, ans.data(), static_cast<int>(ans.size()));
                    Bytes wire = drain(t.wb);
                    if (!send_all(fd, wire.data(), wire.size())) return true;
                }
            }
            continue;
        }
        int e = SSL_get_error(t.ssl, n);
        Bytes wire = drain(t.wb);   // e.g. session tickets, alerts
        if (!wire.empty()) send_all(fd, wire.data(), wire.size());
        if (e != SSL_ERROR_WANT_READ || !feed(fd, t.rb)) return true;   // closed: the step is done
    }
}

} // namespace

ScriptedServer::Step tls_step(TlsStepOptions options) {
    return [options](ScriptedServer::Conn &c) { return run(c, options); };
}

} // namespace velorn_test
