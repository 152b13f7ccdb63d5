# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""What a recording carries of a device's own library, as the stand-in serves
it back: the device's format table and the text of its whole-map dumps."""

import pytest

from zemtest import Raw, run, service, stream

FORMATS = Raw("[{'value': <0>, 'name': <'F_H264'>, 'nick': <'h264'>},"
              " {'value': <1>, 'name': <'F_HEVC'>, 'nick': <'hevc'>},"
              " {'value': <7>, 'name': <'F_AV1'>, 'nick': <'av1'>}]")


def listed_formats(out):
    return [line.split()[3] for line in out.splitlines()[1:]]


@pytest.mark.parametrize("formats, want", [
    pytest.param(FORMATS, ["h264", "hevc", "n/a", "av1"], id="the file's table"),
    pytest.param(None, ["n/a", "h264", "h265", "n/a"], id="built-in table"),
])
def test_format_table(formats, want):
    top = {"formats": formats} if formats else {}
    svc = service([stream(i + 1, settings={"format": code}) for i, code in enumerate([0, 1, 2, 7])],
                  **top)
    r = run(["-l"], svc)
    assert (r.rc, listed_formats(r.out)) == (0, want), r


# Not text a GVariant print could give: no trailing newline, odd spacing.
DUMP = "Settings of 3 {\n\tformat => seven \u00e9\n}"
DUMPED = service([stream(3, settings={"format": 7, "bitrate": 9}, info={"width": 8})],
                 quota={"a": 1})


def with_dumps(stream_dumps=None, top_dumps=None):
    text = DUMPED
    if stream_dumps:
        text = text.replace("'info'", "'dumps': <%s>, 'info'" % stream_dumps)
    if top_dumps:
        text = text.replace("'quota'", "'dumps': <%s>, 'quota'" % top_dumps)
    return text


SETTINGS_DUMP = "{'settings': %s}" % ("'" + DUMP.replace("\n", "\\n").replace("\t", "\\t") + "'")


@pytest.mark.parametrize("args, want", [
    pytest.param(["-i", "3", "-S"], DUMP, id="recorded map"),
    pytest.param(["-i", "3", "-I"], "width: uint32 8\n", id="map without a dump"),
    pytest.param(["-i", "3", "-S", "--select", "bitrate"], "9\n", id="select reads the keys"),
])
def test_recorded_dump_printed_as_recorded(args, want):
    r = run(args, with_dumps(SETTINGS_DUMP))
    assert (r.rc, r.out, r.err) == (0, want, ""), r


@pytest.mark.parametrize("change, dumps, args, want", [
    pytest.param(["-i", "3", "-b", "5"], SETTINGS_DUMP, ["-i", "3", "-S"],
                 "format: uint32 7\nbitrate: uint32 5\n", id="direct setter"),
    pytest.param(["-i", "3", "{'qp.i': <uint32 4>}"], SETTINGS_DUMP, ["-i", "3", "-S"],
                 "format: uint32 7\nbitrate: uint32 9\nqp.i: uint32 4\n", id="settings map"),
])
def test_change_drops_the_dump(tmp_path, change, dumps, args, want):
    svc = tmp_path / "svc.gv"
    svc.write_text(with_dumps(dumps))
    env = {"ZEM_SERVICE": str(svc)}
    assert run(change, env=env).rc == 0
    r = run(args, env=env)
    assert (r.rc, r.out) == (0, want), (r, svc.read_text())
    assert "'dumps'" not in svc.read_text()


def test_quota_read_back_after_a_change_is_the_stand_ins():
    r = run(["--q_soft=5"], with_dumps(top_dumps="{'quota': 'device quota\\n'}"))
    assert (r.rc, r.out) == (0, "a: uint32 1\nglobal.soft.limit: uint32 5\n"), r
    assert "'dumps'" not in r.after, r.after
