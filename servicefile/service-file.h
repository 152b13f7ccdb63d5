/* service-file.h: a service file reached, read, locked and replaced whole
 * with the care a file in a shared folder needs. Needs GLib and POSIX only,
 * so that any writer of service files can build service-file.c in and take
 * the same lock as every other. */
#ifndef SERVICE_FILE_H
#define SERVICE_FILE_H

#include <glib.h>

G_BEGIN_DECLS

/* Errors are G_FILE_ERROR ones, in the words "Cannot VERB NOUN'NAME':
 * reason"; NOUN is what the caller calls the file ("service file ", or ""
 * for none), NAME the file as the user named it. */

/* How long a lock held by another process is waited for, in seconds: a note
 * goes to standard error after the first bound, the wait fails at the second. */
#define SERVICE_FILE_LOCK_NOTICE 2
#define SERVICE_FILE_LOCK_LIMIT 10

/* The file PATH names, absolute and without links. A link is followed only
 * where the kernel's protected_symlinks rule would allow it, whatever the
 * sysctl says: in a world-writable sticky folder, only when this user or the
 * folder's owner owns it. Free the result with g_free. */
gchar *service_file_target (const gchar *path, const gchar *verb, const gchar *noun,
                            GError **error);

/* Opens PATH with FLAGS (O_CREAT implies O_EXCL), never through a final
 * link and without waiting on a FIFO; only a regular file is kept, and for
 * writing only one without other hard links. Returns
 * the descriptor, or -1 with *REASON set (NULL: errno's text). */
int service_file_open (const gchar *path, int flags, mode_t mode, const gchar **reason);

/* Writes all of TEXT to FD, again after a signal or a short write; FALSE
 * with errno on a failure. */
gboolean service_file_write (int fd, const gchar *text, gsize len);

/* TARGET's whole text, from service_file_target; NULL on an error. */
GString *service_file_read (const gchar *target, const gchar *verb, const gchar *name,
                            const gchar *noun, GError **error);

/* Takes TARGET.lock exclusively, waiting for it; a lock made new lets every
 * user who may write TARGET take it. Returns its descriptor, to be closed
 * when the change is done, or -1. */
int service_file_lock (const gchar *target, const gchar *noun, GError **error);

/* FALSE where TARGET exists but must not be replaced. */
gboolean service_file_writable (const gchar *target, const gchar *name, const gchar *noun,
                                GError **error);

/* Replaces TARGET whole with TEXT, keeping its owner and mode; a reader sees
 * the old file or the new one, never part of either. With CREATE, a missing
 * TARGET is made with what the umask leaves of 0666. */
gboolean service_file_replace (const gchar *target, const gchar *name, const gchar *noun,
                               const gchar *text, gboolean create, GError **error);

G_END_DECLS

#endif
