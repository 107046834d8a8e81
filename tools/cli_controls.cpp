// cli_controls.cpp - request controls from -e and -E arguments in
// ldap-utils' notation ("!" marks a control critical), and response controls
// printed as LDIF comments or JSON members.
//
// The paged-results control is not built here: the search makes one per
// page. No locks.
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli.h"
#include "ldif.h"

namespace velorn_cli {

namespace {

// Turns -e and -E arguments into request controls, and turns response controls into text. An
// argument goes first through parse_control_spec, which checks its syntax before a session exists
// and stores a ControlSpec. Later ControlSet::build encodes the stored specs for a session and
// relies on those checks when it splits the same values again. The set owns the resulting controls
// and lends them out as a NULL-terminated array. In the other direction, walk decodes response
// controls once into both output forms, and the two exported functions return one form each.
constexpr const char kManageDsaIt[] = "2.16.840.1.113730.3.4.2";

// Accepts digit groups joined by single dots, with at least one dot. need_digit is true at the
// start and after each dot, so "1.2.3" passes while "12", ".1", "1..2" and "1." fail. No name in
// the keyword lists can match, so build can use this test to tell OIDs from names.
bool numeric_oid(const std::string &s) {
    if (s.empty() || s.find('.') == std::string::npos) return false;
    bool need_digit = true;
    for (char c : s) {
        if (c >= '0' && c <= '9') need_digit = false;
        else if (c == '.' && !need_digit) need_digit = true;
        else return false;
    }
    return !need_digit;
}

// Returns false so that a caller can report and fail in one statement. The message quotes s.text,
// which must therefore be set before the first check.
bool bad(const ControlSpec &s, const char *why) {
    fprintf(stderr, "%s: %s: %s\n", g_prog, s.text.c_str(), why);
    return false;
}

// Keeps empty fields and returns at least one element, even for an empty string: "5/" gives "5"
// and "". Callers can read parts[0] without a size check, but need one for the later fields.
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    size_t i = 0;
    for (;;) {
        size_t j = s.find(sep, i);
        out.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
        if (j == std::string::npos) return out;
        i = j + 1;
    }
}

// Both bounds are inclusive. Callers that need a number above 0 must test for zero themselves.
bool unsigned_number(const std::string &s, long max, long *out) {
    return parse_long(s.c_str(), out) && *out >= 0 && *out <= max;
}

bool flag_value(const std::string &s, int *out) {
    if (s == "1" || s == "true" || s == "TRUE") *out = 1;
    else if (s == "0" || s == "false" || s == "FALSE") *out = 0;
    else return false;
    return true;
}

// The change types of a persistent search: one of them, or any. The
// library's builder takes one type or all of them, not other sets.
bool change_types(const std::string &s, int *out) {
    if (s == "any") *out = LDAP_CHANGETYPE_ANY;
    else if (s == "add") *out = LDAP_CHANGETYPE_ADD;
    else if (s == "delete") *out = LDAP_CHANGETYPE_DELETE;
    else if (s == "modify") *out = LDAP_CHANGETYPE_MODIFY;
    else if (s == "moddn" || s == "modrdn") *out = LDAP_CHANGETYPE_MODDN;
    else return false;
    return true;
}

} // namespace

bool parse_control_spec(const char *arg, bool search_ext, ControlSpec *out) {
    ControlSpec s;
    // The text keeps the "!" and the value, so later messages show the argument as the user typed
    // it.
    s.text = arg;
    const char *p = arg;
    if (*p == '!') {
        s.critical = true;
        ++p;
    }
    const char *eq = strchr(p, '=');
    const char *colon = strchr(p, ':');
    // Whichever of ':' and '=' comes first ends the name. In "assert=(cn:dn:=x)" the '=' is first,
    // so the colons stay in the filter; in "1.2::QQ==" the colon is first, so the base64 padding
    // is not taken for the separator.
    if (colon && (!eq || colon < eq)) {
        // OID:value and OID::base64, the value written without the '='.
        s.name.assign(p, size_t(colon - p));
        s.has_value = true;
        // The colon stays in the value so that "1.2:abc" and "1.2=:abc" both reach the OID branch
        // as ":abc".
        s.value = colon;
    } else {
        s.name.assign(p, eq ? size_t(eq - p) : strlen(p));
        if (eq) {
            s.has_value = true;
            s.value = eq + 1;
        }
    }
    if (s.name.empty()) return bad(s, "no control named");
    // OIDs are handled before the keyword lists, so -e and -E both take any of them. The keyword
    // checks further down do not apply to them.
    if (numeric_oid(s.name)) {
        // OID=:value or OID=::base64, as ldap-utils writes them.
        if (s.has_value) {
            // "::" must be tested before ":", since a base64 value also begins with a single
            // colon. A plain value loses just its first colon, and "1.2=:" gives a value that is
            // present but empty.
            if (s.value.compare(0, 2, "::") == 0) {
                std::string raw;
                if (!velorn_ldif::base64_decode(s.value.substr(2), &raw)) return bad(s, "the value is not base64");
                s.value = raw;
            } else if (!s.value.empty() && s.value[0] == ':') {
                s.value.erase(0, 1);
            } else {
                return bad(s, "a control value is written OID=:value or OID=::base64");
            }
        }
        *out = std::move(s);
        return true;
    }
    static const std::vector<std::string> kSearchNames = {"pr", "sss", "vlv", "ps"};
    static const std::vector<std::string> kGeneralNames = {"assert", "authzid", "manageDSAit"};
    bool known = false;
    for (const std::string &n : search_ext ? kSearchNames : kGeneralNames) known = known || s.name == n;
    if (!known) {
        if (search_ext) return bad(s, "-E takes pr, sss, vlv, ps or a numeric OID");
        return bad(s, "-e takes assert, authzid, manageDSAit or a numeric OID");
    }
    // manageDSAit is the one keyword that works without a value.
    bool needs_value = s.name != "manageDSAit";
    if (needs_value && (!s.has_value || s.value.empty())) return bad(s, "needs a value (name=value)");
    if (s.name == "authzid") {
        // Criticality is demanded here, so a server that does not support the control has to
        // refuse the request instead of running it under the bound identity.
        if (!s.critical) return bad(s, "proxied authorization must be critical: write !authzid=...");
        if (s.value.compare(0, 3, "dn:") != 0 && s.value.compare(0, 2, "u:") != 0)
            return bad(s, "the identity is dn:DN or u:NAME");
    }
    // The numbers are only range-checked here and then dropped; the spec keeps the text, which is
    // parsed again when the control is made.
    long n = 0;
    if (s.name == "pr") {
        std::vector<std::string> parts = split(s.value, '/');
        if (parts.size() > 2 || !unsigned_number(parts[0], 0x7fffffff, &n) || n == 0)
            return bad(s, "pr=SIZE[/prompt|noprompt] with a size above 0");
        if (parts.size() == 2 && parts[1] != "prompt" && parts[1] != "noprompt")
            return bad(s, "pr=SIZE[/prompt|noprompt]");
    }
    if (s.name == "vlv") {
        std::vector<std::string> parts = split(s.value, '/');
        bool ok = false;
        // Four fields select the window by offset, as in "0/9/1/0"; two select it by value, as in
        // "0/9:smith", where the second field is cut at its first colon into the count 9 and the
        // value "smith".
        if (parts.size() == 4) {
            ok = true;
            for (const std::string &x : parts) ok = ok && unsigned_number(x, 0x7fffffff, &n);
        } else if (parts.size() == 2) {
            size_t colon = parts[1].find(':');
            ok = colon != std::string::npos && unsigned_number(parts[0], 0x7fffffff, &n) &&
                 unsigned_number(parts[1].substr(0, colon), 0x7fffffff, &n);
        }
        if (!ok) return bad(s, "vlv=before/after/offset/count or vlv=before/after:value");
    }
    if (s.name == "ps") {
        std::vector<std::string> parts = split(s.value, '/');
        int t = 0, f1 = 0, f2 = 0;
        // The size test comes first because the later tests index parts[1] and parts[2]. "any/1/0"
        // passes; "any/1" and "any/1/2" do not.
        if (parts.size() != 3 || !change_types(parts[0], &t) || !flag_value(parts[1], &f1) || !flag_value(parts[2], &f2))
            return bad(s, "ps=changetype/changesonly/returnECs: changetype add, delete, modify, moddn or any; e.g. ps=any/1/1");
    }
    *out = std::move(s);
    return true;
}

ControlSet::~ControlSet() {
    for (LDAPControl *c : list_) ldap_control_free(c);
}

// Ownership of c passes to the set, which may free an older control in exchange. The replacement
// keeps the old one's place in the list, so when an OID is given twice the later one wins. An
// array obtained earlier from get may still point to the freed control and must be fetched again.
void ControlSet::put(LDAPControl *c) {
    for (LDAPControl *&old : list_)
        if (!strcmp(old->ldctl_oid, c->ldctl_oid)) {
            ldap_control_free(old);
            old = c;
            return;
        }
    list_.push_back(c);
}

LDAPControl **ControlSet::get() {
    if (list_.empty()) return nullptr;
    // The terminator goes into a copy because put and the destructor dereference or free the
    // entries of list_ and expect no null among them. The array belongs to the set, so callers
    // must not free it or use it after the set is gone.
    view_ = list_;
    view_.push_back(nullptr);
    return view_.data();
}

// Expects specs that passed parse_control_spec, or a bare manageDSAit one as -M makes. Controls
// are added to those already in the set. On failure the ones built so far stay in the list and are
// freed with it.
bool ControlSet::build(LDAP *ld, const std::vector<ControlSpec> &specs, int *code) {
    for (const ControlSpec &s : specs) {
        LDAPControl *c = nullptr;
        int rc = LDAP_SUCCESS;
        // Only the syntax of pr is checked in this code; its control changes with each page's
        // cookie, so it cannot be built once for the run.
        if (s.name == "pr") continue;
        if (numeric_oid(s.name)) {
            // A null pointer means no value at all, while a non-null pointer with length 0 means
            // an empty value. The two are encoded differently, so has_value decides, not the size.
            rc = ldap_create_control(&c, s.name.c_str(), static_cast<unsigned>(s.value.size()),
                                     s.has_value ? s.value.data() : nullptr, s.critical ? 1 : 0);
        } else if (s.name == "manageDSAit") {
            rc = ldap_create_control(&c, kManageDsaIt, 0, nullptr, s.critical ? 1 : 0);
        } else if (s.name == "assert") {
            rc = ldap_create_assertion_control(ld, s.value.c_str(), s.critical ? 1 : 0, &c);
        } else if (s.name == "authzid") {
            // RFC 4370's value is the identity itself, without a NUL.
            rc = ldap_create_control(&c, LDAP_CONTROL_PROXYAUTH, static_cast<unsigned>(s.value.size()),
                                     s.value.data(), 1);
        } else if (s.name == "sss") {
            std::string keys = s.value;
            // The library's key list is separated by spaces, so "cn/-sn" becomes "cn -sn", which
            // sorts by cn and then by sn in reverse.
            for (char &ch : keys)
                if (ch == '/') ch = ' ';
            LDAPsortkey **kl = nullptr;
            rc = ldap_create_sort_keylist(&kl, keys.c_str());
            if (rc == LDAP_SUCCESS) {
                rc = ldap_create_sort_control(ld, kl, s.critical ? 'T' : 'F', &c);
                // The control holds its own encoded form of the keys, so the list is freed whether
                // or not the control could be made.
                ldap_free_sort_keylist(kl);
            }
        } else if (s.name == "vlv") {
            std::vector<std::string> parts = split(s.value, '/');
            // Zero initialisation leaves ldvlv_attrvalue null, which selects the window by offset
            // unless the two-field form sets it below.
            LDAPVLVInfo vi {};
            struct berval target {};
            std::string value;
            vi.ldvlv_before_count = static_cast<ber_uint_t>(strtoul(parts[0].c_str(), nullptr, 10));
            if (parts.size() == 4) {
                vi.ldvlv_after_count = static_cast<ber_uint_t>(strtoul(parts[1].c_str(), nullptr, 10));
                vi.ldvlv_offset = static_cast<ber_uint_t>(strtoul(parts[2].c_str(), nullptr, 10));
                vi.ldvlv_count = static_cast<ber_uint_t>(strtoul(parts[3].c_str(), nullptr, 10));
            } else {
                size_t colon = parts[1].find(':');
                vi.ldvlv_after_count = static_cast<ber_uint_t>(strtoul(parts[1].substr(0, colon).c_str(), nullptr, 10));
                value = parts[1].substr(colon + 1);
                // target borrows the bytes of value, and vi points to target. All three are
                // declared at the same level so that they outlive the call that encodes them.
                target.bv_val = value.data();
                target.bv_len = value.size();
                vi.ldvlv_attrvalue = &target;
            }
            rc = ldap_create_vlv_control(ld, &vi, &c);
        } else if (s.name == "ps") {
            std::vector<std::string> parts = split(s.value, '/');
            int t = 0, only = 0, ecs = 0;
            // The results are ignored because the same three fields were accepted by the same
            // functions during parsing.
            change_types(parts[0], &t);
            flag_value(parts[1], &only);
            flag_value(parts[2], &ecs);
            rc = ldap_create_persistentsearch_control(ld, t, only, ecs, s.critical ? 1 : 0, &c);
        }
        // A call that reports success but yields no control is treated as out of memory. The empty
        // strings passed to report keep it from adding the session's matched DN and message, which
        // may belong to something else.
        if (rc != LDAP_SUCCESS || !c) {
            *code = report(ld, s.text, rc != LDAP_SUCCESS ? rc : LDAP_NO_MEMORY, "", "");
            return false;
        }
        put(c);
    }
    return true;
}

namespace {

std::string result_text(int code) {
    const char *t = ldap_err2string(code);
    std::string s = "(";
    s += std::to_string(code);
    s += ") ";
    s += t ? t : "unknown error";
    return s;
}

// A null pointer and an empty value both give "". Base64 text contains no character that JSON must
// escape, so walk puts it between quotes directly.
std::string b64(const struct berval *bv) {
    return bv && bv->bv_len ? velorn_ldif::base64_encode(std::string_view(bv->bv_val, bv->bv_len)) : "";
}

// The reverse of change_types for single types: moddn and modrdn share one code, which prints as
// "moddn".
const char *change_name(int t) {
    switch (t) {
    case LDAP_CHANGETYPE_ADD: return "add";
    case LDAP_CHANGETYPE_DELETE: return "delete";
    case LDAP_CHANGETYPE_MODIFY: return "modify";
    case LDAP_CHANGETYPE_MODDN: return "moddn";
    default: return "unknown";
    }
}

// Each response control as a (comment, JSON member) pair.
void walk(LDAP *ld, LDAPControl **ctrls, std::string *text, std::string *json) {
    // A null array runs the loop zero times, so a response without controls gives empty strings.
    for (int i = 0; ctrls && ctrls[i]; ++i) {
        // Each control is passed to the parsers in an array of its own, so they decode exactly
        // this one even when the response repeats an OID.
        LDAPControl *one[2] = {ctrls[i], nullptr};
        const char *oid = ctrls[i]->ldctl_oid;
        std::string t, j;
        if (!strcmp(oid, LDAP_CONTROL_PAGEDRESULTS)) {
            unsigned count = 0;
            struct berval *cookie = nullptr;
            if (ldap_parse_page_control(ld, one, &count, &cookie) == LDAP_SUCCESS) {
                t = "pagedresults: cookie=" + b64(cookie);
                j = "\"pagedResults\":{\"cookie\":\"" + b64(cookie) + "\",\"size\":" + std::to_string(count) + "}";
            }
            // The pointer starts as null and is tested outside the success branch, so whatever the
            // parser allocated is released on either path. The other branches do the same.
            if (cookie) ber_bvfree(cookie);
        } else if (!strcmp(oid, LDAP_CONTROL_SORTRESPONSE)) {
            unsigned result = 0;
            char *attr = nullptr;
            if (ldap_parse_sort_control(ld, one, &result, &attr) == LDAP_SUCCESS) {
                t = "sortResult: " + result_text(static_cast<int>(result));
                if (attr) t += std::string(" attribute=") + attr;
                j = "\"sortResult\":{\"code\":" + std::to_string(result) +
                    (attr ? ",\"attribute\":" + json_string(attr) : std::string()) + "}";
            }
            if (attr) ldap_memfree(attr);
        } else if (!strcmp(oid, LDAP_CONTROL_VLVRESPONSE)) {
            unsigned pos = 0, count = 0;
            struct berval *context = nullptr;
            int err = 0;
            if (ldap_parse_vlv_control(ld, one, &pos, &count, &context, &err) == LDAP_SUCCESS) {
                t = "vlvResult: pos=" + std::to_string(pos) + " count=" + std::to_string(count) +
                    " context=" + b64(context) + " " + result_text(err);
                j = "\"vlvResult\":{\"pos\":" + std::to_string(pos) + ",\"count\":" + std::to_string(count) +
                    ",\"context\":\"" + b64(context) + "\",\"code\":" + std::to_string(err) + "}";
            }
            if (context) ber_bvfree(context);
        } else if (!strcmp(oid, LDAP_CONTROL_ENTRYCHANGE)) {
            int type = 0, hasnum = 0;
            long num = 0;
            char *prev = nullptr;
            if (ldap_parse_entrychange_control(ld, one, &type, &prev, &hasnum, &num) == LDAP_SUCCESS) {
                t = std::string("entryChange: changeType=") + change_name(type);
                j = std::string("\"entryChange\":{\"changeType\":\"") + change_name(type) + "\"";
                if (prev) {
                    t += std::string(" previousDN=") + prev;
                    j += ",\"previousDN\":" + json_value(prev);
                }
                if (hasnum) {
                    t += " changeNumber=" + std::to_string(num);
                    j += ",\"changeNumber\":" + std::to_string(num);
                }
                j += "}";
            }
            if (prev) ldap_memfree(prev);
        }
        // t stays empty when no branch knows the OID and also when a parser fails, so each control
        // still produces one comment and one member.
        if (t.empty()) {
            // Unknown to this tool, or a value it could not read.
            std::string v = b64(&ctrls[i]->ldctl_value);
            t = std::string("control: ") + oid + (ctrls[i]->ldctl_iscritical ? " true" : " false") +
                (v.empty() ? "" : " " + v);
            j = json_string(oid) + ":{\"critical\":" + (ctrls[i]->ldctl_iscritical ? "true" : "false") +
                ",\"value\":\"" + v + "\"}";
        }
        *text += "# " + t + "\n";
        // The comma goes before every member but the first, giving "a":1,"b":2 without the outer
        // braces, which the caller has to add. This relies on *json being empty at the start.
        if (!json->empty()) *json += ',';
        *json += j;
    }
}

} // namespace

std::string controls_comments(LDAP *ld, LDAPControl **ctrls) {
    std::string t, j;
    walk(ld, ctrls, &t, &j);
    return t;
}

std::string controls_json(LDAP *ld, LDAPControl **ctrls) {
    std::string t, j;
    walk(ld, ctrls, &t, &j);
    return j;
}

} // namespace velorn_cli
