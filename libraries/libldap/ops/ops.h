/*
 * ops.h - what the operations subsystem offers the rest of the library:
 * the string filter encoder shared by search, the assertion control,
 * referral re-encoding and URL search.
 */
#ifndef VELORN_OPS_OPS_H
#define VELORN_OPS_OPS_H

#include "lber.h"

/* ---- filters ---- */

/* Appends the Filter element for the text `filter` to an fber element.
 * nested == 0: a whole filter; unless the element passes strings through
 * (ber_no_xlate set) or belongs to a version-2 session, the text is first
 * converted from the local code page to UTF-8 and a U+203E (which some
 * code pages give for '~') before the first operator is read as '~'.
 * nested == 1: one parenthesised item of a list, taken as it is.
 * The caller's string is never modified. Returns 0, or -1 for a bad filter,
 * a failed conversion or an encoder failure (allocation included); the
 * element's contents are then undefined and the caller discards it. */
int put_filter(BerElement *ber, const char *filter, int nested) noexcept;

/* ---- search ---- */

#include "ldap.h"

struct ldap_conn;

/* Argument checks (LDAP_PARAM_ERROR, not recorded, *msgidp -1) and the
 * request controls, without the call gate; then the direct layer on the
 * calling thread's connection. */
int ldap_search_ext_int(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                        int attrsonly, LDAPControl **serverctrls, LDAPControl **clientctrls,
                        struct timeval *timeout, int sizelimit, int *msgidp) noexcept;
/* Encodes one SearchRequest and sends it on lc (NULL: the calling thread's
 * connection). The time limit sent is the timeout's seconds (1 for a
 * sub-second one), else the session's option. A bad filter gives
 * LDAP_FILTER_ERROR with nothing sent; every failure is recorded and
 * leaves nothing in the table. On success *msgidp holds the id. */
int ldap_search_ext_direct(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                           int attrsonly, LDAPControl **serverctrls, int sizelimit, struct timeval *timeout,
                           int *msgidp, struct ldap_conn *lc) noexcept;

/* ---- bind and updates ---- */

#include "ldap.h"

struct ldap_conn;
struct ldapmsg;

/* Binds (ldap_bind). A NULL connection means the calling thread's
 * connection. The direct layers encode, take an id and send; on success
 * *msgidp holds the id and LDAP_SUCCESS is recorded, otherwise the code is
 * recorded and returned and nothing stays in the table. */
int ldap_simple_bind_direct(struct ldap_conn *lc, LDAP *ld, const char *dn, const char *passwd,
                            LDAPControl **serverctrls, int *msgidp) noexcept;
int ldap_sasl_bind_int(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                       LDAPControl **serverctrls, LDAPControl **clientctrls, struct berval **servercredp,
                       int async, int *msgidp) noexcept;
/* Where a SASL bind hands over to a mechanism plug-in (registered, or
 * registered now from the configuration file). 12 when no plug-in serves
 * the mechanism and 192 when there is no plug-in configuration: the
 * caller then sends the SASL request itself, unless the credentials are a
 * plug-in record. Otherwise the plug-in's result, recorded. */
int ldap_sasl_bind_call_plugin(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                               LDAPControl **serverctrls, LDAPControl **clientctrls,
                               struct berval **servercredp, int async, int *msgidp) noexcept;
int ldap_sasl_bind_s_direct(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                            LDAPControl **serverctrls, struct berval **servercredp) noexcept;
/* Lives with result parsing: the server's SASL credentials and the code. */
int ldap_parse_sasl_bind_result_direct(LDAP *ld, struct ldapmsg *res, struct berval **servercredp,
                                       int freeit) noexcept;

/* Updates and compare. The _int layers check arguments and resolve the
 * controls without the call gate; the _direct layers encode and send on
 * the given connection (NULL: the session's default connection). */
int ldap_modify_ext_int(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **serverctrls,
                        LDAPControl **clientctrls, int *msgidp) noexcept;
int ldap_modify_ext_direct(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **serverctrls, int *msgidp,
                           struct ldap_conn *lc) noexcept;
int ldap_add_ext_int(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **serverctrls,
                     LDAPControl **clientctrls, int *msgidp) noexcept;
int ldap_add_ext_direct(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **serverctrls, int *msgidp,
                        struct ldap_conn *lc) noexcept;
int ldap_delete_ext_int(LDAP *ld, const char *dn, LDAPControl **serverctrls, LDAPControl **clientctrls,
                        int *msgidp) noexcept;
int ldap_delete_ext_direct(LDAP *ld, const char *dn, LDAPControl **serverctrls, int *msgidp,
                           struct ldap_conn *lc) noexcept;
int ldap_rename_int(LDAP *ld, const char *dn, const char *newrdn, const char *newSuperior, int deleteoldrdn,
                    LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp) noexcept;
int ldap_rename_direct(LDAP *ld, const char *dn, const char *newrdn, const char *newSuperior, int deleteoldrdn,
                       LDAPControl **serverctrls, int *msgidp, struct ldap_conn *lc) noexcept;
int ldap_compare_ext_int(LDAP *ld, const char *dn, const char *attr, const struct berval *bvalue,
                         LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp) noexcept;
int ldap_compare_ext_direct(LDAP *ld, const char *dn, const char *attr, const struct berval *bvalue,
                            LDAPControl **serverctrls, int *msgidp, struct ldap_conn *lc) noexcept;

/* Extended operations. The _direct layer encodes and sends on lc (NULL:
 * the session's default connection); _int checks the arguments (reqoid
 * and msgidp required) and resolves the controls; _s_int also waits for
 * the response and hands out its name and value. None enters the call
 * gate. */
int ldap_extended_operation_direct(LDAP *ld, const char *reqoid, const struct berval *reqdata,
                                   LDAPControl **serverctrls, int *msgidp, struct ldap_conn *lc) noexcept;
int ldap_extended_operation_int(LDAP *ld, const char *reqoid, const struct berval *reqdata,
                                LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp) noexcept;
int ldap_extended_operation_s_int(LDAP *ld, const char *reqoid, const struct berval *reqdata,
                                  LDAPControl **serverctrls, LDAPControl **clientctrls, char **retoidp,
                                  struct berval **retdatap) noexcept;
/* The status of a backup or restore response value, SEQUENCE { INTEGER
 * status, ... }, stored through statusp; a value that does not read so
 * leaves it as it was (traced only). */
void ldap_decode_backup_restore_result(const struct berval *value, int *statusp) noexcept;
/* Lives with result parsing: name, value and controls of an extended
 * response, which it consumes; returns the response's code or 84. */
int ldap_parse_extended_result_direct(LDAP *ld, struct ldapmsg *res, char **retoidp, struct berval **retdatap,
                                      int freeit, LDAPControl ***serverctrlsp) noexcept;

/* The send steps every request shares (ldap_send): a request record and
 * an id from lc's table, a request element holding
 * { id, <encode(ber)>, [controls] }, then the table's send, whose write
 * waits at most timeout (NULL: no limit but the write time-out; only
 * search passes one). encode returns 0 or more when it wrote the request, -1 for
 * any encoder failure (LDAP_ENCODING_ERROR), or minus a code of its own
 * (a search's bad filter: -LDAP_FILTER_ERROR). Records and returns the
 * outcome; nothing is left behind on failure. */
typedef int (*ldap_request_encoder)(BerElement *ber, const void *ctx);
int ldap_send_request_direct(LDAP *ld, struct ldap_conn *lc, int type, ldap_request_encoder encode,
                             const void *ctx, LDAPControl **serverctrls, struct timeval *timeout,
                             int *msgidp) noexcept;
/* Waits for the whole response of msgid and turns it into the result
 * code, recording code, matched DN and text (the response is released).
 * A failed wait gives the thread's recorded code; who names the caller
 * in the trace. */
int ldap_wait_result_code(LDAP *ld, int msgid, const char *who) noexcept;

#endif
