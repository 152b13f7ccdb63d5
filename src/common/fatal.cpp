// fatal(): prefix, message, newline on standard error, then exit(1).
// It frees nothing: the process is about to end.
#include "common/fatal.h"

#include <glib/gprintf.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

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
    exit(1);
}

const char *error_text(const GError *error)
{
    return error ? error->message : "the library gave no reason";
}
