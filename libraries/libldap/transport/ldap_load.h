/*
 * ldap_load.h - the run-time loader: shared libraries the library opens on
 * first use (the security kit, plug-ins), by absolute path or bare name.
 */
#ifndef VELORN_TRANSPORT_LDAP_LOAD_H
#define VELORN_TRANSPORT_LDAP_LOAD_H

#include <stddef.h>

/* Whether path names a file that may be loaded as code: a regular file
 * (after symbolic links), writable by neither group nor others, owned by
 * root or by the effective user. On refusal why (when not NULL) gets a
 * short reason of at most whysize - 1 characters. */
bool ldap_load_path_trusted(const char *path, char *why, size_t whysize) noexcept;

/* Whether path is absolute in this system's sense ("/..." here; a drive
 * or UNC path on Windows). */
bool ldap_load_path_absolute(const char *path) noexcept;

/* The directory this library was loaded from, as a malloc'd string; NULL
 * when the system cannot tell. */
char *ldap_load_own_directory() noexcept;

/* The file name of kit library `part` ("ssl", "sys", "cms", "mrbs") for
 * version: "libhmx<version><part>.so" here, "hmx<version><part>.dll" on
 * Windows; snprintf's result. */
int ldap_load_kit_name(char *out, size_t size, const char *version, const char *part) noexcept;

/* Opens the shared library name with RTLD_NOW | RTLD_LOCAL. A name with a
 * '/' must be absolute and pass ldap_load_path_trusted; a bare name goes
 * through the system's library search. 0 with *handle set, or -1 (traced,
 * *handle NULL). */
int ldapLoadLib(const char *name, void **handle) noexcept;

/* The address of symbol in a library from ldapLoadLib; NULL when it has
 * none (traced). */
void *ldapGetSymAddress(void *handle, const char *symbol) noexcept;

/* Closes a library from ldapLoadLib; NULL is ignored. */
void ldapFreeLib(void *handle) noexcept;

#endif
