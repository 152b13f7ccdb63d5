// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// The quota and limits keys of common/service_keys.h.
#include "common/service_keys.h"

#include <stddef.h>

const char *const quota_keys[quota_key_count + 1] = {
    "global.soft.limit", "global.hard.limit", "global.buffering.limit", NULL,
};
const char *const limit_keys[limit_key_count + 1] = {
    "global.max.streams.limit.encoded", "global.max.streams.limit.raw", NULL,
};
