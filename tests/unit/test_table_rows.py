"""The column tables cannot go silently wrong: a copy of src/common's table,
changed as a maintainer might slip, does not compile, and the compiler names
what is missing. Each copy is compiled as the build compiles the real one."""
import json
import os
import shlex
import shutil
import subprocess

import pytest

SOURCE = os.environ["ZSC_SOURCE_ROOT"]
BUILD = os.environ["ZSC_BUILD_ROOT"]
TABLE = "src/common/stream_table"

READ = '    { summary_canvas, { map_info, "backend.canvas.id", Getter::contains } },\n'
EXTRA_READ = '    { summary_extra, { map_info, "extra", Getter::uint32 } },\n'
CHANNEL = '    { summary_channel, "Channel", Show::number, { 7, 7 }, { false, false } },\n'
ID = '    { summary_id, "Id", Show::id, { 8, 8 }, { false, false } },\n'
COUNT = "    summary_column_count\n"
BUFFERING_US = '    { buffering_us, "us", Show::number, { 10, 0 }, { false, false } },\n'


def compile_command():
    """The build's command for the table, made to check the syntax of a copy
    found first on the include path."""
    with open(os.path.join(BUILD, "compile_commands.json"), encoding="utf-8") as f:
        entry = next(e for e in json.load(f) if e["file"].endswith(TABLE + ".cpp"))
    words, kept = shlex.split(entry["command"]), []
    skip = False
    for word in words:
        if skip:
            skip = False
        elif word in ("-o", "-MQ", "-MF", "-c"):
            skip = True
        elif word != "-MD" and not word.startswith("-fdiagnostics-color"):
            kept.append(word)
    return entry["directory"], kept + ["-fdiagnostics-color=never", "-fsyntax-only"]


def build_copy(tmp_path, changes):
    """Compiles the table with each (file, old, new) of CHANGES made; returns
    the compiler's run."""
    (tmp_path / "common").mkdir()
    for suffix in (".h", ".cpp"):
        shutil.copy(os.path.join(SOURCE, TABLE + suffix), tmp_path / "common")
    for suffix, old, new in changes:
        path = tmp_path / "common" / ("stream_table" + suffix)
        text = path.read_text(encoding="utf-8")
        assert old in text, old
        path.write_text(text.replace(old, new, 1), encoding="utf-8")
    folder, command = compile_command()
    return subprocess.run(command[:1] + ["-I" + str(tmp_path)] + command[1:]
                          + [str(tmp_path / "common" / "stream_table.cpp")],
                          cwd=folder, capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("changes, message", [
    pytest.param([], None, id="as it is"),
    pytest.param([(".h", COUNT, "    summary_extra,\n" + COUNT), (".cpp", READ, READ + EXTRA_READ)],
                 "summary_columns: one row for each SummaryColumn",
                 id="an enum value and a read, no column"),
    pytest.param([(".cpp", CHANNEL + ID, ID + CHANNEL)],
                 "summary_columns: each row in its SummaryColumn's place", id="two rows swapped"),
    pytest.param([(".cpp", READ, "")], "summary_reads: a read for each column",
                 id="a column no read fills"),
    pytest.param([(".cpp", BUFFERING_US, "")],
                 "buffering_columns: one row for each BufferingColumn",
                 id="a buffering row left out"),
])
def test_table_slip_fails_to_build(tmp_path, changes, message):
    r = build_copy(tmp_path, changes)
    if message is None:
        assert (r.returncode, r.stderr) == (0, ""), r
    else:
        assert r.returncode != 0 and message in r.stderr, r.stderr
