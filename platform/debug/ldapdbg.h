/*
 * ldapdbg.h - the trace and environment library (libvelornldapdbg.so).
 *
 * Settings come from the environment when InitDebug() first runs:
 *   VELORNLDAP_DEBUG       trace mask, decimal or 0x-hex (0 = off)
 *   VELORNLDAP_DEBUG_FILE  file the trace lines are appended to
 *                          (standard error when unset)
 * Every PrintDebug() call is written as one whole line with a timestamp and
 * the calling thread's id, and lines of concurrent threads never mix.
 */
#ifndef VELORN_LDAPDBG_H
#define VELORN_LDAPDBG_H

#include <stddef.h>

#if defined(_WIN32)
# if defined(VELORN_BUILDING_DBG)
#  define VELORN_DBG_API __declspec(dllexport)
# else
/* levelmap is data: reached through the import table, not patched in by
 * the loader. */
#  define VELORN_DBG_API __declspec(dllimport)
# endif
#elif defined(__GNUC__)
# define VELORN_DBG_API __attribute__((visibility("default")))
#else
# define VELORN_DBG_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Area words: the first argument of PrintDebug. */
#define LDAP_DBG_CALLS   0xC8010000u  /* calls, arguments and results */
#define LDAP_DBG_ERRORS  0xC8110000u  /* errors and failed system calls */
#define LDAP_DBG_BER     0xC8060000u  /* BER encoding, decoding, stream */
#define LDAP_DBG_WAITS   0xC8040000u  /* socket waits, write time-outs */
#define LDAP_DBG_XLATE   0xC8050000u  /* code-page translation */
#define LDAP_DBG_DN      0xC80D0000u  /* DN parser steps */
#define LDAP_DBG_DNERR   0xC8130000u  /* DN parser errors, SASL result parsing */
#define LDAP_DBG_MUTEX   0xC80B0000u  /* mutex creation */

/* Mask bits: which areas a trace mask lets through. */
#define LDAP_DEBUG_CALLS    0x0001
#define LDAP_DEBUG_ERRORS   0x0002
#define LDAP_DEBUG_BER      0x0004
#define LDAP_DEBUG_WAITS    0x0008
#define LDAP_DEBUG_XLATE    0x0010
#define LDAP_DEBUG_DN       0x0020
#define LDAP_DEBUG_MUTEX    0x0040
#define LDAP_DEBUG_CONTROLS 0x0080
#define LDAP_DEBUG_ANY      0xffff

/* levelmap entries that gate hex dumps. */
#define LDAP_LEVEL_CONTROLS 0
#define LDAP_LEVEL_XLATE    4
#define LDAP_LEVEL_BER      5
#define LDAP_LEVELMAP_SIZE  8

VELORN_DBG_API extern int levelmap[LDAP_LEVELMAP_SIZE];

/* The trace mask itself, which read_ldap_debug() returns: the trace macros
 * read it without a call. Written only by this library, atomically; read
 * it through LDAP_DEBUG_MASK(). */
VELORN_DBG_API extern int ldap_debug_mask_word;
#define LDAP_DEBUG_MASK() __atomic_load_n(&ldap_debug_mask_word, __ATOMIC_RELAXED)
#if defined(__GNUC__)
# define LDAP_DEBUG_UNLIKELY(x) __builtin_expect(!!(x), 0)
#else
# define LDAP_DEBUG_UNLIKELY(x) (x)
#endif

VELORN_DBG_API void InitDebug(void);
VELORN_DBG_API int read_ldap_debug(void);
VELORN_DBG_API void write_ldap_debug(int mask);
VELORN_DBG_API void PrintDebug(unsigned int area, const char *fmt, ...)
#if defined(_WIN32) && defined(__GNUC__)
    /* formatted inside the DLL by mingw-w64's C99 printf, not msvcrt's */
    __attribute__((format(gnu_printf, 2, 3)))
#elif defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
VELORN_DBG_API void PrintDebugDump(const void *data, size_t len, const char *label);

VELORN_DBG_API char *ldap_getenv(const char *name);
VELORN_DBG_API int ldap_chkenv(const char *name);
VELORN_DBG_API int ldap_change_env_var(int mode, const char *name, char sep,
                                       const char *value);

#ifdef __cplusplus
}
#endif

/* The library's one trace macro: a disabled trace costs one load of the
 * mask and a branch predicted not taken, and the arguments are not
 * evaluated. */
#define LDAP_TRACE(area, ...)                                                 \
    do {                                                                      \
        if (LDAP_DEBUG_UNLIKELY(LDAP_DEBUG_MASK() != 0))                      \
            PrintDebug((area), __VA_ARGS__);                                  \
    } while (0)

/* A hex dump guarded by one levelmap entry. */
#define LDAP_TRACE_DUMP(level, data, len, label)                              \
    do {                                                                      \
        if (LDAP_DEBUG_UNLIKELY((LDAP_DEBUG_MASK() & levelmap[(level)]) != 0)) \
            PrintDebugDump((data), (len), (label));                           \
    } while (0)

#endif /* VELORN_LDAPDBG_H */
