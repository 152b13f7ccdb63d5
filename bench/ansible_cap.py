#!/usr/bin/env python3

# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""The Ansible collection's cap play (ansible/README.md, cap-bitrates.yml)
timed over real ssh on simulated devices: one device with 1, 100 and 500
streams above the cap, the device commands its task makes; then 1, 25 and
50 devices with -f 25. Writes its section of bench/results.md (or prints
it with --print).

Usage: bench/ansible_cap.py [--build build/native] [--print]
"""

import argparse
import os
import platform
import re
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SECTION = "## Ansible: the cap play"
STREAMS = (1, 100, 500)
DEVICES = (1, 25, 50)
FLEET_STREAMS = 20
FORKS = 25
CAP = 2000000
# Each time is the median of this many runs: the machine may be shared.
REPEATS = 3


def setup(build):
    """The build's runner and query for the devices, before the helpers read them."""
    os.environ.update(ZSC_STANDIN=os.path.join(build, "standin", "runner", "zem-standin"),
                      ZSC_QUERY=os.path.join(build, "src", "zem-stream-query"),
                      ZSC_SOURCE_ROOT=ROOT)
    sys.path.insert(0, os.path.join(ROOT, "tests", "lib"))


def service_text(n):
    from zemtest import service, stream
    return service([stream(i, {"bitrate": 4000000 + i}) for i in range(1, n + 1)])


def cap_playbook(folder):
    with open(os.path.join(ROOT, "ansible", "README.md"), encoding="utf-8") as f:
        block = re.search(r"```yaml\n(# cap-bitrates.yml\n.*?)```", f.read(), re.S).group(1)
    path = os.path.join(folder, "cap-bitrates.yml")
    with open(path, "w", encoding="utf-8") as f:
        f.write(block)
    return path


def timed_play(fleet, *args):
    start = time.monotonic()
    r = fleet.play(*args, timeout=900)
    return r, time.monotonic() - start


def one_device(folder, collections):
    """Each N: the wall time, the device commands of the task, the tool's
    runs, and the device commands of a second run, which changes nothing."""
    from sshfleet import Fleet
    fleet = Fleet(folder, ["cam"])
    rows = []
    try:
        fleet.start(collections)
        playbook = cap_playbook(folder)
        d = fleet.devices["cam"]
        for n in STREAMS:
            walls = []
            for _ in range(REPEATS):
                fleet.reset({"cam": service_text(n)})
                r, wall = timed_play(fleet, playbook)
                assert r.rc == 0 and r.recap["cam"]["changed"] == "1", r
                walls.append(wall)
            wall = statistics.median(walls)
            commands, runs = d.device_commands(), len(d.commands("zem-stream-ctrl"))
            again, wall_again = timed_play(fleet, playbook)
            assert again.rc == 0 and again.recap["cam"]["changed"] == "0", again
            rows.append((n, commands, runs, wall, d.device_commands(), wall_again,
                         tools_alone(folder, n)))
    finally:
        fleet.stop()
    return rows


def tools_alone(folder, n):
    """The wall time of the same n changes run on the device itself, with no
    ssh and no Ansible: the simulated service's own share."""
    import subprocess
    from zemtest import RUNNER
    path = os.path.join(folder, "alone.gv")
    with open(path, "w", encoding="utf-8") as f:
        f.write(service_text(n))
    loop = 'i=1; while [ "$i" -le %d ]; do zem-stream-ctrl -i "$i" --bitrate=%d; i=$((i+1)); done' % (
        n, CAP)
    start = time.monotonic()
    subprocess.run([RUNNER, "--service", path, "--", "/bin/sh", "-c", loop], check=True, timeout=600)
    wall = time.monotonic() - start
    os.remove(path)
    return wall


def many_devices(folder, collections):
    """Each number of devices: the wall time of the cap with -f 25."""
    from sshfleet import Fleet
    names = ["dev%02d" % i for i in range(max(DEVICES))]
    fleet = Fleet(folder, names, forks=FORKS)
    rows = []
    try:
        fleet.start(collections)
        playbook = cap_playbook(folder)
        for count in DEVICES:
            walls = []
            for _ in range(REPEATS):
                fleet.reset({name: service_text(FLEET_STREAMS) for name in names})
                r, wall = timed_play(fleet, "--limit", ",".join(names[:count]), playbook)
                assert r.rc == 0 and len(r.recap) == count, r
                assert all(c["changed"] == "1" for c in r.recap.values()), r
                walls.append(wall)
            wall = statistics.median(walls)
            most = max(fleet.devices[n].device_commands() for n in names[:count])
            rows.append((count, wall, most))
    finally:
        fleet.stop()
    return rows


def report(single, fleet, seconds):
    base = single[0][3]
    lines = [SECTION, "",
             "`bench/ansible_cap.py` runs the README's cap play (one task, `lower_only`) over real "
             "ssh, each device an sshd on loopback whose logins run the runner on its service "
             "file, every stream 4 Mbit/s or more against a cap of 2 Mbit/s. A device command is "
             "one login (one ssh command). Each time is the median of %d runs. Before this play was one task, the README's loop made "
             "a query, a change and a read-back per stream: 156.9 s for 295 streams on one "
             "recorder." % REPEATS, "",
             "| Streams above the cap | Device commands (task) | Tool runs | Wall time | "
             "× the 1-stream run | The changes on the device alone | Re-run: commands, wall time |",
             "|---|---|---|---|---|---|---|"]
    for n, commands, runs, wall, again, wall_again, alone in single:
        lines.append("| %d | %d | %d | %.2f s | %.2f | %.2f s | %d, %.2f s |" % (
            n, commands, runs, wall, wall / base, alone, again, wall_again))
    lines += ["", "%d streams on each device (all above the cap), `-f %d`:" % (FLEET_STREAMS, FORKS),
              "", "| Devices | Wall time | Per device | × one device | Most device commands on one |",
              "|---|---|---|---|---|"]
    one = fleet[0][1]
    for count, wall, most in fleet:
        lines.append("| %d | %.2f s | %.3f s | %.2f | %d |" % (count, wall, wall / count,
                                                               wall / one, most))
    worst = max(row[1] for row in single)
    lines += ["", "- **Device commands per task:** at most %d whatever N (target ≤ 3): %s." % (
                  worst, "met" if worst <= 3 else "missed"),
              "- **What grows with N:** the device's own work. Each change makes the stand-in "
              "read and write its whole service file again, so N changes cost N² on the "
              "simulated device (the column run there alone, with no ssh); Ansible's and "
              "ssh's part stays that of one stream.",
              "- **Growth:** 25 devices take %.2f × one device's time with 25 forks, 50 take "
              "%.2f × (two rounds of forks)." % (fleet[1][1] / one, fleet[2][1] / one), "",
              "Run on %s: %s, %d cores available (nproc); %s; %.0f s in all." % (
                  time.strftime("%Y-%m-%d %H:%M"), platform.processor() or platform.machine(),
                  os.cpu_count(), ansible_version(), seconds)]
    return "\n".join(lines) + "\n", worst


def ansible_version():
    from ansible.release import __version__
    return "ansible-core " + __version__


def write_section(text):
    """The results file with its Ansible section replaced by text."""
    path = os.path.join(HERE, "results.md")
    with open(path, encoding="utf-8") as f:
        old = f.read()
    keep = old.split("\n" + SECTION, 1)[0].rstrip("\n")
    with open(path, "w", encoding="utf-8") as f:
        f.write(keep + "\n\n" + text)
    print("bench: section written to %s" % path, file=sys.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "native"))
    parser.add_argument("--print", action="store_true", help="print the section, write nothing")
    opts = parser.parse_args()
    setup(os.path.abspath(opts.build))
    from sshfleet import build_collection, sshd_privsep
    start = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="zsc-bench-ansible-") as tmp, sshd_privsep():
        collections = build_collection(tmp)
        os.mkdir(os.path.join(tmp, "one"))
        os.mkdir(os.path.join(tmp, "many"))
        single = one_device(os.path.join(tmp, "one"), collections)
        fleet = many_devices(os.path.join(tmp, "many"), collections)
    text, worst = report(single, fleet, time.monotonic() - start)
    print(text)
    if not opts.print:
        write_section(text)
    return 0 if worst <= 3 else 1


if __name__ == "__main__":
    sys.exit(main())
