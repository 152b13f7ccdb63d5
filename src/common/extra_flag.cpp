// The program's only process-wide variable: --extra, read by the summary table.
#include "common/extra_flag.h"

gboolean extra_flag = FALSE;
