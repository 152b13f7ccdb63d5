# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""The benchmark's accounting of a callgrind profile: which instructions are
the library's and which the program's own, on a small hand-written profile."""

import re

import pytest

import vgparse

PROGRAM = "/b/src/zem-stream-ctrl"

# main calls libzem directly, through a PLT stub (which callgrind puts in no
# object), and drops a map whose finalizer g_object_unref runs; libzem's
# zem_stream_get_all goes through GLib's g_list_foreach back into libzem.
PROFILE = """\
# callgrind format
version: 1
creator: callgrind-3.19.0
positions: line
events: Ir
summary: 3253

ob=(1) /usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2
fl=(1) ???
fn=(1) _dl_start
0 1000

ob=(2) /b/src/zem-stream-ctrl
fl=(2) main.cpp
fn=(2) main'(below main)
10 500
cob=(3) /b/libzem/libzem.so.1.0.0
cfi=(3) stream.c
cfn=(3) zem_stream_get_all'main'(below main)
calls=1 20
11 800
cob=(4) ???
cfi=(4) ???
cfn=(4) 0x0000000000001190'main'(below main)
calls=2 0
12 203
cob=(5) /usr/lib/x86_64-linux-gnu/libgobject-2.0.so.0.7400.6
cfi=(5) ???
cfn=(5) g_object_unref'main'(below main)
calls=1 0
13 350
cob=(6) /usr/lib/x86_64-linux-gnu/libglib-2.0.so.0.7400.6
cfi=(6) ???
cfn=(6) g_print'main'(below main)
calls=1 0
14 400

ob=(4)
fl=(4)
fn=(4)
0 3
cob=(3)
cfi=(3)
cfn=(7) zem_map_get_uint32'0x0000000000001190'main'(below main)
calls=2 30
0 200

ob=(5)
fl=(5)
fn=(5)
0 50
cob=(3)
cfi=(3)
cfn=(8) zem_map_finalize'g_object_unref'main'(below main)
calls=1 40
0 300

ob=(6)
fl=(6)
fn=(6)
0 400

ob=(3)
fl=(3)
fn=(3)
20 600
cob=(6)
cfi=(6)
cfn=(9) g_list_foreach'zem_stream_get_all'main'(below main)
calls=1 0
21 140
cob=(6)
cfi=(6)
cfn=(10) g_malloc'zem_stream_get_all'main'(below main)
calls=1 0
22 60
fn=(7)
30 200
fn=(8)
40 300
fn=(11) stream_cb'g_list_foreach'zem_stream_get_all'main'(below main)
50 100

ob=(6)
fl=(6)
fn=(9)
0 40
cob=(3)
cfi=(3)
cfn=(11)
calls=1 50
0 100
fn=(10)
0 60
"""

LIBRARY_IR = 800 + 200 + 300


def callers_of_unref_only(text):
    """The profile as callgrind writes it beyond full contexts: only
    g_object_unref keeps its callers."""
    def cut(m):
        name = m.group(2)
        return m.group(1) + (name if name.startswith("g_object_unref") else name.split("'")[0])
    return re.sub(r"^(c?fn=\(\d+\) )(.*)$", cut, text, flags=re.M)


def read(tmp_path, text):
    path = tmp_path / "callgrind.out"
    path.write_text(text)
    return vgparse.read_callgrind(str(path))


def account(run, method):
    return getattr(run, method)(vgparse.object_is("zem-stream-ctrl"),
                                vgparse.object_is("libzem.so"))


@pytest.fixture(params=[PROFILE, callers_of_unref_only(PROFILE)],
                ids=["full contexts", "unref contexts"])
def run(request, tmp_path):
    return read(tmp_path, request.param)


# callee, whether the program called it itself, calls, inclusive Ir
@pytest.mark.parametrize("fn, direct, calls, ir", [
    pytest.param("zem_stream_get_all", True, 1, 800, id="direct call"),
    pytest.param("zem_map_get_uint32", True, 2, 200, id="through a PLT stub"),
    pytest.param("zem_map_finalize", False, 1, 300, id="finalizer run by g_object_unref"),
])
def test_entry_into_the_library(run, fn, direct, calls, ir):
    assert account(run, "entries").get((fn, direct)) == [calls, ir]


def test_reentry_is_inside_the_outer_call(run):
    entries = account(run, "entries")
    assert [k for k in entries if k[0] == "stream_cb"] == []
    assert sum(ir for _, ir in entries.values()) == LIBRARY_IR


def test_own_cost_by_call(tmp_path):
    run = read(tmp_path, PROFILE)
    own = account(run, "own_by_call")
    assert own == {
        "[start-up and exit]": 1000,
        "[program] main": 500,
        "0x0000000000001190": 3,
        "g_object_unref": 50,
        "g_print": 400,
    }
    # GLib's work for libzem (g_list_foreach, g_malloc) is the library's.
    assert sum(own.values()) == run.total - LIBRARY_IR
