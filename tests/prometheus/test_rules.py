# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""The example rules: promtool finds no fault in them, and their unit tests
(zem-stream.rules.test.yml) pass, and fail when a rule is broken."""

import os
import re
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
    assert rc == 0 and "SUCCESS: 11 rules found" in out, out


def test_rules_unit_tests():
    rc, out = promtool("test", "rules", RULES_TEST)
    assert rc == 0, out


# Each rule broken, or put back as it was before it kept the site's labels
# and named the stream.
@pytest.mark.parametrize("rule, wrong", [
    pytest.param("zem_streams_up == 0", "zem_streams_up == 1", id="service down"),
    pytest.param("(zem_stream_map_up == 0 or zem_stream_up == 0)\n        for",
                 "(zem_stream_map_up == 0)\n        for", id="unreadable"),
    pytest.param("or ignoring (identity)\n", "or\n", id="unreadable without an identity"),
    pytest.param("[5m]) > 0", "[5m]) > 100", id="failed frames"),
    pytest.param("zem_stream_peers > 0", "zem_stream_peers >= 0", id="no bitrate"),
    pytest.param("sum without (id) (zem_stream_bitrate", "sum by (instance) (zem_stream_bitrate",
                 id="bitrate per device by instance"),
    pytest.param("sum without (id) (zem_stream_configured",
                 "sum by (instance) (zem_stream_configured", id="configured per device"),
    pytest.param("count without (id, map)", "count by (instance)", id="unreadable by instance"),
    pytest.param("sum without (id) (rate", "sum by (instance) (rate", id="failed by instance"),
    pytest.param("    * ignoring (channel, identity, format) group_left (identity) zem_stream_info"
                 "\n        for: 5m", "\n        for: 5m", id="no identity"),
    pytest.param("> 60", "> 600", id="stale"),
    pytest.param('unless on (instance, job) node_textfile_mtime_seconds{file=~"(.*/)?zem-',
                 'unless on (instance, job) node_textfile_mtime_seconds{file=~"(.*/)?zzz-',
                 id="missing"),
    pytest.param("node_textfile_scrape_error == 1", "node_textfile_scrape_error == 2",
                 id="textfile error"),
    pytest.param('runbook_url: "man:zem-stream-query(1)#ZemStreamNoBitrate"',
                 'runbook_url: "man:zem-stream-query(1)"', id="runbook"),
])
def test_unit_tests_catch(tmp_path, rule, wrong):
    text = open(RULES).read()
    assert text.count(rule) == 1, rule
    (tmp_path / "zem-stream.rules.yml").write_text(text.replace(rule, wrong))
    test_text = open(RULES_TEST).read().replace("../../examples/prometheus/", "")
    (tmp_path / "rules.test.yml").write_text(test_text)
    rc, out = promtool("test", "rules", str(tmp_path / "rules.test.yml"))
    assert rc == 1 and "FAILED" in out, out


def test_runbooks_in_the_man_page():
    """Each alert's runbook_url names an entry of zem-stream-query(1)'s ALERTS."""
    text = open(RULES).read()
    alerts = re.findall(r"- alert: (\w+)", text)
    assert re.findall(r'runbook_url: "man:zem-stream-query\(1\)#(\w+)"', text) == alerts
    man = open(os.environ["ZSC_QUERY_MAN"]).read()
    section = man[man.index(".SH ALERTS\n"):]
    section = section[:section.index("\n.SH ", 1)]
    assert re.findall(r"^\.TP\n\.B (\w+)$", section, re.M) == alerts
