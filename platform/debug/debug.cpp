// debug.cpp - the trace and environment library.
//
// The trace mask is a process-wide word, read and written atomically and
// exported so that the trace macros test it without a call; InitDebug reads the settings
// from the environment once. Lines are formatted into a private buffer and
// written with one write(2) under g_out_lock, so lines of concurrent threads
// never interleave.
#include "debug/ldapdbg.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif


int levelmap[LDAP_LEVELMAP_SIZE] = {
    LDAP_DEBUG_CONTROLS, // 0: control dumps
    LDAP_DEBUG_CALLS,    // 1
    LDAP_DEBUG_ERRORS,   // 2
    LDAP_DEBUG_WAITS,    // 3
    LDAP_DEBUG_XLATE,    // 4: code-page dumps
    LDAP_DEBUG_BER,      // 5: BER stream dumps
    LDAP_DEBUG_DN,       // 6
    LDAP_DEBUG_MUTEX,    // 7
};

// Exported beside read_ldap_debug (not on Windows, where the macros call
// it): always read and written with atomic operations.
int ldap_debug_mask_word = 0;

namespace {

pthread_once_t g_once = PTHREAD_ONCE_INIT;
pthread_mutex_t g_out_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_env_lock = PTHREAD_MUTEX_INITIALIZER;
int g_fd = 2;

int parse_mask(const char *s) {
    if (!s || !*s) return 0;
    char *end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 0);
    if (errno || end == s || v < 0) return 0;
    return static_cast<int>(v & 0xffff);
}

void init_once() {
    pthread_mutex_lock(&g_env_lock);
    const char *m = getenv("VELORNLDAP_DEBUG");
    const char *f = getenv("VELORNLDAP_DEBUG_FILE");
    int mask = parse_mask(m);
    if (f && *f) {
        // The trace can carry directory data: keep the file private.
#ifdef _WIN32
        int fd = _open(f, _O_WRONLY | _O_CREAT | _O_APPEND | _O_NOINHERIT | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
        int fd = open(f, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
#endif
        if (fd >= 0) g_fd = fd;
    }
    pthread_mutex_unlock(&g_env_lock);
    if (mask) __atomic_store_n(&ldap_debug_mask_word, mask, __ATOMIC_RELAXED);
}

// Which mask bits let an area word through. Unknown areas follow any bit.
int area_bits(unsigned int area) {
    switch (area & 0xffff0000u) {
    case LDAP_DBG_CALLS: return LDAP_DEBUG_CALLS;
    case LDAP_DBG_ERRORS: return LDAP_DEBUG_ERRORS | LDAP_DEBUG_CALLS;
    case LDAP_DBG_BER: return LDAP_DEBUG_BER;
    case LDAP_DBG_WAITS: return LDAP_DEBUG_WAITS;
    case LDAP_DBG_XLATE: return LDAP_DEBUG_XLATE;
    case LDAP_DBG_DN:
    case LDAP_DBG_DNERR: return LDAP_DEBUG_DN;
    case LDAP_DBG_MUTEX: return LDAP_DEBUG_MUTEX;
    default: return LDAP_DEBUG_ANY;
    }
}

void write_all(const char *p, size_t n) {
    pthread_mutex_lock(&g_out_lock);
    while (n > 0) {
        ssize_t w = write(g_fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            break;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    pthread_mutex_unlock(&g_out_lock);
}

// "2026-12-18T12:00:00.123456Z [12345] "
int line_prefix(char *buf, size_t size) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
#ifdef _WIN32
    time_t secs = ts.tv_sec;
    gmtime_s(&tm, &secs);
    long tid = static_cast<long>(GetCurrentThreadId());
#else
    gmtime_r(&ts.tv_sec, &tm);
    long tid = static_cast<long>(syscall(SYS_gettid));
#endif
    char when[32];
    strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
    return snprintf(buf, size, "%s.%06ldZ [%ld] ", when, ts.tv_nsec / 1000, tid);
}

} // namespace

void InitDebug(void) { pthread_once(&g_once, init_once); }

int read_ldap_debug(void) { return __atomic_load_n(&ldap_debug_mask_word, __ATOMIC_RELAXED); }

void write_ldap_debug(int mask) {
    InitDebug();
    __atomic_store_n(&ldap_debug_mask_word, mask & 0xffff, __ATOMIC_RELAXED);
}

void PrintDebug(unsigned int area, const char *fmt, ...) {
    int mask = read_ldap_debug();
    if (!mask || !(mask & area_bits(area)) || !fmt) return;
    InitDebug();
    char stackbuf[1024];
    int pre = line_prefix(stackbuf, sizeof stackbuf);
    if (pre < 0) pre = 0;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(stackbuf + pre, sizeof stackbuf - static_cast<size_t>(pre), fmt, ap);
    va_end(ap);
    if (n < 0) return;
    char *buf = stackbuf;
    size_t total = static_cast<size_t>(pre) + static_cast<size_t>(n);
    if (total + 2 > sizeof stackbuf) {
        buf = static_cast<char *>(malloc(total + 2));
        if (!buf) {
            // Keep what fitted rather than lose the line.
            buf = stackbuf;
            total = sizeof stackbuf - 2;
        } else {
            memcpy(buf, stackbuf, static_cast<size_t>(pre));
            va_start(ap, fmt);
            vsnprintf(buf + pre, static_cast<size_t>(n) + 1, fmt, ap);
            va_end(ap);
        }
    }
    // One call, one line: drop the format's own newline(s) and add one.
    while (total > static_cast<size_t>(pre) && (buf[total - 1] == '\n' || buf[total - 1] == '\r'))
        --total;
    buf[total++] = '\n';
    write_all(buf, total);
    if (buf != stackbuf) free(buf);
}

void PrintDebugDump(const void *data, size_t len, const char *label) {
    if (!read_ldap_debug()) return;
    InitDebug();
    const unsigned char *p = static_cast<const unsigned char *>(data);
    if (!p) len = 0;
    // Header line, then 16 octets per line: offset, hex, printable text.
    // Built into one buffer so that the dump is not split by other threads.
    size_t lines = (len + 15) / 16;
    size_t cap = 160 + lines * 100;
    char *out = static_cast<char *>(malloc(cap));
    if (!out) return;
    size_t o = 0;
    int pre = line_prefix(out, cap);
    if (pre > 0) o = static_cast<size_t>(pre);
    int n = snprintf(out + o, cap - o, "%s: %zu octets\n", label ? label : "dump", len);
    if (n > 0) o += static_cast<size_t>(n);
    for (size_t i = 0; i < len; i += 16) {
        n = snprintf(out + o, cap - o, "  %08zx  ", i);
        if (n > 0) o += static_cast<size_t>(n);
        for (size_t j = 0; j < 16; ++j) {
            if (i + j < len)
                n = snprintf(out + o, cap - o, "%02x ", p[i + j]);
            else
                n = snprintf(out + o, cap - o, "   ");
            if (n > 0) o += static_cast<size_t>(n);
        }
        out[o++] = ' ';
        for (size_t j = 0; j < 16 && i + j < len; ++j)
            out[o++] = isprint(p[i + j]) ? static_cast<char>(p[i + j]) : '.';
        out[o++] = '\n';
    }
    write_all(out, o);
    free(out);
}

char *ldap_getenv(const char *name) {
    if (!name) return nullptr;
    pthread_mutex_lock(&g_env_lock);
    const char *v = getenv(name);
    char *copy = v ? strdup(v) : nullptr;
    pthread_mutex_unlock(&g_env_lock);
    return copy;
}

int ldap_chkenv(const char *name) {
    if (!name) return 0;
    pthread_mutex_lock(&g_env_lock);
    int set = getenv(name) != nullptr;
    pthread_mutex_unlock(&g_env_lock);
    return set;
}

#ifdef _WIN32
namespace {
// The C runtime's environment, which getenv reads: an empty value removes
// the variable there.
int setenv(const char *name, const char *value, int) { return _putenv_s(name, value) == 0 ? 0 : -1; }
int unsetenv(const char *name) { return _putenv_s(name, "") == 0 ? 0 : -1; }
} // namespace
#endif

// mode 0 replaces the value. The separator names how list-valued variables
// (PATH, LOCPATH) are joined; a replacement does not need it.
int ldap_change_env_var(int mode, const char *name, char sep, const char *value) {
    if (!name || !*name || strchr(name, '=')) return -1;
    pthread_mutex_lock(&g_env_lock);
    int rc;
    if (!value) {
        rc = unsetenv(name);
    } else if (mode == 0) {
        rc = setenv(name, value, 1);
    } else {
        // Any other mode prepends the value to the current list.
        const char *old = getenv(name);
        if (!old || !*old) {
            rc = setenv(name, value, 1);
        } else {
            size_t n = strlen(value) + strlen(old) + 2;
            char *joined = static_cast<char *>(malloc(n));
            if (!joined) {
                pthread_mutex_unlock(&g_env_lock);
                return -1;
            }
            snprintf(joined, n, "%s%c%s", value, sep, old);
            rc = setenv(name, joined, 1);
            free(joined);
        }
    }
    pthread_mutex_unlock(&g_env_lock);
    return rc == 0 ? 0 : -1;
}
