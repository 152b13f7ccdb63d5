// Service-wide requests: a key frame on the global stream, the stream quota and
// the stream limits, the last two read back and printed once the service took them.
#include "control/global.h"

#include <initializer_list>

#include "common/autoptr.h"
#include "common/fatal.h"

namespace {

// Ends the run unless the call succeeded; an error left beside a success is
// dropped so that the next call starts with an empty slot.
void expect(gboolean ok, GError *&error, const char *failure)
{
    if (!ok)
        fatal(failure, error_text(error));
    g_clear_error(&error);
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
    const char *send_failed;
    const char *read_failed;
};

const ServiceMap quota = {
    zem_stream_set_quota, zem_stream_get_quota,
    "Failed to set quota: %s\n", "Failed to get quota: %s\n",
};
const ServiceMap limits = {
    zem_stream_set_limit, zem_stream_get_limit,
    "Failed to set max stream limit: %s\n", "Failed to get limit: %s\n",
};

// What is printed is what the service holds afterwards, never the request.
void send_and_read_back(const ServiceMap &s, ZemMap *request)
{
    g_autoptr(GError) error = nullptr;
    expect(s.send(request, &error), error, s.send_failed);
    g_autoptr(ZemMap) in_force = s.read(&error);
    expect(in_force != nullptr, error, s.read_failed);
    zem_map_dump(in_force);
}

} // namespace

void force_global_key_frame()
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(ZemStream) global = zem_stream_get(0, &error);
    expect(global != nullptr, error, "Failed fetching the global stream: %s\n");
    expect(zem_stream_attach(global, nullptr, &error), error,
           "Failed attaching to the global stream: %s\n");
    expect(zem_stream_force_key_frame(global, &error), error, "Failed forcing keyframe: %s\n");
}

// A zero quota value is never sent.
void apply_stream_quota(gint32 q_soft, gint32 q_hard, gint32 q_buffering)
{
    g_autoptr(ZemMap) request = request_map({
        { "global.soft.limit", q_soft, q_soft != 0 },
        { "global.hard.limit", q_hard, q_hard != 0 },
        { "global.buffering.limit", q_buffering, q_buffering != 0 },
    });
    send_and_read_back(quota, request);
}

// A negative limit is left out; 0 is a limit and is sent.
void apply_stream_limits(gint32 l_max_encoded, gint32 l_max_raw)
{
    g_autoptr(ZemMap) request = request_map({
        { "global.max.streams.limit.encoded", l_max_encoded, l_max_encoded >= 0 },
        { "global.max.streams.limit.raw", l_max_raw, l_max_raw >= 0 },
    });
    send_and_read_back(limits, request);
}
