# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""The folders depend one way: each source file's `#include "..."` or
`#include <...>` names only headers of its own folder or of the folders below
it."""
import os
import re

import pytest

SOURCE = os.environ["ZSC_SOURCE_ROOT"]

# Each folder and the folders below it that it may include. The recorder's
# files' own order is tests/record/test_layers.py's.
BELOW = {
    "src/query": {"src/common", "lib/safefile"},
    "src/cli": {"src/report", "src/control", "src/common"},
    "src/report": {"src/common"},
    "src/control": {"src/common"},
    "src/common": set(),
    "src": set(),  # the SDK header's declaration pins
    # The runner's note: the stand-in and the recorder leave it.
    "standin/runner": {"standin/servicefile", "lib/safefile"},
    "standin/libzem": {"standin/runner", "standin/servicefile", "lib/safefile"},
    "standin/record": {"standin/runner", "standin/servicefile", "lib/safefile"},
    "standin/servicefile": {"lib/safefile"},
    # The one walk and file replacement, under both the kit and the query.
    "lib/safefile": set(),
}
# Where a name is looked for after a quoted include's own folder: every
# folder of the table, since a wrong include would put its folder on the
# include path; `src/` is on it, so <report/summary.h> compiles anywhere.
SEARCH = sorted(BELOW) + ["include"]
INCLUDE = re.compile(r'^\s*#\s*include\s*("([^"]+)"|<([^>]+)>)', re.MULTILINE)
SUFFIXES = (".c", ".h", ".cpp")


def sources(root):
    found = {}
    for top in {folder.split("/")[0] for folder in BELOW}:
        for where, _, names in os.walk(os.path.join(root, top)):
            folder = os.path.relpath(where, root)
            for name in names:
                if name.endswith(SUFFIXES):
                    found.setdefault(folder, []).append(os.path.join(folder, name))
    return found


def folders_of(root, path, name, quoted):
    """The folders that hold the header NAME included from PATH: for a quoted
    name its own folder's copy first, as the compiler looks; none for a
    generated or a system header."""
    own = os.path.normpath(os.path.join(os.path.dirname(path), name))
    if quoted and os.path.isfile(os.path.join(root, own)):
        return {os.path.dirname(own)}
    return {os.path.dirname(os.path.normpath(os.path.join(folder, name)))
            for folder in SEARCH if os.path.isfile(os.path.join(root, folder, name))}


def wrong_includes(root, folder):
    wrong = []
    for path in sorted(sources(root).get(folder, [])):
        with open(os.path.join(root, path), encoding="utf-8") as f:
            text = f.read()
        for match in INCLUDE.finditer(text):
            line = text.count("\n", 0, match.start()) + 1
            name = match.group(2) or match.group(3)
            for other in folders_of(root, path, name, match.group(2) is not None):
                if other != folder and other in BELOW and other not in BELOW[folder]:
                    wrong.append("%s:%d: #include %s: %s is not below %s"
                                 % (path, line, match.group(1), other, folder))
    return wrong


def test_every_folder_has_its_place():
    assert sorted(set(sources(SOURCE)) - set(BELOW)) == []


@pytest.mark.parametrize("folder", sorted(BELOW))
def test_includes_only_folders_below(folder):
    assert wrong_includes(SOURCE, folder) == []


@pytest.mark.parametrize("include, wrong", [
    ('"../report/summary.h"', True),
    ("<report/summary.h>", True),
    ('"summary.h"', False),  # its own folder's copy
    ("<summary.h>", True),  # no own folder for an angle include
    ("<zem/zem.h>", False),
    ("<glib.h>", False),
], ids=str)
def test_check_sees_an_include_from_above(tmp_path, include, wrong):
    for path in ["src/report/summary.h", "src/common/summary.h", "include/zem/zem.h"]:
        (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / path).write_text("")
    (tmp_path / "src/common/use.cpp").write_text("#include %s\n" % include)
    found = wrong_includes(str(tmp_path), "src/common")
    assert bool(found) == wrong, found
