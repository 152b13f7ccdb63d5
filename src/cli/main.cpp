// zem-stream-ctrl: query and control the streams of the device's stream service.
// main parses the command line and serves the first request that applies.
#include <stdio.h>

#include "cli/autoptr.h"
#include "cli/extra_flag.h"
#include "cli/fatal.h"
#include "cli/stream_id.h"
#include "control/global.h"
#include "control/setters.h"
#include "control/settings_text.h"
#include "report/buffering.h"
#include "report/map_dump.h"
#include "report/summary.h"

gboolean extra_flag = FALSE;

namespace {

const char parameter_string[] = "\"{ 'key': <type value>, ... >}\"";
const char summary[] = "Query and control active streams";
const char description[] =
    "Examples:\n"
    "  zem-stream-ctrl -l\n"
    "  zem-stream-ctrl -i 42\n"
    "  zem-stream-ctrl -i 42 -p\n"
    "  zem-stream-ctrl -i 42 -n\n"
    "  zem-stream-ctrl -i 42 \"{ 'framerate': <uint32 15>, 'bitrate': <uint32 2000000> }\"\n"
    "  zem-stream-ctrl \"{ 'compression': <uint32 0> }\"";

struct Options {
    gboolean list = FALSE;
    char *id = nullptr;
    double framerate = 0.0;
    int gop_length = 0;
    int bitrate = 0;
    int qvl_strength = 0;
    gboolean force_keyframe = FALSE;
    int qp_i = 0;
    int qp_p = 0;
    int qp_b = 0;
    gboolean settings = FALSE;
    gboolean info = FALSE;
    gboolean debug = FALSE;
    gboolean debug_list = FALSE;
    gboolean print = FALSE;
    int q_soft = 0;
    int q_hard = 0;
    int q_buffering = 0;
    int l_max_encoded = -1;
    int l_max_raw = -1;
    char *select = nullptr;

    ~Options()
    {
        g_free(id);
        g_free(select);
    }
};

GOptionContext *parse_options(int *argc, char ***argv, Options *o)
{
    const GOptionEntry entries[] = {
        { "list", 'l', 0, G_OPTION_ARG_NONE, &o->list, "List existing streams", nullptr },
        { "extra", 'e', 0, G_OPTION_ARG_NONE, &extra_flag, "Extra info when listing streams", nullptr },
        { "id", 'i', 0, G_OPTION_ARG_STRING, &o->id, "Stream ID", nullptr },
        { "framerate", 'f', 0, G_OPTION_ARG_DOUBLE, &o->framerate, "Stream framerate", nullptr },
        { "gop_length", 'g', 0, G_OPTION_ARG_INT, &o->gop_length, "Stream gop length", nullptr },
        { "bitrate", 'b', 0, G_OPTION_ARG_INT, &o->bitrate, "Stream bitrate", nullptr },
        { "qvl_strength", 'z', 0, G_OPTION_ARG_INT, &o->qvl_strength, "Stream qvl-streangth", nullptr },
        { "force-keyframe", 0, 0, G_OPTION_ARG_NONE, &o->force_keyframe, "Force keyframe", nullptr },
        { "qp_i", 'q', 0, G_OPTION_ARG_INT, &o->qp_i, "Stream QP for I-frames", nullptr },
        { "qp_p", 'Q', 0, G_OPTION_ARG_INT, &o->qp_p, "Stream QP for P-frames", nullptr },
        { "qp_b", 'w', 0, G_OPTION_ARG_INT, &o->qp_b, "Stream QP for B-frames", nullptr },
        { "settings", 'S', 0, G_OPTION_ARG_NONE, &o->settings, "Dump stream settings", nullptr },
        { "info", 'I', 0, G_OPTION_ARG_NONE, &o->info, "Dump stream info", nullptr },
        { "debug", 'd', 0, G_OPTION_ARG_NONE, &o->debug, "Dump stream debug", nullptr },
        { "debug-list", 'D', 0, G_OPTION_ARG_NONE, &o->debug_list, "List stream debug", nullptr },
        { "print", 'p', 0, G_OPTION_ARG_NONE, &o->print, "Print stream summary", nullptr },
        { "q_soft", 0, 0, G_OPTION_ARG_INT, &o->q_soft, "Set stream quota soft limit", nullptr },
        { "q_hard", 0, 0, G_OPTION_ARG_INT, &o->q_hard, "Set stream quota hard limit", nullptr },
        { "q_buffering", 0, 0, G_OPTION_ARG_INT, &o->q_buffering, "Set stream quota buffering limit", nullptr },
        { "l_max_encoded", 0, 0, G_OPTION_ARG_INT, &o->l_max_encoded, "Set stream limit for max encoded", nullptr },
        { "l_max_raw", 0, 0, G_OPTION_ARG_INT, &o->l_max_raw, "Set stream limit for max raw", nullptr },
        { "select", 0, 0, G_OPTION_ARG_STRING, &o->select, "Select keys to print in map", nullptr },
        { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
    };
    GError *error = nullptr;

    GOptionContext *context = g_option_context_new(parameter_string);
    if (!context)
        fatal("Failed to create option context.");
    g_option_context_set_summary(context, summary);
    g_option_context_set_description(context, description);
    g_option_context_add_main_entries(context, entries, nullptr);
    if (!g_option_context_parse(context, argc, argv, &error))
        fatal("Failed to parse options: %s", error->message);
    return context;
}

// The parameter changes in their fixed order; each only when given.
void apply_changes(ZemStream *stream, guint32 id, const Options &o)
{
    if (o.framerate != 0.0)
        apply_framerate(stream, id, o.framerate);
    if (o.gop_length)
        apply_gop_length(stream, id, o.gop_length);
    if (o.bitrate)
        apply_bitrate(stream, id, o.bitrate);
    if (o.qvl_strength)
        apply_qvl_strength(stream, id, o.qvl_strength);
    if (o.qp_i)
        apply_qp_i(stream, id, o.qp_i);
    if (o.qp_p)
        apply_qp_p(stream, id, o.qp_p);
    if (o.qp_b)
        apply_qp_b(stream, id, o.qp_b);
}

// At most one report; returns whether one was served.
bool serve_report(ZemStream *stream, const Options &o)
{
    if (o.print)
        print_stream_summary(stream);
    else if (o.debug)
        dump_stream_debug(stream, o.select);
    else if (o.settings)
        dump_stream_settings(stream, o.select);
    else if (o.info)
        dump_stream_info(stream, o.select);
    else
        return false;
    return true;
}

// qvl_strength and qp_b are left out on purpose: after them alone the
// settings are still dumped, or the settings text applied.
bool counted_change_made(const Options &o)
{
    return o.framerate != 0.0 || o.gop_length || o.bitrate || o.qp_i || o.qp_p;
}

void serve_positional(ZemStream *stream, GOptionContext *context, int argc, char **argv,
                      const Options &o)
{
    if (argc == 1)
        dump_stream_settings(stream, o.select);
    else if (argc == 2)
        apply_settings_text(stream, argv[1]);
    else
        fatal("%s", g_option_context_get_help(context, FALSE, nullptr));
}

void serve_stream(GOptionContext *context, int argc, char **argv, const Options &o)
{
    guint32 id = o.id ? parse_stream_id(o.id) : choose_stream_id();

    if (id == 0) {
        if (!o.debug)
            fatal("No stream id\n");
        dump_stream_debug(nullptr, o.select);
        return;
    }
    if (!o.id)
        g_print("Using stream id: %x\n", id);

    g_autoptr(GError) error = nullptr;
    g_autoptr(ZemStream) stream = zem_stream_get(id, &error);
    if (!stream)
        fatal("Failed to get stream %u: %s", id, error->message);

    apply_changes(stream, id, o);
    if (serve_report(stream, o) || counted_change_made(o))
        return;
    serve_positional(stream, context, argc, argv, o);
}

// A result that never reached its reader (a full disk, a closed pipe) is no
// success, though everything before it was.
void check_output()
{
    if (fflush(stdout) != 0 || ferror(stdout))
        fatal("Failed to write to standard output");
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    g_autoptr(GOptionContext) context = parse_options(&argc, &argv, &o);

    if (o.debug_list)
        list_stream_debug();
    else if (o.list)
        list_streams();
    else if (o.force_keyframe)
        force_global_key_frame();
    else if (o.q_soft | o.q_hard | o.q_buffering)
        apply_stream_quota(o.q_soft, o.q_hard, o.q_buffering);
    else if (o.l_max_encoded >= 0 || o.l_max_raw >= 0)
        apply_stream_limits(o.l_max_encoded, o.l_max_raw);
    else
        serve_stream(context, argc, argv, o);
    check_output();
    return 0;
}
