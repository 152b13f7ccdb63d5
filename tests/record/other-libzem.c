// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* other-libzem.c: a second, deliberately different libzem.so.1 for the
 * recorder's tests: its own fixed streams, its own error domain and messages,
 * its own format table, a uint32 getter that also answers for int32, its own
 * whole-map print, and none of the stand-in's code. Faults come from
 * OTHER_ZEM_FAIL="OP" or "OP:ID" (OP without "zem_"); with OTHER_ZEM_SILENT
 * set, they set no error, as a library that breaks its contract; with
 * OTHER_ZEM_MESSAGE, theirs is that text.
 * OTHER_ZEM_TEXT=1 adds texts to every info map, OTHER_ZEM_NUMBERS=1 the
 * numbers at the ends of their types, OTHER_ZEM_NULL_TEXT=1 a NULL for the
 * text of a key a map lacks, whatever the default; OTHER_ZEM_GONE=ID makes
 * stream ID vanish, from its get and from the listing. OTHER_ZEM_SETTINGS and
 * OTHER_ZEM_INFO, a{sv} texts, are the maps stream 0x10 answers instead of its
 * own (one entry at the most under qemu, whose QEMU_SET_ENV splits at commas).
 * Id 0 is the global stream, which no list holds. With OTHER_ZEM_ALIVE set,
 * the count of streams and maps still referenced goes to standard error at
 * exit, as "alive streams=N maps=M", the stand-in trace's last line. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#pragma GCC visibility push(default)
#include <zem/zem.h>
#pragma GCC visibility pop

/* Holds nothing but a position in the 'streams' array. The id and the maps are looked up from that
   position at each call, so two objects made for one stream give the same answers. */
struct _ZemStream {
  GObject parent_instance;
  guint index;
};

/* Owns one reference to dict, set by zem_map_init and swapped by map_of and zem_map_set_uint32.
   The getters look into it with no NULL check, so whoever replaces it must put another dictionary
   in its place. */
struct _ZemMap {
  GObject parent_instance;
  GVariant *dict; /* a{sv} */
};

/* One class structure serves both types, as neither adds a virtual method to GObject's. */
typedef struct {
  GObjectClass parent_class;
} ZemStreamClass, ZemMapClass;

/* Each macro line defines the type's get_type function and its parent_class pointer, and expects
   the init and class_init functions further down under exactly these names. */
G_DEFINE_TYPE (ZemStream, zem_stream, G_TYPE_OBJECT)
G_DEFINE_TYPE (ZemMap, zem_map, G_TYPE_OBJECT)
G_DEFINE_AUTOPTR_CLEANUP_FUNC (ZemStream, g_object_unref)

/* Listed out of id order; 0x12 holds values of unexpected types. */
static const gchar state_text[] =
  "{'streams': <["
  " {'id': <uint32 0x12>,"
  "  'settings': <{'channel': <int32 7>, 'format': <uint32 1>, 'gain kept as int': <int32 3>}>,"
  "  'info': <{'width': <uint32 800>, 'height': <uint32 600>, 'peers': <'two'>,"
  "            'statistics.duration': <uint32 5>}>,"
  "  'debug': <{'buffering.count': <uint64 9>}>},"
  " {'id': <uint32 0x10>,"
  "  'settings': <{'channel': <uint32 2>, 'format': <uint32 7>, 'identity': <'porch'>,"
  "                'bitrate': <uint32 512000>, 'rc.mode': <uint32 1>}>,"
  "  'info': <{'width': <uint32 1280>, 'height': <uint32 720>,"
  "            'statistics.framerate': <uint32 12>, 'statistics.bitrate': <int32 510000>,"
  "            'peers': <uint32 1>, 'statistics.duration': <int64 7200000000>,"
  "            'statistics.frame_count': <uint32 86400>, 'backend.canvas.id': <uint32 1>,"
  "            'dynamic.framerate': <true>}>,"
  "  'debug': <{'buffering.count': <uint32 4>, 'buffering.us': <uint32 133000>,"
  "             'buffering.bytes': <uint32 65536>, 'buffering.framerate': <uint32 12>}>},"
  " {'id': <uint32 0x11>,"
  "  'settings': <{'channel': <uint32 2>, 'format': <uint32 6>, 'identity': <'porch-ai'>}>,"
  "  'info': <{'width': <uint32 320>, 'height': <uint32 180>, 'subformat': <'analytics'>}>}"
  "]>,"
  " 'debug': <{'uptime': <uint32 77>, 'build': <'other 0.1'>}>,"
  " 'quota': <{'global.soft.limit': <uint32 3>}>,"
  " 'limits': <{'global.max.streams.limit.encoded': <uint32 2>}>}";

/* The global stream's place: past every entry of the list. */
#define GLOBAL_INDEX G_MAXUINT

static gint alive_streams, alive_maps;

/* Parses the text on first use and keeps the result for the life of the process. The pointer is
   borrowed: callers do not unref it. */
static GVariant *
state (void)
{
  static GVariant *parsed;

  if (g_once_init_enter (&parsed))
    g_once_init_leave (&parsed, g_variant_ref_sink (g_variant_parse (NULL, state_text, NULL, NULL, NULL)));
  return parsed;
}

/* Gives a new reference to the array itself, out of its variant box; callers release it. */
static GVariant *
streams (void)
{
  return g_variant_lookup_value (state (), "streams", NULL);
}

/* Three codes are used in this domain: 7 for a fault asked for through the environment, 1 for an
   unknown id, 2 for a refused change. */
static GQuark
other_error (void)
{
  return g_quark_from_static_string ("other-zem-error");
}

/* A failing call sets its error, when it has a slot and is not silent, in
 * words of its own. */
static gboolean
fails (const gchar *op, gboolean has_id, guint32 id, GError **error)
{
  const gchar *want = g_getenv ("OTHER_ZEM_FAIL");
  /* The id is matched in decimal: "stream_get_info:16" fails the info of stream 0x10 and leaves
     the other streams alone. Calls without an id have no exact form, hence the NULL-tolerant
     g_strcmp0 below. */
  g_autofree gchar *exact = has_id ? g_strdup_printf ("%s:%u", op, id) : NULL;

  if (!want || (strcmp (want, op) != 0 && g_strcmp0 (want, exact) != 0))
    return FALSE;
  /* A given message wins over silence: with both variables set, the error is still set. */
  if (g_getenv ("OTHER_ZEM_MESSAGE"))
    g_set_error_literal (error, other_error (), 7, g_getenv ("OTHER_ZEM_MESSAGE"));
  else if (!g_getenv ("OTHER_ZEM_SILENT"))
    g_set_error (error, other_error (), 7, "other library: %s refused", op);
  /* TRUE tells the caller to fail, whether or not an error was set. */
  return TRUE;
}

static gboolean
gone (guint32 id)
{
  const gchar *text = g_getenv ("OTHER_ZEM_GONE");

  return text && strtoul (text, NULL, 0) == id;
}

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

static void
zem_map_finalize (GObject *object)
{
  g_variant_unref (((ZemMap *) object)->dict);
  g_atomic_int_add (&alive_maps, -1);
  G_OBJECT_CLASS (zem_map_parent_class)->finalize (object);
}

static void
zem_map_class_init (ZemMapClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = zem_map_finalize;
}

static void
zem_map_init (ZemMap *map)
{
  map->dict = g_variant_ref_sink (g_variant_new_array (G_VARIANT_TYPE ("{sv}"), NULL, 0));
  g_atomic_int_inc (&alive_maps);
}

/* A destructor runs at exit(), whatever the status. */
__attribute__ ((destructor)) static void
report_alive (void)
{
  if (g_getenv ("OTHER_ZEM_ALIVE"))
    fprintf (stderr, "alive streams=%d maps=%d\n", g_atomic_int_get (&alive_streams),
             g_atomic_int_get (&alive_maps));
}

/* The values have a gap on purpose of the data: format 7 of stream 0x10 is found here, while
   format 6 of stream 0x11 has no entry. */
GType
zem_format_get_type (void)
{
  /* GLib keeps a pointer to this table, so it has to be static; the entry with NULL names ends it. */
  static const GEnumValue values[] = {
    { 0, "OTHER_FORMAT_H264", "h264" }, { 1, "OTHER_FORMAT_HEVC", "hevc" },
    { 7, "OTHER_FORMAT_AV1", "av1" },   { 0, NULL, NULL },
  };
  static gsize type;

  if (g_once_init_enter (&type))
    g_once_init_leave (&type, g_enum_register_static ("ZemFormat", values));
  return type;
}

/* Gives a new object that the caller owns. The index is not checked here: callers stay below the
   number of children. */
static ZemStream *
stream_at (guint index)
{
  ZemStream *stream = g_object_new (zem_stream_get_type (), NULL);

  stream->index = index;
  return stream;
}

/* The global stream's entry holds no maps. */
static GVariant *
stream_entry (guint index)
{
  g_autoptr (GVariant) all = streams ();

  if (index == GLOBAL_INDEX)
    return g_variant_ref_sink (g_variant_new_parsed ("{'id': <uint32 0>}"));
  return g_variant_get_child_value (all, index);
}

guint32
zem_stream_get_id (ZemStream *stream)
{
  g_autoptr (GVariant) entry = stream_entry (stream->index);
  /* Stays 0 if the entry has no uint32 'id'. */
  guint32 id = 0;

  g_variant_lookup (entry, "id", "u", &id);
  return id;
}

ZemStream *
zem_stream_get (guint32 id, GError **error)
{
  g_autoptr (GVariant) all = streams ();

  if (fails ("stream_get", TRUE, id, error))
    return NULL;
  if (id == 0)
    return stream_at (GLOBAL_INDEX);
  for (guint i = 0; i < g_variant_n_children (all) && !gone (id); i++) {
    g_autoptr (ZemStream) stream = stream_at (i);

    if (zem_stream_get_id (stream) == id)
      return g_steal_pointer (&stream);
  }
  g_set_error (error, other_error (), 1, "no stream %u here", id);
  return NULL;
}

GList *
zem_stream_get_all (GError **error)
{
  g_autoptr (GVariant) all = streams ();
  GList *list = NULL;

  if (fails ("stream_get_all", FALSE, 0, error))
    return NULL;
  for (guint i = g_variant_n_children (all); i > 0; i--) {
    ZemStream *stream = stream_at (i - 1);

    if (gone (zem_stream_get_id (stream)))
      g_object_unref (stream);
    else
      list = g_list_prepend (list, stream);
  }
  return list;
}

/* Takes over the caller's reference to dict. NULL keeps the empty dictionary from zem_map_init, so
   a missing map comes out as an empty one. */
static ZemMap *
map_of (GVariant *dict)
{
  ZemMap *map = g_object_new (zem_map_get_type (), NULL);

  if (dict) {
    g_variant_unref (map->dict);
    map->dict = dict;
  }
  return map;
}

/* DICT's entries in a builder, for more to be added; DICT is dropped. */
static void
builder_of (GVariantBuilder *builder, GVariant *dict)
{
  GVariantIter iter;
  GVariant *entry;

  g_variant_builder_init (builder, G_VARIANT_TYPE_VARDICT);
  g_variant_iter_init (&iter, dict);
  while ((entry = g_variant_iter_next_value (&iter))) {
    g_variant_builder_add_value (builder, entry);
    g_variant_unref (entry);
  }
  g_variant_unref (dict);
}

/* Doubles of every class, subnormals included, which no GVariant text
 * carries; the integer types' ends. */
static GVariant *
with_numbers (GVariant *dict)
{
  static const gdouble doubles[] = { 9007199254740994.0, 1e17, 3e20, 1e308, 1.7976931348623157e308,
                                     4.9406564584124654e-324, 2.2250738585072009e-308, -0.0, 0.1 };
  GVariantBuilder builder;

  builder_of (&builder, dict);
  g_variant_builder_add (&builder, "{sv}", "doubles",
                         g_variant_new_fixed_array (G_VARIANT_TYPE_DOUBLE, doubles,
                                                    G_N_ELEMENTS (doubles), sizeof (gdouble)));
  g_variant_builder_add (&builder, "{sv}", "t.max", g_variant_new_uint64 (G_MAXUINT64));
  g_variant_builder_add (&builder, "{sv}", "t.2^63", g_variant_new_uint64 ((guint64) G_MAXINT64 + 1));
  g_variant_builder_add (&builder, "{sv}", "x.min", g_variant_new_int64 (G_MININT64));
  return g_variant_ref_sink (g_variant_builder_end (&builder));
}

/* A text beyond ASCII, and one that is not UTF-8 at all, handed over as a
 * careless library could: trusted, so GVariant never checks it. */
static GVariant *
with_texts (GVariant *dict)
{
  static const gchar latin1[] = "caf\xe9";
  GVariantBuilder builder;

  builder_of (&builder, dict);
  g_variant_builder_add (&builder, "{sv}", "place",
                         g_variant_new_string ("Vorgarten \u2013 S\u00fcd \u2713"));
  g_variant_builder_add (&builder, "{sv}", "label",
                         g_variant_new_from_data (G_VARIANT_TYPE_STRING, latin1, sizeof latin1,
                                                  TRUE, NULL, NULL));
  return g_variant_ref_sink (g_variant_builder_end (&builder));
}

static GVariant *
replaced (GVariant *dict, const gchar *key)
{
  const gchar *name = strcmp (key, "settings") == 0 ? "OTHER_ZEM_SETTINGS"
                      : strcmp (key, "info") == 0   ? "OTHER_ZEM_INFO"
                                                    : NULL;
  const gchar *text = name ? g_getenv (name) : NULL;
  g_autoptr (GError) error = NULL;
  GVariant *given;

  if (!text)
    return dict;
  given = g_variant_parse (G_VARIANT_TYPE_VARDICT, text, NULL, NULL, &error);
  if (!given)
    g_error ("%s: %s", name, error->message);
  g_clear_pointer (&dict, g_variant_unref);
  return g_variant_ref_sink (given);
}

static ZemMap *
stream_map (ZemStream *stream, const gchar *op, const gchar *key, GError **error)
{
  g_autoptr (GVariant) entry = stream_entry (stream->index);
  GVariant *dict;

  if (fails (op, TRUE, zem_stream_get_id (stream), error))
    return NULL;
  dict = g_variant_lookup_value (entry, key, G_VARIANT_TYPE_VARDICT);
  if (zem_stream_get_id (stream) == 0x10)
    dict = replaced (dict, key);
  if (dict && g_getenv ("OTHER_ZEM_TEXT") && strcmp (key, "info") == 0)
    dict = with_texts (dict);
  if (dict && g_getenv ("OTHER_ZEM_NUMBERS") && strcmp (key, "info") == 0)
    dict = with_numbers (dict);
  return map_of (dict);
}

static ZemMap *
service_map (const gchar *op, const gchar *key, GError **error)
{
  /* Passes no id, so "stream_get_debug:16" leaves the service's debug map readable, while a plain
     "stream_get_debug" fails it together with those of the streams. */
  if (fails (op, FALSE, 0, error))
    return NULL;
  return map_of (g_variant_lookup_value (state (), key, G_VARIANT_TYPE_VARDICT));
}

ZemMap *
zem_stream_get_info (ZemStream *stream, GError **error)
{
  return stream_map (stream, "stream_get_info", "info", error);
}

ZemMap *
zem_stream_get_settings (ZemStream *stream, GError **error)
{
  return stream_map (stream, "stream_get_settings", "settings", error);
}

ZemMap *
zem_stream_get_debug (ZemStream *stream, GError **error)
{
  /* A NULL stream asks for the service's own debug map. */
  return stream ? stream_map (stream, "stream_get_debug", "debug", error)
                : service_map ("stream_get_debug", "debug", error);
}

ZemMap *
zem_stream_get_quota (GError **error)
{
  return service_map ("stream_get_quota", "quota", error);
}

ZemMap *
zem_stream_get_limit (GError **error)
{
  return service_map ("stream_get_limit", "limits", error);
}

/* Nothing here can be changed; a fault named for the call only gives the
 * refusal its words, or none. */
static gboolean
refuse (const gchar *op, ZemStream *stream, GError **error)
{
  if (!fails (op, stream != NULL, stream ? zem_stream_get_id (stream) : 0, error))
    g_set_error_literal (error, other_error (), 2, "other library: read-only");
  return FALSE;
}

gboolean
zem_stream_set_settings (ZemStream *stream, ZemMap *settings, GError **error)
{
  (void) settings;
  return refuse ("stream_set_settings", stream, error);
}

gboolean
zem_stream_set_framerate (ZemStream *stream, gdouble framerate, GError **error)
{
  (void) framerate;
  return refuse ("stream_set_framerate", stream, error);
}

gboolean
zem_stream_set_gop_length (ZemStream *stream, guint32 gop_length, GError **error)
{
  (void) gop_length;
  return refuse ("stream_set_gop_length", stream, error);
}

gboolean
zem_stream_set_bitrate (ZemStream *stream, guint32 bitrate, GError **error)
{
  (void) bitrate;
  return refuse ("stream_set_bitrate", stream, error);
}

gboolean
zem_stream_set_qp (ZemStream *stream, guint32 qp, GError **error)
{
  (void) qp;
  return refuse ("stream_set_qp", stream, error);
}

gboolean
zem_stream_attach (ZemStream *stream, gpointer reserved, GError **error)
{
  (void) reserved;
  return !fails ("stream_attach", TRUE, zem_stream_get_id (stream), error);
}

gboolean
zem_stream_force_key_frame (ZemStream *stream, GError **error)
{
  return refuse ("stream_force_key_frame", stream, error);
}

gboolean
zem_stream_set_quota (ZemMap *quota, GError **error)
{
  (void) quota;
  return refuse ("stream_set_quota", NULL, error);
}

gboolean
zem_stream_set_limit (ZemMap *limit, GError **error)
{
  (void) limit;
  return refuse ("stream_set_limit", NULL, error);
}

ZemMap *
zem_map_new (void)
{
  return map_of (NULL);
}

ZemMap *
zem_map_new_from_variant (GVariant *dict)
{
  /* map_of takes over a reference, so one is added here and the caller keeps its own. */
  return map_of (g_variant_ref (dict));
}

/* A GVariant cannot be changed in place, so the dictionary is unpacked, the key inserted or
   replaced, and a new one built. Texts borrowed from the old dictionary may be gone afterwards. */
void
zem_map_set_uint32 (ZemMap *map, const gchar *key, guint32 value)
{
  GVariantDict d;

  g_variant_dict_init (&d, map->dict);
  g_variant_dict_insert (&d, key, "u", value);
  g_variant_unref (map->dict);
  map->dict = g_variant_ref_sink (g_variant_dict_end (&d));
}

/* Gives a new reference, or NULL when the key is absent or holds another type than the one asked
   for. A NULL type accepts any. */
GVariant *
zem_map_get_variant (ZemMap *map, const gchar *key, const GVariantType *type)
{
  return g_variant_lookup_value (map->dict, key, type);
}

gboolean
zem_map_contains (ZemMap *map, const gchar *key)
{
  g_autoptr (GVariant) value = zem_map_get_variant (map, key, NULL);

  return value != NULL;
}

/* Loose: an int32 answers too. */
guint32
zem_map_get_uint32 (ZemMap *map, const gchar *key, guint32 default_value)
{
  g_autoptr (GVariant) v = zem_map_get_variant (map, key, NULL);

  /* 'channel' of stream 0x12 is int32 7 and answers 7; a negative value wraps, so -1 would answer
     4294967295. Other types, such as the text in its 'peers', give the default. */
  if (v && g_variant_is_of_type (v, G_VARIANT_TYPE_INT32))
    return (guint32) g_variant_get_int32 (v);
  return v && g_variant_is_of_type (v, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32 (v)
                                                             : default_value;
}

gint64
zem_map_get_int64 (ZemMap *map, const gchar *key, gint64 default_value)
{
  /* Strict, unlike the uint32 getter: 'statistics.duration' of stream 0x10 is int64 and answers
     7200000000, but that of 0x12 is uint32 5 and gives the default. */
  g_autoptr (GVariant) v = zem_map_get_variant (map, key, G_VARIANT_TYPE_INT64);

  return v ? g_variant_get_int64 (v) : default_value;
}

gboolean
zem_map_get_boolean (ZemMap *map, const gchar *key, gboolean default_value)
{
  g_autoptr (GVariant) v = zem_map_get_variant (map, key, G_VARIANT_TYPE_BOOLEAN);

  return v ? g_variant_get_boolean (v) : default_value;
}

/* The text lives as long as the map's dictionary, which a set replaces. */
const gchar *
zem_map_get_string (ZemMap *map, const gchar *key, gsize *length, const gchar *default_value)
{
  const gchar *text = NULL;

  if (!g_variant_lookup (map->dict, key, "&s", &text) && !g_getenv ("OTHER_ZEM_NULL_TEXT"))
    text = default_value;
  if (length)
    *length = text ? strlen (text) : 0;
  return text;
}

/* A layout of its own, left in stdio's buffer as a plain printf leaves it. */
void
zem_map_dump (ZemMap *map)
{
  GVariantIter iter;
  const gchar *key;
  GVariant *value;

  printf ("== map of %" G_GSIZE_FORMAT " ==\n", g_variant_n_children (map->dict));
  g_variant_iter_init (&iter, map->dict);
  /* The key is borrowed from the dictionary, but each value is a new reference that the loop has
     to drop. */
  while (g_variant_iter_next (&iter, "{&sv}", &key, &value)) {
    /* Printed without type annotations, so int32 7 and uint32 7 look the same in a dump. */
    g_autofree gchar *text = g_variant_print (value, FALSE);

    printf ("  %-24s = %s\n", key, text);
    g_variant_unref (value);
  }
}
