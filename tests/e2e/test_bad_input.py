"""Hostile command lines and service files, end to end: values at and past
the 32-bit limits, empty and megabyte texts, non-UTF-8 bytes, keys with %
and escape characters, service files that do not load. Each ends with its
message and status 1, or its defined output, and a failure leaves stdout
empty and the service file as it was."""

import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from legacy_zemtest import (I64, cases, check, eq, fails_with, main, released, run,
                     service, stream, test)

MB = 1 << 20
# Linux passes no single argument longer than 128 KiB (MAX_ARG_STRLEN), so
# that is as huge as an option value gets; service files go to a megabyte.
ARG = 128 * 1024 - 64
ESC = "\x1b[31m"

SVC = service(
    [stream(42,
            settings={"channel": 1, "bitrate": 2000000, "rc.mode": 3,
                      "dynamic.gop": True, "%s%n%x": "%s", ESC: 5},
            info={"width": 1920, "height": 1080, "dynamic.framerate": True,
                  "statistics.duration": I64(3723500000)},
            debug={"buffering.count": 12})],
    quota={"global.soft.limit": 100},
    limits={"global.max.streams.limit.encoded": 4})


def failed_cleanly(r, message, svc=SVC):
    fails_with(r, message)
    eq(r.out, "", r)
    eq(r.after, svc, r)


def quiet(r):
    eq((r.rc, r.out, r.err), (0, "", ""), r)
    released(r)


# Integer options at the 32-bit limits reach the library with the same bits.
@cases([
    ("bitrate max", ["-i", "42", "--bitrate=2147483647"], "stream_set_bitrate id=42 2147483647"),
    ("bitrate min", ["-i", "42", "--bitrate=-2147483648"], "stream_set_bitrate id=42 2147483648"),
    ("bitrate -1 short", ["-i", "42", "-b", "-1"], "stream_set_bitrate id=42 4294967295"),
    ("bitrate hex", ["-i", "42", "-b", "0x7fffffff"], "stream_set_bitrate id=42 2147483647"),
    ("gop max", ["-i", "42", "--gop_length=2147483647"],
     "stream_set_settings id=42 {'gop_length': <uint32 2147483647>}"),
    ("qp_p min", ["-i", "42", "-Q", "-2147483648"],
     "stream_set_settings id=42 {'qp.p': <uint32 2147483648>}"),
    ("qp_i min", ["-i", "42", "-q", "-2147483648"], "stream_set_qp id=42 2147483648"),
])
def int_limit_taken(name, args, call):
    r = run(args, SVC)
    quiet(r)
    eq(r.calls[-1], call, r)


@cases([
    ("q_hard max", ["--q_hard=2147483647"],
     "stream_set_quota {'global.hard.limit': <uint32 2147483647>}",
     "global.hard.limit: uint32 2147483647\n"),
    ("q_soft min", ["--q_soft=-2147483648"],
     "stream_set_quota {'global.soft.limit': <uint32 2147483648>}",
     "global.soft.limit: uint32 2147483648\n"),
    ("l_max_raw max", ["--l_max_raw=2147483647"],
     "stream_set_limit {'global.max.streams.limit.raw': <uint32 2147483647>}",
     "global.max.streams.limit.raw: uint32 2147483647\n"),
])
def global_limit_taken(name, args, call, line):
    r = run(args, SVC)
    eq((r.rc, r.err), (0, ""), r)
    check(call in r.calls, r)
    check(line in r.out, r)
    released(r)


# Past the limits, or not a number: the parser's message, nothing sent.
@cases([
    ("bitrate max+1", ["-i", "42", "--bitrate=2147483648"],
     "Integer value \u201c2147483648\u201d for --bitrate out of range"),
    ("bitrate min-1", ["-i", "42", "--bitrate=-2147483649"],
     "Integer value \u201c-2147483649\u201d for --bitrate out of range"),
    ("bitrate max+1 short", ["-i", "42", "-b", "2147483648"],
     "Integer value \u201c2147483648\u201d for -b out of range"),
    ("q_soft 2^32", ["--q_soft=4294967296"],
     "Integer value \u201c4294967296\u201d for --q_soft out of range"),
    ("l_max_encoded min-1", ["--l_max_encoded=-2147483649"],
     "Integer value \u201c-2147483649\u201d for --l_max_encoded out of range"),
    ("gop past 64 bits", ["-i", "42", "--gop_length=99999999999999999999999"],
     "Integer value \u201c99999999999999999999999\u201d for --gop_length out of range"),
    ("bitrate empty", ["-i", "42", "--bitrate="],
     "Cannot parse integer value \u201c\u201d for --bitrate"),
    ("bitrate trailing text", ["-i", "42", "--bitrate=12abc"],
     "Cannot parse integer value \u201c12abc\u201d for --bitrate"),
    ("bitrate non-UTF-8", ["-i", "42", "--bitrate=1\udcff"],
     "Cannot parse integer value \u201c1\udcff\u201d for --bitrate"),
    ("bitrate %n", ["-i", "42", "--bitrate=%n%s"],
     "Cannot parse integer value \u201c%n%s\u201d for --bitrate"),
    ("framerate past double", ["-i", "42", "-f", "1e400"],
     "Double value \u201c1e400\u201d for -f out of range"),
    ("framerate word", ["-i", "42", "--framerate=fast"],
     "Cannot parse double value \u201cfast\u201d for --framerate"),
])
def option_value_refused(name, args, message):
    r = run(args, SVC)
    failed_cleanly(r, "Failed to parse options: " + message)
    eq(r.calls, [], r)


# The program sets no locale, so the parser takes string values as ASCII:
# any other byte, in UTF-8 or not, is refused.
@cases([
    ("id non-UTF-8 first", ["-i", "\udcff42"]),
    ("id non-UTF-8 after", ["--id=42\udcff\udcfe"]),
    ("select non-UTF-8", ["-i", "42", "--select", "\udcff"]),
    ("select non-UTF-8 beside a key", ["-i", "42", "--select", "bitrate,\udcff\udcfe"]),
    ("select UTF-8 key", ["-i", "42", "--select", "\u00fc"]),
])
def string_value_not_ascii(name, args):
    r = run(args + ["-b", "1000"], SVC)
    failed_cleanly(r, "Failed to parse options: Invalid byte sequence in conversion input")
    eq(r.calls, [], r)


# Frame rates that are numbers but no rate: the stand-in refuses them.
@cases([("nan", "nan"), ("inf", "inf"), ("-inf", "-inf"), ("huge", "1e308")])
def framerate_refused(name, text):
    r = run(["-i", "42", "-f", text], SVC)
    eq(r.rc, 1, r)
    check(r.err.startswith("zem-stream-ctrl: Failed to set framerate for stream 42: "
                           "Invalid framerate "), r)
    eq(r.err.count("\n"), 1, r)
    eq((r.out, r.after), ("", SVC), r)


@test
def negative_zero_framerate_is_no_change():
    r = run(["-i", "42", "-f", "-0", "--select", "bitrate"], SVC)
    eq((r.rc, r.out, r.err), (0, "2000000\n", ""), r)
    check(not any(c.startswith("stream_set_") for c in r.calls), r)


# --id texts: empty, huge, non-UTF-8; the zero rule or the stream not found.
@cases([
    ("empty", "", "No stream id\n"),
    ("huge run of ones", "1" * ARG, "Failed to get stream 4294967295: Stream 4294967295 not found"),
    ("huge run of zeros", "0" * ARG, "No stream id\n"),
    ("huge hex", "0x" + "f" * ARG,
     "Failed to get stream 4294967295: Stream 4294967295 not found"),
    ("percent", "%s%n", "No stream id\n"),
    ("minus max", "-4294967295", "Failed to get stream 1: Stream 1 not found"),
])
def id_text_refused(name, text, message):
    r = run(["-i", text, "-b", "1000"], SVC)
    failed_cleanly(r, message)


@cases([
    ("huge run of spaces first", " " * ARG + "42"),
    ("escape after", "42" + ESC),
])
def id_text_taken(name, text):
    r = run(["-i", text, "--select", "bitrate"], SVC)
    eq((r.rc, r.out, r.err), (0, "2000000\n", ""), r)
    released(r)


# --select texts: huge, non-UTF-8, keys with % and escape characters.
@cases([
    ("huge, no comma", "a" * ARG, ""),
    ("huge key widens the column", "bitrate," + "x" * ARG,
     "'bitrate'" + " " * (ARG + 1 - 7) + ": <uint32 2000000>\n"),
    ("huge run of commas", "," * ARG, ""),
    ("percent key bare", "%s%n%x", "'%s'\n"),
    ("escape key bare", ESC, "5\n"),
    ("percent and escape keys", "%s%n%x," + ESC,
     "'%s%n%x' : <'%s'>\n'" + ESC + "'  : <uint32 5>\n"),
])
def select_text(name, text, want):
    r = run(["-i", "42", "-S", "--select", text], SVC)
    eq((r.rc, r.err), (0, ""), r)
    eq(r.out, want, r)
    released(r)


@test
def whole_dump_writes_percent_and_escape_keys_as_they_are():
    r = run(["-i", "42"], SVC)
    eq((r.rc, r.err), (0, ""), r)
    check("%s%n%x: '%s'\n" in r.out, r)
    check(ESC + ": uint32 5\n" in r.out, r)


# Settings texts: a megabyte, deep nesting, non-UTF-8, empty.
@cases([
    ("empty", ""),
    ("huge run of braces", "{" * ARG),
    ("huge run of brackets in a value", "{'k': <" + "[" * ARG + ">}"),
    ("huge run of boxes", "{'k': " + "<" * ARG),
    ("huge unterminated string", "{'k': <'" + "a" * ARG),
    ("non-UTF-8 in a string", "{'k': <'\udcff'>}"),
    ("non-UTF-8 key", "{'\udcfe': <1>}"),
    ("escape of a lone surrogate", "{'k': <'\\ud800'>}"),
    ("escape past the last code point", "{'\\U00110000': <1>}"),
    ("percent outside quotes", "%s%n"),
    ("escape outside quotes", ESC),
])
def settings_text_refused(name, text):
    r = run(["-i", "42", text], SVC)
    eq(r.rc, 1, r)
    check(r.err.startswith("zem-stream-ctrl: Failed to parse settings argument: "), r)
    eq(r.err.count("\n"), 1, r)
    eq((r.out, r.after), ("", SVC), r)
    check(not any(c.startswith("stream_set_") for c in r.calls), r)


@test
def huge_settings_value_is_applied_whole():
    big = "a" * (ARG - 16)
    r = run(["-i", "42", "{'big': <'%s'>}" % big], SVC)
    quiet(r)
    back = run(["-i", "42", "-S", "--select", "big"], r.after)
    eq((back.rc, back.out, back.err), (0, "'%s'\n" % big, ""), back.rc)


@test
def percent_and_escape_keys_are_applied_as_they_are():
    text = "{'%n%s': <uint32 1>, '\\u001b[2J': <'\\u001b'>}"
    r = run(["-i", "42", text], SVC)
    quiet(r)
    eq(r.calls[-1], "stream_set_settings id=42 " + text, r)
    back = run(["-i", "42", "-S", "--select", "%n%s,\x1b[2J"], r.after)
    eq((back.rc, back.err), (0, ""), back)
    eq(back.out, "'%n%s' : <uint32 1>\n'\x1b[2J' : <'\\u001b'>\n", back)


# Service files that do not load: every operation that needs the service
# fails naming the file, nothing is printed, and the file is not written.
GOOD = SVC
BAD_FILES = [
    ("empty", ""),
    ("truncated", GOOD[:len(GOOD) // 2]),
    ("cut before the last brace", GOOD[:-1]),
    ("an array", "[{'id': <uint32 42>}]"),
    ("a string", "'streams'"),
    ("streams not a list", "{'streams': <uint32 42>}"),
    ("non-UTF-8", GOOD.replace("'h", "'\udcff")),
    ("NUL inside", GOOD + "\0{}"),
    ("megabyte of garbage", "x" * MB),
    ("deep nesting", "{'debug': <" + "[" * ARG + ">}"),
]

COMMANDS = [
    (["-i", "42", "-b", "5"], "Failed to get stream 42: "),
    (["-l"], "Failed to get all streams: "),
    (["-D"], "Failed to get all streams: "),
    (["-i", "0", "-d"], "Failed to get stream debug: "),
    (["--q_soft=5"], "Failed to set quota: "),
    (["--l_max_raw=3"], "Failed to set max stream limit: "),
]


def load_failure(r, prefix, path):
    eq(r.rc, 1, r)
    eq(r.out, "", r)
    m = re.fullmatch(r"zem-stream-ctrl: (.*)Cannot load service file '(.*)': ([^\n]+)\n\n?",
                     r.err, re.S)
    check(m and m.group(1) == prefix and m.group(3), r)
    if path is not None:
        eq(m.group(2), path, r)


@cases([(name + ": " + " ".join(args), text, args, prefix)
        for name, text in BAD_FILES for args, prefix in COMMANDS])
def bad_service_file(name, text, args, prefix):
    r = run(args, text)
    load_failure(r, prefix, None)
    eq(r.after, text, r)


@cases([(name + ": " + " ".join(args), kind, args, prefix)
        for name, kind in [("a directory", "dir"), ("missing", "missing")]
        for args, prefix in COMMANDS])
def service_path_not_a_file(name, kind, args, prefix):
    with tempfile.TemporaryDirectory(prefix="zsc-bad-") as tmp:
        path = os.path.join(tmp, "service")
        if kind == "dir":
            os.mkdir(path)
        r = run(args, env={"ZEM_SERVICE": path})
        load_failure(r, prefix, path)
        eq(os.path.isdir(path), kind == "dir")
        if kind == "dir":
            eq(os.listdir(path), [])


if __name__ == "__main__":
    main()
