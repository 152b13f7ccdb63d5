// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* service-file.h: a service file reached, read, locked and replaced whole
 * with the care a file in a shared folder needs. Needs GLib and POSIX only,
 * so that any writer of service files can build service-file.c in and take
 * the same lock as every other. */
#ifndef SERVICE_FILE_H
#define SERVICE_FILE_H

#include <glib.h>
#include <sys/types.h>

G_BEGIN_DECLS

/* Errors are G_FILE_ERROR ones, in the words "Cannot VERB NOUN'NAME':
 * reason"; NOUN is what the caller calls the file ("service file ", or ""
 * for none), NAME the file as the user named it. */

/* How long a lock held by another process is waited for, in seconds: a note
 * goes to standard error after the first bound, the wait fails at the second.
 * The test suite shortens the second itself through ZEM_TEST_LOCK_SECOND_MS. */
#define SERVICE_FILE_LOCK_NOTICE 2
#define SERVICE_FILE_LOCK_LIMIT 10

/* The largest service file or recording read, in bytes. The build sets it
 * (16 MiB unless the build asks otherwise): a device's 10,000 streams with
 * every key fit, and a file at the bound is read inside a 32-bit process. */
#ifndef SERVICE_FILE_MAX_MIB
#define SERVICE_FILE_MAX_MIB 16
#endif
#define SERVICE_FILE_MAX (SERVICE_FILE_MAX_MIB << 20)

/* A file reached by descriptor: the folder that holds it, kept open, and its
 * name there. Every later step acts relative to that folder, so that a
 * folder on the path swapped for a link afterwards changes nothing. */
typedef struct ServiceFile ServiceFile;

/* Walks PATH by safe_file_reach (safe-file.h). Without FOLLOW_LAST a final
 * link is left for the open to refuse. */
ServiceFile *service_file_reach (const gchar *path, gboolean follow_last, const gchar *verb,
                                 const gchar *noun, GError **error);
/* NAME in the folder held by DIR, a folder of this user's alone (the run's):
 * only this user's files are opened there. SHOWN names it in messages. */
ServiceFile *service_file_at (int dir, const gchar *name, const gchar *shown);
void service_file_free (ServiceFile *file);
G_DEFINE_AUTOPTR_CLEANUP_FUNC (ServiceFile, service_file_free)

/* Opens FILE's NAME (NULL: the file itself) in its folder with FLAGS
 * (O_CREAT implies O_EXCL), its type seen before it is opened, keeping only
 * what the rules for shared folders (standin/README.md) allow. Returns the
 * descriptor, or -1 with *REASON set (NULL: errno's text; else valid until
 * FILE is freed). */
int service_file_open (ServiceFile *file, const gchar *name, int flags, mode_t mode,
                       const gchar **reason);

/* Removes FILE's name where it is still the file MADE, as fstat gave it. */
struct stat;
gboolean service_file_remove (ServiceFile *file, const struct stat *made);

/* FILE opened with FLAGS, made new with MODE when missing (several
 * processes may be making it at once: the one that loses takes the
 * winner's). Returns the descriptor, or -1 with ERROR naming it NAME. */
int service_file_open_made (ServiceFile *file, int flags, mode_t mode, const gchar *verb,
                            const gchar *noun, const gchar *name, GError **error);

/* PATH reached without following a final link, then opened as
 * service_file_open_made opens it. Returns the descriptor or -1. */
int service_file_open_path (const gchar *path, int flags, mode_t mode, const gchar *verb,
                            const gchar *noun, GError **error);

/* Writes all of TEXT to FD, again after a signal or a short write; FALSE
 * with errno on a failure. */
gboolean service_file_write (int fd, const gchar *text, gsize len);

/* FILE's whole text, at most SERVICE_FILE_MAX bytes and not sparse; NULL on
 * an error. */
GString *service_file_read (ServiceFile *file, const gchar *verb, const gchar *name,
                            const gchar *noun, GError **error);

/* The rest of what FD holds, read as service_file_read reads, at most MAX bytes. */
GString *service_file_read_fd (int fd, gsize max, const gchar *verb, const gchar *name,
                               const gchar *noun, GError **error);

/* Takes FILE.lock exclusively, waiting for it; a lock made new lets every
 * user who may write FILE take it. Returns its descriptor, to be closed
 * when the change is done, or -1. */
int service_file_lock (ServiceFile *file, const gchar *noun, GError **error);

/* FALSE where FILE exists but must not be replaced. */
gboolean service_file_writable (ServiceFile *file, const gchar *name, const gchar *noun,
                                GError **error);

/* Replaces FILE whole with TEXT by safe_file_replace, keeping its owner and
 * mode, or refuses a TEXT past SERVICE_FILE_MAX before anything is written.
 * With CREATE, a missing FILE is made with what the umask leaves of 0666. */
gboolean service_file_replace (ServiceFile *file, const gchar *name, const gchar *noun,
                               const gchar *text, gboolean create, GError **error);

G_END_DECLS

#endif
