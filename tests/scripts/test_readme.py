# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""The README's commands as written: every command block of "For scripts",
run in a copy of the tree from its first command, a fresh build, on; and
the man pages as the README says to read them."""

import os
import re
import subprocess

import pytest

from sourcetree import copy_source

SOURCE = os.environ["ZSC_SOURCE_ROOT"]
with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
    README = f.read()
# A command that starts a shell: what follows in its block is typed into it.
SHELL = re.compile(r"^(.* -- bash)\s*(#.*)?$")


def section(title):
    return README.split("\n## %s\n" % title, 1)[1].split("\n## ", 1)[0]


def commands(text):
    """Each "$ COMMAND" of TEXT's sh blocks, with the lines it shows it prints."""
    for block in re.findall(r"^```sh\n(.*?)^```$", text, re.S | re.M):
        lines = block.splitlines()
        starts = [i for i, line in enumerate(lines) if line.startswith("$ ")]
        for i, j in zip(starts, starts[1:] + [len(lines)]):
            yield lines[i][2:], "".join(line + "\n" for line in lines[i + 1:j])


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    path = tmp_path_factory.mktemp("readme") / "tree"
    copy_source(SOURCE, str(path))
    return path


def sh(tree, command, timeout=120):
    return subprocess.run(["bash", "-c", "set -o pipefail; " + command], cwd=str(tree),
                          capture_output=True, text=True, timeout=timeout,
                          env={k: v for k, v in os.environ.items()
                               if not k.startswith(("ZEM_", "MESON"))})


def test_for_scripts(tree):
    shell = None
    ran = []
    for command, shown in commands(section("For scripts")):
        if shell:
            command = "%s -c %s" % (shell, _quoted(command))
        r = sh(tree, command, timeout=1200)
        assert r.returncode == 0, r
        if shown:
            assert r.stdout == shown, r
        found = SHELL.match(command)
        if found:
            shell = found.group(1)
        ran.append(command)
    assert len(ran) >= 3 and shell, ran


def _quoted(text):
    return "'" + text.replace("'", "'\\''") + "'"


def test_man_pages_as_named(tree):
    named = re.findall(r"`man -l ([^` ]+)`", README)
    assert named, "the README names no page to read with man -l"
    for page in named:
        r = sh(tree, "MANPAGER=cat MANWIDTH=80 man -l %s" % page)
        assert r.returncode == 0 and r.stdout, r
        assert "@" not in r.stdout.splitlines()[-1], r.stdout.splitlines()[-1]
