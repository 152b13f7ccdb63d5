"""The stream summary table: --list for every stream, --print for one, each in
the plain and the --extra layout."""

from legacy_zemtest import I64, cases, check, eq, fails_with, fault, main, released, run, service, stream, test

BOLD, RESET = "\033[1m", "\033[0m"
PLAIN_HEADER = (BOLD + "Channel      Id  Resolution      Format  Framerate     Bitrate"
                "   Peers   Identity" + RESET + "\n")
EXTRA_HEADER = (BOLD + "Channel      Id    Resolution      Format   Framerate    Duration"
                "   Bitrate   Frame Cnt  Fail Cnt Buffer   Identity" + RESET + "\n")

# A format code that the stand-in's ZemFormat holds, with its nick, and one it does not.
KNOWN_CODE, KNOWN_NICK = 2, "h265"
UNKNOWN_CODE = 9999

LOBBY = stream(42, settings={"channel": 1, "identity": "lobby"},
               info={"width": 1920, "height": 1080, "subformat": "h264",
                     "statistics.framerate": 30, "statistics.bitrate": 2000000,
                     "peers": 2, "statistics.duration": I64(3723500000),
                     "statistics.frame_count": 111690, "statistics.failed_frames": 3,
                     "backend.canvas.id": 5})
SMALL = stream(7, settings={"channel": 0, "format": UNKNOWN_CODE},
               info={"width": 640, "height": 360, "statistics.framerate": 15,
                     "statistics.bitrate": 512000, "statistics.duration": I64(90061000000)})
EXAMPLE = service([LOBBY, SMALL])

LOBBY_PLAIN = "      1  0x002a   1920x1080        h264         30     2000000       2   lobby\n"
SMALL_PLAIN = "      0  0x0007     640x360         n/a         15      512000       0   N/A\n"
LOBBY_EXTRA = ("      1  0x002a     1920x1080        h264          30     1:02:03   2000000"
               "      111690         3      5   lobby\n")
SMALL_EXTRA = ("      0  0x0007       640x360         n/a          15    25:01:01    512000"
               "           0         0    N/A   N/A\n")


@cases([
    ("list", ["--list"], PLAIN_HEADER + LOBBY_PLAIN + SMALL_PLAIN),
    ("list extra", ["--list", "--extra"], EXTRA_HEADER + LOBBY_EXTRA + SMALL_EXTRA),
    ("print", ["-i", "42", "-p"], PLAIN_HEADER + LOBBY_PLAIN),
    ("print extra", ["-i", "42", "-p", "-e"], EXTRA_HEADER + LOBBY_EXTRA),
    ("print second", ["-i", "7", "-p", "-e"], EXTRA_HEADER + SMALL_EXTRA),
])
def worked_example(name, args, want):
    r = run(args, EXAMPLE)
    eq((r.rc, r.out, r.err), (0, want, ""), r)
    released(r)


@cases([
    ("list", ["--list"], ["stream_get_all",
                          "stream_get_info id=42", "stream_get_settings id=42",
                          "stream_get_info id=7", "stream_get_settings id=7"]),
    ("list extra", ["--list", "-e"], ["stream_get_all",
                                      "stream_get_info id=42", "stream_get_settings id=42",
                                      "stream_get_info id=7", "stream_get_settings id=7"]),
    ("print", ["-i", "7", "-p", "-e"], ["stream_get id=7",
                                        "stream_get_info id=7", "stream_get_settings id=7"]),
])
def calls_per_row(name, args, want):
    r = run(args, EXAMPLE)
    eq(r.calls, want, r)
    released(r)


# The count is microseconds; whole seconds truncated toward zero, then the
# low 32 bits of them as an unsigned number.
@cases([
    ("zero", {"statistics.duration": I64(0)}, "0:00:00"),
    ("missing", {}, "0:00:00"),
    ("fraction dropped", {"statistics.duration": I64(999999)}, "0:00:00"),
    ("last second of a minute", {"statistics.duration": I64(59999999)}, "0:00:59"),
    ("hour minute second", {"statistics.duration": I64(3723500000)}, "1:02:03"),
    ("past a day", {"statistics.duration": I64(90061000000)}, "25:01:01"),
    ("negative fraction", {"statistics.duration": I64(-999999)}, "0:00:00"),
    ("negative", {"statistics.duration": I64(-1500000)}, "1193046:28:15"),
    ("past 32 bits of seconds", {"statistics.duration": I64((2 ** 32 + 61) * 1000000)},
     "0:01:01"),
])
def duration_cell(name, info, want):
    r = run(["--list", "--extra"], service([stream(42, info=info)]))
    head = "      0  0x002a           0x0         n/a           0"
    tail = "         0           0         0    N/A   N/A"
    eq(r.out, EXTRA_HEADER + head + "%12s" % want + tail + "\n", r)


@cases([
    ("id of five digits", ["--list"], stream(0x12345),
     "      0 0x12345         0x0         n/a          0           0       0   N/A\n"),
    ("id of seven digits shifts the row", ["--list"], stream(0x1234567),
     "      00x1234567         0x0         n/a          0           0       0   N/A\n"),
    ("largest id", ["--list"], stream(0xFFFFFFFF),
     "      00xffffffff         0x0         n/a          0           0       0   N/A\n"),
    ("wide resolution and channel", ["--list"],
     stream(1, settings={"channel": 4294967295},
            info={"width": 4294967295, "height": 4294967295}),
     "4294967295  0x00014294967295x4294967295         n/a          0           0       0   N/A\n"),
    ("largest counters", ["--list"],
     stream(1, info={"statistics.framerate": 4294967295, "statistics.bitrate": 4294967295,
                     "peers": 4294967295}),
     "      0  0x0001         0x0         n/a 4294967295  42949672954294967295   N/A\n"),
    ("long identity", ["--list"],
     stream(1, settings={"identity": "entrance, north side, camera 3 (ceiling)"}),
     "      0  0x0001         0x0         n/a          0           0       0"
     "   entrance, north side, camera 3 (ceiling)\n"),
    ("empty identity", ["--list"], stream(1, settings={"identity": ""}),
     "      0  0x0001         0x0         n/a          0           0       0   \n"),
    ("canvas 0", ["--list", "-e"], stream(1, info={"backend.canvas.id": 0}),
     "      0  0x0001           0x0         n/a           0     0:00:00         0"
     "           0         0      0   N/A\n"),
    ("canvas absent", ["--list", "-e"], stream(1),
     "      0  0x0001           0x0         n/a           0     0:00:00         0"
     "           0         0    N/A   N/A\n"),
    ("wide canvas and counters", ["--list", "-e"],
     stream(1, info={"backend.canvas.id": 4294967295, "statistics.frame_count": 4294967295,
                     "statistics.failed_frames": 4294967295}),
     "      0  0x0001           0x0         n/a           0     0:00:00         0"
     "  429496729542949672954294967295   N/A\n"),
])
def row_widths(name, args, s, want):
    r = run(args, service([s]))
    eq(r.out, (EXTRA_HEADER if "-e" in args else PLAIN_HEADER) + want, r)


@cases([
    ("subformat wins over the code", {"format": KNOWN_CODE}, {"subformat": "mjpeg"}, "mjpeg"),
    ("subformat wins over an unknown code", {"format": UNKNOWN_CODE}, {"subformat": "av1"},
     "av1"),
    ("empty subformat still wins", {"format": KNOWN_CODE}, {"subformat": ""}, ""),
    ("nick of the code", {"format": KNOWN_CODE}, {}, KNOWN_NICK),
    ("unknown code", {"format": UNKNOWN_CODE}, {}, "n/a"),
    ("missing format key", {}, {}, "n/a"),
])
def format_cell(name, settings, info, want):
    r = run(["--list"], service([stream(3, settings=settings, info=info)]))
    eq(r.out, PLAIN_HEADER + "      0  0x0003         0x0" + "%12s" % want
       + "          0           0       0   N/A\n", r)


THREE = [stream(1, settings={"channel": 1}), stream(9, settings={"channel": 9}),
         stream(3, settings={"channel": 3})]
ROW_1 = "      1  0x0001         0x0         n/a          0           0       0   N/A\n"
ROW_3 = "      3  0x0003         0x0         n/a          0           0       0   N/A\n"


# The settings map is fetched even when the info map is missing.
@cases([
    ("no info map", "stream_get_info"),
    ("no settings map", "stream_get_settings"),
])
def missing_map(name, op):
    svc = service(THREE, faults=[fault(op, "boom", stream=9)])
    r = run(["--list"], svc)
    eq((r.rc, r.out, r.err), (0, PLAIN_HEADER + ROW_1 + ROW_3, ""), r)
    eq(r.calls[3:5], ["stream_get_info id=9", "stream_get_settings id=9"], r)
    released(r)

    r = run(["-i", "9", "-p", "-e"], svc)
    eq((r.rc, r.out, r.err), (0, EXTRA_HEADER, ""), r)
    released(r)


@cases([
    ("plain", ["--list"], PLAIN_HEADER),
    ("extra", ["--list", "--extra"], EXTRA_HEADER),
])
def no_streams(name, args, want):
    r = run(args, service([]))
    eq((r.rc, r.out, r.err), (0, want, ""), r)
    eq(r.calls, ["stream_get_all"], r)
    released(r)


@test
def listing_fails():
    r = run(["--list", "-e"], service([LOBBY], faults=[fault("stream_get_all", "service down")]))
    fails_with(r, "Failed to get all streams: service down")
    eq(r.out, "", r)
    eq(r.calls, ["stream_get_all"], r)


@test
def print_after_changes():
    svc = service([stream(42, settings={"rc.mode": 0})])
    r = run(["-i", "42", "-b", "1000", "-p"], svc)
    eq((r.rc, r.out.count("\n")), (0, 2), r)
    eq(r.calls[-2:], ["stream_get_info id=42", "stream_get_settings id=42"], r)
    check(any(c.startswith("stream_set_") for c in r.calls[:-2]), r)


if __name__ == "__main__":
    main()
