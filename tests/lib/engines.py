# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""Debian's node_exporter and Prometheus server for the metrics' cases: each
started on a free loopback port, waited for within a bound, and stopped by
its pid."""

import json
import os
import re
import socket
import subprocess
import time
import urllib.parse
import urllib.request

import pytest

from zemtest import stop_process

# Paths from meson; empty where the build found no such program.
PROMTOOL = os.environ.get("ZSC_PROMTOOL", "")
NODE_EXPORTER = os.environ.get("ZSC_NODE_EXPORTER", "")
PROMETHEUS = os.environ.get("ZSC_PROMETHEUS", "")
LOOPBACK = "127.0.0.1"


def needs(*programs):
    """Skips a case whose programs the build did not find."""
    return pytest.mark.skipif(not all(programs),
                              reason="scripts/setup.sh test installs Debian's prometheus "
                                     "and prometheus-node-exporter")


def free_port():
    with socket.socket() as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def get(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as response:
        return response.read().decode("utf-8")


def wait_until(check, what, seconds=30, interval=0.1):
    """CHECK's first true answer within SECONDS (an exception counts as
    not yet); else the case fails saying WHAT and the last answer."""
    deadline = time.monotonic() + seconds
    last = None
    while True:
        try:
            last = check()
            if last:
                return last
        except (OSError, ValueError) as e:
            last = e
        if time.monotonic() > deadline:
            pytest.fail("%s: not within %ds (last: %r)" % (what, seconds, last))
        time.sleep(interval)


class Server:
    """One server process on a free port; ARGS_OF(port) gives its command."""

    def __init__(self, args_of, ready_path, log_path):
        self.port = free_port()
        self.url = "http://%s:%d" % (LOOPBACK, self.port)
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(args_of(self.port), stdout=self.log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            wait_until(lambda: self.alive() and get(self.url + ready_path) is not None,
                       "%s answering on %s" % (os.path.basename(args_of(0)[0]), self.url))
        except BaseException:
            self.stop()
            raise

    def alive(self):
        if self.proc.poll() is not None:
            raise AssertionError("exited with %d; its log: %s" % (
                self.proc.returncode, open(self.log.name, "rb").read()[-2000:]))
        return True

    def stop(self):
        stop_process(self.proc)
        self.log.close()


def node_exporter(textfile_dir, log_path):
    """node_exporter with the textfile collector alone, reading TEXTFILE_DIR."""
    return Server(lambda port: [NODE_EXPORTER, "--web.listen-address=%s:%d" % (LOOPBACK, port),
                                "--collector.disable-defaults", "--collector.textfile",
                                "--collector.textfile.directory=" + str(textfile_dir),
                                "--web.disable-exporter-metrics"],
                  "/metrics", log_path)


def prometheus(config_path, data_dir, log_path):
    return Server(lambda port: [PROMETHEUS, "--config.file=" + str(config_path),
                                "--storage.tsdb.path=" + str(data_dir),
                                "--web.listen-address=%s:%d" % (LOOPBACK, port)],
                  "/-/ready", log_path)


def promql(server, expr):
    """The instant vector of EXPR as {labels as a sorted tuple: value}."""
    body = json.loads(get(server.url + "/api/v1/query?" +
                          urllib.parse.urlencode({"query": expr})))
    assert body["status"] == "success", body
    return {tuple(sorted(s["metric"].items())): float(s["value"][1])
            for s in body["data"]["result"]}


LABEL = re.compile(r'(\w+)="((?:[^"\\]|\\.)*)"')


def samples(text, prefix=""):
    """A scrape's samples whose names start with PREFIX, as {(name, sorted
    label items): value}."""
    found = {}
    for line in text.splitlines():
        if not line.startswith(prefix) or line.startswith("#"):
            continue
        series, _, value = line.rpartition(" ")
        name, _, labels = series.partition("{")
        pairs = tuple(sorted((k, json.loads('"%s"' % v)) for k, v in LABEL.findall(labels)))
        found[(name, pairs)] = float(value)
    return found
