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

#endif
