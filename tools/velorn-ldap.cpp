// velorn-ldap.cpp - a command-line directory client on the library's public
// interface: search (LDIF or JSON lines), bind, compare and delete.
//
// Single-threaded; takes no locks of its own. The password is held in one
// buffer that is wiped after the bind and is never printed or traced (the
// library masks credentials in its own packet dumps).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <termios.h>
#include <unistd.h>

#include "ldap.h"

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
    long debug = -1;        // -d mask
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
    "  -C on|off    chase referrals (library default: on)\n"
    "  -t seconds   connect time-out\n"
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

bool prompt_password(std::string *out) {
    FILE *tty = fopen("/dev/tty", "r+");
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
    default: return 0;
    }
}

const char kCommonOpts[] = "H:h:p:P:D:w:y:WC:t:d:";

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

// Opens and binds the session. Returns nullptr with *exit_code set on failure.
LDAP *connect_and_bind(Conn &c, int *exit_code) {
    if (!c.pw_file.empty()) {
        if (!read_password_file(c.pw_file, &c.password)) {
            *exit_code = kUsageExit;
            return nullptr;
        }
        c.have_password = true;
    } else if (c.prompt) {
        prompt_password(&c.password);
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
    if (c.referrals >= 0) ldap_set_option(ld, LDAP_OPT_REFERRALS, c.referrals ? LDAP_OPT_ON : LDAP_OPT_OFF);
    if (c.version != 3) ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &c.version);

    int rc = ldap_simple_bind_s(ld, c.bind_dn.empty() ? nullptr : c.bind_dn.c_str(),
                                c.have_password ? c.password.c_str() : nullptr);
    wipe(c.password);
    if (rc != LDAP_SUCCESS) {
        *exit_code = report(ld, "bind", rc);
        ldap_unbind(ld);
        return nullptr;
    }
    return ld;
}

// ---- output ------------------------------------------------------------------

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(std::string_view in) {
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += kB64[v & 63];
    }
    if (i < in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += i + 1 < in.size() ? kB64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// A value that LDIF may write as it is: ASCII without NUL, CR or LF, not
// starting with a space, colon or '<', and not ending with a space.
bool ldif_safe(std::string_view v) {
    if (v.empty()) return true;
    unsigned char first = static_cast<unsigned char>(v[0]);
    if (first == ' ' || first == ':' || first == '<') return false;
    if (v.back() == ' ') return false;
    for (unsigned char ch : v)
        if (ch == 0 || ch == '\n' || ch == '\r' || ch > 0x7f) return false;
    return true;
}

// Writes "name: value" or "name:: base64", folded at 76 columns.
void ldif_line(std::string_view name, std::string_view value) {
    std::string line(name);
    if (ldif_safe(value)) {
        line += ": ";
        line += value;
    } else {
        line += ":: ";
        line += base64(value);
    }
    constexpr size_t kWidth = 76;
    size_t pos = 0;
    bool first = true;
    while (pos < line.size() || first) {
        size_t room = first ? kWidth : kWidth - 1;
        if (!first) fputc(' ', stdout);
        fwrite(line.data() + pos, 1, std::min(room, line.size() - pos), stdout);
        fputc('\n', stdout);
        pos += room;
        first = false;
    }
}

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
    return "{\"base64\":\"" + base64(v) + "\"}";
}

void print_entry(LDAP *ld, LDAPMessage *entry, bool json, bool attrsonly) {
    char *dn = ldap_get_dn(ld, entry);
    std::string_view dnv = dn ? dn : "";
    std::string out;
    if (json) {
        out = "{\"dn\":" + json_value(dnv) + ",\"attributes\":{";
    } else {
        fputc('\n', stdout);
        ldif_line("dn", dnv);
    }
    BerElement *ber = nullptr;
    bool first_attr = true;
    for (char *a = ldap_first_attribute(ld, entry, &ber); a; a = ldap_next_attribute(ld, entry, ber)) {
        struct berval **vals = ldap_get_values_len(ld, entry, a);
        if (json) {
            if (!first_attr) out += ',';
            out += json_string(a) + ":[";
            for (int i = 0; vals && vals[i]; ++i) {
                if (i) out += ',';
                out += json_value(std::string_view(vals[i]->bv_val, vals[i]->bv_len));
            }
            out += ']';
        } else if (attrsonly || !vals || !vals[0]) {
            fprintf(stdout, "%s:\n", a);
        } else {
            for (int i = 0; vals[i]; ++i) ldif_line(a, std::string_view(vals[i]->bv_val, vals[i]->bv_len));
        }
        first_attr = false;
        if (vals) ldap_value_free_len(vals);
        ldap_memfree(a);
    }
    if (ber) ldap_ber_free(ber, 0);
    if (dn) ldap_memfree(dn);
    if (json) {
        out += "}}\n";
        fputs(out.c_str(), stdout);
    }
    fflush(stdout);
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

void usage_search(FILE *f) {
    fprintf(f,
            "usage: %s search [options] [-b base] [-s base|one|sub] [-A] [-z n] [-l s] [--json]\n"
            "                 [filter [attribute...]]\n"
            "Searches and prints the entries as they arrive, as LDIF (default) or as one JSON\n"
            "object per line with --json. The default filter is (objectClass=*), the default\n"
            "scope sub. LDIF folds lines at 76 columns and writes values that are not plain\n"
            "ASCII text base64-encoded (\"attr:: ...\"). In JSON a value that is not UTF-8 is\n"
            "written as {\"base64\":\"...\"}.\n"
            "  -b base   search base (default: the empty DN)\n"
            "  -s scope  base, one or sub\n"
            "  -A        attribute names only\n"
            "  -z n      size limit (0: none)\n"
            "  -l s      time limit in seconds (0: none)\n\n%s",
            g_prog, kCommonHelp);
}

int cmd_search(int argc, char **argv) {
    Conn c;
    std::string base;
    int scope = LDAP_SCOPE_SUBTREE;
    bool attrsonly = false, json = false;
    long size = 0, tlimit = 0;
    std::string opts = std::string("b:s:Az:l:") + kCommonOpts;
    std::vector<char *> args;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--json")) json = true;
        else if (!strcmp(argv[i], "--help")) { usage_search(stdout); return 0; }
        else args.push_back(argv[i]);
    }
    args.insert(args.begin(), argv[0]);
    args.push_back(nullptr);
    int n = static_cast<int>(args.size()) - 1;
    optind = 1;
    int opt;
    while ((opt = getopt(n, args.data(), opts.c_str())) != -1) {
        int r = common_option(opt, optarg, &c);
        if (r == 1) continue;
        if (r < 0) { fprintf(stderr, "%s: bad value for -%c\n", g_prog, opt); return kUsageExit; }
        switch (opt) {
        case 'b': base = optarg; break;
        case 's':
            if (!strcmp(optarg, "base")) scope = LDAP_SCOPE_BASE;
            else if (!strcmp(optarg, "one")) scope = LDAP_SCOPE_ONELEVEL;
            else if (!strcmp(optarg, "sub")) scope = LDAP_SCOPE_SUBTREE;
            else { fprintf(stderr, "%s: scope must be base, one or sub\n", g_prog); return kUsageExit; }
            break;
        case 'A': attrsonly = true; break;
        case 'z':
            if (!parse_long(optarg, &size) || size < 0 || size > 0x7fffffff) {
                fprintf(stderr, "%s: bad size limit\n", g_prog);
                return kUsageExit;
            }
            break;
        case 'l':
            if (!parse_long(optarg, &tlimit) || tlimit < 0 || tlimit > 0x7fffffff) {
                fprintf(stderr, "%s: bad time limit\n", g_prog);
                return kUsageExit;
            }
            break;
        default: usage_search(stderr); return kUsageExit;
        }
    }
    const char *filter = optind < n ? args[optind++] : "(objectClass=*)";
    std::vector<char *> attrs;
    for (int i = optind; i < n; ++i) attrs.push_back(args[i]);
    attrs.push_back(nullptr);

    int code = 0;
    LDAP *ld = connect_and_bind(c, &code);
    if (!ld) return code;

    struct timeval tv {};
    tv.tv_sec = tlimit;
    int msgid = -1;
    int rc = ldap_search_ext(ld, base.c_str(), scope, filter, attrs.size() > 1 ? attrs.data() : nullptr,
                             attrsonly ? 1 : 0, nullptr, nullptr, tlimit > 0 ? &tv : nullptr,
                             static_cast<int>(size), &msgid);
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
            print_entry(ld, res, json, attrsonly);
            ldap_msgfree(res);
            continue;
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

void usage_simple(FILE *f, const char *cmd, const char *args, const char *what) {
    fprintf(f, "usage: %s %s [options] %s\n%s\n\n%s", g_prog, cmd, args, what, kCommonHelp);
}

// Parses the common options of bind, compare and delete; returns the
// positional arguments or sets *exit_code (-2 when help was printed).
bool parse_simple(int argc, char **argv, Conn *c, std::vector<char *> *pos, int *exit_code, const char *cmd,
                  const char *args, const char *what) {
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--help")) {
            usage_simple(stdout, cmd, args, what);
            *exit_code = 0;
            return false;
        }
    }
    optind = 1;
    int opt;
    while ((opt = getopt(argc, argv, kCommonOpts)) != -1) {
        int r = common_option(opt, optarg, c);
        if (r == 1) continue;
        if (r < 0) fprintf(stderr, "%s: bad value for -%c\n", g_prog, opt);
        else usage_simple(stderr, cmd, args, what);
        *exit_code = kUsageExit;
        return false;
    }
    for (int i = optind; i < argc; ++i) pos->push_back(argv[i]);
    return true;
}

const char kBindWhat[] = "Binds (simple bind; anonymous without -D) and reports whether it succeeded.";
const char kCompareWhat[] =
    "Compares attr of entry dn with value: prints TRUE and exits 0, or FALSE and exits 5.";
const char kDeleteWhat[] = "Deletes the entry dn.";

int cmd_bind(int argc, char **argv) {
    Conn c;
    std::vector<char *> pos;
    int code = 0;
    if (!parse_simple(argc, argv, &c, &pos, &code, "bind", "", kBindWhat)) return code;
    if (!pos.empty()) { usage_simple(stderr, "bind", "", kBindWhat); return kUsageExit; }
    LDAP *ld = connect_and_bind(c, &code);
    if (!ld) return code;
    printf("bind succeeded as %s\n", c.bind_dn.empty() ? "anonymous" : c.bind_dn.c_str());
    ldap_unbind(ld);
    return 0;
}

int cmd_compare(int argc, char **argv) {
    Conn c;
    std::vector<char *> pos;
    int code = 0;
    const char *args = "dn attr value";
    if (!parse_simple(argc, argv, &c, &pos, &code, "compare", args, kCompareWhat)) return code;
    if (pos.size() != 3) { usage_simple(stderr, "compare", args, kCompareWhat); return kUsageExit; }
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

int cmd_delete(int argc, char **argv) {
    Conn c;
    std::vector<char *> pos;
    int code = 0;
    if (!parse_simple(argc, argv, &c, &pos, &code, "delete", "dn", kDeleteWhat)) return code;
    if (pos.size() != 1) { usage_simple(stderr, "delete", "dn", kDeleteWhat); return kUsageExit; }
    LDAP *ld = connect_and_bind(c, &code);
    if (!ld) return code;
    int rc = ldap_delete_ext_s(ld, pos[0], nullptr, nullptr);
    code = rc == LDAP_SUCCESS ? 0 : report(ld, "delete", rc);
    ldap_unbind(ld);
    return code;
}

void usage_main(FILE *f) {
    fprintf(f,
            "usage: %s <command> [options] [arguments]\n"
            "Commands:\n"
            "  search   search and print entries as LDIF or JSON lines\n"
            "  bind     bind and report success\n"
            "  compare  compare an attribute value\n"
            "  delete   delete an entry\n"
            "Use \"%s <command> --help\" for a command's options.\n\n%s",
            g_prog, g_prog, kCommonHelp);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) { usage_main(stderr); return kUsageExit; }
    std::string_view cmd = argv[1];
    if (cmd == "--help" || cmd == "help") { usage_main(stdout); return 0; }
    if (cmd == "search") return cmd_search(argc - 1, argv + 1);
    if (cmd == "bind") return cmd_bind(argc - 1, argv + 1);
    if (cmd == "compare") return cmd_compare(argc - 1, argv + 1);
    if (cmd == "delete") return cmd_delete(argc - 1, argv + 1);
    fprintf(stderr, "%s: unknown command \"%s\"\n", g_prog, argv[1]);
    usage_main(stderr);
    return kUsageExit;
}
