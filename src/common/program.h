// What both programs do around their work: standard descriptors held before
// anything opens a file, the command line parsed, the output checked at the end.
#pragma once

#include <glib.h>

// A descriptor 0, 1 or 2 left closed would be the next file opened (the
// library's trace, a metrics file), and output meant for the terminal would
// land there. Each is held open on /dev/null the wrong way round, so that a
// use of it still fails as one of a closed descriptor does.
void hold_closed_standard_descriptors();

// Parses argv with ENTRIES, leaving only the program name and the positional
// arguments; ends the run on an unknown option or a bad value. PARAMETERS,
// SUMMARY and DESCRIPTION are the help's texts (PARAMETERS may be nullptr).
GOptionContext *parse_command_line(const char *parameters, const char *summary,
                                   const char *description, const GOptionEntry *entries,
                                   int *argc, char ***argv);

// A result that never reached its reader (a full disk, a closed pipe) is no
// success, though everything before it was.
void check_output();
