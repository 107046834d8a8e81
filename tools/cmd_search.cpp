// cmd_search.cpp - velorn-ldap search: LDIF or JSON lines, filters from a
// file, paged results with prompts, server-side sorting, virtual list
// views, persistent search, and sorting here (-S).
//
// Entries are printed as they arrive unless -S holds them for sorting.
// No locks.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "ldif.h"

namespace velorn_cli {

namespace {

// This tool's own scope value, beside the protocol's 0, 1 and 2. search_once sends it as a subtree
// search, and format_entry marks the base entry to be left out.
constexpr int kScopeChildren = 3;

// -S order: strcasecmp's in the C locale (ASCII letters folded, other
// octets by their unsigned value, so UTF-8 sorts after ASCII), written out
// so that it is the same on every system: msvcrt's orders octets above
// 0x7F otherwise.
int sort_compare(const char *a, const char *b) {
    for (;; ++a, ++b) {
        auto x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y || x == 0) return x - y;
    }
}

// An entry ready to print, with the values -S sorts by.
struct Held {
    std::string text;
    // One key per -S attribute, in the order given. An attribute the entry lacks leaves an empty
    // key, which sorts before the others.
    std::vector<std::string> keys;
    bool missing_key = false;
};

// State shared by all searches of one run. It refers to the Args without copying them, so they
// must outlive it; ld is set after construction and stays the caller's to unbind.
struct SearchRun {
    Args &a;
    LDAP *ld = nullptr;
    int base_rdns = -1;           // -s children: the base's RDN count
    bool ldif_framing = false;    // any -L: records end with an empty line
    std::vector<Held> held;       // -S
    long entries = 0;
    std::string url;              // search URL: ldap_url_search instead

    explicit SearchRun(Args &args) : a(args) { ldif_framing = a.ldif_level > 0; }

    // Flushes after each record, so that a program reading from a pipe sees entries as they
    // arrive, even from a search that does not end.
    void out(const std::string &record) {
        fputs(record.c_str(), stdout);
        fflush(stdout);
    }

    // The LDIF of one record's lines, framed as the run prints records.
    std::string frame(const std::string &lines) const { return ldif_framing ? lines + "\n" : "\n" + lines; }
};

// Returns -1 for a DN that cannot be parsed. That never equals a base count of zero or more, so
// such an entry is printed and not mistaken for the base.
int rdn_count(const char *dn) {
    char **parts = ldap_explode_dn(dn, 0);
    if (!parts) return -1;
    int n = 0;
    while (parts[n]) ++n;
    ldap_value_free(parts);
    return n;
}

// Formats one entry; 0, or the exit status after reporting. The entry is
// built in memory first, and the session error after the attribute walk
// tells a malformed entry from the end of its attributes.
int format_entry(SearchRun &r, LDAPMessage *entry, Held *h, bool *skip) {
    LDAP *ld = r.ld;
    char *dn = ldap_get_dn(ld, entry);
    if (!dn) return report(ld, "search", session_error(ld));
    *skip = r.base_rdns >= 0 && rdn_count(dn) == r.base_rdns;
    std::string_view dnv = dn;
    LDAPControl **ectrls = nullptr;
    ldap_get_entry_controls(ld, entry, &ectrls);
    std::string out;
    if (r.a.json) {
        out = "{\"dn\":" + json_value(dnv) + ",\"attributes\":{";
    } else {
        out = controls_comments(ld, ectrls);
        out += ldif_line("dn", dnv, r.a.wrap);
    }
    std::vector<std::string> keys(r.a.sort_attrs.size());
    std::vector<bool> found(r.a.sort_attrs.size());
    for (size_t k = 0; k < r.a.sort_attrs.size(); ++k)
        if (r.a.sort_attrs[k].empty()) {
            keys[k] = dn;
            found[k] = true;
        }
    BerElement *ber = nullptr;
    bool first_attr = true;
    int rc = LDAP_SUCCESS;
    for (char *at = ldap_first_attribute(ld, entry, &ber); at; at = ldap_next_attribute(ld, entry, ber)) {
        struct berval **vals = ldap_get_values_len(ld, entry, at);
        // With attrsonly, missing values are expected. Otherwise the session error decides: a real
        // error ends the walk below, while success leaves an attribute printed without values.
        if (!vals && !r.a.attrsonly) rc = ldap_get_errno(ld);
        // The first value of the first attribute with this name, in any letter case, becomes the
        // key; found keeps a later one from replacing it.
        for (size_t k = 0; k < r.a.sort_attrs.size(); ++k)
            if (!found[k] && !strcasecmp(at, r.a.sort_attrs[k].c_str()) && vals && vals[0]) {
                keys[k].assign(vals[0]->bv_val, vals[0]->bv_len);
                found[k] = true;
            }
        if (r.a.json) {
            if (!first_attr) out += ',';
            out += json_string(at) + ":[";
            for (int i = 0; vals && vals[i]; ++i) {
                if (i) out += ',';
                out += json_value(std::string_view(vals[i]->bv_val, vals[i]->bv_len));
            }
            out += ']';
        } else if (r.a.attrsonly || !vals || !vals[0]) {
            out += at;
            out += ":\n";
        } else {
            for (int i = 0; vals[i]; ++i)
                out += ldif_line(at, std::string_view(vals[i]->bv_val, vals[i]->bv_len), r.a.wrap);
        }
        first_attr = false;
        // Both are released before rc is tested, so leaving the loop early leaks neither.
        if (vals) ldap_value_free_len(vals);
        ldap_memfree(at);
        if (rc != LDAP_SUCCESS) break;
    }
    // Read straight after the walk, before another library call can change the session error. An
    // error already found with the values is kept.
    if (rc == LDAP_SUCCESS) rc = ldap_get_errno(ld);   // the walk's end: success, or why it stopped
    // The 0 leaves the buffer alone: it belongs to the message, which search_once frees later.
    if (ber) ldap_ber_free(ber, 0);
    if (rc != LDAP_SUCCESS) {
        char what[64];
        // Cuts the DN to 40 octets: 15 before it, 40, a quote and the terminator make 57, which
        // fits in 64. It has to be built before dn is freed.
        snprintf(what, sizeof what, "search: entry \"%.40s\"", dn);
        ldap_memfree(dn);
        if (ectrls) ldap_controls_free(ectrls);
        return report(ld, what, rc, "", "");
    }
    ldap_memfree(dn);
    if (r.a.json) {
        // Closes only "attributes", so that "controls" stands beside it in the entry's object.
        out += '}';
        std::string cj = controls_json(ld, ectrls);
        if (!cj.empty()) out += ",\"controls\":{" + cj + "}";
        out += "}\n";
    } else {
        out = r.frame(out);
    }
    if (ectrls) ldap_controls_free(ectrls);
    // h is filled only on success, so nothing of a malformed entry is printed. It holds copies,
    // and the message can go afterwards.
    h->text = std::move(out);
    h->keys = std::move(keys);
    for (bool f : found) h->missing_key = h->missing_key || !f;
    return 0;
}

void print_reference(SearchRun &r, LDAPMessage *ref) {
    char **urls = nullptr;
    // The final 0 leaves the message for the caller to free. A reference that cannot be parsed
    // prints nothing, and the search goes on.
    if (ldap_parse_reference(r.ld, ref, &urls, nullptr, 0) != LDAP_SUCCESS) return;
    std::string out;
    if (r.a.json) {
        out = "{\"references\":[";
        for (int i = 0; urls && urls[i]; ++i) out += (i ? "," : "") + json_value(urls[i]);
        out += "]}\n";
    } else if (r.ldif_framing) {
        for (int i = 0; urls && urls[i]; ++i) out += std::string("# ref") + urls[i] + "\n";
        out += "\n";
    } else {
        out = "\n";
        for (int i = 0; urls && urls[i]; ++i) out += std::string("# search reference: ") + urls[i] + "\n";
    }
    if (urls) ldap_value_free(urls);
    r.out(out);
}

// Prints the response controls of a result.
void print_result_controls(SearchRun &r, LDAPControl **ctrls) {
    if (!ctrls || !ctrls[0]) return;
    if (r.a.json) {
        r.out("{\"controls\":{" + controls_json(r.ld, ctrls) + "}}\n");
        return;
    }
    std::string c = controls_comments(r.ld, ctrls);
    r.out(r.ldif_framing ? c : "\n" + c);
}

struct Paging {
    bool on = false;
    bool critical = false;
    bool prompt = false;
    unsigned size = 0;
    // Owned by this struct and freed by its destructor, so a Paging with a cookie must not be
    // copied. Null asks for the first page.
    struct berval *cookie = nullptr;
    ~Paging() {
        if (cookie) ber_bvfree(cookie);
    }
};

// Asks on the terminal whether to go on: the next page size, 0 to stop.
unsigned ask_next(unsigned size) {
    fprintf(stderr, "Press [size] Enter for the next {%u|size} entries, or 0 to stop.\n", size);
    char line[64];
    // The end of input counts as a wish to stop.
    if (!fgets(line, sizeof line, stdin)) return 0;
    char *end = nullptr;
    long v = strtol(line, &end, 10);
    if (end == line) return line[0] == 'q' ? 0 : size;
    return v > 0 ? static_cast<unsigned>(v) : 0;
}

// One search request and its responses; 0 or the exit status.
int search_once(SearchRun &r, const std::string &filter, const std::vector<char *> &attrs, ControlSet &base_ctrls,
                Paging &pg) {
    LDAP *ld = r.ld;
    struct timeval tv {};
    tv.tv_sec = r.a.tlimit;
    // One pass per page. Without paging, more stays false and the first pass is the last.
    for (;;) {
        if (pg.on) {
            LDAPControl *pc = nullptr;
            // The control is made anew for each page, because it has to carry the cookie from the
            // page before.
            int rc = ldap_create_page_control(ld, pg.size, pg.cookie, pg.critical ? 'T' : 'F', &pc);
            if (rc != LDAP_SUCCESS) return report(ld, "search: paged results", rc);
            base_ctrls.put(pc);
        }
        int scope = r.a.scope == kScopeChildren ? LDAP_SCOPE_SUBTREE : r.a.scope;
        int msgid = -1;
        // Copied so that the terminator does not end up in the caller's list. With no attributes
        // named the call gets null, which asks for all user attributes.
        std::vector<char *> av = attrs;
        av.push_back(nullptr);
        int rc;
        if (!r.url.empty()) {
            // The library takes base, scope, filter and attributes from the URL. It returns the
            // message id, or -1 with the reason in the session error; filter, attrs and base_ctrls
            // play no part on this branch.
            msgid = ldap_url_search(ld, r.url.c_str(), r.a.attrsonly ? 1 : 0);
            rc = msgid < 0 ? session_error(ld) : LDAP_SUCCESS;
        } else {
            rc = ldap_search_ext(ld, r.a.base.c_str(), scope, filter.c_str(), attrs.empty() ? nullptr : av.data(),
                                 r.a.attrsonly ? 1 : 0, base_ctrls.get(), nullptr, r.a.tlimit > 0 ? &tv : nullptr,
                                 static_cast<int>(r.a.size), &msgid);
        }
        if (rc != LDAP_SUCCESS) return report(ld, "search", rc);
        int code = 0;
        LDAPMessage *res = nullptr;
        // Takes one message at a time, so entries are printed while the server is still sending.
        // Only the final result leaves through the break, with res still to be freed.
        for (;;) {
            int type = wait_result(ld, r.a, msgid, LDAP_MSG_ONE, &res, "search", &code);
            if (type <= 0) return code;
            if (type == LDAP_RES_SEARCH_ENTRY) {
                Held h;
                bool skip = false;
                code = format_entry(r, res, &h, &skip);
                // Freed before code and skip are looked at, so that each way on from here has
                // released the message.
                ldap_msgfree(res);
                if (code != 0) return code;
                if (skip) continue;
                ++r.entries;
                if (r.a.sort_attrs.empty()) r.out(h.text);
                else r.held.push_back(std::move(h));
                continue;
            }
            if (type == LDAP_RES_SEARCH_REFERENCE) {
                print_reference(r, res);
                ldap_msgfree(res);
                continue;
            }
            if (type != LDAP_RES_SEARCH_RESULT) {
                ldap_msgfree(res);
                continue;   // intermediate responses
            }
            break;
        }
        int err = 0;
        char *matched = nullptr, *text = nullptr;
        char **refs = nullptr;
        LDAPControl **ctrls = nullptr;
        // The last argument frees res, so it must not be used again; the strings and controls
        // returned are separate and are freed below.
        int prc = ldap_parse_result(ld, res, &err, &matched, &text, &refs, &ctrls, 1);
        if (prc != LDAP_SUCCESS) err = prc == 1 ? LDAP_OTHER : prc;
        print_result_controls(r, ctrls);
        bool more = false;
        // Another page exists only if the server sent a cookie that is not empty. That cookie
        // replaces the old one and then belongs to pg; one that is not kept is freed here.
        if (err == LDAP_SUCCESS && pg.on) {
            struct berval *next = nullptr;
            unsigned count = 0;
            if (ctrls && ldap_parse_page_control(ld, ctrls, &count, &next) == LDAP_SUCCESS && next && next->bv_len) {
                if (pg.cookie) ber_bvfree(pg.cookie);
                pg.cookie = next;
                more = true;
            } else if (next) {
                ber_bvfree(next);
            }
        }
        if (err != LDAP_SUCCESS) {
            code = report(ld, "search", err, matched ? matched : "", text ? text : "");
            // Referrals the library did not follow, whatever the final code.
            print_referrals(refs);
        }
        if (matched) ldap_memfree(matched);
        if (text) ldap_memfree(text);
        if (refs) ldap_value_free(refs);
        if (ctrls) ldap_controls_free(ctrls);
        // By now all parts of this result are freed. The loop goes on only after a success with
        // more pages to come.
        if (code != 0 || !more) return code;
        if (pg.prompt) {
            unsigned next = ask_next(pg.size);
            if (next == 0) {
                // Size 0 with the last cookie tells the server to let the
                // search go.
                pg.size = 0;
                LDAPControl *pc = nullptr;
                rc = ldap_create_page_control(ld, 0, pg.cookie, pg.critical ? 'T' : 'F', &pc);
                if (rc != LDAP_SUCCESS) return report(ld, "search: paged results", rc);
                base_ctrls.put(pc);
                rc = ldap_search_ext(ld, r.a.base.c_str(), scope, filter.c_str(), attrs.empty() ? nullptr : av.data(),
                                     r.a.attrsonly ? 1 : 0, base_ctrls.get(), nullptr,
                                     r.a.tlimit > 0 ? &tv : nullptr, static_cast<int>(r.a.size), &msgid);
                if (rc != LDAP_SUCCESS) return report(ld, "search", rc);
                // Waits for the closing answer so that it does not stay queued in the session,
                // then drops it: stopping at the prompt returns 0 whatever result it holds.
                int type = wait_result(ld, r.a, msgid, LDAP_MSG_ALL, &res, "search", &code);
                if (type <= 0) return code;
                ldap_msgfree(res);
                return 0;
            }
            // The size typed holds for the following pages too, until another is entered.
            pg.size = next;
        }
    }
}

void print_held(SearchRun &r) {
    std::stable_sort(r.held.begin(), r.held.end(), [](const Held &x, const Held &y) {
        for (size_t k = 0; k < x.keys.size(); ++k) {
            int c = sort_compare(x.keys[k].c_str(), y.keys[k].c_str());
            if (c != 0) return c < 0;
        }
        return false;
    });
    for (const Held &h : r.held) r.out(h.text);
    r.held.clear();
}

// ldapsearch's rule: the first argument is the filter only when it looks
// like one.
bool looks_like_filter(const std::string &s) { return !s.empty() && (s[0] == '(' || s.find('=') != std::string::npos); }

// Puts the line in place of each "%s": "(|(uid=%s)(cn=%s))" with "ann" gives
// "(|(uid=ann)(cn=ann))". If the pattern has no "%s", the line itself is the filter.
std::string substitute(const std::string &pattern, const std::string &line) {
    if (pattern.find("%s") == std::string::npos) return line;
    std::string out;
    // Scans only the pattern, so a "%s" inside the line is not expanded again; a "%" followed by
    // anything else is copied as it is.
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's') {
            out += line;
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

const char *scope_name(int s) {
    switch (s) {
    case LDAP_SCOPE_BASE: return "base";
    case LDAP_SCOPE_ONELEVEL: return "one";
    case kScopeChildren: return "children";
    default: return "sub";
    }
}

} // namespace

// Points the session at the URL's server, given as host and port: the
// library's URL search recognises its default connection by the host and
// port it was made with, which for a URL host list is the list itself.
// ldaps:// URLs keep the URL form, which alone turns TLS on.
static void take_url_server(const std::string &url, Args &a) {
    LDAPURLDesc *lud = nullptr;
    // A URL that cannot be parsed leaves the Args as they were.
    if (ldap_url_parse(url.c_str(), &lud) != LDAP_SUCCESS || !lud) return;
    bool secure = lud->lud_scheme && strcasecmp(lud->lud_scheme, "ldaps") == 0;
    std::string host = lud->lud_host ? lud->lud_host : "";
    if (secure) {
        // Colons in a host mean an IPv6 address, which needs brackets in a URL to keep it apart
        // from the port.
        if (host.find(':') != std::string::npos) host = "[" + host + "]";
        a.uri = "ldaps://" + (host.empty() ? std::string("localhost") : host);
        if (lud->lud_port > 0) a.uri += ":" + std::to_string(lud->lud_port);
        a.uri += "/";
    } else {
        // Both settings are copies, so the parsed URL can be freed below. A port of 0 keeps the
        // one already in a.
        a.host = host.empty() ? "localhost" : host;
        if (lud->lud_port > 0) a.port = lud->lud_port;
    }
    ldap_free_urldesc(lud);
}

// search URL: the search the URL describes, on the URL's server unless -H
// or -h names the session's.
static int url_search(Args &a) {
    const std::string url = a.pos[0];
    if (a.pos.size() > 1 || !a.file.empty() || !a.search_ext.empty() || !a.sort_attrs.empty() || !a.base.empty()) {
        fprintf(stderr,
                "%s: search URL takes base, scope, filter and attributes from the URL: no further arguments, -b, -f, "
                "-E or -S\n",
                g_prog);
        return kUsageExit;
    }
    if (a.dry_run) {
        printf("# would search the URL %s\n", url.c_str());
        return 0;
    }
    if (a.uri.empty() && a.host.empty()) take_url_server(url, a);
    int code = 0;
    LDAP *ld = connect_and_bind(a, "search", &code);
    if (!ld) return code;
    SearchRun r(a);
    r.ld = ld;
    r.url = url;
    install_interrupt();
    // Without -L, frame puts the empty line before each record; with -L it comes after, so here
    // the version line needs its own.
    if (!a.json && a.ldif_level < 3) r.out(r.ldif_framing ? "version: 1\n\n" : "version: 1\n");
    ControlSet none;
    Paging pg;
    code = search_once(r, "", {}, none, pg);
    ldap_unbind(ld);
    return code;
}

int cmd_search(Args &a) {
    if (!a.pos.empty() && ldap_is_ldap_url(a.pos[0].c_str())) return url_search(a);
    std::string pattern = "(objectClass=*)";
    bool have_pattern = false;
    size_t first_attr = 0;
    if (!a.pos.empty() && looks_like_filter(a.pos[0])) {
        pattern = a.pos[0];
        have_pattern = true;
        first_attr = 1;
    }
    std::vector<char *> attrs;
    for (size_t i = first_attr; i < a.pos.size(); ++i) attrs.push_back(a.pos[i].data());

    std::vector<std::string> filters;
    if (!a.file.empty()) {
        FILE *f = a.file == "-" ? stdin : fopen(a.file.c_str(), "r");
        if (!f) {
            fprintf(stderr, "%s: cannot open %s: %s\n", g_prog, a.file.c_str(), strerror(errno));
            return kUsageExit;
        }
        a.stdin_busy = f == stdin;
        char *line = nullptr;
        size_t cap = 0;
        long n;
        while ((n = os_getline(&line, &cap, f)) >= 0) {
            std::string l(line, static_cast<size_t>(n));
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
            // As with ldapsearch, an empty line is a search too when it
            // fills a pattern.
            if (l.empty() && !have_pattern) continue;
            filters.push_back(have_pattern ? substitute(pattern, l) : l);
        }
        free(line);
        if (f != stdin) fclose(f);
    } else {
        filters.push_back(pattern);
    }

    Paging pg;
    for (const ControlSpec &s : a.search_ext)
        if (s.name == "pr") {
            pg.on = true;
            pg.critical = s.critical;
            pg.size = static_cast<unsigned>(strtoul(s.value.c_str(), nullptr, 10));
            size_t slash = s.value.find('/');
            pg.prompt = slash == std::string::npos ? os_stdin_is_terminal() && a.file != "-" : s.value.substr(slash + 1) == "prompt";
        }

    if (a.dry_run) {
        for (const std::string &f : filters)
            printf("# would search base \"%s\" scope %s filter %s\n", a.base.c_str(), scope_name(a.scope), f.c_str());
        return 0;
    }
    if (a.verbose)
        for (const std::string &f : filters) fprintf(stderr, "%s: filter: %s\n", g_prog, f.c_str());

    int code = 0;
    LDAP *ld = connect_and_bind(a, "search", &code);
    if (!ld) return code;
    SearchRun r(a);
    r.ld = ld;
    if (a.scope == kScopeChildren) r.base_rdns = a.base.empty() ? 0 : rdn_count(a.base.c_str());
    ControlSet ctrls;
    if (!ctrls.build(ld, a.controls, &code) || !ctrls.build(ld, a.search_ext, &code)) {
        ldap_unbind(ld);
        return code;
    }
    if (!a.json && a.ldif_level < 3) r.out(r.ldif_framing ? "version: 1\n\n" : "version: 1\n");
    install_interrupt();
    int first_failure = 0;
    for (size_t i = 0; i < filters.size(); ++i) {
        const std::string &f = filters[i];
        // Under -L an empty line parts the searches of a filter file, as
        // ldapsearch writes it.
        if (i > 0 && r.ldif_framing && !a.json) r.out("\n");
        Paging fresh;
        fresh.on = pg.on;
        fresh.critical = pg.critical;
        fresh.prompt = pg.prompt;
        fresh.size = pg.size;
        int rc = search_once(r, f, attrs, ctrls, fresh);
        if (rc != 0 && !first_failure) first_failure = rc;
        if (rc != 0 && !a.keep_going) break;
    }
    print_held(r);
    ldap_unbind(ld);
    return first_failure;
}

} // namespace velorn_cli
