// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// Stream id resolution: the --id text, and the automatic choice without it.
#pragma once

#include <glib.h>

guint32 parse_stream_id(const char *text);
// Whether the whole of TEXT is one id in the forms parse_stream_id reads
// (decimal, 0x, 0b, a leading 0 for octal) with no blank, sign or other text
// around it, within 32 bits and not 0; then *ID is set.
bool read_whole_stream_id(const char *text, guint32 *id);
guint32 choose_stream_id();
