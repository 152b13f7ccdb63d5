// Set by --extra; read by the stream summary table. The program's only global.
#pragma once

#include <glib.h>

extern gboolean extra_flag;
