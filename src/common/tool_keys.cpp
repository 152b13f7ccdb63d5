// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// The key lists of each map, from every table that names a key.
#include "common/tool_keys.h"

namespace {

// KEY at the end of LIST, unless it is another map's or the list has it.
void add(GPtrArray *list, const MapKey &key, MapIndex map)
{
    if (key.map != map || !key.name)
        return;
    for (guint i = 0; i < list->len; i++)
        if (g_str_equal(g_ptr_array_index(list, i), key.name))
            return;
    g_ptr_array_add(list, (gpointer)key.name);
}

void add_reads(GPtrArray *list, const Table &table, MapIndex map)
{
    for (int r = 0; r < table.read_count; r++)
        add(list, table.reads[r].key, map);
}

GPtrArray *new_list(MapIndex map, unsigned uses)
{
    GPtrArray *list = g_ptr_array_new();
    if (uses & key_read) {
        add_reads(list, summary_table, map);
        add_reads(list, buffering_table, map);
        for (const MapKey &key : route_keys)
            add(list, key, map);
        add(list, choice_key, map);
    }
    if (uses & key_written)
        for (const MapKey &key : written_keys)
            add(list, key, map);
    g_ptr_array_add(list, nullptr);
    return list;
}

} // namespace

const char *const *tool_keys(MapIndex map, unsigned uses)
{
    // One list per map and per combination of uses, 1 to 3, kept for the run.
    static GPtrArray *lists[map_count][4];

    uses &= key_read | key_written;
    if (!lists[map][uses])
        lists[map][uses] = new_list(map, uses);
    return (const char *const *)lists[map][uses]->pdata;
}
