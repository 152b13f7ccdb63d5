# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""The recorder's files depend one way: each object takes symbols only from
the files below it, as nm -u and nm --defined-only show."""
import os
import subprocess

import pytest

# Top first; a file may use only those after it.
LAYERS = ["wrap", "run", "counts", "file", "merge", "seen", "capture"]


def symbols(obj, *flags):
    out = subprocess.run([os.environ.get("NM", "nm"), *flags, obj], check=True,
                         capture_output=True, text=True).stdout
    return {line.split()[-1] for line in out.splitlines() if line.strip()}


@pytest.fixture(scope="module")
def objects():
    folder = os.environ["ZSC_RECORD_OBJECTS"]
    paths = {name: os.path.join(folder, name + ".c.o") for name in LAYERS}
    missing = [p for p in paths.values() if not os.path.exists(p)]
    assert not missing, missing
    return {name: (symbols(p, "-u"), symbols(p, "--defined-only", "-g"))
            for name, p in paths.items()}


@pytest.mark.parametrize("name", LAYERS)
def test_uses_only_files_below(objects, name):
    used = objects[name][0]
    above = LAYERS[:LAYERS.index(name) + 1]
    wrong = {other: sorted(used & objects[other][1]) for other in above if other != name}
    assert not any(wrong.values()), wrong
