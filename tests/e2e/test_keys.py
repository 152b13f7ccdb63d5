# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""The keys each program names: every key of a stream's map that
zem-stream-ctrl reads or writes is one that zem-stream-query reads by
default, and the query reads no other; zem-stream-query(1) names them. A
preload in front of the library sees every key asked for."""

import collections
import os
import re

import pytest

from zemtest import QUERY, preload, run, service, stream

PRELOAD = os.environ["ZSC_MAP_KEYS_PRELOAD"]
MAPS = ("settings", "info", "debug")

# Each route of every change taken: the one-key maps (dynamic GOP, rc.mode
# not 3) and the frame rate's second key (dynamic frame rate off).
ONE_KEY = stream(1, settings={"dynamic.gop": True, "rc.mode": 0}, info={"qvl.fps_mode": 1},
                 debug={})
DIRECT = stream(2, settings={"qvl.gop_mode": 1, "rc.mode": 3}, info={"dynamic.framerate": True},
                debug={})
SERVICE = service([ONE_KEY, DIRECT])
CHANGES = ["-f", "25", "-g", "60", "-b", "1000000", "-z", "2", "-q", "30", "-Q", "31",
           "-w", "32"]
# Every request that names keys of its own: not --select's or a settings text's.
TOOL_REQUESTS = [["--list"], ["--list", "--extra"], ["--debug-list"], ["-p"], ["-p", "-e"],
                 ["-i", "1"] + CHANGES, ["-i", "2"] + CHANGES]


def keys_named(args, tmp_path, program=None):
    """{(use, map): keys} of one run: use is "read" or "written"."""
    log = tmp_path / "keys"
    log.unlink(missing_ok=True)
    env = preload(PRELOAD)
    env["ZSC_MAP_KEYS"] = str(log)
    r = run(args, SERVICE, env=env, program=program)
    assert r.rc == 0, r
    named = collections.defaultdict(set)
    for line in log.read_text().splitlines() if log.exists() else []:
        use, map_name, key = line.split(" ", 2)
        named[use, map_name].add(key)
    return named


def tool_keys(tmp_path):
    named = collections.defaultdict(set)
    for args in TOOL_REQUESTS:
        for where, keys in keys_named(args, tmp_path).items():
            named[where] |= keys
    return named


def query_defaults(tmp_path):
    named = keys_named(["-m", "settings", "-m", "info", "-m", "debug"], tmp_path, QUERY)
    assert not any(use == "written" for use, _ in named), named
    return {m: named["read", m] for m in MAPS}


def man_page_keys():
    """{(use, map): keys} as zem-stream-query(1)'s DEFAULT KEYS names them."""
    text = open(os.environ["ZSC_QUERY_MAN"], encoding="utf-8").read()
    section = text.split(".SH DEFAULT KEYS\n", 1)[1].split("\n.SH ", 1)[0]
    named = collections.defaultdict(set)
    for map_name, body in re.findall(r"^\.TP\n\.B (\w+)\n(.*?)(?=^\.TP|^\.PP)", section,
                                     re.M | re.S):
        for use, keys in re.findall(r"(Read|Written): (.*?)\.(?: |$)", " ".join(body.split())):
            named[use.lower(), map_name] = set(keys.replace("\\&", "").split(", "))
    return named


def test_query_defaults_are_the_keys_the_tool_names(tmp_path):
    tool = tool_keys(tmp_path)
    for m in MAPS:
        assert tool["read", m] | tool["written", m] == query_defaults(tmp_path)[m], m


def test_man_page_names_each_key_as_the_tool_uses_it(tmp_path):
    tool = tool_keys(tmp_path)
    man = man_page_keys()
    for use in ("read", "written"):
        for m in MAPS:
            assert man[use, m] == tool[use, m], (use, m)


def events(args, tmp_path):
    """The keys read and the g_print calls of one run, in their order."""
    log = tmp_path / "keys"
    log.unlink(missing_ok=True)
    env = preload(PRELOAD)
    env["ZSC_MAP_KEYS"] = str(log)
    r = run(args, SERVICE, env=env)
    assert r.rc == 0, r
    return [line.split(" ")[2] if line.startswith("read ") else "print"
            for line in log.read_text().splitlines()]


ROW_START = ["width", "height", "format", "subformat", "identity"]
MEASURED = ["channel", "statistics.framerate", "statistics.bitrate"]


# A row is written in pieces, each as soon as its cells are read: the peers,
# the frame counters and the canvas are read after the piece before them is
# written.
@pytest.mark.parametrize("args, want", [
    pytest.param(["-i", "1", "-p"],
                 ["print"] + ROW_START + MEASURED + ["print", "peers", "print"], id="plain"),
    pytest.param(["-i", "1", "-p", "-e"],
                 ["print"] + ROW_START + ["statistics.duration"] + MEASURED
                 + ["print", "statistics.frame_count", "statistics.failed_frames", "print",
                    "backend.canvas.id", "print", "print"], id="extra"),
])
def test_each_piece_written_before_the_next_is_read(tmp_path, args, want):
    assert events(args, tmp_path) == want
