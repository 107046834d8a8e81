// Releasing messages that sit in a row of the message table: whole chains,
// messages handed out alone, cuts in the middle, and when the row is given
// back.
#include "msg_fixture.h"

using namespace msgtest;

namespace {

class MsgFree : public MessageTest {
protected:
    // A row taken as sending a request takes it.
    void SetUp() override {
        MessageTest::SetUp();
        t = ld->ld_defconn->lc_table;
        free_before = t->free_rows;
        id = ldap_msg_table_get_next_msgid(t);
        ASSERT_GT(id, 0);
        row = &t->rows[id];
        ASSERT_EQ(t->free_rows, free_before - 1);
    }

    // The request placed in the row, and the responses given linked into
    // it as the reader sorts them.
    LDAPMessage *place(std::initializer_list<std::string> responses, bool final_arrived) {
        auto *req = static_cast<LDAPMessage *>(calloc(1, sizeof(LDAPMessage)));
        req->lm_msgid = id;
        req->lm_msgtype = 0x63;
        req->lm_ber = fber_alloc();
        req->lm_conn = ld->ld_defconn;
        row->request = req;
        LDAPMessage *c = chain(responses, false);
        row->head = c;
        for (LDAPMessage *m = c; m; m = m->lm_next) row->tail = m;
        if (final_arrived) row->flags |= LDAP_ROW_FINAL;
        return c;
    }
    bool row_given_back() const { return row->flags == 0 && !row->request && !row->head && t->free_rows == free_before; }

    std::string entry(const char *dn) { return message(id, entry_op(dn, "")); }
    std::string ref() { return message(id, tlv(0x73, ostr("ldap://x/"))); }
    std::string done() { return message(id, result_op(0x65, 0)); }

    ldap_msg_table *t = nullptr;
    ldap_msg_row *row = nullptr;
    int id = 0, free_before = 0;
};

TEST_F(MsgFree, WholeChainAfterTheFinalResponseGivesTheRowBack) {
    LDAPMessage *c = place({entry("cn=a"), entry("cn=b"), done()}, true);
    EXPECT_EQ(ldap_msgfree(c), 0x65);   // the type of the last one released
    EXPECT_TRUE(row_given_back());
}

TEST_F(MsgFree, WholeChainBeforeTheFinalResponseKeepsTheRow) {
    LDAPMessage *c = place({entry("cn=a"), ref()}, false);
    EXPECT_EQ(ldap_msgfree(c), 0x73);
    EXPECT_EQ(row->flags, LDAP_ROW_IN_USE);
    EXPECT_EQ(row->head, nullptr);
    EXPECT_EQ(row->tail, nullptr);
    ASSERT_NE(row->request, nullptr);
    // The final response arrives and is released: now the row goes back.
    LDAPMessage *fin = chain({done()}, false);
    row->head = row->tail = fin;
    row->flags |= LDAP_ROW_FINAL;
    EXPECT_EQ(ldap_msgfree(fin), 0x65);
    EXPECT_TRUE(row_given_back());
}

TEST_F(MsgFree, MessagesHandedOutAlone) {
    LDAPMessage *a = place({entry("cn=a"), entry("cn=b"), ref()}, false);
    LDAPMessage *b = a->lm_next, *r = b->lm_next;
    a->lm_flags |= LDAP_MSG_FLAG_ALONE;
    b->lm_flags |= LDAP_MSG_FLAG_ALONE;
    row->pending = r;

    // The head leaves; the rest stays in the row.
    EXPECT_EQ(ldap_msgfree(a), 0x64);
    EXPECT_EQ(row->head, b);
    EXPECT_EQ(b->lm_prev, nullptr);
    EXPECT_EQ(row->pending, r);
    EXPECT_EQ(row->flags, LDAP_ROW_IN_USE);

    // The final response arrives behind the reference; the reference is
    // handed out alone and released from the middle.
    LDAPMessage *fin = chain({done()}, false);
    r->lm_next = fin;
    fin->lm_prev = r;
    row->tail = fin;
    row->flags |= LDAP_ROW_FINAL;
    r->lm_flags |= LDAP_MSG_FLAG_ALONE;
    row->pending = fin;
    EXPECT_EQ(ldap_msgfree(r), 0x73);
    EXPECT_EQ(b->lm_next, fin);
    EXPECT_EQ(fin->lm_prev, b);
    EXPECT_EQ(row->tail, fin);
    EXPECT_EQ(row->flags, LDAP_ROW_IN_USE | LDAP_ROW_FINAL);   // still holds b and fin

    // The last response handed out alone: the tail moves back.
    fin->lm_flags |= LDAP_MSG_FLAG_ALONE;
    row->pending = nullptr;
    EXPECT_EQ(ldap_msgfree(fin), 0x65);
    EXPECT_EQ(row->tail, b);
    EXPECT_EQ(b->lm_next, nullptr);
    EXPECT_FALSE(row_given_back());

    // Releasing the last one empties the finished row.
    EXPECT_EQ(ldap_msgfree(b), 0x64);
    EXPECT_TRUE(row_given_back());
}

TEST_F(MsgFree, CutInTheMiddle) {
    LDAPMessage *a = place({entry("cn=a"), entry("cn=b"), ref(), done()}, true);
    LDAPMessage *b = a->lm_next;
    row->pending = b->lm_next;   // not yet handed out, but leaves with the cut
    EXPECT_EQ(ldap_msgfree(b), 0x65);
    EXPECT_EQ(row->head, a);
    EXPECT_EQ(row->tail, a);
    EXPECT_EQ(a->lm_next, nullptr);
    EXPECT_EQ(row->pending, nullptr);
    EXPECT_EQ(row->flags, LDAP_ROW_IN_USE | LDAP_ROW_FINAL);
    EXPECT_EQ(ldap_msgfree(a), 0x64);
    EXPECT_TRUE(row_given_back());
}

TEST_F(MsgFree, MessagesOutsideAnyRow) {
    // A chain whose id names a row that does not hold it.
    LDAPMessage *c = chain({entry("cn=a"), done()}, false);
    EXPECT_EQ(ldap_msgfree(c), 0x65);
    // An id beyond the table.
    LDAPMessage *distant = chain({message(40000, result_op(0x69, 0))}, false);
    EXPECT_EQ(ldap_msgfree(distant), 0x69);
    // A message without connection is released all the same.
    LDAPMessage *orphan = chain({done(), done()}, false);
    for (LDAPMessage *m = orphan; m; m = m->lm_next) m->lm_conn = nullptr;
    EXPECT_EQ(ldap_msgfree(orphan), 0);
    EXPECT_EQ(ldap_msgfree_direct(nullptr), 0);
    EXPECT_EQ(row->flags, LDAP_ROW_IN_USE);   // the row taken was never touched
    ldap_msg_table_release_msgid(t, id);
    EXPECT_TRUE(row_given_back());
}

} // namespace
