"""The example rules: promtool finds no fault in them, and their unit tests
(zem-stream.rules.test.yml) pass, and fail when a rule is broken."""

import os
import subprocess

import pytest

from engines import PROMTOOL, needs

RULES = os.environ["ZSC_RULES"]
RULES_TEST = os.environ["ZSC_RULES_TEST"]

pytestmark = needs(PROMTOOL)


def promtool(*args):
    proc = subprocess.run([PROMTOOL] + list(args), capture_output=True, text=True, timeout=60)
    return proc.returncode, proc.stdout + proc.stderr


def test_check_rules():
    rc, out = promtool("check", "rules", RULES)
    assert rc == 0 and "SUCCESS: 8 rules found" in out, out


def test_rules_unit_tests():
    rc, out = promtool("test", "rules", RULES_TEST)
    assert rc == 0, out


@pytest.mark.parametrize("rule, wrong", [
    pytest.param("zem_streams_up == 0", "zem_streams_up == 1", id="service down"),
    pytest.param("zem_stream_map_up == 0 or zem_stream_up == 0\n        for",
                 "zem_stream_map_up == 0\n        for", id="unreadable"),
    pytest.param("[5m]) > 0", "[5m]) > 100", id="failed frames"),
    pytest.param("zem_stream_peers > 0", "zem_stream_peers >= 0", id="no bitrate"),
    pytest.param("by (instance) (zem_stream_bitrate", "by (id) (zem_stream_bitrate",
                 id="bitrate per device"),
    pytest.param("> 60", "> 600", id="stale"),
])
def test_unit_tests_catch(tmp_path, rule, wrong):
    text = open(RULES).read()
    assert text.count(rule) == 1, rule
    (tmp_path / "zem-stream.rules.yml").write_text(text.replace(rule, wrong))
    test_text = open(RULES_TEST).read().replace("../../examples/prometheus/", "")
    (tmp_path / "rules.test.yml").write_text(test_text)
    rc, out = promtool("test", "rules", str(tmp_path / "rules.test.yml"))
    assert rc == 1 and "FAILED" in out, out
