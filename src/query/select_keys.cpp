// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// --select's keys, checked and sorted by map.
#include "query/select_keys.h"

#include <string.h>

#include "common/fatal.h"
#include "query/arg_text.h"

namespace {

int map_named(const char *name, size_t length)
{
    for (int m = 0; m < query_map_count; m++)
        if (strlen(map_names[m]) == length && strncmp(map_names[m], name, length) == 0)
            return m;
    return -1;
}

// A blank around a key is almost always a typo after a comma; a map holds
// no such key.
void check_key(const char *key)
{
    size_t length = strlen(key);
    if (length == 0)
        fatal("Failed to parse options: --select names an empty key");
    if (g_ascii_isspace(key[0]) || g_ascii_isspace(key[length - 1]))
        refuse_argument("--select key", key, " has a blank around it");
}

// The map a MAP:KEY piece names, where the request reads it.
int map_of_piece(const char *piece, const char *colon, const bool reads[])
{
    int map = map_named(piece, colon - piece);
    if (map < 0)
        refuse_argument("--select key", piece,
                        " names no map (settings, info, debug, quota or limits)");
    if (!reads[map]) {
        g_autofree char *after =
            g_strdup_printf(" names the %s map, which this request does not read", map_names[map]);
        refuse_argument("--select key", piece, after);
    }
    return map;
}

} // namespace

SelectedKeys::SelectedKeys(const bool reads[query_map_count])
    : texts_(g_ptr_array_new_with_free_func(g_free))
{
    for (int m = 0; m < query_map_count; m++) {
        lists_[m] = g_ptr_array_new();
        reads_[m] = reads[m];
    }
}

SelectedKeys::~SelectedKeys()
{
    for (GPtrArray *list : lists_)
        g_ptr_array_unref(list);
    g_ptr_array_unref(texts_);
}

// Keys are JSON member names, so they must be text; --select takes the bytes
// as given, in whatever locale.
void SelectedKeys::add(const char *text)
{
    if (!g_utf8_validate(text, -1, nullptr))
        fatal("Failed to parse options: --select is not UTF-8 text");
    if (!*text)
        check_key(text);
    char **pieces = g_strsplit(text, ",", -1);
    int map = -1;
    for (char **piece = pieces; *piece; piece++) {
        g_ptr_array_add(texts_, *piece);
        const char *colon = strchr(*piece, ':');
        if (colon)
            map = map_of_piece(*piece, colon, reads_);
        add_key(map, colon ? colon + 1 : *piece);
    }
    g_free(pieces);
}

// MAP -1: every map.
void SelectedKeys::add_key(int map, const char *key)
{
    check_key(key);
    for (int m = 0; m < query_map_count; m++)
        if (map < 0 || m == map)
            g_ptr_array_add(lists_[m], (gpointer)key);
}

void SelectedKeys::fill(Request *request)
{
    for (int m = 0; m < query_map_count; m++) {
        if (lists_[m]->len == 0)
            continue;
        g_ptr_array_add(lists_[m], nullptr);
        request->keys[m] = (const char *const *)lists_[m]->pdata;
    }
}
