/*
 * transport.h - connections as the other subsystems use them.
 */
#ifndef VELORN_TRANSPORT_TRANSPORT_H
#define VELORN_TRANSPORT_TRANSPORT_H

#include "core.h"

/* Opens the calling thread's connection; 0 or a result code. */
int open_default_connection(LDAP *ld) noexcept;
/* Opens lc: each entry of its host list in turn; 0 or the result code of
 * the last entry tried. Leaves the socket non-blocking. */
int open_ldap_connection(LDAP *ld, LDAPConn *lc) noexcept;

/* Installs (conn != NULL) or removes the calling thread's connection
 * override. 0, LDAP_NO_MEMORY or LDAP_LOCK_ERROR. */
int set_thread_connection(LDAP *ld, LDAPConn *conn) noexcept;

#endif
