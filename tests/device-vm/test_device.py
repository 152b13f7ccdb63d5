# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""The device booted: a copy of scripts/device-vm.sh's Debian 13 armhf image
under qemu-system-arm (TCG), its sshd and node_exporter forwarded to free
loopback ports, checked from this machine in order: the system up, the tool
by hand, Ansible as the operator becoming root, the timer under systemd,
Prometheus scraping the device, and an upgrade in place."""

import json
import os
import re
import shlex
import shutil
import subprocess
import time

import pytest

from engines import LOOPBACK, free_port, prometheus, promql, samples, wait_until
from zemtest import stop_process

IMAGE = os.environ.get("ZSC_VM_IMAGE", "")
ROOT = os.environ.get("ZSC_ROOT", "")
pytestmark = pytest.mark.skipif(bool(os.environ.get("ZSC_VM_SKIP")) or not IMAGE,
                                reason=os.environ.get("ZSC_VM_SKIP") or "no image")
# The operator's account, who may become root through sudo.
USER = "ops"
CAP = 2000000
TIMER = "zem-stream-metrics.timer"
SERVICE = "zem-stream-metrics.service"
# The file, in memory, and node_exporter's link to it.
PROM = "/run/zem-stream-metrics/zem-stream.prom"
LINK = "/var/lib/prometheus/node-exporter/zem-stream.prom"
# Units that may fail on this machine without telling anything of the
# device: none so far.
HARMLESS = set()


class Device:
    """The booted copy: ssh as the operator, and its forwarded ports."""

    def __init__(self, folder):
        self.folder = folder
        self.ssh_port, self.metrics_port = free_port(), free_port()
        self.key = os.path.join(IMAGE, "ops")
        self.known = os.path.join(folder, "known_hosts")
        with open(os.path.join(IMAGE, "host_key.pub")) as f:
            host_key = " ".join(f.read().split()[:2])
        with open(self.known, "w") as f:
            f.write("[%s]:%d %s\n" % (LOOPBACK, self.ssh_port, host_key))
        self.ssh_args = ["-F", "/dev/null", "-o", "UserKnownHostsFile=" + self.known,
                         "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
                         "-o", "ConnectTimeout=20", "-i", self.key]
        disk = os.path.join(folder, "disk.img")
        subprocess.run(["cp", "--sparse=always", os.path.join(IMAGE, "disk.img"), disk],
                       check=True, timeout=600)
        self.console = open(os.path.join(folder, "console.log"), "wb")
        forward = "hostfwd=tcp:%s:%d-:22,hostfwd=tcp:%s:%d-:9100" % (
            LOOPBACK, self.ssh_port, LOOPBACK, self.metrics_port)
        self.proc = subprocess.Popen([
            "qemu-system-arm", "-M", "virt,highmem=off", "-cpu", "cortex-a15", "-smp", "2",
            "-m", "1024", "-nographic", "-monitor", "none", "-serial", "stdio",
            "-kernel", os.path.join(IMAGE, "vmlinuz"), "-initrd", os.path.join(IMAGE, "initrd.img"),
            "-append", "root=LABEL=root ro console=ttyAMA0",
            "-drive", "if=none,file=%s,format=raw,id=hd" % disk,
            "-device", "virtio-blk-pci,drive=hd",
            "-netdev", "user,id=net,restrict=on," + forward, "-device", "virtio-net-pci,netdev=net,romfile="],
            stdin=subprocess.DEVNULL, stdout=self.console, stderr=subprocess.STDOUT)

    def ssh(self, command, timeout=120):
        return subprocess.run(["ssh", "-p", str(self.ssh_port)] + self.ssh_args +
                              [USER + "@" + LOOPBACK, command],
                              capture_output=True, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)

    def root(self, command, timeout=120):
        """COMMAND as root through the operator's sudo; its standard output."""
        r = self.ssh("sudo sh -c " + shlex.quote(command), timeout=timeout)
        assert r.returncode == 0, r
        return r.stdout

    def copy_in(self, path, to):
        r = subprocess.run(["scp", "-P", str(self.ssh_port)] + self.ssh_args +
                           [path, "%s@%s:%s" % (USER, LOOPBACK, to)],
                           capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
        assert r.returncode == 0, r

    def up(self):
        if self.proc.poll() is not None:
            raise AssertionError("qemu ended with %d; its console: %s" % (
                self.proc.returncode, open(self.console.name, "rb").read()[-3000:]))
        return self.ssh("true", timeout=60).returncode == 0

    def stop(self):
        """Powered off from inside, within a bound; else qemu is ended by its pid."""
        if self.proc.poll() is None:
            try:
                self.ssh("sudo systemctl poweroff", timeout=30)
                self.proc.wait(timeout=120)
            except subprocess.TimeoutExpired:
                stop_process(self.proc)
        self.console.close()
        os.unlink(os.path.join(self.folder, "disk.img"))


@pytest.fixture(scope="module")
def device(tmp_path_factory):
    d = Device(str(tmp_path_factory.mktemp("device")))
    try:
        wait_until(d.up, "the device's sshd", seconds=900, interval=5)
        yield d
    finally:
        d.stop()


def test_system_is_running(device):
    state = device.ssh("timeout 600 systemctl is-system-running --wait", timeout=660)
    failed = device.root("systemctl --failed --plain --no-legend | awk '{ print $1 }'").split()
    assert (state.stdout.strip() == "running" or
            state.stdout.strip() == "degraded" and set(failed) <= HARMLESS), (state, failed)
    assert set(failed) <= HARMLESS, failed
    assert device.ssh("command -v python3 || ls /usr/bin/python3*").returncode != 0


def test_tool_by_hand_prints_the_demo_table(device):
    with open(os.path.join(ROOT, "README.md")) as f:
        table = re.search(r"^\$ scripts/demo.sh --list\n(.*?)^```$", f.read(), re.S | re.M)[1]
    r = device.ssh("zem-stream-ctrl -l")
    assert (r.returncode, re.sub(r"\x1b\[[0-9;]*m", "", r.stdout), r.stderr) == (0, table, "")


@pytest.fixture(scope="module")
def ansible(device, tmp_path_factory):
    """ansible-playbook PLAY as the operator, the collection built and
    installed as ansible/README.md says; each run's recap."""
    home = tmp_path_factory.mktemp("ansible")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ANSIBLE_", "ZEM_"))}
    env.update(HOME=str(home), ANSIBLE_CONFIG=str(home / "ansible.cfg"), ANSIBLE_NOCOLOR="1",
               PYTHONDONTWRITEBYTECODE="1")
    build = subprocess.run(["ansible-galaxy", "collection", "build", os.path.join(ROOT, "ansible"),
                            "--output-path", str(home)], env=env, capture_output=True, text=True,
                           timeout=120)
    assert build.returncode == 0, build
    tarball, = home.glob("zem-stream_ctrl-*.tar.gz")
    install = subprocess.run(["ansible-galaxy", "collection", "install", "-p",
                              str(home / "collections"), str(tarball)],
                             env=env, capture_output=True, text=True, timeout=120)
    assert install.returncode == 0, install
    inventory = {"devices": {"hosts": {"device": {
        "ansible_host": LOOPBACK, "ansible_port": device.ssh_port, "ansible_user": USER,
        "ansible_python_interpreter": "/nonexistent/python3",
        "ansible_ssh_private_key_file": device.key,
        "ansible_ssh_common_args": shlex.join(device.ssh_args)}}}}
    (home / "inventory.json").write_text(json.dumps(inventory))
    (home / "ansible.cfg").write_text("\n".join([
        "[defaults]", "inventory = %s" % (home / "inventory.json"),
        "collections_path = %s" % (home / "collections"), "retry_files_enabled = false",
        "[ssh_connection]", "ssh_args = -o ControlMaster=no", ""]))

    def play(name):
        r = subprocess.run(["ansible-playbook", os.path.join(os.path.dirname(__file__), name)],
                           env=env, capture_output=True, text=True, timeout=900)
        line = re.search(r"^device\s+: (ok=.*)$", r.stdout, re.M)
        assert line, r
        return r, dict(re.findall(r"(\w+)=(\d+)", line[1]))
    return play


def test_ansible_enables_the_timer(device, ansible):
    r, recap = ansible("timer.yml")
    assert r.returncode == 0 and recap["changed"] != "0", r.stdout + r.stderr
    assert device.ssh("systemctl is-active %s && systemctl is-enabled %s" % (TIMER, TIMER)
                      ).returncode == 0
    r, recap = ansible("timer.yml")
    assert r.returncode == 0 and recap["changed"] == "0", r.stdout + r.stderr


def test_ansible_caps_the_bitrates(device, ansible):
    r, recap = ansible("cap.yml")
    assert r.returncode == 0 and recap["changed"] != "0", r.stdout + r.stderr
    assert max(bitrates(device).values()) == CAP
    r, recap = ansible("cap.yml")
    assert r.returncode == 0 and recap["changed"] == "0", r.stdout + r.stderr


def bitrates(device):
    r = device.ssh("zem-stream-query -m settings -s bitrate")
    assert r.returncode == 0, r
    return {s["id"]: s["settings"]["bitrate"] for s in json.loads(r.stdout)
            if "bitrate" in s.get("settings", {})}


def starts(device):
    """When the service started in this boot, in seconds."""
    out = device.root("journalctl -b -o short-unix -u %s | grep ' Starting '" % SERVICE)
    return [float(line.split()[0]) for line in out.splitlines()]


def test_timer_fires_and_writes_the_file_whole(device):
    """The service runs at the timer's interval; each run replaces the file
    in /run (a new inode beside the last one's: not written in place) and
    every file read is whole; node_exporter's link to it is made once; the
    journal holds no error of the unit."""
    files, links = [], set()
    deadline = time.monotonic() + 75
    while time.monotonic() < deadline:
        link, head, text = device.root("echo $(stat -c %%i %s) $(readlink %s) && "
                                       "stat -c '%%i %%Y' %s && cat %s"
                                       % (LINK, LINK, PROM, PROM)).split("\n", 2)
        links.add(link)
        if not files or files[-1][0] != head:
            files.append((head, text))
        time.sleep(2)
    assert len(files) >= 4, files
    link, = links
    assert link.split()[1:] == [PROM], link
    inodes = [head.split()[0] for head, _ in files]
    assert all(a != b for a, b in zip(inodes, inodes[1:])), inodes
    for _, text in files:
        check = subprocess.run(["promtool", "check", "metrics"], input=text, text=True,
                               capture_output=True, timeout=60)
        assert (check.returncode, check.stderr) == (0, ""), check
        assert len(samples(text, "zem_stream_info")) == 8, text
    times = starts(device)[-4:]
    gaps = [b - a for a, b in zip(times, times[1:])]
    # 15 s after the last run began, within the timer's accuracy of 1 s,
    # and the emulated device's slowness.
    assert len(gaps) == 3 and all(14 <= g <= 20 for g in gaps), gaps
    journal = device.root("journalctl -b -o cat -p err -u %s -u %s" % (SERVICE, TIMER))
    assert journal == "", journal
    sandbox = device.root("systemctl show -p ProtectSystem -p ReadWritePaths %s" % SERVICE)
    assert "ProtectSystem=strict" in sandbox and "/var/lib/prometheus/node-exporter" in sandbox


@pytest.fixture(scope="module")
def scraper(device, tmp_path_factory):
    folder = tmp_path_factory.mktemp("prometheus")
    (folder / "prometheus.yml").write_text(
        "global: {scrape_interval: 2s}\nscrape_configs:\n  - job_name: device\n"
        "    static_configs:\n      - targets: ['%s:%d']\n" % (LOOPBACK, device.metrics_port))
    server = prometheus(folder / "prometheus.yml", folder / "data", folder / "prometheus.log")
    try:
        yield server
    finally:
        server.stop()


def test_prometheus_scrapes_the_device(device, scraper):
    wait_until(lambda: promql(scraper, 'up{job="device"} == 1'), "the device up", seconds=60)
    wait_until(lambda: promql(scraper, 'node_textfile_mtime_seconds{file=~".*zem-stream.prom"}'),
               "the zem file's mtime", seconds=60)
    measured = wait_until(lambda: promql(scraper, "zem_stream_bitrate_bytes_per_second"),
                          "the measured bitrate", seconds=60)
    assert len(measured) == 8, measured
    assert list(promql(scraper, "node_textfile_scrape_error").values()) == [0.0]


def test_prometheus_shows_the_cap(device, scraper):
    # The gauge is in bytes per second, the cap in bits.
    expr = "max(zem_stream_configured_bitrate_bytes_per_second) == %d" % (CAP // 8)
    wait_until(lambda: promql(scraper, expr), expr, seconds=60)


def bumped(deb, folder):
    """The same build as DEB with its version bumped: 0.1.0-1~device to
    0.1.0-1~device.1, above it and still the device build's."""
    tree = os.path.join(folder, "tree")
    subprocess.run(["dpkg-deb", "-R", deb, tree], check=True, timeout=120)
    control = os.path.join(tree, "DEBIAN", "control")
    with open(control) as f:
        text = f.read()
    text = re.sub(r"^Version: (.*)$", r"Version: \g<1>.1", text, flags=re.M)
    with open(control, "w") as f:
        f.write(text)
    out = os.path.join(folder, "bumped.deb")
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", tree, out], check=True, timeout=120,
                   capture_output=True)
    shutil.rmtree(tree)
    return out


def test_upgrade_keeps_the_timer_active(device, tmp_path):
    assert device.ssh("systemctl is-active %s" % TIMER).returncode == 0
    deb, = [os.path.join(os.environ["ZSC_VM_DEBS"], f) for f in os.listdir(os.environ["ZSC_VM_DEBS"])
            if f.startswith("zem-stream-query_")]
    device.copy_in(bumped(deb, str(tmp_path)), "/tmp/zem-stream-query.deb")
    before = device.root("dpkg-query -W -f '${Version}' zem-stream-query")
    assert before.endswith("~device"), before
    device.root("dpkg -i /tmp/zem-stream-query.deb && rm /tmp/zem-stream-query.deb")
    assert device.root("dpkg-query -W -f '${Version}' zem-stream-query") == before + ".1"
    r = device.ssh("systemctl is-active %s" % TIMER)
    assert r.stdout.strip() == "active", r
    count = len(starts(device))
    wait_until(lambda: len(starts(device)) > count, "a run after the upgrade", seconds=60,
               interval=2)
