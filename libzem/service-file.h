/* service-file.h: a service file taken under its lock and replaced whole.
 * Needs GLib and POSIX only, so that any writer of service files can build
 * service-file.c in and take the same lock as every other. */
#ifndef SERVICE_FILE_H
#define SERVICE_FILE_H

#include <glib.h>

G_BEGIN_DECLS

/* Errors are G_FILE_ERROR ones, in the words "Cannot lock NOUN'FILE.lock':
 * reason" and "Cannot write NOUN'NAME': reason"; NOUN is what the caller
 * calls the file ("service file ", or "" for none). */

/* Takes FILE.lock exclusively, waiting for it. Returns its descriptor, to be
 * closed when the change is done, or -1. */
int service_file_lock (const gchar *file, const gchar *noun, GError **error);

/* The file a write to PATH replaces: PATH, or where its symbolic links lead,
 * so that the link stays. Free it with g_free. */
gchar *service_file_target (const gchar *path);

/* FALSE where TARGET exists but must not be replaced; NAME is TARGET as the
 * user named it. */
gboolean service_file_writable (const gchar *target, const gchar *name, const gchar *noun,
                                GError **error);

/* Replaces TARGET whole with TEXT, keeping its owner and mode; a reader sees
 * the old file or the new one, never part of either. With CREATE, a missing
 * TARGET is made with what the umask leaves of 0666. */
gboolean service_file_replace (const gchar *target, const gchar *name, const gchar *noun,
                               const gchar *text, gboolean create, GError **error);

G_END_DECLS

#endif
