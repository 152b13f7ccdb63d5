# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""The timer's units as systemd reads them: systemd-analyze verify finds no
fault in them, off a running systemd, in a root that holds this build's
program where the service runs it and its man page."""

import os
import re
import shutil
import subprocess

import pytest

UNITS = os.environ["ZSC_UNITS"].split()
ANALYZE = os.environ.get("ZSC_SYSTEMD_ANALYZE", "")
QUERY = os.environ["ZSC_QUERY"]
MAN = os.environ["ZSC_QUERY_MAN"]
# The host's own units, for the targets the ones verified name.
SYSTEM_UNITS = "/lib/systemd/system"

pytestmark = pytest.mark.skipif(not ANALYZE, reason="scripts/setup.sh test installs systemd")


def unit_text(name):
    return open([u for u in UNITS if u.endswith(name)][0]).read()


def verify(tmp_path, service_text, timer_text):
    """systemd-analyze verify of the two units installed in a root of their own."""
    root = tmp_path / "root"
    unit_dir = root / "etc" / "systemd" / "system"
    shutil.copytree(SYSTEM_UNITS, root / "usr" / "lib" / "systemd" / "system", symlinks=True)
    unit_dir.mkdir(parents=True)
    (unit_dir / "zem-stream-metrics.service").write_text(service_text)
    (unit_dir / "zem-stream-metrics.timer").write_text(timer_text)
    # Each program the service runs: this build's query, and the host's others.
    for program in re.findall(r"^Exec\w+=[-@:+!]*(\S+)", unit_text(".service"), re.M):
        (root / program.lstrip("/")).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(QUERY if program.endswith("/zem-stream-query") else program,
                    root / program.lstrip("/"))
    man_dir = tmp_path / "man" / "man1"
    man_dir.mkdir(parents=True)
    shutil.copy(MAN, man_dir)
    proc = subprocess.run([ANALYZE, "verify", "--root=" + str(root),
                           "zem-stream-metrics.service", "zem-stream-metrics.timer"],
                          env=dict(os.environ, MANPATH=str(tmp_path / "man"),
                                   SYSTEMD_LOG_LEVEL="notice"),
                          capture_output=True, text=True, timeout=60)
    return proc.returncode, proc.stdout + proc.stderr


def test_units_verify(tmp_path):
    assert verify(tmp_path, unit_text(".service"), unit_text(".timer")) == (0, "")


@pytest.mark.parametrize("unit, old, new", [
    pytest.param(".service", "ExecStart=", "ExecStart=/nowhere/", id="program missing"),
    pytest.param(".service", "Type=oneshot", "Type=oneshots", id="bad setting"),
    pytest.param(".timer", "OnUnitActiveSec=15s", "OnUnitActiveSec=15q", id="bad interval"),
    pytest.param(".timer", "man:zem-stream-query(1)", "man:zem-stream-queries(1)",
                 id="man page missing"),
])
def test_verify_finds(tmp_path, unit, old, new):
    texts = {u: unit_text(u) for u in (".service", ".timer")}
    texts[unit] = texts[unit].replace(old, new, 1)
    rc, out = verify(tmp_path, texts[".service"], texts[".timer"])
    assert out != "", (rc, out)


def test_timer():
    """Every 15 seconds, off until enabled (the package enables nothing)."""
    timer = unit_text(".timer")
    assert re.findall(r"^(OnUnitActiveSec|WantedBy)=(.*)$", timer, re.M) == [
        ("OnUnitActiveSec", "15s"), ("WantedBy", "timers.target")]
    assert re.search(r"^ExecStart=\S+/zem-stream-query --format=prometheus .*--output="
                     r"/run/zem-stream-metrics/zem-stream.prom$",
                     unit_text(".service"), re.M)


def test_link_made_once(tmp_path):
    """The service's link in node_exporter's folder: made in place of the
    file an older version wrote there, then left alone, so that a run writes
    nothing to the device's flash."""
    command = re.search(r"^ExecStartPost=/bin/sh -c '(.*)'$", unit_text(".service"), re.M).group(1)
    folder, run = tmp_path / "node-exporter", tmp_path / "run"
    folder.mkdir()
    run.mkdir()
    command = command.replace("/var/lib/prometheus/node-exporter", str(folder)).replace(
        "/run/zem-stream-metrics", str(run))
    link = folder / "zem-stream.prom"
    link.write_text("zem_streams_up 1\n")
    subprocess.run(["sh", "-c", command], check=True, timeout=10)
    assert os.readlink(link) == str(run / "zem-stream.prom")
    os.utime(link, (1, 1), follow_symlinks=False)
    made = os.lstat(link).st_ino
    subprocess.run(["sh", "-c", command], check=True, timeout=10)
    assert (os.lstat(link).st_ino, os.lstat(link).st_mtime) == (made, 1)


# The highest overall exposure systemd-analyze may give the service, in its
# tenths (2.0).
EXPOSURE_THRESHOLD = 20


def test_service_exposure_within_threshold():
    """systemd-analyze security on the built unit, off a running systemd
    (--offline and --threshold since systemd 250)."""
    service = [u for u in UNITS if u.endswith(".service")][0]
    proc = subprocess.run([ANALYZE, "security", "--offline=yes",
                           "--threshold=%d" % EXPOSURE_THRESHOLD, service],
                          capture_output=True, text=True, timeout=60)
    level = re.search(r"Overall exposure level for \S+: (\d+\.\d)", proc.stdout)
    assert proc.returncode == 0 and level and float(level.group(1)) <= 2.0, \
        proc.stdout[-3000:] + proc.stderr
