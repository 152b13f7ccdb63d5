# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""The metrics file as Debian's node_exporter serves it through its textfile
collector: read without an error, each family with the values the JSON
gives, and never part of a file while the timer's runs replace it."""

import json
import os
import re
import subprocess
import threading

import pytest

from engines import NODE_EXPORTER, get, needs, node_exporter, samples
from zemtest import I64, QUERY, fault, service, stream

pytestmark = needs(NODE_EXPORTER)

EVERY_MAP = ["-m", "settings", "-m", "info", "-m", "debug"]
WRITE = ["--format=prometheus"] + EVERY_MAP + ["--output"]

# Each value family: the JSON's map and key, and how many of its unit make
# the family's.
VALUES = {
    "zem_stream_bitrate_bytes_per_second": ("info", "statistics.bitrate", 8),
    "zem_stream_frames_per_second": ("info", "statistics.framerate", 1),
    "zem_stream_peers": ("info", "peers", 1),
    "zem_stream_running_seconds": ("info", "statistics.duration", 1e6),
    "zem_stream_frames_total": ("info", "statistics.frame_count", 1),
    "zem_stream_failed_frames_total": ("info", "statistics.failed_frames", 1),
    "zem_stream_width_pixels": ("info", "width", 1),
    "zem_stream_height_pixels": ("info", "height", 1),
    "zem_stream_buffered_frames": ("debug", "buffering.count", 1),
    "zem_stream_buffered_seconds": ("debug", "buffering.us", 1e6),
    "zem_stream_buffered_bytes": ("debug", "buffering.bytes", 1),
    "zem_stream_buffering_frames_per_second": ("debug", "buffering.framerate", 1),
    "zem_stream_configured_frames_per_second": ("settings", "framerate", 1),
    "zem_stream_configured_gop_length_frames": ("settings", "gop_length", 1),
    "zem_stream_configured_bitrate_bytes_per_second": ("settings", "bitrate", 8),
    "zem_stream_configured_qvl_strength": ("settings", "qvl.strength", 1),
    "zem_stream_configured_iframe_qp": ("settings", "qp.i", 1),
    "zem_stream_configured_pframe_qp": ("settings", "qp.p", 1),
    "zem_stream_configured_bframe_qp": ("settings", "qp.b", 1),
}
SERVICE_VALUES = {
    "zem_service_quota_soft_limit": ("quota", "global.soft.limit"),
    "zem_service_quota_hard_limit": ("quota", "global.hard.limit"),
    "zem_service_quota_buffering_limit": ("quota", "global.buffering.limit"),
    "zem_service_encoded_streams_limit": ("limits", "global.max.streams.limit.encoded"),
    "zem_service_raw_streams_limit": ("limits", "global.max.streams.limit.raw"),
}


def device_stream(sid, bitrate, identity):
    return stream(sid, settings={"channel": sid % 3, "format": 1, "identity": identity,
                                 "framerate": 25, "gop_length": 50, "bitrate": 4000000 * sid,
                                 "qvl.strength": sid, "qp.i": 26, "qp.p": 28, "qp.b": 30},
                  info={"width": 1280, "height": 720, "statistics.bitrate": bitrate,
                        "statistics.framerate": 25, "peers": sid % 2,
                        "statistics.duration": I64(sid * 1500000),
                        "statistics.frame_count": sid * 1000, "statistics.failed_frames": sid},
                  debug={"buffering.count": sid, "buffering.us": 250000 * sid,
                         "buffering.bytes": 4096 * sid, "buffering.framerate": 25})


DEVICE = service([device_stream(1, 3987201, "entrance"),
                  device_stream(2, 998400, "Caf\u00e9 \"south\"\\2"),
                  device_stream(0x11, 0, "recorder")],
                 quota={"global.soft.limit": 8, "global.hard.limit": 12,
                        "global.buffering.limit": 4},
                 limits={"global.max.streams.limit.encoded": 4,
                         "global.max.streams.limit.raw": 1},
                 faults=[fault("stream_get_debug", "no debug", stream=2)])


def query(args, svc_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZEM_")}
    env["ZEM_SERVICE"] = str(svc_path)
    return subprocess.run([QUERY] + args, env=env, capture_output=True, text=True, timeout=60)


def expected(svc_path):
    """The series the metrics must hold, from the JSON of the same service."""
    streams = json.loads(query(EVERY_MAP, svc_path).stdout)
    # The frame rate a change set is no default key of the JSON.
    framerates = json.loads(query(["-m", "settings", "-s", "settings:framerate"],
                                  svc_path).stdout)
    for s, extra in zip(streams, framerates):
        s["settings"].update(extra.get("settings", {}))
    state = json.loads(query(["--service-state"], svc_path).stdout)
    want = {("zem_streams_up", ()): 1}
    for s in streams:
        sid = ("id", str(s["id"]))
        want[("zem_stream_up", (sid,))] = 1
        for m in ("settings", "info", "debug"):
            want[("zem_stream_map_up", (sid, ("map", m)))] = int(m in s)
        for name, (m, key, unit) in VALUES.items():
            if key in s.get(m, {}):
                want[(name, (sid,))] = s[m][key] / unit
        for m, error in s.get("errors", {}).items():
            want[("zem_stream_error_info", (("code", str(error["code"])),
                                            ("domain", error["domain"]), sid, ("map", m),
                                            ("message", error["message"])))] = 1
        settings = s["settings"]
        want[("zem_stream_info", (("channel", str(settings["channel"])), ("format", s["format"]),
                                  sid, ("identity", settings["identity"])))] = 1
    for m in ("quota", "limits"):
        want[("zem_service_map_up", (("map", m),))] = 1
    for name, (m, key) in SERVICE_VALUES.items():
        want[(name, ())] = state[m][key]
    return want


def write(svc_path, target):
    r = query(WRITE + [str(target)], svc_path)
    assert r.returncode in (0, 2) and r.stderr == "", r


@pytest.fixture
def textfiles(tmp_path):
    folder = tmp_path / "textfile"
    folder.mkdir()
    return folder


@pytest.fixture
def exporter(textfiles, tmp_path):
    server = node_exporter(textfiles, tmp_path / "node_exporter.log")
    yield server
    server.stop()


def test_served_as_json_gives(textfiles, exporter, service_file):
    svc = service_file(DEVICE)
    write(svc, textfiles / "zem-stream.prom")
    scrape = get(exporter.url + "/metrics")
    assert samples(scrape, "node_textfile_scrape_error") == {
        ("node_textfile_scrape_error", ()): 0}, scrape
    assert samples(scrape, "zem_") == expected(svc)


@pytest.mark.parametrize("linked", [pytest.param(False, id="in the folder"),
                                    pytest.param(True, id="through the unit's link")])
def test_never_a_part(textfiles, exporter, service_file, tmp_path, linked):
    """Scrapes and plain reads during 200 rewrites that alternate between
    two services each see one file whole: written in the textfile folder, or
    in memory as the unit writes it, through a link in that folder."""
    svcs = [service_file(DEVICE),
            service_file(service([device_stream(i, 1000 * i, "cam-%d" % i)
                                  for i in range(1, 40)]))]
    target = textfiles / "zem-stream.prom"
    if linked:
        (tmp_path / "run").mkdir()
        target.symlink_to(tmp_path / "run" / "zem-stream.prom")
        target = tmp_path / "run" / "zem-stream.prom"
    texts = []
    for svc in svcs:
        write(svc, target)
        texts.append(target.read_text())
    wholes = [samples(t, "zem_") for t in texts]
    seen = {"scrapes": 0, "reads": 0, "wrong": []}
    done = threading.Event()

    def scrape():
        while not done.is_set():
            scrape = get(exporter.url + "/metrics")
            if samples(scrape, "node_textfile_scrape_error") != {
                    ("node_textfile_scrape_error", ()): 0} or \
                    samples(scrape, "zem_") not in wholes:
                seen["wrong"].append(scrape)
            seen["scrapes"] += 1

    def read():
        while not done.is_set():
            text = target.read_text()
            if text not in texts:
                seen["wrong"].append(text)
            seen["reads"] += 1

    readers = [threading.Thread(target=scrape), threading.Thread(target=read)]
    for t in readers:
        t.start()
    try:
        for n in range(200):
            write(svcs[n % 2], target)
    finally:
        done.set()
        for t in readers:
            t.join(timeout=30)
    assert seen["wrong"] == [] and seen["scrapes"] >= 10 and seen["reads"] >= 100, (
        seen["scrapes"], seen["reads"], seen["wrong"][:1])
    assert sorted(os.listdir(textfiles)) == sorted(os.listdir(target.parent)) == [
        "zem-stream.prom"]


def table_families():
    """The family names of the table in src/query/stream_metrics.cpp."""
    text = open(os.path.join(os.environ["ZSC_SOURCE_ROOT"], "src", "query",
                             "stream_metrics.cpp")).read()
    table = text[text.index("constexpr Family families[] = {"):]
    return re.findall(r'"(zem_\w+)"', table[:table.index("\n};\n")])


def test_man_page_names_every_family(service_file):
    """zem-stream-query(1) lists each family of the table once, and no other;
    the fixtures make the program write every one of them."""
    failing = service_file(service([device_stream(1, 8, "a")], faults=[
        fault("stream_get_info", "x"), fault("stream_get_quota", "q")]))
    names = set()
    for args, svc in ((EVERY_MAP, service_file(DEVICE)), (EVERY_MAP, failing),
                      (["-i", "1", "-i", "7"], failing)):
        out = query(["--format=prometheus"] + args, svc).stdout
        names |= set(re.findall(r"^# TYPE (\w+) ", out, re.M))
    table = table_families()
    assert sorted(names) == sorted(table) and len(set(table)) == len(table), table
    man = open(os.environ["ZSC_QUERY_MAN"]).read()
    section = man[man.index(".SH METRICS"):man.index(".SS The timer")]
    # Each entry names its families; an example's PromQL names them again.
    listed = re.findall(r"\bzem_\w+", re.sub(r"^\.EX\n.*?^\.EE\n", "", section,
                                               flags=re.M | re.S))
    assert sorted(listed) == sorted(table) and len(set(listed)) == len(listed), listed
