// The stream summary table (placeholder until the table lands).
#include "report/summary.h"

#include "cli/fatal.h"

void list_streams() { fatal("--list is not available yet"); }
void print_stream_summary(ZemStream *) { fatal("--print is not available yet"); }
void print_summary_header() {}
void print_summary_row(ZemStream *) {}
