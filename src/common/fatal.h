// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// The one way the program fails: a message on standard error and status 1.
#pragma once

#include <glib.h>

[[noreturn]] void fatal(const char *format, ...) G_GNUC_PRINTF(1, 2);

// The name fatal() puts before its messages: zem-stream-ctrl unless a
// program of its own says otherwise before anything can fail.
void set_program_name(const char *name);

// The text of a failing call's error, for fatal's %s. A library that fails
// without leaving an error still gets its failure reported, with a fixed
// text, where reading the empty slot would crash on the operator's device.
const char *error_text(const GError *error);
