// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// The format a stream's row names: the info map's subformat, or else the
// nick of the settings map's format code.
#pragma once

#include <zem/zem.h>

// The settings map's format code, or a code that no format has.
guint32 format_code(ZemMap *settings);

// The text is the map's own or the nick of CODE in the library's format
// table ("n/a" where it has none), never NULL: it lives as long as INFO.
const char *format_name(ZemMap *info, guint32 code);
