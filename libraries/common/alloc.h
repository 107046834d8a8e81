/*
 * alloc.h - the library's one way to allocate.
 *
 * Everything goes to malloc/calloc/realloc, so memory handed to callers can
 * be released with ldap_memfree() or free(). Tests can make the Nth
 * allocation from now fail (ldap_int_alloc_fail_after) to check that every
 * path reports LDAP_NO_MEMORY (or -1/NULL) and leaks nothing.
 */
#ifndef VELORN_COMMON_ALLOC_H
#define VELORN_COMMON_ALLOC_H

#include <stddef.h>
#include <stdlib.h>
#include <memory>

extern "C++" {

void *ldap_int_malloc(size_t n) noexcept;
void *ldap_int_calloc(size_t count, size_t size) noexcept;
void *ldap_int_realloc(void *p, size_t n) noexcept;
char *ldap_int_strdup(const char *s) noexcept;            /* NULL gives NULL */
char *ldap_int_strndup(const char *s, size_t n) noexcept; /* copies at most n */
inline void ldap_int_free(void *p) noexcept { free(p); }
/* Overwrites n octets at p with zeros in a way the compiler keeps (for
 * secrets about to be released); NULL or 0 does nothing. */
void ldap_int_wipe(void *p, size_t n) noexcept;

/* Test hook: the nth allocation from now (1 = the next) and all later ones
 * fail until reset with 0. Thread-safe. */
void ldap_int_alloc_fail_after(long nth) noexcept;
/* Number of allocations attempted since the process started. */
long ldap_int_alloc_count() noexcept;
/* Octets asked for by those allocations (a reallocation counts its new
 * size), for tests that bound what a path allocates. */
unsigned long long ldap_int_alloc_bytes() noexcept;

struct ldap_free_deleter {
    void operator()(void *p) const noexcept { free(p); }
};
/* Owner of a malloc'd temporary; release() hands it on. */
template <class T> using ldap_unique = std::unique_ptr<T, ldap_free_deleter>;

} // extern "C++"

#endif
