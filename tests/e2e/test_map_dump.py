"""The settings, info and debug dumps: the library's whole-map dump, or with
--select only the named keys, bare or as aligned typed lines."""

from legacy_zemtest import (I32, I64, cases, eq, fails_with, fault, gvariant, main, released, run,
                     service, stream)

SETTINGS = {"framerate": 15, "bitrate": 2000000, "dynamic.gop": True, "identity": "lobby",
            "offset": I32(-3), "duration": I64(3723500000), "gain": 0.5,
            " bitrate": 7, "j,k": 10, "a": 1, "k": 11}
INFO = {"width": 1920, "height": 1080, "subformat": "h264"}
DEBUG = {"buffering.count": 12, "buffering.bytes": 4096}
NO_STREAM_DEBUG = {"service.uptime": 5}
SVC = service([stream(42, settings=SETTINGS, info=INFO, debug=DEBUG)], debug=NO_STREAM_DEBUG)


def typed(value):
    # g_variant_print writes no type word for the default types of its literals.
    if isinstance(value, (I32, float)):
        return repr(value)
    return gvariant(value)


def dump(entries):
    return "".join("%s: %s\n" % (k, typed(v)) for k, v in entries.items())


@cases([
    ("settings", ["-S"], dump(SETTINGS), "stream_get_settings id=42"),
    ("settings with no report", [], dump(SETTINGS), "stream_get_settings id=42"),
    ("info", ["-I"], dump(INFO), "stream_get_info id=42"),
    ("debug", ["-d"], dump(DEBUG), "stream_get_debug id=42"),
])
def whole_map(name, args, want, call):
    r = run(["-i", "42"] + args, SVC)
    eq((r.rc, r.out, r.err), (0, want, ""), r)
    eq(r.calls, ["stream_get id=42", call], r)
    released(r)


@cases([
    ("worked example", "framerate,bitrate,dynamic.gop",
     "'framerate'   : <uint32 15>\n'bitrate'     : <uint32 2000000>\n'dynamic.gop' : <true>\n"),
    ("one key bare", "bitrate", "2000000\n"),
    ("missing key still widens", "bitrate,frame_rate", "'bitrate'    : <uint32 2000000>\n"),
    ("trailing comma", "bitrate,", "'bitrate' : <uint32 2000000>\n"),
    ("leading comma", ",bitrate", "'bitrate' : <uint32 2000000>\n"),
    ("empty text", "", ""),
    ("commas only", ",,", ""),
    ("missing key bare", "frame_rate", ""),
    ("no key present", "frame_rate,fps", ""),
    ("select order, key twice", "dynamic.gop,bitrate,dynamic.gop",
     "'dynamic.gop' : <true>\n'bitrate'     : <uint32 2000000>\n'dynamic.gop' : <true>\n"),
    ("space stays with its piece", "framerate, bitrate",
     "'framerate' : <uint32 15>\n' bitrate'  : <uint32 7>\n"),
    ("leading space counts for the width", "a, bitrate",
     "'a'        : <uint32 1>\n' bitrate' : <uint32 7>\n"),
    ("tenth piece keeps the rest", "a,b,c,d,e,f,g,h,i,j,k",
     "'a'   : <uint32 1>\n'j,k' : <uint32 10>\n"),
    ("ten pieces", "a,b,c,d,e,f,g,h,i,k", "'a' : <uint32 1>\n'k' : <uint32 11>\n"),
    ("string bare", "identity", "'lobby'\n"),
    ("boolean bare", "dynamic.gop", "true\n"),
    ("int32 bare", "offset", "-3\n"),
    ("int64 bare", "duration", "3723500000\n"),
    ("double bare", "gain", "0.5\n"),
    ("types aligned", "identity,offset,duration,gain",
     "'identity' : <'lobby'>\n'offset'   : <-3>\n'duration' : <int64 3723500000>\n"
     "'gain'     : <0.5>\n"),
])
def selected_keys(name, select, want):
    r = run(["-i", "42", "-S", "--select", select], SVC)
    eq((r.rc, r.out, r.err), (0, want, ""), r)
    released(r)


# The select text reaches every dump, wherever the dump is served.
@cases([
    ("info", ["-i", "42", "-I", "--select", "width,height"],
     "'width'  : <uint32 1920>\n'height' : <uint32 1080>\n"),
    ("debug", ["-i", "42", "-d", "--select", "buffering.count"], "12\n"),
    ("settings with no report", ["-i", "42", "--select=bitrate"], "2000000\n"),
    ("settings after an uncounted change", ["-i", "42", "-w", "30", "--select", "bitrate"],
     "2000000\n"),
    ("chosen stream", ["--select", "bitrate"], "Using stream id: 2a\n2000000\n"),
    ("debug of no stream", ["-i", "0", "-d", "--select", "service.uptime,x"],
     "'service.uptime' : <uint32 5>\n"),
])
def select_in_every_dump(name, args, want):
    r = run(args, SVC)
    eq((r.rc, r.out, r.err), (0, want, ""), r)
    released(r)


@cases([
    ("summary row", ["-i", "42", "-p"]),
    ("stream list", ["-l"]),
    ("buffering table", ["-D"]),
])
def select_ignored_elsewhere(name, args):
    r = run(args + ["--select", "bitrate"], SVC)
    a = run(args, SVC)
    eq((r.rc, r.out, r.err, r.calls), (0, a.out, "", a.calls), r)
    released(r)


@cases([
    ("settings", ["-i", "42", "-S"], "stream_get_settings", "Failed to get stream settings: "),
    ("settings with no report", ["-i", "42"], "stream_get_settings",
     "Failed to get stream settings: "),
    ("selected settings", ["-i", "42", "--select", "bitrate"], "stream_get_settings",
     "Failed to get stream settings: "),
    ("info", ["-i", "42", "-I"], "stream_get_info", "Failed to get stream info: "),
    ("debug", ["-i", "42", "-d"], "stream_get_debug", "Failed to get stream debug: "),
    ("debug of no stream", ["-i", "0", "-d"], "stream_get_debug", "Failed to get stream debug: "),
])
def fetch_failure(name, args, op, message):
    r = run(args, service([stream(42, settings=SETTINGS)], faults=[fault(op, "lost %s %n %d")]))
    fails_with(r, message + "lost %s %n %d")
    eq(r.out, "", r)


if __name__ == "__main__":
    main()
