"""A fleet of three simulated devices, each its service file behind the
runner and its own node_exporter, scraped by Debian's Prometheus server
with the example rules: PromQL through its HTTP API gives the fleet's
answers, and an alert fires for the device that has its fault."""

import os
import re

import pytest

from engines import (LOOPBACK, NODE_EXPORTER, PROMETHEUS, needs, node_exporter, prometheus,
                     promql, wait_until)
from zemtest import fault, runner, service, stream

pytestmark = needs(NODE_EXPORTER, PROMETHEUS)
RULES = os.environ["ZSC_RULES"]


def camera(sid, bitrate, peers):
    return stream(sid, settings={"channel": 1, "format": 1, "identity": "cam-%d" % sid},
                  info={"statistics.bitrate": bitrate, "peers": peers})


# Bits per second as the devices count them; bytes per second in the metrics.
DEVICES = {
    "hall": service([camera(1, 8000, 1), camera(2, 16000, 2)]),
    "yard": service([camera(1, 80000, 1), camera(3, 800, 1), camera(4, 8, 0)],
                    faults=[fault("stream_get_info", "sensor gone", stream=3)]),
    "gate": service([camera(5, 0, 2), camera(6, 24000, 1)]),
}


def scrape_config(ports):
    targets = "".join("      - targets: ['%s:%d']\n        labels: {device: %s}\n"
                      % (LOOPBACK, port, name) for name, port in ports.items())
    return ("global: {scrape_interval: 1s, evaluation_interval: 1s}\n"
            "rule_files: [rules.yml]\n"
            "scrape_configs:\n  - job_name: zem\n    static_configs:\n" + targets)


@pytest.fixture
def fleet(tmp_path):
    """Prometheus over the three devices; the example rules wait 1 s, not
    minutes, before an alert fires."""
    servers = []
    try:
        ports = {}
        for name, text in DEVICES.items():
            folder = tmp_path / name
            folder.mkdir()
            (folder / "service.gv").write_text(text)
            r = runner("--service", str(folder / "service.gv"), "--", "zem-stream-query",
                       "--format=prometheus", "--output", str(folder / "zem-stream.prom"))
            assert r.returncode in (0, 2) and r.stderr == "", r
            servers.append(node_exporter(folder, tmp_path / (name + ".log")))
            ports[name] = servers[-1].port
        (tmp_path / "rules.yml").write_text(re.sub(r"for: \w+", "for: 1s", open(RULES).read()))
        (tmp_path / "prometheus.yml").write_text(scrape_config(ports))
        servers.append(prometheus(tmp_path / "prometheus.yml", tmp_path / "data",
                                  tmp_path / "prometheus.log"))
        yield servers[-1]
    finally:
        for server in reversed(servers):
            server.stop()


def answers(fleet, expr, want, key, seconds=30):
    """Waits until EXPR's vector, each series by KEY of its labels, is WANT."""
    wait_until(lambda: sorted(key(dict(labels)) + (value,) for labels, value in
                              promql(fleet, expr).items()) == want, expr, seconds=seconds)


def test_fleet(fleet):
    answers(fleet, 'up{job="zem"}', [("gate", 1), ("hall", 1), ("yard", 1)],
            lambda l: (l["device"],))
    answers(fleet, "zem_stream_map_up == 0 or zem_stream_up == 0", [("yard", "3", "info", 0)],
            lambda l: (l["device"], l["id"], l["map"]))
    answers(fleet, "instance:zem_stream_bitrate_bytes_per_second:sum"
                   " * on (instance) group_left (device) up",
            [("gate", 3000), ("hall", 3000), ("yard", 10001)], lambda l: (l["device"],))
    answers(fleet, 'ALERTS{alertstate="firing"}',
            [("ZemStreamNoBitrate", "gate", "5", 1), ("ZemStreamUnreadable", "yard", "3", 1)],
            lambda l: (l["alertname"], l["device"], l["id"]))
