// Stream id resolution: the --id text, and the automatic choice without it.
#pragma once

#include <glib.h>

guint32 parse_stream_id(const char *text);
guint32 choose_stream_id();
