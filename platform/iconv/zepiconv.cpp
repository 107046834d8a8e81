/*
 * zepiconv.cpp - libzepldapiconv.so: the LDAP library's code-page names
 * on top of the C library's iconv.
 *
 * Names: the LDAP library speaks of code pages by short names ("ISO88591",
 * "850", "1252", "949", "UCS-2"); they are translated to what the C
 * library's converter tables know before opening. "UCS-2" means big-endian
 * UCS-2 here, whatever the machine's byte order.
 *
 * No mapping: the C library reports both invalid input and a valid
 * character without a code in the target as EILSEQ. The LDAP library tells
 * the two apart, so on EILSEQ the failing character is decoded once more
 * on its own; when that works the input was fine and errno becomes ENOENT.
 *
 * "@path=yes": when either name carries it and the source shows the byte
 * 0x5C as something other than a backslash (or the target has no 0x5C for
 * the backslash), conversion runs one character at a time through UTF-32
 * so that 0x5C and U+005C map onto each other.
 *
 * No locks: a handle belongs to one thread at a time.
 */
#include "iconv/zepiconv.h"

#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

constexpr int32_t kMagic = 0x5a494356;  // "ZICV"
constexpr int32_t kBackslashFrom = 0x1; // source byte 0x5C is read as U+005C
constexpr int32_t kBackslashTo = 0x2;   // U+005C is written as byte 0x5C

constexpr char kPathSuffix[] = "@path=yes";

struct NameMap {
    const char *ours;
    const char *libc;
};

// Only names the C library does not already take as they are, or takes
// with another meaning (plain "UCS-2" follows the machine's byte order).
constexpr NameMap kNames[] = {
    {"ISO88591", "ISO-8859-1"},   {"ISO88592", "ISO-8859-2"},
    {"ISO88595", "ISO-8859-5"},   {"ISO88596", "ISO-8859-6"},
    {"ISO88597", "ISO-8859-7"},   {"ISO88598", "ISO-8859-8"},
    {"ISO88599", "ISO-8859-9"},   {"ISO885915", "ISO-8859-15"},
    {"437", "IBM437"},            {"850", "IBM850"},
    {"852", "IBM852"},            {"857", "IBM857"},
    {"862", "IBM862"},            {"864", "IBM864"},
    {"866", "IBM866"},            {"869", "IBM869"},
    {"932", "IBM932"},            {"943", "IBM943"},
    {"949", "CP949"},
    {"1250", "CP1250"},           {"1251", "CP1251"},
    {"1252", "CP1252"},           {"1253", "CP1253"},
    {"1254", "CP1254"},           {"1255", "CP1255"},
    {"1256", "CP1256"},
    {"IBM-1250", "CP1250"},       {"IBM-1251", "CP1251"},
    {"IBM-1252", "CP1252"},       {"IBM-1253", "CP1253"},
    {"IBM-1254", "CP1254"},       {"IBM-1255", "CP1255"},
    {"IBM-1256", "CP1256"},
    {"UCS-2", "UCS-2BE"},         {"UCS2", "UCS-2BE"},
};

constexpr size_t kMaxName = 64;

// Copies `name` into `out` as the C library's name; a "@path=yes" suffix
// is removed and reported. False for names that cannot be meant.
bool map_name(const char *name, char *out, bool *path) {
    *path = false;
    if (!name || !*name) return false;
    size_t n = strlen(name);
    const size_t sl = sizeof kPathSuffix - 1;
    if (n > sl && strcasecmp(name + n - sl, kPathSuffix) == 0) {
        *path = true;
        n -= sl;
    }
    if (n == 0 || n >= kMaxName || memchr(name, '@', n)) return false;
    char base[kMaxName];
    memcpy(base, name, n);
    base[n] = '\0';
    for (const NameMap &m : kNames) {
        if (strcasecmp(base, m.ours) == 0) {
            strcpy(out, m.libc);
            return true;
        }
    }
    memcpy(out, base, n + 1);
    return true;
}

iconv_t kNoCd = reinterpret_cast<iconv_t>(-1);

iconv_t cd_of(void *p) { return p ? static_cast<iconv_t>(p) : kNoCd; }

// Converts `in` completely with a fresh converter; the output length, or
// -1 when the conversion fails.
long probe(const char *to, const char *from, const char *in, size_t inlen,
           char *out, size_t room) {
    iconv_t cd = iconv_open(to, from);
    if (cd == kNoCd) return -1;
    char *ip = const_cast<char *>(in);
    char *op = out;
    size_t left = room;
    size_t r = iconv(cd, &ip, &inlen, &op, &left);
    if (r != static_cast<size_t>(-1)) r = iconv(cd, nullptr, nullptr, &op, &left);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1) || inlen != 0) return -1;
    return static_cast<long>(room - left);
}

bool ascii_compatible_source(const char *from) {
    char out[8];
    return probe("UTF-32BE", from, "A", 1, out, sizeof out) == 4 &&
           memcmp(out, "\0\0\0A", 4) == 0;
}

bool ascii_compatible_target(const char *to) {
    char out[8];
    return probe(to, "UTF-32BE", "\0\0\0A", 4, out, sizeof out) == 1 && out[0] == 'A';
}

int backslash_flags(const char *to, const char *from) {
    int flags = 0;
    char out[16];
    if (ascii_compatible_source(from)) {
        long n = probe("UTF-32BE", from, "\\", 1, out, sizeof out);
        if (n != 4 || memcmp(out, "\0\0\0\\", 4) != 0) flags |= kBackslashFrom;
    }
    if (ascii_compatible_target(to)) {
        long n = probe(to, "UTF-32BE", "\0\0\0\\", 4, out, sizeof out);
        if (n != 1 || out[0] != '\\') flags |= kBackslashTo;
    }
    return flags;
}

// Names kept for the helpers opened on demand.
struct Names {
    char to[kMaxName];
    char from[kMaxName];
};

Names *names_of(ldap_iconv_t h) { return reinterpret_cast<Names *>(h + 1); }

iconv_t decoder(ldap_iconv_t h) {
    if (!h->zi_decode) {
        iconv_t cd = iconv_open("UTF-32BE", names_of(h)->from);
        if (cd == kNoCd) return kNoCd;
        h->zi_decode = cd;
    }
    return cd_of(h->zi_decode);
}

iconv_t encoder(ldap_iconv_t h) {
    if (!h->zi_encode) {
        iconv_t cd = iconv_open(names_of(h)->to, "UTF-32BE");
        if (cd == kNoCd) return kNoCd;
        h->zi_encode = cd;
    }
    return cd_of(h->zi_encode);
}

// Decodes one character at *in; its UTF-32BE value goes to `unit`.
// Returns 0, or an errno value (EINVAL, EILSEQ).
int decode_one(ldap_iconv_t h, char **in, size_t *inleft, char unit[4]) {
    iconv_t cd = decoder(h);
    if (cd == kNoCd) return EILSEQ;
    char *op = unit;
    size_t room = 4;
    size_t r = iconv(cd, in, inleft, &op, &room);
    if (room == 0) return 0;  // one whole unit: done, whatever r says
    if (r == static_cast<size_t>(-1)) return errno == EINVAL ? EINVAL : EILSEQ;
    return EILSEQ;  // a character that decodes to nothing or to several
}

// True when the character at `in` is a valid character of the source.
bool valid_source_char(ldap_iconv_t h, const char *in, size_t inleft) {
    iconv_t cd = decoder(h);
    if (cd == kNoCd) return false;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char unit[4];
    char *ip = const_cast<char *>(in);
    size_t left = inleft;
    return decode_one(h, &ip, &left, unit) == 0;
}

int convert_by_char(ldap_iconv_t h, char **inbuf, size_t *inleft, char **outbuf,
                    size_t *outleft) {
    iconv_t enc = encoder(h);
    if (enc == kNoCd) {
        errno = EILSEQ;
        return -1;
    }
    while (*inleft > 0) {
        char *start = *inbuf;
        size_t startleft = *inleft;
        char unit[4];
        int e = decode_one(h, inbuf, inleft, unit);
        if (e) {
            *inbuf = start;
            *inleft = startleft;
            errno = e;
            return -1;
        }
        if ((h->zi_flags & kBackslashFrom) && startleft - *inleft == 1 && *start == '\\')
            memcpy(unit, "\0\0\0\\", 4);
        if ((h->zi_flags & kBackslashTo) && memcmp(unit, "\0\0\0\\", 4) == 0) {
            if (*outleft < 1) {
                *inbuf = start;
                *inleft = startleft;
                errno = E2BIG;
                return -1;
            }
            *(*outbuf)++ = '\\';
            --*outleft;
            continue;
        }
        char *up = unit;
        size_t ulen = 4;
        if (iconv(enc, &up, &ulen, outbuf, outleft) == static_cast<size_t>(-1)) {
            int err = errno;
            *inbuf = start;
            *inleft = startleft;
            errno = err == EILSEQ ? ENOENT : err;
            return -1;
        }
    }
    return 0;
}

} // namespace

extern "C" {

ZEPICONV_API ldap_iconv_t ldap_iconv_open(const char *tocode, const char *fromcode) {
    // The names follow the record so that the helpers can be opened later.
    ldap_iconv_t h = static_cast<ldap_iconv_t>(calloc(1, sizeof(zep_iconv) + sizeof(Names)));
    if (!h) return nullptr;
    h->zi_magic = kMagic;
    h->zi_status = ZEP_ICONV_FAILED;
    h->zi_errno = EINVAL;
    Names *nm = names_of(h);
    bool path_to = false, path_from = false;
    if (!map_name(tocode, nm->to, &path_to) || !map_name(fromcode, nm->from, &path_from))
        return h;
    iconv_t cd = iconv_open(nm->to, nm->from);
    if (cd == kNoCd) {
        h->zi_errno = errno;
        return h;
    }
    h->zi_cd = cd;
    if (path_to || path_from) h->zi_flags = backslash_flags(nm->to, nm->from);
    h->zi_status = 0;
    h->zi_errno = 0;
    return h;
}

ZEPICONV_API int ldap_iconv(ldap_iconv_t h, char **inbuf, size_t *inleft, char **outbuf,
                            size_t *outleft) {
    if (!h || h->zi_magic != kMagic || h->zi_status != 0) {
        errno = EBADF;
        return -1;
    }
    iconv_t cd = cd_of(h->zi_cd);
    if (!inbuf || !*inbuf) {
        if (h->zi_decode) iconv(cd_of(h->zi_decode), nullptr, nullptr, nullptr, nullptr);
        if (h->zi_encode) {
            iconv_t enc = cd_of(h->zi_encode);
            if (outbuf && *outbuf && outleft)
                iconv(enc, nullptr, nullptr, outbuf, outleft);
            else
                iconv(enc, nullptr, nullptr, nullptr, nullptr);
        }
        size_t r = (outbuf && *outbuf && outleft) ? iconv(cd, nullptr, nullptr, outbuf, outleft)
                                                  : iconv(cd, nullptr, nullptr, nullptr, nullptr);
        return r == static_cast<size_t>(-1) ? -1 : 0;
    }
    if (!inleft || !outbuf || !*outbuf || !outleft) {
        errno = EINVAL;
        return -1;
    }
    if (h->zi_flags & (kBackslashFrom | kBackslashTo))
        return convert_by_char(h, inbuf, inleft, outbuf, outleft);
    if (iconv(cd, inbuf, inleft, outbuf, outleft) != static_cast<size_t>(-1)) return 0;
    int err = errno;
    if (err == EILSEQ && valid_source_char(h, *inbuf, *inleft)) err = ENOENT;
    errno = err;
    return -1;
}

ZEPICONV_API int ldap_iconv_close(ldap_iconv_t h) {
    if (!h || h->zi_magic != kMagic) {
        errno = EBADF;
        return -1;
    }
    if (h->zi_cd) iconv_close(cd_of(h->zi_cd));
    if (h->zi_decode) iconv_close(cd_of(h->zi_decode));
    if (h->zi_encode) iconv_close(cd_of(h->zi_encode));
    h->zi_magic = 0;
    free(h);
    return 0;
}

ZEPICONV_API char *ldap_nl_langinfo(int item) {
    if (item != ZEP_CODESET) return nullptr;
    const char *cs = nl_langinfo(CODESET);
    return cs && *cs ? strdup(cs) : nullptr;
}

} // extern "C"
