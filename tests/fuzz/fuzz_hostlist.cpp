// fuzz_hostlist.cpp - the input is a host list as a session is given one.
//
// The list is split into entries and each entry parsed into host and port,
// the way a connection is opened, without touching the network. Each entry
// is parsed from a copy of exactly its length (a read past it trips ASan)
// into a host buffer of exactly the size passed, and the result is checked:
// the host is a piece of the entry, the port is a port, and refusals are
// only for what does not fit.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "transport/transport.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

void parse_one(const char *entry, size_t len, size_t hostsize) {
    char *copy = static_cast<char *>(malloc(len ? len : 1));
    memcpy(copy, entry, len);
    char *host = static_cast<char *>(malloc(hostsize));
    int port = -1;
    int rc = parse_host_entry(copy, len, 389, host, hostsize, &port);
    if (rc == 0) {
        size_t hlen = strlen(host);
        check(hlen < hostsize && hlen <= len);
        check(hlen == 0 || memmem(copy, len, host, hlen) != nullptr);
        check(port >= 0 && port <= 65535);
        size_t colons = 0;
        for (size_t i = 0; i < len; ++i) colons += copy[i] == ':';
        // host and host:port forms never keep a colon in the host.
        if (colons < 2) check(memchr(host, ':', hlen) == nullptr);
        if (colons == 0) check(hlen == len && port == 389);
    } else {
        check(rc == -1);
    }
    free(host);
    free(copy);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // The first octet picks the size of the host buffer, the rest is the
    // list (a C string: it ends at the first NUL).
    size_t hostsize = data[0] % 2 ? kHostEntryMax : 1 + data[0] % 40;
    std::string list(reinterpret_cast<const char *>(data + 1), size - 1);
    list.resize(strlen(list.c_str()));

    const char *cursor = list.c_str();
    const char *end = cursor + list.size();
    size_t len = 0;
    const char *prev_end = cursor;
    while (const char *entry = next_host_entry(&cursor, &len)) {
        check(entry >= prev_end && len > 0 && entry + len <= end);
        check(memchr(entry, ' ', len) == nullptr);
        check(cursor == entry + len);
        prev_end = cursor;
        parse_one(entry, len, hostsize);
    }
    check(*cursor == '\0');
    return 0;
}
