// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// The option table and the help texts; --extra fills the extra flag.
#include "cli/options.h"

#include "common/extra_flag.h"
#include "common/program.h"

namespace {

// Builds the GLib option table for one parse and passes it with the help texts to
// parse_command_line. The table's pointers lead straight into the caller's Options, so GLib stores
// the values there itself and nothing has to be copied afterwards. An option that is not given
// leaves its field as Options initialised it, which is how 0, -1 or nullptr comes to mean absent.
const char parameter_string[] = "\"{ 'key': <type value>, ... >}\"";
const char summary[] = "Query and control active streams";
// The escaped quotes are printed too: a map contains spaces, so the shell must pass it as one
// argument.
const char description[] =
    "Examples:\n"
    "  zem-stream-ctrl -l\n"
    "  zem-stream-ctrl -i 42\n"
    "  zem-stream-ctrl -i 42 -p\n"
    "  zem-stream-ctrl -i 42 -n\n"
    "  zem-stream-ctrl -i 42 \"{ 'framerate': <uint32 15>, 'bitrate': <uint32 2000000> }\"\n"
    "  zem-stream-ctrl \"{ 'compression': <uint32 0> }\"";

} // namespace

// The returned context keeps pointers into o, so o must outlive any later parse with it.
GOptionContext *parse_options(int *argc, char ***argv, Options *o)
{
    // Built on each call because the addresses depend on o; GLib copies the entries, so the array
    // may end with this function while the context lives on. A string option stores a newly
    // allocated string, which ~Options frees. The integer options accept C notation, so -b 0x10
    // stores 16, and a value outside int fails the parse. The row with a null name ends the table.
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
    return parse_command_line(parameter_string, summary, description, entries, argc, argv);
}
