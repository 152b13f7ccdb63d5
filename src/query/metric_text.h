// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// Label values and sample values of Prometheus' text exposition format.
#pragma once

#include <glib.h>

// Appends NAME="TEXT" to a sample's labels, after a comma unless OUT ends in
// "{". TEXT (NULL: empty) is made valid UTF-8, each bad byte U+FFFD, cut to
// at most LIMIT bytes at a character's start (-1: whole), with backslash,
// double quote and newline escaped.
void append_label(GString *out, const char *name, const char *text, gssize limit = -1);

// Appends VALUE, a number of any GVariant type, divided by UNIT: exact for
// integers and a UNIT of twos and fives up to 10^18, a double's shortest digits, NaN,
// +Inf, -Inf. False, appending nothing, for a value that is no number.
bool append_number(GString *out, GVariant *value, guint64 unit);
