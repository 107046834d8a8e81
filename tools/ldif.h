// ldif.h - LDIF (RFC 2849) for the command-line client: writing entries and
// reading content and change records.
//
// Plain C++ on standard containers; no library calls, no locks. A Reader
// belongs to one thread.
#ifndef VELORN_TOOLS_LDIF_H
#define VELORN_TOOLS_LDIF_H

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace velorn_ldif {

// ---- writing -------------------------------------------------------------------

std::string base64_encode(std::string_view in);

// Whether a value may be written as "name: value" (a SAFE-STRING: ASCII
// without NUL, CR or LF, not starting with a space, ':' or '<', not ending
// with a space).
bool safe_string(std::string_view v);

// "name: value" or "name:: base64", folded at width columns (0: not
// folded), each piece ending in a newline.
std::string line(std::string_view name, std::string_view value, size_t width = 76);

// ---- reading -------------------------------------------------------------------

bool base64_decode(std::string_view in, std::string *out);

struct Attr {
    std::string name;                 // as written, options included ("cn;lang-de")
    std::vector<std::string> values;  // octets, base64 and file values decoded
};

struct Control {
    std::string oid;
    bool critical = false;
    bool has_value = false;
    std::string value;
};

enum class Change { None, Add, Delete, Modify, ModRdn };

enum class ModKind { Add, Delete, Replace };

struct Mod {
    ModKind kind = ModKind::Add;
    std::string attr;
    std::vector<std::string> values;  // empty: every value (delete, replace)
};

struct Record {
    long line = 0;                    // line number of the "dn:" line
    std::string dn;
    Change change = Change::None;     // None: a content record (no changetype)
    std::vector<Control> controls;
    std::vector<Attr> attrs;          // content records and changetype add
    std::vector<Mod> mods;            // changetype modify
    std::string newrdn;               // changetype modrdn / moddn
    bool deleteoldrdn = false;
    bool has_newsuperior = false;
    std::string newsuperior;
};

class Reader {
public:
    // Reads from in, which stays the caller's; name appears in messages.
    Reader(FILE *in, std::string name);

    // 1: *out holds the next record; 0: end of input; -1: a syntax error
    // (error() says where and why). After an error the reader skips to the
    // next record, so a caller may go on.
    int next(Record *out);

    const std::string &error() const { return error_; }

    // Whether "name:< file:///path" lines are followed (default on). Off for
    // input that must not make the reader open local files.
    void allow_file_urls(bool on) { allow_files_ = on; }

    // Whether records without changetype are read as modifications (their
    // lines add:/delete:/replace: operations), as ldapmodify reads them.
    // Default off: they are content records.
    void plain_records_modify(bool on) { plain_modify_ = on; }

private:
    FILE *in_;
    std::string name_;
    std::string error_;
    long lineno_ = 0;         // physical lines read so far
    bool first_ = true;       // next block is the first one (may hold "version:")
    bool eof_ = false;
    bool allow_files_ = true;
    bool plain_modify_ = false;
};

} // namespace velorn_ldif

#endif
