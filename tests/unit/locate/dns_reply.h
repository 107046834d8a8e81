// dns_reply.h - replies of a name server written octet by octet for the
// DNS client's tests: names (with or without compression), records, and a
// message around them.
#ifndef VELORN_TESTS_LOCATE_DNS_REPLY_H
#define VELORN_TESTS_LOCATE_DNS_REPLY_H

#include <stdint.h>

#include <initializer_list>
#include <string>

namespace dnsreply {

using Bytes = std::string;

inline Bytes u16(unsigned v) { return Bytes{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
inline Bytes u32(unsigned long v) { return u16(static_cast<unsigned>(v >> 16)) + u16(v & 0xFFFF); }

// A name in wire form, uncompressed: "a.b" -> 1 a 1 b 0.
inline Bytes name(const std::string &n) {
    Bytes out;
    size_t start = 0;
    while (start < n.size()) {
        size_t dot = n.find('.', start);
        if (dot == std::string::npos) dot = n.size();
        out += static_cast<char>(dot - start);
        out += n.substr(start, dot - start);
        start = dot + 1;
    }
    return out + Bytes(1, '\0');
}

// A compression pointer to offset.
inline Bytes ptr(unsigned offset) { return u16(0xC000 | offset); }
// The pointer to the question's name, which always starts at 12.
inline Bytes qptr() { return ptr(12); }

inline Bytes rr(const Bytes &owner, unsigned type, const Bytes &rdata) {
    return owner + u16(type) + u16(1) + u32(60) + u16(static_cast<unsigned>(rdata.size())) + rdata;
}
inline Bytes srv(unsigned prio, unsigned weight, unsigned port, const Bytes &target) {
    return u16(prio) + u16(weight) + u16(port) + target;
}
inline Bytes txt(std::initializer_list<std::string> strings) {
    Bytes out;
    for (auto &s : strings) out += static_cast<char>(s.size()) + s;
    return out;
}

struct Reply {
    unsigned id = 0;
    unsigned flags = 0x8180;
    std::string qname;
    unsigned qtype = 255;
    Bytes answers;
    int ancount = -1;  // -1: the number of records added
    int added = 0;

    Reply &add(const Bytes &record) {
        answers += record;
        ++added;
        return *this;
    }
    Bytes bytes() const {
        return u16(id) + u16(flags) + u16(1) + u16(ancount < 0 ? added : ancount) + u16(0) + u16(0) + name(qname) +
               u16(qtype) + u16(1) + answers;
    }
};

} // namespace dnsreply

#endif
