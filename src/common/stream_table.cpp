// The tables of the keys zem-stream-ctrl names.
#include "common/stream_table.h"

namespace {

const Column summary_columns[summary_column_count] = {
    { "Channel", Show::number, { 7, 7 }, { false, false } },
    { "Id", Show::id, { 8, 8 }, { false, false } },
    { "Resolution", Show::resolution, { 12, 14 }, { false, false } },
    { "Format", Show::text, { 12, 12 }, { false, false } },
    { "Framerate", Show::number, { 11, 12 }, { false, false } },
    { "Duration", Show::duration, { 0, 12 }, { false, false } },
    { "Bitrate", Show::number, { 12, 10 }, { false, false } },
    { "Peers", Show::number, { 8, 0 }, { true, false } },
    { "Frame Cnt", Show::number, { 0, 12 }, { false, true } },
    { "Fail Cnt", Show::number, { 0, 10 }, { false, false } },
    { "Buffer", Show::canvas, { 0, 7 }, { false, true } },
    { "Identity", Show::trailing, { 3, 3 }, { false, true } },
};

// The format's code is read before the id, its name after it.
const Read summary_reads[] = {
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

const Column buffering_columns[buffering_column_count] = {
    { "Id", Show::id, { 8, 0 }, { false, false } },
    { "BufCount", Show::number, { 10, 0 }, { false, false } },
    { "us", Show::number, { 10, 0 }, { false, false } },
    { "Bytes", Show::number, { 12, 0 }, { false, false } },
    { "Framerate", Show::fixed, { 12, 0 }, { false, false } },
};

const Read buffering_reads[] = {
    { buffering_id, { map_debug, nullptr, Getter::stream_id } },
    { buffering_us, { map_debug, "buffering.us", Getter::uint32 } },
    { buffering_count, { map_debug, "buffering.count", Getter::uint32 } },
    { buffering_bytes, { map_debug, "buffering.bytes", Getter::uint32 } },
    { buffering_framerate, { map_debug, "buffering.framerate", Getter::uint32 } },
};

} // namespace

const Table summary_table = {
    summary_columns, summary_column_count, summary_reads, G_N_ELEMENTS(summary_reads),
};

const Table buffering_table = {
    buffering_columns, buffering_column_count, buffering_reads, G_N_ELEMENTS(buffering_reads),
};

const MapKey route_keys[route_key_count] = {
    { map_info, "dynamic.framerate", Getter::boolean },
    { map_info, "qvl.fps_mode", Getter::uint32 },
    { map_settings, "dynamic.gop", Getter::boolean },
    { map_settings, "qvl.gop_mode", Getter::uint32 },
    { map_settings, "rc.mode", Getter::uint32 },
};

const MapKey written_keys[written_key_count] = {
    { map_settings, "gop_length", Getter::uint32 },
    { map_settings, "bitrate", Getter::uint32 },
    { map_settings, "qp.i", Getter::uint32 },
    { map_settings, "qvl.strength", Getter::uint32 },
    { map_settings, "qp.p", Getter::uint32 },
    { map_settings, "qp.b", Getter::uint32 },
};

const MapKey framerate_key = { map_settings, "framerate", Getter::uint32 };

const MapKey choice_key = { map_settings, "subformat", Getter::string };
