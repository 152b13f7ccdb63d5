// The format a stream's row names: the info map's subformat, or else the
// nick of the settings map's format code.
#pragma once

#include <zem/zem.h>

// The text is the map's own or the format table's: it lives as long as INFO.
const char *format_name(ZemMap *info, ZemMap *settings);
