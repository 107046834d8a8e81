// ldap_utils.cpp - small path helpers of the plug-in code.
#include <string.h>

#include "common/alloc.h"
#include "libzepstr/zepstr.h"
#include "plugin/plugin.h"

// Builds new path strings in ldap_int_malloc memory that the caller must free; a null string
// argument, a failed allocation or a failed format gives null.
char *ldap_path_join(const char *dir, const char *name) noexcept {
    if (!dir || !name) return nullptr;
    size_t n = strlen(dir) + 1 + strlen(name) + 1;
    auto *out = static_cast<char *>(ldap_int_malloc(n));
    if (!out) return nullptr;
    if (zep_snprintf(out, n, "%s%c%s", dir, LDAP_PATH_SEP, name) < 0) {
        free(out);
        return nullptr;
    }
    return out;
}

char *ldap_path_replace_ext(const char *name, char sep, const char *ending) noexcept {
    if (!name || !ending) return nullptr;
    // Stays the full length when sep is 0 or the last component has no sep, so the ending is then
    // simply appended.
    size_t keep = strlen(name);
    if (sep) {
        // Only the file name's own extension goes: a dot in a directory
        // name is part of the path.
        const char *base = name;
        for (const char *p = name; *p; ++p)
            if (*p == '/' || *p == LDAP_PATH_SEP) base = p + 1;
        // Counted from name, not base, so the directory part is kept: "a.d/lib.x" with '.' gives
        // 7.
        if (const char *dot = strrchr(base, sep)) keep = static_cast<size_t>(dot - name);
    }
    // One octet for sep (spare when sep is 0) and one for the terminator.
    size_t n = keep + 1 + strlen(ending) + 1;
    auto *out = static_cast<char *>(ldap_int_malloc(n));
    if (!out) return nullptr;
    memcpy(out, name, keep);
    out[keep] = '\0';
    int rc = sep ? zep_snprintf(out + keep, n - keep, "%c%s", sep, ending)
                 : zep_snprintf(out + keep, n - keep, "%s", ending);
    if (rc < 0) {
        free(out);
        return nullptr;
    }
    return out;
}
