# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""The front end: which request a command line is served as, the --id text and
the stream-id rules, positional arguments, option parsing, the help text, and
how the program finds its client library."""

import os
import re
import shutil
import subprocess

import pytest

from zemtest import (BIN, QUERY, WRAPPER, fails_with, fault, gvariant, preload, released, run,
                     service, stream)

SETTINGS = {"channel": 1, "bitrate": 2000000, "rc.mode": 3, "dynamic.gop": True,
            "identity": "lobby"}
INFO = {"width": 1920, "height": 1080, "subformat": "h264", "dynamic.framerate": True}
DEBUG = {"buffering.count": 12}
NO_STREAM_DEBUG = {"service.uptime": 5}
SVC = service([stream(42, settings=SETTINGS, info=INFO, debug=DEBUG),
               stream(7, settings={"subformat": "analytics"}, info={"width": 640})],
              debug=NO_STREAM_DEBUG, quota={"global.soft.limit": 100},
              limits={"global.max.streams.limit.encoded": 4})

OPEN = "stream_get id=42"
SETTINGS_DUMP = [OPEN, "stream_get_settings id=42"]
SELECTION = ["stream_get_all", "stream_get_settings id=42", "stream_get_settings id=7"]


def dump(entries):
    return "".join("%s: %s\n" % (k, gvariant(v)) for k, v in entries.items())


# The combined command line must behave exactly as the winning request alone,
# and that request must show its own calls in the trace.
@pytest.mark.parametrize("args, alone, marker", [
    pytest.param(["--list", "--debug-list"], ["--debug-list"], "stream_get_debug id=42",
                 id="debug-list before list"),
    pytest.param(["-i", "42", "-b", "1000", "-S", "--l_max_raw=2", "--q_soft=5",
                  "--force-keyframe", "-l", "-D"], ["-D"], "stream_get_debug id=42",
                 id="debug-list before every other request"),
    pytest.param(["--id", "42", "--list"], ["--list"], "stream_get_info id=42",
                 id="list before an id"),
    pytest.param(["--id", "abc", "-l"], ["-l"], "stream_get_info id=42",
                 id="list leaves a zero id text alone"),
    pytest.param(["--force-keyframe", "--q_soft=5", "--l_max_raw=2", "-l"], ["-l"],
                 "stream_get_info id=42", id="list before key frame, quota and limits"),
    pytest.param(["--q_soft=5", "--force-keyframe"], ["--force-keyframe"],
                 "stream_force_key_frame id=0", id="key frame before quota"),
    pytest.param(["-i", "42", "-b", "1000", "--force-keyframe"], ["--force-keyframe"],
                 "stream_force_key_frame id=0", id="key frame before a stream change"),
    pytest.param(["--l_max_raw=2", "--q_hard=1"], ["--q_hard=1"], "stream_set_quota",
                 id="quota before limits"),
    pytest.param(["--q_hard=-1", "-i", "42", "-S"], ["--q_hard=-1"], "stream_set_quota",
                 id="negative quota value"),
    pytest.param(["--q_soft=1", "--q_hard=-1"], ["--q_hard=-1", "--q_soft=1"],
                 "stream_set_quota", id="quota values that cancel out"),
    pytest.param(["--q_buffering=3", "-i", "42"], ["--q_buffering=3"], "stream_set_quota",
                 id="buffering quota alone"),
    pytest.param(["-i", "42", "-S", "--l_max_raw=2"], ["--l_max_raw=2"], "stream_set_limit",
                 id="limits before a stream request"),
    pytest.param(["--l_max_encoded=0", "-i", "42"], ["--l_max_encoded=0"], "stream_set_limit",
                 id="zero encoded limit"),
    pytest.param(["--l_max_raw=-5", "--l_max_encoded=3"], ["--l_max_encoded=3"],
                 "stream_set_limit", id="one negative limit beside a real one"),
    pytest.param(["--q_soft=0", "-i", "42"], ["-i", "42"], OPEN, id="zero quota is no request"),
    pytest.param(["--l_max_raw=-5", "--l_max_encoded=-1", "-i", "42"], ["-i", "42"], OPEN,
                 id="negative limits are no request"),
])
def test_dispatch_priority(args, alone, marker):
    r = run(args, SVC)
    a = run(alone, SVC)
    assert r.rc == 0, r
    assert (r.out, r.err, r.calls, r.after) == (a.out, a.err, a.calls, a.after), r
    assert any(c.startswith(marker) for c in r.calls), r
    released(r)


# Texts that name a stream, with the id they name.
ID_SVC = service([stream(42, settings={"bitrate": 42}),
                  stream(4294967295, settings={"bitrate": 4294967295}),
                  stream(1, settings={"bitrate": 1})])


@pytest.mark.parametrize("text, sid", [
    pytest.param("0x2a", 42, id="hex"),
    pytest.param("0X2A", 42, id="hex in capitals"),
    pytest.param("052", 42, id="octal"),
    pytest.param("0b101010", 42, id="binary"),
    pytest.param("0B101010", 42, id="binary in capitals"),
    pytest.param("42", 42, id="decimal"),
    pytest.param("42abc", 42, id="trailing text"),
    pytest.param("0x2ag", 42, id="hex stops at its first non-digit"),
    pytest.param(" \t42", 42, id="leading white space"),
    pytest.param("+42", 42, id="plus sign"),
    pytest.param("-1", 4294967295, id="minus one"),
    pytest.param("4294967295", 4294967295, id="largest"),
    pytest.param("4294967296", 4294967295, id="one above 32 bits"),
    pytest.param("0x10000000000000000000", 4294967295, id="far above 32 bits"),
    pytest.param("-4294967296", 4294967295, id="negative beyond 32 bits"),
    pytest.param("-4294967295", 1, id="negation wraps"),
])
def test_id_text(text, sid):
    r = run(["--id=" + text], ID_SVC)
    assert (r.rc, r.out, r.err) == (0, "bitrate: uint32 %d\n" % sid, ""), r
    assert r.calls == ["stream_get id=%d" % sid, "stream_get_settings id=%d" % sid], r
    released(r)


ZERO_TEXTS = [
    pytest.param("abc", id="letters"),
    pytest.param("0", id="zero"),
    pytest.param("", id="empty"),
    pytest.param("  ", id="white space only"),
    pytest.param("-0", id="minus zero"),
    pytest.param("0x", id="hex prefix without digits"),
    pytest.param("0b2", id="binary prefix with no binary digit"),
    pytest.param("08", id="octal stops at 8"),
]


@pytest.mark.parametrize("text", ZERO_TEXTS)
def test_zero_id_fails(text):
    r = run(["--id=" + text, "-b", "1000"], SVC)
    fails_with(r, "No stream id\n")
    assert r.out == "", r
    assert r.calls == [], r


# With --debug the zero rule serves the debug map of no stream, and the change
# given beside it is not applied.
@pytest.mark.parametrize("text", ZERO_TEXTS)
def test_zero_id_with_debug(text):
    r = run(["--id=" + text, "-d", "-b", "1000", "-S"], SVC)
    assert (r.rc, r.out, r.err) == (0, dump(NO_STREAM_DEBUG), ""), r
    assert r.calls == ["stream_get_debug id=none"], r
    released(r)


def test_bare_run_announces_and_dumps_settings():
    r = run([], SVC)
    assert (r.rc, r.out, r.err) == (0, "Using stream id: 2a\n" + dump(SETTINGS), ""), r
    assert r.calls == SELECTION + SETTINGS_DUMP, r
    released(r)


def test_announcement_comes_before_a_failed_open():
    r = run([], service([stream(42)], faults=[fault("stream_get", "gone", stream=42)]))
    fails_with(r, "Failed to get stream 42: gone")
    assert r.out == "Using stream id: 2a\n", r


@pytest.mark.parametrize("args, svc, message", [
    pytest.param(["-i", "9"], SVC, "Failed to get stream 9: Stream 9 not found",
                 id="absent stream"),
    pytest.param(["-i", "0x10"], SVC, "Failed to get stream 16: Stream 16 not found",
                 id="id in decimal"),
    pytest.param(["-i", "42"],
                 service([stream(42)], faults=[fault("stream_get", "bad %s %n %d", stream=42)]),
                 "Failed to get stream 42: bad %s %n %d", id="error text kept literally"),
])
def test_open_failure(args, svc, message):
    r = run(args, svc)
    fails_with(r, message)
    assert r.out == "", r


# A report wins over the others after it and over the argument count.
@pytest.mark.parametrize("args, want, call", [
    pytest.param(["-d", "-S", "-I"], dump(DEBUG), "stream_get_debug id=42",
                 id="debug before settings and info"),
    pytest.param(["-I", "-S"], dump(SETTINGS), "stream_get_settings id=42",
                 id="settings before info"),
    pytest.param(["-I"], dump(INFO), "stream_get_info id=42", id="info"),
    pytest.param(["-S", "a", "b"], dump(SETTINGS), "stream_get_settings id=42",
                 id="settings beside two arguments"),
])
def test_one_report(args, want, call):
    r = run(["-i", "42"] + args, SVC)
    assert (r.rc, r.out, r.err) == (0, want, ""), r
    assert r.calls == [OPEN, call], r
    released(r)


# The summary row is served as it is alone, after the change when one is given.
@pytest.mark.parametrize("args, change", [
    pytest.param(["-p", "-d", "-S", "-I"], None, id="before the dumps"),
    pytest.param(["-b", "2000000", "-p"], "stream_set_bitrate id=42 2000000",
                 id="after a change"),
])
def test_summary_row_is_the_report(args, change):
    r = run(["-i", "42"] + args, SVC)
    p = run(["-i", "42", "-p"], SVC)
    assert (r.rc, r.out, r.err) == (0, p.out, ""), r
    tail = p.calls[1:]
    assert r.calls[-len(tail):] == tail, r
    head = r.calls[:-len(tail)]
    if change:
        assert head[0] == OPEN, r
        assert change in head, r
    else:
        assert head == [OPEN], r
    released(r)


# A zero value is no change: the run goes on to the settings dump.
@pytest.mark.parametrize("args", [
    pytest.param([o, "0"], id=o) for o in ["-f", "-g", "-b", "-z", "-q", "-Q", "-w"]
] + [pytest.param(["-f", "0.0"], id="-f 0.0")])
def test_zero_value_is_no_change(args):
    r = run(["-i", "42"] + args, SVC)
    assert (r.rc, r.out, r.err) == (0, dump(SETTINGS), ""), r
    assert r.calls == SETTINGS_DUMP, r
    released(r)


# After a counted change the run ends there: no dump, and the two positional
# arguments are ignored.
@pytest.mark.parametrize("args", [
    pytest.param(["-f", "25"], id="framerate"),
    pytest.param(["-g", "30"], id="gop length"),
    pytest.param(["-b", "100"], id="bitrate"),
    pytest.param(["-b", "-1"], id="negative bitrate"),
    pytest.param(["-q", "20"], id="I quantiser"),
    pytest.param(["-Q", "25"], id="P quantiser"),
])
def test_counted_change_ends_the_run(args):
    r = run(["-i", "42"] + args + ["a", "b"], SVC)
    assert (r.rc, r.out, r.err) == (0, "", ""), r
    assert r.calls[0] == OPEN, r
    assert r.calls[-1].startswith("stream_set_") and " id=42" in r.calls[-1], r
    released(r)


# qvl strength and the B quantiser are not counted: the settings are dumped
# after them, or the settings text applied.
UNCOUNTED = [pytest.param(["-z", "3"], id="qvl strength"),
             pytest.param(["-w", "30"], id="B quantiser")]


@pytest.mark.parametrize("args", UNCOUNTED)
def test_uncounted_change_then_settings_dump(args):
    r = run(["-i", "42"] + args, SVC)
    assert (r.rc, r.err) == (0, ""), r
    assert set(dump(SETTINGS).splitlines()) <= set(r.out.splitlines()), r
    assert r.calls[0] == OPEN, r
    assert r.calls[1].startswith("stream_set_settings id=42 "), r
    assert r.calls[2:] == ["stream_get_settings id=42"], r
    released(r)


@pytest.mark.parametrize("args", UNCOUNTED)
def test_uncounted_change_then_settings_text(args):
    r = run(["-i", "42"] + args + ["{'bitrate': <uint32 5>}"], SVC)
    assert (r.rc, r.out, r.err) == (0, "", ""), r
    assert r.calls[1].startswith("stream_set_settings id=42 "), r
    assert r.calls[-1] == "stream_set_settings id=42 {'bitrate': <uint32 5>}", r
    released(r)


def usage_free(text):
    # GLib writes the ellipsis of [OPTION…] as "?" when it prints in the C locale.
    return re.sub(r"\[OPTION(…|\?|\.\.\.)\]", "[OPTION...]", text)


HELP_HEAD = ("Usage:\n  zem-stream-ctrl [OPTION...] \"{ 'key': <type value>, ... >}\"\n\n"
             "Query and control active streams\n\n"
             "Help Options:\n  -h, --help             Show help options\n\n"
             "Application Options:\n")
HELP_TAIL = ("Examples:\n  zem-stream-ctrl -l\n  zem-stream-ctrl -i 42\n"
             "  zem-stream-ctrl -i 42 -p\n  zem-stream-ctrl -i 42 -n\n"
             "  zem-stream-ctrl -i 42 \"{ 'framerate': <uint32 15>, 'bitrate': <uint32 2000000> }\"\n"
             "  zem-stream-ctrl \"{ 'compression': <uint32 0> }\"\n")
OPTION_LINES = [
    "  -l, --list             List existing streams",
    "  -e, --extra            Extra info when listing streams",
    "  -i, --id               Stream ID",
    "  -f, --framerate        Stream framerate",
    "  -z, --qvl_strength     Stream qvl-streangth",
    "  --force-keyframe       Force keyframe",
    "  -q, --qp_i             Stream QP for I-frames",
    "  -Q, --qp_p             Stream QP for P-frames",
    "  -D, --debug-list       List stream debug",
    "  --l_max_encoded        Set stream limit for max encoded",
    "  --select               Select keys to print in map",
]
OPTION_ORDER = ["list", "extra", "id", "framerate", "gop_length", "bitrate", "qvl_strength",
                "force-keyframe", "qp_i", "qp_p", "qp_b", "settings", "info", "debug",
                "debug-list", "print", "q_soft", "q_hard", "q_buffering", "l_max_encoded",
                "l_max_raw", "select"]


@pytest.mark.parametrize("option", [
    pytest.param("--help", id="long"),
    pytest.param("-h", id="short"),
    pytest.param("-?", id="question mark"),
])
def test_help_text(option):
    r = run(["-i", "42", "-b", "1000", option], SVC)
    assert (r.rc, r.err, r.calls) == (0, "", []), r
    out = usage_free(r.out)
    assert out.startswith(HELP_HEAD), r
    assert out.endswith("\n\n" + HELP_TAIL), r
    lines = out.splitlines()
    for line in OPTION_LINES:
        assert line in lines, line
    app = lines[lines.index("Application Options:") + 1:]
    names = [re.match(r"  (?:-., )?--(\S+)", l).group(1) for l in app[:len(OPTION_ORDER)]]
    assert names == OPTION_ORDER
    assert app[len(OPTION_ORDER)] == ""
    released(r)


# Two or more positional arguments with nothing else to serve: the full help
# behind the prefix, after the stream was opened.
@pytest.mark.parametrize("args, out", [
    pytest.param(["-i", "42", "a", "b"], "", id="two"),
    pytest.param(["-i", "42", "a", "b", "c"], "", id="three"),
    pytest.param(["a", "-i", "42", "b"], "", id="options after them"),
    pytest.param(["a", "b"], "Using stream id: 2a\n", id="chosen stream"),
])
def test_too_many_arguments(args, out):
    r = run(args, SVC)
    h = run(["--help"], SVC)
    assert (r.rc, r.out) == (1, out), r
    assert usage_free(r.err) == "zem-stream-ctrl: " + usage_free(h.out) + "\n", r
    assert r.calls[-1] == OPEN, r


@pytest.mark.parametrize("args, message", [
    pytest.param(["-n"], "Unknown option -n", id="unknown option"),
    pytest.param(["-i", "42", "-n"], "Unknown option -n", id="option from the description"),
    pytest.param(["--%s%n"], "Unknown option --%s%n", id="conversions kept literally"),
    pytest.param(["-b", "99999999999"],
                 "Integer value \u201c99999999999\u201d for -b out of range",
                 id="int beyond 32 bits"),
    pytest.param(["--q_soft=2147483648"],
                 "Integer value \u201c2147483648\u201d for --q_soft out of range",
                 id="int just beyond 32 bits"),
    pytest.param(["--gop_length", "ten"],
                 "Cannot parse integer value \u201cten\u201d for --gop_length",
                 id="int not a number"),
    pytest.param(["-f", "fast"], "Cannot parse double value \u201cfast\u201d for -f",
                 id="double not a number"),
    pytest.param(["-i"], "Missing argument for -i", id="missing value"),
])
def test_parse_failure(args, message):
    r = run(args, SVC)
    fails_with(r, "Failed to parse options: " + message)
    assert (r.out, r.calls) == ("", []), r


def test_no_option_context():
    r = run(["-l"], SVC, env=preload(os.environ["ZSC_NO_OPTION_CONTEXT"]))
    fails_with(r, "Failed to create option context.")
    assert (r.out, r.calls) == ("", []), r


def test_demo_bare_run():
    r = run([])
    m = re.match(r"Using stream id: ([0-9a-f]+)\n", r.out)
    assert m, r
    assert (r.rc, r.err) == (0, ""), r
    sid = int(m.group(1), 16)
    s = run(["-i", str(sid), "-S"])
    assert s.out, s
    assert r.out[m.end():] == s.out, r
    assert r.calls[-2:] == ["stream_get id=%d" % sid, "stream_get_settings id=%d" % sid], r
    released(r)


def dynamic_section():
    return subprocess.run(["readelf", "-d", BIN], capture_output=True, text=True,
                          check=True).stdout


def test_runpath_not_rpath():
    d = dynamic_section()
    assert re.search(r"\(RUNPATH\)", d), d
    assert not re.search(r"\(RPATH\)", d), d
    assert re.search(r"\(NEEDED\)\s+Shared library: \[libzem\.so\.1\]", d), d


def built_library():
    """The libzem.so.1 the program loads when nothing overrides it."""
    r = run(["-i", "42"], SVC, env={"LD_DEBUG": "libs"})
    found = re.search(r"calling init: (\S*/libzem\.so\.1)\n", r.err)
    assert found, r.err
    return found.group(1)


# RUNPATH, unlike RPATH, lets a library first on LD_LIBRARY_PATH win over the
# one the build points at: the device's library, or another stand-in.
def test_library_path_comes_first(tmp_path):
    copy = str(tmp_path / "libzem.so.1")
    shutil.copy(built_library(), copy)
    r = run(["-i", "42"], SVC, env={"LD_DEBUG": "libs", "LD_LIBRARY_PATH": str(tmp_path)})
    assert "calling init: %s\n" % copy in r.err, r.err
    assert (r.rc, r.out) == (0, dump(SETTINGS)), r
    released(r)


# Standard output closed: the descriptor is no free slot for a file the
# library opens (its trace), and the output is lost as before, for both
# programs. The trace at two depths: the folders reached on the way to it take
# the free descriptors in turn, so one of the two would land on 1.
# valgrind hands its client a copy of its own stderr for a closed descriptor.
@pytest.mark.skipif("ZSC_MEMCHECK_LOG" in os.environ,
                    reason="under valgrind no descriptor of the program is closed")
@pytest.mark.parametrize("program, args, output", [
    pytest.param(BIN, ["-l"], "Channel", id="zem-stream-ctrl"),
    pytest.param(QUERY, [], '"id"', id="zem-stream-query",
                 marks=pytest.mark.skipif("ZSC_QUERY" not in os.environ,
                                          reason="zem-stream-query not built")),
])
def test_closed_standard_output(tmp_path, program, args, output):
    (tmp_path / "deeper").mkdir()
    for trace in (tmp_path / "trace", tmp_path / "deeper" / "trace"):
        env = {k: v for k, v in os.environ.items() if k != "ZEM_SERVICE"}
        env["ZEM_TRACE"] = str(trace)
        p = subprocess.run(["sh", "-c", 'exec "$@" >&-', "sh"] + WRAPPER + [program] + args,
                           stderr=subprocess.PIPE, env=env, timeout=60)
        assert (p.returncode, p.stderr) == (
            1, b"%s: Failed to write to standard output\n" % os.path.basename(program).encode())
        assert output not in trace.read_text() and "stream_get_all" in trace.read_text()


# Output lost to a full disk must not end as a success, whether the program or
# the library wrote it.
@pytest.mark.parametrize("args", [
    pytest.param(["-l"], id="table"),
    pytest.param(["-i", "42", "-S"], id="library's dump"),
])
def test_lost_output_fails(args, service_file):
    env = dict(os.environ, ZEM_SERVICE=service_file(SVC))
    with open("/dev/full", "w") as full:
        p = subprocess.run(WRAPPER + [BIN] + args, stdout=full, stderr=subprocess.PIPE,
                           env=env, timeout=60)
    assert (p.returncode, p.stderr) == (
        1, b"zem-stream-ctrl: Failed to write to standard output\n")
