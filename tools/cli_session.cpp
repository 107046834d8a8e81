// cli_session.cpp - the session of a velorn-ldap run: the password, the
// handle, its options, the bind, and failure messages that say what was
// tried and why.
//
// The password is held in one buffer that is wiped after the bind and is
// never printed or traced (the library masks credentials in its own packet
// dumps); so are the key database's password and the SASL credentials
// record. No locks; the Ctrl-C handler only sets a flag.
#include <signal.h>
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cli.h"
#include "cli_os.h"

namespace velorn_cli {

void wipe(std::string &s) {
    if (!s.empty()) os_wipe(s.data(), s.size());
    s.clear();
}

bool parse_long(const char *s, long *out, int base) {
    if (!s || !*s) return false;
    errno = 0;
    char *end = nullptr;
    long v = strtol(s, &end, base);
    if (errno || *end) return false;
    *out = v;
    return true;
}

namespace {

bool read_password_file(const std::string &path, std::string *out) {
    FILE *f = fopen(path.c_str(), "r");
    if (!f) {
        fprintf(stderr, "%s: cannot open password file %s: %s\n", g_prog, path.c_str(), strerror(errno));
        return false;
    }
    out->clear();
    int c;
    while ((c = fgetc(f)) != EOF && c != '\n') out->push_back(static_cast<char>(c));
    fclose(f);
    if (!out->empty() && out->back() == '\r') out->pop_back();
    return true;
}

constexpr long kLimitMargin = 2;

bool same_mech(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

// Checks the SASL options before anything is sent; false after printing why.
bool sasl_usage_ok(Args &c) {
    bool krb5 = !c.krb5_principal.empty() || !c.krb5_keytab.empty();
    if (krb5) {
        if (c.krb5_principal.empty()) {
            fprintf(stderr, "%s: --krb5-keytab needs the principal (--krb5-principal)\n", g_prog);
            return false;
        }
        if (c.mech.empty()) c.mech = "GSSAPI";
        if (c.mech != "GSSAPI") {
            fprintf(stderr, "%s: --krb5-principal gets a ticket for -Y GSSAPI, not -Y %s\n", g_prog, c.mech.c_str());
            return false;
        }
        bool password = c.have_password || !c.pw_file.empty() || c.prompt;
        if (c.krb5_keytab.empty() && !password) {
            fprintf(stderr, "%s: --krb5-principal needs its password (-W or -y) or --krb5-keytab\n", g_prog);
            return false;
        }
        if (!c.krb5_keytab.empty() && password) {
            fprintf(stderr, "%s: --krb5-keytab takes the key from the table: no -w, -W or -y\n", g_prog);
            return false;
        }
        if (!c.bind_dn.empty()) {
            fprintf(stderr, "%s: -Y GSSAPI takes its identity from the ticket: no -D\n", g_prog);
            return false;
        }
    }
    if (c.mech.empty()) {
        if (!c.authcid.empty() || !c.authzid.empty() || !c.realm.empty() || !c.secprops.empty() || c.nocanon) {
            fprintf(stderr, "%s: -U, -X, -R, -O and -N need a SASL mechanism (-Y)\n", g_prog);
            return false;
        }
        return true;
    }
    if (same_mech(c.mech, "PLAIN")) {
        if (c.authcid.empty()) {
            fprintf(stderr, "%s: -Y PLAIN needs an authentication identity (-U)\n", g_prog);
            return false;
        }
        if (!c.have_password && c.pw_file.empty() && !c.prompt) {
            fprintf(stderr, "%s: -Y PLAIN needs a password (-w, -y or -W)\n", g_prog);
            return false;
        }
    } else if (same_mech(c.mech, "EXTERNAL")) {
        if (!c.authzid.empty() || !c.authcid.empty() || !c.bind_dn.empty()) {
            fprintf(stderr, "%s: -Y EXTERNAL takes its identity from the connection: no -D, -U or -X\n", g_prog);
            return false;
        }
    }
    if ((same_mech(c.mech, "PLAIN") || same_mech(c.mech, "EXTERNAL")) &&
        (!c.realm.empty() || !c.secprops.empty() || c.nocanon)) {
        fprintf(stderr, "%s: -R, -O and -N are for the plug-in mechanisms, not -Y %s\n", g_prog, c.mech.c_str());
        return false;
    }
    return true;
}

// The credentials record of the SASL plug-ins (LDAP_PLUGIN_CRED_MAGIC and
// name=value items, each ended by a NUL); empty when there is nothing to
// hand over. Reserved up front so that no reallocation leaves a copy of the
// password in freed memory.
std::string cred_record(const Args &c, bool with_password) {
    struct Item {
        const char *name;
        const std::string *value;
    } items[] = {{"authcid", &c.authcid}, {"authzid", &c.authzid}, {"realm", &c.realm}, {"secprops", &c.secprops},
                 {"password", with_password ? &c.password : nullptr}};
    std::string nocanon = "1";
    size_t size = sizeof LDAP_PLUGIN_CRED_MAGIC + sizeof "nocanon=1";
    bool any = c.nocanon;
    for (const Item &i : items)
        if (i.value && (!i.value->empty() || (i.value == &c.password && c.have_password))) {
            size += strlen(i.name) + 2 + i.value->size();
            any = true;
        }
    std::string r;
    if (!any) return r;
    r.reserve(size);
    r.append(LDAP_PLUGIN_CRED_MAGIC, sizeof LDAP_PLUGIN_CRED_MAGIC);
    for (const Item &i : items)
        if (i.value && (!i.value->empty() || (i.value == &c.password && c.have_password))) {
            r += i.name;
            r += '=';
            r += *i.value;
            r += '\0';
        }
    if (c.nocanon) {
        r += "nocanon=1";
        r += '\0';
    }
    return r;
}

// A SASL bind with c.mech. PLAIN's one message (authzid NUL authcid NUL
// password) is formed here and wiped after the call.
int sasl_bind(LDAP *ld, const Args &c) {
    const char *dn = c.bind_dn.empty() ? nullptr : c.bind_dn.c_str();
    struct berval *server_creds = nullptr;
    int rc;
    if (same_mech(c.mech, "PLAIN")) {
        // Reserved up front so that no reallocation leaves a copy of the
        // password behind in freed memory.
        std::string msg;
        msg.reserve(c.authzid.size() + c.authcid.size() + c.password.size() + 2);
        msg += c.authzid;
        msg += '\0';
        msg += c.authcid;
        msg += '\0';
        msg += c.password;
        struct berval cred {};
        cred.bv_val = msg.data();
        cred.bv_len = msg.size();
        rc = ldap_sasl_bind_s(ld, dn, "PLAIN", &cred, nullptr, nullptr, &server_creds);
        wipe(msg);
    } else if (same_mech(c.mech, "EXTERNAL")) {
        rc = ldap_sasl_bind_s(ld, nullptr, c.mech.c_str(), nullptr, nullptr, nullptr, &server_creds);
    } else {
        // A mechanism of the plug-ins. A Kerberos password was for the
        // ticket, not for the bind.
        std::string rec = cred_record(c, c.krb5_principal.empty());
        struct berval cred {};
        cred.bv_val = rec.data();
        cred.bv_len = rec.size();
        rc = ldap_sasl_bind_s(ld, dn, c.mech.c_str(), rec.empty() ? nullptr : &cred, nullptr, nullptr,
                              &server_creds);
        wipe(rec);
    }
    if (server_creds) ber_bvfree(server_creds);
    return rc;
}

std::string lower(std::string s) {
    for (char &ch : s) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return s;
}

std::vector<std::string> split_list(const std::string &in) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < in.size()) {
        while (i < in.size() && (in[i] == ' ' || in[i] == '\t')) ++i;
        size_t end = in.find_first_of(" \t", i);
        if (end == std::string::npos) end = in.size();
        if (end > i) out.push_back(in.substr(i, end - i));
        i = end;
    }
    return out;
}

// One entry of the host list, as the library reads it.
struct Target {
    std::string shown;    // as given
    std::string scheme;   // "ldap", "ldaps", "ldapi", ... or "" for host[:port]
    std::string host;     // empty: none given
    int port = 0;
};

Target parse_target(const std::string &e, int default_port) {
    Target t;
    t.shown = e;
    std::string rest = e;
    size_t sep = e.find("://");
    if (sep != std::string::npos) {
        t.scheme = lower(e.substr(0, sep));
        rest = e.substr(sep + 3);
        size_t slash = rest.find('/');
        if (slash != std::string::npos) rest.resize(slash);
    }
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        t.host = rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        if (close != std::string::npos && close + 1 < rest.size() && rest[close + 1] == ':')
            t.port = atoi(rest.c_str() + close + 2);
    } else {
        size_t colon = rest.rfind(':');
        if (colon != std::string::npos && rest.find(':') == colon) {
            t.host = rest.substr(0, colon);
            t.port = atoi(rest.c_str() + colon + 1);
        } else {
            t.host = rest;
        }
    }
    if (t.port <= 0) t.port = t.scheme == "ldaps" ? 636 : default_port > 0 ? default_port : 389;
    return t;
}

// Why a TCP connection to t cannot be made, tried once more here with the
// same time-out; "" when it can be made now.
std::string why_unreachable(const Target &t, long timeout_s) {
    if (!t.scheme.empty() && t.scheme != "ldap" && t.scheme != "ldaps") return "not supported";
    if (t.host.empty()) return "no host named (ldap:/// locates servers in DNS)";
    int wait_ms = static_cast<int>((timeout_s > 0 && timeout_s < 30 ? timeout_s : 5) * 1000);
    return os_why_unreachable(t.host, t.port, wait_ms);
}

// How long the run waits for any answer: -o timeout, else the search's
// time limit with a margin for the server's own answer; -1 without limit.
long wait_seconds(const Args &a) { return a.op_timeout > 0 ? a.op_timeout : a.tlimit > 0 ? a.tlimit + kLimitMargin : -1; }

bool connection_failure(int code) {
    return code == LDAP_SERVER_DOWN || code == LDAP_CONNECT_ERROR;
}

// The hosts a run was told to use, as one string for messages and checks.
std::string host_arg(const Args &a) { return !a.uri.empty() ? a.uri : !a.host.empty() ? a.host : "localhost"; }

// Prints one line per host tried, with the reason, after a connection
// failure.
void explain_connection(const Args &a) {
    for (const std::string &e : split_list(host_arg(a))) {
        Target t = parse_target(e, a.port);
        std::string why = why_unreachable(t, a.connect_timeout);
        std::string name = t.scheme.empty() || t.host.empty() ? t.shown : t.host + ":" + std::to_string(t.port);
        if (t.host.find(':') != std::string::npos) name = "[" + t.host + "]:" + std::to_string(t.port);
        if (why == "name not found") name = t.host;
        if (!t.scheme.empty() && t.scheme != "ldap" && t.scheme != "ldaps") name = t.shown;
        fprintf(stderr, "\t%s: %s\n", name.c_str(), why.empty() ? "reachable now (it was not when tried)" : why.c_str());
    }
}

// Says, one line per entry, why ldap_init made no session of the host
// argument; the exit status.
int explain_init(const Args &a, const char *what) {
    std::vector<std::string> entries = split_list(host_arg(a));
    bool usage = false, ldap = false, ldaps = false, with_host = false, without_host = false;
    for (const std::string &e : entries) {
        if (e.find("://") == std::string::npos) continue;
        Target t = parse_target(e, a.port);
        if (t.scheme != "ldap" && t.scheme != "ldaps") continue;
        (t.scheme == "ldaps" ? ldaps : ldap) = true;
        (t.host.empty() ? without_host : with_host) = true;
    }
    fprintf(stderr, "%s: %s: cannot create a session for \"%s\"\n", g_prog, what, host_arg(a).c_str());
    for (const std::string &e : entries) {
        std::string why;
        if (e.find("://") == std::string::npos) {
            why = "not an LDAP URL";
            usage = usage || !a.uri.empty();
        } else {
            Target t = parse_target(e, a.port);
            LDAPURLDesc *lud = nullptr;
            if (t.scheme != "ldap" && t.scheme != "ldaps") {
                why = "not supported";
            } else if (ldap_url_parse(e.c_str(), &lud) != LDAP_SUCCESS) {
                why = "not a valid LDAP URL";
                usage = true;
            } else if (ldap && ldaps) {
                why = "ldap:// and ldaps:// cannot be mixed in one list";
                usage = true;
            } else if (with_host && without_host) {
                why = "URLs with and without a host cannot be mixed in one list";
                usage = true;
            } else if (t.host.empty()) {
                why = "no server found by DNS location";
            } else {
                why = "refused by the library";
            }
            if (lud) ldap_free_urldesc(lud);
        }
        fprintf(stderr, "\t%s: %s\n", e.c_str(), why.c_str());
    }
    return usage ? kUsageExit : LDAP_CONNECT_ERROR;
}

bool has_ldaps(const Args &a) {
    for (const std::string &e : split_list(host_arg(a)))
        if (lower(e).compare(0, 8, "ldaps://") == 0) return true;
    return false;
}

constexpr const char *kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// Makes the process's SSL environment from --keydb, --cacert,
// LDAPTLS_CACERT or the system's bundle; false after reporting (exit status
// in *code). The key database's password is wiped after the call.
bool tls_environment(const Args &c, const char *what, int *code) {
    if (!c.cacert.empty() && !c.keydb.empty()) {
        fprintf(stderr, "%s: --cacert and --keydb cannot be used together\n", g_prog);
        *code = kUsageExit;
        return false;
    }
    if (!c.keydb_pw_file.empty() && c.keydb.empty()) {
        fprintf(stderr, "%s: --keydb-password-file needs --keydb\n", g_prog);
        *code = kUsageExit;
        return false;
    }
    if (!c.cert_label.empty() && c.keydb.empty()) {
        fprintf(stderr, "%s: --cert-label names a certificate of --keydb\n", g_prog);
        *code = kUsageExit;
        return false;
    }
    if (!c.cert_label.empty() && !has_ldaps(c)) {
        // The library takes a client certificate's label with ldap_ssl_init
        // only, which starts TLS from the first octet.
        fprintf(stderr, "%s: --cert-label needs an ldaps:// URL (-H); StartTLS presents no client certificate\n",
                g_prog);
        *code = kUsageExit;
        return false;
    }
    std::string keyring = c.keydb;
    if (keyring.empty()) keyring = c.cacert;
    if (keyring.empty()) {
        const char *env = getenv("LDAPTLS_CACERT");
        keyring = env && *env ? env : kSystemCaBundle;
    }
    std::string pw;
    if (!c.keydb_pw_file.empty() && !read_password_file(c.keydb_pw_file, &pw)) {
        *code = kUsageExit;
        return false;
    }
    if (c.verbose) fprintf(stderr, "%s: TLS trust and keys from %s\n", g_prog, keyring.c_str());
    int reason = 0;
    int rc = ldap_ssl_client_init(keyring.c_str(), pw.empty() ? nullptr : pw.c_str(), 0, &reason);
    wipe(pw);
    if (rc == LDAP_SUCCESS || rc == LDAP_SSL_ALREADY_INITIALIZED) return true;
    *code = report(nullptr, std::string(what) + ": TLS set-up with " + keyring, rc, "", "");
    if (reason != 0 && reason != rc) fprintf(stderr, "\tsecurity kit: %s (%d)\n", ssl_err2string(reason), reason);
    if (rc == LDAP_SSL_NOT_AVAILABLE)
        fprintf(stderr, "\tthe security kit libraries were not found (LibPath of the library's settings)\n");
    return false;
}

// Set by the Ctrl-C handler; read by wait_result.
volatile sig_atomic_t g_interrupted = 0;
bool g_interrupt_installed = false;

void on_interrupt() { g_interrupted = 1; }

double now_s() { return os_now_s(); }

// Gets the run's Kerberos ticket into the handle's own in-memory cache.
// The ticket lives until release_ticket() after the bind.
struct Ticket {
    void *ctx = nullptr, *cc = nullptr;
};

int get_ticket(LDAP *ld, Args &c, Ticket *t) {
    if (!c.krb5_keytab.empty() && os_setenv("KRB5_CLIENT_KTNAME", c.krb5_keytab.c_str()) != 0)
        return LDAP_LOCAL_ERROR;
    if (c.verbose)
        fprintf(stderr, "%s: Kerberos ticket for %s from %s\n", g_prog, c.krb5_principal.c_str(),
                c.krb5_keytab.empty() ? "its password" : c.krb5_keytab.c_str());
    return ldap_krb_init_tkt(ld, c.krb5_principal.data(), c.krb5_keytab.empty() ? c.password.data() : nullptr,
                             &t->ctx, &t->cc);
}

void release_ticket(LDAP *ld, Ticket *t) {
    if (t->cc) ldap_krb_cc_destroy(ld, t->ctx, t->cc);
    if (t->ctx) ldap_krb_ctx_destroy(ld, t->ctx);
    t->cc = t->ctx = nullptr;
}

} // namespace

bool uses_tls(const Args &a) { return a.starttls > 0 || has_ldaps(a); }

void install_interrupt() {
    os_on_interrupt(on_interrupt);
    g_interrupt_installed = true;
}

int session_error(LDAP *ld) {
    int rc = ld ? ldap_get_errno(ld) : LDAP_LOCAL_ERROR;
    return rc == LDAP_SUCCESS ? LDAP_OTHER : rc;
}

// The run's arguments, for the connection lines of report().
static const Args *g_args = nullptr;

int report(LDAP *ld, const std::string &what, int code, const char *matched, const char *info) {
    char *m = nullptr, *e = nullptr;
    if (ld && !matched && !info) ldap_get_lderrno(ld, &m, &e);
    if (!matched) matched = m;
    if (!info) info = e;
    const char *text = ldap_err2string(code);
    if (code == LDAP_TIMEOUT && g_args) {
        long s = wait_seconds(*g_args);
        fprintf(stderr, "%s: %s: no answer from the server within %ld s (%d)\n", g_prog, what.c_str(), s, code);
    } else {
        fprintf(stderr, "%s: %s: %s (%d)\n", g_prog, what.c_str(), text ? text : "unknown error", code);
    }
    if (matched && *matched) fprintf(stderr, "\tmatched DN: %s\n", matched);
    if (info && *info) fprintf(stderr, "\tadditional info: %s\n", info);
    bool secure_failed = false;
    if (ld && g_args && uses_tls(*g_args)) {
        // A failed handshake leaves its reason in the extended error: the
        // kit's own code under StartTLS, an SSL result code over ldaps.
        int ext = 0;
        if (ldap_get_option(ld, LDAP_OPT_EXT_ERROR, &ext) == LDAP_SUCCESS && ext != 0 && ext != code) {
            secure_failed = true;
            if (ext >= LDAP_SSL_ALREADY_INITIALIZED && ext <= LDAP_SSL_PASSWORD_NOT_SPECIFIED)
                fprintf(stderr, "\tTLS: %s (%d)\n", ldap_err2string(ext), ext);
            else
                fprintf(stderr, "\tsecurity kit: %s (%d)\n", ssl_err2string(ext), ext);
        }
    }
    // The server was reached when the secure layer failed: a second connect
    // would only say it is reachable.
    if (connection_failure(code) && g_args && !secure_failed) explain_connection(*g_args);
    if (m) ldap_memfree(m);
    if (e) ldap_memfree(e);
    return code >= 1 && code <= 255 ? code : LDAP_OTHER;
}

void print_referrals(char **refs) {
    for (int i = 0; refs && refs[i]; ++i) fprintf(stderr, "Referral: %s\n", refs[i]);
}

int wait_result(LDAP *ld, const Args &a, int msgid, int all, LDAPMessage **res, const std::string &what,
                int *code) {
    long s = wait_seconds(a);
    struct timeval tv {};
    tv.tv_sec = s;
    *res = nullptr;
    int type;
    if (!g_interrupt_installed) {
        type = ldap_result(ld, msgid, all, s > 0 ? &tv : nullptr, res);
    } else {
        // Waits in slices so that Ctrl-C is seen within a fifth of a second.
        double deadline = s > 0 ? now_s() + static_cast<double>(s) : 0;
        for (;;) {
            if (g_interrupted) {
                int arc = ldap_abandon_ext(ld, msgid, nullptr, nullptr);
                fprintf(stderr, "%s: %s: interrupted; the request was %s\n", g_prog, what.c_str(),
                        arc == LDAP_SUCCESS ? "abandoned" : "left (abandoning it failed)");
                *code = LDAP_USER_CANCELLED;
                return -1;
            }
            double slice = 0.2;
            if (s > 0) {
                double left = deadline - now_s();
                if (left <= 0) {
                    type = 0;
                    break;
                }
                if (left < slice) slice = left;
            }
            struct timeval st {};
            st.tv_sec = 0;
            st.tv_usec = static_cast<long>(slice * 1e6);
            if (st.tv_usec < 1000) st.tv_usec = 1000;
            type = ldap_result(ld, msgid, all, &st, res);
            if (type != 0) break;
            if (*res) {
                ldap_msgfree(*res);
                *res = nullptr;
            }
        }
    }
    if (type == 0) {
        if (*res) ldap_msgfree(*res);
        *res = nullptr;
        *code = report(ld, what, LDAP_TIMEOUT, "", "");
    } else if (type < 0) {
        if (*res) ldap_msgfree(*res);
        *res = nullptr;
        *code = report(ld, what, session_error(ld));
    }
    return type;
}

int op_result(LDAP *ld, const Args &a, int send_rc, int msgid, const std::string &what, int *result) {
    *result = send_rc;
    if (send_rc != LDAP_SUCCESS) return report(ld, what, send_rc);
    LDAPMessage *res = nullptr;
    int code = 0;
    if (wait_result(ld, a, msgid, LDAP_MSG_ALL, &res, what, &code) <= 0) {
        *result = code;
        return code;
    }
    int err = 0;
    char *matched = nullptr, *text = nullptr;
    char **refs = nullptr;
    int prc = ldap_parse_result(ld, res, &err, &matched, &text, &refs, nullptr, 1);
    if (prc != LDAP_SUCCESS) err = prc == 1 ? LDAP_OTHER : prc;
    *result = err;
    code = 0;
    if (err != LDAP_SUCCESS && err != LDAP_COMPARE_TRUE && err != LDAP_COMPARE_FALSE) {
        code = report(ld, what, err, matched ? matched : "", text ? text : "");
        print_referrals(refs);
    }
    if (matched) ldap_memfree(matched);
    if (text) ldap_memfree(text);
    if (refs) ldap_value_free(refs);
    return code;
}

LDAP *connect_and_bind(Args &c, const char *what, int *exit_code) {
    g_args = &c;
    if (!sasl_usage_ok(c)) {
        wipe(c.password);
        *exit_code = kUsageExit;
        return nullptr;
    }
    if (!c.pw_file.empty()) {
        if (!read_password_file(c.pw_file, &c.password)) {
            *exit_code = kUsageExit;
            return nullptr;
        }
        c.have_password = true;
    } else if (c.prompt) {
        if (!os_prompt_password("Enter LDAP password: ", &c.password, c.stdin_busy)) {
            *exit_code = kUsageExit;
            return nullptr;
        }
        c.have_password = true;
    }
    if (c.debug >= 0) {
        int mask = static_cast<int>(c.debug);
        ldap_set_option(nullptr, LDAP_OPT_DEBUG, &mask);
    }
    // -H URLs (ldap:///DN locating the servers in DNS) and -h host lists
    // both go to ldap_init as they are.
    // Entries of schemes the library does not speak (ldapi://, cldap://)
    // are left out, so that the others are still tried; a failure names
    // them with the reason.
    std::string hosts;
    for (const std::string &e : split_list(host_arg(c))) {
        size_t sep = e.find("://");
        std::string scheme = sep == std::string::npos ? "ldap" : lower(e.substr(0, sep));
        if (scheme != "ldap" && scheme != "ldaps") continue;
        if (!hosts.empty()) hosts += ' ';
        hosts += e;
    }
    bool ldaps = has_ldaps(c);
    if (ldaps) {
        // A list that mixes ldap:// and ldaps:// is refused before any TLS
        // set-up, with the reason per entry.
        for (const std::string &e : split_list(hosts))
            if (lower(e).compare(0, 8, "ldaps://") != 0) {
                wipe(c.password);
                *exit_code = explain_init(c, what);
                return nullptr;
            }
    }
    if (!uses_tls(c) && (!c.cacert.empty() || !c.keydb.empty() || !c.keydb_pw_file.empty() || !c.cert_label.empty())) {
        fprintf(stderr, "%s: --cacert, --keydb and --cert-label need ldaps:// (-H) or -Z\n", g_prog);
        wipe(c.password);
        *exit_code = kUsageExit;
        return nullptr;
    }
    if (uses_tls(c) && !tls_environment(c, what, exit_code)) {
        wipe(c.password);
        return nullptr;
    }
    if (c.verbose)
        fprintf(stderr, "%s: %s(\"%s\", %d)\n", g_prog, ldaps ? "ldap_ssl_init" : "ldap_init", hosts.c_str(), c.port);
    LDAP *ld = nullptr;
    if (!hosts.empty())
        ld = ldaps ? ldap_ssl_init(hosts.c_str(), c.port, c.cert_label.empty() ? nullptr : c.cert_label.c_str())
                   : ldap_init(hosts.c_str(), c.port);
    if (!ld) {
        wipe(c.password);
        *exit_code = explain_init(c, what);
        return nullptr;
    }
    // Integer options read through a pointer only while the version is 3, so
    // the version goes last.
    if (c.debug >= 0) {
        int mask = static_cast<int>(c.debug);
        ldap_set_option(ld, LDAP_OPT_DEBUG, &mask);
    }
    if (c.connect_timeout >= 0) {
        struct timeval tv {};
        tv.tv_sec = c.connect_timeout;
        ldap_set_option(ld, LDAP_OPT_CONNECT_TIMEOUT, &tv);
    }
    // No wait for a silent server goes on for ever: -o timeout, else the
    // search's own time limit with a margin for the server's answer.
    long wait_s = wait_seconds(c);
    if (wait_s > 0) {
        struct timeval tv {};
        tv.tv_sec = wait_s;
        ldap_set_option(ld, LDAP_OPT_OPERATION_TIMEOUT, &tv);
    }
    if (c.deref >= 0) ldap_set_option(ld, LDAP_OPT_DEREF, &c.deref);
    // As with ldap-utils, referrals are chased only when -C asks for it.
    ldap_set_option(ld, LDAP_OPT_REFERRALS, c.referrals > 0 ? LDAP_OPT_ON : LDAP_OPT_OFF);
    if (c.hop_limit >= 0) {
        int hops = static_cast<int>(c.hop_limit);
        ldap_set_option(ld, LDAP_OPT_REFHOPLIMIT, &hops);
    }
    if (c.version != 3) ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &c.version);

    if (c.starttls > 0) {
        if (c.verbose) fprintf(stderr, "%s: StartTLS\n", g_prog);
        int rc = ldap_start_tls_s_np(ld, nullptr);
        // A result code of the server's (below the client's own codes)
        // means it refused and the connection goes on in the clear; a failed
        // handshake has closed it.
        bool refused = rc > 0 && rc < LDAP_SERVER_DOWN;
        if (rc != LDAP_SUCCESS && c.starttls == 1 && refused) {
            fprintf(stderr, "%s: %s: the server refused StartTLS: %s (%d); going on without TLS\n", g_prog, what,
                    ldap_err2string(rc), rc);
        } else if (rc != LDAP_SUCCESS) {
            *exit_code = report(ld, std::string(what) + ": StartTLS", rc);
            wipe(c.password);
            ldap_unbind(ld);
            return nullptr;
        }
    }

    Ticket ticket;
    if (!c.krb5_principal.empty()) {
        int rc = get_ticket(ld, c, &ticket);
        if (rc != LDAP_SUCCESS) {
            wipe(c.password);
            *exit_code = report(ld, std::string(what) + ": Kerberos ticket for " + c.krb5_principal, rc);
            release_ticket(ld, &ticket);
            ldap_unbind(ld);
            return nullptr;
        }
    }

    // An anonymous bind is sent as ldap-utils send it; its failure (most
    // often the connection) is named after the operation that wanted it.
    bool anonymous = c.mech.empty() && c.bind_dn.empty() && !c.have_password;
    if (c.verbose) fprintf(stderr, "%s: bind as %s\n", g_prog, c.bind_dn.empty() ? "anonymous" : c.bind_dn.c_str());
    if (!c.mech.empty() && !c.sasl_quiet) fprintf(stderr, "SASL/%s authentication started\n", c.mech.c_str());
    int rc = c.mech.empty() ? ldap_simple_bind_s(ld, c.bind_dn.empty() ? nullptr : c.bind_dn.c_str(),
                                                 c.have_password ? c.password.c_str() : nullptr)
                            : sasl_bind(ld, c);
    wipe(c.password);
    if (rc != LDAP_SUCCESS) {
        if (rc == -1) rc = session_error(ld);
        *exit_code = report(ld, c.cmd == kBind || anonymous ? std::string(what) : std::string(what) + ": bind", rc);
        if (rc == LDAP_SASL_BIND_IN_PROGRESS && same_mech(c.mech, "EXTERNAL"))
            fprintf(stderr, "\tthe server asked for more than the empty EXTERNAL response\n");
        else if (rc == LDAP_SASL_BIND_IN_PROGRESS)
            fprintf(stderr, "\tthe server asked for another %s step; that needs a SASL plug-in for it\n",
                    c.mech.c_str());
        release_ticket(ld, &ticket);
        ldap_unbind(ld);
        return nullptr;
    }
    // The ticket was for this bind only.
    release_ticket(ld, &ticket);
    return ld;
}

} // namespace velorn_cli
