// The kit as the LDAP library meets it: four libraries opened by absolute
// path in the loader's order, eighteen functions resolved by name from the
// ssl library, and a library that links no OpenSSL of its own.
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "seckit/hmx.h"

namespace {

// Loads the four kit libraries by path, looks up the interface by name and makes a few calls
// through the pointers it gets, then reads the dynamic sections with readelf to see who links
// OpenSSL. The names below are looked up in the handle at index 2, the ssl library, so that index
// and the loading order must stay in step. They are plain strings, so a renamed function shows up
// here at run time and not when the test is linked.
const char *const kFunctions[] = {
    "hmx_environment_open", "hmx_environment_close", "hmx_environment_init", "hmx_secure_soc_open",
    "hmx_secure_soc_init", "hmx_secure_soc_close", "hmx_secure_soc_read", "hmx_secure_soc_write",
    "hmx_attribute_set_buffer", "hmx_attribute_get_buffer", "hmx_attribute_set_callback",
    "hmx_attribute_get_cert_info", "hmx_attribute_set_numeric_value", "hmx_attribute_get_numeric_value",
    "hmx_attribute_set_enum", "hmx_attribute_get_enum", "hmx_strerror", "hmx_get_cert_by_label",
};

// Keeps just the NEEDED lines, which are the library's direct dependencies. If popen or readelf
// fails, the result has no such lines, so a caller that wants a name to be absent must first prove
// that some other name is present.
std::string needed_of(const std::string &lib) {
    std::string out;
    FILE *p = popen(("readelf -d '" + lib + "' 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        if (strstr(buf, "(NEEDED)")) out += buf;
    pclose(p);
    return out;
}

TEST(Loader, FourLibrariesByPathAndEighteenNames) {
    std::string dir = HMX_TEST_KIT_DIR;
    void *h[4] = {};
    const char *order[] = {"sys", "cms", "ssl", "mrbs"};
    for (int i = 0; i < 4; i++) {
        std::string path = dir + "/libhmx8" + order[i] + ".so";
        // RTLD_NOW binds every function at load, so a missing symbol fails here and not at a later
        // call. RTLD_LOCAL keeps each library's symbols from later ones, which must then name what
        // they need as dependencies.
        h[i] = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(h[i], nullptr) << dlerror();
    }
    for (const char *name : kFunctions) EXPECT_NE(dlsym(h[2], name), nullptr) << name;
    // The companions carry their own share, not the interface.
    EXPECT_EQ(dlsym(h[0], "hmx_environment_open"), nullptr);
    EXPECT_NE(dlsym(h[0], "hmxsys_text"), nullptr);
    EXPECT_NE(dlsym(h[1], "hmxcms_load"), nullptr);
    EXPECT_NE(dlsym(h[3], "hmxmrb_open"), nullptr);
    auto strerror_fn = reinterpret_cast<hmx_strerror_fn>(dlsym(h[2], "hmx_strerror"));
    ASSERT_NE(strerror_fn, nullptr);
    EXPECT_STREQ(strerror_fn(502), "Would block");
    auto open_fn = reinterpret_cast<hmx_environment_open_fn>(dlsym(h[2], "hmx_environment_open"));
    auto close_fn = reinterpret_cast<hmx_environment_close_fn>(dlsym(h[2], "hmx_environment_close"));
    hmx_handle env = nullptr;
    ASSERT_EQ(open_fn(&env), 0);
    EXPECT_EQ(close_fn(&env), 0);
    // Closes in the reverse of the loading order, mrbs first and sys last.
    for (int i = 3; i >= 0; i--) EXPECT_EQ(dlclose(h[i]), 0);
}

TEST(Loader, OnlyTheKitLinksOpenSSL) {
    std::string lib = needed_of(HMX_TEST_LDAP_LIBRARY);
    // The three absence checks below would also pass on empty output, so finding libc first shows
    // that readelf really ran.
    ASSERT_NE(lib.find("libc.so"), std::string::npos) << "readelf gave nothing: " << lib;
    EXPECT_EQ(lib.find("libssl"), std::string::npos) << lib;
    EXPECT_EQ(lib.find("libcrypto"), std::string::npos) << lib;
    EXPECT_EQ(lib.find("libhmx"), std::string::npos) << lib;
    std::string kit = needed_of(std::string(HMX_TEST_KIT_DIR) + "/libhmx8ssl.so");
    EXPECT_NE(kit.find("libssl.so.3"), std::string::npos) << kit;
}

} // namespace
