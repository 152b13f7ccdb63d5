// A settings map given on the command line as GVariant text.
#pragma once

#include <zem/zem.h>

// The text as an a{sv} dictionary; NULL with error set when it is none,
// also where GLib's parser itself gives no reason.
GVariant *parse_settings_text(const char *text, GError **error);
void apply_settings_text(ZemStream *stream, const char *text);
