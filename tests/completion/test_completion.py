# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""The bash completion of the build tree, run on the built binary: options,
and the ids of the service's streams in the form being typed."""

import os
import re
import shlex
import subprocess

import pytest

from zemtest import QUERY, WRAPPER, fault, help_options, service, stream, table_ids

COMPLETION = os.environ["ZSC_COMPLETION"]
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"

MODES = [pytest.param(True, id="bash-completion",
                      marks=pytest.mark.skipif(not os.path.exists(BASH_COMPLETION),
                                               reason="bash-completion not installed")),
         pytest.param(False, id="plain bash")]


def env(tool_dir, **extra):
    e = {k: v for k, v in os.environ.items() if not k.startswith("ZEM_")}
    e["PATH"] = tool_dir + os.pathsep + os.environ.get("PATH", "")
    e.update(extra)
    return e


def tool(tool_dir, *args, **extra):
    return subprocess.run(["zem-stream-ctrl"] + list(args), env=env(tool_dir, **extra),
                          capture_output=True, text=True, timeout=60)


def demo_ids(tool_dir):
    r = tool(tool_dir, "--list")
    assert r.returncode == 0, r
    return table_ids(r.stdout)


def options(tool_dir):
    r = tool(tool_dir, "--help")
    assert r.returncode == 0, r
    return help_options(r.stdout)


def complete(tool_dir, words, with_bash_completion, line=None, **extra):
    """Runs the completion function on COMP_WORDS=words, the last word being the
    one completed; returns the candidates."""
    script = ""
    if with_bash_completion:
        script += ". %s\n" % BASH_COMPLETION
    script += ". %s\n" % shlex.quote(COMPLETION)
    line = line if line is not None else " ".join(words)
    script += (
        "COMP_WORDS=(%s); COMP_CWORD=%d; COMP_LINE=%s; COMP_POINT=${#COMP_LINE}\n"
        "_zem_stream_ctrl zem-stream-ctrl \"${COMP_WORDS[COMP_CWORD]}\" "
        "\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
        "printf '%%s\\n' \"${COMPREPLY[@]}\"\n"
        % (shlex.join(words), len(words) - 1, shlex.quote(line)))
    r = subprocess.run(["bash", "--norc", "--noprofile", "-c", script],
                       env=env(tool_dir, **extra), capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stderr) == (0, ""), r
    return [w for w in r.stdout.splitlines() if w]


@pytest.mark.parametrize("with_bc", MODES)
def test_completes_options(tool_dir, with_bc):
    assert complete(tool_dir, ["zem-stream-ctrl", "--li"], with_bc) == ["--list"]
    assert complete(tool_dir, ["zem-stream-ctrl", "--debug"], with_bc) == ["--debug",
                                                                         "--debug-list"]
    longs, shorts = options(tool_dir)
    assert sorted(set(longs) - set(complete(tool_dir, ["zem-stream-ctrl", "--"], with_bc))) == []
    assert sorted(set(shorts) - set(complete(tool_dir, ["zem-stream-ctrl", "-"], with_bc))) == []


@pytest.mark.parametrize("with_bc", MODES)
def test_completes_ids_after_id_options(tool_dir, with_bc):
    ids = demo_ids(tool_dir)
    assert complete(tool_dir, ["zem-stream-ctrl", "-i", ""], with_bc) == ids
    assert complete(tool_dir, ["zem-stream-ctrl", "-S", "--id", ""], with_bc) == ids
    assert complete(tool_dir, ["zem-stream-ctrl", "--id", "=", ""], with_bc,
                    line="zem-stream-ctrl --id=") == ids
    unpadded = [w for w in ("%#x" % int(i, 16) for i in ids) if w.startswith("0x1")]
    assert unpadded, ids
    assert complete(tool_dir, ["zem-stream-ctrl", "--id", "=", "0x1"], with_bc,
                    line="zem-stream-ctrl --id=0x1") == unpadded
    assert complete(tool_dir, ["zem-stream-ctrl", "-b", ""], with_bc) == []


# Each stream's channel is its id, so the tool reading a completed word back
# shows which stream the word names.
FORMS_SERVICE = service([stream(sid, settings={"channel": sid}, info={"width": 640})
                         for sid in (7, 0x1a, 0x1234567)])
ALL_PADDED = ["0x0007", "0x001a", "0x1234567"]


@pytest.fixture
def forms_service(tmp_path):
    path = tmp_path / "service"
    path.write_text(FORMS_SERVICE, encoding="utf-8")
    return str(path)


@pytest.mark.parametrize("with_bc", MODES)
@pytest.mark.parametrize("typed, offered", [
    pytest.param("", ALL_PADDED, id="nothing yet: as the table"),
    pytest.param("0", ALL_PADDED, id="0: as the table"),
    pytest.param("0x", ALL_PADDED, id="0x: as the table"),
    pytest.param("0x0", ["0x0007", "0x001a"], id="padded"),
    pytest.param("0x001", ["0x001a"], id="padded, one left"),
    pytest.param("0x1", ["0x1a", "0x1234567"], id="unpadded"),
    pytest.param("0x1a", ["0x1a"], id="unpadded whole"),
    pytest.param("0X1", ["0X1a", "0X1234567"], id="capital X kept"),
    pytest.param("0x9", [], id="hexadecimal matching none"),
    pytest.param("2", ["26"], id="decimal"),
    pytest.param("1", ["19088743"], id="decimal of a wide id"),
    pytest.param("7", ["7"], id="decimal whole"),
    pytest.param("1a", [], id="hexadecimal digits without 0x are no id"),
    pytest.param("07", [], id="octal is not offered"),
])
def test_ids_in_the_form_typed(tool_dir, forms_service, typed, offered, with_bc):
    got = complete(tool_dir, ["zem-stream-ctrl", "-i", typed], with_bc,
                   ZEM_SERVICE=forms_service)
    assert got == offered
    for word in got:
        r = tool(tool_dir, "-i", word, "-S", "--select", "channel", ZEM_SERVICE=forms_service)
        assert (r.returncode, r.stdout) == (0, "%d\n" % int(word, 0)), (word, r)


@pytest.fixture(scope="session")
def query_dir(tmp_path_factory, tool_dir):
    """A folder like tool_dir's that holds zem-stream-query too."""
    path = tmp_path_factory.mktemp("bin-query")
    for name, binary in (("zem-stream-ctrl", os.path.join(tool_dir, "zem-stream-ctrl")),
                         ("zem-stream-query", shlex.join(WRAPPER + [QUERY]))):
        launcher = path / name
        launcher.write_text("#!/bin/sh\nexec %s \"$@\"\n" % binary)
        launcher.chmod(0o755)
    return str(path)


# 0x1a's settings fail: --list leaves it out, zem-stream-query --ids does not.
BROKEN_SERVICE = service([stream(sid, settings={"channel": 1}, info={"width": 640})
                          for sid in (7, 0x1a, 0x1234567)],
                         faults=[fault("stream_get_settings", "gone", stream=0x1a)])


@pytest.mark.parametrize("with_bc", MODES)
@pytest.mark.parametrize("with_query, by_path, offered", [
    pytest.param(True, False, ALL_PADDED, id="query on PATH"),
    pytest.param(True, True, ALL_PADDED, id="query beside the tool named by its path"),
    pytest.param(False, False, ["0x0007", "0x1234567"], id="no query: --list"),
    pytest.param(False, True, ["0x0007", "0x1234567"], id="no query beside the tool"),
])
def test_ids_of_streams_whose_maps_fail(tool_dir, query_dir, tmp_path, with_query, by_path,
                                        offered, with_bc):
    svc_path = tmp_path / "service"
    svc_path.write_text(BROKEN_SERVICE, encoding="utf-8")
    folder = query_dir if with_query else tool_dir
    command = os.path.join(folder, "zem-stream-ctrl") if by_path else "zem-stream-ctrl"
    # A query on PATH elsewhere is not the one of a tool named by its path.
    path = [query_dir] if by_path else [folder]
    system = ["/usr/bin", "/bin"]
    if any(os.path.exists(os.path.join(p, "zem-stream-query")) for p in system):
        pytest.skip("a zem-stream-query is installed")
    got = complete(folder, [command, "-i", "0x"], with_bc, ZEM_SERVICE=str(svc_path),
                   PATH=os.pathsep.join(path + system))
    assert got == offered


@pytest.mark.parametrize("with_bc", MODES)
@pytest.mark.parametrize("with_query", [True, False], ids=["query", "list"])
def test_id_completion_changes_nothing(tool_dir, query_dir, tmp_path, with_bc, with_query):
    tool_dir = query_dir if with_query else tool_dir
    svc_path = tmp_path / "service"
    trace_path = tmp_path / "trace"
    svc = service([stream(7, settings={"channel": 1}, info={"width": 640}),
                   stream(0x1234567, settings={"channel": 1234567}, info={})])
    svc_path.write_text(svc, encoding="utf-8")
    got = complete(tool_dir, ["zem-stream-ctrl", "-b", "5", "-i", ""], with_bc,
                   ZEM_SERVICE=str(svc_path), ZEM_TRACE=str(trace_path))
    assert got == ["0x0007", "0x1234567"]
    assert svc_path.read_text(encoding="utf-8") == svc
    # a Tab is no call of the user's: the user's trace is not even made
    assert not trace_path.exists()


# zem-standin's completion: its options and file names, then the command's own.
RUNNER_COMPLETION = os.path.join(os.path.dirname(COMPLETION), "zem-standin")
QUERY_COMPLETION = os.path.join(os.path.dirname(COMPLETION), "zem-stream-query")
RUNNER = os.environ["ZSC_STANDIN"]


def complete_runner(tool_dir, words, with_bash_completion, cwd, **extra):
    """Runs the runner's completion on COMP_WORDS=[RUNNER] + words, with the
    tool's completion loaded as bash-completion would load it."""
    script = ""
    if with_bash_completion:
        script += ". %s\n" % BASH_COMPLETION
    script += "".join(". %s\n" % shlex.quote(c)
                      for c in (COMPLETION, QUERY_COMPLETION, RUNNER_COMPLETION))
    words = [RUNNER] + list(words)
    script += (
        "COMP_WORDS=(%s); COMP_CWORD=%d; COMP_LINE=%s; COMP_POINT=${#COMP_LINE}\n"
        "_zem_standin zem-standin \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
        "printf '%%s\\n' \"${COMPREPLY[@]}\"\n"
        % (shlex.join(words), len(words) - 1,
           shlex.quote(re.sub(r" = ?", "=", " ".join(words)))))
    r = subprocess.run(["bash", "--norc", "--noprofile", "-c", script], cwd=str(cwd),
                       env=env(tool_dir, **extra), capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stderr) == (0, ""), r
    return [w for w in r.stdout.splitlines() if w]


@pytest.fixture
def runner_cwd(tmp_path):
    """A folder with a service file of the FORMS streams, and one more file."""
    (tmp_path / "fx.gv").write_text(FORMS_SERVICE, encoding="utf-8")
    (tmp_path / "calls.log").write_text("")
    return tmp_path


def runner_options():
    r = subprocess.run([RUNNER, "--help"], capture_output=True, text=True, timeout=60)
    return sorted(re.findall(r"^\s+(?:-\w, )?(--[\w-]+)", r.stdout, re.M))


@pytest.mark.parametrize("with_bc", MODES)
@pytest.mark.parametrize("words, offered", [
    pytest.param(["--se"], ["--service"], id="an option"),
    pytest.param(["--"], "options", id="every option"),
    pytest.param(["--service", ""], ["calls.log", "fx.gv"], id="file after --service"),
    pytest.param(["--trace", "c"], ["calls.log"], id="file after --trace"),
    pytest.param(["--record", "="], ["calls.log", "fx.gv"], id="file after --record="),
    pytest.param(["--write-demo", "=", "f"], ["fx.gv"], id="file after --write-demo=f"),
    pytest.param(["--service", "fx.gv", "--", "zem-stream-c"], ["zem-stream-ctrl"],
                 id="the command's name"),
    pytest.param(["--service", "fx.gv", "--", "zem-stream-ctrl", "--li"], ["--list"],
                 id="the command's options"),
    pytest.param(["--service", "fx.gv", "--", "zem-stream-ctrl", "-i", "0x"], ALL_PADDED,
                 id="ids of the runner's service"),
    pytest.param(["--service", "fx.gv", "--", "zem-stream-ctrl", "-i", "0x1"],
                 ["0x1a", "0x1234567"], id="ids in the form typed"),
    pytest.param(["--service", "=", "fx.gv", "--trace", "t", "--", "zem-stream-ctrl", "--id", "=",
                  "0x00"], ["0x0007", "0x001a"], id="split words"),
    pytest.param(["--service", "fx.gv", "zem-stream-ctrl", "-i", "2"], ["26"],
                 id="command without --"),
    pytest.param(["--service", "fx.gv", "--trace", "t", "--", "zem-stream-query", "-i", ""],
                 ["7", "26", "19088743"], id="the query's ids of the runner's service"),
])
def test_runner_completes(tool_dir, runner_cwd, words, offered, with_bc):
    if offered == "options":
        offered = runner_options()
    before = sorted(os.listdir(runner_cwd))
    got = complete_runner(tool_dir, words, with_bc, runner_cwd)
    if "-i" in words or "--id" in words:
        assert got == offered
    else:
        assert sorted(set(got)) == offered
    # Completing changes nothing: no trace, no recording, the fixture as it was.
    assert sorted(os.listdir(runner_cwd)) == before
    assert (runner_cwd / "fx.gv").read_text(encoding="utf-8") == FORMS_SERVICE


@pytest.mark.parametrize("with_bc", MODES)
def test_runner_without_service_completes_the_exported_one(tool_dir, runner_cwd, with_bc):
    words = ["--", "zem-stream-ctrl", "-i", ""]
    assert complete_runner(tool_dir, words, with_bc, runner_cwd) == demo_ids(tool_dir)
    assert complete_runner(tool_dir, words, with_bc, runner_cwd,
                           ZEM_SERVICE=str(runner_cwd / "fx.gv")) == ALL_PADDED


# zem-stream-query's own completion.

@pytest.mark.parametrize("with_bc", MODES)
@pytest.mark.parametrize("words, offered", [
    pytest.param(["--i"], ["--id", "--ids"], id="options"),
    pytest.param(["-m", ""], ["settings", "info", "debug"], id="maps"),
    pytest.param(["--map", "=", "d"], ["debug"], id="map after --map="),
    pytest.param(["-i", ""], ["7", "26", "19088743"], id="ids, broken stream too"),
    pytest.param(["-i", "2"], ["26"], id="ids in decimal"),
    pytest.param(["-s", ""], [], id="no keys"),
    pytest.param(["--format", "=", "j"], ["json", "jsonl"], id="formats"),
    pytest.param(["--se"], ["--select", "--service-state"], id="--service-state"),
])
def test_query_completes(query_dir, tmp_path, words, offered, with_bc):
    """The user's exported trace gets no line from a Tab."""
    svc_path = tmp_path / "service"
    svc_path.write_text(BROKEN_SERVICE, encoding="utf-8")
    words = ["zem-stream-query"] + words
    script = (". %s\n" % BASH_COMPLETION) if with_bc else ""
    script += ". %s\n" % shlex.quote(QUERY_COMPLETION)
    script += (
        "COMP_WORDS=(%s); COMP_CWORD=%d; COMP_LINE=%s; COMP_POINT=${#COMP_LINE}\n"
        "_zem_stream_query zem-stream-query \"${COMP_WORDS[COMP_CWORD]}\" "
        "\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
        "printf '%%s\\n' \"${COMPREPLY[@]}\"\n"
        % (shlex.join(words), len(words) - 1,
           shlex.quote(re.sub(r" = ?", "=", " ".join(words)))))
    r = subprocess.run(["bash", "--norc", "--noprofile", "-c", script],
                       env=env(query_dir, ZEM_SERVICE=str(svc_path),
                               ZEM_TRACE=str(tmp_path / "trace")),
                       capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stderr) == (0, ""), r
    assert [w for w in r.stdout.splitlines() if w] == offered
    assert not (tmp_path / "trace").exists()
