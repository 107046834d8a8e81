/*
 * regex.h - what the regular-expression matcher offers besides re_comp and
 * re_exec: the positions of the last successful match, for callers inside
 * the library and for tests. Like the compiled pattern they are
 * process-wide and unguarded.
 */
#ifndef VELORN_LIBLDAP_R_REGEX_H
#define VELORN_LIBLDAP_R_REGEX_H

#include <stddef.h>

/* Offsets into the subject of the last re_exec that returned 1: group 0 is
 * the whole match, 1 to 9 the \( \) groups. False when the last re_exec did
 * not match or the group does not exist in the pattern. */
bool re_match_span(int group, size_t *start, size_t *end) noexcept;

#endif
