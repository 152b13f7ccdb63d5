// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// The type of every libzem function the tool calls, as libzem.so.1 exports it.
// A zem/zem.h that declares one otherwise fails the build here, naming it.
#include <type_traits>

#include <zem/zem.h>

// Pinned because a call still compiles against a wrong declaration: the
// argument is converted, and a guint64 for a guint32 travels in another
// register pair on 32-bit ARM.
#define PIN(fn, type)                                                         \
    static_assert(std::is_same<decltype(fn), type>::value,                    \
                  #fn " is not declared as " #type " in this zem/zem.h")

PIN(zem_stream_get_type, GType(void));
PIN(zem_format_get_type, GType(void));
PIN(zem_stream_get, ZemStream *(guint32, GError **));
PIN(zem_stream_get_all, GList *(GError **));
PIN(zem_stream_get_id, guint32(ZemStream *));
PIN(zem_stream_get_info, ZemMap *(ZemStream *, GError **));
PIN(zem_stream_get_settings, ZemMap *(ZemStream *, GError **));
PIN(zem_stream_get_debug, ZemMap *(ZemStream *, GError **));
PIN(zem_stream_set_settings, gboolean(ZemStream *, ZemMap *, GError **));
PIN(zem_stream_set_framerate, gboolean(ZemStream *, gdouble, GError **));
PIN(zem_stream_set_gop_length, gboolean(ZemStream *, guint32, GError **));
PIN(zem_stream_set_bitrate, gboolean(ZemStream *, guint32, GError **));
PIN(zem_stream_set_qp, gboolean(ZemStream *, guint32, GError **));
PIN(zem_stream_attach, gboolean(ZemStream *, gpointer, GError **));
PIN(zem_stream_force_key_frame, gboolean(ZemStream *, GError **));
PIN(zem_stream_set_quota, gboolean(ZemMap *, GError **));
PIN(zem_stream_get_quota, ZemMap *(GError **));
PIN(zem_stream_set_limit, gboolean(ZemMap *, GError **));
PIN(zem_stream_get_limit, ZemMap *(GError **));
PIN(zem_map_new, ZemMap *(void));
PIN(zem_map_new_from_variant, ZemMap *(GVariant *));
PIN(zem_map_set_uint32, void(ZemMap *, const gchar *, guint32));
PIN(zem_map_get_uint32, guint32(ZemMap *, const gchar *, guint32));
PIN(zem_map_get_int64, gint64(ZemMap *, const gchar *, gint64));
PIN(zem_map_get_boolean, gboolean(ZemMap *, const gchar *, gboolean));
PIN(zem_map_get_string, const gchar *(ZemMap *, const gchar *, gsize *, const gchar *));
PIN(zem_map_get_variant, GVariant *(ZemMap *, const gchar *, const GVariantType *));
PIN(zem_map_contains, gboolean(ZemMap *, const gchar *));
PIN(zem_map_dump, void(ZemMap *));
