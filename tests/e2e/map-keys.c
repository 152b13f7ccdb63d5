// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* map-keys.c: a preload that writes to ZSC_MAP_KEYS, one line each, every
 * key a program reads from a stream's map ("read MAP KEY"), every key of a
 * map it builds and sends as settings ("written settings KEY"), and each
 * g_print, with the lines it ends ("printed - LINES"), in the order made. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <zem/zem.h>

// Finds the next definition of NAME after this preload in the loader's search order, cast to the
// type of its declaration. A plain call to NAME would come back to the wrapper here and recurse
// without end.
#define REAL(name) ((__typeof__ (&name)) dlsym (RTLD_NEXT, #name))

static GQuark
map_quark (void)
{
  return g_quark_from_static_string ("zsc-map-keys");
}

// The log is opened for appending and closed again for each line, so a line has left stdio's
// buffer before the program goes on, and lines stay in call order. A log that cannot be opened
// drops the line and leaves the program running.
static void
log_key (const gchar *what, const gchar *map, const gchar *key)
{
  FILE *log = fopen (g_getenv ("ZSC_MAP_KEYS"), "a");

  if (!log)
    return;
  fprintf (log, "%s %s %s\n", what, map, key);
  fclose (log);
}

/* Marks MAP as the stream map NAME. */
static ZemMap *
named (ZemMap *map, const gchar *name)
{
  // A getter that failed gives NULL, which passes through unmarked. The mark holds the pointer
  // itself, with no copy and no free function, so NAME must outlive MAP; the getters pass string
  // literals.
  if (map)
    g_object_set_qdata (G_OBJECT (map), map_quark (), (gpointer) name);
  return map;
}

static void
read_key (ZemMap *map, const gchar *key)
{
  // A map that did not come from one of the three getters has no mark, and reads from it are not
  // logged.
  const gchar *name = map ? g_object_get_qdata (G_OBJECT (map), map_quark ()) : NULL;

  if (name)
    log_key ("read", name, key);
}

ZemMap *
zem_stream_get_settings (ZemStream *stream, GError **error)
{
  return named (REAL (zem_stream_get_settings) (stream, error), "settings");
}

ZemMap *
zem_stream_get_info (ZemStream *stream, GError **error)
{
  return named (REAL (zem_stream_get_info) (stream, error), "info");
}

ZemMap *
zem_stream_get_debug (ZemStream *stream, GError **error)
{
  return named (REAL (zem_stream_get_debug) (stream, error), "debug");
}

void
zem_map_set_uint32 (ZemMap *map, const gchar *key, guint32 value)
{
  // Keys are only collected here, on the map itself, and reach the log if the map is sent as
  // settings. A key set twice is kept twice.
  GPtrArray *keys = g_object_get_data (G_OBJECT (map), "zsc-map-keys-set");

  if (!keys) {
    keys = g_ptr_array_new_with_free_func (g_free);
    g_object_set_data_full (G_OBJECT (map), "zsc-map-keys-set", keys,
                            (GDestroyNotify) g_ptr_array_unref);
  }
  g_ptr_array_add (keys, g_strdup (key));
  REAL (zem_map_set_uint32) (map, key, value);
}

gboolean
zem_stream_set_settings (ZemStream *stream, ZemMap *settings, GError **error)
{
  GPtrArray *keys = g_object_get_data (G_OBJECT (settings), "zsc-map-keys-set");

  // Logged ahead of the real call, so keys of a refused change appear too.
  for (guint i = 0; keys && i < keys->len; i++)
    log_key ("written", "settings", g_ptr_array_index (keys, i));
  return REAL (zem_stream_set_settings) (stream, settings, error);
}

guint32
zem_map_get_uint32 (ZemMap *map, const gchar *key, guint32 default_value)
{
  // Logged whether or not the map holds the key.
  read_key (map, key);
  return REAL (zem_map_get_uint32) (map, key, default_value);
}

gint64
zem_map_get_int64 (ZemMap *map, const gchar *key, gint64 default_value)
{
  read_key (map, key);
  return REAL (zem_map_get_int64) (map, key, default_value);
}

gboolean
zem_map_get_boolean (ZemMap *map, const gchar *key, gboolean default_value)
{
  read_key (map, key);
  return REAL (zem_map_get_boolean) (map, key, default_value);
}

const gchar *
zem_map_get_string (ZemMap *map, const gchar *key, gsize *length, const gchar *default_value)
{
  read_key (map, key);
  return REAL (zem_map_get_string) (map, key, length, default_value);
}

GVariant *
zem_map_get_variant (ZemMap *map, const gchar *key, const GVariantType *type)
{
  read_key (map, key);
  return REAL (zem_map_get_variant) (map, key, type);
}

gboolean
zem_map_contains (ZemMap *map, const gchar *key)
{
  read_key (map, key);
  return REAL (zem_map_contains) (map, key);
}

void
g_print (const gchar *format, ...)
{
  va_list args;
  gchar *text, *lines;
  guint ends = 0;

  va_start (args, format);
  text = g_strdup_vprintf (format, args);
  va_end (args);
  // "a\nb\n" counts 2, "a" counts 0.
  for (const gchar *c = text; *c; c++)
    ends += *c == '\n';
  lines = g_strdup_printf ("%u", ends);
  log_key ("printed", "-", lines);
  // The text is already formatted; passed as the format, a percent sign in it would be expanded
  // again.
  REAL (g_print) ("%s", text);
  g_free (lines);
  g_free (text);
}
