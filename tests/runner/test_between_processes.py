# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""What passes between the kit's processes, tried by another user (uid
4242, the kernel's protected_* rules off) while root runs the documented
commands: the run's folder moved away, the runner's own variables set by
hand, paths that the loader's lists would split, a folder swapped under
--write-demo, a FIFO that another open would wake. Nothing outside the
named file changes."""

import os
import shutil
import subprocess
import sys
import tempfile

import pytest

from zemtest import BIN, RUNNER, WRAPPER, fault, runner, service, stream
from test_shared_folder import OTHER, PLANTER, SWAPPER, host_recorder, snapshot

SERVICE = service([stream(42, settings={"bitrate": 5})],
                  faults=[fault("stream_get_settings", "read-back failed", stream=42, skip=1)])


@pytest.fixture
def top(unprotected):
    """root's folder (closed to the other user), the other user's home, and
    a root file that he can see but not write."""
    path = tempfile.mkdtemp(prefix="zsc-bp-")
    os.chmod(path, 0o755)
    closed, his = os.path.join(path, "closed"), os.path.join(path, "his")
    os.mkdir(closed, 0o700)
    os.mkdir(his, 0o755)
    os.chown(his, OTHER, OTHER)
    with open(os.path.join(path, "root-file"), "w") as f:
        f.write("root's own\n")
    with open(os.path.join(closed, "svc.gv"), "w") as f:
        f.write(SERVICE)
    yield path
    shutil.rmtree(path)


def as_other(command, **kw):
    return subprocess.run(PLANTER + ["sh", "-ec", command], check=True, **kw)


# The other user moves the run's folder out of his TMPDIR and puts at its
# name a link to TARGET, where he has left a hard link to a root file as the
# recorder's counts, and a huge sparse file as the fault counts.
@host_recorder
@pytest.mark.parametrize("target", ["closed", "his"])
def test_run_folder_moved_in_a_hostile_tmpdir(top, target):
    his = os.path.join(top, "his")
    tmp = os.path.join(his, "tmp")
    as_other("mkdir %s; ln %s/root-file record-counts; truncate -s 20M fault-counts" % (tmp, top),
             cwd=his)
    rec = os.path.join(top, "rec.gv")
    with open(rec, "w") as f:
        f.write("{}")
    os.chmod(rec, 0o444)
    swap = ("cd %s && for d in zem-standin.*; do mv $d moved; ln -s %s/%s $d; done"
            % (tmp, top, target))
    script = "%s sh -ec %s && %s -i 42 -S; %s -i 42 -S" % (
        " ".join(PLANTER), repr(swap), " ".join(WRAPPER + [BIN]), " ".join(WRAPPER + [BIN]))
    before = snapshot(top, os.path.join(top, "closed"), his)
    r = runner("--service", os.path.join(top, "closed", "svc.gv"), "--record", rec, "--",
               "sh", "-c", script, env={"TMPDIR": tmp})
    # The second read fails as the fault says, under the run's own counts;
    # the recording could not be written, and the runner says so.
    assert r.returncode == 125, r
    assert "Failed to get stream settings: read-back failed\n" in r.stderr, r
    assert "Cannot write '%s': the file is read-only" % rec in r.stderr, r
    after = snapshot(top, os.path.join(top, "closed"), his)
    assert {k: v for k, v in after.items() if not k.startswith(tmp)} == \
        {k: v for k, v in before.items() if not k.startswith(tmp)}
    assert os.listdir(os.path.join(tmp, "moved")) == []


def tool(args, env, **kw):
    e = {k: v for k, v in os.environ.items() if not k.startswith("ZEM_")}
    e.update(env)
    return subprocess.run(WRAPPER + [BIN] + args, env=e, capture_output=True, text=True,
                          timeout=60, **kw)


IGNORING = "zem-stream-ctrl: ignoring %s: "


# Under sudo -E, what the other user exported reaches root's tool with no
# runner around it: it is ignored, with a line, and the root file stays.
@pytest.mark.parametrize("variable, value, said", [
    pytest.param("ZEM_STANDIN_FAILED", "{f}", "only zem-standin's own folder of the run is used",
                 id="failure note"),
    pytest.param("ZEM_FAULT_COUNTS", "{f}", "only zem-standin's own folder of the run is used",
                 id="fault counts"),
    pytest.param("ZEM_STANDIN_RUN", "200:{closed}", "descriptor 200: Bad file descriptor",
                 id="a folder's numbers, no descriptor"),
    pytest.param("ZEM_STANDIN_RUN", "{held}:{closed}", "descriptor {held} is not the folder it names",
                 id="another folder's descriptor"),
    pytest.param("ZEM_STANDIN_RUN", "{f}", "it is not FD:DEV:INO:PATH", id="a path"),
    # By the path, for a process that closed the descriptor: only that very
    # folder, of root's alone, reached without a last link.
    pytest.param("ZEM_STANDIN_RUN", "200:{closed}:{top}", "descriptor 200: Bad file descriptor, "
                 "and '{top}' is not the folder it names", id="the path of another folder"),
    # Any folder of root's alone, as root's home is, has numbers that anyone
    # may read: the path must be one that the runner made.
    pytest.param("ZEM_STANDIN_RUN", "200:{closed}:{top}/closed", "descriptor 200: Bad file "
                 "descriptor, and '{top}/closed' is not named as the runner names its folder",
                 id="the path of another folder of root's alone"),
    pytest.param("ZEM_STANDIN_RUN", "200:{his_numbers}:{his}", "descriptor 200: Bad file "
                 "descriptor, and '{his}' is no folder of this user's alone",
                 id="the path of another user's folder"),
    pytest.param("ZEM_STANDIN_RUN", "200:{closed}:{his}/run", "descriptor 200: Bad file "
                 "descriptor, and '{his}/run': Not a directory",
                 id="the path of a link to the folder"),
    pytest.param("ZEM_STANDIN_RUN", "{held}:{closed}:{his}/run", "descriptor {held} is not the "
                 "folder it names, and '{his}/run': Not a directory",
                 id="another folder's descriptor and a link"),
])
def test_runner_variables_without_the_runner(top, variable, value, said):
    closed = os.path.join(top, "closed")
    his = os.path.join(top, "his")
    as_other("ln -s %s run" % closed, cwd=his)
    f = os.path.join(top, "root-file")
    st, his_st = os.stat(closed), os.stat(his)
    held = os.open(top, os.O_PATH | os.O_DIRECTORY)
    try:
        values = {"f": f, "closed": "%d:%d" % (st.st_dev, st.st_ino), "held": held, "top": top,
                  "his": his, "his_numbers": "%d:%d" % (his_st.st_dev, his_st.st_ino)}
        before = snapshot(top, closed)
        r = tool(["-i", "42", "-S"], {"ZEM_SERVICE": os.path.join(closed, "svc.gv"),
                                      "ZEM_TRACE": "/no-such-folder/x\nline",
                                      variable: value.format(**values)}, pass_fds=[held])
    finally:
        os.close(held)
    assert r.returncode == 0, r
    assert IGNORING % variable + said.format(**values) + "\n" in r.stderr, r
    assert "Cannot open trace file '/no-such-folder/x\\nline'" in r.stderr, r
    assert snapshot(top, closed) == before


def test_write_demo_into_a_folder_swapped_for_a_link(top):
    """In a shared folder, as TMPDIR is, the demo is made in the folder the
    walk held, or refused; never in the closed folder that the link swapped
    in leads to."""
    his, closed = os.path.join(top, "shared"), os.path.join(top, "closed")
    os.mkdir(his)
    os.chmod(his, 0o1777)
    as_other("mkdir d; chmod 755 d; ln -s %s x" % closed, cwd=his)
    before = snapshot(closed)
    swapper = subprocess.Popen(PLANTER + [sys.executable, "-c", SWAPPER, "3"], cwd=his,
                               stdout=subprocess.PIPE, text=True)
    assert swapper.stdout.readline() == "swapping\n"
    made = 0
    try:
        while swapper.poll() is None:
            target = os.path.join(his, "d", "demo.gv")
            r = subprocess.run([RUNNER, "--write-demo", target], capture_output=True, text=True,
                               timeout=10)
            made += r.returncode == 0
            for folder in ("d", "x"):
                try:
                    fd = os.open(os.path.join(his, folder), os.O_PATH | os.O_NOFOLLOW | os.O_DIRECTORY)
                except OSError:
                    continue
                try:
                    os.unlink("demo.gv", dir_fd=fd)
                except OSError:
                    pass
                os.close(fd)
            assert snapshot(closed) == before, r
    finally:
        swapper.kill()
        swapper.wait()
    assert made, made


def test_fifo_as_the_trace_is_never_opened(top):
    """A FIFO at the trace's name is refused from what an O_PATH descriptor
    shows: its reader, waiting for a writer, is never woken."""
    his = os.path.join(top, "his")
    as_other("mkfifo calls.log", cwd=his)
    reader = subprocess.Popen(PLANTER + ["timeout", "3", "cat", "calls.log"], cwd=his,
                              stdout=subprocess.PIPE, text=True)
    r = tool(["-i", "42", "-S"], {"ZEM_SERVICE": os.path.join(top, "closed", "svc.gv"),
                                  "ZEM_TRACE": os.path.join(his, "calls.log")})
    # timeout's status: the open waited until it was killed.
    assert reader.wait() == 124
    assert r.stderr == ("zem-stream-ctrl: Cannot open trace file '%s/calls.log': it is a FIFO, "
                        "not a regular file\n" % his), r


# What another user names (a folder, a fault's message) reaches root's
# terminal only escaped: C0, DEL, C1 and bytes that are not UTF-8.
MESSAGE = "a\x1b]0;x\x07\x7f\x9b2J\u00e9"
SAID = "a\\x1b]0;x\\x07\\x7f\\xc2\\x9b2J\u00e9"
# A name may hold any byte, 0xff too.
NASTY = MESSAGE + "\udcff"
SHOWN = SAID + "\\xff"


def test_text_shown_escaped(top, tmp_path):
    folder = tmp_path / NASTY
    folder.mkdir()
    path = folder / "svc.gv"
    path.write_text(service([stream(42)], faults=[fault("stream_get_all", MESSAGE)]))
    trace = tmp_path / "trace"
    holder = subprocess.Popen(["flock", "-n", str(path) + ".lock", "sh", "-c",
                               "echo held; sleep 5"], stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        changed = tool(["-i", "42", "-b", "9"], {"ZEM_SERVICE": str(path),
                                                 "ZEM_TEST_LOCK_SECOND_MS": "20"})
    finally:
        holder.kill()
        holder.wait()
    # The tool prints the library's own message as it is; the trace escapes it.
    tool(["-l"], {"ZEM_SERVICE": str(path), "ZEM_TRACE": str(trace)})
    missing = tool(["-l"], {"ZEM_TRACE": str(folder / "no" / "trace")})
    shown = str(tmp_path / SHOWN)
    for r, line in [
            (changed, "zem-stream-ctrl: waiting for '%s/svc.gv.lock'" % shown),
            (missing, "zem-stream-ctrl: Cannot open trace file '%s/no/trace'" % shown)]:
        assert line in r.stderr, r
    assert trace.read_text().splitlines()[2].split(" ", 1)[1] == "! " + SAID
