/*
 * controls.h - control records and lists as the other subsystems use them,
 * beside the exported list functions of ldap.h (ldap_copy_controls,
 * ldap_controls_free, ...). Nothing here calls the session.
 */
#ifndef VELORN_CONTROLS_CONTROLS_H
#define VELORN_CONTROLS_CONTROLS_H

#include <string.h>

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

/* ---- response controls -------------------------------------------------
 * Reads every control of ctrls named oid with parse(value, &number,
 * &owned); a later match's owned result replaces an earlier one's
 * (released with release), a later match without one keeps it. 0 with
 * *number and *owned set, LDAP_CONTROL_NOT_FOUND when none is named oid,
 * or the first failing parse's code with nothing kept. */
template <typename T, typename Parse, typename Release>
int ctrl_parse_matching(LDAPControl **ctrls, const char *oid, unsigned int *number, T **owned, Parse parse,
                        Release release) noexcept {
    bool found = false;
    unsigned int n = 0;
    T *kept = nullptr;
    for (size_t i = 0; ctrls[i]; ++i) {
        const LDAPControl *c = ctrls[i];
        if (!c->ldctl_oid || strcmp(c->ldctl_oid, oid) != 0) continue;
        found = true;
        T *next = nullptr;
        int rc = parse(&c->ldctl_value, &n, &next);
        if (rc != LDAP_SUCCESS) {
            release(kept);
            return rc;
        }
        if (next) {
            release(kept);
            kept = next;
        }
    }
    if (!found) return LDAP_CONTROL_NOT_FOUND;
    *number = n;
    *owned = kept;
    return LDAP_SUCCESS;
}

/* ---- small control values ------------------------------------------------
 * Bounded readers over a value being parsed by hand (cursor < end):
 * ctrl_read_len takes a length field in the short form or a long form of
 * one to four octets whose length fits in the octets after it;
 * ctrl_read_uint takes the length and contents of an INTEGER or ENUMERATED
 * of one to four octets (the tag already consumed), accumulated unsigned.
 * After a failure the cursor is anywhere and the value is given up. */
bool ctrl_read_len(char **cursor, const char *end, ber_len_t *len) noexcept;
bool ctrl_read_uint(char **cursor, const char *end, unsigned int *value) noexcept;
/* A new berval holding a copy of the bytes and a NUL after them. */
struct berval *ctrl_dup_berval(const char *bytes, ber_len_t len) noexcept;
/* A control owning a copy of oid and taking over *value (NULL: none). */
LDAPControl *ctrl_make(const char *oid, struct berval *value, int iscritical) noexcept;

#endif
