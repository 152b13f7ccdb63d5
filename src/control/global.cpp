// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// Service-wide requests: a key frame on the global stream, the stream quota and
// the stream limits, the last two read back and printed once the service took them.
#include "control/global.h"

#include <initializer_list>

#include "common/autoptr.h"
#include "common/fatal.h"
#include "common/service_keys.h"

namespace {

// Whether the call failed. An error left beside a success is dropped so
// that the next call starts with an empty slot.
bool failed(gboolean ok, GError *&error)
{
    if (ok)
        g_clear_error(&error);
    return !ok;
}

struct Entry {
    const char *key;
    gint32 value;
    bool present;
};

// Values keep their bits: a negative option arrives as two's complement.
ZemMap *request_map(std::initializer_list<Entry> entries)
{
    ZemMap *map = zem_map_new();
    for (const Entry &e : entries)
        if (e.present)
            zem_map_set_uint32(map, e.key, (guint32)e.value);
    return map;
}

} // namespace

void force_global_key_frame()
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(ZemStream) global = zem_stream_get(0, &error);
    if (failed(global != nullptr, error))
        fatal("Failed fetching the global stream: %s\n", error_text(error));
    if (failed(zem_stream_attach(global, nullptr, &error), error))
        fatal("Failed attaching to the global stream: %s\n", error_text(error));
    if (failed(zem_stream_force_key_frame(global, &error), error))
        fatal("Failed forcing keyframe: %s\n", error_text(error));
}

// 0 is a quota option's "not given" (its default), so it cannot be a value.
// What is printed is what the service holds afterwards, never the request.
void apply_stream_quota(gint32 q_soft, gint32 q_hard, gint32 q_buffering)
{
    g_autoptr(ZemMap) request = request_map({
        { quota_keys[quota_soft], q_soft, q_soft != 0 },
        { quota_keys[quota_hard], q_hard, q_hard != 0 },
        { quota_keys[quota_buffering], q_buffering, q_buffering != 0 },
    });
    g_autoptr(GError) error = nullptr;
    if (failed(zem_stream_set_quota(request, &error), error))
        fatal("Failed to set quota: %s\n", error_text(error));
    g_autoptr(ZemMap) in_force = zem_stream_get_quota(&error);
    if (failed(in_force != nullptr, error))
        fatal("Failed to get quota: %s\n", error_text(error));
    zem_map_dump(in_force);
}

// A limit option's "not given" is -1: a negative limit is left out, and 0
// is a limit.
void apply_stream_limits(gint32 l_max_encoded, gint32 l_max_raw)
{
    g_autoptr(ZemMap) request = request_map({
        { limit_keys[limit_max_encoded], l_max_encoded, l_max_encoded >= 0 },
        { limit_keys[limit_max_raw], l_max_raw, l_max_raw >= 0 },
    });
    g_autoptr(GError) error = nullptr;
    if (failed(zem_stream_set_limit(request, &error), error))
        fatal("Failed to set max stream limit: %s\n", error_text(error));
    g_autoptr(ZemMap) in_force = zem_stream_get_limit(&error);
    if (failed(in_force != nullptr, error))
        fatal("Failed to get limit: %s\n", error_text(error));
    zem_map_dump(in_force);
}
