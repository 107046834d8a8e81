// scripted_server.cpp - the scripted loopback LDAP server of the tests.
// One thread runs the script; the mutex guards the script, the records
// and the flags. Sends use MSG_NOSIGNAL, so a client that went away never
// raises SIGPIPE in the test process.
#include "support/scripted_server.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstring>

#include "support/hex_text.h"

namespace {

// The few socket calls the server makes, on POSIX sockets or Winsock 2.
// Sockets are ints on both (a 32-bit process's SOCKET values fit).
#ifdef _WIN32
int sock_error() { return WSAGetLastError(); }
bool sock_again(int err) { return err == WSAEWOULDBLOCK; }
bool sock_interrupted(int err) { return err == WSAEINTR; }
// A non-blocking connect still under way reports WSAEWOULDBLOCK on Winsock, where POSIX reports
// EINPROGRESS, so this test matches sock_again() here.
bool sock_in_progress(int err) { return err == WSAEWOULDBLOCK; }

// Winsock is started per server and cleaned up with it.
void sock_startup() {
    WSADATA data;
    // Winsock counts its startups, so several servers in one process can each call this as long as
    // each one also makes its own WSACleanup call.
    WSAStartup(MAKEWORD(2, 2), &data);
}
void sock_cleanup() { WSACleanup(); }

int set_nonblocking(SOCKET s) {
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on);
}

int open_stream(bool nonblocking) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return -1;
    // Clears handle inheritance so that child processes do not keep the port or connection open;
    // SOCK_CLOEXEC does this on the POSIX side.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    if (nonblocking) set_nonblocking(s);
    // INVALID_SOCKET was already turned into -1 above, so callers on both platforms can test for
    // fd < 0.
    return static_cast<int>(s);
}

void close_sock(int fd) { closesocket(static_cast<SOCKET>(fd)); }

int poll_one(int fd, short events, int timeout_ms) {
    WSAPOLLFD p = {static_cast<SOCKET>(fd), events, 0};
    return WSAPoll(&p, 1, timeout_ms);
}

// Accepted sockets are non-blocking: sends never wait (as MSG_DONTWAIT
// does on Linux).
int accept_sock(int listen_fd) {
    SOCKET s = ::accept(static_cast<SOCKET>(listen_fd), nullptr, nullptr);
    if (s == INVALID_SOCKET) return -1;
    set_nonblocking(s);
    return static_cast<int>(s);
}

long send_nowait(int fd, const uint8_t *p, size_t n) {
    // Winsock takes the length as an int. A larger buffer is cut to the int maximum, and the loop
    // in Conn::send() sends the rest from the count returned.
    int len = n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n);
    return ::send(static_cast<SOCKET>(fd), reinterpret_cast<const char *>(p), len, 0);
}

long recv_sock(int fd, uint8_t *p, size_t n, int flags) {
    return ::recv(static_cast<SOCKET>(fd), reinterpret_cast<char *>(p), static_cast<int>(n), flags);
}

void reuse_addr(int fd) {
    BOOL one = TRUE;
    setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&one), sizeof one);
}
#else
int sock_error() { return errno; }
bool sock_again(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
bool sock_interrupted(int err) { return err == EINTR; }
bool sock_in_progress(int err) { return err == EINPROGRESS; }
// POSIX sockets need no setup; the empty pair lets the constructors and destructors call it on
// both platforms.
void sock_startup() {}
void sock_cleanup() {}

int open_stream(bool nonblocking) {
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
}

void close_sock(int fd) { ::close(fd); }

int poll_one(int fd, short events, int timeout_ms) {
    struct pollfd p = {fd, events, 0};
    return poll(&p, 1, timeout_ms);
}

// accept4 sets close-on-exec in the same call, since an accepted socket does not take that flag
// from the listener. The socket stays blocking: reads follow a poll, and send_nowait() asks for no
// waiting on each call.
int accept_sock(int listen_fd) { return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC); }

long send_nowait(int fd, const uint8_t *p, size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT); }

long recv_sock(int fd, uint8_t *p, size_t n, int flags) { return ::recv(fd, p, n, flags); }

void reuse_addr(int fd) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}
#endif

} // namespace

namespace velorn_test {

Bytes hex(const std::string &text) {
    std::string octets = unhex(text);
    return Bytes(octets.begin(), octets.end());
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes ber_length(size_t n) {
    // Short form: lengths up to 127 are the octet itself, so 5 gives 05.
    if (n < 0x80) return {static_cast<uint8_t>(n)};
    Bytes digits;
    // Peels off the low octet and puts it in front, which leaves the digits in big-endian order
    // without leading zeros. 300 gives 01 2c, and with the count octet below 82 01 2c; 128 gives
    // 81 80.
    for (size_t v = n; v; v >>= 8) digits.insert(digits.begin(), static_cast<uint8_t>(v & 0xff));
    Bytes out{static_cast<uint8_t>(0x80 | digits.size())};
    out.insert(out.end(), digits.begin(), digits.end());
    return out;
}

Bytes ber_tlv(uint8_t tag, const Bytes &contents) {
    Bytes out{tag};
    Bytes len = ber_length(contents.size());
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

Bytes ber_int(uint8_t tag, long value) {
    Bytes c;
    // Shortest two's complement form, from eight octets whatever the width
    // of long (four on Windows).
    const uint64_t v = static_cast<uint64_t>(static_cast<int64_t>(value));
    // Most significant octet first. The loop below then drops a leading 00 or ff while the next
    // octet still carries the same sign bit: 128 ends as 00 80, since a bare 80 would read as
    // -128, and -1 ends as ff.
    for (int i = 7; i >= 0; --i) c.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xff));
    while (c.size() > 1 && ((c[0] == 0 && !(c[1] & 0x80)) || (c[0] == 0xff && (c[1] & 0x80)))) c.erase(c.begin());
    return ber_tlv(tag, c);
}

Bytes ber_str(uint8_t tag, const std::string &s) { return ber_tlv(tag, Bytes(s.begin(), s.end())); }

// op_contents must already be encoded; just the two enclosing headers and the id are added here,
// with lengths computed from the inside out.
Bytes ldap_message(int msgid, uint8_t op_tag, const Bytes &op_contents) {
    return ber_tlv(0x30, concat({ber_int(0x02, msgid), ber_tlv(op_tag, op_contents)}));
}

Bytes ldap_result_message(int msgid, uint8_t op_tag, int code, const std::string &matched, const std::string &text) {
    // Result code, matched name and text, in that order; empty strings still go out as 04 00. For
    // id 1, tag 0x61 and code 0 the whole message is 30 0c 02 01 01 61 07 0a 01 00 04 00 04 00.
    return ldap_message(msgid, op_tag, concat({ber_int(0x0a, code), ber_str(0x04, matched), ber_str(0x04, text)}));
}

Bytes referral_result(int msgid, uint8_t op_tag, const std::vector<std::string> &urls, const std::string &matched,
                      const std::string &text) {
    Bytes list;
    for (const auto &u : urls) {
        Bytes one = ber_str(0x04, u);
        list.insert(list.end(), one.begin(), one.end());
    }
    // The URL list follows the three ordinary result fields under its own tag 0xa3. With no URLs
    // it is still sent, as a3 00.
    return ldap_message(msgid, op_tag,
                        concat({ber_int(0x0a, 10), ber_str(0x04, matched), ber_str(0x04, text), ber_tlv(0xa3, list)}));
}

Bytes search_reference(int msgid, const std::vector<std::string> &urls) {
    Bytes list;
    for (const auto &u : urls) {
        Bytes one = ber_str(0x04, u);
        list.insert(list.end(), one.begin(), one.end());
    }
    // The URL strings sit directly inside the operation element, with no inner list wrapper as in
    // referral_result().
    return ldap_message(msgid, 0x73, list);
}

Bytes search_entry(int msgid, const std::string &dn,
                   const std::vector<std::pair<std::string, std::vector<std::string>>> &attrs) {
    Bytes list;
    for (const auto &a : attrs) {
        Bytes vals;
        for (const auto &v : a.second) {
            Bytes s = ber_str(0x04, v);
            vals.insert(vals.end(), s.begin(), s.end());
        }
        // Each attribute is a sequence of its type and a set of values. An attribute without
        // values keeps an empty set, 31 00, and an entry without attributes keeps an empty list,
        // 30 00.
        Bytes one = ber_tlv(0x30, concat({ber_str(0x04, a.first), ber_tlv(0x31, vals)}));
        list.insert(list.end(), one.begin(), one.end());
    }
    return ldap_message(msgid, 0x64, concat({ber_str(0x04, dn), ber_tlv(0x30, list)}));
}

Bytes extended_response(int msgid, int code, const std::string &text, const std::string &name,
                        const std::string &value) {
    Bytes op = concat({ber_int(0x0a, code), ber_str(0x04, ""), ber_str(0x04, text)});
    // Optional fields are told apart by tag, so leaving one out does not shift the other. An empty
    // string means absent; a field that is present but empty cannot be built with this function.
    if (!name.empty()) op = concat({op, ber_str(0x8a, name)});
    if (!value.empty()) op = concat({op, ber_str(0x8b, value)});
    return ldap_message(msgid, 0x78, op);
}

Bytes notice_of_disconnection(int code, const std::string &text) {
    // Message id 0 marks a message that answers no request, so a client cannot match it to an
    // operation of its own.
    return extended_response(0, code, text, "1.3.6.1.4.1.1466.20036");
}

Bytes intermediate_response(int msgid, const std::string &name) {
    return ldap_message(msgid, 0x79, ber_str(0x80, name));
}

// The length is a bare claim: announced_header(0x30, 65536) is the five octets 30 83 01 00 00,
// after which a reader waits for contents.
Bytes announced_header(uint8_t tag, size_t announced) { return concat({{tag}, ber_length(announced)}); }

namespace {

// Whether b starts with a whole element (its size in *total), needs more
// octets, or has a length form this framer refuses (indefinite, or more
// than four length octets).
enum class Frame { Need, Ok, Bad };
// Sets *total for Frame::Ok alone; the other results leave it untouched. The tag is taken to be
// one octet.
Frame frame(const Bytes &b, size_t *total) {
    if (b.size() < 2) return Frame::Need;
    size_t hdr = 2;
    size_t len = b[1];
    if (len & 0x80) {
        size_t n = len & 0x7f;
        if (n == 0 || n > 4) return Frame::Bad;
        if (b.size() < 2 + n) return Frame::Need;
        len = 0;
        // Big-endian length octets: for 30 82 01 00 len becomes 1, then 256, and with a header of
        // 4 the total is 260.
        for (size_t i = 0; i < n; ++i) len = len << 8 | b[2 + i];
        hdr += n;
    }
    if (b.size() < hdr + len) return Frame::Need;
    *total = hdr + len;
    return Frame::Ok;
}

// Reads one definite-length element header at b[*pos]; -1 on failure.
long read_len(const Bytes &b, size_t *pos) {
    // On success *pos ends at the first octet of the contents. Whether the contents fit in b is
    // not checked here; parse_request() checks that itself for the id.
    if (*pos >= b.size()) return -1;
    size_t len = b[(*pos)++];
    if (len & 0x80) {
        size_t n = len & 0x7f;
        if (n == 0 || n > 4 || *pos + n > b.size()) return -1;
        len = 0;
        for (size_t i = 0; i < n; ++i) len = len << 8 | b[(*pos)++];
    }
    return static_cast<long>(len);
}

} // namespace

// Gives up at the first thing it cannot decode, leaving msgid and op_tag at -1. The octets are
// stored first, so a malformed request can still be inspected in the records.
Request parse_request(const Bytes &octets) {
    Request r;
    r.octets = octets;
    size_t pos = 0;
    // The outer length is checked for form alone, its value is not used. The conditions rely on
    // left-to-right evaluation, because each one moves pos for the next.
    if (octets.size() < 2 || octets[pos++] != 0x30 || read_len(octets, &pos) < 0) return r;
    if (pos >= octets.size() || octets[pos++] != 0x02) return r;
    long n = read_len(octets, &pos);
    if (n <= 0 || n > 4 || pos + static_cast<size_t>(n) > octets.size()) return r;
    // Starting from -1 when the top bit is set carries the sign into the upper octets. The id
    // octets 01 00 go from 0 through 1 to 256.
    long id = (octets[pos] & 0x80) ? -1 : 0;
    for (long i = 0; i < n; ++i) id = (id << 8) | octets[pos++];
    r.msgid = static_cast<int>(id);
    // A message that ends after its id keeps op_tag at -1 although msgid is set.
    if (pos < octets.size()) r.op_tag = octets[pos];
    return r;
}

/* ---- connection ------------------------------------------------------------ */

bool ScriptedServer::Conn::read_request(Request *out, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        size_t total = 0;
        // The buffer is looked at before the clock and the socket, so requests that arrived
        // together in one recv are returned by successive calls without waiting for more input.
        Frame f = frame(inbuf_, &total);
        if (f == Frame::Bad) return false;
        if (f == Frame::Ok) {
            Bytes el(inbuf_.begin(), inbuf_.begin() + static_cast<long>(total));
            // Removes just this element; octets of the next request stay buffered.
            inbuf_.erase(inbuf_.begin(), inbuf_.begin() + static_cast<long>(total));
            *out = parse_request(el);
            server_->record(*out);
            return true;
        }
        // A time-out keeps a partly received request in inbuf_, and a later call completes it.
        // hold() and serve() depend on this with their 50 ms reads.
        if (fd_ < 0 || server_->stopping() || std::chrono::steady_clock::now() >= deadline) return false;
        // Waits in slices of 20 ms so that a stop request is noticed long before timeout_ms has
        // passed.
        int rc = poll_one(fd_, POLLIN, 20);
        if (rc < 0 && !sock_interrupted(sock_error())) return false;
        if (rc <= 0) continue;
        uint8_t buf[4096];
        long n = recv_sock(fd_, buf, sizeof buf, 0);
        // The peer closed or the read failed. fd_ stays set, so open() still returns true; hold()
        // and serve() therefore look at the socket themselves.
        if (n <= 0) return false;
        inbuf_.insert(inbuf_.end(), buf, buf + n);
    }
}

bool ScriptedServer::Conn::send(const Bytes &octets, size_t chunk, int pause_ms) {
    size_t off = 0;
    while (off < octets.size()) {
        if (fd_ < 0 || server_->stopping()) return false;
        size_t n = chunk ? std::min(chunk, octets.size() - off) : octets.size() - off;
        // Never blocks: a client that stops reading must not keep the
        // script (and the destructor joining it) waiting.
        long w = send_nowait(fd_, octets.data() + off, n);
        if (w < 0) {
            int err = sock_error();
            if (sock_interrupted(err)) continue;
            if (sock_again(err)) {
                // The send buffer is full: wait briefly for room, then recheck the stop flag at
                // the top of the loop. There is no time limit of its own, so a client that does
                // not read holds this step until the server stops.
                poll_one(fd_, POLLOUT, 20);
                continue;
            }
            return false;
        }
        // The kernel may take fewer octets than offered; the next round continues after those it
        // took.
        off += static_cast<size_t>(w);
        // Pauses fall between pieces and not after the last one: 14 octets with chunk 1 pause 13
        // times when each send succeeds at once.
        if (chunk && pause_ms > 0 && off < octets.size())
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    return true;
}

void ScriptedServer::Conn::close() {
    if (fd_ >= 0) close_sock(fd_);
    fd_ = -1;
    // Leftover octets must not be framed as the start of the next connection's first request.
    // Closing twice is harmless, since fd_ is already -1.
    inbuf_.clear();
}

/* ---- server ----------------------------------------------------------------- */

ScriptedServer::ScriptedServer() {
    sock_startup();
    listen_fd_ = open_stream(false);
    reuse_addr(listen_fd_);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname() reads back below. If bind or
    // listen fails, port_ stays 0.
    a.sin_port = 0;
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(listen_fd_, 16) == 0) {
        socklen_t len = sizeof a;
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    // Started last, because run() uses the listening socket and the members set up before it.
    thread_ = std::thread([this] { run(); });
}

ScriptedServer::~ScriptedServer() {
    {
        std::lock_guard<std::mutex> g(mu_);
        stop_ = true;
    }
    // Wakes run() if it is waiting for a step; a step already running sees the flag through
    // stopping(). The listening socket is closed after the join, as the thread may still be
    // polling it.
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close_sock(listen_fd_);
    sock_cleanup();
}

std::string ScriptedServer::host() const { return "127.0.0.1:" + std::to_string(port_); }

// Takes mu_, which is not recursive, so it must not be called with the mutex held. Steps may call
// it because run() releases the lock around them.
bool ScriptedServer::stopping() const {
    std::lock_guard<std::mutex> g(mu_);
    return stop_;
}

void ScriptedServer::record(const Request &r) {
    std::lock_guard<std::mutex> g(mu_);
    requests_.push_back(r);
}

bool ScriptedServer::accept_conn(Conn &c, int timeout_ms) {
    // The previous connection ends before the wait for the next one starts, so its client sees the
    // close even if nobody else connects.
    c.close();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!stopping() && std::chrono::steady_clock::now() < deadline) {
        if (poll_one(listen_fd_, POLLIN, 20) <= 0) continue;
        int fd = accept_sock(listen_fd_);
        if (fd < 0) continue;
        c.fd_ = fd;
        // Guards the counter, which test threads read; the Conn itself belongs to the script
        // thread and needs no lock.
        std::lock_guard<std::mutex> g(mu_);
        ++accepted_;
        return true;
    }
    return false;
}

// open() reports this side's descriptor. A connection the client has dropped still counts as open
// until the script closes it, so moving on to another client takes close() or accept().
bool ScriptedServer::ensure_conn(Conn &c) { return c.open() || accept_conn(c, 10000); }

ScriptedServer &ScriptedServer::then(Step step) {
    // A custom step always talks to a client: it gets the current
    // connection, or the next one accepted.
    return add_step([this, step](Conn &c) { return ensure_conn(c) && step(c); });
}

// Steps can be added while the script runs: run() picks up each new one after the wake-up below.
// Returning *this allows chaining.
ScriptedServer &ScriptedServer::add_step(Step step) {
    {
        std::lock_guard<std::mutex> g(mu_);
        steps_.push_back(std::move(step));
        done_ = false;
    }
    cv_.notify_all();
    return *this;
}

ScriptedServer &ScriptedServer::accept() {
    return add_step([this](Conn &c) { return accept_conn(c, 10000); });
}

ScriptedServer &ScriptedServer::expect_request() { return expect_requests(1); }

ScriptedServer &ScriptedServer::expect_requests(int n) {
    return add_step([this, n](Conn &c) {
        if (!ensure_conn(c)) return false;
        for (int i = 0; i < n; ++i) {
            Request r;
            // The request can be dropped here because read_request() has already recorded it. The
            // default time limit applies to each request separately, not to all n together.
            if (!c.read_request(&r)) return false;
        }
        return true;
    });
}

ScriptedServer &ScriptedServer::reply(const Bytes &octets) {
    // The octets are captured by value: the step runs later on the script thread, when the
    // caller's buffer may be gone.
    return add_step([this, octets](Conn &c) { return ensure_conn(c) && c.send(octets); });
}

ScriptedServer &ScriptedServer::reply_split(const Bytes &octets, int pause_ms) {
    return add_step([this, octets, pause_ms](Conn &c) { return ensure_conn(c) && c.send(octets, 1, pause_ms); });
}

ScriptedServer &ScriptedServer::stall(int ms) {
    return add_step([this, ms](Conn &) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // Sleeps in short slices so that the destructor does not wait out a long stall. A stall
        // cut short this way still counts as success.
        while (!stopping() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return true;
    });
}

ScriptedServer &ScriptedServer::close() {
    // The close takes its turn in the script like the other steps. A later step that needs a
    // connection then accepts a new one.
    return add_step([](Conn &c) {
        c.close();
        return true;
    });
}

ScriptedServer &ScriptedServer::hold() {
    return add_step([this](Conn &c) {
        if (!ensure_conn(c)) return false;
        Request r;
        while (!stopping() && c.open()) {
            // false means either a quiet 50 ms or a closed peer. The poll and the one-octet peek
            // below tell them apart, and MSG_PEEK leaves real data in place for the next read.
            if (!c.read_request(&r, 50)) {
                // Peer closed: recv reports 0 octets.
                if (poll_one(c.fd_, POLLIN, 0) > 0) {
                    uint8_t b;
                    if (recv_sock(c.fd_, &b, 1, MSG_PEEK) <= 0) break;
                }
            }
        }
        return true;
    });
}

ScriptedServer &ScriptedServer::flood(int n, std::function<Bytes(int)> make) {
    return add_step([this, n, make](Conn &c) {
        if (!ensure_conn(c)) return false;
        Bytes batch;
        for (int i = 0; i < n; ++i) {
            Bytes one = make(i);
            batch.insert(batch.end(), one.begin(), one.end());
            // Sends once the batch reaches 64 KiB, or at the last message so that no remainder is
            // lost. Messages of 100 octets go out 656 at a time, as 65600 octets.
            if (batch.size() >= 65536 || i == n - 1) {
                if (!c.send(batch)) return false;
                batch.clear();
            }
        }
        return true;
    });
}

ScriptedServer &ScriptedServer::answer_then_close(int n, std::function<Bytes(const Request &)> answer) {
    return add_step([this, n, answer](Conn &c) {
        if (!ensure_conn(c)) return false;
        Bytes out;
        // All n requests are read before anything is sent, so the client must send them without
        // waiting for an answer in between.
        for (int i = 0; i < n; ++i) {
            Request r;
            if (!c.read_request(&r)) return false;
            Bytes one = answer(r);
            out.insert(out.end(), one.begin(), one.end());
        }
        bool ok = c.send(out);
        // Closes whether or not the send worked; its result was saved first and decides the step.
        c.close();
        return ok;
    });
}

ScriptedServer &ScriptedServer::serve(std::function<Bytes(const Request &)> answer) {
    return add_step([this, answer](Conn &c) {
        if (!ensure_conn(c)) return false;
        while (!stopping() && c.open()) {
            Request r;
            if (!c.read_request(&r, 50)) {
                if (poll_one(c.fd_, POLLIN, 0) > 0) {
                    uint8_t b;
                    if (recv_sock(c.fd_, &b, 1, MSG_PEEK) <= 0) break;
                }
                // Nothing complete arrived but the peer is still there; go round again so that the
                // stop flag is checked.
                continue;
            }
            Bytes out = answer(r);
            // A failed send ends the serving, but the step still returns true: a client leaving is
            // a normal end here, unlike in reply().
            if (!out.empty() && !c.send(out)) break;
        }
        return true;
    });
}

void ScriptedServer::run() {
    // One Conn lives across all steps, which is how a reply reaches the client whose request an
    // earlier step read.
    Conn conn;
    conn.server_ = this;
    for (;;) {
        Step step;
        {
            std::unique_lock<std::mutex> g(mu_);
            cv_.wait(g, [this] { return stop_ || next_step_ < steps_.size(); });
            // Stopping wins over steps still queued; those are not run.
            if (stop_) break;
            // Copied out under the lock, because add_step() may reallocate the vector while the
            // step runs.
            step = steps_[next_step_];
        }
        // Runs without the mutex, since steps lock it themselves through stopping() and record().
        bool ok = step(conn);
        {
            std::lock_guard<std::mutex> g(mu_);
            // Keeps the first failure. Steps are numbered from 0, so "step 2 failed" means the
            // third one queued.
            if (!ok && failure_.empty()) failure_ = "step " + std::to_string(next_step_) + " failed";
            // Moves on after the step has finished, so wait_done() cannot return success while the
            // last step is still running.
            ++next_step_;
            if (!ok) next_step_ = steps_.size();   // a failed script ends there
            done_ = next_step_ >= steps_.size();
        }
        cv_.notify_all();
    }
    conn.close();
}

bool ScriptedServer::wait_done(int timeout_ms) {
    std::unique_lock<std::mutex> g(mu_);
    // Covers the steps queued so far, so an empty script is done at once. After a time-out
    // failure() may be empty, which tells it from a failed step.
    bool ok = cv_.wait_for(g, std::chrono::milliseconds(timeout_ms),
                           [this] { return next_step_ >= steps_.size(); });
    return ok && failure_.empty();
}

std::string ScriptedServer::failure() const {
    std::lock_guard<std::mutex> g(mu_);
    return failure_;
}

std::vector<Request> ScriptedServer::requests() const {
    std::lock_guard<std::mutex> g(mu_);
    // Returns a copy, so a test can go through it while the script thread records more.
    return requests_;
}

int ScriptedServer::connections_accepted() const {
    std::lock_guard<std::mutex> g(mu_);
    return accepted_;
}

/* ---- a listener that never accepts ------------------------------------------ */

FullBacklogListener::FullBacklogListener() {
    sock_startup();
    listen_fd_ = open_stream(false);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On failure port_ stays 0 and full_ stays false, so a test should check full() before relying
    // on a hanging connect.
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listen_fd_, 0) != 0) return;
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The queue takes backlog + 1 connections; a few more than that make
    // sure, and the first connect that does not complete shows it full.
    for (int i = 0; i < 8 && !full_; ++i) {
        // Non-blocking, so that the connect which finds the queue full does not hang this
        // constructor.
        int fd = open_stream(true);
        if (fd < 0) break;
        // Stored before connecting, so the destructor closes it whatever the outcome. The fillers
        // stay open to keep their places in the queue.
        fillers_.push_back(fd);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) continue;
        if (!sock_in_progress(sock_error())) break;
        // Still not writable after 200 ms means the handshake is not completing, so the queue is
        // full. Any other poll result leaves full_ false and the loop tries another filler.
        if (poll_one(fd, POLLOUT, 200) == 0) full_ = true;
    }
}

FullBacklogListener::~FullBacklogListener() {
    for (int fd : fillers_) close_sock(fd);
    if (listen_fd_ >= 0) close_sock(listen_fd_);
    sock_cleanup();
}

} // namespace velorn_test
