// locate_transport_test.cpp - the DNS client's transport against a hostile
// responder on loopback: replies with another id, another question or
// from another port are passed over within one deadline, a stream that
// stalls or closes mid-reply ends in a connection error by the time-out,
// and a whole TCP reply of 60 records gives 60 entries.
//
// The library always asks port 53; these tests open the client's socket
// to the responder's address themselves and then run the lookup on it.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "ldap.h"
#include "locate/locate.h"
#include "support/sockets.h"
#include "unit/locate/dns_reply.h"

using namespace dnsreply;

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(int port = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int bound(int type) {
    int sd = ldap_net::open_socket(AF_INET, type, 0);
    sockaddr_in a = loopback();
    EXPECT_EQ(bind(sd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    if (type == SOCK_STREAM) {
        EXPECT_EQ(listen(sd, 4), 0);
    }
    return sd;
}

sockaddr_in address_of(int sd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(sd, reinterpret_cast<sockaddr *>(&a), &len);
    return a;
}

// The reply to a query: its id and question, our flags and records.
Bytes answer(const Bytes &query, unsigned flags, const std::vector<Bytes> &records, unsigned id_xor = 0) {
    unsigned id = (static_cast<unsigned char>(query[0]) << 8 | static_cast<unsigned char>(query[1])) ^ id_xor;
    Bytes out = u16(id) + u16(flags) + u16(1) + u16(static_cast<unsigned>(records.size())) + u16(0) + u16(0) +
                query.substr(12);
    for (auto &r : records) out += r;
    return out;
}

bool is_host_query(const Bytes &query) { return query[query.size() - 3] == 16; }

struct Client {
    ldapdns_state st;
    char domain[16] = "example.com";
    explicit Client(int timeout) {
        ldapdns_state_init(&st);
        st.timeout = timeout;
        st.domain = domain;
        st.service = strdup("_ldap");
        st.query_name = strdup("_ldap._tcp.example.com");
    }
    ~Client() { ldapdns_state_release(&st); }
    int connect_to(const sockaddr_in &a, int transport) {
        st.transport = transport;
        return ldapdns_connect_addr(&st, reinterpret_cast<const sockaddr *>(&a), sizeof a, transport);
    }
    int count() const {
        int n = 0;
        for (server_info *e = st.current; e; e = e->next) ++n;
        return n;
    }
};

// A responder's socket, closed after the responder thread (declared
// later) has been joined.
struct Fd {
    int sd;
    ~Fd() { ldap_net::close_socket(sd); }
    operator int() const { return sd; }
};

// Runs fn on its own thread and joins it at the end of the scope.
struct Peer {
    std::thread th;
    explicit Peer(std::function<void()> fn) : th(std::move(fn)) {}
    ~Peer() { th.join(); }
};

Bytes recv_datagram(int sd, sockaddr_in *from, int ms = 3000) {
    if (velorn_test::wait_for(sd, POLLIN, ms) != 1) return {};
    char buf[600];
    socklen_t len = sizeof *from;
    long n = recvfrom(sd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(from), &len);
    return n > 0 ? Bytes(buf, static_cast<size_t>(n)) : Bytes();
}

void send_to(int sd, const Bytes &b, const sockaddr_in &to) {
    sendto(sd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

TEST(DnsTransport, UdpTakesOnlyOurReply) {
    Fd udp{bound(SOCK_DGRAM)}, other{bound(SOCK_DGRAM)};
    Client c(3);
    ASSERT_EQ(c.connect_to(address_of(udp), 1), LDAP_SUCCESS);
    Peer peer([&] {
        sockaddr_in from{};
        Bytes q = recv_datagram(udp, &from);
        if (q.size() < 12) return;
        Bytes good = answer(q, 0x8180, {rr(qptr(), 33, srv(0, 0, 389, name("ldap1.example.com")))});
        send_to(udp, answer(q, 0x8180, {rr(qptr(), 33, srv(0, 0, 1, name("wrongid")))}, 1), from);
        send_to(other, good, from);   // our reply, but from another port
        Bytes otherq = good;
        otherq[13] = 'X';            // our id, another question
        send_to(udp, otherq, from);
        send_to(udp, good, from);
        Bytes h = recv_datagram(udp, &from);
        if (h.size() < 12 || !is_host_query(h)) return;
        send_to(udp, answer(h, 0x8180, {rr(qptr(), 16, txt({"ldapinfo:from the host query"}))}), from);
    });
    ASSERT_EQ(ldapdns_query_service(&c.st, "unused", 1), LDAP_SUCCESS);
    ASSERT_EQ(c.count(), 1);
    EXPECT_STREQ(c.st.current->host, "ldap1.example.com");
    EXPECT_EQ(c.st.current->port, 389);
    EXPECT_STREQ(c.st.current->info, "from the host query");
}

TEST(DnsTransport, WrongRepliesDoNotRestartTheWait) {
    Fd udp{bound(SOCK_DGRAM)};
    Client c(1);
    ASSERT_EQ(c.connect_to(address_of(udp), 1), LDAP_SUCCESS);
    std::atomic<bool> stop{false};
    Peer peer([&] {
        sockaddr_in from{};
        Bytes q = recv_datagram(udp, &from);
        if (q.size() < 12) return;
        // A wrong reply every 100 ms for 3 seconds.
        for (int i = 0; i < 30 && !stop; ++i) {
            send_to(udp, answer(q, 0x8180, {}, 0x55), from);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    auto t0 = Clock::now();
    EXPECT_EQ(ldapdns_query_service(&c.st, "unused", 1), LDAP_CONNECT_ERROR);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    stop = true;
    EXPECT_GE(s, 0.9);
    EXPECT_LT(s, 1.8) << "one deadline for the reply";
}

// A TCP responder that answers each framed query with what reply() gives
// (raw octets, the length prefix included), until it gives an empty string
// or the client closes. With once, it closes after the first answer; with
// stall too, it holds the connection for two seconds first.
void serve_tcp(int listener, std::function<Bytes(const Bytes &)> reply, bool once = false, bool stall = false) {
    if (velorn_test::wait_for(listener, POLLIN, 3000) != 1) return;
    int sd = static_cast<int>(accept(listener, nullptr, nullptr));
    // A client that fails half way never closes: do not wait for it forever.
    velorn_test::receive_timeout(sd, 5);
    for (;;) {
        unsigned char pre[2];
        if (!velorn_test::recv_exactly(sd, pre, 2)) break;
        size_t n = static_cast<size_t>(pre[0] << 8 | pre[1]);
        Bytes q(n, '\0');
        if (!velorn_test::recv_exactly(sd, q.data(), n)) break;
        Bytes out = reply(q);
        if (out.empty()) break;
        ldap_net::send_some(sd, out.data(), out.size());
        if (once) {
            if (stall) std::this_thread::sleep_for(std::chrono::seconds(2));
            break;
        }
    }
    ldap_net::close_socket(sd);
}

Bytes framed(const Bytes &m) { return u16(static_cast<unsigned>(m.size())) + m; }

TEST(DnsTransport, TcpStallAndCloseMidReply) {
    for (bool stall : {true, false}) {
        SCOPED_TRACE(stall ? "stall" : "close");
        Fd tcp{bound(SOCK_STREAM)};
        Client c(1);
        ASSERT_EQ(c.connect_to(address_of(tcp), 2), LDAP_SUCCESS);
        Peer peer([&] {
            serve_tcp(tcp, [](const Bytes &q) {
                Bytes whole = framed(answer(q, 0x8180, {rr(qptr(), 33, srv(0, 0, 389, name("h.example.com")))}));
                return whole.substr(0, 20);   // the prefix and part of the message
            }, true, stall);
        });
        auto t0 = Clock::now();
        EXPECT_EQ(ldapdns_query_service(&c.st, "unused", 2), LDAP_CONNECT_ERROR);
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (stall) {
            EXPECT_GE(s, 0.9);
            EXPECT_LT(s, 1.8) << "the deadline covers TCP reads";
        } else {
            EXPECT_LT(s, 0.9);
        }
        EXPECT_EQ(c.st.current, nullptr);
    }
}

TEST(DnsTransport, TcpWholeReplyOfSixtyRecords) {
    Fd tcp{bound(SOCK_STREAM)};
    Client c(3);
    ASSERT_EQ(c.connect_to(address_of(tcp), 2), LDAP_SUCCESS);
    Peer peer([&] {
        serve_tcp(tcp, [](const Bytes &q) {
            if (is_host_query(q)) return framed(answer(q, 0x8183, {}));   // no such name: entry kept
            std::vector<Bytes> recs;
            for (int i = 0; i < 60; ++i)
                recs.push_back(rr(qptr(), 33, srv(static_cast<unsigned>(i % 3), 10, 0,
                                                  name("h" + std::to_string(i) + ".example.com"))));
            return framed(answer(q, 0x8180, recs));
        });
    });
    ASSERT_EQ(ldapdns_query_service(&c.st, "unused", 2), LDAP_SUCCESS);
    EXPECT_EQ(c.count(), 60);
    unsigned prev = 0;
    for (server_info *e = c.st.current; e; e = e->next) {
        EXPECT_GE(e->priority, prev);
        prev = e->priority;
        EXPECT_EQ(e->port, 389) << "port 0 becomes 389";
    }
    ldapdns_close(&c.st);
}

TEST(DnsTransport, TcpConnectRefused) {
    int tcp = bound(SOCK_STREAM);
    sockaddr_in a = address_of(tcp);
    ldap_net::close_socket(tcp);
    Client c(1);
    EXPECT_EQ(c.connect_to(a, 2), LDAP_CONNECT_ERROR);
    EXPECT_EQ(c.st.sd, -1);
}

} // namespace
