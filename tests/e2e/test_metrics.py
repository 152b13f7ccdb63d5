"""zem-stream-query --format=prometheus: the streams and the service as
metrics, accepted by Debian's promtool, a failed read a series of its own,
and the file of --output replaced in one step."""

import os
import subprocess

import pytest

from engines import PROMTOOL, needs
from golden import check_golden
from zemtest import I64, U64, QUERY, Raw, fault, run, service, stream

METRICS = ["--format=prometheus"]
EVERY_MAP = METRICS + ["-m", "settings", "-m", "info", "-m", "debug"]


def metrics(args, svc):
    return run(args, svc, program=QUERY)


def family(name, kind, help_text, *lines):
    return "# HELP %s %s\n# TYPE %s %s\n%s" % (name, help_text, name, kind,
                                               "".join(l + "\n" for l in lines))


# The value edges: a fraction, the largest counter, a text and a NaN for numbers.
ODD_VALUES = stream(42, settings={"channel": 1, "format": 2, "identity": "lobby"},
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
    pytest.param([], MANY, {}, 0, id="10,000 streams"),
    pytest.param([], [], {}, 0, id="no stream"),
]


@needs(PROMTOOL)
@pytest.mark.parametrize("args, streams, top, status", PROMTOOL_CASES)
def test_promtool_accepts(args, streams, top, status):
    r = metrics(EVERY_MAP + args, service(streams, **top))
    assert r.rc == status, r
    assert promtool_check(r.out) == (0, ""), r.out[:4000]


def test_10000_streams():
    r = metrics(METRICS, service(MANY))
    lines = r.out.splitlines()
    assert r.rc == 0, r
    assert sum(l.startswith("zem_stream_map_up{") for l in lines) == 20000
    assert 'zem_stream_info{id="10000",channel="0",identity="cam-10000",format="n/a"} 1' in lines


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


def test_message_bounded():
    """A long message is cut to 256 bytes at a character's start."""
    long_message = "\u00e9" * 300
    r = metrics(METRICS + ["-m", "info"],
                service([ODD_VALUES], faults=[fault("stream_get_info", long_message)]))
    line = [l for l in r.out.splitlines() if l.startswith("zem_stream_error_info")][0]
    assert 'message="%s"} 1' % ("\u00e9" * 128) in line, line


def test_reads():
    """The JSON's reads of each stream, then the quota and the limits; no
    setter, no attach."""
    r = metrics(METRICS + ["-m", "info"], service([ODD_VALUES, YARD]))
    assert r.calls == ["stream_get_all", "stream_get_info id=42", "stream_get_info id=7",
                       "stream_get_quota", "stream_get_limit"], r


@pytest.mark.parametrize("args, err", [
    pytest.param(["--format=xml"], "unknown format 'xml' (json, jsonl or prometheus)",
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
    in the folder."""
    target = tmp_path / "zem-stream.prom"
    target.write_text("old\n")
    with open(target) as held:
        r = metrics(METRICS + ["-o", str(target)], service([ODD_VALUES]))
        assert (r.rc, r.out, r.err) == (0, "", ""), r
        assert held.read() == "old\n"
    assert target.read_text() == metrics(METRICS, service([ODD_VALUES])).out
    assert os.listdir(tmp_path) == ["zem-stream.prom"]
    assert oct(target.stat().st_mode & 0o777) == oct(0o644 & ~current_umask())


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_output_list_fails(tmp_path):
    """The service down is in the file too, and the run fails."""
    target = tmp_path / "zem-stream.prom"
    r = metrics(METRICS + ["--output", str(target)],
                service([ODD_VALUES], faults=[fault("stream_get_all", "down")]))
    assert (r.rc, r.out) == (1, ""), r
    assert target.read_text().endswith("\nzem_streams_up 0\n")


def test_output_folder_missing(tmp_path):
    r = metrics(METRICS + ["--output", str(tmp_path / "none" / "zem-stream.prom")],
                service([ODD_VALUES]))
    assert (r.rc, r.out, r.err) == (
        1, "", "zem-stream-query: Failed to open %s: No such file or directory\n"
        % (tmp_path / "none")), r
