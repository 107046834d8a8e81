/*
 * dns_wire.h - the two checks a DNS reply needs before its records are
 * read: decompressing a name, and walking the sections to see that every
 * count and length fits the reply.
 *
 * The Linux build takes both from glibc (ns_name_unpack, ns_initparse);
 * systems without them use the readers here, which refuse the same
 * things: pointers and labels past the end, pointer loops, the reserved
 * label types, names over 255 octets in wire form, sections that do not
 * end where the reply ends.
 */
#ifndef VELORN_LOCATE_DNS_WIRE_H
#define VELORN_LOCATE_DNS_WIRE_H

#include <stddef.h>

namespace dns_wire {

constexpr size_t kHeaderSize = 12;   // id, flags, four counts
constexpr size_t kMaxName = 255;     // a name in wire form, with its root octet

/* Decompresses the name at src (inside msg .. eom) into dst, in wire form
 * (length-prefixed labels ending with the root octet). Returns the octets
 * the name takes at src (up to and including its first pointer), or -1. */
int name_unpack(const unsigned char *msg, const unsigned char *eom, const unsigned char *src, unsigned char *dst,
                size_t dstsize) noexcept;

/* Whether the questions and the three record sections that the header
 * counts fit len octets exactly. */
bool sections_fit(const unsigned char *msg, size_t len) noexcept;

/* One record of the answer section: its type and data, pointing into the
 * reply. */
struct Record {
    unsigned type;
    const unsigned char *rdata;
    size_t rdlen;
};

/* The index-th answer of a reply that passed sections_fit; false when
 * there is no such answer. */
bool answer_at(const unsigned char *msg, size_t len, unsigned index, Record *out) noexcept;

} // namespace dns_wire

#endif
