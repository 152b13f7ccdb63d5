// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* service-read.h: a service file's text read into its value, with the checks
 * every reader of service files makes (the stand-in and the recorder alike).
 * Needs GLib only. */
#ifndef SERVICE_READ_H
#define SERVICE_READ_H

#include <glib.h>

G_BEGIN_DECLS

/* TRUE where TEXT holds nothing but white space. */
gboolean service_read_blank (const gchar *text, gsize len);

/* The a{sv} of a service file's TEXT, checked; a full reference, or NULL with
 * an error whose message is the reason alone: "not UTF-8 text", "line L,
 * column C: " and GLib's parse error, or what a check found. */
GVariant *service_read_parse (const gchar *text, gsize len, GError **error);

/* Whether a fault of OP on stream ID needs the service to list ID. */
gboolean service_read_fault_needs_listing (const gchar *op, guint32 id);

/* The checks alone, on a value made otherwise (a recording before it is written). */
gboolean service_read_check (GVariant *top, GError **error);

G_END_DECLS

#endif
