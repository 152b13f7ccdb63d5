// The buffering table: four figures from each stream's debug map, one line
// per stream.
#include "report/buffering.h"

#include "common/all_streams.h"
#include "common/autoptr.h"

namespace {

// A stream without a debug map has no line.
void print_buffering_line(ZemStream *stream)
{
    g_autoptr(ZemMap) debug = zem_stream_get_debug(stream, nullptr);
    if (!debug)
        return;

    g_autofree char *id = g_strdup_printf("0x%04x", zem_stream_get_id(stream));
    guint32 us = zem_map_get_uint32(debug, "buffering.us", 0);
    guint32 count = zem_map_get_uint32(debug, "buffering.count", 0);
    guint32 bytes = zem_map_get_uint32(debug, "buffering.bytes", 0);
    guint32 framerate = zem_map_get_uint32(debug, "buffering.framerate", 0);
    g_print("%8s%10u%10u%12u%12f\n", id, count, us, bytes, (double)framerate);
}

} // namespace

void list_stream_debug()
{
    g_autolist(ZemStream) streams = get_all_streams();

    g_print("\033[1m%8s%10s%10s%12s%12s\033[0m\n", "Id", "BufCount", "us", "Bytes", "Framerate");
    for (GList *l = streams; l; l = l->next)
        print_buffering_line(ZEM_STREAM(l->data));
}
