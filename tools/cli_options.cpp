// cli_options.cpp - the option table of velorn-ldap and everything made
// from it: the parser, --help, the manual page and the bash completion.
//
// A row names the commands it belongs to; one letter may mean different
// things to different commands (-a, -f, -r, -s), as in ldap-utils. No locks.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli.h"

namespace velorn_cli {

const char *g_prog = "velorn-ldap";

namespace {

using Setter = bool (*)(Args &, const char *);

struct Opt {
    char letter;        // 0: long form only
    const char *name;   // long form without "--", or nullptr
    const char *arg;    // the argument's name; nullptr for a flag
    unsigned cmds;      // commands that take it
    const char *help;   // lines separated by '\n'
    Setter set;         // false: a bad value (said why, or the parser says so)
};

bool say(const char *fmt, const char *arg) {
    fprintf(stderr, "%s: ", g_prog);
    fprintf(stderr, fmt, arg);
    fputc('\n', stderr);
    return false;
}

bool number(const char *arg, long lo, long hi, long *out) {
    long v = 0;
    if (!parse_long(arg, &v) || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// ldap-utils' "none" and "max" limits: the client asks for no limit, and
// the server applies its own.
bool no_limit(const char *v, long *out) {
    if (strcmp(v, "none") != 0 && strcmp(v, "max") != 0) return false;
    *out = 0;
    return true;
}

bool set_scope(Args &a, const char *v) {
    static const struct { const char *n; int s; } k[] = {
        {"base", LDAP_SCOPE_BASE}, {"one", LDAP_SCOPE_ONELEVEL}, {"sub", LDAP_SCOPE_SUBTREE},
        {"children", 3}};
    for (const auto &e : k)
        if (!strcmp(v, e.n)) { a.scope = e.s; return true; }
    return say("scope must be base, one, sub or children, not \"%s\"", v);
}

bool set_deref(Args &a, const char *v) {
    static const struct { const char *n; int d; } k[] = {
        {"never", LDAP_DEREF_NEVER}, {"search", LDAP_DEREF_SEARCHING}, {"find", LDAP_DEREF_FINDING},
        {"always", LDAP_DEREF_ALWAYS}};
    for (const auto &e : k)
        if (!strcmp(v, e.n)) { a.deref = e.d; return true; }
    return say("-a must be never, search, find or always, not \"%s\"", v);
}

bool set_ext(Args &a, const char *v, bool search_ext) {
    ControlSpec c;
    if (!parse_control_spec(v, search_ext, &c)) return false;
    (search_ext ? a.search_ext : a.controls).push_back(std::move(c));
    return true;
}

// ldap-utils' -o names: timeout, nettimeout and ldif-wrap.
bool set_o(Args &a, const char *v) {
    const char *eq = strchr(v, '=');
    std::string key(v, eq ? size_t(eq - v) : strlen(v));
    const char *val = eq ? eq + 1 : "";
    long n = 0;
    if (key == "timeout") {
        if (!number(val, 1, 0x7fffffff, &n)) return say("-o timeout takes a number of seconds, not \"%s\"", val);
        a.op_timeout = n;
        return true;
    }
    if (key == "nettimeout") {
        if (!number(val, 0, 0x7fffffff, &n)) return say("-o nettimeout takes a number of seconds, not \"%s\"", val);
        a.connect_timeout = n;
        return true;
    }
    if (key == "ldif-wrap" || key == "ldif_wrap") {
        if (!strcmp(val, "no")) { a.wrap = 0; return true; }
        if (!number(val, 2, 0x7fffffff, &n)) return say("-o ldif-wrap takes a width above 1 or \"no\", not \"%s\"", val);
        a.wrap = n;
        return true;
    }
    return say("-o takes timeout=N, nettimeout=N or ldif-wrap=N|no, not \"%s\"", v);
}

// The -w argument is overwritten in argv so that it does not linger in the
// process listing.
bool set_password(Args &a, const char *v) {
    a.password = v;
    a.have_password = true;
    os_wipe(const_cast<char *>(v), strlen(v));
    return true;
}

bool set_referrals(Args &a, const char *v) {
    if (!v || !strcmp(v, "on")) a.referrals = 1;
    else if (!strcmp(v, "off")) a.referrals = 0;
    else return false;
    return true;
}

bool set_int(int *out, const char *v, long lo, long hi) {
    long n = 0;
    if (!number(v, lo, hi, &n)) return false;
    *out = static_cast<int>(n);
    return true;
}

const Opt kOpts[] = {
    // ---- search ----
    {'b', nullptr, "base", kSearch, "search base (default: the empty DN)", [](Args &a, const char *v) { a.base = v; return true; }},
    {'s', nullptr, "scope", kSearch, "base, one, sub (default) or children", set_scope},
    {'a', nullptr, "deref", kSearch, "dereference aliases: never (default), search, find or always", set_deref},
    {'A', nullptr, nullptr, kSearch, "attribute names only", [](Args &a, const char *) { a.attrsonly = true; return true; }},
    {'z', nullptr, "n", kSearch, "size limit (0, none or max: no limit of the client's)",
     [](Args &a, const char *v) { return no_limit(v, &a.size) || number(v, 0, 0x7fffffff, &a.size); }},
    {'l', nullptr, "s", kSearch, "time limit in seconds (0, none or max: no limit of the client's); also\nbounds each wait by s + 2 seconds when no -o timeout is given",
     [](Args &a, const char *v) { return no_limit(v, &a.tlimit) || number(v, 0, 0x7fffffff, &a.tlimit); }},
    {'L', nullptr, nullptr, kSearch,
     "LDIF as ldapsearch -L writes it: -LLL leaves out the version line, and\nany -L ends each record with an empty line and writes references\nas \"# refURL\" comments (ldapsearch -L also writes its result\ncomments, which this tool never does)",
     [](Args &a, const char *) { ++a.ldif_level; return true; }},
    {'S', nullptr, "attr", kSearch, "sort the entries by attr here, after they all came (\"\" sorts by DN);\nmay be given more than once",
     [](Args &a, const char *v) { a.sort_attrs.push_back(v); return true; }},
    {'f', nullptr, "file", kSearch,
     "one search per line of file (\"-\": standard input): the line is the\nfilter, or replaces each %s of the filter argument",
     [](Args &a, const char *v) { a.file = v; return true; }},
    {'E', nullptr, "[!]ext[=value]", kSearch,
     "search extension (! marks it critical):\n"
     "pr=SIZE[/prompt|noprompt]  paged results (prompt by default on a terminal)\n"
     "sss=[-]attr[:rule][/...]   server-side sorting\n"
     "vlv=before/after/offset/count or vlv=before/after:value  virtual list view\n"
     "ps=changetype/changesonly/returnECs  persistent search (until interrupted;\n"
     "    changetype: add, delete, modify, moddn or any; the others 0 or 1)\n"
     "OID[=:value|=::base64]     any other control (also OID:value, OID::base64)",
     [](Args &a, const char *v) { return set_ext(a, v, true); }},
    {0, "json", nullptr, kSearch | kLocate, "one JSON object per line instead of LDIF (search) or text (locate)",
     [](Args &a, const char *) { a.json = true; return true; }},

    // ---- add / modify / delete / rename ----
    {'a', nullptr, nullptr, kModify, "add records that have no changetype (without -a they are modifications)",
     [](Args &a, const char *) { a.add_plain = true; return true; }},
    {'c', nullptr, nullptr, kSearch | kAdd | kModify | kDelete, "go on after a failure (the exit status is the first failure's)",
     [](Args &a, const char *) { a.keep_going = true; return true; }},
    {'f', nullptr, "file", kAdd | kModify, "read LDIF from file (default: standard input)",
     [](Args &a, const char *v) { a.file = v; return true; }},
    {'f', nullptr, "file", kDelete, "read the DNs from file, one per line (default without DN arguments:\nstandard input)",
     [](Args &a, const char *v) { a.file = v; return true; }},
    {'r', nullptr, nullptr, kDelete, "delete each entry with everything below it (children first)",
     [](Args &a, const char *) { a.recursive = true; return true; }},
    {'n', nullptr, nullptr, kSearch | kAdd | kModify | kDelete, "show what would be done without doing it: no connection is made, except\nthat delete -r searches for what it would delete",
     [](Args &a, const char *) { a.dry_run = true; return true; }},
    {'r', nullptr, nullptr, kRename, "delete the old RDN's values from the entry",
     [](Args &a, const char *) { a.delete_old_rdn = true; return true; }},
    {'s', nullptr, "dn", kRename, "move the entry under this new superior (protocol version 3)",
     [](Args &a, const char *v) { a.superior = v; a.have_superior = true; return true; }},

    // ---- locate ----
    {0, "source", "n", kLocate, "0: the cache file, then DNS (default); 1: the cache file only; 2: DNS only",
     [](Args &a, const char *v) { return set_int(&a.loc_source, v, 0, 2); }},
    {0, "cache-file", "file", kLocate, "the cache file to read (default /etc/ldap_server_info.conf)",
     [](Args &a, const char *v) { a.loc_cache = v; return true; }},
    {0, "service-key", "key", kLocate, "the service label (default \"ldap\", then \"_ldap\")",
     [](Args &a, const char *v) { a.loc_key = v; return true; }},
    {0, "orvalis-domain", "name", kLocate, "the orvalis domain (default: the stored one; \"\": none)",
     [](Args &a, const char *v) { a.loc_orvalis = v; a.have_orvalis = true; return true; }},
    {0, "nameserver", "addr", kLocate, "a name server to ask (repeatable; default: the system's)",
     [](Args &a, const char *v) { a.loc_servers.push_back(v); return true; }},
    {0, "domain", "name", kLocate, "a DNS domain to search (repeatable; default: the system's)",
     [](Args &a, const char *v) { a.loc_domains.push_back(v); return true; }},
    {0, "transport", "n", kLocate, "0: UDP, then TCP when needed (default); 1: UDP only; 2: TCP only",
     [](Args &a, const char *v) { return set_int(&a.loc_transport, v, 0, 2); }},
    {0, "suffix", "dn", kLocate, "keep only the servers that hold the suffix dn",
     [](Args &a, const char *v) { a.loc_suffix = v; return true; }},
    {0, "protocol", "label", kLocate, "the protocol label (default \"tcp\")",
     [](Args &a, const char *v) { a.loc_protocol = v; return true; }},
    {0, "save", "file", kLocate, "write the list found to file, in the cache file's form",
     [](Args &a, const char *v) { a.save_file = v; return true; }},
    {0, "ttl", "s", kLocate, "with --save: the saved list expires after s seconds (default 0: never)",
     [](Args &a, const char *v) { a.have_ttl = true; return number(v, 0, 0x7fffffff, &a.ttl); }},

    // ---- connection, for every command that talks to a server ----
    {'H', nullptr, "uri", kConnecting,
     "LDAP URLs (\"ldap://host:port/\"; \"ldaps://host:port/\": TLS from the\n"
     "first octet), separated by spaces, or host[:port] entries; the\n"
     "library's ldap_init takes them as they are. ldap:///DN locates the\n"
     "servers for DN in DNS",
     [](Args &a, const char *v) { a.uri = v; return true; }},
    {'h', nullptr, "host", kConnecting, "server host (default localhost)", [](Args &a, const char *v) { a.host = v; return true; }},
    {'p', nullptr, "port", kConnecting, "server port (default 389)",
     [](Args &a, const char *v) { return set_int(&a.port, v, 1, 65535); }},
    {'P', nullptr, "2|3", kConnecting, "protocol version (default 3)",
     [](Args &a, const char *v) { return set_int(&a.version, v, 2, 3); }},
    {'x', nullptr, nullptr, kConnecting, "simple bind (the default; accepted for ldap-utils habits)",
     [](Args &, const char *) { return true; }},
    {'D', nullptr, "dn", kConnecting, "bind DN", [](Args &a, const char *v) { a.bind_dn = v; return true; }},
    {'w', nullptr, "password", kConnecting, "password on the command line (discouraged: other users may see it)", set_password},
    {'y', nullptr, "file", kConnecting, "read the password from the first line of file",
     [](Args &a, const char *v) { a.pw_file = v; return true; }},
    {'W', nullptr, nullptr, kConnecting, "prompt for the password without echo",
     [](Args &a, const char *) { a.prompt = true; return true; }},
    {'Y', nullptr, "mech", kConnecting,
     "SASL bind with mechanism mech (upper-cased) instead of a simple bind.\n"
     "PLAIN is formed here from -U, -X and the password; EXTERNAL sends no\n"
     "credentials; any other mechanism (DIGEST-MD5, CRAM-MD5, SCRAM-SHA-1,\n"
     "SCRAM-SHA-256, SCRAM-SHA-512, GSSAPI, ...) is carried out by the SASL\n"
     "plug-in that the library's configuration file derevaruri.rezi names,\n"
     "with -U, -X, -R, -O, -N and the password handed to it",
     [](Args &a, const char *v) {
         a.mech = v;
         for (char &ch : a.mech) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
         return !a.mech.empty();
     }},
    {'U', nullptr, "authcid", kConnecting, "SASL authentication identity (the user name)",
     [](Args &a, const char *v) { a.authcid = v; return true; }},
    {'X', nullptr, "authzid", kConnecting, "SASL authorization identity to assume: u:name or dn:DN",
     [](Args &a, const char *v) { a.authzid = v; return true; }},
    {'R', nullptr, "realm", kConnecting, "SASL realm (plug-in mechanisms)",
     [](Args &a, const char *v) { a.realm = v; return true; }},
    {'O', nullptr, "props", kConnecting,
     "SASL security properties (plug-in mechanisms), e.g. noplain,noanonymous;\nno security layer is negotiated, so a minssf above 0 is refused",
     [](Args &a, const char *v) { a.secprops = v; return true; }},
    {'N', nullptr, nullptr, kConnecting, "do not canonicalise the server's host name for SASL (plug-in mechanisms)",
     [](Args &a, const char *) { a.nocanon = true; return true; }},
    {'Q', nullptr, nullptr, kConnecting, "SASL quiet mode: no \"SASL/mech authentication started\" line",
     [](Args &a, const char *) { a.sasl_quiet = true; return true; }},
    {0, "krb5-principal", "name", kConnecting,
     "get a Kerberos ticket for principal name before a GSSAPI bind (-Y GSSAPI\n"
     "is then the default), with the password from -W or -y; the ticket is\n"
     "kept in memory for this run only and never written to a cache file",
     [](Args &a, const char *v) { a.krb5_principal = v; return *v != '\0'; }},
    {0, "krb5-keytab", "file", kConnecting,
     "with --krb5-principal: take the principal's key from the key table file\ninstead of a password",
     [](Args &a, const char *v) { a.krb5_keytab = v; return *v != '\0'; }},
    {'Z', nullptr, nullptr, kConnecting,
     "StartTLS before the bind. -Z goes on in the clear only when the server\n"
     "refuses the request (a warning says so); a failed handshake ends the\n"
     "run. -ZZ requires TLS: any failure ends the run",
     [](Args &a, const char *) { ++a.starttls; return true; }},
    {0, "cacert", "file", kConnecting,
     "PEM file of the certificate authorities that the server's certificate\n"
     "must chain to (ldaps:// and -Z; default: LDAPTLS_CACERT, else the\n"
     "system's bundle /etc/ssl/certs/ca-certificates.crt)",
     [](Args &a, const char *v) { a.cacert = v; return *v != '\0'; }},
    {0, "keydb", "file", kConnecting,
     "PKCS#12 key database instead of --cacert: its certificates without a\n"
     "key are the trusted authorities, a key and certificate under a friendly\n"
     "name are the client identity that --cert-label selects",
     [](Args &a, const char *v) { a.keydb = v; return *v != '\0'; }},
    {0, "keydb-password-file", "file", kConnecting,
     "the key database's password on the first line of file (default: the\nstash file beside the database, its extension replaced by .sth)",
     [](Args &a, const char *v) { a.keydb_pw_file = v; return *v != '\0'; }},
    {0, "cert-label", "label", kConnecting,
     "present the client certificate under label of --keydb (ldaps:// only;\nwith -Y EXTERNAL the server takes the identity from it)",
     [](Args &a, const char *v) { a.cert_label = v; return *v != '\0'; }},
    {'C', nullptr, "[on|off]", kConnecting,
     "chase referrals and search references (-C or -C on); without -C, or\n"
     "with -C off, they are printed and not followed, as with ldapsearch.\n"
     "Referred servers are asked anonymously: the bind DN and password\n"
     "never go to a server that a referral names",
     set_referrals},
    {0, "hop-limit", "n", kConnecting, "with -C: follow at most n referrals in a row (default 10)",
     [](Args &a, const char *v) { return number(v, 0, 0x7fffffff, &a.hop_limit); }},
    {'M', nullptr, nullptr, kConnecting, "send the ManageDsaIT control: referral objects are handled as entries\n(-MM: critical)",
     [](Args &a, const char *) {
         // -MM makes it critical.
         for (ControlSpec &c : a.controls)
             if (c.name == "manageDSAit") { c.critical = true; return true; }
         ControlSpec c;
         c.name = c.text = "manageDSAit";
         a.controls.push_back(c);
         return true;
     }},
    {'e', nullptr, "[!]ext[=value]", kConnecting,
     "a control for every request (! marks it critical):\n"
     "assert=FILTER   the request applies only when the entry matches FILTER\n"
     "!authzid=dn:DN or !authzid=u:NAME  proxied authorization (critical only)\n"
     "manageDSAit     as -M\n"
     "OID[=:value|=::base64]  any other control (also OID:value, OID::base64)",
     [](Args &a, const char *v) { return set_ext(a, v, false); }},
    {'t', nullptr, "seconds", kConnecting, "connect time-out (as -o nettimeout=seconds)",
     [](Args &a, const char *v) { return number(v, 0, 0x7fffffff, &a.connect_timeout); }},
    {'o', nullptr, "opt=value", kConnecting,
     "timeout=N: give up any wait for the server after N seconds (exit\nstatus 85); nettimeout=N: as -t N; ldif-wrap=N|no: fold LDIF lines\nat N columns (default 76) or not at all",
     set_o},
    {0, "timeout", "N", kConnecting | kLocate, "as -o timeout=N (locate: the time limit of the DNS questions)",
     [](Args &a, const char *v) { return number(v, 1, 0x7fffffff, &a.op_timeout); }},
    {'v', nullptr, nullptr, kConnecting, "say on standard error what is being done",
     [](Args &a, const char *) { a.verbose = true; return true; }},
    {'d', nullptr, "mask", kAll,
     "library trace mask (decimal or 0x hex); traces go to standard error\nor to the file named by VELORNLDAP_DEBUG_FILE",
     [](Args &a, const char *v) { return parse_long(v, &a.debug, 0) && a.debug >= 0; }},
};

bool is_common(const Opt &o) { return (o.cmds & kConnecting) == kConnecting; }

const Opt *find_letter(char c, unsigned cmd) {
    for (const Opt &o : kOpts)
        if (o.letter == c && (o.cmds & cmd)) return &o;
    return nullptr;
}

const Opt *find_name(std::string_view n, unsigned cmd) {
    for (const Opt &o : kOpts)
        if (o.name && n == o.name && (o.cmds & cmd)) return &o;
    return nullptr;
}

const CommandInfo kCommands[] = {
    {"search", kSearch, "[filter [attribute...]] | LDAP-URL",
     "search and print entries as LDIF or JSON lines",
     "Given an LDAP URL (ldap://host:port/base?attrs?scope?filter) instead of a\n"
     "filter, runs the search the URL describes through the library's\n"
     "ldap_url_search; without -H or -h the URL's server is the session's.\n"
     "Ctrl-C abandons the search in progress (exit status 88).\n"
     "Prints the entries as they arrive, as LDIF (default) or as one JSON object\n"
     "per line with --json. As with ldapsearch, the first argument is the filter\n"
     "only when it looks like one (it begins with \"(\" or holds \"=\"); otherwise\n"
     "it is the first attribute and the filter is (objectClass=*). LDIF folds lines\n"
     "at 76 columns and writes values that are not plain ASCII text base64-encoded\n"
     "(\"attr:: ...\"); in JSON such a value is {\"base64\":\"...\"}. Response\n"
     "controls are printed as comments (\"# pagedresults: cookie=...\") or as the\n"
     "{\"controls\":{...}} line after the entries. A search reference prints as\n"
     "\"# search reference: URL\" lines (\"# refURL\" under -L); a referral result\n"
     "(10) prints \"Referral: URL\" lines on standard error."},
    {"add", kAdd, "", "add the entries of an LDIF file",
     "Change records in the file are carried out too. Records: an entry (\"dn:\"\n"
     "and attribute lines), or a change record with changetype add, delete,\n"
     "modify (add:/delete:/replace: operations ending in \"-\"), modrdn or moddn;\n"
     "\"control:\" lines become server controls of that record's request;\n"
     "\"attr:< file:///path\" reads a value from a file. A byte-order mark at the\n"
     "start is skipped. A syntax error is reported with its line (status 89)."},
    {"modify", kModify, "", "carry out LDIF change records (add, delete, modify, modrdn)",
     "As ldapmodify reads them: a record without changetype is a modification\n"
     "(its lines are add:/delete:/replace: operations), or with -a an entry to add."},
    {"rename", kRename, "dn newrdn", "rename or move an entry", ""},
    {"delete", kDelete, "[dn...]", "delete entries",
     "Deletes each entry dn in turn; without arguments the DNs come from -f file\n"
     "or standard input, one per line. Stops at the first failure unless -c."},
    {"compare", kCompare, "dn attr:value | dn attr::base64 | dn attr value",
     "compare an attribute value",
     "Prints TRUE and exits 0, or FALSE and exits 5 (compareFalse)."},
    {"bind", kBind, "", "bind and report success",
     "Binds (simple bind, anonymous without -D; or SASL with -Y), which checks the\n"
     "credentials, and reports success. whoami asks the server who it thinks\n"
     "the client is."},
    {"whoami", kWhoami, "", "ask the server who the session is bound as (RFC 4532)",
     "Binds as the options say and prints the server's answer: \"dn:DN\",\n"
     "\"u:name\", or \"anonymous\" for an anonymous session."},
    {"passwd", kPasswd, "[dn]", "have the server set a new, generated password (RFC 3062)",
     "Asks the server to replace the password of dn (default: the bound\n"
     "identity) with one it generates, and prints it as \"New password: ...\".\n"
     "The bind password is never printed."},
    {"exop", kExop, "OID [value | ::base64]", "send any extended operation",
     "Sends the extended request OID, with value as its value when given (\"::\"\n"
     "and base64 for binary octets), and prints the response's name and value\n"
     "as LDIF lines (\"oid: ...\", \"value: ...\" or \"value:: base64\")."},
    {"locate", kLocate, "",
     "locate LDAP servers in DNS (service records) or the cache file",
     "Prints the servers found, in the order a client would try them. DNS is\n"
     "searched in the system's domains (or --domain): ldap.tcp.DOMAIN,\n"
     "_ldap._tcp.DOMAIN and their orvalis-domain forms, with --suffix as a filter\n"
     "on the servers' suffixes. Note: ldap-utils, given -H ldap:///dc=example%2cdc=test,\n"
     "asks for _ldap._tcp.example.test; this library searches the system's domains\n"
     "with the DN as the suffix filter instead."},
};

const char kExitText[] =
    "0 on success; otherwise the LDAP result code (1..255) of the server's answer or\n"
    "of the library's failure (89 also for a usage error, 85 when the server did not\n"
    "answer in time, 88 when Ctrl-C abandoned the request). compare exits 6 when\n"
    "the assertion is true and 5 when it is false.";

const char kDiffText[] =
    "Options mean what they mean to ldapsearch, ldapmodify, ldapadd, ldapdelete,\n"
    "ldapmodrdn and ldapcompare, except: -t is a connect time-out (ldapsearch -t\n"
    "writes values to files); -C also takes on or off; LDIF folds at 76 columns\n"
    "(ldapsearch: 78, or -o ldif-wrap=76 for the same bytes); without -L the output is\n"
    "LDIF with a version line and no comments; -L and -LL do not write\n"
    "ldapsearch's result comments; -E vlv does not ask for further windows; -s\n"
    "children is a subtree search that leaves the base entry out; the vlvResult\n"
    "comment reads \"# vlvResult: pos=...\" (ldapsearch: \"# vlvResultpos=...\");\n"
    "-Z does not go on in the clear after a failed TLS handshake, only after the\n"
    "server refused StartTLS; --cacert and --keydb take the place of LDAPTLS_*\n"
    "settings; -C follows referrals anonymously.";

void print_opt(FILE *f, const Opt &o) {
    std::string head = "  ";
    if (o.letter) {
        head += '-';
        head += o.letter;
    } else {
        head += "--";
        head += o.name;
    }
    if (o.arg) {
        head += ' ';
        head += o.arg;
    }
    const char *h = o.help;
    bool first = true;
    while (*h || first) {
        const char *nl = strchr(h, '\n');
        size_t n = nl ? size_t(nl - h) : strlen(h);
        if (first) {
            if (head.size() >= 20) fprintf(f, "%s\n%20s", head.c_str(), "");
            else fprintf(f, "%-20s", head.c_str());
        } else {
            fprintf(f, "%22s", "");
        }
        fprintf(f, "%.*s\n", static_cast<int>(n), h);
        h += n;
        if (*h == '\n') ++h;
        first = false;
    }
}

} // namespace

const CommandInfo *command_info(unsigned bit) {
    for (const CommandInfo &c : kCommands)
        if (c.bit == bit) return &c;
    return nullptr;
}

const CommandInfo *command_list(size_t *count) {
    *count = sizeof kCommands / sizeof kCommands[0];
    return kCommands;
}

void command_usage(FILE *f, unsigned cmd) {
    const CommandInfo *c = command_info(cmd);
    fprintf(f, "usage: %s %s [options] %s\n%c%s.\n", g_prog, c->name, c->args,
            toupper(static_cast<unsigned char>(c->summary[0])), c->summary + 1);
    if (*c->details) fprintf(f, "%s\n", c->details);
    bool any = false;
    for (const Opt &o : kOpts)
        if ((o.cmds & cmd) && !is_common(o)) {
            if (!any) fputs("\nOptions:\n", f);
            any = true;
            print_opt(f, o);
        }
    if (cmd & kConnecting) {
        fputs("\nConnection and general options:\n", f);
        for (const Opt &o : kOpts)
            if (is_common(o)) print_opt(f, o);
    }
    fprintf(f, "  --help            this text\n  --version         the tool's and the library's version\n");
    fprintf(f, "\nExit status: %s\n", kExitText);
}

void main_usage(FILE *f) {
    fprintf(f, "usage: %s <command> [options] [arguments]\nCommands:\n", g_prog);
    for (const CommandInfo &c : kCommands) fprintf(f, "  %-8s %s\n", c.name, c.summary);
    fprintf(f, "Use \"%s <command> --help\" for a command's options, \"%s --version\" for the version.\n\n%s\n",
            g_prog, g_prog, kDiffText);
}

void print_version(FILE *f) {
    fprintf(f, "%s (VelornLDAP) %s, built %s\n", g_prog, LDAP_VENDOR_VERSION_STRING, __DATE__);
}

bool parse_args(unsigned cmd, int argc, char **argv, Args *a, int *exit_code) {
    a->cmd = cmd;
    *exit_code = kUsageExit;
    auto bad = [&](const Opt &o, const char *v) {
        if (o.letter) fprintf(stderr, "%s: bad value \"%s\" for -%c\n", g_prog, v ? v : "", o.letter);
        else fprintf(stderr, "%s: bad value \"%s\" for --%s\n", g_prog, v ? v : "", o.name);
        return false;
    };
    bool only_args = false;
    for (int i = 1; i < argc; ++i) {
        char *s = argv[i];
        if (only_args || s[0] != '-' || s[1] == '\0') {
            a->pos.push_back(s);
            continue;
        }
        if (!strcmp(s, "--")) {
            only_args = true;
            continue;
        }
        if (s[1] == '-') {
            std::string_view n(s + 2);
            const char *val = nullptr;
            size_t eq = n.find('=');
            if (eq != std::string_view::npos) {
                val = s + 2 + eq + 1;
                n = n.substr(0, eq);
            }
            if (n == "help") {
                command_usage(stdout, cmd);
                *exit_code = 0;
                return false;
            }
            if (n == "version") {
                print_version(stdout);
                *exit_code = 0;
                return false;
            }
            const Opt *o = find_name(n, cmd);
            if (!o) {
                fprintf(stderr, "%s: %s takes no option --%.*s (see --help)\n", g_prog, command_info(cmd)->name,
                        static_cast<int>(n.size()), n.data());
                return false;
            }
            if (o->arg && !val) {
                if (i + 1 >= argc) {
                    fprintf(stderr, "%s: --%s needs a value\n", g_prog, o->name);
                    return false;
                }
                val = argv[++i];
            } else if (!o->arg && val) {
                fprintf(stderr, "%s: --%s takes no value\n", g_prog, o->name);
                return false;
            }
            if (!o->set(*a, val)) return bad(*o, val);
            continue;
        }
        for (char *p = s + 1; *p; ++p) {
            const Opt *o = find_letter(*p, cmd);
            if (!o) {
                fprintf(stderr, "%s: %s takes no option -%c (see --help)\n", g_prog, command_info(cmd)->name, *p);
                return false;
            }
            if (!o->arg) {
                if (!o->set(*a, nullptr)) return bad(*o, nullptr);
                continue;
            }
            const char *val = nullptr;
            if (o->letter == 'C') {
                // -C alone chases referrals; -C on / -C off say so.
                if (p[1]) val = p + 1;
                else if (i + 1 < argc && (!strcmp(argv[i + 1], "on") || !strcmp(argv[i + 1], "off"))) val = argv[++i];
            } else if (p[1]) {
                val = p + 1;
            } else if (i + 1 < argc) {
                val = argv[++i];
            } else {
                fprintf(stderr, "%s: -%c needs a value\n", g_prog, *p);
                return false;
            }
            if (!o->set(*a, val)) return bad(*o, val);
            break;
        }
    }
    return true;
}

// ---- the manual page -----------------------------------------------------------

namespace {

// Roff text: backslashes and hyphens escaped, and no line starting with a
// control character.
std::string roff(std::string_view s) {
    std::string out;
    bool line_start = true;
    for (char c : s) {
        if (line_start && (c == '.' || c == '\'')) out += "\\&";
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += c;
        line_start = c == '\n';
    }
    return out;
}

void man_opt(FILE *f, const Opt &o) {
    std::string head = o.letter ? std::string("\\-") + o.letter : std::string("\\-\\-") + roff(o.name);
    if (o.arg) fprintf(f, ".TP\n.BI \"%s \" \"%s\"\n", head.c_str(), roff(o.arg).c_str());
    else fprintf(f, ".TP\n.B %s\n", head.c_str());
    // One help line per output line keeps the value lists readable.
    std::string h = roff(o.help);
    size_t start = 0;
    bool first = true;
    while (start <= h.size()) {
        size_t nl = h.find('\n', start);
        std::string part = h.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!first && (part.find("  ") != std::string::npos || part.find('=') < part.find(' '))) fputs(".br\n", f);
        fprintf(f, "%s\n", part.c_str());
        first = false;
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
}

} // namespace

void print_manual(FILE *f) {
    fprintf(f, ".\\\" Made by velorn-ldap --manual from its option table; do not edit.\n");
    fprintf(f, ".TH VELORN\\-LDAP 1 \"\" \"VelornLDAP %s\" \"User Commands\"\n", LDAP_VENDOR_VERSION_STRING);
    fprintf(f, ".SH NAME\nvelorn\\-ldap \\- a command\\-line directory client (search, add, modify, rename, "
               "delete, compare, bind, locate, whoami, passwd, exop)\n");
    fprintf(f, ".SH SYNOPSIS\n");
    for (const CommandInfo &c : kCommands)
        fprintf(f, ".B velorn\\-ldap %s\n[\\fIoptions\\fR] %s\n.br\n", c.name, roff(c.args).c_str());
    fprintf(f, ".SH DESCRIPTION\n%s\n", roff(kDiffText).c_str());
    fprintf(f, ".SH COMMANDS\n");
    for (const CommandInfo &c : kCommands) {
        fprintf(f, ".SS %s\n%s.\n", c.name, roff(c.summary).c_str());
        if (*c.details) fprintf(f, ".PP\n%s\n", roff(c.details).c_str());
        for (const Opt &o : kOpts)
            if ((o.cmds & c.bit) && !is_common(o)) man_opt(f, o);
    }
    fprintf(f, ".SH CONNECTION AND GENERAL OPTIONS\nEvery command that talks to a server takes these.\n");
    for (const Opt &o : kOpts)
        if (is_common(o)) man_opt(f, o);
    fprintf(f, ".TP\n.B \\-\\-help\nthe command's options\n.TP\n.B \\-\\-version\nthe tool's and the library's version\n");
    fprintf(f, ".SH EXIT STATUS\n%s\n", roff(kExitText).c_str());
    fprintf(f, ".SH ENVIRONMENT\n.TP\n.B VELORNLDAP_DEBUG_FILE\nthe file that takes the library's trace (\\-d)\n");
    fprintf(f, ".TP\n.B LDAPTLS_CACERT\nthe PEM file of trusted authorities when neither \\-\\-cacert nor \\-\\-keydb is given\n");
    fprintf(f, ".TP\n.B VELORNLDAP_CONF\nthe directory of derevaruri.rezi, which names the SASL plug-ins\n");
    fprintf(f, ".SH SEE ALSO\n.BR ldapsearch (1),\n.BR ldapmodify (1)\n");
}

// ---- bash completion ---------------------------------------------------------------

void print_bash_completion(FILE *f) {
    fprintf(f, "# bash completion for velorn-ldap; made by velorn-ldap --bash-completion.\n");
    fprintf(f, "_velorn_ldap() {\n");
    fprintf(f, "    local cur prev cmd words\n");
    fprintf(f, "    cur=${COMP_WORDS[COMP_CWORD]}\n    prev=${COMP_WORDS[COMP_CWORD-1]}\n");
    fprintf(f, "    if [ \"$COMP_CWORD\" -eq 1 ]; then\n        COMPREPLY=($(compgen -W \"");
    for (const CommandInfo &c : kCommands) fprintf(f, "%s ", c.name);
    fprintf(f, "--help --version\" -- \"$cur\"))\n        return\n    fi\n");
    fprintf(f, "    cmd=${COMP_WORDS[1]}\n");
    // Options whose value is a file name.
    fprintf(f, "    case \"$cmd:$prev\" in\n");
    for (const CommandInfo &c : kCommands) {
        std::string pats;
        for (const Opt &o : kOpts) {
            if (!(o.cmds & c.bit) || !o.arg) continue;
            if (strcmp(o.arg, "file") != 0) continue;
            if (!pats.empty()) pats += '|';
            pats += std::string(c.name) + ":" + (o.letter ? std::string("-") + o.letter : std::string("--") + o.name);
        }
        if (!pats.empty()) fprintf(f, "        %s) COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n", pats.c_str());
    }
    fprintf(f, "        *:-s) [ \"$cmd\" = search ] && { COMPREPLY=($(compgen -W \"base one sub children\" -- \"$cur\")); return; } ;;\n");
    fprintf(f, "        *:-a) [ \"$cmd\" = search ] && { COMPREPLY=($(compgen -W \"never search find always\" -- \"$cur\")); return; } ;;\n");
    fprintf(f, "        *:-C) COMPREPLY=($(compgen -W \"on off\" -- \"$cur\")); return ;;\n");
    fprintf(f, "        *:-o) COMPREPLY=($(compgen -W \"timeout= nettimeout= ldif-wrap=\" -- \"$cur\")); return ;;\n");
    fprintf(f, "    esac\n");
    fprintf(f, "    case $cmd in\n");
    for (const CommandInfo &c : kCommands) {
        fprintf(f, "        %s) words=\"", c.name);
        for (const Opt &o : kOpts) {
            if (!(o.cmds & c.bit)) continue;
            if (o.letter) fprintf(f, "-%c ", o.letter);
            else fprintf(f, "--%s ", o.name);
        }
        fprintf(f, "--help --version\" ;;\n");
    }
    fprintf(f, "        *) return ;;\n    esac\n");
    fprintf(f, "    [[ $cur == -* ]] && COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n}\n");
    fprintf(f, "complete -o default -F _velorn_ldap velorn-ldap\n");
}

} // namespace velorn_cli
