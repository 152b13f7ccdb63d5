# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""Service files for the benchmark: N streams, every one with full settings,
info and debug maps of fixed values (only the id differs), so that every row
of a table costs the same and matches the row floor's values."""

import sys

# Every key some request reads, no more: parsing the file is most of a run's
# cost, and the benchmark must stay quick. Kept equal to floor_rows.cpp.
SETTINGS = (
    "'channel': <uint32 1>, 'format': <uint32 1>, 'identity': <'lobby'>, "
    "'bitrate': <uint32 2000000>, 'rc.mode': <uint32 3>, "
    "'dynamic.gop': <true>, 'qvl.gop_mode': <uint32 1>"
)
INFO = (
    "'width': <uint32 1920>, 'height': <uint32 1080>, 'subformat': <'h264'>, "
    "'statistics.framerate': <uint32 30>, 'statistics.bitrate': <uint32 2000000>, "
    "'peers': <uint32 2>, 'statistics.duration': <int64 3723500000>, "
    "'statistics.frame_count': <uint32 111690>, "
    "'statistics.failed_frames': <uint32 3>, 'backend.canvas.id': <uint32 5>, "
    "'dynamic.framerate': <true>, 'qvl.fps_mode': <uint32 1>"
)
DEBUG = (
    "'buffering.count': <uint32 12>, 'buffering.us': <uint32 400000>, "
    "'buffering.bytes': <uint32 1572864>, 'buffering.framerate': <uint32 30>"
)


def stream_ids(n):
    """Ids 1..N: all print with four hex digits, as the floor's do."""
    return range(1, n + 1)


def service_text(n):
    streams = ",\n".join(
        "{'id': <uint32 %d>, 'settings': <{%s}>, 'info': <{%s}>, 'debug': <{%s}>}"
        % (i, SETTINGS, INFO, DEBUG) for i in stream_ids(n))
    return (
        "{'streams': <[%s]>,\n"
        " 'debug': <{'service.uptime': <uint32 5>}>,\n"
        " 'quota': <{'global.soft.limit': <uint32 100>, 'global.hard.limit': <uint32 200>}>,\n"
        " 'limits': <{'global.max.streams.limit.encoded': <uint32 16>,"
        " 'global.max.streams.limit.raw': <uint32 8>}>}\n" % streams)


def write_service(n, path):
    with open(path, "w") as f:
        f.write(service_text(n))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: gen_service.py N FILE")
    write_service(int(sys.argv[1]), sys.argv[2])
