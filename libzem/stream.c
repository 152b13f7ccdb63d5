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
static const GEnumValue format_values[] = {
  { 1, "ZEM_FORMAT_H264", "h264" },
  { 2, "ZEM_FORMAT_H265", "h265" },
  { 3, "ZEM_FORMAT_JPEG", "jpeg" },
  { 4, "ZEM_FORMAT_MJPEG", "mjpeg" },
  { 5, "ZEM_FORMAT_YUV", "yuv" },
  { 6, "ZEM_FORMAT_RGB", "rgb" },
  { 0, NULL, NULL },
};

GType
zem_format_get_type (void)
{
  static gsize type;

  if (g_once_init_enter (&type))
    g_once_init_leave (&type, g_enum_register_static ("ZemFormat", format_values));
  return type;
}
