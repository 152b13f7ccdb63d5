// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* service-read.c: the one reader of service files: GLib's parser, its error
 * placed by line and column, and the checks of every entry, each kind of
 * entry described by a table of its keys. */
#include "service-read.h"
#include "escape.h"

#include <stdlib.h>
#include <string.h>

typedef struct {
  const gchar *key;
  const gchar *type;
  gboolean required;
} Field;

/* A kind of entry: its keys, and whether a key it does not know is kept (a
 * newer writer's entry) or refused (a misspelt fault that would go unnoticed). */
typedef struct {
  const Field *fields;
  gboolean strict;
} Kind;

static const Field top_fields[] = {
  { "streams", "aa{sv}", FALSE },
  { "debug", "a{sv}", FALSE },
  { "quota", "a{sv}", FALSE },
  { "limits", "a{sv}", FALSE },
  { "faults", "aa{sv}", FALSE },
  { "keyframes", "u", FALSE },
  { "formats", "aa{sv}", FALSE },
  { "dumps", "a{ss}", FALSE },
  { "notes", "aa{sv}", FALSE },
  { NULL, NULL, FALSE },
};

static const Field stream_fields[] = {
  { "id", "u", TRUE },
  { "settings", "a{sv}", FALSE },
  { "info", "a{sv}", FALSE },
  { "debug", "a{sv}", FALSE },
  { "keyframes", "u", FALSE },
  { "dumps", "a{ss}", FALSE },
  { "listed", "b", FALSE },
  { NULL, NULL, FALSE },
};

static const Field fault_fields[] = {
  { "op", "s", TRUE },
  { "message", "s", TRUE },
  { "stream", "u", FALSE },
  { "skip", "u", FALSE },
  { "times", "u", FALSE },
  { "error", "b", FALSE },
  { "domain", "s", FALSE },
  { "code", "i", FALSE },
  { NULL, NULL, FALSE },
};

/* Keys of a fault that are no use alone: the error's domain (its quark's
 * string) and code. */
static const gchar *const fault_pairs[][2] = {
  { "domain", "code" },
  { "code", "domain" },
};

/* The device's format table: every entry has its value, name and nick. */
static const Field format_fields[] = {
  { "value", "i", TRUE },
  { "name", "s", TRUE },
  { "nick", "s", TRUE },
  { NULL, NULL, FALSE },
};

/* The types an older writer gave a key, still read: a recording's notes
 * were sentences before they were dictionaries. */
static const Field older_fields[] = {
  { "notes", "as", FALSE },
  { NULL, NULL, FALSE },
};

static const Kind top_kind = { top_fields, FALSE };
static const Kind stream_kind = { stream_fields, FALSE };
static const Kind fault_kind = { fault_fields, TRUE };
static const Kind format_kind = { format_fields, FALSE };

/* The operations a fault may name: the library's functions without zem_. */
static const gchar *const fault_ops[] = {
  "stream_get", "stream_get_all", "stream_get_info", "stream_get_settings",
  "stream_get_debug", "stream_set_settings", "stream_set_framerate",
  "stream_set_gop_length", "stream_set_bitrate", "stream_set_qp", "stream_attach",
  "stream_force_key_frame", "stream_set_quota", "stream_get_quota", "stream_set_limit",
  "stream_get_limit", NULL,
};

static gboolean
refuse (GError **error, const gchar *format, ...) G_GNUC_PRINTF (2, 3);

static gboolean
refuse (GError **error, const gchar *format, ...)
{
  va_list args;

  va_start (args, format);
  if (error)
    *error = g_error_new_valist (G_FILE_ERROR, G_FILE_ERROR_INVAL, format, args);
  va_end (args);
  return FALSE;
}

static gboolean
of_older_type (const gchar *key, GVariant *value)
{
  for (guint i = 0; older_fields[i].key; i++)
    if (strcmp (older_fields[i].key, key) == 0 &&
        g_variant_is_of_type (value, G_VARIANT_TYPE (older_fields[i].type)))
      return TRUE;
  return FALSE;
}

/* One pass over the entries, since a service may list thousands of streams. */
static gboolean
check_fields (GVariant *dict, const Kind *kind, const gchar *what, GError **error)
{
  const Field *fields = kind->fields;
  guint seen = 0, i;
  GVariantIter iter;
  const gchar *key;
  GVariant *value;

  g_variant_iter_init (&iter, dict);
  while (g_variant_iter_next (&iter, "{&sv}", &key, &value)) {
    G_GNUC_UNUSED g_autoptr (GVariant) owned = value;

    for (i = 0; fields[i].key && strcmp (fields[i].key, key) != 0; i++)
      ;
    if (!fields[i].key && kind->strict) {
      g_autofree gchar *shown = escape_shown (key);

      return refuse (error, "%s has an unknown key '%s'", what, shown);
    }
    if (!fields[i].key || (seen & (1u << i)))
      continue;
    seen |= 1u << i;
    if (!g_variant_is_of_type (value, G_VARIANT_TYPE (fields[i].type)) &&
        !of_older_type (key, value))
      return refuse (error, "'%s' of %s is not of type %s", key, what, fields[i].type);
  }
  for (i = 0; fields[i].key; i++)
    if (fields[i].required && !(seen & (1u << i)))
      return refuse (error, "%s has no '%s'", what, fields[i].key);
  return TRUE;
}

/* Fills IDS with the streams' ids. */
static gboolean
check_streams (GVariant *streams, GHashTable *ids, GError **error)
{
  GVariantIter iter;
  GVariant *entry;
  guint n = 0;

  g_variant_iter_init (&iter, streams);
  while ((entry = g_variant_iter_next_value (&iter))) {
    G_GNUC_UNUSED g_autoptr (GVariant) owned = entry;
    g_autofree gchar *what = g_strdup_printf ("streams entry %u", ++n);
    guint32 id = 0;

    if (!check_fields (entry, &stream_kind, what, error))
      return FALSE;
    g_variant_lookup (entry, "id", "u", &id);
    /* A service lists an id once; a file that repeats one could not say
     * which listing a change is meant for. */
    if (!g_hash_table_add (ids, GUINT_TO_POINTER (id)))
      return refuse (error, "%s repeats id %u", what, id);
  }
  return TRUE;
}

static gboolean
known_op (const gchar *op)
{
  for (guint i = 0; fault_ops[i]; i++)
    if (strcmp (fault_ops[i], op) == 0)
      return TRUE;
  return FALSE;
}

/* A fault on a stream the service does not list could never fire, except
 * on the global stream, always there, and on stream_get, whose id is an
 * argument: a failed get of an unknown id is how a recording holds it. */
gboolean
service_read_fault_needs_listing (const gchar *op, guint32 id)
{
  return id != 0 && strcmp (op, "stream_get") != 0;
}

static gboolean
has_key (GVariant *dict, const gchar *key)
{
  g_autoptr (GVariant) value = g_variant_lookup_value (dict, key, NULL);

  return value != NULL;
}

static gboolean
check_fault (GVariant *entry, const gchar *what, GHashTable *ids, GError **error)
{
  const gchar *op = NULL;
  guint32 id = 0;

  if (!check_fields (entry, &fault_kind, what, error))
    return FALSE;
  for (guint i = 0; i < G_N_ELEMENTS (fault_pairs); i++)
    if (has_key (entry, fault_pairs[i][0]) && !has_key (entry, fault_pairs[i][1]))
      return refuse (error, "%s has no '%s'", what, fault_pairs[i][1]);
  g_variant_lookup (entry, "op", "&s", &op);
  if (!known_op (op)) {
    g_autofree gchar *shown = escape_shown (op);

    return refuse (error, "%s has an unknown op '%s'", what, shown);
  }
  if (g_variant_lookup (entry, "stream", "u", &id) && service_read_fault_needs_listing (op, id) &&
      !g_hash_table_contains (ids, GUINT_TO_POINTER (id)))
    return refuse (error, "%s names stream %u, which the service does not list", what, id);
  return TRUE;
}

static gboolean
check_faults (GVariant *faults, GHashTable *ids, GError **error)
{
  GVariantIter iter;
  GVariant *entry;
  guint n = 0;

  g_variant_iter_init (&iter, faults);
  while ((entry = g_variant_iter_next_value (&iter))) {
    G_GNUC_UNUSED g_autoptr (GVariant) owned = entry;
    g_autofree gchar *what = g_strdup_printf ("faults entry %u", ++n);

    if (!check_fault (entry, what, ids, error))
      return FALSE;
  }
  return TRUE;
}

static gboolean
check_formats (GVariant *formats, GError **error)
{
  for (gsize i = 0; i < g_variant_n_children (formats); i++) {
    g_autoptr (GVariant) entry = g_variant_get_child_value (formats, i);
    g_autofree gchar *what = g_strdup_printf ("formats entry %" G_GSIZE_FORMAT, i + 1);

    if (!check_fields (entry, &format_kind, what, error))
      return FALSE;
  }
  return TRUE;
}

gboolean
service_read_check (GVariant *top, GError **error)
{
  g_autoptr (GHashTable) ids = g_hash_table_new (NULL, NULL);
  g_autoptr (GVariant) streams = NULL;
  g_autoptr (GVariant) faults = NULL;
  g_autoptr (GVariant) formats = NULL;

  if (!check_fields (top, &top_kind, "the service", error))
    return FALSE;
  streams = g_variant_lookup_value (top, "streams", NULL);
  if (streams && !check_streams (streams, ids, error))
    return FALSE;
  faults = g_variant_lookup_value (top, "faults", NULL);
  if (faults && !check_faults (faults, ids, error))
    return FALSE;
  formats = g_variant_lookup_value (top, "formats", NULL);
  return !formats || check_formats (formats, error);
}

gboolean
service_read_blank (const gchar *text, gsize len)
{
  for (gsize i = 0; i < len; i++)
    if (!g_ascii_isspace (text[i]))
      return FALSE;
  return TRUE;
}

/* GLib's message starts with byte offsets, "START[-END][,START-END]:"; the
 * reader of a file wants the line and column of the first. */
static void
place_parse_error (GError *error, const gchar *text, gsize len)
{
  const gchar *message = error->message;
  const gchar *rest = message + strspn (message, "0123456789-,");
  g_autofree gchar *shown = NULL;
  gsize at, line = 1, column = 1;

  if (rest == message || *rest != ':') {
    error->message = escape_shown (message);
    g_free ((gchar *) message);
    return;
  }
  shown = escape_shown (rest + 1);
  at = MIN (strtoul (message, NULL, 10), len);
  for (gsize i = 0; i < at; i++) {
    if (text[i] == '\n') {
      line++;
      column = 1;
    } else if (((guchar) text[i] & 0xc0) != 0x80) {
      column++;
    }
  }
  error->message = g_strdup_printf ("line %" G_GSIZE_FORMAT ", column %" G_GSIZE_FORMAT ": %s",
                                    line, column, shown);
  g_free ((gchar *) message);
}

GVariant *
service_read_parse (const gchar *text, gsize len, GError **error)
{
  g_autoptr (GVariant) top = NULL;
  GError *e = NULL;

  /* GLib's parser crashes on a string literal that is not UTF-8, and stops
   * at a NUL byte as if the file ended there. */
  if (!g_utf8_validate (text, (gssize) len, NULL)) {
    refuse (error, "not UTF-8 text");
    return NULL;
  }
  top = g_variant_parse (G_VARIANT_TYPE_VARDICT, text, text + len, NULL, &e);
  if (!top) {
    place_parse_error (e, text, len);
    g_propagate_error (error, e);
    return NULL;
  }
  return service_read_check (top, error) ? g_steal_pointer (&top) : NULL;
}
