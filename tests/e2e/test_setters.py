# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""Parameter changes on one stream: the route each takes (direct setter,
one-key settings map or refusal), the call order, the values' bits, and every
failure message with its exact ending."""

import pytest

from zemtest import I32, fails_with, fault, released, run, service, stream

GET = "stream_get id=42"
INFO = "stream_get_info id=42"
SETTINGS = "stream_get_settings id=42"


def one_key(key, value):
    return "stream_set_settings id=42 {'%s': <uint32 %d>}" % (key, value)


def setting(svc, key):
    """The bare value of one settings key of stream 42 in a service file, as the
    tool prints it; empty when the key is absent."""
    r = run(["-i", "42", "-S", "--select", key], svc)
    assert r.rc == 0, r
    return r.out.strip()


# Each row: options, the stream's settings and info maps, then the calls after
# opening the stream and the message of a refusal (None: status 0).
# -z and -w count as no change, so the settings dump that follows them is in
# their calls.
@pytest.mark.parametrize("args, settings, info, calls, refusal", [
    pytest.param(["-f", "25"], {}, {"dynamic.framerate": True},
                 [INFO, "stream_set_framerate id=42 25.0"], None, id="framerate, dynamic"),
    pytest.param(["-f", "25"], {}, {"dynamic.framerate": True, "qvl.fps_mode": 0},
                 [INFO, "stream_set_framerate id=42 25.0"], None,
                 id="framerate, dynamic beside fps mode 0"),
    pytest.param(["-f", "25"], {}, {"dynamic.framerate": False, "qvl.fps_mode": 2},
                 [INFO, "stream_set_framerate id=42 25.0"], None, id="framerate, fps mode"),
    pytest.param(["-f", "25"], {}, {}, [INFO],
                 "Failed to set framerate for stream 42: Dynamic framerate is off",
                 id="framerate, neither key"),
    pytest.param(["-f", "25"], {}, {"dynamic.framerate": False, "qvl.fps_mode": 0}, [INFO],
                 "Failed to set framerate for stream 42: Dynamic framerate is off",
                 id="framerate, false and 0"),
    pytest.param(["-f", "25"], {"dynamic.framerate": True, "qvl.fps_mode": 1}, {}, [INFO],
                 "Failed to set framerate for stream 42: Dynamic framerate is off",
                 id="framerate, keys in the settings do not count"),

    pytest.param(["-g", "32"], {"dynamic.gop": True}, {},
                 [SETTINGS, one_key("gop_length", 32)], None, id="gop, dynamic"),
    pytest.param(["-g", "32"], {"dynamic.gop": True, "qvl.gop_mode": 1}, {},
                 [SETTINGS, one_key("gop_length", 32)], None, id="gop, dynamic beats gop mode"),
    pytest.param(["-g", "32"], {"dynamic.gop": False, "qvl.gop_mode": 1}, {},
                 [SETTINGS, "stream_set_gop_length id=42 32"], None, id="gop, gop mode"),
    pytest.param(["-g", "32"], {"qvl.gop_mode": 7}, {},
                 [SETTINGS, "stream_set_gop_length id=42 32"], None, id="gop, gop mode alone"),
    pytest.param(["-g", "32"], {}, {}, [SETTINGS], "Not supported updating gop for stream: 42",
                 id="gop, neither key"),
    pytest.param(["-g", "32"], {"dynamic.gop": False, "qvl.gop_mode": 0}, {}, [SETTINGS],
                 "Not supported updating gop for stream: 42", id="gop, false and 0"),
    pytest.param(["-g", "32"], {}, {"dynamic.gop": True, "qvl.gop_mode": 1}, [SETTINGS],
                 "Not supported updating gop for stream: 42",
                 id="gop, keys in the info do not count"),

] + [
    # Only rc.mode 3 takes the direct setter; absent or any other value the map.
    pytest.param([option, str(value)], settings, {},
                 [SETTINGS, direct if settings.get("rc.mode") == 3 else one_key(key, value)],
                 None, id="%s, %s" % (option, label))
    for option, value, direct, key in [
        ("-b", 2000000, "stream_set_bitrate id=42 2000000", "bitrate"),
        ("-q", 30, "stream_set_qp id=42 30", "qp.i")]
    for label, settings in [("rc mode 3", {"rc.mode": 3}), ("no rc mode", {}),
                            ("rc mode 0", {"rc.mode": 0}), ("rc mode 1", {"rc.mode": 1}),
                            ("rc mode 2", {"rc.mode": 2}), ("rc mode 4", {"rc.mode": 4})]
] + [
    pytest.param(["-b", "2000000"], {}, {"rc.mode": 3},
                 [SETTINGS, one_key("bitrate", 2000000)], None,
                 id="bitrate, rc mode in the info does not count"),

    pytest.param(["-z", "5"], {"rc.mode": 3}, {"dynamic.framerate": True},
                 [one_key("qvl.strength", 5), SETTINGS], None, id="qvl strength, no map fetched"),
    pytest.param(["-Q", "31"], {"rc.mode": 3}, {"dynamic.framerate": True},
                 [one_key("qp.p", 31)], None, id="qp p, no map fetched"),
    pytest.param(["-w", "32"], {"rc.mode": 3}, {"dynamic.framerate": True},
                 [one_key("qp.b", 32), SETTINGS], None, id="qp b, no map fetched"),
])
def test_route(args, settings, info, calls, refusal):
    r = run(["-i", "42"] + args, service([stream(42, settings=settings, info=info)]))
    assert r.calls == [GET] + calls, r
    if refusal:
        fails_with(r, refusal)
    else:
        assert (r.rc, r.err) == (0, ""), r
        released(r)


ALL_DIRECT = stream(42, settings={"qvl.gop_mode": 1, "rc.mode": 3},
                    info={"dynamic.framerate": True})


def test_four_map_consulting_changes_in_order():
    # One fetch per change that consults a map: the info once, the settings thrice.
    r = run(["-i", "42", "--framerate=25", "--gop_length=32", "--bitrate=1000", "--qp_i=30"],
            service([ALL_DIRECT]))
    assert r.calls == [GET,
                       INFO, "stream_set_framerate id=42 25.0",
                       SETTINGS, "stream_set_gop_length id=42 32",
                       SETTINGS, "stream_set_bitrate id=42 1000",
                       SETTINGS, "stream_set_qp id=42 30"], r
    assert (r.rc, r.out, r.err) == (0, "", ""), r
    released(r)


def test_all_seven_in_order():
    # Options given in the reverse order: the calling order is fixed.
    r = run(["-i", "42", "-w", "7", "-Q", "6", "-q", "5", "-z", "4", "-b", "3", "-g", "2",
             "-f", "1"], service([ALL_DIRECT]))
    assert r.calls == [GET,
                       INFO, "stream_set_framerate id=42 1.0",
                       SETTINGS, "stream_set_gop_length id=42 2",
                       SETTINGS, "stream_set_bitrate id=42 3",
                       one_key("qvl.strength", 4),
                       SETTINGS, "stream_set_qp id=42 5",
                       one_key("qp.p", 6),
                       one_key("qp.b", 7)], r
    assert (r.rc, r.out, r.err) == (0, "", ""), r
    released(r)


MAP_ROUTES = stream(42, settings={"dynamic.gop": True}, info={"dynamic.framerate": True})


# Integers reach the library with their bits; a negative value is nonzero and
# so is applied.
@pytest.mark.parametrize("args, st, call", [
    pytest.param(["-b", "-1"], ALL_DIRECT, "stream_set_bitrate id=42 4294967295",
                 id="bitrate -1, direct"),
    pytest.param(["--bitrate=-1"], MAP_ROUTES, one_key("bitrate", 4294967295),
                 id="bitrate -1, map"),
    pytest.param(["-g", "-2"], ALL_DIRECT, "stream_set_gop_length id=42 4294967294",
                 id="gop -2, direct"),
    pytest.param(["-g", "-2"], MAP_ROUTES, one_key("gop_length", 4294967294), id="gop -2, map"),
    pytest.param(["-q", "-1"], ALL_DIRECT, "stream_set_qp id=42 4294967295",
                 id="qp i -1, direct"),
    pytest.param(["-q", "-2147483648"], MAP_ROUTES, one_key("qp.i", 2147483648),
                 id="qp i smallest, map"),
    pytest.param(["-z", "-1"], MAP_ROUTES, one_key("qvl.strength", 4294967295),
                 id="qvl strength -1"),
    pytest.param(["-Q", "-1"], MAP_ROUTES, one_key("qp.p", 4294967295), id="qp p -1"),
    pytest.param(["-w", "-1"], MAP_ROUTES, one_key("qp.b", 4294967295), id="qp b -1"),
    pytest.param(["-b", "2147483647"], ALL_DIRECT, "stream_set_bitrate id=42 2147483647",
                 id="largest int"),
    pytest.param(["-f", "29.5"], ALL_DIRECT, "stream_set_framerate id=42 29.5",
                 id="framerate fraction kept"),
])
def test_value_bits(args, st, call):
    r = run(["-i", "42"] + args, service([st]))
    assert [c for c in r.calls if c.startswith("stream_set")] == [call], r
    assert r.rc == 0, r


def test_negative_framerate_handed_on():
    # The program checks no range; the stand-in refuses it, so the value went through.
    r = run(["-i", "42", "--framerate=-5"], service([ALL_DIRECT]))
    assert r.calls == [GET, INFO, "stream_set_framerate id=42 -5.0"], r
    assert r.rc == 1, r
    assert r.err.startswith("zem-stream-ctrl: Failed to set framerate for stream 42: "), r


def test_framerate_zero_is_no_change():
    r = run(["-i", "42", "-f", "0"], service([ALL_DIRECT]))
    assert r.calls == [GET, SETTINGS], r   # the settings dump of a request with no change
    assert r.rc == 0, r


def faulty(*faults, settings=None, info=None):
    return service([stream(42, settings=settings if settings is not None else {"rc.mode": 3},
                           info=info if info is not None else {"dynamic.framerate": True})],
                   faults=[fault(op, "boom", stream=42) for op in faults])


# Every library failure, with its message: some end in a newline, which
# leaves an empty line on standard error, some do not.
@pytest.mark.parametrize("args, svc, message", [
    pytest.param(["-f", "25"], faulty("stream_get_info"), "Failed to get stream info 42: boom",
                 id="framerate, info fetch"),
    pytest.param(["-f", "25"], faulty("stream_set_framerate"),
                 "Failed to set framerate for stream 42: boom", id="framerate, direct"),
    pytest.param(["-g", "32"], faulty("stream_get_settings"),
                 "Failed to get stream info 42: boom", id="gop, settings fetch"),
    pytest.param(["-g", "32"], faulty("stream_set_gop_length", settings={"qvl.gop_mode": 1}),
                 "Failed to set gop length for stream 42: boom", id="gop, direct"),
    pytest.param(["-g", "32"], faulty("stream_set_settings", settings={"dynamic.gop": True}),
                 "Failed to set gop length for stream 42: boom", id="gop, map"),
    pytest.param(["-b", "1000"], faulty("stream_get_settings"),
                 "Failed to get stream info 42: boom", id="bitrate, settings fetch"),
    pytest.param(["-b", "1000"], faulty("stream_set_bitrate"),
                 "Failed to set bitrate for stream 42: boom", id="bitrate, direct"),
    pytest.param(["-b", "1000"], faulty("stream_set_settings", settings={}),
                 "Failed to set bitrate for stream 42: boom\n", id="bitrate, map"),
    pytest.param(["-z", "5"], faulty("stream_set_settings"),
                 "Failed to set qvl-strength for stream 42: boom\n", id="qvl strength, map"),
    pytest.param(["-q", "30"], faulty("stream_get_settings"),
                 "Failed to get stream info 42: boom", id="qp i, settings fetch"),
    pytest.param(["-q", "30"], faulty("stream_set_qp"), "Failed to set qp.i for stream 42: boom",
                 id="qp i, direct"),
    pytest.param(["-q", "30"], faulty("stream_set_settings", settings={"rc.mode": 1}),
                 "Failed to set qp.i for stream 42: boom\n", id="qp i, map"),
    pytest.param(["-Q", "30"], faulty("stream_set_settings"),
                 "Failed to set qp.p for stream 42: boom\n", id="qp p, map"),
    pytest.param(["-w", "30"], faulty("stream_set_settings"),
                 "Failed to set qp.b for stream 42: boom\n", id="qp b, map"),
])
def test_failure_message(args, svc, message):
    r = run(["-i", "42"] + args, svc)
    fails_with(r, message)
    assert r.out == "", r


def test_id_in_decimal_whatever_its_spelling():
    r = run(["-i", "0x2a", "-b", "1000"], faulty("stream_set_bitrate"))
    fails_with(r, "Failed to set bitrate for stream 42: boom")


def test_refused_by_the_service_itself():
    # The stand-in's own refusal: an entry whose key exists with another type.
    r = run(["-i", "42", "-b", "1000"], service([stream(42, settings={"bitrate": I32(5)})]))
    prefix = "zem-stream-ctrl: Failed to set bitrate for stream 42: "
    assert (r.rc, r.err[:len(prefix)], r.err[-2:]) == (1, prefix, "\n\n"), r


@pytest.mark.parametrize("args, op, settings, message", [
    pytest.param(["-f", "25", "-b", "1000", "-Q", "7"], "stream_set_bitrate", {"rc.mode": 3},
                 "Failed to set bitrate for stream 42: boom", id="bitrate direct"),
    pytest.param(["-f", "25", "-b", "1000", "-Q", "7"], "stream_set_settings", {},
                 "Failed to set bitrate for stream 42: boom\n", id="bitrate map"),
    pytest.param(["-f", "25", "-g", "32", "-Q", "7"], None, {},
                 "Not supported updating gop for stream: 42", id="gop refused"),
])
def test_first_failure_stops_the_rest(args, op, settings, message):
    svc = service([stream(42, settings=dict(settings, bitrate=500),
                          info={"dynamic.framerate": True})],
                  faults=[fault(op, "boom", stream=42)] if op else [])
    r = run(["-i", "42"] + args, svc)
    fails_with(r, message)
    assert [c for c in r.calls if "qp" in c] == [], r
    # The frame rate set before the failure stays; nothing later was applied.
    assert (setting(r.after, "framerate"), setting(r.after, "bitrate"),
            setting(r.after, "qp.p")) == ("25", "500", "")


@pytest.mark.parametrize("settings", [
    pytest.param({"rc.mode": 3}, id="direct"),
    pytest.param({"rc.mode": 1}, id="map"),
])
def test_change_seen_by_the_next_run(settings):
    r = run(["-i", "42", "-b", "2000000"], service([stream(42, settings=dict(settings,
                                                                           bitrate=1000))]))
    assert r.rc == 0, r
    assert setting(r.after, "bitrate") == "2000000"
