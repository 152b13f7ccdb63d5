#!/usr/bin/env python3
"""Prints 'PASSED FAILED' for a meson test run: TAP tests count their cases,
other tests count once. Usage: tally.py BUILD_DIR"""
import json
import re
import sys

passed = failed = 0
with open(sys.argv[1] + "/meson-logs/testlog.json", encoding="utf-8") as log:
    for line in log:
        t = json.loads(line)
        out = t.get("stdout") or ""
        oks = len(re.findall(r"^ok\b", out, re.M))
        bad = len(re.findall(r"^not ok\b", out, re.M))
        if oks or bad:
            passed += oks
            failed += bad
            if t["result"] not in ("OK", "EXPECTEDFAIL") and not bad:
                failed += 1  # crashed or timed out after its last case
        elif t["result"] in ("OK", "EXPECTEDFAIL"):
            passed += 1
        elif t["result"] != "SKIP":
            failed += 1
print(passed, failed)
