// The format a stream's row names: the info map's subformat, or else the
// nick of the settings map's format code.
#pragma once

#include <zem/zem.h>

// The settings map's format code, or a code that no format has.
guint32 format_code(ZemMap *settings);

// The code's nick in the library's format table, or "n/a".
const char *format_nick(guint32 code);

// The text is the map's own or the format table's: it lives as long as INFO.
const char *format_name(ZemMap *info, guint32 code);
