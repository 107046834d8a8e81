// ldap_logon_win.cpp - the logon domain of the current user, from
// netapi32.dll, loaded from the system directory for the one call and
// unloaded after it.
#include <winsock2.h>
#include <windows.h>
#include <lm.h>

#include <stdlib.h>

#include "common/alloc.h"
#include "debug/ldapdbg.h"
#include "locate/locate.h"

namespace {

using WkstaUserGetInfoFn = NET_API_STATUS(WINAPI *)(LMSTR, DWORD, LPBYTE *);
using ApiBufferFreeFn = NET_API_STATUS(WINAPI *)(LPVOID);

template <class Fn> Fn resolve(HMODULE lib, const char *name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(lib, name)));
}

char *to_ansi(const wchar_t *w) {
    int n = WideCharToMultiByte(CP_ACP, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return nullptr;
    auto *out = static_cast<char *>(ldap_int_malloc(static_cast<size_t>(n)));
    if (!out) return nullptr;
    if (WideCharToMultiByte(CP_ACP, 0, w, -1, out, n, nullptr, nullptr) != n) {
        free(out);
        return nullptr;
    }
    return out;
}

} // namespace

char *ldapdns_logon_domain() noexcept {
    HMODULE lib = LoadLibraryExA("netapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!lib) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: error loading netapi32.dll");
        return nullptr;
    }
    auto get_info = resolve<WkstaUserGetInfoFn>(lib, "NetWkstaUserGetInfo");
    auto buffer_free = resolve<ApiBufferFreeFn>(lib, "NetApiBufferFree");
    if (!get_info || !buffer_free) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: can't locate NetWkstaUserGetInfo in netapi32.dll");
        FreeLibrary(lib);
        return nullptr;
    }
    LPBYTE buf = nullptr;
    NET_API_STATUS status = get_info(nullptr, 1, &buf);
    char *domain = nullptr;
    if (status != NERR_Success) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldapdns: NewWkstaUserGetInfo returned %u", static_cast<unsigned>(status));
    } else if (buf) {
        const auto *info = reinterpret_cast<const WKSTA_USER_INFO_1 *>(buf);
        if (info->wkui1_logon_domain && info->wkui1_logon_domain[0]) domain = to_ansi(info->wkui1_logon_domain);
    }
    if (buf) buffer_free(buf);
    FreeLibrary(lib);
    return domain;
}
