/*
 * controls.h - control records and lists as the other subsystems use them.
 */
#ifndef VELORN_CONTROLS_CONTROLS_H
#define VELORN_CONTROLS_CONTROLS_H

#include "core.h"

int count_controls(LDAPControl **ctrls) noexcept;
int any_are_critical(LDAPControl **ctrls) noexcept;

#endif
