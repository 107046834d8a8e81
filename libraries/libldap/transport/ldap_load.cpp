/*
 * Wraps dlopen, dlsym and dlclose, and checks a library file's type, mode and owner before its
 * code is mapped. A name containing '/' passes through ldap_load_path_trusted on its way to
 * dlopen, while a bare name goes there directly. The handle that comes out feeds ldapGetSymAddress
 * and at last ldapFreeLib, after which addresses taken from it must not be used.
 */
#include "transport/ldap_load.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "debug/ldapdbg.h"

namespace {

void set_why(char *why, size_t whysize, const char *text) {
    if (why != nullptr && whysize > 0) {
        snprintf(why, whysize, "%s", text);
    }
}

}  // namespace

bool ldap_load_path_trusted(const char *path, char *why, size_t whysize) noexcept {
    if (path == nullptr || path[0] != '/') {
        set_why(why, whysize, "not an absolute path");
        return false;
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        set_why(why, whysize, strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        set_why(why, whysize, "not a regular file");
        return false;
    }
    // Mode 0755 passes; 0775 has the group write bit and 0757 the others' write bit, so both are
    // refused.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        set_why(why, whysize, "writable by group or others");
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        set_why(why, whysize, "owned by another user");
        return false;
    }
    return true;
}

int ldapLoadLib(const char *name, void **handle) noexcept {
    if (handle == nullptr) {
        return -1;
    }
    *handle = nullptr;
    if (name == nullptr || name[0] == '\0') {
        return -1;
    }
    // Any '/' counts, so "./x.so" and "lib/x.so" come here too and are refused as not absolute.
    if (strchr(name, '/') != nullptr) {
        char why[128];
        if (!ldap_load_path_trusted(name, why, sizeof why)) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "LoadLibrary(%s) refused: %s\n", name, why);
            return -1;
        }
    }
    // RTLD_NOW makes an unresolved function fail here, not at its first call; RTLD_LOCAL keeps the
    // library's symbols from resolving references in libraries loaded later.
    void *h = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        // dlerror clears its message once read, so one call is kept for both uses below.
        const char *err = dlerror();
        LDAP_TRACE(LDAP_DBG_ERRORS, "LoadLibrary(%s) failed at %d in %s\n", name, __LINE__, __FILE__);
        LDAP_TRACE(LDAP_DBG_ERRORS, "LoadLibrary(%s): %s\n", name, err != nullptr ? err : "unknown error");
        return -1;
    }
    *handle = h;
    return 0;
}

void *ldapGetSymAddress(void *handle, const char *symbol) noexcept {
    if (handle == nullptr || symbol == nullptr) {
        return nullptr;
    }
    dlerror();
    void *p = dlsym(handle, symbol);
    if (p == nullptr) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "GetProcAddress(%s) failed\n", symbol);
    }
    return p;
}

void ldapFreeLib(void *handle) noexcept {
    if (handle != nullptr) {
        dlclose(handle);
    }
}

bool ldap_load_path_absolute(const char *path) noexcept { return path != nullptr && path[0] == '/'; }

char *ldap_load_own_directory() noexcept {
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&ldap_load_own_directory), &info) == 0 || !info.dli_fname ||
        info.dli_fname[0] != '/')
        return nullptr;
    const char *slash = strrchr(info.dli_fname, '/');
    size_t n = static_cast<size_t>(slash - info.dli_fname);
    // "/opt/lib/x.so" has its last slash at 8 and gives "/opt/lib"; "/x.so" has it at 0, and the
    // one character kept gives "/".
    return strndup(info.dli_fname, n == 0 ? 1 : n);
}

int ldap_load_kit_name(char *out, size_t size, const char *version, const char *part) noexcept {
    return snprintf(out, size, "libhmx%s%s.so", version, part);
}
