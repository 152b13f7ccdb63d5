// Changes of one running stream's encoding parameters. A map of the stream,
// fetched anew for each change, picks the route: direct setter, one-key
// settings map, or refusal.
#include "control/setters.h"

#include "common/autoptr.h"
#include "common/fatal.h"

namespace {

enum class Route { refused, direct, one_key };

using MapFetch = ZemMap *(*)(ZemStream *, GError **);
using Decision = Route (*)(ZemMap *);
using DirectSetter = gboolean (*)(ZemStream *, guint32, GError **);

Route framerate_route(ZemMap *info)
{
    if (zem_map_get_boolean(info, "dynamic.framerate", FALSE))
        return Route::direct;
    return zem_map_get_uint32(info, "qvl.fps_mode", 0) ? Route::direct : Route::refused;
}

// Both keys are read even when "dynamic.gop" alone decides.
Route gop_route(ZemMap *settings)
{
    gboolean dynamic = zem_map_get_boolean(settings, "dynamic.gop", FALSE);
    guint32 mode = zem_map_get_uint32(settings, "qvl.gop_mode", 0);
    if (dynamic)
        return Route::one_key;
    return mode ? Route::direct : Route::refused;
}

// Only mode 3 takes the direct setter; any other mode, or none, the map.
Route rc_mode_route(ZemMap *settings)
{
    return zem_map_get_uint32(settings, "rc.mode", 0) == 3 ? Route::direct : Route::one_key;
}

// A row of the route table, with the messages of its failures. Without a map
// to consult the route is always the one-key map.
struct Parameter {
    MapFetch consult;
    Decision decide;
    DirectSetter direct;
    const char *key;
    const char *refusal;
    const char *direct_failed;
    const char *map_refused;
};

// The frame rate is no row: its value is a double and it has no map route.
const Parameter gop_length_row = {
    zem_stream_get_settings, gop_route, zem_stream_set_gop_length, "gop_length",
    "Not supported updating gop for stream: %u",
    "Failed to set gop length for stream %u: %s",
    "Failed to set gop length for stream %u: %s",
};
const Parameter bitrate_row = {
    zem_stream_get_settings, rc_mode_route, zem_stream_set_bitrate, "bitrate", nullptr,
    "Failed to set bitrate for stream %u: %s",
    "Failed to set bitrate for stream %u: %s\n",
};
const Parameter qvl_strength_row = {
    nullptr, nullptr, nullptr, "qvl.strength", nullptr, nullptr,
    "Failed to set qvl-strength for stream %u: %s\n",
};
const Parameter qp_i_row = {
    zem_stream_get_settings, rc_mode_route, zem_stream_set_qp, "qp.i", nullptr,
    "Failed to set qp.i for stream %u: %s",
    "Failed to set qp.i for stream %u: %s\n",
};
const Parameter qp_p_row = {
    nullptr, nullptr, nullptr, "qp.p", nullptr, nullptr,
    "Failed to set qp.p for stream %u: %s\n",
};
const Parameter qp_b_row = {
    nullptr, nullptr, nullptr, "qp.b", nullptr, nullptr,
    "Failed to set qp.b for stream %u: %s\n",
};

// One message for either map: it names the info map even when the settings
// map was fetched.
ZemMap *fetch_map(MapFetch fetch, ZemStream *stream, guint32 id)
{
    g_autoptr(GError) error = nullptr;
    ZemMap *map = fetch(stream, &error);
    if (!map)
        fatal("Failed to get stream info %u: %s", id, error_text(error));
    return map;
}

void apply_one_key_map(ZemStream *stream, guint32 id, const char *key, guint32 value,
                       const char *refused)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(ZemMap) map = zem_map_new();
    zem_map_set_uint32(map, key, value);
    if (!zem_stream_set_settings(stream, map, &error))
        fatal(refused, id, error_text(error));
}

void apply_directly(const Parameter &p, ZemStream *stream, guint32 id, guint32 value)
{
    g_autoptr(GError) error = nullptr;
    if (!p.direct(stream, value, &error))
        fatal(p.direct_failed, id, error_text(error));
}

// The value keeps its bits: a negative option arrives as two's complement.
void apply(const Parameter &p, ZemStream *stream, guint32 id, gint32 option)
{
    guint32 value = (guint32)option;
    g_autoptr(ZemMap) map = p.consult ? fetch_map(p.consult, stream, id) : nullptr;
    switch (map ? p.decide(map) : Route::one_key) {
    case Route::refused:
        fatal(p.refusal, id);
    case Route::direct:
        apply_directly(p, stream, id, value);
        break;
    case Route::one_key:
        apply_one_key_map(stream, id, p.key, value, p.map_refused);
        break;
    }
}

} // namespace

void apply_framerate(ZemStream *stream, guint32 id, gdouble framerate)
{
    g_autoptr(ZemMap) info = fetch_map(zem_stream_get_info, stream, id);
    if (framerate_route(info) == Route::refused)
        fatal("Failed to set framerate for stream %u: Dynamic framerate is off", id);
    g_autoptr(GError) error = nullptr;
    if (!zem_stream_set_framerate(stream, framerate, &error))
        fatal("Failed to set framerate for stream %u: %s", id, error_text(error));
}

void apply_gop_length(ZemStream *stream, guint32 id, gint32 gop_length)
{
    apply(gop_length_row, stream, id, gop_length);
}

void apply_bitrate(ZemStream *stream, guint32 id, gint32 bitrate)
{
    apply(bitrate_row, stream, id, bitrate);
}

void apply_qvl_strength(ZemStream *stream, guint32 id, gint32 strength)
{
    apply(qvl_strength_row, stream, id, strength);
}

void apply_qp_i(ZemStream *stream, guint32 id, gint32 qp)
{
    apply(qp_i_row, stream, id, qp);
}

void apply_qp_p(ZemStream *stream, guint32 id, gint32 qp)
{
    apply(qp_p_row, stream, id, qp);
}

void apply_qp_b(ZemStream *stream, guint32 id, gint32 qp)
{
    apply(qp_b_row, stream, id, qp);
}
