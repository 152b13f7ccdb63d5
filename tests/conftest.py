# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""pytest for meson: with --tap, one TAP line per case on stdout in place of
pytest's own report, so meson counts each case."""

import os

import pytest
from _pytest.terminal import TerminalReporter

pytest.register_assert_rewrite("zemtest")
# The shared fixtures (service_file); tests/lib is on PYTHONPATH.
pytest_plugins = ["zemtest"]


def pytest_addoption(parser):
    parser.addoption("--tap", action="store_true", help="report as TAP on stdout")


class Tap:
    def __init__(self):
        self.n = 0
        self.reports = []

    def pytest_collectreport(self, report):
        if report.failed:
            print("Bail out! cannot collect %s" % report.nodeid, flush=True)
            self.comment(report)

    def pytest_collection_finish(self, session):
        print("1..%d" % len(session.items), flush=True)

    def pytest_runtest_logreport(self, report):
        self.reports.append(report)

    def pytest_runtest_logfinish(self, nodeid):
        reports, self.reports = self.reports, []
        self.n += 1
        name = nodeid.split("::", 1)[-1]
        failed = [r for r in reports if r.failed]
        skipped = [r for r in reports if r.skipped]
        if failed:
            print("not ok %d - %s" % (self.n, name))
            for r in failed:
                self.comment(r)
        elif skipped:
            # An expected failure (xfail) that failed counts as skipped, with its reason.
            why = getattr(skipped[0], "wasxfail", None)
            print("ok %d - %s # SKIP %s" % (self.n, name, "expected to fail: " + why
                                             if why is not None else skipped[0].longrepr[-1]))
        else:
            print("ok %d - %s" % (self.n, name))
            # What a passing case printed, such as the stress test's figures;
            # each phase's report holds the output of the phases before it.
            if reports:
                self.lines(reports[-1].capstdout)
        print(end="", flush=True)

    @staticmethod
    def lines(text):
        for line in text.splitlines():
            print("# " + line)

    def comment(self, report):
        self.lines(str(report.longrepr))
        for title, content in report.sections:
            print("# ---- " + title)
            self.lines(content)

    def pytest_sessionfinish(self, session, exitstatus):
        # A -k that leaves a file no case is no failure of that file.
        if exitstatus == pytest.ExitCode.NO_TESTS_COLLECTED:
            session.exitstatus = pytest.ExitCode.OK


@pytest.hookimpl(trylast=True)
def pytest_configure(config):
    if config.getoption("tap"):
        # pytest's reporter stays, writing nowhere: pytest 8 takes the
        # assertion explanation's highlighter from it.
        terminal = config.pluginmanager.getplugin("terminalreporter")
        if terminal:
            config.pluginmanager.unregister(terminal)
            quiet = TerminalReporter(config, open(os.devnull, "w"))
            config.pluginmanager.register(quiet, "terminalreporter")
        config.pluginmanager.register(Tap(), "tap")
