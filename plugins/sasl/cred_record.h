/*
 * cred_record.h - the credentials record a caller hands to the SASL
 * plug-in as a bind's credentials:
 *
 *     "velorn-sasl-cred-1" NUL  { name "=" value NUL }
 *
 * Names: authcid, authzid, password, realm, secprops, nocanon (value "0"
 * or "1"), each at most once. Values are octets up to the next NUL; the
 * record ends with the NUL of its last item. Anything else is refused, so
 * a record cut short or padded never yields a shorter password.
 */
#ifndef VELORN_PLUGINS_SASL_CRED_RECORD_H
#define VELORN_PLUGINS_SASL_CRED_RECORD_H

#include <stddef.h>

/* Longest value of an item. */
#define VELORN_SASL_CRED_VALUE_MAX 4096

struct velorn_sasl_cred {
    const char *authcid;    /* NULL when absent; point into the record */
    const char *authzid;
    const char *password;
    size_t password_len;
    const char *realm;
    const char *secprops;
    int nocanon;
};

/* 0 with *out filled, or -1 for a malformed record (out zeroed). */
int velorn_sasl_cred_parse(const char *data, size_t len, velorn_sasl_cred *out) noexcept;

#endif
