// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// The header and the rows of the tool's tables (common/stream_table.h).
#pragma once

#include <zem/zem.h>

#include "common/stream_table.h"

// One table in one layout; the line it builds is kept from row to row.
class TablePrinter {
public:
    TablePrinter(const Table &table, Layout layout);
    ~TablePrinter();
    TablePrinter(const TablePrinter &) = delete;
    TablePrinter &operator=(const TablePrinter &) = delete;

    // The bold header line.
    void header();
    // STREAM's row: the table's reads from MAPS (those they name must be
    // there), in their order; each piece of cells, in the columns' order, is
    // written as soon as its reads are made.
    void row(ZemStream *stream, ZemMap *const maps[map_count]);

private:

    const Table &table_;
    Layout layout_;
    GString *line_;
};
