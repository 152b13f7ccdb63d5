# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""A copy of the source tree for a test to change: the files git knows
(tracked, or new and not ignored), or, out of a checkout, every file that
.gitignore does not name; links are copied as links, so one that leads
nowhere (as a package build leaves some) is copied too."""

import fnmatch
import os
import shutil
import subprocess


def _git_files(source):
    try:
        r = subprocess.run(["git", "-C", source, "rev-parse", "--show-toplevel"],
                           capture_output=True, text=True)
    except FileNotFoundError:
        return None
    if r.returncode != 0 or not os.path.samefile(r.stdout.strip(), source):
        return None
    r = subprocess.run(["git", "-C", source, "ls-files", "-z", "--cached", "--others",
                        "--exclude-standard"], capture_output=True, check=True)
    return [n.decode() for n in r.stdout.split(b"\0") if n]


def _ignored(source):
    """The patterns of SOURCE's .gitignore, with .git, as (anchored, pattern)."""
    patterns = [(True, ".git")]
    with open(os.path.join(source, ".gitignore")) as f:
        for line in f:
            line = line.strip().rstrip("/")
            if line and not line.startswith("#"):
                patterns.append((line.startswith("/"), line.lstrip("/")))
    return patterns


def _walked_files(source):
    patterns = _ignored(source)

    def ignored(rel):
        return any(fnmatch.fnmatch(rel if anchored else os.path.basename(rel), p)
                   for anchored, p in patterns)

    for folder, dirs, files in os.walk(source):
        rel = os.path.relpath(folder, source)
        rel = "" if rel == "." else rel
        dirs[:] = [d for d in dirs if not ignored(os.path.join(rel, d))]
        for name in dirs + files:
            path = os.path.join(rel, name)
            if (name in files or os.path.islink(os.path.join(source, path))) and not ignored(path):
                yield path


def copy_source(source, dest):
    names = _git_files(source)
    for rel in _walked_files(source) if names is None else names:
        src, dst = os.path.join(source, rel), os.path.join(dest, rel)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        if os.path.islink(src):
            os.symlink(os.readlink(src), dst)
        elif os.path.isfile(src):
            shutil.copy2(src, dst)
