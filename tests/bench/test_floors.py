# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""The benchmark's row floor prints exactly the tool's bytes for the same
generated service, so that the floor stays the least work for the tool's
output and the two cannot drift apart unnoticed."""

import os
import subprocess

import pytest

import gen_service
from zemtest import run

FLOOR_ROWS = os.environ["ZSC_FLOOR_ROWS"]


@pytest.mark.parametrize("layout, args", [
    pytest.param("plain", ["-l"], id="plain"),
    pytest.param("extra", ["-l", "-e"], id="extra"),
    pytest.param("buffering", ["-D"], id="buffering"),
])
@pytest.mark.parametrize("n", [1, 12])
def test_row_floor_prints_the_tool_s_bytes(tmp_path, layout, args, n):
    path = tmp_path / "service.gv"
    gen_service.write_service(n, path)
    tool = run(args, path=path, trace=False)
    assert (tool.rc, tool.err) == (0, ""), tool
    env = {k: v for k, v in os.environ.items() if k != "ZEM_TRACE"}
    env["ZEM_SERVICE"] = str(path)
    floor = subprocess.run([FLOOR_ROWS, layout], env=env, capture_output=True, timeout=60)
    assert (floor.returncode, floor.stderr) == (0, b""), floor
    assert floor.stdout.decode() == tool.out
    assert len(tool.out.splitlines()) == n + 1, tool
