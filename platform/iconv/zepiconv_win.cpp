/*
 * zepiconv_win.cpp - libzepldapiconv.dll: the LDAP library's code-page
 * names on top of the system's code-page conversions
 * (MultiByteToWideChar and WideCharToMultiByte), since Windows has no
 * iconv.
 *
 * Names: the same short names as the Linux form ("ISO88591", "850",
 * "1252", "SJIS", "UCS-2", "UTF-8", ...), mapped to code-page numbers; a
 * plain decimal number is taken as a code page when the system has it.
 * "UCS-2" is big-endian UCS-2, converted here by hand, as the system has
 * no byte-stream form of it.
 *
 * Conversion runs one character at a time: the source's character is
 * measured (single-byte, lead byte of a double-byte code page, UTF-8 or
 * GB18030 sequence), decoded to UTF-16 with invalid input refused, then
 * encoded for the target with no best-fit substitutes, so that a valid
 * character without a code in the target is told apart (ENOENT) from
 * invalid input (EILSEQ), as the Linux form does.
 *
 * Shift-JIS ("SJIS", "Shift-JIS", "Shift_JIS") reads its single-byte half
 * as JIS X 0201 Roman, as the Linux form's tables do: 0x5C is the yen sign
 * U+00A5 and 0x7E the overline U+203E; the system's code page 932, which
 * does the rest, reads them as ASCII. Written, both signs and both ASCII
 * characters give 0x5C and 0x7E. The IBM names of 932 and 943 keep ASCII.
 *
 * "@path=yes": when either name carries it, 0x5C stays the backslash.
 *
 * No locks: a handle belongs to one thread at a time.
 */
#include "iconv/zepiconv.h"

#include <errno.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <windows.h>

namespace {

constexpr int32_t kMagic = 0x5a494356;  // "ZICV"
constexpr UINT kUcs2Be = 1201;          // by hand, not through the system
constexpr UINT kUtf8 = CP_UTF8;         // 65001
constexpr UINT kGb18030 = 54936;
constexpr UINT kAscii = 20127;
constexpr char kPathSuffix[] = "@path=yes";
constexpr size_t kMaxName = 64;

struct NameMap {
    const char *ours;
    UINT cp;
};

constexpr NameMap kNames[] = {
    {"ISO88591", 28591},  {"ISO-8859-1", 28591},   {"ISO8859-1", 28591},  {"ISO88592", 28592},
    {"ISO-8859-2", 28592}, {"ISO88595", 28595},    {"ISO-8859-5", 28595}, {"ISO88596", 28596},
    {"ISO-8859-6", 28596}, {"ISO88597", 28597},    {"ISO-8859-7", 28597}, {"ISO88598", 28598},
    {"ISO-8859-8", 28598}, {"ISO88599", 28599},    {"ISO-8859-9", 28599}, {"ISO885915", 28605},
    {"ISO-8859-15", 28605}, {"IBM437", 437},       {"IBM850", 850},       {"IBM852", 852},
    {"IBM857", 857},       {"IBM862", 862},        {"IBM864", 864},       {"IBM866", 866},
    {"IBM869", 869},       {"IBM932", 932},        {"IBM-932", 932},      {"IBM943", 932},
    {"IBM-943", 932},      {"943", 932},           {"SJIS", 932},         {"Shift-JIS", 932},
    {"Shift_JIS", 932},    {"CP949", 949},         {"KSC", 949},          {"EUC-KR", 51949},
    {"EUCKR", 51949},      {"EUC-JP", 20932},      {"EUCJP", 20932},      {"EUC-CN", 936},
    {"EUCCN", 936},        {"GBK", 936},           {"GB2312", 936},       {"GB18030", kGb18030},
    {"BIG5", 950},         {"EUC-TW", 950},        {"EUCTW", 950},        {"TIS-620", 874},
    {"TIS620", 874},       {"UTF-8", kUtf8},       {"UTF8", kUtf8},       {"UCS-2", kUcs2Be},
    {"UCS2", kUcs2Be},     {"UCS-2BE", kUcs2Be},   {"ASCII", 20127},      {"US-ASCII", 20127},
    {"ANSI_X3.4-1968", 20127},
    {"IBM-1250", 1250},    {"IBM-1251", 1251},     {"IBM-1252", 1252},    {"IBM-1253", 1253},
    {"IBM-1254", 1254},    {"IBM-1255", 1255},     {"IBM-1256", 1256},    {"IBM1250", 1250},
    {"IBM1251", 1251},     {"IBM1252", 1252},      {"IBM1253", 1253},     {"IBM1254", 1254},
    {"IBM1255", 1255},     {"IBM1256", 1256},      {"CP1250", 1250},      {"CP1251", 1251},
    {"CP1252", 1252},      {"CP1253", 1253},       {"CP1254", 1254},      {"CP1255", 1255},
    {"CP1256", 1256},
};

bool has_path_suffix(const char *name) {
    size_t n = name ? strlen(name) : 0;
    const size_t sl = sizeof kPathSuffix - 1;
    return n > sl && strcasecmp(name + n - sl, kPathSuffix) == 0;
}

// The name without its "@path=yes" into base; false for names that cannot
// be meant.
bool base_name(const char *name, char base[kMaxName]) {
    if (!name || !*name) return false;
    size_t n = strlen(name);
    if (has_path_suffix(name)) n -= sizeof kPathSuffix - 1;
    if (n == 0 || n >= kMaxName || memchr(name, '@', n)) return false;
    memcpy(base, name, n);
    base[n] = '\0';
    return true;
}

// Shift-JIS by one of the names whose single bytes are JIS X 0201 Roman.
bool jis_roman_name(const char *name) {
    char base[kMaxName];
    if (!base_name(name, base)) return false;
    return strcasecmp(base, "SJIS") == 0 || strcasecmp(base, "Shift-JIS") == 0 ||
           strcasecmp(base, "Shift_JIS") == 0;
}

// The code page a name means, or 0.
UINT code_page_of(const char *name) {
    char base[kMaxName];
    if (!base_name(name, base)) return 0;
    for (const NameMap &m : kNames)
        if (strcasecmp(base, m.ours) == 0) return m.cp;
    char *end = nullptr;
    unsigned long v = strtoul(base, &end, 10);
    if (end == base || *end != '\0' || v == 0 || v > 65535) return 0;
    UINT cp = static_cast<UINT>(v);
    return IsValidCodePage(cp) ? cp : 0;
}

struct Converter {
    UINT from;
    UINT to;
    UINT from_max;  // longest character of the source, in octets
    bool from_roman;  // source single bytes 0x5C and 0x7E are JIS X 0201 Roman
    bool to_roman;    // the yen sign and the overline are written as 0x5C, 0x7E
    bool path;        // 0x5C stays the backslash
};

Converter *conv_of(ldap_iconv_t h) { return reinterpret_cast<Converter *>(h + 1); }

// Octets of the source character at p (left octets there): 1 to 4, 0 when
// the input ends inside it, -1 when its first octets cannot start one.
int char_length(const Converter &c, const unsigned char *p, size_t left) {
    int need = 1;
    if (c.from == kUcs2Be) {
        need = 2;
    } else if (c.from == kUtf8) {
        unsigned char b = p[0];
        if (b < 0x80) need = 1;
        else if (b >= 0xC2 && b <= 0xDF) need = 2;
        else if (b >= 0xE0 && b <= 0xEF) need = 3;
        else if (b >= 0xF0 && b <= 0xF4) need = 4;
        else return -1;
    } else if (c.from == kGb18030) {
        if (p[0] >= 0x81 && p[0] <= 0xFE) {
            if (left < 2) return 0;
            need = (p[1] >= 0x30 && p[1] <= 0x39) ? 4 : 2;
        }
    } else if (c.from_max > 1 && IsDBCSLeadByteEx(c.from, p[0])) {
        need = 2;
    }
    return left < static_cast<size_t>(need) ? 0 : need;
}

// Decodes one source character to UTF-16 (one or two units in w); the
// number of units, or -1 for invalid input.
int decode(const Converter &c, const unsigned char *p, int len, wchar_t w[2]) {
    if (c.from_roman && len == 1 && (p[0] == 0x7E || (p[0] == 0x5C && !c.path))) {
        w[0] = p[0] == 0x7E ? 0x203E : 0x00A5;
        return 1;
    }
    // The system's ASCII (20127) reads a byte above 0x7F as that byte less
    // its high bit; it is no ASCII character.
    if (c.from == kAscii && p[0] > 0x7F) return -1;
    if (c.from == kUcs2Be) {
        w[0] = static_cast<wchar_t>((p[0] << 8) | p[1]);
        return 1;
    }
    DWORD flags = MB_ERR_INVALID_CHARS;
    int n = MultiByteToWideChar(c.from, flags, reinterpret_cast<const char *>(p), len, w, 2);
    return n > 0 ? n : -1;
}

// Encodes UTF-16 units for the target into out (room octets). The octet
// count, or -E2BIG when they do not fit, or -ENOENT when the target has no
// code for the character.
int encode(const Converter &c, const wchar_t *w, int units, char *out, size_t room) {
    if (c.to == kUcs2Be) {
        if (units != 1) return -ENOENT;
        if (room < 2) return -E2BIG;
        out[0] = static_cast<char>((w[0] >> 8) & 0xFF);
        out[1] = static_cast<char>(w[0] & 0xFF);
        return 2;
    }
    if (c.to_roman && units == 1 && (w[0] == 0x00A5 || w[0] == 0x203E)) {
        if (room < 1) return -E2BIG;
        out[0] = w[0] == 0x00A5 ? '\x5C' : '\x7E';
        return 1;
    }
    char buf[16];
    BOOL used_default = FALSE;
    bool exact = c.to != kUtf8 && c.to != kGb18030 && c.to != kAscii;
    DWORD flags = exact ? WC_NO_BEST_FIT_CHARS : 0;
    if (c.to == kUtf8) flags = WC_ERR_INVALID_CHARS;
    int n = WideCharToMultiByte(c.to, flags, w, units, buf, sizeof buf, nullptr, exact ? &used_default : nullptr);
    if (n <= 0 || used_default) return -ENOENT;
    if (c.to == kAscii && (buf[0] == '?' && !(units == 1 && w[0] == L'?'))) return -ENOENT;
    if (static_cast<size_t>(n) > room) return -E2BIG;
    memcpy(out, buf, static_cast<size_t>(n));
    return n;
}

} // namespace

extern "C" {

ZEPICONV_API ldap_iconv_t ldap_iconv_open(const char *tocode, const char *fromcode) {
    ldap_iconv_t h = static_cast<ldap_iconv_t>(calloc(1, sizeof(zep_iconv) + sizeof(Converter)));
    if (!h) return nullptr;
    h->zi_magic = kMagic;
    h->zi_status = ZEP_ICONV_FAILED;
    h->zi_errno = EINVAL;
    Converter *c = conv_of(h);
    c->to = code_page_of(tocode);
    c->from = code_page_of(fromcode);
    if (c->to == 0 || c->from == 0) return h;
    c->from_roman = jis_roman_name(fromcode);
    c->to_roman = jis_roman_name(tocode);
    c->path = has_path_suffix(fromcode) || has_path_suffix(tocode);
    c->from_max = 2;
    if (c->from == kUcs2Be) {
        c->from_max = 2;
    } else {
        CPINFO info;
        if (!GetCPInfo(c->from, &info)) return h;
        c->from_max = info.MaxCharSize;
    }
    if (c->to != kUcs2Be) {
        CPINFO info;
        if (!GetCPInfo(c->to, &info)) return h;
    }
    h->zi_status = 0;
    h->zi_errno = 0;
    return h;
}

ZEPICONV_API int ldap_iconv(ldap_iconv_t h, char **inbuf, size_t *inleft, char **outbuf, size_t *outleft) {
    if (!h || h->zi_magic != kMagic || h->zi_status != 0) {
        errno = EBADF;
        return -1;
    }
    // No code page here keeps a shift state: a reset writes nothing.
    if (!inbuf || !*inbuf) return 0;
    if (!inleft || !outbuf || !*outbuf || !outleft) {
        errno = EINVAL;
        return -1;
    }
    const Converter &c = *conv_of(h);
    while (*inleft > 0) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(*inbuf);
        int len = char_length(c, p, *inleft);
        if (len == 0) {
            errno = EINVAL;
            return -1;
        }
        wchar_t w[2];
        int units = len < 0 ? -1 : decode(c, p, len, w);
        if (units < 0) {
            errno = EILSEQ;
            return -1;
        }
        int n = encode(c, w, units, *outbuf, *outleft);
        if (n < 0) {
            errno = -n;
            return -1;
        }
        *inbuf += len;
        *inleft -= static_cast<size_t>(len);
        *outbuf += n;
        *outleft -= static_cast<size_t>(n);
    }
    return 0;
}

ZEPICONV_API int ldap_iconv_close(ldap_iconv_t h) {
    if (!h || h->zi_magic != kMagic) {
        errno = EBADF;
        return -1;
    }
    h->zi_magic = 0;
    free(h);
    return 0;
}

// The code set of the C run-time's current character-type locale: the
// part after the dot of its name ("English_United States.1252" gives
// "1252", ".utf8" "UTF-8"); the "C" locale's is ASCII, named as the Linux
// form names it; a name without a code set gives the system's ANSI code
// page.
ZEPICONV_API char *ldap_nl_langinfo(int item) {
    if (item != ZEP_CODESET) return nullptr;
    const char *loc = setlocale(LC_CTYPE, nullptr);
    if (loc != nullptr && strcmp(loc, "C") == 0) return strdup("ANSI_X3.4-1968");
    const char *dot = loc != nullptr ? strrchr(loc, '.') : nullptr;
    if (dot != nullptr && dot[1] != '\0') {
        if (strcasecmp(dot + 1, "utf8") == 0 || strcasecmp(dot + 1, "utf-8") == 0) return strdup("UTF-8");
        if (strlen(dot + 1) < 16) return strdup(dot + 1);
    }
    char buf[16];
    snprintf(buf, sizeof buf, "%u", GetACP());
    return strdup(buf);
}

} // extern "C"
