/* service-text.h: a service state as the text of a service file, in the
 * layout that keeps a diff of one change to a line or two. */
#ifndef SERVICE_TEXT_H
#define SERVICE_TEXT_H

#include <glib.h>

G_BEGIN_DECLS

gchar *service_text_print (GVariant *state);

G_END_DECLS

#endif
