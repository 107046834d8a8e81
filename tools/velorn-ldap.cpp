// velorn-ldap.cpp - a command-line directory client on the library's public
// interface: search (LDIF or JSON lines), add and modify from LDIF, rename,
// delete, compare and bind.
//
// Single-threaded; takes no locks of its own. The password is held in one
// buffer that is wiped after the bind and is never printed or traced (the
// library masks credentials in its own packet dumps).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <deque>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <strings.h>
#include <termios.h>
#include <unistd.h>

#include "ldap.h"
#include "ldif.h"

namespace {

// Usage errors have no server answer; they share the library's code for a
// bad parameter so that every exit status stays a result code.
constexpr int kUsageExit = LDAP_PARAM_ERROR;

const char *g_prog = "velorn-ldap";

// ---- options common to all subcommands -----------------------------------------

struct Conn {
    std::string hosts;      // -H list or -h host
    int port = 0;           // -p
    int version = 3;        // -P
    std::string bind_dn;    // -D
    std::string password;   // -w, -y or -W
    bool have_password = false;
    bool prompt = false;    // -W
    std::string pw_file;    // -y
    int referrals = -1;     // -C on|off, -1 for the library's default
    long timeout = -1;      // -t seconds
    long op_timeout = -1;   // -o timeout=N / --timeout N seconds
    long limit_wait = -1;   // search -l: bounds the waits by its seconds + a margin
    long debug = -1;        // -d mask
    int deref = -1;         // search -a; -1 for the library's default
    bool stdin_busy = false; // standard input carries the LDIF
    std::string mech;       // -Y SASL mechanism; empty for a simple bind
    std::string authcid;    // -U SASL authentication identity
    std::string authzid;    // -X SASL authorization identity
};

const char kCommonHelp[] =
    "Connection options:\n"
    "  -H hosts     host list: \"host[:port] host2[:port]\"; ldap://host:port/ entries\n"
    "               are taken as host and port\n"
    "  -h host      server host (default localhost); -p port: its port (default 389)\n"
    "  -P 2|3       protocol version (default 3)\n"
    "  -D dn        bind DN\n"
    "  -w password  password on the command line (discouraged: other users may see it)\n"
    "  -y file      read the password from the first line of file\n"
    "  -W           prompt for the password without echo\n"
    "  -Y mech      SASL bind with mechanism mech instead of a simple bind. PLAIN is\n"
    "               formed here from -U, -X and the password; EXTERNAL sends no\n"
    "               credentials (the identity comes from the connection); any other\n"
    "               mechanism is handed to the library, whose configured SASL plug-ins\n"
    "               carry it out (without one, a server challenge ends with status 14)\n"
    "  -U authcid   SASL authentication identity (PLAIN)\n"
    "  -X authzid   SASL authorization identity to assume (PLAIN), e.g. u:name or dn:DN\n"
    "  -C on|off    chase referrals (library default: on)\n"
    "  -t seconds   connect time-out\n"
    "  -o timeout=N, --timeout N\n"
    "               give up any wait for the server after N seconds (exit status 85);\n"
    "               without it, search -l s bounds each wait by s + 5 seconds\n"
    "  -d mask      library trace mask (decimal or 0x hex); traces go to standard error\n"
    "               or to the file named by VELORNLDAP_DEBUG_FILE\n"
    "Exit status: 0 on success; otherwise the LDAP result code (1..255) of the server's\n"
    "answer or of the library's failure (89 also for a usage error). compare exits 0\n"
    "when the assertion is true and 5 (compareFalse) when it is false.\n";

void wipe(std::string &s) {
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    s.clear();
}

bool parse_long(const char *s, long *out, int base = 10) {
    if (!s || !*s) return false;
    errno = 0;
    char *end = nullptr;
    long v = strtol(s, &end, base);
    if (errno || *end) return false;
    *out = v;
    return true;
}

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
        fprintf(stderr, "%s: -W needs a terminal when the LDIF comes from standard input\n", g_prog);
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

// Handles one common option; returns 1 when taken, 0 when not common, -1 on
// a bad value. The -w argument is overwritten in argv so that it does not
// linger in the process listing.
int common_option(int opt, char *arg, Conn *c) {
    long v = 0;
    switch (opt) {
    case 'H': c->hosts = arg; return 1;
    case 'h': c->hosts = arg; return 1;
    case 'p':
        if (!parse_long(arg, &v) || v <= 0 || v > 65535) return -1;
        c->port = static_cast<int>(v);
        return 1;
    case 'P':
        if (!parse_long(arg, &v) || (v != 2 && v != 3)) return -1;
        c->version = static_cast<int>(v);
        return 1;
    case 'D': c->bind_dn = arg; return 1;
    case 'w':
        c->password = arg;
        c->have_password = true;
        explicit_bzero(arg, strlen(arg));
        return 1;
    case 'y': c->pw_file = arg; return 1;
    case 'W': c->prompt = true; return 1;
    case 'Y': c->mech = arg; return 1;
    case 'U': c->authcid = arg; return 1;
    case 'X': c->authzid = arg; return 1;
    case 'C':
        if (!strcmp(arg, "on")) c->referrals = 1;
        else if (!strcmp(arg, "off")) c->referrals = 0;
        else return -1;
        return 1;
    case 't':
        if (!parse_long(arg, &v) || v < 0) return -1;
        c->timeout = v;
        return 1;
    case 'd':
        if (!parse_long(arg, &v, 0) || v < 0) return -1;
        c->debug = v;
        return 1;
    case 'o':
        if (strncmp(arg, "timeout=", 8) != 0) {
            fprintf(stderr, "%s: -o takes timeout=N\n", g_prog);
            return -1;
        }
        if (!parse_long(arg + 8, &v) || v <= 0 || v > 0x7fffffff) return -1;
        c->op_timeout = v;
        return 1;
    default: return 0;
    }
}

const char kCommonOpts[] = "H:h:p:P:D:w:y:WY:U:X:C:t:d:o:";

// Prints the library's text for code with the session's matched DN and
// additional information, and returns the exit status for it.
int report(LDAP *ld, const char *what, int code, const char *matched = nullptr, const char *info = nullptr) {
    char *m = nullptr, *e = nullptr;
    if (ld && !matched && !info) ldap_get_lderrno(ld, &m, &e);
    if (!matched) matched = m;
    if (!info) info = e;
    const char *text = ldap_err2string(code);
    fprintf(stderr, "%s: %s: %s (%d)\n", g_prog, what, text ? text : "unknown error", code);
    if (matched && *matched) fprintf(stderr, "\tmatched DN: %s\n", matched);
    if (info && *info) fprintf(stderr, "\tadditional info: %s\n", info);
    if (m) ldap_memfree(m);
    if (e) ldap_memfree(e);
    return code >= 1 && code <= 255 ? code : LDAP_OTHER;
}

// The code of a failure that the library recorded in the session.
int session_error(LDAP *ld) {
    int rc = ld ? ldap_get_errno(ld) : LDAP_LOCAL_ERROR;
    return rc == LDAP_SUCCESS ? LDAP_OTHER : rc;
}

// Turns "ldap://host:port/..." entries into the host list form, so that -H
// takes the URLs people are used to; other entries pass unchanged. Secure
// URLs are refused rather than quietly connecting in clear.
bool host_list(const std::string &in, std::string *out) {
    out->clear();
    size_t i = 0;
    while (i < in.size()) {
        while (i < in.size() && in[i] == ' ') ++i;
        size_t end = in.find(' ', i);
        if (end == std::string::npos) end = in.size();
        std::string e = in.substr(i, end - i);
        i = end;
        if (e.empty()) continue;
        std::string lower = e;
        for (char &ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        if (lower.rfind("ldaps://", 0) == 0) {
            fprintf(stderr, "%s: ldaps:// URLs are not supported by this tool\n", g_prog);
            return false;
        }
        if (lower.rfind("ldap://", 0) == 0) {
            e = e.substr(7);
            size_t slash = e.find('/');
            if (slash != std::string::npos) e.resize(slash);
            if (e.empty()) e = "localhost";
        }
        if (!out->empty()) *out += ' ';
        *out += e;
    }
    return true;
}

bool same_mech(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

// Checks the SASL options before anything is sent; false after printing why.
bool sasl_usage_ok(const Conn &c) {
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
int sasl_bind(LDAP *ld, const Conn &c) {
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

// Opens and binds the session. Returns nullptr with *exit_code set on failure.
LDAP *connect_and_bind(Conn &c, int *exit_code) {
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
    std::string hosts;
    if (!host_list(c.hosts, &hosts)) {
        wipe(c.password);
        *exit_code = kUsageExit;
        return nullptr;
    }
    LDAP *ld = ldap_init(hosts.empty() ? "localhost" : hosts.c_str(), c.port);
    if (!ld) {
        fprintf(stderr, "%s: cannot create a session for \"%s\"\n", g_prog, c.hosts.c_str());
        wipe(c.password);
        *exit_code = LDAP_PARAM_ERROR;
        return nullptr;
    }
    // Integer options read through a pointer only while the version is 3, so
    // the version goes last.
    if (c.debug >= 0) {
        int mask = static_cast<int>(c.debug);
        ldap_set_option(ld, LDAP_OPT_DEBUG, &mask);
    }
    if (c.timeout >= 0) {
        struct timeval tv {};
        tv.tv_sec = c.timeout;
        ldap_set_option(ld, LDAP_OPT_CONNECT_TIMEOUT, &tv);
    }
    // No wait for a silent server goes on for ever: -o timeout, else the
    // search's own time limit with a margin for the server's answer.
    long wait_s = c.op_timeout > 0 ? c.op_timeout : (c.limit_wait > 0 ? c.limit_wait + 5 : -1);
    if (wait_s > 0) {
        struct timeval tv {};
        tv.tv_sec = wait_s;
        ldap_set_option(ld, LDAP_OPT_OPERATION_TIMEOUT, &tv);
    }
    if (c.deref >= 0) ldap_set_option(ld, LDAP_OPT_DEREF, &c.deref);
    if (c.referrals >= 0) ldap_set_option(ld, LDAP_OPT_REFERRALS, c.referrals ? LDAP_OPT_ON : LDAP_OPT_OFF);
    if (c.version != 3) ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &c.version);

    int rc = c.mech.empty() ? ldap_simple_bind_s(ld, c.bind_dn.empty() ? nullptr : c.bind_dn.c_str(),
                                                 c.have_password ? c.password.c_str() : nullptr)
                            : sasl_bind(ld, c);
    wipe(c.password);
    if (rc != LDAP_SUCCESS) {
        *exit_code = report(ld, "bind", rc);
        if (rc == LDAP_SASL_BIND_IN_PROGRESS)
            fprintf(stderr, "\tthe server asked for another %s step; that needs a SASL plug-in for it\n",
                    c.mech.c_str());
        ldap_unbind(ld);
        return nullptr;
    }
    return ld;
}

// ---- output ------------------------------------------------------------------

// UTF-8 well-formedness, so that JSON strings stay valid.
bool valid_utf8(std::string_view v) {
    size_t i = 0;
    while (i < v.size()) {
        unsigned char c = static_cast<unsigned char>(v[i]);
        size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 99;
        if (n == 99 || (n == 1 && c < 0xc2) || i + n >= v.size()) return false;
        unsigned cp = n == 0 ? c : n == 1 ? c & 0x1f : n == 2 ? c & 0x0f : c & 0x07;
        for (size_t k = 1; k <= n; ++k) {
            unsigned char cc = static_cast<unsigned char>(v[i + k]);
            if ((cc >> 6) != 2) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += n + 1;
    }
    return true;
}

std::string json_string(std::string_view v) {
    std::string out = "\"";
    for (unsigned char ch : v) {
        switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (ch < 0x20) {
                char buf[8];
                snprintf(buf, sizeof buf, "\\u%04x", ch);
                out += buf;
            } else {
                out += static_cast<char>(ch);
            }
        }
    }
    return out + "\"";
}

// A JSON value: a string when the octets are UTF-8, else {"base64":"..."}.
std::string json_value(std::string_view v) {
    if (valid_utf8(v)) return json_string(v);
    return "{\"base64\":\"" + velorn_ldif::base64_encode(v) + "\"}";
}

// Prints one entry, or nothing when it cannot be read whole: the entry is
// built in memory first, and the session error after the attribute walk
// tells a malformed entry from the end of its attributes. 0, or the error.
int print_entry(LDAP *ld, LDAPMessage *entry, bool json, bool attrsonly) {
    char *dn = ldap_get_dn(ld, entry);
    if (!dn) return session_error(ld);
    std::string_view dnv = dn;
    std::string out;
    if (json) out = "{\"dn\":" + json_value(dnv) + ",\"attributes\":{";
    else out = "\n" + velorn_ldif::line("dn", dnv);
    BerElement *ber = nullptr;
    bool first_attr = true;
    int rc = LDAP_SUCCESS;
    for (char *a = ldap_first_attribute(ld, entry, &ber); a; a = ldap_next_attribute(ld, entry, ber)) {
        struct berval **vals = ldap_get_values_len(ld, entry, a);
        if (!vals && !attrsonly) rc = ldap_get_errno(ld);
        if (json) {
            if (!first_attr) out += ',';
            out += json_string(a) + ":[";
            for (int i = 0; vals && vals[i]; ++i) {
                if (i) out += ',';
                out += json_value(std::string_view(vals[i]->bv_val, vals[i]->bv_len));
            }
            out += ']';
        } else if (attrsonly || !vals || !vals[0]) {
            out += a;
            out += ":\n";
        } else {
            for (int i = 0; vals[i]; ++i) out += velorn_ldif::line(a, std::string_view(vals[i]->bv_val, vals[i]->bv_len));
        }
        first_attr = false;
        if (vals) ldap_value_free_len(vals);
        ldap_memfree(a);
        if (rc != LDAP_SUCCESS) break;
    }
    if (rc == LDAP_SUCCESS) rc = ldap_get_errno(ld);   // the walk's end: success, or why it stopped
    if (ber) ldap_ber_free(ber, 0);
    if (rc != LDAP_SUCCESS) {
        char what[64];
        snprintf(what, sizeof what, "search: entry \"%.40s\"", dn);
        ldap_memfree(dn);
        return report(ld, what, rc, "", "");
    }
    ldap_memfree(dn);
    if (json) out += "}}\n";
    fputs(out.c_str(), stdout);
    fflush(stdout);
    return 0;
}

void print_reference(LDAP *ld, LDAPMessage *ref, bool json) {
    char **urls = nullptr;
    if (ldap_parse_reference(ld, ref, &urls, nullptr, 0) != LDAP_SUCCESS) return;
    if (json) {
        std::string out = "{\"references\":[";
        for (int i = 0; urls && urls[i]; ++i) out += (i ? "," : "") + json_value(urls[i]);
        out += "]}\n";
        fputs(out.c_str(), stdout);
    } else {
        fputc('\n', stdout);
        for (int i = 0; urls && urls[i]; ++i) printf("# search reference: %s\n", urls[i]);
    }
    if (urls) ldap_value_free(urls);
    fflush(stdout);
}

// ---- subcommands -------------------------------------------------------------

struct Help {
    const char *cmd;
    const char *args;
    const char *what;
    const char *opts;  // the command's own options, or ""
};

void usage(FILE *f, const Help &h) {
    fprintf(f, "usage: %s %s [options] %s\n%s\n%s\n%s", g_prog, h.cmd, h.args, h.what, h.opts, kCommonHelp);
}

// A command's own option: returns 1 when taken, -1 for a bad value (which
// it has reported), 0 when it is not one of them.
using OwnOption = int (*)(int opt, char *arg, void *ctx);

// Parses a command's options (its own letters in own_opts, then the common
// ones) into *c and its positional arguments into *pos. false: stop with
// *exit_code (0 after --help).
bool parse_command(int argc, char **argv, const Help &h, const char *own_opts, OwnOption own, void *ctx, Conn *c,
                   std::vector<char *> *pos, int *exit_code) {
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--")) break;
        if (!strcmp(argv[i], "--help")) {
            usage(stdout, h);
            *exit_code = 0;
            return false;
        }
    }
    // --timeout N is -o timeout=N.
    static std::deque<std::string> rewritten;   // argv points into it: no reallocation
    for (int i = 1; i + 1 < argc; ++i) {
        if (!strcmp(argv[i], "--")) break;
        if (!strcmp(argv[i], "--timeout")) {
            rewritten.push_back("-o");
            rewritten.push_back(std::string("timeout=") + argv[i + 1]);
            argv[i] = rewritten[rewritten.size() - 2].data();
            argv[i + 1] = rewritten.back().data();
            ++i;
        }
    }
    std::string opts = std::string(own_opts) + kCommonOpts;
    optind = 1;
    int opt;
    while ((opt = getopt(argc, argv, opts.c_str())) != -1) {
        int r = common_option(opt, optarg, c);
        if (r < 0) fprintf(stderr, "%s: bad value for -%c\n", g_prog, opt);
        if (r == 0 && own && opt != '?' && opt != ':') r = own(opt, optarg, ctx);
        if (r == 1) continue;
        if (r == 0) usage(stderr, h);
        *exit_code = kUsageExit;
        return false;
    }
    for (int i = optind; i < argc; ++i) pos->push_back(argv[i]);
    return true;
}

const Help kSearchHelp = {
    "search", "[-b base] [-s base|one|sub] [-A] [-a deref] [-z n] [-l s] [--json] [filter [attribute...]]",
    "Searches and prints the entries as they arrive, as LDIF (default) or as one JSON\n"
    "object per line with --json. The default filter is (objectClass=*), the default\n"
    "scope sub. LDIF folds lines at 76 columns and writes values that are not plain\n"
    "ASCII text base64-encoded (\"attr:: ...\"). In JSON a value that is not UTF-8 is\n"
    "written as {\"base64\":\"...\"}.",
    "  -b base   search base (default: the empty DN)\n"
    "  -s scope  base, one or sub\n"
    "  -A        attribute names only\n"
    "  -a deref  dereference aliases: never (default), search, find or always\n"
    "  -z n      size limit (0: none)\n"
    "  -l s      time limit in seconds (0: none)\n"};

struct SearchArgs {
    Conn *conn = nullptr;  // -a sets the session's dereferencing
    std::string base;
    int scope = LDAP_SCOPE_SUBTREE;
    bool attrsonly = false;
    long size = 0, tlimit = 0;
};

// A keyword option's value among names; -1 (after saying so) when it is none.
int keyword(const char *opt, const char *arg, std::initializer_list<std::pair<const char *, int>> names) {
    for (const auto &[name, value] : names)
        if (!strcmp(arg, name)) return value;
    fprintf(stderr, "%s: %s must be", g_prog, opt);
    size_t i = 0;
    for (const auto &[name, value] : names)
        fprintf(stderr, "%s%s", i++ == 0 ? " " : i == names.size() ? " or " : ", ", name);
    fputc('\n', stderr);
    return -1;
}

bool limit(const char *what, const char *arg, long *out) {
    if (parse_long(arg, out) && *out >= 0 && *out <= 0x7fffffff) return true;
    fprintf(stderr, "%s: bad %s limit\n", g_prog, what);
    return false;
}

int search_option(int opt, char *arg, void *ctx) {
    auto *a = static_cast<SearchArgs *>(ctx);
    switch (opt) {
    case 'b': a->base = arg; return 1;
    case 'A': a->attrsonly = true; return 1;
    case 's':
        a->scope = keyword("scope", arg,
                           {{"base", LDAP_SCOPE_BASE}, {"one", LDAP_SCOPE_ONELEVEL}, {"sub", LDAP_SCOPE_SUBTREE}});
        return a->scope < 0 ? -1 : 1;
    case 'a':
        a->conn->deref = keyword("-a", arg,
                                 {{"never", LDAP_DEREF_NEVER}, {"search", LDAP_DEREF_SEARCHING},
                                  {"find", LDAP_DEREF_FINDING}, {"always", LDAP_DEREF_ALWAYS}});
        return a->conn->deref < 0 ? -1 : 1;
    case 'z': return limit("size", arg, &a->size) ? 1 : -1;
    case 'l':
        if (!limit("time", arg, &a->tlimit)) return -1;
        a->conn->limit_wait = a->tlimit;
        return 1;
    default: return 0;
    }
}

int cmd_search(int argc, char **argv) {
    Conn c;
    SearchArgs sa;
    sa.conn = &c;
    bool json = false;
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && !strcmp(argv[i], "--json")) json = true;
        else args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    std::vector<char *> pos;
    int code = 0;
    if (!parse_command(static_cast<int>(args.size()) - 1, args.data(), kSearchHelp, "b:s:Aa:z:l:", search_option,
                       &sa, &c, &pos, &code))
        return code;
    const char *filter = pos.empty() ? "(objectClass=*)" : pos[0];
    std::vector<char *> attrs(pos.size() > 1 ? pos.begin() + 1 : pos.end(), pos.end());
    attrs.push_back(nullptr);

    LDAP *ld = connect_and_bind(c, &code);
    if (!ld) return code;

    struct timeval tv {};
    tv.tv_sec = sa.tlimit;
    int msgid = -1;
    int rc = ldap_search_ext(ld, sa.base.c_str(), sa.scope, filter, attrs.size() > 1 ? attrs.data() : nullptr,
                             sa.attrsonly ? 1 : 0, nullptr, nullptr, sa.tlimit > 0 ? &tv : nullptr,
                             static_cast<int>(sa.size), &msgid);
    if (rc != LDAP_SUCCESS) {
        code = report(ld, "search", rc);
        ldap_unbind(ld);
        return code;
    }
    if (!json) printf("version: 1\n");
    for (;;) {
        LDAPMessage *res = nullptr;
        int type = ldap_result(ld, msgid, LDAP_MSG_ONE, nullptr, &res);
        if (type <= 0) {
            if (res) ldap_msgfree(res);
            code = report(ld, "search", session_error(ld));
            break;
        }
        if (type == LDAP_RES_SEARCH_ENTRY) {
            code = print_entry(ld, res, json, sa.attrsonly);
            ldap_msgfree(res);
            if (code == 0) continue;
            break;   // the unbind below ends the search

        }
        if (type == LDAP_RES_SEARCH_REFERENCE) {
            print_reference(ld, res, json);
            ldap_msgfree(res);
            continue;
        }
        int err = 0;
        char *matched = nullptr, *text = nullptr;
        int prc = ldap_parse_result(ld, res, &err, &matched, &text, nullptr, nullptr, 1);
        if (prc != LDAP_SUCCESS) err = prc == 1 ? LDAP_OTHER : prc;
        code = err == LDAP_SUCCESS ? 0 : report(ld, "search", err, matched ? matched : "", text ? text : "");
        if (matched) ldap_memfree(matched);
        if (text) ldap_memfree(text);
        break;
    }
    fflush(stdout);
    ldap_unbind(ld);
    return code;
}

const Help kBindHelp = {"bind", "", "Binds (simple bind, anonymous without -D; or SASL with -Y) and reports success.", ""};
const Help kCompareHelp = {"compare", "dn attr value",
                           "Compares attr of entry dn with value: prints TRUE and exits 0, or FALSE and exits 5.", ""};
const Help kDeleteHelp = {"delete", "dn...", "Deletes each entry dn in turn; stops at the first failure.", ""};
const Help kRenameHelp = {"rename", "dn newrdn",
                          "Renames entry dn to newrdn, optionally moving it under a new superior.",
                          "  -r         delete the old RDN's values from the entry\n"
                          "  -s dn      move the entry under this new superior (protocol version 3)\n"};

int cmd_bind(int argc, char **argv) {
    Conn c;
    std::vector<char *> pos;
    int code = 0;
    if (!parse_command(argc, argv, kBindHelp, "", nullptr, nullptr, &c, &pos, &code)) return code;
    if (!pos.empty()) { usage(stderr, kBindHelp); return kUsageExit; }
    LDAP *ld = connect_and_bind(c, &code);
    if (!ld) return code;
    if (!c.mech.empty())
        printf("bind succeeded (SASL %s%s%s)\n", c.mech.c_str(), c.authcid.empty() ? "" : " as ", c.authcid.c_str());
    else
        printf("bind succeeded as %s\n", c.bind_dn.empty() ? "anonymous" : c.bind_dn.c_str());
    ldap_unbind(ld);
    return 0;
}

int cmd_compare(int argc, char **argv) {
    Conn c;
    std::vector<char *> pos;
    int code = 0;
    if (!parse_command(argc, argv, kCompareHelp, "", nullptr, nullptr, &c, &pos, &code)) return code;
    if (pos.size() != 3) { usage(stderr, kCompareHelp); return kUsageExit; }
    LDAP *ld = connect_and_bind(c, &code);
    if (!ld) return code;
    struct berval bv {};
    bv.bv_val = pos[2];
    bv.bv_len = strlen(pos[2]);
    int rc = ldap_compare_ext_s(ld, pos[0], pos[1], &bv, nullptr, nullptr);
    if (rc == LDAP_COMPARE_TRUE) { printf("TRUE\n"); code = 0; }
    else if (rc == LDAP_COMPARE_FALSE) { printf("FALSE\n"); code = LDAP_COMPARE_FALSE; }
    else code = report(ld, "compare", rc);
    ldap_unbind(ld);
    return code;
}

// A DN as it may be shown on a terminal: as it is when it is UTF-8 text
// without control characters, else base64 after "::".
std::string shown(std::string_view dn) {
    bool plain = valid_utf8(dn);
    for (unsigned char ch : dn)
        if (ch < 0x20 || ch == 0x7f) plain = false;
    if (plain) return "\"" + std::string(dn) + "\"";
    return ":: " + velorn_ldif::base64_encode(dn);
}

int cmd_delete(int argc, char **argv) {
    Conn c;
    std::vector<char *> pos;
    int code = 0;
    if (!parse_command(argc, argv, kDeleteHelp, "", nullptr, nullptr, &c, &pos, &code)) return code;
    if (pos.empty()) { usage(stderr, kDeleteHelp); return kUsageExit; }
    LDAP *ld = connect_and_bind(c, &code);
    if (!ld) return code;
    for (char *dn : pos) {
        int rc = ldap_delete_ext_s(ld, dn, nullptr, nullptr);
        if (rc != LDAP_SUCCESS) {
            code = report(ld, ("delete " + shown(dn)).c_str(), rc);
            break;
        }
    }
    ldap_unbind(ld);
    return code;
}

struct RenameArgs {
    bool delete_old = false;
    const char *superior = nullptr;
};

int rename_option(int opt, char *arg, void *ctx) {
    auto *a = static_cast<RenameArgs *>(ctx);
    if (opt == 'r') { a->delete_old = true; return 1; }
    if (opt == 's') { a->superior = arg; return 1; }
    return 0;
}

// ldap_rename_s gives -1 when the request never got an answer; the cause
// is in the session.
int rename_entry(LDAP *ld, const char *dn, const char *newrdn, const char *superior, bool delete_old,
                 LDAPControl **sctrls) {
    int rc = ldap_rename_s(ld, dn, newrdn, superior, delete_old ? 1 : 0, sctrls, nullptr);
    return rc == -1 ? session_error(ld) : rc;
}

int cmd_rename(int argc, char **argv) {
    Conn c;
    RenameArgs a;
    std::vector<char *> pos;
    int code = 0;
    if (!parse_command(argc, argv, kRenameHelp, "rs:", rename_option, &a, &c, &pos, &code)) return code;
    if (pos.size() != 2) { usage(stderr, kRenameHelp); return kUsageExit; }
    LDAP *ld = connect_and_bind(c, &code);
    if (!ld) return code;
    int rc = rename_entry(ld, pos[0], pos[1], a.superior, a.delete_old, nullptr);
    code = rc == LDAP_SUCCESS ? 0 : report(ld, ("rename " + shown(pos[0])).c_str(), rc);
    ldap_unbind(ld);
    return code;
}

// ---- add and modify from LDIF ---------------------------------------------------

struct ChangeArgs {
    bool add_plain = false;  // records without changetype are adds
    bool keep_going = false; // -c
    bool dry_run = false;    // -n
    std::string file;        // -f; empty: standard input
};

int change_option(int opt, char *arg, void *ctx) {
    auto *a = static_cast<ChangeArgs *>(ctx);
    switch (opt) {
    case 'a': a->add_plain = true; return 1;
    case 'c': a->keep_going = true; return 1;
    case 'n': a->dry_run = true; return 1;
    case 'f': a->file = arg; return 1;
    default: return 0;
    }
}

const char kChangeOpts[] =
    "  -f file    read LDIF from file (default: standard input)\n"
    "  -c         go on after a record fails (the exit status is the first failure's)\n"
    "  -n         show what would be done; nothing is sent (no connection is made)\n"
    "Records: an entry (\"dn:\" and attribute lines), or a change record with\n"
    "changetype add, delete, modify (add:/delete:/replace: operations ending in \"-\"),\n"
    "modrdn or moddn (newrdn, deleteoldrdn, newsuperior); \"control:\" lines become\n"
    "server controls of that record's request; \"attr:< file:///path\" reads a value\n"
    "from a file. A syntax error is reported with its line and has status 89.\n";

const std::string kModifyOpts = std::string("  -a         add records that have no changetype\n") + kChangeOpts;

const Help kAddHelp = {"add", "", "Adds the entries of an LDIF file; change records in it are carried out too.",
                       kChangeOpts};
const Help kModifyHelp = {"modify", "", "Carries out the LDIF change records of a file.", kModifyOpts.c_str()};

// The octets of one record's request, kept alive until the call returns.
struct Request {
    std::vector<std::vector<struct berval>> vals;
    std::vector<std::vector<struct berval *>> val_ptrs;
    std::vector<LDAPMod> mods;
    std::vector<LDAPMod *> mod_ptrs;
    std::vector<LDAPControl> ctrls;
    std::vector<LDAPControl *> ctrl_ptrs;

    static struct berval bv(const std::string &s) {
        struct berval b {};
        b.bv_val = const_cast<char *>(s.data());
        b.bv_len = s.size();
        return b;
    }

    void add_mod(int op, const std::string &type, const std::vector<std::string> &values) {
        vals.emplace_back();
        for (const std::string &v : values) vals.back().push_back(bv(v));
        LDAPMod m {};
        m.mod_op = op | LDAP_MOD_BVALUES;
        m.mod_type = const_cast<char *>(type.c_str());
        mods.push_back(m);
    }

    // Pointers are taken only after every vector has its final size.
    LDAPMod **finish_mods() {
        val_ptrs.resize(vals.size());
        for (size_t i = 0; i < vals.size(); ++i) {
            for (struct berval &b : vals[i]) val_ptrs[i].push_back(&b);
            val_ptrs[i].push_back(nullptr);
            mods[i].mod_bvalues = values_or_null(i);
        }
        for (LDAPMod &m : mods) mod_ptrs.push_back(&m);
        mod_ptrs.push_back(nullptr);
        return mod_ptrs.data();
    }

    struct berval **values_or_null(size_t i) { return vals[i].empty() ? nullptr : val_ptrs[i].data(); }

    LDAPControl **controls(const std::vector<velorn_ldif::Control> &in) {
        if (in.empty()) return nullptr;
        for (const velorn_ldif::Control &c : in) {
            LDAPControl ctl {};
            ctl.ldctl_oid = const_cast<char *>(c.oid.c_str());
            if (c.has_value) ctl.ldctl_value = bv(c.value);
            ctl.ldctl_iscritical = c.critical ? 1 : 0;
            ctrls.push_back(ctl);
        }
        for (LDAPControl &c : ctrls) ctrl_ptrs.push_back(&c);
        ctrl_ptrs.push_back(nullptr);
        return ctrl_ptrs.data();
    }
};

// Carries out one record; returns 0 or the exit status of its failure.
int apply_record(LDAP *ld, const velorn_ldif::Record &r, const ChangeArgs &a, const std::string &where) {
    using velorn_ldif::Change;
    Change change = r.change;
    if (change == Change::None) {
        if (!a.add_plain) {
            fprintf(stderr, "%s: %s: entry %s has no changetype (use add, or modify -a)\n", g_prog, where.c_str(),
                    shown(r.dn).c_str());
            return kUsageExit;
        }
        change = Change::Add;
    }
    // What is being done, what a failure names, and what -n says.
    static const char *const kVerb[][3] = {{"", "", ""},
                                           {"adding", "add", "would add"},
                                           {"deleting", "delete", "would delete"},
                                           {"modifying", "modify", "would modify"},
                                           {"renaming", "rename", "would rename"}};
    const char *const *verb = kVerb[static_cast<int>(change)];
    std::string target = shown(r.dn);
    if (change == Change::ModRdn) {
        target += " to " + shown(r.newrdn);
        if (r.has_newsuperior) target += " under " + shown(r.newsuperior);
    }
    printf("%s entry %s\n", verb[a.dry_run ? 2 : 0], target.c_str());
    fflush(stdout);
    if (a.dry_run) return 0;

    Request q;
    LDAPControl **sctrls = q.controls(r.controls);
    int rc;
    switch (change) {
    case Change::Add:
        for (const velorn_ldif::Attr &at : r.attrs) q.add_mod(LDAP_MOD_ADD, at.name, at.values);
        rc = ldap_add_ext_s(ld, r.dn.c_str(), q.finish_mods(), sctrls, nullptr);
        break;
    case Change::Modify:
        for (const velorn_ldif::Mod &m : r.mods) {
            int op = m.kind == velorn_ldif::ModKind::Add      ? LDAP_MOD_ADD
                     : m.kind == velorn_ldif::ModKind::Delete ? LDAP_MOD_DELETE
                                                              : LDAP_MOD_REPLACE;
            q.add_mod(op, m.attr, m.values);
        }
        rc = ldap_modify_ext_s(ld, r.dn.c_str(), q.finish_mods(), sctrls, nullptr);
        break;
    case Change::Delete:
        rc = ldap_delete_ext_s(ld, r.dn.c_str(), sctrls, nullptr);
        break;
    default:
        rc = rename_entry(ld, r.dn.c_str(), r.newrdn.c_str(), r.has_newsuperior ? r.newsuperior.c_str() : nullptr,
                          r.deleteoldrdn, sctrls);
        break;
    }
    if (rc == LDAP_SUCCESS) return 0;
    return report(ld, (std::string(verb[1]) + " " + shown(r.dn) + " (" + where + ")").c_str(), rc);
}

int cmd_change(int argc, char **argv, bool is_add) {
    Conn c;
    ChangeArgs a;
    a.add_plain = is_add;
    const Help &h = is_add ? kAddHelp : kModifyHelp;
    std::vector<char *> pos;
    int code = 0;
    if (!parse_command(argc, argv, h, is_add ? "cnf:" : "acnf:", change_option, &a, &c, &pos, &code)) return code;
    if (!pos.empty()) { usage(stderr, h); return kUsageExit; }
    FILE *in = stdin;
    if (!a.file.empty() && a.file != "-") {
        in = fopen(a.file.c_str(), "r");
        if (!in) {
            fprintf(stderr, "%s: cannot open %s: %s\n", g_prog, a.file.c_str(), strerror(errno));
            return kUsageExit;
        }
    }
    std::string name = a.file.empty() ? "-" : a.file;
    c.stdin_busy = in == stdin;
    LDAP *ld = nullptr;
    if (!a.dry_run) {
        ld = connect_and_bind(c, &code);
        if (!ld) {
            if (in != stdin) fclose(in);
            return code;
        }
    }
    velorn_ldif::Reader reader(in, name);
    int first_failure = 0;
    for (;;) {
        velorn_ldif::Record r;
        int got = reader.next(&r);
        if (got == 0) break;
        int rc = got < 0 ? (fprintf(stderr, "%s: %s\n", g_prog, reader.error().c_str()), kUsageExit)
                         : apply_record(ld, r, a, name + ":" + std::to_string(r.line));
        if (rc != 0) {
            if (!first_failure) first_failure = rc;
            if (!a.keep_going) break;
        }
    }
    if (in != stdin) fclose(in);
    if (ld) ldap_unbind(ld);
    return first_failure;
}

void usage_main(FILE *f) {
    fprintf(f,
            "usage: %s <command> [options] [arguments]\n"
            "Commands:\n"
            "  search   search and print entries as LDIF or JSON lines\n"
            "  add      add the entries of an LDIF file\n"
            "  modify   carry out LDIF change records (add, delete, modify, modrdn)\n"
            "  rename   rename or move an entry\n"
            "  delete   delete entries\n"
            "  compare  compare an attribute value\n"
            "  bind     bind and report success\n"
            "Use \"%s <command> --help\" for a command's options.\n\n%s",
            g_prog, g_prog, kCommonHelp);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) { usage_main(stderr); return kUsageExit; }
    std::string_view cmd = argv[1];
    if (cmd == "--help" || cmd == "help") { usage_main(stdout); return 0; }
    if (cmd == "search") return cmd_search(argc - 1, argv + 1);
    if (cmd == "add") return cmd_change(argc - 1, argv + 1, true);
    if (cmd == "modify") return cmd_change(argc - 1, argv + 1, false);
    if (cmd == "rename") return cmd_rename(argc - 1, argv + 1);
    if (cmd == "delete") return cmd_delete(argc - 1, argv + 1);
    if (cmd == "compare") return cmd_compare(argc - 1, argv + 1);
    if (cmd == "bind") return cmd_bind(argc - 1, argv + 1);
    fprintf(stderr, "%s: unknown command \"%s\"\n", g_prog, argv[1]);
    usage_main(stderr);
    return kUsageExit;
}
