// The one way the program fails: a message on standard error and status 1.
#pragma once

#include <glib.h>

[[noreturn]] void fatal(const char *format, ...) G_GNUC_PRINTF(1, 2);
