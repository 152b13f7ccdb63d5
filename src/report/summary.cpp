// The stream summary table: a header line, then one row per stream, in the
// plain layout or, with --extra, the extra layout.
#include "report/summary.h"

#include "common/all_streams.h"
#include "common/autoptr.h"
#include "common/extra_flag.h"
#include "common/format_name.h"

namespace {

// Texts of a row that both layouts write: the id and the resolution are the
// row's own, the format and the identity belong to its maps.
struct Cells {
    const char *id;
    const char *resolution;
    const char *format;
    const char *identity;
};

// Whole seconds, wrapped to 32 bits; hours are not reduced to a day.
char *format_duration(ZemMap *info)
{
    gint64 usec = zem_map_get_int64(info, "statistics.duration", 0);
    guint32 s = (guint32)(usec / G_USEC_PER_SEC);
    return g_strdup_printf("%u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
}

void print_plain_row(ZemMap *info, ZemMap *settings, const Cells &c)
{
    guint32 channel = zem_map_get_uint32(settings, "channel", 0);
    guint32 framerate = zem_map_get_uint32(info, "statistics.framerate", 0);
    guint32 bitrate = zem_map_get_uint32(info, "statistics.bitrate", 0);
    g_print("%7u%8s%12s%12s%11u%12u", channel, c.id, c.resolution, c.format, framerate, bitrate);
    guint32 peers = zem_map_get_uint32(info, "peers", 0);
    g_print("%8u   %s\n", peers, c.identity);
}

void print_canvas(ZemMap *info)
{
    if (zem_map_contains(info, "backend.canvas.id"))
        g_print("%7u", zem_map_get_uint32(info, "backend.canvas.id", 0));
    else
        g_print("    %s", "N/A");
}

void print_extra_row(ZemMap *info, ZemMap *settings, const Cells &c)
{
    g_autofree char *duration = format_duration(info);
    guint32 channel = zem_map_get_uint32(settings, "channel", 0);
    guint32 framerate = zem_map_get_uint32(info, "statistics.framerate", 0);
    guint32 bitrate = zem_map_get_uint32(info, "statistics.bitrate", 0);
    g_print("%7u%8s%14s%12s%12u%12s%10u", channel, c.id, c.resolution, c.format, framerate,
            duration, bitrate);
    guint32 frames = zem_map_get_uint32(info, "statistics.frame_count", 0);
    guint32 failed = zem_map_get_uint32(info, "statistics.failed_frames", 0);
    g_print("%12u%10u", frames, failed);
    print_canvas(info);
    g_print("   %s\n", c.identity);
}

void print_summary_header()
{
    if (extra_flag)
        g_print("\033[1m%7s%8s%14s%12s%12s%12s%10s%12s%10s%7s%11s\033[0m\n", "Channel", "Id",
                "Resolution", "Format", "Framerate", "Duration", "Bitrate", "Frame Cnt",
                "Fail Cnt", "Buffer", "Identity");
    else
        g_print("\033[1m%7s%8s%12s%12s%11s%12s%8s%11s\033[0m\n", "Channel", "Id", "Resolution",
                "Format", "Framerate", "Bitrate", "Peers", "Identity");
}

// A stream missing either map has no row; while listing, the next one follows.
void print_summary_row(ZemStream *stream)
{
    g_autoptr(ZemMap) info = zem_stream_get_info(stream, nullptr);
    g_autoptr(ZemMap) settings = zem_stream_get_settings(stream, nullptr);
    if (!info || !settings)
        return;

    guint32 width = zem_map_get_uint32(info, "width", 0);
    guint32 height = zem_map_get_uint32(info, "height", 0);
    guint32 code = format_code(settings);
    g_autofree char *id = g_strdup_printf("0x%04x", zem_stream_get_id(stream));
    g_autofree char *resolution = g_strdup_printf("%ux%u", width, height);
    const char *nick = format_nick(code);

    Cells cells = {
        id,
        resolution,
        zem_map_get_string(info, "subformat", nullptr, nick),
        zem_map_get_string(settings, "identity", nullptr, "N/A"),
    };
    if (extra_flag)
        print_extra_row(info, settings, cells);
    else
        print_plain_row(info, settings, cells);
}

} // namespace

void list_streams()
{
    g_autolist(ZemStream) streams = get_all_streams();

    print_summary_header();
    for (GList *l = streams; l; l = l->next)
        print_summary_row(ZEM_STREAM(l->data));
}

void print_stream_summary(ZemStream *stream)
{
    print_summary_header();
    print_summary_row(stream);
}
