// The buffering table (placeholder until the table lands).
#include "report/buffering.h"

#include "cli/fatal.h"

void list_stream_debug() { fatal("--debug-list is not available yet"); }
