// Global stream operations (placeholder until they land).
#include "control/global.h"

#include "cli/fatal.h"

void force_global_key_frame() { fatal("not available yet"); }
void apply_stream_quota(gint32, gint32, gint32) { fatal("not available yet"); }
void apply_stream_limits(gint32, gint32) { fatal("not available yet"); }
