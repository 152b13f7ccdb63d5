// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* note.h: what zem-standin hands the processes of its command, the
 * run's own folder as a descriptor, and the files they share in it: the note
 * of the runner's work that failed (a recording, a trace) and the run's
 * counts. Needs GLib and POSIX only. */
#ifndef RUNNER_NOTE_H
#define RUNNER_NOTE_H

#include <glib.h>

G_BEGIN_DECLS

/* The one variable the runner sets for itself: "FD:DEV:INO:PATH", the
 * inherited descriptor of the run's folder, the device and inode it must
 * hold, and the folder's path, for a process that has closed the descriptor. */
#define RUNNER_FOLDER_VARIABLE "ZEM_STANDIN_RUN"

/* The run's folder is named this and six random letters. */
#define RUNNER_FOLDER_PREFIX "zem-standin."
#define RUNNER_FOLDER_RANDOM 6

/* The largest file of the run's folder read: the counts of a recording at
 * the service file's bound take more room than the recording. */
#define RUNNER_FILE_MAX (16u << 20)

/* Sets RUNNER_FOLDER_VARIABLE to hand on FD, the run's folder at PATH, open
 * and inherited by the command, and unsets the variables of older runners. */
gboolean runner_folder_hand (int fd, const gchar *path);

/* The run's folder as the runner handed it, a folder of this user's alone
 * (mode 0700), by the descriptor or else by the path; -1 without a runner. A hand-off that does not check out, and
 * the variables of older runners, are ignored, each said once on standard
 * error. */
int runner_folder (void);

/* NAME in the run's folder, opened to read and write, made new where
 * missing, and locked; -1 without a runner, or with ERROR set, whose
 * message is "Cannot VERB the run's 'NAME': reason". */
int runner_file_lock (const gchar *name, const gchar *verb, GError **error);

/* The whole text of FD, a file of the run's NAME, at most RUNNER_FILE_MAX
 * bytes and not sparse; NULL with ERROR set. */
GString *runner_file_read (int fd, const gchar *name, const gchar *verb, GError **error);

/* Replaces what FD holds with TEXT; FALSE with errno set, EFBIG where TEXT
 * is larger than a later read would take. */
gboolean runner_file_rewrite (int fd, const gchar *text);

/* Adds MESSAGE to the runner's note of failures, when there is a runner;
 * the runner then ends with status 125 once the command is done. */
void runner_note_failure (const gchar *message);

G_END_DECLS

#endif
