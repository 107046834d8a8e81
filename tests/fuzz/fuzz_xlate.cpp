// fuzz_xlate.cpp - arbitrary bytes through the translation paths: UTF-8
// to the local code page and back, with the byte-for-byte round trip
// checked where the code page makes it exact, tight output rooms, the
// Unicode route and the library's own UTF-8 decoder.
//
// Input: byte 0 picks the code page, byte 1 the options (bit 0 Unicode
// route, bit 1 backslash rule, bits 2-7 the output room of the tight
// pass); the rest is the text.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ldap.h"
#include "libxlate/xlate.h"

namespace {

const char *const kCodepages[] = {"ISO88591", "ISO885915", "EUCJP",  "SJIS", "1252",
                                  "850",      "GB18030",   "UTF-8", "949",  "BIG5"};
constexpr size_t kPages = sizeof kCodepages / sizeof kCodepages[0];

void check(bool ok) {
    if (!ok) abort();
}

int current_options = -1;
size_t current_page = kPages;

void settle(size_t page, int options) {
    if (page == current_page && options == current_options) return;
    if (options & 1) setenv("LDAP_USE_UNICODE", "y", 1); else unsetenv("LDAP_USE_UNICODE");
    if (options & 2) setenv("LDAP_BACKSLASH", "yes", 1); else unsetenv("LDAP_BACKSLASH");
    check(ldap_set_iconv_local_codepage(kCodepages[page]) == LDAP_SUCCESS);
    current_page = page;
    current_options = options;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    size_t page = data[0] % kPages;
    int options = data[1] & 3;
    size_t tight = data[1] >> 2;
    settle(page, options);
    const char *text = reinterpret_cast<const char *>(data + 2);
    size_t len = size - 2;

    // The codec's form, both ways; a failure leaves the buffer alone.
    char *buf = static_cast<char *>(malloc(len ? len : 1));
    memcpy(buf, text, len);
    char *orig = buf;
    size_t blen = len;
    int rc = xlate_utf8_to_local(&buf, &blen, 0);
    if (rc != LDAP_SUCCESS) {
        check(buf == orig && blen == len);
    } else {
        check(blen <= 3 * len);
        char *local = buf;
        size_t llen = blen;
        int back = xlate_local_to_utf8(&buf, &blen, 0);
        if (back == LDAP_SUCCESS) {
            check(blen <= 3 * llen);
            free(buf);
        }
        free(local);
    }
    free(orig);

    // Local to UTF-8 and back is exact for a single-byte page where every
    // byte is a character.
    if (strcmp(kCodepages[page], "ISO88591") == 0 && !(options & 2)) {
        char *u = static_cast<char *>(malloc(len ? len : 1));
        memcpy(u, text, len);
        size_t ulen = len;
        check(xlate_local_to_utf8(&u, &ulen, 1) == LDAP_SUCCESS);
        check(xlate_utf8_to_local(&u, &ulen, 1) == LDAP_SUCCESS);
        check(ulen == len && memcmp(u, text, len) == 0);
        free(u);
    }

    // A tight caller buffer: the counts stay within what was handed in.
    char out[64];
    size_t inlen = len, room = tight;
    rc = ldap_xlate_local_to_utf8(text, &inlen, out, &room);
    check(inlen <= len && room <= tight);
    if (rc == LDAP_SUCCESS) check(inlen == 0);
    inlen = len;
    room = tight;
    rc = ldap_xlate_utf8_to_local(text, &inlen, out, &room);
    check(inlen <= len && room <= tight);

    // The own decoder never reads past the end.
    const unsigned char *p = data + 2;
    size_t left = len;
    while (left) {
        uint32_t v;
        size_t used;
        if (xlate_utf8_decode(p, left, &v, &used) != LDAP_SUCCESS) break;
        check(used >= 1 && used <= left);
        unsigned char enc[8];
        check(xlate_utf8_encode(v, enc) <= used);  // the shortest form is never longer
        p += used;
        left -= used;
    }
    return 0;
}
