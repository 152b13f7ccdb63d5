// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// The start and the end both programs share (common/program.h).
#include "common/program.h"

#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <stdio.h>

#include "common/fatal.h"

// Frames the program's work: descriptors and locale first, then the options, last a check of
// standard output, where a failure in either of the latter two ends in fatal() with status 1.
void start_run()
{
    // Ascending order matters: open takes the lowest free descriptor, so with 0 and 2 closed the
    // first open yields 0 and the second 2.
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    setlocale(LC_CTYPE, "");
}

GOptionContext *parse_command_line(const char *parameters, const char *summary,
                                   const char *description, const GOptionEntry *entries,
                                   int *argc, char ***argv, char *(*quote)(const char *))
{
    GError *error = nullptr;

    GOptionContext *context = g_option_context_new(parameters);
    if (!context)
        fatal("Failed to create option context.");
    g_option_context_set_summary(context, summary);
    g_option_context_set_description(context, description);
    g_option_context_add_main_entries(context, entries, nullptr);
    if (!g_option_context_parse(context, argc, argv, &error)) {
        g_autofree char *message = quote ? quote(error->message) : g_strdup(error->message);
        fatal("Failed to parse options: %s", message);
    }
    return context;
}

void check_output()
{
    // The flush reports a failure of the last buffered bytes, ferror one from an earlier write.
    if (fflush(stdout) != 0 || ferror(stdout))
        fatal("Failed to write to standard output");
}
