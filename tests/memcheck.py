#!/usr/bin/env python3

# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""Runs a command under valgrind's memcheck, as the end-to-end cases'
ZSC_WRAPPER. The command keeps its own stdout, stderr and status, which the
cases compare exactly; valgrind's report goes to an XML file. A memory error,
or a block definitely or indirectly lost, turns the status into 99 and
appends the findings to stderr. At a fatal() end (status 1) only memory
errors count: fatal() frees nothing by design, and whether what the program
held still looks referenced then depends on what the compiler left on the
stack.
With ZSC_MEMCHECK_LOG set, one line per run is appended to that file:
"STATUS ERRORS LEAKS COMMAND"."""

import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

LEAKS = ("Leak_DefinitelyLost", "Leak_IndirectlyLost")


def findings(path):
    """(memory errors, leaks) as short texts, from valgrind's XML."""
    errors, leaks = [], []
    # The report quotes the command line, whose bytes need not be UTF-8 or
    # printable; XML allows neither.
    with open(path, "rb") as f:
        text = re.sub(r"[\x00-\x08\x0b\x0c\x0e-\x1f]", "?", f.read().decode("utf-8", "replace"))
    for e in ET.fromstring(text).iter("error"):
        kind = e.findtext("kind")
        what = e.findtext("what") or e.findtext("xwhat/text") or ""
        frames = ["%s (%s:%s)" % (f.findtext("fn"), f.findtext("file"), f.findtext("line"))
                  for f in e.iter("frame")][:12]
        text = "%s: %s\n    %s" % (kind, what, "\n    ".join(frames))
        (leaks if kind in LEAKS else errors).append(text)
    return errors, leaks


def main():
    cmd = sys.argv[1:]
    env = dict(os.environ, G_SLICE="always-malloc", G_DEBUG="gc-friendly")
    with tempfile.TemporaryDirectory(prefix="memcheck-") as tmp:
        xml = os.path.join(tmp, "report.xml")
        status = subprocess.call([
            "valgrind", "--xml=yes", "--xml-file=" + xml,
            "--leak-check=full", "--show-leak-kinds=definite,indirect",
            "--errors-for-leak-kinds=definite,indirect", "--num-callers=30",
            "--read-inline-info=no",  # a third faster to start
            # GLib's own list covers its and GObject's one-time allocations.
            "--suppressions=/usr/share/glib-2.0/valgrind/glib.supp",
        ] + cmd, env=env)
        errors, leaks = findings(xml)
    counted = errors + (leaks if status != 1 else [])
    log = os.environ.get("ZSC_MEMCHECK_LOG")
    if log:
        with open(log, "a", encoding="utf-8", errors="replace") as f:
            f.write("%d %d %d %s\n" % (status, len(errors), len(leaks),
                                       " ".join(cmd[1:])[:200].replace("\n", " ")))
    if counted:
        sys.stderr.write("memcheck: %d finding(s)\n%s\n" % (len(counted), "\n".join(counted)))
        sys.exit(99)
    sys.exit(status if status >= 0 else 128 - status)


if __name__ == "__main__":
    main()
