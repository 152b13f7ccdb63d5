#!/usr/bin/env python3
"""Writes the demo text that demo.c embeds as a service file (demo.gv).
Usage: demo-gv.py demo.c demo.gv"""

import re
import sys

lines = re.findall(r'^\s*"(.*)\\n";?$', open(sys.argv[1], encoding="utf-8").read(), re.M)
if not lines or any("\\" in line or '"' in line for line in lines):
    sys.exit("%s: no demo text of plain lines found" % sys.argv[1])
with open(sys.argv[2], "w", encoding="utf-8") as out:
    out.write("".join(line + "\n" for line in lines))
