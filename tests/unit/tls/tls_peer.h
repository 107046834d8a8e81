// tls_peer.h - a loopback LDAP server for the SSL tests: it speaks LDAP
// over TLS from the first octet (ldaps) or after a StartTLS answer, answers
// binds and searches (each search finds one entry named by its base), and
// can refuse StartTLS, or accept it and then stall, send garbage or close
// instead of the handshake.
#ifndef VELORN_TESTS_UNIT_TLS_PEER_H
#define VELORN_TESTS_UNIT_TLS_PEER_H

#include <atomic>
#include <string>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "support/scripted_server.h"
#include "unit/seckit/seckit_fixture.h"

namespace tls_test {

using velorn_test::Bytes;

// Ldaps: TLS from the first octet. StartTls: requests in the clear until
// StartTLS. PlainThenTls: one request answered in the clear, then TLS
// without a StartTLS request (the deprecated ldap_ssl_start).
enum class Mode { Ldaps, StartTls, PlainThenTls };
// After the ldaps accept or the StartTLS answer: a real handshake, silence,
// garbage, a close, or the start of a ServerHello record followed by
// silence or a close.
enum class Then { Handshake, Stall, Garbage, Close, PartStall, PartClose };

struct PeerOptions {
    Mode mode = Mode::Ldaps;
    const seckit_test::Cert *cert = nullptr;
    int family = AF_INET;
    int starttls_code = 0;       // the StartTLS answer
    Then then = Then::Handshake;
    X509 *client_ca = nullptr;   // set: a client certificate is asked for
    int connections = 1;
};

// Reads and writes one connection, plain or through SSL.
struct Chan {
    int fd = -1;
    SSL *ssl = nullptr;
    bool read_exact(uint8_t *p, size_t n) {
        while (n > 0) {
            int r = ssl ? SSL_read(ssl, p, static_cast<int>(n)) : static_cast<int>(recv(fd, p, n, 0));
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    bool write_all(const Bytes &b) {
        size_t off = 0;
        while (off < b.size()) {
            int w = ssl ? SSL_write(ssl, b.data() + off, static_cast<int>(b.size() - off))
                        : static_cast<int>(send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL));
            if (w <= 0) return false;
            off += static_cast<size_t>(w);
        }
        return true;
    }
    // One whole BER element.
    bool read_element(Bytes *out) {
        uint8_t h[2];
        if (!read_exact(h, 2)) return false;
        out->assign(h, h + 2);
        size_t len = h[1];
        if (h[1] & 0x80) {
            size_t k = h[1] & 0x7f;
            if (k == 0 || k > 4) return false;
            uint8_t l[4];
            if (!read_exact(l, k)) return false;
            len = 0;
            for (size_t i = 0; i < k; ++i) len = len << 8 | l[i];
            out->insert(out->end(), l, l + k);
        }
        if (len > (64u << 20)) return false;
        size_t at = out->size();
        out->resize(at + len);
        return read_exact(out->data() + at, len);
    }
};

// The base DN of a SearchRequest element, "" when it cannot be read.
inline std::string search_base(const Bytes &m) {
    size_t p = 0;
    auto header = [&](size_t *len) -> bool {
        if (p + 2 > m.size()) return false;
        p++;
        size_t l = m[p++];
        if (l & 0x80) {
            size_t k = l & 0x7f;
            if (k > 4 || p + k > m.size()) return false;
            l = 0;
            for (size_t i = 0; i < k; ++i) l = l << 8 | m[p++];
        }
        *len = l;
        return p + l <= m.size();
    };
    size_t len = 0;
    if (!header(&len)) return "";   // LDAPMessage
    if (!header(&len)) return "";   // messageID
    p += len;
    if (!header(&len)) return "";   // SearchRequest
    if (!header(&len)) return "";   // baseObject
    return std::string(m.begin() + static_cast<long>(p), m.begin() + static_cast<long>(p + len));
}

class LdapTlsPeer {
  public:
    explicit LdapTlsPeer(const PeerOptions &o) : o_(o), lst_(o.family) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx_, o.cert->cert);
        SSL_CTX_use_PrivateKey(ctx_, o.cert->key);
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        if (o.client_ca) {
            X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), o.client_ca);
            SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        }
        th_ = std::thread([this] {
            for (int i = 0; i < o_.connections; ++i) serve_one();
        });
    }
    ~LdapTlsPeer() {
        stop_ = true;
        if (th_.joinable()) th_.join();
        SSL_CTX_free(ctx_);
    }
    int port() const { return lst_.port; }
    void join() {
        if (th_.joinable()) th_.join();
    }
    std::atomic<int> handshakes{0};
    std::atomic<int> requests{0};
    std::atomic<int> close_notify{0};
    std::atomic<int> client_certs{0};

  private:
    void serve_one() {
        int fd = lst_.accept_one();
        if (fd < 0) return;
        Chan ch{fd, nullptr};
        if (o_.mode == Mode::StartTls) {
            // Requests before StartTLS are answered in the clear.
            Bytes m;
            velorn_test::Request r;
            for (;;) {
                if (!ch.read_element(&m)) return finish(ch);
                r = velorn_test::parse_request(m);
                if (r.op_tag == 0x77) break;
                if (!answer(ch, m)) return finish(ch);
            }
            ++requests;
            ch.write_all(velorn_test::extended_response(r.msgid, o_.starttls_code, ""));
            if (o_.starttls_code != 0) {
                serve(ch);   // refused: the conversation goes on in the clear
                return finish(ch);
            }
        }
        if (o_.mode == Mode::PlainThenTls) {
            Bytes m;
            if (!ch.read_element(&m) || !answer(ch, m)) return finish(ch);
        }
        switch (o_.then) {
        case Then::Stall:
            for (int i = 0; i < 80 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return finish(ch);
        case Then::Garbage: {
            Bytes junk(4096);
            for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 131 + 7);
            ch.write_all(junk);
            seckit_test::drain_until_closed(fd);
            return finish(ch);
        }
        case Then::Close: return finish(ch);
        case Then::PartStall:
        case Then::PartClose: {
            Bytes hello;
            if (!read_client_hello(ch, &hello)) return finish(ch);
            // A record header announcing a ServerHello, and its first octets.
            ch.write_all({0x16, 0x03, 0x03, 0x00, 0x7a, 0x02, 0x00, 0x00, 0x76, 0x03, 0x03, 0x11, 0x22});
            if (o_.then == Then::PartStall)
                for (int i = 0; i < 80 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return finish(ch);
        }
        case Then::Handshake: break;
        }
        ch.ssl = SSL_new(ctx_);
        SSL_set_fd(ch.ssl, fd);
        if (SSL_accept(ch.ssl) != 1) {
            seckit_test::drain_until_closed(fd);
            return finish(ch);
        }
        ++handshakes;
        if (SSL_get0_peer_certificate(ch.ssl)) ++client_certs;
        serve(ch);
        if (SSL_get_shutdown(ch.ssl) & SSL_RECEIVED_SHUTDOWN) ++close_notify;
        finish(ch);
    }
    // The client's first TLS record.
    static bool read_client_hello(Chan &ch, Bytes *out) {
        uint8_t h[5];
        if (!ch.read_exact(h, 5) || h[0] != 0x16) return false;
        size_t len = static_cast<size_t>(h[3]) << 8 | h[4];
        out->resize(len);
        return ch.read_exact(out->data(), len);
    }
    // Answers one request; false when the conversation ends.
    bool answer(Chan &ch, const Bytes &m) {
        velorn_test::Request r = velorn_test::parse_request(m);
        ++requests;
        switch (r.op_tag) {
        case 0x60: return ch.write_all(velorn_test::ldap_result_message(r.msgid, 0x61, 0));
        case 0x63: {
            std::string base = search_base(m);
            Bytes out = velorn_test::search_entry(r.msgid, base, {{"cn", {"peer"}}});
            Bytes done = velorn_test::ldap_result_message(r.msgid, 0x65, 0);
            out.insert(out.end(), done.begin(), done.end());
            return ch.write_all(out);
        }
        case 0x77: return ch.write_all(velorn_test::extended_response(r.msgid, 1, "TLS already started"));
        default: return false;   // unbind, or something this peer does not speak
        }
    }
    void serve(Chan &ch) {
        Bytes m;
        while (ch.read_element(&m))
            if (!answer(ch, m)) return;
    }
    void finish(Chan &ch) {
        if (ch.ssl) {
            SSL_shutdown(ch.ssl);
            SSL_free(ch.ssl);
            ch.ssl = nullptr;
        }
        close(ch.fd);
        ERR_clear_error();
    }
    PeerOptions o_;
    seckit_test::Listener lst_;
    SSL_CTX *ctx_ = nullptr;
    std::thread th_;
    std::atomic<bool> stop_{false};
};

} // namespace tls_test

#endif
