// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// An argument, or a message that holds one, as the query's refusals quote it:
// one line of text, whatever bytes the command line held.
#pragma once

#include <glib.h>

// TEXT with each backslash doubled, a tab, newline or carriage return as \t,
// \n or \r, any other character that does not print as \uXXXX (\UXXXXXXXX
// beyond the BMP), and a byte that is not UTF-8 as \xHH. To be freed.
char *arg_text(const char *text);

// Ends the run with "Failed to parse options: BEFORE 'ARGUMENT'AFTER", the
// argument through arg_text.
[[noreturn]] void refuse_argument(const char *before, const char *argument, const char *after);
