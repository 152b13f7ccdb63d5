// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* service.c: the simulated service's state: loaded once per process from
 * ZEM_SERVICE or the built-in demo, checked, indexed, and on every change
 * re-read, changed and written back under the file's lock. */
#include "zem-private.h"
#include "service-file.h"
#include "service-read.h"
#include "service-text.h"

#include <string.h>
#include <unistd.h>

G_DEFINE_QUARK (zem-error-quark, zem_error)
G_DEFINE_QUARK (zem-standin-withheld-quark, zem_withheld)

static GMutex service_mutex;

static struct {
  gboolean configured;
  gchar *path;    /* NULL: the demo */
  State *state;   /* the cache; NULL until a load succeeds */
} service;

GMutexLocker *
service_locker (void)
{
  return g_mutex_locker_new (&service_mutex);
}

static void
stream_rec_clear (gpointer data)
{
  g_variant_unref (((StreamRec *) data)->record);
}

static void
fault_clear (gpointer data)
{
  Fault *fault = data;

  g_free (fault->op);
  g_free (fault->message);
}

static void
state_free (State *state)
{
  if (!state)
    return;
  g_clear_pointer (&state->top, g_variant_unref);
  g_array_free (state->streams, TRUE);
  g_hash_table_destroy (state->by_id);
  g_array_free (state->faults, TRUE);
  g_free (state);
}

G_DEFINE_AUTOPTR_CLEANUP_FUNC (State, state_free)

/* The file is checked: every stream has its id, once. */
static void
index_streams (State *state, GVariant *streams)
{
  GVariantIter iter;
  GVariant *record;

  g_variant_iter_init (&iter, streams);
  while ((record = g_variant_iter_next_value (&iter))) {
    StreamRec rec = { 0, record, FALSE };
    gboolean listed = TRUE;

    g_variant_lookup (record, "id", "u", &rec.id);
    g_variant_lookup (record, "listed", "b", &listed);
    rec.unlisted = !listed;
    g_array_append_val (state->streams, rec);
    g_hash_table_insert (state->by_id, GUINT_TO_POINTER (rec.id),
                         GUINT_TO_POINTER (state->streams->len));
  }
}

static void
read_faults (State *state, GVariant *faults)
{
  GVariantIter iter;
  GVariant *entry;

  g_variant_iter_init (&iter, faults);
  while ((entry = g_variant_iter_next_value (&iter))) {
    G_GNUC_UNUSED g_autoptr (GVariant) owned = entry;
    Fault fault = { NULL, TRUE, 0, 0, FALSE, 0, NULL, TRUE, 0, 0 };
    const gchar *domain = NULL;

    g_variant_lookup (entry, "op", "s", &fault.op);
    g_variant_lookup (entry, "message", "s", &fault.message);
    fault.any_stream = !g_variant_lookup (entry, "stream", "u", &fault.stream);
    g_variant_lookup (entry, "skip", "u", &fault.skip);
    fault.has_times = g_variant_lookup (entry, "times", "u", &fault.times);
    g_variant_lookup (entry, "error", "b", &fault.sets_error);
    if (g_variant_lookup (entry, "domain", "&s", &domain) &&
        g_variant_lookup (entry, "code", "i", &fault.code))
      fault.domain = g_quark_from_string (domain);
    g_array_append_val (state->faults, fault);
  }
}

static State *
state_parse (const gchar *text, gsize len, GError **error)
{
  g_autoptr (State) state = g_new0 (State, 1);
  g_autoptr (GVariant) streams = NULL;
  g_autoptr (GVariant) faults = NULL;

  state->streams = g_array_new (FALSE, FALSE, sizeof (StreamRec));
  g_array_set_clear_func (state->streams, stream_rec_clear);
  state->by_id = g_hash_table_new (NULL, NULL);
  state->faults = g_array_new (FALSE, FALSE, sizeof (Fault));
  g_array_set_clear_func (state->faults, fault_clear);

  state->top = service_read_parse (text, len, error);
  if (!state->top)
    return NULL;
  streams = g_variant_lookup_value (state->top, "streams", NULL);
  state->has_streams = streams != NULL;
  if (streams)
    index_streams (state, streams);
  faults = g_variant_lookup_value (state->top, "faults", NULL);
  if (faults)
    read_faults (state, faults);
  return g_steal_pointer (&state);
}

/* What the file is called in messages, before its name. */
#define NOUN "service file "

static void
set_file_error (GError **error, const gchar *what, const gchar *path, const gchar *reason)
{
  g_set_error (error, ZEM_ERROR, ZEM_ERROR_SERVICE, "Cannot %s " NOUN "'%s': %s",
               what, path, reason);
}

/* The service's errors are ZEM_ERROR ones, whatever raised them. */
static gpointer
as_service_error (GError **error)
{
  if (error && *error) {
    (*error)->domain = ZEM_ERROR;
    (*error)->code = ZEM_ERROR_SERVICE;
  }
  return NULL;
}

static State *
load_at (ServiceFile *file, const gchar *path, GError **error)
{
  g_autoptr (GString) text = service_file_read (file, "load", path, NOUN, error);
  GError *reason = NULL;
  State *state;

  if (!text)
    return as_service_error (error);
  if (service_read_blank (text->str, text->len)) {
    set_file_error (error, "load", path, "the file is empty");
    return NULL;
  }
  state = state_parse (text->str, text->len, &reason);
  if (!state) {
    set_file_error (error, "load", path, reason->message);
    g_error_free (reason);
  }
  return state;
}

static State *
load_file (const gchar *path, GError **error)
{
  g_autoptr (ServiceFile) file = service_file_reach (path, TRUE, "load", NOUN, error);

  return file ? load_at (file, path, error) : as_service_error (error);
}

static gboolean
service_load (GError **error)
{
  if (!service.configured) {
    service.path = g_strdup (g_getenv ("ZEM_SERVICE"));
    service.configured = TRUE;
  }
  if (service.path) {
    service.state = load_file (service.path, error);
    return service.state != NULL;
  }
  service.state = state_parse (demo_service_text, strlen (demo_service_text), error);
  if (!service.state)
    g_error ("the built-in demo service does not load: %s", (*error)->message);
  return TRUE;
}

static gboolean
fault_matches (const Fault *fault, const Call *call)
{
  if (strcmp (fault->op, call->op) != 0)
    return FALSE;
  return fault->any_stream || (call->has_id && fault->stream == call->id);
}

static gboolean
fault_fires (const Fault *fault, guint32 hits)
{
  return hits > fault->skip && (!fault->has_times || hits - fault->skip <= fault->times);
}

/* Every fault that matches is counted, up to the first one that fires; the
 * counts are taken only when some fault matches, as under the runner that
 * means its lock. */
static gboolean
check_faults (State *state, const Call *call, GError **error)
{
  FaultCounts *counts = NULL;
  const Fault *fired = NULL;

  for (guint i = 0; i < state->faults->len && !fired; i++) {
    const Fault *fault = &g_array_index (state->faults, Fault, i);

    if (!fault_matches (fault, call))
      continue;
    if (!counts && !(counts = counts_begin (service.path, error)))
      return FALSE;
    if (fault_fires (fault, counts_bump (counts, i)))
      fired = fault;
  }
  if (counts && !counts_end (counts, error))
    return FALSE;
  if (fired && !fired->sets_error)
    g_set_error_literal (error, ZEM_WITHHELD, 0, fired->message);
  else if (fired && fired->domain)
    g_set_error_literal (error, fired->domain, fired->code, fired->message);
  else if (fired)
    g_set_error_literal (error, ZEM_ERROR, ZEM_ERROR_FAULT, fired->message);
  return !fired;
}

/* The service's format table (aa{sv}), loading the service if need be; NULL
 * when it has none or does not load, and the built-in table applies. */
GVariant *
service_formats (void)
{
  G_GNUC_UNUSED g_autoptr (GMutexLocker) locker = service_locker ();
  g_autoptr (GError) error = NULL;

  if (!service.state && !service_load (&error))
    return NULL;
  return g_variant_lookup_value (service.state->top, "formats", G_VARIANT_TYPE ("aa{sv}"));
}

State *
service_enter (const Call *call, GError **error)
{
  if (!service.state && !service_load (error))
    return NULL;
  return check_faults (service.state, call, error) ? service.state : NULL;
}

static gchar *
state_print (State *state)
{
  g_autoptr (GVariant) top = NULL;
  GVariantBuilder streams;

  if (!state->has_streams)
    return service_text_print (state->top);
  g_variant_builder_init (&streams, G_VARIANT_TYPE ("aa{sv}"));
  for (guint i = 0; i < state->streams->len; i++)
    g_variant_builder_add_value (&streams, g_array_index (state->streams, StreamRec, i).record);
  top = vardict_replace (state->top, "streams", g_variant_builder_end (&streams));
  return service_text_print (top);
}

static gboolean
file_failed (GError **error)
{
  as_service_error (error);
  return FALSE;
}

/* Messages name the file as the user named it, not where its links lead. */
static gboolean
write_file (ServiceFile *file, State *state, GError **error)
{
  g_autofree gchar *text = state_print (state);

  return service_file_replace (file, service.path, NOUN, text, FALSE, error) ||
         file_failed (error);
}

/* The change is made to the file as it is now, not to this process's cache,
 * so that a change of another process since the cache was read is kept. A
 * file that may not be written is refused before its lock is made beside it. */
gboolean
service_change (const Call *call, ChangeFn apply, gpointer data, GError **error)
{
  g_autoptr (ServiceFile) file = NULL;
  State *fresh;
  gboolean ok;
  int lock;

  if (!service.path)
    return apply (service.state, call, data, error);
  file = service_file_reach (service.path, TRUE, "write", NOUN, error);
  if (!file || !service_file_writable (file, service.path, NOUN, error))
    return file_failed (error);
  lock = service_file_lock (file, NOUN, error);
  if (lock < 0)
    return file_failed (error);
  fresh = load_at (file, service.path, error);
  ok = fresh && apply (fresh, call, data, error) && write_file (file, fresh, error);
  close (lock);
  if (!ok) {
    state_free (fresh);
    return FALSE;
  }
  state_free (service.state);
  service.state = fresh;
  return TRUE;
}

StreamRec *
state_find (State *state, guint32 id)
{
  guint index = GPOINTER_TO_UINT (g_hash_table_lookup (state->by_id, GUINT_TO_POINTER (id)));
  return index ? &g_array_index (state->streams, StreamRec, index - 1) : NULL;
}

/* A new a{sv} with KEY's first entry replaced (later duplicates dropped), or
 * KEY added at the end; full reference. Takes VALUE, floating or full. */
GVariant *
vardict_replace (GVariant *dict, const gchar *key, GVariant *value)
{
  GVariantBuilder builder;
  GVariantIter iter;
  const gchar *k;
  GVariant *v;
  gboolean done = FALSE;

  if (g_variant_is_floating (value))
    g_variant_ref_sink (value);
  g_variant_builder_init (&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_iter_init (&iter, dict);
  while (g_variant_iter_next (&iter, "{&sv}", &k, &v)) {
    gboolean hit = strcmp (k, key) == 0;

    if (!hit)
      g_variant_builder_add (&builder, "{sv}", k, v);
    else if (!done)
      g_variant_builder_add (&builder, "{sv}", k, value);
    done = done || hit;
    g_variant_unref (v);
  }
  if (!done)
    g_variant_builder_add (&builder, "{sv}", key, value);
  g_variant_unref (value);
  return g_variant_ref_sink (g_variant_builder_end (&builder));
}

/* A new full reference to DICT without its entry KEY. */
static GVariant *
vardict_without (GVariant *dict, const gchar *key)
{
  GVariantBuilder builder;
  GVariantIter iter;
  GVariant *entry;

  g_variant_builder_init (&builder, g_variant_get_type (dict));
  g_variant_iter_init (&iter, dict);
  while ((entry = g_variant_iter_next_value (&iter))) {
    const gchar *k;

    g_variant_get_child (entry, 0, "&s", &k);
    if (strcmp (k, key) != 0)
      g_variant_builder_add_value (&builder, entry);
    g_variant_unref (entry);
  }
  return g_variant_ref_sink (g_variant_builder_end (&builder));
}

/* A recorded dump of map KEY no longer shows it once KEY is changed: a new
 * full reference to DICT without it (and without 'dumps' when none is left). */
static GVariant *
drop_dump (GVariant *dict, const gchar *key)
{
  g_autoptr (GVariant) dumps = g_variant_lookup_value (dict, "dumps", G_VARIANT_TYPE ("a{ss}"));
  g_autoptr (GVariant) kept = NULL;

  if (!dumps || !g_variant_lookup (dumps, key, "&s", NULL))
    return g_variant_ref (dict);
  kept = vardict_without (dumps, key);
  if (g_variant_n_children (kept) == 0)
    return vardict_without (dict, "dumps");
  return vardict_replace (dict, "dumps", g_steal_pointer (&kept));
}

void
state_set_top (State *state, const gchar *key, GVariant *value)
{
  g_autoptr (GVariant) undumped = drop_dump (state->top, key);
  GVariant *top = vardict_replace (undumped, key, value);

  g_variant_unref (state->top);
  state->top = top;
}

void
record_set (StreamRec *rec, const gchar *key, GVariant *value)
{
  g_autoptr (GVariant) undumped = drop_dump (rec->record, key);
  GVariant *record = vardict_replace (undumped, key, value);

  g_variant_unref (rec->record);
  rec->record = record;
}
