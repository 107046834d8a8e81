// ber_io.cpp - the classic blocking stream functions on a connection's
// socket part (ber_get_next through a read-ahead buffer, ber_flush with
// its bounded retries, ber_flush_nb) and the classic dumps.
//
// The header of an element is taken from the read-ahead buffer only once
// it is complete there, so a receive that fails half-way through a header
// loses nothing; contents progress is kept in ber_rwptr.
//
// Takes no locks: the caller serialises reads and writes of one socket.
#include "liblber/lber_int.h"
#include "liblber/ber_header.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include "common/alloc.h"
#include "debug/ldapdbg.h"
#include "liblber/sockbuf.h"
#include "net/net.h"

namespace {

// Moves whole BER elements over a socket, either through the installed secure operations when
// sb_ssl is set or by plain sends and receives. Reading goes from ra_fill into the read-ahead
// buffer, then through the header reader into the element's own buffer; writing goes through
// write_once, which both flush functions loop over. ber_rwptr carries the progress of an
// unfinished element in both directions, so a repeated call with the same element goes on where
// the last one stopped.
constexpr size_t kReadAhead = kLberReadAhead;
constexpr size_t kMaxSend = 65535;
constexpr int kMaxStalls = 100;

// Reads the first pointer stored in the object behind sb_ssl, so it may be called only when sb_ssl
// is set.
void *kit_handle(const Sockbuf *sb) noexcept { return *static_cast<void *const *>(sb->sb_ssl); }

// One receive into the read-ahead buffer: octets added, or -1 when the
// receive delivered nothing, failed or would block.
long ra_fill(Sockbuf *sb) noexcept {
    if (!sb->sb_rabuf) {
        sb->sb_rabuf = static_cast<char *>(ldap_int_malloc(kReadAhead + 1));
        if (!sb->sb_rabuf) return -1;
        sb->sb_raptr = sb->sb_raend = sb->sb_rabuf;
    }
    if (sb->sb_raptr == sb->sb_raend) {
        sb->sb_raptr = sb->sb_raend = sb->sb_rabuf;
    } else if (sb->sb_raptr != sb->sb_rabuf) {
        size_t have = static_cast<size_t>(sb->sb_raend - sb->sb_raptr);
        memmove(sb->sb_rabuf, sb->sb_raptr, have);
        sb->sb_raptr = sb->sb_rabuf;
        sb->sb_raend = sb->sb_rabuf + have;
    }
    size_t room = static_cast<size_t>(sb->sb_rabuf + kReadAhead - sb->sb_raend);
    sb->sb_ra_full = 0;
    if (room == 0) return -1;
    long got;
    if (sb->sb_ssl) {
        const lber_secure_ops *ops = lber_get_secure_ops();
        if (!ops || !ops->soc_read) return -1;
        int done = 0;
        int rc = ops->soc_read(kit_handle(sb), sb->sb_raend, static_cast<int>(room), &done);
        if (rc != 0) {
            if (rc != LBER_KIT_WOULD_BLOCK && rc != LBER_KIT_IO_ERROR)
                LDAP_TRACE(LDAP_DBG_ERRORS, "Error - ber_get_next: hmx_secure_soc_read() rc=%d %s\n",
                           rc, ops->strerror ? ops->strerror(rc) : "");
            return -1;
        }
        got = done;
    } else {
        do {
            got = ldap_net::recv_some(sb->sb_sd, sb->sb_raend, room);
        } while (got < 0 && ldap_net::interrupted(ldap_net::last_error()));
        if (got < 0) LDAP_TRACE(LDAP_DBG_BER, "ber_get_next: sd=%d sockErr=%d\n", sb->sb_sd, ldap_net::last_error());
    }
    if (got <= 0) return -1;
    sb->sb_ra_full = static_cast<size_t>(got) == room;
    sb->sb_raend += got;
    return got;
}

// One write step: octets written (> 0), 0 when a secure write made no
// progress, -11 when a plain send would block, -1 on failure.
long write_once(Sockbuf *sb, const char *p, size_t n, const char *who) noexcept {
    if (sb->sb_ssl) {
        const lber_secure_ops *ops = lber_get_secure_ops();
        if (!ops || !ops->soc_write) return -1;
        int done = 0;
        // soc_write takes an int count, so a larger request is cut to 0x7FFFFFFF and the caller's
        // loop sends the rest.
        size_t chunk = n > 0x7FFFFFFFu ? 0x7FFFFFFFu : n;
        int rc = ops->soc_write(kit_handle(sb), p, static_cast<int>(chunk), &done);
        if (rc == 0) return done > 0 ? done : 0;
        LDAP_TRACE(LDAP_DBG_ERRORS, "BerWrite() hmx_secure_soc_write() rc=%d %s\n", rc,
                   ops->strerror ? ops->strerror(rc) : "");
        return rc == LBER_KIT_WOULD_BLOCK ? 0 : -1;
    }
    long w;
    do {
        // A peer that went away must not raise SIGPIPE: the send fails.
        w = ldap_net::send_some(sb->sb_sd, p, n < kMaxSend ? n : kMaxSend);
    } while (w < 0 && ldap_net::interrupted(ldap_net::last_error()));
    if (w < 0) {
        int err = ldap_net::last_error();
        LDAP_TRACE(LDAP_DBG_ERRORS, "%s: sockErr=%d\n", who, err);
        // ber_flush_nb passes -11 on to its caller, while ber_flush treats it like any other
        // failure.
        return ldap_net::would_block(err) ? -11 : -1;
    }
    return w;
}

void trace_flush(const char *who, const Sockbuf *sb, const BerElement *ber) noexcept {
    if (!lber_packet_dumps_on()) return;
    // Counts from ber_rwptr, so a repeated flush dumps only the octets still unsent.
    size_t n = static_cast<size_t>(ber->ber_ptr - ber->ber_rwptr);
    LDAP_TRACE(LDAP_DBG_BER, "%s: %ld bytes to sd=%d%s\n", who, static_cast<long>(n), sb->sb_sd,
               ber->ber_rwptr != ber->ber_buf ? " (re-flush)" : "");
    lber_trace_dump(ber->ber_rwptr, n);
}

void sleep_10ms() noexcept {
    struct timespec ts = {0, 10 * 1000 * 1000};
    // nanosleep writes the time left back into ts, so an interrupted sleep resumes instead of
    // starting over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}


} // namespace

void ber_sockbuf_free_readahead(Sockbuf *sb) noexcept {
    if (!sb) return;
    free(sb->sb_rabuf);
    sb->sb_rabuf = sb->sb_raptr = sb->sb_raend = nullptr;
    sb->sb_ra_full = 0;
}

extern "C" ber_tag_t ber_get_next(Sockbuf *sb, ber_len_t *len, BerElement *ber) noexcept {
    LDAP_TRACE(LDAP_DBG_BER, "ber_get_next\n");
    if (!sb || !ber || ber_is_fber(ber)) return LBER_ERROR;
    if (!ber->ber_rwptr) {
        ber_header h;
        ber_header_status st;
        // The header is taken from the read-ahead buffer only once it is
        // complete there.
        while ((st = ber_read_header(reinterpret_cast<const unsigned char *>(sb->sb_raptr),
                                     sb->sb_rabuf ? static_cast<size_t>(sb->sb_raend - sb->sb_raptr) : 0,
                                     ber_rules_classic_stream, &h)) == BER_HEADER_MORE)
            if (ra_fill(sb) < 0) return LBER_ERROR;
        if (st != BER_HEADER_COMPLETE) return LBER_ERROR;
        sb->sb_raptr += h.size;
        // The buffer starts small and grows with what arrives (ber_end is
        // the end of the buffer so far, ber_len the announced length).
        size_t cap = h.len < LBER_FIRST_CONTENTS ? h.len : LBER_FIRST_CONTENTS;
        char *buf = static_cast<char *>(ldap_int_malloc(cap + 1));
        if (!buf) return LBER_ERROR;
        if (ber_buf_inline(ber))
            ber->ber_buf_home = nullptr;   // the old octets stay in the record, unused
        else
            free(ber->ber_buf);
        ber->ber_buf = ber->ber_ptr = ber->ber_rwptr = buf;
        ber->ber_end = buf + cap;
        ber->ber_tag = h.tag;
        ber->ber_len = h.len;
    }
    if (ber->ber_rwptr < ber->ber_buf || ber->ber_rwptr > ber->ber_end ||
        static_cast<size_t>(ber->ber_end - ber->ber_buf) > ber->ber_len)
        return LBER_ERROR;
    while (static_cast<size_t>(ber->ber_rwptr - ber->ber_buf) < ber->ber_len) {
        if (ber->ber_rwptr == ber->ber_end) {
            if (lber_grow_contents(ber->ber_buf, ber->ber_rwptr, ber->ber_end, ber->ber_len) != 0) return LBER_ERROR;
            ber->ber_ptr = ber->ber_buf;
        }
        if (!sb->sb_rabuf || sb->sb_raptr == sb->sb_raend) {
            if (ra_fill(sb) < 0) return LBER_ERROR;
        }
        size_t have = static_cast<size_t>(sb->sb_raend - sb->sb_raptr);
        size_t need = static_cast<size_t>(ber->ber_end - ber->ber_rwptr);
        size_t n = have < need ? have : need;
        memcpy(ber->ber_rwptr, sb->sb_raptr, n);
        ber->ber_rwptr += n;
        sb->sb_raptr += n;
    }
    *ber->ber_end = '\0';   // the spare octet
    if (lber_packet_dumps_on()) {
        LDAP_TRACE(LDAP_DBG_BER, "ber_get_next: tag 0x%lx len=%ld contents:\n",
                   static_cast<unsigned long>(static_cast<uint32_t>(ber->ber_tag)),
                   static_cast<long>(ber->ber_len));
        lber_trace_dump(ber->ber_buf, ber->ber_len);
    }
    ber->ber_ptr = ber->ber_buf;
    ber->ber_rwptr = nullptr;
    if (len) *len = ber->ber_len;
    return ber->ber_tag;
}

// Sends everything up to ber_ptr, waiting out secure writes that make no progress. On failure the
// element is not freed, whatever freeit says, and ber_rwptr stays at the first unsent octet for a
// later call.
extern "C" int ber_flush(Sockbuf *sb, BerElement *ber, int freeit) noexcept {
    if (!sb || !ber) return -1;
    if (!ber->ber_rwptr) ber->ber_rwptr = ber->ber_buf;
    trace_flush("ber_flush", sb, ber);
    int stalls = 0;
    while (ber->ber_rwptr < ber->ber_ptr) {
        long w = write_once(sb, ber->ber_rwptr, static_cast<size_t>(ber->ber_ptr - ber->ber_rwptr),
                            "ber_flush");
        if (w < 0) return -1;   // a plain send that fails, even one that would block
        if (w > 0) {
            ber->ber_rwptr += w;
            stalls = 0;
            continue;
        }
        // Progress resets the count, so only consecutive stalls add up: the 101st gives up after
        // 100 sleeps of 10 ms, about one second.
        if (++stalls > kMaxStalls) {
            LDAP_TRACE(LDAP_DBG_WAITS, "ERROR: write to sd=%d TIMED OUT!\n", sb->sb_sd);
            return -1;
        }
        // Warns on stalls 1, 11, 21 and so on up to 91, not on every retry.
        if (stalls % 10 == 1)
            LDAP_TRACE(LDAP_DBG_WAITS, "Warning: write to sd=%d retried %d times...\n", sb->sb_sd,
                       stalls);
        sleep_10ms();
    }
    ber->ber_rwptr = nullptr;
    if (freeit) ber_free(ber, 1);
    return 0;
}

// Sends what it can without sleeping and never frees the element. After -11 the caller calls again
// once the socket can take more; after success ber_rwptr equals ber_ptr, so a further call sends
// nothing unless more was encoded.
extern "C" int ber_flush_nb(Sockbuf *sb, BerElement *ber) noexcept {
    if (!sb || !ber) return -1;
    if (!ber->ber_rwptr) ber->ber_rwptr = ber->ber_buf;
    trace_flush("ber_flush_nb", sb, ber);
    while (ber->ber_rwptr < ber->ber_ptr) {
        long w = write_once(sb, ber->ber_rwptr, static_cast<size_t>(ber->ber_ptr - ber->ber_rwptr),
                            "ber_flush_nb");
        // A secure write without progress is reported with the same -11 as a plain send that would
        // block.
        if (w == 0) return -11;
        if (w < 0) return static_cast<int>(w);
        ber->ber_rwptr += w;
    }
    return 0;
}

extern "C" void ber_dump(BerElement *ber, int mode) noexcept { lber_dump_element("ber_dump", ber, mode, nullptr); }

extern "C" void ber_dump_with_fd(BerElement *ber, int mode, int sd) noexcept {
    lber_dump_element("ber_dump_with_fd", ber, mode, &sd);
}

// Walks the chain from the given entry through sos_next, dumping for each the octets between
// sos_first and sos_ptr; null prints just the first and last lines.
extern "C" void ber_sos_dump(Seqorset *sos) noexcept {
    LDAP_TRACE(LDAP_DBG_BER, "*** sos dump ***\n");
    for (; sos; sos = sos->sos_next) {
        LDAP_TRACE(LDAP_DBG_BER, "ber_sos_dump: clen=%ld first=%p ptr=%p\n",
                   static_cast<long>(sos->sos_clen), static_cast<void *>(sos->sos_first),
                   static_cast<void *>(sos->sos_ptr));
        size_t n = static_cast<size_t>(sos->sos_ptr - sos->sos_first);
        LDAP_TRACE(LDAP_DBG_BER, "              current len=%ld contents:\n", static_cast<long>(n));
        lber_trace_dump(sos->sos_first, n);
    }
    LDAP_TRACE(LDAP_DBG_BER, "*** end dump ***\n");
}
