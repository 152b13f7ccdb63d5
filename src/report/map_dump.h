// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// Printing a stream's settings, info or debug map, whole or by selected keys.
#pragma once

#include <zem/zem.h>

void print_map(ZemMap *map, const char *select);
void dump_stream_settings(ZemStream *stream, const char *select);
void dump_stream_info(ZemStream *stream, const char *select);
void dump_stream_debug(ZemStream *stream, const char *select);
