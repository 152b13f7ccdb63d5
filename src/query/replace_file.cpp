// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// The metrics file of a textfile collector, put in place by the tree's one
// walk and replacement (lib/safefile).
#include "query/replace_file.h"

#include "common/fatal.h"
#include "query/arg_text.h"
#include "safe-file.h"

void replace_file(const char *path, const GString *text)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(SafeFile) file = safe_file_reach(path, TRUE, &error);
    // A collector reads the file as another user: its mode is not the umask's.
    if (file && safe_file_replace(file, text->str, text->len, 0644, nullptr, SAFE_FILE_DEFAULT,
                                  &error))
        return;
    g_autofree char *shown = arg_text(path);
    fatal("Failed to write --output '%s': %s", shown, error->message);
}
