// A file replaced in one step, so that a reader sees the old text or the new,
// never part of one.
#pragma once

#include <glib.h>

// Writes TEXT to a new file beside PATH, made with O_EXCL in PATH's folder,
// and renames it over PATH, both through the folder's descriptor. A failure
// ends the run and leaves no new file behind.
void replace_file(const char *path, const GString *text);
