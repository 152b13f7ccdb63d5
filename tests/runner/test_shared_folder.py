# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""Files in a shared folder: what another user plants there (a link, a FIFO)
before root runs the tool, the runner, the recorder or the query, or while it
runs, is refused at once, with a message naming it, and nothing anywhere
changes. The walk's cases run for both of its writers: the stand-in's change
of a service file and zem-stream-query's --output."""

import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

import pytest

from zemtest import BIN, QUERY, RUNNER, WRAPPER, run, runner, service, stream

OTHER = 4242
PLANTER = ["setpriv", "--reuid=%d" % OTHER, "--regid=%d" % OTHER, "--clear-groups"]
SERVICE = service([stream(42, settings={"bitrate": 5})])
CHANGE = ["-i", "42", "-b", "9"]
# The recorder is preloaded into the runner's command, here the tool itself,
# which under a sanitizer it cannot be.
host_recorder = pytest.mark.skipif(
    bool(os.environ.get("ZSC_SANITIZER")),
    reason="the recorder cannot be preloaded into host commands in this build")


@pytest.fixture
def folders(unprotected):
    """A world-writable sticky folder, as /tmp is, and one closed to the other user."""
    top = tempfile.mkdtemp(prefix="zsc-sf-")
    os.chmod(top, 0o755)
    shared, closed = os.path.join(top, "shared"), os.path.join(top, "closed")
    os.mkdir(shared)
    os.chmod(shared, 0o1777)
    os.mkdir(closed, 0o700)
    for d in (shared, closed):
        with open(os.path.join(d, "svc.gv"), "w") as f:
            f.write(SERVICE)
    with open(os.path.join(closed, "secret"), "w") as f:
        f.write("root's own\n")
    yield shared, closed
    shutil.rmtree(top)


def plant(folder, command):
    subprocess.run(PLANTER + ["sh", "-ec", command], cwd=folder, check=True)


def snapshot(*folders):
    """Every entry below FOLDERS: its kind, owner, mode and content or link."""
    seen = {}
    for top in folders:
        for name in sorted(os.listdir(top)):
            path = os.path.join(top, name)
            st = os.lstat(path)
            if os.path.islink(path):
                what = "-> " + os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    what = f.read()
            else:
                what = None
            seen[path] = (st.st_mode, st.st_uid, what)
    return seen


def change(shared, name):
    r = run(CHANGE, path=os.path.join(shared, name), trace=False)
    return r.rc, r.out, r.err


def traced(shared, name):
    r = runner("--service", os.path.join(shared, "svc.gv"), "--trace",
               os.path.join(shared, name), "--", *WRAPPER, BIN, "-l")
    return r.returncode, r.stdout, r.stderr


def recorded(shared, name):
    r = runner("--service", os.path.join(shared, "svc.gv"), "--record",
               os.path.join(shared, name), "--", *WRAPPER, BIN, "-l")
    return r.returncode, r.stdout, r.stderr


NOT_FOLLOWED = ("not following '{s}/{name}': the link belongs to uid %d, who is neither root "
                "nor this user" % OTHER)
A_LINK = "it is a symbolic link, which is not followed"
PLANTED = ("in a shared folder, a file of uid %d, who is neither this user nor the "
           "folder's owner" % OTHER)


# What the other user plants in the shared folder (run there as that user;
# {c} is the closed folder), how root then uses NAME, and what it is told.
@pytest.mark.parametrize("planted, use, name, status, message", [
    pytest.param("ln -s {c}/made svc.gv.lock", change, "svc.gv", 1,
                 "Cannot lock service file '{s}/svc.gv.lock': " + A_LINK,
                 id="lock link into a closed folder"),
    pytest.param("ln -s {c}/secret calls.log", traced, "calls.log", 125,
                 "Cannot open trace file '{s}/calls.log': " + A_LINK,
                 id="trace link to root's file"),
    pytest.param("ln -s {c}/device.gv device.gv", recorded, "device.gv", 125,
                 "Cannot record into '{s}/device.gv': " + NOT_FOLLOWED,
                 marks=host_recorder, id="recording link into a closed folder"),
    pytest.param("ln -s {c}/secret device.gv", recorded, "device.gv", 125,
                 "Cannot record into '{s}/device.gv': " + NOT_FOLLOWED,
                 marks=host_recorder, id="recording link to root's file"),
    pytest.param("ln -s {c}/svc.gv team.gv", change, "team.gv", 1,
                 "Cannot load service file '{s}/team.gv': " + NOT_FOLLOWED,
                 id="service link to root's own file"),
    pytest.param("mkfifo calls.log", traced, "calls.log", 125,
                 "Cannot open trace file '{s}/calls.log': it is a FIFO, not a regular file",
                 id="FIFO as the trace"),
    pytest.param("mkfifo svc.gv.lock", change, "svc.gv", 1,
                 "Cannot lock service file '{s}/svc.gv.lock': it is a FIFO, not a regular file",
                 id="FIFO as the lock"),
    # Regular files, empty and open to all, that root would otherwise fill.
    pytest.param("touch calls.log; chmod 666 calls.log", traced, "calls.log", 125,
                 "Cannot open trace file '{s}/calls.log': " + PLANTED, id="file as the trace"),
    pytest.param("touch device.gv; chmod 666 device.gv", recorded, "device.gv", 125,
                 "Cannot write '{s}/device.gv': " + PLANTED,
                 marks=host_recorder, id="file as the recording"),
    pytest.param("touch svc.gv.lock; chmod 666 svc.gv.lock", change, "svc.gv", 1,
                 "Cannot lock service file '{s}/svc.gv.lock': " + PLANTED, id="file as the lock"),
    pytest.param("cp svc.gv team.gv; chmod 666 team.gv", change, "team.gv", 1,
                 "Cannot load service file '{s}/team.gv': " + PLANTED,
                 id="file as the service file"),
])
def test_planted_file_is_refused(folders, planted, use, name, status, message):
    shared, closed = folders
    plant(shared, planted.format(c=closed))
    before = snapshot(shared, closed)
    rc, out, err = use(shared, name)
    assert rc == status, (rc, out, err)
    assert message.format(s=shared, name=name) + "\n" in err, err
    if use is not change:
        # The command ran, and its own output is whole.
        assert out == run(["-l"], path=os.path.join(shared, "svc.gv"), trace=False).out
    assert snapshot(shared, closed) == before


class Writer:
    """What writes NAME in a folder through the one walk, and how it says no."""

    def __init__(self, name, args, svc, walk_prefix, write_prefix, leaves):
        self.name, self.args, self.svc = name, args, svc
        self.walk_prefix, self.write_prefix, self.leaves = walk_prefix, write_prefix, leaves

    def write(self, folder):
        path = os.path.join(folder, self.name)
        if self.svc:
            return run(self.args + [path], SERVICE, program=QUERY, trace=False)
        return run(self.args, path=path, trace=False)

    def landed(self, folder):
        """Whether the write reached NAME in FOLDER."""
        path = os.path.join(folder, self.name)
        if self.svc:
            return os.path.exists(path)
        with open(path) as f:
            return f.read() != SERVICE

    def refused(self, folder, reason, walk=True):
        """The line that names the file at FOLDER/NAME and REASON."""
        prefix = self.walk_prefix if walk else self.write_prefix
        return prefix % os.path.join(folder, self.name) + reason + "\n"


WRITERS = [
    pytest.param(Writer("svc.gv", CHANGE, False, "Cannot load service file '%s': ",
                        "Cannot write service file '%s': ", ["svc.gv", "svc.gv.lock"]),
                 id="service file"),
    pytest.param(Writer("zem.prom", ["--format=prometheus", "--output"], True,
                        "zem-stream-query: Failed to write --output '%s': ",
                        "zem-stream-query: Failed to write --output '%s': ", ["svc.gv", "zem.prom"]),
                 id="--output"),
]


def run_writer(writer, folder):
    r = writer.write(folder)
    return r.rc, r.out, r.err


# A link on the way is followed only when it and the folder it lies in
# belong to root (the follower here) or to this user, whatever the sysctl
# says: a link is judged by who could have put it there. The team link leads
# into the closed folder, root's alone.
@pytest.mark.parametrize("folder_mode, folder_owner, link_owner, refused", [
    pytest.param(0o1777, 0, 0, None, id="root's link in a shared folder"),
    pytest.param(0o1777, 0, OTHER, "the link belongs to uid %d" % OTHER,
                 id="another user's link in a shared folder"),
    pytest.param(0o755, 0, OTHER, "the link belongs to uid %d" % OTHER,
                 id="another user's link, the folder not shared"),
    # As a textfile folder under a folder of the collector's own user is.
    pytest.param(0o755, OTHER, OTHER, "the link belongs to uid %d" % OTHER,
                 id="the folder owner's link"),
    pytest.param(0o755, OTHER, 0, "its folder belongs to uid %d" % OTHER,
                 id="root's link in another user's folder"),
    pytest.param(0o1777, OTHER, OTHER, "the link belongs to uid %d" % OTHER,
                 id="the shared folder owner's link"),
])
@pytest.mark.parametrize("writer", WRITERS)
def test_link_rule(folders, writer, folder_mode, folder_owner, link_owner, refused):
    shared, closed = folders
    os.chown(shared, folder_owner, folder_owner)
    os.chmod(shared, folder_mode)
    link = os.path.join(shared, "team")
    os.symlink(closed, link)
    os.lchown(link, link_owner, link_owner)
    before = snapshot(closed)
    rc, out, err = run_writer(writer, link)
    if refused is None:
        assert (rc, err) == (0, ""), err
        assert writer.landed(closed)
        return
    reason = "not following '%s': %s, who is neither root nor this user" % (link, refused)
    assert (rc, out) == (1, "") and writer.refused(link, reason) in err, err
    assert snapshot(closed) == before


# Links the other user plants in the shared folder, and the path root then
# writes through them.
@pytest.mark.parametrize("planted, below, link", [
    pytest.param("ln -s ../closed dir", "dir", "dir", id="a link to root's folder"),
    pytest.param("ln -s dir/.. up && mkdir dir", "up/..", "up", id="a link inside the path"),
])
@pytest.mark.parametrize("writer", WRITERS)
def test_write_through_a_planted_link(folders, writer, planted, below, link):
    shared, closed = folders
    plant(shared, planted)
    before = snapshot(shared, closed)
    folder = os.path.join(shared, below)
    rc, out, err = run_writer(writer, folder)
    reason = NOT_FOLLOWED.format(s=shared, name=link)
    assert (rc, out) == (1, "") and writer.refused(folder, reason) in err, err
    assert snapshot(shared, closed) == before


def write_demo(shared, name):
    r = runner("--write-demo", os.path.join(shared, name))
    return r.returncode, r.stdout, r.stderr


EXISTS = "zem-standin: '{s}/demo.gv' exists; the demo is written only to a new file\n"


# The demo goes only into a file that the runner's own open makes: whatever
# the other user planted at the name stays as it is, and so does its target.
@pytest.mark.parametrize("planted", [
    pytest.param("mkfifo demo.gv", id="FIFO"),
    pytest.param("ln -s {c}/secret demo.gv", id="link to root's file"),
    pytest.param("ln -s {c}/made demo.gv", id="dangling link into a closed folder"),
    pytest.param("ln -s /dev/full demo.gv", id="link to a device"),
])
def test_write_demo_makes_its_file_or_nothing(folders, planted):
    shared, closed = folders
    plant(shared, planted.format(c=closed))
    before = snapshot(shared, closed)
    assert write_demo(shared, "demo.gv") == (125, "", EXISTS.format(s=shared))
    assert snapshot(shared, closed) == before


def test_write_demo_racing_a_planter(folders):
    """The other user puts a FIFO and a link at the name, and takes them away,
    as fast as it can while root writes the demo there, for a bounded time:
    each run makes a whole regular file of root's, or says the name is taken;
    none hangs on the FIFO or writes through the link."""
    shared, closed = folders
    demo = runner("--write-demo", "-").stdout
    planter = subprocess.Popen(PLANTER + ["sh", "-c", "while :; do mkfifo demo.gv; rm -f demo.gv; "
                                          "ln -s %s/made demo.gv; rm -f demo.gv; done" % closed],
                               cwd=shared, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    made = taken = 0
    try:
        for _ in range(300):
            target = os.path.join(shared, "demo.gv")
            r = subprocess.run([RUNNER, "--write-demo", target], capture_output=True, text=True,
                               timeout=10)
            if r.returncode == 125:
                assert r.stderr == EXISTS.format(s=shared), r
                taken += 1
                continue
            assert (r.returncode, r.stderr) == (0, ""), r
            st = os.lstat(target)
            assert stat.S_ISREG(st.st_mode) and st.st_uid == 0, st
            with open(target) as f:
                assert f.read() == demo
            os.unlink(target)
            made += 1
    finally:
        # The loop's own children too, or one may plant again during cleanup.
        os.killpg(planter.pid, signal.SIGKILL)
        planter.wait()
    assert made and taken, (made, taken)
    assert sorted(os.listdir(closed)) == ["secret", "svc.gv"]


def taken_away(path):
    """The owner of root's file at PATH, which is then removed, or "taken"
    where it is gone: only its owner could have removed it."""
    if not os.path.lexists(path):
        return "taken"
    owner = os.lstat(path).st_uid
    os.unlink(path)
    return owner


@host_recorder
def test_recording_racing_a_planter(folders):
    """The other user plants the recording, an empty file open to all, and
    takes it away, as fast as he can while root records there for a bounded
    time: each run is refused or writes, and what root makes (the lock, the
    recording) is root's, never given to the planted file's owner."""
    shared, closed = folders
    planter = subprocess.Popen(PLANTER + ["sh", "-c", "while :; do true > device.gv; "
                                          "chmod 666 device.gv; rm -f device.gv; done"],
                               cwd=shared, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    owners, end = set(), time.monotonic() + 3
    try:
        while time.monotonic() < end:
            rc, out, err = recorded(shared, "device.gv")
            assert rc == 0 or PLANTED in err, err
            lock, recording = (os.path.join(shared, n) for n in ("device.gv.lock", "device.gv"))
            # A run refused at once makes no lock.
            if os.path.lexists(lock):
                owners.add(taken_away(lock))
            if rc == 0:
                owners.add(taken_away(recording))
    finally:
        os.killpg(planter.pid, signal.SIGKILL)
        planter.wait()
    assert owners == {0}, owners


def test_run_folder_in_a_shared_tmpdir_is_root_s_alone(folders):
    shared, closed = folders
    before = snapshot(shared, closed)
    r = runner("--", "sh", "-c", 'stat -L -c "%a %u %F" "/dev/fd/${ZEM_STANDIN_RUN%%:*}"',
               env={"TMPDIR": shared})
    assert (r.returncode, r.stdout, r.stderr) == (0, "700 0 directory\n", ""), r
    assert snapshot(shared, closed) == before


# Swaps two names of the other user's in the shared folder for SECONDS, as
# fast as it can: a folder on root's path and a link into the closed folder.
SWAPPER = """
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
end = time.monotonic() + float(sys.argv[1])
print("swapping", flush=True)
while time.monotonic() < end:
    libc.renameat2(-100, b"d", -100, b"x", 2)  # RENAME_EXCHANGE
"""


@pytest.mark.parametrize("writer", WRITERS)
def test_folder_swapped_for_a_link(folders, writer):
    """Each write reaches the folder the walk checked, or is refused; none
    lands in the closed folder the link leads to."""
    shared, closed = folders
    plant(shared, "mkdir d; chmod 755 d; ln -s %s x" % closed)
    folder = os.path.join(shared, "d")
    with open(os.path.join(folder, "svc.gv"), "w") as f:
        f.write(SERVICE)
    before = snapshot(closed)
    swapper = subprocess.Popen(PLANTER + [sys.executable, "-c", SWAPPER, "3"], cwd=shared,
                               stdout=subprocess.PIPE, text=True)
    assert swapper.stdout.readline() == "swapping\n"
    # The stand-in reaches the file again to write it: either walk may say no.
    refused = "': " + NOT_FOLLOWED.format(s=shared, name="d") + "\n"
    seen = {"written": 0, "refused": 0}
    try:
        while swapper.poll() is None:
            rc, out, err = run_writer(writer, folder)
            assert (rc == 0 and err == "") or (rc == 1 and refused in err), err
            seen["written" if rc == 0 else "refused"] += 1
    finally:
        swapper.kill()
        swapper.wait()
    if os.path.islink(folder):
        plant(shared, "mv d y; mv x d; mv y x")
    assert snapshot(closed) == before, seen
    assert sorted(os.listdir(folder)) == writer.leaves, seen
    assert seen["written"] and seen["refused"], seen


def unlocked(seen):
    return {path: what for path, what in seen.items() if not path.endswith(".lock")}


# What lies at the new file's name, NAME.tmp, when root writes NAME: a dead
# writer's file of root's is taken away and nothing piles up; what another
# user put there stays, and the write is refused.
@pytest.mark.parametrize("planted, reason", [
    pytest.param(None, None, id="a dead writer's of root's"),
    pytest.param("touch {tmp}; chmod 666 {tmp}", "a file of uid %d, not this user's" % OTHER,
                 id="another user's file"),
    pytest.param("mkfifo {tmp}", "it is a FIFO, not a regular file", id="FIFO"),
    pytest.param("ln -s {c}/secret {tmp}", "it is a symbolic link, which is not followed",
                 id="link to root's file"),
])
@pytest.mark.parametrize("writer", WRITERS)
def test_new_file_s_name_taken(folders, writer, planted, reason):
    shared, closed = folders
    tmp = writer.name + ".tmp"
    if planted:
        plant(shared, planted.format(tmp=tmp, c=closed))
    else:
        with open(os.path.join(shared, tmp), "w") as f:
            f.write("half a file")
    before = snapshot(shared, closed)
    rc, out, err = run_writer(writer, shared)
    if reason is None:
        assert (rc, err) == (0, ""), err
        assert writer.landed(shared)
        assert tmp not in os.listdir(shared)
        return
    said = writer.refused(shared, "'%s' is in the way: %s" % (os.path.join(shared, tmp), reason),
                          walk=False)
    assert (rc, out) == (1, "") and said in err, err
    assert unlocked(snapshot(shared, closed)) == unlocked(before)
