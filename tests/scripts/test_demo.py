"""scripts/demo.sh on a copy of the source tree whose build breaks: the
failure must show, not only its exit status."""

import os
import shutil
import subprocess

SOURCE = os.environ["ZSC_SOURCE_ROOT"]


def top_level_builds(folder, names):
    """The checkout's own build folders and git data, which the copy must not take."""
    if os.path.samefile(folder, SOURCE):
        return [n for n in names if n == ".git" or n.startswith("build")]
    return []


def test_failed_build_shows_the_end_of_its_log(tmp_path):
    tree = tmp_path / "tree"
    shutil.copytree(SOURCE, tree, ignore=top_level_builds)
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
