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

#endif
