"""Installs this build into a temporary DESTDIR and checks what an operator
gets: the binary running on the installed stand-in, the man page, the bash
completion. Paths come from meson through ZSC_* variables."""

import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from legacy_zemtest import cases, check, eq, main, service, stream, test  # noqa: E402

ENV = os.environ
DESTDIR = tempfile.mkdtemp(prefix="zsc-install-")


def staged(option):
    """Where the install directory named by ZSC_<option> lands under DESTDIR."""
    path = os.path.join(ENV["ZSC_PREFIX"], ENV["ZSC_" + option])
    return os.path.join(DESTDIR, path.lstrip("/"))


BIN = os.path.join(staged("BINDIR"), "zem-stream-ctrl")
LIBDIR = staged("LIBDIR")
MAN = os.path.join(staged("MANDIR"), "man1", "zem-stream-ctrl.1")
COMPLETION = os.path.join(staged("COMPLETIONSDIR"), "zem-stream-ctrl")
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"

subprocess.run([ENV["ZSC_MESON"], "install", "-C", ENV["ZSC_BUILD_ROOT"], "--no-rebuild",
                "--quiet", "--destdir", DESTDIR], check=True, stdout=subprocess.DEVNULL)


def tool_env(**extra):
    e = {k: v for k, v in ENV.items() if not k.startswith("ZEM_")}
    e["LD_LIBRARY_PATH"] = LIBDIR
    e["PATH"] = os.path.dirname(BIN) + os.pathsep + ENV.get("PATH", "")
    e.update(extra)
    return e


def tool(*args, **extra):
    return subprocess.run([BIN] + list(args), env=tool_env(**extra), capture_output=True,
                          text=True, timeout=60)


def demo_ids():
    """The Id column of the demo service's stream table."""
    r = tool("--list")
    eq(r.returncode, 0, r)
    rows = r.stdout.splitlines()
    check(rows and rows[0].startswith("\033[1m"), r.stdout)
    return [row.split()[1] for row in rows[1:]]


def help_options():
    """Long and short options as the installed binary's --help lists them."""
    r = tool("--help")
    eq(r.returncode, 0, r)
    longs = re.findall(r"^\s+(?:-\S, )?(--[\w-]+)", r.stdout, re.M)
    shorts = re.findall(r"^\s+(-\w),", r.stdout, re.M)
    check(len(longs) > 20 and "--list" in longs, r.stdout)
    return longs, shorts


@cases([
    ("binary", BIN),
    ("stand-in library", os.path.join(LIBDIR, "libzem.so.1")),
    ("man page", MAN),
    ("completion", COMPLETION),
])
def installed(_, path):
    check(os.path.isfile(path), (path, sorted(os.walk(DESTDIR))))


@test
def completion_lies_under_the_prefix():
    path = os.path.join(ENV["ZSC_PREFIX"], ENV["ZSC_COMPLETIONSDIR"])
    check(path.startswith(ENV["ZSC_PREFIX"].rstrip("/") + "/"), path)
    check(path.endswith("/bash-completion/completions"), path)


@test
def binary_loads_the_installed_stand_in():
    r = tool(LD_TRACE_LOADED_OBJECTS="1")
    want = os.path.join(LIBDIR, "libzem.so.1")
    check(re.search(r"libzem\.so\.1 => %s " % re.escape(want), r.stdout), r.stdout)


@test
def binary_carries_no_build_tree_path():
    out = subprocess.run([ENV["READELF"], "-d", BIN], capture_output=True, text=True,
                         check=True).stdout
    check("RPATH" not in out and "RUNPATH" not in out, out)


@test
def binary_serves_the_demo():
    ids = demo_ids()
    check(ids and all(i.startswith("0x") for i in ids), ids)
    r = tool("-i", ids[0], "-S")
    eq((r.returncode, r.stderr), (0, ""), r)
    check(r.stdout.strip(), r)


def render_man():
    return subprocess.run(["man", "-l", "--warnings", MAN], capture_output=True, text=True,
                          env=dict(ENV, MANWIDTH="80", LC_ALL="C", MANPAGER="cat",
                                   PAGER="cat"))


@test
def man_page_renders_without_warnings():
    r = render_man()
    eq((r.returncode, r.stderr), (0, ""), r)
    check("NAME" in r.stdout and "zem-stream-ctrl" in r.stdout, r.stdout)
    check("@VERSION@" not in r.stdout, r.stdout)


@test
def man_page_documents_every_option():
    page = render_man().stdout
    longs, shorts = help_options()
    eq([o for o in longs + shorts if not re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(o),
                                                   page)], [])


def complete(words, with_bash_completion, line=None, **extra):
    """Runs the completion function on COMP_WORDS=words, the last word being the
    one completed; returns the candidates."""
    script = ""
    if with_bash_completion:
        script += ". %s\n" % BASH_COMPLETION
    script += ". %s\n" % COMPLETION
    quoted = " ".join("'%s'" % w for w in words)
    line = line if line is not None else " ".join(words)
    script += (
        "COMP_WORDS=(%s); COMP_CWORD=%d; COMP_LINE='%s'; COMP_POINT=${#COMP_LINE}\n"
        "_zem_stream_ctrl zem-stream-ctrl \"${COMP_WORDS[COMP_CWORD]}\" "
        "\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
        "printf '%%s\\n' \"${COMPREPLY[@]}\"\n" % (quoted, len(words) - 1, line))
    r = subprocess.run(["bash", "--norc", "--noprofile", "-c", script], env=tool_env(**extra),
                       capture_output=True, text=True, timeout=60)
    eq((r.returncode, r.stderr), (0, ""), r)
    return [w for w in r.stdout.splitlines() if w]


MODES = [("bash-completion", True)] if os.path.exists(BASH_COMPLETION) else []
MODES.append(("plain bash", False))


@cases(MODES)
def completes_options(_, with_bc):
    eq(complete(["zem-stream-ctrl", "--li"], with_bc), ["--list"])
    eq(complete(["zem-stream-ctrl", "--debug"], with_bc), ["--debug", "--debug-list"])
    longs, shorts = help_options()
    eq(sorted(set(longs) - set(complete(["zem-stream-ctrl", "--"], with_bc))), [])
    eq(sorted(set(shorts) - set(complete(["zem-stream-ctrl", "-"], with_bc))), [])


@cases(MODES)
def completes_ids_after_id_options(_, with_bc):
    ids = demo_ids()
    eq(complete(["zem-stream-ctrl", "-i", ""], with_bc), ids)
    eq(complete(["zem-stream-ctrl", "-S", "--id", ""], with_bc), ids)
    eq(complete(["zem-stream-ctrl", "--id", "=", ""], with_bc, line="zem-stream-ctrl --id="),
       ids)
    eq(complete(["zem-stream-ctrl", "-b", ""], with_bc), [])


@cases(MODES)
def id_completion_changes_nothing(_, with_bc):
    tmp = tempfile.mkdtemp(prefix="zsc-complete-", dir=DESTDIR)
    svc_path = os.path.join(tmp, "service")
    trace_path = os.path.join(tmp, "trace")
    svc = service([stream(7, settings={"channel": 1}, info={"width": 640}),
                   stream(0x1234567, settings={"channel": 1234567}, info={})])
    with open(svc_path, "w", encoding="utf-8") as f:
        f.write(svc)
    got = complete(["zem-stream-ctrl", "-b", "5", "-i", ""], with_bc,
                   ZEM_SERVICE=svc_path, ZEM_TRACE=trace_path)
    eq(got, ["0x0007", "0x1234567"])
    with open(svc_path, encoding="utf-8") as f:
        eq(f.read(), svc)
    with open(trace_path, encoding="utf-8") as f:
        calls = [l.split()[0] for l in f if not l.startswith(("! ", "alive "))]
    eq(sorted(set(calls) - {"stream_get_all", "stream_get_info", "stream_get_settings"}), [],
       calls)


try:
    main()
finally:
    shutil.rmtree(DESTDIR, ignore_errors=True)
