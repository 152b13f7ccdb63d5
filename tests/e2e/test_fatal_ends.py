# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""What a failing change still holds when fatal() ends the run: fatal() frees
nothing, so each stream and map that the change fetched or made is still
referenced at exit. On the stand-in, and on the second library, which counts
its own objects."""

import os

import pytest

from zemtest import fails_with, fault, guest, gvariant, held, run, service, stream

OTHER_LIBDIR = os.environ.get("ZSC_OTHER_LIBDIR")
DYNAMIC = {"dynamic.framerate": True}
RC_3 = {"rc.mode": 3}
TEXT = "{'bitrate': <uint32 1000>}"

# label, options, the settings and info of stream 16 (each of one entry at the
# most, for the second library), the failing call (None: the program's own
# refusal), the message ({} the library's reason), the streams and maps still
# held, and whether the second library can fail that way (it takes no change).
CASES = [
    ("framerate, info fetch", ["-i", "16", "-f", "25"], {}, {}, "stream_get_info",
     "Failed to get stream info 16: {}", 1, 0, True),
    ("framerate refused", ["-i", "16", "-f", "25"], {}, {}, None,
     "Failed to set framerate for stream 16: Dynamic framerate is off", 1, 1, True),
    ("framerate, direct", ["-i", "16", "-f", "25"], {}, DYNAMIC, "stream_set_framerate",
     "Failed to set framerate for stream 16: {}", 1, 1, True),
    ("gop, settings fetch", ["-i", "16", "-g", "32"], {}, {}, "stream_get_settings",
     "Failed to get stream info 16: {}", 1, 0, True),
    ("gop refused", ["-i", "16", "-g", "32"], {}, {}, None,
     "Not supported updating gop for stream: 16", 1, 1, True),
    ("gop, direct", ["-i", "16", "-g", "32"], {"qvl.gop_mode": 1}, {}, "stream_set_gop_length",
     "Failed to set gop length for stream 16: {}", 1, 1, True),
    ("gop, map", ["-i", "16", "-g", "32"], {"dynamic.gop": True}, {}, "stream_set_settings",
     "Failed to set gop length for stream 16: {}", 1, 2, True),
    ("bitrate, settings fetch", ["-i", "16", "-b", "1000"], {}, {}, "stream_get_settings",
     "Failed to get stream info 16: {}", 1, 0, True),
    ("bitrate, direct", ["-i", "16", "-b", "1000"], RC_3, {}, "stream_set_bitrate",
     "Failed to set bitrate for stream 16: {}", 1, 1, True),
    ("bitrate, map", ["-i", "16", "-b", "1000"], {}, {}, "stream_set_settings",
     "Failed to set bitrate for stream 16: {}\n", 1, 2, True),
    ("qvl strength, map", ["-i", "16", "-z", "5"], {}, {}, "stream_set_settings",
     "Failed to set qvl-strength for stream 16: {}\n", 1, 1, True),
    ("qp i, settings fetch", ["-i", "16", "-q", "30"], {}, {}, "stream_get_settings",
     "Failed to get stream info 16: {}", 1, 0, True),
    ("qp i, direct", ["-i", "16", "-q", "30"], RC_3, {}, "stream_set_qp",
     "Failed to set qp.i for stream 16: {}", 1, 1, True),
    ("qp i, map", ["-i", "16", "-q", "30"], {"rc.mode": 1}, {}, "stream_set_settings",
     "Failed to set qp.i for stream 16: {}\n", 1, 2, True),
    ("qp p, map", ["-i", "16", "-Q", "30"], {}, {}, "stream_set_settings",
     "Failed to set qp.p for stream 16: {}\n", 1, 1, True),
    ("qp b, map", ["-i", "16", "-w", "30"], {}, {}, "stream_set_settings",
     "Failed to set qp.b for stream 16: {}\n", 1, 1, True),
    # The frame rate's info map went at the end of its change.
    ("bitrate map after a frame rate", ["-i", "16", "-f", "25", "-b", "1000"], {}, DYNAMIC,
     "stream_set_settings", "Failed to set bitrate for stream 16: {}\n", 1, 2, False),

    ("settings text unparsed", ["-i", "16", "15"], {}, {}, None,
     "Failed to parse settings argument: 0-2:can not parse as value of type 'a{{sv}}'", 1, 0,
     True),
    ("settings text refused", ["-i", "16", TEXT], {}, {}, "stream_set_settings",
     "Failed to set stream settings: {}", 1, 1, True),

    ("key frame, global stream fetch", ["--force-keyframe"], {}, {}, "stream_get",
     "Failed fetching the global stream: {}\n", 0, 0, True),
    ("key frame, attach", ["--force-keyframe"], {}, {}, "stream_attach",
     "Failed attaching to the global stream: {}\n", 1, 0, True),
    ("key frame, force", ["--force-keyframe"], {}, {}, "stream_force_key_frame",
     "Failed forcing keyframe: {}\n", 1, 0, True),
    ("quota sent", ["--q_soft=1"], {}, {}, "stream_set_quota",
     "Failed to set quota: {}\n", 0, 1, True),
    ("quota read back", ["--q_soft=1"], {}, {}, "stream_get_quota",
     "Failed to get quota: {}\n", 0, 1, False),
    ("limits sent", ["--l_max_raw=1"], {}, {}, "stream_set_limit",
     "Failed to set max stream limit: {}\n", 0, 1, True),
    ("limits read back", ["--l_max_raw=1"], {}, {}, "stream_get_limit",
     "Failed to get limit: {}\n", 0, 1, False),
]

OTHER = pytest.mark.skipif(not OTHER_LIBDIR, reason="the second library is built with the stand-in")


def params():
    """Each case with and without an error object beside the failure, on each
    library that can fail that way."""
    for label, args, settings, info, op, message, streams, maps, other in CASES:
        for error in (True, False) if op else (True,):
            for library in ("stand-in", "other") if other else ("stand-in",):
                yield pytest.param(
                    library, args, settings, info, op, error, message, streams, maps,
                    id="%s, %s%s" % (library, label, "" if error else ", no error"),
                    marks=[OTHER] if library == "other" else [])


def on_stand_in(args, settings, info, op, error):
    faults = [fault(op, "boom", error=error)] if op else []
    return run(args, service([stream(16, settings=settings, info=info)], faults=faults))


def on_other_library(args, settings, info, op, error):
    env = dict(LD_LIBRARY_PATH=OTHER_LIBDIR, OTHER_ZEM_ALIVE="1",
               OTHER_ZEM_SETTINGS=gvariant(settings), OTHER_ZEM_INFO=gvariant(info))
    if op:
        env.update(OTHER_ZEM_FAIL=op, **({"OTHER_ZEM_MESSAGE": "boom"} if error
                                         else {"OTHER_ZEM_SILENT": "1"}))
    r = run(args, env=guest(**env), trace=False)
    # Its count comes last on standard error, after the program's message.
    err, newline, count = r.err[:-1].rpartition("\n")
    r.err, r.trace = err + newline, [count]
    return r


@pytest.mark.parametrize("library, args, settings, info, op, error, message, streams, maps",
                         list(params()))
def test_fatal_end_holds_what_the_change_held(library, args, settings, info, op, error, message,
                                              streams, maps):
    ends = on_stand_in if library == "stand-in" else on_other_library
    r = ends(args, settings, info, op, error)
    fails_with(r, message.format("boom" if error else "the library gave no reason"))
    held(r, streams, maps)
