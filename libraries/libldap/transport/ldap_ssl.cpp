// ldap_ssl.cpp - SSL sessions over the security kit: loading the kit, the
// process-wide SSL environment and the handles' references to it, secure
// sockets on a connection, the kit's I/O callbacks, and the exported SSL
// calls around them.
//
// Locks: the global SSL lock (LdapGlobalLock::SslEnv) for the whole of an
// initialisation, for the kit's loading and for every change of an
// environment's count; ld_lock for ldap_set_cipher. The kit's function
// table is filled once under the SSL lock and published through an atomic
// flag, so connections read it without a lock. No other lock is held while
// the global one is.
#include "transport/ldap_ssl.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <atomic>

#include "common/alloc.h"
#include "common/clock.h"
#include "common/lock.h"
#include "debug/ldapdbg.h"
#include "liblber/lber_ldap.h"
#include "net/net.h"
#include "registry/registry.h"
#include "session/session.h"
#include "transport/ldap_load.h"
#include "transport/transport.h"

namespace {

// ---- the loaded kit -----------------------------------------------------------

constexpr size_t kLibNameSize = 1024;
// Key and value under which ldap_set_regpath looks up the kit's directory, unless
// HMX_LOCAL_INSTALL_MODE points it at this library's own.
constexpr const char *kKitKey = "SOFTWARE\\Velorn\\HMX8\\CurrentVersion";
constexpr const char *kKitValue = "LibPath";

// Meaningful only while g_loaded is true. loadHmxShared copies a complete table in and
// clearLoadHmx zeroes it, so code that calls through it must first have seen the flag set.
hmx_functions g_fns;
// Stored with release after g_fns is filled and read with acquire, so a thread that sees true also
// sees the whole table.
std::atomic<bool> g_loaded{false};
// sys, cms, ssl, mrbs: the order they are opened in.
void *g_libs[4];

// loadHmxShared stores the address of entry i in slot i of hmx_functions, so these names must
// stand in the order of that structure's members. Swapping two of them still compiles, but calls
// would then reach the wrong kit function.
const char *const kSymbols[] = {
    "hmx_environment_open",        "hmx_environment_close",          "hmx_environment_init",
    "hmx_secure_soc_open",         "hmx_secure_soc_init",            "hmx_secure_soc_close",
    "hmx_secure_soc_read",         "hmx_secure_soc_write",           "hmx_attribute_set_buffer",
    "hmx_attribute_get_buffer",    "hmx_attribute_set_callback",     "hmx_attribute_get_cert_info",
    "hmx_attribute_set_numeric_value", "hmx_attribute_get_numeric_value", "hmx_attribute_set_enum",
    "hmx_attribute_get_enum",      "hmx_strerror",                   "hmx_get_cert_by_label",
};
// Catches a missing or surplus name, which would leave a slot unset or write past the table. It
// compares counts only and cannot notice a wrong order.
static_assert(sizeof kSymbols / sizeof kSymbols[0] == sizeof(hmx_functions) / sizeof(void (*)()),
              "one name per function of the table");

// Handed to the ber layer by address, hence static storage. loadHmxShared fills it before passing
// it on, and clearLoadHmx withdraws it before the libraries are unloaded.
lber_secure_ops g_secure_ops;

// Declared ahead of their definitions near the end of the file because the hook table below needs
// their addresses.
char *option_cert_item(LDAPConn *lc, int item);
char *option_env_text(LDAP *ld, int attr);
const ldap_ssl_option_hooks g_option_hooks = {option_cert_item, option_env_text};

// ---- environments ---------------------------------------------------------------

// Guarded by the global SSL lock.
HmxEnvRef *g_current = nullptr;
// Successful initialisations; written under the SSL lock, read without.
std::atomic<int> g_init_count{0};
// Read when an environment is prepared; set without a lock.
std::atomic<int> g_fips{0};

// Largest session time-out accepted, itself included; the default below stands in for a time-out
// of 0.
constexpr int kMaxSslTimeout = 86400;
constexpr int kDefaultSslTimeout = 43200;

// Scoped hold on the global SSL lock. Taking it can fail, so a user must test ok() before touching
// g_current or a reference count; the destructor unlocks only what was really locked.
class SslLock {
public:
    SslLock() noexcept : ok_(ldap_global_lock(LdapGlobalLock::SslEnv) == 0) {}
    ~SslLock() { if (ok_) ldap_global_unlock(LdapGlobalLock::SslEnv); }
    SslLock(const SslLock &) = delete;
    SslLock &operator=(const SslLock &) = delete;
    bool ok() const noexcept { return ok_; }
private:
    bool ok_;
};

// Callable in any state, since hmx_text returns a fixed text while the kit is not loaded.
void trace_kit(const char *who, const char *call, int rc) {
    LDAP_TRACE(LDAP_DBG_ERRORS, "%s: %s rc=%d %s\n", who, call, rc, hmx_text(rc));
}

// Closes and releases a reference that no handle uses any more.
void freeHmxEnvRef(HmxEnvRef *ref) {
    // The caller holds the SSL lock and has made sure that neither g_current nor a handle will use
    // the pointer again. A null reference is accepted, which lets drop_current run when there is
    // no current one.
    if (!ref) return;
    // The env test covers a reference whose environment was never opened; the flag test keeps the
    // call from going through an empty function table.
    if (ref->env && g_loaded.load(std::memory_order_acquire)) {
        int rc = g_fns.environment_close(&ref->env);
        if (rc != 0) trace_kit("freeHmxEnvRef", "hmx_environment_close()", rc);
    }
    // The memory goes even if the kit refused to close the environment; that failure is only
    // traced.
    free(ref);
}

// Makes a new current reference, releasing the old one first when no
// handle holds it. SSL lock held.
int createHmxEnvRef() {
    // A current reference with a count above zero is left alone: the handles still using it keep
    // it alive, and the last one to let go frees it in deleteHmxEnvRef or ssl_take_env_ref.
    if (g_current && g_current->count == 0) {
        LDAP_TRACE(LDAP_DBG_CALLS, "createHmxEnvRef: Delete unused Hmx environment reference.\n");
        freeHmxEnvRef(g_current);
    }
    // Cleared before the allocation, so that running out of memory leaves no current reference
    // instead of a pointer to a freed one.
    g_current = nullptr;
    auto *ref = static_cast<HmxEnvRef *>(ldap_int_calloc(1, sizeof(HmxEnvRef)));
    if (!ref) return LDAP_NO_MEMORY;
    // The zeroed allocation gives a null env and a count of 0. The current pointer itself is not
    // counted, only handles are, so 0 means "no handle" and not "unused by the process".
    g_current = ref;
    return LDAP_SUCCESS;
}

// The current reference failed before it was ever used: it goes.
void drop_current() {
    // Detached first and freed afterwards, so g_current never points at released memory.
    HmxEnvRef *ref = g_current;
    g_current = nullptr;
    freeHmxEnvRef(ref);
}

// Text attributes of environments and secure sockets are all set through this helper, which passes
// 0 as the length argument instead of measuring the text.
int set_text(hmx_handle h, int attr, const char *text) { return g_fns.attribute_set_buffer(h, attr, text, 0); }

// A view of the caller's LDAP_PKCS11_DESC: the strings are borrowed, not copied, and are needed
// only while the initialisation call runs. A null Pkcs11Desc pointer further down means that no
// PKCS#11 device is configured.
struct Pkcs11Desc {
    const char *library;
    const char *token_label;
    const char *token_password;
    int key_storage;
    int accel_mode;
};

// The exported calls let the caller pass a null reason, so writes to it go through here.
void set_reason(int *reason, int value) {
    if (reason) *reason = value;
}

// Sets the kit attributes of a fresh environment: session time-out,
// protocol, FIPS processing, PKCS#11 device, key database, its password or
// stash file, and the I/O callbacks. reason gets the kit's code of a failed
// setting. SSL lock held.
int prepare_hmx_init_data(const char *keyring, const char *keyring_pw, int timeout, int *kit_reason,
                          const Pkcs11Desc *p11) {
    // This copy of the handle becomes stale as soon as drop_current runs, so the code must return
    // at once after fail_env.
    hmx_handle env = g_current->env;
    int rc = LDAP_SUCCESS;
    int krc = 0;
    // Used for the protocol and FIPS settings. It releases the reference itself, whereas the other
    // error returns below leave that to ssl_init_common, which therefore checks that g_current is
    // still there before it drops it.
    auto fail_env = [&](const char *call, int code) {
        trace_kit("prepare_hmx_init_data", call, code);
        *kit_reason = code;
        drop_current();
        return LDAP_SSL_INITIALIZE_FAILED;
    };
    // Both ends are allowed: 0 and 86400 pass, -1 and 86401 are refused. kit_reason stays 0 here
    // because the kit was never asked.
    if (timeout > kMaxSslTimeout || timeout < 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "prepare_hmx_init_data: time-out %d outside 0..%d\n", timeout, kMaxSslTimeout);
        return LDAP_SSL_PARAM_ERROR;
    }
    // The kit is never handed a 0 from the caller; it gets 43200 instead.
    if (timeout == 0) timeout = kDefaultSslTimeout;
    if ((krc = g_fns.attribute_set_numeric_value(env, HMX_SESSION_TIMEOUT, timeout)) != 0) {
        trace_kit("prepare_hmx_init_data", "hmx_attribute_set_numeric_value(302)", krc);
        *kit_reason = krc;
        return LDAP_SSL_PARAM_ERROR;
    }
    if ((krc = g_fns.attribute_set_enum(env, HMX_PROTOCOL_TLSV1, HMX_PROTOCOL_TLSV1_ON)) != 0)
        return fail_env("hmx_attribute_set_enum(407)", krc);
    // Read once into a local, so the base crypto library and the processing mode below agree even
    // if ldap_ssl_set_fips_mode_np runs on another thread in between.
    bool fips = g_fips.load() != 0;
    if (fips) {
        LDAP_TRACE(LDAP_DBG_CALLS,
                   "prepare_hmx_init_data: setting base crypto library for FIPS to HMX_BASE_CRYPTO_MRB\n");
        // The base crypto library is chosen only for FIPS; otherwise the kit keeps its own
        // default. The processing mode below is set explicitly in both cases.
        if ((krc = g_fns.attribute_set_enum(env, HMX_BASE_CRYPTO_LIBRARY, HMX_BASE_CRYPTO_MRB)) != 0)
            return fail_env("hmx_attribute_set_enum(416)", krc);
    }
    LDAP_TRACE(LDAP_DBG_CALLS, "prepare_hmx_init_data: setting %s\n",
               fips ? "HMX_FIPS_MODE_PROCESSING_ON" : "HMX_FIPS_MODE_PROCESSING_OFF");
    if ((krc = g_fns.attribute_set_enum(env, HMX_FIPS_MODE_PROCESSING,
                                        fips ? HMX_FIPS_MODE_PROCESSING_ON : HMX_FIPS_MODE_PROCESSING_OFF)) != 0)
        return fail_env("hmx_attribute_set_enum(415)", krc);

    if (p11) {
        // A device must serve for something: key storage 0 with acceleration 0 is refused, while
        // storage 0 with acceleration 4, or storage 1 with acceleration 0, goes on.
        if (p11->key_storage != 1 && p11->accel_mode == 0) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "prepare_hmx_init_data: Need to set PKCS#11 Keystorage or Acceleration mode\n");
            return LDAP_SSL_PARAM_ERROR;
        }
        struct {
            int attr;
            const char *value;
        } texts[] = {{HMX_PKCS11_DRIVER_PATH, p11->library},
                     {HMX_PKCS11_TOKEN_PWD, p11->token_password},
                     {HMX_PKCS11_TOKEN_LABEL, p11->token_label}};
        for (auto &t : texts) {
            // A null text is left unset, not an error: check_pkcs11 has already decided which ones
            // this call requires. An empty string is not null and is passed to the kit.
            if (!t.value) continue;
            if ((krc = set_text(env, t.attr, t.value)) != 0) {
                trace_kit("prepare_hmx_init_data", "hmx_attribute_set_buffer(PKCS#11)", krc);
                *kit_reason = krc;
                return LDAP_SSL_PARAM_ERROR;
            }
        }
        // Maps each bit of accel_mode to a kit value. Mode 5 is 4 + 1, so the loop skips the
        // digest entry and sets random, then symmetric; mode 7 sets all three.
        struct {
            int bit;
            int value;
        } accel[] = {{2, HMX_PKCS11_ACCEL_DIGEST}, {4, HMX_PKCS11_ACCEL_RANDOM}, {1, HMX_PKCS11_ACCEL_SYMMETRIC}};
        for (auto &a : accel) {
            if (!(p11->accel_mode & a.bit)) continue;
            // Each wanted kind of acceleration is a separate call on the same attribute.
            if ((krc = g_fns.attribute_set_enum(env, HMX_PKCS11_ACCELERATOR, a.value)) != 0) {
                trace_kit("prepare_hmx_init_data", "hmx_attribute_set_enum(417)", krc);
                *kit_reason = krc;
                return LDAP_SSL_PARAM_ERROR;
            }
        }
    }

    // A null and an empty name both mean the default database under the home directory. That holds
    // with a PKCS#11 device too, where keyring may be left out.
    if (keyring && *keyring) {
        if ((krc = set_text(env, HMX_KEYRING_FILE, keyring)) != 0) {
            trace_kit("prepare_hmx_init_data", "hmx_attribute_set_buffer(201)", krc);
            *kit_reason = krc;
            return LDAP_SSL_PARAM_ERROR;
        }
    } else {
        char *home = nullptr;
        // The home string is allocated for us and freed on each path, including the one where the
        // lookup succeeded but gave an empty name.
        if (regGetLdapHome(&home) != 0 || !home || !*home) {
            free(home);
            LDAP_TRACE(LDAP_DBG_ERRORS, "prepare_hmx_init_data: no home directory for the key database\n");
            return LDAP_SSL_KEYRING_NOT_FOUND;
        }
        // sizeof counts the literal's terminator. For a home of "/opt/x" that is 6 + 17 = 23
        // bytes, exactly the 22 characters written below and their NUL.
        size_t n = strlen(home) + sizeof "/etc/ldapkey.kdb";
        ldap_unique<char> path(static_cast<char *>(ldap_int_malloc(n)));
        if (!path) {
            free(home);
            return LDAP_NO_MEMORY;
        }
        snprintf(path.get(), n, "%s%cetc%c%s", home, '/', '/', "ldapkey.kdb");
        free(home);
        // The same setting as for a named keyring, but a refusal is reported as a keyring not
        // found, since the caller supplied no parameter that could be wrong.
        if ((krc = set_text(env, HMX_KEYRING_FILE, path.get())) != 0) {
            trace_kit("prepare_hmx_init_data", "hmx_attribute_set_buffer(201)", krc);
            *kit_reason = krc;
            return LDAP_SSL_KEYRING_NOT_FOUND;
        }
    }

    // An explicit password takes precedence and no stash file is set then; a null or empty one
    // selects the stash file.
    if (keyring_pw && *keyring_pw) {
        if ((krc = set_text(env, HMX_KEYRING_PW, keyring_pw)) != 0) {
            trace_kit("prepare_hmx_init_data", "hmx_attribute_set_buffer(202)", krc);
            *kit_reason = krc;
            return LDAP_SSL_PASSWORD_NOT_SPECIFIED;
        }
    } else {
        // The path is read back from the kit, so one piece of code serves both a named keyring and
        // the default one. The text belongs to the kit and is not freed here.
        const char *db = nullptr;
        int len = 0;
        if ((krc = g_fns.attribute_get_buffer(env, HMX_KEYRING_FILE, &db, &len)) != 0 || !db) {
            trace_kit("prepare_hmx_init_data", "hmx_attribute_get_buffer(201)", krc);
            *kit_reason = krc;
            return LDAP_SSL_KEYRING_NOT_FOUND;
        }
        // The stash file sits beside the database: its extension becomes
        // "sth". A dot inside a directory name is no extension.
        size_t dblen = strlen(db);
        // With "/etc/ldapkey.kdb" the last dot follows the last slash, the stem is the first 12
        // characters and the result is "/etc/ldapkey.sth". With "/a/b.c/key" the dot comes before
        // the slash, so the whole path is the stem and the result is "/a/b.c/key.sth".
        const char *dot = strrchr(db, '.');
        const char *slash = strrchr(db, '/');
        size_t stem = dot && (!slash || dot > slash) ? static_cast<size_t>(dot - db) : dblen;
        // sizeof ".sth" includes the terminator, so a stem of 12 needs 17 bytes. The second memcpy
        // below copies that terminator as well.
        ldap_unique<char> stash(static_cast<char *>(ldap_int_malloc(stem + sizeof ".sth")));
        if (!stash) return LDAP_NO_MEMORY;
        memcpy(stash.get(), db, stem);
        memcpy(stash.get() + stem, ".sth", sizeof ".sth");
        if ((krc = set_text(env, HMX_KEYRING_STASH_FILE, stash.get())) != 0) {
            trace_kit("prepare_hmx_init_data", "hmx_attribute_set_buffer(204)", krc);
            *kit_reason = krc;
            return LDAP_SSL_KEYRING_NOT_FOUND;
        }
    }

    // Static, so the address given to the kit stays valid after this function returns. During the
    // handshake and later traffic the kit does its socket I/O through these functions.
    static const hmx_io_callbacks callbacks = {ssl_read, ssl_write, nullptr, ssl_set_socket_options, nullptr,
                                               nullptr};
    if ((krc = g_fns.attribute_set_callback(env, HMX_IO_CALLBACK, &callbacks)) != 0) {
        trace_kit("prepare_hmx_init_data", "hmx_attribute_set_callback(800)", krc);
        *kit_reason = krc;
        // The one failure here that yields LDAP_OTHER. It falls through to the final trace, and
        // the caller releases the environment as it does for the parameter errors.
        rc = LDAP_OTHER;
    }
    LDAP_TRACE(LDAP_DBG_CALLS, "prepare_hmx_init_data: rc=%d\n", rc);
    return rc;
}

// hmx_environment_init, and once more without FIPS processing of the base
// crypto when the kit has no FIPS provider. SSL lock held.
int initHmxEnv(const char *keyring_pw, const Pkcs11Desc *p11, int *kit_reason) {
    // On failure the reference stays in place; ssl_init_common drops it.
    hmx_handle env = g_current->env;
    int krc = g_fns.environment_init(env);
    // Only this code earns a second attempt; any other failure goes straight to the error return
    // below. The retry happens at most once, as the second result is not compared again.
    if (krc == HMX_ERR_FIPS_UNAVAILABLE) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "initHmxEnv: FIPS processing unavailable, retrying with FIPS-approved suites\n");
        int r;
        // Failures of the settings made for the retry are only traced. Whether the environment is
        // usable is decided by the second hmx_environment_init alone.
        if ((r = g_fns.attribute_set_enum(env, HMX_FIPS_MODE_PROCESSING, HMX_FIPS_MODE_PROCESSING_OFF)) != 0)
            trace_kit("initHmxEnv", "hmx_attribute_set_enum(415)", r);
        if ((r = g_fns.attribute_set_enum(env, HMX_SSL_FIPS_MODE_PROCESSING, HMX_SSL_FIPS_MODE_PROCESSING_ON)) != 0)
            trace_kit("initHmxEnv", "hmx_attribute_set_enum(420)", r);
        // The password is set again before the second attempt: the token's if a device is
        // configured, otherwise the keyring's. With a device, the keyring password is not
        // repeated.
        if (p11) {
            if (p11->token_password && (r = set_text(env, HMX_PKCS11_TOKEN_PWD, p11->token_password)) != 0)
                trace_kit("initHmxEnv", "hmx_attribute_set_buffer(215)", r);
        } else if (keyring_pw && *keyring_pw && (r = set_text(env, HMX_KEYRING_PW, keyring_pw)) != 0) {
            trace_kit("initHmxEnv", "hmx_attribute_set_buffer(202)", r);
        }
        krc = g_fns.environment_init(env);
    }
    if (krc != 0) {
        trace_kit("initHmxEnv", "hmx_environment_init()", krc);
        *kit_reason = krc;
        return LDAP_SSL_INITIALIZE_FAILED;
    }
    return LDAP_SUCCESS;
}

// Client initialisation is refused once any initialisation has succeeded. Environment
// initialisation may be repeated, and each success puts a new current environment in place for
// handles that take a reference afterwards.
enum class InitKind { Client, Environment };

// Gives traces the name of the exported call the application made, since all four end up in
// ssl_init_common.
const char *init_name(InitKind kind, bool p11) {
    if (kind == InitKind::Client) return p11 ? "ldap_ssl_pkcs11_client_init" : "ldap_ssl_client_init";
    return p11 ? "ldap_ssl_pkcs11_environment_init" : "ldap_ssl_environment_init";
}

// Common path of the four exported initialisations, run under one hold of the SSL lock: load the
// kit, make a new current reference, open its environment, set the attributes, initialise it, and
// only then count a success. A failure after the reference is made releases it, so handles cannot
// pick up a half-prepared environment. The environment that was current before is not restored.
int ssl_init_common(InitKind kind, const char *keyring, const char *keyring_pw, int timeout, int *reason,
                    const Pkcs11Desc *p11) {
    InitDebug();
    // Cleared before anything can fail, so a caller never reads a stale reason after an error that
    // carries no kit code, such as a failed lock.
    set_reason(reason, 0);
    SslLock lock;
    if (!lock.ok()) return LDAP_LOCK_ERROR;
    // Tested under the lock, so two threads calling a client initialisation together cannot both
    // pass. The count covers both kinds: an earlier environment initialisation also makes this one
    // fail.
    if (kind == InitKind::Client && g_init_count.load() > 0) {
        LDAP_TRACE(LDAP_DBG_CALLS, "ldap_ssl_client_init_setup: Multiple calls have been made.  Attempt %d.\n",
                   g_init_count.load() + 1);
        return LDAP_SSL_ALREADY_INITIALIZED;
    }
    int rc = loadHmxShared();
    if (rc != LDAP_SUCCESS) {
        // For a loading failure the reason repeats this library's result code, as there is no kit
        // to give one.
        set_reason(reason, rc);
        return rc;
    }
    rc = createHmxEnvRef();
    if (rc != LDAP_SUCCESS) return rc;
    int krc = g_fns.environment_open(&g_current->env);
    if (krc != 0) {
        trace_kit(init_name(kind, p11), "hmx_environment_open()", krc);
        // Nothing was opened, so the handle is cleared to keep freeHmxEnvRef from closing whatever
        // the failed call may have left there.
        g_current->env = nullptr;
        drop_current();
        set_reason(reason, krc);
        return LDAP_SSL_INITIALIZE_FAILED;
    }
    int kit_reason = 0;
    rc = prepare_hmx_init_data(keyring, keyring_pw, timeout, &kit_reason, p11);
    if (rc != LDAP_SUCCESS) {
        // Only the environment calls report why a setting failed; a client call leaves reason at 0
        // here. A failed hmx_environment_init below is reported to both kinds.
        if (kind == InitKind::Environment) set_reason(reason, kit_reason);
        // An environment that was never initialised serves no handle.
        if (g_current && g_current->count == 0) drop_current();
        return rc;
    }
    rc = initHmxEnv(keyring_pw, p11, &kit_reason);
    if (rc != LDAP_SUCCESS) {
        set_reason(reason, kit_reason);
        drop_current();
        return rc;
    }
    // Last step, because ssl_initialised reads this count without the lock and must not answer yes
    // while the environment is still being built.
    g_init_count.fetch_add(1);
    LDAP_TRACE(LDAP_DBG_CALLS, "%s: rc=0, environment %p\n", init_name(kind, p11), static_cast<void *>(g_current));
    return LDAP_SUCCESS;
}

// The description's checks, before anything else.
int check_pkcs11(InitKind kind, const Pkcs11Desc *p11, const char *keyring) {
    const char *who = init_name(kind, true);
    // Three bits make 0 to 7, the range prepare_hmx_init_data can decode. This check alone gives
    // the two kinds of call different result codes.
    if (p11->accel_mode < 0 || p11->accel_mode > 7) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "%s: Accelerator mode (0-7) not set to appropriate value: %d\n", who,
                   p11->accel_mode);
        return kind == InitKind::Client ? LDAP_SSL_PARAM_ERROR : LDAP_PARAM_ERROR;
    }
    if (p11->key_storage != 0 && p11->key_storage != 1) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "%s: PKCS#11 Keystorage must be [0/1]\n", who);
        return LDAP_SSL_PARAM_ERROR;
    }
    if (!p11->library) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "%s: PKCS#11 Library path is NULL\n", who);
        return LDAP_SSL_PARAM_ERROR;
    }
    // Label and password are required only when the token holds the keys and no keyring is named.
    // With key storage 0, or with a keyring, either may be null and is then simply not set.
    if (p11->key_storage == 1 && (!keyring || !*keyring)) {
        if (!p11->token_label) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "%s: Token Label is NULL\n", who);
            return LDAP_SSL_PARAM_ERROR;
        }
        if (!p11->token_password) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "%s: Token Password is NULL\n", who);
            return LDAP_SSL_PARAM_ERROR;
        }
    }
    return LDAP_SUCCESS;
}

int pkcs11_init(InitKind kind, const char *keyring, const char *keyring_pw, int timeout, int *reason,
                const LDAP_PKCS11_DESC *desc) {
    // Without a description the PKCS#11 calls behave as the plain ones do.
    if (!desc) return ssl_init_common(kind, keyring, keyring_pw, timeout, reason, nullptr);
    Pkcs11Desc p11{desc->pkcs11_library, desc->pkcs11_token_label, desc->pkcs11_token_password,
                   desc->pkcs11_key_storage, desc->pkcs11_accel_mode};
    int rc = check_pkcs11(kind, &p11, keyring);
    if (rc != LDAP_SUCCESS) {
        // ssl_init_common would have cleared the reason, but it is not reached on this path.
        set_reason(reason, 0);
        return rc;
    }
    return ssl_init_common(kind, keyring, keyring_pw, timeout, reason, &p11);
}

// ---- the I/O callbacks ------------------------------------------------------------

constexpr long long kHandshakeBudgetUs = 5000000;   // all waits of one call

// The platform's would-block error, or the C run-time's EAGAIN.
bool would_block(int err) { return ldap_net::would_block(err) || err == EAGAIN; }

// Recognises the text that ssl_set_socket_options keeps in the kit's buffer. A missing text counts
// as handshake, so such calls move the whole count instead of returning a partial one.
bool in_handshake(const char *mode_text) {
    return !mode_text || strcmp(mode_text, "900") == 0;
}

// Moves the whole count during the handshake, waiting at most 5 s in all
// and never past the calling thread's deadline.
template <class Step>
int whole_count(const char *who, int sd, int count, short events, Step step) {
    // The budget covers one call of this function, not the entire handshake, and only time spent
    // waiting is charged to it. After a wait of 3 s, 2,000,000 us remain and the next wait ends
    // after 2 s at the latest.
    long long budget = kHandshakeBudgetUs;
    long long call_deadline = ldap_call_deadline();
    int done = 0;
    while (done < count) {
        // step must return the bytes moved, 0 for a closed peer, or a negative value with the
        // socket error set. It gets the bytes already done, so it can continue at that offset.
        long n = step(done);
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        // Returns what has arrived so far, which may be less than count or even 0.
        if (n == 0) return done;   // the peer closed (reads only)
        // Fetched before any other call can overwrite it. An interrupted call is repeated without
        // being charged to the budget.
        int err = ldap_net::last_error();
        if (ldap_net::interrupted(err)) continue;
        if (!would_block(err)) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "Error - %s: in SSL handshake error=%d WSAEWOULDBLOCK=%d errno=%d EAGAIN=%d\n",
                       who, err, 10035, err, EAGAIN);
            // Set after the trace, since writing the trace may itself change errno.
            errno = err;
            return -1;
        }
        long long start = ldap_clock::now_us();
        // Whichever ends first, the rest of the budget or the deadline of the calling thread,
        // limits this wait.
        long long until = ldap_clock::earlier(start + budget, call_deadline);
        // A spent budget counts as a time-out without polling. Otherwise, once the socket is
        // ready, the loop simply tries the step again.
        int w = budget > 0 ? ldap_clock::poll_until(sd, events, until) : ldap_clock::kPollTimeout;
        budget -= ldap_clock::now_us() - start;
        if (w == ldap_clock::kPollError) {
            int e = ldap_net::last_error();
            LDAP_TRACE(LDAP_DBG_ERRORS, "Error - %s: in SSL handshake error=%d WSAEWOULDBLOCK=%d errno=%d EAGAIN=%d\n",
                       who, e, 10035, e, EAGAIN);
            errno = e;
            return -1;
        }
        if (w == ldap_clock::kPollTimeout) {
            // A wait can overrun a little and leave the budget negative; treating that as 0 keeps
            // the reported time at 5.000000 at most. If the thread's deadline ended the wait after
            // 1.25 s, the trace says 1.250000.
            long long spent = kHandshakeBudgetUs - (budget > 0 ? budget : 0);
            LDAP_TRACE(LDAP_DBG_WAITS, "%s: SSL handshake timed out after: %ld.%06ld sec\n", who,
                       static_cast<long>(spent / 1000000), static_cast<long>(spent % 1000000));
            // EIO and not EAGAIN, so a spent budget can be told apart from a socket that is merely
            // not ready. Bytes already moved are not reported.
            errno = EIO;
            return -1;
        }
    }
    return done;
}

} // namespace

// ---- the loader ------------------------------------------------------------------------

const hmx_functions *hmx_fns() noexcept { return g_loaded.load(std::memory_order_acquire) ? &g_fns : nullptr; }

// Never returns null, so the result can go straight into a "%s". The text is not the caller's to
// free.
const char *hmx_text(int code) noexcept {
    if (!g_loaded.load(std::memory_order_acquire)) return "Hmx not loaded";
    const char *t = g_fns.strerror_fn(code);
    return t ? t : "";
}

// Writes the four file names, without a directory, into buffers of size bytes each. Note the order
// of the parameters: ssl comes first here, while loadHmxShared opens sys first.
int getHMXLibrary(char *ssl, char *sys, char *cms, char *mrbs, size_t size) noexcept {
    if (!ssl || !sys || !cms || !mrbs || size == 0) return LDAP_SSL_NOT_AVAILABLE;
    char *env = ldap_getenv("HMX_CLIENT_VERSION");
    // A variable that is set but empty counts as unset and gives "8".
    const char *version = env && *env ? env : "8";
    // The version becomes part of a file name: letters and digits only, so
    // that it cannot lead out of the kit's directory.
    bool ok = strlen(version) <= 16;
    // The loop stops at the first bad character: "8" and "8a" pass, "../x" fails at its first dot,
    // and so does "8.0" at its second character.
    for (const char *p = version; ok && *p; ++p)
        ok = (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z');
    if (!ok) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "getHMXLibrary: HMX_CLIENT_VERSION refused\n");
        free(env);
        return LDAP_SSL_NOT_AVAILABLE;
    }
    char *out[] = {ssl, sys, cms, mrbs};
    const char *part[] = {"ssl", "sys", "cms", "mrbs"};
    for (int i = 0; i < 4; ++i) {
        int n = ldap_load_kit_name(out[i], size, version, part[i]);
        // A length of size or more means that the name did not fit with its terminator. It is
        // refused, because a shortened name could denote another file.
        if (n < 0 || static_cast<size_t>(n) >= size) {
            free(env);
            return LDAP_SSL_NOT_AVAILABLE;
        }
    }
    free(env);
    return LDAP_SUCCESS;
}

// On success the caller owns *dir and must free it; on each failure past the null check *dir is
// null.
int ldap_set_regpath(char **dir) noexcept {
    if (!dir) return LDAP_SSL_NOT_AVAILABLE;
    *dir = nullptr;
    // In this mode the registry is not consulted at all, not even when the library's own directory
    // cannot be found.
    if (ldap_chkenv("HMX_LOCAL_INSTALL_MODE")) {
        // A local installation keeps the kit beside this library.
        char *own = ldap_load_own_directory();
        if (!own) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_set_regpath: the library's own directory is unknown\n");
            return LDAP_SSL_NOT_AVAILABLE;
        }
        *dir = ldap_int_strdup(own);
        free(own);
        return *dir ? LDAP_SUCCESS : LDAP_SSL_NOT_AVAILABLE;
    }
    char *value = nullptr;
    int rc = ldap_reg_get_value(kKitKey, kKitValue, &value);
    // A relative path is refused, since it would be resolved against whatever the process's
    // current directory happens to be.
    if (rc != 0 || !value || !ldap_load_path_absolute(value)) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_set_regpath: no absolute %s under %s (rc=%d)\n", kKitValue, kKitKey, rc);
        free(value);
        return LDAP_SSL_NOT_AVAILABLE;
    }
    *dir = value;
    return LDAP_SUCCESS;
}

// Undoes a partial load; the caller holds the SSL lock. A null name means that a library failed to
// open, otherwise it names the symbol that was not found.
void clearLoadHmx(const char *missing) noexcept {
    if (missing) LDAP_TRACE(LDAP_DBG_ERRORS, "clearLoadHmx: Failed to find symbol %s\n", missing);
    // The flag goes down and the ber layer's functions are withdrawn before any library is closed,
    // so that new users stop reaching code about to be unmapped.
    g_loaded.store(false, std::memory_order_release);
    lber_set_secure_ops(nullptr);
    // Closed in the reverse of the opening order: mrbs, ssl, cms, sys. Slots are cleared so that a
    // later load starts afresh.
    for (int i = 3; i >= 0; --i) {
        ldapFreeLib(g_libs[i]);
        g_libs[i] = nullptr;
    }
    memset(&g_fns, 0, sizeof g_fns);
}

// Called with the SSL lock held at each initialisation. The first success does the loading; later
// calls find the flag set and return early. The kit stays loaded from then on, and a failed load
// can be tried again.
int loadHmxShared() noexcept {
    char *shipped = ldap_getenv("HMX_SHIPPED_MRB");
    // The two environment variables are looked at before the loaded flag, so a refused setting
    // fails an initialisation even when the kit is already in memory.
    bool refuse = shipped && strcasecmp(shipped, "TRUE") == 0;
    free(shipped);
    if (refuse) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "loadHmxShared: Error Check the supported version of HMX in the install guide.\n");
        return LDAP_SSL_NOT_AVAILABLE;
    }
    char ssl[kLibNameSize], sys[kLibNameSize], cms[kLibNameSize], mrbs[kLibNameSize];
    if (getHMXLibrary(ssl, sys, cms, mrbs, kLibNameSize) != LDAP_SUCCESS) return LDAP_SSL_NOT_AVAILABLE;
    if (g_loaded.load(std::memory_order_acquire)) return LDAP_SUCCESS;
    char *dir = nullptr;
    if (ldap_set_regpath(&dir) != LDAP_SUCCESS) return LDAP_SSL_NOT_AVAILABLE;
    // Fixes what each index of g_libs holds; the symbol lookup below relies on the ssl library
    // being at index 2.
    const char *order[] = {sys, cms, ssl, mrbs};
    for (int i = 0; i < 4; ++i) {
        char path[2 * kLibNameSize];
        int n = snprintf(path, sizeof path, "%s/%s", dir, order[i]);
        // A path that does not fit is treated as a failed load and never passed on in shortened
        // form.
        if (n < 0 || static_cast<size_t>(n) >= sizeof path || ldapLoadLib(path, &g_libs[i]) != 0) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "LoadLibrary(%s) failed at %d in %s\n", order[i], __LINE__, __FILE_NAME__);
            free(dir);
            clearLoadHmx(nullptr);
            return LDAP_SSL_NOT_AVAILABLE;
        }
    }
    free(dir);
    // Filled locally first, so g_fns never holds a table with gaps if a symbol is missing.
    hmx_functions fns;
    // Treats the structure as an array of pointers, which works because it holds nothing but
    // function pointers and the static_assert keeps the number of names equal to the number of
    // slots.
    void **slots = reinterpret_cast<void **>(&fns);
    for (size_t i = 0; i < sizeof kSymbols / sizeof kSymbols[0]; ++i) {
        // All functions are looked up in the ssl library; the other three are not searched.
        slots[i] = ldapGetSymAddress(g_libs[2], kSymbols[i]);
        if (!slots[i]) {
            clearLoadHmx(kSymbols[i]);
            return LDAP_SSL_NOT_AVAILABLE;
        }
    }
    g_fns = fns;
    // The ber layer sees a secure socket as a plain void pointer, so the signatures are cast to
    // its own types here.
    g_secure_ops.soc_read = reinterpret_cast<int (*)(void *, char *, int, int *)>(g_fns.secure_soc_read);
    g_secure_ops.soc_write = reinterpret_cast<int (*)(void *, const char *, int, int *)>(g_fns.secure_soc_write);
    g_secure_ops.strerror = g_fns.strerror_fn;
    lber_set_secure_ops(&g_secure_ops);
    // Publishes the table; everything a reader may use after seeing the flag has to be written
    // above this store.
    g_loaded.store(true, std::memory_order_release);
    ldap_set_ssl_option_hooks(&g_option_hooks);
    LDAP_TRACE(LDAP_DBG_CALLS, "loadHmxShared: the security kit is loaded\n");
    return LDAP_SUCCESS;
}

// Copies the kit's entry points to a caller that wants them directly. The block must have room for
// 17 pointers, and it is left untouched while the kit is not loaded.
extern "C" void getLoadPtrs(void **block) noexcept {
    if (!block || !g_loaded.load(std::memory_order_acquire)) return;
    const hmx_functions &f = g_fns;
    // This order is a contract with the caller and is not that of hmx_functions: the callback and
    // certificate entries come after the numeric and enum ones, and strerror is left out. Changing
    // the table above must not change this list.
    void *ptrs[] = {
        reinterpret_cast<void *>(f.environment_open),        reinterpret_cast<void *>(f.environment_close),
        reinterpret_cast<void *>(f.environment_init),        reinterpret_cast<void *>(f.secure_soc_open),
        reinterpret_cast<void *>(f.secure_soc_init),         reinterpret_cast<void *>(f.secure_soc_close),
        reinterpret_cast<void *>(f.secure_soc_read),         reinterpret_cast<void *>(f.secure_soc_write),
        reinterpret_cast<void *>(f.attribute_set_buffer),    reinterpret_cast<void *>(f.attribute_get_buffer),
        reinterpret_cast<void *>(f.attribute_set_numeric_value),
        reinterpret_cast<void *>(f.attribute_get_numeric_value),
        reinterpret_cast<void *>(f.attribute_set_enum),      reinterpret_cast<void *>(f.attribute_get_enum),
        reinterpret_cast<void *>(f.attribute_set_callback),  reinterpret_cast<void *>(f.attribute_get_cert_info),
        reinterpret_cast<void *>(f.get_cert_by_label),
    };
    memcpy(block, ptrs, sizeof ptrs);
}

// ---- environments and handles ---------------------------------------------------------

bool ssl_initialised() noexcept { return g_init_count.load() > 0; }

// Moves the handle to the current environment. A handle that holds an older one gives it up here,
// so calling this after a new environment initialisation switches the handle over. ld must not be
// null.
int ssl_take_env_ref(LDAP *ld) noexcept {
    SslLock lock;
    if (!lock.ok()) return LDAP_LOCK_ERROR;
    // Both tests are needed: after one success, a later initialisation that fails leaves the count
    // above zero but no current reference.
    if (g_init_count.load() == 0 || !g_current) return LDAP_SSL_CLIENT_INIT_NOT_CALLED;
    // A handle counts once per environment, however often this is called.
    if (ld->ld_ssl_env == g_current) return LDAP_SUCCESS;
    HmxEnvRef *old = ld->ld_ssl_env;
    g_current->count++;
    ld->ld_ssl_env = g_current;
    if (old) {
        old->count--;
        LDAP_TRACE(LDAP_DBG_CALLS, "deleteHmxEnvRef: Reset Hmx environment reference count for %p to %d.\n",
                   static_cast<void *>(old), static_cast<int>(old->count));
        // An old environment that is no longer current has no way to gain users again, so the last
        // handle to leave it closes it.
        if (old->count == 0 && old != g_current) freeHmxEnvRef(old);
    }
    return LDAP_SUCCESS;
}

void deleteHmxEnvRef(LDAP *ld) noexcept {
    if (!ld || !ld->ld_ssl_env) return;
    SslLock lock;
    // The handle forgets its reference even if the lock failed. Changing the count without the
    // lock could free an environment that another handle still uses, so it is left too high
    // instead.
    HmxEnvRef *ref = ld->ld_ssl_env;
    ld->ld_ssl_env = nullptr;
    if (!lock.ok()) return;   // traced by the lock; the reference stays counted
    if (ref->count > 0) ref->count--;
    LDAP_TRACE(LDAP_DBG_CALLS, "deleteHmxEnvRef: Reset Hmx environment reference count for %p to %d.\n",
               static_cast<void *>(ref), static_cast<int>(ref->count));
    // The current reference survives a count of 0, so that the next handle can take it;
    // createHmxEnvRef disposes of it when a new environment replaces it.
    if (ref->count == 0 && ref != g_current) freeHmxEnvRef(ref);
}

// ---- secure sockets ----------------------------------------------------------------------

void ssl_discard_socket(ldap_secure_ref *ref) noexcept {
    if (!ref) return;
    if (ref->soc) {
        int rc = g_fns.secure_soc_close(&ref->soc);
        if (rc != 0) trace_kit("ssl_discard_socket", "hmx_secure_soc_close()", rc);
    }
    free(ref);
}

// Opens a secure socket in env and sets descriptor, peer host, certificate label and ciphers, but
// does not start the handshake. On success *out belongs to the caller; otherwise it is null and
// *kit_rc has the kit's code, or 0 if memory ran out. who is the caller's name for the traces.
int ssl_prepare_socket(LDAP *ld, HmxEnvRef *env, int sd, const char *host, const char *who, int *kit_rc,
                       ldap_secure_ref **out) noexcept {
    *out = nullptr;
    *kit_rc = 0;
    auto *ref = static_cast<ldap_secure_ref *>(ldap_int_calloc(1, sizeof(ldap_secure_ref)));
    if (!ref) return LDAP_NO_MEMORY;
    int krc = g_fns.secure_soc_open(env->env, &ref->soc);
    if (krc != 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "In %s(): hmx_secure_soc_open() rc=%d %s\n", who, krc, hmx_text(krc));
        // No socket exists yet, so the reference is freed directly and not through
        // ssl_discard_socket.
        ref->soc = nullptr;
        free(ref);
        *kit_rc = krc;
        return LDAP_SSL_INITIALIZE_FAILED;
    }
    // From here on the socket is open, and each error must close it as well as free the reference.
    auto fail = [&](int rc) {
        ssl_discard_socket(ref);
        return rc;
    };
    if ((krc = g_fns.attribute_set_numeric_value(ref->soc, HMX_FD, sd)) != 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "In %s(): hmx_attribute_set_numeric() rc=%d %s\n", who, krc, hmx_text(krc));
        *kit_rc = krc;
        return fail(LDAP_SSL_PARAM_ERROR);
    }
    // The kit is told which host the connection reached, as the host list
    // wrote it: the certificate must carry that name or address.
    if ((krc = set_text(ref->soc, HMX_PEER_HOST, host ? host : "")) != 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "In %s(): hmx_attribute_set_buffer(...peer host...) rc=%d %s\n", who, krc,
                   hmx_text(krc));
        *kit_rc = krc;
        return fail(LDAP_SSL_PARAM_ERROR);
    }
    // Without a label the attribute is left unset and the choice stays with the kit.
    if (ld->ssl_cert_label) {
        LDAP_TRACE(LDAP_DBG_CALLS, "In %s(): ld->ssl_cert_label == <%s>.\n", who, ld->ssl_cert_label);
        if ((krc = set_text(ref->soc, HMX_KEYRING_LABEL, ld->ssl_cert_label)) != 0) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "In %s(): hmx_attribute_set_buffer(...certlabel...) rc=%d.\n", who, krc);
            *kit_rc = krc;
            return fail(LDAP_SSL_PARAM_ERROR);
        }
    }
    // A string given to ldap_set_cipher is first judged by the kit here, so a bad one shows up as
    // a parameter error when connecting.
    if (ld->ld_ssl_cipher) {
        if ((krc = set_text(ref->soc, HMX_CIPHER_SPEC, ld->ld_ssl_cipher)) != 0) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "In open_ssl_connection(): hmx_attribute_set_buffer(...ciphers...) rc=%d %s\n",
                       krc, hmx_text(krc));
            *kit_rc = krc;
            return fail(LDAP_SSL_PARAM_ERROR);
        }
    }
    *out = ref;
    return LDAP_SUCCESS;
}

// Secures a connected Sockbuf: prepare the socket, turn SSLv2 off, run the handshake, read the
// cipher, then attach. The attachment comes last, so after any failure sb_ssl is as it was before
// the call.
int open_ssl_connection(LDAP *ld, Sockbuf *sb, const char *host) noexcept {
    if (!g_loaded.load(std::memory_order_acquire)) {
        LDAP_TRACE(LDAP_DBG_ERRORS,
                   "Error - open_ssl_connection(): Could not open ssl connection because Hmx was not loaded\n");
        return LDAP_SSL_NOT_AVAILABLE;
    }
    if (!ld || !sb) return LDAP_PARAM_ERROR;
    HmxEnvRef *env = ld->ld_ssl_env;
    // The handle must have gone through ssl_take_env_ref first; this function does not take a
    // reference itself.
    if (!env || !env->env) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "Error - open_ssl_connection(): the handle has no SSL environment\n");
        return LDAP_SSL_CLIENT_INIT_NOT_CALLED;
    }
    ldap_secure_ref *ref = nullptr;
    int krc = 0;
    int rc = ssl_prepare_socket(ld, env, sb->sb_sd, host, "open_ssl_connection", &krc, &ref);
    if (rc != LDAP_SUCCESS) return rc;
    // A failure to turn SSLv2 off is traced and the handshake goes ahead.
    if ((krc = g_fns.attribute_set_enum(ref->soc, HMX_PROTOCOL_SSLV2, HMX_PROTOCOL_SSLV2_OFF)) != 0)
        LDAP_TRACE(LDAP_DBG_ERRORS, "In open_ssl_connection(): hmx_attribute_set_enum( SSLV2 OFF ) rc = %d %s\n", krc,
                   hmx_text(krc));
    // The handshake. While it runs, the kit calls back into ssl_read and ssl_write, so this can
    // block for as long as those waits allow.
    krc = g_fns.secure_soc_init(ref->soc);
    if (krc != 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "In open_ssl_connection(): hmx_secure_soc_init() rc=%d %s\n", krc, hmx_text(krc));
        ssl_discard_socket(ref);
        // Only a failed handshake records the error on the handle here; the other failures are
        // just returned for the caller to record.
        set_ld_error(ld, LDAP_SSL_HANDSHAKE_FAILED, nullptr, nullptr);
        set_ld_exterror(ld, LDAP_SSL_HANDSHAKE_FAILED);
        return LDAP_SSL_HANDSHAKE_FAILED;
    }
    const char *cipher = nullptr;
    int len = 0;
    krc = g_fns.attribute_get_buffer(ref->soc, HMX_CONNECTION_CIPHER, &cipher, &len);
    // A connection whose cipher cannot be read is given up although its handshake succeeded.
    if (krc != 0 || !cipher) {
        // A kit code is no result code of this library.
        LDAP_TRACE(LDAP_DBG_ERRORS, "In open_ssl_connection(): hmx_attribute_get_buffer(207) rc=%d %s\n", krc,
                   hmx_text(krc));
        ssl_discard_socket(ref);
        return LDAP_SSL_GET_CIPHER_FAILED;
    }
    // The length is checked for each character, as the text may be shorter than two; a missing one
    // prints as a blank.
    LDAP_TRACE(LDAP_DBG_CALLS, "In open_ssl_connection(): cipher used %c%c\n", len > 0 ? cipher[0] : ' ',
               len > 1 ? cipher[1] : ' ');
    // From now on the Sockbuf owns the reference, and ssl_close_direct releases it.
    sb->sb_ssl = ref;
    return LDAP_SUCCESS;
}

void ssl_close_direct(Sockbuf *sb) noexcept {
    if (!sb || !sb->sb_ssl) return;
    auto *ref = static_cast<ldap_secure_ref *>(sb->sb_ssl);
    if (!g_loaded.load(std::memory_order_acquire)) return;
    // On failure the reference stays attached to the Sockbuf, so the close can be attempted again.
    // Only a successful close frees it and clears sb_ssl.
    int rc = g_fns.secure_soc_close(&ref->soc);
    if (rc != 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "In ssl_close_direct(): hmx_secure_soc_close() rc=%d %s\n", rc, hmx_text(rc));
        return;
    }
    free(ref);
    sb->sb_ssl = nullptr;
}

// ---- the kit's I/O callbacks --------------------------------------------------------------

int ssl_set_socket_options(int sd, int mode, char *mode_text) noexcept {
    char digits[8];
    int n = snprintf(digits, sizeof digits, "%d", mode);
    // Same mode as last time: nothing to do, and 0 is returned without touching the socket.
    if (mode_text && strcmp(mode_text, digits) == 0) return 0;
    // Limits what is written into the kit's buffer to three digits and the terminator, 4 bytes in
    // all. A larger or sign-lengthened number is refused before the copy.
    if (n < 0 || n > 3) return -1;
    if (mode_text) memcpy(mode_text, digits, static_cast<size_t>(n) + 1);
    if (mode != HMX_MODE_HANDSHAKE && mode != HMX_MODE_DATA) return -1;
    // A failure must read as one to the kit, which takes any count >= 0 as
    // success.
    if (set_socket_nb_sd(sd) != 0) return -1;
    // The length of the text, so a change to a three-digit mode returns 3.
    return n;
}

int ssl_read(int sd, void *buf, int count, char *mode_text) noexcept {
    if (!buf || count <= 0) return 0;
    // After the handshake one successful receive is enough. Its result goes back as it is: a
    // partial count, 0 for a closed peer, or a negative value when nothing is ready. There is no
    // waiting here.
    if (!in_handshake(mode_text)) {
        long n;
        do n = ldap_net::recv_some(sd, buf, static_cast<size_t>(count));
        while (n < 0 && ldap_net::interrupted(ldap_net::last_error()));
        return static_cast<int>(n);
    }
    char *p = static_cast<char *>(buf);
    // During the handshake the kit gets the whole count, unless the peer closes or the wait fails
    // or times out.
    return whole_count("ssl_read", sd, count, POLLIN, [&](int done) {
        return ldap_net::recv_some(sd, p + done, static_cast<size_t>(count - done));
    });
}

int ssl_write(int sd, const void *buf, int count, char *mode_text) noexcept {
    if (!buf || count <= 0) return 0;
    // As in ssl_read, a partial send is returned as it is once the handshake is over.
    if (!in_handshake(mode_text)) {
        long n;
        do n = ldap_net::send_some(sd, buf, static_cast<size_t>(count));
        while (n < 0 && ldap_net::interrupted(ldap_net::last_error()));
        return static_cast<int>(n);
    }
    const char *p = static_cast<const char *>(buf);
    // The return type is spelled out because the body returns both an int and a long, from which
    // none can be deduced.
    return whole_count("ssl_write", sd, count, POLLOUT, [&](int done) -> long {
        long n = ldap_net::send_some(sd, p + done, static_cast<size_t>(count - done));
        // A send of nothing is not a closed peer.
        if (n == 0) {
            // whole_count takes 0 to mean a closed peer and would stop there. Posing as
            // would-block makes it wait until the socket is writable and then try again.
            ldap_net::set_last_error(ldap_net::kWouldBlockError);
            return -1;
        }
        return n;
    });
}

// ---- the exported calls ----------------------------------------------------------------------

extern "C" int ldap_ssl_client_init(const char *keyring, const char *keyring_pw, int timeout,
                                    int *reason) noexcept {
    return ssl_init_common(InitKind::Client, keyring, keyring_pw, timeout, reason, nullptr);
}

// May be called repeatedly. Handles that already hold an environment keep it, and those taking a
// reference later get the new one.
extern "C" int ldap_ssl_environment_init(const char *keyring, const char *keyring_pw, int timeout,
                                         int *reason) noexcept {
    return ssl_init_common(InitKind::Environment, keyring, keyring_pw, timeout, reason, nullptr);
}

extern "C" int ldap_ssl_pkcs11_client_init(const char *keyring, const char *keyring_pw, int timeout, int *reason,
                                           const LDAP_PKCS11_DESC *pkcs11) noexcept {
    return pkcs11_init(InitKind::Client, keyring, keyring_pw, timeout, reason, pkcs11);
}

extern "C" int ldap_ssl_pkcs11_environment_init(const char *keyring, const char *keyring_pw, int timeout,
                                                int *reason, const LDAP_PKCS11_DESC *pkcs11) noexcept {
    return pkcs11_init(InitKind::Environment, keyring, keyring_pw, timeout, reason, pkcs11);
}

// Affects only environments prepared after this call; one that already exists keeps its mode. Any
// nonzero flag counts as 1.
extern "C" int ldap_ssl_set_fips_mode_np(int flag) noexcept {
    g_fips.store(flag ? 1 : 0);
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_ssl_set_fips_mode_np: FIPS mode=%d\n", flag ? 1 : 0);
    return LDAP_SUCCESS;
}

// Stores the cipher string for secure sockets prepared later; a connection already secured is not
// changed.
extern "C" int ldap_set_cipher(LDAP *ld, const char *cipher) noexcept {
    // The gate must admit the handle before its lock is touched, since ld_lock lies inside ld.
    LdapCallGate gate(ld);
    if (!gate.ok()) return LDAP_PARAM_ERROR;
    LDAP_LOCK_GUARD(g, &ld->ld_lock);
    if (!g.ok()) {
        set_ld_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr);
        return LDAP_LOCK_ERROR;
    }
    // A null string changes nothing: the call succeeds if the handle already has a cipher string.
    if (!cipher) return ld->ld_ssl_cipher ? LDAP_SUCCESS : LDAP_NO_MEMORY;
    LDAP_TRACE(LDAP_DBG_CALLS, "In checkCiphers: validCipherString == <%s>, userString == <%s>.\n", "", cipher);
    // Copied before the old string is freed, so running out of memory leaves the previous setting
    // in force.
    char *copy = ldap_int_strdup(cipher);
    if (!copy) return LDAP_NO_MEMORY;
    free(ld->ld_ssl_cipher);
    ld->ld_ssl_cipher = copy;
    return LDAP_SUCCESS;
}

namespace {

// Reads one text attribute. The result is the kit's own memory: it must not be freed, and whoever
// needs it for longer copies it, as option_env_text does. Null covers an unloaded kit, a null
// handle and a kit error alike.
const char *env_text(void *env, int attr, const char *who) {
    const hmx_functions *f = hmx_fns();
    if (!f || !env) return nullptr;
    const char *text = nullptr;
    int len = 0;
    int rc = f->attribute_get_buffer(env, attr, &text, &len);
    if (rc != 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "%s: hmx_attribute_get_buffer(%d) rc=%d %s\n", who, attr, rc, hmx_text(rc));
        return nullptr;
    }
    return text;
}

} // namespace

extern "C" const char *getSSLKeydatabase(void *env) noexcept {
    return env_text(env, HMX_KEYRING_FILE, "getSSLKeydatabase");
}
extern "C" const char *getSSLCipher(void *env) noexcept {
    return env_text(env, HMX_CONNECTION_CIPHER, "getSSLCipher");
}
extern "C" const char *getSSLClientLabel(void *env) noexcept {
    return env_text(env, HMX_KEYRING_LABEL, "getSSLClientLabel");
}

// Returns the first certificate item with the wanted number, as a copy that the caller frees, or
// null if there is none.
char *getSSLCertAltName(void *soc, int item) noexcept {
    const hmx_functions *f = hmx_fns();
    if (!f || !soc) return nullptr;
    const hmx_cert_item *items = nullptr;
    int count = 0;
    int rc = f->attribute_get_cert_info(soc, HMX_CERT_INFO, &items, &count);
    if (rc != 0 || !items) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "getSSLCertAltName: hmx_attribute_get_cert_info() rc=%d %s\n", rc, hmx_text(rc));
        return nullptr;
    }
    for (int i = 0; i < count; ++i) {
        if (items[i].ci_number != item || !items[i].ci_text) continue;
        // The length comes from the item instead of a terminator. A length of zero or less is
        // passed on as 0, because converting a negative one to size_t would give a huge value.
        return ldap_int_strndup(items[i].ci_text, items[i].ci_length > 0 ? static_cast<size_t>(items[i].ci_length) : 0);
    }
    return nullptr;
}

namespace {

// A connection without a secure socket has no certificate to show and yields null.
char *option_cert_item(LDAPConn *lc, int item) {
    auto *ref = static_cast<ldap_secure_ref *>(lc->lc_sockbuf.sb_ssl);
    return ref ? getSSLCertAltName(ref->soc, item) : nullptr;
}

char *option_env_text(LDAP *ld, int attr) {
    HmxEnvRef *ref = ld->ld_ssl_env;
    if (!ref) return nullptr;
    // Any attribute other than the key database or the cipher is answered with the client label.
    const char *t = attr == HMX_KEYRING_FILE         ? getSSLKeydatabase(ref->env)
                    : attr == HMX_CONNECTION_CIPHER ? getSSLCipher(ref->env)
                                                    : getSSLClientLabel(ref->env);
    // The text belongs to the kit's environment, so the option code is given a copy of its own.
    return t ? ldap_int_strdup(t) : nullptr;
}

} // namespace

// Secures the default connection of a handle that is already connected: initialise if needed, take
// the environment, store the label, then run the handshake under both connection locks.
extern "C" int ldap_ssl_start(LDAP *ld, const char *keyring, const char *keyring_pw, const char *label) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "In ldap_ssl_start(): this is a deprecated function.\n");
    LdapCallGate gate(ld);
    if (!gate.ok()) return LDAP_PARAM_ERROR;
    int rc = ldap_ssl_client_init(keyring, keyring_pw, ld->ld_ssl_timeout, nullptr);
    // An earlier initialisation is as good as a new one here, and the keyring and password of this
    // call then have no effect. The comma expression records the error on the handle and returns
    // the same code.
    if (rc != LDAP_SUCCESS && rc != LDAP_SSL_ALREADY_INITIALIZED) return set_ld_error(ld, rc, nullptr, nullptr), rc;
    rc = ssl_take_env_ref(ld);
    if (rc != LDAP_SUCCESS) return set_ld_error(ld, rc, nullptr, nullptr), rc;
    if (label) {
        // Allocated before the lock is taken. The label must be in place before
        // open_ssl_connection, which reads it from the handle. The lock ends with this block, so
        // it is not held during the handshake.
        char *copy = ldap_int_strdup(label);
        if (!copy) return set_ld_error(ld, LDAP_NO_MEMORY, nullptr, nullptr), LDAP_NO_MEMORY;
        LDAP_LOCK_GUARD(g, &ld->ld_lock);
        if (!g.ok()) {
            free(copy);
            return set_ld_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr), LDAP_LOCK_ERROR;
        }
        free(ld->ssl_cert_label);
        ld->ssl_cert_label = copy;
    }
    LDAPConn *lc = get_default_connection(ld);
    // This call does not connect; a handle without a live socket is reported as server down.
    if (!lc || !lc->lc_connected || lc->lc_sockbuf.sb_sd < 0) {
        set_ld_error(ld, LDAP_SERVER_DOWN, nullptr, nullptr);
        return LDAP_SERVER_DOWN;
    }
    // No reader may take handshake records for a message, and no writer
    // may send in the clear meanwhile.
    LDAP_LOCK_GUARD(rg, &lc->lc_read_lock);
    // Taken after the read lock and, like it, held until the function returns, so both cover the
    // entire handshake.
    LDAP_LOCK_GUARD(wg, &lc->lc_write_lock);
    if (!rg.ok() || !wg.ok()) return set_ld_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr), LDAP_LOCK_ERROR;
    // Checked only with both locks held, so a second thread that waited for them finds the socket
    // of the first and does not start another handshake on it.
    if (lc->lc_sockbuf.sb_ssl) return set_ld_error(ld, LDAP_SSL_ALREADY_INITIALIZED, nullptr, nullptr),
                                      LDAP_SSL_ALREADY_INITIALIZED;
    rc = open_ssl_connection(ld, &lc->lc_sockbuf, lc->lc_host_reached ? lc->lc_host_reached : "");
    // Also run on success, which clears an older error from the handle.
    set_ld_error(ld, rc, nullptr, nullptr);
    return rc;
}

// The text is static and must not be freed. Codes not in the table get the fallback at the end: 12
// gives "Unknown error", while 13 gives "Unknown SSL error".
extern "C" const char *ssl_err2string(int code) noexcept {
    static const struct {
        int code;
        const char *text;
    } texts[] = {
        {0, "Success"}, {1, "Invalid handle"}, {2, "API not available"}, {3, "Internal error"},
        {4, "Insufficient storage"}, {5, "Invalid state"}, {6, "Key label not found"},
        {7, "Certificate not available"}, {8, "Error validating certificate"}, {9, "Error encrypting/decrypting"},
        {10, "ASN encoding error"}, {11, "LDAP error"}, {12, "Unknown error"}, {101, "Open cipher error"},
        {102, "Keyfile I/O error"}, {103, "Keyfile invalid format"}, {104, "Keyfile duplicate key"},
        {105, "Keyfile duplicate label"}, {106, "Bad format or invalid password"},
        {107, "Keyfile certificate expired"}, {108, "Error loading LDAP library"}, {109, "Pending close error"},
        {201, "No password nor stash file"}, {202, "Keyring file open error"}, {203, "RSA temporary key pair"},
        {204, "LDAP no such object"}, {205, "LDAP invalid credentials"}, {206, "Bad index"},
        {301, "Close failed"}, {401, "Bad date"}, {402, "No ciphers"}, {403, "No certificate"},
        {404, "Bad certificate"}, {405, "Unsupported certificate type"}, {406, "I/O error"},
        {407, "Bad keyfile label"}, {408, "Bad keyfile password"}, {409, "Bad key length for export"},
        {410, "Bad message"}, {411, "Bad MAC"}, {412, "Unsupported"}, {413, "Bad certificate signature"},
        {414, "Bad certificate"}, {415, "Bad peer"}, {416, "Permission denied"}, {417, "Self-signed error"},
        {418, "No read function"}, {419, "No write function"}, {420, "Socket closed"}, {421, "Bad V2 cipher"},
        {422, "Bad V3 cipher"}, {423, "Bad security type"}, {424, "Bad security type combination"},
        {425, "Handle creation failed"}, {426, "Initialization failed"}, {427, "LDAP not available"},
        {428, "No private key"}, {429, "PKCS11 library not loaded"}, {430, "PKCS11 token label mismatch"},
        {431, "PKCS11 token not present"}, {432, "PKCS11 token bad password"}, {433, "Invalid V2 header"},
        {501, "Invalid buffer size"}, {502, "Would block"}, {601, "Not SSL V3"},
        {602, "Miscellaneous invalid ID"}, {701, "Invalid attribute"}, {702, "Invalid length"},
        {703, "Invalid enumeration"}, {704, "Invalid session ID (SID) cache"}, {705, "Invalid numeric value"},
        {706, "Invalid setting"},
    };
    for (const auto &t : texts)
        if (t.code == code) return t.text;
    return "Unknown SSL error";
}
