// stub_kit.cpp - a stand-in security kit for the library's own tests: it
// records every call the library makes, with its arguments, and answers as
// the test asks. Built as libhmx8ssl.so into directories of test kits; a
// build with STUB_LEAVE_OUT_CERT_BY_LABEL lacks one of the eighteen names.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

#include "seckit/hmx.h"

namespace {

// Poses as the security kit behind its C interface and lets a test steer and inspect it. Kit calls
// such as open, init, close and the attribute setters append a line to one shared log, which
// stub_log hands out and stub_clear empties. The codes chosen through the other stub functions are
// given back by later kit calls. The key database path, the label and the FIPS mode are stored per
// process, not per handle, so a value set through one handle is seen through another. The mutex
// guards the log alone.
std::mutex g_mu;
std::string g_log;
std::string g_keydb;
std::string g_label;
int g_fips = HMX_FIPS_MODE_PROCESSING_OFF;
int g_init_rc = 0;
int g_fail_attr = 0;

struct Obj {
    int kind;   // 1 environment, 2 secure socket
};

void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into a local buffer first, so the lock is held only while the line is appended.
// vsnprintf cuts a line after 1199 characters.
void note(const char *fmt, ...) {
    char line[1200];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(g_mu);
    g_log += line;
    g_log += '\n';
}

// Values of these two attributes are logged as "(secret)": a test can see that a password was set,
// but not its text.
bool secret(int attr) { return attr == HMX_KEYRING_PW || attr == HMX_PKCS11_TOKEN_PWD; }

// The lengths leave out the terminating zero: "CN=localhost" is 3 + 9 = 12. The texts are literals
// behind a const_cast, so a caller must not write to them.
const hmx_cert_item kItems[] = {
    {HMX_CERT_SUBJECT_DN, const_cast<char *>("CN=localhost"), 12},
    {HMX_CERT_SUBJECT_ALT_NAMES, const_cast<char *>("DNS:localhost, IP:127.0.0.1"), 27},
};

} // namespace

extern "C" {

// ---- what the tests use ----
HMX_API const char *stub_log() {
    // The returned pointer refers to this copy, so lines logged afterwards do not disturb it; the
    // next stub_log call replaces it.
    static std::string copy;
    std::lock_guard<std::mutex> g(g_mu);
    copy = g_log;
    return copy.c_str();
}
// Empties the log only. A chosen init code, a failing attribute and the stored settings stay in
// force for the next test.
HMX_API void stub_clear() {
    std::lock_guard<std::mutex> g(g_mu);
    g_log.clear();
}
// The code hmx_secure_soc_init answers with.
HMX_API void stub_set_init_rc(int rc) { g_init_rc = rc; }
// An attribute whose setting fails with HMX_ERR_INVALID_SETTING.
HMX_API void stub_fail_attribute(int attr) { g_fail_attr = attr; }

// ---- the kit's interface ----
HMX_API int hmx_environment_open(hmx_handle *env) {
    *env = new Obj{1};
    note("environment_open");
    return 0;
}
HMX_API int hmx_environment_close(hmx_handle *env) {
    note("environment_close");
    // The cast back to Obj is needed because the handle carries no type that delete could use.
    delete static_cast<Obj *>(*env);
    *env = nullptr;
    return 0;
}
// The answer follows the FIPS mode last given to hmx_attribute_set_enum, so a caller that gets the
// FIPS error succeeds on a retry once it has set another mode.
HMX_API int hmx_environment_init(hmx_handle) {
    // Like a system without a FIPS provider.
    int rc = g_fips == HMX_FIPS_MODE_PROCESSING_ON ? HMX_ERR_FIPS_UNAVAILABLE : 0;
    note("environment_init -> %d", rc);
    return rc;
}
HMX_API int hmx_secure_soc_open(hmx_handle, hmx_handle *soc) {
    *soc = new Obj{2};
    note("secure_soc_open");
    return 0;
}
HMX_API int hmx_secure_soc_init(hmx_handle) {
    note("secure_soc_init -> %d", g_init_rc);
    return g_init_rc;
}
HMX_API int hmx_secure_soc_close(hmx_handle *soc) {
    note("secure_soc_close");
    delete static_cast<Obj *>(*soc);
    *soc = nullptr;
    return 0;
}
HMX_API int hmx_secure_soc_read(hmx_handle, char *, int, int *done) {
    *done = 0;
    // Reads report zero octets and would-block, and leave no line in the log.
    return HMX_ERR_WOULD_BLOCK;
}
HMX_API int hmx_secure_soc_write(hmx_handle, const char *, int count, int *done) {
    note("secure_soc_write %d", count);
    *done = count;
    return 0;
}
HMX_API int hmx_attribute_set_buffer(hmx_handle h, int attr, const char *text, int) {
    // Logged before the failure check, so a refused setting shows up in the log as well.
    note("set_buffer %s %d %s", static_cast<Obj *>(h)->kind == 1 ? "env" : "soc", attr,
         secret(attr) ? "(secret)" : text);
    // Refused before anything is stored: a failing key database path leaves the earlier one in
    // g_keydb.
    if (attr == g_fail_attr) return HMX_ERR_INVALID_SETTING;
    if (attr == HMX_KEYRING_FILE) g_keydb = text;
    if (attr == HMX_KEYRING_LABEL) g_label = text;
    return 0;
}
HMX_API int hmx_attribute_get_buffer(hmx_handle, int attr, const char **text, int *length) {
    note("get_buffer %d", attr);
    static const char *cipher = "TLS_AES_256_GCM_SHA384";
    switch (attr) {
    // The caller gets a pointer into the global string, good until that attribute is set again.
    case HMX_KEYRING_FILE: *text = g_keydb.c_str(); break;
    case HMX_KEYRING_LABEL: *text = g_label.c_str(); break;
    case HMX_CONNECTION_CIPHER: *text = cipher; break;
    default: return HMX_ERR_INVALID_ATTRIBUTE;
    }
    *length = static_cast<int>(strlen(*text));
    return 0;
}
HMX_API int hmx_attribute_set_callback(hmx_handle, int attr, const hmx_io_callbacks *table) {
    // Each callback is logged as 0 or 1 for its presence, since addresses would differ between
    // runs.
    note("set_callback %d read=%d write=%d sockopt=%d others=%d", attr, table->io_read != nullptr,
         table->io_write != nullptr, table->io_set_socket_options != nullptr,
         table->io_unused1 != nullptr || table->io_unused2 != nullptr || table->io_unused3 != nullptr);
    return attr == g_fail_attr ? HMX_ERR_INVALID_SETTING : 0;
}
HMX_API int hmx_attribute_get_cert_info(hmx_handle, int, const hmx_cert_item **items, int *count) {
    *items = kItems;
    *count = 2;
    return 0;
}
HMX_API int hmx_attribute_set_numeric_value(hmx_handle h, int attr, int value) {
    // Descriptors vary from run to run.
    if (attr == HMX_FD) note("set_numeric %s %d fd", static_cast<Obj *>(h)->kind == 1 ? "env" : "soc", attr);
    else note("set_numeric %s %d %d", static_cast<Obj *>(h)->kind == 1 ? "env" : "soc", attr, value);
    return attr == g_fail_attr ? HMX_ERR_INVALID_SETTING : 0;
}
HMX_API int hmx_attribute_get_numeric_value(hmx_handle, int, int *value) {
    *value = 0;
    return 0;
}
HMX_API int hmx_attribute_set_enum(hmx_handle h, int attr, int value) {
    note("set_enum %s %d %d", static_cast<Obj *>(h)->kind == 1 ? "env" : "soc", attr, value);
    if (attr == HMX_FIPS_MODE_PROCESSING) g_fips = value;
    return attr == g_fail_attr ? HMX_ERR_INVALID_SETTING : 0;
}
HMX_API int hmx_attribute_get_enum(hmx_handle, int, int *value) {
    *value = 0;
    return 0;
}
HMX_API const char *hmx_strerror(int code) { return code == 0 ? "Success" : "stub failure"; }
#ifndef STUB_LEAVE_OUT_CERT_BY_LABEL
HMX_API int hmx_get_cert_by_label(hmx_handle, const char *, const unsigned char **, int *) {
    return HMX_ERR_LABEL_NOT_FOUND;
}
#endif

} // extern "C"
