// Control records and lists: building, copying, editing and counting.
#include <gtest/gtest.h>
#include <string.h>

#include "common/alloc.h"
#include "controls/controls.h"

namespace {

// Builds, edits, merges and copies control records and their null-terminated lists, and checks who
// owns what after each step. Records that are created or copied belong to the caller and are freed
// singly or with their list, while a merge takes over its input list. Out of memory is simulated
// by arming ldap_int_alloc_fail_after with a count; it is global state, so each round sets it back
// to 0 before going on.
TEST(Controls, CreateCopiesOidAndTerminatesValue) {
    LDAPControl *c = nullptr;
    ASSERT_EQ(ldap_create_control(&c, "1.2.840.113556.1.4.319", 3, "a\0b", 1), 0);
    EXPECT_STREQ(c->ldctl_oid, "1.2.840.113556.1.4.319");
    EXPECT_EQ(c->ldctl_value.bv_len, 3u);
    // Compares four octets although the length is 3: the fourth is the terminator added after the
    // value. The zero inside the value shows that the length argument counts, not strlen.
    EXPECT_EQ(memcmp(c->ldctl_value.bv_val, "a\0b\0", 4), 0);
    EXPECT_EQ(c->ldctl_iscritical, 1);
    ldap_control_free(c);

    // A length of 0 means no value, even when the pointer is not null.
    ASSERT_EQ(ldap_create_control(&c, "1.1", 0, "ignored", 0), 0);
    EXPECT_EQ(c->ldctl_value.bv_val, nullptr);
    ldap_control_free(c);
    EXPECT_EQ(ldap_create_control(nullptr, "1.1", 0, nullptr, 0), LDAP_PARAM_ERROR);

    for (int n = 1; n <= 3; ++n) {
        // Starts from a junk pointer, so the null check below proves that a failed create clears
        // the output.
        c = reinterpret_cast<LDAPControl *>(1);
        ldap_int_alloc_fail_after(n);
        EXPECT_EQ(ldap_create_control(&c, "1.1", 2, "xy", 0), LDAP_NO_MEMORY);
        ldap_int_alloc_fail_after(0);
        EXPECT_EQ(c, nullptr);
    }
}

TEST(Controls, AddInsertRemoveMerge) {
    LDAPControl **list = nullptr;
    // A length of 2 with no data is refused, and the list stays null for the next add to start
    // from.
    EXPECT_EQ(ldap_add_control("1.1", 2, nullptr, 0, &list), LDAP_PARAM_ERROR);
    ASSERT_EQ(ldap_add_control("1.1", 0, nullptr, 0, &list), 0);
    ASSERT_EQ(ldap_add_control("1.2", 1, "v", 1, &list), 0);
    EXPECT_EQ(ldap_count_controls(list), 2);
    EXPECT_EQ(any_are_critical(list), 1);

    LDAPControl *first = list[0];
    // With 0 as the last argument the record is only unlinked, not freed, which is why first can
    // go into another list below.
    ASSERT_EQ(ldap_remove_control(first, &list, 0), 0);
    ASSERT_EQ(ldap_count_controls(list), 1);
    EXPECT_STREQ(list[0]->ldctl_oid, "1.2");

    LDAPControl **input = nullptr;
    ASSERT_EQ(ldap_insert_control(first, &input), 0);
    ASSERT_EQ(ldap_merge_control_lists(&list, input), 0);   // input is consumed
    ASSERT_EQ(ldap_count_controls(list), 2);
    EXPECT_STREQ(list[0]->ldctl_oid, "1.1");   // input's controls come first
    EXPECT_STREQ(list[1]->ldctl_oid, "1.2");
    EXPECT_EQ(ldap_merge_control_lists(&list, nullptr), 0);
    // With no target the list is not consumed, so it is still the caller's to free on the next
    // line.
    EXPECT_EQ(ldap_merge_control_lists(nullptr, list), 0);
    ldap_controls_free(list);

    EXPECT_EQ(ldap_count_controls(nullptr), 0);
    EXPECT_EQ(any_are_critical(nullptr), 0);
}

TEST(Controls, CopyRules) {
    LDAPControl a = {const_cast<char *>("1.1"), {0, const_cast<char *>("")}, 0};
    LDAPControl b = {const_cast<char *>("1.2"), {2, const_cast<char *>("xy")}, 1};
    LDAPControl nooid = {nullptr, {0, nullptr}, 0};
    // 0x80000000 is one more than a signed 32-bit integer can hold, and the copy must refuse it as
    // a length.
    LDAPControl neg = {const_cast<char *>("1.3"), {0x80000000u, const_cast<char *>("x")}, 0};
    LDAPControl *good[] = {&a, &b, nullptr};
    LDAPControl *empty[] = {nullptr};
    LDAPControl *bad1[] = {&a, &nooid, nullptr};
    LDAPControl *bad2[] = {&neg, nullptr};

    LDAPControl **out = nullptr;
    EXPECT_EQ(ldap_copy_controls(nullptr, good), LDAP_PARAM_ERROR);
    ASSERT_EQ(ldap_copy_controls(&out, good), 0);
    ASSERT_EQ(ldap_count_controls(out), 2);
    EXPECT_EQ(out[0]->ldctl_value.bv_val, nullptr);   // zero length: no value
    EXPECT_EQ(out[1]->ldctl_value.bv_len, 2u);
    EXPECT_EQ(out[1]->ldctl_iscritical, 1);
    ldap_controls_free(out);

    out = reinterpret_cast<LDAPControl **>(1);
    EXPECT_EQ(ldap_copy_controls(&out, empty), 0);
    EXPECT_EQ(out, nullptr);
    // The first record is good and the second has no OID, so the copy must fail as a whole and
    // return null, not a list of one.
    EXPECT_EQ(ldap_copy_controls(&out, bad1), LDAP_PARAM_ERROR);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(ldap_copy_controls(&out, bad2), LDAP_PARAM_ERROR);

    // Moves the failure through five successive points of the same copy; whichever one is hit, the
    // caller must get null and no partial list.
    for (int n = 1; n <= 5; ++n) {
        ldap_int_alloc_fail_after(n);
        int rc = ldap_copy_controls(&out, good);
        ldap_int_alloc_fail_after(0);
        EXPECT_EQ(rc, LDAP_NO_MEMORY) << n;
        EXPECT_EQ(out, nullptr);
    }
}

} // namespace
