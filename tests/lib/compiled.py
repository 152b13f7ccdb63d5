# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""A source file's text compiled as the build compiles that file, for the
checks that a table changed by a slip fails to build."""

import json
import os
import shlex
import subprocess


def compile_command(source):
    """The build's command for SOURCE (a path), made to check the syntax of
    a text on standard input: no object, no dependency file."""
    with open(os.path.join(os.environ["ZSC_BUILD_ROOT"], "compile_commands.json")) as f:
        entries = json.load(f)
    entry = [e for e in entries if os.path.realpath(
        os.path.join(e["directory"], e["file"])) == os.path.realpath(source)][0]
    words, kept = shlex.split(entry["command"]), []
    while words:
        word = words.pop(0)
        if word in ("-o", "-MF", "-MQ", "-MT"):
            words.pop(0)
        elif word not in ("-c", "-MD", entry["file"]) and not word.startswith(
                "-fdiagnostics-color"):
            kept.append(word)
    return entry["directory"], kept + ["-fdiagnostics-color=never", "-fsyntax-only", "-x",
                                       "c++", "-"]


def builds(source, text, first=()):
    """Whether TEXT compiles in SOURCE's place, and the compiler's messages.
    The source's own quoted includes are looked for beside it, after the
    folders FIRST, which may hold changed copies of its headers."""
    folder, words = compile_command(source)
    words[1:1] = ["-I" + str(f) for f in first] + ["-iquote" + os.path.dirname(source)]
    proc = subprocess.run(words, cwd=folder, input=text, capture_output=True, text=True,
                          timeout=120)
    return proc.returncode == 0, proc.stderr
