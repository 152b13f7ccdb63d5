// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// A stream's maps, or the service's own, read into one JSON object; a failed
// read becomes an entry of its "errors" member, never the end of the run.
#include "query/stream_json.h"

#include "common/autoptr.h"
#include "common/fatal.h"
#include "common/format_name.h"
#include "common/service_keys.h"
#include "common/tool_keys.h"
#include "query/value_json.h"

const MapFetch map_fetches[map_count] = {
    zem_stream_get_settings,
    zem_stream_get_info,
    zem_stream_get_debug,
};

namespace {

ZemMap *debug_of_no_stream(GError **error)
{
    return zem_stream_get_debug(nullptr, error);
}

// zem-stream-ctrl reads no key of the debug map of no stream, and what it
// holds is the library's matter.
const char *const no_keys[] = { nullptr };

struct ServiceMap {
    int index;
    ZemMap *(*fetch)(GError **);
    const char *const *default_keys;
};

// In the order of the service's object.
const ServiceMap service_maps[] = {
    { map_quota, zem_stream_get_quota, quota_keys },
    { map_limits, zem_stream_get_limit, limit_keys },
    { map_debug, debug_of_no_stream, no_keys },
};

// The domain and code only where the library left an error.
JsonNode *error_json(const GError *error)
{
    JsonObject *object = json_object_new();
    json_object_set_member(object, "message", text_json(error_text(error)));
    if (error) {
        json_object_set_member(object, "domain", text_json(g_quark_to_string(error->domain)));
        json_object_set_int_member(object, "code", error->code);
    }
    JsonNode *node = json_node_new(JSON_NODE_OBJECT);
    json_node_take_object(node, object);
    return node;
}

// The maps read, held until the format is taken from them.
struct Maps {
    ZemMap *held[map_count] = {};

    ~Maps()
    {
        for (ZemMap *map : held)
            if (map)
                g_object_unref(map);
    }
};

// A failure's entry in *ERRORS, made at the first one.
void add_error(JsonObject **errors, const char *what, const GError *error)
{
    if (!*errors)
        *errors = json_object_new();
    json_object_set_member(*errors, what, error_json(error));
}

// By default the keys zem-stream-ctrl reads and writes.
const char *const *map_keys(const Request &request, int m)
{
    return request.keys[m] ? request.keys[m] : tool_keys((MapIndex)m, key_read | key_written);
}

} // namespace

const char *const map_names[query_map_count] = { "settings", "info", "debug", "quota",
                                                   "limits" };

StreamJson::StreamJson(const Request &request)
    : request_(request),
      maps_{ MapJson(map_keys(request, map_settings)), MapJson(map_keys(request, map_info)),
             MapJson(map_keys(request, map_debug)) },
      node_(json_node_new(JSON_NODE_OBJECT))
{
}

StreamJson::~StreamJson()
{
    json_node_unref(node_);
}

JsonNode *StreamJson::read(guint32 id, ZemStream *stream, const GError *get_error, bool *failed)
{
    Maps read;
    ZemMap **maps = read.held;
    JsonObject *errors = nullptr;
    for (int m = 0; stream && m < map_count; m++) {
        if (!request_.maps[m])
            continue;
        g_autoptr(GError) error = nullptr;
        maps[m] = map_fetches[m](stream, &error);
        if (maps[m])
            maps_[m].read(maps[m]);
        else
            add_error(&errors, map_names[m], error);
    }
    if (!stream)
        add_error(&errors, "stream", get_error);
    const char *format = maps[map_settings] && maps[map_info]
        ? format_name(maps[map_info], format_code(maps[map_settings]))
        : nullptr;

    // Without an error every stream has the same members: the request's maps
    // and the format where both its maps are asked for.
    if (errors || !id_) {
        rebuild(id, maps, format, errors);
        *failed = *failed || errors != nullptr;
    } else {
        json_node_set_int(id_, id);
        if (format_)
            set_text_json(format_, format);
    }
    return node_;
}

void StreamJson::rebuild(guint32 id, ZemMap *const read[map_count], const char *format,
                         JsonObject *errors)
{
    JsonObject *object = json_object_new();
    json_object_set_int_member(object, "id", id);
    for (int m = 0; m < map_count; m++)
        if (read[m])
            json_object_set_member(object, map_names[m], json_node_ref(maps_[m].node()));
    if (format)
        json_object_set_member(object, "format", text_json(format));
    if (errors)
        json_object_set_object_member(object, "errors", errors);
    id_ = errors ? nullptr : json_object_get_member(object, "id");
    format_ = errors || !format ? nullptr : json_object_get_member(object, "format");
    json_node_take_object(node_, object);
}

JsonNode *service_json(const Request &request, bool *failed)
{
    JsonObject *object = json_object_new();
    JsonObject *errors = nullptr;
    for (const ServiceMap &s : service_maps) {
        g_autoptr(GError) error = nullptr;
        g_autoptr(ZemMap) map = s.fetch(&error);
        if (!map) {
            add_error(&errors, map_names[s.index], error);
            continue;
        }
        MapJson json(request.keys[s.index] ? request.keys[s.index] : s.default_keys);
        json.read(map);
        json_object_set_member(object, map_names[s.index], json_node_ref(json.node()));
    }
    if (errors)
        json_object_set_object_member(object, "errors", errors);
    *failed = errors != nullptr;
    JsonNode *node = json_node_new(JSON_NODE_OBJECT);
    json_node_take_object(node, object);
    return node;
}
