// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* map.c: ZemMap, typed values under string keys in insertion order, with a
 * hash index so that a lookup costs the same in a map of any size. */
#include "zem-private.h"

#include <stdio.h>
#include <string.h>

typedef struct {
  gchar *key;
  GVariant *value;
} MapEntry;

struct _ZemMap {
  GObject parent_instance;
  GPtrArray *entries; /* MapEntry *, in order */
  GHashTable *index;  /* key -> MapEntry * */
  gchar *dump;        /* a recorded dump of the map as it is; NULL: none */
};

typedef struct {
  GObjectClass parent_class;
} ZemMapClass;

G_DEFINE_TYPE (ZemMap, zem_map, G_TYPE_OBJECT)

static gint alive_maps;

static void
map_entry_free (gpointer data)
{
  MapEntry *entry = data;

  g_free (entry->key);
  g_variant_unref (entry->value);
  g_free (entry);
}

static void
zem_map_finalize (GObject *object)
{
  ZemMap *map = ZEM_MAP (object);

  g_hash_table_destroy (map->index);
  g_free (map->dump);
  g_ptr_array_free (map->entries, TRUE);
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
  map->entries = g_ptr_array_new_with_free_func (map_entry_free);
  map->index = g_hash_table_new (g_str_hash, g_str_equal);
  g_atomic_int_inc (&alive_maps);
}

gint
map_alive (void)
{
  return g_atomic_int_get (&alive_maps);
}

/* A key already present keeps its place; takes a reference (sinks a floating one). */
void
map_set (ZemMap *map, const gchar *key, GVariant *value)
{
  MapEntry *entry = g_hash_table_lookup (map->index, key);

  g_clear_pointer (&map->dump, g_free);
  g_variant_ref_sink (value);
  if (entry) {
    g_variant_unref (entry->value);
    entry->value = value;
    return;
  }
  entry = g_new (MapEntry, 1);
  entry->key = g_strdup (key);
  entry->value = value;
  g_ptr_array_add (map->entries, entry);
  g_hash_table_insert (map->index, entry->key, entry);
}

GVariant *
map_lookup (ZemMap *map, const gchar *key)
{
  MapEntry *entry = g_hash_table_lookup (map->index, key);

  return entry ? entry->value : NULL;
}

guint
map_size (ZemMap *map)
{
  return map->entries->len;
}

const gchar *
map_key_at (ZemMap *map, guint i)
{
  return ((MapEntry *) g_ptr_array_index (map->entries, i))->key;
}

GVariant *
map_value_at (ZemMap *map, guint i)
{
  return ((MapEntry *) g_ptr_array_index (map->entries, i))->value;
}

void
map_merge_variant (ZemMap *map, GVariant *dict)
{
  GVariantIter iter;
  const gchar *key;
  GVariant *value;

  g_variant_iter_init (&iter, dict);
  while (g_variant_iter_next (&iter, "{&sv}", &key, &value)) {
    map_set (map, key, value);
    g_variant_unref (value);
  }
}

/* A full (non-floating) reference to the map as an a{sv}. */
GVariant *
map_to_variant (ZemMap *map)
{
  GVariantBuilder builder;

  g_variant_builder_init (&builder, G_VARIANT_TYPE_VARDICT);
  for (guint i = 0; i < map->entries->len; i++)
    g_variant_builder_add (&builder, "{sv}", map_key_at (map, i), map_value_at (map, i));
  return g_variant_ref_sink (g_variant_builder_end (&builder));
}

gchar *
map_print (ZemMap *map)
{
  g_autoptr (GVariant) dict = map_to_variant (map);

  return g_variant_print (dict, TRUE);
}

/* What zem_map_dump prints until the map is changed. */
void
map_set_dump (ZemMap *map, const gchar *text)
{
  g_free (map->dump);
  map->dump = g_strdup (text);
}

ZemMap *
zem_map_new (void)
{
  return g_object_new (ZEM_TYPE_MAP, NULL);
}

ZemMap *
zem_map_new_from_variant (GVariant *dict)
{
  ZemMap *map;

  g_return_val_if_fail (dict != NULL, NULL);
  g_return_val_if_fail (g_variant_is_of_type (dict, G_VARIANT_TYPE_VARDICT), NULL);
  map = zem_map_new ();
  map_merge_variant (map, dict);
  return map;
}

void
zem_map_set_uint32 (ZemMap *map, const gchar *key, guint32 value)
{
  g_return_if_fail (ZEM_IS_MAP (map));
  g_return_if_fail (key != NULL);
  map_set (map, key, g_variant_new_uint32 (value));
}

/* The stored value when it has exactly this type, else NULL. */
static GVariant *
lookup_typed (ZemMap *map, const gchar *key, const GVariantType *type)
{
  GVariant *value = map_lookup (map, key);

  return value && g_variant_is_of_type (value, type) ? value : NULL;
}

guint32
zem_map_get_uint32 (ZemMap *map, const gchar *key, guint32 default_value)
{
  GVariant *value;

  g_return_val_if_fail (ZEM_IS_MAP (map) && key != NULL, default_value);
  value = lookup_typed (map, key, G_VARIANT_TYPE_UINT32);
  return value ? g_variant_get_uint32 (value) : default_value;
}

gint64
zem_map_get_int64 (ZemMap *map, const gchar *key, gint64 default_value)
{
  GVariant *value;

  g_return_val_if_fail (ZEM_IS_MAP (map) && key != NULL, default_value);
  value = lookup_typed (map, key, G_VARIANT_TYPE_INT64);
  return value ? g_variant_get_int64 (value) : default_value;
}

gboolean
zem_map_get_boolean (ZemMap *map, const gchar *key, gboolean default_value)
{
  GVariant *value;

  g_return_val_if_fail (ZEM_IS_MAP (map) && key != NULL, default_value);
  value = lookup_typed (map, key, G_VARIANT_TYPE_BOOLEAN);
  return value ? g_variant_get_boolean (value) : default_value;
}

const gchar *
zem_map_get_string (ZemMap *map, const gchar *key, gsize *length,
                    const gchar *default_value)
{
  GVariant *value;

  g_return_val_if_fail (ZEM_IS_MAP (map) && key != NULL, default_value);
  value = lookup_typed (map, key, G_VARIANT_TYPE_STRING);
  if (value)
    return g_variant_get_string (value, length);
  if (length)
    *length = default_value ? strlen (default_value) : 0;
  return default_value;
}

GVariant *
zem_map_get_variant (ZemMap *map, const gchar *key, const GVariantType *type)
{
  GVariant *value;

  g_return_val_if_fail (ZEM_IS_MAP (map) && key != NULL, NULL);
  value = map_lookup (map, key);
  if (!value || (type && !g_variant_is_of_type (value, type)))
    return NULL;
  return g_variant_ref (value);
}

gboolean
zem_map_contains (ZemMap *map, const gchar *key)
{
  g_return_val_if_fail (ZEM_IS_MAP (map) && key != NULL, FALSE);
  return map_lookup (map, key) != NULL;
}

/* Through stdio's stdout, like g_print, and flushed as g_print does, so the
 * caller's text before and after stays in order. A map recorded whole from a
 * device prints as the device printed it. */
void
zem_map_dump (ZemMap *map)
{
  g_return_if_fail (ZEM_IS_MAP (map));
  if (map->dump)
    fputs (map->dump, stdout);
  for (guint i = 0; !map->dump && i < map->entries->len; i++) {
    g_autofree gchar *text = g_variant_print (map_value_at (map, i), TRUE);

    fputs (map_key_at (map, i), stdout);
    fputs (": ", stdout);
    fputs (text, stdout);
    fputc ('\n', stdout);
  }
  fflush (stdout);
}
