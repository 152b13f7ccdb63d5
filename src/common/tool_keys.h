// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// Each map's key lists, derived from the tables of common/stream_table.h: the
// keys zem-stream-ctrl reads, those it writes, and both, which are the
// query's default keys.
#pragma once

#include "common/stream_table.h"

// What a key list holds: the keys read, the keys written, or both.
enum KeyUse : unsigned { key_read = 1, key_written = 2 };

// The keys of MAP that zem-stream-ctrl uses so (a KeyUse or both), each once,
// in table order, nullptr-terminated. Static: filled at the first call.
const char *const *tool_keys(MapIndex map, unsigned uses);
