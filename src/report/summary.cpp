// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// The stream summary table: a header line, then one row per stream, in the
// plain layout or, with --extra, the extra layout.
#include "report/summary.h"

#include "common/all_streams.h"
#include "common/autoptr.h"
#include "common/extra_flag.h"
#include "report/table_lines.h"

namespace {

Layout layout()
{
    return extra_flag ? layout_extra : layout_plain;
}

// A stream missing either map has no row; while listing, the next one follows.
void print_summary_row(TablePrinter &printer, ZemStream *stream)
{
    g_autoptr(ZemMap) info = zem_stream_get_info(stream, nullptr);
    g_autoptr(ZemMap) settings = zem_stream_get_settings(stream, nullptr);
    if (!info || !settings)
        return;

    ZemMap *maps[map_count] = {};
    maps[map_settings] = settings;
    maps[map_info] = info;
    printer.row(stream, maps);
}

} // namespace

void list_streams()
{
    g_autolist(ZemStream) streams = get_all_streams();

    TablePrinter printer(summary_table, layout());
    printer.header();
    for (GList *l = streams; l; l = l->next)
        print_summary_row(printer, ZEM_STREAM(l->data));
}

void print_stream_summary(ZemStream *stream)
{
    TablePrinter printer(summary_table, layout());
    printer.header();
    print_summary_row(printer, stream);
}
