// The header and the rows of the tool's tables (common/stream_table.h).
#pragma once

#include <zem/zem.h>

#include "common/stream_table.h"

// The bold header line of TABLE's columns in LAYOUT.
void print_table_header(const Table &table, Layout layout);

// STREAM's row: TABLE's reads of LAYOUT from MAPS (those they name must be
// there), in their order, then the cells in the columns' order.
void print_table_row(const Table &table, Layout layout, ZemStream *stream,
                     ZemMap *const maps[map_count]);
