# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""scripts/dist.sh: the release tarball of a commit, bit for bit the same when
made again later, under another umask and time zone; its members carry the
commit's time, owner and group 0 without names, and no link."""

import hashlib
import os
import subprocess
import tarfile
import time

import pytest

ROOT = os.environ["ZSC_SOURCE_ROOT"]

pytestmark = pytest.mark.skipif(not os.path.exists(os.path.join(ROOT, ".git")),
                                reason="meson dist needs a git checkout")


def make_tarball(build, umask, tz):
    env = dict(os.environ, TZ=tz)
    setup = subprocess.run(["meson", "setup", str(build), ROOT, "-Dtests=disabled"], env=env,
                           capture_output=True, text=True, timeout=300)
    assert setup.returncode == 0, setup.stdout + setup.stderr
    old = os.umask(umask)
    try:
        r = subprocess.run([os.path.join(ROOT, "scripts", "dist.sh"), str(build), "--no-tests",
                            "--allow-dirty"], env=env, capture_output=True, text=True,
                           timeout=600)
    finally:
        os.umask(old)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout.splitlines()[-1]


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def test_tarball_is_the_same_made_twice(tmp_path):
    first = make_tarball(tmp_path / "a", 0o022, "UTC")
    time.sleep(1.1)
    second = make_tarball(tmp_path / "b", 0o077, "Pacific/Auckland")
    assert digest(first) == digest(second)
    with open(second + ".sha256sum") as f:
        assert f.read().split()[0] == digest(second)

    commit_time = int(subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%ct", "HEAD"],
                                     capture_output=True, text=True, check=True).stdout)
    with tarfile.open(first) as t:
        members = t.getmembers()
    top = os.path.basename(first)[:-len(".tar.xz")]
    assert [m.name for m in members][:1] == [top]
    odd = [(m.name, m.uid, m.gid, m.uname, m.gname, m.mtime, m.type) for m in members
           if (m.uid, m.gid, m.uname, m.gname, m.mtime) != (0, 0, "", "", commit_time)
           or not (m.isfile() or m.isdir())]
    assert odd == []
    names = {m.name for m in members}
    assert top + "/debian" not in names and top + "/meson.build" in names
    assert {m.mode for m in members} <= {0o644, 0o755}
