# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""zem-stream-query: the streams as JSON for scripts, with every failure
under "errors" and the exit status saying whether there was one. The same
cases run on the stand-in and, where it can fail that way, on the second
library (tests/record/other-libzem.c)."""

import json
import os
import re
import signal
import struct
import subprocess
import time

import pytest

import jsonschema
from queryschema import STREAM, STREAMS, SERVICE_STATE, check_output
from zemtest import (I32, I64, QUERY, U64, WRAPPER, Raw, fault, guest, released, run, service,
                     stream)

OTHER_LIBDIR = os.environ.get("ZSC_OTHER_LIBDIR")
NO_REASON = {"message": "the library gave no reason"}


def fault_of(message, code=4):
    return {"message": message, "domain": "zem-error-quark", "code": code}


def query(args, svc=None, env=None, parse=True, locale="C"):
    """Every output it gets is checked against the schema."""
    r = run(args, svc, env=env, program=QUERY, locale=locale)
    if r.rc != 1 and not {"--ids", "--help", "--version"} & set(args):
        check_output(args, r.out)
    r.json = json.loads(r.out) if parse and r.rc != 1 else None
    return r


# A stream with keys in each of its three maps.
THREE_MAPS = stream(42, settings={"channel": 1, "format": 2, "identity": "lobby", "rc.mode": 3,
                                  "bitrate": 2000000},
                    info={"width": 1920, "height": 1080, "statistics.bitrate": 1990000,
                          "peers": 2, "statistics.duration": I64(3723500000),
                          "dynamic.framerate": True},
                    debug={"buffering.count": 12, "buffering.us": 400000})
THREE_MAPS_JSON = {"id": 42,
                   "settings": {"channel": 1, "format": 2, "identity": "lobby", "rc.mode": 3,
                                "bitrate": 2000000},
                   "info": {"width": 1920, "height": 1080, "statistics.bitrate": 1990000,
                            "peers": 2, "statistics.duration": 3723500000,
                            "dynamic.framerate": True},
                   "format": "h265"}
YARD = stream(7, settings={"channel": 2, "format": 9999}, info={"subformat": "nv12"},
              debug={"buffering.bytes": U64(9)})
YARD_JSON = {"id": 7, "settings": {"channel": 2, "format": 9999}, "info": {"subformat": "nv12"},
             "format": "nv12"}
BOTH = [THREE_MAPS, YARD]

# Each GVariant type a map can hold, read by --select, and its JSON.
TYPES = {
    "b": (True, True), "i": (I32(-5), -5), "x": (I64(-2 ** 63), -2 ** 63),
    "t": (U64(2 ** 63 - 1), 2 ** 63 - 1), "t.2^63": (U64(2 ** 63), 2 ** 63),
    "t.big": (U64(2 ** 64 - 1), 2 ** 64 - 1), "s.1f": ("a\x1fb", "a\x1fb"),
    "u": (4294967295, 4294967295), "d": (2.5, 2.5), "s": ("a\"b\\c\n\x01", "a\"b\\c\n\x01"),
    "y": (Raw("byte 0xff"), 255), "n": (Raw("int16 -3"), -3), "q": (Raw("uint16 9"), 9),
    "h": (Raw("handle 3"), 3), "o": (Raw("objectpath '/a/b'"), "/a/b"),
    "g": (Raw("signature 'a{sv}'"), "a{sv}"), "ay": (Raw("b'ab'"), [97, 98, 0]),
    "au": (Raw("[uint32 1, 2]"), [1, 2]), "as.empty": (Raw("@as []"), []),
    "tuple": (Raw("(1, 'x', false)"), [1, "x", False]),
    "dict": (Raw("{'k': <[1.5]>, 'n': <@mu nothing>}"), {"k": [1.5], "n": None}),
    "dict.int": (Raw("{int64 -1: 'a', 2: 'b'}"), {"-1": "a", "2": "b"}),
    "maybe": (Raw("@ms 'x'"), "x"), "nothing": (Raw("@ms nothing"), None),
    "v": (Raw("<<uint64 5>>"), 5), "inf": (Raw("@d inf"), None), "nan": (Raw("@d nan"), None),
}

CASES = [
    pytest.param([], [THREE_MAPS, YARD], {}, 0, [THREE_MAPS_JSON, YARD_JSON], id="every stream"),
    pytest.param(["-i", "7", "-i", "0x2a"], BOTH, {}, 0, [YARD_JSON, THREE_MAPS_JSON],
                 id="named, in that order"),
    pytest.param(["-i", "0b111", "-i", "052", "-i", "0X2A", "-i", "0007"], BOTH, {}, 0,
                 [YARD_JSON, THREE_MAPS_JSON, THREE_MAPS_JSON, YARD_JSON],
                 id="binary, octal, hex ids"),
    pytest.param(["-m", "debug"], BOTH, {}, 0,
                 [{"id": 42, "debug": {"buffering.count": 12, "buffering.us": 400000}},
                  {"id": 7, "debug": {"buffering.bytes": 9}}], id="debug map"),
    pytest.param(["-i", "42", "-m", "info", "-m", "settings", "-m", "info", "-s",
                  "bitrate,width,no.such.key"], BOTH, {}, 0,
                 [{"id": 42, "settings": {"bitrate": 2000000}, "info": {"width": 1920},
                   "format": "h265"}], id="selected keys"),
    pytest.param(["-i", "42", "-m", "debug", "-m", "settings", "-m", "info", "-s",
                  "settings:bitrate,info:statistics.bitrate", "-s", "width", "-s",
                  "debug:buffering.us,settings:width"], BOTH, {}, 0,
                 [{"id": 42, "settings": {"bitrate": 2000000},
                   "info": {"statistics.bitrate": 1990000, "width": 1920},
                   "debug": {"buffering.us": 400000}, "format": "h265"}],
                 id="per-map keys, -s repeated adds"),
    pytest.param(["-i", "42", "-s", "settings:bitrate,rc.mode"], BOTH, {}, 0,
                 [{"id": 42, "settings": {"bitrate": 2000000, "rc.mode": 3},
                   "info": THREE_MAPS_JSON["info"], "format": "h265"}],
                 id="every key after a map's name in that map"),
    pytest.param(["-i", "42", "-m", "debug", "-m", "settings", "-m", "info", "-s",
                  "peers,settings:bitrate,width,debug:buffering.us,buffering.count"], BOTH,
                 {}, 0,
                 [{"id": 42, "settings": {"bitrate": 2000000}, "info": {"peers": 2},
                   "debug": {"buffering.us": 400000, "buffering.count": 12}, "format": "h265"}],
                 id="keys before any map's name in every map, then up to the next name"),
    pytest.param(["-i", "42", "-s", "info:peers"], BOTH, {}, 0,
                 [{"id": 42, "settings": THREE_MAPS_JSON["settings"], "info": {"peers": 2},
                   "format": "h265"}], id="a map without keys keeps its defaults"),
    pytest.param(["-s", "identity"], [stream(3)], {}, 0,
                 [{"id": 3, "settings": {}, "info": {}, "format": "n/a"}], id="empty maps"),
    pytest.param([], [], {}, 0, [], id="no stream"),
    pytest.param(["-i", "5", "-i", "42", "-m", "settings"], BOTH, {}, 2,
                 [{"id": 5, "errors": {"stream": fault_of("Stream 5 not found", 1)}},
                  {"id": 42, "settings": THREE_MAPS_JSON["settings"]}], id="named id missing"),
    pytest.param([], BOTH, {"faults": [fault("stream_get_settings", "encoder restarting",
                                             stream=42)]}, 2,
                 [{"id": 42, "info": THREE_MAPS_JSON["info"],
                   "errors": {"settings": fault_of("encoder restarting")}}, YARD_JSON],
                 id="settings fail"),
    pytest.param([], BOTH, {"faults": [fault("stream_get_info", "sensor gone", stream=7)]}, 2,
                 [THREE_MAPS_JSON, {"id": 7, "settings": YARD_JSON["settings"],
                               "errors": {"info": fault_of("sensor gone")}}],
                 id="info fails"),
    pytest.param(["-m", "debug", "-m", "info", "-s", "width"], BOTH,
                 {"faults": [fault("stream_get_debug", "no debug")]}, 2,
                 [{"id": 42, "info": {"width": 1920}, "errors": {"debug": fault_of("no debug")}},
                  {"id": 7, "info": {}, "errors": {"debug": fault_of("no debug")}}],
                 id="debug fails"),
    pytest.param(["-i", "42"], BOTH,
                 {"faults": [fault("stream_get_settings", "x", error=False),
                             fault("stream_get_info", "y", error=False)]}, 2,
                 [{"id": 42, "errors": {"settings": NO_REASON, "info": NO_REASON}}],
                 id="failures without an error"),
    pytest.param(["-i", "42"], BOTH, {"faults": [fault("stream_get", "z", error=False)]}, 2,
                 [{"id": 42, "errors": {"stream": NO_REASON}}], id="stream without an error"),
    pytest.param(["-m", "settings", "-s", "identity,k\u00e9y"],
                 [stream(1, settings={"identity": "Caf\u00e9 \u2013 \u6771\u4eac \U0001f3a5",
                                      "k\u00e9y": "\u00e9"})], {}, 0,
                 [{"id": 1, "settings": {"identity": "Caf\u00e9 \u2013 \u6771\u4eac \U0001f3a5",
                                         "k\u00e9y": "\u00e9"}}], id="beyond ASCII"),
    pytest.param(["-m", "settings", "-s", ",".join(TYPES)],
                 [stream(1, settings={k: v[0] for k, v in TYPES.items()})], {}, 0,
                 [{"id": 1, "settings": {k: v[1] for k, v in TYPES.items()}}],
                 id="every GVariant type"),
]


@pytest.mark.parametrize("args, streams, top, status, want", CASES)
def test_query(args, streams, top, status, want):
    r = query(args, service(streams, **top))
    assert (r.rc, r.json, r.err) == (status, want, ""), r
    assert r.out.endswith("]\n") and r.out.count("\n") == 1, r
    released(r)


QUOTA = {"global.soft.limit": 8, "global.hard.limit": 12, "global.buffering.limit": 4,
         "other.quota": 1}
LIMITS = {"global.max.streams.limit.encoded": 4, "global.max.streams.limit.raw": 1}
SERVICE_DEBUG = {"service.uptime": 77, "service.version": "1.4.2"}
STATE = {"debug": SERVICE_DEBUG, "quota": QUOTA, "limits": LIMITS}
QUOTA_JSON = {k: v for k, v in QUOTA.items() if k.startswith("global.")}

SERVICE_CASES = [
    pytest.param([], {}, 0, {"quota": QUOTA_JSON, "limits": LIMITS, "debug": {}},
                 id="the keys the tool sets"),
    pytest.param(["-s", "service.uptime,global.soft.limit,other.quota"], {}, 0,
                 {"quota": {"global.soft.limit": 8, "other.quota": 1}, "limits": {},
                  "debug": {"service.uptime": 77}}, id="selected keys"),
    pytest.param(["-s", "quota:other.quota", "-s", "debug:service.version"], {}, 0,
                 {"quota": {"other.quota": 1}, "limits": LIMITS,
                  "debug": {"service.version": "1.4.2"}}, id="per-map keys"),
    pytest.param(["-s", "quota:other.quota,global.hard.limit"], {}, 0,
                 {"quota": {"other.quota": 1, "global.hard.limit": 12}, "limits": LIMITS,
                  "debug": {}}, id="keys of one map"),
    pytest.param(["--format=jsonl"], {"faults": [fault("stream_get_quota", "no quota")]}, 2,
                 {"limits": LIMITS, "debug": {},
                  "errors": {"quota": fault_of("no quota")}}, id="quota fails"),
    pytest.param([], {"faults": [fault("stream_get_limit", "x", error=False),
                                 fault("stream_get_debug", "no debug")]}, 2,
                 {"quota": QUOTA_JSON,
                  "errors": {"limits": NO_REASON, "debug": fault_of("no debug")}},
                 id="limits and debug fail"),
    pytest.param([], {"faults": [fault(op, "down") for op in (
        "stream_get_quota", "stream_get_limit", "stream_get_debug")]}, 2,
                 {"errors": {"quota": fault_of("down"), "limits": fault_of("down"),
                             "debug": fault_of("down")}}, id="all fail"),
]


@pytest.mark.parametrize("args, top, status, want", SERVICE_CASES)
def test_service_state(args, top, status, want):
    """One object on one line in either format; only getters in the trace."""
    r = query(["--service-state"] + args, service(BOTH, **dict(STATE, **top)))
    assert (r.rc, r.json, r.err) == (status, want, ""), r
    assert r.out.count("\n") == 1 and r.out.endswith("}\n"), r
    assert r.calls == ["stream_get_quota", "stream_get_limit", "stream_get_debug id=none"], r
    released(r)


@pytest.mark.parametrize("args", [[], ["-i", "5", "-i", "42"], ["-m", "debug", "-s", "width"]])
def test_json_lines(args):
    """One object a line, the array's objects and status."""
    top = {"faults": [fault("stream_get_info", "sensor gone", stream=7)]}
    array = query(args, service(BOTH, **top))
    lines = query(args + ["--format=jsonl"], service(BOTH, **top), parse=False)
    assert (lines.rc, lines.err) == (array.rc, ""), lines
    assert lines.out.endswith("\n") and "[" not in lines.out[:1], lines
    assert [json.loads(line) for line in lines.out.splitlines()] == array.json, lines


def test_json_lines_cut_short(tmp_path):
    """A run killed while it writes leaves whole lines only."""
    path = tmp_path / "service"
    path.write_text(service([stream(i, settings={"identity": "x" * 100}) for i in range(1, 3000)]))
    env = {k: v for k, v in os.environ.items() if k not in ("ZEM_TRACE", "ZEM_RECORD")}
    env["ZEM_SERVICE"] = str(path)
    # A group of its own: a wrapper such as memcheck's runs the query as its child.
    proc = subprocess.Popen(WRAPPER + [QUERY, "--format=jsonl"], env=env, start_new_session=True,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    first = proc.stdout.read(1)
    time.sleep(0.5)
    os.killpg(proc.pid, signal.SIGKILL)
    out = (first + proc.stdout.read()).decode()
    proc.wait()
    assert out.endswith("\n") and out.count("\n") < 2999, out[-200:]
    check_output(["--format=jsonl"], out)


# Every class of finite double: integers above 2^53, 1e17 to the largest,
# subnormals, both zeros, fractions that %.17g writes long.
# (Subnormals, which no GVariant text carries, come from the second library.)
DOUBLES = [2.0 ** 53 + 2, 2.0 ** 64, 1e17, 3e20, 4e18, 1e22, 1e23, 1e308,
           1.7976931348623157e308, 2.2250738585072014e-308, -0.0, 0.0, 2.0, -1e5, 0.1,
           0.1 + 0.2, 1 / 3, -1e-300, 123456789.125]


def same_doubles(got, want):
    return [type(g) for g in got] == [float] * len(want) and \
        [struct.pack(">d", g) for g in got] == [struct.pack(">d", w) for w in want]


def test_every_double():
    """Each double reads back as itself in Python's json, in a map, an array
    and a dictionary."""
    keys = ["d%d" % i for i in range(len(DOUBLES))]
    settings = dict(zip(keys, DOUBLES))
    texts = ["%.17e" % d for d in DOUBLES]
    settings["ad"] = Raw("@ad [%s]" % ", ".join(texts))
    settings["dict"] = Raw("{%s}" % ", ".join("'%s': <%s>" % kv for kv in zip(keys, texts)))
    r = query(["-m", "settings", "-s", ",".join(keys + ["ad", "dict"])],
              service([stream(1, settings=settings)]))
    assert (r.rc, r.err) == (0, ""), r
    got = r.json[0]["settings"]
    assert same_doubles([got[k] for k in keys], DOUBLES), r.out
    assert same_doubles(got["ad"], DOUBLES) and same_doubles(list(got["dict"].values()), DOUBLES)
    assert "0.1," in r.out and "0.30000000000000004," in r.out, r.out


@pytest.mark.parametrize("form, doc", [
    (STREAMS, {"id": 1}), (STREAMS, [{"settings": {}}]), (STREAM, {"id": "1"}),
    (STREAM, {"id": 2 ** 32}), (STREAM, {"id": 1, "stats": {}}), (STREAM, {"id": 1, "info": []}),
    (STREAM, {"id": 1, "errors": {}}), (STREAM, {"id": 1, "errors": {"quota": {"message": "x"}}}),
    (STREAM, {"id": 1, "errors": {"info": {"domain": "d", "code": 1}}}),
    (STREAM, {"id": 1, "errors": {"info": {"message": "x", "domain": "d"}}}),
    (SERVICE_STATE, {"id": 1}), (SERVICE_STATE, {"errors": {"info": {"message": "x"}}}),
])
def test_schema_refuses(form, doc):
    """The schema holds the outputs to their shape, not only to JSON."""
    with pytest.raises(jsonschema.ValidationError):
        form.validate(doc)


# From one stream to the next a key comes and goes, a value changes its type,
# a map fails in between, a key is named twice.
CHANGING = [
    stream(1, settings={"k": 1, "j": "a"}, info={"k": True}),
    stream(2, settings={"k": "b", "j": U64(2 ** 64 - 1)}, info={"k": 2.5}),
    stream(3, settings={"k": Raw("[uint32 1, 2]"), "j": Raw("{'x': <1>}")},
           info={"k": Raw("@d nan")}),
    stream(4, settings={"j": Raw("@ms nothing")}, info={"k": Raw("<'\\u00e9'>")}),
    stream(5, settings={"k": 1, "j": 2}, info={"k": 3}),
    stream(6, settings={"k": I64(-1), "j": Raw("(1, 'x')")}, info={"k": Raw("@ay []")}),
    stream(7, settings={"k": Raw("{'y': <2>}"), "j": Raw("[uint32 3]")}, info={"k": "c"}),
]


@pytest.mark.parametrize("args", [["-s", "k,j,k"], ["-m", "settings", "-s", "j,k"]])
def test_each_stream_as_alone(args):
    """Every stream's object in a listing is, byte for byte, the one a run
    naming that stream alone writes, whatever the stream before it held."""
    svc = service(CHANGING, faults=[fault("stream_get_settings", "busy", stream=5)])
    alone = [query(args + ["-i", str(s["id"])], svc) for s in CHANGING]
    assert [r.rc for r in alone] == [0, 0, 0, 0, 2, 0, 0], alone
    want = "[" + ",".join(r.out[1:-2] for r in alone) + "]\n"
    for r in (query(args, svc), query(args + [a for s in CHANGING for a in ("-i", str(s["id"]))],
                                      svc)):
        assert (r.rc, r.out, r.err) == (2, want, ""), r
    assert alone[1].json[0]["settings"] == {"k": "b", "j": 2 ** 64 - 1}


def test_exact_utf8():
    """Text beyond ASCII as its own bytes, never as \\u escapes."""
    r = query(["-m", "settings", "-s", "identity"],
              service([stream(1, settings={"identity": "\u00e9\u2713"})]))
    assert r.out == '[{"id":1,"settings":{"identity":"\u00e9\u2713"}}]\n', r


BAD_IDS = ["eight", "", "1a", "0x1g", "1,2", " 1", "1 ", "+1", "-1", "0", "00", "0x", "08",
           "4294967296", "0x100000000", "9" * 30]


LIBRARIES = [pytest.param(False, id="stand-in"),
             pytest.param(True, id="second library", marks=pytest.mark.skipif(
                 not OTHER_LIBDIR, reason="the second library is built with the stand-in"))]


@pytest.mark.parametrize("other", LIBRARIES)
@pytest.mark.parametrize("ids", [[t] for t in BAD_IDS] + [["16", "x"], ["x", "16"]],
                         ids=[repr(t) for t in BAD_IDS] + ["the second", "the first"])
def test_bad_id(ids, other):
    """The whole -i argument is one id, or nothing is printed."""
    bad = next(t for t in ids if t != "16")
    env = guest(LD_LIBRARY_PATH=OTHER_LIBDIR) if other else None
    r = query([a for t in ids for a in ("-i", t)], None if other else service(BOTH), env=env)
    assert (r.rc, r.out, r.err) == (1, "", "zem-stream-query: Failed to parse options: --id "
                                    "'%s' is no stream id (a number from 1 to 4294967295)\n" % bad), r


@pytest.mark.parametrize("args, svc, err", [
    pytest.param([], service(BOTH, faults=[fault("stream_get_all", "service down")]),
                 "Failed to get all streams: service down", id="the list fails"),
    pytest.param(["--ids"], service(BOTH, faults=[fault("stream_get_all", "service down")]),
                 "Failed to get all streams: service down", id="the list of --ids fails"),
    pytest.param(["-m", "quota"], None,
                 "Failed to parse options: --map 'quota' is no map (settings, info or debug)",
                 id="unknown map"),
    pytest.param(["-s", b"\xff".decode("utf-8", "surrogateescape")], None,
                 "Failed to parse options: --select is not UTF-8 text", id="key not UTF-8"),
    pytest.param(["--ids", "-i", "1"], None, "Failed to parse options: --ids takes no other option",
                 id="--ids with more"),
    pytest.param(["--ids", "--format=jsonl"], None,
                 "Failed to parse options: --ids takes no other option", id="--ids with a format"),
    pytest.param(["--format=yaml"], None,
                 "Failed to parse options: --format 'yaml' is no format (json, jsonl or "
                 "prometheus)", id="unknown format"),
    pytest.param(["--service-state", "-i", "1"], None,
                 "Failed to parse options: --service-state takes no --id or --map",
                 id="--service-state with an id"),
    pytest.param(["--service-state", "-m", "info"], None,
                 "Failed to parse options: --service-state takes no --id or --map",
                 id="--service-state with a map"),
    pytest.param(["stray"], None, "Failed to parse options: unexpected argument 'stray'",
                 id="positional argument"),
    pytest.param(["-s", "width, height"], None,
                 "Failed to parse options: --select key ' height' has a blank around it",
                 id="blank before a key"),
    pytest.param(["-s", "width", "-s", "info:height\t"], None,
                 "Failed to parse options: --select key 'height\\t' has a blank around it",
                 id="blank after a key"),
    pytest.param(["-s", "width,,height"], None, "Failed to parse options: --select names an "
                 "empty key", id="empty key"),
    pytest.param(["-s", ""], None, "Failed to parse options: --select names an empty key",
                 id="empty --select"),
    pytest.param(["-s", "settings:"], None, "Failed to parse options: --select names an empty "
                 "key", id="empty key of a map"),
    pytest.param(["-s", "setings:bitrate"], None, "Failed to parse options: --select key "
                 "'setings:bitrate' names no map (settings, info, debug, quota or limits)",
                 id="unknown map of a key"),
    pytest.param(["--bitrate=5"], None, "Failed to parse options: Unknown option --bitrate=5",
                 id="no setter options"),
    pytest.param(["-s", "quota:global.soft.limit"], None, "Failed to parse options: --select key "
                 "'quota:global.soft.limit' names the quota map, which this request does not "
                 "read", id="a service map's key for the streams"),
    pytest.param(["--service-state", "-s", "uptime,info:width"], None, "Failed to parse options: "
                 "--select key 'info:width' names the info map, which this request does not "
                 "read", id="a stream map's key for the service"),
    pytest.param(["-m", "settings", "-s", "settings:bitrate,debug:buffering.us"], None,
                 "Failed to parse options: --select key 'debug:buffering.us' names the debug "
                 "map, which this request does not read", id="a map that -m leaves out"),
])
def test_nothing_printed(args, svc, err):
    r = query(args, svc)
    assert (r.rc, r.out, r.err) == (1, "", "zem-stream-query: " + err + "\n"), r


BAD_ID = " is no stream id (a number from 1 to 4294967295)"


@pytest.mark.parametrize("args, err", [
    pytest.param(["-i", "1\n"], "--id '1\\n'" + BAD_ID, id="newline"),
    pytest.param(["-i", "\uff11"], "--id '\uff11'" + BAD_ID, id="full-width digit"),
    pytest.param(["-i", "\udcff\x01\u202e"], "--id '\\xFF\\u0001\\u202E'" + BAD_ID,
                 id="not UTF-8, a control and a format character"),
    pytest.param(["-i", "1", "-m", "info\r"], "--map 'info\\r' is no map (settings, info or debug)",
                 id="map"),
    pytest.param(["--format=json\\"], "--format 'json\\\\' is no format (json, jsonl or "
                 "prometheus)", id="format"),
    pytest.param(["-s", "\u00e9\t"], "--select key '\u00e9\\t' has a blank around it",
                 id="blank key"),
    pytest.param(["-s", "set\x1btings:x"], "--select key 'set\\u001Btings:x' names no map "
                 "(settings, info, debug, quota or limits)", id="map of a key"),
    pytest.param(["stray\n"], "unexpected argument 'stray\\n'", id="positional argument"),
    pytest.param(["--bogus\n"], "Unknown option --bogus\\n", id="GLib's message"),
])
def test_refusal_quotes_in_one_escape(args, err):
    """Standard error is one line of text, naming the option, whatever the
    argument held and in every locale."""
    for locale in ("C", "C.UTF-8"):
        r = query(args, service(BOTH), locale=locale)
        assert (r.rc, r.out, r.err) == (1, "", "zem-stream-query: Failed to parse options: "
                                        + err + "\n"), (locale, r)


def test_ids():
    r = query(["--ids"], service([stream(0x10), stream(3), stream(0xffffffff, settings={})],
                                 faults=[fault("stream_get_settings", "gone")]), parse=False)
    assert (r.rc, r.out, r.err) == (0, "16\n3\n4294967295\n", ""), r
    assert r.calls == ["stream_get_all"], r


def test_help():
    r = query(["--help"], parse=False)
    assert r.rc == 0 and "--select=KEYS" in r.out and "--ids" in r.out, r


def test_version():
    """For an image's recipe to check what it built; the service is not asked."""
    r = query(["--version"], service(BOTH), parse=False)
    assert (r.rc, r.err, r.calls) == (0, "", []), r
    assert re.fullmatch(r"zem-stream-query \d+\.\d+\.\d+\n", r.out), r


@pytest.mark.parametrize("args", [[], ["-i", "42", "-m", "debug", "-m", "info"], ["--ids"]])
def test_reads_only(args):
    """No setter, no attach: the trace holds fetches only."""
    r = query(args, service(BOTH), parse=False)
    assert r.calls and all(c.split()[0] in ("stream_get_all", "stream_get", "stream_get_info",
                                            "stream_get_settings", "stream_get_debug")
                           for c in r.calls), r


def test_full_disk():
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZEM_")}
    with open("/dev/full", "w") as full:
        proc = subprocess.run(WRAPPER + [QUERY], env=env, stdout=full, stderr=subprocess.PIPE,
                              text=True, timeout=60)
    assert (proc.returncode, proc.stderr) == (
        1, "zem-stream-query: Failed to write to standard output\n"), proc


OTHER_INFO_16 = {"width": 1280, "height": 720, "statistics.framerate": 12,
                 "statistics.bitrate": 510000, "peers": 1, "statistics.duration": 7200000000,
                 "statistics.frame_count": 86400, "backend.canvas.id": 1,
                 "dynamic.framerate": True}


def other_error(message, code=7):
    return {"message": message, "domain": "other-zem-error", "code": code}


# The second library's streams 0x12, 0x10, 0x11, its error domain and words.
OTHER_CASES = [
    pytest.param([], None, 0, None, id="every stream"),
    pytest.param(["-i", "16", "-m", "info"], None, 0,
                 [{"id": 16, "info": OTHER_INFO_16}], id="one stream"),
    pytest.param(["-i", "16", "-i", "99"], "stream_get:99", 2,
                 [{"id": 16, "settings": {"channel": 2, "format": 7, "identity": "porch",
                                          "rc.mode": 1, "bitrate": 512000},
                   "info": OTHER_INFO_16, "format": "av1"},
                  {"id": 99, "errors": {"stream":
                                        other_error("other library: stream_get refused")}}],
                 id="named id fails"),
    pytest.param(["-i", "5", "-m", "debug"], None, 2,
                 [{"id": 5, "errors": {"stream": other_error("no stream 5 here", 1)}}],
                 id="named id missing"),
    pytest.param(["-i", "17", "-s", "subformat"], "stream_get_settings:17", 2,
                 [{"id": 17, "info": {"subformat": "analytics"}, "errors": {
                     "settings": other_error("other library: stream_get_settings refused")}}],
                 id="settings fail"),
    pytest.param(["-i", "18", "-m", "info", "-s", "peers"], "stream_get_info", 2,
                 [{"id": 18, "errors": {
                     "info": other_error("other library: stream_get_info refused")}}],
                 id="info fails"),
    pytest.param(["-i", "18", "-m", "debug"], "stream_get_debug", 2,
                 [{"id": 18, "errors": {
                     "debug": other_error("other library: stream_get_debug refused")}}],
                 id="debug fails"),
    pytest.param(["-i", "16", "-m", "settings", "-m", "info", "-s", "settings:bitrate",
                  "-s", "info:statistics.bitrate,settings:identity"], None, 0,
                 [{"id": 16, "settings": {"bitrate": 512000, "identity": "porch"},
                   "info": {"statistics.bitrate": 510000}, "format": "av1"}],
                 id="per-map keys"),
    pytest.param(["-i", "18", "-m", "debug", "-m", "settings"], None, 0,
                 [{"id": 18, "settings": {"channel": 7, "format": 1},
                   "debug": {"buffering.count": 9}}], id="the types it holds"),
]


@pytest.mark.skipif(not OTHER_LIBDIR, reason="the second library is built with the stand-in")
@pytest.mark.parametrize("args, fail, status, want", OTHER_CASES)
def test_query_on_another_library(args, fail, status, want):
    env = guest(LD_LIBRARY_PATH=OTHER_LIBDIR, **({"OTHER_ZEM_FAIL": fail} if fail else {}))
    r = query(args, env=env)
    assert (r.rc, r.err) == (status, ""), r
    if want is None:
        assert [s["id"] for s in r.json] == [0x12, 0x10, 0x11], r
        assert [s.get("format") for s in r.json] == ["hevc", "av1", "analytics"], r
    else:
        assert r.json == want, r


@pytest.mark.skipif(not OTHER_LIBDIR, reason="the second library is built with the stand-in")
@pytest.mark.parametrize("args, fail, status, want", [
    pytest.param(["-s", "uptime,build,global.soft.limit"], None, 0,
                 {"quota": {"global.soft.limit": 3}, "limits": {},
                  "debug": {"uptime": 77, "build": "other 0.1"}}, id="its keys"),
    pytest.param(["--format=jsonl"], "stream_get_quota", 2,
                 {"limits": {"global.max.streams.limit.encoded": 2}, "debug": {},
                  "errors": {"quota": other_error("other library: stream_get_quota refused")}},
                 id="quota fails"),
    pytest.param([], "stream_get_debug", 2,
                 {"quota": {"global.soft.limit": 3},
                  "limits": {"global.max.streams.limit.encoded": 2},
                  "errors": {"debug": other_error("other library: stream_get_debug refused")}},
                 id="debug fails"),
])
def test_service_state_on_another_library(args, fail, status, want):
    env = guest(LD_LIBRARY_PATH=OTHER_LIBDIR, **({"OTHER_ZEM_FAIL": fail} if fail else {}))
    r = query(["--service-state"] + args, env=env)
    assert (r.rc, r.json, r.err) == (status, want, ""), r
    assert r.out.count("\n") == 1, r


@pytest.mark.skipif(not OTHER_LIBDIR, reason="the second library is built with the stand-in")
def test_null_text_from_another_library():
    """A library that answers NULL for a text in spite of its default: the
    format is what the summary table shows then, in the JSON and the metrics."""
    env = guest(LD_LIBRARY_PATH=OTHER_LIBDIR, OTHER_ZEM_NULL_TEXT="1")
    r = query([], env=env)
    assert (r.rc, r.err) == (0, ""), r
    assert [s.get("format") for s in r.json] == ["(null)", "(null)", "analytics"], r
    r = run(["--format=prometheus"], env=env, program=QUERY)
    assert (r.rc, r.err) == (0, ""), r
    assert [l for l in r.out.splitlines() if l.startswith("zem_stream_info{")] == [
        'zem_stream_info{id="18",channel="7",identity="",format="(null)"} 1',
        'zem_stream_info{id="16",channel="2",identity="porch",format="(null)"} 1',
        'zem_stream_info{id="17",channel="2",identity="porch-ai",format="analytics"} 1'], r


@pytest.mark.skipif(not OTHER_LIBDIR, reason="the second library is built with the stand-in")
def test_list_fails_on_another_library():
    r = query([], env=guest(LD_LIBRARY_PATH=OTHER_LIBDIR, OTHER_ZEM_FAIL="stream_get_all"))
    assert (r.rc, r.out, r.err) == (
        1, "", "zem-stream-query: Failed to get all streams: other library: stream_get_all "
        "refused\n"), r


@pytest.mark.skipif(not OTHER_LIBDIR, reason="the second library is built with the stand-in")
@pytest.mark.parametrize("form", ["json", "jsonl"])
def test_numbers_from_another_library(form):
    """Subnormals and the integer types' ends, as numbers that read back."""
    r = query(["-i", "16", "-m", "info", "-s", "doubles,t.max,t.2^63,x.min", "--format=" + form],
              env=guest(LD_LIBRARY_PATH=OTHER_LIBDIR, OTHER_ZEM_NUMBERS="1"), parse=False)
    assert (r.rc, r.err) == (0, ""), r
    info = json.loads(r.out.splitlines()[0].strip("[]"))["info"]
    assert same_doubles(info.pop("doubles"), [9007199254740994.0, 1e17, 3e20, 1e308,
                                              1.7976931348623157e308, 5e-324,
                                              2.2250738585072009e-308, -0.0, 0.1]), r
    assert info == {"t.max": 2 ** 64 - 1, "t.2^63": 2 ** 63, "x.min": -2 ** 63}, r


@pytest.mark.skipif(not OTHER_LIBDIR, reason="the second library is built with the stand-in")
def test_text_from_another_library():
    """Text beyond ASCII as its own bytes; text that is not UTF-8 with each
    bad byte as U+FFFD, so the output stays JSON."""
    r = query(["-i", "16", "-m", "info", "-s", "place,label"],
              env=guest(LD_LIBRARY_PATH=OTHER_LIBDIR, OTHER_ZEM_TEXT="1"))
    assert r.rc == 0 and r.err == "", r
    assert r.out == ('[{"id":16,"info":{"place":"Vorgarten \u2013 S\u00fcd \u2713",'
                     '"label":"caf\ufffd"}}]\n'), r
