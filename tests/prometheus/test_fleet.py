"""A fleet of simulated devices, each its service file behind the runner and
its own node_exporter, scraped by Debian's Prometheus server with the
example rules and a site's target label: PromQL through its HTTP API gives
the fleet's answers, a bitrate cap is seen to land, each alert fires for the
device that has its fault, and the dashboard's every query has series."""

import json
import os
import re

import pytest

from engines import (LOOPBACK, NODE_EXPORTER, PROMETHEUS, needs, node_exporter, prometheus,
                     promql, wait_until)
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
    the second sees the fleet the first left."""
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


def cap_bitrates(server, folders, cap):
    """What the Ansible cap does, with the tool on each device: every stream
    Prometheus shows above CAP gets CAP, then each file is written anew."""
    above = promql(server, "zem_stream_configured_bitrate_bytes_per_second > %d / 8" % cap)
    for labels in above:
        labels = dict(labels)
        r = runner("--service", str(folders[labels["device"]] / "service.gv"), "--",
                   "zem-stream-ctrl", "-i", labels["id"], "-b", str(cap))
        assert (r.returncode, r.stderr) == (0, ""), r
    for folder in folders.values():
        if (folder / "zem-stream.prom").exists():
            write_metrics(folder)
    return sorted(by_stream(dict(labels)) for labels in above)


def test_fleet(fleet):
    server, folders = fleet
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

    # The cap lands: no stream of any device is configured above it.
    wait_until(lambda: promql(server, "zem_stream_configured_bitrate_bytes_per_second"),
               "configured bitrates")
    assert cap_bitrates(server, folders, CAP) == [("hall", "1"), ("yard", "1")]
    answers(server, "max by (device) (zem_stream_configured_bitrate_bytes_per_second)"
                    " <= bool %d / 8" % CAP, everyone, by_device)
    answers(server, "zem_stream_configured_bitrate_bytes_per_second == %d / 8" % CAP,
            [("gate", "6", CAP / 8), ("hall", "1", CAP / 8), ("yard", "1", CAP / 8)], by_stream)

    # A device whose file is gone, one whose file is broken.
    (folders["dock"] / "zem-stream.prom").unlink()
    (folders["pier"] / "zem-stream.prom").write_text("zem_streams_up{ 1\n")
    answers(server, 'ALERTS{alertstate="firing",alertname=~"ZemStreamMetricsMissing|'
                    'ZemStreamTextfileError"}',
            [("ZemStreamMetricsMissing", "dock", 1), ("ZemStreamTextfileError", "pier", 1)],
            lambda l: (l["alertname"], l["device"]))
    answers(server, 'up{job="zem"}', everyone, by_device)


def dashboard_queries():
    """Each target's expression of every panel, with the dashboard's
    variables at "all"."""
    with open(DASHBOARD) as f:
        model = json.load(f)
    return [(panel["title"], target["expr"].replace("$instance", ".*"))
            for panel in model["panels"] for target in panel.get("targets", [])]


def test_dashboard_queries(fleet):
    """After test_fleet: a silent and a broken device, an unreadable stream."""
    server, _ = fleet
    queries = dashboard_queries()
    assert len(queries) >= 6, queries
    for title, expr in queries:
        wait_until(lambda: promql(server, expr), "%s: %s" % (title, expr))
