# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""Write-back through the tool: a change reaches the file a link points to,
keeps its owner and mode, never touches a read-only file, and a write that
fails partway leaves the old file whole and says why."""

import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

import zemtest
from zemtest import run, service, stream

SERVICE = service([stream(42, settings={"channel": 1, "bitrate": 5, "rc.mode": 3}),
                   stream(7, settings={"channel": 2})],
                  quota={"global.soft.limit": 1})

CHANGES = [
    pytest.param(["-i", "42", "{'bitrate': <uint32 9>}"], id="settings map"),
    pytest.param(["-i", "42", "-b", "9"], id="direct setter"),
    pytest.param(["-i", "42", "--force-keyframe"], id="key frame"),
    pytest.param(["--q_soft", "5"], id="quota"),
    pytest.param(["--l_max_raw", "1"], id="limits"),
]

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def read(path):
    with open(path) as f:
        return f.read()


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def says(err, message):
    """The tool failed with the library's MESSAGE at the end of its own."""
    return err.startswith("zem-stream-ctrl: ") and (": " + message + "\n") in err


def bitrate(path, sid=42):
    r = run(["-i", str(sid), "-S", "--select", "bitrate"], path=path)
    assert (r.rc, r.err) == (0, ""), r
    return r.out


@pytest.fixture
def shared_dir():
    """A folder that every user may enter, unlike pytest's own."""
    path = tempfile.mkdtemp(prefix="zsc-wb-")
    os.chmod(path, 0o755)
    yield path
    shutil.rmtree(path)


@pytest.fixture(scope="module")
def copied_tool():
    """The tool and the stand-in, laid out as in the build tree, in a folder
    that every user may read: the build tree may lie where another user
    cannot go, such as a checkout in /root."""
    path = tempfile.mkdtemp(prefix="zsc-tool-")
    os.chmod(path, 0o755)
    kit = os.path.dirname(os.path.dirname(os.environ["ZSC_STANDIN"]))
    for folder, source in [("src", zemtest.BIN),
                           ("standin/libzem", os.path.join(kit, "libzem", "libzem.so.1"))]:
        os.makedirs(os.path.join(path, folder), 0o755)
        shutil.copy(source, os.path.join(path, folder))
    yield os.path.join(path, "src", os.path.basename(zemtest.BIN))
    shutil.rmtree(path)


@pytest.fixture(autouse=True)
def other_user(copied_tool, monkeypatch):
    """Every case runs the copy, so that a case that runs it as another
    user passes wherever the build tree lies."""
    monkeypatch.setattr(zemtest, "BIN", copied_tool)


def needs_root():
    if os.geteuid() != 0:
        pytest.skip("needs root")


@pytest.mark.parametrize("links", [
    pytest.param([("service.gv", "fixtures/real.gv")], id="relative link"),
    pytest.param([("service.gv", None)], id="absolute link"),
    pytest.param([("fixtures/link.gv", "real.gv"), ("service.gv", "fixtures/link.gv")],
                 id="chain of links"),
])
def test_link_is_kept_and_target_changed(tmp_path, links):
    """LINKS: (name, what it points to; None: the real file's absolute path)."""
    (tmp_path / "fixtures").mkdir()
    real = tmp_path / "fixtures" / "real.gv"
    write(real, SERVICE)
    for name, to in links:
        (tmp_path / name).symlink_to(to or str(real))
    path = tmp_path / "service.gv"

    r = run(["-i", "42", "-b", "77"], path=path)
    assert (r.rc, r.err) == (0, ""), r
    for name, to in links:
        assert os.readlink(tmp_path / name) == (to or str(real))
    assert bitrate(str(real)) == "77\n"
    # the lock lives beside the file that changes, whatever link led there
    assert sorted(p.name for p in tmp_path.rglob("*") if not p.is_symlink()) == \
        ["fixtures", "real.gv", "real.gv.lock"]


def test_owner_and_mode_kept(tmp_path):
    needs_root()
    path = tmp_path / "service.gv"
    write(path, SERVICE)
    os.chown(path, 1234, 5678)
    os.chmod(path, 0o2664)
    r = run(["-i", "42", "-b", "77"], path=path)
    assert (r.rc, r.err) == (0, ""), r
    st = os.stat(path)
    assert (st.st_uid, st.st_gid, oct(st.st_mode & 0o7777)) == (1234, 5678, oct(0o2664))
    assert bitrate(str(path)) == "77\n"


def test_group_kept_where_owner_cannot_be(shared_dir):
    """A user who may write the file through its group cannot give the new
    one away, but keeps its group and mode."""
    needs_root()
    path = os.path.join(shared_dir, "service.gv")
    write(path, SERVICE)
    os.chown(path, 0, 5678)
    os.chmod(path, 0o664)
    os.chmod(shared_dir, 0o777)
    member = ["setpriv", "--reuid=65534", "--regid=65534", "--groups=5678"]
    r = run(["-i", "42", "-b", "77"], path=path, prefix=member)
    assert (r.rc, r.err) == (0, ""), r
    st = os.stat(path)
    assert (st.st_uid, st.st_gid, oct(st.st_mode & 0o7777)) == (65534, 5678, oct(0o664))
    assert bitrate(path) == "77\n"


@pytest.mark.parametrize("mode", [0o444, 0o400, 0o555], ids=oct)
@pytest.mark.parametrize("args", CHANGES)
def test_read_only_file_is_frozen(tmp_path, mode, args):
    """Refused even for root, who could write it; the lock is not even made."""
    path = tmp_path / "service.gv"
    write(path, SERVICE)
    os.chmod(path, mode)
    r = run(args, path=path)
    assert r.rc == 1, r
    assert says(r.err, "Cannot write service file '%s': the file is read-only" % path), r
    assert read(path) == SERVICE
    assert os.listdir(tmp_path) == ["service.gv"]


def test_file_the_user_may_not_write(shared_dir):
    """The folder would let the user replace it; the file's owner has not."""
    needs_root()
    path = os.path.join(shared_dir, "service.gv")
    write(path, SERVICE)
    os.chmod(path, 0o644)
    os.chmod(shared_dir, 0o777)
    r = run(["-i", "42", "-b", "9"], path=path, prefix=NOBODY)
    assert r.rc == 1, r
    assert says(r.err, "Cannot write service file '%s': Permission denied" % path), r
    assert read(path) == SERVICE
    assert os.listdir(shared_dir) == ["service.gv"]


def test_read_only_file_through_a_link(tmp_path):
    target = tmp_path / "target.gv"
    write(target, SERVICE)
    os.chmod(target, 0o444)
    (tmp_path / "service.gv").symlink_to("target.gv")
    r = run(["-i", "42", "-b", "9"], path=str(tmp_path / "service.gv"))
    assert r.rc == 1, r
    assert says(r.err, "Cannot write service file '%s': the file is read-only"
                % (tmp_path / "service.gv")), r
    assert read(target) == SERVICE


def in_namespace(setup, folder, report, args, env=None, **kw):
    """Runs the tool on FOLDER/service.gv in a mount namespace of its own,
    after the shell text SETUP has remounted FOLDER ($1); what the run left
    in FOLDER is copied to REPORT ($2) before the namespace goes. The run's
    status and stderr are the tool's, so a sanitizer's verdict applies."""
    needs_root()
    if not shutil.which("mount"):
        pytest.skip("no mount command (Debian's mount)")
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        # No CAP_SYS_ADMIN, or a chroot whose root is no mount of its own.
        pytest.skip("cannot make a private mount namespace here: " + probe.stderr.strip())
    script = setup + """
shift 2
rc=0; "$@" || rc=$?
cp "$F/service.gv" "$R/after"; ls -A "$F" >"$R/left"
[ ! -e "$F/trace" ] || cp "$F/trace" "$R/trace"
exit $rc
"""
    r = run(args, path=os.path.join(folder, "service.gv"), env=env,
            prefix=["unshare", "--mount", "--propagation", "private", "--",
                    "sh", "-ec", 'F=$1 R=$2\n' + script, "sh", folder, str(report)], **kw)
    assert all((report / name).exists() for name in ("after", "left")), r
    seen = {name: read(report / name) for name in ("after", "left")}
    seen.update(rc=r.rc, err=r.err)
    return seen


READ_ONLY = 'mount --bind "$F" "$F"; mount -o remount,bind,ro "$F"'
# Three pages of service text leave the 16 KiB folder no room for a second copy.
FULL = 'cp -a "$F"/. "$R/copy"; mount -t tmpfs -o size=16k tmpfs "$F"; cp -a "$R/copy"/. "$F"'
BIG = service([stream(42, settings={"bitrate": 5, "pad": "x" * 12000})])


@pytest.mark.parametrize("setup, text, lock, reason", [
    pytest.param(READ_ONLY, SERVICE, False,
                 "Cannot lock service file '{path}.lock': Read-only file system",
                 id="read-only folder"),
    pytest.param(READ_ONLY, SERVICE, True,
                 "Cannot write service file '{path}': Read-only file system",
                 id="read-only folder, lock file present"),
    pytest.param(FULL, BIG, True, "Cannot write service file '{path}': No space left on device",
                 id="disk full"),
])
def test_folder_refuses_the_new_file(shared_dir, tmp_path, setup, text, lock, reason):
    path = os.path.join(shared_dir, "service.gv")
    write(path, text)
    if lock:
        write(path + ".lock", "")
    (tmp_path / "copy").mkdir()
    seen = in_namespace(setup, shared_dir, tmp_path, ["-i", "42", "-b", "9"])
    assert seen["rc"] == 1, seen
    assert says(seen["err"], reason.format(path=path)), seen
    assert seen["after"] == text
    assert seen["left"].split() == ["service.gv", "service.gv.lock"][:1 + lock], seen


def test_trace_on_a_full_disk(shared_dir, tmp_path, run_folder):
    """The first write that fails is said once, as a failed open is, and
    left in the runner's note; the command itself goes on."""
    text = service([stream(i) for i in range(1, 151)])
    write(os.path.join(shared_dir, "service.gv"), text)
    (tmp_path / "copy").mkdir()
    trace = os.path.join(shared_dir, "trace")
    # A page left for the trace, which the -l of 150 streams outgrows.
    setup = FULL.replace("size=16k", "size=20k") + '; head -c 12000 /dev/zero >"$F/filler"'
    handed, fd, folder = run_folder
    seen = in_namespace(setup, shared_dir, tmp_path, ["-l"], env={"ZEM_TRACE": trace, **handed},
                        pass_fds=[fd])
    message = "Cannot write trace file '%s': No space left on device\n" % trace
    assert (seen["rc"], seen["err"]) == (0, "zem-stream-ctrl: " + message), seen
    assert read(folder / "failed") == message
    assert 0 < os.path.getsize(tmp_path / "trace") <= 4096


def test_file_size_limit(tmp_path):
    """SIGXFSZ at its default, as a shell with 'ulimit -f' leaves it."""
    path = tmp_path / "service.gv"
    write(path, SERVICE)
    half = len(SERVICE) // 2

    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (half, half))

    # no trace: its lines would pass the limit first
    r = run(["-i", "42", "-b", "9"], path=path, trace=False, preexec_fn=limit)
    assert r.rc == 1, r
    assert says(r.err, "Cannot write service file '%s': File too large" % path), r
    assert read(path) == SERVICE
    assert sorted(os.listdir(tmp_path)) == ["service.gv", "service.gv.lock"]


@pytest.mark.parametrize("lock, reason", [
    pytest.param(False, "Cannot lock service file '{path}.lock': its folder '{dir}': "
                 "Permission denied", id="no lock file, folder closed"),
    pytest.param(True, "Cannot write service file '{path}': its folder '{dir}': Permission denied",
                 id="lock file present, folder closed"),
])
def test_folder_closed_to_the_user(shared_dir, lock, reason):
    needs_root()
    path = os.path.join(shared_dir, "service.gv")
    write(path, SERVICE)
    os.chmod(path, 0o666)
    if lock:
        write(path + ".lock", "")
    r = run(["-i", "42", "-b", "9"], path=path, prefix=NOBODY)
    assert r.rc == 1, r
    assert says(r.err, reason.format(path=path, dir=shared_dir)), r
    assert read(path) == SERVICE


def test_hard_linked_file_is_refused(tmp_path):
    """A new file renamed over one name would split it from the other."""
    path = tmp_path / "service.gv"
    write(path, SERVICE)
    os.link(path, tmp_path / "other.gv")
    r = run(["-i", "42", "-b", "9"], path=str(path))
    assert r.rc == 1, r
    assert says(r.err, "Cannot write service file '%s': the file has 2 hard links" % path), r
    assert read(path) == SERVICE and os.stat(path).st_nlink == 2
    assert sorted(os.listdir(tmp_path)) == ["other.gv", "service.gv"]


@pytest.mark.parametrize("mode, group, lock_mode", [
    pytest.param(0o666, 0, 0o444, id="written by all"),
    pytest.param(0o664, 5678, 0o440, id="written by a group"),
])
def test_lock_serves_every_writer_whatever_the_umask(shared_dir, mode, group, lock_mode):
    """Root makes the lock under umask 077; another user who may write the
    file still takes it."""
    needs_root()
    path = os.path.join(shared_dir, "service.gv")
    write(path, SERVICE)
    os.chown(path, 0, group)
    os.chmod(path, mode)
    os.chmod(shared_dir, 0o777)
    r = run(["-i", "42", "-b", "8"], path=path, preexec_fn=lambda: os.umask(0o077))
    assert (r.rc, r.err) == (0, ""), r
    st = os.stat(path + ".lock")
    assert (oct(st.st_mode & 0o777), st.st_gid) == (oct(lock_mode), group)
    writer = ["setpriv", "--reuid=65534", "--regid=65534", "--groups=%d" % (group or 65534)]
    r = run(["-i", "42", "-b", "9"], path=path, prefix=writer)
    assert (r.rc, r.err) == (0, ""), r
    assert bitrate(path) == "9\n"


# The lock's second, shortened for the tests (a process under an emulator
# takes longer to reach its lock).
LOCK_SECOND = 0.2 if zemtest.WRAPPER else 0.05


def change_while_held(path, holder):
    """The change -i 42 -b 9 while HOLDER, which prints "held" once it has
    the lock, runs; the holder is stopped after it."""
    proc = subprocess.Popen(holder, stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline() == "held\n"
        return run(["-i", "42", "-b", "9"], path=str(path),
                   env={"ZEM_TEST_LOCK_SECOND_MS": str(int(LOCK_SECOND * 1000))})
    finally:
        proc.kill()
        proc.wait()


@pytest.mark.parametrize("hold, rc, ends", [
    pytest.param(8, 0, "", id="released after a while"),
    pytest.param(None, 1, "Cannot lock service file '{path}.lock': another process has held it "
                 "for 10 seconds\n", id="never released"),
])
def test_lock_held_by_another_process(tmp_path, hold, rc, ends):
    """A wait of seconds is said on stderr, and ends after ten."""
    path = tmp_path / "service.gv"
    write(path, SERVICE)
    r = change_while_held(path, ["flock", "-n", str(path) + ".lock", "sh", "-c",
                                 "echo held; sleep %s" % ((hold or 600) * LOCK_SECOND)])
    lines = r.err.splitlines(keepends=True)
    assert lines[0] == ("zem-stream-ctrl: waiting for '%s.lock', which another process holds; "
                        "giving up after 10 seconds\n" % path), r
    assert r.rc == rc and "".join(lines[1:]).endswith(ends.format(path=path)), r
    assert (bitrate(str(path)) == "9\n") == (rc == 0)


# Writers queued behind the lock, each finishing in time: the holder keeps
# the lock and renames a new service file in every 4 lock-seconds, as one
# writer after another would, 12 in all.
QUEUE_HOLDER = """
import fcntl, os, sys, time
path, second = sys.argv[1], float(sys.argv[2])
lock = os.open(path + ".lock", os.O_RDONLY | os.O_CREAT, 0o644)
fcntl.flock(lock, fcntl.LOCK_EX)
print("held", flush=True)
text = open(path).read()
for n in range(3):
    time.sleep(4 * second)
    with open(path + ".new", "w") as f:
        f.write(text)
    os.replace(path + ".new", path)
"""


def test_lock_waits_on_a_queue_of_writers_that_finish(tmp_path):
    """Ten seconds of wait bound one stuck holder, not the writers before
    this one that each finished within it."""
    path = tmp_path / "service.gv"
    write(path, SERVICE)
    r = change_while_held(path, [sys.executable, "-c", QUEUE_HOLDER, str(path), str(LOCK_SECOND)])
    assert r.rc == 0 and "giving up after 10 seconds\n" in r.err, r
    assert bitrate(str(path)) == "9\n"


# The lock's holder (the folder's owner) replaces the lock file while a
# writer waits on the old one, then holds the new one until told.
SWAPPING_HOLDER = """
import fcntl, os, sys
lock = sys.argv[1]
old = os.open(lock, os.O_RDONLY | os.O_CREAT, 0o644)
fcntl.flock(old, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.readline()
os.unlink(lock)
new = os.open(lock, os.O_RDONLY | os.O_CREAT | os.O_EXCL, 0o644)
fcntl.flock(new, fcntl.LOCK_EX)
os.close(old)
print("swapped", flush=True)
sys.stdin.readline()
"""


def test_lock_replaced_while_waited_on(shared_dir):
    """The writer that gets the old lock finds it no longer the lock's name
    and waits for the new one: no two writers at once."""
    needs_root()
    other = ["setpriv", "--reuid=4242", "--regid=4242", "--clear-groups"]
    os.chown(shared_dir, 4242, 4242)
    path = os.path.join(shared_dir, "service.gv")
    write(path, SERVICE)
    os.chown(path, 4242, 4242)
    holder = subprocess.Popen(other + [sys.executable, "-c", SWAPPING_HOLDER, path + ".lock"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    writer = None
    try:
        assert holder.stdout.readline() == "held\n"
        env = dict(os.environ, ZEM_SERVICE=path)
        env.pop("ZEM_TRACE", None)
        writer = subprocess.Popen(zemtest.WRAPPER + [zemtest.BIN, "-i", "42", "-b", "9"],
                                  env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True)
        time.sleep(0.3)
        holder.stdin.write("swap\n")
        holder.stdin.flush()
        assert holder.stdout.readline() == "swapped\n"
        time.sleep(0.5)
        assert writer.poll() is None and read(path) == SERVICE, writer.communicate()
        holder.stdin.write("release\n")
        holder.stdin.flush()
        out, err = writer.communicate(timeout=30)
    finally:
        holder.kill()
        holder.wait()
        if writer and writer.poll() is None:
            writer.kill()
    assert (writer.returncode, err) == (0, ""), err
    assert bitrate(path) == "9\n"
