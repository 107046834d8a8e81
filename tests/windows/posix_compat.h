// posix_compat.h - the few POSIX calls the tests use for their own set-up
// (environment, temporary directories, short sleeps, streams over memory),
// in their Windows forms. The Windows build of the tests includes it ahead
// of every source; the Linux build never sees it. Sockets are not covered:
// a test that drives sockets itself uses the library's platform layer or
// is listed in excluded.cmake.
#ifndef VELORN_TESTS_WINDOWS_POSIX_COMPAT_H
#define VELORN_TESTS_WINDOWS_POSIX_COMPAT_H

#ifdef _WIN32

#include <direct.h>
#include <io.h>
#include <process.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifdef __cplusplus
extern "C++" {

inline int setenv(const char *name, const char *value, int overwrite) {
    if (!overwrite && getenv(name)) return 0;
    // An empty value would remove the variable on Windows; a test that
    // sets one means "present and empty", which Windows cannot hold.
    return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char *name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

inline int mkdir(const char *path, int) { return _mkdir(path); }

// The template's trailing XXXXXX made unique, the directory created.
inline char *mkdtemp(char *templ) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        size_t n = strlen(templ);
        if (n < 6) return nullptr;
        static unsigned counter = 0;
        unsigned v = static_cast<unsigned>(_getpid()) * 7919u + ++counter * 104729u + static_cast<unsigned>(attempt);
        for (size_t i = n - 6; i < n; ++i) {
            templ[i] = "abcdefghijklmnopqrstuvwxyz0123456789"[v % 36];
            v = v / 36 + 17 * (v % 36) + static_cast<unsigned>(i);
        }
        if (_mkdir(templ) == 0) return templ;
    }
    return nullptr;
}

// A read-only stream over a copy of the buffer (a temporary file).
inline FILE *fmemopen(void *buf, size_t size, const char *) {
    FILE *f = tmpfile();
    if (!f) return nullptr;
    if (size && fwrite(buf, 1, size, f) != size) {
        fclose(f);
        return nullptr;
    }
    rewind(f);
    return f;
}

} // extern "C++"
#endif

#endif // _WIN32

#endif
