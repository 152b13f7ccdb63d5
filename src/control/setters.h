// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// Changes of one running stream's encoding parameters.
#pragma once

#include <zem/zem.h>

// Each of these returns only after the library accepted the change; otherwise fatal() ends the
// run, and earlier changes are not undone. The id serves only the messages.
void apply_framerate(ZemStream *stream, guint32 id, gdouble framerate);
void apply_gop_length(ZemStream *stream, guint32 id, gint32 gop_length);
void apply_bitrate(ZemStream *stream, guint32 id, gint32 bitrate);
void apply_qvl_strength(ZemStream *stream, guint32 id, gint32 strength);
void apply_qp_i(ZemStream *stream, guint32 id, gint32 qp);
void apply_qp_p(ZemStream *stream, guint32 id, gint32 qp);
void apply_qp_b(ZemStream *stream, guint32 id, gint32 qp);
