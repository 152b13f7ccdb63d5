// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* service-text.c: writes a service state (a{sv}) as service file text, one
 * top-level key a line and one list entry a line. Needs GLib only, so that
 * other writers of service files can build it in. */
#include "service-text.h"

/* A list of dictionaries, such as the streams or the faults, is written one
 * entry a line; every other value on its key's line. */
static gboolean
is_listing (GVariant *value)
{
  return g_variant_is_of_type (value, G_VARIANT_TYPE ("aa{sv}")) && g_variant_n_children (value) > 0;
}

static void
append_listing (GString *out, GVariant *list)
{
  for (gsize i = 0; i < g_variant_n_children (list); i++) {
    g_autoptr (GVariant) entry = g_variant_get_child_value (list, i);

    g_string_append (out, i ? ",\n    " : "[\n    ");
    g_variant_print_string (entry, out, TRUE);
  }
  g_string_append (out, "\n  ]");
}

static void
append_entry (GString *out, const gchar *key, GVariant *value)
{
  g_autoptr (GVariant) key_value = g_variant_ref_sink (g_variant_new_string (key));

  g_string_append (out, "  ");
  g_variant_print_string (key_value, out, FALSE);
  g_string_append (out, ": <");
  if (is_listing (value))
    append_listing (out, value);
  else
    g_variant_print_string (value, out, TRUE);
  g_string_append_c (out, '>');
}

/* One entry a line, in STATE's order; see service-text.h. */
gchar *
service_text_print (GVariant *state)
{
  GString *out = g_string_new (NULL);
  GVariantIter iter;
  const gchar *key;
  GVariant *value;
  gboolean first = TRUE;

  g_return_val_if_fail (g_variant_is_of_type (state, G_VARIANT_TYPE_VARDICT), NULL);
  g_variant_iter_init (&iter, state);
  while (g_variant_iter_next (&iter, "{&sv}", &key, &value)) {
    g_string_append (out, first ? "{\n" : ",\n");
    append_entry (out, key, value);
    g_variant_unref (value);
    first = FALSE;
  }
  g_string_append (out, first ? "{}\n" : "\n}\n");
  return g_string_free (out, FALSE);
}
