/*
 * referral.h - what the referral subsystem offers the message layer.
 */
#ifndef VELORN_REFERRAL_REFERRAL_H
#define VELORN_REFERRAL_REFERRAL_H

#include "core.h"

struct ldap_msg_table;

/* Called by result retrieval for every response of a request whose row
 * chases referrals (other than entries and bind responses). Returns the
 * message to hand to the caller through *msg and its type, or -1 when the
 * message led nowhere and the caller should wait for the next one.
 * work is a per-call word handed through by ldap_result; hops is the row's
 * remaining hop budget. */
int look_for_referrals(LDAP *ld, ldap_msg_table *table, int msgid, LDAPMessage **msg,
                       struct timeval *timeout, int *work, int hops) noexcept;

/* Makes a synthetic final response for tmpl's connection and message id:
 * the response type that answers tmpl's type, an LDAPResult with code, an
 * empty matched DN and text (NULL: empty) as message, positioned for
 * reading like a received message. With code LDAP_NO_MEMORY nothing is
 * made. When tmpl is a received response (not a request record) the new
 * message is linked before it in its row; the caller holds that row's
 * table lock. 0 or LDAP_NO_MEMORY (*out NULL). */
int get_return_error_msg(LDAPMessage *tmpl, int code, const char *text, LDAPMessage **out) noexcept;
/* The response type that answers a request type (0x63 gives 0x65, ...);
 * other types are returned as they are. */
int response_type_for(int request_type) noexcept;

/* ---- LDAP URLs (ldap_url) ---------------------------------------------- */
/* Reads a host argument made of LDAP URLs separated by blanks, entry by
 * entry (a list is never read as one URL). When the entries name hosts,
 * *hosts gets a host list for the connection record ("h1 h2:1389
 * [::1]:636"; an entry without a port, or with an empty one, leaves the
 * session's port); when none does, *hosts stays NULL and *dn gets the first
 * entry's DN (NULL: none) for server location. *secure is 1 for ldaps
 * entries. Refused: an entry that does not parse (its parse code,
 * LDAP_NO_MEMORY for LDAP_URL_NO_MEMORY), a host with colons that is not
 * an IPv6 address form (LDAP_INVALID_SYNTAX), an empty argument, ldap and
 * ldaps entries in one list, entries with and without a host in one list
 * (LDAP_PARAM_ERROR). The strings are released with free(). */
int ldap_url_host_list(const char *arg, char **hosts, char **dn, int *secure) noexcept;

/* The work of the URL searches, without the call gate: the message id of
 * the started search, or -1 with the cause recorded. */
int ldap_url_search_direct(LDAP *ld, const char *url, int attrsonly) noexcept;

#endif
