/* runner-note.h: how a process under zem-standin tells the runner that the
 * runner's own part of the run (a recording, a trace) failed. Needs GLib
 * and POSIX only. */
#ifndef RUNNER_NOTE_H
#define RUNNER_NOTE_H

#include <glib.h>

G_BEGIN_DECLS

/* Adds MESSAGE to the runner's note of failures, when there is a runner;
 * the runner then ends with status 125 once the command is done. */
void runner_note_failure (const gchar *message);

G_END_DECLS

#endif
