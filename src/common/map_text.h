// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// A map's text as both programs show it, also from a library that breaks its
// contract and answers NULL in spite of a default.
#pragma once

#include <zem/zem.h>

// What printf's %s writes of a NULL, which an earlier version printed there.
inline constexpr char null_text[] = "(null)";

// KEY's text in MAP, DEFAULT_TEXT where it is absent, null_text where the
// library gives none: never NULL. It lives as long as MAP.
const char *map_text(ZemMap *map, const char *key, const char *default_text);
