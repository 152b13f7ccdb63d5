# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""tests/conftest.py's TAP report: one line per case, and a failed case keeps
pytest's own explanation of the values it compared."""

import json
import os
import shutil
import subprocess
import sys

import pytest

SOURCE = os.environ["ZSC_SOURCE_ROOT"]

CASES = '''
import pytest

def test_differs():
    assert [1, 2] == [1, 3]

def test_passes():
    print("figure 7")

@pytest.mark.skip(reason="not here")
def test_skipped():
    pass
'''


def test_report(tmp_path):
    shutil.copy(os.path.join(SOURCE, "tests", "conftest.py"), tmp_path)
    (tmp_path / "test_cases.py").write_text(CASES)
    r = subprocess.run([sys.executable, "-m", "pytest", "--tap", "-p", "no:cacheprovider",
                        "test_cases.py"], cwd=str(tmp_path), capture_output=True, text=True,
                       timeout=60)
    lines = r.stdout.splitlines()
    assert lines[:2] == ["1..3", "not ok 1 - test_differs"], r
    assert "# E         At index 1 diff: 2 != 3" in lines, r
    assert lines[-3:-1] == ["ok 2 - test_passes", "# figure 7"], r
    assert lines[-1].startswith("ok 3 - test_skipped # SKIP ") and "not here" in lines[-1], r


# What scripts/tally.py counts of one meson test: meson calls a TAP test
# whose every case skipped a skip, as where /proc/sys is read-only.
@pytest.mark.parametrize("result, tap, counts", [
    pytest.param("SKIP", "1..2\nok 1 - a # SKIP no root\nok 2 - b # SKIP no root\n", "0 0 2",
                 id="every case skipped"),
    pytest.param("OK", "1..2\nok 1 - a\nok 2 - b # SKIP no root\n", "1 0 1", id="passed"),
    pytest.param("FAIL", "1..2\nok 1 - a\nnot ok 2 - b\n", "1 1 0", id="a case failed"),
    pytest.param("TIMEOUT", "1..2\nok 1 - a\n", "1 1 0", id="ended after a case"),
    pytest.param("SKIP", "", "0 0 1", id="skipped whole"),
])
def test_tally(tmp_path, result, tap, counts):
    log = tmp_path / "testlog.json"
    log.write_text(json.dumps({"name": "t", "result": result, "stdout": tap}) + "\n")
    r = subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "tally.py"), str(log)],
                       capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout) == (0, counts + "\n"), r
