// The one way the program fails: a message on standard error and status 1.
#pragma once

#include <glib.h>

[[noreturn]] void fatal(const char *format, ...) G_GNUC_PRINTF(1, 2);

// The text of a failing call's error, for fatal's %s. A library that fails
// without leaving an error still gets its failure reported, with a fixed
// text, where reading the empty slot would crash on the operator's device.
const char *error_text(const GError *error);
