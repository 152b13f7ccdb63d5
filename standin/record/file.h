// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* file.h: a run written into its recording file. */
#ifndef ZEM_RECORD_FILE_H
#define ZEM_RECORD_FILE_H

#include "seen.h"

/* SAID gets the merge's lines for stderr. */
gboolean file_record (const gchar *path, const Run *run, GPtrArray *said, GError **error);

#endif
