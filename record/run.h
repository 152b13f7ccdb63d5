/* run.h: this process's one run, filled by the wrappers from any thread and
 * handed to file.c when the process ends. */
#ifndef ZEM_RECORD_RUN_H
#define ZEM_RECORD_RUN_H

#include "seen.h"

gboolean run_recording (void);
gboolean run_allows_changes (void);
/* Each returns NULL, and each takes what it is given, once the run is closed. */
SeenStream *run_stream (guint32 id);
void run_listed (GPtrArray *streams);
Seen *run_stream_map (SeenStream *stream, StreamMap map);
Seen *run_service_map (ServiceMap map);
/* As seen_read; a disagreement is said on stderr at exit. */
void run_read (Seen *seen, const gchar *key, GVariant *value, gchar *typed, gboolean presence);
void run_outcome (const gchar *op, gboolean has_stream, guint32 id, const gchar *failure);
void run_dumped (Seen *seen, gchar *text);
void run_formats (GVariant *formats);

#endif
