// fuzz_dns.cpp - the input is a name server's reply: one octet choosing
// the question (0: the service query of _ldap._tcp.example.test, 1: the
// host query of ldap1.example.test), one choosing the transport policy,
// then the reply itself. Its id is set to the query's, so the fuzzer
// reaches past the id check; the question it must find on its own (the
// seeds carry it).
//
// A reply that is taken goes through the answer walker as a lookup does:
// SRV, else TXT server form, else CNAME for the service query, host
// attributes for the host query; the entries found are filtered, ordered
// and freed. Each name of the reply is decoded too.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ldap.h"
#include "locate/locate.h"

namespace {
void check(bool ok) {
    if (!ok) abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    bool host_query = data[0] & 1;
    bool filter = data[0] & 2;
    int transport = data[1] % 3;
    data += 2;
    size -= 2;

    ldapdns_state st;
    ldapdns_state_init(&st);
    st.transport = transport;
    st.socktype = transport == 2 ? SOCK_STREAM : SOCK_DGRAM;
    char domain[] = "example.test";
    st.domain = domain;
    st.service = strdup("ldap");
    st.suffix_filter = filter ? "o=corp" : nullptr;
    const char *name = host_query ? "ldap1.example.test" : "_ldap._tcp.example.test";
    check(ldapdns_build_query(&st, name, host_query ? kDnsTypeTxt : kDnsTypeAny) == LDAP_SUCCESS);
    size_t n = size < st.msg_cap ? size : st.msg_cap;
    if (st.socktype == SOCK_DGRAM && n > kDnsUdpSize) n = kDnsUdpSize;
    memcpy(st.msg, data, n);
    if (n >= 2) {
        st.msg[0] = static_cast<unsigned char>(st.query_id >> 8);
        st.msg[1] = static_cast<unsigned char>(st.query_id);
    }
    st.msg_len = n;
    int rc = ldapdns_check_reply(&st);
    check(rc == 0 || rc == 1 || rc == kDnsResponseCode || rc == LDAP_DNS_TRUNCATED || rc == LDAP_DNS_INVALID_DATA);
    if (rc == LDAP_SUCCESS) {
        check(st.msg_pos <= st.msg_len);
        if (host_query) {
            server_info *e = ldapdns_new_entry("ldap", domain);
            check(e != nullptr);
            e->host = strdup("ldap1.example.test");
            rc = ldapdns_parse_answers(&st, kDnsTypeTxt, e);
            check(rc == LDAP_SUCCESS || rc == LDAP_DNS_INVALID_DATA);
            check(e->host != nullptr && ldapdns_host_usable(e->host, strlen(e->host)));
            check(e->sec_flag >= 0 && e->sec_flag <= 2 && e->replica >= 0 && e->replica <= 2);
            ldapdns_free_entry(e);
        } else {
            rc = ldapdns_parse_answers(&st, kDnsTypeSrv, nullptr);
            if (rc == LDAP_SUCCESS && !st.current) rc = ldapdns_parse_answers(&st, kDnsTypeTxt, nullptr);
            if (rc == LDAP_SUCCESS && !st.current) rc = ldapdns_parse_answers(&st, kDnsTypeCname, nullptr);
            check(rc == LDAP_SUCCESS || rc == LDAP_DNS_INVALID_DATA);
            int count = 0;
            unsigned prev = 0;
            for (server_info *e = st.current; e; e = e->next, ++count) {
                check(e->priority >= prev);
                prev = e->priority;
                check(e->host && ldapdns_host_usable(e->host, strlen(e->host)));
                check(!e->next || e->next->prev == e);
            }
            check(count <= kMaxEntriesPerReply);
            if (rc == LDAP_SUCCESS) {
                check(ldapdns_collect(&st, 1000) == LDAP_SUCCESS);
                int after = 0;
                for (server_info *e = st.collected; e; e = e->next) ++after;
                check(after <= count);
            }
        }
        // Every name from the answers on decodes or fails cleanly.
        for (int i = 0; i < 64 && st.msg_pos < st.msg_len; ++i) {
            char *text = nullptr;
            size_t before = st.msg_pos;
            if (ldapdns_decode_name(&st, &text) != LDAP_SUCCESS) break;
            check(text && strlen(text) <= 254 && st.msg_pos > before);
            free(text);
            st.msg_pos += 10 < st.msg_len - st.msg_pos ? 10 : st.msg_len - st.msg_pos;
        }
    }
    ldapdns_state_release(&st);
    return 0;
}
