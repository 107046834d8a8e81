/*
 * dn.h - the one DN parser behind every DN-taking function, and the hash
 * that maps a DN to a partition by the RDN below a base.
 *
 * A parsed DN is a list of RDNs in string order (leftmost first), each a
 * list of (type, value) pairs with the values unescaped. Everything in it
 * comes from ldap_int_malloc and is released with ldap_free_parsed_dn.
 * Nothing here takes a lock or touches a session.
 */
#ifndef VELORN_TEXT_DN_H
#define VELORN_TEXT_DN_H

#include <stddef.h>

#include <string_view>

struct parsed_ava {
    char *type;        /* as written, except the one replacement of long type names */
    char *value;       /* unescaped; value_len bytes, then a terminating zero */
    size_t value_len;  /* strlen(value): a value never holds a zero byte */
    parsed_ava *next;
};

struct parsed_rdn {
    parsed_ava *avas;
    int count;
    parsed_rdn *next;
};

struct parsed_dn {
    parsed_rdn *rdns;
    int count;
};

/* Parses dn (NULL or "" give an empty DN). Returns 0, LDAP_INVALID_DN_SYNTAX
 * or LDAP_NO_MEMORY; on failure *out is empty and nothing is left
 * allocated. */
int ldap_parse_dn(const char *dn, parsed_dn *out) noexcept;
void ldap_free_parsed_dn(parsed_dn *dn) noexcept;

/* Length of a value written back with the escapes of ldap_explode_dn, and
 * the writer itself (out has room for that many bytes; no terminator is
 * written). */
size_t ldap_dn_escaped_len(const char *value, size_t len) noexcept;
char *ldap_dn_escape_into(char *out, const char *value, size_t len) noexcept;

/* The partition hash of a counted text: 1 to n, or -1 when n <= 0. */
int ldap_dn_hash_text(std::string_view text, int n) noexcept;

#endif
