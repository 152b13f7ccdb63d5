# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""The layout of a written service file: one stream a line and one top-level
key a line, so that one change shows in a diff as a line or two; the state
reads back the same, and a rewrite without a change keeps every byte."""

import difflib

import pytest
from gi.repository import GLib

from zemtest import Raw, fault, run, service, stream

# As people write them by hand or older versions wrote them: one line.
OLD = service([stream(42, settings={"channel": 1, "bitrate": 5, "rc.mode": 3},
                      info={"width": 1920, "subformat": "h264"}),
               stream(7, settings={"channel": 2, "bitrate": 8}, debug={"buffering.count": 3}),
               stream(9, settings={"note": Raw("b'\\377'")})],
              debug={"service.uptime": 5},
              limits={"global.max.streams.limit.raw": 2},
              faults=[fault("stream_get_debug", "busy", stream=9),
                      fault("stream_get_quota", "no quota", skip=3)])

# Sets a value that is already there: a write that changes nothing.
SAME = ["-i", "7", "-b", "8"]


def tool(path, args):
    r = run(args, path=path)
    assert (r.rc, r.err) == (0, ""), r
    return r


def state(text):
    return GLib.Variant.parse(GLib.VariantType("a{sv}"), text, None, None)


@pytest.fixture
def written(tmp_path):
    """OLD, once rewritten by a change that changes nothing."""
    path = tmp_path / "service.gv"
    path.write_text(OLD)
    tool(path, SAME)
    return path


def test_old_file_loads_and_reads_back_the_same(written):
    assert state(written.read_text()) == state(OLD)
    assert tool(written, ["-i", "9", "-S"]).out == "note: b'\\377'\n"


def test_layout(written):
    lines = written.read_text().split("\n")
    assert lines[:2] == ["{", "  'streams': <["]
    assert lines[2].startswith("    {'id': <uint32 42>, 'settings': <{'channel': <uint32 1>, ")
    assert lines[3].startswith("    {'id': <uint32 7>, ")
    assert lines[4].startswith("    {'id': <uint32 9>, ")
    assert lines[5:] == [
        "  ]>,",
        "  'debug': <{'service.uptime': <uint32 5>}>,",
        "  'limits': <{'global.max.streams.limit.raw': <uint32 2>}>,",
        "  'faults': <[",
        "    {'op': <'stream_get_debug'>, 'message': <'busy'>, 'stream': <uint32 9>},",
        "    {'op': <'stream_get_quota'>, 'message': <'no quota'>, 'skip': <uint32 3>}",
        "  ]>",
        "}",
        "",
    ]


def test_rewrite_keeps_every_byte(written):
    before = written.read_bytes()
    tool(written, SAME)
    assert written.read_bytes() == before


# (lines taken out, lines put in) by the change
@pytest.mark.parametrize("args, lines", [
    pytest.param(["-i", "7", "-b", "9"], (1, 1), id="direct setter"),
    pytest.param(["-i", "7", "{'bitrate': <uint32 9>}"], (1, 1), id="settings map, key present"),
    pytest.param(["-i", "42", "{'new.key': <'x'>}"], (1, 1), id="settings map, new key"),
    pytest.param(["--l_max_raw", "3"], (1, 1), id="limits present"),
    # the comma that the line before it gains
    pytest.param(["--q_soft", "5"], (1, 2), id="first quota"),
    pytest.param(["--force-keyframe"], (1, 2), id="first key frame of the global stream"),
])
def test_one_change_one_line_or_two(written, args, lines):
    before = written.read_text().splitlines()
    tool(written, args)
    after = written.read_text().splitlines()
    diff = [l for l in difflib.unified_diff(before, after, n=0, lineterm="")
            if l[:1] in "-+" and l[:3] not in ("---", "+++")]
    assert (sum(l[0] == "-" for l in diff), sum(l[0] == "+" for l in diff)) == lines, diff


@pytest.mark.parametrize("text, want", [
    pytest.param("{'streams': <@aa{sv} []>}",
                 "{\n  'streams': <@aa{sv} []>,\n"
                 "  'quota': <{'global.soft.limit': <uint32 5>}>\n}\n", id="empty list of streams"),
    pytest.param("{'quota': <{'a': <uint32 1>}>}",
                 "{\n  'quota': <{'a': <uint32 1>, 'global.soft.limit': <uint32 5>}>\n}\n",
                 id="no list of streams, none added"),
    pytest.param("{'quota': <{'a': <uint32 1>}>, 'quota': <{'b': <uint32 2>}>}",
                 "{\n  'quota': <{'a': <uint32 1>, 'global.soft.limit': <uint32 5>}>\n}\n",
                 id="key given twice, the first read and written"),
])
def test_top_level_only(tmp_path, text, want):
    path = tmp_path / "service.gv"
    path.write_text(text)
    tool(path, ["--q_soft", "5"])
    assert path.read_text() == want
