// cmd_change.cpp - velorn-ldap add and modify: LDIF content and change
// records carried out one by one, with the run's -e controls joined to each
// record's own "control:" lines. No locks.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "ldif.h"

namespace velorn_cli {

namespace {

// The octets of one record's request, kept alive until the call returns.
struct Request {
    // One inner vector per mod, index for index with mods. The bervals point into the record's
    // strings and copy nothing, so the Record must outlive the Request.
    std::vector<std::vector<struct berval>> vals;
    std::vector<std::vector<struct berval *>> val_ptrs;
    std::vector<LDAPMod> mods;
    std::vector<LDAPMod *> mod_ptrs;
    std::vector<LDAPControl> ctrls;
    std::vector<LDAPControl *> ctrl_ptrs;

    // Borrows the string's octets and takes the length from size(), so a value with zero octets in
    // it passes whole.
    static struct berval bv(const std::string &s) {
        struct berval b {};
        b.bv_val = const_cast<char *>(s.data());
        b.bv_len = s.size();
        return b;
    }

    // Queues one change without linking its values: mod_bvalues stays null until finish_mods runs.
    // Each call adds one element to vals and one to mods, which keeps their indexes matched.
    void add_mod(int op, const std::string &type, const std::vector<std::string> &values) {
        vals.emplace_back();
        for (const std::string &v : values) vals.back().push_back(bv(v));
        LDAPMod m {};
        // LDAP_MOD_BVALUES makes the library read mod_bvalues, which carries lengths, instead of C
        // strings.
        m.mod_op = op | LDAP_MOD_BVALUES;
        m.mod_type = const_cast<char *>(type.c_str());
        mods.push_back(m);
    }

    // Pointers are taken only after every vector has its final size.
    LDAPMod **finish_mods() {
        // Call finish_mods once, after the last add_mod: a later push_back could move the LDAPMods
        // that mod_ptrs points to.
        val_ptrs.resize(vals.size());
        for (size_t i = 0; i < vals.size(); ++i) {
            for (struct berval &b : vals[i]) val_ptrs[i].push_back(&b);
            val_ptrs[i].push_back(nullptr);
            // No values gives a null pointer, not an array with just a terminator. With a delete
            // this drops the whole attribute; with a replace it removes the attribute if present.
            mods[i].mod_bvalues = vals[i].empty() ? nullptr : val_ptrs[i].data();
        }
        for (LDAPMod &m : mods) mod_ptrs.push_back(&m);
        mod_ptrs.push_back(nullptr);
        return mod_ptrs.data();
    }

    // The record's own controls, then the run's (-e).
    LDAPControl **controls(const std::vector<velorn_ldif::Control> &in, LDAPControl **run) {
        // ctrls is filled completely before the next loop takes addresses; taking them while it
        // grows could leave pointers into freed storage.
        for (const velorn_ldif::Control &c : in) {
            LDAPControl ctl {};
            ctl.ldctl_oid = const_cast<char *>(c.oid.c_str());
            if (c.has_value) ctl.ldctl_value = bv(c.value);
            ctl.ldctl_iscritical = c.critical ? 1 : 0;
            ctrls.push_back(ctl);
        }
        for (LDAPControl &c : ctrls) ctrl_ptrs.push_back(&c);
        // The run's controls join as pointers and stay the caller's; a null run adds nothing.
        for (int i = 0; run && run[i]; ++i) ctrl_ptrs.push_back(run[i]);
        if (ctrl_ptrs.empty()) return nullptr;
        ctrl_ptrs.push_back(nullptr);
        return ctrl_ptrs.data();
    }
};

// A null superior leaves the entry under its present parent. With delete_old false, the old RDN's
// value stays in the entry as an ordinary attribute value.
int rename_entry(LDAP *ld, const char *dn, const char *newrdn, const char *superior, bool delete_old,
                 LDAPControl **sctrls, int *msgid) {
    return ldap_rename(ld, dn, newrdn, superior, delete_old ? 1 : 0, sctrls, nullptr, msgid);
}

// Carries out one record; returns 0 or the exit status of its failure.
int apply_record(LDAP *ld, const velorn_ldif::Record &r, const Args &a, LDAPControl **run_ctrls,
                 const std::string &where) {
    using velorn_ldif::Change;
    Change change = r.change;
    if (change == Change::None) change = Change::Add;   // add, or modify -a
    // What is being done, what a failure names, and what -n says.
    static const char *const kVerb[][3] = {{"", "", ""},
                                           {"adding", "add", "would add"},
                                           {"deleting", "delete", "would delete"},
                                           {"modifying", "modify", "would modify"},
                                           {"renaming", "rename", "would rename"}};
    // The enum's value is the row number, so the rows must keep the order of Change's enumerators.
    // Row 0 is not reached, because None became Add above.
    const char *const *verb = kVerb[static_cast<int>(change)];
    std::string target = shown(r.dn);
    if (change == Change::ModRdn) {
        target += " to " + shown(r.newrdn);
        if (r.has_newsuperior) target += " under " + shown(r.newsuperior);
    }
    printf("%s entry %s\n", verb[a.dry_run ? 2 : 0], target.c_str());
    // Flushed before the request goes out, so that this line comes ahead of an error on standard
    // error even when output goes to a pipe.
    fflush(stdout);
    // A dry run must leave before ld is used: cmd_change passes a null session in that case.
    if (a.dry_run) return 0;

    Request q;
    LDAPControl **sctrls = q.controls(r.controls, run_ctrls);
    int rc, msgid = -1;
    switch (change) {
    case Change::Add:
        for (const velorn_ldif::Attr &at : r.attrs) q.add_mod(LDAP_MOD_ADD, at.name, at.values);
        rc = ldap_add_ext(ld, r.dn.c_str(), q.finish_mods(), sctrls, nullptr, &msgid);
        break;
    case Change::Modify:
        for (const velorn_ldif::Mod &m : r.mods) {
            int op = m.kind == velorn_ldif::ModKind::Add      ? LDAP_MOD_ADD
                     : m.kind == velorn_ldif::ModKind::Delete ? LDAP_MOD_DELETE
                                                              : LDAP_MOD_REPLACE;
            q.add_mod(op, m.attr, m.values);
        }
        rc = ldap_modify_ext(ld, r.dn.c_str(), q.finish_mods(), sctrls, nullptr, &msgid);
        break;
    case Change::Delete:
        rc = ldap_delete_ext(ld, r.dn.c_str(), sctrls, nullptr, &msgid);
        break;
    default:
        // has_newsuperior tells an absent superior (null) from one given as empty (""), so the two
        // reach the library differently.
        rc = rename_entry(ld, r.dn.c_str(), r.newrdn.c_str(), r.has_newsuperior ? r.newsuperior.c_str() : nullptr,
                          r.deleteoldrdn, sctrls, &msgid);
        break;
    }
    int result = 0;
    return op_result(ld, a, rc, msgid, std::string(verb[1]) + " " + shown(r.dn) + " (" + where + ")", &result);
}

} // namespace

int cmd_rename(Args &a) {
    if (a.pos.size() != 2) {
        command_usage(stderr, kRename);
        return kUsageExit;
    }
    int code = 0;
    LDAP *ld = connect_and_bind(a, "rename", &code);
    if (!ld) return code;
    ControlSet ctrls;
    // When a control cannot be built, nothing is sent and code keeps the status that build stored;
    // both paths meet at the unbind.
    if (ctrls.build(ld, a.controls, &code)) {
        int msgid = -1, result = 0;
        int rc = rename_entry(ld, a.pos[0].c_str(), a.pos[1].c_str(), a.have_superior ? a.superior.c_str() : nullptr,
                              a.delete_old_rdn, ctrls.get(), &msgid);
        code = op_result(ld, a, rc, msgid, "rename " + shown(a.pos[0]), &result);
    }
    ldap_unbind(ld);
    return code;
}

int cmd_change(Args &a) {
    bool is_add = a.cmd == kAdd;
    if (is_add) a.add_plain = true;
    if (!a.pos.empty()) {
        command_usage(stderr, a.cmd);
        return kUsageExit;
    }
    FILE *in = stdin;
    if (!a.file.empty() && a.file != "-") {
        in = fopen(a.file.c_str(), "r");
        if (!in) {
            fprintf(stderr, "%s: cannot open %s: %s\n", g_prog, a.file.c_str(), strerror(errno));
            return kUsageExit;
        }
    }
    std::string name = a.file.empty() ? "-" : a.file;
    // Set before connect_and_bind is given a, so the run knows by then that standard input carries
    // the records.
    a.stdin_busy = in == stdin;
    LDAP *ld = nullptr;
    ControlSet ctrls;
    int code = 0;
    if (!a.dry_run) {
        ld = connect_and_bind(a, is_add ? "add" : "modify", &code);
        if (!ld || !ctrls.build(ld, a.controls, &code)) {
            if (ld) ldap_unbind(ld);
            if (in != stdin) fclose(in);
            return code;
        }
    }
    velorn_ldif::Reader reader(in, name);
    // For add, add_plain was set above, so plain records are read as content; for modify they are
    // read as changes unless add_plain is set.
    reader.plain_records_modify(!a.add_plain);
    int first_failure = 0;
    for (;;) {
        velorn_ldif::Record r;
        int got = reader.next(&r);
        if (got == 0) break;
        // The comma expression prints the reader's message and yields kUsageExit, so a malformed
        // record falls under the same keep_going rule as a refused one.
        int rc = got < 0 ? (fprintf(stderr, "%s: %s\n", g_prog, reader.error().c_str()), kUsageExit)
                         : apply_record(ld, r, a, ctrls.get(), name + ":" + std::to_string(r.line));
        if (rc != 0) {
            // The first failure becomes the exit status: with keep_going, records ending in 0, 68,
            // 0 and 32 give 68.
            if (!first_failure) first_failure = rc;
            if (!a.keep_going) break;
        }
    }
    if (in != stdin) fclose(in);
    if (ld) ldap_unbind(ld);
    return first_failure;
}

} // namespace velorn_cli
