"""tests/conftest.py's TAP report: one line per case, and a failed case keeps
pytest's own explanation of the values it compared."""

import os
import shutil
import subprocess
import sys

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
