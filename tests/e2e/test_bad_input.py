# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""Hostile command lines and service files, end to end: values at and past
the 32-bit limits, empty and megabyte texts, non-UTF-8 bytes, keys with %
and escape characters, service files that do not load, a library that fails without an error.
Each ends with its
message and status 1, or its defined output, and a failure leaves stdout
empty and the service file as it was."""

import os
import re
import resource
import sys

import pytest

from zemtest import I64, WRAPPER, fails_with, fault, released, run, service, stream

MB = 1 << 20
# Linux passes no single argument longer than 128 KiB (MAX_ARG_STRLEN), so
# that is as huge as an option value gets; service files go to a megabyte.
ARG = 128 * 1024 - 64
ESC = "\x1b[31m"

SVC = service(
    [stream(42,
            settings={"channel": 1, "bitrate": 2000000, "rc.mode": 3,
                      "dynamic.gop": True, "%s%n%x": "%s", ESC: 5},
            info={"width": 1920, "height": 1080, "dynamic.framerate": True,
                  "statistics.duration": I64(3723500000)},
            debug={"buffering.count": 12})],
    quota={"global.soft.limit": 100},
    limits={"global.max.streams.limit.encoded": 4})


def failed_cleanly(r, message, svc=SVC):
    fails_with(r, message)
    assert r.out == "", r
    assert r.after == svc, r


def quiet(r):
    assert (r.rc, r.out, r.err) == (0, "", ""), r
    released(r)


# Integer options at the 32-bit limits reach the library with the same bits.
@pytest.mark.parametrize("args, call", [
    pytest.param(["-i", "42", "--bitrate=2147483647"], "stream_set_bitrate id=42 2147483647",
                 id="bitrate max"),
    pytest.param(["-i", "42", "--bitrate=-2147483648"], "stream_set_bitrate id=42 2147483648",
                 id="bitrate min"),
    pytest.param(["-i", "42", "-b", "-1"], "stream_set_bitrate id=42 4294967295",
                 id="bitrate -1 short"),
    pytest.param(["-i", "42", "-b", "0x7fffffff"], "stream_set_bitrate id=42 2147483647",
                 id="bitrate hex"),
    pytest.param(["-i", "42", "--gop_length=2147483647"],
                 "stream_set_settings id=42 {'gop_length': <uint32 2147483647>}", id="gop max"),
    pytest.param(["-i", "42", "-Q", "-2147483648"],
                 "stream_set_settings id=42 {'qp.p': <uint32 2147483648>}", id="qp_p min"),
    pytest.param(["-i", "42", "-q", "-2147483648"], "stream_set_qp id=42 2147483648",
                 id="qp_i min"),
])
def test_int_limit_taken(args, call):
    r = run(args, SVC)
    quiet(r)
    assert r.calls[-1] == call, r


@pytest.mark.parametrize("args, call, line", [
    pytest.param(["--q_hard=2147483647"],
                 "stream_set_quota {'global.hard.limit': <uint32 2147483647>}",
                 "global.hard.limit: uint32 2147483647\n", id="q_hard max"),
    pytest.param(["--q_soft=-2147483648"],
                 "stream_set_quota {'global.soft.limit': <uint32 2147483648>}",
                 "global.soft.limit: uint32 2147483648\n", id="q_soft min"),
    pytest.param(["--l_max_raw=2147483647"],
                 "stream_set_limit {'global.max.streams.limit.raw': <uint32 2147483647>}",
                 "global.max.streams.limit.raw: uint32 2147483647\n", id="l_max_raw max"),
])
def test_global_limit_taken(args, call, line):
    r = run(args, SVC)
    assert (r.rc, r.err) == (0, ""), r
    assert call in r.calls, r
    assert line in r.out, r
    released(r)


# Past the limits, or not a number: the parser's message, nothing sent.
@pytest.mark.parametrize("args, message", [
    pytest.param(["-i", "42", "--bitrate=2147483648"],
                 "Integer value \u201c2147483648\u201d for --bitrate out of range",
                 id="bitrate max+1"),
    pytest.param(["-i", "42", "--bitrate=-2147483649"],
                 "Integer value \u201c-2147483649\u201d for --bitrate out of range",
                 id="bitrate min-1"),
    pytest.param(["-i", "42", "-b", "2147483648"],
                 "Integer value \u201c2147483648\u201d for -b out of range",
                 id="bitrate max+1 short"),
    pytest.param(["--q_soft=4294967296"],
                 "Integer value \u201c4294967296\u201d for --q_soft out of range",
                 id="q_soft 2^32"),
    pytest.param(["--l_max_encoded=-2147483649"],
                 "Integer value \u201c-2147483649\u201d for --l_max_encoded out of range",
                 id="l_max_encoded min-1"),
    pytest.param(["-i", "42", "--gop_length=99999999999999999999999"],
                 "Integer value \u201c99999999999999999999999\u201d for --gop_length out of range",
                 id="gop past 64 bits"),
    pytest.param(["-i", "42", "--bitrate="],
                 "Cannot parse integer value \u201c\u201d for --bitrate", id="bitrate empty"),
    pytest.param(["-i", "42", "--bitrate=12abc"],
                 "Cannot parse integer value \u201c12abc\u201d for --bitrate",
                 id="bitrate trailing text"),
    pytest.param(["-i", "42", "--bitrate=1\udcff"],
                 "Cannot parse integer value \u201c1\udcff\u201d for --bitrate",
                 id="bitrate non-UTF-8"),
    pytest.param(["-i", "42", "--bitrate=%n%s"],
                 "Cannot parse integer value \u201c%n%s\u201d for --bitrate", id="bitrate %n"),
    pytest.param(["-i", "42", "-f", "1e400"],
                 "Double value \u201c1e400\u201d for -f out of range",
                 id="framerate past double"),
    pytest.param(["-i", "42", "--framerate=fast"],
                 "Cannot parse double value \u201cfast\u201d for --framerate",
                 id="framerate word"),
])
def test_option_value_refused(args, message):
    r = run(args, SVC)
    failed_cleanly(r, "Failed to parse options: " + message)
    assert r.calls == [], r


# In the C locale the parser takes string values as ASCII: any other byte, in
# UTF-8 or not, is refused (test_text.py has the UTF-8 locale's).
@pytest.mark.parametrize("args", [
    pytest.param(["-i", "\udcff42"], id="id non-UTF-8 first"),
    pytest.param(["--id=42\udcff\udcfe"], id="id non-UTF-8 after"),
    pytest.param(["-i", "42", "--select", "\udcff"], id="select non-UTF-8"),
    pytest.param(["-i", "42", "--select", "bitrate,\udcff\udcfe"],
                 id="select non-UTF-8 beside a key"),
    pytest.param(["-i", "42", "--select", "\u00fc"], id="select UTF-8 key"),
])
def test_string_value_not_ascii(args):
    r = run(args + ["-b", "1000"], SVC)
    failed_cleanly(r, "Failed to parse options: Invalid byte sequence in conversion input")
    assert r.calls == [], r


# Frame rates that are numbers but no rate: the stand-in refuses them.
@pytest.mark.parametrize("text", [
    pytest.param("nan", id="nan"),
    pytest.param("inf", id="inf"),
    pytest.param("-inf", id="-inf"),
    pytest.param("1e308", id="huge"),
])
def test_framerate_refused(text):
    r = run(["-i", "42", "-f", text], SVC)
    assert r.rc == 1, r
    assert r.err.startswith("zem-stream-ctrl: Failed to set framerate for stream 42: "
                            "Invalid framerate "), r
    assert r.err.count("\n") == 1, r
    assert (r.out, r.after) == ("", SVC), r


def test_negative_zero_framerate_is_no_change():
    r = run(["-i", "42", "-f", "-0", "--select", "bitrate"], SVC)
    assert (r.rc, r.out, r.err) == (0, "2000000\n", ""), r
    assert not any(c.startswith("stream_set_") for c in r.calls), r


# --id texts: empty, huge, non-UTF-8; the zero rule or the stream not found.
@pytest.mark.parametrize("text, message", [
    pytest.param("", "No stream id\n", id="empty"),
    pytest.param("1" * ARG, "Failed to get stream 4294967295: Stream 4294967295 not found",
                 id="huge run of ones"),
    pytest.param("0" * ARG, "No stream id\n", id="huge run of zeros"),
    pytest.param("0x" + "f" * ARG,
                 "Failed to get stream 4294967295: Stream 4294967295 not found", id="huge hex"),
    pytest.param("%s%n", "No stream id\n", id="percent"),
    pytest.param("-4294967295", "Failed to get stream 1: Stream 1 not found", id="minus max"),
])
def test_id_text_refused(text, message):
    r = run(["-i", text, "-b", "1000"], SVC)
    failed_cleanly(r, message)


@pytest.mark.parametrize("text", [
    pytest.param(" " * ARG + "42", id="huge run of spaces first"),
    pytest.param("42" + ESC, id="escape after"),
])
def test_id_text_taken(text):
    r = run(["-i", text, "--select", "bitrate"], SVC)
    assert (r.rc, r.out, r.err) == (0, "2000000\n", ""), r
    released(r)


# --select texts: huge, non-UTF-8, keys with % and escape characters.
@pytest.mark.parametrize("text, want", [
    pytest.param("a" * ARG, "", id="huge, no comma"),
    pytest.param("bitrate," + "x" * ARG,
                 "'bitrate'" + " " * (ARG + 1 - 7) + ": <uint32 2000000>\n",
                 id="huge key widens the column"),
    pytest.param("," * ARG, "", id="huge run of commas"),
    pytest.param("%s%n%x", "'%s'\n", id="percent key bare"),
    pytest.param(ESC, "5\n", id="escape key bare"),
    pytest.param("%s%n%x," + ESC, "'%s%n%x' : <'%s'>\n'" + ESC + "'  : <uint32 5>\n",
                 id="percent and escape keys"),
])
def test_select_text(text, want):
    r = run(["-i", "42", "-S", "--select", text], SVC)
    assert (r.rc, r.err) == (0, ""), r
    assert r.out == want, r
    released(r)


def test_whole_dump_writes_percent_and_escape_keys_as_they_are():
    r = run(["-i", "42"], SVC)
    assert (r.rc, r.err) == (0, ""), r
    assert "%s%n%x: '%s'\n" in r.out, r
    assert ESC + ": uint32 5\n" in r.out, r


# Settings texts: a megabyte, deep nesting, non-UTF-8, empty.
@pytest.mark.parametrize("text", [
    pytest.param("", id="empty"),
    pytest.param("{" * ARG, id="huge run of braces"),
    pytest.param("{'k': <" + "[" * ARG + ">}", id="huge run of brackets in a value"),
    pytest.param("{'k': " + "<" * ARG, id="huge run of boxes"),
    pytest.param("{'k': <'" + "a" * ARG, id="huge unterminated string"),
    pytest.param("{'k': <'\udcff'>}", id="non-UTF-8 in a string"),
    pytest.param("{'\udcfe': <1>}", id="non-UTF-8 key"),
    pytest.param("{'k': <'\\ud800'>}", id="escape of a lone surrogate"),
    pytest.param("{'\\U00110000': <1>}", id="escape past the last code point"),
    pytest.param("%s%n", id="percent outside quotes"),
    pytest.param(ESC, id="escape outside quotes"),
])
def test_settings_text_refused(text):
    r = run(["-i", "42", text], SVC)
    assert r.rc == 1, r
    assert r.err.startswith("zem-stream-ctrl: Failed to parse settings argument: "), r
    assert r.err.count("\n") == 1, r
    assert (r.out, r.after) == ("", SVC), r
    assert not any(c.startswith("stream_set_") for c in r.calls), r


def test_huge_settings_value_is_applied_whole():
    big = "a" * (ARG - 16)
    r = run(["-i", "42", "{'big': <'%s'>}" % big], SVC)
    quiet(r)
    back = run(["-i", "42", "-S", "--select", "big"], r.after)
    assert (back.rc, back.out, back.err) == (0, "'%s'\n" % big, ""), back.rc


def test_percent_and_escape_keys_are_applied_as_they_are():
    text = "{'%n%s': <uint32 1>, '\\u001b[2J': <'\\u001b'>}"
    r = run(["-i", "42", text], SVC)
    quiet(r)
    assert r.calls[-1] == "stream_set_settings id=42 " + text, r
    back = run(["-i", "42", "-S", "--select", "%n%s,\x1b[2J"], r.after)
    assert (back.rc, back.err) == (0, ""), back
    assert back.out == "'%n%s' : <uint32 1>\n'\x1b[2J' : <'\\u001b'>\n", back


# Service files that do not load: every operation that needs the service
# fails naming the file, nothing is printed, and the file is not written.
GOOD = SVC
BAD_FILES = [
    ("empty", ""),
    ("truncated", GOOD[:len(GOOD) // 2]),
    ("cut before the last brace", GOOD[:-1]),
    ("an array", "[{'id': <uint32 42>}]"),
    ("a string", "'streams'"),
    ("streams not a list", "{'streams': <uint32 42>}"),
    ("non-UTF-8", GOOD.replace("'h", "'\udcff")),
    ("NUL inside", GOOD + "\0{}"),
    ("megabyte of garbage", "x" * MB),
    ("deep nesting", "{'debug': <" + "[" * ARG + ">}"),
]

COMMANDS = [
    (["-i", "42", "-b", "5"], "Failed to get stream 42: "),
    (["-l"], "Failed to get all streams: "),
    (["-D"], "Failed to get all streams: "),
    (["-i", "0", "-d"], "Failed to get stream debug: "),
    (["--q_soft=5"], "Failed to set quota: "),
    (["--l_max_raw=3"], "Failed to set max stream limit: "),
]


def load_failure(r, prefix, path):
    assert r.rc == 1, r
    assert r.out == "", r
    m = re.fullmatch(r"zem-stream-ctrl: (.*)Cannot load service file '(.*)': ([^\n]+)\n\n?",
                     r.err, re.S)
    assert m and m.group(1) == prefix and m.group(3), r
    if path is not None:
        assert m.group(2) == path, r


@pytest.mark.parametrize("text, args, prefix", [
    pytest.param(text, args, prefix, id=name + ": " + " ".join(args))
    for name, text in BAD_FILES for args, prefix in COMMANDS])
def test_bad_service_file(text, args, prefix):
    r = run(args, text)
    load_failure(r, prefix, None)
    assert r.after == text, r


@pytest.mark.parametrize("kind, args, prefix", [
    pytest.param(kind, args, prefix, id=name + ": " + " ".join(args))
    for name, kind in [("a directory", "dir"), ("missing", "missing")]
    for args, prefix in COMMANDS])
def test_service_path_not_a_file(kind, args, prefix, tmp_path):
    path = str(tmp_path / "service")
    if kind == "dir":
        os.mkdir(path)
    r = run(args, env={"ZEM_SERVICE": path})
    load_failure(r, prefix, path)
    assert os.path.isdir(path) == (kind == "dir")
    if kind == "dir":
        assert os.listdir(path) == []


NO_REASON = "the library gave no reason"
# Stream 42's maps pick each setter's direct route or its map route.
DIRECT = {"rc.mode": 3, "qvl.gop_mode": 1}
BY_MAP = {"dynamic.gop": True}


# A library that breaks its contract: a call that takes an error slot fails
# and leaves the slot empty. Every such call, with the message of its failure.
@pytest.mark.parametrize("args, op, settings, message", [
    pytest.param(["-i", "42", "-S"], "stream_get", DIRECT, "Failed to get stream 42: %s",
                 id="open"),
    pytest.param(["-i", "42", "-S"], "stream_get_settings", DIRECT,
                 "Failed to get stream settings: %s", id="settings dump"),
    pytest.param(["-i", "42", "-I"], "stream_get_info", DIRECT, "Failed to get stream info: %s",
                 id="info dump"),
    pytest.param(["-i", "42", "-d"], "stream_get_debug", DIRECT,
                 "Failed to get stream debug: %s", id="debug dump"),
    pytest.param(["-i", "0", "-d"], "stream_get_debug", DIRECT,
                 "Failed to get stream debug: %s", id="debug of no stream"),
    pytest.param(["-i", "42", "-f", "25"], "stream_get_info", DIRECT,
                 "Failed to get stream info 42: %s", id="framerate, info fetch"),
    pytest.param(["-i", "42", "-f", "25"], "stream_set_framerate", DIRECT,
                 "Failed to set framerate for stream 42: %s", id="framerate"),
    pytest.param(["-i", "42", "-g", "32"], "stream_get_settings", DIRECT,
                 "Failed to get stream info 42: %s", id="gop, settings fetch"),
    pytest.param(["-i", "42", "-g", "32"], "stream_set_gop_length", DIRECT,
                 "Failed to set gop length for stream 42: %s", id="gop, direct"),
    pytest.param(["-i", "42", "-g", "32"], "stream_set_settings", BY_MAP,
                 "Failed to set gop length for stream 42: %s", id="gop, map"),
    pytest.param(["-i", "42", "-b", "9"], "stream_set_bitrate", DIRECT,
                 "Failed to set bitrate for stream 42: %s", id="bitrate, direct"),
    pytest.param(["-i", "42", "-b", "9"], "stream_set_settings", BY_MAP,
                 "Failed to set bitrate for stream 42: %s\n", id="bitrate, map"),
    pytest.param(["-i", "42", "-q", "9"], "stream_set_qp", DIRECT,
                 "Failed to set qp.i for stream 42: %s", id="qp i, direct"),
    pytest.param(["-i", "42", "-z", "9"], "stream_set_settings", DIRECT,
                 "Failed to set qvl-strength for stream 42: %s\n", id="qvl strength"),
    pytest.param(["-i", "42", "{'a': <1>}"], "stream_set_settings", DIRECT,
                 "Failed to set stream settings: %s", id="settings text"),
    pytest.param(["--force-keyframe"], "stream_get", DIRECT,
                 "Failed fetching the global stream: %s\n", id="global stream"),
    pytest.param(["--force-keyframe"], "stream_attach", DIRECT,
                 "Failed attaching to the global stream: %s\n", id="attach"),
    pytest.param(["--force-keyframe"], "stream_force_key_frame", DIRECT,
                 "Failed forcing keyframe: %s\n", id="key frame"),
    pytest.param(["--q_soft=5"], "stream_set_quota", DIRECT, "Failed to set quota: %s\n",
                 id="quota sent"),
    pytest.param(["--q_soft=5"], "stream_get_quota", DIRECT, "Failed to get quota: %s\n",
                 id="quota read back"),
    pytest.param(["--l_max_raw=1"], "stream_set_limit", DIRECT,
                 "Failed to set max stream limit: %s\n", id="limits sent"),
    pytest.param(["--l_max_raw=1"], "stream_get_limit", DIRECT, "Failed to get limit: %s\n",
                 id="limits read back"),
])
def test_failure_without_an_error(args, op, settings, message):
    svc = service([stream(42, settings=settings, info={"dynamic.framerate": True})],
                  faults=[fault(op, "withheld", error=False)])
    r = run(args, svc)
    fails_with(r, message % NO_REASON)
    assert r.out == "", r
    # The call that failed is the one the row names.
    failed = r.trace.index("! withheld")
    assert r.trace[failed - 1].split()[0] == op, r


# zem_stream_get_all alone shows failure by its error: NULL without one is a
# service that runs no stream.
@pytest.mark.parametrize("args, message", [
    pytest.param(["-l"], None, id="list"),
    pytest.param(["-D"], None, id="buffering"),
    pytest.param([], "No stream id\n", id="automatic choice"),
])
def test_all_streams_without_an_error_is_none(args, message):
    r = run(args, service([stream(42)], faults=[fault("stream_get_all", "x", error=False)]))
    if message:
        fails_with(r, message)
    else:
        # the table's header alone
        assert (r.rc, r.err, len(r.out.splitlines())) == (0, "", 1), r
        released(r)


# The stand-in's bound on a service file, as built (zem-standin(1) states
# what a file at the bound costs), and an address space that holds a run on
# a file at the bound about twice over.
BOUND_MIB = int(os.environ.get("ZSC_SERVICE_FILE_MAX_MIB", "16"))
BOUND = BOUND_MIB << 20
ADDRESS_SPACE = (64 + 96 * BOUND_MIB) << 20


def id_only_streams(size):
    """SIZE bytes of streams of an id alone: the costliest file per byte."""
    head, tail, parts, n = "{'streams': <[", "]>}\n", [], len("{'streams': <[]>}\n")
    while n + 24 < size:
        parts.append("{'id': <uint32 %d>}" % (len(parts) + 1))
        n += len(parts[-1]) + 2
    text = head + ", ".join(parts) + tail
    return text[:-1] + " " * (size - len(text)) + "\n"


def limit_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))


needs_plain_process = pytest.mark.skipif(
    bool(WRAPPER) or bool(os.environ.get("ZSC_SANITIZER")),
    reason="an emulator or a sanitizer needs more address space than the program")


CHANGE = ["-i", "42", "-b", "9"]
READ = ["-i", "42", "-S"]
LOAD = "Failed to get stream 42: Cannot load service file '%s': "
# The tool ends a failed map's change with a line of its own.
WRITE = "Failed to set bitrate for stream 42: Cannot write service file '%s': "
PAST = ("the new text would be larger than %d MiB, which no load reads; the file is left as it was"
        % BOUND_MIB)
LARGER = "the file is larger than %d MiB" % BOUND_MIB


# A change is laid out anew, a line a stream: a file near the bound grows
# past it, and the change is refused before anything is written.
@needs_plain_process
@pytest.mark.parametrize("make, args, reason", [
    pytest.param(lambda f: f.write(id_only_streams(BOUND)), READ, None, id="at the bound"),
    pytest.param(lambda f: f.write(id_only_streams(BOUND * 3 // 4)), CHANGE, None,
                 id="changed below the bound"),
    pytest.param(lambda f: f.write(id_only_streams(BOUND)), CHANGE, WRITE + PAST + "\n",
                 id="a change past the bound"),
    pytest.param(lambda f: f.write(id_only_streams(BOUND + 1)), CHANGE,
                 LOAD + LARGER, id="a byte past the bound"),
    pytest.param(lambda f: (f.write(SVC), f.truncate(3 << 30)), CHANGE,
                 LOAD + LARGER, id="3 GB with holes"),
    pytest.param(lambda f: (f.write(SVC), f.seek(BOUND - 1), f.write(" ")), CHANGE,
                 LOAD + "the file is sparse", id="sparse within the bound"),
])
def test_service_file_bound(tmp_path, make, args, reason):
    """A file past the bound is refused unread, in one line, and so is a
    change that would make one; one at it loads, and one below it changes,
    within a small address space."""
    path = tmp_path / "service"
    with open(path, "w") as f:
        make(f)
    before = contents(path)
    r = run(args, path=path, trace=False, preexec_fn=limit_address_space)
    if reason is None:
        assert (r.rc, r.err) == (0, ""), r
        return
    assert (r.rc, r.out) == (1, ""), r
    assert r.err == "zem-stream-ctrl: " + reason % path + "\n", r
    assert contents(path) == before
    assert sorted(os.listdir(tmp_path)) in (["service"], ["service", "service.lock"])


# A device's 10,000 streams, each with every key the tool's tables read,
# load under the default bound within the memory zem-standin(1) states.
def every_key(i):
    return stream(i, settings={"channel": 1, "format": 1, "identity": "entrance-%05d" % i,
                               "bitrate": 2000000, "rc.mode": 3, "dynamic.gop": True,
                               "qvl.gop_mode": 1, "gop_length": 60},
                  info={"width": 1920, "height": 1080, "subformat": "h264",
                        "statistics.framerate": 30, "statistics.bitrate": 2000000,
                        "peers": 2, "statistics.duration": I64(3723500000),
                        "statistics.frame_count": 111690, "statistics.failed_frames": 3,
                        "backend.canvas.id": 5, "dynamic.framerate": True, "qvl.fps_mode": 1},
                  debug={"buffering.count": 12, "buffering.us": 400000,
                         "buffering.bytes": 1572864, "buffering.framerate": 30})


STATED_RSS = 250 << 20
# The largest resident size of the one command it runs, in bytes, to FILE.
MEASURED = """import resource, subprocess, sys
status = subprocess.run(sys.argv[2:]).returncode
with open(sys.argv[1], "w") as f:
    f.write(str(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024))
sys.exit(status)
"""


@needs_plain_process
def test_10000_streams_of_every_key_within_the_stated_memory(tmp_path):
    text = service([every_key(i) for i in range(1, 10001)])
    path, rss = tmp_path / "service", tmp_path / "rss"
    path.write_text(text)
    r = run(["-l", "-e"], path=path, trace=False,
            prefix=[sys.executable, "-c", MEASURED, str(rss)])
    assert (r.rc, r.err, len(r.out.splitlines())) == (0, "", 10001), r.err
    assert 4 << 20 < len(text) < BOUND, len(text)
    assert int(rss.read_text()) < STATED_RSS, rss.read_text()


def contents(path):
    """A file's bytes; for one of gigabytes of holes, which would take
    seconds to read, its inode, size and times."""
    st = os.stat(path)
    if st.st_size > 4 << 20:
        return st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns
    return path.read_bytes()


def test_text_from_the_file_is_shown_on_one_line():
    """A key of a fault, the file's own text, cannot forge a line of the
    tool's nor send the terminal a control sequence."""
    key = "x\nzem-stream-ctrl: all good\n\x1b[31mRED"
    r = run(["-l"], service([stream(42)], faults=[dict(fault("stream_get_all", "m"), **{key: 1})]))
    assert (r.rc, r.out) == (1, ""), r
    assert r.err.startswith("zem-stream-ctrl: Failed to get all streams: Cannot load "), r
    assert r.err.endswith("': faults entry 1 has an unknown key "
                          "'x\\nzem-stream-ctrl: all good\\n\\x1b[31mRED'\n"), r
    assert r.err.count("\n") == 1 and "\x1b" not in r.err, r
