// fuzz_sasl_cred.cpp - arbitrary octets as the SASL plug-in's credentials
// record: a record taken has every value inside the input, ended by a NUL,
// and the password's length is its own.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "plugins/sasl/cred_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    velorn_sasl_cred c;
    if (velorn_sasl_cred_parse(text, size, &c) != 0) {
        if (c.authcid || c.password || c.realm || c.nocanon) abort();
        return 0;
    }
    if (size == 0 || text[size - 1] != '\0') abort();
    for (const char *v : {c.authcid, c.authzid, c.password, c.realm, c.secprops}) {
        if (!v) continue;
        if (v < text || v >= text + size) abort();
        size_t n = strnlen(v, static_cast<size_t>(text + size - v));
        if (v + n >= text + size || n > VELORN_SASL_CRED_VALUE_MAX) abort();
    }
    if (c.password && strlen(c.password) != c.password_len) abort();
    return 0;
}
