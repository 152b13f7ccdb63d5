// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// The keys of the service's quota and limits maps that zem-stream-ctrl sets,
// for the tool's requests and the query's defaults alike.
#pragma once

enum QuotaKey { quota_soft, quota_hard, quota_buffering, quota_key_count };
enum LimitKey { limit_max_encoded, limit_max_raw, limit_key_count };

// In enum order, each NULL-ended.
extern const char *const quota_keys[quota_key_count + 1];
extern const char *const limit_keys[limit_key_count + 1];
