// Lines of a table: every read first, then the cells, right-aligned as
// printf's %*s and %*u would align them, piece by piece through g_print.
#include "report/table_lines.h"

#include <string.h>

#include "common/format_name.h"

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
        cell->text = zem_map_get_string(map, key.name, nullptr, nullptr);
        break;
    case Getter::format_code:
        cell->numbers[cell->parts++] = format_code(map);
        break;
    case Getter::format_name:
        cell->text = format_name(map, cell->numbers[0]);
        break;
    case Getter::identity:
        cell->text = zem_map_get_string(map, key.name, nullptr, "N/A");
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

char *formatted(Show show, const Cell &c)
{
    switch (show) {
    case Show::id:
        return g_strdup_printf("0x%04x", c.numbers[0]);
    case Show::resolution:
        return g_strdup_printf("%ux%u", c.numbers[0], c.numbers[1]);
    case Show::duration:
        return duration_text(c.count);
    case Show::fixed:
        return g_strdup_printf("%f", (double)c.numbers[0]);
    default:
        return nullptr;
    }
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
        g_autofree char *text = formatted(column.show, c);
        append_text(line, width, text);
    }
}

void print_piece(GString *line)
{
    g_print("%s", line->str);
    g_string_truncate(line, 0);
}

} // namespace

void print_table_header(const Table &table, Layout layout)
{
    g_autoptr(GString) line = g_string_new("\033[1m");
    for (int i = 0; i < table.column_count; i++) {
        const Column &column = table.columns[i];
        if (!shown(column, layout))
            continue;
        if (column.show == Show::trailing)
            pad(line, column.width[layout], 0);
        append_text(line, column.show == Show::trailing ? 0 : column.width[layout],
                    column.title);
    }
    g_string_append(line, "\033[0m\n");
    print_piece(line);
}

void print_table_row(const Table &table, Layout layout, ZemStream *stream,
                     ZemMap *const maps[map_count])
{
    Cell cells[summary_column_count] = {};  // the widest table's
    for (int r = 0; r < table.read_count; r++) {
        const Read &read = table.reads[r];
        if (shown(table.columns[read.column], layout))
            read_cell(&cells[read.column], read.key, stream, maps[read.key.map]);
    }

    g_autoptr(GString) line = g_string_sized_new(160);
    for (int i = 0; i < table.column_count; i++) {
        const Column &column = table.columns[i];
        if (!shown(column, layout))
            continue;
        if (column.new_piece[layout])
            print_piece(line);
        append_cell(line, column, column.width[layout], cells[i]);
    }
    g_string_append_c(line, '\n');
    print_piece(line);
}
