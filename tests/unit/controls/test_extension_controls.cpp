// Directory extension controls: each builder's octets, criticality and
// refusals, the entry change and limit-number-of-values parsers over
// well-formed and malformed values, allocation failures; and the copy of
// control lists, whose target is written only on success.
#include <string.h>

#include "controls_fixture.h"

using velorn_test::alloc_failure_loop;
using velorn_test::CtrlList;
using velorn_test::hex;

namespace {

// An address that is never followed. Being neither null nor a real control, it tells an output
// left untouched from one that was set to null.
LDAPControl *const kSentinel = reinterpret_cast<LDAPControl *>(0x1);

// Uses the shared fixture under a name of its own. Its session never connects, so the tests here
// look only at local encoding and decoding.
class ExtControls : public velorn_test::ControlsTest {};

// ---- builders returning the control ---------------------------------------------

TEST_F(ExtControls, GroupMembershipFromList) {
    char g1[] = "cn=g1", g2[] = "cn=g2";
    char *groups[] = {g1, g2, nullptr};
    // In the first row the outer 0x17 (23) is 3 octets for the flag as ENUMERATED, 6 for the inner
    // header and 14 for two names of 7. Moving the start of the array gives one name and then
    // none: an empty list is valid and encodes as an empty SEQUENCE.
    const struct { char **groups; int normalized; const char *value; } cases[] = {
        {groups, 1, "30 84 00 00 00 17 0A 01 01 30 84 00 00 00 0E 04 05 63 6E 3D 67 31 04 05 63 6E 3D 67 32"},
        {groups + 1, 0, "30 84 00 00 00 10 0A 01 00 30 84 00 00 00 07 04 05 63 6E 3D 67 32"},
        {groups + 2, 0, "30 84 00 00 00 09 0A 01 00 30 84 00 00 00 00"},
    };
    for (const auto &c : cases) {
        LDAPControl *ctrl = ldap_create_group_control_from_list(c.groups, c.normalized);
        ASSERT_NE(ctrl, nullptr);
        EXPECT_STREQ(ctrl->ldctl_oid, "1.3.18.0.2.10.21");
        EXPECT_EQ(ctrl->ldctl_iscritical, 1);
        EXPECT_EQ(hex(ctrl), c.value);
        ldap_control_free(ctrl);
    }
    // Only 0 and 1 are accepted. 256 is there because its low octet is 0, so a check made after
    // narrowing to one octet would let it through.
    for (int bad : {2, -1, 256}) EXPECT_EQ(ldap_create_group_control_from_list(groups, bad), nullptr) << bad;
}

TEST_F(ExtControls, PreparedValueBuilders) {
    // The zero in the middle proves that the value is copied by its length: a string copy would
    // stop after "x".
    struct berval v = {3, const_cast<char *>("x\0z")};
    LDAPControl *g = ldap_create_group_control(&v);
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(g->ldctl_oid, "1.3.18.0.2.10.21");
    EXPECT_EQ(g->ldctl_iscritical, 1);
    EXPECT_EQ(hex(g), "78 00 7A");
    // Index 3 lies one past the three octets of the value: the copy carries a terminator that
    // bv_len does not count.
    EXPECT_EQ(g->ldctl_value.bv_val[3], '\0');
    ldap_control_free(g);
    EXPECT_EQ(ldap_create_group_control(nullptr), nullptr);

    LDAPControl *t = ldap_create_transaction_control("tx-17");
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->ldctl_oid, "1.3.18.0.2.10.5");
    EXPECT_EQ(t->ldctl_iscritical, 1);
    // Five octets for five characters: the terminator of the id is not sent.
    EXPECT_EQ(hex(t), "74 78 2D 31 37");
    ldap_control_free(t);
    EXPECT_EQ(ldap_create_transaction_control(nullptr), nullptr);
}

TEST_F(ExtControls, ChainingAudit) {
    char a[] = "a", b[] = "bc";
    char *list[] = {a, b, nullptr};
    // The outer 0x10 (16) is 6 octets of inner header, 7 for "a" and "bc" (3 + 4) and 3 for the
    // text "t". In the second row both list and text are empty, which still leaves an empty
    // SEQUENCE and a string of length 0.
    const struct { char **list; const char *text; int crit; const char *value; } cases[] = {
        {list, "t", 0, "30 84 00 00 00 10 30 84 00 00 00 07 04 01 61 04 02 62 63 04 01 74"},
        {list + 2, "", 1, "30 84 00 00 00 08 30 84 00 00 00 00 04 00"},
    };
    for (const auto &c : cases) {
        LDAPControl *ctrl = ldap_create_chaining_audit_control(c.list, c.text, c.crit);
        ASSERT_NE(ctrl, nullptr);
        EXPECT_STREQ(ctrl->ldctl_oid, "1.3.18.0.2.10.22");
        EXPECT_EQ(ctrl->ldctl_iscritical, c.crit);
        EXPECT_EQ(hex(ctrl), c.value);
        ldap_control_free(ctrl);
    }
    // A null list or text is refused, unlike the empty ones above.
    EXPECT_EQ(ldap_create_chaining_audit_control(nullptr, "t", 1), nullptr);
    EXPECT_EQ(ldap_create_chaining_audit_control(list, nullptr, 1), nullptr);
}

TEST_F(ExtControls, NullReturningBuildersSurviveAllocationFailure) {
    char g[] = "cn=g";
    char *list[] = {g, nullptr};
    struct berval v = {2, const_cast<char *>("ab")};
    // These builders report failure only by returning null. The loop needs a code, so a null is
    // turned into LDAP_NO_MEMORY below.
    const std::vector<std::function<LDAPControl *()>> builders = {
        [&] { return ldap_create_group_control_from_list(list, 1); },
        [&] { return ldap_create_group_control(&v); },
        [&] { return ldap_create_chaining_audit_control(list, "why", 1); },
        [&] { return ldap_create_transaction_control("id"); },
    };
    for (size_t i = 0; i < builders.size(); ++i) {
        LDAPControl *ctrl = nullptr;
        int failures = alloc_failure_loop(
            [&] { return (ctrl = builders[i]()) ? LDAP_SUCCESS : LDAP_NO_MEMORY; }, {LDAP_NO_MEMORY},
            [&](int rc) {
                // Only the run that succeeds leaves something to free. What a failing run had
                // already allocated is the builder's own to release.
                if (rc == LDAP_SUCCESS) ldap_control_free(ctrl);
            });
        // Two failing runs mean the builder makes at least two allocations, so a failure with one
        // already held has been tried as well.
        EXPECT_GE(failures, 2) << "builder " << i;
    }
}

// ---- builders returning a code --------------------------------------------------

TEST_F(ExtControls, ValuelessGroupSwitches) {
    // Both builders share one signature, so a table of function pointers runs the same checks on
    // each.
    const struct { int (*make)(LDAP *, LDAPControl **); const char *oid; } cases[] = {
        {ldap_create_modify_groups_only_control, "1.3.18.0.2.10.25"},
        {ldap_create_omit_group_referential_integrity_control, "1.3.18.0.2.10.26"},
    };
    for (const auto &c : cases) {
        LDAPControl *ctrl = nullptr;
        // A null session is accepted here, unlike in the limit and persistent search builders.
        ASSERT_EQ(c.make(nullptr, &ctrl), LDAP_SUCCESS);
        EXPECT_STREQ(ctrl->ldctl_oid, c.oid);
        EXPECT_EQ(ctrl->ldctl_iscritical, 1);
        // A null pointer with length 0 means no value at all, which is different from an empty
        // value.
        EXPECT_EQ(ctrl->ldctl_value.bv_val, nullptr);
        EXPECT_EQ(ctrl->ldctl_value.bv_len, 0u);
        ldap_control_free(ctrl);
        EXPECT_EQ(c.make(ld, nullptr), LDAP_PARAM_ERROR);
    }
}

TEST_F(ExtControls, LimitNumValues) {
    LDAPControl *ctrl = nullptr;
    ASSERT_EQ(ldap_create_limit_num_values_control(ld, 5, 300, 1, 0, &ctrl), LDAP_SUCCESS);
    EXPECT_STREQ(ctrl->ldctl_oid, "1.3.18.0.2.10.30");
    EXPECT_EQ(ctrl->ldctl_iscritical, 0);
    // The 12 octets (0x0C) are 5 in 3, 300 in 6 and the BOOLEAN in 3. 300 is 0x012C and is written
    // with four content octets, although two would hold it; 5 takes one.
    EXPECT_EQ(hex(ctrl), "30 84 00 00 00 0C 02 01 05 02 04 00 00 01 2C 01 01 FF");
    ldap_control_free(ctrl);
    ASSERT_EQ(ldap_create_limit_num_values_control(ld, 0, 0, 0, 1, &ctrl), LDAP_SUCCESS);
    EXPECT_EQ(ctrl->ldctl_iscritical, 1);
    // Zero is a valid limit for both numbers; only negative ones are refused below.
    EXPECT_EQ(hex(ctrl), "30 84 00 00 00 09 02 01 00 02 01 00 01 01 00");
    ldap_control_free(ctrl);

    ctrl = kSentinel;
    EXPECT_EQ(ldap_create_limit_num_values_control(ld, -1, 1, 0, 1, &ctrl), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_create_limit_num_values_control(ld, 1, -1, 0, 1, &ctrl), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_create_limit_num_values_control(nullptr, 1, 1, 0, 1, &ctrl), LDAP_PARAM_ERROR);
    // Checked once after three refusals, any of which would have shown by replacing the marker.
    EXPECT_EQ(ctrl, kSentinel);
    EXPECT_EQ(ldap_create_limit_num_values_control(ld, 1, 1, 0, 1, nullptr), LDAP_PARAM_ERROR);
}

TEST_F(ExtControls, ProxiedAuthorizationCarriesTheTerminator) {
    LDAPControl *ctrl = nullptr;
    ASSERT_EQ(ldap_create_proxyauth_control(ld, "dn:cn=a", 1, &ctrl), LDAP_SUCCESS);
    EXPECT_STREQ(ctrl->ldctl_oid, "2.16.840.1.113730.3.4.18");
    EXPECT_EQ(ctrl->ldctl_iscritical, 1);
    // Seven characters and the terminating zero make 8, so here the terminator is part of the
    // value, unlike in the transaction control.
    EXPECT_EQ(ctrl->ldctl_value.bv_len, 8u);
    EXPECT_EQ(hex(ctrl), "64 6E 3A 63 6E 3D 61 00");
    ldap_control_free(ctrl);

    ctrl = kSentinel;
    // This control has to be critical: asking for 0 is an error, not a non-critical control.
    EXPECT_EQ(ldap_create_proxyauth_control(ld, "dn:cn=a", 0, &ctrl), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_create_proxyauth_control(ld, nullptr, 1, &ctrl), LDAP_PARAM_ERROR);
    EXPECT_EQ(ctrl, kSentinel);
    EXPECT_EQ(ldap_create_proxyauth_control(ld, "u:x", 1, nullptr), LDAP_PARAM_ERROR);
}

TEST_F(ExtControls, PersistentSearch) {
    // The change types may be 1, 2, 4 or 8 alone or all of them as 15; the mixtures 3 and 12 are
    // refused, as are 0 and 16. Criticality ignores the bits above the low octet: 0x100 gives 0
    // and 0x101 gives 1. The changes-only flag must be exactly 0 or 1.
    const struct { int types, only, ecs, crit; int rc; const char *value; int critical; } cases[] = {
        {15, 1, 1, 0x101, LDAP_SUCCESS, "30 84 00 00 00 09 02 01 0F 02 01 01 02 01 01", 1},
        {1, 0, 0, 0x100, LDAP_SUCCESS, "30 84 00 00 00 09 02 01 01 02 01 00 02 01 00", 0},
        {2, 0, 1, 1, LDAP_SUCCESS, "30 84 00 00 00 09 02 01 02 02 01 00 02 01 01", 1},
        {4, 1, 0, 1, LDAP_SUCCESS, "30 84 00 00 00 09 02 01 04 02 01 01 02 01 00", 1},
        {8, 1, 0, 1, LDAP_SUCCESS, "30 84 00 00 00 09 02 01 08 02 01 01 02 01 00", 1},
        {3, 1, 1, 1, LDAP_PARAM_ERROR, nullptr, 0},
        {0, 1, 1, 1, LDAP_PARAM_ERROR, nullptr, 0},
        {16, 1, 1, 1, LDAP_PARAM_ERROR, nullptr, 0},
        {12, 1, 1, 1, LDAP_PARAM_ERROR, nullptr, 0},
        {15, 2, 1, 1, LDAP_PARAM_ERROR, nullptr, 0},
        {15, -1, 1, 1, LDAP_PARAM_ERROR, nullptr, 0},
    };
    for (const auto &c : cases) {
        LDAPControl *ctrl = kSentinel;
        int rc = ldap_create_persistentsearch_control(ld, c.types, c.only, c.ecs, c.crit, &ctrl);
        EXPECT_EQ(rc, c.rc) << c.types << "/" << c.only;
        if (rc != LDAP_SUCCESS) {
            // A refused call leaves the output as it was. Skipping the rest of the round matters,
            // since the marker must not be read or freed.
            EXPECT_EQ(ctrl, kSentinel);
            continue;
        }
        EXPECT_STREQ(ctrl->ldctl_oid, "2.16.840.1.113730.3.4.3");
        EXPECT_EQ(ctrl->ldctl_iscritical, c.critical);
        EXPECT_EQ(hex(ctrl), c.value);
        ldap_control_free(ctrl);
    }
    LDAPControl *ctrl = kSentinel;
    EXPECT_EQ(ldap_create_persistentsearch_control(nullptr, 15, 1, 1, 1, &ctrl), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_create_persistentsearch_control(ld, 15, 1, 1, 1, nullptr), LDAP_PARAM_ERROR);
}

TEST_F(ExtControls, AssertionFilters) {
    // A presence test is the bare name under tag 87, equality (A3) holds name and value in 4 + 3 =
    // 7 octets, and a negation (A2) wraps the encoding of its inner filter. The refused ones are a
    // missing or extra parenthesis, a second filter after the first, two filters under one
    // negation, and an empty text.
    const struct { const char *filter; int rc; const char *value; } cases[] = {
        {"(cn=*)", LDAP_SUCCESS, "87 02 63 6E"},
        {"(cn=a)", LDAP_SUCCESS, "A3 84 00 00 00 07 04 02 63 6E 04 01 61"},
        {"(!(cn=*))", LDAP_SUCCESS, "A2 84 00 00 00 04 87 02 63 6E"},
        {"(cn=*", LDAP_FILTER_ERROR, nullptr},
        {"(cn=a)(sn=b)", LDAP_FILTER_ERROR, nullptr},
        {"(cn=a))", LDAP_FILTER_ERROR, nullptr},
        {"(!(cn=a)(sn=b))", LDAP_FILTER_ERROR, nullptr},
        {"", LDAP_FILTER_ERROR, nullptr},
        {"(&(cn=a)", LDAP_FILTER_ERROR, nullptr},
    };
    for (const auto &c : cases) {
        LDAPControl *ctrl = kSentinel;
        int rc = ldap_create_assertion_control(ld, c.filter, 1, &ctrl);
        // Fatal, because going on after an unexpected success would compare with a null value.
        ASSERT_EQ(rc, c.rc) << c.filter;
        if (rc != LDAP_SUCCESS) {
            // Here a failure writes null to the output, where the other builders returning a code
            // leave it untouched. Callers of this one may not count on their old pointer.
            EXPECT_EQ(ctrl, nullptr) << c.filter;
            continue;
        }
        EXPECT_STREQ(ctrl->ldctl_oid, "1.3.6.1.1.12");
        EXPECT_EQ(ctrl->ldctl_iscritical, 1);
        EXPECT_EQ(hex(ctrl), c.value) << c.filter;
        ldap_control_free(ctrl);
    }
    LDAPControl *ctrl = kSentinel;
    EXPECT_EQ(ldap_create_assertion_control(ld, nullptr, 1, &ctrl), LDAP_PARAM_ERROR);
    EXPECT_EQ(ctrl, nullptr);
    EXPECT_EQ(ldap_create_assertion_control(ld, "(cn=*)", 1, nullptr), LDAP_PARAM_ERROR);
    // The session may be null, and criticality 0 is passed through as given.
    ASSERT_EQ(ldap_create_assertion_control(nullptr, "(cn=*)", 0, &ctrl), LDAP_SUCCESS);
    EXPECT_EQ(ctrl->ldctl_iscritical, 0);
    ldap_control_free(ctrl);
}

TEST_F(ExtControls, CodeReturningBuildersSurviveAllocationFailure) {
    // The filter copy made inside the filter encoder cannot be told apart
    // from a bad filter, so the assertion builder may report either.
    const struct {
        // Names the builder in the message when too few allocations were seen.
        const char *name;
        std::function<int(LDAPControl **)> make;
        // The codes a failed allocation may give. The builders that encode a structure may also
        // report it as an encoding error.
        std::vector<int> accepted;
    } cases[] = {
        {"groups-only", [&](LDAPControl **c) { return ldap_create_modify_groups_only_control(ld, c); },
         {LDAP_NO_MEMORY}},
        {"limit", [&](LDAPControl **c) { return ldap_create_limit_num_values_control(ld, 1, 2, 1, 1, c); },
         {LDAP_NO_MEMORY, LDAP_ENCODING_ERROR}},
        {"proxy", [&](LDAPControl **c) { return ldap_create_proxyauth_control(ld, "dn:cn=a", 1, c); },
         {LDAP_NO_MEMORY}},
        {"psearch", [&](LDAPControl **c) { return ldap_create_persistentsearch_control(ld, 15, 1, 1, 1, c); },
         {LDAP_NO_MEMORY, LDAP_ENCODING_ERROR}},
        {"assertion", [&](LDAPControl **c) { return ldap_create_assertion_control(ld, "(&(cn=a)(sn=b))", 1, c); },
         {LDAP_NO_MEMORY, LDAP_ENCODING_ERROR, LDAP_FILTER_ERROR}},
    };
    for (const auto &c : cases) {
        LDAPControl *ctrl = nullptr;
        int failures = alloc_failure_loop([&] { return c.make(&ctrl); }, c.accepted, [&](int rc) {
            if (rc == LDAP_SUCCESS) ldap_control_free(ctrl);
            // Clears the pointer after the free, so that no run starts with the address of a
            // control already released.
            ctrl = nullptr;
        });
        EXPECT_GE(failures, 2) << c.name;
    }
}

// ---- entry change notification --------------------------------------------------

TEST_F(ExtControls, EntryChangeValues) {
    // Fields are the type, then an optional previous DN, then an optional number. A DN is required
    // with type 8 and refused with any other type tried here. The malformed rows cover wrong tags,
    // lengths running past the data, a second number, an octet left over, and a missing type. The
    // five-octet number is refused for its size alone, as its lengths add up: 3 + 7 = 10.
    const struct {
        const char *value;
        int rc;
        int type;
        // Null where the value has no previous DN. A DN of length 0 is present and gives ""
        // instead.
        const char *prevdn;
        // Only a number above zero counts as present: 42 gives 1, while 0 and FF, which is -1,
        // give 0 and are still no error.
        int hasnum;
        long num;
    } cases[] = {
        {"30 03 0A 01 04", LDAP_SUCCESS, 4, nullptr, 0, 0},
        {"30 0C 0A 01 08 04 04 63 6E 3D 78 02 01 07", LDAP_SUCCESS, 8, "cn=x", 1, 7},
        {"30 09 0A 01 08 04 04 63 6E 3D 78", LDAP_SUCCESS, 8, "cn=x", 0, 0},
        {"30 05 0A 01 08 04 00", LDAP_SUCCESS, 8, "", 0, 0},
        {"30 06 0A 01 01 02 01 00", LDAP_SUCCESS, 1, nullptr, 0, 0},
        {"30 06 0A 01 02 02 01 2A", LDAP_SUCCESS, 2, nullptr, 1, 42},
        {"30 09 0A 01 02 02 04 7F FF FF FF", LDAP_SUCCESS, 2, nullptr, 1, 0x7FFFFFFF},
        {"30 06 0A 01 02 02 01 FF", LDAP_SUCCESS, 2, nullptr, 0, 0},
        {"30 84 00 00 00 03 0A 01 04", LDAP_SUCCESS, 4, nullptr, 0, 0},
        // malformed
        {"30 03 02 01 04", LDAP_DECODING_ERROR, 0, nullptr, 0, 0},
        {"30 03 0A 01 08", LDAP_DECODING_ERROR, 0, nullptr, 0, 0},
        {"30 06 0A 01 08 04 05 61", LDAP_DECODING_ERROR, 0, nullptr, 0, 0},
        {"30 06 0A 01 04 04 01 61", LDAP_DECODING_ERROR, 0, nullptr, 0, 0},
        {"30 09 0A 01 04 02 01 01 02 01 02", LDAP_DECODING_ERROR, 0, nullptr, 0, 0},
        {"30 0A 0A 01 04 02 05 00 00 00 00 01", LDAP_DECODING_ERROR, 0, nullptr, 0, 0},
        {"30 03 0A 01 04 00", LDAP_DECODING_ERROR, 0, nullptr, 0, 0},
        {"30 04 0A 01 04", LDAP_DECODING_ERROR, 0, nullptr, 0, 0},
        {"31 03 0A 01 04", LDAP_DECODING_ERROR, 0, nullptr, 0, 0},
        {"30 00", LDAP_DECODING_ERROR, 0, nullptr, 0, 0},
        {"", LDAP_DECODING_ERROR, 0, nullptr, 0, 0},
    };
    for (const auto &c : cases) {
        CtrlList list;
        list.add("2.16.840.1.113730.3.4.7", c.value);
        // Values the parser would not produce, so that each output shows whether it was written.
        int type = -5, hasnum = -5;
        long num = -5;
        char *prevdn = reinterpret_cast<char *>(0x1);
        int rc = ldap_parse_entrychange_control(ld, list.get(), &type, &prevdn, &hasnum, &num);
        EXPECT_EQ(rc, c.rc) << c.value;
        if (rc != LDAP_SUCCESS) {
            // On a refusal there is no string to free: the pointer still holds the marker, and
            // free must not see it.
            EXPECT_EQ(prevdn, reinterpret_cast<char *>(0x1)) << c.value;
            continue;
        }
        EXPECT_EQ(type, c.type) << c.value;
        if (c.prevdn) EXPECT_STREQ(prevdn, c.prevdn) << c.value;
        else EXPECT_EQ(prevdn, nullptr) << c.value;
        EXPECT_EQ(hasnum, c.hasnum) << c.value;
        // Without a number the parser leaves num alone, so it still holds -5.
        if (c.hasnum) EXPECT_EQ(num, c.num) << c.value;
        else EXPECT_EQ(num, -5) << c.value;
        // The string belongs to the caller; it is null for the rows without a previous DN.
        free(prevdn);
    }
}

TEST_F(ExtControls, EntryChangeFirstControlOptionalOutputsAndRefusals) {
    const char *oid = "2.16.840.1.113730.3.4.7";
    CtrlList list;
    // A control with another OID comes first and is skipped. Of the two that match, the earlier
    // one counts, so the type is 8 and not 2.
    list.add("1.2.3", "30 03 0A 01 01");
    list.add(oid, "30 0C 0A 01 08 04 04 63 6E 3D 78 02 01 07");
    list.add(oid, "30 03 0A 01 02");
    int type = 0;
    // The three null outputs are allowed: the value is still parsed, though only the type is
    // handed back.
    ASSERT_EQ(ldap_parse_entrychange_control(ld, list.get(), &type, nullptr, nullptr, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(type, 8);
    CtrlList none;
    none.add("1.2.3", "30 03 0A 01 01");
    EXPECT_EQ(ldap_parse_entrychange_control(ld, none.get(), &type, nullptr, nullptr, nullptr),
              LDAP_CONTROL_NOT_FOUND);
    // No list at all is a wrong argument, while a list without the control is reported as not
    // found.
    EXPECT_EQ(ldap_parse_entrychange_control(ld, nullptr, &type, nullptr, nullptr, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_parse_entrychange_control(nullptr, list.get(), &type, nullptr, nullptr, nullptr),
              LDAP_PARAM_ERROR);
    char *prevdn = nullptr;
    alloc_failure_loop([&] { return ldap_parse_entrychange_control(ld, list.get(), &type, &prevdn, nullptr, nullptr); },
                       {LDAP_NO_MEMORY}, [&](int rc) {
                           if (rc == LDAP_SUCCESS) EXPECT_STREQ(prevdn, "cn=x");
                           else EXPECT_EQ(prevdn, nullptr);
                           // Runs after every attempt; freeing null does nothing, and resetting
                           // the pointer prepares the next run.
                           free(prevdn);
                           prevdn = nullptr;
                       });
}

// ---- limit number of values response ---------------------------------------------

std::vector<std::string> attrs_of(const LDAPLimitNumValuesResponse *r) {
    // Flattens the linked list into texts such as "b/3/4", in list order, so that one comparison
    // covers names, both numbers and the order.
    std::vector<std::string> out;
    for (const LDAPNumValuesAttr *a = r->lnv_attrs; a; a = a->nva_next)
        out.push_back(std::string(a->nva_attribute) + "/" + std::to_string(a->nva_first) + "/" +
                      std::to_string(a->nva_second));
    return out;
}

TEST_F(ExtControls, LimitNumValuesResponses) {
    // The attributes come out in reverse of the wire: "a" with 1 and 2 is sent first but listed
    // last. A DN alone is enough, and it may be empty. FF decodes as -1 and is accepted, so the
    // numbers are signed. The malformed rows have a wrong or missing DN, an attribute lacking a
    // number or holding one element too many, lengths that do not fit, and an octet left over.
    const struct { const char *value; int rc; const char *dn; std::vector<std::string> attrs; } cases[] = {
        {"30 19 04 01 64 30 09 04 01 61 02 01 01 02 01 02 30 09 04 01 62 02 01 03 02 01 04", LDAP_SUCCESS, "d",
         {"b/3/4", "a/1/2"}},
        {"30 03 04 01 64", LDAP_SUCCESS, "d", {}},
        {"30 02 04 00", LDAP_SUCCESS, "", {}},
        {"30 84 00 00 00 12 04 01 64 30 84 00 00 00 09 04 01 61 02 01 FF 02 01 00", LDAP_SUCCESS, "d",
         {"a/-1/0"}},
        // malformed
        {"30 03 02 01 64", LDAP_DECODING_ERROR, nullptr, {}},
        {"30 00", LDAP_DECODING_ERROR, nullptr, {}},
        {"30 0B 04 01 64 30 06 04 01 61 02 01 01", LDAP_DECODING_ERROR, nullptr, {}},
        {"30 10 04 01 64 30 0B 04 01 61 02 01 01 02 01 02 05 00", LDAP_DECODING_ERROR, nullptr, {}},
        {"30 05 04 01 64 05 00", LDAP_DECODING_ERROR, nullptr, {}},
        {"30 0D 04 01 64 30 08 04 01 61 02 01 01 02 01", LDAP_DECODING_ERROR, nullptr, {}},
        {"30 0D 04 01 64 30 0A 04 01 61 02 01 01 02 01 02", LDAP_DECODING_ERROR, nullptr, {}},
        {"30 0E 04 01 64 30 09 04 01 61 02 01 01 02 05 00", LDAP_DECODING_ERROR, nullptr, {}},
        {"30 03 04 05 64", LDAP_DECODING_ERROR, nullptr, {}},
        {"30 03 04 01 64 00", LDAP_DECODING_ERROR, nullptr, {}},
        {"", LDAP_DECODING_ERROR, nullptr, {}},
    };
    for (const auto &c : cases) {
        CtrlList list;
        list.add("1.3.18.0.2.10.30", c.value);
        auto *const untouched = reinterpret_cast<LDAPLimitNumValuesResponse *>(0x1);
        LDAPLimitNumValuesResponse *r = untouched;
        int rc = ldap_parse_limit_num_values_response(ld, list.get(), &r);
        EXPECT_EQ(rc, c.rc) << c.value;
        if (rc != LDAP_SUCCESS) {
            // A malformed value leaves the output as it was, so nothing of a half-built response
            // reaches the caller.
            EXPECT_EQ(r, untouched) << c.value;
            continue;
        }
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r->lnv_dn, c.dn);
        EXPECT_EQ(attrs_of(r), c.attrs) << c.value;
        // Takes the address of the pointer, because it also sets it to null after freeing.
        ldap_free_limit_num_values_response(&r);
        EXPECT_EQ(r, nullptr);
    }
}

TEST_F(ExtControls, LimitNumValuesArraysAndFailures) {
    LDAPLimitNumValuesResponse *r = reinterpret_cast<LDAPLimitNumValuesResponse *>(0x1);
    LDAPControl *empty[] = {nullptr};
    // An array without any controls is a success with a null response, whereas an array holding
    // only other controls gives not found below. Callers must therefore check the pointer even
    // after success.
    EXPECT_EQ(ldap_parse_limit_num_values_response(ld, empty, &r), LDAP_SUCCESS);
    EXPECT_EQ(r, nullptr);
    CtrlList other;
    // The value would parse, so only the different OID keeps it from being taken.
    other.add("1.3.18.0.2.10.3", "30 03 04 01 64");
    EXPECT_EQ(ldap_parse_limit_num_values_response(ld, other.get(), &r), LDAP_CONTROL_NOT_FOUND);
    EXPECT_EQ(ldap_parse_limit_num_values_response(nullptr, other.get(), &r), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_parse_limit_num_values_response(ld, nullptr, &r), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_parse_limit_num_values_response(ld, other.get(), nullptr), LDAP_PARAM_ERROR);
    // Freeing accepts both a null argument and a pointer that is already null.
    ldap_free_limit_num_values_response(nullptr);
    r = nullptr;
    ldap_free_limit_num_values_response(&r);

    CtrlList list;
    list.add("1.3.18.0.2.10.30", "30 05 04 01 64 05 00");   // the first one decides
    list.add("1.3.18.0.2.10.30", "30 03 04 01 64");
    // The first matching control is malformed, and the valid one behind it is not tried in its
    // place.
    EXPECT_EQ(ldap_parse_limit_num_values_response(ld, list.get(), &r), LDAP_DECODING_ERROR);

    CtrlList good;
    good.add("1.3.18.0.2.10.30", "30 19 04 01 64 30 09 04 01 61 02 01 01 02 01 02 30 09 04 01 62 02 01 03 02 01 04");
    int failures = alloc_failure_loop([&] { return ldap_parse_limit_num_values_response(ld, good.get(), &r); },
                                      {LDAP_NO_MEMORY}, [&](int rc) {
                                          // A failing run hands over nothing to free, so the
                                          // parser itself has to release the parts it had already
                                          // built.
                                          if (rc != LDAP_SUCCESS) return;
                                          EXPECT_EQ(attrs_of(r), (std::vector<std::string>{"b/3/4", "a/1/2"}));
                                          ldap_free_limit_num_values_response(&r);
                                      });
    EXPECT_GE(failures, 5);
}

// ---- copying lists ----------------------------------------------------------------

TEST(CopyControls, TargetIsWrittenOnlyOnSuccess) {
    LDAPControl good = {const_cast<char *>("1.2.3"), {2, const_cast<char *>("ab")}, 1};
    LDAPControl nooid = {nullptr, {0, nullptr}, 0};
    // The length 0x80000000 is negative when read as a signed 32-bit number. It must be refused
    // before any copying, as only a single character stands behind it.
    LDAPControl negative = {const_cast<char *>("1.2.4"), {0x80000000u, const_cast<char *>("x")}, 0};
    // The bad control comes second in both lists, so the refusal happens with a valid control
    // ahead of it.
    LDAPControl *with_nooid[] = {&good, &nooid, nullptr};
    LDAPControl *with_negative[] = {&good, &negative, nullptr};
    LDAPControl **kept = reinterpret_cast<LDAPControl **>(0x1);
    LDAPControl **to = kept;
    EXPECT_EQ(ldap_copy_controls(&to, with_nooid), LDAP_PARAM_ERROR);
    // No partial list is handed out: the target still holds the marker.
    EXPECT_EQ(to, kept);
    EXPECT_EQ(ldap_copy_controls(&to, with_negative), LDAP_PARAM_ERROR);
    EXPECT_EQ(to, kept);

    // The same control twice is no error; the copy has two elements.
    LDAPControl *two[] = {&good, &good, nullptr};
    int failures = alloc_failure_loop([&] { return ldap_copy_controls(&to, two); }, {LDAP_NO_MEMORY}, [&](int rc) {
        if (rc != LDAP_SUCCESS) {
            EXPECT_EQ(to, kept);
            return;
        }
        // Fatal, since to[1] is read next and needs a second element.
        ASSERT_EQ(ldap_count_controls(to), 2);
        EXPECT_EQ(hex(to[1]), "61 62");
        ldap_controls_free(to);
        // Puts the marker back after the free, so that the pointer does not keep the address of a
        // released list and the last check below starts from a value other than null.
        to = kept;
    });
    EXPECT_GE(failures, 5);

    LDAPControl *none[] = {nullptr};
    // An empty list counts as success, and the target is written: null replaces the marker.
    EXPECT_EQ(ldap_copy_controls(&to, none), LDAP_SUCCESS);
    EXPECT_EQ(to, nullptr);
}

} // namespace
