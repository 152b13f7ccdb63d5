# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""zem-standin from the build tree: the environment it gives a command, the
exit status it hands back, its options, a support script whose every
zem-stream-ctrl talks to the fixture, fault counts shared by the whole run,
and a trace that tells its processes apart. ZSC_STANDIN and ZSC_BIN come
from meson."""

import os
import re
import resource
import shlex
import signal
import subprocess
import sys

import pytest

from zemtest import BIN, RUNNER, WRAPPER, attribute, fault, runner, service, stream

RUNNER_DIR = os.path.dirname(RUNNER)
STANDIN_DIR = os.path.join(os.path.dirname(RUNNER_DIR), "libzem")
# The folder holding only the build tree's tool, which this runner puts first on PATH.
TOOL_DIR = os.path.join(RUNNER_DIR, "bin")


def variables(stdout):
    return dict(line.split("=", 1) for line in stdout.splitlines() if "=" in line)


@pytest.mark.parametrize("script, status", [
    pytest.param("exit 0", 0, id="success"),
    pytest.param("exit 3", 3, id="failure status"),
    pytest.param("exit 125", 125, id="the runner's own failure status"),
    pytest.param("kill -TERM $$", 128 + signal.SIGTERM, id="killed by SIGTERM"),
    pytest.param("kill -SEGV $$", 128 + signal.SIGSEGV, id="crash"),
])
def test_exit_status_is_the_command_s(script, status):
    r = runner("--", "sh", "-c", "echo out; echo err >&2; " + script)
    # Nothing added: no shell report of a death by signal either.
    assert (r.returncode, r.stdout, r.stderr) == (status, "out\n", "err\n"), r


@pytest.mark.parametrize("command, status, message", [
    pytest.param(["no-such-command-zsc"], 127, "no-such-command-zsc: command not found",
                 id="not on PATH"),
    pytest.param(["./no-such-file"], 127, "./no-such-file: command not found",
                 id="path that does not exist"),
    # Only files are commands: no shell function's name, nor a builtin's.
    pytest.param(["fail", "x"], 127, "fail: command not found", id="runner function name"),
    pytest.param(["usage_error", "x"], 127, "usage_error: command not found",
                 id="another runner function name"),
    pytest.param(["cd", "/"], 127, "cd: command not found", id="shell builtin only"),
    pytest.param(["./plain"], 126, "./plain: not executable", id="not executable"),
    pytest.param(["./sub"], 126, "./sub: is a folder", id="folder"),
])
def test_command_that_cannot_run(tmp_path, command, status, message):
    (tmp_path / "plain").write_text("#!/bin/sh\necho ran\n")
    (tmp_path / "sub").mkdir()
    r = runner(*command, cwd=str(tmp_path))
    assert (r.returncode, r.stdout, r.stderr) == (status, "", "zem-standin: %s\n" % message), r


def test_finds_commands_on_path_as_exec_does(tmp_path):
    # A file that is not executable earlier on PATH is passed over.
    first, second = tmp_path / "first", tmp_path / "second"
    first.mkdir()
    second.mkdir()
    (first / "zsc-probe").write_text("#!/bin/sh\necho first\n")
    (second / "zsc-probe").write_text("#!/bin/sh\necho second \"$@\"\n")
    (second / "zsc-probe").chmod(0o755)
    r = runner("zsc-probe", "a b", env={"PATH": "%s:%s:%s" % (first, second,
                                                              os.environ["PATH"])})
    assert (r.returncode, r.stdout, r.stderr) == (0, "second a b\n", ""), r


@pytest.mark.parametrize("args, message", [
    pytest.param(["--bogus", "true"], "unknown option '--bogus'", id="unknown option"),
    pytest.param(["--service"], "option '--service' needs a FILE", id="service without FILE"),
    pytest.param(["--trace"], "option '--trace' needs a FILE", id="trace without FILE"),
    pytest.param(["--service=", "true"], "option '--service' needs a FILE, not an empty name",
                 id="empty FILE"),
    pytest.param([], "no COMMAND given", id="no command"),
    pytest.param(["--service", "f"], "no COMMAND given", id="options but no command"),
    pytest.param(["--write-demo", "-", "true"], "--write-demo takes no COMMAND",
                 id="write-demo with a command"),
    pytest.param(["--record"], "option '--record' needs a FILE", id="record without FILE"),
    pytest.param(["--allow-changes", "true"], "--allow-changes goes with --record",
                 id="allow-changes alone"),
])
def test_usage_errors(args, message):
    r = runner(*args)
    assert (r.returncode, r.stdout) == (125, ""), r
    assert r.stderr == "zem-standin: %s; try 'zem-standin --help'\n" % message, r


def test_help_names_every_option():
    r = runner("--help")
    assert (r.returncode, r.stderr) == (0, ""), r
    assert r.stdout.startswith("Usage: zem-standin [--service FILE] [--trace FILE] [--] "
                               "COMMAND [ARG...]\n"), r.stdout
    options = re.findall(r"^\s+(?:-\w, )?(--[\w-]+)", r.stdout, re.M)
    assert options == ["--service", "--trace", "--write-demo", "--record", "--allow-changes",
                       "--help", "--version"], r.stdout
    # Options end at the command: its own options are its own.
    assert runner("sh", "-c", "echo \"$@\"", "sh", "--help").stdout == "--help\n"


@pytest.mark.parametrize("args", [
    pytest.param(["--service", "svc.gv", "--trace", "calls", "--"], id="separate values"),
    pytest.param(["--service=svc.gv", "--trace=calls", "--"], id="attached values"),
    pytest.param(["--trace", "calls", "--service=svc.gv"], id="no double dash"),
])
def test_environment_of_the_command(tmp_path, args):
    # The command changes folder first: the paths it gets must still hold.
    env = {"LD_LIBRARY_PATH": "/opt/a:/opt/b", "LD_PRELOAD": "libc.so.6"}
    if os.environ.get("ZSC_SANITIZER"):
        # The preload reaches the instrumented runner too, ahead of its runtime.
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    r = runner(*args, "sh", "-c", "cd / && env", cwd=str(tmp_path), env=env)
    assert (r.returncode, r.stderr) == (0, ""), r
    got = variables(r.stdout)
    assert got["ZEM_SERVICE"] == str(tmp_path / "svc.gv")
    assert got["ZEM_TRACE"] == str(tmp_path / "calls")
    assert got["LD_LIBRARY_PATH"] == STANDIN_DIR + ":/opt/a:/opt/b"
    assert got["LD_PRELOAD"] == "libc.so.6"
    assert got["PATH"] == TOOL_DIR + ":" + os.environ["PATH"]


def test_without_options_an_exported_service_stays(tmp_path):
    r = runner("env", env={"ZEM_SERVICE": "/some/where.gv"})
    got = variables(r.stdout)
    assert got["ZEM_SERVICE"] == "/some/where.gv" and "ZEM_TRACE" not in got, r
    assert got["LD_LIBRARY_PATH"] == STANDIN_DIR, r


CHECK_STREAMS = """#!/bin/sh
# A support script: lists the streams, turns one down, and has a child
# script read the change back.
set -e
zem-stream-ctrl -l
zem-stream-ctrl -i 0x2a -b 500000
sh -c 'zem-stream-ctrl -i 42 -S --select bitrate'
"""


def test_support_script_talks_to_the_fixture(tmp_path, tool_dir):
    fixture = tmp_path / "fixture.gv"
    fixture.write_text(service([stream(42, settings={"channel": 1, "bitrate": 2000000},
                                       info={"width": 640, "height": 360}),
                                stream(7, settings={"channel": 2}, info={})]))
    script = tmp_path / "check-streams.sh"
    script.write_text(CHECK_STREAMS)
    script.chmod(0o755)
    r = runner("--service", "fixture.gv", "--trace", "calls", "--", "./check-streams.sh",
               cwd=str(tmp_path), env={"PATH": tool_dir + os.pathsep + os.environ["PATH"]})
    assert (r.returncode, r.stderr) == (0, ""), r
    table = r.stdout.splitlines()
    assert [row.split()[1] for row in table[1:3]] == ["0x002a", "0x0007"], r.stdout
    assert table[3:] == ["500000"], r.stdout
    assert "'bitrate': <uint32 500000>" in fixture.read_text()
    # Each of the three runs reached the stand-in and left its count of live objects.
    procs = attribute((tmp_path / "calls").read_text().splitlines())
    assert [lines[-1] for _, _, lines in procs] == ["alive streams=0 maps=0"] * 3, procs


def tool_list(*runner_args):
    r = runner(*runner_args, "--", *WRAPPER, BIN, "-l")
    assert (r.returncode, r.stderr) == (0, ""), r
    return r.stdout


def test_written_demo_serves_as_the_demo(tmp_path):
    demo = tmp_path / "demo.gv"
    r = runner("--write-demo", str(demo))
    assert (r.returncode, r.stdout, r.stderr) == (0, "", ""), r
    assert runner("--write-demo", "-").stdout == demo.read_text()
    assert tool_list("--service", str(demo)) == tool_list()


def test_write_demo_leaves_an_existing_file(tmp_path):
    kept = tmp_path / "fixture.gv"
    kept.write_text("{}\n")
    r = runner("--write-demo=%s" % kept)
    assert r.returncode == 125, r
    assert r.stderr == "zem-standin: '%s' exists; the demo is written only to a new file\n" % kept
    assert kept.read_text() == "{}\n"


def test_write_demo_that_fails_leaves_no_file(tmp_path):
    """A file size limit, as 'ulimit -f' sets it, stops the write halfway."""
    demo = tmp_path / "demo.gv"

    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))

    r = subprocess.run([RUNNER, "--write-demo", str(demo)], capture_output=True, text=True,
                       timeout=60, preexec_fn=limit)
    assert (r.returncode, r.stdout) == (125, ""), r
    assert r.stderr == "zem-standin: cannot write '%s': File too large\n" % demo, r
    assert os.listdir(tmp_path) == []


RECORDER = os.path.join(os.path.dirname(STANDIN_DIR), "record", "libzem-record.so")
# These cases preload the recorder into host commands (sh, env): it must be
# free of a sanitizer's runtime, which only the instrumented tool brings (the
# record suite covers the recorder there). Under an emulator the runner hands
# it to the emulated programs alone.
host_recorder = pytest.mark.skipif(
    bool(os.environ.get("ZSC_SANITIZER")),
    reason="the recorder cannot be preloaded into host commands in this build")


# The recording is of the library the command loads anyway, unless --service
# or --trace asks for the stand-in.
@pytest.mark.parametrize("args, standin, allow", [
    pytest.param(["--record", "rec.gv"], False, None, id="record"),
    pytest.param(["--record=rec.gv", "--allow-changes"], False, "1", id="allow changes"),
    pytest.param(["--service", "svc.gv", "--record", "rec.gv"], True, None,
                 id="record the stand-in"),
])
@host_recorder
def test_environment_of_a_recorded_command(tmp_path, args, standin, allow):
    r = runner(*args, "--", "sh", "-c", "cd / && env", cwd=str(tmp_path),
               env={"LD_LIBRARY_PATH": "/opt/a", "LD_PRELOAD": "libc.so.6",
                    "ZEM_RECORD_ALLOW_CHANGES": "1"})
    assert (r.returncode, r.stderr) == (0, ""), r
    got = variables(r.stdout)
    assert got["ZEM_RECORD"] == str(tmp_path / "rec.gv")
    if WRAPPER:
        assert got["LD_PRELOAD"] == "libc.so.6"
        assert got["QEMU_SET_ENV"] == "LD_PRELOAD=" + RECORDER + ":libc.so.6"
    else:
        assert got["LD_PRELOAD"] == RECORDER + ":libc.so.6" and "QEMU_SET_ENV" not in got
    assert got["LD_LIBRARY_PATH"] == (STANDIN_DIR + ":/opt/a" if standin else "/opt/a")
    assert got.get("ZEM_RECORD_ALLOW_CHANGES") == allow
    # Neither the shell nor env called the library: nothing to record.
    assert not (tmp_path / "rec.gv").exists()


RECORDED_SCRIPT = """#!/bin/sh
zem-stream-ctrl -l
zem-stream-ctrl -D
sh -c 'zem-stream-ctrl -i 42 -I --select width,height'
zem-stream-ctrl -i 42 -b 5 || echo "status $?"
"""


@host_recorder
def test_recorded_script_replays(tmp_path, tool_dir):
    fixture = tmp_path / "fixture.gv"
    fixture.write_text(service([stream(42, settings={"channel": 1, "bitrate": 2000000},
                                       info={"width": 640, "height": 360},
                                       debug={"buffering.count": 3}),
                                stream(7, settings={"channel": 2}, info={})]))
    before = fixture.read_text()
    script = tmp_path / "check-streams.sh"
    script.write_text(RECORDED_SCRIPT)
    script.chmod(0o755)
    env = {"PATH": tool_dir + os.pathsep + os.environ["PATH"]}
    rec = runner("--service", "fixture.gv", "--record", "rec.gv", "--", "./check-streams.sh",
                 cwd=str(tmp_path), env=env)
    assert rec.returncode == 0, rec
    assert rec.stderr.startswith("zem-stream-ctrl: Failed to set bitrate for stream 42: "
                                      "recording is read-only (zem-standin --allow-changes)\n"), \
        rec
    assert fixture.read_text() == before
    replayed = runner("--service", "rec.gv", "--", "./check-streams.sh", cwd=str(tmp_path),
                      env=env)
    reads = rec.stdout.rsplit("status", 1)[0]
    assert replayed.stdout.startswith(reads), (rec, replayed)


def test_build_tree_runner_runs_the_build_tree_tool_by_name(tmp_path):
    fixture = tmp_path / "camera.gv"
    fixture.write_text(service([stream(42, settings={"channel": 3}, info={"width": 640})]))
    # No zem-stream-ctrl on the PATH given: the runner's own comes first.
    r = runner("--service", str(fixture), "--", "zem-stream-ctrl", "-l",
               env={"PATH": "/usr/bin:/bin"})
    assert (r.returncode, r.stderr) == (0, ""), r
    assert [row.split()[:2] for row in r.stdout.splitlines()[1:]] == [["3", "0x002a"]], r
    query = ["zem-stream-query"] if os.environ.get("ZSC_QUERY") else []
    assert sorted(os.listdir(TOOL_DIR)) == ["zem-stream-ctrl"] + query
    if query:
        r = runner("--service", str(fixture), "--", "zem-stream-query", "--ids",
                   env={"PATH": "/usr/bin:/bin"})
        assert (r.returncode, r.stdout, r.stderr) == (0, "42\n", ""), r


# Faults count the calls of the whole run, whatever process makes them.
READ_BACK = [stream(42, settings={"channel": 1, "bitrate": 2000000}, info={"width": 640})]


def read_back_fixture(tmp_path, **fault_args):
    fixture = tmp_path / "fixture.gv"
    fixture.write_text(service(READ_BACK, faults=[fault("stream_get_settings", "read-back failed",
                                                        **fault_args)]))
    # A frozen fixture: nothing may be written to it, nor beside it.
    fixture.chmod(0o444)
    return fixture


def script(tmp_path, text):
    path = tmp_path / "script.sh"
    path.write_text("#!/bin/sh\n" + text)
    path.chmod(0o755)
    return str(path)


# The same support script in Python: subprocess closes the descriptors a
# child would inherit, the run's folder's too, so the child takes the
# folder by its path.
PYTHON_CHECK = """#!%s
import subprocess
import sys
read = ["zem-stream-ctrl", "-i", "42", "-S", "--select", "bitrate"]
subprocess.run(read)
r = subprocess.run(read, capture_output=True, text=True)
print(r.stdout + "status %%d" %% r.returncode, flush=True)
print(r.stderr, end="", file=sys.stderr)
"""
CHECKS = {"sh": "#!/bin/sh\nzem-stream-ctrl -i 42 -S --select bitrate\n"
                "zem-stream-ctrl -i 42 -S --select bitrate || echo \"status $?\"\n",
          "python": PYTHON_CHECK % sys.executable}


@pytest.mark.parametrize("language", CHECKS)
def test_skip_counts_across_the_processes_of_a_run(tmp_path, language):
    fixture = read_back_fixture(tmp_path, stream=42, skip=1)
    before = fixture.read_bytes()
    run_tmp = tmp_path / "tmp"
    run_tmp.mkdir()
    check = tmp_path / "script.sh"
    check.write_text(CHECKS[language])
    check.chmod(0o755)
    r = runner("--service", str(fixture), "--", str(check), env={"TMPDIR": str(run_tmp)})
    assert (r.returncode, r.stdout) == (0, "2000000\nstatus 1\n"), r
    assert r.stderr == "zem-stream-ctrl: Failed to get stream settings: read-back failed\n", r
    # The fixture is as it was, and the run's own counts are gone with it.
    assert fixture.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["fixture.gv", "script.sh", "tmp"]
    assert os.listdir(run_tmp) == []


@pytest.mark.parametrize("signum, disposition, status", [
    (signal.SIGTERM, signal.SIG_DFL, 128 + signal.SIGTERM),
    (signal.SIGINT, signal.SIG_DFL, 128 + signal.SIGINT),
    (signal.SIGHUP, signal.SIG_DFL, 128 + signal.SIGHUP),
    # as nohup starts it: the runner keeps the signal ignored, the command ends
    (signal.SIGHUP, signal.SIG_IGN, 0),
])
def test_run_state_goes_when_the_runner_is_stopped(tmp_path, signum, disposition, status):
    run_tmp = tmp_path / "tmp"
    run_tmp.mkdir()
    # The command stops the runner, then ends by itself; the runner starts
    # with the case's disposition whatever the test's caller left.
    r = runner("--", "sh", "-c", "ls \"$TMPDIR\"; kill -%d $PPID; sleep 0.2" % signum,
               env={"TMPDIR": str(run_tmp)},
               preexec_fn=lambda: signal.signal(signum, disposition))
    assert r.returncode == status, r
    assert r.stdout.startswith("zem-standin."), r
    assert os.listdir(run_tmp) == []


def test_no_run_without_a_folder_for_its_counts(tmp_path):
    missing = tmp_path / "missing"
    r = runner("--", "sh", "-c", "echo ran", env={"TMPDIR": str(missing)})
    assert (r.returncode, r.stdout) == (125, ""), r
    assert r.stderr == "zem-standin: cannot make a temporary folder in %s\n" % missing, r


def test_without_the_runner_each_process_counts_its_own(tmp_path):
    fixture = read_back_fixture(tmp_path, stream=42, skip=1)
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZEM_")}
    env.update(ZEM_SERVICE=str(fixture), LD_LIBRARY_PATH=STANDIN_DIR)
    for _ in range(2):
        r = subprocess.run(WRAPPER + [BIN, "-i", "42", "-S", "--select", "bitrate"], env=env,
                           capture_output=True, text=True, timeout=60)
        assert (r.returncode, r.stdout, r.stderr) == (0, "2000000\n", ""), r


PROCESSES = 24


@pytest.mark.parametrize("fault_args, failures", [
    pytest.param({"skip": 10}, PROCESSES - 10, id="skip"),
    pytest.param({"skip": 5, "times": 7}, 7, id="skip and times"),
])
def test_concurrent_processes_count_each_call_once(tmp_path, fault_args, failures):
    fixture = read_back_fixture(tmp_path, **fault_args)
    calls = tmp_path / "calls"
    check = script(tmp_path, "".join(
        "zem-stream-ctrl -i 42 -S --select bitrate >out.%d 2>&1 &\n" % n
        for n in range(PROCESSES)) + "wait\ncat out.*\n")
    r = runner("--service", str(fixture), "--trace", str(calls), "--", check,
               cwd=str(tmp_path))
    assert r.returncode == 0, r
    outcomes = sorted(r.stdout.splitlines())
    failed = "zem-stream-ctrl: Failed to get stream settings: read-back failed"
    assert outcomes == ["2000000"] * (PROCESSES - failures) + [failed] * failures, r
    # Each process read once, and the trace names the same failures.
    procs = attribute(calls.read_text().splitlines())
    reads = [lines[lines.index("stream_get_settings id=42") + 1] for _, _, lines in procs]
    assert len(reads) == PROCESSES, procs
    assert reads.count("! read-back failed") == failures, procs


def test_trace_attributes_every_line_to_its_process(tmp_path):
    fixture = tmp_path / "fixture.gv"
    # A message of two lines stays on its call's.
    fixture.write_text(service(READ_BACK, faults=[fault("stream_get_info", "two\nlines")]))
    calls = tmp_path / "calls"
    args = {"list": ["-l"], "read": ["-i", "42", "-S", "--select", "it's a key"],
            "line": ["-i", "42", "-S", "--select", "a\nb"]}
    check = script(tmp_path, "".join("zem-stream-ctrl %s &\n" % shlex.join(a)
                                     for a in args.values()) + "wait\n")
    r = runner("--service", str(fixture), "--trace", str(calls), "--", check)
    assert r.returncode == 0, r
    procs = attribute(calls.read_text().splitlines())
    # Only the tools loaded the library: the shell wrote no line.
    assert len(procs) == 3 and len({pid for pid, _, _ in procs}) == 3, procs
    commands = {}
    for _, command, lines in procs:
        assert lines[-1] == "alive streams=0 maps=0", lines
        commands[command.split(" ", 1)[1]] = lines[:-1]
    # A word is quoted as a shell reads it back; a control character in $'...'.
    assert commands == {
        "-l": ["stream_get_all", "stream_get_info id=42", "! two\\nlines",
               "stream_get_settings id=42"],
        "-i 42 -S --select 'it'\\''s a key'": ["stream_get id=42", "stream_get_settings id=42"],
        "-i 42 -S --select $'a\\x0ab'": ["stream_get id=42", "stream_get_settings id=42"],
    }, procs


@pytest.mark.parametrize("make, reason", [
    pytest.param(lambda p: os.symlink(str(p) + ".real", str(p)),
                 "it is a symbolic link, which is not followed", id="link"),
    pytest.param(lambda p: p.mkdir(), "Is a directory", id="folder"),
    pytest.param(lambda p: (p.write_text(""), os.link(str(p), str(p) + ".other")),
                 "it has more than one hard link", id="second link"),
    pytest.param(lambda p: p.write_text("{'0 x': <"), "the file is damaged", id="damaged"),
    pytest.param(lambda p: (p.write_text("{}"), os.truncate(str(p), 1 << 20)),
                 "the file is sparse", id="sparse"),
    pytest.param(lambda p: (p.write_text("{}"), os.truncate(str(p), 17 << 20)),
                 "the file is larger than 16 MiB", id="too large"),
    pytest.param(lambda p: (p.write_text(""), os.chown(str(p), 4242, 4242)),
                 "a file of uid 4242 in the run's own folder", id="another user's",
                 marks=pytest.mark.skipif(os.geteuid() != 0, reason="needs root")),
])
def test_counts_file_that_cannot_serve_fails_the_call(tmp_path, run_folder, make, reason):
    fixture = read_back_fixture(tmp_path, stream=42, skip=1)
    handed, fd, folder = run_folder
    counts = folder / "fault-counts"
    make(counts)
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZEM_")}
    env.update(ZEM_SERVICE=str(fixture), LD_LIBRARY_PATH=STANDIN_DIR, **handed)
    r = subprocess.run(WRAPPER + [BIN, "-i", "42", "-S"], env=env, capture_output=True,
                       text=True, timeout=60, pass_fds=[fd])
    assert (r.returncode, r.stdout) == (1, ""), r
    assert r.stderr == ("zem-stream-ctrl: Failed to get stream settings: Cannot count faults "
                        "in the run's 'fault-counts': %s\n" % reason), r
    assert not (folder / "fault-counts.real").exists()


# A recording that was not written ends the run with the runner's own
# status, once the command has run: its output stays as it was.
@pytest.mark.parametrize("setup, reason", [
    pytest.param(lambda rec: rec.write_text("{'streams': <["), "Cannot record into '{rec}': line 1, "
                 "column 15: expected value; the file is left as it was", id="does not parse"),
    pytest.param(lambda rec: (rec.write_text("{}"), rec.chmod(0o444)),
                 "Cannot write '{rec}': the file is read-only", id="read-only"),
])
@host_recorder
def test_recording_not_written_ends_with_125(tmp_path, setup, reason):
    (tmp_path / "svc.gv").write_text(service([stream(42, settings={"bitrate": 5})]))
    rec = tmp_path / "rec.gv"
    setup(rec)
    before = rec.read_text()
    run_dirs = tmp_path / "tmp"
    run_dirs.mkdir()
    plain = runner("--service", "svc.gv", "--", *WRAPPER, BIN, "-l", cwd=str(tmp_path))
    r = runner("--service", "svc.gv", "--record", "rec.gv", "--", *WRAPPER, BIN, "-l",
               cwd=str(tmp_path),
               env={"TMPDIR": str(run_dirs)})
    assert (r.returncode, r.stdout) == (125, plain.stdout), r
    assert r.stderr == "zem-standin: %s\n" % reason.format(rec=rec), r
    assert rec.read_text() == before
    # the runner's own folder goes with it
    assert list(run_dirs.iterdir()) == []
