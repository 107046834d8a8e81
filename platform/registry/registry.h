/*
 * registry.h - the library's settings: the system registry on Windows
 * (HKEY_LOCAL_MACHINE, registry_win.cpp), and on Linux a settings store
 * that stands in for it.
 *
 * The Linux store is a text file named by the environment variable
 * VELORNLDAP_REGISTRY. A key path is a section, its values are
 * "name = value" lines below it:
 *
 *     # comment
 *     [SOFTWARE\Velorn\DUZAVUZ\6.3]
 *     LDAPHome = /opt/velorn
 *
 * Key paths and value names compare without regard to case. A value may be
 * written in double quotes to keep leading or trailing blanks.
 *
 * Results: 0, LDAP_REG_FILE_NOT_FOUND (no store, or no such key),
 * LDAP_REG_CANNOT_OPEN (store unreadable or malformed),
 * LDAP_REG_ENTRY_NOT_FOUND (key without that value), LDAP_NO_MEMORY.
 */
#ifndef VELORN_PLATFORM_REGISTRY_H
#define VELORN_PLATFORM_REGISTRY_H

#include <stddef.h>

#define VELORN_REGISTRY_ENV "VELORNLDAP_REGISTRY"

/* Key and value of the library's home directory. */
#define VELORN_REG_HOME_KEY   "SOFTWARE\\Velorn\\DUZAVUZ\\6.3"
#define VELORN_REG_HOME_VALUE "LDAPHome"
/* Environment variable that wins over the store for the home directory. */
#define VELORN_HOME_ENV "RAZEZERUDE_ROZURIZ"

/* Reads one value into a malloc'd string (*value, released with free). */
int ldap_reg_get_value(const char *key, const char *name, char **value) noexcept;

/* Sets (creating key and store as needed) or deletes one value. The store
 * is rewritten whole through a temporary file, so readers never see half a
 * file (concurrent writers are not merged: the last one wins). Deleting a
 * value that is not there gives LDAP_REG_ENTRY_NOT_FOUND. */
int ldap_reg_set_value(const char *key, const char *name, const char *value) noexcept;
int ldap_reg_delete_value(const char *key, const char *name) noexcept;

/* Parses a store held in memory; the same results as ldap_reg_get_value
 * (the fuzz target and the tests use it). */
int ldap_reg_parse_value(const char *text, size_t len, const char *key, const char *name,
                         char **value) noexcept;

/* The library's home directory as a malloc'd string: the environment
 * variable first, then the store, and without either the installation
 * prefix. 0 or LDAP_NO_MEMORY; a store that exists but cannot be read
 * gives its code. */
int regGetLdapHome(char **home) noexcept;

#endif
