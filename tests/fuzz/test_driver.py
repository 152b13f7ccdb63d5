# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""The fuzz targets' replay driver: one TAP line per input, a failing input
named and the others still run, nothing the target prints taken for TAP."""

import os
import subprocess

import pytest

DRIVER = os.environ.get("FUZZ_DRIVER_CHECK", "")


def replay(*args):
    return subprocess.run([DRIVER, *map(str, args)], capture_output=True, text=True)


@pytest.fixture
def corpus(tmp_path):
    d = tmp_path / "corpus"
    d.mkdir()
    for name, text in [("a", "fine"), ("b", "abort"), ("c", "exit 3"), ("d", ""),
                       (".hidden", "abort")]:
        (d / name).write_text(text)
    return d


def test_failures_named_and_the_rest_run(corpus):
    r = replay(corpus)
    assert r.stdout.splitlines() == [
        "1..4",
        "ok 1 - corpus/a",
        "not ok 2 - corpus/b",
        "# killed by signal 6",
        "not ok 3 - corpus/c",
        "# exit status 3",
        "ok 4 - corpus/d",
    ]
    assert r.returncode == 1
    assert r.stderr.count("printed by the target") == 4


def test_passing_files_and_directories(corpus):
    r = replay(corpus / "a", corpus / "d")
    assert (r.returncode, r.stdout) == (0, "1..2\nok 1 - corpus/a\nok 2 - corpus/d\n")


@pytest.mark.parametrize("args", [pytest.param([], id="no input"),
                                  pytest.param(["/nonexistent"], id="missing file")])
def test_unusable_arguments_fail(args):
    r = replay(*args)
    assert r.returncode != 0
    assert not [line for line in r.stdout.splitlines() if line.startswith("ok")]
