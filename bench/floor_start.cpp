// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// Start floor: what any run of the tool costs at least. It parses the tool's
// own option table, loads GLib, GObject and libzem, prints one line and stops.
#include <zem/zem.h>

#include "cli/options.h"

int main(int argc, char **argv)
{
    Options o;
    GOptionContext *context = parse_options(&argc, &argv, &o);
    // One call, so that the library is really loaded and bound.
    if (!zem_format_get_type())
        return 1;
    g_print("%s\n", "2000000");
    g_option_context_free(context);
    return 0;
}
