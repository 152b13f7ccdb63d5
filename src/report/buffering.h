// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// The buffering table of every stream (--debug-list).
#pragma once

void list_stream_debug();
