// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// The keys that --select names: plain ones for every map, MAP:KEY,KEY... ones
// for one map, gathered over every --select.
#pragma once

#include "query/stream_json.h"

class SelectedKeys {
public:
    // READS: the maps the request reads, which alone a key may name.
    explicit SelectedKeys(const bool reads[query_map_count]);
    ~SelectedKeys();
    SelectedKeys(const SelectedKeys &) = delete;
    SelectedKeys &operator=(const SelectedKeys &) = delete;

    // Adds one --select text's keys: those after a MAP: to that map, up to the
    // next MAP:, those before any to every map. Ends the run at a key it
    // refuses.
    void add(const char *text);
    // Each map that a key was named for reads those keys, in the order named;
    // the others keep their default keys. The lists live as long as this.
    void fill(Request *request);

private:
    void add_key(int map, const char *key);

    // Each map's names, pointing into texts_.
    GPtrArray *lists_[query_map_count];
    GPtrArray *texts_;
    bool reads_[query_map_count];
};
