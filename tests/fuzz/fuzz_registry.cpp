// fuzz_registry.cpp - arbitrary text as the settings store: the parser
// never reads outside the text, and a value it finds lies inside it.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ldap.h"
#include "registry/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    static const char *const keys[][2] = {
        {VELORN_REG_HOME_KEY, VELORN_REG_HOME_VALUE},
        {"SOFTWARE\\Velorn\\LDAP", "orvalis_domain"},
        {"K", "A"},
    };
    for (const auto &k : keys) {
        char *value = nullptr;
        int rc = ldap_reg_parse_value(text, size, k[0], k[1], &value);
        if (rc == 0) {
            size_t n = strlen(value);
            if (n > size || (n && !memmem(text, size, value, n))) abort();
            free(value);
        } else if (value || (rc != LDAP_REG_FILE_NOT_FOUND && rc != LDAP_REG_CANNOT_OPEN &&
                             rc != LDAP_REG_ENTRY_NOT_FOUND)) {
            abort();
        }
    }
    return 0;
}
