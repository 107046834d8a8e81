// ldap_values.cpp - releasing value arrays handed to callers. No locks.
#include <stdlib.h>

#include "core.h"

extern "C" void ldap_value_free(char **vals) noexcept {
    if (!vals) return;
    for (size_t i = 0; vals[i]; ++i) free(vals[i]);
    free(vals);
}

extern "C" void ldap_value_free_len(struct berval **vals) noexcept {
    if (!vals) return;
    for (size_t i = 0; vals[i]; ++i) {
        free(vals[i]->bv_val);
        free(vals[i]);
    }
    free(vals);
}
