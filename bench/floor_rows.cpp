// Row floor: the formatting and printing calls that one table row needs, for
// N rows of the benchmark's fixed values, and nothing else.
#include <glib.h>
#include <stdlib.h>
#include <string.h>

namespace {

// The benchmark's service file holds these values in every stream.
constexpr guint channel = 1, width = 1920, height = 1080, framerate = 30;
constexpr guint bitrate = 2000000, peers = 2, frame_count = 111690, failed = 3;
constexpr guint canvas = 5, buf_count = 12, buf_us = 400000, buf_bytes = 1572864;
constexpr gint64 duration_us = 3723500000;
const char format[] = "h264";
const char identity[] = "lobby";

void plain_header()
{
    g_print("\033[1m%7s%8s%12s%12s%11s%12s%8s%11s\033[0m\n", "Channel", "Id", "Resolution",
            "Format", "Framerate", "Bitrate", "Peers", "Identity");
}

void plain_row(guint id)
{
    char *id_cell = g_strdup_printf("0x%04x", id);
    char *resolution = g_strdup_printf("%ux%u", width, height);
    g_print("%7u%8s%12s%12s%11u%12u", channel, id_cell, resolution, format, framerate, bitrate);
    g_print("%8u   %s\n", peers, identity);
    g_free(resolution);
    g_free(id_cell);
}

void extra_header()
{
    g_print("\033[1m%7s%8s%14s%12s%12s%12s%10s%12s%10s%7s%11s\033[0m\n", "Channel", "Id",
            "Resolution", "Format", "Framerate", "Duration", "Bitrate", "Frame Cnt",
            "Fail Cnt", "Buffer", "Identity");
}

void extra_row(guint id)
{
    char *id_cell = g_strdup_printf("0x%04x", id);
    char *resolution = g_strdup_printf("%ux%u", width, height);
    guint32 s = (guint32)(duration_us / 1000000);
    char *duration = g_strdup_printf("%u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
    g_print("%7u%8s%14s%12s%12u%12s%10u", channel, id_cell, resolution, format, framerate,
            duration, bitrate);
    g_print("%12u%10u", frame_count, failed);
    g_print("%7u", canvas);
    g_print("   %s\n", identity);
    g_free(duration);
    g_free(resolution);
    g_free(id_cell);
}

void buffering_header()
{
    g_print("\033[1m%8s%10s%10s%12s%12s\033[0m\n", "Id", "BufCount", "us", "Bytes", "Framerate");
}

void buffering_row(guint id)
{
    char *id_cell = g_strdup_printf("0x%04x", id);
    g_print("%8s%10u%10u%12u%12f\n", id_cell, buf_count, buf_us, buf_bytes, (double)framerate);
    g_free(id_cell);
}

struct Layout {
    const char *name;
    void (*header)();
    void (*row)(guint id);
};

const Layout layouts[] = {
    { "plain", plain_header, plain_row },
    { "extra", extra_header, extra_row },
    { "buffering", buffering_header, buffering_row },
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        g_printerr("usage: floor-rows plain|extra|buffering N\n");
        return 2;
    }
    for (const Layout &layout : layouts) {
        if (strcmp(argv[1], layout.name) != 0)
            continue;
        guint n = (guint)strtoul(argv[2], nullptr, 10);
        layout.header();
        for (guint id = 1; id <= n; id++)
            layout.row(id);
        return 0;
    }
    g_printerr("floor-rows: no layout '%s'\n", argv[1]);
    return 2;
}
