"""The front end: which request a command line is served as, the --id text and
the stream-id rules, positional arguments, option parsing, the help text, and
how the program finds its client library."""

import os
import re
import shutil
import subprocess
import tempfile

from legacy_zemtest import (BIN, WRAPPER, cases, check, eq, fails_with, fault, gvariant, main,
                     released, run, service, stream, test)

SETTINGS = {"channel": 1, "bitrate": 2000000, "rc.mode": 3, "dynamic.gop": True,
            "identity": "lobby"}
INFO = {"width": 1920, "height": 1080, "subformat": "h264", "dynamic.framerate": True}
DEBUG = {"buffering.count": 12}
NO_STREAM_DEBUG = {"service.uptime": 5}
SVC = service([stream(42, settings=SETTINGS, info=INFO, debug=DEBUG),
               stream(7, settings={"subformat": "analytics"}, info={"width": 640})],
              debug=NO_STREAM_DEBUG, quota={"global.soft.limit": 100},
              limits={"global.max.streams.limit.encoded": 4})

OPEN = "stream_get id=42"
SETTINGS_DUMP = [OPEN, "stream_get_settings id=42"]
SELECTION = ["stream_get_all", "stream_get_settings id=42", "stream_get_settings id=7"]


def dump(entries):
    return "".join("%s: %s\n" % (k, gvariant(v)) for k, v in entries.items())


# The combined command line must behave exactly as the winning request alone,
# and that request must show its own calls in the trace.
@cases([
    ("debug-list before list", ["--list", "--debug-list"], ["--debug-list"],
     "stream_get_debug id=42"),
    ("debug-list before every other request",
     ["-i", "42", "-b", "1000", "-S", "--l_max_raw=2", "--q_soft=5", "--force-keyframe",
      "-l", "-D"], ["-D"], "stream_get_debug id=42"),
    ("list before an id", ["--id", "42", "--list"], ["--list"], "stream_get_info id=42"),
    ("list leaves a zero id text alone", ["--id", "abc", "-l"], ["-l"], "stream_get_info id=42"),
    ("list before key frame, quota and limits",
     ["--force-keyframe", "--q_soft=5", "--l_max_raw=2", "-l"], ["-l"], "stream_get_info id=42"),
    ("key frame before quota", ["--q_soft=5", "--force-keyframe"], ["--force-keyframe"],
     "stream_force_key_frame id=0"),
    ("key frame before a stream change", ["-i", "42", "-b", "1000", "--force-keyframe"],
     ["--force-keyframe"], "stream_force_key_frame id=0"),
    ("quota before limits", ["--l_max_raw=2", "--q_hard=1"], ["--q_hard=1"], "stream_set_quota"),
    ("negative quota value", ["--q_hard=-1", "-i", "42", "-S"], ["--q_hard=-1"],
     "stream_set_quota"),
    ("quota values that cancel out", ["--q_soft=1", "--q_hard=-1"], ["--q_hard=-1", "--q_soft=1"],
     "stream_set_quota"),
    ("buffering quota alone", ["--q_buffering=3", "-i", "42"], ["--q_buffering=3"],
     "stream_set_quota"),
    ("limits before a stream request", ["-i", "42", "-S", "--l_max_raw=2"], ["--l_max_raw=2"],
     "stream_set_limit"),
    ("zero encoded limit", ["--l_max_encoded=0", "-i", "42"], ["--l_max_encoded=0"],
     "stream_set_limit"),
    ("one negative limit beside a real one", ["--l_max_raw=-5", "--l_max_encoded=3"],
     ["--l_max_encoded=3"], "stream_set_limit"),
    ("zero quota is no request", ["--q_soft=0", "-i", "42"], ["-i", "42"], OPEN),
    ("negative limits are no request", ["--l_max_raw=-5", "--l_max_encoded=-1", "-i", "42"],
     ["-i", "42"], OPEN),
])
def dispatch_priority(name, args, alone, marker):
    r = run(args, SVC)
    a = run(alone, SVC)
    eq(r.rc, 0, r)
    eq((r.out, r.err, r.calls, r.after), (a.out, a.err, a.calls, a.after), r)
    check(any(c.startswith(marker) for c in r.calls), r)
    released(r)


# Texts that name a stream, with the id they name.
ID_SVC = service([stream(42, settings={"bitrate": 42}),
                  stream(4294967295, settings={"bitrate": 4294967295}),
                  stream(1, settings={"bitrate": 1})])


@cases([
    ("hex", "0x2a", 42),
    ("hex in capitals", "0X2A", 42),
    ("octal", "052", 42),
    ("binary", "0b101010", 42),
    ("binary in capitals", "0B101010", 42),
    ("decimal", "42", 42),
    ("trailing text", "42abc", 42),
    ("hex stops at its first non-digit", "0x2ag", 42),
    ("leading white space", " \t42", 42),
    ("plus sign", "+42", 42),
    ("minus one", "-1", 4294967295),
    ("largest", "4294967295", 4294967295),
    ("one above 32 bits", "4294967296", 4294967295),
    ("far above 32 bits", "0x10000000000000000000", 4294967295),
    ("negative beyond 32 bits", "-4294967296", 4294967295),
    ("negation wraps", "-4294967295", 1),
])
def id_text(name, text, sid):
    r = run(["--id=" + text], ID_SVC)
    eq((r.rc, r.out, r.err), (0, "bitrate: uint32 %d\n" % sid, ""), r)
    eq(r.calls, ["stream_get id=%d" % sid, "stream_get_settings id=%d" % sid], r)
    released(r)


ZERO_TEXTS = [
    ("letters", "abc"),
    ("zero", "0"),
    ("empty", ""),
    ("white space only", "  "),
    ("minus zero", "-0"),
    ("hex prefix without digits", "0x"),
    ("binary prefix with no binary digit", "0b2"),
    ("octal stops at 8", "08"),
]


@cases(ZERO_TEXTS)
def zero_id_fails(name, text):
    r = run(["--id=" + text, "-b", "1000"], SVC)
    fails_with(r, "No stream id\n")
    eq(r.out, "", r)
    eq(r.calls, [], r)


# With --debug the zero rule serves the debug map of no stream, and the change
# given beside it is not applied.
@cases(ZERO_TEXTS)
def zero_id_with_debug(name, text):
    r = run(["--id=" + text, "-d", "-b", "1000", "-S"], SVC)
    eq((r.rc, r.out, r.err), (0, dump(NO_STREAM_DEBUG), ""), r)
    eq(r.calls, ["stream_get_debug id=none"], r)
    released(r)


@test
def bare_run_announces_and_dumps_settings():
    r = run([], SVC)
    eq((r.rc, r.out, r.err), (0, "Using stream id: 2a\n" + dump(SETTINGS), ""), r)
    eq(r.calls, SELECTION + SETTINGS_DUMP, r)
    released(r)


@test
def announcement_comes_before_a_failed_open():
    r = run([], service([stream(42)], faults=[fault("stream_get", "gone", stream=42)]))
    fails_with(r, "Failed to get stream 42: gone")
    eq(r.out, "Using stream id: 2a\n", r)


@cases([
    ("absent stream", ["-i", "9"], SVC, "Failed to get stream 9: Stream 9 not found"),
    ("id in decimal", ["-i", "0x10"], SVC, "Failed to get stream 16: Stream 16 not found"),
    ("error text kept literally", ["-i", "42"],
     service([stream(42)], faults=[fault("stream_get", "bad %s %n %d", stream=42)]),
     "Failed to get stream 42: bad %s %n %d"),
])
def open_failure(name, args, svc, message):
    r = run(args, svc)
    fails_with(r, message)
    eq(r.out, "", r)


# A report wins over the others after it and over the argument count.
@cases([
    ("debug before settings and info", ["-d", "-S", "-I"], dump(DEBUG), "stream_get_debug id=42"),
    ("settings before info", ["-I", "-S"], dump(SETTINGS), "stream_get_settings id=42"),
    ("info", ["-I"], dump(INFO), "stream_get_info id=42"),
    ("settings beside two arguments", ["-S", "a", "b"], dump(SETTINGS),
     "stream_get_settings id=42"),
])
def one_report(name, args, want, call):
    r = run(["-i", "42"] + args, SVC)
    eq((r.rc, r.out, r.err), (0, want, ""), r)
    eq(r.calls, [OPEN, call], r)
    released(r)


# The summary row is served as it is alone, after the change when one is given.
@cases([
    ("before the dumps", ["-p", "-d", "-S", "-I"], None),
    ("after a change", ["-b", "2000000", "-p"], "stream_set_bitrate id=42 2000000"),
])
def summary_row_is_the_report(name, args, change):
    r = run(["-i", "42"] + args, SVC)
    p = run(["-i", "42", "-p"], SVC)
    eq((r.rc, r.out, r.err), (0, p.out, ""), r)
    tail = p.calls[1:]
    eq(r.calls[-len(tail):], tail, r)
    head = r.calls[:-len(tail)]
    if change:
        eq(head[0], OPEN, r)
        check(change in head, r)
    else:
        eq(head, [OPEN], r)
    released(r)


# A zero value is no change: the run goes on to the settings dump.
@cases([(o, [o, "0"]) for o in ["-f", "-g", "-b", "-z", "-q", "-Q", "-w"]]
       + [("-f 0.0", ["-f", "0.0"])])
def zero_value_is_no_change(name, args):
    r = run(["-i", "42"] + args, SVC)
    eq((r.rc, r.out, r.err), (0, dump(SETTINGS), ""), r)
    eq(r.calls, SETTINGS_DUMP, r)
    released(r)


# After a counted change the run ends there: no dump, and the two positional
# arguments are ignored.
@cases([
    ("framerate", ["-f", "25"]),
    ("gop length", ["-g", "30"]),
    ("bitrate", ["-b", "100"]),
    ("negative bitrate", ["-b", "-1"]),
    ("I quantiser", ["-q", "20"]),
    ("P quantiser", ["-Q", "25"]),
])
def counted_change_ends_the_run(name, args):
    r = run(["-i", "42"] + args + ["a", "b"], SVC)
    eq((r.rc, r.out, r.err), (0, "", ""), r)
    eq(r.calls[0], OPEN, r)
    check(r.calls[-1].startswith("stream_set_") and " id=42" in r.calls[-1], r)
    released(r)


# qvl strength and the B quantiser are not counted: the settings are dumped
# after them, or the settings text applied.
@cases([("qvl strength", ["-z", "3"]), ("B quantiser", ["-w", "30"])])
def uncounted_change_then_settings_dump(name, args):
    r = run(["-i", "42"] + args, SVC)
    eq((r.rc, r.err), (0, ""), r)
    check(set(dump(SETTINGS).splitlines()) <= set(r.out.splitlines()), r)
    eq(r.calls[0], OPEN, r)
    check(r.calls[1].startswith("stream_set_settings id=42 "), r)
    eq(r.calls[2:], ["stream_get_settings id=42"], r)
    released(r)


@cases([("qvl strength", ["-z", "3"]), ("B quantiser", ["-w", "30"])])
def uncounted_change_then_settings_text(name, args):
    r = run(["-i", "42"] + args + ["{'bitrate': <uint32 5>}"], SVC)
    eq((r.rc, r.out, r.err), (0, "", ""), r)
    check(r.calls[1].startswith("stream_set_settings id=42 "), r)
    eq(r.calls[-1], "stream_set_settings id=42 {'bitrate': <uint32 5>}", r)
    released(r)


def usage_free(text):
    # GLib writes the ellipsis of [OPTION…] as "?" when it prints in the C locale.
    return re.sub(r"\[OPTION(…|\?|\.\.\.)\]", "[OPTION...]", text)


HELP_HEAD = ("Usage:\n  zem-stream-ctrl [OPTION...] \"{ 'key': <type value>, ... >}\"\n\n"
             "Query and control active streams\n\n"
             "Help Options:\n  -h, --help             Show help options\n\n"
             "Application Options:\n")
HELP_TAIL = ("Examples:\n  zem-stream-ctrl -l\n  zem-stream-ctrl -i 42\n"
             "  zem-stream-ctrl -i 42 -p\n  zem-stream-ctrl -i 42 -n\n"
             "  zem-stream-ctrl -i 42 \"{ 'framerate': <uint32 15>, 'bitrate': <uint32 2000000> }\"\n"
             "  zem-stream-ctrl \"{ 'compression': <uint32 0> }\"\n")
OPTION_LINES = [
    "  -l, --list             List existing streams",
    "  -e, --extra            Extra info when listing streams",
    "  -i, --id               Stream ID",
    "  -f, --framerate        Stream framerate",
    "  -z, --qvl_strength     Stream qvl-streangth",
    "  --force-keyframe       Force keyframe",
    "  -q, --qp_i             Stream QP for I-frames",
    "  -Q, --qp_p             Stream QP for P-frames",
    "  -D, --debug-list       List stream debug",
    "  --l_max_encoded        Set stream limit for max encoded",
    "  --select               Select keys to print in map",
]
OPTION_ORDER = ["list", "extra", "id", "framerate", "gop_length", "bitrate", "qvl_strength",
                "force-keyframe", "qp_i", "qp_p", "qp_b", "settings", "info", "debug",
                "debug-list", "print", "q_soft", "q_hard", "q_buffering", "l_max_encoded",
                "l_max_raw", "select"]


@cases([("long", "--help"), ("short", "-h"), ("question mark", "-?")])
def help_text(name, option):
    r = run(["-i", "42", "-b", "1000", option], SVC)
    eq((r.rc, r.err, r.calls), (0, "", []), r)
    out = usage_free(r.out)
    check(out.startswith(HELP_HEAD), r)
    check(out.endswith("\n\n" + HELP_TAIL), r)
    lines = out.splitlines()
    for line in OPTION_LINES:
        check(line in lines, line)
    app = lines[lines.index("Application Options:") + 1:]
    names = [re.match(r"  (?:-., )?--(\S+)", l).group(1) for l in app[:len(OPTION_ORDER)]]
    eq(names, OPTION_ORDER)
    eq(app[len(OPTION_ORDER)], "")
    released(r)


# Two or more positional arguments with nothing else to serve: the full help
# behind the prefix, after the stream was opened.
@cases([
    ("two", ["-i", "42", "a", "b"], ""),
    ("three", ["-i", "42", "a", "b", "c"], ""),
    ("options after them", ["a", "-i", "42", "b"], ""),
    ("chosen stream", ["a", "b"], "Using stream id: 2a\n"),
])
def too_many_arguments(name, args, out):
    r = run(args, SVC)
    h = run(["--help"], SVC)
    eq((r.rc, r.out), (1, out), r)
    eq(usage_free(r.err), "zem-stream-ctrl: " + usage_free(h.out) + "\n", r)
    eq(r.calls[-1], OPEN, r)


@cases([
    ("unknown option", ["-n"], "Unknown option -n"),
    ("option from the description", ["-i", "42", "-n"], "Unknown option -n"),
    ("conversions kept literally", ["--%s%n"], "Unknown option --%s%n"),
    ("int beyond 32 bits", ["-b", "99999999999"],
     "Integer value \u201c99999999999\u201d for -b out of range"),
    ("int just beyond 32 bits", ["--q_soft=2147483648"],
     "Integer value \u201c2147483648\u201d for --q_soft out of range"),
    ("int not a number", ["--gop_length", "ten"],
     "Cannot parse integer value \u201cten\u201d for --gop_length"),
    ("double not a number", ["-f", "fast"], "Cannot parse double value \u201cfast\u201d for -f"),
    ("missing value", ["-i"], "Missing argument for -i"),
])
def parse_failure(name, args, message):
    r = run(args, SVC)
    fails_with(r, "Failed to parse options: " + message)
    eq((r.out, r.calls), ("", []), r)


@test
def demo_bare_run():
    r = run([])
    m = re.match(r"Using stream id: ([0-9a-f]+)\n", r.out)
    check(m, r)
    eq((r.rc, r.err), (0, ""), r)
    sid = int(m.group(1), 16)
    s = run(["-i", str(sid), "-S"])
    check(s.out, s)
    eq(r.out[m.end():], s.out, r)
    eq(r.calls[-2:], ["stream_get id=%d" % sid, "stream_get_settings id=%d" % sid], r)
    released(r)


def dynamic_section():
    return subprocess.run(["readelf", "-d", BIN], capture_output=True, text=True,
                          check=True).stdout


@test
def runpath_not_rpath():
    d = dynamic_section()
    check(re.search(r"\(RUNPATH\)", d), d)
    check(not re.search(r"\(RPATH\)", d), d)
    check(re.search(r"\(NEEDED\)\s+Shared library: \[libzem\.so\.1\]", d), d)


def built_library():
    """The libzem.so.1 the program loads when nothing overrides it."""
    r = run(["-i", "42"], SVC, env={"LD_DEBUG": "libs"})
    found = re.search(r"calling init: (\S*/libzem\.so\.1)\n", r.err)
    check(found, r.err)
    return found.group(1)


# RUNPATH, unlike RPATH, lets a library first on LD_LIBRARY_PATH win over the
# one the build points at: the device's library, or another stand-in.
@test
def library_path_comes_first():
    with tempfile.TemporaryDirectory(prefix="zsc-lib-") as tmp:
        copy = os.path.join(tmp, "libzem.so.1")
        shutil.copy(built_library(), copy)
        r = run(["-i", "42"], SVC, env={"LD_DEBUG": "libs", "LD_LIBRARY_PATH": tmp})
        check("calling init: %s\n" % copy in r.err, r.err)
        eq((r.rc, r.out), (0, dump(SETTINGS)), r)
        released(r)


# Output lost to a full disk must not end as a success, whether the program or
# the library wrote it.
@cases([("table", ["-l"]), ("library's dump", ["-i", "42", "-S"])])
def lost_output_fails(name, args):
    with tempfile.TemporaryDirectory(prefix="zsc-") as tmp:
        path = os.path.join(tmp, "service")
        with open(path, "w") as f:
            f.write(SVC)
        env = dict(os.environ, ZEM_SERVICE=path)
        with open("/dev/full", "w") as full:
            p = subprocess.run(WRAPPER + [BIN] + args, stdout=full, stderr=subprocess.PIPE,
                               env=env, timeout=60)
        eq((p.returncode, p.stderr),
           (1, b"zem-stream-ctrl: Failed to write to standard output\n"))


if __name__ == "__main__":
    main()
