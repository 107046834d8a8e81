// scripted_server.h - a scripted LDAP server for tests, on loopback.
//
// It listens on 127.0.0.1 (port chosen by the system), accepts connections
// and runs a script that reads like the conversation under test:
//
//   ScriptedServer server;
//   server.expect_request().reply(hex("30 0c 02 01 01 61 07 0a 01 00 04 00 04 00"));
//   ... client talks to server.port() ...
//   ASSERT_TRUE(server.wait_done());
//   server.requests()[0]   // the exact octets of the first request
//
// Every request is recorded as a whole BER element, framed by the server's
// own minimal length parser. Answers are raw octets (any message id, any
// order, malformed if the test wants), sent whole or one octet at a time
// with pauses; the script can stall or close the connection mid-message.
// For hostile peers there are builders for unsolicited notices and bare
// element headers, a flood step, an answer-some-then-close step, and a
// listener whose accept queue is full (below); a server that accepts and
// never answers is accept().hold().
// The script runs in the server's own thread; every public member is
// thread-safe. The destructor stops the thread and closes everything.
#ifndef VELORN_TESTS_SUPPORT_SCRIPTED_SERVER_H
#define VELORN_TESTS_SUPPORT_SCRIPTED_SERVER_H

#ifndef _WIN32
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace velorn_test {

using Bytes = std::vector<uint8_t>;

// "30 0c 02 01 01" (spaces optional) to octets.
Bytes hex(const std::string &text);
Bytes concat(std::initializer_list<Bytes> parts);

// BER pieces: a definite length, a primitive or constructed element.
Bytes ber_length(size_t n);
Bytes ber_tlv(uint8_t tag, const Bytes &contents);
Bytes ber_int(uint8_t tag, long value);
Bytes ber_str(uint8_t tag, const std::string &s);

// An LDAPMessage with the given id and protocol operation (tag and
// contents), optionally followed by raw controls.
Bytes ldap_message(int msgid, uint8_t op_tag, const Bytes &op_contents);
// An LDAPMessage carrying an LDAPResult: e.g. ldap_result_message(1, 0x65, 0)
// is a SearchResultDone with success.
Bytes ldap_result_message(int msgid, uint8_t op_tag, int code, const std::string &matched = "",
                          const std::string &text = "");
// A SearchResultEntry with attributes {type, values}.
Bytes search_entry(int msgid, const std::string &dn,
                   const std::vector<std::pair<std::string, std::vector<std::string>>> &attrs = {});

// An ExtendedResponse; name and value are left out when empty.
Bytes extended_response(int msgid, int code, const std::string &text, const std::string &name = "",
                        const std::string &value = "");
// A result with code 10 (Referral) carrying the URLs, and a search
// continuation reference (an empty list gives an empty reference).
Bytes referral_result(int msgid, uint8_t op_tag, const std::vector<std::string> &urls,
                      const std::string &matched = "", const std::string &text = "");
Bytes search_reference(int msgid, const std::vector<std::string> &urls);

// The server's Notice of Disconnection: an ExtendedResponse with id 0 and
// the name 1.3.6.1.4.1.1466.20036.
Bytes notice_of_disconnection(int code, const std::string &text);
// An IntermediateResponse carrying only a name.
Bytes intermediate_response(int msgid, const std::string &name);
// Only the header of an element: its tag and a length announcing
// `announced` octets of contents, none of which follow.
Bytes announced_header(uint8_t tag, size_t announced);

// One request as the server saw it.
struct Request {
    Bytes octets;      // the whole element
    int msgid = -1;    // decoded message id, -1 when it could not be read
    int op_tag = -1;   // tag of the protocol operation
};
// Decodes the message id and operation tag of a whole element.
Request parse_request(const Bytes &octets);

class ScriptedServer {
public:
    // The script's handle on the current connection, for custom steps.
    class Conn {
    public:
        // Reads one whole request element (waits at most timeout_ms);
        // false when the peer closed or the time ran out.
        bool read_request(Request *out, int timeout_ms = 5000);
        // Sends octets; chunk 0 sends them at once, otherwise in pieces of
        // chunk octets with pause_ms between them.
        bool send(const Bytes &octets, size_t chunk = 0, int pause_ms = 0);
        void close();
        bool open() const { return fd_ >= 0; }
        // The socket, for steps that speak another protocol on it (TLS).
        int fd() const { return fd_; }

    private:
        friend class ScriptedServer;
        ScriptedServer *server_ = nullptr;
        int fd_ = -1;
        Bytes inbuf_;
    };
    using Step = std::function<bool(Conn &)>;

    ScriptedServer();
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;

    int port() const { return port_; }
    // "127.0.0.1:<port>" for ldap_init.
    std::string host() const;

    // Script steps, run in order. The first step that needs a connection
    // accepts one; accept() takes the next (the previous one is closed).
    ScriptedServer &accept();
    ScriptedServer &expect_request();
    ScriptedServer &expect_requests(int n);
    ScriptedServer &reply(const Bytes &octets);
    // One octet at a time, pause_ms between octets.
    ScriptedServer &reply_split(const Bytes &octets, int pause_ms = 1);
    ScriptedServer &stall(int ms);
    ScriptedServer &close();
    // Arbitrary step on the current connection (accepting one first when
    // none is open); returning false ends the script as failed.
    ScriptedServer &then(Step step);
    // Keeps the connection open (reading and recording whatever comes)
    // until the client closes it or the server stops.
    ScriptedServer &hold();
    // n messages made by make(0) .. make(n-1), packed into writes of about
    // 64 KiB so that they arrive as fast as the client reads.
    ScriptedServer &flood(int n, std::function<Bytes(int)> make);
    // Reads n requests, sends what answer returns for each (nothing for an
    // empty answer) in one write, and closes the connection at once.
    ScriptedServer &answer_then_close(int n, std::function<Bytes(const Request &)> answer);
    // Answers every request of the connection with what answer returns for
    // it (nothing for an empty answer; answers are built from the
    // request's id), until the client closes the connection or the server
    // stops.
    ScriptedServer &serve(std::function<Bytes(const Request &)> answer);

    // Waits until the script has run to its end; false on time-out or when
    // a step failed (see failure()).
    bool wait_done(int timeout_ms = 10000);
    std::string failure() const;
    std::vector<Request> requests() const;
    int connections_accepted() const;

private:
    ScriptedServer &add_step(Step step);
    void run();
    bool ensure_conn(Conn &c);
    bool accept_conn(Conn &c, int timeout_ms);
    void record(const Request &r);
    bool stopping() const;

    int listen_fd_ = -1;
    int port_ = 0;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Step> steps_;
    size_t next_step_ = 0;
    bool stop_ = false;
    bool done_ = false;
    bool started_ = false;
    std::string failure_;
    std::vector<Request> requests_;
    int accepted_ = 0;
    std::thread thread_;
};

// A loopback listener with backlog 0 that never accepts; a few plain
// connects fill its accept queue, so the kernel drops the next client's
// handshake and that connect hangs until the client gives up.
class FullBacklogListener {
public:
    FullBacklogListener();
    ~FullBacklogListener();
    FullBacklogListener(const FullBacklogListener &) = delete;
    FullBacklogListener &operator=(const FullBacklogListener &) = delete;
    int port() const { return port_; }
    // Whether the queue was seen full: a last connect did not complete.
    bool full() const { return full_; }

private:
    int listen_fd_ = -1;
    int port_ = 0;
    bool full_ = false;
    std::vector<int> fillers_;
};

// Runs body in a child process and waits at most limit_ms for it. The
// child fills in *out as it goes (the record lives in memory shared with
// this process), so a child killed at the limit still tells how far it
// got. T must be trivially copyable. finished is false when the child had
// to be killed or did not exit normally.
//
// Windows has no fork: there body runs on a thread of its own, and a body
// still running at the limit is left running (finished is false, out is
// what it wrote so far). The body is copied to that thread, so it must
// capture by value.
template <class T>
struct Bounded {
    bool finished = false;
    long elapsed_ms = 0;
    T out{};
};

#ifdef _WIN32
template <class T, class Body>
Bounded<T> run_bounded(int limit_ms, Body body) {
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        T out{};
    };
    // Owned by the thread too: a body left running keeps it alive.
    auto shared = std::make_shared<Shared>();
    auto t0 = std::chrono::steady_clock::now();
    std::thread([shared, body]() mutable {
        body(shared->out);
        std::lock_guard<std::mutex> g(shared->mu);
        shared->done = true;
        shared->cv.notify_all();
    }).detach();
    Bounded<T> r;
    std::unique_lock<std::mutex> g(shared->mu);
    r.finished = shared->cv.wait_for(g, std::chrono::milliseconds(limit_ms), [&] { return shared->done; });
    r.elapsed_ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    r.out = shared->out;
    return r;
}
#else
template <class T, class Body>
Bounded<T> run_bounded(int limit_ms, Body body) {
    Bounded<T> r;
    void *mem = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return r;
    T *shared = new (mem) T{};
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        body(*shared);
        _exit(0);
    }
    int status = 0;
    bool exited = false;
    while (pid > 0 && !exited) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            exited = true;
            break;
        }
        if (std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(limit_ms)) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.elapsed_ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    r.finished = exited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    r.out = *shared;
    munmap(mem, sizeof(T));
    return r;
}
#endif

} // namespace velorn_test

#endif
