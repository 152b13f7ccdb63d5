"""Choosing a stream when no --id is given: the greatest id among the streams
whose settings can be read and whose subformat is not excluded."""

from legacy_zemtest import cases, eq, fails_with, fault, gvariant, main, released, run, service, stream, test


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
    eq((r.rc, r.out, r.err), (0, want, ""), r)
    eq(r.calls[-2:], ["stream_get id=%d" % sid, "stream_get_settings id=%d" % sid], r)
    released(r)


@test
def excluded_and_plain_streams():
    streams = [tagged(3, "me0"), tagged(5), tagged(7, "analytics")]
    r = choose(streams)
    chosen(r, streams, 5)
    eq(r.calls, ["stream_get_all", "stream_get_settings id=3", "stream_get_settings id=5",
                 "stream_get_settings id=7", "stream_get id=5", "stream_get_settings id=5"], r)


# Stream 9 carries the subformat; stream 4, with none, is the fallback.
@cases([
    ("analytics", "analytics", 4),
    ("quorvel", "quorvel", 4),
    ("me0", "me0", 4),
    ("me1", "me1", 4),
    ("capital A", "Analytics", 9),
    ("me2", "me2", 9),
    ("capitals", "ME0", 9),
    ("trailing space", "me1 ", 9),
    ("prefix of an excluded one", "me", 9),
    ("empty", "", 9),
    ("video", "h264", 9),
])
def subformat(name, text, sid):
    streams = [tagged(9, text), tagged(4)]
    chosen(choose(streams), streams, sid)


@test
def subformat_read_from_settings_not_info():
    streams = [stream(9, settings={"tag": 9}, info={"subformat": "analytics"}), tagged(4)]
    chosen(choose(streams), streams, 9)


@cases([
    ("greatest last", [3, 42, 100], 100),
    ("greatest first", [100, 42, 3], 100),
    ("greatest between", [42, 100, 3], 100),
    ("hex announcement", [0xABCDEF, 16], 0xABCDEF),
    ("top bit set wins", [0x7FFFFFFF, 0x80000000, 5], 0x80000000),
    ("top bit set first", [0x80000000, 0x7FFFFFFF], 0x80000000),
    ("largest id", [4294967295, 1], 4294967295),
    ("one stream", [1], 1),
])
def greatest_id(name, ids, sid):
    streams = [tagged(i) for i in ids]
    chosen(choose(streams), streams, sid)


@test
def stream_without_settings_skipped():
    streams = [tagged(42), tagged(100, "h264"), tagged(7)]
    r = choose(streams, faults=[fault("stream_get_settings", "settings gone", stream=100)])
    chosen(r, streams, 42)
    eq(r.calls[:5], ["stream_get_all", "stream_get_settings id=42", "stream_get_settings id=100",
                     "stream_get_settings id=7", "stream_get id=42"], r)


# Selection fetches the settings without an error slot and passes over the
# stream; the dump that follows fetches them with one and fails.
@test
def settings_fail_after_selection():
    r = choose([tagged(42)], faults=[fault("stream_get_settings", "bad %s %n", stream=42, skip=1)])
    fails_with(r, "Failed to get stream settings: bad %s %n")
    eq(r.out, "Using stream id: 2a\n", r)


@cases([
    ("no streams", [], []),
    ("every stream excluded", [tagged(3, "me0"), tagged(5, "quorvel"), tagged(8, "me1")], []),
    ("no settings anywhere", [tagged(3), tagged(5)], [fault("stream_get_settings", "nope")]),
])
def nothing_qualifies(name, streams, faults):
    s = service(streams, debug={"service.uptime": 5}, faults=faults)
    r = run([], s)
    fails_with(r, "No stream id\n")
    eq(r.out, "", r)
    eq([c for c in r.calls if c.startswith("stream_get ")], [], r)

    d = run(["-d", "-b", "1000"], s)
    eq((d.rc, d.out, d.err), (0, "service.uptime: uint32 5\n", ""), d)
    eq(d.calls[0], "stream_get_all", d)
    eq(d.calls[-1], "stream_get_debug id=none", d)
    released(d)


@test
def list_failure():
    r = choose([tagged(42)], faults=[fault("stream_get_all", "service %s down %n")])
    fails_with(r, "Failed to get all streams: service %s down %n")
    eq(r.out, "", r)


@test
def explicit_id_skips_selection():
    r = run(["-i", "7"], service([tagged(7, "analytics"), tagged(42)]))
    eq((r.rc, r.out, r.err), (0, "tag: uint32 7\nsubformat: 'analytics'\n", ""), r)
    eq(r.calls, ["stream_get id=7", "stream_get_settings id=7"], r)
    released(r)


if __name__ == "__main__":
    main()
