// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// Service-wide requests: key frame on the global stream, quota, stream limits.
#pragma once

#include <glib.h>

void force_global_key_frame();
void apply_stream_quota(gint32 q_soft, gint32 q_hard, gint32 q_buffering);
void apply_stream_limits(gint32 l_max_encoded, gint32 l_max_raw);
