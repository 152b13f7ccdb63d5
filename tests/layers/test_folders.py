"""The folders depend one way: each source file's `#include "..."` names only
headers of its own folder or of the folders below it."""
import os
import re

import pytest

SOURCE = os.environ["ZSC_SOURCE_ROOT"]

# Each folder and the folders below it that it may include. The recorder's
# files' own order is tests/record/test_layers.py's.
BELOW = {
    # The query reads an id as the tool does: the id text is cli's.
    "src/query": {"src/cli", "src/common"},
    "src/cli": {"src/report", "src/control", "src/common"},
    "src/report": {"src/common"},
    "src/control": {"src/common"},
    "src/common": set(),
    "src": set(),  # the SDK header's declaration pins
    "standin/runner": {"standin/servicefile"},
    "standin/libzem": {"standin/servicefile"},
    "standin/record": {"standin/servicefile"},
    "standin/servicefile": set(),
}
# Where a quoted name is looked for after the including file's own folder:
# every folder of the table, since a wrong include would put its folder on
# the include path.
SEARCH = sorted(BELOW) + ["include"]
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
SUFFIXES = (".c", ".h", ".cpp")


def sources():
    found = {}
    for top in {folder.split("/")[0] for folder in BELOW}:
        for where, _, names in os.walk(os.path.join(SOURCE, top)):
            folder = os.path.relpath(where, SOURCE)
            for name in names:
                if name.endswith(SUFFIXES):
                    found.setdefault(folder, []).append(os.path.join(folder, name))
    return found


def folders_of(path, name):
    """The folders that hold the header NAME included from PATH: its own
    folder's copy first, as the compiler looks; none for a generated one."""
    own = os.path.normpath(os.path.join(os.path.dirname(path), name))
    if os.path.isfile(os.path.join(SOURCE, own)):
        return {os.path.dirname(own)}
    return {os.path.dirname(os.path.normpath(os.path.join(root, name)))
            for root in SEARCH if os.path.isfile(os.path.join(SOURCE, root, name))}


def test_every_folder_has_its_place():
    assert sorted(set(sources()) - set(BELOW)) == []


@pytest.mark.parametrize("folder", sorted(BELOW))
def test_includes_only_folders_below(folder):
    wrong = []
    for path in sorted(sources().get(folder, [])):
        with open(os.path.join(SOURCE, path), encoding="utf-8") as f:
            text = f.read()
        for match in INCLUDE.finditer(text):
            line = text.count("\n", 0, match.start()) + 1
            for other in folders_of(path, match.group(1)):
                if other != folder and other in BELOW and other not in BELOW[folder]:
                    wrong.append('%s:%d: #include "%s": %s is not below %s'
                                 % (path, line, match.group(1), other, folder))
    assert wrong == []
