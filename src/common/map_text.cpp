// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// A map's text, never NULL.
#include "common/map_text.h"

const char *map_text(ZemMap *map, const char *key, const char *default_text)
{
    const char *text = zem_map_get_string(map, key, nullptr, default_text);
    return text ? text : null_text;
}
