// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// Map printer and the three map dumps. Without --select the library prints the
// whole map; with it, only the named keys, bare or as aligned typed lines.
#include "report/map_dump.h"

#include <string.h>

#include "common/autoptr.h"
#include "common/fatal.h"

namespace {

// At most ten pieces: the tenth keeps the rest of the text, commas and all.
constexpr int max_pieces = 10;

gsize widest(char **pieces)
{
    gsize width = 0;
    for (char **p = pieces; *p; p++)
        width = MAX(width, strlen(*p));
    return width;
}

void print_value(ZemMap *map, const char *key, bool aligned, gsize width)
{
    g_autoptr(GVariant) value = zem_map_get_variant(map, key, nullptr);
    if (!value)
        return;
    g_autofree char *text = g_variant_print(value, aligned);
    if (aligned)
        g_print("'%s'%*c: <%s>\n", key, (int)(width + 1 - strlen(key)), ' ', text);
    else
        g_print("%s\n", text);
}

} // namespace

void print_map(ZemMap *map, const char *select)
{
    if (!select) {
        zem_map_dump(map);
        return;
    }
    g_auto(GStrv) pieces = g_strsplit(select, ",", max_pieces);
    if (!pieces[0])
        return;
    gsize width = widest(pieces);
    bool aligned = pieces[1] != nullptr;
    for (char **p = pieces; *p; p++)
        print_value(map, *p, aligned, width);
}

void dump_stream_settings(ZemStream *stream, const char *select)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(ZemMap) map = zem_stream_get_settings(stream, &error);
    if (!map)
        fatal("Failed to get stream settings: %s", error_text(error));
    print_map(map, select);
}

void dump_stream_info(ZemStream *stream, const char *select)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(ZemMap) map = zem_stream_get_info(stream, &error);
    if (!map)
        fatal("Failed to get stream info: %s", error_text(error));
    print_map(map, select);
}

void dump_stream_debug(ZemStream *stream, const char *select)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(ZemMap) map = zem_stream_get_debug(stream, &error);
    if (!map)
        fatal("Failed to get stream debug: %s", error_text(error));
    print_map(map, select);
}
