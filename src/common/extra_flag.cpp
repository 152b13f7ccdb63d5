// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// --extra, the only option kept in a process-wide variable: the summary
// table reads it.
#include "common/extra_flag.h"

gboolean extra_flag = FALSE;
