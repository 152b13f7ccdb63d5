# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""A fleet of simulated devices, each its service file behind the runner and
its own node_exporter, scraped by Debian's Prometheus server with the
example rules and a site's target label: PromQL through its HTTP API gives
the fleet's answers, the collection's bitrate cap, played over ssh, is seen
to land, each alert fires for the device that has its fault, and the
dashboard's every query has series."""

import json
import os
import re
import shutil

import pytest

from engines import (LOOPBACK, NODE_EXPORTER, PROMETHEUS, needs, node_exporter, prometheus,
                     promql, wait_until)
from sshfleet import CAN_RUN, NEEDS, Fleet, build_collection, readme_block, sshd_privsep
from zemtest import fault, runner, service, stream

pytestmark = needs(NODE_EXPORTER, PROMETHEUS)
RULES = os.environ["ZSC_RULES"]
DASHBOARD = os.environ["ZSC_DASHBOARD"]
# Bits per second, as the settings hold it; the metrics are in bytes.
CAP = 2000000
# Longer than a scrape job's label_value_length_limit of 200.
LONG = "\u00e9" * 150


def camera(sid, bitrate, peers, configured=1000000, identity=None):
    return stream(sid, settings={"channel": 1, "format": 1, "bitrate": configured,
                                 "identity": identity or "cam-%d" % sid},
                  info={"statistics.bitrate": bitrate, "peers": peers,
                        "statistics.failed_frames": 0})


# Bits per second as the devices count them; bytes per second in the metrics.
DEVICES = {
    "hall": service([camera(1, 8000, 1, 4000000), camera(2, 16000, 2, identity="hall " + LONG)]),
    "yard": service([camera(1, 80000, 1, 3000000), camera(3, 800, 1), camera(4, 8, 0)],
                    faults=[fault("stream_get_info", "sensor gone " + LONG, stream=3),
                            fault("stream_get", "closed while opening", stream=4)]),
    "gate": service([camera(5, 0, 2), camera(6, 24000, 1, CAP)]),
    # The one whose file goes, and the one whose file breaks.
    "dock": service([camera(7, 8000, 1)]),
    "pier": service([camera(8, 8000, 1)]),
}


def scrape_config(ports):
    targets = "".join("      - targets: ['%s:%d']\n        labels: {device: %s}\n"
                      % (LOOPBACK, port, name) for name, port in ports.items())
    return ("global: {scrape_interval: 1s, evaluation_interval: 1s}\n"
            "rule_files: [rules.yml]\n"
            "scrape_configs:\n  - job_name: zem\n    label_value_length_limit: 200\n"
            "    static_configs:\n" + targets)


def write_metrics(folder):
    r = runner("--service", str(folder / "service.gv"), "--", "zem-stream-query",
               "--format=prometheus", "--output", str(folder / "zem-stream.prom"))
    assert r.returncode in (0, 2) and r.stderr == "", r


@pytest.fixture(scope="module")
def fleet(tmp_path_factory):
    """Prometheus over the devices, and their folders; the example rules
    wait 1 s, not minutes, before an alert fires. The cases run in order:
    each sees the fleet the one before left."""
    tmp_path = tmp_path_factory.mktemp("fleet")
    servers = []
    try:
        ports, folders = {}, {}
        for name, text in DEVICES.items():
            folder = folders[name] = tmp_path / name
            folder.mkdir()
            (folder / "service.gv").write_text(text)
            write_metrics(folder)
            servers.append(node_exporter(folder, tmp_path / (name + ".log")))
            ports[name] = servers[-1].port
        (tmp_path / "rules.yml").write_text(re.sub(r"for: \w+", "for: 1s", open(RULES).read()))
        (tmp_path / "prometheus.yml").write_text(scrape_config(ports))
        servers.append(prometheus(tmp_path / "prometheus.yml", tmp_path / "data",
                                  tmp_path / "prometheus.log"))
        yield servers[-1], folders
    finally:
        for server in reversed(servers):
            server.stop()


def answers(server, expr, want, key, seconds=30):
    """Waits until EXPR's vector, each series by KEY of its labels, is WANT."""
    wait_until(lambda: sorted(key(dict(labels)) + (value,) for labels, value in
                              promql(server, expr).items()) == want, expr, seconds=seconds)


def by_device(labels):
    return (labels["device"],)


def by_stream(labels):
    return (labels["device"], labels["id"])


def ansible_cap(folders, home, collections):
    """The README's cap play, over ssh, on devices that start from the
    service files of FOLDERS: each file comes back as the play left it and
    its metrics are written anew. Returns the streams the play lowered."""
    play = home / "cap-bitrates.yml"
    play.write_text(readme_block("cap-bitrates.yml"))
    with sshd_privsep():
        devices = Fleet(str(home), folders)
        try:
            devices.start(collections)
            devices.reset({name: (f / "service.gv").read_text() for name, f in folders.items()})
            r = devices.play(str(play))
        finally:
            devices.stop()
    assert r.rc == 0 and r.recap.keys() == folders.keys(), r
    for name, folder in folders.items():
        shutil.copyfile(devices.devices[name].service, folder / "service.gv")
        write_metrics(folder)
    return sorted((name, str(s["id"])) for name in folders
                  for s in r.of(name, "Lower the streams above the cap")["result"]["streams"]
                  if s["changed"])


def test_fleet(fleet):
    server, _ = fleet
    everyone = [(name, 1) for name in sorted(DEVICES)]
    # The long identity and message, cut to 128 bytes, keep every device up.
    answers(server, 'up{job="zem"}', everyone, by_device)
    answers(server, 'zem_stream_info{identity=~"hall .*"}', [("hall", "2", 1)], by_stream)
    answers(server, "zem_stream_map_up == 0 or zem_stream_up == 0",
            [("yard", "3", 0), ("yard", "4", 0)], by_stream)
    # The site's label on every rule's result.
    answers(server, "instance:zem_stream_bitrate_bytes_per_second:sum",
            [("dock", 1000), ("gate", 3000), ("hall", 3000), ("pier", 1000), ("yard", 10001)],
            by_device)
    answers(server, "instance:zem_stream_unreadable:count", [("yard", 2)], by_device)
    answers(server, 'ALERTS{alertstate="firing"}',
            [("ZemStreamNoBitrate", "gate", "5", "cam-5", 1),
             ("ZemStreamUnreadable", "yard", "3", "cam-3", 1),
             ("ZemStreamUnreadable", "yard", "4", "cam-4", 1)],
            lambda l: (l["alertname"], l["device"], l["id"], l["identity"]))


@pytest.mark.skipif(not CAN_RUN, reason=NEEDS)
def test_the_collections_cap_lands(fleet, tmp_path_factory):
    """After test_fleet: no stream of any device is configured above the cap
    once the play has run, and only the streams above it changed."""
    server, folders = fleet
    above = "zem_stream_configured_bitrate_bytes_per_second > %d / 8" % CAP
    answers(server, above, [("hall", "1", 4000000 / 8), ("yard", "1", 3000000 / 8)], by_stream)
    collections = build_collection(tmp_path_factory.mktemp("galaxy"))
    lowered = ansible_cap(folders, tmp_path_factory.mktemp("ssh"), collections)
    assert lowered == [("hall", "1"), ("yard", "1")]
    answers(server, "max by (device) (zem_stream_configured_bitrate_bytes_per_second)"
                    " <= bool %d / 8" % CAP, [(name, 1) for name in sorted(DEVICES)], by_device)
    answers(server, "zem_stream_configured_bitrate_bytes_per_second == %d / 8" % CAP,
            [("gate", "6", CAP / 8), ("hall", "1", CAP / 8), ("yard", "1", CAP / 8)], by_stream)
    answers(server, above, [], by_stream)


def test_silent_and_broken_devices(fleet):
    """A device whose file is gone, one whose file is broken: each alert
    fires, and node_exporter stays up."""
    server, folders = fleet
    (folders["dock"] / "zem-stream.prom").unlink()
    (folders["pier"] / "zem-stream.prom").write_text("zem_streams_up{ 1\n")
    answers(server, 'ALERTS{alertstate="firing",alertname=~"ZemStreamMetricsMissing|'
                    'ZemStreamTextfileError"}',
            [("ZemStreamMetricsMissing", "dock", 1), ("ZemStreamTextfileError", "pier", 1)],
            lambda l: (l["alertname"], l["device"]))
    answers(server, 'up{job="zem"}', [(name, 1) for name in sorted(DEVICES)], by_device)


def dashboard_queries():
    """Each target's expression of every panel, with the dashboard's
    variables at "all"."""
    with open(DASHBOARD) as f:
        model = json.load(f)
    return [(panel["title"], target["expr"].replace("$instance", ".*"))
            for panel in model["panels"] for target in panel.get("targets", [])]


def test_dashboard_queries(fleet):
    """Last: a silent and a broken device, an unreadable stream."""
    server, _ = fleet
    queries = dashboard_queries()
    assert len(queries) >= 6, queries
    for title, expr in queries:
        wait_until(lambda: promql(server, expr), "%s: %s" % (title, expr))
