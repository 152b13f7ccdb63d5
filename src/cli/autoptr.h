// Scope-bound ownership of the library's objects (g_autoptr / g_autolist).
#pragma once

#include <zem/zem.h>

G_DEFINE_AUTOPTR_CLEANUP_FUNC(ZemStream, g_object_unref)
G_DEFINE_AUTOPTR_CLEANUP_FUNC(ZemMap, g_object_unref)
