// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* stream.c: the ZemStream object, a handle on one stream by its id, and the
 * ZemFormat enumeration of format codes. */
#include "zem-private.h"

struct _ZemStream {
  GObject parent_instance;
  guint32 id;
};

typedef struct {
  GObjectClass parent_class;
} ZemStreamClass;

G_DEFINE_TYPE (ZemStream, zem_stream, G_TYPE_OBJECT)

static gint alive_streams;

static void
zem_stream_finalize (GObject *object)
{
  g_atomic_int_add (&alive_streams, -1);
  G_OBJECT_CLASS (zem_stream_parent_class)->finalize (object);
}

static void
zem_stream_class_init (ZemStreamClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = zem_stream_finalize;
}

static void
zem_stream_init (ZemStream *stream)
{
  (void) stream;
  g_atomic_int_inc (&alive_streams);
}

ZemStream *
stream_new (guint32 id)
{
  ZemStream *stream = g_object_new (ZEM_TYPE_STREAM, NULL);

  stream->id = id;
  return stream;
}

gint
stream_alive (void)
{
  return g_atomic_int_get (&alive_streams);
}

guint32
zem_stream_get_id (ZemStream *stream)
{
  g_return_val_if_fail (ZEM_IS_STREAM (stream), 0);
  return stream->id;
}

/* Static, so that a nick stays valid after the last class reference is dropped. */
static const GEnumValue builtin_formats[] = {
  { 1, "ZEM_FORMAT_H264", "h264" },
  { 2, "ZEM_FORMAT_H265", "h265" },
  { 3, "ZEM_FORMAT_JPEG", "jpeg" },
  { 4, "ZEM_FORMAT_MJPEG", "mjpeg" },
  { 5, "ZEM_FORMAT_YUV", "yuv" },
  { 6, "ZEM_FORMAT_RGB", "rgb" },
  { 0, NULL, NULL },
};

/* A service file's table, made once and kept for the process, as a static
 * enumeration's table must be. */
static const GEnumValue *
format_values (void)
{
  g_autoptr (GVariant) formats = service_formats ();
  GEnumValue *values;
  gsize n;

  if (!formats)
    return builtin_formats;
  n = g_variant_n_children (formats);
  values = g_new0 (GEnumValue, n + 1);
  for (gsize i = 0; i < n; i++) {
    g_autoptr (GVariant) entry = g_variant_get_child_value (formats, i);

    g_variant_lookup (entry, "value", "i", &values[i].value);
    g_variant_lookup (entry, "name", "s", &values[i].value_name);
    g_variant_lookup (entry, "nick", "s", &values[i].value_nick);
  }
  return values;
}

/* The table comes from the service, so the service is read at the first call
 * here if no operation has read it yet; one that does not load leaves the
 * built-in table. */
GType
zem_format_get_type (void)
{
  static gsize type;

  if (g_once_init_enter (&type))
    g_once_init_leave (&type, g_enum_register_static ("ZemFormat", format_values ()));
  return type;
}
