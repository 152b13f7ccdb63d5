// The buffering table of every stream (--debug-list).
#pragma once

void list_stream_debug();
