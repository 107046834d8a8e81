/*
 * registry_win.cpp - the library's settings in the system registry, under
 * HKEY_LOCAL_MACHINE: the Windows form of reading, setting and deleting
 * one value. Key paths are those the Linux store uses as section names
 * ("SOFTWARE\Velorn\DUZAVUZ\6.3"); the registry itself compares them
 * without regard to case.
 *
 * String values (REG_SZ, REG_EXPAND_SZ with its variables expanded) are
 * returned as they are; a REG_DWORD as its decimal text. Other kinds are
 * not settings of this library: LDAP_REG_CANNOT_OPEN.
 */
#include "registry/registry.h"

#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "common/alloc.h"
#include "debug/ldapdbg.h"
#include "ldap.h"

namespace {

// Larger values are not settings.
constexpr DWORD kMaxValue = 1024 * 1024;

// Tells a key path that does not exist apart from other failures, such as a denied access. The
// callers map a missing value inside an existing key themselves, to LDAP_REG_ENTRY_NOT_FOUND.
int open_failure(LONG err) {
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? LDAP_REG_FILE_NOT_FOUND
                                                                        : LDAP_REG_CANNOT_OPEN;
}

// A string value's data as a malloc'd, terminated copy.
int copy_string(const BYTE *data, DWORD size, char **value) {
    // The stored size of a string normally counts its terminator, though the registry does not
    // enforce one. Trailing zeros are cut, so "abc" stored as 4 octets gives n = 3, and data of
    // zeros alone gives an empty string.
    DWORD n = size;
    while (n > 0 && data[n - 1] == '\0') --n;
    *value = ldap_int_strndup(reinterpret_cast<const char *>(data), n);
    return *value ? 0 : LDAP_NO_MEMORY;
}

int expand(const char *raw, char **value) {
    // Called without a buffer, this returns the size needed with the terminator counted, so need
    // can be passed to the allocation unchanged.
    DWORD need = ExpandEnvironmentStringsA(raw, nullptr, 0);
    if (need == 0 || need > kMaxValue) return LDAP_REG_CANNOT_OPEN;
    char *out = static_cast<char *>(ldap_int_malloc(need));
    if (!out) return LDAP_NO_MEMORY;
    if (ExpandEnvironmentStringsA(raw, out, need) == 0) {
        free(out);
        return LDAP_REG_CANNOT_OPEN;
    }
    *value = out;
    return 0;
}

} // namespace

int ldap_reg_get_value(const char *key, const char *name, char **value) noexcept {
    // Past this check *value starts as null and is filled on success alone, so a caller never
    // finds a dangling pointer after an error.
    if (!key || !name || !value) return LDAP_PARAM_ERROR;
    *value = nullptr;
    HKEY h;
    LONG err = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE, &h);
    if (err != ERROR_SUCCESS) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_reg_get_value: RegOpenKeyEx(%s) failed, error %ld\n", key, err);
        return open_failure(err);
    }
    DWORD type = 0, size = 0;
    // The first query passes no buffer and learns just the size. The data is fetched by a second
    // query once the size has passed the limit and memory exists.
    err = RegQueryValueExA(h, name, nullptr, &type, nullptr, &size);
    if (err != ERROR_SUCCESS) {
        RegCloseKey(h);
        return err == ERROR_FILE_NOT_FOUND ? LDAP_REG_ENTRY_NOT_FOUND : LDAP_REG_CANNOT_OPEN;
    }
    if (size > kMaxValue) {
        RegCloseKey(h);
        return LDAP_REG_CANNOT_OPEN;
    }
    // One octet more than the reported size leaves room for the terminator added below.
    BYTE *data = static_cast<BYTE *>(ldap_int_malloc(size + 1));
    if (!data) {
        RegCloseKey(h);
        return LDAP_NO_MEMORY;
    }
    // In and out parameter: the room offered going in, the octets stored coming out. If the value
    // grew since the first query, the second one fails and rc keeps LDAP_REG_CANNOT_OPEN.
    DWORD got = size;
    err = RegQueryValueExA(h, name, nullptr, &type, data, &got);
    RegCloseKey(h);
    int rc = LDAP_REG_CANNOT_OPEN;
    if (err == ERROR_SUCCESS && got <= size) {
        data[got] = 0;
        if (type == REG_SZ) {
            rc = copy_string(data, got, value);
        } else if (type == REG_EXPAND_SZ) {
            char *raw = nullptr;
            // The raw text goes through copy_string first because expand needs a terminated
            // string. That copy is temporary and is freed whether or not the expansion worked.
            rc = copy_string(data, got, &raw);
            if (rc == 0) {
                rc = expand(raw, value);
                free(raw);
            }
        } else if (type == REG_DWORD && got == sizeof(DWORD)) {
            DWORD v;
            memcpy(&v, data, sizeof v);
            // The largest DWORD, 4294967295, takes 10 digits and a terminator, so 16 octets are
            // enough.
            char text[16];
            snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(v));
            *value = ldap_int_strdup(text);
            rc = *value ? 0 : LDAP_NO_MEMORY;
        }
    }
    free(data);
    return rc;
}

// Creates the key if it is missing and stores the value as REG_SZ whatever type it had before. A
// text such as "%TEMP%" written here therefore reads back literally, since only REG_EXPAND_SZ is
// expanded.
int ldap_reg_set_value(const char *key, const char *name, const char *value) noexcept {
    if (!key || !name || !value) return LDAP_PARAM_ERROR;
    HKEY h;
    LONG err = RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                               nullptr, &h, nullptr);
    if (err != ERROR_SUCCESS) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_reg_set_value: RegCreateKeyEx(%s) failed, error %ld\n", key, err);
        return LDAP_REG_CANNOT_OPEN;
    }
    // The terminator is part of the stored data and counts towards the limit, the same one that
    // reading applies: the longest text accepted is 1048575 octets.
    size_t n = strlen(value) + 1;
    if (n > kMaxValue) {
        RegCloseKey(h);
        return LDAP_PARAM_ERROR;
    }
    err = RegSetValueExA(h, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value), static_cast<DWORD>(n));
    RegCloseKey(h);
    return err == ERROR_SUCCESS ? 0 : LDAP_REG_CANNOT_OPEN;
}

// Removes the value but leaves its key in place, even if that was the last value. A missing key
// and a missing value give different codes.
int ldap_reg_delete_value(const char *key, const char *name) noexcept {
    if (!key || !name) return LDAP_PARAM_ERROR;
    HKEY h;
    LONG err = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_SET_VALUE, &h);
    if (err != ERROR_SUCCESS) return open_failure(err);
    err = RegDeleteValueA(h, name);
    RegCloseKey(h);
    if (err == ERROR_FILE_NOT_FOUND) return LDAP_REG_ENTRY_NOT_FOUND;
    return err == ERROR_SUCCESS ? 0 : LDAP_REG_CANNOT_OPEN;
}
