# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""The metrics' family table cannot go silently wrong: a row out of its
place, a row missing or a value family without its source fails the build
of src/query/stream_metrics.cpp, compiled as the build compiles it."""

import os
import re

import pytest

import compiled

SOURCE = os.path.join(os.environ["ZSC_SOURCE_ROOT"], "src", "query", "stream_metrics.cpp")
# One row of families[]: a call at the start of a line, up to the next.
ROW = re.compile(r"^    \w+\((\w+),.*?\),\n", re.M | re.S)


def builds(text):
    return compiled.builds(SOURCE, text)


def rows(text):
    table = text[text.index("constexpr Family families[] = {"):]
    table = table[:table.index("\n};\n")]
    return {m.group(1): m.group(0) for m in ROW.finditer(table)}


def swapped(text, a, b):
    found = rows(text)
    return (text.replace(found[a], "@A@").replace(found[b], found[a]).replace("@A@", found[b]))


TEXT = open(SOURCE).read()


def test_the_table_builds():
    assert builds(TEXT) == (True, "")


@pytest.mark.parametrize("text, row", [
    pytest.param(swapped(TEXT, "stream_framerate", "stream_peers"), "8", id="rows swapped"),
    pytest.param(TEXT.replace(rows(TEXT)["stream_height"], ""), None, id="row missing"),
    pytest.param(TEXT.replace("column(summary, summary_peers)", "no_column"), "9",
                 id="no source"),
    pytest.param(TEXT.replace(rows(TEXT)["stream_info"], rows(TEXT)["stream_info"].replace(
        "stream_family(", "column_value(").replace('format."', 'format.", column(summary, 0)')),
        "4", id="a source where none is"),
])
def test_a_wrong_table_fails(text, row):
    assert text != TEXT
    ok, err = builds(text)
    assert not ok and "families[]" in err, err
    if row:
        assert "RowCheck<%s>" % row in err, err
