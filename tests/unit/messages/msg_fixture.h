// msg_fixture.h - received messages made by hand for the message, entry and
// parsing tests: a tiny BER builder for readable message bodies, hex
// helpers, and a session whose messages are placed as the reader leaves
// them (message id read, positioned at the protocol operation).
#ifndef VELORN_TESTS_MESSAGES_MSG_FIXTURE_H
#define VELORN_TESTS_MESSAGES_MSG_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "common/alloc.h"
#include "exchange/exchange.h"
#include "liblber/lber_int.h"
#include "session/session.h"
#include "support/hex_text.h"

namespace msgtest {

using velorn_test::unhex;

inline std::string hex(const char *p, size_t n) { return velorn_test::hex_text(p, n, false); }
inline std::string norm(const std::string &h) {
    std::string raw = unhex(h);
    return hex(raw.data(), raw.size());
}

// ---- builder: definite short or long lengths, as a server writes them ----
inline std::string tlv(int tag, const std::string &content) {
    std::string s(1, static_cast<char>(tag));
    size_t n = content.size();
    if (n < 128) {
        s.push_back(static_cast<char>(n));
    } else {
        std::string l;
        for (size_t v = n; v; v >>= 8) l.insert(l.begin(), static_cast<char>(v & 0xff));
        s.push_back(static_cast<char>(0x80 | l.size()));
        s += l;
    }
    return s + content;
}
inline std::string ostr(const std::string &v, int tag = 0x04) { return tlv(tag, v); }
inline std::string integer(int v, int tag = 0x02) {
    std::string c;
    if (v >= 0 && v < 128) c.push_back(static_cast<char>(v));
    else
        for (int i = 3; i >= 0; --i) c.push_back(static_cast<char>((static_cast<unsigned>(v) >> (8 * i)) & 0xff));
    return tlv(tag, c);
}
inline std::string seq(const std::string &c) { return tlv(0x30, c); }
inline std::string attr(const std::string &type, std::initializer_list<std::string> vals) {
    std::string v;
    for (const auto &x : vals) v += ostr(x);
    return seq(ostr(type) + tlv(0x31, v));
}
inline std::string entry_op(const std::string &dn, const std::string &attrs) {
    return tlv(0x64, ostr(dn) + seq(attrs));
}
inline std::string result_op(int type, int code, const std::string &matched = "", const std::string &text = "",
                             const std::string &tail = "") {
    return tlv(type, integer(code, 0x0a) + ostr(matched) + ostr(text) + tail);
}
// LDAPMessage ::= SEQUENCE { id, op, [0] controls OPTIONAL }
inline std::string message(int id, const std::string &op, const std::string &controls = "") {
    return seq(integer(id) + op + controls);
}

// ---- session with hand-made received messages ------------------------------
class MessageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ld = ldap_init("localhost", 389);
        ASSERT_NE(ld, nullptr);
    }
    void TearDown() override {
        for (LDAPMessage *m : chains) free_msg(m, 1);
        for (LDAPMessage *m : loose) free_msg(m, 0);
        ldap_unbind(ld);
    }

    // A received message from raw octets, positioned at the protocol
    // operation; kept for release at the end of the test unless taken.
    LDAPMessage *received(const std::string &raw, bool keep = true) {
        struct berval bv = {static_cast<ber_len_t>(raw.size()), const_cast<char *>(raw.data())};
        BerElement *ber = fber_init2(&bv);
        EXPECT_NE(ber, nullptr);
        if (!ber) return nullptr;
        ber->ber_no_xlate = static_cast<ber_int_t *>(malloc(sizeof(ber_int_t)));
        ber->ber_version = static_cast<ber_int_t *>(malloc(sizeof(ber_int_t)));
        *ber->ber_no_xlate = ld->ld_utf8;
        *ber->ber_version = ld->ld_version;
        ber_int_t id = 0;
        EXPECT_NE(fber_scanf(ber, "{i", &id), LBER_ERROR);
        auto *m = static_cast<LDAPMessage *>(calloc(1, sizeof(LDAPMessage)));
        m->lm_msgid = id;
        m->lm_msgtype = fber_peek_tag(ber, nullptr);
        m->lm_ber = ber;
        m->lm_conn = ld->ld_defconn;
        if (keep) loose.push_back(m);
        return m;
    }
    LDAPMessage *received_hex(const std::string &h) { return received(unhex(h)); }

    // A chain linked in the given order; the test owns the whole chain
    // through its first message.
    LDAPMessage *chain(std::initializer_list<std::string> raws, bool keep = true) {
        LDAPMessage *head = nullptr, *prev = nullptr;
        for (const auto &r : raws) {
            LDAPMessage *m = received(r, false);
            if (!m) return head;
            m->lm_prev = prev;
            if (prev) prev->lm_next = m;
            else head = m;
            prev = m;
        }
        if (keep && head) chains.push_back(head);
        return head;
    }
    // Tests that release a chain themselves call this first.
    void forget(LDAPMessage *m) {
        for (auto it = chains.begin(); it != chains.end(); ++it)
            if (*it == m) {
                chains.erase(it);
                return;
            }
        for (auto it = loose.begin(); it != loose.end(); ++it)
            if (*it == m) {
                loose.erase(it);
                return;
            }
    }
    int err() { return get_ld_errno(ld); }

    LDAP *ld = nullptr;
    std::vector<LDAPMessage *> loose;
    std::vector<LDAPMessage *> chains;
};

} // namespace msgtest

#endif
