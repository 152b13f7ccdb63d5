// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// zem-stream-ctrl: query and control the streams of the device's stream service.
// main parses the command line and serves the first request that applies.
#include "common/autoptr.h"
#include "common/fatal.h"
#include "common/program.h"
#include "common/stream_id.h"
#include "cli/options.h"
#include "control/global.h"
#include "control/setters.h"
#include "control/settings_text.h"
#include "report/buffering.h"
#include "report/map_dump.h"
#include "report/summary.h"

namespace {

// Each change only when given, in a fixed order: the first failure ends the
// run, so the order says which changes were made before it.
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
        fatal("Failed to get stream %u: %s", id, error_text(error));

    apply_changes(stream, id, o);
    if (serve_report(stream, o) || counted_change_made(o))
        return;
    serve_positional(stream, context, argc, argv, o);
}

} // namespace

int main(int argc, char **argv)
{
    start_run();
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
