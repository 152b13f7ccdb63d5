// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// Row floor: the least that any client of libzem runs outside the library to
// print one table row per stream of the service (ZEM_SERVICE): the cast of the
// list element, the fetch, reads and release of the row's maps, the format's
// nick, the cells and print pieces of the layout; then the list's release.
// The benchmark charges libzem's share to the library, as it does the tool's.
#include <string.h>

#include <zem/zem.h>

namespace {

// main picks one entry of a table by its name, fetches the stream list, calls that entry's header
// once and its row function for each list element, then drops the list with its references. A row
// function fetches its own maps and releases them before it returns, so nothing passes from one
// row to the next. Strings read out of a map are not freed here, and the rows print them before
// they unref that map. A header and its row function repeat the same column widths by hand, so
// they have to change together.
const char *format_nick(guint32 code)
{
    GEnumClass *klass = G_ENUM_CLASS(g_type_class_ref(zem_format_get_type()));
    // A code outside the enum has no entry and prints as n/a. The rows' default of G_MAXUINT32
    // arrives here as -1.
    GEnumValue *value = g_enum_get_value(klass, (gint)code);
    const char *nick = value ? value->value_nick : "n/a";
    g_type_class_unref(klass);
    return nick;
}

void plain_header()
{
    // The escapes for bold and reset stand outside the fields, so they take no part in the widths.
    // "Identity" has 8 characters in a field of 11, so it starts after three blanks, just where
    // the literal three spaces in plain_row put the value.
    g_print("\033[1m%7s%8s%12s%12s%11s%12s%8s%11s\033[0m\n", "Channel", "Id", "Resolution",
            "Format", "Framerate", "Bitrate", "Peers", "Identity");
}

void plain_row(ZemStream *stream)
{
    ZemMap *info = zem_stream_get_info(stream, nullptr);
    ZemMap *settings = zem_stream_get_settings(stream, nullptr);
    guint32 width = zem_map_get_uint32(info, "width", 0);
    guint32 height = zem_map_get_uint32(info, "height", 0);
    guint32 code = zem_map_get_uint32(settings, "format", G_MAXUINT32);
    // At least four hex digits: id 26 prints as 0x001a, six characters in a column of eight.
    char *id = g_strdup_printf("0x%04x", zem_stream_get_id(stream));
    char *resolution = g_strdup_printf("%ux%u", width, height);
    // The subformat wins where info has one. The nick is only the fallback, but as an argument it
    // is looked up for every row.
    const char *format = zem_map_get_string(info, "subformat", nullptr, format_nick(code));
    const char *identity = zem_map_get_string(settings, "identity", nullptr, "N/A");
    guint32 channel = zem_map_get_uint32(settings, "channel", 0);
    guint32 framerate = zem_map_get_uint32(info, "statistics.framerate", 0);
    guint32 bitrate = zem_map_get_uint32(info, "statistics.bitrate", 0);
    g_print("%7u%8s%12s%12s%11u%12u", channel, id, resolution, format, framerate, bitrate);
    // The identity comes last and unpadded, since its length is open and would shift any cell
    // after it.
    g_print("%8u   %s\n", zem_map_get_uint32(info, "peers", 0), identity);
    g_free(resolution);
    g_free(id);
    g_object_unref(settings);
    g_object_unref(info);
}

void extra_header()
{
    g_print("\033[1m%7s%8s%14s%12s%12s%12s%10s%12s%10s%7s%11s\033[0m\n", "Channel", "Id",
            "Resolution", "Format", "Framerate", "Duration", "Bitrate", "Frame Cnt",
            "Fail Cnt", "Buffer", "Identity");
}

void extra_row(ZemStream *stream)
{
    ZemMap *info = zem_stream_get_info(stream, nullptr);
    ZemMap *settings = zem_stream_get_settings(stream, nullptr);
    guint32 width = zem_map_get_uint32(info, "width", 0);
    guint32 height = zem_map_get_uint32(info, "height", 0);
    guint32 code = zem_map_get_uint32(settings, "format", G_MAXUINT32);
    char *id = g_strdup_printf("0x%04x", zem_stream_get_id(stream));
    char *resolution = g_strdup_printf("%ux%u", width, height);
    const char *format = zem_map_get_string(info, "subformat", nullptr, format_nick(code));
    const char *identity = zem_map_get_string(settings, "identity", nullptr, "N/A");
    // Microseconds to whole seconds, the rest dropped: 3725900000 gives 3725, which prints as
    // 1:02:05. Hours have no upper limit and no leading zero.
    guint32 s = (guint32)(zem_map_get_int64(info, "statistics.duration", 0) / G_USEC_PER_SEC);
    char *duration = g_strdup_printf("%u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
    guint32 channel = zem_map_get_uint32(settings, "channel", 0);
    guint32 framerate = zem_map_get_uint32(info, "statistics.framerate", 0);
    guint32 bitrate = zem_map_get_uint32(info, "statistics.bitrate", 0);
    g_print("%7u%8s%14s%12s%12u%12s%10u", channel, id, resolution, format, framerate,
            duration, bitrate);
    g_print("%12u%10u", zem_map_get_uint32(info, "statistics.frame_count", 0),
            zem_map_get_uint32(info, "statistics.failed_frames", 0));
    // Testing for the key first tells an id of 0 from no id at all. Both branches fill the Buffer
    // column's 7 characters, the second with four spaces and N/A.
    if (zem_map_contains(info, "backend.canvas.id"))
        g_print("%7u", zem_map_get_uint32(info, "backend.canvas.id", 0));
    else
        g_print("    %s", "N/A");
    g_print("   %s\n", identity);
    g_free(duration);
    g_free(resolution);
    g_free(id);
    g_object_unref(settings);
    g_object_unref(info);
}

void buffering_header()
{
    g_print("\033[1m%8s%10s%10s%12s%12s\033[0m\n", "Id", "BufCount", "us", "Bytes", "Framerate");
}

void buffering_row(ZemStream *stream)
{
    ZemMap *debug = zem_stream_get_debug(stream, nullptr);
    char *id = g_strdup_printf("0x%04x", zem_stream_get_id(stream));
    guint32 us = zem_map_get_uint32(debug, "buffering.us", 0);
    guint32 count = zem_map_get_uint32(debug, "buffering.count", 0);
    guint32 bytes = zem_map_get_uint32(debug, "buffering.bytes", 0);
    guint32 framerate = zem_map_get_uint32(debug, "buffering.framerate", 0);
    // The rate is read as an integer but printed as a double with six decimals: 30 becomes
    // 30.000000, nine characters in a field of twelve.
    g_print("%8s%10u%10u%12u%12f\n", id, count, us, bytes, (double)framerate);
    g_free(id);
    g_object_unref(debug);
}

// The header takes no stream, so it can be printed for an empty list too.
struct Layout {
    const char *name;
    void (*header)();
    void (*row)(ZemStream *stream);
};

// A new layout needs its entry here and its name in the usage text in main, which is written out
// separately.
const Layout layouts[] = {
    { "plain", plain_header, plain_row },
    { "extra", extra_header, extra_row },
    { "buffering", buffering_header, buffering_row },
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        g_printerr("usage: floor-rows plain|extra|buffering\n");
        return 2;
    }
    for (const Layout &layout : layouts) {
        if (strcmp(argv[1], layout.name) != 0)
            continue;
        // Fetched only once the name has matched, so an unknown layout ends with status 2 without
        // asking for the streams.
        GList *streams = zem_stream_get_all(nullptr);
        layout.header();
        for (GList *l = streams; l; l = l->next)
            layout.row(ZEM_STREAM(l->data));
        g_list_free_full(streams, g_object_unref);
        return 0;
    }
    g_printerr("floor-rows: no layout '%s'\n", argv[1]);
    return 2;
}
