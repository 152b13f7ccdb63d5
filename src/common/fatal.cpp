// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// fatal(): prefix, message, newline on standard error, then exit(1).
// It frees nothing: the process is about to end.
#include "common/fatal.h"

#include <glib/gprintf.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#if defined(__SANITIZE_ADDRESS__)
#define LEAKS_CHECKED_AT_EXIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define LEAKS_CHECKED_AT_EXIT 1
#endif
#endif

#ifdef LEAKS_CHECKED_AT_EXIT
namespace {
volatile int deliberate_end;
}

// LeakSanitizer asks this at its check at exit: after fatal() what the
// program held is lost on purpose, and whether it still looks referenced
// would depend on what the compiler left on the stack.
extern "C" __attribute__((used)) int __lsan_is_turned_off()
{
    return deliberate_end;
}
#endif

namespace {

const char *program_name = "zem-stream-ctrl";

} // namespace

void set_program_name(const char *name)
{
    program_name = name;
}

void fatal(const char *format, ...)
{
    va_list args;

    g_fprintf(stderr, "%s: ", program_name);
    va_start(args, format);
    g_vfprintf(stderr, format, args);
    va_end(args);
    g_fprintf(stderr, "\n");
#ifdef LEAKS_CHECKED_AT_EXIT
    deliberate_end = 1;
#endif
    exit(1);
}

const char *error_text(const GError *error)
{
    return error ? error->message : "the library gave no reason";
}
