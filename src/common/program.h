// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// What both programs do around their work: standard descriptors held before
// anything opens a file, the locale's characters, the command line parsed, the
// output checked at the end.
#pragma once

#include <glib.h>

// The first thing a run does. A descriptor 0, 1 or 2 left closed would be the
// next file opened (the library's trace, a metrics file), and output meant
// for the terminal would land there: each is held open on /dev/null the wrong
// way round, so that a use of it still fails as one of a closed descriptor
// does. Then LC_CTYPE comes from the environment, for GLib's conversions of
// text in and out, and only it: numbers keep the C locale's full stop.
void start_run();

// Parses argv with ENTRIES, leaving only the program name and the positional
// arguments; ends the run on an unknown option or a bad value, with GLib's
// message as it is or, where QUOTE is given, as QUOTE writes it (a new
// string). PARAMETERS, SUMMARY and DESCRIPTION are the help's texts
// (PARAMETERS may be nullptr).
GOptionContext *parse_command_line(const char *parameters, const char *summary,
                                   const char *description, const GOptionEntry *entries,
                                   int *argc, char ***argv,
                                   char *(*quote)(const char *) = nullptr);

// A result that never reached its reader (a full disk, a closed pipe) is no
// success, though everything before it was.
void check_output();
