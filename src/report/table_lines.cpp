// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// Lines of a table: the reads in their order, each piece of cells written
// through g_print as soon as its reads are made, right-aligned as printf's
// %*s and %*u would align them.
#include "report/table_lines.h"

#include <string.h>

#include "common/format_name.h"
#include "common/map_text.h"

namespace {

G_STATIC_ASSERT((int)buffering_column_count <= (int)summary_column_count);

// What the reads of one column left.
struct Cell {
    guint32 numbers[2];
    int parts;
    gint64 count;
    const char *text;
    bool absent;
};

bool shown(const Column &column, Layout layout)
{
    return column.width[layout] != 0;
}

void pad(GString *line, int width, gsize length)
{
    for (gsize n = length; n < (gsize)width; n++)
        g_string_append_c(line, ' ');
}

void append_text(GString *line, int width, const char *text)
{
    pad(line, width, strlen(text));
    g_string_append(line, text);
}

void append_number(GString *line, int width, guint32 value)
{
    char digits[10];
    gsize n = 0;
    do
        digits[n++] = (char)('0' + value % 10);
    while (value /= 10);
    pad(line, width, n);
    while (n)
        g_string_append_c(line, digits[--n]);
}

void read_cell(Cell *cell, const MapKey &key, ZemStream *stream, ZemMap *map)
{
    switch (key.getter) {
    case Getter::uint32:
        cell->numbers[cell->parts++] = zem_map_get_uint32(map, key.name, 0);
        break;
    case Getter::int64:
        cell->count = zem_map_get_int64(map, key.name, 0);
        break;
    case Getter::boolean:
        cell->numbers[cell->parts++] = zem_map_get_boolean(map, key.name, FALSE);
        break;
    case Getter::string:
        cell->text = map_text(map, key.name, nullptr);
        break;
    case Getter::format_code:
        cell->numbers[cell->parts++] = format_code(map);
        break;
    case Getter::format_name:
        cell->text = format_name(map, cell->numbers[0]);
        break;
    case Getter::identity:
        cell->text = map_text(map, key.name, "N/A");
        break;
    case Getter::contains:
        cell->absent = !zem_map_contains(map, key.name);
        if (!cell->absent)
            cell->numbers[cell->parts++] = zem_map_get_uint32(map, key.name, 0);
        break;
    case Getter::stream_id:
        cell->numbers[cell->parts++] = zem_stream_get_id(stream);
        break;
    }
}

// Whole seconds, wrapped to 32 bits; hours are not reduced to a day.
char *duration_text(gint64 usec)
{
    guint32 s = (guint32)(usec / G_USEC_PER_SEC);
    return g_strdup_printf("%u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
}

// The cells that are formatted texts of their own.
void append_formatted(GString *line, int width, Show show, const Cell &c)
{
    g_autofree char *text = nullptr;
    char fixed[G_ASCII_DTOSTR_BUF_SIZE];
    switch (show) {
    case Show::id:
        text = g_strdup_printf("0x%04x", c.numbers[0]);
        break;
    case Show::resolution:
        text = g_strdup_printf("%ux%u", c.numbers[0], c.numbers[1]);
        break;
    case Show::duration:
        text = duration_text(c.count);
        break;
    default:
        g_snprintf(fixed, sizeof fixed, "%f", (double)c.numbers[0]);
    }
    append_text(line, width, text ? text : fixed);
}

void append_cell(GString *line, const Column &column, int width, const Cell &c)
{
    switch (column.show) {
    case Show::number:
        append_number(line, width, c.numbers[0]);
        break;
    case Show::canvas:
        if (c.absent)
            append_text(line, width, "N/A");
        else
            append_number(line, width, c.numbers[0]);
        break;
    case Show::text:
        append_text(line, width, c.text);
        break;
    case Show::trailing:
        pad(line, width, 0);
        g_string_append(line, c.text);
        break;
    default:
        append_formatted(line, width, column.show, c);
    }
}

// Each piece goes to g_print alone, which may convert it to the locale's charset.
void print_piece(GString *line)
{
    g_print("%s", line->str);
    g_string_truncate(line, 0);
}

// Appends the cells from column NEXT on whose reads are all made; a piece is
// written once its cells are, before the next piece's reads. Returns the
// first column not appended.
int append_ready(GString *line, const Table &table, Layout layout, const Cell cells[],
                 const int unread[], int next)
{
    for (; next < table.column_count; next++) {
        const Column &column = table.columns[next];
        if (!shown(column, layout))
            continue;
        if (column.new_piece[layout] && line->len)
            print_piece(line);
        if (unread[next])
            break;
        append_cell(line, column, column.width[layout], cells[next]);
    }
    return next;
}

} // namespace

TablePrinter::TablePrinter(const Table &table, Layout layout)
    : table_(table), layout_(layout), line_(g_string_sized_new(160))
{
}

TablePrinter::~TablePrinter()
{
    g_string_free(line_, TRUE);
}

void TablePrinter::header()
{
    g_string_append(line_, "\033[1m");
    for (int i = 0; i < table_.column_count; i++) {
        const Column &column = table_.columns[i];
        if (!shown(column, layout_))
            continue;
        bool trailing = column.show == Show::trailing;
        if (trailing)
            pad(line_, column.width[layout_], 0);
        append_text(line_, trailing ? 0 : column.width[layout_], column.title);
    }
    g_string_append(line_, "\033[0m\n");
    print_piece(line_);
}

void TablePrinter::row(ZemStream *stream, ZemMap *const maps[map_count])
{
    Cell cells[summary_column_count] = {}; // the widest table's
    int unread[summary_column_count] = {};
    for (int r = 0; r < table_.read_count; r++)
        unread[table_.reads[r].column]++;

    int next = 0;
    for (int r = 0; r < table_.read_count; r++) {
        const Read &read = table_.reads[r];
        if (shown(table_.columns[read.column], layout_))
            read_cell(&cells[read.column], read.key, stream, maps[read.key.map]);
        unread[read.column]--;
        next = append_ready(line_, table_, layout_, cells, unread, next);
    }
    g_string_append_c(line_, '\n');
    print_piece(line_);
}
