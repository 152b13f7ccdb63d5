# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""The buffering table (--debug-list): four figures from each stream's debug map."""

import pytest

from zemtest import fails_with, fault, released, run, service, stream

HEADER = "\033[1m      Id  BufCount        us       Bytes   Framerate\033[0m\n"

EXAMPLE = service([
    stream(42, debug={"buffering.count": 12, "buffering.us": 400000,
                      "buffering.bytes": 1572864, "buffering.framerate": 30}),
    stream(7),
    stream(9, debug={"buffering.count": 1}),
], faults=[fault("stream_get_debug", "boom", stream=9)])


def test_worked_example():
    r = run(["--debug-list"], EXAMPLE)
    assert (r.rc, r.err) == (0, ""), r
    assert r.out == (HEADER
                     + "  0x002a        12    400000     1572864   30.000000\n"
                     + "  0x0007         0         0           0    0.000000\n"), r
    assert r.calls == ["stream_get_all", "stream_get_debug id=42", "stream_get_debug id=7",
                       "stream_get_debug id=9"], r
    released(r)


def test_missing_map_between_neighbours():
    svc = service([stream(1, debug={"buffering.count": 1}), stream(9),
                   stream(3, debug={"buffering.count": 3})],
                  faults=[fault("stream_get_debug", "boom", stream=9)])
    r = run(["-D"], svc)
    assert (r.rc, r.err) == (0, ""), r
    assert r.out == (HEADER
                     + "  0x0001         1         0           0    0.000000\n"
                     + "  0x0003         3         0           0    0.000000\n"), r
    released(r)


@pytest.mark.parametrize("sid, debug, want", [
    pytest.param(0x2a, {"buffering.framerate": 4294967295},
                 "  0x002a         0         0           04294967295.000000\n",
                 id="framerate of all 32 bits"),
    pytest.param(0x2a, {"buffering.framerate": 2147483648},
                 "  0x002a         0         0           02147483648.000000\n",
                 id="framerate with the top bit"),
    pytest.param(0x2a, {"buffering.count": 4294967295, "buffering.us": 4294967295,
                        "buffering.bytes": 4294967295},
                 "  0x002a42949672954294967295  4294967295    0.000000\n",
                 id="largest counters"),
    pytest.param(0xabcdef, {}, "0xabcdef         0         0           0    0.000000\n",
                 id="id of six digits"),
    pytest.param(0x1234567, {"buffering.count": 5},
                 "0x1234567         5         0           0    0.000000\n",
                 id="id of seven digits shifts the line"),
    pytest.param(0xFFFFFFFF, {}, "0xffffffff         0         0           0    0.000000\n",
                 id="largest id"),
])
def test_line_widths(sid, debug, want):
    r = run(["--debug-list"], service([stream(sid, debug=debug)]))
    assert (r.rc, r.out) == (0, HEADER + want), r


def test_no_streams():
    r = run(["--debug-list"], service([]))
    assert (r.rc, r.out, r.err) == (0, HEADER, ""), r
    released(r)


def test_listing_fails():
    r = run(["--debug-list"], service([stream(42)],
                                      faults=[fault("stream_get_all", "service down")]))
    fails_with(r, "Failed to get all streams: service down")
    assert r.out == "", r
    assert r.calls == ["stream_get_all"], r
