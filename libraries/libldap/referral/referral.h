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

/* ---- following referrals (ldap_referrals) ------------------------------ */
/* The pieces of chasing, for the message layer and the tests. All take
 * the table and id of the request whose response carried the referral;
 * none holds two table locks at once. */

/* Follows one URL list (NULL-terminated, owned by the caller): picks a
 * connection, binds there as the rebind procedure says, re-encodes and
 * sends the request, links the rows and waits for the child's first
 * response, which comes back under the parent's id (NULL when nothing is
 * handed on; *err then says why: a result code when the referral was not
 * followed, its first URL recorded in the root's referral text; -1 when
 * the child's final result was taken in; -2 when the child has not
 * answered in time). The response stays the caller's. */
LDAPMessage *chase_v3_referrals(LDAP *ld, ldap_msg_table *table, int msgid, char **urls, LDAPMessage *response,
                                struct timeval *timeout, int *err, int hops) noexcept;
/* An LDAPv2 "Referral:" text in errtext: each following line is chased
 * as a one-URL list, until one is followed. The response unchanged when
 * the text holds no referral. */
LDAPMessage *Chase_v2_referrals(LDAP *ld, ldap_msg_table *table, int msgid, LDAPMessage *response,
                                const char *errtext, struct timeval *timeout, int *err, int hops) noexcept;
/* The first URL of the list that parses, is allowed (no ldaps on a plain
 * session: 118), does not lead back to a server, DN and scope already on
 * the chain (probe; 100) and can be connected to; its description in
 * *descp. NULL with *err the code (LDAP_SERVER_DOWN when nothing else
 * explains it). */
LDAPConn *get_referral_connection(LDAP *ld, char **urls, LDAPURLDesc **descp, int *err, const void *probe) noexcept;
/* Binds on lc, re-encodes the request of src's row src_id for url and
 * sends it on lc: the new id, -1 (*err the code) or -2 (lc is down). */
int reencode_and_send(LDAP *ld, ldap_msg_table *src, int src_id, LDAPConn *lc, LDAPURLDesc *url, int *err,
                      struct timeval *timeout) noexcept;
/* The bind on a referral connection: none without a rebind procedure
 * (v3) or an anonymous one (v2); otherwise what the procedure returns, the
 * remembered SASL bind only for LDAP_AUTH_SASL. The result code. */
int send_referral_bind_request(LDAP *ld, LDAPConn *lc, struct timeval *timeout) noexcept;
/* The request of source re-encoded with new_msgid for url (its DN, scope
 * and filter replace the request's; a paged-results control is left out).
 * NULL with the code recorded (LDAP_OTHER for a request kind that cannot
 * be re-encoded). */
BerElement *re_encode_request(LDAPURLDesc *url, LDAP *ld, LDAPMessage *source, int new_msgid) noexcept;
int set_parent_child_pointers(ldap_msg_table *parent_table, int parent_msgid, LDAPMessage *start,
                              ldap_msg_table *child_table, int child_msgid, int hops) noexcept;
/* Appends url (or a single space for none) to a referral text that starts
 * "Referral:\n". 0 or LDAP_NO_MEMORY. */
int append_referral(char **textp, const char *url) noexcept;
/* Adds url to the referral text of the root of msgid's chain; the first
 * code recorded there becomes the code of the final response. */
void record_failed_referral(ldap_msg_table *table, int msgid, const char *url, int code) noexcept;
/* The final response of a root request with referrals not followed or a
 * child's failure set aside; *out is the response itself otherwise. */
int finish_referral_result(LDAP *ld, ldap_msg_table *table, int msgid, LDAPMessage *response,
                           LDAPMessage **out) noexcept;
/* The child of msgid's row failed (its connection closed, its wait was
 * refused): the link goes, and the failure is recorded for the final
 * response. */
void ldap_referral_child_failed(LDAP *ld, ldap_msg_table *table, int msgid, int code) noexcept;
/* Takes a referral connection out of the session, releasing it when no row
 * of it is in use (the default connection is never dropped). */
void drop_referral_connection(LDAP *ld, LDAPConn *lc) noexcept;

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
