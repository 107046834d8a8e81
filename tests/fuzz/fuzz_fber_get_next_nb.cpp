// fuzz_fber_get_next_nb.cpp - the resumable element reader fed through a
// Unix socket pair (or a stand-in secure socket) in chunks whose sizes come
// from the input, then the contents of each element read decoded with the
// formats the message layer uses on responses.
//
// Input: one control octet (bit 0x80: secure socket; bit 0x40: a limit on
// the element size of 16, 32, ... 128 octets from bits 0x38; low bits:
// first format), then records of one length octet (chunk of 1 to 16 octets)
// followed by that chunk. The reader must finish every element with a tag
// or -1 once the peer has closed; a reader that keeps saying "would block"
// after the end of the stream aborts the run.
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core.h"
#include "liblber/fber_io.h"
#include "scanf_slots.h"

namespace {

using velorn_fuzz::Slot;

const char *const kFormats[] = {
    "i{eaa}",          // a result
    "i{eaa{v}}",       // a result with referrals
    "i{eaaO}",         // bind or extended response tail
    "i{a{{a[V]}}}",    // a search entry with one attribute
    "i{a[v]}",         // a search reference
    "ix{{abo}}",       // skip the operation, then one control
    "it",
};
constexpr size_t kNumFormats = sizeof(kFormats) / sizeof(kFormats[0]);

void decode(BerElement *ber, const char *fmt) {
    Slot s[8];
    struct berval bv = {0, nullptr};
    memset(s, 0, sizeof s);
    void *a[8] = {};
    int n = 0, k = 0;
    for (const char *f = fmt; *f; ++f) {
        if (*f == 'o') a[n++] = &bv;
        else if (strchr("aObietvV", *f)) a[n++] = &s[k++];
    }
    fber_scanf(ber, fmt, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
    k = 0;
    for (const char *f = fmt; *f; ++f) {
        switch (*f) {
        case 'a': free(s[k++].str); break;
        case 'O': ber_bvfree(s[k++].bvp); break;
        case 'V': ber_bvecfree(s[k++].bvv); break;
        case 'v':
            if (char **v = s[k++].strv) {
                for (char **p = v; *p; ++p) free(*p);
                free(v);
            }
            break;
        case 'b': case 'i': case 'e': case 't': ++k; break;
        default: break;
        }
    }
    free(bv.bv_val);
}

// The stand-in kit: octets become readable one chunk at a time.
struct Kit {
    const uint8_t *data = nullptr;
    size_t avail = 0;   // octets released so far
    size_t pos = 0;
    bool closed = false;
};
Kit g_kit;

int kit_read(void *, char *buf, int count, int *done) {
    if (!buf) {
        *done = static_cast<int>(g_kit.avail - g_kit.pos);
        return 0;
    }
    if (g_kit.pos == g_kit.avail) {
        if (g_kit.closed) return 420;   // "Socket closed"
        return LBER_KIT_WOULD_BLOCK;
    }
    size_t n = g_kit.avail - g_kit.pos;
    if (n > static_cast<size_t>(count)) n = static_cast<size_t>(count);
    memcpy(buf, g_kit.data + g_kit.pos, n);
    g_kit.pos += n;
    *done = static_cast<int>(n);
    return 0;
}
int kit_write(void *, const char *, int, int *) { return LBER_KIT_IO_ERROR; }
const char *kit_text(int) { return "stand-in kit"; }
const lber_secure_ops kKitOps = {kit_read, kit_write, kit_text};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t ctl = data[0];
    const bool secure = (ctl & 0x80) != 0;
    const uint8_t *p = data + 1;
    const uint8_t *end = data + size;

    // The chunks, laid out back to back for the stand-in kit.
    uint8_t *stream = static_cast<uint8_t *>(malloc(size));
    if (!stream) return 0;
    size_t bounds[4096];
    size_t nchunks = 0, slen = 0;
    while (p < end && nchunks < sizeof bounds / sizeof bounds[0]) {
        size_t n = (*p++ & 0x0f) + 1;
        if (n > static_cast<size_t>(end - p)) n = static_cast<size_t>(end - p);
        memcpy(stream + slen, p, n);
        p += n;
        slen += n;
        bounds[nchunks++] = slen;
    }

    int fd[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) {
        free(stream);
        return 0;
    }
    fcntl(fd[0], F_SETFL, fcntl(fd[0], F_GETFL) | O_NONBLOCK);
    ldap_sockbuf sb{};
    sb.sb_sd = fd[0];
    if (ctl & 0x40) sb.sb_max_incoming = 16u * (((ctl >> 3) & 7u) + 1);
    const ber_len_t limit = sb.sb_max_incoming ? sb.sb_max_incoming : 0x7FFFFFFEu;
    void *kit_ref = &g_kit;
    if (secure) {
        g_kit = Kit();
        g_kit.data = stream;
        sb.sb_ssl = &kit_ref;
        lber_set_secure_ops(&kKitOps);
    }

    size_t next = 0;   // next chunk to release
    size_t sent = 0;
    auto release_chunk = [&]() -> bool {
        if (next == nchunks) {
            if (secure) g_kit.closed = true;
            else if (fd[1] >= 0) {
                close(fd[1]);
                fd[1] = -1;
            }
            return false;
        }
        size_t upto = bounds[next++];
        if (secure) {
            g_kit.avail = upto;
        } else {
            ssize_t w = send(fd[1], stream + sent, upto - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w > 0) sent += static_cast<size_t>(w);
        }
        return true;
    };

    size_t fmt = ctl % kNumFormats;
    for (int element = 0; element < 4; ++element) {
        BerElement *ber = fber_alloc_sized(0);
        if (!ber) break;
        ber_int_t state = 0;
        ber_tag_t rc = FBER_WOULD_BLOCK;
        bool at_end = false;
        while (rc == FBER_WOULD_BLOCK) {
            rc = fber_get_next_nb(&sb, ber, &state);
            if (rc != FBER_WOULD_BLOCK) break;
            if (at_end) abort();   // the stream is over: no more waiting
            at_end = !release_chunk();
        }
        // Too large is said only of a refused length, and then nothing was
        // allocated; a whole element stays within the limit, its buffer
        // exactly its contents and a zero spare octet.
        if (sb.sb_last_error == LBER_ERR_TOO_LARGE && (rc != LBER_ERROR || ber->ber_ptr)) abort();
        if (rc != LBER_ERROR && (ber->ber_len > limit || *ber->ber_end != '\0' || state != 0 ||
                                 ber->ber_end - ber->ber_ptr != static_cast<long>(ber->ber_len)))
            abort();
        if (rc != LBER_ERROR) {
            char *start = ber->ber_ptr;
            for (size_t i = 0; i < 2; ++i) {
                ber->ber_ptr = start;
                decode(ber, kFormats[(fmt + i) % kNumFormats]);
                fber_terminate_string(ber);
            }
        } else if (ber->ber_ptr && ber->ber_buf != ber->ber_ptr) {
            abort();   // a failed read must leave the buffer start in place
        }
        fber_free(ber);
        if (rc == LBER_ERROR) break;
    }

    if (secure) lber_set_secure_ops(nullptr);
    ber_sockbuf_free_readahead(&sb);
    close(fd[0]);
    if (fd[1] >= 0) close(fd[1]);
    free(stream);
    return 0;
}
