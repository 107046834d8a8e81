// The hand-written reply checks against glibc's: any reply must be
// accepted or refused alike by both section walks, and every name offset
// must decompress alike.
#include <arpa/nameser.h>
#include <resolv.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "locate/dns_wire.h"

// Aborts on the first disagreement between the two implementations, so a refusal is fine as long
// as both refuse. Answers are compared only once both accept the section layout, while names are
// tried whatever that verdict was.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 4096) return 0;
    ns_msg h;
    bool g = ns_initparse(data, static_cast<int>(size), &h) == 0;
    if (g != dns_wire::sections_fit(data, size)) abort();
    if (g) {
        for (int i = 0; i < ns_msg_count(h, ns_s_an); ++i) {
            ns_rr rr;
            dns_wire::Record r;
            bool a = ns_parserr(&h, ns_s_an, i, &rr) == 0;
            bool b = dns_wire::answer_at(data, size, static_cast<unsigned>(i), &r);
            if (a != b) abort();
            // The rdata check compares pointers, so both parsers must land on the same octet of
            // the input, not merely on equal bytes.
            if (a && (r.type != ns_rr_type(rr) || r.rdata != ns_rr_rdata(rr) || r.rdlen != ns_rr_rdlen(rr))) abort();
        }
    }
    for (size_t at = 0; at < size; ++at) {
        unsigned char a[NS_MAXCDNAME], b[NS_MAXCDNAME];
        int na = dns_wire::name_unpack(data, data + size, data + at, a, sizeof a);
        int nb = ns_name_unpack(data, data + size, data + at, b, sizeof b);
        if ((na < 0) != (nb < 0)) abort();
        // The return value counts octets consumed at this offset, so a name that is just a
        // compression pointer gives 2 however long its expansion.
        if (na >= 0 && (na != nb || strcmp(reinterpret_cast<char *>(a), reinterpret_cast<char *>(b)) != 0)) abort();
    }
    return 0;
}
