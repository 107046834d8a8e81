// sys.cpp - libhmx8sys.so: the kit's codes and texts, OpenSSL's reasons
// into the trace library, and the bounded socket waits of the handshake.
// Takes no locks.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <openssl/err.h>

#include "debug/ldapdbg.h"
#include "seckit/hmx_int.h"

namespace {

// One row of the table below. The text is a string literal, so a pointer to it stays valid for as
// long as the library is loaded.
struct CodeText {
    int code;
    const char *text;
};

// Searched from the top, so order does not matter but a repeated code would hide its later row.
// Texts are not unique: 404 and 414 both read "Bad certificate", so a text cannot be mapped back
// to its code.
constexpr CodeText kTexts[] = {
    {0, "Success"}, {1, "Invalid handle"}, {2, "API not available"}, {3, "Internal error"},
    {4, "Insufficient storage"}, {5, "Invalid state"}, {6, "Key label not found"},
    {7, "Certificate not available"}, {8, "Error validating certificate"},
    {9, "Error encrypting/decrypting"}, {10, "ASN encoding error"}, {11, "LDAP error"},
    {12, "Unknown error"}, {101, "Open cipher error"}, {102, "Keyfile I/O error"},
    {103, "Keyfile invalid format"}, {104, "Keyfile duplicate key"},
    {105, "Keyfile duplicate label"}, {106, "Bad format or invalid password"},
    {107, "Keyfile certificate expired"}, {108, "Error loading LDAP library"},
    {109, "Pending close error"}, {201, "No password nor stash file"},
    {202, "Keyring file open error"}, {203, "RSA temporary key pair"},
    {204, "LDAP no such object"}, {205, "LDAP invalid credentials"}, {206, "Bad index"},
    {301, "Close failed"}, {401, "Bad date"}, {402, "No ciphers"}, {403, "No certificate"},
    {404, "Bad certificate"}, {405, "Unsupported certificate type"}, {406, "I/O error"},
    {407, "Bad keyfile label"}, {408, "Bad keyfile password"},
    {409, "Bad key length for export"}, {410, "Bad message"}, {411, "Bad MAC"},
    {412, "Unsupported"}, {413, "Bad certificate signature"}, {414, "Bad certificate"},
    {415, "Bad peer"}, {416, "Permission denied"}, {417, "Self-signed error"},
    {418, "No read function"}, {419, "No write function"}, {420, "Socket closed"},
    {421, "Bad V2 cipher"}, {422, "Bad V3 cipher"}, {423, "Bad security type"},
    {424, "Bad security type combination"}, {425, "Handle creation failed"},
    {426, "Initialization failed"}, {427, "LDAP not available"}, {428, "No private key"},
    {429, "PKCS11 library not loaded"}, {430, "PKCS11 token label mismatch"},
    {431, "PKCS11 token not present"}, {432, "PKCS11 token bad password"},
    {433, "Invalid V2 header"}, {501, "Invalid buffer size"}, {502, "Would block"},
    {601, "Not SSL V3"}, {602, "Miscellaneous invalid ID"}, {701, "Invalid attribute"},
    {702, "Invalid length"}, {703, "Invalid enumeration"},
    {704, "Invalid session ID (SID) cache"}, {705, "Invalid numeric value"},
    {706, "Invalid setting"},
};

} // namespace

// Never returns null: a code without a row, such as 100, gets the fallback text. The caller must
// not free the result.
const char *hmxsys_text(int code) {
    for (const CodeText &t : kTexts)
        if (t.code == code) return t.text;
    return "Unknown SSL error";
}

// Leaves the calling thread's OpenSSL error queue empty whether or not tracing is on, so old
// reasons cannot be taken for those of a later call.
void hmxsys_trace_openssl(const char *who, int code) {
    if (!read_ldap_debug()) {
        ERR_clear_error();
        return;
    }
    const char *file = nullptr, *func = nullptr, *data = nullptr;
    int line = 0, flags = 0;
    unsigned long e;
    bool any = false;
    // Each call removes the oldest entry, so the reasons are traced in the order they were raised.
    while ((e = ERR_get_error_all(&file, &line, &func, &data, &flags)) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        // The extra data is printed only when its flag marks it as a string.
        PrintDebug(LDAP_DBG_ERRORS, "%s: rc=%d %s: %s%s%s\n", who ? who : "hmx", code, hmxsys_text(code),
                   buf, (flags & ERR_TXT_STRING) && data && *data ? ": " : "",
                   (flags & ERR_TXT_STRING) && data ? data : "");
        any = true;
    }
    // With nothing queued, a non-zero code still gets one line; code 0 stays silent.
    if (!any && code != 0)
        PrintDebug(LDAP_DBG_ERRORS, "%s: rc=%d %s\n", who ? who : "hmx", code, hmxsys_text(code));
}

// The monotonic clock does not jump when the date is set. Its values only make sense against each
// other: 5 s and 250999999 ns give 5250.
int64_t hmxsys_now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Returns 1 when the socket has something to report, 0 once the deadline has passed, -1 with errno
// set on failure. The deadline is a point on the hmxsys_now_ms scale, not a duration, so repeated
// polls cannot stretch the wait.
int hmxsys_wait(int sd, short events, int64_t deadline_ms) {
    for (;;) {
        int64_t left = deadline_ms - hmxsys_now_ms();
        // A deadline already reached returns 0 without polling, even if the socket is ready.
        if (left <= 0) return 0;
        struct pollfd p = {sd, events, 0};
        // The cap keeps the 64-bit remainder within poll's int. With 2500000 ms left it polls for
        // 1000000, 1000000 and then about 500000; a poll that times out just goes round again.
        int rc = poll(&p, 1, left > 1000000 ? 1000000 : static_cast<int>(left));
        if (rc > 0) {
            // poll counts a descriptor that is not open as a success and sets no errno, so one is
            // supplied here.
            if (p.revents & POLLNVAL) {
                errno = EBADF;
                return -1;
            }
            return 1;   // readable, writable, or an error the next call reports
        }
        // A signal is no failure: the loop works out the time left afresh.
        if (rc < 0 && errno != EINTR) return -1;
    }
}

void hmxsys_nodelay(int sd) {
    // Requests are small and answered at once: waiting to fill a segment
    // costs a round trip per exchange.
    int one = 1;
    // A failure is only traced, as the connection works without the option.
    if (setsockopt(sd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        LDAP_TRACE(LDAP_DBG_ERRORS, "hmx: TCP_NODELAY on sd=%d failed errno=%d\n", sd, errno);
}
