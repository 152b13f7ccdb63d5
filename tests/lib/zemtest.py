"""End-to-end helpers and fixtures: run the built zem-stream-ctrl on a small
service file and look at what it printed, called and left.

Service files are written from Python values: int is uint32, the wrappers
below give the other GVariant types, dict is a{sv}, list of dicts is aa{sv}.
"""

import os
import re
import shlex
import subprocess
import tempfile

import pytest

BIN = os.environ.get("ZSC_BIN", "zem-stream-ctrl")
# A command prefix such as an emulator for a cross-built binary.
WRAPPER = shlex.split(os.environ.get("ZSC_WRAPPER", ""))


class I32(int):
    pass


class I64(int):
    pass


class U64(int):
    pass


class Raw(str):
    """GVariant text written as it is."""


def quote(text):
    out = "'"
    for ch in text:
        if ch in "'\\":
            out += "\\" + ch
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out += "\\u%04x" % ord(ch)
        else:
            out += ch
    return out + "'"


def gvariant(value):
    if isinstance(value, Raw):
        return str(value)
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, I32):
        return "int32 %d" % value
    if isinstance(value, I64):
        return "int64 %d" % value
    if isinstance(value, U64):
        return "uint64 %d" % value
    if isinstance(value, int):
        return "uint32 %d" % value
    if isinstance(value, float):
        return "double %r" % value
    if isinstance(value, str):
        return quote(value)
    if isinstance(value, dict):
        if not value:
            return "@a{sv} {}"
        return "{" + ", ".join("%s: <%s>" % (quote(k), gvariant(v))
                               for k, v in value.items()) + "}"
    if isinstance(value, list):
        if not value:
            return "@aa{sv} []"
        return "[" + ", ".join(gvariant(v) for v in value) + "]"
    raise TypeError("no GVariant form for %r" % (value,))


def stream(sid, settings=None, info=None, debug=None):
    s = {"id": sid}
    if settings is not None:
        s["settings"] = settings
    if info is not None:
        s["info"] = info
    if debug is not None:
        s["debug"] = debug
    return s


def fault(op, message, stream=None, skip=None, times=None):
    f = {"op": op, "message": message}
    for key, value in (("stream", stream), ("skip", skip), ("times", times)):
        if value is not None:
            f[key] = value
    return f


def service(streams=(), **top):
    """The text of a service file: streams plus debug/quota/limits/faults."""
    state = {"streams": list(streams)}
    state.update(top)
    return gvariant(state)


def attribute(trace):
    """Splits trace lines by the process that wrote them: a list of
    (pid, command line, its lines without the pid), in the order the
    processes first wrote. Every line must come from a process that named
    itself before it."""
    procs = []
    current = {}
    for line in trace:
        pid, _, rest = line.partition(" ")
        assert pid.isdigit() and rest, line
        if rest.startswith("command "):
            current[pid] = (pid, rest[len("command "):], [])
            procs.append(current[pid])
        else:
            assert pid in current, "line of a process that did not name itself: %r" % line
            current[pid][2].append(rest)
    return procs


class Result:
    def __init__(self, proc, trace, after):
        self.out = proc.stdout.decode("utf-8", "surrogateescape")
        self.err = proc.stderr.decode("utf-8", "surrogateescape")
        self.rc = proc.returncode
        # The run is one process: its lines, without its pid and command line.
        procs = attribute(trace)
        assert len(procs) <= 1, trace
        self.command = procs[0][1] if procs else None
        self.trace = procs[0][2] if procs else []
        self.after = after

    @property
    def calls(self):
        """Trace lines of the calls, without failure and alive lines."""
        return [l for l in self.trace
                if not l.startswith("! ") and not l.startswith("alive ")]

    @property
    def alive(self):
        return [l for l in self.trace if l.startswith("alive ")]

    def __repr__(self):
        return "rc=%r\nstdout=%r\nstderr=%r\ntrace=%r" % (
            self.rc, self.out, self.err, self.trace)


def sanitizer_verdict(proc, tmp):
    """Folds a sanitizer's report into the run: appended to stderr, where the
    cases' exact comparison shows it. Leaks at a fatal() end are let pass:
    fatal() frees nothing by design, and whether what the program held still
    looks referenced then depends on what the compiler left on the stack."""
    reports = [os.path.join(tmp, f) for f in os.listdir(tmp) if f.startswith("asan.")]
    if not reports:
        return
    text = b"".join(open(f, "rb").read() for f in sorted(reports))
    fatal_end = proc.stderr.startswith(b"zem-stream-ctrl: ")
    only_leaks = (b"ERROR: LeakSanitizer" in text
                  and b"ERROR: AddressSanitizer" not in text)
    if fatal_end and only_leaks:
        proc.returncode = 1
    else:
        proc.stderr += text


def run(args, svc=None, env=None, stdin=None, preexec_fn=None):
    """Runs the tool with args on service text svc (None: the built-in demo);
    preexec_fn, as subprocess takes it, sets up the process, as a shell would."""
    with tempfile.TemporaryDirectory(prefix="zsc-") as tmp:
        e = dict(os.environ)
        e.pop("ZEM_SERVICE", None)
        trace_path = os.path.join(tmp, "trace")
        e["ZEM_TRACE"] = trace_path
        path = None
        if svc is not None:
            path = os.path.join(tmp, "service")
            with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
                f.write(svc)
            e["ZEM_SERVICE"] = path
        if env:
            e.update(env)
        if "ASAN_OPTIONS" in e:
            e["ASAN_OPTIONS"] += ":log_path=" + os.path.join(tmp, "asan")
        proc = subprocess.run(WRAPPER + [BIN] + list(args), env=e, input=stdin,
                              capture_output=True, timeout=60, preexec_fn=preexec_fn)
        sanitizer_verdict(proc, tmp)
        trace = []
        if os.path.exists(trace_path):
            with open(trace_path, encoding="utf-8", errors="surrogateescape") as f:
                trace = f.read().splitlines()
        after = None
        if path:
            with open(path, encoding="utf-8", errors="surrogateescape") as f:
                after = f.read()
        return Result(proc, trace, after)


def run_file(path, args, prefix=(), **kw):
    """Runs the tool with args on the service file at path (None: the demo),
    behind the command prefix, such as a runner that changes the user; the
    result's stdout and stderr are text. KW goes to subprocess.run."""
    with tempfile.TemporaryDirectory(prefix="zsc-") as tmp:
        # a sanitizer's report is written here by whatever user the run is
        os.chmod(tmp, 0o777)
        e = dict(os.environ)
        e.pop("ZEM_SERVICE", None)
        e.pop("ZEM_TRACE", None)
        if path is not None:
            e["ZEM_SERVICE"] = str(path)
        if "ASAN_OPTIONS" in e:
            e["ASAN_OPTIONS"] += ":log_path=" + os.path.join(tmp, "asan")
        proc = subprocess.run(list(prefix) + WRAPPER + [BIN] + list(args), env=e,
                              capture_output=True, timeout=60, **kw)
        sanitizer_verdict(proc, tmp)
        proc.stdout = proc.stdout.decode("utf-8", "surrogateescape")
        proc.stderr = proc.stderr.decode("utf-8", "surrogateescape")
        return proc


def fails_with(r, message):
    """The run ended in fatal() with exactly this message."""
    assert (r.rc, r.err) == (1, "zem-stream-ctrl: " + message + "\n"), r


def released(r):
    """A normal end released every stream and map it held."""
    assert r.alive == ["alive streams=0 maps=0"], r


@pytest.fixture
def service_file(tmp_path):
    """Writes service text to a new file and returns its path."""
    count = 0

    def write(text):
        nonlocal count
        count += 1
        path = tmp_path / ("service%d.gv" % count)
        path.write_text(text, encoding="utf-8", errors="surrogateescape")
        return str(path)
    return write


def help_options(help_text):
    """Long and short options as --help lists them."""
    longs = re.findall(r"^\s+(?:-\S, )?(--[\w-]+)", help_text, re.M)
    shorts = re.findall(r"^\s+(-\w),", help_text, re.M)
    assert len(longs) > 20 and "--list" in longs, help_text
    return longs, shorts


def table_ids(list_text):
    """The Id column of a --list table, below its bold header."""
    rows = list_text.splitlines()
    assert rows and rows[0].startswith("\033[1m"), list_text
    return [row.split()[1] for row in rows[1:]]
