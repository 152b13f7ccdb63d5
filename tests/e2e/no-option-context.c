// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* no-option-context.c: a preload under which GLib's option parser cannot be
 * set up: g_option_context_new gives no context. */
#include <glib.h>

GOptionContext *
g_option_context_new (const gchar *parameter_string)
{
  (void) parameter_string;
  return NULL;
}
