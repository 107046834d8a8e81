// test_entry_lookup.cpp - value lookups on entries large enough to be
// indexed: every lookup must give what a scan from the first attribute
// gives (the first attribute of that name, letter case folded for ASCII
// only), whatever the order of lookups, the cursor's position, or other
// messages read in between.
#include <pthread.h>

#include <string>
#include <utility>
#include <vector>

#include "msg_fixture.h"

namespace {

using namespace msgtest;

struct Attr {
    std::string type;
    std::vector<std::string> vals;
};

// Names repeat ("cn" and "CN" after it), differ only beyond ASCII, one
// holds a NUL (it reads as the octets before it), and there are more than
// enough of them for an index.
std::vector<Attr> wide_entry(const std::string &tag) {
    std::vector<Attr> a = {
        {"objectClass", {"top", "person"}},
        {"cn", {"first-" + tag}},
        {std::string("sn\0hidden", 9), {"nul-" + tag}},
        {"sn", {"sn-" + tag}},
        {"mail", {"m1-" + tag, "m2-" + tag}},
        {"CN", {"second-" + tag}},
        {"\xc3\xa9tat", {"lower-e-" + tag}},
        {"\xc3\x89TAT", {"upper-e-" + tag}},
        {"jpegPhoto", {std::string("\x00\xff\x01", 3) + tag}},
        {"cn", {"third-" + tag}},
    };
    for (int i = 0; i < 12; ++i) a.push_back({"attr" + std::to_string(i), {tag + "-v" + std::to_string(i)}});
    return a;
}

std::string encode(const std::vector<Attr> &attrs) {
    std::string body;
    for (const auto &a : attrs) {
        std::string v;
        for (const auto &x : a.vals) v += ostr(x);
        body += seq(ostr(a.type) + tlv(0x31, v));
    }
    return body;
}

bool ascii_case_equal(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// What a scan from the first attribute finds: the first of that name,
// each name read as a C string.
const Attr *expected_attr(const std::vector<Attr> &attrs, const std::string &type) {
    for (const auto &a : attrs)
        if (ascii_case_equal(a.type.c_str(), type)) return &a;
    return nullptr;
}

class EntryLookupTest : public MessageTest {
protected:
    // Checks both value readers for one type against the model.
    void expect_lookup(LDAPMessage *e, const std::vector<Attr> &model, const std::string &wire_type) {
        const std::string type = wire_type.c_str();   // as a caller can name it
        SCOPED_TRACE("type '" + type + "'");
        const Attr *want = expected_attr(model, type);
        berval **bv = ldap_get_values_len(ld, e, type.c_str());
        if (!want) {
            EXPECT_EQ(bv, nullptr);
            EXPECT_EQ(err(), LDAP_DECODING_ERROR);
            return;
        }
        ASSERT_NE(bv, nullptr);
        EXPECT_EQ(err(), LDAP_SUCCESS);
        ASSERT_EQ(ldap_count_values_len(bv), static_cast<int>(want->vals.size()));
        for (size_t i = 0; i < want->vals.size(); ++i)
            EXPECT_EQ(std::string(bv[i]->bv_val, bv[i]->bv_len), want->vals[i]);
        ldap_value_free_len(bv);
        if (want->vals.empty() || want->type == "jpegPhoto") return;
        char **sv = ldap_get_values(ld, e, type.c_str());
        ASSERT_NE(sv, nullptr);
        ASSERT_EQ(ldap_count_values(sv), static_cast<int>(want->vals.size()));
        for (size_t i = 0; i < want->vals.size(); ++i) EXPECT_EQ(std::string(sv[i]), want->vals[i]);
        ldap_value_free(sv);
    }

    LDAPMessage *entry_msg(int id, const std::vector<Attr> &attrs) {
        return received(message(id, entry_op("cn=x,o=t", encode(attrs))));
    }
};

TEST_F(EntryLookupTest, LookupsGiveTheFirstAttributeOfThatName) {
    const auto model = wide_entry("a");
    std::vector<std::string> forward;
    for (const auto &a : model) forward.push_back(a.type);
    std::vector<std::string> backward(forward.rbegin(), forward.rend());
    const std::vector<std::string> cased = {"CN", "cN", "OBJECTCLASS", "Mail", "\xc3\xa9TAT", "\xc3\x89tat",
                                            "ATTR11", "JPEGphoto"};
    const std::vector<std::string> absent = {"c", "cnn", "attr12", "", "\xc3\xa9TAt2", "objectClass;binary"};
    const std::vector<std::string> repeated = {"mail", "mail", "cn", "cn", "attr3", "attr3", "cn"};
    const struct {
        const char *name;
        const std::vector<std::string> &types;
    } cases[] = {
        {"in order", forward},     {"out of order", backward}, {"letter case", cased},
        {"absent names", absent},  {"repeated lookups", repeated},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LDAPMessage *e = entry_msg(2, model);   // a fresh message: the first lookup makes the index
        for (const auto &t : c.types) expect_lookup(e, model, t);
        for (const auto &t : c.types) expect_lookup(e, model, t);   // and again, through it
    }
}

TEST_F(EntryLookupTest, LookupsAlongTheCursorAndAfterItsEnd) {
    const auto model = wide_entry("b");
    LDAPMessage *e = entry_msg(3, model);
    BerElement *cur = nullptr;
    std::vector<std::string> seen;
    for (char *a = ldap_first_attribute(ld, e, &cur); a; a = ldap_next_attribute(ld, e, cur)) {
        seen.push_back(a);
        expect_lookup(e, model, a);   // a repeated name still gives its first attribute
        ldap_memfree(a);
    }
    EXPECT_EQ(err(), LDAP_SUCCESS);
    ASSERT_EQ(seen.size(), model.size());
    EXPECT_EQ(ldap_next_attribute(ld, e, cur), nullptr);   // at the end, and it stays there
    for (const auto &t : {"cn", "attr0", "attr11", "absent", "sn"}) expect_lookup(e, model, t);
    ldap_ber_free(cur, 0);
}

TEST_F(EntryLookupTest, TwoMessagesInterleaved) {
    const auto ma = wide_entry("one");
    auto mb = wide_entry("two");
    std::swap(mb[1], mb[4]);   // the other entry has "CN" before "cn"
    mb.push_back({"onlyInTwo", {"x"}});
    LDAPMessage *a = entry_msg(4, ma), *b = entry_msg(5, mb);
    BerElement *ca = nullptr, *cb = nullptr;
    char *ta = ldap_first_attribute(ld, a, &ca), *tb = ldap_first_attribute(ld, b, &cb);
    while (ta || tb) {
        if (ta) {
            expect_lookup(a, ma, ta);
            expect_lookup(b, mb, ta);
            ldap_memfree(ta);
            ta = ldap_next_attribute(ld, a, ca);
        }
        if (tb) {
            expect_lookup(b, mb, tb);
            expect_lookup(a, ma, tb);
            ldap_memfree(tb);
            tb = ldap_next_attribute(ld, b, cb);
        }
    }
    ldap_ber_free(ca, 0);
    ldap_ber_free(cb, 0);
}

// Two walks of one entry at once, one ahead of the other: the attribute
// one walk returned is no answer for the name the other returned.
TEST_F(EntryLookupTest, TwoWalksOfOneEntry) {
    const auto model = wide_entry("w");
    LDAPMessage *e = entry_msg(9, model);
    BerElement *ahead = nullptr, *behind = nullptr;
    char *ta = ldap_first_attribute(ld, e, &ahead);
    char *skipped = ldap_next_attribute(ld, e, ahead);   // "cn"
    ldap_memfree(skipped);
    ldap_memfree(ta);
    ta = ldap_next_attribute(ld, e, ahead);
    char *tb = ldap_first_attribute(ld, e, &behind);
    while (ta || tb) {
        if (tb) {
            expect_lookup(e, model, tb);
            ldap_memfree(tb);
            tb = ldap_next_attribute(ld, e, behind);
        }
        if (ta) {
            expect_lookup(e, model, ta);
            ldap_memfree(ta);
            ta = ldap_next_attribute(ld, e, ahead);
        }
    }
    ldap_ber_free(ahead, 0);
    ldap_ber_free(behind, 0);
}

// A lookup reads the entry as its element stands: one whose element was
// replaced or moved after the first lookup is not read through what that
// lookup found.
TEST_F(EntryLookupTest, LookupsFollowTheElementOfTheMessage) {
    const auto ma = wide_entry("one");
    auto mb = wide_entry("the other");   // the same names, elsewhere
    mb.insert(mb.begin(), Attr{"uid", {"u"}});
    LDAPMessage *a = entry_msg(6, ma), *b = entry_msg(7, mb);
    expect_lookup(a, ma, "attr5");
    expect_lookup(b, mb, "attr5");
    ASSERT_NE(a->lm_index, nullptr);   // both were read through their index
    ASSERT_NE(b->lm_index, nullptr);
    std::swap(a->lm_ber, b->lm_ber);
    for (const auto &t : {"attr5", "cn", "mail", "absent"}) {
        expect_lookup(a, mb, t);
        expect_lookup(b, ma, t);
    }
    std::swap(a->lm_ber, b->lm_ber);
    expect_lookup(a, ma, "cn");
    // The element read to its end: nothing is found any more.
    char *saved = a->lm_ber->ber_ptr;
    a->lm_ber->ber_ptr = a->lm_ber->ber_end;
    EXPECT_EQ(ldap_get_values_len(ld, a, "cn"), nullptr);
    EXPECT_EQ(err(), LDAP_DECODING_ERROR);
    a->lm_ber->ber_ptr = saved;
    expect_lookup(a, ma, "cn");
}

// A malformed attribute fails every lookup that a scan would reach it in,
// and none before it.
TEST_F(EntryLookupTest, MalformedAttributeAfterGoodOnes) {
    auto model = wide_entry("c");
    std::string body = encode(model);
    // An attribute without its value set, then more attributes.
    body += seq(ostr("bad")) + encode({{"afterBad", {"v"}}});
    LDAPMessage *e = received(message(8, entry_op("cn=x,o=t", body)));
    for (const auto &t : {"attr11", "cn", "CN", "mail"}) expect_lookup(e, model, t);
    for (const auto &t : {"afterBad", "bad", "absent"}) {
        EXPECT_EQ(ldap_get_values_len(ld, e, t), nullptr) << t;
        EXPECT_EQ(err(), LDAP_DECODING_ERROR);
    }
    expect_lookup(e, model, "attr0");
}

// Readers of one message need no lock: threads that race on the first
// lookup all read the same answers.
struct Reader {
    LDAP *ld;
    LDAPMessage *e;
    const std::vector<Attr> *model;
    int wrong;
};

void *read_all(void *p) {
    auto *r = static_cast<Reader *>(p);
    for (int round = 0; round < 20; ++round)
        for (const auto &a : *r->model) {
            const Attr *want = expected_attr(*r->model, a.type.c_str());
            berval **bv = ldap_get_values_len(r->ld, r->e, a.type.c_str());
            if (ldap_count_values_len(bv) != static_cast<int>(want->vals.size()) ||
                (bv && bv[0] && std::string(bv[0]->bv_val, bv[0]->bv_len) != want->vals[0]))
                ++r->wrong;
            ldap_value_free_len(bv);
        }
    return nullptr;
}

TEST_F(EntryLookupTest, ConcurrentReadersOfOneMessage) {
    const auto model = wide_entry("t");
    for (int trial = 0; trial < 5; ++trial) {
        LDAPMessage *e = entry_msg(9 + trial, model);
        Reader r[4];
        pthread_t th[4];
        for (int i = 0; i < 4; ++i) {
            r[i] = Reader{ld, e, &model, 0};
            ASSERT_EQ(pthread_create(&th[i], nullptr, read_all, &r[i]), 0);
        }
        for (int i = 0; i < 4; ++i) {
            pthread_join(th[i], nullptr);
            EXPECT_EQ(r[i].wrong, 0) << "reader " << i;
        }
    }
}

} // namespace
