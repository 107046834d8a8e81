// fuzz_dns_cache.cpp - the input is the text of a server cache file. The
// reader must accept it or refuse it whole; an accepted file is saved with
// ldap_server_conf_save and read back from disk to the same entries, in
// the same order.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "ldap.h"
#include "locate/locate.h"

namespace {
void check(bool ok) {
    if (!ok) abort();
}

// The length of an entry's line in the file; the writer leaves out lines
// the reader could not take (1023 characters or more).
size_t line_length(const server_info *e) {
    size_t n = strlen(e->service) + strlen(e->domain) + strlen(e->host) + 2;
    char num[80];
    n += static_cast<size_t>(snprintf(num, sizeof num, " %d %d %d %d %d", e->priority, e->weight, e->port,
                                      e->replica, e->sec_flag));
    for (const char *q : {e->suffix, e->vendor, e->info}) {
        n += 3;
        for (const char *c = q ? q : ""; *c; ++c) n += (*c == '"' || *c == '\\') ? 2 : 1;
    }
    return n;
}

bool same(const char *a, const char *b) { return (!a && !b) || (a && b && strcmp(a, b) == 0); }

const std::string &cache_path() {
    static const std::string path = [] {
        char dir[] = "/tmp/fuzz_dns_cache.XXXXXX";
        check(mkdtemp(dir) != nullptr);
        return std::string(dir) + "/ldap_server_info.conf";
    }();
    return path;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    server_info *list = nullptr;
    int rc = ldapdns_parse_cache(reinterpret_cast<const char *>(data), size, 1000, &list);
    check(rc == LDAP_SUCCESS || rc == LDAP_DNS_CONF_FILE_ERROR || rc == LDAP_DNS_NO_SERVERS);
    if (rc != LDAP_SUCCESS) {
        check(list == nullptr);
        return 0;
    }
    std::string path = cache_path();
    check(ldap_server_conf_save(path.data(), 0, list) == LDAP_SUCCESS);
    // What the file must give back: the entries whose lines fit.
    const server_info *a = list;
    auto skip_long = [&a] {
        while (a && line_length(a) >= 1023) a = a->next;
    };
    skip_long();
    server_info *back = nullptr;
    rc = ldapdns_read_cache(path.c_str(), &back);
    check(rc == (a ? LDAP_SUCCESS : LDAP_DNS_NO_SERVERS));
    const server_info *b = back;
    for (; a && b; b = b->next) {
        check(same(a->service, b->service) && same(a->domain, b->domain) && same(a->host, b->host));
        check(a->priority == b->priority && a->weight == b->weight && a->port == b->port);
        check(a->replica == b->replica && a->sec_flag == b->sec_flag);
        check(same(a->suffix, b->suffix) && same(a->vendor, b->vendor) && same(a->info, b->info));
        a = a->next;
        skip_long();
    }
    check(!a && !b);
    ldap_server_free_list(list);
    ldap_server_free_list(back);
    return 0;
}
