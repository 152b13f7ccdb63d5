// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* merge.h: a recording's service state and a run's view of the service made
 * one state; pure, so that its rules can be tested on values alone. */
#ifndef ZEM_RECORD_MERGE_H
#define ZEM_RECORD_MERGE_H

#include "seen.h"

/* OLD is an a{sv} that service_read_check passed; the result is a new
 * floating a{sv}. SAID, if not NULL, gets a line for each key kept as the
 * file held it. */
GVariant *merge_run (GVariant *old, const Run *run, GPtrArray *said);
/* STATE with its notes on partial maps made anew: every map without a
 * recorded dump holds only the keys read. A new floating a{sv}. */
GVariant *merge_note_partial (GVariant *state);

#endif
