// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* merge.c: a run laid over what the recording file already held, so that
 * several runs add up: what this run saw wins, what only an earlier run saw
 * stays. Values in, a value out: no file, no process state. */
#include "merge.h"
#include "service-read.h"

#include <string.h>

/* A map as its entries in order: GVariant {sv} each, owned. */
typedef GPtrArray Entries;

static Entries *
entries_of (GVariant *dict)
{
  Entries *entries = g_ptr_array_new_with_free_func ((GDestroyNotify) g_variant_unref);
  gsize n = dict ? g_variant_n_children (dict) : 0;

  for (gsize i = 0; i < n; i++)
    g_ptr_array_add (entries, g_variant_get_child_value (dict, i));
  return entries;
}

static gint
entries_find (Entries *entries, const gchar *key)
{
  for (guint i = 0; i < entries->len; i++) {
    const gchar *k = NULL;

    g_variant_get_child (g_ptr_array_index (entries, i), 0, "&s", &k);
    if (strcmp (k, key) == 0)
      return (gint) i;
  }
  return -1;
}

/* A key present keeps its place; NULL VALUE takes the key out. */
static void
entries_put (Entries *entries, const gchar *key, GVariant *value)
{
  gint at = entries_find (entries, key);
  GVariant *entry;

  if (!value) {
    if (at >= 0)
      g_ptr_array_remove_index (entries, (guint) at);
    return;
  }
  entry = g_variant_ref_sink (g_variant_new_dict_entry (g_variant_new_string (key),
                                                        g_variant_new_variant (value)));
  if (at >= 0) {
    g_variant_unref (g_ptr_array_index (entries, at));
    entries->pdata[at] = entry;
  } else {
    g_ptr_array_add (entries, entry);
  }
}

/* Takes ENTRIES. */
static GVariant *
entries_dict (Entries *entries)
{
  GVariant *dict = g_variant_new_array (G_VARIANT_TYPE ("{sv}"), (GVariant **) entries->pdata,
                                        entries->len);

  g_ptr_array_unref (entries);
  return dict;
}

/* Takes LIST, of dictionaries. */
static GVariant *
entries_list (Entries *list)
{
  GVariant *array = g_variant_new_array (G_VARIANT_TYPE_VARDICT, (GVariant **) list->pdata,
                                         list->len);

  g_ptr_array_unref (list);
  return array;
}

static GVariant *
lookup (GVariant *dict, const gchar *key, const gchar *type)
{
  return dict ? g_variant_lookup_value (dict, key, G_VARIANT_TYPE (type)) : NULL;
}

/* What one merge says and remembers along the way. */
typedef struct {
  GPtrArray *said;  /* lines for stderr; NULL: none wanted */
  GHashTable *kept; /* note_about () of keys that kept the file's value */
} Merge;

static gchar *note_about (gboolean has_stream, guint32 stream, const gchar *map, const gchar *key);

/* The keys SEEN read, over the map OLD (NULL: none). A key the file holds
 * in another type than the run read it keeps the file's, as one run keeps
 * its first read, and is said. */
static GVariant *
merge_map (GVariant *old, const Seen *seen, Merge *merge)
{
  Entries *entries = entries_of (old);

  for (guint i = 0; i < seen->keys->len; i++) {
    const gchar *key = g_ptr_array_index (seen->keys, i);
    GVariant *value = g_hash_table_lookup (seen->values, key);
    g_autoptr (GVariant) was = value && old ? g_variant_lookup_value (old, key, NULL) : NULL;

    if (was && !g_variant_is_of_type (was, g_variant_get_type (value))) {
      g_autofree gchar *file = seen_value_text (was);
      g_autofree gchar *now = seen_value_text (value);

      g_hash_table_add (merge->kept, note_about (seen->has_stream, seen->stream, seen->map, key));
      if (merge->said)
        g_ptr_array_add (merge->said,
                         g_strdup_printf ("%s: '%s' read as %s, the recording holds %s; the "
                                          "recording's is kept", seen->name, key, now, file));
      continue;
    }
    entries_put (entries, key, value);
  }
  return entries_dict (entries);
}

/* A map's newer print replaces its older one; maps not printed keep theirs. */
static void
merge_dumps (Entries *entries, GVariant *old, const gchar *const *keys, Seen *const *maps,
             guint n)
{
  g_autoptr (GVariant) was = lookup (old, "dumps", "a{ss}");
  GVariantBuilder dumps;
  gboolean printed = FALSE;

  g_variant_builder_init (&dumps, G_VARIANT_TYPE ("a{ss}"));
  for (guint m = 0; m < n; m++) {
    const gchar *text = NULL;

    if (maps[m] && maps[m]->dump) {
      text = maps[m]->dump;
      printed = TRUE;
    } else if (was) {
      g_variant_lookup (was, keys[m], "&s", &text);
    }
    if (text)
      g_variant_builder_add (&dumps, "{ss}", keys[m], text);
  }
  if (printed)
    entries_put (entries, "dumps", g_variant_builder_end (&dumps));
  else
    g_variant_builder_clear (&dumps);
}

static GVariant *
merge_stream (GVariant *old, const SeenStream *stream, Merge *merge)
{
  Entries *entries = entries_of (old);

  if (!old)
    entries_put (entries, "id", g_variant_new_uint32 (stream->id));
  for (guint m = 0; m < N_STREAM_MAPS; m++) {
    g_autoptr (GVariant) was = NULL;

    if (!stream->maps[m])
      continue;
    was = lookup (old, stream_map_keys[m], "a{sv}");
    entries_put (entries, stream_map_keys[m], merge_map (was, stream->maps[m], merge));
  }
  merge_dumps (entries, old, stream_map_keys, stream->maps, N_STREAM_MAPS);
  return entries_dict (entries);
}

static guint32
id_of (GVariant *entry)
{
  guint32 id = 0;

  g_variant_lookup (entry, "id", "u", &id);
  return id;
}

/* The old file's streams by id. */
static GHashTable *
index_streams (GVariant *streams)
{
  GHashTable *by_id = g_hash_table_new_full (NULL, NULL, NULL, (GDestroyNotify) g_variant_unref);
  gsize n = streams ? g_variant_n_children (streams) : 0;

  for (gsize i = 0; i < n; i++) {
    GVariant *entry = g_variant_get_child_value (streams, i);

    g_hash_table_insert (by_id, GUINT_TO_POINTER (id_of (entry)), entry);
  }
  return by_id;
}

static void
add_stream (GPtrArray *out, GHashTable *old, const SeenStream *stream, Merge *merge)
{
  gpointer key = GUINT_TO_POINTER (stream->id);

  g_ptr_array_add (out,
                   g_variant_ref_sink (merge_stream (g_hash_table_lookup (old, key), stream, merge)));
  g_hash_table_remove (old, key);
}

/* A stream in the listing is listed, whatever an older run found. */
static void
add_listed (GPtrArray *out, GHashTable *old, const SeenStream *stream, Merge *merge)
{
  Entries *entries;

  add_stream (out, old, stream, merge);
  entries = entries_of (g_ptr_array_index (out, out->len - 1));
  entries_put (entries, "listed", NULL);
  g_variant_unref (g_ptr_array_index (out, out->len - 1));
  out->pdata[out->len - 1] = g_variant_ref_sink (entries_dict (entries));
}

/* What a stream answered: a map, or a map's print. */
static gboolean
answered (GVariant *entry)
{
  g_autoptr (GVariant) dumps = g_variant_lookup_value (entry, "dumps", NULL);

  for (guint m = 0; m < N_STREAM_MAPS; m++) {
    g_autoptr (GVariant) map = g_variant_lookup_value (entry, stream_map_keys[m], NULL);

    if (map)
      return TRUE;
  }
  return dumps != NULL;
}

/* A stream that answered once and is missing from the newer listing stays,
 * with what it answered, as the device showed it: absent from listings. */
static void
keep_unlisted (GPtrArray *out, GVariant *was, GHashTable *old)
{
  gsize n = was ? g_variant_n_children (was) : 0;

  for (gsize i = 0; i < n; i++) {
    g_autoptr (GVariant) entry = g_variant_get_child_value (was, i);
    Entries *entries;

    if (!g_hash_table_contains (old, GUINT_TO_POINTER (id_of (entry))) || !answered (entry))
      continue;
    entries = entries_of (entry);
    entries_put (entries, "listed", g_variant_new_boolean (FALSE));
    g_ptr_array_add (out, g_variant_ref_sink (entries_dict (entries)));
  }
}

/* The global stream (id 0) is there on every service without being listed,
 * and listing it would add it to every listing: it goes in only with maps read. */
static gboolean
only_global (const SeenStream *stream)
{
  for (guint m = 0; m < N_STREAM_MAPS; m++)
    if (stream->maps[m])
      return FALSE;
  return stream->id == 0;
}

/* The run's latest listing says which streams the service lists, in its
 * order; without one, the old list stands and new streams go last. */
static GVariant *
merge_streams (GVariant *was, const Run *run, Merge *merge)
{
  g_autoptr (GHashTable) old = index_streams (was);
  g_autoptr (GHashTable) seen = g_hash_table_new (NULL, NULL);
  g_autoptr (GHashTable) placed = g_hash_table_new (NULL, NULL);
  g_autoptr (GPtrArray) out = g_ptr_array_new_with_free_func ((GDestroyNotify) g_variant_unref);
  gsize n = was && !run->listed ? g_variant_n_children (was) : 0;

  for (guint s = 0; s < run->streams->len; s++) {
    SeenStream *stream = g_ptr_array_index (run->streams, s);

    g_hash_table_insert (seen, GUINT_TO_POINTER (stream->id), stream);
  }
  for (guint i = 0; run->listed && i < run->listed->len; i++) {
    add_listed (out, old, g_ptr_array_index (run->listed, i), merge);
    g_hash_table_add (placed, g_ptr_array_index (run->listed, i));
  }
  for (gsize i = 0; i < n; i++) {
    g_autoptr (GVariant) entry = g_variant_get_child_value (was, i);
    SeenStream *stream = g_hash_table_lookup (seen, GUINT_TO_POINTER (id_of (entry)));

    if (stream && g_hash_table_contains (placed, stream))
      continue;
    if (stream) {
      add_stream (out, old, stream, merge);
      g_hash_table_add (placed, stream);
    } else {
      g_ptr_array_add (out, g_variant_ref (entry));
    }
  }
  for (guint s = 0; s < run->streams->len; s++)
    if (!g_hash_table_contains (placed, g_ptr_array_index (run->streams, s))
        && !only_global (g_ptr_array_index (run->streams, s)))
      add_stream (out, old, g_ptr_array_index (run->streams, s), merge);
  if (run->listed)
    keep_unlisted (out, was, old);
  return g_variant_new_array (G_VARIANT_TYPE_VARDICT, (GVariant **) out->pdata, out->len);
}

static gchar *
fault_call_key (GVariant *fault)
{
  const gchar *op = "";
  guint32 id = 0;
  gboolean has_stream;

  g_variant_lookup (fault, "op", "&s", &op);
  has_stream = g_variant_lookup (fault, "stream", "u", &id);
  return seen_call_key (op, has_stream, id);
}

/* A fault whose message the caller never learnt: the recorder wrote it so. */
static gboolean
fault_untold (GVariant *fault)
{
  const gchar *message = NULL;
  gboolean sets_error = TRUE;

  g_variant_lookup (fault, "message", "&s", &message);
  g_variant_lookup (fault, "error", "b", &sets_error);
  return sets_error && g_strcmp0 (message, SEEN_UNTOLD_MESSAGE) == 0;
}

/* CALL's counts, with the message, error, domain and code of TOLD (an old
 * fault of the same call; NULL: CALL's own). */
static GVariant *
fault_entry (const SeenCall *call, GVariant *told)
{
  const gchar *message = call->answer == SEEN_FAILED   ? call->message
                         : call->answer == SEEN_SILENT ? SEEN_SILENT_MESSAGE
                                                       : SEEN_UNTOLD_MESSAGE;
  gboolean sets_error = call->answer != SEEN_SILENT;
  const gchar *domain = call->domain;
  gint32 code = call->code;
  GVariantBuilder b;

  if (told) {
    g_variant_lookup (told, "message", "&s", &message);
    g_variant_lookup (told, "error", "b", &sets_error);
    domain = NULL;
    g_variant_lookup (told, "domain", "&s", &domain);
    g_variant_lookup (told, "code", "i", &code);
  }
  g_variant_builder_init (&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add (&b, "{sv}", "op", g_variant_new_string (call->op));
  if (call->has_stream)
    g_variant_builder_add (&b, "{sv}", "stream", g_variant_new_uint32 (call->stream));
  if (call->skip)
    g_variant_builder_add (&b, "{sv}", "skip", g_variant_new_uint32 (call->skip));
  if (call->healed)
    g_variant_builder_add (&b, "{sv}", "times", g_variant_new_uint32 (call->failures));
  g_variant_builder_add (&b, "{sv}", "message", g_variant_new_string (message));
  if (domain) {
    g_variant_builder_add (&b, "{sv}", "domain", g_variant_new_string (domain));
    g_variant_builder_add (&b, "{sv}", "code", g_variant_new_int32 (code));
  }
  if (!sets_error)
    g_variant_builder_add (&b, "{sv}", "error", g_variant_new_boolean (FALSE));
  return g_variant_builder_end (&b);
}

/* An old fault on a stream that the merged file no longer lists could
 * never fire, and would keep the file from loading. */
static gboolean
fault_stranded (GVariant *fault, GHashTable *listed)
{
  const gchar *op = "";
  guint32 id = 0;

  g_variant_lookup (fault, "op", "&s", &op);
  return g_variant_lookup (fault, "stream", "u", &id) &&
         service_read_fault_needs_listing (op, id) &&
         !g_hash_table_contains (listed, GUINT_TO_POINTER (id));
}

/* A kind of call this run made answers for itself: the old faults of that
 * kind go, whether it failed now or not. Only what an old one knew and this
 * run did not, the library's answer to a caller with an error slot, stays. */
static GVariant *
merge_faults (GVariant *was, const Run *run, GVariant *streams)
{
  g_autoptr (GHashTable) listed = index_streams (streams);
  g_autoptr (GHashTable) told = g_hash_table_new_full (g_str_hash, g_str_equal, g_free,
                                                       (GDestroyNotify) g_variant_unref);
  GVariantBuilder b;
  gsize n = was ? g_variant_n_children (was) : 0;

  g_variant_builder_init (&b, G_VARIANT_TYPE ("aa{sv}"));
  for (gsize i = 0; i < n; i++) {
    g_autoptr (GVariant) fault = g_variant_get_child_value (was, i);
    gchar *key = fault_call_key (fault);

    if (!g_hash_table_contains (run->calls, key)) {
      if (!fault_stranded (fault, listed))
        g_variant_builder_add_value (&b, fault);
      g_free (key);
    } else if (!fault_untold (fault) && !g_hash_table_contains (told, key)) {
      g_hash_table_insert (told, key, g_steal_pointer (&fault));
    } else {
      g_free (key);
    }
  }
  for (guint i = 0; i < run->faults->len; i++) {
    const SeenCall *call = g_ptr_array_index (run->faults, i);
    g_autofree gchar *key = seen_call_key (call->op, call->has_stream, call->stream);

    g_variant_builder_add_value (
      &b, fault_entry (call, call->answer == SEEN_UNTOLD ? g_hash_table_lookup (told, key) : NULL));
  }
  return g_variant_builder_end (&b);
}

static gboolean
saw_streams (const Run *run)
{
  return run->listed || run->streams->len > 0;
}

static gboolean
faults_change (GVariant *was, const Run *run)
{
  return run->faults->len > 0 || (was && g_variant_n_children (was) > 0);
}

static void merge_typed_notes (Entries *top, GVariant *old, const Run *run, GHashTable *kept);
static GVariant *merge_into (GVariant *old, const Run *run, Merge *merge);

GVariant *
merge_run (GVariant *old, const Run *run, GPtrArray *said)
{
  Merge merge = { said, g_hash_table_new_full (g_str_hash, g_str_equal, g_free, NULL) };
  GVariant *merged = merge_into (old, run, &merge);

  g_hash_table_unref (merge.kept);
  return merged;
}

static GVariant *
merge_into (GVariant *old, const Run *run, Merge *merge)
{
  Entries *top = entries_of (old);
  g_autoptr (GVariant) streams = lookup (old, "streams", "aa{sv}");
  g_autoptr (GVariant) faults = lookup (old, "faults", "aa{sv}");

  if (saw_streams (run)) {
    GVariant *merged = g_variant_ref_sink (merge_streams (streams, run, merge));

    entries_put (top, "streams", merged);
    g_clear_pointer (&streams, g_variant_unref);
    streams = merged;
  }
  for (guint m = 0; m < N_SERVICE_MAPS; m++) {
    g_autoptr (GVariant) was = NULL;

    if (!run->service[m])
      continue;
    was = lookup (old, service_map_keys[m], "a{sv}");
    entries_put (top, service_map_keys[m], merge_map (was, run->service[m], merge));
  }
  merge_dumps (top, old, service_map_keys, run->service, N_SERVICE_MAPS);
  if (faults_change (faults, run))
    entries_put (top, "faults", merge_faults (faults, run, streams));
  if (run->formats)
    entries_put (top, "formats", run->formats);
  merge_typed_notes (top, old, run, merge->kept);
  return entries_dict (top);
}

#define PARTIAL ": only the keys read"

/* Notes are dictionaries: the 'note' a reader reads, and what it is about,
 * for the merge: a 'map' (the file's name of it) of a 'stream' or of the
 * service, and a 'key' of it; a note about none is a reader's own. */

/* What a note is about, as one string to compare. */
static gchar *
note_about (gboolean has_stream, guint32 stream, const gchar *map, const gchar *key)
{
  return g_strdup_printf ("%c%u\n%s\n%s", has_stream ? 's' : '-', stream, map, key ? key : "");
}

static gchar *
note_about_entry (GVariant *note)
{
  const gchar *map = NULL, *key = NULL;
  guint32 stream = 0;
  gboolean has_stream = g_variant_lookup (note, "stream", "u", &stream);

  if (!g_variant_lookup (note, "map", "&s", &map))
    return NULL;
  g_variant_lookup (note, "key", "&s", &key);
  return note_about (has_stream, stream, map, key);
}

static GVariant *
note_new (const gchar *text, gboolean has_stream, guint32 stream, const gchar *map,
          const gchar *key)
{
  GVariantBuilder b;

  g_variant_builder_init (&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add (&b, "{sv}", "note", g_variant_new_string (text));
  if (has_stream)
    g_variant_builder_add (&b, "{sv}", "stream", g_variant_new_uint32 (stream));
  g_variant_builder_add (&b, "{sv}", "map", g_variant_new_string (map));
  if (key)
    g_variant_builder_add (&b, "{sv}", "key", g_variant_new_string (key));
  return g_variant_ref_sink (g_variant_builder_end (&b));
}

/* STATE's notes, each a dictionary: an older recorder's sentences become
 * notes about nothing, kept as they are. */
static Entries *
notes_of (GVariant *state, gboolean *had)
{
  g_autoptr (GVariant) notes = state ? g_variant_lookup_value (state, "notes", NULL) : NULL;
  Entries *out = g_ptr_array_new_with_free_func ((GDestroyNotify) g_variant_unref);
  gsize n = notes ? g_variant_n_children (notes) : 0;
  gboolean sentences = notes && g_variant_is_of_type (notes, G_VARIANT_TYPE_STRING_ARRAY);

  *had = notes != NULL;
  for (gsize i = 0; i < n; i++) {
    GVariant *note = g_variant_get_child_value (notes, i);
    GVariantBuilder b;

    if (sentences) {
      g_autoptr (GVariant) text = note;

      g_variant_builder_init (&b, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add (&b, "{sv}", "note", text);
      note = g_variant_ref_sink (g_variant_builder_end (&b));
    }
    g_ptr_array_add (out, note);
  }
  return out;
}

static const gchar *
note_text (GVariant *note)
{
  const gchar *text = "";

  g_variant_lookup (note, "note", "&s", &text);
  return text;
}

/* Takes NOTES; none left takes the entry out, unless it was there. An older
 * recorder's sentence that a note made now says again goes. */
static void
put_notes (Entries *top, Entries *notes, gboolean had)
{
  g_autoptr (GHashTable) said = g_hash_table_new (g_str_hash, g_str_equal);
  GPtrArray *kept = g_ptr_array_new_with_free_func ((GDestroyNotify) g_variant_unref);

  for (guint i = 0; i < notes->len; i++)
    if (g_variant_lookup (g_ptr_array_index (notes, i), "map", "&s", NULL))
      g_hash_table_add (said, (gpointer) note_text (g_ptr_array_index (notes, i)));
  for (guint i = 0; i < notes->len; i++) {
    GVariant *note = g_ptr_array_index (notes, i);

    if (g_variant_lookup (note, "map", "&s", NULL) ||
        !g_hash_table_contains (said, note_text (note)))
      g_ptr_array_add (kept, g_variant_ref (note));
  }
  g_ptr_array_unref (notes);
  if (kept->len > 0) {
    entries_put (top, "notes", entries_list (kept));
    return;
  }
  if (had)
    entries_put (top, "notes", NULL);
  g_ptr_array_unref (kept);
}

/* Every map of the run. */
typedef void (*SeenFn) (const Seen *seen, gpointer data);

static void
each_seen (const Run *run, SeenFn fn, gpointer data)
{
  for (guint s = 0; s < run->streams->len; s++) {
    const SeenStream *stream = g_ptr_array_index (run->streams, s);

    for (guint m = 0; m < N_STREAM_MAPS; m++)
      if (stream->maps[m])
        fn (stream->maps[m], data);
  }
  for (guint m = 0; m < N_SERVICE_MAPS; m++)
    if (run->service[m])
      fn (run->service[m], data);
}

static void
add_read_keys (const Seen *seen, gpointer data)
{
  for (guint i = 0; i < seen->keys->len; i++)
    g_hash_table_add (data, note_about (seen->has_stream, seen->stream, seen->map,
                                        g_ptr_array_index (seen->keys, i)));
}

typedef struct {
  Entries *notes;
  GHashTable *kept;
} TypedNotes;

static void
add_typed_notes (const Seen *seen, gpointer data)
{
  TypedNotes *typed = data;

  for (guint i = 0; i < seen->keys->len; i++) {
    const gchar *key = g_ptr_array_index (seen->keys, i);
    const gchar *how = g_hash_table_lookup (seen->typed, key);
    g_autofree gchar *about = how ? note_about (seen->has_stream, seen->stream, seen->map, key)
                                  : NULL;
    g_autofree gchar *text = NULL;

    if (!how || g_hash_table_contains (typed->kept, about))
      continue;
    text = g_strdup_printf ("%s: '%s' kept as %s", seen->name, key, how);
    g_ptr_array_add (typed->notes, note_new (text, seen->has_stream, seen->stream, seen->map, key));
  }
}

static gboolean
in_set (gpointer key, gpointer value, gpointer set)
{
  (void) value;
  return g_hash_table_contains (set, key);
}

/* A note on a key this run read again goes: the run's own note, if any,
 * says how the key is kept now. KEPT: keys whose file value stayed, and so
 * their notes. */
static void
merge_typed_notes (Entries *top, GVariant *old, const Run *run, GHashTable *kept)
{
  g_autoptr (GHashTable) read = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, NULL);
  gboolean had;
  Entries *was = notes_of (old, &had);
  Entries *notes = g_ptr_array_new_with_free_func ((GDestroyNotify) g_variant_unref);

  each_seen (run, add_read_keys, read);
  g_hash_table_foreach_remove (read, in_set, kept);
  for (guint i = 0; i < was->len; i++) {
    GVariant *note = g_ptr_array_index (was, i);
    g_autofree gchar *about = g_variant_lookup (note, "key", "&s", NULL) ? note_about_entry (note)
                                                                         : NULL;

    if (!about || !g_hash_table_contains (read, about))
      g_ptr_array_add (notes, g_variant_ref (note));
  }
  g_ptr_array_unref (was);
  each_seen (run, add_typed_notes, &(TypedNotes) { notes, kept });
  put_notes (top, notes, had);
}

/* Each map of ENTRY (a stream, or the top level) that has no dump. */
static void
add_partial (Entries *notes, GVariant *entry, const gchar *const *keys, guint n,
             gboolean has_stream)
{
  g_autoptr (GVariant) dumps = lookup (entry, "dumps", "a{ss}");
  guint32 id = has_stream ? id_of (entry) : 0;

  for (guint m = 0; m < n; m++) {
    g_autoptr (GVariant) map = lookup (entry, keys[m], "a{sv}");
    g_autofree gchar *name = NULL;
    g_autofree gchar *text = NULL;

    if (!map || (dumps && g_variant_lookup (dumps, keys[m], "&s", NULL)))
      continue;
    name = seen_map_name (keys[m], has_stream, id);
    text = g_strconcat (name, PARTIAL, NULL);
    g_ptr_array_add (notes, note_new (text, has_stream, id, keys[m], NULL));
  }
}

GVariant *
merge_note_partial (GVariant *state)
{
  Entries *top = entries_of (state);
  g_autoptr (GVariant) streams = lookup (state, "streams", "aa{sv}");
  gboolean had;
  Entries *was = notes_of (state, &had);
  Entries *notes = g_ptr_array_new_with_free_func ((GDestroyNotify) g_variant_unref);

  for (guint i = 0; i < was->len; i++) {
    GVariant *note = g_ptr_array_index (was, i);

    if (!g_variant_lookup (note, "map", "&s", NULL) || g_variant_lookup (note, "key", "&s", NULL))
      g_ptr_array_add (notes, g_variant_ref (note));
  }
  g_ptr_array_unref (was);
  for (gsize i = 0; streams && i < g_variant_n_children (streams); i++) {
    g_autoptr (GVariant) entry = g_variant_get_child_value (streams, i);

    add_partial (notes, entry, stream_map_keys, N_STREAM_MAPS, TRUE);
  }
  add_partial (notes, state, service_map_keys, N_SERVICE_MAPS, FALSE);
  put_notes (top, notes, had);
  return entries_dict (top);
}
