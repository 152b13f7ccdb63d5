"""Parameter changes on one stream: the route each takes (direct setter,
one-key settings map or refusal), the call order, the values' bits, and every
failure message with its exact ending."""

from legacy_zemtest import I32, cases, eq, fails_with, fault, main, released, run, service, stream, test

GET = "stream_get id=42"
INFO = "stream_get_info id=42"
SETTINGS = "stream_get_settings id=42"


def one_key(key, value):
    return "stream_set_settings id=42 {'%s': <uint32 %d>}" % (key, value)


def setting(svc, key):
    """The bare value of one settings key of stream 42 in a service file, as the
    tool prints it; empty when the key is absent."""
    r = run(["-i", "42", "-S", "--select", key], svc)
    eq(r.rc, 0, r)
    return r.out.strip()


# Each row: options, the stream's settings and info maps, then the calls after
# opening the stream and the message of a refusal (None: status 0).
# -z and -w count as no change, so the settings dump that follows them is in
# their calls.
@cases([
    ("framerate, dynamic", ["-f", "25"], {}, {"dynamic.framerate": True},
     [INFO, "stream_set_framerate id=42 25.0"], None),
    ("framerate, dynamic beside fps mode 0", ["-f", "25"], {},
     {"dynamic.framerate": True, "qvl.fps_mode": 0},
     [INFO, "stream_set_framerate id=42 25.0"], None),
    ("framerate, fps mode", ["-f", "25"], {}, {"dynamic.framerate": False, "qvl.fps_mode": 2},
     [INFO, "stream_set_framerate id=42 25.0"], None),
    ("framerate, neither key", ["-f", "25"], {}, {},
     [INFO], "Failed to set framerate for stream 42: Dynamic framerate is off"),
    ("framerate, false and 0", ["-f", "25"], {}, {"dynamic.framerate": False, "qvl.fps_mode": 0},
     [INFO], "Failed to set framerate for stream 42: Dynamic framerate is off"),
    ("framerate, keys in the settings do not count", ["-f", "25"],
     {"dynamic.framerate": True, "qvl.fps_mode": 1}, {},
     [INFO], "Failed to set framerate for stream 42: Dynamic framerate is off"),

    ("gop, dynamic", ["-g", "32"], {"dynamic.gop": True}, {},
     [SETTINGS, one_key("gop_length", 32)], None),
    ("gop, dynamic beats gop mode", ["-g", "32"], {"dynamic.gop": True, "qvl.gop_mode": 1}, {},
     [SETTINGS, one_key("gop_length", 32)], None),
    ("gop, gop mode", ["-g", "32"], {"dynamic.gop": False, "qvl.gop_mode": 1}, {},
     [SETTINGS, "stream_set_gop_length id=42 32"], None),
    ("gop, gop mode alone", ["-g", "32"], {"qvl.gop_mode": 7}, {},
     [SETTINGS, "stream_set_gop_length id=42 32"], None),
    ("gop, neither key", ["-g", "32"], {}, {},
     [SETTINGS], "Not supported updating gop for stream: 42"),
    ("gop, false and 0", ["-g", "32"], {"dynamic.gop": False, "qvl.gop_mode": 0}, {},
     [SETTINGS], "Not supported updating gop for stream: 42"),
    ("gop, keys in the info do not count", ["-g", "32"], {},
     {"dynamic.gop": True, "qvl.gop_mode": 1},
     [SETTINGS], "Not supported updating gop for stream: 42"),

] + [
    # Only rc.mode 3 takes the direct setter; absent or any other value the map.
    ("%s, %s" % (option, label), [option, str(value)], settings, {},
     [SETTINGS, direct if settings.get("rc.mode") == 3 else one_key(key, value)], None)
    for option, value, direct, key in [
        ("-b", 2000000, "stream_set_bitrate id=42 2000000", "bitrate"),
        ("-q", 30, "stream_set_qp id=42 30", "qp.i")]
    for label, settings in [("rc mode 3", {"rc.mode": 3}), ("no rc mode", {}),
                            ("rc mode 0", {"rc.mode": 0}), ("rc mode 1", {"rc.mode": 1}),
                            ("rc mode 2", {"rc.mode": 2}), ("rc mode 4", {"rc.mode": 4})]
] + [
    ("bitrate, rc mode in the info does not count", ["-b", "2000000"], {}, {"rc.mode": 3},
     [SETTINGS, one_key("bitrate", 2000000)], None),

    ("qvl strength, no map fetched", ["-z", "5"], {"rc.mode": 3}, {"dynamic.framerate": True},
     [one_key("qvl.strength", 5), SETTINGS], None),
    ("qp p, no map fetched", ["-Q", "31"], {"rc.mode": 3}, {"dynamic.framerate": True},
     [one_key("qp.p", 31)], None),
    ("qp b, no map fetched", ["-w", "32"], {"rc.mode": 3}, {"dynamic.framerate": True},
     [one_key("qp.b", 32), SETTINGS], None),
])
def route(name, args, settings, info, calls, refusal):
    r = run(["-i", "42"] + args, service([stream(42, settings=settings, info=info)]))
    eq(r.calls, [GET] + calls, r)
    if refusal:
        fails_with(r, refusal)
    else:
        eq((r.rc, r.err), (0, ""), r)
        released(r)


ALL_DIRECT = stream(42, settings={"qvl.gop_mode": 1, "rc.mode": 3},
                    info={"dynamic.framerate": True})


@test
def four_map_consulting_changes_in_order():
    # One fetch per change that consults a map: the info once, the settings thrice.
    r = run(["-i", "42", "--framerate=25", "--gop_length=32", "--bitrate=1000", "--qp_i=30"],
            service([ALL_DIRECT]))
    eq(r.calls, [GET,
                 INFO, "stream_set_framerate id=42 25.0",
                 SETTINGS, "stream_set_gop_length id=42 32",
                 SETTINGS, "stream_set_bitrate id=42 1000",
                 SETTINGS, "stream_set_qp id=42 30"], r)
    eq((r.rc, r.out, r.err), (0, "", ""), r)
    released(r)


@test
def all_seven_in_order():
    # Options given in the reverse order: the calling order is fixed.
    r = run(["-i", "42", "-w", "7", "-Q", "6", "-q", "5", "-z", "4", "-b", "3", "-g", "2",
             "-f", "1"], service([ALL_DIRECT]))
    eq(r.calls, [GET,
                 INFO, "stream_set_framerate id=42 1.0",
                 SETTINGS, "stream_set_gop_length id=42 2",
                 SETTINGS, "stream_set_bitrate id=42 3",
                 one_key("qvl.strength", 4),
                 SETTINGS, "stream_set_qp id=42 5",
                 one_key("qp.p", 6),
                 one_key("qp.b", 7)], r)
    eq((r.rc, r.out, r.err), (0, "", ""), r)
    released(r)


MAP_ROUTES = stream(42, settings={"dynamic.gop": True}, info={"dynamic.framerate": True})


# Integers reach the library with their bits; a negative value is nonzero and
# so is applied.
@cases([
    ("bitrate -1, direct", ["-b", "-1"], ALL_DIRECT, "stream_set_bitrate id=42 4294967295"),
    ("bitrate -1, map", ["--bitrate=-1"], MAP_ROUTES, one_key("bitrate", 4294967295)),
    ("gop -2, direct", ["-g", "-2"], ALL_DIRECT, "stream_set_gop_length id=42 4294967294"),
    ("gop -2, map", ["-g", "-2"], MAP_ROUTES, one_key("gop_length", 4294967294)),
    ("qp i -1, direct", ["-q", "-1"], ALL_DIRECT, "stream_set_qp id=42 4294967295"),
    ("qp i smallest, map", ["-q", "-2147483648"], MAP_ROUTES, one_key("qp.i", 2147483648)),
    ("qvl strength -1", ["-z", "-1"], MAP_ROUTES, one_key("qvl.strength", 4294967295)),
    ("qp p -1", ["-Q", "-1"], MAP_ROUTES, one_key("qp.p", 4294967295)),
    ("qp b -1", ["-w", "-1"], MAP_ROUTES, one_key("qp.b", 4294967295)),
    ("largest int", ["-b", "2147483647"], ALL_DIRECT, "stream_set_bitrate id=42 2147483647"),
    ("framerate fraction kept", ["-f", "29.5"], ALL_DIRECT,
     "stream_set_framerate id=42 29.5"),
])
def value_bits(name, args, st, call):
    r = run(["-i", "42"] + args, service([st]))
    eq([c for c in r.calls if c.startswith("stream_set")], [call], r)
    eq(r.rc, 0, r)


@test
def negative_framerate_handed_on():
    # The program checks no range; the stand-in refuses it, so the value went through.
    r = run(["-i", "42", "--framerate=-5"], service([ALL_DIRECT]))
    eq(r.calls, [GET, INFO, "stream_set_framerate id=42 -5.0"], r)
    eq(r.rc, 1, r)
    eq(r.err.startswith("zem-stream-ctrl: Failed to set framerate for stream 42: "), True, r)


@test
def framerate_zero_is_no_change():
    r = run(["-i", "42", "-f", "0"], service([ALL_DIRECT]))
    eq(r.calls, [GET, SETTINGS], r)   # the settings dump of a request with no change
    eq(r.rc, 0, r)


def faulty(*faults, settings=None, info=None):
    return service([stream(42, settings=settings if settings is not None else {"rc.mode": 3},
                           info=info if info is not None else {"dynamic.framerate": True})],
                   faults=[fault(op, "boom", stream=42) for op in faults])


# Every library failure, with its message: some end in a newline, which
# leaves an empty line on standard error, some do not.
@cases([
    ("framerate, info fetch", ["-f", "25"], faulty("stream_get_info"),
     "Failed to get stream info 42: boom"),
    ("framerate, direct", ["-f", "25"], faulty("stream_set_framerate"),
     "Failed to set framerate for stream 42: boom"),
    ("gop, settings fetch", ["-g", "32"], faulty("stream_get_settings"),
     "Failed to get stream info 42: boom"),
    ("gop, direct", ["-g", "32"], faulty("stream_set_gop_length", settings={"qvl.gop_mode": 1}),
     "Failed to set gop length for stream 42: boom"),
    ("gop, map", ["-g", "32"], faulty("stream_set_settings", settings={"dynamic.gop": True}),
     "Failed to set gop length for stream 42: boom"),
    ("bitrate, settings fetch", ["-b", "1000"], faulty("stream_get_settings"),
     "Failed to get stream info 42: boom"),
    ("bitrate, direct", ["-b", "1000"], faulty("stream_set_bitrate"),
     "Failed to set bitrate for stream 42: boom"),
    ("bitrate, map", ["-b", "1000"], faulty("stream_set_settings", settings={}),
     "Failed to set bitrate for stream 42: boom\n"),
    ("qvl strength, map", ["-z", "5"], faulty("stream_set_settings"),
     "Failed to set qvl-strength for stream 42: boom\n"),
    ("qp i, settings fetch", ["-q", "30"], faulty("stream_get_settings"),
     "Failed to get stream info 42: boom"),
    ("qp i, direct", ["-q", "30"], faulty("stream_set_qp"),
     "Failed to set qp.i for stream 42: boom"),
    ("qp i, map", ["-q", "30"], faulty("stream_set_settings", settings={"rc.mode": 1}),
     "Failed to set qp.i for stream 42: boom\n"),
    ("qp p, map", ["-Q", "30"], faulty("stream_set_settings"),
     "Failed to set qp.p for stream 42: boom\n"),
    ("qp b, map", ["-w", "30"], faulty("stream_set_settings"),
     "Failed to set qp.b for stream 42: boom\n"),
])
def failure_message(name, args, svc, message):
    r = run(["-i", "42"] + args, svc)
    fails_with(r, message)
    eq(r.out, "", r)


@test
def id_in_decimal_whatever_its_spelling():
    r = run(["-i", "0x2a", "-b", "1000"], faulty("stream_set_bitrate"))
    fails_with(r, "Failed to set bitrate for stream 42: boom")


@test
def refused_by_the_service_itself():
    # The stand-in's own refusal: an entry whose key exists with another type.
    r = run(["-i", "42", "-b", "1000"], service([stream(42, settings={"bitrate": I32(5)})]))
    prefix = "zem-stream-ctrl: Failed to set bitrate for stream 42: "
    eq((r.rc, r.err[:len(prefix)], r.err[-2:]), (1, prefix, "\n\n"), r)


@cases([
    ("bitrate direct", ["-f", "25", "-b", "1000", "-Q", "7"], "stream_set_bitrate",
     {"rc.mode": 3}, "Failed to set bitrate for stream 42: boom"),
    ("bitrate map", ["-f", "25", "-b", "1000", "-Q", "7"], "stream_set_settings",
     {}, "Failed to set bitrate for stream 42: boom\n"),
    ("gop refused", ["-f", "25", "-g", "32", "-Q", "7"], None,
     {}, "Not supported updating gop for stream: 42"),
])
def first_failure_stops_the_rest(name, args, op, settings, message):
    svc = service([stream(42, settings=dict(settings, bitrate=500),
                          info={"dynamic.framerate": True})],
                  faults=[fault(op, "boom", stream=42)] if op else [])
    r = run(["-i", "42"] + args, svc)
    fails_with(r, message)
    eq([c for c in r.calls if "qp" in c], [], r)
    # The frame rate set before the failure stays; nothing later was applied.
    eq((setting(r.after, "framerate"), setting(r.after, "bitrate"), setting(r.after, "qp.p")),
       ("25", "500", ""))


@cases([
    ("direct", {"rc.mode": 3}),
    ("map", {"rc.mode": 1}),
])
def change_seen_by_the_next_run(name, settings):
    r = run(["-i", "42", "-b", "2000000"], service([stream(42, settings=dict(settings,
                                                                           bitrate=1000))]))
    eq(r.rc, 0, r)
    eq(setting(r.after, "bitrate"), "2000000")


if __name__ == "__main__":
    main()
