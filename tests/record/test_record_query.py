# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""zem-stream-query through a recording: a run under the recorder writes what
the library answered, and the stand-in replaying that file prints the same
JSON, on the stand-in and on the second library. Every read it makes is one
zem_map_get_variant with no type, which the recorder keeps as it is."""

import os
import pathlib

import pytest

from zemtest import (I32, I64, QUERY, U64, Raw, fault, guest, outcome, recording, run, service,
                     stream)

OTHER_LIBDIR = os.environ["ZSC_OTHER_LIBDIR"]
EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def round_trip(args, svc, rec, env=None, other=False):
    """The query plainly, recorded into rec, and replayed from rec."""
    libs = guest(LD_LIBRARY_PATH=OTHER_LIBDIR) if other else {}
    plain = run(args, svc, env=dict(env or {}, **libs), program=QUERY)
    recorded = run(args, svc, env=dict(env or {}, **recording(rec, other=other)), program=QUERY)
    assert outcome(recorded) == outcome(plain), (plain, recorded)
    replayed = run(args, rec.read_text(), program=QUERY)
    assert replayed.alive, ("the replay ran on another library", replayed)
    assert outcome(replayed) == outcome(plain), (plain, rec.read_text(), replayed)


TYPES = service([
    stream(42, settings={"channel": 1, "format": 1, "identity": "caf\u00e9 \u2713",
                         "rc.mode": 3, "dynamic.gop": True, "gop": I32(-1)},
           info={"width": 1920, "statistics.duration": I64(3723500000), "big": U64(2 ** 64 - 1),
                 "d": 2.5, "d.1e17": 1e17, "d.-0": -0.0, "d.max": 1.7976931348623157e308,
                 "nested": Raw("{'a': <[byte 1, 2]>, 'b': <(1, 'x')>}"),
                 "bytes": Raw("b'ab'"), "maybe": Raw("@ms nothing"), "inf": Raw("@d inf")},
           debug={"buffering.count": 12}),
    stream(7, settings={"format": 2}, info={"subformat": "h265"}),
], faults=[fault("stream_get_debug", "no debug here", stream=7)])

FAULTY = service([
    stream(42, settings={"format": 1}, info={"width": 64}),
    stream(7, settings={"format": 2}, info={"width": 32}),
    stream(9, settings={"format": 1}, info={"subformat": "h264"}),
], faults=[
    fault("stream_get_info", "info gone", stream=7),
    fault("stream_get_settings", "x", stream=9, error=False),
    fault("stream_get", "no such stream here", stream=5),
])

DOWN = service([stream(42, settings={"format": 1})], faults=[fault("stream_get_all", "down")])

SERVICES = [
    pytest.param(None, id="demo"),
    pytest.param(TYPES, id="every type"),
    pytest.param(FAULTY, id="faults"),
    pytest.param(DOWN, id="service down"),
] + [pytest.param(p.read_text(), id="example " + p.name) for p in sorted(EXAMPLES.glob("*.gv"))]

REQUESTS = [
    pytest.param([], id="default"),
    pytest.param(["-m", "settings", "-m", "info", "-m", "debug"], id="every map"),
    pytest.param(["-s", "identity,nested,big,bytes,maybe,inf,d.1e17,d.-0,d.max,no.such.key"],
                 id="selected keys"),
    pytest.param(["-i", "42", "-i", "5", "-i", "7", "-m", "debug", "-m", "info"],
                 id="named streams"),
    pytest.param(["--ids"], id="ids"),
    pytest.param(["--format=jsonl", "-s", "settings:identity,info:big", "-s", "nested"],
                 id="lines, per-map keys"),
    pytest.param(["--service-state", "-s", "debug:service.version"], id="service state"),
]


@pytest.mark.parametrize("svc", SERVICES)
@pytest.mark.parametrize("args", REQUESTS)
def test_round_trip(tmp_path, args, svc):
    round_trip(args, svc, tmp_path / "rec.gv")


@pytest.mark.parametrize("fail", [
    pytest.param(None, id="no fault"),
    pytest.param("stream_get_all", id="listing fails"),
    pytest.param("stream_get_settings:16", id="settings of one stream fail"),
    pytest.param("stream_get_info", id="info fails"),
    pytest.param("stream_get_debug", id="debug fails everywhere"),
    pytest.param("stream_get:16", id="stream fails"),
    pytest.param("stream_get_quota", id="quota fails"),
])
@pytest.mark.parametrize("args", REQUESTS + [
    pytest.param(["-i", "16", "-i", "99", "-i", "18"], id="a stream it does not have")])
def test_round_trip_on_another_library(tmp_path, args, fail):
    """The second library's errors are in its own domain with its own codes,
    which the recording keeps with each message."""
    round_trip(args, None, tmp_path / "rec.gv", env={"OTHER_ZEM_FAIL": fail} if fail else {},
               other=True)


def test_numbers_round_trip_on_another_library(tmp_path):
    """The integer types' ends come back exact. (Its subnormal doubles do not:
    a service file is GVariant text, which cannot carry one.)"""
    round_trip(["-m", "info", "-s", "t.max,t.2^63,x.min", "--format=jsonl"], None,
               tmp_path / "rec.gv", env={"OTHER_ZEM_NUMBERS": "1"}, other=True)
