// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* run.h: this process's one run, filled by the wrappers from any thread and
 * handed to file.c when the process ends. */
#ifndef ZEM_RECORD_RUN_H
#define ZEM_RECORD_RUN_H

#include "seen.h"

gboolean run_recording (void);
gboolean run_allows_changes (void);

/* The run, held under its lock until run_release; NULL, with nothing held,
 * once it is written out (or when the process is not recording), so that a
 * caller then only passes calls on. */
typedef Run RunHeld;
RunHeld *run_hold (void);
void run_release (RunHeld *run);
G_DEFINE_AUTOPTR_CLEANUP_FUNC (RunHeld, run_release)

#endif
