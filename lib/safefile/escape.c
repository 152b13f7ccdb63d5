// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* escape.c: the kit's one escape of what it shows, byte by byte, for
 * messages and for the words of a trace's command line. */
#include "escape.h"

#include <string.h>

/* How many bytes at P a terminal could take for a control: a C0 or DEL, a
 * C1 written in UTF-8, or one byte that starts no UTF-8 character; 0 for a
 * character that is shown as it is, whose length goes to *PLAIN. */
static gsize
unsafe_at (const gchar *p, const gchar *end, gsize *plain)
{
  guchar b = (guchar) *p;
  gunichar c;

  *plain = 1;
  if (b < 0x20 || b == 0x7f)
    return 1;
  if (b < 0x80)
    return 0;
  c = g_utf8_get_char_validated (p, end - p);
  if (c == (gunichar) -1 || c == (gunichar) -2)
    return 1;
  if (c >= 0x80 && c <= 0x9f)
    return (gsize) (g_utf8_next_char (p) - p);
  *plain = (gsize) (g_utf8_next_char (p) - p);
  return 0;
}

static gchar *
escape (const gchar *text, gboolean shell)
{
  const gchar *end = text + strlen (text);
  GString *shown = g_string_sized_new (end - text);

  for (const gchar *p = text; p < end;) {
    gsize plain, unsafe = unsafe_at (p, end, &plain);

    if (!unsafe) {
      if (shell && (*p == '\\' || *p == '\''))
        g_string_append_c (shown, '\\');
      g_string_append_len (shown, p, plain);
      p += plain;
    } else if (!shell && *p == '\n') {
      g_string_append (shown, "\\n");
      p++;
    } else if (!shell && *p == '\t') {
      g_string_append (shown, "\\t");
      p++;
    } else {
      for (; unsafe > 0; unsafe--, p++)
        g_string_append_printf (shown, "\\x%02x", (guchar) *p);
    }
  }
  return g_string_free (shown, FALSE);
}

gchar *
escape_shown (const gchar *text)
{
  return escape (text, FALSE);
}

gchar *
escape_shell (const gchar *text)
{
  return escape (text, TRUE);
}

gboolean
escape_needed (const gchar *text)
{
  const gchar *end = text + strlen (text);
  gsize plain;

  for (const gchar *p = text; p < end; p += plain)
    if (unsafe_at (p, end, &plain))
      return TRUE;
  return FALSE;
}
