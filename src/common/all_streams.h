// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// Every stream the service runs, as the listings and the automatic choice fetch it.
#pragma once

#include <zem/zem.h>

// The caller owns the list and each stream in it; NULL is an empty list.
// A set error ends the run.
GList *get_all_streams();
