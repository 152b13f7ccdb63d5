// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// Prometheus metrics of the streams: one table of families, each a key of the
// tool's report tables or of the service's maps in base units, and the series
// that say what could be read.
#include "query/stream_metrics.h"

#include "common/autoptr.h"
#include "common/fatal.h"
#include "common/format_name.h"
#include "common/service_keys.h"
#include "common/stream_table.h"
#include "query/metric_text.h"

// Every family, in the order of the text; families[] has a row of each, at
// its place.
enum MetricFamily : int {
    streams_up,
    stream_up,
    stream_map_up,
    stream_error_info,
    stream_info,
    service_map_up,
    service_error_info,
    // The value families: each a number of one map's key.
    stream_bitrate,
    first_value = stream_bitrate,
    stream_framerate,
    stream_peers,
    stream_running,
    stream_frames,
    stream_failed_frames,
    stream_width,
    stream_height,
    stream_buffered_frames,
    stream_buffered_seconds,
    stream_buffered_bytes,
    stream_buffering_framerate,
    stream_configured_framerate,
    stream_configured_gop_length,
    stream_configured_bitrate,
    stream_configured_strength,
    stream_configured_qp_i,
    stream_configured_qp_p,
    stream_configured_qp_b,
    service_quota_soft,
    service_quota_hard,
    service_quota_buffering,
    service_encoded_limit,
    service_raw_limit,
    family_count
};

namespace {

const guint64 micro = 1000000;

// A value family's number as a report table shows it: the NTH read of COLUMN.
struct ColumnSource {
    const Table *table;
    int column;
    int nth;
};

// A value family's number as a map's key holds it: MAP a MapIndex or a
// ServiceMapIndex, KEY the place of the key's name in its table.
struct KeySource {
    int map;
    const char *const *key;
};

enum class Owner { stream, service };

struct Family {
    MetricFamily family;
    const char *name;
    const char *type;
    const char *help;
    Owner owner;
    // Of a value family, one of the two; neither for the others.
    ColumnSource column;
    KeySource key;
    // How many of the key's unit make the family's.
    guint64 unit;
};

constexpr const Table *summary = &summary_table;
constexpr const Table *buffering = &buffering_table;
// Told apart by the numbers, as a sanitizer's build takes no address for a
// constant.
constexpr ColumnSource no_column = { nullptr, -1, 0 };
constexpr KeySource no_key = { -1, nullptr };

constexpr ColumnSource column(const Table *table, int column, int nth = 0)
{
    return { table, column, nth };
}

constexpr Family stream_family(MetricFamily family, const char *name, const char *help,
                               const char *type = "gauge")
{
    return { family, name, type, help, Owner::stream, no_column, no_key, 1 };
}

constexpr Family service_family(MetricFamily family, const char *name, const char *help)
{
    return { family, name, "gauge", help, Owner::service, no_column, no_key, 1 };
}

constexpr Family column_value(MetricFamily family, const char *name, const char *help,
                              ColumnSource source, guint64 unit = 1, const char *type = "gauge")
{
    return { family, name, type, help, Owner::stream, source, no_key, unit };
}

// A key that a change of the tool writes, each of the settings map.
constexpr Family configured(MetricFamily family, const char *name, const char *help,
                            const MapKey &key, guint64 unit = 1)
{
    return { family, name, "gauge", help, Owner::stream, no_column, { map_settings, &key.name },
             unit };
}

constexpr Family service_value(MetricFamily family, const char *name, const char *help, int map,
                               const char *const *key)
{
    return { family, name, "gauge", help, Owner::service, no_column, { map, key }, 1 };
}

constexpr Family families[] = {
    stream_family(streams_up, "zem_streams_up",
                  "Whether the stream list could be had (1) or not (0)."),
    stream_family(stream_up, "zem_stream_up", "Whether the stream opens by its id."),
    stream_family(stream_map_up, "zem_stream_map_up", "Whether the stream's map could be read."),
    stream_family(stream_error_info, "zem_stream_error_info",
                  "A read of the stream that failed: the map, the error's domain, code and "
                  "message."),
    stream_family(stream_info, "zem_stream_info", "The stream's channel, identity and format."),
    service_family(service_map_up, "zem_service_map_up",
                   "Whether the service's map could be read."),
    service_family(service_error_info, "zem_service_error_info",
                   "A read of the service that failed: the map, the error's domain, code and "
                   "message."),
    column_value(stream_bitrate, "zem_stream_bitrate_bytes_per_second",
                 "The stream's measured bitrate.", column(summary, summary_bitrate), 8),
    column_value(stream_framerate, "zem_stream_frames_per_second",
                 "The stream's measured frame rate.", column(summary, summary_framerate)),
    column_value(stream_peers, "zem_stream_peers", "The stream's peers.",
                 column(summary, summary_peers)),
    column_value(stream_running, "zem_stream_running_seconds",
                 "How long the stream has been running.", column(summary, summary_duration),
                 micro),
    column_value(stream_frames, "zem_stream_frames_total", "Frames the stream has encoded.",
                 column(summary, summary_frame_count), 1, "counter"),
    column_value(stream_failed_frames, "zem_stream_failed_frames_total",
                 "Frames the stream failed to encode.", column(summary, summary_failed_frames), 1,
                 "counter"),
    column_value(stream_width, "zem_stream_width_pixels", "The stream's width.",
                 column(summary, summary_resolution)),
    column_value(stream_height, "zem_stream_height_pixels", "The stream's height.",
                 column(summary, summary_resolution, 1)),
    column_value(stream_buffered_frames, "zem_stream_buffered_frames",
                 "Frames in the stream's buffer.", column(buffering, buffering_count)),
    column_value(stream_buffered_seconds, "zem_stream_buffered_seconds",
                 "Time held in the stream's buffer.", column(buffering, buffering_us), micro),
    column_value(stream_buffered_bytes, "zem_stream_buffered_bytes",
                 "Bytes in the stream's buffer.", column(buffering, buffering_bytes)),
    column_value(stream_buffering_framerate, "zem_stream_buffering_frames_per_second",
                 "The frame rate of the stream's buffer.", column(buffering, buffering_framerate)),
    configured(stream_configured_framerate, "zem_stream_configured_frames_per_second",
               "The stream's configured frame rate.", framerate_key),
    configured(stream_configured_gop_length, "zem_stream_configured_gop_length_frames",
               "The stream's configured GOP length.", written_keys[written_gop_length]),
    configured(stream_configured_bitrate, "zem_stream_configured_bitrate_bytes_per_second",
               "The stream's configured bitrate.", written_keys[written_bitrate], 8),
    configured(stream_configured_strength, "zem_stream_configured_qvl_strength",
               "The stream's configured compression strength.",
               written_keys[written_qvl_strength]),
    configured(stream_configured_qp_i, "zem_stream_configured_iframe_qp",
               "The stream's configured I-frame quantiser.", written_keys[written_qp_i]),
    configured(stream_configured_qp_p, "zem_stream_configured_pframe_qp",
               "The stream's configured P-frame quantiser.", written_keys[written_qp_p]),
    configured(stream_configured_qp_b, "zem_stream_configured_bframe_qp",
               "The stream's configured B-frame quantiser.", written_keys[written_qp_b]),
    service_value(service_quota_soft, "zem_service_quota_soft_limit",
                  "The service's soft stream quota, in streams.", map_quota,
                  &quota_keys[quota_soft]),
    service_value(service_quota_hard, "zem_service_quota_hard_limit",
                  "The service's hard stream quota, in streams.", map_quota,
                  &quota_keys[quota_hard]),
    service_value(service_quota_buffering, "zem_service_quota_buffering_limit",
                  "The service's buffering quota, in streams.", map_quota,
                  &quota_keys[quota_buffering]),
    service_value(service_encoded_limit, "zem_service_encoded_streams_limit",
                  "The most encoded streams the service runs.", map_limits,
                  &limit_keys[limit_max_encoded]),
    service_value(service_raw_limit, "zem_service_raw_streams_limit",
                  "The most raw streams the service runs.", map_limits,
                  &limit_keys[limit_max_raw]),
};

static_assert(G_N_ELEMENTS(families) == family_count, "families[]: one row per MetricFamily");

// The first row out of its place or with the wrong sources, else -1.
constexpr int first_bad_row()
{
    for (int f = 0; f < family_count; f++) {
        const Family &row = families[f];
        int sources = (row.column.column >= 0) + (row.key.map >= 0);
        if (row.family != f || sources != (f >= first_value))
            return f;
    }
    return -1;
}

// A bad row fails the build naming its index: RowCheck<N>.
template <int bad_row> struct RowCheck {
    static_assert(bad_row < 0, "families[]: this row is not its MetricFamily's, or its sources "
                               "are wrong (a value family has one, the others none)");
};
template struct RowCheck<first_bad_row()>;

// The key of a table column's NTH read.
const MapKey &column_key(const Table &table, int column, int nth = 0)
{
    for (int r = 0; r < table.read_count; r++)
        if (table.reads[r].column == column && nth-- == 0)
            return table.reads[r].key;
    g_assert_not_reached();
}

// A value family's map, a stream's or the service's, and its key.
struct ValueKey {
    int map;
    const char *name;
};

ValueKey value_key(const Family &family)
{
    if (family.key.map >= 0)
        return { family.key.map, *family.key.key };
    const MapKey &key = column_key(*family.column.table, family.column.column, family.column.nth);
    return { key.map, key.name };
}

// Free text longer than this is cut at a character's start, so that a scrape
// job's label_value_length_limit of 200 or more keeps the device: a label is no log.
const gssize text_limit = 128;

// Text of a map's key, a number's digits or a string's own text.
char *key_text(ZemMap *map, const char *key)
{
    if (!map)
        return g_strdup("");
    g_autoptr(GVariant) value = zem_map_get_variant(map, key, nullptr);
    if (!value)
        return g_strdup("");
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
        return g_variant_dup_string(value, nullptr);
    g_autoptr(GString) text = g_string_new(nullptr);
    append_number(text, value, 1);
    return g_strdup(text->str);
}

// The maps read, held until the series are written.
struct Maps {
    ZemMap *held[query_map_count] = {};

    ~Maps()
    {
        for (ZemMap *map : held)
            if (map)
                g_object_unref(map);
    }
};

} // namespace

StreamMetrics::StreamMetrics(const Request &request, bool named)
    : request_(request), named_(named), lines_(g_new0(GString *, family_count))
{
}

StreamMetrics::~StreamMetrics()
{
    for (int f = 0; f < family_count; f++)
        if (lines_[f])
            g_string_free(lines_[f], TRUE);
    g_free(lines_);
}

// A new line of FAMILY, its name and "{" written.
GString *StreamMetrics::line(MetricFamily family)
{
    if (!lines_[family])
        lines_[family] = g_string_new(nullptr);
    GString *out = lines_[family];
    g_string_append(out, families[family].name);
    g_string_append_c(out, '{');
    return out;
}

namespace {

// After the labels: a line without any has no braces.
void close_labels(GString *out)
{
    if (out->str[out->len - 1] == '{')
        g_string_truncate(out, out->len - 1);
    else
        g_string_append_c(out, '}');
    g_string_append_c(out, ' ');
}

void end_line(GString *out, bool value)
{
    close_labels(out);
    g_string_append(out, value ? "1\n" : "0\n");
}

void append_error(GString *out, const char *map, const GError *error)
{
    append_label(out, "map", map);
    append_label(out, "domain", error ? g_quark_to_string(error->domain) : "", text_limit);
    g_autofree char *code = error ? g_strdup_printf("%d", error->code) : g_strdup("");
    append_label(out, "code", code);
    append_label(out, "message", error_text(error), text_limit);
    end_line(out, 1);
}

// The text fields' labels; SETTINGS or INFO nullptr where not read.
void append_info(GString *out, ZemMap *settings, ZemMap *info)
{
    g_autofree char *channel = key_text(settings, column_key(summary_table, summary_channel).name);
    g_autofree char *identity =
        key_text(settings, column_key(summary_table, summary_identity).name);
    append_label(out, "channel", channel);
    append_label(out, "identity", identity, text_limit);
    append_label(out, "format", settings && info ? format_name(info, format_code(settings)) : "");
    end_line(out, 1);
}

} // namespace

bool StreamMetrics::add_stream(guint32 id, ZemStream *stream, const GError *get_error)
{
    char id_text[16];
    g_snprintf(id_text, sizeof id_text, "%u", id);
    bool failed;
    if (named_) {
        failed = add_opened(id_text, stream != nullptr, get_error);
    } else {
        // A listed stream opens by its id as the tool and the Ansible plugins
        // open it, or every change to it fails.
        g_autoptr(GError) error = nullptr;
        g_autoptr(ZemStream) opened = zem_stream_get(id, &error);
        failed = add_opened(id_text, opened != nullptr, error);
    }
    if (!stream)
        return true;

    Maps read;
    failed = read_maps(stream, id_text, read.held) || failed;
    ZemMap *settings = read.held[map_settings], *info = read.held[map_info];
    if (settings || info) {
        GString *out = line(stream_info);
        append_label(out, "id", id_text);
        append_info(out, settings, info);
    }
    add_values(read.held, id_text);
    return failed;
}

bool StreamMetrics::add_opened(const char *id, bool opened, const GError *error)
{
    GString *out = line(stream_up);
    append_label(out, "id", id);
    end_line(out, opened);
    if (opened)
        return false;
    out = line(stream_error_info);
    append_label(out, "id", id);
    append_error(out, "stream", error);
    return true;
}

bool StreamMetrics::read_maps(ZemStream *stream, const char *id, ZemMap **held)
{
    bool failed = false;
    for (int m = 0; m < map_count; m++) {
        if (!request_.maps[m])
            continue;
        g_autoptr(GError) error = nullptr;
        held[m] = map_fetches[m](stream, &error);
        GString *out = line(stream_map_up);
        append_label(out, "id", id);
        append_label(out, "map", map_names[m]);
        end_line(out, held[m] != nullptr);
        if (held[m])
            continue;
        failed = true;
        out = line(stream_error_info);
        append_label(out, "id", id);
        append_error(out, map_names[m], error);
    }
    return failed;
}

void StreamMetrics::add_values(ZemMap *const *maps, const char *id)
{
    g_autoptr(GString) number = g_string_new(nullptr);
    for (int f = first_value; f < family_count; f++) {
        ValueKey key = value_key(families[f]);
        ZemMap *map = maps[key.map];
        g_autoptr(GVariant) value = map ? zem_map_get_variant(map, key.name, nullptr) : nullptr;
        g_string_truncate(number, 0);
        if (!value || !append_number(number, value, families[f].unit))
            continue;
        GString *out = line(MetricFamily(f));
        if (id)
            append_label(out, "id", id);
        close_labels(out);
        g_string_append_len(out, number->str, (gssize)number->len);
        g_string_append_c(out, '\n');
    }
}

void StreamMetrics::add_list(bool up)
{
    GString *out = line(streams_up);
    end_line(out, up);
}

bool StreamMetrics::add_service()
{
    using ServiceFetch = ZemMap *(*)(GError **);
    const ServiceFetch fetch[] = { zem_stream_get_quota, zem_stream_get_limit };
    Maps read;
    bool failed = false;
    for (int m = map_quota; m < query_map_count; m++) {
        g_autoptr(GError) error = nullptr;
        read.held[m] = fetch[m - map_quota](&error);
        const char *name = map_names[m];
        GString *out = line(service_map_up);
        append_label(out, "map", name);
        end_line(out, read.held[m] != nullptr);
        if (read.held[m])
            continue;
        failed = true;
        append_error(line(service_error_info), name, error);
    }
    add_values(read.held, nullptr);
    return failed;
}

GString *StreamMetrics::text() const
{
    GString *text = g_string_new(nullptr);
    // The streams' families, then the service's.
    for (int i = 0; i < 2 * family_count; i++) {
        int f = i % family_count;
        bool of_service = families[f].owner == Owner::service;
        if (!lines_[f] || of_service != (i >= family_count))
            continue;
        g_string_append_printf(text, "# HELP %s %s\n# TYPE %s %s\n", families[f].name,
                               families[f].help, families[f].name, families[f].type);
        g_string_append_len(text, lines_[f]->str, lines_[f]->len);
    }
    return text;
}
