// cmd_entry.cpp - velorn-ldap delete, compare and bind: commands on single
// entries named on the command line (or, for delete, in a file). No locks.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <algorithm>

#include "cli.h"
#include "ldif.h"

namespace velorn_cli {

namespace {

bool read_lines(const std::string &path, std::vector<std::string> *out) {
    FILE *f = path.empty() || path == "-" ? stdin : fopen(path.c_str(), "r");
    if (!f) {
        fprintf(stderr, "%s: cannot open %s: %s\n", g_prog, path.c_str(), strerror(errno));
        return false;
    }
    char *line = nullptr;
    size_t cap = 0;
    long n;
    bool first = true;
    while ((n = os_getline(&line, &cap, f)) >= 0) {
        std::string l(line, static_cast<size_t>(n));
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        if (first && l.compare(0, 3, "\xEF\xBB\xBF") == 0) l.erase(0, 3);
        first = false;
        if (!l.empty()) out->push_back(l);
    }
    free(line);
    if (f != stdin) fclose(f);
    return true;
}

// Counts the RDNs as a measure of depth: "cn=b,ou=a,o=x" gives 3. A DN that cannot be parsed gives
// 0 and so sorts last in subtree.
int rdns(const std::string &dn) {
    char **parts = ldap_explode_dn(dn.c_str(), 0);
    if (!parts) return 0;
    int n = 0;
    while (parts[n]) ++n;
    ldap_value_free(parts);
    return n;
}

// The entries at and below dn, deepest first; 0 or the exit status.
int subtree(LDAP *ld, const Args &a, const std::string &dn, LDAPControl **ctrls, std::vector<std::string> *out) {
    // "1.1" is the protocol's way to ask for no attributes; only the DNs are needed here. It is a
    // local array because the call takes non-const strings.
    char no_attrs[] = "1.1";
    char *attrs[] = {no_attrs, nullptr};
    int msgid = -1;
    int rc = ldap_search_ext(ld, dn.c_str(), LDAP_SCOPE_SUBTREE, "(objectClass=*)", attrs, 1, ctrls, nullptr,
                             nullptr, 0, &msgid);
    if (rc != LDAP_SUCCESS) return report(ld, "delete " + shown(dn) + ": search below it", rc);
    LDAPMessage *res = nullptr;
    int code = 0;
    // LDAP_MSG_ALL collects the whole answer as one chain, so no delete starts while the search is
    // still running.
    if (wait_result(ld, a, msgid, LDAP_MSG_ALL, &res, "delete " + shown(dn) + ": search below it", &code) <= 0)
        return code;
    for (LDAPMessage *e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
        char *d = ldap_get_dn(ld, e);
        if (d) {
            out->push_back(d);
            ldap_memfree(d);
        }
    }
    int err = 0;
    char *matched = nullptr, *text = nullptr;
    // The last argument frees res, so the walk over the entries has to be finished before this
    // call.
    ldap_parse_result(ld, res, &err, &matched, &text, nullptr, nullptr, 1);
    // A search that ended in an error, such as a size limit, may have returned part of the tree.
    // The status goes back with the list, and cmd_delete then deletes nothing from it.
    if (err != LDAP_SUCCESS) code = report(ld, "delete " + shown(dn) + ": search below it", err, matched ? matched : "", text ? text : "");
    if (matched) ldap_memfree(matched);
    if (text) ldap_memfree(text);
    std::vector<std::pair<int, std::string>> order;
    // std::move only casts, so rdns still reads the full string before the pair takes it over.
    for (std::string &d : *out) order.emplace_back(rdns(d), std::move(d));
    // A server refuses to delete an entry that has children, so the deepest go first: depths 1, 3,
    // 2 become 3, 2, 1. Entries of equal depth keep the server's order.
    std::stable_sort(order.begin(), order.end(), [](const auto &x, const auto &y) { return x.first > y.first; });
    out->clear();
    for (auto &p : order) out->push_back(std::move(p.second));
    return code;
}

} // namespace

int cmd_delete(Args &a) {
    std::vector<std::string> dns = a.pos;
    // A file is read when one is named, and standard input when there are no arguments; DNs from
    // the command line come first in the list.
    if (dns.empty() || !a.file.empty()) {
        a.stdin_busy = a.file.empty() || a.file == "-";
        if (!read_lines(a.file, &dns)) return kUsageExit;
    }
    if (dns.empty()) {
        fprintf(stderr, "%s: delete: no DN given\n", g_prog);
        return kUsageExit;
    }
    // Only the recursive dry run needs the server, to find out what lies below each DN.
    if (a.dry_run && !a.recursive) {
        for (const std::string &dn : dns) printf("would delete entry %s\n", shown(dn).c_str());
        return 0;
    }
    int code = 0;
    LDAP *ld = connect_and_bind(a, "delete", &code);
    if (!ld) return code;
    ControlSet ctrls;
    if (!ctrls.build(ld, a.controls, &code)) {
        ldap_unbind(ld);
        return code;
    }
    int first_failure = 0;
    for (const std::string &dn : dns) {
        std::vector<std::string> targets;
        int rc = 0;
        if (a.recursive) rc = subtree(ld, a, dn, ctrls.get(), &targets);
        else targets.push_back(dn);
        for (const std::string &t : targets) {
            // Covers a failed subtree search as well as a failed delete. Once a child could not be
            // deleted its parents would fail too, so the rest of this DN's targets is dropped even
            // with keep_going, which goes on with the next DN.
            if (rc != 0) break;
            if (a.dry_run) {
                printf("would delete entry %s\n", shown(t).c_str());
                continue;
            }
            if (a.verbose) fprintf(stderr, "%s: deleting entry %s\n", g_prog, shown(t).c_str());
            int msgid = -1, result = 0;
            int sent = ldap_delete_ext(ld, t.c_str(), ctrls.get(), nullptr, &msgid);
            rc = op_result(ld, a, sent, msgid, "delete " + shown(t), &result);
        }
        if (rc != 0) {
            if (!first_failure) first_failure = rc;
            if (!a.keep_going) break;
        }
    }
    ldap_unbind(ld);
    return first_failure;
}

int cmd_compare(Args &a) {
    std::string attr, value;
    if (a.pos.size() == 3) {
        attr = a.pos[1];
        value = a.pos[2];
    } else if (a.pos.size() == 2 && a.pos[1].find(':') != std::string::npos) {
        // ldapcompare's attr:value and attr::base64.
        size_t c = a.pos[1].find(':');
        // Splits at the first colon, so a value may hold others: "cn:a:b" compares cn with "a:b".
        // "cn::Qm9i" is decoded to "Bob".
        attr = a.pos[1].substr(0, c);
        if (a.pos[1].compare(c, 2, "::") == 0) {
            if (!velorn_ldif::base64_decode(a.pos[1].substr(c + 2), &value)) {
                fprintf(stderr, "%s: compare: the value after \"::\" is not base64\n", g_prog);
                return kUsageExit;
            }
        } else {
            value = a.pos[1].substr(c + 1);
        }
    } else {
        command_usage(stderr, kCompare);
        return kUsageExit;
    }
    int code = 0;
    LDAP *ld = connect_and_bind(a, "compare", &code);
    if (!ld) return code;
    ControlSet ctrls;
    if (ctrls.build(ld, a.controls, &code)) {
        struct berval bv {};
        bv.bv_val = value.data();
        bv.bv_len = value.size();
        int msgid = -1, rc = 0;
        int sent = ldap_compare_ext(ld, a.pos[0].c_str(), attr.c_str(), &bv, ctrls.get(), nullptr, &msgid);
        // A return of 0 is not the answer yet: rc tells true from false. A plain success is no
        // valid reply to a compare and is reported as a protocol error.
        code = op_result(ld, a, sent, msgid, "compare " + shown(a.pos[0]), &rc);
        // As ldapcompare: the exit status is the result code, 6 or 5.
        if (code == 0 && rc == LDAP_COMPARE_TRUE) { printf("TRUE\n"); code = LDAP_COMPARE_TRUE; }
        else if (code == 0 && rc == LDAP_COMPARE_FALSE) { printf("FALSE\n"); code = LDAP_COMPARE_FALSE; }
        else if (code == 0) code = report(ld, "compare " + shown(a.pos[0]), rc == LDAP_SUCCESS ? LDAP_PROTOCOL_ERROR : rc, "", "");
    }
    ldap_unbind(ld);
    return code;
}

int cmd_bind(Args &a) {
    if (!a.pos.empty()) {
        command_usage(stderr, kBind);
        return kUsageExit;
    }
    int code = 0;
    LDAP *ld = connect_and_bind(a, "bind", &code);
    if (!ld) return code;
    // With a SASL mechanism the line names the authentication identity, if there is one; otherwise
    // it names the bind DN, where an empty one means anonymous.
    if (!a.mech.empty())
        printf("bind succeeded (SASL %s%s%s)\n", a.mech.c_str(), a.authcid.empty() ? "" : " as ", a.authcid.c_str());
    else
        printf("bind succeeded as %s\n", a.bind_dn.empty() ? "anonymous" : a.bind_dn.c_str());
    ldap_unbind(ld);
    return 0;
}

} // namespace velorn_cli
