// ldif_read.cpp - reading LDIF: base64 decoding and the record Reader.
//
// A record is gathered whole (its logical lines, unfolded, comments dropped)
// before it is parsed, so an error anywhere in it leaves the input at the
// start of the next record. Lines and file values are capped so hostile
// input cannot make the reader hold unbounded memory per line. No locks.
#include "ldif.h"

#include "cli_os.h"
#include "cli_os_file.h"

#include <stdio.h>
#include <string.h>

#include <cerrno>
#include <cstdint>
#include <unordered_map>

// The tool is built on the public interface only; this one header-only
// piece of the library's own is shared, not linked.
#include "../libraries/common/cursor.h"

namespace velorn_ldif {

using velorn_cli::os_getc;
using velorn_cli::os_read_regular_file;

namespace {

using velorn::Cursor;

// 64 << 20 is 67,108,864 bytes. The error texts spell out "64 MiB" by hand, so they have to change
// together with this limit and the next one.
constexpr size_t kMaxLine = size_t{64} << 20;   // one logical line, unfolded
constexpr size_t kMaxFile = size_t{64} << 20;   // one ":<" file value

// '=' gives -1 like other characters outside the alphabet, because padding depends on position and
// is handled in base64_decode before this is called.
int b64_digit(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Plain ASCII range tests, so the result does not depend on the locale and bytes above 0x7f, which
// may be negative as char, simply do not match.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_keychar(char c) { return is_alpha(c) || is_digit(c) || c == '-'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Folds ASCII letters only. The size test comes first because the loop indexes b with a's length.
bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool numeric_oid(std::string_view s) {
    if (s.empty()) return false;
    bool need_digit = true;
    for (char c : s) {
        if (is_digit(c)) {
            need_digit = false;
        } else if (c == '.' && !need_digit) {
            need_digit = true;
        } else {
            return false;
        }
    }
    return !need_digit && s.find('.') != std::string_view::npos;
}

// An attribute description: a name or numeric OID, then ";option"s.
bool attr_name(std::string_view s) {
    size_t semi = s.find(';');
    std::string_view type = s.substr(0, semi);
    if (type.empty()) return false;
    if (is_alpha(type[0])) {
        for (char c : type)
            if (!is_keychar(c)) return false;
    } else if (!numeric_oid(type)) {
        return false;
    }
    // Each round cuts off one option. "cn;lang-de" leaves "lang-de", which is checked, and then no
    // ';' remains and the loop ends. "cn;" leaves an empty option and is refused.
    while (semi != std::string_view::npos) {
        s = s.substr(semi + 1);
        semi = s.find(';');
        std::string_view opt = s.substr(0, semi);
        if (opt.empty()) return false;
        for (char c : opt)
            if (!is_keychar(c)) return false;
    }
    return true;
}

// Returns a shorter view of the same characters, so the result lives no longer than the string
// behind s.
std::string_view trim_right(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// How many spaces it passed.
size_t skip_spaces(Cursor &c) { return c.take_while([](char ch) { return ch == ' '; }).size(); }

// One logical line: its text with folding undone, and where it started.
struct Line {
    std::string text;
    long line = 0;
    // Set once the unfolded text would pass kMaxLine. The text is then left empty, so this flag
    // must be tested before the text is parsed.
    bool too_long = false;
    bool orphan = false;   // a continuation with nothing before it
};

enum class Kind { Plain, Base64, Url };

// name and rest are views, normally into Line::text, so a Field must not be used after its Line is
// changed or destroyed.
struct Field {
    std::string_view name;
    Kind kind = Kind::Plain;
    std::string_view rest;  // after the separator and leading spaces
};

// What follows the ':' that ends a name: "::" base64, ":<" a URL, else the
// value itself; spaces before the value are not part of it.
void take_value(Cursor &c, Field *f) {
    // The second separator character must follow the first ':' directly. "cn:: QQ==" is base64,
    // while "cn: :x" is the plain value ":x".
    f->kind = c.expect(':') ? Kind::Base64 : c.expect('<') ? Kind::Url : Kind::Plain;
    skip_spaces(c);
    f->rest = c.rest();
}

// Reads one physical line without its LF / CRLF. Stores at most cap bytes,
// consuming the rest; *over says so. false at end of input.
bool read_physical(FILE *in, std::string *out, size_t cap, bool *over) {
    out->clear();
    *over = false;
    char chunk[4096];
    size_t n = 0;
    bool any = false;
    int c;
    while ((c = os_getc(in)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (out->size() + n < cap + 1) {
            chunk[n++] = char(c);
            if (n == sizeof chunk) {
                out->append(chunk, n);
                n = 0;
            }
        } else {
            *over = true;
        }
    }
    out->append(chunk, n);
    if (!out->empty() && out->back() == '\r' && !*over) out->pop_back();
    if (out->size() > cap) {
        *over = true;
        out->resize(cap);
    }
    return any;
}

// Holds the state for parsing one record. index_ refers to slots of that record's attrs and is
// never cleared, so a new record needs a new Parser. The strings behind err and err_line must
// outlive it.
class Parser {
public:
    Parser(bool allow_files, std::string *err, long *err_line, bool plain_modify = false)
        : allow_files_(allow_files), plain_modify_(plain_modify), err_(err), err_line_(err_line) {}

    bool record(const std::vector<Line> &lines, Record *out);

    // Returns false so that a caller can report and leave in one statement, "return fail(...)".
    // The line number is that of the logical line's first physical line, even when the trouble is
    // in a continuation.
    bool fail(const Line &l, std::string reason) {
        *err_ = std::move(reason);
        *err_line_ = l.line;
        return false;
    }

    bool split(const Line &l, Field *f);
    // With url_ok false a ":<" value is an error. This is used for the fields that steer a record,
    // such as dn, changetype and newrdn.
    bool value(const Line &l, const Field &f, std::string *out, bool url_ok = true);

private:
    bool read_url(const Line &l, std::string_view url, std::string *out);
    bool control(const Line &l, std::string_view rest, Control *c);
    bool attrval(const Line &l, std::vector<Attr> *attrs);
    bool modify(const std::vector<Line> &lines, size_t i, Record *out);
    bool modrdn(const std::vector<Line> &lines, size_t i, Record *out);

    bool allow_files_;
    bool plain_modify_;   // records without changetype are modifications
    std::unordered_map<std::string, size_t> index_;   // attribute name -> attrs slot
    std::string *err_;
    long *err_line_;
};

// The name is everything before the first ':', untrimmed, so "cn : x" fails because of the space.
// A lone "-" has no ':' and fails as well, which is why modify tests for separators before it
// calls this.
bool Parser::split(const Line &l, Field *f) {
    Cursor c(l.text);
    f->name = c.take_while([](char ch) { return ch != ':'; });
    if (!c.expect(':')) return fail(l, "missing ':' after the attribute name");
    if (!attr_name(f->name))
        return fail(l, "invalid attribute name \"" + std::string(f->name.substr(0, 64)) + "\"");
    take_value(c, f);
    return true;
}

bool Parser::read_url(const Line &l, std::string_view url, std::string *out) {
    if (!allow_files_) return fail(l, "file URLs are not allowed");
    Cursor c(trim_right(url));
    constexpr std::string_view scheme = "file://";
    if (!iequal(c.take(scheme.size()), scheme)) return fail(l, "only file:// URLs are supported");
    if (c.peek() != '/') return fail(l, "a file URL needs an absolute path (file:///path)");
    std::string path;
    while (!c.at_end()) {
        if (!c.expect('%')) {
            path += c.take();
            continue;
        }
        // %00 would cut the path short at the system call.
        int octet = c.take_hex_octet();
        if (octet <= 0) return fail(l, "invalid %-escape in a file URL");
        path += char(octet);
    }
    std::string why;
    if (os_read_regular_file(path, kMaxFile, out, &why)) return true;
    if (why == "larger") return fail(l, "file " + path + " is larger than 64 MiB");
    return fail(l, "cannot read " + path + ": " + why);
}

// A plain value is kept exactly, trailing spaces included, while base64 text and URLs lose
// trailing blanks before they are used. When this returns false, the reason has been stored
// through fail.
bool Parser::value(const Line &l, const Field &f, std::string *out, bool url_ok) {
    switch (f.kind) {
    case Kind::Plain:
        out->assign(f.rest);
        return true;
    case Kind::Base64:
        if (!base64_decode(trim_right(f.rest), out))
            return fail(l, "invalid base64 value of \"" + std::string(f.name) + "\"");
        return true;
    case Kind::Url:
        if (!url_ok) return fail(l, "\"" + std::string(f.name) + "\" cannot take a URL value");
        return read_url(l, f.rest, out);
    }
    return false;
}

// "control: oid [true|false] [value]"; rest is what follows "control:".
bool Parser::control(const Line &l, std::string_view rest, Control *c) {
    Cursor r(rest);
    skip_spaces(r);
    std::string_view oid = r.take_while([](char ch) { return ch != ' ' && ch != ':'; });
    if (!numeric_oid(oid)) return fail(l, "invalid control OID");
    c->oid.assign(oid);
    if (skip_spaces(r) > 0) {   // a space: maybe the criticality
        for (std::string_view word : {std::string_view("true"), std::string_view("false")}) {
            // Tries the word on a copy and keeps the copy only if a space, ':' or the end follows.
            // For "1.2.3 true: abc" the copy stops at ':', critical becomes true and the value is
            // "abc". For "1.2.3 truex" nothing is consumed, and the ':' test below refuses the
            // line.
            Cursor w = r;
            if (w.expect(word) && (w.at_end() || w.peek() == ' ' || w.peek() == ':')) {
                c->critical = word == "true";
                skip_spaces(w);
                r = w;
                break;
            }
        }
    }
    if (r.at_end()) return true;
    if (!r.expect(':')) return fail(l, "invalid control line");
    Field f;
    f.name = "control";
    take_value(r, &f);
    c->has_value = true;
    // url_ok keeps its default here, so a control's value may come from a file when file URLs are
    // allowed.
    return value(l, f, &c->value);
}

// One "name: value" line into attrs, gathering values of one name.
bool Parser::attrval(const Line &l, std::vector<Attr> *attrs) {
    Field f;
    if (!split(l, &f)) return false;
    // These names have fixed places at the top of a record. Accepting them here would turn a
    // missing blank line into attributes of the wrong entry.
    if (iequal(f.name, "dn"))
        return fail(l, "a second dn line in one record (missing blank line?)");
    if (iequal(f.name, "changetype") || iequal(f.name, "control"))
        return fail(l, "\"" + std::string(f.name) + "\" out of place");
    std::string v;
    if (!value(l, f, &v)) return false;
    // Indexed by the lowered name: a record with very many names stays linear.
    std::string key(f.name);
    for (char &c : key) c = lower(c);
    // A new name is mapped to attrs->size(), the slot that the push_back on the next line fills,
    // so the two must stay together. For cn, sn, CN the slots are 0, 1 and again 0, and the
    // spelling "cn" is kept. Options are part of the key, so "cn;lang-de" gets its own slot.
    auto [it, fresh] = index_.emplace(std::move(key), attrs->size());
    if (fresh) attrs->push_back(Attr{std::string(f.name), {}});
    (*attrs)[it->second].values.push_back(std::move(v));
    return true;
}

bool is_separator(const Line &l) { return trim_right(l.text) == "-"; }

// Each round reads one operation line, then its value lines up to "-" or the end of the record, so
// the last "-" may be left out. "replace: cn", "cn: A", "-", "delete: sn" gives two mods: replace
// cn with one value, and delete sn with an empty list.
bool Parser::modify(const std::vector<Line> &lines, size_t i, Record *out) {
    while (i < lines.size()) {
        const Line &op = lines[i++];
        if (is_separator(op)) return fail(op, "'-' without a modify operation before it");
        Field f;
        if (!split(op, &f)) return false;
        Mod m;
        if (iequal(f.name, "add")) m.kind = ModKind::Add;
        else if (iequal(f.name, "delete")) m.kind = ModKind::Delete;
        else if (iequal(f.name, "replace")) m.kind = ModKind::Replace;
        else
            return fail(op, "modify operation \"" + std::string(f.name) + "\" is not supported");
        if (!value(op, f, &m.attr, false)) return false;
        m.attr.resize(trim_right(m.attr).size());
        if (!attr_name(m.attr))
            return fail(op, "invalid attribute name \"" + m.attr.substr(0, 64) + "\"");
        for (; i < lines.size(); ++i) {
            const Line &l = lines[i];
            if (is_separator(l)) {
                ++i;
                break;
            }
            Field v;
            if (!split(l, &v)) return false;
            // The comparison covers the options too: under "replace: cn;lang-de" a plain "cn:"
            // line is an error.
            if (!iequal(v.name, m.attr))
                return fail(l, "attribute " + std::string(v.name) +
                                   " does not match the modify operation " + m.attr);
            // The slot is added first so that the value is decoded straight into it. If decoding
            // fails, the half-filled Mod is dropped with the whole record.
            m.values.emplace_back();
            if (!value(l, v, &m.values.back())) return false;
        }
        if (m.kind == ModKind::Add && m.values.empty())
            return fail(op, "add: " + m.attr + " without values");
        out->mods.push_back(std::move(m));
    }
    if (out->mods.empty()) return fail(lines[0], "modify record without modifications");
    return true;
}

// The lines must come in the order newrdn, deleteoldrdn and then, if wanted, newsuperior. i points
// just past the changetype line, so lines[i - 1] exists and is where a missing newrdn is reported.
bool Parser::modrdn(const std::vector<Line> &lines, size_t i, Record *out) {
    const Line &last = lines[i - 1];
    if (i >= lines.size()) return fail(last, "newrdn missing");
    Field f;
    if (!split(lines[i], &f)) return false;
    if (!iequal(f.name, "newrdn")) return fail(lines[i], "newrdn expected");
    if (!value(lines[i], f, &out->newrdn, false)) return false;
    if (out->newrdn.empty()) return fail(lines[i], "empty newrdn");
    if (++i >= lines.size()) return fail(lines[i - 1], "deleteoldrdn missing");
    if (!split(lines[i], &f)) return false;
    if (!iequal(f.name, "deleteoldrdn")) return fail(lines[i], "deleteoldrdn expected");
    std::string d;
    if (!value(lines[i], f, &d, false)) return false;
    d.resize(trim_right(d).size());
    if (d != "0" && d != "1") return fail(lines[i], "deleteoldrdn must be 0 or 1");
    out->deleteoldrdn = d == "1";
    if (++i >= lines.size()) return true;
    if (!split(lines[i], &f)) return false;
    if (!iequal(f.name, "newsuperior"))
        return fail(lines[i], "unexpected \"" + std::string(f.name) + "\" in a modrdn record");
    if (!value(lines[i], f, &out->newsuperior, false)) return false;
    // Tells an empty newsuperior, which is accepted, from a record that has no such line.
    out->has_newsuperior = true;
    if (++i < lines.size()) return fail(lines[i], "unexpected line after newsuperior");
    return true;
}

// lines must not be empty and out must be a fresh Record, since controls, attrs and mods are
// appended to. On failure out may be partly filled, and Reader::next resets it.
bool Parser::record(const std::vector<Line> &lines, Record *out) {
    // Done before any parsing because flagged lines carry no usable text. They would otherwise be
    // reported as a missing ':' and hide the real cause.
    for (const Line &l : lines) {
        if (l.too_long) return fail(l, "line longer than 64 MiB");
        if (l.orphan) return fail(l, "continuation line without a line to continue");
    }
    const Line &first = lines[0];
    out->line = first.line;
    Field f;
    if (!split(first, &f)) return false;
    if (!iequal(f.name, "dn")) return fail(first, "record does not start with a dn line");
    if (!value(first, f, &out->dn, false)) return false;

    size_t i = 1;
    for (; i < lines.size(); ++i) {
        // When the loop breaks, f still describes lines[i], and the changetype test below relies
        // on that. If the lines run out, f is left from an earlier line, so that test checks i
        // first.
        if (!split(lines[i], &f)) return false;
        if (!iequal(f.name, "control")) break;
        if (f.kind != Kind::Plain) return fail(lines[i], "invalid control line");
        out->controls.emplace_back();
        if (!control(lines[i], f.rest, &out->controls.back())) return false;
    }
    if (i < lines.size() && iequal(f.name, "changetype")) {
        const Line &ct = lines[i++];
        std::string t;
        if (!value(ct, f, &t, false)) return false;
        t.resize(trim_right(t).size());
        if (iequal(t, "add")) out->change = Change::Add;
        else if (iequal(t, "delete")) out->change = Change::Delete;
        else if (iequal(t, "modify")) out->change = Change::Modify;
        else if (iequal(t, "modrdn") || iequal(t, "moddn")) out->change = Change::ModRdn;
        else return fail(ct, "unknown changetype \"" + t.substr(0, 64) + "\"");
    } else if (!out->controls.empty()) {
        // i - 1 is the last control line, since the loop above stopped right after it.
        return fail(lines[i - 1], "control lines without a changetype");
    } else if (plain_modify_) {
        out->change = Change::Modify;
        // When modify fails it has already set *err_, so the hint below is added to the actual
        // reason.
        if (modify(lines, i, out)) return true;
        *err_ += " (a record without changetype is a modification; entries to add need add or modify -a)";
        return false;
    }

    switch (out->change) {
    case Change::None:
    case Change::Add:
        // A content record may consist of the dn line alone. Only changetype add insists on at
        // least one attribute.
        for (; i < lines.size(); ++i)
            if (!attrval(lines[i], &out->attrs)) return false;
        if (out->change == Change::Add && out->attrs.empty())
            return fail(first, "add record without attributes");
        return true;
    case Change::Delete:
        if (i < lines.size()) return fail(lines[i], "a delete record takes no further lines");
        return true;
    case Change::Modify:
        return modify(lines, i, out);
    case Change::ModRdn:
        return modrdn(lines, i, out);
    }
    return false;
}

// Gathers the logical lines of the next record; false when none is left.
bool gather(FILE *in, long *lineno, std::vector<Line> *lines) {
    lines->clear();
    std::string phys;
    bool over = false;
    bool in_comment = false;
    while (read_physical(in, &phys, kMaxLine, &over)) {
        // Counts blank, comment and continuation lines too, so the numbers in messages match what
        // an editor shows.
        long n = ++*lineno;
        // A byte-order mark in front of the first line is no part of it.
        if (n == 1 && phys.compare(0, 3, "\xEF\xBB\xBF") == 0) phys.erase(0, 3);
        // A blank line ends a record once something has been gathered. Blank lines before that are
        // skipped, and they also end a comment, so an indented line after one is no longer part of
        // it.
        if (phys.empty() && !over) {
            if (!lines->empty()) return true;
            in_comment = false;
            continue;
        }
        if (phys[0] == ' ') {
            // A comment can be folded like other lines, so its continuations are dropped with it.
            // After "cn: ab" and "# note", the line " cd" belongs to the comment and not to cn.
            if (in_comment) continue;
            if (lines->empty()) {
                if (trim_right(phys).empty() && !over) continue;  // a blank-looking line
                // The bad line is kept as a marker, so the rest of its block is gathered with it
                // and the error costs this record, not the next one.
                lines->push_back(Line{std::string(), n, false, true});
                continue;
            }
            Line &l = lines->back();
            if (l.too_long) continue;
            // The 1 taken off is the leading space, which marks the fold and is not stored.
            if (over || l.text.size() + phys.size() - 1 > kMaxLine) {
                l.too_long = true;
                l.text.clear();
                continue;
            }
            // Drops exactly one space. "cn: ab" followed by "  cd" becomes "cn: ab cd", with the
            // second space kept as part of the value.
            l.text.append(phys, 1, std::string::npos);
            continue;
        }
        if (phys[0] == '#') {
            in_comment = true;
            continue;
        }
        in_comment = false;
        lines->push_back(Line{std::string(), n, over, false});
        // The swap avoids copying a line that may be very long. What it leaves in phys does not
        // matter, as read_physical clears it first.
        if (!over) lines->back().text.swap(phys);
    }
    // The last record needs no blank line after it: the end of input closes it.
    return !lines->empty();
}

} // namespace

// Empty input decodes to an empty value. On failure *out may hold the groups decoded so far, so
// callers must not use it then.
bool base64_decode(std::string_view in, std::string *out) {
    out->clear();
    if (in.size() % 4 != 0) return false;
    out->reserve(in.size() / 4 * 3);
    for (size_t i = 0; i < in.size(); i += 4) {
        bool last = i + 4 == in.size();
        int d[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            unsigned char c = static_cast<unsigned char>(in[i + size_t(k)]);
            // '=' is accepted only as the third or fourth character of the last group. It counts
            // as a zero digit so that the bits can still be put together below.
            if (c == '=' && last && k >= 2) {
                d[k] = 0;
                ++pad;
                continue;
            }
            if (pad) return false;   // data after '='
            d[k] = b64_digit(c);
            if (d[k] < 0) return false;
        }
        uint32_t v = uint32_t(d[0]) << 18 | uint32_t(d[1]) << 12 | uint32_t(d[2]) << 6 |
                     uint32_t(d[3]);
        // Bits the padding leaves unused must be zero, or the text was damaged.
        if ((pad == 1 && (v & 0xff)) || (pad == 2 && (v & 0xffff))) return false;
        // "TQ==" has the digits 19 and 16, so v is 0x4D0000 and the one byte is "M". "TR==" would
        // leave 0x1000 in the low 16 bits and was refused just above.
        out->push_back(char(v >> 16));
        if (pad < 2) out->push_back(char((v >> 8) & 0xff));
        if (pad < 1) out->push_back(char(v & 0xff));
    }
    return true;
}

Reader::Reader(FILE *in, std::string name) : in_(in), name_(std::move(name)) {}

// Takes one block from gather and parses it with its own Parser. Only the first block can hold the
// version line, and the loop goes round again only when that line stood alone in its block.
int Reader::next(Record *out) {
    *out = Record();
    error_.clear();
    if (eof_) return 0;
    std::vector<Line> lines;
    for (;;) {
        bool got = gather(in_, &lineno_, &lines);
        // Must come before the got test, because a failed read ends gather just as the end of
        // input does. Setting eof_ makes later calls return 0 instead of repeating the error.
        if (ferror(in_)) {   // a record cut short by a failed read is no record
            eof_ = true;
            error_ = name_ + ":" + std::to_string(lineno_) + ": read error";
            return -1;
        }
        if (!got) {
            eof_ = true;
            return 0;
        }
        bool first = first_;
        first_ = false;
        if (!first || lines[0].too_long || lines[0].orphan) break;
        std::string err;
        long err_line = 0;
        Parser p(allow_files_, &err, &err_line);
        Field f;
        // A split error is not reported here. The block goes on to record() below, which finds the
        // same error and reports it.
        if (!p.split(lines[0], &f) || !iequal(f.name, "version")) break;
        std::string v;
        if (!p.value(lines[0], f, &v, false) || trim_right(v) != "1") {
            // err is still empty when the value was read correctly but is not "1"; otherwise value
            // has already stored the reason.
            if (err.empty()) err = "unsupported LDIF version \"" + v.substr(0, 16) + "\"";
            error_ = name_ + ":" + std::to_string(lines[0].line) + ": " + err;
            return -1;
        }
        // Shifts the lines down so that the dn line becomes lines[0], as record() expects. f
        // pointed into the erased line and must not be used after this.
        lines.erase(lines.begin());
        if (!lines.empty()) break;   // "version: 1" right above the first dn
    }
    std::string err;
    long err_line = 0;
    Parser p(allow_files_, &err, &err_line, plain_modify_);
    if (!p.record(lines, out)) {
        error_ = name_ + ":" + std::to_string(err_line) + ": " + err;
        *out = Record();
        return -1;
    }
    return 1;
}

} // namespace velorn_ldif
