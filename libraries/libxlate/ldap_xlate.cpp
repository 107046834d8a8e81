/*
 * ldap_xlate.cpp - conversion between the local code page and UTF-8 (or
 * UCS-2): opening converters, converting in pieces, the buffer-owning
 * procedures of the BER codec and the caller-buffer functions.
 *
 * Locks: every converter open and every conversion runs under the
 * translation lock, so a converter is never used by two threads at once.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "common/alloc.h"
#include "common/lock.h"
#include "debug/ldapdbg.h"
#include "ldap.h"
#include "libxlate/xlate.h"

namespace {

// Converts text between the process's local code page and UTF-8 or UCS-2, using one cached
// converter per direction. The public entry points and the buffer-owning procedures both end up in
// ldap_xlate_codepage, which takes the lock, has xlate_open_converter supply a current converter
// and then runs the conversion in pieces or along the Unicode route. Progress is reported through
// the counts: *inlen falls by what was consumed and *outlen by what was written, so callers work
// out the result length by subtraction. The cached converters and reopen flags live in the shared
// xlate_state, so they may be touched only while the lock is held.
constexpr size_t kMaxConverterName = 256;
constexpr char kPathSuffix[] = "@path=yes";

// Holds the lock for a scope, so every early return releases it. rc must be checked after
// construction; the destructor unlocks only what was really acquired.
struct TranslationLock {
    int rc = ldap_global_lock(LdapGlobalLock::Translation);
    ~TranslationLock() {
        if (rc == 0) ldap_global_unlock(LdapGlobalLock::Translation);
    }
};

bool from_local(int kind) {
    return kind == XLATE_LOCAL_TO_UTF8 || kind == XLATE_LOCAL_TO_UCS2;
}

// Only the exact spellings YES and yes count. The setting is read when a converter is opened, so a
// change does not affect one already cached.
bool backslash_wanted() {
    char *v = ldap_getenv("LDAP_BACKSLASH");
    bool yes = v && (strcmp(v, "YES") == 0 || strcmp(v, "yes") == 0);
    free(v);
    return yes;
}

// Only the first letter is tested, so "y" and "Yes" both select the route.
bool unicode_route() {
    char *v = ldap_getenv("LDAP_USE_UNICODE");
    bool yes = v && (v[0] == 'y' || v[0] == 'Y');
    free(v);
    return yes;
}

// Clearing xc_cd is what forces the next xlate_open_converter to open again; the old generation
// stamp may stay behind.
void close_converter(xlate_converter &c) {
    if (c.xc_cd) ldap_iconv_close(c.xc_cd);
    c.xc_cd = nullptr;
    free(c.xc_name);
    c.xc_name = nullptr;
}

// Codes outside the four known ones share one result, so they are counted in *others to let the
// caller limit how often it carries on after them.
int map_errno(int err, int *others) {
    switch (err) {
    case ENOENT: return LDAP_XLATE_NO_MAPPING;
    case EILSEQ: return LDAP_XLATE_EILSEQ;
    case E2BIG: return LDAP_XLATE_E2BIG;
    case EINVAL: return LDAP_XLATE_EINVAL;
    default: ++*others; return LDAP_LOCAL_ERROR;
    }
}

} // namespace

int xlate_open_converter(int kind, const char *name, int *reopen) noexcept {
    xlate_state *st = xlate_state_get();
    xlate_converter &c = st->xs_conv[kind];
    // A converter opened for another code page or another name is stale
    // whatever the caller's flag says (its family may have cleared the flag
    // through a different converter).
    if (c.xc_cd && !*reopen && c.xc_gen == st->xs_gen && strcmp(c.xc_name, name) == 0)
        return LDAP_SUCCESS;
    // A code page that could not be settled before (no memory) is tried
    // again rather than failing every conversion from then on.
    if (!st->xs_locale && ldap_set_locale("") != LDAP_SUCCESS) return LDAP_LOCAL_ERROR;
    if (!st->xs_codepage && ldap_set_iconv_local_codepage(nullptr) != LDAP_SUCCESS)
        return LDAP_LOCAL_ERROR;
    // The locale path is set only while this kind has no open converter; replacing a stale one
    // skips the step.
    if (!c.xc_cd) {
        int rc = xlate_set_locpath();
        if (rc != LDAP_SUCCESS) return rc;
    }
    // The old converter goes before the new one is opened. If a later step fails, the slot stays
    // empty and the next call tries again, even though the flag is already cleared.
    close_converter(c);
    *reopen = 0;
    if (!st->xs_codepage) return LDAP_LOCAL_ERROR;

    const char *local = st->xs_codepage;
    // The name is the target when converting from local and the source otherwise: kind 1 with
    // "UTF-8" opens from UTF-8 to the local code page.
    const char *target = from_local(kind) ? name : local;
    const char *source = from_local(kind) ? local : name;
    char tbuf[kMaxConverterName];
    int n = snprintf(tbuf, sizeof tbuf, "%s%s", target, backslash_wanted() ? kPathSuffix : "");
    // A truncated name could select a different converter, so it is refused. With the 9-character
    // suffix, a target of up to 246 characters fits.
    if (n < 0 || static_cast<size_t>(n) >= sizeof tbuf) return LDAP_LOCAL_ERROR;

    char *keep = ldap_int_strdup(name);
    if (!keep) return LDAP_NO_MEMORY;
    ldap_iconv_t cd = ldap_iconv_open(tbuf, source);
    // A failed open may still return a descriptor, which has to be closed as well.
    if (!cd || cd->zi_status == ZEP_ICONV_FAILED) {
        LDAP_TRACE(LDAP_DBG_XLATE, "ldap_iconv_open(%s, %s) failed", tbuf, source);
        if (cd) ldap_iconv_close(cd);
        free(keep);
        return cd ? LDAP_LOCAL_ERROR : LDAP_NO_MEMORY;
    }
    c.xc_cd = cd;
    c.xc_name = keep;
    c.xc_gen = st->xs_gen;
    return LDAP_SUCCESS;
}

int xlate_convert_pieces(ldap_iconv_t cd, char **in, size_t *inlen, char **out,
                         size_t *outlen) noexcept {
    int rc = LDAP_SUCCESS;
    int others = 0;
    // Returns the cached converter to its initial shift state, so nothing left by an earlier
    // conversion affects this one.
    ldap_iconv(cd, nullptr, nullptr, nullptr, nullptr);
    while (*inlen > 0) {
        // An input of 4500 octets goes through as 2000, 2000 and 500. If the first piece stops one
        // octet short, 1999 are consumed and the second piece starts at that octet.
        size_t piece = *inlen < XLATE_PIECE ? *inlen : XLATE_PIECE;
        size_t left = piece;
        int r = ldap_iconv(cd, in, &left, out, outlen);
        size_t done = piece - left;
        *inlen -= done;
        if (r == 0) {
            rc = LDAP_SUCCESS;
            continue;
        }
        int err = errno;
        rc = map_errno(err, &others);
        // Unmappable or invalid input ends the run at once, as does a second unlisted error. Other
        // errors are retried as long as the last call consumed something, so a full output buffer
        // is reported once no progress is made.
        if (rc == LDAP_XLATE_NO_MAPPING || rc == LDAP_XLATE_EILSEQ || others > 1) return rc;
        // A piece may end inside a character; the next piece starts with it.
        if (done == 0) return rc;
    }
    // Writes any closing shift sequence a stateful code page needs; this too can run out of room.
    if (rc == LDAP_SUCCESS && ldap_iconv(cd, nullptr, nullptr, out, outlen) != 0)
        rc = errno == E2BIG ? LDAP_XLATE_E2BIG : LDAP_LOCAL_ERROR;
    return rc;
}

extern "C" {

VELORN_API int ldap_xlate_codepage(char **inbuf, size_t *inlen, char **outbuf, size_t *outlen,
                                   const char *name, int type, int *reopen) noexcept {
    if (!inbuf || !inlen || !outbuf || !outlen || !name) return LDAP_PARAM_ERROR;
    if (type < XLATE_LOCAL_TO_UTF8 || type > XLATE_UCS2_TO_LOCAL) return LDAP_SUCCESS;
    if ((!*inbuf && *inlen) || (!*outbuf && *outlen)) return LDAP_PARAM_ERROR;
    bool unicode = type <= XLATE_UTF8_TO_LOCAL && unicode_route();

    TranslationLock lock;
    if (lock.rc != 0) return LDAP_LOCK_ERROR;
    xlate_state *st = xlate_state_get();
    // The flag follows the caller's type, even when the Unicode route below switches to a UCS-2
    // converter.
    int *flag = reopen ? reopen : &st->xs_reopen[type];
    int kind = type;
    const char *cname = name;
    if (unicode) {
        kind = type == XLATE_LOCAL_TO_UTF8 ? XLATE_LOCAL_TO_UCS2 : XLATE_UCS2_TO_LOCAL;
        cname = "UCS-2";
    }
    int rc = xlate_open_converter(kind, cname, flag);
    if (rc != LDAP_SUCCESS) return rc;
    ldap_iconv_t cd = st->xs_conv[kind].xc_cd;

    char *start = *inbuf;
    size_t before = *inlen;
    LDAP_TRACE_DUMP(LDAP_LEVEL_XLATE, start, before, "ldap_xlate_codepage: input");
    // A copy is advanced, so *outbuf still marks the start of the output, while *inbuf moves past
    // the consumed input.
    char *out = *outbuf;
    size_t room = *outlen;
    if (!unicode)
        rc = xlate_convert_pieces(cd, inbuf, inlen, &out, outlen);
    else if (type == XLATE_LOCAL_TO_UTF8)
        rc = xlate_unicode_local_to_utf8(cd, inbuf, inlen, &out, outlen);
    else
        rc = xlate_unicode_utf8_to_local(cd, inbuf, inlen, &out, outlen);
    LDAP_TRACE_DUMP(LDAP_LEVEL_XLATE, *outbuf, room - *outlen, "ldap_xlate_codepage: output");
    if (rc != LDAP_SUCCESS)
        LDAP_TRACE(LDAP_DBG_XLATE, "ldap_xlate_codepage: type %d, rc=%d, %zu of %zu octets left\n",
                   type, rc, *inlen, before);
    return rc;
}

namespace {

int caller_buffer(const char *inbuf, size_t *inlen, char *outbuf, size_t *outlen,
                  const char *name, int type) {
    if (!inbuf || !inlen || !outbuf || !outlen) return LDAP_PARAM_ERROR;
    char *in = const_cast<char *>(inbuf);
    char *out = outbuf;
    return ldap_xlate_codepage(&in, inlen, &out, outlen, name, type, nullptr);
}

// The buffer-owning form: the result replaces *buf only on success.
int owning(char **buf, size_t *len, int free_input, int type) {
    if (!buf || !len || (!*buf && *len)) return LDAP_PARAM_ERROR;
    size_t n = *len;
    // Keeps 3 * n + 1 from wrapping around. For n = 5, cap is 15 and 16 octets are allocated; if 9
    // remain unused, *len becomes 6.
    if (n > (static_cast<size_t>(-1) - 1) / 3) return LDAP_NO_MEMORY;
    size_t cap = 3 * n;
    // One spare zero octet: callers may treat the result as a string.
    char *out = static_cast<char *>(ldap_int_calloc(1, cap + 1));
    if (!out) return LDAP_NO_MEMORY;
    char *in = *buf;
    size_t inlen = n;
    char *op = out;
    size_t room = cap;
    int rc = LDAP_SUCCESS;
    // Empty input skips the converter and still yields an allocated, terminated empty string.
    if (n > 0) rc = ldap_xlate_codepage(&in, &inlen, &op, &room, "UTF-8", type, nullptr);
    if (rc != LDAP_SUCCESS) {
        free(out);
        return rc;
    }
    // The input can be released only now, because the conversion reads from it and a failure must
    // leave it intact.
    if (free_input) free(*buf);
    *buf = out;
    *len = cap - room;
    return LDAP_SUCCESS;
}

} // namespace

VELORN_API int ldap_xlate_local_to_utf8(const char *inbuf, size_t *inlen, char *outbuf,
                                        size_t *outlen) noexcept {
    return caller_buffer(inbuf, inlen, outbuf, outlen, "UTF-8", XLATE_LOCAL_TO_UTF8);
}

VELORN_API int ldap_xlate_utf8_to_local(const char *inbuf, size_t *inlen, char *outbuf,
                                        size_t *outlen) noexcept {
    return caller_buffer(inbuf, inlen, outbuf, outlen, "UTF-8", XLATE_UTF8_TO_LOCAL);
}

VELORN_API int ldap_xlate_local_to_unicode(const char *inbuf, size_t *inlen, char *outbuf,
                                           size_t *outlen) noexcept {
    return caller_buffer(inbuf, inlen, outbuf, outlen, "UCS-2", XLATE_LOCAL_TO_UCS2);
}

VELORN_API int ldap_xlate_unicode_to_local(const char *inbuf, size_t *inlen, char *outbuf,
                                           size_t *outlen) noexcept {
    return caller_buffer(inbuf, inlen, outbuf, outlen, "UCS-2", XLATE_UCS2_TO_LOCAL);
}

VELORN_API int ldap_xlate_local_to_utf8_wrp(const char *inbuf, char **outbuf) noexcept {
    if (!inbuf) {
        LDAP_TRACE(LDAP_DBG_XLATE, "ldap_xlate_local_to_utf8_wrp: inbufp passed in as NULL!\n");
        return 1;
    }
    if (!outbuf) return LDAP_PARAM_ERROR;
    *outbuf = nullptr;
    char buf[1024];
    memset(buf, 0, sizeof buf);
    size_t inlen = strlen(inbuf);
    // Holding back one octet of the zeroed buffer keeps the result terminated for the strdup.
    // Results over 1023 octets fail instead of being cut.
    size_t room = sizeof buf - 1;
    int rc = ldap_xlate_local_to_utf8(inbuf, &inlen, buf, &room);
    if (rc != LDAP_SUCCESS) return rc;
    *outbuf = ldap_int_strdup(buf);
    return *outbuf ? LDAP_SUCCESS : LDAP_NO_MEMORY;
}

} // extern "C"

int xlate_local_to_utf8(char **buf, size_t *len, int free_input) noexcept {
    return owning(buf, len, free_input, XLATE_LOCAL_TO_UTF8);
}

int xlate_utf8_to_local(char **buf, size_t *len, int free_input) noexcept {
    return owning(buf, len, free_input, XLATE_UTF8_TO_LOCAL);
}

// Copies the octets unchanged and adds a terminator that *len does not count.
int xlate_local_to_ascii(char **buf, size_t *len, int) noexcept {
    if (!buf || !*buf || !len) return 1;
    char *copy = static_cast<char *>(ldap_int_malloc(*len + 1));
    if (!copy) return 1;
    memcpy(copy, *buf, *len);
    copy[*len] = '\0';
    // The caller still owns and releases the original.
    *buf = copy;
    return 0;
}

// Leaves the buffer and length as they are, so no new buffer arises for the caller to release.
int xlate_ascii_to_local(char **, size_t *, int) noexcept { return 0; }
