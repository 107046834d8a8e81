// lber_common.cpp - what the encoders and decoders of both element kinds
// share: the legacy-mode lookup, string translation to and from the wire
// form, masked packet dumps, and the secure socket calls the transport
// installs.
//
// Takes no locks. The legacy flags and the secure-call pointer are atomics;
// a race between two first callers only repeats the environment lookup.
#include "liblber/lber_int.h"

#include <ctype.h>
#include <string.h>

#include "common/alloc.h"
#include "debug/ldapdbg.h"
#include "libxlate/xlate.h"

lber_legacy_flag lber_legacy_encoder;
lber_legacy_flag lber_legacy_decoder;
lber_legacy_flag lber_legacy_classic;

bool lber_legacy_lookup(lber_legacy_flag &flag) noexcept {
    if (!flag.looked.load(std::memory_order_acquire)) {
        int on = ldap_chkenv("LDAP_LEGACY_UTF8_XLATE_MODE") != 0;
        flag.on.store(on, std::memory_order_relaxed);
        flag.looked.store(1, std::memory_order_release);
        LDAP_TRACE(LDAP_DBG_BER, on ? "LDAP_LEGACY_UTF8_XLATE_MODE = true\n"
                                    : "LDAP_LEGACY_UTF8_XLATE_MODE = false\n");
    }
    return flag.on.load(std::memory_order_relaxed) != 0;
}

void lber_legacy_forget() noexcept {
    lber_legacy_encoder.looked.store(0);
    lber_legacy_decoder.looked.store(0);
    lber_legacy_classic.looked.store(0);
}

int lber_xlate_in(const BerElement *ber, char **buf, ber_len_t *len) noexcept {
    // Below version 3 the wire form is taken as the local text.
    if (*len == 0 || !ber_is_v3(ber)) return 0;
    char *orig = *buf;
    char *b = orig;
    size_t l = *len;
    int rc = xlate_utf8_to_local(&b, &l, 0);
    if (rc != 0) {
        // The procedures leave the caller's buffer alone on failure; a new
        // one handed back anyway would be theirs to have released.
        free(orig);
        *buf = nullptr;
        return -1;
    }
    if (b != orig) {
        free(orig);
        // The converted text is not terminated, and callers expect a string.
        if (l >= 0xFFFFFFFFu) {
            free(b);
            *buf = nullptr;
            return -1;
        }
        char *t = static_cast<char *>(ldap_int_realloc(b, l + 1));
        if (!t) {
            free(b);
            *buf = nullptr;
            return -1;
        }
        t[l] = '\0';
        b = t;
    }
    *buf = b;
    *len = static_cast<ber_len_t>(l);
    return 0;
}

int lber_xlate_out(const BerElement *ber, const char *str, ber_len_t len, char **out,
                   ber_len_t *outlen) noexcept {
    *out = const_cast<char *>(str);
    *outlen = len;
    // Below version 3 the wire form is the local text itself: a copy would
    // change nothing.
    if (len == 0 || !ber_is_v3(ber)) return 0;
    char *b = const_cast<char *>(str);
    size_t l = len;
    int rc = xlate_local_to_utf8(&b, &l, 0);
    if (rc != 0) {
        if (b != str) free(b);
        return -1;
    }
    if (l > 0x7FFFFFFEu) {
        if (b != str) free(b);
        return -1;
    }
    *out = b;
    *outlen = static_cast<ber_len_t>(l);
    return 0;
}

int lber_grow_contents(char *&start, char *&next, char *&end, ber_len_t announced) noexcept {
    size_t used = static_cast<size_t>(next - start);
    size_t cap = static_cast<size_t>(end - start);
    size_t ncap = cap < LBER_FIRST_CONTENTS ? LBER_FIRST_CONTENTS : 2 * cap;
    if (ncap > announced) ncap = announced;
    if (ncap <= cap) return -1;
    char *nb = static_cast<char *>(ldap_int_realloc(start, ncap + 1));
    if (!nb) return -1;
    start = nb;
    next = nb + used;
    end = nb + ncap;
    return 0;
}

namespace {

constexpr char kPwAttr[] = "userpassword";
constexpr size_t kPwLen = sizeof(kPwAttr) - 1;

bool matches_pw(const unsigned char *p) noexcept {
    for (size_t i = 0; i < kPwLen; ++i)
        if (tolower(p[i]) != kPwAttr[i]) return false;
    return true;
}

// Reads one BER header at *p (one-octet or multi-octet tag, any length
// form up to four octets); false when it does not fit before end.
bool read_header(const unsigned char *&p, const unsigned char *end, size_t &len) noexcept {
    if (end - p < 2) return false;
    if ((*p++ & 0x1f) == 0x1f) {
        int n = 0;
        while (p < end && (*p & 0x80) && n < 4) { ++p; ++n; }
        if (p >= end) return false;
        ++p;
    }
    if (p >= end) return false;
    unsigned char lc = *p++;
    if (!(lc & 0x80)) {
        len = lc;
        return true;
    }
    size_t n = lc & 0x7f;
    if (n > 4 || static_cast<size_t>(end - p) < n) return false;
    len = 0;
    while (n--) len = (len << 8) | *p++;
    return true;
}

// Masks the values that follow an attribute name "userpassword" in a copy
// of the octets about to be dumped. Two rules, so that no form of the
// value set escapes: the run of letters and digits starting four octets
// after the name (the short-length form), and every octet of each value of
// a well-formed value set that follows the name.
void mask_passwords(unsigned char *data, size_t len) noexcept {
    if (len < kPwLen) return;
    const unsigned char *end = data + len;
    for (size_t i = 0; i + kPwLen <= len; ++i) {
        if (!matches_pw(data + i)) continue;
        size_t after = i + kPwLen;
        for (size_t j = after + 4; j < len && isalnum(data[j]); ++j) data[j] = 'x';
        const unsigned char *p = data + after;
        size_t setlen = 0;
        if (!read_header(p, end, setlen)) continue;
        const unsigned char *setend = (setlen < static_cast<size_t>(end - p)) ? p + setlen : end;
        while (p < setend) {
            size_t vlen = 0;
            if (!read_header(p, setend, vlen)) break;
            size_t n = vlen < static_cast<size_t>(setend - p) ? vlen : static_cast<size_t>(setend - p);
            memset(const_cast<unsigned char *>(p), 'x', n);
            p += n;
        }
    }
}

// Masks the credentials of bind requests and responses in a dump copy:
// the simple password ([0]), the SASL credentials inside [3], and the
// server's SASL credentials ([7]) of a bind response. Every 0x60 or 0x61
// octet is tried as the start of one; a false start only masks octets of
// the copy.
void mask_element(const unsigned char *p, size_t n) noexcept {
    memset(const_cast<unsigned char *>(p), 'x', n);
}

bool skip_element(const unsigned char *&p, const unsigned char *end, unsigned char tag) noexcept {
    if (p >= end || *p != tag) return false;
    size_t len = 0;
    if (!read_header(p, end, len) || len > static_cast<size_t>(end - p)) return false;
    p += len;
    return true;
}

void mask_bind_credentials(unsigned char *data, size_t len) noexcept {
    const unsigned char *end = data + len;
    for (size_t i = 0; i + 2 < len; ++i) {
        if (data[i] != 0x60 && data[i] != 0x61) continue;
        bool request = data[i] == 0x60;
        const unsigned char *p = data + i;
        size_t oplen = 0;
        if (!read_header(p, end, oplen)) continue;
        const unsigned char *opend = oplen < static_cast<size_t>(end - p) ? p + oplen : end;
        if (request) {
            if (!skip_element(p, opend, 0x02) || !skip_element(p, opend, 0x04) || p >= opend) continue;
            unsigned char choice = *p;
            size_t alen = 0;
            if (!read_header(p, opend, alen)) continue;
            size_t avail = static_cast<size_t>(opend - p);
            if (choice == 0x80) {
                mask_element(p, alen < avail ? alen : avail);
            } else if (choice == 0xa3) {
                const unsigned char *send = alen < avail ? p + alen : opend;
                if (!skip_element(p, send, 0x04) || p >= send || *p != 0x04) continue;
                size_t clen = 0;
                if (!read_header(p, send, clen)) continue;
                size_t cav = static_cast<size_t>(send - p);
                mask_element(p, clen < cav ? clen : cav);
            }
        } else {
            // BindResponse: code, matched DN, message, optional referral,
            // then the server's credentials.
            if (!skip_element(p, opend, 0x0a) || !skip_element(p, opend, 0x04) || !skip_element(p, opend, 0x04))
                continue;
            skip_element(p, opend, 0xa3);
            if (p >= opend || *p != 0x87) continue;
            size_t clen = 0;
            if (!read_header(p, opend, clen)) continue;
            size_t cav = static_cast<size_t>(opend - p);
            mask_element(p, clen < cav ? clen : cav);
        }
    }
}

// Masks the passwords of password modify exchanges (RFC 3062) in a dump
// copy: in a request named by the operation's OID, the old and new
// passwords ([1], [2]) inside the value (the whole value when it does not
// read as that sequence); in a response, the generated password ([0])
// inside a value that is a sequence of [0] elements (the response needs
// no name), or the whole value when the response is named by the OID.
constexpr char kPasswdModifyOid[] = "1.3.6.1.4.1.4203.1.11.1";
constexpr size_t kPasswdModifyOidLen = sizeof(kPasswdModifyOid) - 1;

// Reads the element at p (tag `tag`) within end; its contents in [*c, *cend).
bool open_element(const unsigned char *&p, const unsigned char *end, unsigned char tag, const unsigned char **c,
                  const unsigned char **cend) noexcept {
    if (p >= end || *p != tag) return false;
    size_t len = 0;
    if (!read_header(p, end, len)) return false;
    *c = p;
    *cend = len < static_cast<size_t>(end - p) ? p + len : end;
    p = *cend;
    return true;
}

// Masks the contents of the members of a sequence tagged first..last;
// false (nothing masked) unless v..vend is one whole sequence of the
// primitives [0] to [2].
bool mask_sequence_members(const unsigned char *v, const unsigned char *vend, unsigned char first,
                           unsigned char last) noexcept {
    const unsigned char *c, *cend;
    const unsigned char *p = v;
    if (!open_element(p, vend, 0x30, &c, &cend) || p != vend) return false;
    for (const unsigned char *q = c; q < cend;) {
        if (*q < 0x80 || *q > 0x82) return false;
        size_t len = 0;
        const unsigned char *h = q;
        if (!read_header(h, cend, len) || len > static_cast<size_t>(cend - h)) return false;
        q = h + len;
    }
    for (const unsigned char *q = c; q < cend;) {
        unsigned char tag = *q;
        size_t len = 0;
        read_header(q, cend, len);
        if (tag >= first && tag <= last) mask_element(q, len);
        q += len;
    }
    return true;
}

bool is_passwd_modify_oid(const unsigned char *c, const unsigned char *cend) noexcept {
    return static_cast<size_t>(cend - c) == kPasswdModifyOidLen && memcmp(c, kPasswdModifyOid, kPasswdModifyOidLen) == 0;
}

void mask_passwd_modify(unsigned char *data, size_t len) noexcept {
    const unsigned char *end = data + len;
    for (size_t i = 0; i + 2 < len; ++i) {
        if (data[i] != 0x77 && data[i] != 0x78) continue;
        bool request = data[i] == 0x77;
        const unsigned char *p = data + i;
        const unsigned char *op, *opend, *c, *cend;
        if (!open_element(p, end, data[i], &op, &opend)) continue;
        p = op;
        if (request) {
            if (!open_element(p, opend, 0x80, &c, &cend) || !is_passwd_modify_oid(c, cend)) continue;
            if (!open_element(p, opend, 0x81, &c, &cend)) continue;
            if (!mask_sequence_members(c, cend, 0x81, 0x82)) mask_element(c, static_cast<size_t>(cend - c));
        } else {
            if (!skip_element(p, opend, 0x0a) || !skip_element(p, opend, 0x04) || !skip_element(p, opend, 0x04))
                continue;
            skip_element(p, opend, 0xa3);
            bool named = false;
            if (open_element(p, opend, 0x8a, &c, &cend)) {
                if (!is_passwd_modify_oid(c, cend)) continue;
                named = true;
            }
            if (!open_element(p, opend, 0x8b, &c, &cend)) continue;
            if (!mask_sequence_members(c, cend, 0x80, 0x80) && named)
                mask_element(c, static_cast<size_t>(cend - c));
        }
    }
}

std::atomic<const lber_secure_ops *> g_secure_ops{nullptr};

} // namespace

void lber_trace_dump(const char *data, size_t len) noexcept {
    if (!lber_packet_dumps_on() || !data) return;
    if (len == 0) {
        PrintDebugDump(data, 0, nullptr);
        return;
    }
    ldap_unique<unsigned char> copy(static_cast<unsigned char *>(ldap_int_malloc(len)));
    if (!copy) return;   // without a masked copy nothing is dumped
    memcpy(copy.get(), data, len);
    mask_passwords(copy.get(), len);
    mask_bind_credentials(copy.get(), len);
    mask_passwd_modify(copy.get(), len);
    PrintDebugDump(copy.get(), len, nullptr);
}

// The dump behind ber_dump/fber_dump and their _with_fd forms: mode 1 shows
// the unread octets, any other mode the octets written so far.
void lber_dump_element(const char *who, BerElement *ber, int mode, const int *sd) noexcept {
    if (!ber) return;
    if (sd)
        LDAP_TRACE(LDAP_DBG_BER, "%s: buf=%p ptr=%p end=%p sd=%d\n", who,
                   static_cast<void *>(ber->ber_buf), static_cast<void *>(ber->ber_ptr),
                   static_cast<void *>(ber->ber_end), *sd);
    else
        LDAP_TRACE(LDAP_DBG_BER, "%s: buf=%p ptr=%p end=%p\n", who, static_cast<void *>(ber->ber_buf),
                   static_cast<void *>(ber->ber_ptr), static_cast<void *>(ber->ber_end));
    const char *from = mode == 1 ? ber->ber_ptr : ber->ber_buf;
    const char *to = mode == 1 ? ber->ber_end : ber->ber_ptr;
    size_t n = from && to && to > from ? static_cast<size_t>(to - from) : 0;
    LDAP_TRACE(LDAP_DBG_BER, "          current len=%ld, contents:\n", static_cast<long>(n));
    if (n) lber_trace_dump(from, n);
}

void lber_set_secure_ops(const lber_secure_ops *ops) noexcept { g_secure_ops.store(ops); }
const lber_secure_ops *lber_get_secure_ops() noexcept { return g_secure_ops.load(); }
