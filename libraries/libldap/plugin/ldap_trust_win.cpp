// ldap_trust_win.cpp - the Windows form of the files the plug-in code
// trusts: the loader's rule (transport/ldap_load_win.h: a plain disk file,
// no reparse point, not writable by Everyone, Users or Authenticated
// Users), read through the handle that rule checked. No program file
// raises a Windows process's rights, so the raised-privilege probe is 0.
#include <stdlib.h>
#include <windows.h>

#include "common/alloc.h"
#include "debug/ldapdbg.h"
#include "plugin/plugin.h"
#include "transport/ldap_load_win.h"

int ldap_os_secure_process() noexcept { return 0; }

bool ldap_file_exists(const char *path) noexcept {
    if (!path) return false;
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

// The size checked is the size read: a file that grows meanwhile is refused
// (the handle shares for reading only, so it cannot, short of the system).
int ldap_read_trusted_file(const char *path, size_t max, char **text, size_t *len) noexcept {
    *text = nullptr;
    *len = 0;
    char why[128];
    bool absent = false;
    HANDLE h = ldap_win_open_trusted(path, why, sizeof why, &absent);
    if (h == INVALID_HANDLE_VALUE) {
        if (!absent) LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_read_conf_file: %s refused: %s\n", path, why);
        return LDAP_PLUGIN_CONF_NOT_OPENED;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h, &size) || size.QuadPart < 0 || static_cast<unsigned long long>(size.QuadPart) > max) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_read_conf_file: %s refused: too large\n", path);
        CloseHandle(h);
        return LDAP_PLUGIN_CONF_NOT_OPENED;
    }
    size_t cap = static_cast<size_t>(size.QuadPart) + 1;
    auto *buf = static_cast<char *>(ldap_int_malloc(cap));
    if (!buf) {
        CloseHandle(h);
        return LDAP_NO_MEMORY;
    }
    size_t got = 0;
    while (got < cap) {
        DWORD r = 0;
        if (!ReadFile(h, buf + got, static_cast<DWORD>(cap - got), &r, nullptr)) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_read_conf_file: read of %s failed: error %lu\n", path,
                       GetLastError());
            CloseHandle(h);
            free(buf);
            return LDAP_PLUGIN_CONF_NOT_OPENED;
        }
        if (r == 0) break;
        got += r;
    }
    CloseHandle(h);
    if (got == cap) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_read_conf_file: %s changed while read\n", path);
        free(buf);
        return LDAP_PLUGIN_CONF_NOT_OPENED;
    }
    *text = buf;
    *len = got;
    return 0;
}
