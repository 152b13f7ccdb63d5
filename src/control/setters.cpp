// Stream parameter setters (placeholder until they land).
#include "control/setters.h"

#include "cli/fatal.h"

void apply_framerate(ZemStream *, guint32, gdouble) { fatal("not available yet"); }
void apply_gop_length(ZemStream *, guint32, gint32) { fatal("not available yet"); }
void apply_bitrate(ZemStream *, guint32, gint32) { fatal("not available yet"); }
void apply_qvl_strength(ZemStream *, guint32, gint32) { fatal("not available yet"); }
void apply_qp_i(ZemStream *, guint32, gint32) { fatal("not available yet"); }
void apply_qp_p(ZemStream *, guint32, gint32) { fatal("not available yet"); }
void apply_qp_b(ZemStream *, guint32, gint32) { fatal("not available yet"); }
