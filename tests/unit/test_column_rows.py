# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""The column tables cannot go silently wrong: a copy of src/common's table,
changed as a maintainer might slip, does not compile, and the compiler names
what is missing. Each copy is compiled as the build compiles the real one."""
import os

import pytest

import compiled

TABLE = os.path.join(os.environ["ZSC_SOURCE_ROOT"], "src", "common", "stream_table")

READ = '    { summary_canvas, { map_info, "backend.canvas.id", Getter::contains } },\n'
EXTRA_READ = '    { summary_extra, { map_info, "extra", Getter::uint32 } },\n'
CHANNEL = '    { summary_channel, "Channel", Show::number, { 7, 7 }, { false, false } },\n'
ID = '    { summary_id, "Id", Show::id, { 8, 8 }, { false, false } },\n'
COUNT = "    summary_column_count\n"
BUFFERING_US = '    { buffering_us, "us", Show::number, { 10, 0 }, { false, false } },\n'


def build_copy(tmp_path, changes):
    """Compiles the table with each (file, old, new) of CHANGES made; returns
    whether it built and the compiler's messages."""
    texts = {}
    for suffix in (".h", ".cpp"):
        with open(TABLE + suffix, encoding="utf-8") as f:
            texts[suffix] = f.read()
    for suffix, old, new in changes:
        assert old in texts[suffix], old
        texts[suffix] = texts[suffix].replace(old, new, 1)
    (tmp_path / "common").mkdir()
    (tmp_path / "common" / "stream_table.h").write_text(texts[".h"], encoding="utf-8")
    return compiled.builds(TABLE + ".cpp", texts[".cpp"], first=[tmp_path])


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
    ok, err = build_copy(tmp_path, changes)
    if message is None:
        assert (ok, err) == (True, ""), err
    else:
        assert not ok and message in err, err
