// cli_output.cpp - text forms shared by the commands: UTF-8 checks, JSON
// strings, LDIF lines at a chosen width and DNs for messages. Pure
// functions; no locks.
#include <algorithm>
#include <string>

#include "cli.h"
#include "ldif.h"

namespace velorn_cli {

// Turns byte strings into JSON, LDIF or message text. The UTF-8 check picks the form: json_value
// and shown quote what passes and fall back to base64 for the rest, so binary input still yields
// printable output. LDIF lines skip that check here and go straight to the velorn_ldif encoder.
bool valid_utf8(std::string_view v) {
    size_t i = 0;
    while (i < v.size()) {
        unsigned char c = static_cast<unsigned char>(v[i]);
        size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 99;
        // Rejects stray continuation bytes, the overlong leads 0xc0 and 0xc1, and sequences cut
        // off by the end of input; the last test also keeps v[i + k] in bounds.
        if (n == 99 || (n == 1 && c < 0xc2) || i + n >= v.size()) return false;
        unsigned cp = n == 0 ? c : n == 1 ? c & 0x1f : n == 2 ? c & 0x0f : c & 0x07;
        for (size_t k = 1; k <= n; ++k) {
            unsigned char cc = static_cast<unsigned char>(v[i + k]);
            if ((cc >> 6) != 2) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // Bit patterns alone admit overlong forms, surrogates and values past Unicode: ED A0 80
        // decodes to 0xd800 and F4 90 80 80 to 0x110000, both refused.
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += n + 1;
    }
    return true;
}

std::string json_string(std::string_view v) {
    std::string out = "\"";
    // The unsigned type matters: as signed char, bytes from 0x80 up would be negative and fall
    // into the control-character escape.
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

// The object form lets a reader tell base64 from a text value that merely looks like it.
std::string json_value(std::string_view v) {
    if (valid_utf8(v)) return json_string(v);
    return "{\"base64\":\"" + velorn_ldif::base64_encode(v) + "\"}";
}

std::string ldif_line(std::string_view name, std::string_view value, long width) {
    // A negative width cast directly to size_t would become a huge one.
    return velorn_ldif::line(name, value, width <= 0 ? 0 : static_cast<size_t>(width));
}

std::string shown(std::string_view dn) {
    bool plain = valid_utf8(dn);
    // Control characters are valid UTF-8, yet a newline in a DN could break up a message line, so
    // they also force base64.
    for (unsigned char ch : dn)
        if (ch < 0x20 || ch == 0x7f) plain = false;
    // Built by appending: gcc 12 warns (-Wrestrict, falsely) on
    // const char * + std::string in optimised builds.
    std::string out;
    if (plain) {
        out.reserve(dn.size() + 2);
        out += '"';
        out += dn;
        out += '"';
        return out;
    }
    out = ":: ";
    out += velorn_ldif::base64_encode(dn);
    return out;
}

} // namespace velorn_cli
