// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// A file replaced in one step, so that a reader sees the old text or the new,
// never part of one.
#pragma once

#include <glib.h>

// Writes TEXT to PATH by safe_file_replace (lib/safefile/safe-file.h), mode
// 0644. A failure ends the run and leaves the old file and no new one.
void replace_file(const char *path, const GString *text);
