// cli.h - the pieces of the velorn-ldap command-line client shared by its
// commands: the parsed arguments, the option table, the session set-up and
// the output helpers.
//
// The tool is single-threaded and takes no locks of its own. Each command
// lives in a cmd_*.cpp file and is listed in the command table of
// velorn-ldap.cpp; options are rows of the table in cli_options.cpp, from
// which --help, the manual page and the shell completion are all made.
#ifndef VELORN_TOOLS_CLI_H
#define VELORN_TOOLS_CLI_H

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cli_os.h"
#include "ldap.h"

namespace velorn_cli {

extern const char *g_prog;

// Usage errors have no server answer; they share the library's code for a
// bad parameter so that every exit status stays a result code.
constexpr int kUsageExit = LDAP_PARAM_ERROR;

// Commands, as bits of an option's command set.
enum Cmd : unsigned {
    kSearch = 1u << 0,
    kAdd = 1u << 1,
    kModify = 1u << 2,
    kRename = 1u << 3,
    kDelete = 1u << 4,
    kCompare = 1u << 5,
    kBind = 1u << 6,
    kLocate = 1u << 7,
    kWhoami = 1u << 8,
    kPasswd = 1u << 9,
    kExop = 1u << 10,
    kConnecting = kSearch | kAdd | kModify | kRename | kDelete | kCompare | kBind | kWhoami | kPasswd | kExop,
    kAll = kConnecting | kLocate,
};

// A control asked for with -e or -E, as given; built after the session
// exists (some builders record their errors in it).
struct ControlSpec {
    std::string name;    // "pr", "sss", "assert", an OID, ...
    std::string value;   // after '=' (or the decoded "::" base64 value)
    bool has_value = false;
    bool critical = false;
    std::string text;    // the argument as written, for messages
};

// Everything the command line says. One instance per run.
struct Args {
    unsigned cmd = 0;

    // connection
    std::string uri;                 // -H: LDAP URLs or "host[:port]" entries
    std::string host;                // -h
    int port = 0;                    // -p
    int version = 3;                 // -P
    std::string bind_dn;             // -D
    std::string password;            // -w, -y or -W
    bool have_password = false;
    bool prompt = false;             // -W
    std::string pw_file;             // -y
    std::string mech, authcid, authzid;  // -Y (upper-cased), -U, -X
    std::string realm, secprops;     // -R, -O
    bool nocanon = false;            // -N
    bool sasl_quiet = false;         // -Q
    std::string krb5_principal;      // --krb5-principal
    std::string krb5_keytab;         // --krb5-keytab
    int referrals = -1;              // -C; -1 for the library's default
    long hop_limit = -1;             // --hop-limit; -1 for the library's default

    // TLS
    int starttls = 0;                // -Z count
    std::string cacert;              // --cacert (PEM)
    std::string keydb;               // --keydb (PKCS#12)
    std::string keydb_pw_file;       // --keydb-password-file
    std::string cert_label;          // --cert-label
    long connect_timeout = -1;       // -t
    long op_timeout = -1;            // -o timeout=N, --timeout N
    long debug = -1;                 // -d
    bool verbose = false;            // -v
    bool dry_run = false;            // -n
    bool keep_going = false;         // -c
    bool stdin_busy = false;         // standard input carries data
    std::vector<ControlSpec> controls;      // -e, for every request
    std::vector<ControlSpec> search_ext;    // -E, search only

    // search
    std::string base;
    int scope = LDAP_SCOPE_SUBTREE;
    int deref = -1;
    bool attrsonly = false;
    long size = 0, tlimit = 0;
    int ldif_level = 0;              // -L count
    long wrap = 76;                  // -o ldif-wrap; 0: no folding
    std::vector<std::string> sort_attrs;  // -S
    std::string file;                // -f: filters, LDIF or DNs
    bool json = false;               // --json

    // add / modify
    bool add_plain = false;          // -a

    // rename / delete
    bool recursive = false;          // delete -r
    bool delete_old_rdn = false;     // rename -r
    std::string superior;            // rename -s
    bool have_superior = false;

    // locate
    int loc_source = 0, loc_transport = 0;
    std::string loc_cache, loc_key, loc_orvalis, loc_suffix, loc_protocol;
    std::vector<std::string> loc_servers, loc_domains;
    std::string save_file;
    long ttl = 0;
    bool have_ttl = false;
    bool have_orvalis = false;       // --orvalis-domain, "" included

    std::vector<std::string> pos;    // positional arguments
};

// ---- options (cli_options.cpp) ---------------------------------------------

// Parses argv (argv[0] is the command name) for cmd. false: stop with
// *exit_code (0 after --help).
bool parse_args(unsigned cmd, int argc, char **argv, Args *a, int *exit_code);

struct CommandInfo {
    const char *name;
    unsigned bit;
    const char *args;      // positional arguments, as shown in the synopsis
    const char *summary;   // one line
    const char *details;   // paragraphs, or ""
};
const CommandInfo *command_info(unsigned bit);
const CommandInfo *command_list(size_t *count);

void command_usage(FILE *f, unsigned cmd);
void main_usage(FILE *f);
void print_manual(FILE *f);
void print_bash_completion(FILE *f);
void print_version(FILE *f);

// ---- session (cli_session.cpp) ---------------------------------------------

// Opens and binds the session. nullptr with *exit_code set on failure (the
// reasons printed, named after what).
LDAP *connect_and_bind(Args &a, const char *what, int *exit_code);

// Prints "prog: what: text (code)" with matched DN and additional
// information (the session's when both are NULL) and returns the exit status.
int report(LDAP *ld, const std::string &what, int code, const char *matched = nullptr, const char *info = nullptr);

// The code of a failure that the library recorded in the session.
int session_error(LDAP *ld);

// Waits for one response to msgid with the run's time-out; the type, 0 on
// time-out (reported, exit status 85 in *code), -1 on failure (reported).
int wait_result(LDAP *ld, const Args &a, int msgid, int all, LDAPMessage **res, const std::string &what,
                int *code);

// Prints a result's referral URLs ("Referral: URL") after report().
void print_referrals(char **refs);

// Ctrl-C: after install_interrupt(), wait_result abandons the request it
// waits for (ldap_abandon_ext) and fails with LDAP_USER_CANCELLED (88).
void install_interrupt();

// Whether the run speaks TLS (ldaps:// or -Z).
bool uses_tls(const Args &a);

// Waits for the result of an update or compare sent with send_rc and msgid
// and stores its code in *result. Returns 0 when the code is success or a
// compare answer, else the exit status after reporting (matched DN, text
// and referral URLs included).
int op_result(LDAP *ld, const Args &a, int send_rc, int msgid, const std::string &what, int *result);

bool parse_long(const char *s, long *out, int base = 10);
void wipe(std::string &s);

// ---- controls (cli_controls.cpp) -------------------------------------------

// Checks a -e / -E argument; false after saying why.
bool parse_control_spec(const char *arg, bool search_ext, ControlSpec *out);

// The request controls of a run, built for ld. Owned until destroyed.
class ControlSet {
public:
    ControlSet() = default;
    ControlSet(const ControlSet &) = delete;
    ControlSet &operator=(const ControlSet &) = delete;
    ~ControlSet();
    // Builds every control of specs; false after reporting (exit status in
    // *code).
    bool build(LDAP *ld, const std::vector<ControlSpec> &specs, int *code);
    // Takes c; a control with the same OID is replaced.
    void put(LDAPControl *c);
    // A NULL-terminated array, or nullptr when empty; valid until the next put.
    LDAPControl **get();

private:
    std::vector<LDAPControl *> list_;
    std::vector<LDAPControl *> view_;
};

// Response controls as LDIF comments ("# sortResult: (0) Success") or as
// the members of a JSON object ("\"sortResult\":{...}").
std::string controls_comments(LDAP *ld, LDAPControl **ctrls);
std::string controls_json(LDAP *ld, LDAPControl **ctrls);

// ---- output (cli_output.cpp) -----------------------------------------------

bool valid_utf8(std::string_view v);
std::string json_string(std::string_view v);
std::string json_value(std::string_view v);
// One LDIF line, folded at width columns (0: not folded).
std::string ldif_line(std::string_view name, std::string_view value, long width);
// A DN for a message: "..." when it is printable UTF-8, else ":: base64".
std::string shown(std::string_view dn);

// ---- commands ----------------------------------------------------------------

int cmd_search(Args &a);
int cmd_change(Args &a);     // add and modify
int cmd_rename(Args &a);
int cmd_delete(Args &a);
int cmd_compare(Args &a);
int cmd_bind(Args &a);
int cmd_locate(Args &a);
int cmd_whoami(Args &a);
int cmd_passwd(Args &a);
int cmd_exop(Args &a);

} // namespace velorn_cli

#endif
