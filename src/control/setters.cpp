// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// Changes of one running stream's encoding parameters. A map of the stream,
// fetched anew for each change, picks the route: direct setter, one-key
// settings map, or refusal. What a change fetched or made stays in its own
// frame until it returns: a failure ends the run with all of it still held.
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
ZemMap *one_key_map(const char *key, gint32 option)
{
    ZemMap *map = zem_map_new();
    zem_map_set_uint32(map, key, (guint32)option);
    return map;
}

// The route's one call; a one-key map goes to the caller's holder `sent`.
bool applied(const EitherRoute &p, Route route, ZemStream *stream, gint32 option, ZemMap *&sent,
             GError **error)
{
    if (route == Route::direct)
        return p.direct(stream, (guint32)option, error);
    sent = one_key_map(p.key, option);
    return zem_stream_set_settings(stream, sent, error);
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
    g_autoptr(ZemMap) sent = nullptr;
    if (!applied(gop_length_row, *route, stream, gop_length, sent, &error))
        fatal("Failed to set gop length for stream %u: %s", id, error_text(error));
}

// "rc.mode" picks the route, and the route the message: only the map's ends in
// a newline.
void apply_bitrate(ZemStream *stream, guint32 id, gint32 bitrate)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(ZemMap) settings = fetch_map(zem_stream_get_settings, stream, id);
    Route route = rc_mode_route(settings);
    g_autoptr(ZemMap) sent = nullptr;
    if (applied(bitrate_row, route, stream, bitrate, sent, &error))
        return;
    if (route == Route::direct)
        fatal("Failed to set bitrate for stream %u: %s", id, error_text(error));
    fatal("Failed to set bitrate for stream %u: %s\n", id, error_text(error));
}

void apply_qvl_strength(ZemStream *stream, guint32 id, gint32 strength)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(ZemMap) sent = one_key_map(written_keys[written_qvl_strength].name, strength);
    if (!zem_stream_set_settings(stream, sent, &error))
        fatal("Failed to set qvl-strength for stream %u: %s\n", id, error_text(error));
}

void apply_qp_i(ZemStream *stream, guint32 id, gint32 qp)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(ZemMap) settings = fetch_map(zem_stream_get_settings, stream, id);
    Route route = rc_mode_route(settings);
    g_autoptr(ZemMap) sent = nullptr;
    if (applied(qp_i_row, route, stream, qp, sent, &error))
        return;
    if (route == Route::direct)
        fatal("Failed to set qp.i for stream %u: %s", id, error_text(error));
    fatal("Failed to set qp.i for stream %u: %s\n", id, error_text(error));
}

void apply_qp_p(ZemStream *stream, guint32 id, gint32 qp)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(ZemMap) sent = one_key_map(written_keys[written_qp_p].name, qp);
    if (!zem_stream_set_settings(stream, sent, &error))
        fatal("Failed to set qp.p for stream %u: %s\n", id, error_text(error));
}

void apply_qp_b(ZemStream *stream, guint32 id, gint32 qp)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(ZemMap) sent = one_key_map(written_keys[written_qp_b].name, qp);
    if (!zem_stream_set_settings(stream, sent, &error))
        fatal("Failed to set qp.b for stream %u: %s\n", id, error_text(error));
}
