// The Windows form of the run-time loader: LoadLibrary and GetProcAddress.
// A name with a path separator must be absolute and name a regular file;
// a bare name goes through the system's search for DLLs, without the
// current directory (LOAD_LIBRARY_SEARCH_DEFAULT_DIRS).
#include "transport/ldap_load.h"

#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "debug/ldapdbg.h"

namespace {

// Writes nothing when the caller wants no reason; otherwise the text is cut to fit and always ends
// in a NUL.
void set_why(char *why, size_t whysize, const char *text) {
    if (why != nullptr && whysize > 0) snprintf(why, whysize, "%s", text);
}

// "C:\x.dll", "C:/x.dll" and "\\host\share" pass. "C:x.dll" depends on the drive's current
// directory and "\x.dll" on the current drive, so neither does. Each && stops at the first
// mismatch, which keeps a short string such as "C" from being read past its end.
bool absolute(const char *p) {
    bool drive = ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
                 (p[2] == '\\' || p[2] == '/');
    bool unc = (p[0] == '\\' && p[1] == '\\');
    return drive || unc;
}

bool has_separator(const char *p) { return strchr(p, '/') != nullptr || strchr(p, '\\') != nullptr; }

} // namespace

bool ldap_load_path_trusted(const char *path, char *why, size_t whysize) noexcept {
    if (path == nullptr || !absolute(path)) {
        set_why(why, whysize, "not an absolute path");
        return false;
    }
    DWORD attrs = GetFileAttributesA(path);
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        set_why(why, whysize, "No such file or directory");
        return false;
    }
    // A reparse point, such as a symbolic link, is refused here and not followed.
    if (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT)) {
        set_why(why, whysize, "not a regular file");
        return false;
    }
    return true;
}

int ldapLoadLib(const char *name, void **handle) noexcept {
    if (handle == nullptr) return -1;
    *handle = nullptr;
    if (name == nullptr || name[0] == '\0') return -1;
    HMODULE h;
    if (has_separator(name)) {
        // Needs no initial value: every refusal writes a reason before it returns false.
        char why[128];
        if (!ldap_load_path_trusted(name, why, sizeof why)) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "LoadLibrary(%s) refused: %s\n", name, why);
            return -1;
        }
        // With this flag the search for the DLL's own dependencies starts in the directory of the
        // DLL, not in that of the program. It needs an absolute path, which the check above has
        // ensured.
        h = LoadLibraryExA(name, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    } else {
        // PATH is not searched either, so a DLL found only through it fails to load.
        h = LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    }
    if (h == nullptr) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "LoadLibrary(%s) failed at %d in %s\n", name, __LINE__, __FILE__);
        LDAP_TRACE(LDAP_DBG_ERRORS, "LoadLibrary(%s): error %lu\n", name, GetLastError());
        return -1;
    }
    *handle = reinterpret_cast<void *>(h);
    return 0;
}

void *ldapGetSymAddress(void *handle, const char *symbol) noexcept {
    if (handle == nullptr || symbol == nullptr) return nullptr;
    FARPROC p = GetProcAddress(reinterpret_cast<HMODULE>(handle), symbol);
    if (p == nullptr) LDAP_TRACE(LDAP_DBG_ERRORS, "GetProcAddress(%s) failed\n", symbol);
    // The caller must cast the result back to the function's exact type before calling it.
    return reinterpret_cast<void *>(p);
}

void ldapFreeLib(void *handle) noexcept {
    if (handle != nullptr) FreeLibrary(reinterpret_cast<HMODULE>(handle));
}

bool ldap_load_path_absolute(const char *path) noexcept { return path != nullptr && absolute(path); }

char *ldap_load_own_directory() noexcept {
    HMODULE self = nullptr;
    // FROM_ADDRESS takes the second argument as an address inside the wanted module, not as a
    // name. UNCHANGED_REFCOUNT leaves the module's count alone, so no FreeLibrary is owed for
    // self.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&ldap_load_own_directory), &self))
        return nullptr;
    char path[MAX_PATH + 1];
    DWORD n = GetModuleFileNameA(self, path, MAX_PATH);
    // A path that does not fit is cut and reported as n == MAX_PATH, so that value means failure,
    // not a full-length name.
    if (n == 0 || n >= MAX_PATH) return nullptr;
    path[n] = '\0';
    char *cut = strrchr(path, '\\');
    if (!cut) return nullptr;
    *cut = '\0';
    return _strdup(path);
}

// Version "81" and part "ssl" give "hmx81ssl.dll", 12 characters, so out needs 13 bytes. A result
// of size or more means the name was cut.
int ldap_load_kit_name(char *out, size_t size, const char *version, const char *part) noexcept {
    return snprintf(out, size, "hmx%s%s.dll", version, part);
}
