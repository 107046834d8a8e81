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
// The script runs in the server's own thread; every public member is
// thread-safe. The destructor stops the thread and closes everything.
#ifndef VELORN_TESTS_SUPPORT_SCRIPTED_SERVER_H
#define VELORN_TESTS_SUPPORT_SCRIPTED_SERVER_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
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

} // namespace velorn_test

#endif
