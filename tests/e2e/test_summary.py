# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""The stream summary table: --list for every stream, --print for one, each in
the plain and the --extra layout."""

import os
import re

import pytest

from golden import check_golden
from zemtest import I64, fails_with, fault, released, run, service, stream

BOLD, RESET = "\033[1m", "\033[0m"

# A format code that the stand-in's ZemFormat holds, with its nick, and one it does not.
KNOWN_CODE, KNOWN_NICK = 2, "h265"
UNKNOWN_CODE = 9999

# A value in every column of both layouts.
EVERY_COLUMN = stream(42, settings={"channel": 1, "identity": "lobby"},
                      info={"width": 1920, "height": 1080, "subformat": "h264",
                            "statistics.framerate": 30, "statistics.bitrate": 2000000,
                            "peers": 2, "statistics.duration": I64(3723500000),
                            "statistics.frame_count": 111690, "statistics.failed_frames": 3,
                            "backend.canvas.id": 5})
# An unknown format code; no peers, counters, canvas or identity.
MOSTLY_ABSENT = stream(7, settings={"channel": 0, "format": UNKNOWN_CODE},
                       info={"width": 640, "height": 360, "statistics.framerate": 15,
                             "statistics.bitrate": 512000,
                             "statistics.duration": I64(90061000000)})
EXAMPLE = service([EVERY_COLUMN, MOSTLY_ABSENT])


def with_cell(out, title, text):
    """OUT, a header and a row of cells that fit their widths, with the cell
    under TITLE written as TEXT, right-aligned in its width."""
    header, row = out.splitlines(keepends=True)
    plain = header.replace(BOLD, "").replace(RESET, "")
    end = plain.index(title) + len(title)
    start = len(plain[:end - len(title)].rstrip())
    return header + row[:start] + text.rjust(end - start) + row[end:]


# Each case's whole output is held in tests/e2e/golden/summary/.
@pytest.mark.parametrize("args", [
    pytest.param(["--list"], id="list"),
    pytest.param(["--list", "--extra"], id="list extra"),
    pytest.param(["-i", "42", "-p"], id="print"),
    pytest.param(["-i", "42", "-p", "-e"], id="print extra"),
    pytest.param(["-i", "7", "-p", "-e"], id="print second"),
])
def test_worked_example(request, args):
    r = run(args, EXAMPLE)
    assert (r.rc, r.err) == (0, ""), r
    check_golden(request, r.out)
    released(r)


@pytest.mark.parametrize("args, want", [
    pytest.param(["--list"], ["stream_get_all",
                              "stream_get_info id=42", "stream_get_settings id=42",
                              "stream_get_info id=7", "stream_get_settings id=7"], id="list"),
    pytest.param(["--list", "-e"], ["stream_get_all",
                                    "stream_get_info id=42", "stream_get_settings id=42",
                                    "stream_get_info id=7", "stream_get_settings id=7"],
                 id="list extra"),
    pytest.param(["-i", "7", "-p", "-e"], ["stream_get id=7",
                                           "stream_get_info id=7", "stream_get_settings id=7"],
                 id="print"),
])
def test_calls_per_row(args, want):
    r = run(args, EXAMPLE)
    assert r.calls == want, r
    released(r)


# The count is microseconds; whole seconds truncated toward zero, then the
# low 32 bits of them as an unsigned number.
@pytest.mark.parametrize("info, want", [
    pytest.param({"statistics.duration": I64(0)}, "0:00:00", id="zero"),
    pytest.param({}, "0:00:00", id="missing"),
    pytest.param({"statistics.duration": I64(999999)}, "0:00:00", id="fraction dropped"),
    pytest.param({"statistics.duration": I64(59999999)}, "0:00:59",
                 id="last second of a minute"),
    pytest.param({"statistics.duration": I64(3723500000)}, "1:02:03", id="hour minute second"),
    pytest.param({"statistics.duration": I64(90061000000)}, "25:01:01", id="past a day"),
    pytest.param({"statistics.duration": I64(-999999)}, "0:00:00", id="negative fraction"),
    pytest.param({"statistics.duration": I64(-1500000)}, "1193046:28:15", id="negative"),
    pytest.param({"statistics.duration": I64((2 ** 32 + 61) * 1000000)}, "0:01:01",
                 id="past 32 bits of seconds"),
])
def test_duration_cell(info, want):
    r = run(["--list", "--extra"], service([stream(42, info=info)]))
    plain = run(["--list", "--extra"], service([stream(42)]))
    assert r.out == with_cell(plain.out, "Duration", want), r


# A wider value is written whole and shifts the rest of its row; each case's
# output is held in tests/e2e/golden/summary/.
@pytest.mark.parametrize("args, s", [
    pytest.param(["--list"], stream(0x12345), id="id of five digits"),
    pytest.param(["--list"], stream(0x1234567), id="id of seven digits shifts the row"),
    pytest.param(["--list"], stream(0xFFFFFFFF), id="largest id"),
    pytest.param(["--list"], stream(1, settings={"channel": 4294967295},
                                    info={"width": 4294967295, "height": 4294967295}),
                 id="wide resolution and channel"),
    pytest.param(["--list"],
                 stream(1, info={"statistics.framerate": 4294967295,
                                 "statistics.bitrate": 4294967295, "peers": 4294967295}),
                 id="largest counters"),
    pytest.param(["--list"],
                 stream(1, settings={"identity": "entrance, north side, camera 3 (ceiling)"}),
                 id="long identity"),
    pytest.param(["--list"], stream(1, settings={"identity": ""}), id="empty identity"),
    pytest.param(["--list", "-e"], stream(1, info={"backend.canvas.id": 0}), id="canvas 0"),
    pytest.param(["--list", "-e"], stream(1), id="canvas absent"),
    pytest.param(["--list", "-e"],
                 stream(1, info={"backend.canvas.id": 4294967295,
                                 "statistics.frame_count": 4294967295,
                                 "statistics.failed_frames": 4294967295}),
                 id="wide canvas and counters"),
])
def test_row_widths(request, args, s):
    r = run(args, service([s]))
    assert (r.rc, r.err) == (0, ""), r
    check_golden(request, r.out)


@pytest.mark.parametrize("settings, info, want", [
    pytest.param({"format": KNOWN_CODE}, {"subformat": "mjpeg"}, "mjpeg",
                 id="subformat wins over the code"),
    pytest.param({"format": UNKNOWN_CODE}, {"subformat": "av1"}, "av1",
                 id="subformat wins over an unknown code"),
    pytest.param({"format": KNOWN_CODE}, {"subformat": ""}, "",
                 id="empty subformat still wins"),
    pytest.param({"format": KNOWN_CODE}, {}, KNOWN_NICK, id="nick of the code"),
    pytest.param({"format": UNKNOWN_CODE}, {}, "n/a", id="unknown code"),
    pytest.param({}, {}, "n/a", id="missing format key"),
])
def test_format_cell(settings, info, want):
    r = run(["--list"], service([stream(3, settings=settings, info=info)]))
    plain = run(["--list"], service([stream(3)]))
    assert r.out == with_cell(plain.out, "Format", want), r


THREE = [stream(1, settings={"channel": 1}), stream(9, settings={"channel": 9}),
         stream(3, settings={"channel": 3})]


# The settings map is fetched even when the info map is missing.
@pytest.mark.parametrize("op", [
    pytest.param("stream_get_info", id="no info map"),
    pytest.param("stream_get_settings", id="no settings map"),
])
def test_missing_map(request, op):
    svc = service(THREE, faults=[fault(op, "boom", stream=9)])
    r = run(["--list"], svc)
    assert (r.rc, r.err) == (0, ""), r
    check_golden(request, r.out)
    assert r.calls[3:5] == ["stream_get_info id=9", "stream_get_settings id=9"], r
    released(r)

    r = run(["-i", "9", "-p", "-e"], svc)
    header = run(["--list", "-e"], service([])).out
    assert (r.rc, r.out, r.err) == (0, header, ""), r
    released(r)


# The header alone, held in tests/e2e/golden/summary/.
@pytest.mark.parametrize("args", [
    pytest.param(["--list"], id="header plain"),
    pytest.param(["--list", "--extra"], id="header extra"),
])
def test_no_streams(request, args):
    r = run(args, service([]))
    assert (r.rc, r.err) == (0, ""), r
    check_golden(request, r.out)
    assert r.calls == ["stream_get_all"], r
    released(r)


def test_listing_fails():
    r = run(["--list", "-e"],
            service([EVERY_COLUMN], faults=[fault("stream_get_all", "service down")]))
    fails_with(r, "Failed to get all streams: service down")
    assert r.out == "", r
    assert r.calls == ["stream_get_all"], r


def test_print_after_changes():
    svc = service([stream(42, settings={"rc.mode": 0})])
    r = run(["-i", "42", "-b", "1000", "-p"], svc)
    assert (r.rc, r.out.count("\n")) == (0, 2), r
    assert r.calls[-2:] == ["stream_get_info id=42", "stream_get_settings id=42"], r
    assert any(c.startswith("stream_set_") for c in r.calls[:-2]), r


def man_section(name):
    """The text of zem-stream-ctrl(1)'s subsection NAME."""
    with open(os.environ["ZSC_CTRL_MAN"], encoding="utf-8") as f:
        text = f.read()
    return text.split(".SS %s\n" % name, 1)[1].split("\n.S", 1)[0]


def bold_words(text):
    """The words of TEXT's .B and .BR lines, in order."""
    return [m.group(1) or m.group(2)
            for m in re.finditer(r'^\.BR? (?:"([^"]+)"|([^ \n]+))', text, re.M)]


def table_columns(text):
    """The first cell of each row of TEXT's one table, its title row left out."""
    rows, inside = [], False
    for line in text.split(".TS\n", 1)[1].split("\n.TE", 1)[0].splitlines()[2:]:
        if not inside and "\t" in line:
            rows.append(line.split("\t", 1)[0])
        inside = (inside or line.endswith("T{")) and not line.startswith("T}")
    return rows


def header_titles(args):
    r = run(args, EXAMPLE)
    assert r.rc == 0, r
    return " ".join(r.out.splitlines()[0].replace(BOLD, "").replace(RESET, "").split())


# OUTPUT names the columns twice, in its prose for each layout and in its table.
def test_man_page_names_the_columns():
    section = man_section("Stream summary table")
    plain, extra = section.split("Each column shows", 1)[0].split("\n.B \\-e\n", 1)
    assert " ".join(bold_words(plain)) == header_titles(["--list"])
    assert " ".join(bold_words(extra)) == header_titles(["--list", "-e"])
    columns = table_columns(section)
    assert len(set(columns)) == len(columns), columns
    assert set(columns) == set(bold_words(plain)) | set(bold_words(extra)), columns
    assert " ".join(table_columns(man_section("Buffering table"))) == header_titles(["-D"])
