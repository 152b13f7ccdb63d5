// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* service-text.h: a service state as the text of a service file, in the
 * layout that keeps a diff of one change to a line or two. Needs GLib only,
 * so that any writer of service files can build service-text.c in. */
#ifndef SERVICE_TEXT_H
#define SERVICE_TEXT_H

#include <glib.h>

G_BEGIN_DECLS

/* STATE is an a{sv}: a service file's top-level entries. Returns the text,
 * newline-terminated, that parses back to STATE; free it with g_free. */
gchar *service_text_print (GVariant *state);

G_END_DECLS

#endif
