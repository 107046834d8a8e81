/*
 * ldap_charset.cpp - the process-wide translation state: locale, local
 * code page, the charset table, the locale directory, and character sizes.
 *
 * Locks: the setters take the translation lock, so that a conversion in
 * another thread never sees a code page being replaced under it. The lock
 * is recursive; ldap_set_locale calls ldap_set_iconv_local_codepage with it
 * held, and the converter opening calls both with it held.
 */
#include <limits.h>
#include <locale.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <wchar.h>

#include <string_view>

#include "common/alloc.h"
#include "common/lock.h"
#include "debug/ldapdbg.h"
#include "ldap.h"
#include "libxlate/xlate.h"
#include "registry/registry.h"

namespace {

xlate_state g_xlate;

struct CharsetRow {
    std::string_view charset;
    const char *codepage;
};

// Searched in order, exact and case-sensitive.
constexpr CharsetRow kCharsets[] = {
    {"ISO-8859-1", "ISO88591"},  {"ISO-8859-2", "ISO88592"},
    {"ISO-8859-5", "ISO88595"},  {"ISO-8859-6", "ISO88596"},
    {"ISO-8859-7", "ISO88597"},  {"ISO-8859-8", "ISO88598"},
    {"ISO-8859-9", "ISO88599"},  {"ISO-8859-15", "ISO885915"},
    {"IBM437", "437"},           {"IBM850", "850"},
    {"IBM852", "852"},           {"IBM857", "857"},
    {"IBM862", "862"},           {"IBM864", "864"},
    {"IBM866", "866"},           {"IBM869", "869"},
    {"TIS-620", "TIS620"},
    {"IBM1250", "1250"},         {"IBM1251", "1251"},
    {"IBM1253", "1253"},         {"IBM1254", "1254"},
    {"IBM1255", "1255"},         {"IBM1256", "1256"},
    {"EUC-JP", "EUCJP"},         {"EUC-KR", "EUCKR"},
    {"EUC-CN", "EUCCN"},         {"EUC-TW", "EUCTW"},
    {"Shift-JIS", "SJIS"},       {"GBK", "GBK"},
    {"Big5", "BIG5"},            {"KSC", "949"},
    {"GB18030", "GB18030"},      {"IBM-1252", "1252"},
};
static_assert(sizeof kCharsets / sizeof kCharsets[0] == 33);

constexpr char kDefaultCodepage[] = "ISO8859-1";

struct TranslationLock {
    int rc = ldap_global_lock(LdapGlobalLock::Translation);
    ~TranslationLock() {
        if (rc == 0) ldap_global_unlock(LdapGlobalLock::Translation);
    }
};

void forget_codepage() {
    free(g_xlate.xs_codepage);
    g_xlate.xs_codepage = nullptr;
}

// Takes ownership of `cp` (a malloc'd name) as the local code page.
void take_codepage(char *cp) {
    forget_codepage();
    g_xlate.xs_codepage = cp;
    LDAP_TRACE(LDAP_DBG_XLATE, "Local code page = %s", cp);
}

void mark_for_reopen() {
    ++g_xlate.xs_gen;
    for (int &f : g_xlate.xs_reopen) f = 1;
}

} // namespace

xlate_state *xlate_state_get() noexcept { return &g_xlate; }

void xlate_state_reset() noexcept {
    TranslationLock lock;
    for (xlate_converter &c : g_xlate.xs_conv) {
        if (c.xc_cd) ldap_iconv_close(c.xc_cd);
        free(c.xc_name);
        c = xlate_converter{};
    }
    free(g_xlate.xs_locale);
    free(g_xlate.xs_codepage);
    g_xlate = xlate_state{};
}

int xlate_set_locpath() noexcept {
    char *home = nullptr;
    if (regGetLdapHome(&home) != 0 || !home) {
        free(home);
        LDAP_TRACE(LDAP_DBG_XLATE, "xlate_set_locpath: no home directory\n");
        return LDAP_LOCAL_ERROR;
    }
    char path[PATH_MAX];
    int n = snprintf(path, sizeof path, "%s%cbin%clocale", home, '/', '/');
    free(home);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return LDAP_LOCAL_ERROR;
    // The C library stops looking at its own locale archive once LOCPATH is
    // set, so a directory that does not exist would only hide the system's
    // locales from setlocale.
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return LDAP_SUCCESS;
    if (ldap_change_env_var(0, "LOCPATH", ';', path) != 0) {
        LDAP_TRACE(LDAP_DBG_XLATE, "xlate_set_locpath: cannot set LOCPATH=%s\n", path);
        return LDAP_LOCAL_ERROR;
    }
    return LDAP_SUCCESS;
}

extern "C" {

VELORN_API int ldap_set_iconv_local_codepage(const char *codepage) noexcept {
    TranslationLock lock;
    if (lock.rc != 0) return LDAP_LOCK_ERROR;
    int rc = xlate_set_locpath();
    if (rc != LDAP_SUCCESS) return rc;

    char *taken = nullptr;
    bool take = true;
    if (codepage) {
        if (g_xlate.xs_codepage && !*codepage) return LDAP_PARAM_ERROR;
        if (*codepage && !(taken = ldap_int_strdup(codepage))) return LDAP_NO_MEMORY;
    } else if (g_xlate.xs_codepage) {
        take = false;  // a code page set before stays
    } else {
        taken = ldap_getenv("LDAP_CODEPAGE");
        if (!taken) taken = ldap_nl_langinfo(ZEP_CODESET);
        if (!taken) {
            mark_for_reopen();
            return LDAP_PARAM_ERROR;
        }
    }
    if (take) {
        const char *name = taken && *taken ? taken : kDefaultCodepage;
        if (strcmp(name, "IBM-932") == 0) name = "IBM-943";
        char *cp = ldap_int_strdup(name);
        free(taken);
        if (!cp) return LDAP_NO_MEMORY;
        take_codepage(cp);
    }
    mark_for_reopen();
    return LDAP_SUCCESS;
}

VELORN_API int ldap_set_locale(const char *locale) noexcept {
    TranslationLock lock;
    if (lock.rc != 0) return LDAP_LOCK_ERROR;
    int rc = xlate_set_locpath();
    if (rc != LDAP_SUCCESS) return rc;
    const char *got = setlocale(LC_ALL, locale);
    if (!got) {
        LDAP_TRACE(LDAP_DBG_XLATE, "ldap_set_locale: setlocale(%s) failed\n",
                   locale ? locale : "NULL");
        return LDAP_LOCAL_ERROR;
    }
    char *copy = ldap_int_strdup(got);
    if (!copy) return LDAP_NO_MEMORY;
    free(g_xlate.xs_locale);
    g_xlate.xs_locale = copy;
    LDAP_TRACE(LDAP_DBG_XLATE, "ldap_set_locale: locale = %s\n", copy);
    // The system default locale keeps a code page chosen before; a named
    // locale brings its own.
    if (!locale || *locale) forget_codepage();
    return ldap_set_iconv_local_codepage(nullptr);
}

VELORN_API char *ldap_get_locale(void) noexcept {
    TranslationLock lock;
    if (lock.rc != 0) return nullptr;
    const char *cur = setlocale(LC_CTYPE, nullptr);
    return cur ? ldap_int_strdup(cur) : nullptr;
}

VELORN_API char *ldap_get_iconv_local_codepage(void) noexcept {
    TranslationLock lock;
    if (lock.rc != 0) return nullptr;
    return g_xlate.xs_codepage ? ldap_int_strdup(g_xlate.xs_codepage) : nullptr;
}

VELORN_API int ldap_set_iconv_local_charset(const char *charset) noexcept {
    if (!charset) return LDAP_PARAM_ERROR;
    TranslationLock lock;
    if (lock.rc != 0) return LDAP_LOCK_ERROR;
    if (!g_xlate.xs_locale) {
        int rc = ldap_set_locale("");
        if (rc != LDAP_SUCCESS) return rc;
    }
    for (const CharsetRow &row : kCharsets) {
        if (row.charset == charset) return ldap_set_iconv_local_codepage(row.codepage);
    }
    LDAP_TRACE(LDAP_DBG_XLATE, "ldap_set_iconv_local_charset: unknown charset %s\n", charset);
    return LDAP_PARAM_ERROR;
}

VELORN_API int ldap_char_size(const char *p) noexcept {
    if (!p) return 0;
    // mbrlen with a state of our own: mblen's hidden state is shared by
    // every thread of the process.
    mbstate_t st;
    memset(&st, 0, sizeof st);
    size_t n = mbrlen(p, MB_CUR_MAX, &st);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) return -1;
    return static_cast<int>(n);
}

} // extern "C"
