// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* counts.h: the calls of a whole run under zem-standin, to which each of
 * its processes adds its own when it ends, so that a fault counts the calls
 * of the whole script, as the stand-in counts them under the runner. */
#ifndef ZEM_RECORD_COUNTS_H
#define ZEM_RECORD_COUNTS_H

#include "seen.h"

/* Lays RUN's calls after those of the run's processes that ended before
 * and adds them to the runner's file. Returns that file's descriptor, held
 * locked until the caller has written the recording and closes it, so that
 * no process writes a view older than one already written; -1 without a
 * runner (RUN keeps this process's counts), or with ERROR set. */
int counts_follow (Run *run, GError **error);

#endif
