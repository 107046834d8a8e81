/*
 * controls.h - control records and lists as the other subsystems use them,
 * beside the exported list functions of ldap.h (ldap_copy_controls,
 * ldap_controls_free, ...). Nothing here calls the session.
 */
#ifndef VELORN_CONTROLS_CONTROLS_H
#define VELORN_CONTROLS_CONTROLS_H

#include "core.h"

int count_controls(LDAPControl **ctrls) noexcept;
int any_are_critical(LDAPControl **ctrls) noexcept;

/* ---- wire form ----------------------------------------------------------
 * Appends the [0] controls element to a request being built with the fber
 * encoder; an absent or empty list writes nothing. 0 or
 * LDAP_ENCODING_ERROR. */
int put_ctrls_into_ber(BerElement *ber, LDAPControl **ctrls) noexcept;
/* The same for an element of the classic ber_ encoder. */
int put_ctrls_into_ber_old(BerElement *ber, LDAPControl **ctrls) noexcept;
/* Reads the controls that follow a response's protocol operation (the read
 * position must be just behind it). *ctrlsp receives a fully owned array,
 * or NULL when there are none or on failure. 0, LDAP_DECODING_ERROR or
 * LDAP_NO_MEMORY. */
int get_ctrls_from_ber(BerElement *ber, LDAPControl ***ctrlsp) noexcept;

#endif
