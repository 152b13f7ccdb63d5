// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// The buffering table: four figures from each stream's debug map, one line
// per stream.
#include "report/buffering.h"

#include "common/all_streams.h"
#include "common/autoptr.h"
#include "report/table_lines.h"

namespace {

// A stream without a debug map has no line.
void print_buffering_line(TablePrinter &printer, ZemStream *stream)
{
    g_autoptr(ZemMap) debug = zem_stream_get_debug(stream, nullptr);
    if (!debug)
        return;

    ZemMap *maps[map_count] = {};
    maps[map_debug] = debug;
    printer.row(stream, maps);
}

} // namespace

void list_stream_debug()
{
    g_autolist(ZemStream) streams = get_all_streams();

    TablePrinter printer(buffering_table, layout_plain);
    printer.header();
    for (GList *l = streams; l; l = l->next)
        print_buffering_line(printer, ZEM_STREAM(l->data));
}
