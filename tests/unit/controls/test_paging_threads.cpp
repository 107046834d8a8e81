// Sixteen threads share one handle, each paging through its own result on
// a scripted server that answers every search from the paged control it
// carries: every thread must get exactly its own entries, each once.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "controls/controls.h"
#include "ldap.h"
#include "liblber/lber_int.h"
#include "support/scripted_server.h"

namespace {

using velorn_test::Bytes;
using velorn_test::ber_int;
using velorn_test::ber_str;
using velorn_test::ber_tlv;
using velorn_test::concat;

// Each client thread asks for pages of three entries and hands the returned cookie back in its
// next request, stopping when the cookie comes back empty. The server loop builds each answer
// purely from the message id, base DN, page size and cookie of the request at hand, so it keeps no
// paging state of its own beyond a search counter. The base DN names the thread and is repeated in
// every entry, which makes an answer delivered to the wrong thread visible as a foreign DN.
// Threads write only their own slots of the shared vectors, and the main thread reads them after
// joining.
constexpr int kThreads = 16;
constexpr int kEntries = 7;   // per thread
constexpr unsigned int kPageSize = 3;

// The base DN and the paged control of a search request; false when the
// request is not one.
bool read_search(const Bytes &octets, int *msgid, std::string *base, unsigned int *size, std::string *cookie) {
    struct berval bv = {static_cast<ber_len_t>(octets.size()),
                        reinterpret_cast<char *>(const_cast<uint8_t *>(octets.data()))};
    BerElement *ber = fber_init2(&bv);
    if (!ber) return false;
    bool ok = false;
    char *b = nullptr;
    LDAPControl **ctrls = nullptr;
    BerElement op;
    if (fber_enter_bounded(ber, LBER_SEQUENCE) && fber_get_int(ber, msgid) == LBER_INTEGER) {
        // The copy walks into the operation while the outer element stays at message level, where
        // the controls follow.
        op = *ber;
        if (fber_enter_bounded(&op, 0x63) && fber_get_string_len(&op, &b, nullptr) == LBER_OCTETSTRING) {
            // Entering the operation bounded op to its end, so this jumps the outer element past
            // the unread search fields to the controls.
            ber->ber_ptr = op.ber_end;
            if (get_ctrls_from_ber(ber, &ctrls) == LDAP_SUCCESS && ctrls) {
                // The parser refuses a null handle, so a throwaway one is made; ldap_init does not
                // connect by itself.
                LDAP *ld = ldap_init("127.0.0.1", 9);
                struct berval *c = nullptr;
                ok = ldap_parse_page_control(ld, ctrls, size, &c) == LDAP_SUCCESS && c;
                if (c) *cookie = std::string(c->bv_val, c->bv_len);
                ber_bvfree(c);
                ldap_unbind(ld);
            }
        }
    }
    // A std::string must not be assigned a null pointer, and b stays null when an earlier step
    // failed.
    if (b) *base = b;
    free(b);
    ldap_controls_free(ctrls);
    fber_free(ber);
    return ok;
}

Bytes page_answer(int msgid, const std::string &base, unsigned int size, const std::string &cookie) {
    // The cookie is the decimal index of the next entry: empty starts at 0, "3" resumes at entry
    // 3.
    int from = cookie.empty() ? 0 : atoi(cookie.c_str());
    int to = std::min<int>(kEntries, from + static_cast<int>(size));
    Bytes out;
    for (int i = from; i < to; ++i) {
        Bytes e = velorn_test::search_entry(msgid, "uid=e" + std::to_string(i) + "," + base);
        out.insert(out.end(), e.begin(), e.end());
    }
    // With 7 entries and pages of 3 the cookies run "3", "6" and then empty, which tells the
    // client to stop.
    std::string next = to < kEntries ? std::to_string(to) : "";
    // The value is a SEQUENCE of the total and the cookie; the client checks that total against
    // kEntries.
    Bytes value = ber_tlv(0x30, concat({ber_int(0x02, kEntries), ber_str(0x04, next)}));
    Bytes ctrl = ber_tlv(0x30, concat({ber_str(0x04, "1.2.840.113556.1.4.319"),
                                       ber_str(0x04, std::string(value.begin(), value.end()))}));
    // The closing message carries result code 0 with empty DN and text, then the control list
    // under tag 0xA0.
    Bytes done = ber_tlv(0x30, concat({ber_int(0x02, msgid),
                                       ber_tlv(0x65, concat({ber_int(0x0a, 0), ber_str(0x04, ""), ber_str(0x04, "")})),
                                       ber_tlv(0xA0, ctrl)}));
    out.insert(out.end(), done.begin(), done.end());
    return out;
}

TEST(PagingThreads, EachThreadPagesItsOwnResultOnOneHandle) {
    velorn_test::ScriptedServer server;
    std::atomic<int> searches{0};
    server.then([&](velorn_test::ScriptedServer::Conn &conn) {
        for (;;) {
            velorn_test::Request r;
            if (!conn.read_request(&r, 20000)) return true;   // the client closed
            if (r.op_tag == 0x42) return true;                 // unbind
            int msgid = 0;
            unsigned int size = 0;
            std::string base, cookie;
            if (!read_search(r.octets, &msgid, &base, &size, &cookie)) return false;
            ++searches;
            if (!conn.send(page_answer(msgid, base, size, cookie))) return false;
        }
    });

    LDAP *ld = ldap_init("127.0.0.1", server.port());
    ASSERT_NE(ld, nullptr);
    int version = 3;
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version), LDAP_SUCCESS);

    std::vector<std::set<std::string>> got(kThreads);
    std::vector<int> dupes(kThreads, 0), failures(kThreads, 0), pages(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([&, t] {
            std::string base = "ou=t" + std::to_string(t);
            struct berval *cookie = nullptr;
            // Three pages are expected; the bound keeps a cookie that never empties from looping
            // forever.
            for (int page = 0; page < 10; ++page) {
                LDAPControl *pc = nullptr;
                if (ldap_create_page_control(ld, kPageSize, cookie, 'T', &pc) != LDAP_SUCCESS) {
                    ++failures[t];
                    break;
                }
                LDAPControl *sctrls[] = {pc, nullptr};
                LDAPMessage *res = nullptr;
                int rc = ldap_search_ext_s(ld, base.c_str(), LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0,
                                           sctrls, nullptr, nullptr, 0, &res);
                ldap_control_free(pc);
                ++pages[t];
                for (LDAPMessage *e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
                    char *dn = ldap_get_dn(ld, e);
                    // The set alone would hide a repeated DN, so a refused insert is counted.
                    if (dn && !got[t].insert(dn).second) ++dupes[t];
                    ldap_memfree(dn);
                }
                LDAPControl **rctrls = nullptr;
                if (rc != LDAP_SUCCESS || !res ||
                    ldap_parse_result(ld, res, nullptr, nullptr, nullptr, nullptr, &rctrls, 0) != LDAP_SUCCESS) {
                    ++failures[t];
                    ldap_msgfree(res);
                    break;
                }
                ldap_msgfree(res);
                unsigned int estimate = 0;
                // Starting from null matters: if parsing fails, cookie becomes null below and the
                // final free does not release the old cookie twice.
                struct berval *next = nullptr;
                int prc = ldap_parse_page_control(ld, rctrls, &estimate, &next);
                ldap_controls_free(rctrls);
                ber_bvfree(cookie);
                cookie = next;
                if (prc != LDAP_SUCCESS || !cookie || estimate != kEntries) {
                    ++failures[t];
                    break;
                }
                // An empty cookie marks the last page; it is still owned here and is freed after
                // the loop.
                if (cookie->bv_len == 0) break;
            }
            ber_bvfree(cookie);
        });
    }
    // The handle may be unbound only once no thread uses it, and the server loop ends on that
    // unbind or on the closed connection.
    for (auto &th : threads) th.join();
    ldap_unbind(ld);
    ASSERT_TRUE(server.wait_done(20000)) << server.failure();

    for (int t = 0; t < kThreads; ++t) {
        std::set<std::string> want;
        for (int i = 0; i < kEntries; ++i) want.insert("uid=e" + std::to_string(i) + ",ou=t" + std::to_string(t));
        EXPECT_EQ(got[t], want) << "thread " << t;
        EXPECT_EQ(dupes[t], 0) << "thread " << t;
        EXPECT_EQ(failures[t], 0) << "thread " << t;
        // Rounded up, (7 + 3 - 1) / 3 gives 3 pages per thread.
        EXPECT_EQ(pages[t], (kEntries + static_cast<int>(kPageSize) - 1) / static_cast<int>(kPageSize));
    }
    EXPECT_EQ(searches.load(), kThreads * 3);
}

} // namespace
