// Changes of one running stream's encoding parameters. A map of the stream,
// fetched anew for each change, picks the route: direct setter, one-key
// settings map, or refusal.
#include "control/setters.h"

#include <optional>

#include "common/autoptr.h"
#include "common/fatal.h"
#include "common/stream_table.h"

namespace {

using DirectSetter = gboolean (*)(ZemStream *, guint32, GError **);

// The two ways a change reaches the stream; a refusal is the caller's, made
// before either is tried.
enum class Route { direct, one_key };

// Which call of a change failed, for the caller's message, or none did.
enum class Failed { none, direct, one_key };

bool framerate_refused(ZemMap *info)
{
    return !zem_map_get_boolean(info, route_keys[route_dynamic_framerate].name, FALSE) &&
           !zem_map_get_uint32(info, route_keys[route_fps_mode].name, 0);
}

// No route: the change is refused. Both keys are read even when
// "dynamic.gop" alone decides: the calls into the library are part of what
// the program does (the recorder traces them), and the device's program
// makes both.
std::optional<Route> gop_route(ZemMap *settings)
{
    gboolean dynamic = zem_map_get_boolean(settings, route_keys[route_dynamic_gop].name, FALSE);
    guint32 mode = zem_map_get_uint32(settings, route_keys[route_gop_mode].name, 0);
    if (dynamic)
        return Route::one_key;
    if (mode)
        return Route::direct;
    return std::nullopt;
}

// Only mode 3 takes the direct setter; any other mode, or none, the map.
Route rc_mode_route(ZemMap *settings)
{
    guint32 mode = zem_map_get_uint32(settings, route_keys[route_rc_mode].name, 0);
    return mode == 3 ? Route::direct : Route::one_key;
}

// A parameter that can take either route: its direct setter and its key in
// a one-key map. The three others have only a key, and the frame rate, whose
// value is a double, only its setter.
struct EitherRoute {
    DirectSetter direct;
    const char *key;
};

const EitherRoute gop_length_row = { zem_stream_set_gop_length,
                                     written_keys[written_gop_length].name };
const EitherRoute bitrate_row = { zem_stream_set_bitrate, written_keys[written_bitrate].name };
const EitherRoute qp_i_row = { zem_stream_set_qp, written_keys[written_qp_i].name };

// One message for either map: it names the info map even when the settings
// map was fetched.
ZemMap *fetch_map(ZemMap *(*fetch)(ZemStream *, GError **), ZemStream *stream, guint32 id)
{
    g_autoptr(GError) error = nullptr;
    ZemMap *map = fetch(stream, &error);
    if (!map)
        fatal("Failed to get stream info %u: %s", id, error_text(error));
    return map;
}

// The value keeps its bits: a negative option arrives as two's complement.
bool apply_one_key_map(ZemStream *stream, const char *key, gint32 option, GError **error)
{
    g_autoptr(ZemMap) map = zem_map_new();
    zem_map_set_uint32(map, key, (guint32)option);
    return zem_stream_set_settings(stream, map, error);
}

Failed apply(const EitherRoute &p, Route route, ZemStream *stream, gint32 option,
             GError **error)
{
    if (route == Route::one_key)
        return apply_one_key_map(stream, p.key, option, error) ? Failed::none : Failed::one_key;
    return p.direct(stream, (guint32)option, error) ? Failed::none : Failed::direct;
}

// The route that the settings' "rc.mode" picks.
Failed apply_by_rc_mode(const EitherRoute &p, ZemStream *stream, guint32 id, gint32 option,
                        GError **error)
{
    g_autoptr(ZemMap) settings = fetch_map(zem_stream_get_settings, stream, id);
    return apply(p, rc_mode_route(settings), stream, option, error);
}

} // namespace

void apply_framerate(ZemStream *stream, guint32 id, gdouble framerate)
{
    g_autoptr(ZemMap) info = fetch_map(zem_stream_get_info, stream, id);
    if (framerate_refused(info))
        fatal("Failed to set framerate for stream %u: Dynamic framerate is off", id);
    g_autoptr(GError) error = nullptr;
    if (!zem_stream_set_framerate(stream, framerate, &error))
        fatal("Failed to set framerate for stream %u: %s", id, error_text(error));
}

void apply_gop_length(ZemStream *stream, guint32 id, gint32 gop_length)
{
    g_autoptr(ZemMap) settings = fetch_map(zem_stream_get_settings, stream, id);
    std::optional<Route> route = gop_route(settings);
    if (!route)
        fatal("Not supported updating gop for stream: %u", id);
    g_autoptr(GError) error = nullptr;
    if (apply(gop_length_row, *route, stream, gop_length, &error) != Failed::none)
        fatal("Failed to set gop length for stream %u: %s", id, error_text(error));
}

void apply_bitrate(ZemStream *stream, guint32 id, gint32 bitrate)
{
    g_autoptr(GError) error = nullptr;
    switch (apply_by_rc_mode(bitrate_row, stream, id, bitrate, &error)) {
    case Failed::none:
        break;
    case Failed::direct:
        fatal("Failed to set bitrate for stream %u: %s", id, error_text(error));
    case Failed::one_key:
        fatal("Failed to set bitrate for stream %u: %s\n", id, error_text(error));
    }
}

void apply_qvl_strength(ZemStream *stream, guint32 id, gint32 strength)
{
    g_autoptr(GError) error = nullptr;
    if (!apply_one_key_map(stream, written_keys[written_qvl_strength].name, strength, &error))
        fatal("Failed to set qvl-strength for stream %u: %s\n", id, error_text(error));
}

void apply_qp_i(ZemStream *stream, guint32 id, gint32 qp)
{
    g_autoptr(GError) error = nullptr;
    switch (apply_by_rc_mode(qp_i_row, stream, id, qp, &error)) {
    case Failed::none:
        break;
    case Failed::direct:
        fatal("Failed to set qp.i for stream %u: %s", id, error_text(error));
    case Failed::one_key:
        fatal("Failed to set qp.i for stream %u: %s\n", id, error_text(error));
    }
}

void apply_qp_p(ZemStream *stream, guint32 id, gint32 qp)
{
    g_autoptr(GError) error = nullptr;
    if (!apply_one_key_map(stream, written_keys[written_qp_p].name, qp, &error))
        fatal("Failed to set qp.p for stream %u: %s\n", id, error_text(error));
}

void apply_qp_b(ZemStream *stream, guint32 id, gint32 qp)
{
    g_autoptr(GError) error = nullptr;
    if (!apply_one_key_map(stream, written_keys[written_qp_b].name, qp, &error))
        fatal("Failed to set qp.b for stream %u: %s\n", id, error_text(error));
}
