// ldif_write.cpp - writing LDIF lines: base64, the safe-string test and
// folding at 76 columns.
//
// Pure functions; no locks.
#include "ldif.h"

#include <algorithm>

namespace velorn_ldif {

namespace {
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
} // namespace

std::string base64_encode(std::string_view in) {
    std::string out;
    // Rounds up to whole groups of four characters: 4 input bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        // Without the unsigned char casts, a byte above 0x7f could sign-extend and overwrite the
        // bits of its neighbours.
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += kB64[v & 63];
    }
    // One leftover byte yields two characters and "==", so "M" becomes "TQ=="; two yield three
    // characters and one "=".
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

// False makes line() write the value as base64. The empty case must return first, since v[0] and
// back() need at least one character.
bool safe_string(std::string_view v) {
    if (v.empty()) return true;
    unsigned char first = static_cast<unsigned char>(v[0]);
    if (first == ' ' || first == ':' || first == '<') return false;
    if (v.back() == ' ') return false;
    for (unsigned char ch : v)
        if (ch == 0 || ch == '\n' || ch == '\r' || ch > 0x7f) return false;
    return true;
}

std::string line(std::string_view name, std::string_view value, size_t width) {
    std::string whole(name);
    if (safe_string(value)) {
        whole += ": ";
        whole += value;
    } else {
        whole += ":: ";
        whole += base64_encode(value);
    }
    // Folding needs width 2 or more: at 1, continuation lines would have no room, pos would stop
    // advancing and the reserve below would divide by zero.
    if (width < 2) return whole + "\n";
    std::string out;
    out.reserve(whole.size() + whole.size() / (width - 1) * 2 + 2);
    size_t pos = 0;
    bool first = true;
    while (pos < whole.size() || first) {
        // A continuation's leading space counts towards width: at 76, a 100-character line splits
        // into 76 and 24.
        size_t room = first ? width : width - 1;
        if (!first) out += ' ';
        out.append(whole, pos, std::min(room, whole.size() - pos));
        out += '\n';
        pos += room;
        first = false;
    }
    return out;
}

} // namespace velorn_ldif
