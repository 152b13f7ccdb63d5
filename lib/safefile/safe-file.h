// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* safe-file.h: a file reached by descriptor, one part of its path at a time,
 * and replaced whole by a new file renamed over it. Needs GLib and POSIX
 * only: the kit's service files and zem-stream-query's --output share it. */
#ifndef SAFE_FILE_H
#define SAFE_FILE_H

#include <glib.h>
#include <sys/stat.h>
#include <sys/types.h>

G_BEGIN_DECLS

/* Errors are G_FILE_ERROR ones whose message is the reason alone, already
 * safe for a terminal (escape.h); the caller says before it what failed. */

/* A file reached: the folder that holds it, kept open, and its name there.
 * Every later step acts relative to that folder, so that a folder on the
 * path swapped for a link afterwards changes nothing. */
typedef struct {
  int dir;            /* the folder, O_PATH */
  struct stat folder; /* its owner and mode */
  gchar *name;        /* the file's name in it */
  gchar *path;        /* the folder's path and the name: for messages only */
} SafeFile;

/* Walks PATH one part at a time. A link is followed only when it and the
 * folder it lies in each belong to root or to this user. A path that ends
 * at a folder ("DIR/", ".", "..") is refused; without FOLLOW_LAST a final
 * link is what is reached, for the caller's open to refuse. */
SafeFile *safe_file_reach (const gchar *path, gboolean follow_last, GError **error);
/* NAME in the folder DIR (the descriptor is duplicated), SHOWN naming it
 * in messages. NULL with errno set. */
SafeFile *safe_file_at (int dir, const gchar *name, const gchar *shown);
void safe_file_free (SafeFile *file);
G_DEFINE_AUTOPTR_CLEANUP_FUNC (SafeFile, safe_file_free)

/* What lies at NAME in FILE's folder (NULL: the file itself), a final link
 * not followed. */
int safe_file_stat (const SafeFile *file, const gchar *name, struct stat *st);
/* Whether NAME (NULL: the file itself) is still the file open as FD. */
gboolean safe_file_still_named (const SafeFile *file, const gchar *name, int fd);
/* NULL for a regular file; else why a file of MODE is not used. */
const gchar *safe_file_kind_reason (mode_t mode);

/* The file that the O_PATH descriptor FD holds (NAME in FILE's folder, ST
 * as fstat gave it), opened for real with FLAGS: through /proc, which
 * reaches that file and no other; without /proc, by its name again, kept
 * only if it is still that file. -1 with errno set. */
int safe_file_reopen (const SafeFile *file, const gchar *name, int fd, const struct stat *st,
                      int flags);

/* The owner of OLD (or failing that its group) where this process may give
 * them, then its mode, to FD; an st_uid of -1 gives the mode alone. */
gboolean safe_file_give_owner (int fd, const struct stat *old);

/* Writes all of TEXT to FD, again after a signal or a short write; FALSE
 * with errno on a failure. */
gboolean safe_file_write (int fd, const gchar *text, gsize len);

/* Sets ERROR for CODE, a failure to make or rename a file in FILE's
 * folder: a refusal names the folder. Returns FALSE. */
gboolean safe_file_folder_error (GError **error, const SafeFile *file, int code);

typedef enum {
  SAFE_FILE_DEFAULT = 0,
  /* The new file and the folder are not synced: a crash soon after may
   * leave the old file or an empty one, never a part. */
  SAFE_FILE_NO_SYNC = 1 << 1,
} SafeFileFlags;

/* Seconds that another live writer's new file of the same target is waited
 * for. */
#define SAFE_FILE_WRITER_LIMIT 10

/* Replaces FILE whole with the LEN bytes of TEXT, so that a reader sees the
 * old file or the new one, never part of either. The new file is FILE.tmp,
 * made with O_EXCL and locked (flock) until it is renamed over FILE, with
 * MODE whatever the umask, or with KEEP's owner and mode (the old file as
 * the caller checked it: whatever was put at FILE since gives nothing) by
 * safe_file_give_owner. One that no process holds is a dead writer's: this
 * user's is removed, another's refused. FILE must be missing or a regular
 * file. A failure leaves FILE as it was and no new file. */
gboolean safe_file_replace (SafeFile *file, const gchar *text, gsize len, mode_t mode,
                            const struct stat *keep, SafeFileFlags flags, GError **error);

G_END_DECLS

#endif
