/*
 * ldap_load_win.h - the Windows trust rule for files the library takes
 * code or configuration from, shared by the loader and the plug-in
 * configuration reader.
 */
#ifndef VELORN_TRANSPORT_LDAP_LOAD_WIN_H
#define VELORN_TRANSPORT_LDAP_LOAD_WIN_H

#include <stddef.h>
#include <windows.h>

/* Opens path for reading, sharing it for reading only (nobody writes,
 * renames or deletes it while the handle is open), and keeps it only when
 * it is a plain disk file (no directory, device, pipe or reparse point)
 * whose access list lets none of Everyone, Users or Authenticated Users
 * change it. INVALID_HANDLE_VALUE on refusal, with a short reason in why
 * (when not NULL) and *absent (when not NULL) telling that the file does
 * not exist. */
HANDLE ldap_win_open_trusted(const char *path, char *why, size_t whysize, bool *absent) noexcept;

/* Why an access list makes a file untrusted (no list at all, or an allow
 * entry that applies to the file and gives Everyone, Users or
 * Authenticated Users a right to write it, append to it, or change its
 * list or owner), or NULL when it does not. */
const char *ldap_win_acl_refusal(const ACL *dacl) noexcept;

#endif
