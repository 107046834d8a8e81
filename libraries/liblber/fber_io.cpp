// fber_io.cpp - the non-blocking stream layer of the fber kind: the
// resumable element reader (fber_get_next_nb) and writer (fber_flush_nb),
// the single read and write steps beneath them on a plain or secure socket
// part, the readiness test fber_select, and the element dumps.
//
// The reader keeps everything it needs to resume in the element (ber_tag,
// ber_len, ber_lenbuf, ber_lenread and the buffer pointers) and in the
// caller's state integer, so a would-block can happen after any octet.
// Hex dumps go through lber_trace_dump, which masks password values.
//
// Takes no locks: the message layer serialises the readers and the writers
// of one connection.
#include "liblber/fber_io.h"
#include "liblber/ber_header.h"

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "common/alloc.h"
#include "common/clock.h"
#include "debug/ldapdbg.h"
#include "liblber/sockbuf.h"
#include "net/net.h"

namespace {

constexpr ber_len_t kMaxContent = 0x7FFFFFFEu;
constexpr ber_len_t kMaxCall = 0x7FFFFFFFu;

// The kit's handle is the first member of the record sb_ssl points at.
void *kit_handle(const Sockbuf *sb) noexcept { return *static_cast<void *const *>(sb->sb_ssl); }

const char *kit_text(const lber_secure_ops *ops, int rc) noexcept {
    const char *t = ops->strerror ? ops->strerror(rc) : nullptr;
    return t ? t : "";
}


// An element's own data buffer: the heap buffer of a classic element, or
// an fber element's buffer once it has left the inline area.
// The read-ahead buffer was just filled with got octets: hands out what the
// caller asked for and keeps the rest.
int hand_out_filled(Sockbuf *sb, char *dest, size_t count, size_t got) noexcept {
    sb->sb_raptr = sb->sb_rabuf;
    sb->sb_raend = sb->sb_rabuf + got;
    size_t n = got < count ? got : count;
    memcpy(dest, sb->sb_raptr, n);
    sb->sb_raptr += n;
    return static_cast<int>(n);
}

void release_buffer(BerElement *ber) noexcept {
    if (!ber->ber_buf) return;
    if (ber_is_fber(ber) && ber->ber_buf == reinterpret_cast<char *>(ber + 1)) return;
    if (!ber_is_fber(ber) && ber_buf_inline(ber)) {
        ber->ber_buf_home = nullptr;   // the octets stay in the record, unused
        return;
    }
    free(ber->ber_buf);
}


// Waits until sd is readable or the time-out (null: none) passes: 1, 0
// on time-out, -1 with errno set. poll rather than select, so that a
// descriptor beyond FD_SETSIZE cannot overrun an fd_set; an interrupted
// wait resumes with the time that is left.
int wait_readable(int sd, const struct timeval *timeout) noexcept {
    if (timeout && (timeout->tv_sec < 0 || timeout->tv_usec < 0 || timeout->tv_usec >= 1000000)) {
        errno = EINVAL;
        return -1;
    }
    return ldap_clock::poll_until(sd, POLLIN, ldap_clock::deadline_after(timeout));
}

} // namespace

int fber_socket_read_nb(ber_len_t count, char *dest, int *would_block, Sockbuf *sb) noexcept {
    if (would_block) *would_block = 0;
    if (!sb || !would_block || !dest) return -1;
    if (count > kMaxCall) count = kMaxCall;
    // Both kinds of socket are read through the read-ahead buffer: one
    // receive (or one read from the kit, for a secure socket) takes what is
    // there up to the buffer's size, typically several whole messages, and
    // the header and contents steps are served from memory.
    if (fber_buffered(sb) > 0) {
        size_t n = static_cast<size_t>(sb->sb_raend - sb->sb_raptr);
        if (n > count) n = count;
        memcpy(dest, sb->sb_raptr, n);
        sb->sb_raptr += n;
        return static_cast<int>(n);
    }
    char *into = dest;
    size_t ask = count;
    if (count < kLberReadAhead) {
        if (!sb->sb_rabuf) {
            // Without it the reads go straight to the caller's buffer.
            sb->sb_rabuf = static_cast<char *>(ldap_int_malloc(kLberReadAhead + 1));
            sb->sb_raptr = sb->sb_raend = sb->sb_rabuf;
        }
        if (sb->sb_rabuf) {
            into = sb->sb_rabuf;
            ask = kLberReadAhead;
        }
    }
    if (sb->sb_ssl) {
        const lber_secure_ops *ops = lber_get_secure_ops();
        if (!ops || !ops->soc_read) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "Error - fber_socket_read_nb: no secure read available\n");
            return -1;
        }
        int done = 0;
        int rc = ops->soc_read(kit_handle(sb), into, static_cast<int>(ask), &done);
        if (rc == LBER_KIT_WOULD_BLOCK) {
            *would_block = 1;
            return 0;
        }
        if (rc == LBER_KIT_IO_ERROR) return -1;
        if (rc != 0) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "Error - fber_socket_read_nb: hmx_secure_soc_read() rc=%d %s\n",
                       rc, kit_text(ops, rc));
            return -1;
        }
        // A count outside what was asked for cannot be trusted as progress.
        if (done < 0 || static_cast<size_t>(done) > ask) return -1;
        if (done == 0 || into == dest) return done;
        return hand_out_filled(sb, dest, count, static_cast<size_t>(done));
    }
    long got;
    do {
        got = ldap_net::recv_some(sb->sb_sd, into, ask);
    } while (got < 0 && ldap_net::interrupted(ldap_net::last_error()));
    if (got > 0 && into != dest) return hand_out_filled(sb, dest, count, static_cast<size_t>(got));
    if (got < 0) {
        int err = ldap_net::last_error();
        LDAP_TRACE(LDAP_DBG_BER, "fber_socket_read_nb: sd=%d sockErr=%d WSAEWOULDBLOCK=%d\n", sb->sb_sd,
                   err, ldap_net::kWouldBlockError);
        if (ldap_net::would_block(err)) {
            *would_block = 1;
            return 0;
        }
        ldap_net::set_last_error(err);
        return -1;
    }
    return static_cast<int>(got);
}

size_t fber_buffered(const Sockbuf *sb) noexcept {
    return sb && sb->sb_rabuf && sb->sb_raptr < sb->sb_raend ? static_cast<size_t>(sb->sb_raend - sb->sb_raptr) : 0;
}

int FBerReadDirect_nb(ber_len_t count, Sockbuf *sb, char *dest, ber_len_t *missing) noexcept {
    if (missing) *missing = count;
    if (count == 0 || count > kMaxCall || !sb || !dest) return -1;
    ber_len_t left = count;
    while (left > 0) {
        int would_block = 0;
        int got = fber_socket_read_nb(left, dest, &would_block, sb);
        if (got < 0) break;
        if (would_block) {
            if (missing) *missing = left;
            return FBER_WOULD_BLOCK;
        }
        if (got == 0) break;   // the peer closed the connection
        dest += got;
        left -= static_cast<ber_len_t>(got);
    }
    if (missing) *missing = left;
    return left == 0 ? 0 : -1;
}

namespace {

// The header octets an element has collected so far, from the fields that
// keep them across would-block: the tag alone in ber_tag (state 0), or
// from state 2 the tag, the first length octet in ber_len and the
// long-form length octets right-aligned in ber_lenbuf.
size_t collected_header(const BerElement *ber, ber_int_t state, unsigned char *hdr) noexcept {
    if (state == 0) {
        if (ber->ber_tag == LBER_DEFAULT) return 0;
        hdr[0] = static_cast<unsigned char>(ber->ber_tag);
        return 1;
    }
    hdr[0] = static_cast<unsigned char>(ber->ber_tag);
    hdr[1] = static_cast<unsigned char>(ber->ber_len);
    size_t n = static_cast<size_t>(ber->ber_lenread);
    for (size_t i = 0; i < n; ++i) hdr[2 + i] = static_cast<unsigned char>(ber->ber_lenbuf >> (8 * (n - 1 - i)));
    return 2 + n;
}

// Keeps n collected header octets in the element's fields (see above).
void keep_header(BerElement *ber, ber_int_t *state, const unsigned char *hdr, size_t n) noexcept {
    if (n >= 1) ber->ber_tag = hdr[0];
    if (n < 2) return;
    if (*state == 0) {
        // A new element starts: whatever the record held before goes.
        release_buffer(ber);
        ber->ber_rwptr = ber->ber_ptr = ber->ber_buf = ber->ber_end = nullptr;
        *state = 2;
    }
    ber->ber_len = hdr[1];
    ber->ber_lenbuf = 0;
    for (size_t i = 2; i < n; ++i) ber->ber_lenbuf = (ber->ber_lenbuf << 8) | hdr[i];
    ber->ber_lenread = static_cast<ber_int_t>(n - 2);
}

// A header the stream cannot take. Tag 11 would read as "would block" to
// every caller and misframe the stream.
bool refused(ber_header_status st, const unsigned char *hdr, size_t n) noexcept {
    if (st != BER_HEADER_MALFORMED && (n < 1 || hdr[0] != FBER_WOULD_BLOCK)) return false;
    LDAP_TRACE(LDAP_DBG_ERRORS, "fber_get_next_nb: malformed header (tag 0x%x, %d octets)\n", hdr[0],
               static_cast<int>(n));
    return true;
}

// Reads the rest of the header, exactly the octets it still needs so that
// nothing of the contents is taken: 0 with *h complete, 11, or -1.
ber_tag_t read_header(Sockbuf *sb, BerElement *ber, ber_int_t *state, ber_header *h) noexcept {
    unsigned char hdr[6] = {0, 0, 0, 0, 0, 0};
    if (*state == 2 && (ber->ber_lenread < 0 || ber->ber_lenread > 4)) return LBER_ERROR;
    if (*state == 0 && ber->ber_tag != LBER_DEFAULT && (ber->ber_tag < 0 || ber->ber_tag > 0xFF))
        return LBER_ERROR;
    size_t n = collected_header(ber, *state, hdr);
    for (;;) {
        ber_header_status st = ber_read_header(hdr, n, ber_rules_fber_stream, h);
        if (refused(st, hdr, n)) return LBER_ERROR;
        if (st == BER_HEADER_COMPLETE) {
            keep_header(ber, state, hdr, n);
            return 0;
        }
        ber_len_t want = static_cast<ber_len_t>(h->size - n);
        ber_len_t missing = want;
        int rc = FBerReadDirect_nb(want, sb, reinterpret_cast<char *>(hdr + n), &missing);
        ber_len_t got = rc == 0 ? want : (rc == FBER_WOULD_BLOCK ? want - missing : 0);
        n += got;
        if (rc == FBER_WOULD_BLOCK) {
            // What did arrive is judged at once: a refused tag fails now,
            // not when the rest of the header comes.
            if (refused(ber_read_header(hdr, n, ber_rules_fber_stream, h), hdr, n)) return LBER_ERROR;
            keep_header(ber, state, hdr, n);
            return FBER_WOULD_BLOCK;
        }
        if (rc != 0) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "fber_get_next_nb->FBerReadDirect_nb: header rc=%d, %d bytes to read\n",
                       rc, static_cast<int>(want));
            return LBER_ERROR;
        }
    }
}

} // namespace

extern "C" ber_tag_t fber_get_next_nb(Sockbuf *sb, BerElement *ber, ber_int_t *state) noexcept {
    if (!sb || !ber || !state) return LBER_ERROR;
    sb->sb_last_error = 0;
    LDAP_TRACE(LDAP_DBG_BER, "fber_get_next_nb: length=%d\n", *state);
    if (*state < 0) return LBER_ERROR;

    if (*state == 0 || (*state == 2 && ber->ber_ptr == nullptr)) {
        ber_header h;
        ber_tag_t rc = read_header(sb, ber, state, &h);
        if (rc != 0) return rc;
        // The connection's limit is applied before anything is allocated
        // for the element.
        ber_len_t limit = sb->sb_max_incoming && sb->sb_max_incoming < kMaxContent ? sb->sb_max_incoming
                                                                                   : kMaxContent;
        if (h.len > limit) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "fber_get_next_nb: length %u too large (at most %u)\n", h.len, limit);
            sb->sb_last_error = LBER_ERR_TOO_LARGE;
            return LBER_ERROR;
        }
        ber->ber_len = h.len;
        ber->ber_lenbuf = 0;
        ber->ber_lenread = 0;
        // The buffer starts small and grows with what arrives, so that an
        // announced length costs nothing until its octets come.
        size_t cap = h.len < LBER_FIRST_CONTENTS ? h.len : LBER_FIRST_CONTENTS;
        char *buf = static_cast<char *>(ldap_int_malloc(cap + 1));
        if (!buf) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "fber_get_next_nb: calloc failed, ber->ber_len=%d\n",
                       static_cast<int>(ber->ber_len));
            return LBER_ERROR;
        }
        ber->ber_ptr = ber->ber_buf = buf;
        ber->ber_end = buf + cap;
        *state = static_cast<ber_int_t>(ber->ber_len);
    }

    // Contents: ber_ptr holds the start, ber_buf where the next octet goes,
    // ber_end the end of the buffer so far; *state octets are missing.
    if (!ber->ber_ptr || !ber->ber_buf || !ber->ber_end || ber->ber_buf < ber->ber_ptr ||
        ber->ber_end < ber->ber_buf ||
        static_cast<size_t>(ber->ber_buf - ber->ber_ptr) + static_cast<size_t>(*state) != ber->ber_len)
        return LBER_ERROR;
    while (*state > 0) {
        if (ber->ber_buf == ber->ber_end &&
            lber_grow_contents(ber->ber_ptr, ber->ber_buf, ber->ber_end, ber->ber_len) != 0) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "fber_get_next_nb: realloc failed, ber->ber_len=%d\n",
                       static_cast<int>(ber->ber_len));
            ber->ber_buf = ber->ber_ptr;
            return LBER_ERROR;
        }
        size_t room = static_cast<size_t>(ber->ber_end - ber->ber_buf);
        ber_len_t want = static_cast<ber_len_t>(room < static_cast<size_t>(*state) ? room : *state);
        ber_len_t missing = 0;
        int rc = FBerReadDirect_nb(want, sb, ber->ber_buf, &missing);
        if (rc == FBER_WOULD_BLOCK) {
            ber->ber_buf += want - missing;
            *state -= static_cast<ber_int_t>(want - missing);
            LDAP_TRACE(LDAP_DBG_BER, "fber_get_next_nb->FBerReadDirect_nb rc=%d: %d bytes left to read\n",
                       rc, *state);
            return FBER_WOULD_BLOCK;
        }
        if (rc != 0) {
            // Failed, the buffer start goes back into ber_buf, so the
            // element can be released as it is.
            ber->ber_buf = ber->ber_ptr;
            LDAP_TRACE(LDAP_DBG_ERRORS, "fber_get_next_nb->FBerReadDirect_nb:3 rc=%d\n", rc);
            return LBER_ERROR;
        }
        ber->ber_buf += want;
        *state -= static_cast<ber_int_t>(want);
    }
    ber->ber_buf = ber->ber_ptr;
    *ber->ber_end = '\0';   // the spare octet
    if (lber_packet_dumps_on()) {
        LDAP_TRACE(LDAP_DBG_BER, "fber_get_next_nb: tag 0x%lx len=%ld contents:\n",
                   static_cast<unsigned long>(static_cast<uint32_t>(ber->ber_tag)),
                   static_cast<long>(ber->ber_len));
        fber_dump_with_fd(ber, 1, sb->sb_sd);
    }
    return ber->ber_tag;
}

int BerWrite_nb(Sockbuf *sb, const char *buf, ber_len_t count) noexcept {
    if (!sb) return -1;
    if (count == 0) return 0;
    if (!buf) return -1;
    if (sb->sb_ssl) {
        const lber_secure_ops *ops = lber_get_secure_ops();
        if (!ops || !ops->soc_write) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "BerWrite() no secure write available\n");
            return -1;
        }
        int n = static_cast<int>(count > kMaxCall ? kMaxCall : count);
        int done = 0;
        int rc = ops->soc_write(kit_handle(sb), buf, n, &done);
        if (rc == 0) return done >= 0 && done <= n ? done : -1;
        LDAP_TRACE(LDAP_DBG_ERRORS, "BerWrite() hmx_secure_soc_write() rc=%d %s\n", rc, kit_text(ops, rc));
        return rc == LBER_KIT_WOULD_BLOCK ? FBER_WRITE_WOULD_BLOCK : -1;
    }
    size_t n = count > FBER_MAX_SEND ? FBER_MAX_SEND : count;
    long w;
    do {
        // A peer that went away must not kill the host process with
        // SIGPIPE; the send fails instead.
        w = ldap_net::send_some(sb->sb_sd, buf, n);
    } while (w < 0 && ldap_net::interrupted(ldap_net::last_error()));
    if (w < 0) {
        int err = ldap_net::last_error();
        bool wb = ldap_net::would_block(err);
        LDAP_TRACE(wb ? LDAP_DBG_BER : LDAP_DBG_ERRORS, "BerWrite_nb() sockErr=%d\n", err);
        ldap_net::set_last_error(err);
        return wb ? FBER_WRITE_WOULD_BLOCK : -1;
    }
    return static_cast<int>(w);
}

int fber_flush_nb(Sockbuf *sb, BerElement *ber) noexcept {
    if (!sb || !ber) return -1;
    if (!ber->ber_rwptr) ber->ber_rwptr = ber->ber_buf;
    if (!ber->ber_rwptr) return 0;   // an element that never held data
    if (!ber->ber_ptr || ber->ber_rwptr < ber->ber_buf || ber->ber_rwptr > ber->ber_ptr) return -1;
    if (lber_packet_dumps_on()) {
        size_t left = static_cast<size_t>(ber->ber_ptr - ber->ber_rwptr);
        LDAP_TRACE(LDAP_DBG_BER, "fber_flush_nb: %ld bytes to sd=%d%s\n", static_cast<long>(left),
                   sb->sb_sd, ber->ber_rwptr != ber->ber_buf ? " (re-flush)" : "");
        lber_trace_dump(ber->ber_rwptr, left);
    }
    while (ber->ber_rwptr < ber->ber_ptr) {
        size_t left = static_cast<size_t>(ber->ber_ptr - ber->ber_rwptr);
        int w = BerWrite_nb(sb, ber->ber_rwptr, static_cast<ber_len_t>(left > kMaxCall ? kMaxCall : left));
        // A write that takes nothing is no success while octets remain:
        // report would-block, so the caller waits and calls again.
        if (w == 0) return FBER_WRITE_WOULD_BLOCK;
        if (w < 0) return w;
        ber->ber_rwptr += w;
    }
    return 0;
}

size_t fber_held(Sockbuf *sb) noexcept {
    size_t n = fber_buffered(sb);
    if (n > 0 || !sb || !sb->sb_ssl) return n;
    const lber_secure_ops *ops = lber_get_secure_ops();
    if (!ops || !ops->soc_read) return 0;
    int held = -1;
    ops->soc_read(kit_handle(sb), nullptr, 1, &held);
    return held > 0 ? static_cast<size_t>(held) : 0;
}

extern "C" int fber_select(Sockbuf *sb, struct timeval *timeout) noexcept {
    if (!sb) return -1;
    if (fber_buffered(sb) > 0) return 1;
    if (sb->sb_ssl) {
        // Octets the kit has already decrypted are not visible to the
        // socket; ask the kit first.
        const lber_secure_ops *ops = lber_get_secure_ops();
        if (ops && ops->soc_read) {
            int n = -1;
            int rc = ops->soc_read(kit_handle(sb), nullptr, 1, &n);
            LDAP_TRACE(LDAP_DBG_CALLS, "fber_select: nLengthRead = %d, rc = %d, errno=%d\n", n, rc, errno);
            if (n > 0) return 1;
        }
    }
    if (fber_buffered(sb) > 0) return 1;
    int rc = wait_readable(sb->sb_sd, timeout);
    if (rc < 0) {
        int err = errno;
        LDAP_TRACE(LDAP_DBG_ERRORS, "fber_select: returning %d\n", rc);
        errno = err;
    }
    return rc;
}

extern "C" void fber_dump(BerElement *ber, int mode) noexcept { lber_dump_element("fber_dump", ber, mode, nullptr); }

extern "C" void fber_dump_with_fd(BerElement *ber, int mode, int sd) noexcept {
    lber_dump_element("fber_dump_with_fd", ber, mode, &sd);
}
