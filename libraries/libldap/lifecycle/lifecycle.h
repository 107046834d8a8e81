/*
 * lifecycle.h - opening and releasing session handles. This room sits
 * above the exchange and the transport, which a handle sets up and tears
 * down; nothing below it calls it. The exported calls (ldap_init,
 * ldap_open, ldap_unbind, ...) are declared in ldap.h.
 */
#ifndef VELORN_LIFECYCLE_LIFECYCLE_H
#define VELORN_LIFECYCLE_LIFECYCLE_H

#include "core.h"

/* Releases a handle and everything it holds; the caller makes sure no
 * other thread can reach it any more. */
void ldap_ld_free(LDAP *ld) noexcept;
/* First half of ldap_unbind: waits until no call is inside the gate and
 * marks the handle as unbinding. 0 or LDAP_LOCK_ERROR. */
int ldap_unbind_wait_and_mark(LDAP *ld) noexcept;

#endif
