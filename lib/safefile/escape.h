// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* escape.h: text the kit shows (a path, a key, a message, a trace line)
 * made safe for a terminal. Needs GLib only. */
#ifndef ZEM_ESCAPE_H
#define ZEM_ESCAPE_H

#include <glib.h>

G_BEGIN_DECLS

/* TEXT on one line and without a terminal's control sequences: C0, DEL and
 * C1 characters, and bytes that are not UTF-8, as \n, \t or \xHH. A
 * backslash is kept, so that escaping twice changes nothing more. Free
 * with g_free. */
gchar *escape_shown (const gchar *text);

/* TEXT for the inside of a shell's $'...': a backslash and a quote
 * escaped too, and every character above as \xHH. */
gchar *escape_shell (const gchar *text);

/* Whether escape_shown would change TEXT. */
gboolean escape_needed (const gchar *text);

G_END_DECLS

#endif
