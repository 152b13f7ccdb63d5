// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// Scope-bound ownership of the library's objects (g_autoptr / g_autolist).
#pragma once

#include <zem/zem.h>

// A G_DECLARE_*_TYPE header has already defined these (src/meson.build looks).
#ifndef HAVE_ZEMSTREAM_AUTOPTR
G_DEFINE_AUTOPTR_CLEANUP_FUNC(ZemStream, g_object_unref)
#endif
#ifndef HAVE_ZEMMAP_AUTOPTR
G_DEFINE_AUTOPTR_CLEANUP_FUNC(ZemMap, g_object_unref)
#endif
