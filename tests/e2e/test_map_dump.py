# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""The settings, info and debug dumps: the library's whole-map dump, or with
--select only the named keys, bare or as aligned typed lines."""

import pytest

from zemtest import I32, I64, fails_with, fault, gvariant, released, run, service, stream

SETTINGS = {"framerate": 15, "bitrate": 2000000, "dynamic.gop": True, "identity": "lobby",
            "offset": I32(-3), "duration": I64(3723500000), "gain": 0.5,
            " bitrate": 7, "j,k": 10, "a": 1, "k": 11}
INFO = {"width": 1920, "height": 1080, "subformat": "h264"}
DEBUG = {"buffering.count": 12, "buffering.bytes": 4096}
NO_STREAM_DEBUG = {"service.uptime": 5}
SVC = service([stream(42, settings=SETTINGS, info=INFO, debug=DEBUG)], debug=NO_STREAM_DEBUG)


def dump(entries):
    return "".join("%s: %s\n" % (k, gvariant(v)) for k, v in entries.items())


@pytest.mark.parametrize("args, want, call", [
    pytest.param(["-S"], dump(SETTINGS), "stream_get_settings id=42", id="settings"),
    pytest.param([], dump(SETTINGS), "stream_get_settings id=42", id="settings with no report"),
    pytest.param(["-I"], dump(INFO), "stream_get_info id=42", id="info"),
    pytest.param(["-d"], dump(DEBUG), "stream_get_debug id=42", id="debug"),
])
def test_whole_map(args, want, call):
    r = run(["-i", "42"] + args, SVC)
    assert (r.rc, r.out, r.err) == (0, want, ""), r
    assert r.calls == ["stream_get id=42", call], r
    released(r)


@pytest.mark.parametrize("select, want", [
    pytest.param("framerate,bitrate,dynamic.gop",
                 "'framerate'   : <uint32 15>\n'bitrate'     : <uint32 2000000>\n"
                 "'dynamic.gop' : <true>\n",
                 id="worked example"),
    pytest.param("bitrate", "2000000\n", id="one key bare"),
    pytest.param("bitrate,frame_rate", "'bitrate'    : <uint32 2000000>\n",
                 id="missing key still widens"),
    pytest.param("bitrate,", "'bitrate' : <uint32 2000000>\n", id="trailing comma"),
    pytest.param(",bitrate", "'bitrate' : <uint32 2000000>\n", id="leading comma"),
    pytest.param("", "", id="empty text"),
    pytest.param(",,", "", id="commas only"),
    pytest.param("frame_rate", "", id="missing key bare"),
    pytest.param("frame_rate,fps", "", id="no key present"),
    pytest.param("dynamic.gop,bitrate,dynamic.gop",
                 "'dynamic.gop' : <true>\n'bitrate'     : <uint32 2000000>\n"
                 "'dynamic.gop' : <true>\n",
                 id="select order, key twice"),
    pytest.param("framerate, bitrate", "'framerate' : <uint32 15>\n' bitrate'  : <uint32 7>\n",
                 id="space stays with its piece"),
    pytest.param("a, bitrate", "'a'        : <uint32 1>\n' bitrate' : <uint32 7>\n",
                 id="leading space counts for the width"),
    pytest.param("a,b,c,d,e,f,g,h,i,j,k", "'a'   : <uint32 1>\n'j,k' : <uint32 10>\n",
                 id="tenth piece keeps the rest"),
    pytest.param("a,b,c,d,e,f,g,h,i,k", "'a' : <uint32 1>\n'k' : <uint32 11>\n",
                 id="ten pieces"),
    pytest.param("identity", "'lobby'\n", id="string bare"),
    pytest.param("dynamic.gop", "true\n", id="boolean bare"),
    pytest.param("offset", "-3\n", id="int32 bare"),
    pytest.param("duration", "3723500000\n", id="int64 bare"),
    pytest.param("gain", "0.5\n", id="double bare"),
    pytest.param("identity,offset,duration,gain",
                 "'identity' : <'lobby'>\n'offset'   : <-3>\n'duration' : <int64 3723500000>\n"
                 "'gain'     : <0.5>\n", id="types aligned"),
])
def test_selected_keys(select, want):
    r = run(["-i", "42", "-S", "--select", select], SVC)
    assert (r.rc, r.out, r.err) == (0, want, ""), r
    released(r)


# The select text reaches every dump, wherever the dump is served.
@pytest.mark.parametrize("args, want", [
    pytest.param(["-i", "42", "-I", "--select", "width,height"],
                 "'width'  : <uint32 1920>\n'height' : <uint32 1080>\n", id="info"),
    pytest.param(["-i", "42", "-d", "--select", "buffering.count"], "12\n", id="debug"),
    pytest.param(["-i", "42", "--select=bitrate"], "2000000\n", id="settings with no report"),
    pytest.param(["-i", "42", "-w", "30", "--select", "bitrate"], "2000000\n",
                 id="settings after an uncounted change"),
    pytest.param(["--select", "bitrate"], "Using stream id: 2a\n2000000\n", id="chosen stream"),
    pytest.param(["-i", "0", "-d", "--select", "service.uptime,x"],
                 "'service.uptime' : <uint32 5>\n", id="debug of no stream"),
])
def test_select_in_every_dump(args, want):
    r = run(args, SVC)
    assert (r.rc, r.out, r.err) == (0, want, ""), r
    released(r)


@pytest.mark.parametrize("args", [
    pytest.param(["-i", "42", "-p"], id="summary row"),
    pytest.param(["-l"], id="stream list"),
    pytest.param(["-D"], id="buffering table"),
])
def test_select_ignored_elsewhere(args):
    r = run(args + ["--select", "bitrate"], SVC)
    a = run(args, SVC)
    assert (r.rc, r.out, r.err, r.calls) == (0, a.out, "", a.calls), r
    released(r)


@pytest.mark.parametrize("args, op, message", [
    pytest.param(["-i", "42", "-S"], "stream_get_settings", "Failed to get stream settings: ",
                 id="settings"),
    pytest.param(["-i", "42"], "stream_get_settings", "Failed to get stream settings: ",
                 id="settings with no report"),
    pytest.param(["-i", "42", "--select", "bitrate"], "stream_get_settings",
                 "Failed to get stream settings: ", id="selected settings"),
    pytest.param(["-i", "42", "-I"], "stream_get_info", "Failed to get stream info: ", id="info"),
    pytest.param(["-i", "42", "-d"], "stream_get_debug", "Failed to get stream debug: ",
                 id="debug"),
    pytest.param(["-i", "0", "-d"], "stream_get_debug", "Failed to get stream debug: ",
                 id="debug of no stream"),
])
def test_fetch_failure(args, op, message):
    r = run(args, service([stream(42, settings=SETTINGS)], faults=[fault(op, "lost %s %n %d")]))
    fails_with(r, message + "lost %s %n %d")
    assert r.out == "", r
