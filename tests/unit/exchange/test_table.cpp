// Message table: ids, growth, waiting for a free id, which thread may wait
// on which row, sorting responses into rows and merging a child's
// responses. No socket I/O here.
#include <atomic>
#include <thread>

#include "exchange_test_util.h"

using namespace extest;
using velorn_test::ldap_result_message;
using velorn_test::search_entry;

namespace {

// The Session member is built anew for each test, so a test starts with an empty table whose first
// id is 1, and no test sees the ids or flags of another.
struct TableTest : ::testing::Test {
    // Port 1 on loopback: nothing listens, and nothing here connects.
    Session s{1};
    // A fatal failure in SetUp keeps the test body from running, so the bodies use s.t and s.lc
    // without checking the session again.
    void SetUp() override { ASSERT_NE(s.ld, nullptr); }
};

// Row 0 is never handed out as an id, so 256 rows serve ids 1 to 255 and the 256th request makes
// the table grow to 512 rows.
TEST_F(TableTest, IdsRiseByOneAndTheTableGrowsBy256) {
    for (int want = 1; want <= 255; ++want) ASSERT_EQ(ldap_msg_table_get_next_msgid(s.t), want);
    EXPECT_EQ(s.t->row_count, 256u);
    EXPECT_EQ(ldap_msg_table_get_next_msgid(s.t), 256);
    EXPECT_EQ(s.t->row_count, 512u);
    // Ids 1 to 256 are taken, which leaves 512 - 256 = 256 free rows. Row 0 is counted among the
    // free ones although no request gets it.
    EXPECT_EQ(s.t->free_rows, 512 - 256);
}

// The search goes on from the id last handed out. A freed lower id therefore stays unused until
// the search has reached the end of the table and starts over.
TEST_F(TableTest, ReleasedIdsAreReusedOnlyAfterTheSearchWraps) {
    for (int i = 1; i <= 10; ++i) ASSERT_EQ(ldap_msg_table_get_next_msgid(s.t), i);
    ldap_msg_table_release_msgid(s.t, 3);
    // Id 3 is free by now, yet 11 follows 10.
    EXPECT_EQ(ldap_msg_table_get_next_msgid(s.t), 11);
    for (int i = 12; i <= 255; ++i) ASSERT_EQ(ldap_msg_table_get_next_msgid(s.t), i);
    ldap_msg_table_release_msgid(s.t, 7);
    // Last id is row count - 1: the search starts again from 1.
    EXPECT_EQ(ldap_msg_table_get_next_msgid(s.t), 3);
    EXPECT_EQ(ldap_msg_table_get_next_msgid(s.t), 7);
    // With 3 and 7 taken again, none of 1 to 255 is free, so this request makes the table grow
    // instead of searching on.
    EXPECT_EQ(ldap_msg_table_get_next_msgid(s.t), 256);
}

TEST_F(TableTest, ReleasingTwiceOrReleasingRowZeroCountsNothing) {
    int id = ldap_msg_table_get_next_msgid(s.t);
    // Read after the id was taken, so one counted release must give exactly before + 1. The second
    // release of the id, row 0, the negative id and 100000, which lies beyond the 256 rows, must
    // leave the counter alone.
    int before = s.t->free_rows;
    ldap_msg_table_release_msgid(s.t, id);
    ldap_msg_table_release_msgid(s.t, id);
    ldap_msg_table_release_msgid(s.t, 0);
    ldap_msg_table_release_msgid(s.t, -1);
    ldap_msg_table_release_msgid(s.t, 100000);
    EXPECT_EQ(s.t->free_rows, before + 1);
}

// At 65536 rows the table no longer grows. A request that finds no free id blocks in
// ldap_msg_table_get_next_msgid until another thread releases one.
TEST_F(TableTest, AtAllIdsOutstandingTheNextRequestWaitsForARelease) {
    for (int i = 1; i <= LDAP_MAX_MSGID; ++i) ASSERT_EQ(ldap_msg_table_get_next_msgid(s.t), i);
    EXPECT_EQ(s.t->row_count, 65536u);
    // -100 marks "nothing returned yet". It is atomic because the main thread reads it while the
    // waiter may be writing it.
    std::atomic<int> got{-100};
    std::thread waiter([&] { got = ldap_msg_table_get_next_msgid(s.t); });
    // Gives the waiter time to enter its wait. If the thread starts later than this, the test
    // still ends the same way, since 4242 is then simply the one free id.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(got.load(), -100) << "an id was handed out while none was free";
    ldap_msg_table_release_msgid(s.t, 4242);
    // The join comes before the second load, so the waiter has stored its result by then. The
    // release above has to precede it, or the join would never return.
    waiter.join();
    EXPECT_EQ(got.load(), 4242);
    EXPECT_EQ(s.t->row_count, 65536u);
}

TEST_F(TableTest, AcquireRefusals) {
    int id = ldap_msg_table_get_next_msgid(s.t);
    place_request(s.t, s.lc, id);
    int bare = ldap_msg_table_get_next_msgid(s.t);   // taken, no request placed
    int abandoned = ldap_msg_table_get_next_msgid(s.t);
    place_request(s.t, s.lc, abandoned);
    // The flag is set by hand on a row that has a request, so the abandoned flag alone is what
    // makes the acquire fail.
    s.t->rows[abandoned].flags |= LDAP_ROW_ABANDONED;
    int finished = ldap_msg_table_get_next_msgid(s.t);
    place_request(s.t, s.lc, finished);
    s.t->rows[finished].flags |= LDAP_ROW_FINAL;   // everything handed out

    struct Case {
        int msgid;
        int all;
        int rc;
    } cases[] = {
        {0, LDAP_MSG_ALL, LDAP_PARAM_ERROR},
        {0, LDAP_MSG_ONE, 0},
        {0, LDAP_MSG_RECEIVED, 0},
        {abandoned, LDAP_MSG_ONE, LDAP_PARAM_ERROR},
        {bare, LDAP_MSG_ONE, LDAP_PARAM_ERROR},
        {static_cast<int>(s.t->row_count), LDAP_MSG_ONE, LDAP_PARAM_ERROR},
        {-2, LDAP_MSG_ONE, LDAP_PARAM_ERROR},
        {finished, LDAP_MSG_ALL, LDAP_LOCAL_ERROR},
        {id, LDAP_MSG_ALL, 0},
    };
    // The call takes the id by address and may rewrite it, so it works on a copy and the messages
    // below print the id asked for. Row 0 is acquired twice in a row here: the thread that already
    // owns a row is not refused.
    for (const Case &c : cases) {
        int m = c.msgid;
        EXPECT_EQ(verify_msgid_n_acquire_row(s.ld, s.t, &m, c.all), c.rc) << "msgid " << c.msgid << " all " << c.all;
        if (c.rc != 0) {
            EXPECT_EQ(s.err(), c.rc) << "msgid " << c.msgid;
        }
    }
    // A successful acquire records the calling thread as the row's owner, and a refused one leaves
    // the owner at pthread_t{}, the value for no owner.
    EXPECT_TRUE(pthread_equal(s.t->rows[id].owner, pthread_self()));
    EXPECT_EQ(s.t->rows[abandoned].owner, pthread_t{});
}

TEST_F(TableTest, ASecondThreadOnAnOwnedRowGetsLocalError) {
    int id = ldap_msg_table_get_next_msgid(s.t);
    place_request(s.t, s.lc, id);
    int m = id;
    ASSERT_EQ(verify_msgid_n_acquire_row(s.ld, s.t, &m, LDAP_MSG_ONE), 0);
    int other_rc = -1, other_err = -1;
    // Each attempt runs in a new thread that is joined before the results are read, so plain ints
    // are enough to carry them out.
    auto attempt = [&] {
        std::thread th([&] {
            int mm = id;
            other_rc = verify_msgid_n_acquire_row(s.ld, s.t, &mm, LDAP_MSG_ONE);
            other_err = get_ld_errno(s.ld);
            // An acquire that succeeds is undone in the same thread, so the row is not left owned
            // by a thread that has ended.
            if (other_rc == 0) ldap_msg_table_release_owner(s.t, id);
        });
        th.join();
    };
    attempt();
    EXPECT_EQ(other_rc, LDAP_LOCAL_ERROR);
    EXPECT_EQ(other_err, LDAP_LOCAL_ERROR);
    // The owner's wait is over: another thread may wait now.
    ldap_msg_table_release_owner(s.t, id);
    attempt();
    EXPECT_EQ(other_rc, 0);
}

TEST_F(TableTest, WaitingForAnyMessageRotatesOverUnownedRows) {
    int any = LDAP_RES_ANY;
    // With no request outstanding there is no row whose complete answer could be awaited, so
    // LDAP_MSG_ALL is refused, while LDAP_MSG_ONE below falls back to row 0.
    EXPECT_EQ(verify_msgid_n_acquire_row(s.ld, s.t, &any, LDAP_MSG_ALL), LDAP_PARAM_ERROR);
    any = LDAP_RES_ANY;
    ASSERT_EQ(verify_msgid_n_acquire_row(s.ld, s.t, &any, LDAP_MSG_ONE), 0);
    EXPECT_EQ(any, 0) << "no request outstanding: unsolicited messages";

    int a = ldap_msg_table_get_next_msgid(s.t);
    int b = ldap_msg_table_get_next_msgid(s.t);
    int c = ldap_msg_table_get_next_msgid(s.t);
    place_request(s.t, s.lc, a);
    place_request(s.t, s.lc, c);   // b has no request
    std::vector<int> taken;
    for (int i = 0; i < 3; ++i) {
        int m = LDAP_RES_ANY;
        ASSERT_EQ(verify_msgid_n_acquire_row(s.ld, s.t, &m, LDAP_MSG_ALL), 0);
        taken.push_back(m);
        // Giving the row up lets the next round move on. The three rounds give a, c, a: b is
        // passed over because it has no request, and after c the search comes round to a again.
        ldap_msg_table_release_owner(s.t, m);
    }
    EXPECT_EQ(taken, (std::vector<int>{a, c, a}));
    (void)b;

    // A row this thread still owns is taken again at once.
    int m = LDAP_RES_ANY;
    ASSERT_EQ(verify_msgid_n_acquire_row(s.ld, s.t, &m, LDAP_MSG_ONE), 0);
    int again = LDAP_RES_ANY;
    ASSERT_EQ(verify_msgid_n_acquire_row(s.ld, s.t, &again, LDAP_MSG_ONE), 0);
    EXPECT_EQ(again, m);
}

TEST_F(TableTest, SortingIntoRowsDropsWhatHasNoPlace) {
    int id = ldap_msg_table_get_next_msgid(s.t);
    place_request(s.t, s.lc, id);
    int gone = ldap_msg_table_get_next_msgid(s.t);
    place_request(s.t, s.lc, gone);
    s.t->rows[gone].flags |= LDAP_ROW_ABANDONED;
    int unplaced = ldap_msg_table_get_next_msgid(s.t);

    struct Case {
        int msgid;
        int rc;
    } cases[] = {
        {static_cast<int>(s.t->row_count), LDAP_OTHER},
        {-5, LDAP_OTHER},
        {gone, LDAP_OTHER},
        {unplaced, LDAP_OTHER},
        {0, 0},   // unsolicited: row 0 has no request
        {id, 0},
    };
    // put_msg_in_table is called with table_lock held, here and in the other tests. The guard
    // keeps it until the end of the test, so the checks on the row run under it too.
    LDAP_LOCK_GUARD(g, &s.t->table_lock);
    for (const Case &c : cases) {
        LDAPMessage *m = received(s.lc, search_entry(c.msgid < 0 ? 1 : c.msgid, "cn=a"));
        // The row is chosen by lm_msgid, which is overwritten here so that -5 can be tried
        // although the message was encoded with id 1.
        m->lm_msgid = c.msgid;
        int rc = put_msg_in_table(s.t, m);
        EXPECT_EQ(rc, c.rc) << "msgid " << c.msgid;
        // A refused message still belongs to the caller, who has to free it. An accepted one now
        // hangs in its row.
        if (rc != 0) free_msg(m, 0);
    }
    ldap_msg_row &row = s.t->rows[id];
    ASSERT_NE(row.head, nullptr);
    // pending points to the first message not yet handed out, which at this point is the row's
    // only one.
    EXPECT_EQ(row.pending, row.head);
    EXPECT_FALSE(row.flags & LDAP_ROW_FINAL);
    LDAPMessage *done = received(s.lc, ldap_result_message(id, 0x65, 0));
    ASSERT_EQ(put_msg_in_table(s.t, done), 0);
    EXPECT_TRUE(row.flags & LDAP_ROW_FINAL);
    EXPECT_EQ(row.tail, done);
    EXPECT_EQ(row.pending, row.head) << "the entry is still to be handed out";
    // Unsolicited messages never finish row 0.
    LDAPMessage *notice = received(s.lc, ldap_result_message(0, 0x78, 0));
    ASSERT_EQ(put_msg_in_table(s.t, notice), 0);
    EXPECT_FALSE(s.t->rows[0].flags & LDAP_ROW_FINAL);
}

TEST_F(TableTest, ARowWhoseWaiterGaveUpIsGivenBackWithItsFinalResponse) {
    int id = ldap_msg_table_get_next_msgid(s.t);
    place_request(s.t, s.lc, id);
    ldap_msg_table_mark_chain(s.ld, id, LDAP_ROW_FREE_ON_FINAL);
    // Counted while the row is still taken. The entry must leave the number as it is, and the
    // final response must raise it by one and clear the row.
    int free_before = s.t->free_rows;
    LDAP_LOCK_GUARD(g, &s.t->table_lock);
    ASSERT_EQ(put_msg_in_table(s.t, received(s.lc, search_entry(id, "cn=a"))), 0);
    EXPECT_EQ(s.t->free_rows, free_before);
    ASSERT_EQ(put_msg_in_table(s.t, received(s.lc, ldap_result_message(id, 0x65, 0))), 0);
    EXPECT_EQ(s.t->free_rows, free_before + 1);
    EXPECT_EQ(s.t->rows[id].flags, 0u);
    EXPECT_EQ(s.t->rows[id].head, nullptr);
}

TEST_F(TableTest, MergingAChildsResponsesIntoTheParentRow) {
    int parent = ldap_msg_table_get_next_msgid(s.t);
    place_request(s.t, s.lc, parent);
    int child = ldap_msg_table_get_next_msgid(s.t);
    place_request(s.t, s.lc, child);
    LDAPMessage *start = received(s.lc, ldap_result_message(parent, 0x65, LDAP_REFERRAL));
    {
        LDAP_LOCK_GUARD(g, &s.t->table_lock);
        ASSERT_EQ(put_msg_in_table(s.t, start), 0);
        // calloc leaves the fields not set below at zero. The link is hung into the parent row
        // under the lock, and merging the final result detaches it again.
        auto *link = static_cast<ldap_child_link *>(calloc(1, sizeof(ldap_child_link)));
        link->table = s.t;
        link->msgid = child;
        link->start = start;
        s.t->rows[parent].child = link;
    }
    // An entry of the child is handed on, relabelled, before the referral.
    LDAPMessage *entry = received(s.lc, search_entry(child, "cn=child"));
    // The merge takes the message by address and may put another one in its place, so entry and m
    // are kept apart.
    LDAPMessage *m = entry;
    EXPECT_EQ(ldap_msg_table_merge_child(&m, s.t, parent, 0), 1);
    EXPECT_EQ(m, entry);
    EXPECT_EQ(entry->lm_msgid, parent);
    EXPECT_EQ(s.t->rows[parent].head, entry);
    EXPECT_EQ(entry->lm_next, start);

    // The child's final result is not handed on as it is: the referral
    // that started the chase is replaced by a final result of the parent.
    m = received(s.lc, ldap_result_message(child, 0x65, 0, "", "from the child"));
    EXPECT_EQ(ldap_msg_table_merge_child(&m, s.t, parent, 1), 1);
    ASSERT_NE(m, nullptr);
    // Decoding moves the read position, so it runs on a copy of the element and result_code below
    // still finds m at its start.
    BerElement copy = *m->lm_ber;
    ber_int_t code = -1;
    char *matched = nullptr, *text = nullptr;
    ASSERT_NE(fber_scanf(&copy, "{eaa", &code, &matched, &text), LBER_ERROR);
    EXPECT_STREQ(text, "") << "the child's own result was passed on";
    free(matched);
    free(text);
    EXPECT_EQ(m->lm_msgtype, 0x65);
    EXPECT_EQ(m->lm_msgid, parent);
    EXPECT_EQ(result_code(m), 0);
    EXPECT_EQ(s.t->rows[parent].child, nullptr);
    EXPECT_EQ(entry->lm_next, m) << "the referral left the row";
    EXPECT_EQ(s.t->rows[parent].tail, m);
}

} // namespace
