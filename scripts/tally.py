#!/usr/bin/env python3

# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""Counts a test run as 'PASSED FAILED SKIPPED': a meson test run by its log
(BUILD_DIR/meson-logs/testlog*.json; a TAP test counts its cases, any other
test once), or one TAP stream with its command's exit status. With
--failures it prints instead the failed cases' lines, then what each said.
Usage: tally.py [--failures] TESTLOG.json | [--failures] --tap FILE STATUS"""
import json
import re
import sys

RESULT = re.compile(r"^(ok|not ok)\b(.*)$")
SKIP = re.compile(r"#\s*skip\b", re.I)
DIAGNOSIS_LINES = 40


class Run:
    """One test: its name, whether it passed as a whole, its TAP output and
    what else it printed."""

    def __init__(self, name, good, skipped, out, err=""):
        self.name, self.good, self.whole_skip, self.out, self.err = name, good, skipped, out, err

    def cases(self):
        """(line, result, its comment lines) for each TAP result line: those
        after it (pytest's), else those before it (GLib's)."""
        found, before = [], []
        for line in self.out.splitlines():
            m = RESULT.match(line)
            if m:
                found.append((line, m.group(1), [], before))
                before = []
            elif line.startswith("#") or line.startswith("Bail out!"):
                if found:
                    found[-1][2].append(line)
                before.append(line)
        return [(line, r, after or before_) for line, r, after, before_ in found]

    def counts(self):
        cases = self.cases()
        if not cases:
            if self.whole_skip:
                return 0, 0, 1
            return (1, 0, 0) if self.good else (0, 1, 0)
        skipped = sum(1 for line, r, _ in cases if r == "ok" and SKIP.search(line))
        passed = sum(1 for _, r, _ in cases if r == "ok") - skipped
        failed = sum(1 for _, r, _ in cases if r == "not ok")
        if not self.good and not self.whole_skip and not failed:
            failed = 1  # crashed or timed out after its last case
        return passed, failed, skipped

    def failures(self):
        """(headline, diagnosis lines) for each failure of this test."""
        bad = [(line, notes) for line, r, notes in self.cases() if r == "not ok"]
        if bad:
            return [("%s: %s" % (self.name, line), notes) for line, notes in bad]
        if self.good or self.whole_skip:
            return []
        # No case said why: the end of what it printed.
        return [("%s: failed without a 'not ok' line" % self.name,
                 (self.out + self.err).splitlines()[-DIAGNOSIS_LINES:])]


def meson_runs(path):
    with open(path, encoding="utf-8") as log:
        for line in log:
            t = json.loads(line)
            yield Run(t["name"], t["result"] in ("OK", "EXPECTEDFAIL"), t["result"] == "SKIP",
                      t.get("stdout") or "", t.get("stderr") or "")


def tap_runs(path, status):
    with open(path, encoding="utf-8", errors="replace") as f:
        yield Run(path, status == "0", False, f.read())


def main(argv):
    report = argv[:1] == ["--failures"]
    if report:
        argv = argv[1:]
    runs = list(tap_runs(argv[1], argv[2]) if argv[0] == "--tap" else meson_runs(argv[0]))
    if not report:
        totals = [sum(c) for c in zip(*(r.counts() for r in runs))] or [0, 0, 0]
        print(*totals)
        return
    failures = [f for r in runs for f in r.failures()]
    for headline, _ in failures:
        print(headline)
    for headline, notes in failures:
        if notes:
            print("---- " + headline)
            print("\n".join(notes[:DIAGNOSIS_LINES]))
            if len(notes) > DIAGNOSIS_LINES:
                print("# ... %d more lines" % (len(notes) - DIAGNOSIS_LINES))


if __name__ == "__main__":
    main(sys.argv[1:])
