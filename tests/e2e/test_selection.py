# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""Choosing a stream when no --id is given: the greatest id among the streams
whose settings can be read and whose subformat is not excluded."""

import pytest

from zemtest import fails_with, fault, gvariant, released, run, service, stream


def tagged(sid, subformat=None):
    """A stream whose settings name it, with the subformat when one is given."""
    settings = {"tag": sid}
    if subformat is not None:
        settings["subformat"] = subformat
    return stream(sid, settings=settings)


def choose(streams, **top):
    """Runs bare on these streams."""
    return run([], service(streams, **top))


def chosen(r, streams, sid):
    """The run chose sid, said so, and dumped its settings."""
    settings = next(s for s in streams if s["id"] == sid)["settings"]
    want = "Using stream id: %x\n" % sid
    want += "".join("%s: %s\n" % (k, gvariant(v)) for k, v in settings.items())
    assert (r.rc, r.out, r.err) == (0, want, ""), r
    assert r.calls[-2:] == ["stream_get id=%d" % sid, "stream_get_settings id=%d" % sid], r
    released(r)


def test_excluded_and_plain_streams():
    streams = [tagged(3, "me0"), tagged(5), tagged(7, "analytics")]
    r = choose(streams)
    chosen(r, streams, 5)
    assert r.calls == ["stream_get_all", "stream_get_settings id=3", "stream_get_settings id=5",
                       "stream_get_settings id=7", "stream_get id=5",
                       "stream_get_settings id=5"], r


# Stream 9 carries the subformat; stream 4, with none, is the fallback.
@pytest.mark.parametrize("text, sid", [
    pytest.param("analytics", 4, id="analytics"),
    pytest.param("quorvel", 4, id="quorvel"),
    pytest.param("me0", 4, id="me0"),
    pytest.param("me1", 4, id="me1"),
    pytest.param("Analytics", 9, id="capital A"),
    pytest.param("me2", 9, id="me2"),
    pytest.param("ME0", 9, id="capitals"),
    pytest.param("me1 ", 9, id="trailing space"),
    pytest.param("me", 9, id="prefix of an excluded one"),
    pytest.param("", 9, id="empty"),
    pytest.param("h264", 9, id="video"),
])
def test_subformat(text, sid):
    streams = [tagged(9, text), tagged(4)]
    chosen(choose(streams), streams, sid)


def test_subformat_read_from_settings_not_info():
    streams = [stream(9, settings={"tag": 9}, info={"subformat": "analytics"}), tagged(4)]
    chosen(choose(streams), streams, 9)


@pytest.mark.parametrize("ids, sid", [
    pytest.param([3, 42, 100], 100, id="greatest last"),
    pytest.param([100, 42, 3], 100, id="greatest first"),
    pytest.param([42, 100, 3], 100, id="greatest between"),
    pytest.param([0xABCDEF, 16], 0xABCDEF, id="hex announcement"),
    pytest.param([0x7FFFFFFF, 0x80000000, 5], 0x80000000, id="top bit set wins"),
    pytest.param([0x80000000, 0x7FFFFFFF], 0x80000000, id="top bit set first"),
    pytest.param([4294967295, 1], 4294967295, id="largest id"),
    pytest.param([1], 1, id="one stream"),
])
def test_greatest_id(ids, sid):
    streams = [tagged(i) for i in ids]
    chosen(choose(streams), streams, sid)


def test_stream_without_settings_skipped():
    streams = [tagged(42), tagged(100, "h264"), tagged(7)]
    r = choose(streams, faults=[fault("stream_get_settings", "settings gone", stream=100)])
    chosen(r, streams, 42)
    assert r.calls[:5] == ["stream_get_all", "stream_get_settings id=42",
                           "stream_get_settings id=100", "stream_get_settings id=7",
                           "stream_get id=42"], r


# Selection fetches the settings without an error slot and passes over the
# stream; the dump that follows fetches them with one and fails.
def test_settings_fail_after_selection():
    r = choose([tagged(42)], faults=[fault("stream_get_settings", "bad %s %n", stream=42, skip=1)])
    fails_with(r, "Failed to get stream settings: bad %s %n")
    assert r.out == "Using stream id: 2a\n", r


@pytest.mark.parametrize("streams, faults", [
    pytest.param([], [], id="no streams"),
    pytest.param([tagged(3, "me0"), tagged(5, "quorvel"), tagged(8, "me1")], [],
                 id="every stream excluded"),
    pytest.param([tagged(3), tagged(5)], [fault("stream_get_settings", "nope")],
                 id="no settings anywhere"),
])
def test_nothing_qualifies(streams, faults):
    s = service(streams, debug={"service.uptime": 5}, faults=faults)
    r = run([], s)
    fails_with(r, "No stream id\n")
    assert r.out == "", r
    assert [c for c in r.calls if c.startswith("stream_get ")] == [], r

    d = run(["-d", "-b", "1000"], s)
    assert (d.rc, d.out, d.err) == (0, "service.uptime: uint32 5\n", ""), d
    assert d.calls[0] == "stream_get_all", d
    assert d.calls[-1] == "stream_get_debug id=none", d
    released(d)


def test_list_failure():
    r = choose([tagged(42)], faults=[fault("stream_get_all", "service %s down %n")])
    fails_with(r, "Failed to get all streams: service %s down %n")
    assert r.out == "", r


def test_explicit_id_skips_selection():
    r = run(["-i", "7"], service([tagged(7, "analytics"), tagged(42)]))
    assert (r.rc, r.out, r.err) == (0, "tag: uint32 7\nsubformat: 'analytics'\n", ""), r
    assert r.calls == ["stream_get id=7", "stream_get_settings id=7"], r
    released(r)
