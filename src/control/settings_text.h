// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// A settings map given on the command line as GVariant text.
#pragma once

#include <zem/zem.h>

void apply_settings_text(ZemStream *stream, const char *text);
