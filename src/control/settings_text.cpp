// Settings text argument (placeholder until it lands).
#include "control/settings_text.h"

#include "cli/fatal.h"

void apply_settings_text(ZemStream *, const char *) { fatal("not available yet"); }
