// fuzz_cli_passwd.cpp - the command-line client's reader of a Password
// Modify response value on arbitrary octets: it either finds the one
// generated password or refuses, and never reads outside the value.
#include <stdint.h>

#include <string>

#include "exop_values.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string value(reinterpret_cast<const char *>(data), size);
    std::string out;
    bool found = velorn_cli::generated_password(value, &out);
    // A password found lies inside the value.
    if (found && (out.size() > size || value.find(out) == std::string::npos)) __builtin_trap();
    if (!found && !out.empty()) __builtin_trap();
    return 0;
}
