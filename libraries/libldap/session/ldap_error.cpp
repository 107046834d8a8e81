// ldap_error.cpp - result-code texts and the per-thread error records.
//
// Locks: ld_err_lock only, while a thread's first record is added; a
// thread finds and updates its own record without it (see find_record).
// Never held while another lock is taken; may be taken with a message
// table lock held.
//
// Recording runs several times per operation, so it allocates only for a
// text that is neither absent, empty nor the one the record already holds.
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "common/alloc.h"
#include "common/lock.h"
#include "debug/ldapdbg.h"
#include "session/session.h"

namespace {

// Turns numeric result codes into fixed texts and keeps one error record per thread on each
// session handle. Setters go through own_record, which adds the calling thread's record on first
// use. Getters go through find_record and report zero when the thread has none yet. The extern "C"
// entry points for a handle's records pass a call gate first and then use the same internal
// functions that library code calls directly. The records form a singly linked list on the handle
// that only grows until ldap_free_error_records releases it.
struct CodeText {
    int code;
    const char *text;
};

// Searched from the top by lookup, so order carries no meaning beyond the first match winning. New
// entries must go before the closing {-1, nullptr} row, since nothing after it is reached.
constexpr CodeText kErrorTexts[] = {
    {LDAP_SUCCESS, "Success"},
    {LDAP_OPERATIONS_ERROR, "Operations error"},
    {LDAP_PROTOCOL_ERROR, "Protocol error"},
    {LDAP_TIMELIMIT_EXCEEDED, "Timelimit exceeded"},
    {LDAP_SIZELIMIT_EXCEEDED, "Sizelimit exceeded"},
    {LDAP_COMPARE_FALSE, "Compare false"},
    {LDAP_COMPARE_TRUE, "Compare true"},
    {LDAP_STRONG_AUTH_NOT_SUPPORTED, "Strong authentication not supported"},
    {LDAP_STRONG_AUTH_REQUIRED, "Strong authentication required"},
    {LDAP_PARTIAL_RESULTS, "Partial results and referral received"},
    {LDAP_REFERRAL, "Referral returned"},
    {LDAP_ADMINLIMIT_EXCEEDED, "Administration limit exceeded"},
    {LDAP_UNAVAILABLE_CRITICAL_EXTENSION, "Critical extension not supported"},
    {LDAP_CONFIDENTIALITY_REQUIRED, "Confidentiality is required"},
    {LDAP_SASL_BIND_IN_PROGRESS, "SASL Bind in progress"},
    {LDAP_NO_SUCH_ATTRIBUTE, "No such attribute"},
    {LDAP_UNDEFINED_TYPE, "Undefined attribute type"},
    {LDAP_INAPPROPRIATE_MATCHING, "Inappropriate matching"},
    {LDAP_CONSTRAINT_VIOLATION, "Constraint violation"},
    {LDAP_TYPE_OR_VALUE_EXISTS, "Type or value exists"},
    {LDAP_INVALID_SYNTAX, "Invalid syntax"},
    {LDAP_NO_SUCH_OBJECT, "No such object"},
    {LDAP_ALIAS_PROBLEM, "Alias problem"},
    {LDAP_INVALID_DN_SYNTAX, "Invalid DN syntax"},
    {LDAP_IS_LEAF, "Object is a leaf"},
    {LDAP_ALIAS_DEREF_PROBLEM, "Alias dereferencing problem"},
    {LDAP_INAPPROPRIATE_AUTH, "Inappropriate authentication"},
    {LDAP_INVALID_CREDENTIALS, "Invalid credentials"},
    {LDAP_INSUFFICIENT_ACCESS, "Insufficient access"},
    {LDAP_BUSY, "DSA is busy"},
    {LDAP_UNAVAILABLE, "DSA is unavailable"},
    {LDAP_UNWILLING_TO_PERFORM, "DSA is unwilling to perform"},
    {LDAP_LOOP_DETECT, "Loop detected"},
    {LDAP_SORT_CONTROL_MISSING, "Sort control missing"},
    {LDAP_INDEX_RANGE_ERROR, "Index range error"},
    {LDAP_NAMING_VIOLATION, "Naming violation"},
    {LDAP_OBJECT_CLASS_VIOLATION, "Object class violation"},
    {LDAP_NOT_ALLOWED_ON_NONLEAF, "Operation not allowed on nonleaf"},
    {LDAP_NOT_ALLOWED_ON_RDN, "Operation not allowed on RDN"},
    {LDAP_ALREADY_EXISTS, "Already exists"},
    {LDAP_NO_OBJECT_CLASS_MODS, "Cannot modify object class"},
    {LDAP_RESULTS_TOO_LARGE, "Results too large"},
    {LDAP_AFFECTS_MULTIPLE_DSAS, "Affects multiple DSAS"},
    {LDAP_OTHER, "Unknown error"},
    {LDAP_SERVER_DOWN, "Can't contact LDAP server"},
    {LDAP_LOCAL_ERROR, "Local error"},
    {LDAP_ENCODING_ERROR, "Encoding error"},
    {LDAP_DECODING_ERROR, "Decoding error"},
    {LDAP_TIMEOUT, "Timed out"},
    {LDAP_AUTH_UNKNOWN, "Unknown authentication method"},
    {LDAP_FILTER_ERROR, "Bad search filter"},
    {LDAP_USER_CANCELLED, "User cancelled operation"},
    {LDAP_PARAM_ERROR, "Bad parameter to an ldap routine"},
    {LDAP_NO_MEMORY, "Out of memory"},
    {LDAP_CONNECT_ERROR, "Connection error"},
    {LDAP_NOT_SUPPORTED, "Not Supported"},
    {LDAP_CONTROL_NOT_FOUND, "Control not found"},
    {LDAP_NO_RESULTS_RETURNED, "No results returned"},
    {LDAP_MORE_RESULTS_TO_RETURN, "More result to return"},
    {LDAP_URL_NOT_LDAP, "URL doesn't begin with ldap://"},
    {LDAP_URL_NO_DN, "URL has no DN (required)"},
    {LDAP_URL_BAD_SCOPE, "URL scope string is invalid"},
    {LDAP_URL_NO_MEMORY, "can't allocate memory space"},
    {LDAP_CLIENT_LOOP, "Client loop"},
    {LDAP_REFERRAL_LIMIT_EXCEEDED, "Referral limit exceeded"},
    {LDAP_SSL_ALREADY_INITIALIZED, "ldap_ssl_client_init successfully called previously in this process."},
    {LDAP_SSL_INITIALIZE_FAILED, "SSL initialization call failed"},
    {LDAP_SSL_CLIENT_INIT_NOT_CALLED, "Call ldap_ssl_client_init before attempting to use an ssl connection"},
    {LDAP_SSL_PARAM_ERROR, "An invalid ssl parameter was previously specified."},
    {LDAP_SSL_HANDSHAKE_FAILED, "Failed to connect to ssl server."},
    {LDAP_SSL_GET_CIPHER_FAILED, "Failed to identify the maximum SSL encryption level for this host."},
    {LDAP_SSL_NOT_AVAILABLE, "The SSL library cannot be loaded."},
    {LDAP_SSL_KEYRING_NOT_FOUND, "SSL Keyring file not found"},
    {LDAP_SSL_PASSWORD_NOT_SPECIFIED, "SSL password not specified"},
    {LDAP_ASSERTION_FAILED, "The assertion filter evalues to false or undefined"},
    {LDAP_NO_EXPLICIT_OWNER, "No explicit owner found"},
    {LDAP_LOCK_ERROR, "Could not obtain lock"},
    {LDAP_DNS_NO_SERVERS, "LDAP servers found"},
    {LDAP_DNS_TRUNCATED, "Truncated DNS results"},
    {LDAP_DNS_INVALID_DATA, "Invalid DNS data"},
    {LDAP_DNS_RESOLVE_ERROR, "Can't resolve system domain or nameserver"},
    {LDAP_DNS_CONF_FILE_ERROR, "DNS Configuration file error"},
    {LDAP_XLATE_E2BIG, "Output buffer overflow"},
    {LDAP_XLATE_EINVAL, "Input buffer truncated"},
    {LDAP_XLATE_EILSEQ, "Unusable input character"},
    {LDAP_XLATE_NO_MAPPING, "No codeset point to map to"},
    {LDAP_REG_FILE_NOT_FOUND, "NT Registry file not found"},
    {LDAP_REG_CANNOT_OPEN, "Cannot open NT Registry"},
    {LDAP_REG_ENTRY_NOT_FOUND, "Cannot find NT Registry entry"},
    {LDAP_PLUGIN_CONF_NOT_OPENED, "Plugin configuration file not opened"},
    {LDAP_PLUGIN_NOT_LOADED, "Plugin library not loaded"},
    {LDAP_PLUGIN_FUNCTION_NOT_RESOLVED, "Plugin function not resolved"},
    {LDAP_PLUGIN_NOT_INITIALIZED, "Plugin library not initialized"},
    {LDAP_PLUGIN_COULD_NOT_BIND, "Plugin function could not bind"},
    {LDAP_KRB_INIT_SEC_CONTEXT_FAILED, "gss_init_sec_context failed"},
    {-1, nullptr},
};

// The texts for 1 and 2 carry a %ld that lookup does not fill in: the caller receives the
// placeholder as it stands and supplies the number when formatting.
constexpr CodeText kPwdPolicyTexts[] = {
    {0, "Success"},
    {1, "Warning, time before expiration is %ld"},
    {2, "Warning, %ld grace logins remain"},
    {3, "Error, Password has expired"},
    {4, "Error, Account is locked"},
    {5, "Error, Password must be changed after reset"},
    {6, "Error, Password may not be modified"},
    {7, "Error, Must supply old password"},
    {8, "Error, Invalid password syntax"},
    {9, "Error, Password too short"},
    {10, "Error, Password too young"},
    {11, "Error, Password in History"},
    {-1, nullptr},
};

// Linear scan that stops at the row with code -1, so every table passed in must end with one. With
// kPwdPolicyTexts, 9 gives "Error, Password too short", while 12 runs into the end row and gives
// "Unknown error". Looking up -1 itself also gives "Unknown error", because the loop ends before
// comparing that row. The result is never NULL.
const char *lookup(const CodeText *table, int code) {
    for (const CodeText *e = table; e->code != -1; ++e)
        if (e->code == code) return e->text;
    return "Unknown error";
}

// The empty text, which most results carry, held by records without an
// allocation of its own. Never written and never released.
char g_empty_text[1] = {'\0'};

bool same_text(const char *held, const char *want) {
    return held == want || (held && want && strcmp(held, want) == 0);
}

// A text as a record holds it: null, the shared empty text or a new copy.
// False when the copy cannot be made.
bool hold_text(const char *text, char **out) {
    if (!text) {
        *out = nullptr;
    } else if (*text == '\0') {
        *out = g_empty_text;
    } else {
        *out = ldap_int_strdup(text);
        if (!*out) return false;
    }
    return true;
}

void release_text(char *text) {
    if (text != g_empty_text) free(text);
}

unsigned long long g_last_serial = 0;

unsigned long long serial_of(LDAP *ld) {
    unsigned long long s = __atomic_load_n(&ld->ld_err_serial, __ATOMIC_ACQUIRE);
    if (s) return s;
    unsigned long long mine = __atomic_add_fetch(&g_last_serial, 1, __ATOMIC_RELAXED);
    if (__atomic_compare_exchange_n(&ld->ld_err_serial, &s, mine, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return mine;
    return s;
}

// The record this thread found last, and the handle it belongs to. A
// handle's records live as long as the handle, and the serial tells a live
// handle from a later one at the same address.
struct RecordCache {
    const LDAP *ld;
    unsigned long long serial;
    ldap_error_rec *rec;
};
#if defined(__ELF__)
__attribute__((tls_model("initial-exec")))
#endif
thread_local RecordCache t_cache = {nullptr, 0, nullptr};

// The calling thread's record. Records are only ever added at the head of
// the list (published whole, under ld_err_lock) and released with the
// handle, and each is written by its own thread alone: finding and using
// one's own record needs no lock. Recording runs several times per
// operation, and the list of a handle shared by many threads is long: the
// record found is remembered.
__attribute__((noinline)) ldap_error_rec *find_record_in_list(LDAP *ld) {
    RecordCache &c = t_cache;
    pthread_t self = pthread_self();
    for (ldap_error_rec *r = __atomic_load_n(&ld->ld_errors, __ATOMIC_ACQUIRE); r; r = r->le_next)
        if (pthread_equal(r->le_thread, self)) {
            c.ld = ld;
            c.serial = serial_of(ld);
            c.rec = r;
            return r;
        }
    return nullptr;
}

inline __attribute__((always_inline)) ldap_error_rec *find_record(LDAP *ld) {
    const RecordCache &c = t_cache;
    if (c.ld == ld && c.serial != 0 && c.serial == __atomic_load_n(&ld->ld_err_serial, __ATOMIC_RELAXED))
        return c.rec;
    return find_record_in_list(ld);
}

// The calling thread's record, made on its first use; NULL when it cannot
// be made (*rc says why).
ldap_error_rec *own_record(LDAP *ld, int *rc) {
    // No second look is needed once the lock is held: only this thread adds a record under its own
    // id, so a miss here stays a miss. The lock merely keeps two threads from replacing the head
    // at once and losing one of the records.
    ldap_error_rec *r = find_record(ld);
    if (r) return r;
    LDAP_LOCK_GUARD(g, &ld->ld_err_lock);
    if (!g.ok()) {
        *rc = LDAP_LOCK_ERROR;
        return nullptr;
    }
    // The setters rely on zeroed fields: set_ld_error frees le_matched and le_errmsg even on a new
    // record, and a getter may read a code that was never set.
    r = static_cast<ldap_error_rec *>(ldap_int_calloc(1, sizeof(ldap_error_rec)));
    if (!r) {
        *rc = LDAP_NO_MEMORY;
        return nullptr;
    }
    r->le_thread = pthread_self();
    r->le_next = ld->ld_errors;
    // Must come last, because readers take no lock and can see the record as soon as it is the
    // head.
    __atomic_store_n(&ld->ld_errors, r, __ATOMIC_RELEASE);
    return r;
}

} // namespace

// The text is a constant despite the char * return type, so callers must neither modify nor free
// it.
extern "C" char *ldap_err2string(int err) noexcept { return const_cast<char *>(lookup(kErrorTexts, err)); }

extern "C" char *ldap_pwdpolicy_err2string(int err) noexcept {
    return const_cast<char *>(lookup(kPwdPolicyTexts, err));
}

int set_ld_error(LDAP *ld, int code, const char *matched, const char *errmsg) noexcept {
    if (!ld) return LDAP_PARAM_ERROR;
    ldap_error_rec *r = find_record(ld);
    // A text the record already holds is kept as it is; the others are
    // copied first, so that a failed copy changes nothing.
    bool keep_m = r ? same_text(r->le_matched, matched) : matched == nullptr;
    bool keep_e = r ? same_text(r->le_errmsg, errmsg) : errmsg == nullptr;
    char *m = nullptr, *e = nullptr;
    if ((!keep_m && !hold_text(matched, &m)) || (!keep_e && !hold_text(errmsg, &e))) {
        release_text(m);
        return LDAP_NO_MEMORY;
    }
    int rc = LDAP_SUCCESS;
    if (!r) r = own_record(ld, &rc);
    if (!r) {
        release_text(m);
        release_text(e);
        return rc;
    }
    r->le_errno = code;
    if (!keep_m) {
        release_text(r->le_matched);
        r->le_matched = m;
    }
    if (!keep_e) {
        release_text(r->le_errmsg);
        r->le_errmsg = e;
    }
    return LDAP_SUCCESS;
}

// Zero means either a recorded success or no record at all, for instance when making the record
// failed. That is why ldap_url_search_st turns a zero found after a failure into LDAP_OTHER.
int get_ld_errno(LDAP *ld) noexcept {
    if (!ld) return LDAP_PARAM_ERROR;
    ldap_error_rec *r = find_record(ld);
    return r ? r->le_errno : 0;
}

// Hands out copies that the caller releases with free(), since the next set_ld_error on this
// thread frees the stored strings. Both outputs are cleared before anything can return, so they
// can be freed whatever the result.
int get_ld_error_texts(LDAP *ld, char **matched, char **errmsg) noexcept {
    if (matched) *matched = nullptr;
    if (errmsg) *errmsg = nullptr;
    if (!ld) return LDAP_PARAM_ERROR;
    ldap_error_rec *r = find_record(ld);
    if (!r) return 0;
    // A copy that cannot be made is reported as absent; the code stands.
    if (matched && r->le_matched) *matched = ldap_int_strdup(r->le_matched);
    if (errmsg && r->le_errmsg) *errmsg = ldap_int_strdup(r->le_errmsg);
    return r->le_errno;
}

int get_ld_exterror(LDAP *ld) noexcept {
    if (!ld) return LDAP_PARAM_ERROR;
    ldap_error_rec *r = find_record(ld);
    return r ? r->le_exterror : 0;
}

// Kept apart from the result code: set_ld_error leaves le_exterror as it was, and this leaves the
// code and texts alone.
int set_ld_exterror(LDAP *ld, int value) noexcept {
    if (!ld) return LDAP_PARAM_ERROR;
    int rc = LDAP_SUCCESS;
    ldap_error_rec *r = own_record(ld, &rc);
    if (!r) return rc;
    r->le_exterror = value;
    return LDAP_SUCCESS;
}

void ldap_free_error_records(LDAP *ld) noexcept {
    ldap_error_rec *r = ld->ld_errors;
    while (r) {
        ldap_error_rec *next = r->le_next;
        release_text(r->le_matched);
        release_text(r->le_errmsg);
        free(r);
        r = next;
    }
    ld->ld_errors = nullptr;
}

// A refused gate gives -1, which differs from the LDAP_PARAM_ERROR that get_ld_errno returns for a
// NULL handle.
extern "C" int ldap_get_errno(LDAP *ld) noexcept {
    LdapCallGate gate(ld);
    if (!gate.ok()) return -1;
    return get_ld_errno(ld);
}

// When the gate refuses, matched and errmsg are not written at all, so a caller should set its
// pointers to NULL beforehand if it frees them afterwards.
extern "C" int ldap_get_lderrno(LDAP *ld, char **matched, char **errmsg) noexcept {
    LdapCallGate gate(ld);
    if (!gate.ok()) return -1;
    return get_ld_error_texts(ld, matched, errmsg);
}

extern "C" int ldap_set_lderrno(LDAP *ld, int err, const char *matched, const char *errmsg) noexcept {
    LdapCallGate gate(ld);
    if (!gate.ok()) return -1;
    return set_ld_error(ld, err, matched, errmsg);
}

extern "C" int ldap_get_exterror(LDAP *ld) noexcept {
    LdapCallGate gate(ld);
    if (!gate.ok()) return -1;
    return get_ld_exterror(ld);
}

// Prints one to three lines, leaving out absent or empty texts. With prefix "find", code
// LDAP_NO_SUCH_OBJECT and matched "o=x", the output is "find: No such object" and then "find:
// matched: o=x". Nothing is printed when the gate refuses.
extern "C" void ldap_perror(LDAP *ld, const char *prefix) noexcept {
    LdapCallGate gate(ld);
    if (!gate.ok()) return;
    char *matched = nullptr, *errmsg = nullptr;
    int code = get_ld_error_texts(ld, &matched, &errmsg);
    const char *p = prefix ? prefix : "";
    fprintf(stderr, "%s: %s\n", p, ldap_err2string(code));
    if (matched && *matched) fprintf(stderr, "%s: matched: %s\n", p, matched);
    if (errmsg && *errmsg) fprintf(stderr, "%s: additional info: %s\n", p, errmsg);
    free(matched);
    free(errmsg);
    fflush(stderr);
}
