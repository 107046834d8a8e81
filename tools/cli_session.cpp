// cli_session.cpp - the session of a velorn-ldap run: the password, the
// handle, its options, the bind, and failure messages that say what was
// tried and why.
//
// The password is held in one buffer that is wiped after the bind and is
// never printed or traced (the library masks credentials in its own packet
// dumps). No locks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli.h"

namespace velorn_cli {

void wipe(std::string &s) {
    if (!s.empty()) explicit_bzero(s.data(), s.size());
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

// Reads the password from the terminal, or from standard input when there
// is none, unless standard input carries other data (stdin_busy).
bool prompt_password(std::string *out, bool stdin_busy) {
    FILE *tty = fopen("/dev/tty", "r+");
    if (!tty && stdin_busy) {
        fprintf(stderr, "%s: -W needs a terminal when standard input carries data\n", g_prog);
        return false;
    }
    FILE *in = tty ? tty : stdin;
    FILE *msg = tty ? tty : stderr;
    int fd = fileno(in);
    struct termios old {};
    bool restore = false;
    if (isatty(fd) && tcgetattr(fd, &old) == 0) {
        struct termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        restore = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    }
    fputs("Enter LDAP password: ", msg);
    fflush(msg);
    out->clear();
    int c;
    while ((c = fgetc(in)) != EOF && c != '\n') out->push_back(static_cast<char>(c));
    if (restore) tcsetattr(fd, TCSAFLUSH, &old);
    fputc('\n', msg);
    if (tty) fclose(tty);
    return true;
}

constexpr long kLimitMargin = 2;

bool same_mech(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

// Checks the SASL options before anything is sent; false after printing why.
bool sasl_usage_ok(const Args &c) {
    if (c.mech.empty()) {
        if (!c.authcid.empty() || !c.authzid.empty()) {
            fprintf(stderr, "%s: -U and -X need a SASL mechanism (-Y)\n", g_prog);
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
    return true;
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
    } else {
        rc = ldap_sasl_bind_s(ld, same_mech(c.mech, "EXTERNAL") ? nullptr : dn, c.mech.c_str(), nullptr, nullptr,
                              nullptr, &server_creds);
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
    struct addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    struct addrinfo *ai = nullptr;
    std::string port = std::to_string(t.port);
    int g = getaddrinfo(t.host.c_str(), port.c_str(), &hints, &ai);
    if (g == EAI_NONAME || g == EAI_NODATA || g == EAI_FAIL) return "name not found";
    if (g != 0) return std::string("name lookup failed: ") + gai_strerror(g);
    std::string why;
    int wait_ms = static_cast<int>((timeout_s > 0 && timeout_s < 30 ? timeout_s : 5) * 1000);
    for (struct addrinfo *p = ai; p; p = p->ai_next) {
        int fd = socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, p->ai_protocol);
        if (fd < 0) {
            why = strerror(errno);
            continue;
        }
        int err = 0;
        if (connect(fd, p->ai_addr, p->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                struct pollfd pfd {fd, POLLOUT, 0};
                int n = poll(&pfd, 1, wait_ms);
                socklen_t len = sizeof err;
                if (n == 0) err = ETIMEDOUT;
                else if (n < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            }
        }
        close(fd);
        if (err == 0) {
            freeaddrinfo(ai);
            return "";
        }
        why = strerror(err);
    }
    freeaddrinfo(ai);
    if (!why.empty()) why[0] = static_cast<char>(tolower(static_cast<unsigned char>(why[0])));
    return why;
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

} // namespace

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
    if (connection_failure(code) && g_args) explain_connection(*g_args);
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
    int type = ldap_result(ld, msgid, all, s > 0 ? &tv : nullptr, res);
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
        if (err == LDAP_REFERRAL) print_referrals(refs);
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
        if (!prompt_password(&c.password, c.stdin_busy)) {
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
    if (c.verbose) fprintf(stderr, "%s: ldap_init(\"%s\", %d)\n", g_prog, hosts.c_str(), c.port);
    LDAP *ld = hosts.empty() ? nullptr : ldap_init(hosts.c_str(), c.port);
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
    if (c.version != 3) ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &c.version);

    // An anonymous bind is sent as ldap-utils send it; its failure (most
    // often the connection) is named after the operation that wanted it.
    bool anonymous = c.mech.empty() && c.bind_dn.empty() && !c.have_password;
    if (c.verbose) fprintf(stderr, "%s: bind as %s\n", g_prog, c.bind_dn.empty() ? "anonymous" : c.bind_dn.c_str());
    int rc = c.mech.empty() ? ldap_simple_bind_s(ld, c.bind_dn.empty() ? nullptr : c.bind_dn.c_str(),
                                                 c.have_password ? c.password.c_str() : nullptr)
                            : sasl_bind(ld, c);
    wipe(c.password);
    if (rc != LDAP_SUCCESS) {
        if (rc == -1) rc = session_error(ld);
        *exit_code = report(ld, c.cmd == kBind || anonymous ? std::string(what) : std::string(what) + ": bind", rc);
        if (rc == LDAP_SASL_BIND_IN_PROGRESS)
            fprintf(stderr, "\tthe server asked for another %s step; that needs a SASL plug-in for it\n",
                    c.mech.c_str());
        ldap_unbind(ld);
        return nullptr;
    }
    return ld;
}

} // namespace velorn_cli
