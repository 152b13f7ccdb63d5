# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""scripts/demo.sh on a copy of the source tree whose build breaks: the
failure must show, not only its exit status."""

import os
import shutil
import subprocess

import pytest

from sourcetree import copy_source

SOURCE = os.environ["ZSC_SOURCE_ROOT"]


def test_failed_build_shows_the_end_of_its_log(tmp_path):
    tree = tmp_path / "tree"
    copy_source(SOURCE, str(tree))
    main = tree / "src" / "cli" / "main.cpp"
    main.write_text("#error broken on purpose\n" + main.read_text(encoding="utf-8"),
                    encoding="utf-8")
    r = subprocess.run(["sh", str(tree / "scripts" / "demo.sh"), "--help"],
                       env=dict(os.environ, ZSC_SETUP_NO_INSTALL="1"),
                       capture_output=True, text=True, timeout=600)
    assert (r.returncode, r.stdout) == (1, ""), r
    log = tree / "build" / "native.log"
    assert "demo: the build failed; the end of %s:\n" % log in r.stderr, r.stderr
    assert "broken on purpose" in r.stderr, r.stderr
    assert r.stderr.rstrip("\n").endswith(log.read_text().rstrip("\n").splitlines()[-1]), r


# What a package build leaves in the checkout, beside a new file of the
# user's: a link that leads nowhere, the build folder, the staged files.
LEFT = {"debian/.debhelper/p/dbgsym-root/usr/share/doc/p-dbgsym": "link",
        "obj-x86_64-linux-gnu/build.ninja": "file", "debian/zem-stream-ctrl/usr/bin/x": "file",
        "debian/files": "file", "build/native/meson-info": "file"}


@pytest.mark.parametrize("git", [True, False], ids=["checkout", "tarball"])
def test_copy_after_a_package_build(tmp_path, git):
    tree, copy = tmp_path / "tree", tmp_path / "copy"
    for rel in ["README.md", "debian/rules", "new.c"] + list(LEFT):
        path = tree / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        if LEFT.get(rel) == "link":
            path.symlink_to("no-such-file")
        else:
            path.write_text(rel)
    (tree / "src").symlink_to("debian")
    shutil.copy(os.path.join(SOURCE, ".gitignore"), str(tree))
    if git:
        subprocess.run(["git", "init", "-q", str(tree)], check=True)
        subprocess.run(["git", "-C", str(tree), "add", "README.md", "debian/rules", "src",
                        ".gitignore"], check=True)
    copy_source(str(tree), str(copy))
    made = sorted(str(p.relative_to(copy)) for p in copy.rglob("*") if not p.is_dir() or p.is_symlink())
    assert made == [".gitignore", "README.md", "debian/rules", "new.c", "src"], made
    assert os.readlink(str(copy / "src")) == "debian"
