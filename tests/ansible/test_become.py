# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""become over real ssh, with real sudo and su: an operator logs in
unprivileged to a device whose service file only root (or another account)
may change. Each host of the inventory is one way of logging in and
becoming; its tools are wrappers that start the runner on that host's own
service file after become, as the tools on a device would find the
service. The accounts, the sudoers file and the device's folder are made
for the run, under names of their own, and removed after it."""

import grp
import json
import os
import pwd
import secrets
import shlex
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from zemtest import QUERY, RUNNER, fault, service, stop_process, stream
from sshfleet import (SSHD, Run, ansible_env, free_port, keygen, sshd_privsep, start_sshd,
                      wait_listening)

CTRL = os.environ.get("ZSC_BIN", os.path.join(os.path.dirname(QUERY), "zem-stream-ctrl"))
SUDOERS_D = "/etc/sudoers.d"



def reachable_by_all(path):
    """Whether every folder above PATH lets any account through, as the test's
    accounts must reach the built programs (not so in a clone under /root)."""
    folder = os.path.dirname(os.path.abspath(path))
    while True:
        if not os.stat(folder).st_mode & 0o001:
            return False
        if folder == "/":
            return True
        folder = os.path.dirname(folder)


pytestmark = [pytest.mark.skipif(
    os.getuid() != 0 or not all(map(shutil.which, ("sudo", "su", "useradd", "userdel",
                                                   "chpasswd", "visudo", "ansible-playbook")))
    or not os.access(SSHD, os.X_OK),
    reason="needs root (to make the accounts), sudo, su, shadow's tools, ansible-core and sshd"),
    pytest.mark.skipif(not all(map(reachable_by_all, (RUNNER, QUERY, CTRL))),
                       reason="the built programs are in a folder other accounts cannot enter")]

START = [stream(1, {"bitrate": 4000000})]
BUSY = fault("stream_set_settings", "encoder busy", stream=1)


class Accounts:
    """An operator, who logs in, and a lesser account; each with a password,
    the operator's sudo rules in a file of their own. Names carry a random
    tag, so overlapping runs never share one."""

    def __init__(self, home):
        tag = secrets.token_hex(3)
        self.operator, self.other = "zsco" + tag, "zscb" + tag
        self.passwords = {}
        self.sudoers = os.path.join(SUDOERS_D, "zsc-test-" + tag)
        self.home = home
        self.made = []

    def make(self):
        for name in (self.operator, self.other):
            # A system account: no subordinate ids, no mail spool, no home made.
            subprocess.run(["useradd", "--system", "--no-create-home", "--user-group",
                            "--home-dir", self.home, "--shell", "/bin/sh", name],
                           check=True, capture_output=True, timeout=30)
            self.made.append(name)
            self.passwords[name] = secrets.token_urlsafe(12)
            subprocess.run(["chpasswd"], input="%s:%s\n" % (name, self.passwords[name]),
                           text=True, check=True, capture_output=True, timeout=30)
        rules = ("%s ALL=(root) NOPASSWD: ALL\n%s ALL=(%s) ALL\n"
                 % (self.operator, self.operator, self.other))
        fd, path = tempfile.mkstemp(dir=SUDOERS_D, prefix=".zsc-test-")
        with os.fdopen(fd, "w") as f:
            f.write(rules)
        try:
            os.chmod(path, 0o440)
            subprocess.run(["visudo", "-cf", path], check=True, capture_output=True, timeout=30)
            # sudo reads no file whose name holds a dot: the rules count from here.
            os.rename(path, self.sudoers)
        finally:
            if os.path.exists(path):
                os.remove(path)

    def remove(self):
        if os.path.exists(self.sudoers):
            os.remove(self.sudoers)
        for name in reversed(self.made):
            # userdel refuses (8) while a session of the account is still ending.
            deadline = time.monotonic() + 10
            while subprocess.run(["userdel", name], capture_output=True, timeout=30).returncode == 8 \
                    and time.monotonic() < deadline:
                time.sleep(0.1)
            try:
                grp.getgrnam(name)
                subprocess.run(["groupdel", name], capture_output=True, timeout=30)
            except KeyError:
                pass
        left = [n for n in self.made if n in {p.pw_name for p in pwd.getpwall()}]
        assert not left, "accounts left behind: %s" % left

    def uid(self, name):
        return pwd.getpwnam(name).pw_uid


# Each host: who logs in, how it becomes whom, whose service file it changes
# (its folder that account's alone), and faults in it.
HOSTS = {
    "plain": dict(login="operator", owner="root"),
    "sudo": dict(login="operator", owner="root", become=dict(method="sudo")),
    "sudo-busy": dict(login="operator", owner="root", become=dict(method="sudo"), faults=[BUSY]),
    "sudo-other": dict(login="operator", owner="other",
                       become=dict(method="sudo", user="other", password="operator")),
    "su-other": dict(login="operator", owner="other",
                     become=dict(method="su", user="other", password="other")),
    "root-su-other": dict(login="root", owner="other", become=dict(method="su", user="other")),
}


class BecomeDevice:
    """One sshd on a loopback port, and a folder for each host: its service
    file, and its tools, which run the runner on that file."""

    def __init__(self, folder, accounts):
        self.folder = folder
        self.accounts = accounts
        self.proc = None
        self.key = os.path.join(folder, "client_key")
        self.host_key = os.path.join(folder, "host_key")

    def name(self, who):
        return {"operator": self.accounts.operator, "other": self.accounts.other}.get(who, who)

    def lay_out(self):
        for host, h in HOSTS.items():
            owner = pwd.getpwnam(self.name(h["owner"]))
            svc = os.path.join(self.folder, host)
            os.mkdir(svc, 0o755)
            self.write(os.path.join(svc, "service.gv"),
                       service(START, faults=h.get("faults", [])), 0o644)
            os.chown(os.path.join(svc, "service.gv"), owner.pw_uid, owner.pw_gid)
            os.chown(svc, owner.pw_uid, owner.pw_gid)
            bin_folder = os.path.join(self.folder, host + "-bin")
            os.mkdir(bin_folder, 0o755)
            for tool, program in (("ctrl", CTRL), ("query", QUERY)):
                self.write(os.path.join(bin_folder, tool), "#!/bin/sh\nexec %s --service %s -- %s \"$@\"\n" % (
                    shlex.quote(RUNNER), shlex.quote(os.path.join(svc, "service.gv")),
                    shlex.quote(program)), 0o755)

    @staticmethod
    def write(path, text, mode):
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(path, mode)

    def start(self):
        keygen(self.host_key)
        keygen(self.key)
        authorized = os.path.join(self.folder, "authorized_keys")
        shutil.copy(self.key + ".pub", authorized)
        os.chmod(authorized, 0o644)
        config = os.path.join(self.folder, "sshd_config")
        pid_file = os.path.join(self.folder, "sshd.pid")
        for _ in range(3):
            self.port = free_port()
            self.write(config, "\n".join([
                "ListenAddress 127.0.0.1", "Port %d" % self.port, "HostKey " + self.host_key,
                "PidFile " + pid_file, "AuthorizedKeysFile " + authorized, "StrictModes no",
                "UsePAM no", "PasswordAuthentication no", "KbdInteractiveAuthentication no",
                "PermitRootLogin prohibit-password", "LogLevel ERROR",
                "AllowUsers root " + self.accounts.operator, ""]), 0o600)
            self.proc = start_sshd(config, os.path.join(self.folder, "sshd.log"))
            if wait_listening(pid_file, self.proc):
                return
            stop_process(self.proc)
        raise AssertionError("no sshd came up")

    def stop(self):
        if self.proc:
            stop_process(self.proc)

    def inventory(self):
        with open(self.host_key + ".pub") as f:
            known = os.path.join(self.folder, "known_hosts")
            self.write(known, "[127.0.0.1]:%d %s" % (self.port, f.read()), 0o644)
        ssh_args = ["-F", "/dev/null", "-o", "UserKnownHostsFile=" + known,
                    "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "ControlMaster=no"]
        hosts = {}
        for host, h in HOSTS.items():
            bin_folder = os.path.join(self.folder, host + "-bin")
            v = {"ansible_port": self.port, "ansible_user": self.name(h["login"]),
                 "zem_stream_ctrl": os.path.join(bin_folder, "ctrl"),
                 "zem_stream_query": os.path.join(bin_folder, "query")}
            become = h.get("become")
            if become:
                v.update(ansible_become=True, ansible_become_method=become["method"],
                         ansible_become_user=self.name(become.get("user", "root")))
                if "password" in become:
                    v["ansible_become_password"] = self.accounts.passwords[self.name(become["password"])]
            hosts[host] = v
        inventory = {"devices": {"vars": {
            "ansible_connection": "ssh", "ansible_host": "127.0.0.1",
            "ansible_python_interpreter": "/nonexistent/python3",
            "ansible_ssh_private_key_file": self.key,
            "ansible_ssh_common_args": shlex.join(ssh_args)}, "hosts": hosts}}
        path = os.path.join(self.folder, "inventory.json")
        self.write(path, json.dumps(inventory), 0o600)
        return path

    def service_file(self, host):
        return os.path.join(self.folder, host, "service.gv")


PLAY = """
- name: A cap, and who the tools ran as
  hosts: devices
  gather_facts: false
  tasks:
    - name: Cap
      zem.stream_ctrl.stream:
        id: 1
        bitrate: 2000000
"""


@pytest.fixture(scope="module")
def become_run(tmp_path_factory, collections):
    """The play run once on every host; the folder, readable by the
    accounts, is removed with them whatever happens."""
    folder = tempfile.mkdtemp(prefix="zsc-become-")
    os.chmod(folder, 0o755)
    accounts = Accounts(folder)
    device = BecomeDevice(folder, accounts)
    # meson's timeout ends a test with SIGTERM: unwound, the accounts still go.
    before = signal.signal(signal.SIGTERM, stop_on_term)
    try:
        with sshd_privsep():
            yield from play_once(tmp_path_factory, collections, folder, accounts, device)
    finally:
        signal.signal(signal.SIGTERM, before)


def stop_on_term(signum, frame):
    raise SystemExit("ended by SIGTERM")


def play_once(tmp_path_factory, collections, folder, accounts, device):
    try:
        accounts.make()
        device.lay_out()
        device.start()
        home = tmp_path_factory.mktemp("become-home")
        playbook = home / "play.yml"
        playbook.write_text(PLAY)
        (home / "ansible.cfg").write_text("\n".join([
            "[defaults]", "inventory = " + device.inventory(), "collections_path = " + collections,
            "callback_plugins = " + os.path.join(os.path.dirname(__file__), "callbacks"),
            "callbacks_enabled = zsc_results", "retry_files_enabled = false",
            "host_key_checking = true", "forks = 6",
            # No control master: it would outlive the run, and keep the accounts in use.
            "[ssh_connection]", "ssh_args = -o ControlMaster=no", ""]))
        env = ansible_env(home)
        env["ZSC_RESULTS"] = str(home / "results.jsonl")
        proc = subprocess.run(["ansible-playbook", str(playbook)], env=env, cwd=str(home),
                              capture_output=True, text=True, timeout=240)
        yield Run(proc, env["ZSC_RESULTS"]), device, accounts
    finally:
        device.stop()
        try:
            accounts.remove()
        finally:
            shutil.rmtree(folder, ignore_errors=True)


def owner_and_bitrate(device, host):
    path = device.service_file(host)
    from gi.repository import GLib
    with open(path, encoding="utf-8") as f:
        state = GLib.Variant.parse(None, f.read(), None, None).unpack()
    return os.stat(path).st_uid, state["streams"][0]["settings"]["bitrate"]


def test_without_become_the_host_fails_in_the_tools_words(become_run):
    r, device, _ = become_run
    result = r.of("plain", "Cap")
    assert result["status"] == "failed" and result["result"]["rc"] == 1, result
    msg = result["result"]["msg"]
    assert msg.startswith("zem-stream-ctrl: ") and "Permission denied" in msg, msg
    assert owner_and_bitrate(device, "plain") == (0, 4000000)


@pytest.mark.parametrize("host, who", [
    ("sudo", "root"), ("sudo-other", "other"), ("su-other", "other"), ("root-su-other", "other")])
def test_with_become_the_tools_run_as_the_account_become(become_run, host, who):
    """The file the tool wrote is that account's: the stand-in replaces it
    with a new one, made by the process that changed it."""
    r, device, accounts = become_run
    result = r.of(host, "Cap")
    assert result["status"] == "ok" and result["result"]["changed"], (result, r)
    uid = 0 if who == "root" else accounts.uid(accounts.other)
    assert owner_and_bitrate(device, host) == (uid, 2000000)


def test_standard_error_stays_apart_under_become(become_run):
    r, device, _ = become_run
    result = r.of("sudo-busy", "Cap")["result"]
    assert (result["msg"], result["rc"], result["stdout"]) == (
        "zem-stream-ctrl: Failed to set bitrate for stream 1: encoder busy", 1, ""), result
    assert owner_and_bitrate(device, "sudo-busy") == (0, 4000000)
