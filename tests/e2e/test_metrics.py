# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""zem-stream-query --format=prometheus: the streams and the service as
metrics, accepted by Debian's promtool, a failed read a series of its own,
and the file of --output replaced in one step."""

import os
import resource
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from engines import PROMTOOL, needs
from golden import check_golden
from zemtest import I64, U64, QUERY, WRAPPER, Raw, fault, run, service, stream

METRICS = ["--format=prometheus"]
EVERY_MAP = METRICS + ["-m", "settings", "-m", "info", "-m", "debug"]


def metrics(args, svc):
    return run(args, svc, program=QUERY)


def family(name, kind, help_text, *lines):
    return "# HELP %s %s\n# TYPE %s %s\n%s" % (name, help_text, name, kind,
                                               "".join(l + "\n" for l in lines))


# The value edges: a fraction, the largest counter, a text and a NaN for numbers.
ODD_VALUES = stream(42, settings={"channel": 1, "format": 2, "identity": "lobby",
                                  "framerate": 30, "gop_length": 60, "bitrate": 2000004,
                                  "qvl.strength": 2, "qp.i": 26, "qp.p": 28,
                                  "qp.b": "not a number"},
                    info={"width": 1920, "height": 1080, "statistics.bitrate": 1990003,
                          "peers": 2, "statistics.framerate": 2997e-2,
                          "statistics.duration": I64(3723500001),
                          "statistics.frame_count": U64(2 ** 64 - 1),
                          "statistics.failed_frames": 0},
                    debug={"buffering.count": 12, "buffering.us": 400000,
                           "buffering.bytes": "not a number",
                           "buffering.framerate": Raw("@d nan")})
YARD = stream(7, settings={"identity": "y\"a\\r\nd \u00e9"}, info={"width": 640},
              debug={})
QUOTA = {"global.soft.limit": 8, "global.hard.limit": 12}
LIMITS = {"global.max.streams.limit.raw": 1}

def test_metrics_text(request):
    """Families in one order, each with its HELP and TYPE; values in base
    units and exact; a value that is no number has no series; a failed map
    has its 0 and its error; label values escaped. The text is held in
    tests/e2e/golden/metrics/metrics_text.txt."""
    svc = service([ODD_VALUES, YARD], quota=QUOTA, limits=LIMITS,
                  faults=[fault("stream_get_debug", 'no "debug"\nhere', stream=7)])
    r = metrics(EVERY_MAP, svc)
    assert (r.rc, r.err) == (2, ""), r
    check_golden(request, r.out)


def promtool_check(text):
    # Debian 13's promtool lints a family in time quadratic in its series:
    # the 10,000 streams' 30,000 read series take it over two minutes.
    proc = subprocess.run([PROMTOOL, "check", "metrics"], input=text.encode("utf-8"),
                          capture_output=True, timeout=420)
    return proc.returncode, proc.stdout.decode() + proc.stderr.decode()


MANY = [stream(i, settings={"channel": i % 4, "identity": "cam-%d" % i},
               info={"statistics.bitrate": i, "peers": 1}) if i % 10 == 0 else stream(i)
        for i in range(1, 10001)]
HOSTILE = ["\"quoted\"", "back\\slash\\", "new\nline\n", "\u6771\u4eac \U0001f3a5",
           Raw("b'caf\\xff\\xfe'"), "", "a=\"b\",c}", "# HELP x"]

PROMTOOL_CASES = [
    pytest.param([], [ODD_VALUES, YARD], {}, 0, id="every map"),
    pytest.param(["-m", "debug"], [ODD_VALUES], {"faults": [fault("stream_get_debug", "x")]}, 2,
                 id="debug fails"),
    pytest.param([], [ODD_VALUES], {"faults": [fault("stream_get_settings", "x"),
                                          fault("stream_get_info", "y")]}, 2,
                 id="settings and info fail"),
    pytest.param([], [ODD_VALUES], {"faults": [fault("stream_get_quota", "q"),
                                          fault("stream_get_limit", "l", error=False)]}, 2,
                 id="quota and limits fail"),
    pytest.param([], [ODD_VALUES], {"faults": [fault("stream_get_all", "service down")]}, 1,
                 id="the list fails"),
    pytest.param(["-i", "42", "-i", "5"], [ODD_VALUES], {}, 2, id="a named stream missing"),
    pytest.param([], [stream(i + 1, settings={"identity": name}) for i, name in
                      enumerate(HOSTILE)],
                 {"faults": [fault("stream_get_info", name if type(name) is str else "",
                                   stream=i + 1) for i, name in enumerate(HOSTILE)]}, 2,
                 id="hostile identities and messages"),
    pytest.param([], [stream(3, settings={"framerate": 25, "gop_length": 50, "bitrate": 1000000,
                                          "qvl.strength": 1, "qp.i": 20, "qp.p": 22,
                                          "qp.b": 24})], {}, 0,
                 id="every configured value"),
    pytest.param([], MANY[:500], {}, 0, id="500 streams"),
    pytest.param([], [], {}, 0, id="no stream"),
]


@needs(PROMTOOL)
@pytest.mark.parametrize("args, streams, top, status", PROMTOOL_CASES)
def test_promtool_accepts(args, streams, top, status):
    r = metrics(EVERY_MAP + args, service(streams, **top))
    assert r.rc == status, r
    assert promtool_check(r.out) == (0, ""), r.out[:4000]


# The 10,000 streams' text is linted by promtool once, in the plain native
# build: its quadratic lint takes minutes, under an emulator or a sanitizer more.
LINT_MANY = os.environ.get("ZSC_LINT_MANY") == "1" and not os.environ.get("ZSC_WRAPPER")


def test_10000_streams():
    """Read whole by the reference parser, in time linear in the series."""
    parser = pytest.importorskip("prometheus_client.parser",
                                 reason="scripts/setup.sh test installs python3-prometheus-client")
    r = metrics(EVERY_MAP, service(MANY))
    assert r.rc == 0, r
    found = {f.name: f.samples for f in parser.text_string_to_metric_families(r.out)}
    assert len(found["zem_stream_map_up"]) == 30000
    assert len(found["zem_stream_bitrate_bytes_per_second"]) == 1000
    assert ({"id": "10000", "channel": "0", "identity": "cam-10000", "format": "n/a"}, 1) in [
        (s.labels, s.value) for s in found["zem_stream_info"]]
    if LINT_MANY and PROMTOOL:
        assert promtool_check(r.out) == (0, ""), r.out[:4000]


def test_list_fails():
    """Only the list's family, so that the collector still tells the service
    is down; the run fails as the JSON's does."""
    r = metrics(EVERY_MAP, service([ODD_VALUES], faults=[fault("stream_get_all", "service down")]))
    assert (r.rc, r.out, r.err) == (
        1, family("zem_streams_up", "gauge",
                  "Whether the stream list could be had (1) or not (0).", "zem_streams_up 0"),
        "zem-stream-query: Failed to get all streams: service down\n"), r


def test_named_streams():
    r = metrics(METRICS + ["-m", "info", "-i", "0x2a", "-i", "5"],
                service([ODD_VALUES], faults=[fault("stream_get", "z", stream=5, error=False)]))
    lines = r.out.splitlines()
    assert r.rc == 2 and "zem_streams_up 1" not in lines, r
    assert [l for l in lines if l.startswith(("zem_stream_up", "zem_stream_error"))] == [
        'zem_stream_up{id="42"} 1', 'zem_stream_up{id="5"} 0',
        'zem_stream_error_info{id="5",map="stream",domain="",code="",'
        'message="the library gave no reason"} 1'], r


def test_free_text_bounded():
    """Identities, messages and domains cut to 128 bytes at a character's
    start, so that a scrape job's label_value_length_limit of 200 keeps the
    device; the JSON keeps the whole text."""
    long_text = "\u00e9" * 100 + "x"
    svc = service([stream(42, settings={"identity": "a" + long_text})],
                  faults=[fault("stream_get_info", long_text)])
    r = metrics(METRICS, svc)
    info, error = [[l for l in r.out.splitlines() if l.startswith(name)][0]
                   for name in ("zem_stream_info", "zem_stream_error_info")]
    assert 'identity="a%s"' % ("\u00e9" * 63) in info, info
    assert 'message="%s"' % ("\u00e9" * 64) in error, error
    assert long_text in run([], svc, program=QUERY).out


def test_reads():
    """Each listed stream opened by its id, then the JSON's reads of it; then
    the quota and the limits; no setter, no attach."""
    r = metrics(METRICS + ["-m", "info"], service([ODD_VALUES, YARD]))
    assert r.calls == ["stream_get_all", "stream_get id=42", "stream_get_info id=42",
                       "stream_get id=7", "stream_get_info id=7", "stream_get_quota",
                       "stream_get_limit"], r


def test_listed_stream_that_does_not_open():
    """Listed, its maps readable, but not to be opened by its id: every
    change to it would fail, so it is down, with the library's error."""
    r = metrics(METRICS + ["-m", "info"],
                service([ODD_VALUES, YARD], faults=[fault("stream_get", "closed while opening",
                                                     stream=7)]))
    lines = r.out.splitlines()
    assert r.rc == 2, r
    assert [l for l in lines if l.startswith(("zem_stream_up", "zem_stream_error"))] == [
        'zem_stream_up{id="42"} 1', 'zem_stream_up{id="7"} 0',
        'zem_stream_error_info{id="7",map="stream",domain="zem-error-quark",code="4",'
        'message="closed while opening"} 1'], r
    assert 'zem_stream_width_pixels{id="7"} 640' in lines


@pytest.mark.parametrize("args, err", [
    pytest.param(["--format=xml"], "--format 'xml' is no format (json, jsonl or prometheus)",
                 id="format"),
    pytest.param(METRICS + ["-s", "width"],
                 "--format=prometheus takes no --select or --service-state", id="select"),
    pytest.param(METRICS + ["--service-state"],
                 "--format=prometheus takes no --select or --service-state", id="service state"),
    pytest.param(["--output=x.prom"], "--output goes with --format=prometheus only",
                 id="output of JSON"),
    pytest.param(["--ids"] + METRICS, "--ids takes no other option", id="ids"),
])
def test_bad_options(args, err):
    r = metrics(args, service([ODD_VALUES]))
    assert (r.rc, r.out, r.err) == (1, "", "zem-stream-query: Failed to parse options: %s\n"
                                    % err), r


def test_output_replaces_the_file(tmp_path):
    """The file is the text of standard output, put in place by a rename: a
    reader holding the old file keeps the old text, and nothing else is left
    in the folder. Its mode lets a collector of another user read it, under
    a umask that would keep others out."""
    target = tmp_path / "zem-stream.prom"
    target.write_text("old\n")
    with open(target) as held:
        r = run(METRICS + ["-o", str(target)], service([ODD_VALUES]), program=QUERY,
                preexec_fn=lambda: os.umask(0o077))
        assert (r.rc, r.out, r.err) == (0, "", ""), r
        assert held.read() == "old\n"
    assert target.read_text() == metrics(METRICS, service([ODD_VALUES])).out
    assert os.listdir(tmp_path) == ["zem-stream.prom"]
    assert oct(target.stat().st_mode & 0o777) == oct(0o644)


def test_output_list_fails(tmp_path):
    """The service down is in the file too, and the run fails."""
    target = tmp_path / "zem-stream.prom"
    r = metrics(METRICS + ["--output", str(target)],
                service([ODD_VALUES], faults=[fault("stream_get_all", "down")]))
    assert (r.rc, r.out) == (1, ""), r
    assert target.read_text().endswith("\nzem_streams_up 0\n")


# Paths that name no file to write: the run fails and writes nothing, in
# one line that names the option and shows the path as every refusal does.
@pytest.mark.parametrize("output, shown, reason", [
    pytest.param("none/zem-stream.prom", None, "No such file or directory", id="folder missing"),
    pytest.param("folder", None, "Is a directory", id="a folder"),
    pytest.param("folder/", None, "Is a directory", id="trailing slash"),
    pytest.param("folder/.", None, "Is a directory", id="dot"),
    pytest.param("new\nline/zem-stream.prom", "new\\nline/zem-stream.prom",
                 "No such file or directory", id="a newline"),
    pytest.param("back\\slash\x1b/zem-stream.prom", "back\\\\slash\\u001B/zem-stream.prom",
                 "No such file or directory", id="a backslash and a control"),
])
def test_output_refused(tmp_path, output, shown, reason):
    (tmp_path / "folder").mkdir()
    path = os.path.join(str(tmp_path), output)
    r = metrics(METRICS + ["--output", path], service([ODD_VALUES]))
    assert (r.rc, r.out, r.err) == (1, "", "zem-stream-query: Failed to write --output '%s': %s\n"
                                    % (os.path.join(str(tmp_path), shown or output), reason)), r
    assert os.listdir(tmp_path) == ["folder"] and os.listdir(tmp_path / "folder") == []


def small_files():
    # ulimit -f 2
    resource.setrlimit(resource.RLIMIT_FSIZE, (1024, 1024))


@pytest.mark.skipif(any("memcheck" in word for word in WRAPPER),
                    reason="valgrind's report is a file of its own, which the limit would cut")
def test_output_past_a_file_size_limit(tmp_path):
    """A write past the limit fails the run instead of killing it with
    SIGXFSZ, and leaves the old file and nothing beside it, run after run."""
    target = tmp_path / "zem-stream.prom"
    target.write_text("old\n")
    for _ in range(2):
        r = run(METRICS + ["-o", str(target)], service([ODD_VALUES, YARD]), program=QUERY,
                trace=False, preexec_fn=small_files)
        assert (r.rc, r.out, r.err) == (
            1, "", "zem-stream-query: Failed to write --output '%s': File too large\n" % target), r
    assert os.listdir(tmp_path) == ["zem-stream.prom"]
    assert target.read_text() == "old\n"


# Holds a new file ARGV[1] for ARGV[2] seconds, as a run that is writing it.
HOLDER = """
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(float(sys.argv[2]))
"""


def test_output_waits_for_a_live_writer(tmp_path):
    """A new file that a live run holds is waited for; once its holder is
    gone without renaming it, it is a dead run's and goes."""
    target = tmp_path / "zem-stream.prom"
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(target) + ".tmp", "0.5"],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        start = time.monotonic()
        r = metrics(METRICS + ["-o", str(target)], service([ODD_VALUES]))
        waited = time.monotonic() - start
    finally:
        holder.wait(timeout=10)
    assert (r.rc, r.err) == (0, ""), r
    assert waited >= 0.4, waited
    assert os.listdir(tmp_path) == ["zem-stream.prom"]


def test_output_of_runs_at_once(tmp_path):
    """Runs that write one file at once each wait for the other's new file
    and put a whole one in place; none fails, none leaves its new file."""
    target = tmp_path / "zem-stream.prom"
    svc = service([ODD_VALUES, YARD])
    with ThreadPoolExecutor(8) as pool:
        runs = list(pool.map(lambda _: metrics(METRICS + ["-o", str(target)], svc), range(16)))
    assert [(r.rc, r.err) for r in runs] == [(0, "")] * 16, runs
    assert os.listdir(tmp_path) == ["zem-stream.prom"]
    assert target.read_text() == metrics(METRICS, svc).out
