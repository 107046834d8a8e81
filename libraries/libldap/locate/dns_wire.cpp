// dns_wire.cpp - name decompression and the section walk of a DNS reply,
// for systems whose C library has no ns_name_unpack or ns_initparse. The
// Linux build compares them with glibc's in its tests.
#include "locate/dns_wire.h"

#include <string.h>

namespace dns_wire {

namespace {

unsigned get16(const unsigned char *p) noexcept { return static_cast<unsigned>(p[0] << 8 | p[1]); }

// The octets a name takes at p, without following pointers; 0 when it
// runs past eom or uses a reserved label type.
size_t skip_name(const unsigned char *p, const unsigned char *eom) noexcept {
    const unsigned char *start = p;
    while (p < eom) {
        unsigned c = *p;
        if ((c & 0xC0) == 0xC0) return p + 2 <= eom ? static_cast<size_t>(p + 2 - start) : 0;
        if (c & 0xC0) return 0;
        if (c == 0) return static_cast<size_t>(p + 1 - start);
        if (static_cast<size_t>(eom - p) < c + 1u) return 0;
        p += c + 1;
    }
    return 0;
}

} // namespace

int name_unpack(const unsigned char *msg, const unsigned char *eom, const unsigned char *src, unsigned char *dst,
                size_t dstsize) noexcept {
    if (!msg || !eom || !src || !dst || src < msg || src >= eom || eom <= msg) return -1;
    const size_t msglen = static_cast<size_t>(eom - msg);
    const unsigned char *p = src;
    long consumed = -1;
    size_t out = 0;
    // Every pointer jump visits at least two octets of the reply: more
    // jumps than the reply has octets can only be a loop.
    size_t visited = 0;
    for (;;) {
        if (p >= eom) return -1;
        unsigned c = *p;
        if ((c & 0xC0) == 0xC0) {
            if (p + 1 >= eom) return -1;
            size_t off = (static_cast<size_t>(c & 0x3F) << 8) | p[1];
            if (off >= msglen) return -1;
            if (consumed < 0) consumed = static_cast<long>(p + 2 - src);
            visited += 2;
            if (visited >= msglen) return -1;
            p = msg + off;
            continue;
        }
        if (c & 0xC0) return -1;
        if (static_cast<size_t>(eom - p) < c + 1u) return -1;
        if (out + c + 1 > dstsize || out + c + 1 > kMaxName) return -1;
        dst[out++] = static_cast<unsigned char>(c);
        if (c == 0) {
            if (consumed < 0) consumed = static_cast<long>(p + 1 - src);
            return static_cast<int>(consumed);
        }
        memcpy(dst + out, p + 1, c);
        out += c;
        visited += c + 1;
        p += c + 1;
    }
}

bool sections_fit(const unsigned char *msg, size_t len) noexcept {
    if (!msg || len < kHeaderSize) return false;
    const unsigned char *eom = msg + len;
    const unsigned char *p = msg + kHeaderSize;
    for (int section = 0; section < 4; ++section) {
        unsigned count = get16(msg + 4 + 2 * section);
        for (unsigned i = 0; i < count; ++i) {
            size_t n = skip_name(p, eom);
            if (n == 0) return false;
            p += n;
            size_t fixed = section == 0 ? 4 : 10;
            if (static_cast<size_t>(eom - p) < fixed) return false;
            if (section != 0) {
                size_t rdlen = get16(p + 8);
                if (static_cast<size_t>(eom - p) - fixed < rdlen) return false;
                p += rdlen;
            }
            p += fixed;
        }
    }
    return p == eom;
}

bool answer_at(const unsigned char *msg, size_t len, unsigned index, Record *out) noexcept {
    if (!msg || !out || len < kHeaderSize) return false;
    const unsigned char *eom = msg + len;
    const unsigned char *p = msg + kHeaderSize;
    unsigned questions = get16(msg + 4), answers = get16(msg + 6);
    if (index >= answers) return false;
    for (unsigned i = 0; i < questions; ++i) {
        size_t n = skip_name(p, eom);
        if (n == 0 || static_cast<size_t>(eom - p) < n + 4) return false;
        p += n + 4;
    }
    for (unsigned i = 0;; ++i) {
        size_t n = skip_name(p, eom);
        if (n == 0 || static_cast<size_t>(eom - p) < n + 10) return false;
        // The record's owner must decompress, as it must for glibc's
        // record reader.
        unsigned char owner[kMaxName];
        if (i == index && name_unpack(msg, eom, p, owner, sizeof owner) < 0) return false;
        p += n;
        size_t rdlen = get16(p + 8);
        if (static_cast<size_t>(eom - p) - 10 < rdlen) return false;
        if (i == index) {
            out->type = get16(p);
            out->rdata = p + 10;
            out->rdlen = rdlen;
            return true;
        }
        p += 10 + rdlen;
    }
}

} // namespace dns_wire
