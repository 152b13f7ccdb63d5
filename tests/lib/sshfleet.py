# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""Simulated devices over real ssh for the Ansible collection's tests and
benchmark: each device an sshd on a loopback port whose logins run their
command through the runner on the device's own service file, with a trace;
the collection built and installed by ansible-galaxy; ansible-playbook run
with none of the caller's configuration."""

import contextlib
import fcntl
import functools
import glob
import json
import os
import pwd
import re
import shlex
import shutil
import stat
import subprocess
import time

from engines import free_port
from zemtest import RUNNER, attribute, stop_process

SOURCE = os.environ.get("ZSC_SOURCE_ROOT", os.path.join(os.path.dirname(__file__), "..", ".."))
SSHD = shutil.which("sshd", path="/usr/sbin:/usr/local/sbin:/sbin") or "/usr/sbin/sshd"
CALLBACKS = os.path.join(SOURCE, "tests", "ansible", "callbacks")
# Whether this machine has what the fleet needs, and a skip's reason.
CAN_RUN = bool(shutil.which("ansible-playbook") and os.access(SSHD, os.X_OK)
               and shutil.which("ssh"))
NEEDS = "needs ansible-core, openssh-server and openssh-client"


def wait_listening(pid_file, proc, seconds=10):
    """Whether sshd wrote its pid file, which it does once it listens. (A
    probe connection would count against the address in newer sshd.)"""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and proc.poll() is None:
        if os.path.exists(pid_file):
            return True
        time.sleep(0.02)
    return False


class Run:
    def __init__(self, proc, results_path):
        self.rc = proc.returncode
        self.out = proc.stdout
        self.err = proc.stderr
        self.results = []
        if os.path.exists(results_path):
            with open(results_path, encoding="utf-8") as f:
                self.results = [json.loads(line) for line in f]
        self.recap = {m[0]: dict(re.findall(r"(\w+)=(\d+)", m[1]))
                      for m in re.findall(r"^(\w+)\s+: (ok=.*)$", self.out, re.M)}

    def of(self, host, task):
        found = [r for r in self.results if r["host"] == host and r["task"] == task]
        assert len(found) == 1, (host, task, self)
        return found[0]

    def __repr__(self):
        return "rc=%r\nstdout=%s\nstderr=%s" % (self.rc, self.out, self.err)


class Device:
    """One simulated device: an sshd whose every login runs its command
    through the runner on this device's service file, with a trace."""

    def __init__(self, folder, name, authorized):
        self.name = name
        self.folder = folder
        self.service = os.path.join(folder, "service.gv")
        self.trace = os.path.join(folder, "trace")
        # a line for each login: each device command
        self.logins = os.path.join(folder, "logins")
        self.host_key = os.path.join(folder, "host_key")
        keygen(self.host_key)
        self.authorized = authorized
        self.proc = None
        self.bin = os.path.join(folder, "bin")
        self.timer = os.path.join(folder, "timer")
        os.mkdir(self.bin)
        with open(os.path.join(self.bin, "systemctl"), "w") as f:
            f.write(FAKE_SYSTEMCTL % {"state": shlex.quote(self.timer)})
        os.chmod(os.path.join(self.bin, "systemctl"), stat.S_IRWXU)
        for _ in range(3):
            self.port = free_port()
            if self.start():
                return
        raise AssertionError("%s: no sshd came up: %s" % (name, self.log()))

    def start(self):
        config = os.path.join(self.folder, "sshd_config")
        pid_file = os.path.join(self.folder, "sshd.pid")
        login = ("echo >> %s; PATH=%s:$PATH exec %s --service %s --trace %s -- "
                 "/bin/sh -c \"$SSH_ORIGINAL_COMMAND\"") % tuple(
            shlex.quote(p) for p in (self.logins, self.bin, RUNNER, self.service, self.trace))
        with open(config, "w") as f:
            f.write("\n".join([
                "ListenAddress 127.0.0.1", "Port %d" % self.port, "HostKey " + self.host_key,
                "PidFile " + pid_file,
                "AuthorizedKeysFile " + self.authorized, "StrictModes no", "UsePAM no",
                "PasswordAuthentication no", "KbdInteractiveAuthentication no",
                "PermitRootLogin prohibit-password", "LogLevel ERROR",
                "ForceCommand " + login, ""]))
        self.proc = start_sshd(config, os.path.join(self.folder, "sshd.log"))
        if wait_listening(pid_file, self.proc):
            return True
        self.stop()
        return False

    def stop(self):
        if self.proc:
            stop_process(self.proc)

    def log(self):
        with open(os.path.join(self.folder, "sshd.log"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def known_host(self):
        with open(self.host_key + ".pub") as f:
            return "[127.0.0.1]:%d %s" % (self.port, f.read())

    def device_commands(self):
        if not os.path.exists(self.logins):
            return 0
        with open(self.logins) as f:
            return len(f.read().splitlines())

    def commands(self, program):
        """The argument lists of each run of program on the device, in order."""
        if not os.path.exists(self.trace):
            return []
        with open(self.trace, encoding="utf-8", errors="surrogateescape") as f:
            procs = attribute(f.read().splitlines())
        words = [shell_words(command) for _, command, _ in procs]
        return [w[1:] for w in words if os.path.basename(w[0]) == program]


# The device's systemctl, for the metrics timer alone: its state in a file,
# each run's words appended to the file's ".log".
FAKE_SYSTEMCTL = """#!/bin/sh
state=%(state)s
echo "$*" >> "$state.log"
[ -e "$state" ] || echo "disabled inactive" > "$state"
read -r enabled active < "$state"
case "$1 $2" in
"is-enabled zem-stream-metrics.timer") echo "$enabled"; [ "$enabled" = enabled ] ;;
"is-active zem-stream-metrics.timer") echo "$active"; [ "$active" = active ] || exit 3 ;;
"enable --now") echo "enabled active" > "$state" ;;
"disable --now") echo "disabled inactive" > "$state" ;;
*) echo "systemctl: unknown: $*" >&2; exit 1 ;;
esac
"""


def shell_words(line):
    """The words of a trace's command line: plain, '...', \\' and $'...'."""
    words, word, i = [], None, 0
    while i < len(line):
        c = line[i]
        if c == " ":
            if word is not None:
                words.append(word)
            word, i = None, i + 1
            continue
        word = word or ""
        if line.startswith("$'", i):
            i += 2
            while line[i] != "'":
                if line.startswith("\\x", i):
                    word, i = word + chr(int(line[i + 2:i + 4], 16)), i + 4
                elif line[i] == "\\":
                    word, i = word + line[i + 1], i + 2
                else:
                    word, i = word + line[i], i + 1
            i += 1
        elif c == "'":
            end = line.index("'", i + 1)
            word, i = word + line[i + 1:end], end + 1
        elif c == "\\":
            word, i = word + line[i + 1], i + 2
        else:
            word, i = word + c, i + 1
    return words + ([word] if word is not None else [])


def keygen(path):
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path], check=True,
                   capture_output=True, timeout=30)


def build_collection(folder):
    """The collection built from ansible/ and installed from its tarball
    into folder/collections, whose path it returns."""
    env = ansible_env(folder)
    build = subprocess.run(["ansible-galaxy", "collection", "build", os.path.join(SOURCE, "ansible"),
                            "--output-path", str(folder)], env=env, capture_output=True, text=True,
                           timeout=120)
    assert build.returncode == 0, build
    tarball, = glob.glob(os.path.join(str(folder), "zem-stream_ctrl-*.tar.gz"))
    path = os.path.join(str(folder), "collections")
    install = subprocess.run(["ansible-galaxy", "collection", "install", "-p", path, tarball],
                             env=env, capture_output=True, text=True, timeout=120)
    assert install.returncode == 0, install
    return path


def readme_block(name):
    """A playbook of the collection's README, by the file name it opens with."""
    with open(os.path.join(SOURCE, "ansible", "README.md"), encoding="utf-8") as f:
        return re.search(r"```yaml\n(# %s\n.*?)```" % re.escape(name), f.read(), re.S).group(1)


def ansible_env(home):
    """Ansible's own files (temporary folders, caches) in home, none of the
    caller's configuration."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ANSIBLE_", "ZEM_"))}
    env.update(HOME=str(home), PYTHONDONTWRITEBYTECODE="1", ANSIBLE_NOCOLOR="1",
               ANSIBLE_CONFIG=os.path.join(str(home), "ansible.cfg"))
    return env



class Fleet:
    """Devices by name, each an sshd of its own, and the controller's
    Ansible home: its configuration, inventory and results."""

    def __init__(self, folder, names, forks=5):
        self.folder = folder
        self.names = list(names)
        self.forks = forks
        self.home = os.path.join(folder, "home")
        self.key = os.path.join(folder, "client_key")
        self.devices = {}

    def start(self, collections):
        folder = self.folder
        os.mkdir(self.home)
        authorized = os.path.join(folder, "authorized_keys")
        keygen(self.key)
        shutil.copy(self.key + ".pub", authorized)
        for name in self.names:
            os.mkdir(os.path.join(folder, name))
            self.devices[name] = Device(os.path.join(folder, name), name, authorized)
        known = os.path.join(folder, "known_hosts")
        with open(known, "w") as f:
            f.writelines(d.known_host() for d in self.devices.values())
        self.write_inventory(known)
        with open(os.path.join(self.home, "ansible.cfg"), "w") as f:
            f.write("\n".join([
                "[defaults]", "inventory = " + os.path.join(folder, "inventory.json"),
                "collections_path = " + collections,
                "callback_plugins = " + CALLBACKS,
                "callbacks_enabled = zsc_results", "retry_files_enabled = false",
                "host_key_checking = true", "forks = %d" % self.forks,
                # No control master: it would outlive the run.
                "[ssh_connection]", "ssh_args = -o ControlMaster=no", ""]))

    def write_inventory(self, known):
        ssh_args = ["-F", "/dev/null", "-o", "UserKnownHostsFile=" + known,
                    "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes"]
        inventory = {"cameras": {
            "vars": {"ansible_connection": "ssh", "ansible_host": "127.0.0.1",
                     "ansible_user": pwd.getpwuid(os.getuid()).pw_name,
                     "ansible_python_interpreter": "/nonexistent/python3",
                     "ansible_ssh_private_key_file": self.key,
                     "ansible_ssh_common_args": shlex.join(ssh_args)},
            "hosts": {name: {"ansible_port": d.port} for name, d in self.devices.items()}}}
        with open(os.path.join(self.folder, "inventory.json"), "w") as f:
            json.dump(inventory, f)

    def reset(self, states):
        """Each device's service file as given (None: none), and no trace."""
        for name, d in self.devices.items():
            for path in (d.service, d.trace):
                if os.path.exists(path):
                    os.remove(path)
            if states.get(name) is not None:
                with open(d.service, "w", encoding="utf-8") as f:
                    f.write(states[name])

    def play(self, *args, timeout=240):
        results = os.path.join(self.folder, "results.jsonl")
        if os.path.exists(results):
            os.remove(results)
        for d in self.devices.values():
            for path in (d.trace, d.logins):
                if os.path.exists(path):
                    os.remove(path)
        env = ansible_env(self.home)
        env["ZSC_RESULTS"] = results
        proc = subprocess.run(["ansible-playbook"] + list(args), env=env, cwd=self.folder,
                              capture_output=True, text=True, timeout=timeout)
        return Run(proc, results)

    def files(self):
        out = {}
        for name, d in self.devices.items():
            with open(d.service, "rb") as f:
                out[name] = f.read()
        return out

    def stop(self):
        """Every sshd stopped, and no key that logs in left behind."""
        for d in self.devices.values():
            d.stop()
        keys = [self.key, self.key + ".pub", os.path.join(self.folder, "authorized_keys")]
        keys += [p for d in self.devices.values() for p in (d.host_key, d.host_key + ".pub")]
        for path in keys:
            if os.path.exists(path):
                os.remove(path)



def start_sshd(config, log_path):
    """sshd -D on config, its output appended to log_path. As root, where the
    kernel allows, in a mount namespace of its own whose /run is a new tmpfs
    holding its privilege separation folder: the host's /run/sshd is then
    never made nor removed, and no other run's sshd can take it away."""
    command = [SSHD, "-D", "-e", "-f", config]
    if own_run_folder():
        command = ["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                   'mount -t tmpfs -o mode=755 tmpfs /run && mkdir /run/sshd && exec "$@"',
                   "sh"] + command
    with open(log_path, "ab") as log:
        return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log)


@functools.lru_cache(maxsize=None)
def own_run_folder():
    """Whether sshd can have a /run of its own here (root, and mount
    namespaces allowed)."""
    if os.getuid() != 0 or not shutil.which("unshare"):
        return False
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "--", "/bin/sh",
                            "-c", "mount -t tmpfs tmpfs /run"], capture_output=True, timeout=30)
    return probe.returncode == 0


# Held shared by each run that needs sshd's folder; it says whether a run
# made the folder, which the last run out removes.
PRIVSEP_LOCK = "/run/zsc-test-sshd.lock"


@contextlib.contextmanager
def sshd_privsep():
    """sshd's privilege separation folder, which its service would make:
    made as root where missing, and removed by the last run that needs it,
    so that runs side by side keep it while any of them runs; none where
    each sshd has a /run of its own."""
    if os.getuid() != 0 or own_run_folder():
        yield
        return
    fd = shared_lock()
    try:
        try:
            os.mkdir("/run/sshd", 0o755)
            os.pwrite(fd, b"made\n", 0)
        except FileExistsError:
            pass
        yield
    finally:
        last_out(fd)


def shared_lock():
    """The lock file held shared; one that the last run removed meanwhile is
    opened anew."""
    while True:
        fd = os.open(PRIVSEP_LOCK, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        fcntl.flock(fd, fcntl.LOCK_SH)
        try:
            if os.fstat(fd).st_ino == os.stat(PRIVSEP_LOCK, follow_symlinks=False).st_ino:
                return fd
        except FileNotFoundError:
            pass
        os.close(fd)


def last_out(fd):
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        return
    if os.pread(fd, 5, 0) == b"made\n":
        try:
            os.rmdir("/run/sshd")
        except OSError:
            pass
    os.unlink(PRIVSEP_LOCK)
    os.close(fd)
