// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// zem-stream-query: the streams of the device's stream service as JSON, for
// scripts. It only reads: no setter, no attach.
#include <stdio.h>

#include "common/all_streams.h"
#include "common/autoptr.h"
#include "common/fatal.h"
#include "common/program.h"
#include "common/stream_id.h"
#include "query/arg_text.h"
#include "query/json_text.h"
#include "query/replace_file.h"
#include "query/select_keys.h"
#include "query/stream_json.h"
#include "query/stream_metrics.h"

namespace {

const char summary[] = "Show active streams as JSON, for scripts";
const char description[] =
    "MAP is settings, info or debug. Without a --select key for it, each map's\n"
    "keys are the ones zem-stream-ctrl reads from it or writes. FORMAT is json\n"
    "(one array), jsonl (one object a line) or prometheus (metrics, with the\n"
    "service's quota and limits). Exit status: 0 all read, 2 printed with\n"
    "errors, 1 nothing printed.\n"
    "\n"
    "Examples:\n"
    "  zem-stream-query\n"
    "  zem-stream-query -i 42 -m debug\n"
    "  zem-stream-query -s statistics.bitrate,identity\n"
    "  zem-stream-query -s settings:bitrate,gop_length -s info:statistics.bitrate\n"
    "  zem-stream-query --format=jsonl\n"
    "  zem-stream-query --service-state\n"
    "  zem-stream-query --ids\n"
    "  zem-stream-query --format=prometheus -m settings -m info -m debug";

enum class Format { json, jsonl, prometheus };

struct FormatName {
    const char *name;
    Format format;
};

const FormatName formats[] = {
    { "json", Format::json }, { "jsonl", Format::jsonl }, { "prometheus", Format::prometheus },
};

struct Options {
    char **ids = nullptr;
    char **maps = nullptr;
    char **select = nullptr;
    char *format = nullptr;
    gboolean ids_only = FALSE;
    gboolean service_state = FALSE;
    char *output = nullptr;
    gboolean version = FALSE;

    ~Options()
    {
        g_strfreev(ids);
        g_strfreev(maps);
        g_strfreev(select);
        g_free(format);
        g_free(output);
    }
};

// The result indexes map_names and Request::maps alike, so "info" gives 1. The match is exact,
// letter case included; -1 means no such map.
int map_index(const char *name)
{
    for (int m = 0; m < map_count; m++)
        if (g_strcmp0(name, map_names[m]) == 0)
            return m;
    return -1;
}

Format format_of(const char *name)
{
    if (!name)
        return Format::json;
    for (const FormatName &f : formats)
        if (g_strcmp0(name, f.name) == 0)
            return f.format;
    refuse_argument("--format", name, " is no format (json, jsonl or prometheus)");
}

// The maps the request reads: the service's with --service-state, else the
// stream maps of -m.
void maps_read(const Options &o, const Request &request, bool reads[query_map_count])
{
    for (int m = 0; m < query_map_count; m++)
        reads[m] = o.service_state ? m == map_quota || m == map_limits || m == map_debug
                                   : m < map_count && request.maps[m];
}

void choose_maps(const Options &o, Request *request)
{
    if (o.maps) {
        for (int m = 0; m < map_count; m++)
            request->maps[m] = false;
        for (char **name = o.maps; *name; name++) {
            int m = map_index(*name);
            if (m < 0)
                refuse_argument("--map", *name, " is no map (settings, info or debug)");
            request->maps[m] = true;
        }
    }
}

void choose_keys(const Options &o, SelectedKeys *keys, Request *request)
{
    for (char **text = o.select; text && *text; text++)
        keys->add(*text);
    keys->fill(request);
}

void check_alone(const Options &o)
{
    if (o.ids_only && (o.ids || o.maps || o.select || o.format || o.service_state || o.output))
        fatal("Failed to parse options: --ids takes no other option");
    if (o.service_state && (o.ids || o.maps))
        fatal("Failed to parse options: --service-state takes no --id or --map");
}

// The metrics' families are fixed, and hold the service's maps themselves.
void check_metrics(const Options &o, Format format)
{
    bool metrics = format == Format::prometheus;
    if (metrics && (o.select || o.service_state))
        fatal("Failed to parse options: --format=prometheus takes no --select or --service-state");
    if (o.output && !metrics)
        fatal("Failed to parse options: --output goes with --format=prometheus only");
}

// The context owns nothing that the run needs once the options are read.
void parse_options(int *argc, char ***argv, Options *o)
{
    // Every value as the bytes given, in any locale: the program says itself
    // which value it refuses, where GLib's conversion would not name the option.
    const GOptionEntry entries[] = {
        { "id", 'i', 0, G_OPTION_ARG_FILENAME_ARRAY, &o->ids, "Only this stream (repeatable)",
          "ID" },
        { "map", 'm', 0, G_OPTION_ARG_FILENAME_ARRAY, &o->maps,
          "Read this map (repeatable; default settings and info)", "MAP" },
        { "select", 's', 0, G_OPTION_ARG_FILENAME_ARRAY, &o->select,
          "Read these comma-separated keys, those after MAP: of that map (repeatable)", "KEYS" },
        { "format", 0, 0, G_OPTION_ARG_FILENAME, &o->format, "Write in this form (default json)",
          "FORMAT" },
        { "service-state", 0, 0, G_OPTION_ARG_NONE, &o->service_state,
          "Print the service's quota, limits and debug map", nullptr },
        { "ids", 0, 0, G_OPTION_ARG_NONE, &o->ids_only, "Print every listed stream's id", nullptr },
        { "output", 'o', 0, G_OPTION_ARG_FILENAME, &o->output,
          "Replace FILE with the metrics, in one step", "FILE" },
        { "version", 0, 0, G_OPTION_ARG_NONE, &o->version, "Print the version and exit", nullptr },
        { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
    };
    GOptionContext *context =
        parse_command_line(nullptr, summary, description, entries, argc, argv, arg_text);
    g_option_context_free(context);
    if (*argc > 1)
        refuse_argument("unexpected argument", (*argv)[1], "");
    check_alone(*o);
}

void print_ids()
{
    g_autolist(ZemStream) streams = get_all_streams();
    for (GList *l = streams; l; l = l->next)
        printf("%u\n", zem_stream_get_id(ZEM_STREAM(l->data)));
}

// One object at a time, so that memory stays that of one stream: in one
// array, or one a line, each line flushed whole, so that a run cut short
// leaves whole lines. JSON is UTF-8 whatever the locale: stdio takes the
// bytes as they are, where g_print may turn them into the locale's "?".
class Writer {
public:
    // IN_ARRAY: the objects of a json listing, between brackets.
    Writer(Format format, bool in_array)
        : text_(g_string_new(nullptr)), in_array_(format == Format::json && in_array)
    {
        if (in_array_)
            fputc('[', stdout);
    }

    ~Writer() { g_string_free(text_, TRUE); }

    void add(JsonNode *object)
    {
        if (in_array_ && !first_)
            g_string_append_c(text_, ',');
        append_json(text_, object);
        if (!in_array_)
            g_string_append_c(text_, '\n');
        fwrite(text_->str, 1, text_->len, stdout);
        if (!in_array_)
            check_output();
        g_string_truncate(text_, 0);
        first_ = false;
    }

    void end()
    {
        if (in_array_)
            fputs("]\n", stdout);
    }

private:
    GString *text_;
    bool in_array_;
    bool first_ = true;
};

// Every -i is read before anything is printed.
GArray *read_ids(char **texts)
{
    GArray *ids = g_array_new(FALSE, FALSE, sizeof(guint32));
    for (char **text = texts; *text; text++) {
        guint32 id;
        if (!read_whole_stream_id(*text, &id))
            refuse_argument("--id", *text, " is no stream id (a number from 1 to 4294967295)");
        g_array_append_val(ids, id);
    }
    return ids;
}

// The named streams, in the order named; returns whether one held an error.
bool print_named(char **texts, const Request &request, Format format)
{
    g_autoptr(GArray) ids = read_ids(texts);
    StreamJson json(request);
    Writer out(format, true);
    bool failed = false;
    for (guint i = 0; i < ids->len; i++) {
        guint32 id = g_array_index(ids, guint32, i);
        g_autoptr(GError) error = nullptr;
        g_autoptr(ZemStream) stream = zem_stream_get(id, &error);
        out.add(json.read(id, stream, error, &failed));
    }
    out.end();
    return failed;
}

bool print_listed(const Request &request, Format format)
{
    g_autolist(ZemStream) streams = get_all_streams();
    StreamJson json(request);
    Writer out(format, true);
    bool failed = false;
    for (GList *l = streams; l; l = l->next) {
        ZemStream *stream = ZEM_STREAM(l->data);
        out.add(json.read(zem_stream_get_id(stream), stream, nullptr, &failed));
    }
    out.end();
    return failed;
}

bool print_service(const Request &request, Format format)
{
    bool failed = false;
    g_autoptr(JsonNode) node = service_json(request, &failed);
    Writer out(format, false);
    out.add(node);
    return failed;
}

// The streams of -i, or every listed one; returns whether a read failed.
bool add_streams(char **named, StreamMetrics *metrics, GError **list_error)
{
    bool failed = false;
    if (named) {
        g_autoptr(GArray) ids = read_ids(named);
        for (guint i = 0; i < ids->len; i++) {
            guint32 id = g_array_index(ids, guint32, i);
            g_autoptr(GError) error = nullptr;
            g_autoptr(ZemStream) stream = zem_stream_get(id, &error);
            failed = metrics->add_stream(id, stream, error) || failed;
        }
        return failed;
    }
    g_autolist(ZemStream) streams = zem_stream_get_all(list_error);
    for (GList *l = streams; l && !*list_error; l = l->next) {
        ZemStream *stream = ZEM_STREAM(l->data);
        failed = metrics->add_stream(zem_stream_get_id(stream), stream, nullptr) || failed;
    }
    metrics->add_list(!*list_error);
    return failed;
}

// A list that cannot be had still gives its family, so that a collector
// tells the service is down; then the run fails as the JSON's does.
bool print_metrics(const Options &o, const Request &request)
{
    StreamMetrics metrics(request, o.ids != nullptr);
    g_autoptr(GError) list_error = nullptr;
    bool failed = add_streams(o.ids, &metrics, &list_error);
    if (!list_error)
        failed = metrics.add_service() || failed;

    g_autoptr(GString) text = metrics.text();
    if (o.output)
        replace_file(o.output, text);
    else
        fwrite(text->str, 1, text->len, stdout);
    check_output();
    if (list_error)
        fatal("Failed to get all streams: %s", list_error->message);
    return failed;
}

} // namespace

int main(int argc, char **argv)
{
    set_program_name("zem-stream-query");
    start_run();
    Options o;
    parse_options(&argc, &argv, &o);
    if (o.version) {
        printf("zem-stream-query %s\n", ZSQ_VERSION);
        check_output();
        return 0;
    }
    Format format = format_of(o.format);
    check_metrics(o, format);
    Request request;
    choose_maps(o, &request);
    bool reads[query_map_count];
    maps_read(o, request, reads);
    SelectedKeys keys(reads);
    choose_keys(o, &keys, &request);

    bool failed = false;
    if (o.ids_only)
        print_ids();
    else if (format == Format::prometheus)
        failed = print_metrics(o, request);
    else if (o.service_state)
        failed = print_service(request, format);
    else if (o.ids)
        failed = print_named(o.ids, request, format);
    else
        failed = print_listed(request, format);
    check_output();
    return failed ? 2 : 0;
}
