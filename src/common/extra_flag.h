// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// Set by --extra; read by the stream summary table. The only option kept in
// a process-wide variable.
#pragma once

#include <glib.h>

extern gboolean extra_flag;
