/*
 * transport.h - connections as the other subsystems use them.
 */
#ifndef VELORN_TRANSPORT_TRANSPORT_H
#define VELORN_TRANSPORT_TRANSPORT_H

#include "core.h"

/* Installs (conn != NULL) or removes the calling thread's connection
 * override. 0, LDAP_NO_MEMORY or LDAP_LOCK_ERROR. */
int set_thread_connection(LDAP *ld, LDAPConn *conn) noexcept;

#endif
