/* note.h: how a process under zem-standin tells the runner that the
 * runner's own part of the run (a recording, a trace) failed, and where it
 * keeps what the run's processes share. Needs GLib and POSIX only. */
#ifndef RUNNER_NOTE_H
#define RUNNER_NOTE_H

#include <glib.h>

G_BEGIN_DECLS

/* Adds MESSAGE to the runner's note of failures, when there is a runner;
 * the runner then ends with status 125 once the command is done. */
void runner_note_failure (const gchar *message);

/* The file NAME in the runner's folder of the run, which is the runner's
 * own and goes when the run ends; NULL when there is no runner. */
gchar *runner_file (const gchar *name);

G_END_DECLS

#endif
