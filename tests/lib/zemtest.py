# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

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
from gi.repository import GLib

BIN = os.environ.get("ZSC_BIN", "zem-stream-ctrl")
QUERY = os.environ.get("ZSC_QUERY", "zem-stream-query")
# A command prefix such as an emulator for a cross-built binary.
WRAPPER = shlex.split(os.environ.get("ZSC_WRAPPER", ""))
# The build tree's zem-standin, for the runner's own cases.
RUNNER = os.environ.get("ZSC_STANDIN", "zem-standin")


class I32(int):
    pass


class I64(int):
    pass


class U64(int):
    pass


class Raw(str):
    """GVariant text written as it is."""


# Value wrappers and the GVariant type each Python value is written as.
TYPES = [(bool, "b"), (I32, "i"), (I64, "x"), (U64, "t"), (int, "u"), (float, "d"),
         (str, "s")]


def variant(value):
    """The GLib.Variant of a Python value; an empty list is an aa{sv}."""
    if isinstance(value, Raw):
        return GLib.Variant.parse(None, value, None, None)
    for kind, type_string in TYPES:
        if isinstance(value, kind):
            return GLib.Variant(type_string, value)
    if isinstance(value, dict):
        return GLib.Variant("a{sv}", {k: variant(v) for k, v in value.items()})
    if isinstance(value, list):
        if not value:
            return GLib.Variant("aa{sv}", [])
        return GLib.Variant.new_array(None, [variant(v) for v in value])
    raise TypeError("no GVariant form for %r" % (value,))


def gvariant(value):
    """GVariant text of a Python value, as g_variant_print writes it with
    type annotations: the library's own dumps and service files."""
    return variant(value).print_(True)


def stream(sid, settings=None, info=None, debug=None):
    s = {"id": sid}
    if settings is not None:
        s["settings"] = settings
    if info is not None:
        s["info"] = info
    if debug is not None:
        s["debug"] = debug
    return s


def fault(op, message, stream=None, skip=None, times=None, error=True):
    """error=False: the call fails and leaves the caller's error slot empty."""
    f = {"op": op, "message": message}
    for key, value in (("stream", stream), ("skip", skip), ("times", times)):
        if value is not None:
            f[key] = value
    if not error:
        f["error"] = False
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
    cases' exact comparison shows it. (A fatal() end turns the leak check off
    itself: it frees nothing by design.)"""
    reports = [os.path.join(tmp, f) for f in os.listdir(tmp) if f.startswith("asan.")]
    if not reports:
        return
    proc.stderr += b"".join(open(f, "rb").read() for f in sorted(reports))


def run(args, svc=None, path=None, env=None, prefix=(), stdin=None, trace=True, timeout=60,
        program=None, locale="C", **kw):
    """Runs the tool (or PROGRAM, such as QUERY) with args on service text
    svc, written to a new file, or on the service file at path (neither:
    the built-in demo), behind the
    command prefix, such as a runner that changes the user. trace=False runs
    it without a trace. LOCALE is the run's LC_ALL, so that what the
    program takes from the locale is the case's and not the caller's. KW goes
    to subprocess.run (preexec_fn sets up the process, as a shell would)."""
    assert svc is None or path is None
    with tempfile.TemporaryDirectory(prefix="zsc-") as tmp:
        if prefix:
            # a sanitizer's report is written here by whatever user the run is
            os.chmod(tmp, 0o777)
        e = dict(os.environ)
        e.pop("ZEM_SERVICE", None)
        e.pop("ZEM_TRACE", None)
        e["LC_ALL"] = locale
        trace_path = os.path.join(tmp, "trace")
        if trace:
            e["ZEM_TRACE"] = trace_path
        if svc is not None:
            path = os.path.join(tmp, "service")
            with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
                f.write(svc)
        if path is not None:
            e["ZEM_SERVICE"] = str(path)
        if env:
            e.update(env)
        if "ASAN_OPTIONS" in e:
            e["ASAN_OPTIONS"] += ":log_path=" + os.path.join(tmp, "asan")
        proc = subprocess.run(list(prefix) + WRAPPER + [program or BIN] + list(args), env=e,
                              input=stdin, capture_output=True, timeout=timeout, **kw)
        sanitizer_verdict(proc, tmp)
        lines = []
        if os.path.exists(trace_path):
            with open(trace_path, encoding="utf-8", errors="surrogateescape") as f:
                lines = f.read().splitlines()
        after = None
        if svc is not None:
            with open(path, encoding="utf-8", errors="surrogateescape") as f:
                after = f.read()
        return Result(proc, lines, after)


def guest(**names):
    """Variables for the program only: under an emulator they must not reach
    the emulator's own loader, which cannot load the program's libraries."""
    if WRAPPER and os.path.basename(WRAPPER[0]).startswith("qemu-"):
        return {"QEMU_SET_ENV": ",".join("%s=%s" % kv for kv in names.items())}
    return names


def recording(path, allow_changes=False, other=False):
    """The environment that records the program's run into path, through the
    recorder (ZSC_RECORDER) over the stand-in, or over the second library
    (ZSC_OTHER_LIBDIR) with other."""
    names = {"LD_PRELOAD": os.environ["ZSC_RECORDER"]}
    if other:
        names["LD_LIBRARY_PATH"] = os.environ["ZSC_OTHER_LIBDIR"]
    env = guest(**names)
    env["ZEM_RECORD"] = str(path)
    if allow_changes:
        env["ZEM_RECORD_ALLOW_CHANGES"] = "1"
    if os.environ.get("ZSC_SANITIZER"):
        # The preloaded recorder comes before the sanitizer's runtime.
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    return env


def outcome(r):
    return (r.rc, r.out, r.err)


def preload(path):
    """The environment that preloads the library at path into the program."""
    env = guest(LD_PRELOAD=path)
    if os.environ.get("ZSC_SANITIZER"):
        # The preload comes before the sanitizer's runtime.
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    return env


def fails_with(r, message):
    """The run ended in fatal() with exactly this message."""
    assert (r.rc, r.err) == (1, "zem-stream-ctrl: " + message + "\n"), r


def held(r, streams, maps):
    """The run ended with this many streams and maps still referenced: at a
    fatal() end, which frees nothing, all that the failing request held."""
    assert r.alive == ["alive streams=%d maps=%d" % (streams, maps)], r


def released(r):
    """A normal end released every stream and map it held."""
    held(r, 0, 0)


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


@pytest.fixture(scope="session")
def tool_dir(tmp_path_factory):
    """A folder for PATH whose zem-stream-ctrl is the built one, under the
    emulator where the build needs one, as a device's /usr/bin would hold it."""
    path = tmp_path_factory.mktemp("bin")
    launcher = path / "zem-stream-ctrl"
    launcher.write_text("#!/bin/sh\nexec %s \"$@\"\n" % shlex.join(WRAPPER + [BIN]))
    launcher.chmod(0o755)
    return str(path)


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


def stop_process(proc, timeout=10):
    """A server the case started ended: asked to, then killed if it stays."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=timeout)


def runner(*args, env=None, cwd=None, **kw):
    """zem-standin ARGS in an environment that names no service, trace or
    stand-in of its own: what the runner sets is all there is. KW goes to
    subprocess.run."""
    e = {k: v for k, v in os.environ.items()
         if not k.startswith("ZEM_") and k != "LD_LIBRARY_PATH"}
    e.update(env or {})
    return subprocess.run([RUNNER] + list(args), env=e, cwd=cwd, capture_output=True,
                          text=True, timeout=60, **kw)


@pytest.fixture
def run_folder(tmp_path):
    """A folder handed on as zem-standin hands on its run's: the variable
    for the environment and the descriptor for pass_fds, with the folder's
    path."""
    path = tmp_path / "run"
    path.mkdir(mode=0o700)
    path.chmod(0o700)
    fd = os.open(path, os.O_PATH | os.O_DIRECTORY)
    st = os.fstat(fd)
    yield {"ZEM_STANDIN_RUN": "%d:%d:%d" % (fd, st.st_dev, st.st_ino)}, fd, path
    os.close(fd)
