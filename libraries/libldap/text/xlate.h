/*
 * xlate.h - code-page translation as the BER codec and the filter encoder
 * use it. Each procedure owns its output buffer: on success *buf and *len
 * are replaced by the new buffer (malloc'd, released by the caller with
 * free) and its byte count; on failure the caller's buffer is untouched.
 * Results are LDAP result codes (0 on success), except the ascii pair,
 * which returns 0 or 1.
 */
#ifndef VELORN_TEXT_XLATE_H
#define VELORN_TEXT_XLATE_H

#include <stddef.h>

/* Local code page to UTF-8, and back. free_input != 0 releases the old
 * *buf (when not NULL) on success. */
int xlate_local_to_utf8(char **buf, size_t *len, int free_input) noexcept;
int xlate_utf8_to_local(char **buf, size_t *len, int free_input) noexcept;
/* Version-2 sessions: a terminated copy, and a no-op. */
int xlate_local_to_ascii(char **buf, size_t *len, int ignored) noexcept;
int xlate_ascii_to_local(char **buf, size_t *len, int ignored) noexcept;

#endif
