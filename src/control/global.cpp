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

struct ServiceMap {
    gboolean (*send)(ZemMap *, GError **);
    ZemMap *(*read)(GError **);
};

const ServiceMap quota = { zem_stream_set_quota, zem_stream_get_quota };
const ServiceMap limits = { zem_stream_set_limit, zem_stream_get_limit };

// Which call failed, for the caller's message, or none did.
enum class Failed { none, send, read };

// What is printed is what the service holds afterwards, never the request.
Failed send_and_read_back(const ServiceMap &s, ZemMap *request, GError *&error)
{
    if (failed(s.send(request, &error), error))
        return Failed::send;
    g_autoptr(ZemMap) in_force = s.read(&error);
    if (failed(in_force != nullptr, error))
        return Failed::read;
    zem_map_dump(in_force);
    return Failed::none;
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
void apply_stream_quota(gint32 q_soft, gint32 q_hard, gint32 q_buffering)
{
    g_autoptr(ZemMap) request = request_map({
        { quota_keys[quota_soft], q_soft, q_soft != 0 },
        { quota_keys[quota_hard], q_hard, q_hard != 0 },
        { quota_keys[quota_buffering], q_buffering, q_buffering != 0 },
    });
    g_autoptr(GError) error = nullptr;
    switch (send_and_read_back(quota, request, error)) {
    case Failed::none:
        break;
    case Failed::send:
        fatal("Failed to set quota: %s\n", error_text(error));
    case Failed::read:
        fatal("Failed to get quota: %s\n", error_text(error));
    }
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
    switch (send_and_read_back(limits, request, error)) {
    case Failed::none:
        break;
    case Failed::send:
        fatal("Failed to set max stream limit: %s\n", error_text(error));
    case Failed::read:
        fatal("Failed to get limit: %s\n", error_text(error));
    }
}
