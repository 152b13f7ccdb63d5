# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""The shipped service files: each example loads and shows what its README
says, the demo file is the built-in demo, and each is kept in the layout
the library writes."""

import os
import shutil
import subprocess

import pytest
from gi.repository import GLib

from zemtest import run

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
EXAMPLES = os.path.join(ROOT, "examples")
DEMO = os.path.join(ROOT, "standin", "libzem", "demo.gv")
RUNNER = os.environ["ZSC_STANDIN"]


def example(name):
    return os.path.join(EXAMPLES, name + ".gv")


def tool(path, args):
    return run(args, path=path)


def ok(r):
    assert (r.rc, r.err) == (0, ""), r
    return r.out


def rows(out):
    """The table's rows as lists of cells, the header left out."""
    return [line.split() for line in out.splitlines()[1:]]


def test_every_example_is_described():
    with open(os.path.join(EXAMPLES, "README.md")) as f:
        readme = f.read()
    for name in sorted(os.listdir(EXAMPLES)):
        if name.endswith(".gv"):
            assert "`%s`" % name in readme, name


def test_demo_file_is_the_built_in_demo():
    for args in (["-l", "-e"], ["-D"], [], ["-d"]):
        assert ok(tool(DEMO, args)) == ok(tool(None, args)), args


@pytest.mark.parametrize("path", [
    pytest.param(DEMO, id="demo"),
    pytest.param(example("camera"), id="camera"),
    pytest.param(example("recorder"), id="recorder"),
    pytest.param(example("faults"), id="faults"),
    pytest.param(example("read-back"), id="read-back"),
])
def test_kept_in_the_written_layout(tmp_path, path):
    """A change that sets what is there already rewrites the file: same bytes."""
    copy = tmp_path / "service.gv"
    shutil.copy(path, copy)
    state = GLib.Variant.parse(GLib.VariantType("a{sv}"), copy.read_text(), None, None)
    limit = state.lookup_value("limits", None).lookup_value(
        "global.max.streams.limit.encoded", None).get_uint32()
    tool(copy, ["--l_max_encoded", str(limit)])
    assert copy.read_text() == open(path).read()
    assert (tmp_path / "service.gv.lock").exists()


def test_camera():
    listed = rows(ok(tool(example("camera"), ["-l"])))
    assert [(r[1], r[2], r[-1]) for r in listed] == [
        ("0x0001", "1920x1080", "front-door"), ("0x0002", "640x360", "front-door-sub")]
    assert ok(tool(example("camera"), [])).startswith("Using stream id: 2\n")


def test_recorder():
    listed = rows(ok(tool(example("recorder"), ["-l"])))
    assert len(listed) == 18
    assert [r[3] for r in listed[-2:]] == ["analytics", "me0"]
    assert len(rows(ok(tool(example("recorder"), ["-D"])))) == 18
    # passes over the analytics (0x40) and motion (0x41) streams; the id is hexadecimal
    out = ok(tool(example("recorder"), ["--select", "identity"]))
    assert out == "Using stream id: 28\n'roof-sub'\n"


def test_faults_listing_passes_over_unreadable_streams():
    listed = rows(ok(tool(example("faults"), ["-l"])))
    assert [r[1] for r in listed] == ["0x0001", "0x0004", "0x0005"]
    assert listed[-1][-1] == "N/A"
    assert ok(tool(example("faults"), ["--select", "channel"])) == \
        "Using stream id: 5\n3\n"


def test_read_back_fails_once_in_a_run(tmp_path):
    copy = tmp_path / "service.gv"
    shutil.copy(example("read-back"), copy)
    steps = [["-i", "1", "-b", "1000000"], ["-i", "1", "-S", "--select", "bitrate"],
             ["-i", "1", "-S", "--select", "bitrate"]]
    script = "".join('out=$(zem-stream-ctrl %s 2>&1); echo "$?: $out"\n' % " ".join(s)
                     for s in steps)
    r = subprocess.run([RUNNER, "--service", str(copy), "--", "sh", "-c", script],
                       capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stderr) == (0, ""), r
    assert r.stdout.splitlines() == [
        "0: ", "1: zem-stream-ctrl: Failed to get stream settings: encoder restarting",
        "0: 1000000"], r
    # Alone, each process counts its own calls: its first read succeeds.
    for args in steps[1:]:
        assert ok(tool(str(copy), args)) == "1000000\n"


FAILURES = [
    ("faults", ["-i", "1", "{'bitrate': <uint32 5>}"],
     "Failed to set stream settings: settings are locked by the recorder"),
    ("faults", ["-i", "1", "-b", "5"], "Failed to set bitrate for stream 1: bitrate is locked by the recorder"),
    ("faults", ["-i", "2", "-S"], "Failed to get stream settings: encoder restarting"),
    ("faults", ["-i", "3", "-I"], "Failed to get stream info: sensor disconnected"),
    ("faults", ["-i", "3", "-d"], "Failed to get stream debug: sensor disconnected"),
    ("faults", ["-i", "4", "-S"], "Failed to get stream 4: stream closed while opening"),
    ("faults", ["-i", "9", "-S"], "Failed to get stream 9: Stream 9 not found"),
    ("faults", ["--force-keyframe"], "Failed forcing keyframe: encoder busy"),
    ("faults", ["--q_soft", "3"], "Failed to set quota: quota is managed by the recorder"),
    ("faults", ["--l_max_raw", "1"], "Failed to get limit: limits unavailable"),
    ("service-down", ["-l"], "Failed to get all streams: service not running"),
    ("service-down", [], "Failed to get all streams: service not running"),
    ("service-down", ["-i", "1", "-S"], "Failed to get stream 1: service not running"),
    ("service-down", ["-d"], "Failed to get all streams: service not running"),
    ("service-down", ["--q_soft", "3"], "Failed to set quota: service not running"),
    ("service-down", ["--l_max_raw", "1"], "Failed to set max stream limit: service not running"),
]


@pytest.mark.parametrize("name, args, message", [
    pytest.param(*case, id="%s: %s" % (case[0], " ".join(case[1]) or "no arguments"))
    for case in FAILURES])
def test_injected_failure(tmp_path, name, args, message):
    copy = tmp_path / "service.gv"
    shutil.copy(example(name), copy)
    r = tool(copy, args)
    assert r.rc == 1, r
    assert r.err.rstrip("\n") == "zem-stream-ctrl: " + message, r
