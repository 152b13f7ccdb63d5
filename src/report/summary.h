// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// The stream summary table: every stream (--list) or one (--print).
#pragma once

#include <zem/zem.h>

void list_streams();
void print_stream_summary(ZemStream *stream);
