// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// Every key of a stream's maps that zem-stream-ctrl names, in one place: the
// columns of its two tables and the keys its changes read and write. The
// reports print from these tables, the setters take their keys from them, and
// each map's key lists are derived from them (common/tool_keys.h).
//
// A table is its columns, in the order the row shows them, and its reads, in
// the order the library is asked: each read fills one column from one key.
// Each column row names its enum value, and stream_table.cpp checks at compile
// time that every value has its row, in its place, and at least one read.
#pragma once

#include <glib.h>

// A stream's three maps.
enum MapIndex { map_settings, map_info, map_debug, map_count };

// How a key is read.
enum class Getter {
    uint32,      // zem_map_get_uint32, 0 when absent
    int64,       // zem_map_get_int64, 0 when absent
    boolean,     // zem_map_get_boolean, FALSE when absent
    string,      // zem_map_get_string, no default
    format_code, // zem_map_get_uint32, a code no format has when absent
    format_name, // zem_map_get_string, the format code's nick when absent
    identity,    // zem_map_get_string, "N/A" when absent
    contains,    // zem_map_contains, then zem_map_get_uint32 where it is there
    stream_id,   // zem_stream_get_id: the stream's own id, no map's key
};

struct MapKey {
    MapIndex map;
    const char *name; // nullptr for Getter::stream_id
    Getter getter;
};

// The format cell's two keys, which format_name.h reads for both programs.
inline constexpr MapKey format_code_key = { map_settings, "format", Getter::format_code };
inline constexpr MapKey format_name_key = { map_info, "subformat", Getter::format_name };

// What a column's cell shows of what its reads left.
enum class Show {
    number,     // an unsigned decimal
    text,       // the text read
    id,         // "0x%04x"
    resolution, // "%ux%u" of its two reads
    duration,   // "%u:%02u:%02u" of a count of microseconds
    canvas,     // the number, or "N/A" where the key is absent
    trailing,   // after WIDTH blanks, unpadded, its title too: the row's last cell
    fixed,      // "%f" of the number
};

// The summary's plain layout, and the extra layout of --extra.
enum Layout { layout_plain, layout_extra, layout_count };

struct Column {
    int index; // its enum value (SummaryColumn, BufferingColumn): its place in the table
    const char *title;
    Show show;
    // Per layout: the width its title and cells are right-aligned in, 0 where
    // the layout has no such column; and whether the cell starts a new
    // g_print piece (GLib converts each piece to the locale's charset alone).
    int width[layout_count];
    bool new_piece[layout_count];
};

struct Read {
    int column; // an index of the table's columns
    MapKey key;
};

struct Table {
    const Column *columns;
    int column_count;
    const Read *reads;
    int read_count;
};

// --list and --print.
enum SummaryColumn {
    summary_channel,
    summary_id,
    summary_resolution,
    summary_format,
    summary_framerate,
    summary_duration,
    summary_bitrate,
    summary_peers,
    summary_frame_count,
    summary_failed_frames,
    summary_canvas,
    summary_identity,
    summary_column_count
};
extern const Table summary_table;

// --debug-list, in layout_plain only.
enum BufferingColumn {
    buffering_id,
    buffering_count,
    buffering_us,
    buffering_bytes,
    buffering_framerate,
    buffering_column_count
};
extern const Table buffering_table;

// The keys that pick a change's route, read by the setters.
enum RouteKey {
    route_dynamic_framerate,
    route_fps_mode,
    route_dynamic_gop,
    route_gop_mode,
    route_rc_mode,
    route_key_count
};
extern const MapKey route_keys[route_key_count];

// The keys a change writes, each in a settings map of its own.
enum WrittenKey {
    written_gop_length,
    written_bitrate,
    written_qp_i,
    written_qvl_strength,
    written_qp_p,
    written_qp_b,
    written_key_count
};
extern const MapKey written_keys[written_key_count];
// The settings key that shows the frame rate a change set: the direct
// setter's, which the tool never names.
extern const MapKey framerate_key;

// The key that keeps a stream out of the automatic choice of a stream.
extern const MapKey choice_key;
