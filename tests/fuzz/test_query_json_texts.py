# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""The query fuzz target's seeds replayed, each JSON text it made read by
Python's json, strictly: no NaN or Infinity, no raw control character."""

import json
import os
import subprocess


def no_constant(name):
    raise ValueError("%s is no JSON" % name)


def test_python_reads_every_text(tmp_path):
    texts = tmp_path / "texts"
    seeds = os.environ["FUZZ_QUERY_JSON_SEEDS"]
    env = dict(os.environ, FUZZ_QUERY_JSON_TEXTS=str(texts))
    r = subprocess.run([os.environ["FUZZ_QUERY_JSON"], seeds], env=env, capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r
    lines = texts.read_text(encoding="utf-8").splitlines()
    assert len(lines) == len([n for n in os.listdir(seeds) if not n.startswith(".")])
    for line in lines:
        assert isinstance(json.loads(line, parse_constant=no_constant), dict), line
