# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""The built Debian packages of one architecture, as the default build makes
them for a Debian host: the tool's package needs the runner and holds no
libzem, its binary runs on the stand-in only through the runner, and no
package puts libzem.so.1 where the loader looks; and beside them the device
build's, of another version, which one repository holds with them and apt
takes where pinned. ZSC_DEBS is the folder holding the host build's .deb
files and the .changes, ZSC_DEVICE_DEBS the device build's; ZSC_WRAPPER runs
a binary of their architecture."""

import glob
import os
import re
import shlex
import subprocess
import tempfile

import pytest

from zemtest import service, stream

DEBS = os.environ["ZSC_DEBS"]
DEVICE_DEBS = os.environ["ZSC_DEVICE_DEBS"]
WRAPPER = shlex.split(os.environ.get("ZSC_WRAPPER", ""))
TOOL, STANDIN, QUERY = "zem-stream-ctrl", "zem-standin", "zem-stream-query"
# Where the loader looks by itself: its built-in folders, for any multiarch
# triplet (a package may add to them only through /etc/ld.so.conf.d).
LOADER_PATH = re.compile(r"^/(usr/)?lib(32|64)?(/[a-z0-9_]+-linux-gnu[a-z0-9_]*)?$")


def deb(package, folder=DEBS):
    found = glob.glob(os.path.join(folder, package + "_*.deb"))
    assert len(found) == 1, (package, os.listdir(folder))
    return found[0]


def field(package, name, folder=DEBS):
    r = subprocess.run(["dpkg-deb", "-f", deb(package, folder), name], capture_output=True,
                       text=True, check=True)
    return r.stdout.strip()


def script(path, name):
    """A maintainer script of a .deb, or "" where it has none."""
    r = subprocess.run(["dpkg-deb", "-I", path, name], capture_output=True, text=True)
    return r.stdout if r.returncode == 0 else ""


def contents(path):
    """The files of a .deb, as absolute paths."""
    r = subprocess.run(["dpkg-deb", "--fsys-tarfile", path], capture_output=True, check=True)
    names = subprocess.run(["tar", "-t"], input=r.stdout, capture_output=True,
                           check=True).stdout.decode().splitlines()
    return ["/" + n.lstrip("./") for n in names if not n.endswith("/")]


def every_deb(folder=DEBS):
    return sorted(glob.glob(os.path.join(folder, "*.deb")))


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    """The packages unpacked into one folder, as they would be installed."""
    d = tmp_path_factory.mktemp("root")
    for package in (TOOL, STANDIN, QUERY):
        subprocess.run(["dpkg-deb", "-x", deb(package), str(d)], check=True)
    return d


def test_tool_package_holds_the_tool_and_no_libzem():
    files = contents(deb(TOOL))
    assert {"/usr/bin/zem-stream-ctrl", "/usr/share/man/man1/zem-stream-ctrl.1.gz",
            "/usr/share/bash-completion/completions/zem-stream-ctrl"} <= set(files), files
    assert [f for f in files if "libzem" in f] == [], files


def test_query_package_holds_the_query_alone():
    """A package of its own, so that a device image takes it only if it wants it."""
    files = contents(deb(QUERY))
    assert {"/usr/bin/zem-stream-query", "/usr/share/man/man1/zem-stream-query.1.gz",
            "/usr/share/bash-completion/completions/zem-stream-query",
            "/usr/share/zem-stream-query/zem-stream-query.schema.json"} <= set(files), files
    assert [f for f in files if "libzem" in f or "zem-stream-ctrl" in f.split("/")[-1]] == [], \
        files
    assert "/usr/bin/zem-stream-query" not in contents(deb(TOOL))


MAINTAINER_SCRIPTS = ("preinst", "postinst", "prerm", "postrm")
UNITS = re.compile(r"/systemd/system/zem-stream-metrics\.(service|timer)$")


@pytest.mark.parametrize("path", every_deb(), ids=os.path.basename)
def test_host_build_runs_no_unit(path):
    """On a host the query finds no libzem.so.1 by itself: a unit there would
    fail every 15 s, so the host build ships none, and no script of its
    asks systemd for anything."""
    assert [f for f in contents(path) if "/systemd/" in f] == []
    for name in MAINTAINER_SCRIPTS:
        assert not re.search(r"systemd|zem-stream-metrics", script(path, name)), name


def test_rules_ship_once_with_the_query():
    rules = "/usr/share/doc/zem-stream-query/examples/zem-stream.rules.yml"
    assert rules in contents(deb(QUERY))
    assert [(p, f) for p in every_deb() for f in contents(p)
            if f.endswith("zem-stream.rules.yml") and f != rules] == []
    assert "prometheus-node-exporter" in field(QUERY, "Suggests")
    assert "prometheus" not in field(QUERY, "Depends")


def test_device_build_keeps_the_timer_over_upgrades():
    """The device's query holds the units, enables nothing, and stops them
    on removal alone: an upgrade restarts what was enabled or running
    (the image check runs it under a logging systemctl)."""
    path = deb(QUERY, DEVICE_DEBS)
    assert len([f for f in contents(path) if UNITS.search(f)]) == 2, contents(path)
    assert "stop" not in script(path, "preinst")
    prerm = script(path, "prerm")
    assert re.search(r'"\$1" = remove .*\n\s*deb-systemd-invoke stop .*zem-stream-metrics\.timer',
                     prerm), prerm
    postinst = script(path, "postinst")
    assert re.search(r"_dh_action=(try-)?restart", postinst), postinst
    # Enabled only where the operator had it enabled before.
    assert re.findall(r"^\s*(if .*was-enabled .*|deb-systemd-helper enable .*)$", postinst,
                      re.M) == [
        "if deb-systemd-helper --quiet was-enabled 'zem-stream-metrics.timer'; then",
        "deb-systemd-helper enable 'zem-stream-metrics.timer' >/dev/null || true"], postinst


def test_two_builds_two_versions_one_repository():
    """Other contents, another version: the device build's packages are
    VERSION~device, below the host build's, and every file name differs."""
    host, device = every_deb(), every_deb(DEVICE_DEBS)
    names = [os.path.basename(p) for p in host + device]
    assert len(names) == len(set(names)), names
    for package in (TOOL, STANDIN, QUERY):
        version = field(package, "Version")
        assert field(package, "Version", DEVICE_DEBS) == version + "~device"
        assert subprocess.run(["dpkg", "--compare-versions", version, "gt",
                               version + "~device"]).returncode == 0
        # The same programs, whichever build.
        same = {f for f in contents(deb(package)) if "/usr/bin/" in f}
        assert same == {f for f in contents(deb(package, DEVICE_DEBS)) if "/usr/bin/" in f}
    for package in (TOOL, QUERY):
        depends = field(package, "Depends", DEVICE_DEBS)
        assert "libzem1" in depends and STANDIN not in depends, depends


def apt_world(tmp_path, pinned, libzem1):
    """apt over one repository that holds both builds, in a root of its own;
    its status file has every other package that they depend on, and
    libzem1 too where asked. Returns apt-get's arguments before a command."""
    repo = tmp_path / "repo"
    repo.mkdir()
    for path in every_deb() + every_deb(DEVICE_DEBS):
        if "-dbgsym_" not in path:
            os.symlink(os.path.abspath(path), repo / os.path.basename(path))
    index = subprocess.run(["apt-ftparchive", "packages", "."], cwd=repo, capture_output=True,
                           text=True, check=True).stdout
    (repo / "Packages").write_text(index)
    ours = {TOOL, STANDIN, QUERY, "libzem1"}
    others = {alt.split()[0] for line in re.findall(r"^Depends: (.*)$", index, re.M)
              for alt in [d.split("|")[0] for d in line.split(",")]} - ours
    installed = sorted(others) + (["libzem1"] if libzem1 else [])
    (tmp_path / "status").write_text("".join(
        "Package: %s\nStatus: install ok installed\nArchitecture: armhf\nVersion: 9999\n"
        "Multi-Arch: same\nMaintainer: nobody\nDescription: stand-in\n\n" % name
        for name in installed))
    etc = tmp_path / "etc"
    (etc / "preferences.d").mkdir(parents=True)
    (etc / "sources.list").write_text("deb [trusted=yes] file:%s ./\n" % repo)
    if pinned:
        readme = os.path.join(os.path.dirname(__file__), "..", "..", "debian",
                              "zem-stream-ctrl.README.Debian")
        with open(readme) as f:
            pin = re.search(r"^    (Package: zem-stream-ctrl .*\n(    .*\n)*?    Pin-Priority: .*)$",
                            f.read(), re.M).group(1)
        (etc / "preferences.d" / "zem-stream-ctrl").write_text(pin.replace("\n    ", "\n") + "\n")
    args = ["apt-get", "-o", "Dir=%s" % tmp_path, "-o", "Dir::Etc=%s" % etc,
            "-o", "Dir::State::status=%s" % (tmp_path / "status"),
            "-o", "APT::Architecture=armhf", "-o", "APT::Architectures::=armhf",
            "-o", "Debug::NoLocking=1", "-o", "Acquire::Languages=none",
            "-o", "APT::Sandbox::User=root"]
    for folder in ("var/lib/apt/lists/partial", "var/cache/apt/archives/partial"):
        (tmp_path / folder).mkdir(parents=True)
    update = subprocess.run(args + ["update"], capture_output=True, text=True, timeout=120)
    assert update.returncode == 0, update
    return args


@pytest.mark.parametrize("pinned, libzem1, want", [
    pytest.param(False, False, {TOOL: "0.1.0-1", STANDIN: "0.1.0-1"}, id="host"),
    pytest.param(True, True, {TOOL: "0.1.0-1~device"}, id="pinned device"),
    pytest.param(True, False, None, id="pinned device without libzem1"),
])
def test_apt_picks_the_build(tmp_path, pinned, libzem1, want):
    args = apt_world(tmp_path, pinned, libzem1)
    r = subprocess.run(args + ["-s", "install", TOOL], capture_output=True, text=True,
                       timeout=120)
    if want is None:
        assert r.returncode != 0 and "Depends: libzem1" in r.stdout, r
        return
    assert r.returncode == 0, r
    upstream = field(TOOL, "Version")
    assert dict(re.findall(r"^Inst (\S+) \((\S+) ", r.stdout, re.M)) == {
        p: v.replace("0.1.0-1", upstream) for p, v in want.items()}, r.stdout


def test_query_package_holds_the_metrics_timer_off():
    """The device build's units, the example rules and dashboard; the package
    enables and starts nothing, and only suggests node_exporter."""
    files = contents(deb(QUERY, DEVICE_DEBS))
    assert len([f for f in files if UNITS.search(f)]) == 2, files
    assert {"/usr/share/doc/zem-stream-query/examples/zem-stream.rules.yml",
            "/usr/share/doc/zem-stream-query/examples/zem-stream-fleet.json"} <= set(files), files
    scripts = subprocess.run(["dpkg-deb", "-I", deb(QUERY, DEVICE_DEBS), "postinst"],
                             capture_output=True, text=True).stdout
    assert first_install_turns_on(scripts) == [], scripts


# The calls a postinst makes that would turn a unit on; its helpers stubbed,
# each call logged. On a first install no unit was installed before, and
# was-enabled says yes, as deb-systemd-helper's does for a unit it never saw.
STUB = """#!/bin/sh
echo "$(basename "$0") $*" >>"$LOG"
case " $* " in *" debian-installed "*) exit 1 ;; esac
exit 0
"""
TURNS_ON = re.compile(r"deb-systemd-helper( --quiet)? enable|deb-systemd-invoke (re)?start|"
                      r"systemctl .*(enable|start)")


def first_install_turns_on(postinst, tmp=None):
    """What POSTINST runs, on a first install, that enables or starts a unit;
    a start behind a check for a running systemd counts unrun."""
    started = [line.strip() for line in postinst.splitlines()
               if re.search(r"deb-systemd-invoke (re)?start|systemctl .*start", line)]
    with tempfile.TemporaryDirectory() as stubs:
        for name in ("deb-systemd-helper", "deb-systemd-invoke", "systemctl"):
            path = os.path.join(stubs, name)
            with open(path, "w") as f:
                f.write(STUB)
            os.chmod(path, 0o755)
        script, log = os.path.join(stubs, "postinst"), os.path.join(stubs, "log")
        with open(script, "w") as f:
            f.write(postinst)
        open(log, "w").close()
        subprocess.run(["sh", script, "configure", ""], check=True, timeout=60,
                       env={"PATH": stubs + ":/usr/bin:/bin", "LOG": log, "DPKG_ROOT": ""})
        with open(log) as f:
            ran = [line.strip() for line in f if TURNS_ON.search(line)]
    return ran + started


# What a postinst holds for a timer, from debhelper's snippets: Debian 13's
# dh_installsystemd --no-enable re-enables only a unit that was enabled.
KEPT = """set -e
if [ "$1" = "configure" ] || [ "$1" = "abort-upgrade" ] ; then
	if deb-systemd-helper debian-installed 'x.timer'; then
		deb-systemd-helper unmask 'x.timer' >/dev/null || true
		if deb-systemd-helper --quiet was-enabled 'x.timer'; then
			deb-systemd-helper enable 'x.timer' >/dev/null || true
		fi
	fi
	deb-systemd-helper update-state 'x.timer' >/dev/null || true
fi
"""
ENABLED = """set -e
if [ "$1" = "configure" ] ; then
	if deb-systemd-helper --quiet was-enabled 'x.timer'; then
		deb-systemd-helper enable 'x.timer' >/dev/null || true
	else
		deb-systemd-helper update-state 'x.timer' >/dev/null || true
	fi
fi
"""
STARTED = """set -e
if [ "$1" = "configure" ] && [ -d /run/systemd/no-such-folder ]; then
	deb-systemd-invoke start 'x.timer' >/dev/null || true
fi
"""


@pytest.mark.parametrize("postinst, turned_on", [
    pytest.param("set -e\n", 0, id="nothing"),
    pytest.param(KEPT, 0, id="an enabled timer kept enabled"),
    pytest.param(ENABLED, 1, id="enabled on a first install"),
    pytest.param(STARTED, 1, id="started where systemd runs"),
    pytest.param("systemctl enable --now x.timer\n", 1, id="systemctl"),
])
def test_what_turns_a_timer_on(postinst, turned_on):
    assert len(first_install_turns_on(postinst)) == turned_on, postinst


@pytest.mark.parametrize("package", [TOOL, QUERY])
def test_host_build_depends_on_the_runner_alone(package):
    """A host has no libzem1: the program runs through the runner of the same
    build, and says so."""
    depends = [d.strip() for d in field(package, "Depends").split(",")]
    version = field(package, "Version")
    assert "zem-standin (= %s)" % version in depends, depends
    assert [d for d in depends if "libzem" in d] == [], depends
    assert "through the runner of zem-standin" in " ".join(field(package, "Description").split())
    assert field(package, "Multi-Arch") == "foreign"


@pytest.mark.parametrize("package", [TOOL, STANDIN, QUERY])
def test_nothing_stands_in_for_the_device_library(package):
    assert "libzem" not in field(package, "Provides")
    control = subprocess.run(["dpkg-deb", "-I", deb(package)], capture_output=True,
                             text=True, check=True).stdout
    # A shlibs file would make what links libzem.so.1 depend on this package.
    assert " shlibs" not in control and " triggers" not in control, control


@pytest.mark.parametrize("path", every_deb(), ids=os.path.basename)
def test_no_libzem_on_the_loader_path(path):
    files = contents(path)
    on_path = [f for f in files
               if os.path.basename(f).startswith("libzem.so")
               and LOADER_PATH.match(os.path.dirname(f))]
    assert on_path == [], files
    assert [f for f in files if f.startswith("/etc/ld.so.conf")] == [], files


def test_runner_package_holds_the_runner_and_its_completion():
    files = contents(deb(STANDIN))
    assert {"/usr/bin/zem-standin", "/usr/share/man/man1/zem-standin.1.gz",
            "/usr/share/bash-completion/completions/zem-standin"} <= set(files), files


def test_stand_in_lies_in_its_private_folder():
    libs = [f for f in contents(deb(STANDIN)) if "libzem.so" in f]
    assert [os.path.basename(f) for f in libs if f.endswith("/libzem.so.1")] == ["libzem.so.1"]
    assert {os.path.basename(os.path.dirname(f)) for f in libs} == {"zem-stream-ctrl"}, libs


def run(cmd, **env):
    e = {k: v for k, v in os.environ.items()
         if not k.startswith("ZEM_") and k != "LD_LIBRARY_PATH"}
    e.update(env)
    return subprocess.run(cmd, env=e, capture_output=True, text=True, timeout=120)


def test_tool_alone_does_not_find_the_stand_in(root):
    r = run(WRAPPER + [str(root / "usr/bin/zem-stream-ctrl"), "-l"])
    assert r.returncode == 127 and "libzem.so.1" in r.stderr, r


def test_tool_runs_on_the_stand_in_through_the_runner(root, tmp_path):
    fixture = tmp_path / "camera.gv"
    fixture.write_text(service([stream(0x2a, settings={"channel": 1, "bitrate": 2000000},
                                       info={"width": 640, "height": 360})]))
    tool = WRAPPER + [str(root / "usr/bin/zem-stream-ctrl")]
    runner = WRAPPER + [str(root / "usr/bin/zem-standin"), "--service", str(fixture), "--"]
    r = run(runner + tool + ["-l"])
    assert (r.returncode, r.stderr) == (0, ""), r
    assert [row.split()[:3] for row in r.stdout.splitlines()[1:]] == [
        ["1", "0x002a", "640x360"]], r.stdout
    r = run(runner + tool + ["-i", "42", "-b", "500000"])
    assert (r.returncode, r.stderr) == (0, ""), r
    assert "'bitrate': <uint32 500000>" in fixture.read_text()


def test_query_runs_on_the_stand_in_through_the_runner(root, tmp_path):
    fixture = tmp_path / "camera.gv"
    fixture.write_text(service([stream(0x2a, settings={"identity": "caf\u00e9"},
                                       info={"width": 640})]))
    before = fixture.read_text()
    runner = WRAPPER + [str(root / "usr/bin/zem-standin"), "--service", str(fixture), "--"]
    r = run(runner + WRAPPER + [str(root / "usr/bin/zem-stream-query"), "-s", "identity,width"])
    want = '[{"id":42,"settings":{"identity":"caf\u00e9"},"info":{"width":640},"format":"n/a"}]\n'
    assert (r.returncode, r.stdout, r.stderr) == (0, want, ""), r
    assert fixture.read_text() == before


@pytest.mark.parametrize("folder", [DEBS, DEVICE_DEBS], ids=["host", "device"])
def test_lintian_finds_no_errors(folder):
    changes = glob.glob(os.path.join(folder, "*.changes"))
    assert len(changes) == 1, os.listdir(folder)
    r = subprocess.run(["lintian", "--pedantic", "--display-info", changes[0]],
                       capture_output=True, text=True, timeout=600)
    # Print what it said: the stage's log keeps it.
    print(r.stdout, end="")
    assert r.returncode == 0 and not re.search(r"^E: ", r.stdout, re.M), r


def test_recorder_records_the_stand_in_under_the_runner_s_folder(root, tmp_path):
    """The packaged recorder, preloaded over the packaged stand-in, writes a
    file that replays the same listing."""
    private = glob.glob(str(root / "usr/lib/*/zem-stream-ctrl"))
    assert len(private) == 1 and os.path.exists(os.path.join(private[0], "libzem-record.so"))
    fixture, rec = tmp_path / "camera.gv", tmp_path / "rec.gv"
    fixture.write_text(service([stream(0x2a, settings={"channel": 1, "format": 1},
                                       info={"width": 640, "height": 360, "peers": 2})]))
    tool = WRAPPER + [str(root / "usr/bin/zem-stream-ctrl"), "-l"]
    names = {"LD_PRELOAD": os.path.join(private[0], "libzem-record.so"),
             "LD_LIBRARY_PATH": private[0]}
    # Under an emulator only the program may get them, not the emulator's loader.
    guest = ({"QEMU_SET_ENV": ",".join("%s=%s" % kv for kv in names.items())}
             if WRAPPER else names)
    recorded = run(tool, ZEM_SERVICE=str(fixture), ZEM_RECORD=str(rec), **guest)
    assert (recorded.returncode, recorded.stderr) == (0, ""), recorded
    replayed = run(WRAPPER + [str(root / "usr/bin/zem-standin"), "--service", str(rec), "--"]
                   + tool)
    assert (replayed.returncode, replayed.stdout) == (0, recorded.stdout), replayed
