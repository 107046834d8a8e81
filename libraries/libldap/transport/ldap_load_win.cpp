// The Windows form of the run-time loader: LoadLibrary and GetProcAddress.
// A name with a path separator must be absolute and pass the trust rule
// (ldap_win_open_trusted), whose handle stays open, sharing for reading
// only, until the loader has mapped the file; a bare name goes through the
// system's search for DLLs, without the current directory
// (LOAD_LIBRARY_SEARCH_DEFAULT_DIRS).
#include "transport/ldap_load.h"
#include "transport/ldap_load_win.h"

#include <aclapi.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "debug/ldapdbg.h"

namespace {

void set_why(char *why, size_t whysize, const char *text) {
    // The "%s" format keeps a percent sign in text from being read as a conversion, and a long
    // reason is cut to whysize - 1 characters. A null buffer or a zero size drops the reason, so
    // callers may pass either.
    if (why != nullptr && whysize > 0) snprintf(why, whysize, "%s", text);
}

// p must not be null. Each character is looked at only when the one before it matched, so a short
// string such as "C" ends the test at its terminator. "C:\x" and "C:/x" pass; "C:x", which depends
// on the drive's current directory, and "\x" do not.
bool absolute(const char *p) {
    bool drive = ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
                 (p[2] == '\\' || p[2] == '/');
    bool unc = (p[0] == '\\' && p[1] == '\\');
    return drive || unc;
}

bool has_separator(const char *p) { return strchr(p, '/') != nullptr || strchr(p, '\\') != nullptr; }

// Rights that let a holder change what the file says or who may change it.
constexpr DWORD kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                               GENERIC_ALL;

// The file's access list, judged by ldap_win_acl_refusal.
const char *file_acl_refusal(HANDLE h) {
    // dacl will point into the block that sd owns, so sd is freed only after the list has been
    // judged. The reason outlives it because it is a string literal.
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return "access list cannot be read";
    const char *why = ldap_win_acl_refusal(dacl);
    LocalFree(sd);
    return why;
}

} // namespace

// Null means no objection. A missing list is refused because Windows then grants everyone full
// access, while a list with no entries grants nothing and passes.
const char *ldap_win_acl_refusal(const ACL *dacl) noexcept {
    if (dacl == nullptr) return "no access list";
    const WELL_KNOWN_SID_TYPE groups[] = {WinWorldSid, WinBuiltinUsersSid, WinAuthenticatedUserSid};
    BYTE sids[3][SECURITY_MAX_SID_SIZE];
    for (size_t g = 0; g < 3; ++g) {
        // n goes in as the buffer's capacity and comes back as the identifier's length, so it is
        // set afresh for each group.
        DWORD n = sizeof sids[g];
        if (!CreateWellKnownSid(groups[g], nullptr, sids[g], &n)) return "group identifiers unavailable";
    }
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void *ace = nullptr;
        if (!GetAce(const_cast<ACL *>(dacl), i, &ace)) continue;
        auto *hdr = static_cast<ACE_HEADER *>(ace);
        // Deny entries only take rights away; inherit-only ones are for
        // files made later, not this one.
        if (hdr->AceType != ACCESS_ALLOWED_ACE_TYPE || (hdr->AceFlags & INHERIT_ONLY_ACE)) continue;
        auto *allowed = static_cast<ACCESS_ALLOWED_ACE *>(ace);
        // One write bit is enough to go on to the identifier check: FILE_READ_DATA |
        // FILE_APPEND_DATA leaves FILE_APPEND_DATA, while FILE_READ_DATA alone leaves 0 and the
        // entry is passed over.
        if ((allowed->Mask & kWriteRights) == 0) continue;
        // SidStart is only the first word of an identifier stored in place at the entry's end, so
        // its address serves as the PSID.
        for (auto &sid : sids)
            if (EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), sid))
                return "writable by Everyone, Users or Authenticated Users";
    }
    return nullptr;
}

// On success the caller owns the handle and must close it; until then nobody else can open the
// file for writing or deletion. absent, when given, becomes true only for a missing file or path,
// which sets that case apart from a refusal.
HANDLE ldap_win_open_trusted(const char *path, char *why, size_t whysize, bool *absent) noexcept {
    if (absent) *absent = false;
    if (path == nullptr || path[0] == '\0') {
        set_why(why, whysize, "no file name");
        return INVALID_HANDLE_VALUE;
    }
    // The reparse point itself, not what it leads to: a link is refused.
    HANDLE h = CreateFileA(path, GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Read before GetFileAttributesA, which can overwrite the last error.
        DWORD err = GetLastError();
        bool gone = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
        if (absent) *absent = gone;
        // A directory cannot be opened with these flags and fails here, so its attributes are
        // asked by path to give it the same reason as the check on an open handle below.
        DWORD attrs = gone ? INVALID_FILE_ATTRIBUTES : GetFileAttributesA(path);
        if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
            set_why(why, whysize, "not a regular file");
        else if (why != nullptr && whysize > 0)
            snprintf(why, whysize, gone ? "No such file or directory" : "cannot be opened: error %lu", err);
        return INVALID_HANDLE_VALUE;
    }
    // These checks question the open handle, not the path, so they describe the very file being
    // held. info is read only after it has been filled, and the access list comes last.
    const char *refusal = nullptr;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(h) != FILE_TYPE_DISK)
        refusal = "not a regular file";
    else if (!GetFileInformationByHandle(h, &info))
        refusal = "cannot be examined";
    else if (info.dwFileAttributes &
             (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT))
        refusal = "not a regular file";
    else
        refusal = file_acl_refusal(h);
    if (refusal != nullptr) {
        set_why(why, whysize, refusal);
        CloseHandle(h);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

// The handle is closed before returning, so the answer describes the file at the time of the call
// only.
bool ldap_load_path_trusted(const char *path, char *why, size_t whysize) noexcept {
    if (path == nullptr || !absolute(path)) {
        set_why(why, whysize, "not an absolute path");
        return false;
    }
    HANDLE h = ldap_win_open_trusted(path, why, whysize, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

int ldapLoadLib(const char *name, void **handle) noexcept {
    if (handle == nullptr) return -1;
    *handle = nullptr;
    if (name == nullptr || name[0] == '\0') return -1;
    HMODULE h;
    if (has_separator(name)) {
        // Every way to an invalid file handle below fills why first, so the trace has a reason to
        // print.
        char why[128];
        HANDLE file = INVALID_HANDLE_VALUE;
        if (!absolute(name))
            snprintf(why, sizeof why, "not an absolute path");
        else
            file = ldap_win_open_trusted(name, why, sizeof why, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "LoadLibrary(%s) refused: %s\n", name, why);
            return -1;
        }
        // This flag makes the loader look for the library's own dependencies in its directory, and
        // it needs the absolute path established above.
        h = LoadLibraryExA(name, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        CloseHandle(file);
    } else {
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
    return reinterpret_cast<void *>(p);
}

void ldapFreeLib(void *handle) noexcept {
    // This gives up one reference; once the last is gone, addresses obtained through
    // ldapGetSymAddress are no longer valid.
    if (handle != nullptr) FreeLibrary(reinterpret_cast<HMODULE>(handle));
}

bool ldap_load_path_absolute(const char *path) noexcept { return path != nullptr && absolute(path); }

char *ldap_load_own_directory() noexcept {
    // The address of this very function identifies the module that contains it. The reference
    // count is left unchanged, so no FreeLibrary is owed.
    HMODULE self = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&ldap_load_own_directory), &self))
        return nullptr;
    char path[MAX_PATH + 1];
    DWORD n = GetModuleFileNameA(self, path, MAX_PATH);
    // A result equal to the given size means the path was cut short, so it is refused rather than
    // used in part.
    if (n == 0 || n >= MAX_PATH) return nullptr;
    path[n] = '\0';
    // "C:\app\bin\x.dll" becomes "C:\app\bin", without a trailing separator.
    char *cut = strrchr(path, '\\');
    if (!cut) return nullptr;
    *cut = '\0';
    return _strdup(path);
}

// Version "12" and part "ssl" give "hmx12ssl.dll"; a result of size or more means the name was
// truncated.
int ldap_load_kit_name(char *out, size_t size, const char *version, const char *part) noexcept {
    return snprintf(out, size, "hmx%s%s.dll", version, part);
}
