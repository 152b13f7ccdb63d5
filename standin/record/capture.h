// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* capture.h: standard output caught around one call. */
#ifndef ZEM_RECORD_CAPTURE_H
#define ZEM_RECORD_CAPTURE_H

#include <glib.h>

/* Calls PRINT (DATA) and returns what it wrote to standard output, which
 * reaches standard output too; NULL where it could not be caught (it was
 * printed all the same). */
GString *capture_stdout (void (*print) (gpointer), gpointer data);

#endif
