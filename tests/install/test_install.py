# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""Installs this build into a temporary DESTDIR and checks what an operator
gets: the binary, which never finds the stand-in by itself, the runner that
puts the stand-in in front of it, the man pages, the bash completion. Paths
come from meson through ZSC_* variables."""

import json
import os
import re
import shutil
import subprocess
from types import SimpleNamespace

import pytest

from zemtest import help_options, service, stream, table_ids

ENV = os.environ


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    """One `meson install` for the module; where each installed file landed."""
    destdir = str(tmp_path_factory.mktemp("destdir"))
    subprocess.run([ENV["ZSC_MESON"], "install", "-C", ENV["ZSC_BUILD_ROOT"], "--no-rebuild",
                    "--quiet", "--destdir", destdir], check=True, stdout=subprocess.DEVNULL)

    def staged(option, *names):
        path = os.path.join(ENV["ZSC_PREFIX"], ENV["ZSC_" + option], *names)
        return os.path.join(destdir, path.lstrip("/"))

    return SimpleNamespace(
        destdir=destdir,
        bin=staged("BINDIR", "zem-stream-ctrl"),
        query=staged("BINDIR", "zem-stream-query"),
        runner=staged("BINDIR", "zem-standin"),
        standin_dir=staged("STANDIN_DIR"),
        demo=staged("DEMO_DIR", "demo.gv"),
        man=staged("MANDIR", "man1", "zem-stream-ctrl.1"),
        runner_man=staged("MANDIR", "man1", "zem-standin.1"),
        query_man=staged("MANDIR", "man1", "zem-stream-query.1"),
        query_schema=staged("DATADIR", "zem-stream-query", "zem-stream-query.schema.json"),
        completion=staged("COMPLETIONSDIR", "zem-stream-ctrl"),
        runner_completion=staged("COMPLETIONSDIR", "zem-standin"),
        query_completion=staged("COMPLETIONSDIR", "zem-stream-query"))


def tool_env(tree, **extra):
    e = {k: v for k, v in ENV.items()
         if not k.startswith("ZEM_") and k != "LD_LIBRARY_PATH"}
    e["PATH"] = os.path.dirname(tree.bin) + os.pathsep + ENV.get("PATH", "")
    e.update(extra)
    return e


def tool(tree, *args, **extra):
    """The installed binary, run by the installed runner on the stand-in."""
    return subprocess.run([tree.runner, "--", tree.bin] + list(args),
                          env=tool_env(tree, **extra), capture_output=True, text=True,
                          timeout=60)


def demo_ids(tree):
    """The Id column of the demo service's stream table."""
    r = tool(tree, "--list")
    assert r.returncode == 0, r
    return table_ids(r.stdout)


def installed_options(tree):
    """Long and short options as the installed binary's --help lists them."""
    r = tool(tree, "--help")
    assert r.returncode == 0, r
    return help_options(r.stdout)


def test_depends_on_every_installed_target():
    # Else `meson install` stops at the first one no test had built.
    info = json.loads(subprocess.run(
        [ENV["ZSC_MESON"], "introspect", ENV["ZSC_BUILD_ROOT"], "--targets", "--tests"],
        check=True, capture_output=True, text=True).stdout)
    depends = next(t["depends"] for t in info["tests"] if t["name"] == "install")
    missing = [t["name"] for t in info["targets"] if t["installed"] and t["id"] not in depends]
    assert missing == [], missing


@pytest.mark.parametrize("what, path", [
    pytest.param("binary", lambda t: t.bin, id="binary"),
    pytest.param("stand-in library", lambda t: os.path.join(t.standin_dir, "libzem.so.1"),
                 id="stand-in library"),
    pytest.param("runner", lambda t: t.runner, id="runner"),
    pytest.param("demo", lambda t: t.demo, id="demo service file"),
    pytest.param("man page", lambda t: t.man, id="man page"),
    pytest.param("runner's man page", lambda t: t.runner_man, id="runner's man page"),
    pytest.param("completion", lambda t: t.completion, id="completion"),
    pytest.param("runner's completion", lambda t: t.runner_completion, id="runner's completion"),
    pytest.param("query", lambda t: t.query, id="query"),
    pytest.param("query's man page", lambda t: t.query_man, id="query's man page"),
    pytest.param("query's completion", lambda t: t.query_completion, id="query's completion"),
    pytest.param("query's schema", lambda t: t.query_schema, id="query's schema"),
])
def test_installed(tree, what, path):
    assert os.path.isfile(path(tree)), (what, sorted(os.walk(tree.destdir)))


def test_stand_in_only_in_its_private_folder(tree):
    found = [os.path.join(d, f) for d, _, files in os.walk(tree.destdir) for f in files
             if f.startswith("libzem.so")]
    assert found and [f for f in found if os.path.dirname(f) != tree.standin_dir] == [], found


def test_completion_lies_under_the_prefix():
    path = os.path.join(ENV["ZSC_PREFIX"], ENV["ZSC_COMPLETIONSDIR"])
    assert path.startswith(ENV["ZSC_PREFIX"].rstrip("/") + "/"), path
    assert path.endswith("/bash-completion/completions"), path


def test_runner_puts_the_installed_stand_in_first(tree):
    # Set for the binary only: the runner would list its own libraries.
    r = subprocess.run([tree.runner, "--", "env", "LD_TRACE_LOADED_OBJECTS=1", tree.bin],
                       env=tool_env(tree), capture_output=True, text=True, timeout=60)
    want = os.path.join(tree.standin_dir, "libzem.so.1")
    assert re.search(r"libzem\.so\.1 => %s " % re.escape(want), r.stdout), r.stdout


def test_installed_runner_leaves_path_alone(tree):
    r = subprocess.run([tree.runner, "--", "printenv", "PATH"], env=tool_env(tree),
                       capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout) == (0, tool_env(tree)["PATH"] + "\n"), r


def test_runner_serves_a_service_file(tree, tmp_path):
    path = tmp_path / "camera.gv"
    path.write_text(service([stream(0x2a, settings={"channel": 1, "bitrate": 2000000},
                                    info={"width": 640, "height": 360}),
                             stream(7, settings={"channel": 2}, info={})]))
    run = [tree.runner, "--service", str(path), "--", "zem-stream-ctrl"]
    r = subprocess.run(run + ["-l"], env=tool_env(tree), capture_output=True, text=True,
                       timeout=60)
    assert (r.returncode, r.stderr) == (0, ""), r
    assert table_ids(r.stdout) == ["0x002a", "0x0007"], r
    r = subprocess.run(run + ["-i", "42", "-b", "500000"], env=tool_env(tree),
                       capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stderr) == (0, ""), r
    assert "'bitrate': <uint32 500000>" in path.read_text()


# An install under a folder whose name holds a character that a list the
# runner adds to splits at: the loader would take a relative piece from the
# folder the command runs in, where another user left a file of that name.
@pytest.mark.parametrize("name, args, said", [
    pytest.param("zem kit", ["--record", "rec.gv"], "the recorder '{lib}/libzem-record.so' into "
                 "LD_PRELOAD: it holds ' '", id="space, recorder"),
    pytest.param("zem:kit", [], "the stand-in's folder '{lib}' into LD_LIBRARY_PATH: it holds ':'",
                 id="colon, stand-in"),
    pytest.param("zem;kit", [], "the stand-in's folder '{lib}' into LD_LIBRARY_PATH: it holds ';'",
                 id="semicolon, stand-in"),
])
def test_runner_refuses_a_path_its_lists_would_split(tree, tmp_path, name, args, said):
    moved = tmp_path / name
    shutil.copytree(tree.destdir, str(moved), symlinks=True)
    runner, lib = (str(moved) + p[len(tree.destdir):] for p in (tree.runner, tree.standin_dir))
    his = tmp_path / "his"
    planted = his / lib.split(name[3], 1)[1]
    planted.mkdir(parents=True)
    for library in ("libzem.so.1", "libzem-record.so"):
        (planted / library).write_text("another user's file\n")
    r = subprocess.run([runner] + args + ["--", tree.bin, "-l"], env=tool_env(tree),
                       cwd=str(his), capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout) == (125, ""), r
    assert r.stderr == "zem-standin: cannot put %s, at which the list splits\n" % \
        said.format(lib=lib), r
    assert sorted(p.name for p in planted.iterdir()) == ["libzem-record.so", "libzem.so.1"]


def test_a_space_is_no_split_of_the_library_path(tree, tmp_path):
    moved = tmp_path / "zem kit"
    shutil.copytree(tree.destdir, str(moved), symlinks=True)
    r = subprocess.run([str(moved) + tree.runner[len(tree.destdir):], "--", tree.bin, "-l"],
                       env=tool_env(tree), capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stderr) == (0, ""), r
    assert table_ids(r.stdout), r


def test_installed_demo_is_the_built_in_one(tree, tmp_path):
    written = tmp_path / "demo.gv"
    subprocess.run([tree.runner, "--write-demo", str(written)], check=True)
    with open(tree.demo, encoding="utf-8") as f:
        assert written.read_text(encoding="utf-8") == f.read()
    assert tool(tree, "-l", ZEM_SERVICE=str(written)).stdout == tool(tree, "-l").stdout


@pytest.mark.parametrize("program", ["bin", "query"])
def test_binary_carries_no_build_tree_path(tree, program):
    out = subprocess.run([ENV["READELF"], "-d", getattr(tree, program)], capture_output=True,
                         text=True, check=True).stdout
    assert "RPATH" not in out and "RUNPATH" not in out, out


def test_query_serves_the_demo(tree):
    r = subprocess.run([tree.runner, "--", tree.query], env=tool_env(tree),
                       capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stderr) == (0, ""), r
    assert ["0x%04x" % s["id"] for s in json.loads(r.stdout)] == demo_ids(tree), r


def test_binary_serves_the_demo(tree):
    ids = demo_ids(tree)
    assert ids and all(i.startswith("0x") for i in ids), ids
    r = tool(tree, "-i", ids[0], "-S")
    assert (r.returncode, r.stderr) == (0, ""), r
    assert r.stdout.strip(), r


def render_man(page):
    return subprocess.run(["man", "-l", "--warnings", page], capture_output=True,
                          text=True, env=dict(ENV, MANWIDTH="80", LC_ALL="C", MANPAGER="cat",
                                              PAGER="cat"))


def listed_options(command):
    r = subprocess.run(command + ["--help"], capture_output=True, text=True, check=True)
    found = re.findall(r"^\s+(?:(-\w), )?(--[\w-]+)", r.stdout, re.M)
    return [o for pair in found for o in pair if o]


def runner_options(tree):
    return listed_options([tree.runner])


def query_options(tree):
    return listed_options([tree.runner, "--", tree.query])


PAGES = [
    pytest.param(lambda t: t.man, "zem-stream-ctrl", lambda t: sum(installed_options(t), []),
                 id="zem-stream-ctrl"),
    pytest.param(lambda t: t.runner_man, "zem-standin", runner_options, id="zem-standin"),
    pytest.param(lambda t: t.query_man, "zem-stream-query", query_options,
                 id="zem-stream-query"),
]


@pytest.mark.parametrize("page, name, options", PAGES)
def test_man_page_renders_without_warnings(tree, page, name, options):
    r = render_man(page(tree))
    assert (r.returncode, r.stderr) == (0, ""), r
    assert "NAME" in r.stdout and name in r.stdout, r.stdout
    assert "@VERSION@" not in r.stdout, r.stdout
    with open(page(tree), encoding="utf-8") as f:
        title = re.search(r"^\.TH .*", f.read(), re.M).group(0)
    assert re.match(r"\.TH \S+ 1 \d{4}-\d\d-\d\d ", title), title


@pytest.mark.parametrize("page, name, options", PAGES)
def test_man_page_documents_every_option(tree, page, name, options):
    text = render_man(page(tree)).stdout
    assert [o for o in options(tree)
            if not re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(o), text)] == []


def test_runner_man_page_names_the_installed_files(tree):
    """FILES gives each installed file where this build installs it."""
    with open(tree.runner_man, encoding="utf-8") as f:
        page = f.read()
    files = re.split(r"^\.SH FILES$", page, flags=re.M)[1].split(".SH ", 1)[0]
    named = re.findall(r"^\.I (/\S+)$", files, re.M)
    assert named and [p for p in named if not os.path.isfile(
        os.path.join(tree.destdir, p.lstrip("/")))] == [], named
    for path in (tree.standin_dir + "/libzem.so.1", tree.standin_dir + "/libzem-record.so",
                 tree.demo, tree.runner_completion):
        assert "/" + os.path.relpath(path, tree.destdir) in named, (path, named)
    assert not re.search(r"LIBDIR|DATADIR|@\w+@", page), page
