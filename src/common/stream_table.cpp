// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// The tables of the keys zem-stream-ctrl names.
#include "common/stream_table.h"

namespace {

// Constant data that ties the keys of a stream's maps to the cells of two printed tables and to
// the changes that read or write them. Columns stand in display order and reads in the order of
// asking, and the enum index in each read joins the two, so either order can change without the
// other. Compile-time checks hold columns, reads and enums together. tool_keys walks the same
// reads, with the route, choice and written keys, so a key added to one of those tables also
// enters the derived key lists.
constexpr Column summary_columns[] = {
    { summary_channel, "Channel", Show::number, { 7, 7 }, { false, false } },
    { summary_id, "Id", Show::id, { 8, 8 }, { false, false } },
    { summary_resolution, "Resolution", Show::resolution, { 12, 14 }, { false, false } },
    { summary_format, "Format", Show::text, { 12, 12 }, { false, false } },
    { summary_framerate, "Framerate", Show::number, { 11, 12 }, { false, false } },
    { summary_duration, "Duration", Show::duration, { 0, 12 }, { false, false } },
    { summary_bitrate, "Bitrate", Show::number, { 12, 10 }, { false, false } },
    { summary_peers, "Peers", Show::number, { 8, 0 }, { true, false } },
    { summary_frame_count, "Frame Cnt", Show::number, { 0, 12 }, { false, true } },
    { summary_failed_frames, "Fail Cnt", Show::number, { 0, 10 }, { false, false } },
    { summary_canvas, "Buffer", Show::canvas, { 0, 7 }, { false, true } },
    { summary_identity, "Identity", Show::trailing, { 3, 3 }, { false, true } },
};

// The format's code is read before the id, its name after it.
constexpr Read summary_reads[] = {
    { summary_resolution, { map_info, "width", Getter::uint32 } },
    { summary_resolution, { map_info, "height", Getter::uint32 } },
    { summary_format, format_code_key },
    { summary_id, { map_settings, nullptr, Getter::stream_id } },
    { summary_format, format_name_key },
    { summary_identity, { map_settings, "identity", Getter::identity } },
    { summary_duration, { map_info, "statistics.duration", Getter::int64 } },
    { summary_channel, { map_settings, "channel", Getter::uint32 } },
    { summary_framerate, { map_info, "statistics.framerate", Getter::uint32 } },
    { summary_bitrate, { map_info, "statistics.bitrate", Getter::uint32 } },
    { summary_peers, { map_info, "peers", Getter::uint32 } },
    { summary_frame_count, { map_info, "statistics.frame_count", Getter::uint32 } },
    { summary_failed_frames, { map_info, "statistics.failed_frames", Getter::uint32 } },
    { summary_canvas, { map_info, "backend.canvas.id", Getter::contains } },
};

// The second width is 0 throughout because this table has no extra layout.
constexpr Column buffering_columns[] = {
    { buffering_id, "Id", Show::id, { 8, 0 }, { false, false } },
    { buffering_count, "BufCount", Show::number, { 10, 0 }, { false, false } },
    { buffering_us, "us", Show::number, { 10, 0 }, { false, false } },
    { buffering_bytes, "Bytes", Show::number, { 12, 0 }, { false, false } },
    { buffering_framerate, "Framerate", Show::fixed, { 12, 0 }, { false, false } },
};

// The time is asked for before the count, though the row shows the count first. The frame rate is
// read as an integer and only shown with decimals: 30 prints as 30.000000.
constexpr Read buffering_reads[] = {
    { buffering_id, { map_debug, nullptr, Getter::stream_id } },
    { buffering_us, { map_debug, "buffering.us", Getter::uint32 } },
    { buffering_count, { map_debug, "buffering.count", Getter::uint32 } },
    { buffering_bytes, { map_debug, "buffering.bytes", Getter::uint32 } },
    { buffering_framerate, { map_debug, "buffering.framerate", Getter::uint32 } },
};

// The first row that is not in its enum value's place; N where all are.
template <int N>
constexpr int misplaced_column(const Column (&columns)[N])
{
    // With the count and us rows of buffering_columns swapped, place 1 would hold index 2, so the
    // result would be 1 instead of 5 and the assertion below would stop the build.
    for (int i = 0; i < N; i++)
        if (columns[i].index != i)
            return i;
    return N;
}

// The first column that no read fills; N where each has one.
template <int N, int R>
constexpr int unread_column(const Column (&)[N], const Read (&reads)[R])
{
    for (int i = 0; i < N; i++) {
        // One matching read is enough, and several may fill the same column, as width and height
        // do for the resolution.
        bool read = false;
        for (const Read &r : reads)
            read = read || r.column == i;
        if (!read)
            return i;
    }
    return N;
}

// A value added to an enum without its row, or a row out of place, would
// shift every cell after it.
static_assert((int)G_N_ELEMENTS(summary_columns) == summary_column_count,
              "summary_columns: one row for each SummaryColumn");
// The result is compared with the enum's count, not the array's size: a table one row short but in
// order would return 11 here, not 12.
static_assert(misplaced_column(summary_columns) == summary_column_count,
              "summary_columns: each row in its SummaryColumn's place");
static_assert(unread_column(summary_columns, summary_reads) == summary_column_count,
              "summary_reads: a read for each column");
static_assert((int)G_N_ELEMENTS(buffering_columns) == buffering_column_count,
              "buffering_columns: one row for each BufferingColumn");
static_assert(misplaced_column(buffering_columns) == buffering_column_count,
              "buffering_columns: each row in its BufferingColumn's place");
static_assert(unread_column(buffering_columns, buffering_reads) == buffering_column_count,
              "buffering_reads: a read for each column");

} // namespace

// The arrays above are local to this file and are reached only through these pointers. While each
// cell fits its width, a plain row takes 7+8+12+12+11+12+8 = 70 characters before the identity's 3
// blanks, and an extra row 104.
const Table summary_table = {
    summary_columns, summary_column_count, summary_reads, G_N_ELEMENTS(summary_reads),
};

const Table buffering_table = {
    buffering_columns, buffering_column_count, buffering_reads, G_N_ELEMENTS(buffering_reads),
};

// Indexed by RouteKey, so the rows must keep that enum's order; the assertions above cover only
// the column tables.
const MapKey route_keys[route_key_count] = {
    { map_info, "dynamic.framerate", Getter::boolean },
    { map_info, "qvl.fps_mode", Getter::uint32 },
    { map_settings, "dynamic.gop", Getter::boolean },
    { map_settings, "qvl.gop_mode", Getter::uint32 },
    { map_settings, "rc.mode", Getter::uint32 },
};

// Rows follow WrittenKey, where the qvl strength stands between the I-frame and P-frame QP.
const MapKey written_keys[written_key_count] = {
    { map_settings, "gop_length", Getter::uint32 },
    { map_settings, "bitrate", Getter::uint32 },
    { map_settings, "qp.i", Getter::uint32 },
    { map_settings, "qvl.strength", Getter::uint32 },
    { map_settings, "qp.p", Getter::uint32 },
    { map_settings, "qp.b", Getter::uint32 },
};

// tool_keys does not add this key, so it appears in neither the read nor the written list.
const MapKey framerate_key = { map_settings, "framerate", Getter::uint32 };

// This is the settings map's subformat, separate from the info map's key of the same name that the
// format cell shows. A stream without it stays eligible, since choose_stream_id reads it with a
// NULL default and NULL matches no excluded name.
const MapKey choice_key = { map_settings, "subformat", Getter::string };
