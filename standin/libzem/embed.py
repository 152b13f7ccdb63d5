#!/usr/bin/env python3

# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""Writes a text file into a C source as one NUL-terminated string:
embed.py INPUT OUTPUT NAME."""

import sys


def main(src, dst, name):
    with open(src, "rb") as f:
        data = f.read()
    lines = ["/* Generated from %s by embed.py; do not edit. */" % src.rsplit("/", 1)[-1],
             "const char %s[] =" % name]
    for line in data.splitlines(keepends=True):
        lines.append('  "%s"' % "".join(char(b) for b in line))
    lines[-1] += ";"
    with open(dst, "w") as f:
        f.write("\n".join(lines) + "\n")


def char(b):
    """One byte as it stands in a C string literal; octal escapes keep every
    byte what it was, whatever follows it."""
    if b == 0x0a:
        return "\\n"
    if b in b'"\\' or b < 0x20 or b > 0x7e:
        return "\\%03o" % b
    return chr(b)


if __name__ == "__main__":
    main(*sys.argv[1:])
