// Many threads on one handle and one socket: each sends its own requests
// and waits for its own ids while the server answers in batches, out of
// order. Whoever holds the read lock reads for everybody; every response
// must reach exactly the thread that asked for it.
#include <atomic>
#include <string>
#include <thread>

#include "exchange_test_util.h"

using namespace extest;
using velorn_test::concat;
using velorn_test::ldap_result_message;
using velorn_test::Request;
using velorn_test::ScriptedServer;
using velorn_test::search_entry;

namespace {

constexpr int kThreads = 12;
constexpr int kRoundsPerThread = 25;
constexpr int kRequestsPerRound = 2;
constexpr int kTotal = kThreads * kRoundsPerThread * kRequestsPerRound;

// Answers a batch in reverse order of arrival: a search gets an entry
// named after its id and a result, a modify a result whose code is derived
// from its id.
bool answer_out_of_order(ScriptedServer::Conn &c) {
    int answered = 0;
    while (answered < kTotal) {
        std::vector<Request> batch;
        Request r;
        if (!c.read_request(&r, 10000)) return false;
        batch.push_back(r);
        while (batch.size() < 16 && c.read_request(&r, 3)) batch.push_back(r);
        Bytes out;
        for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
            Bytes one = it->op_tag == 0x63
                            ? concat({search_entry(it->msgid, "cn=" + std::to_string(it->msgid)),
                                      ldap_result_message(it->msgid, 0x65, 0)})
                            : ldap_result_message(it->msgid, 0x67, it->msgid % 50);
            out.insert(out.end(), one.begin(), one.end());
        }
        // Pieces that end mid-message, so readers see partial elements.
        if (!c.send(out, 37, 0)) return false;
        answered += static_cast<int>(batch.size());
    }
    return true;
}

TEST(ExchangeThreads, EveryThreadGetsExactlyItsOwnResponses) {
    ScriptedServer server;
    server.accept().then(answer_out_of_order);
    Session s(server.port());
    ASSERT_NE(s.ld, nullptr);
    std::atomic<int> failures{0};
    std::atomic<int> checked{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRoundsPerThread && failures == 0; ++round) {
                int ids[kRequestsPerRound];
                int ops[kRequestsPerRound];
                for (int k = 0; k < kRequestsPerRound; ++k) {
                    ops[k] = (t + round + k) % 2 ? 0x63 : 0x66;
                    ids[k] = send_request(s, ops[k], "t" + std::to_string(t));
                    if (ids[k] <= 0) {
                        ++failures;
                        ADD_FAILURE() << "send failed: " << -ids[k];
                        return;
                    }
                }
                // Waits in the opposite order of sending.
                for (int k = kRequestsPerRound - 1; k >= 0; --k) {
                    struct timeval tv {20, 0};
                    LDAPMessage *res = nullptr;
                    if (ops[k] == 0x63) {
                        int rc = ldap_result(s.ld, ids[k], LDAP_MSG_ALL, &tv, &res);
                        bool ok = rc == 0x65 && res && chain_length(res) == 2 && res->lm_msgid == ids[k] &&
                                  res->lm_msgtype == 0x64 && res->lm_next->lm_msgid == ids[k];
                        if (ok) {
                            char *dn = ldap_get_dn(s.ld, res);
                            ok = dn && std::string(dn) == "cn=" + std::to_string(ids[k]);
                            ldap_memfree(dn);
                        }
                        if (!ok) {
                            ++failures;
                            ADD_FAILURE() << "search " << ids[k] << " rc " << rc << " err " << ldap_get_errno(s.ld);
                        }
                    } else {
                        int rc = ldap_result(s.ld, ids[k], LDAP_MSG_ONE, &tv, &res);
                        bool ok = rc == 0x67 && res && res->lm_msgid == ids[k] && result_code(res) == ids[k] % 50;
                        if (!ok) {
                            ++failures;
                            ADD_FAILURE() << "modify " << ids[k] << " rc " << rc << " err " << ldap_get_errno(s.ld);
                        }
                    }
                    if (res) ldap_msgfree(res);
                    ++checked;
                }
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(checked.load(), kTotal);
    EXPECT_TRUE(server.wait_done(20000)) << server.failure();
    EXPECT_EQ(s.t->free_rows, static_cast<int>(s.t->row_count)) << "every finished row was given back";
}

} // namespace
