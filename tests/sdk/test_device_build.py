# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""What a device build builds and installs, natively and for armhf through the
SDK cross file: the tool linked to the SDK's libzem, and the stand-in only for
the tests, in front of the SDK's library on the library path."""

import glob
import json
import os
import re
import shutil
import subprocess

import pytest

from fakesdk import ARMHF_CC, MESON, SOURCE_ROOT, Build, final, header, make_sdk, \
    make_sysroot_sdk, native_device_build

STANDIN = "standin/libzem/libzem.so.1.0.0"
DEMO_HEADER = "\033[1mChannel      Id  Resolution"


def readelf(*args):
    return subprocess.run(["readelf"] + list(args), capture_output=True, text=True,
                          check=True).stdout


def needed(binary):
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", readelf("-d", binary))


def run(cmd, libdir):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZEM_")}
    env["LD_LIBRARY_PATH"] = libdir
    return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=120)


@pytest.fixture(scope="module")
def native(tmp_path_factory):
    build = native_device_build(tmp_path_factory.mktemp("native"), header(), "--prefix=/usr")
    assert build.build(), build
    return build


def test_install_has_the_tool_and_nothing_of_the_stand_in(native, tmp_path):
    subprocess.run([MESON, "install", "-C", native.path, "--no-rebuild", "--quiet",
                    "--destdir", str(tmp_path)], check=True, stdout=subprocess.DEVNULL)
    files = sorted(os.path.relpath(os.path.join(d, f), tmp_path)
                   for d, _, names in os.walk(tmp_path) for f in names)
    assert files == ["usr/bin/zem-stream-ctrl", "usr/bin/zem-stream-query",
                     "usr/lib/systemd/system/zem-stream-metrics.service",
                     "usr/lib/systemd/system/zem-stream-metrics.timer",
                     "usr/share/bash-completion/completions/zem-stream-ctrl",
                     "usr/share/bash-completion/completions/zem-stream-query",
                     "usr/share/man/man1/zem-stream-ctrl.1",
                     "usr/share/man/man1/zem-stream-query.1",
                     "usr/share/zem-stream-query/zem-stream-query.schema.json"]
    # On the device the loader finds libzem.so.1 in its own folders.
    for program in ("zem-stream-ctrl", "zem-stream-query"):
        dynamic = readelf("-d", str(tmp_path / "usr/bin" / program))
        assert "RPATH" not in dynamic and "RUNPATH" not in dynamic, dynamic


def test_sdk_linked_tool_runs_on_the_stand_in(native):
    assert native.build(STANDIN), native
    r = run([native.file("src", "zem-stream-ctrl"), "--list"], native.file("standin", "libzem"))
    assert (r.returncode, r.stderr) == (0, ""), r
    assert r.stdout.startswith(DEMO_HEADER), r


def sdk_cross_file(path, name, sdk):
    """cross/NAME.txt pointed at SDK."""
    with open(os.path.join(SOURCE_ROOT, "cross", name + ".txt"), encoding="utf-8") as f:
        text = f.read()
    text, n = re.subn(r"(?m)^sdk = .*$", "sdk = '%s'" % sdk, text)
    assert n == 1, text
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


# Each cross file with the kind of SDK it is written for.
ARMHF_SDKS = {
    "sdk-example": lambda root: make_sdk(root, header(), cc=ARMHF_CC),
    "sdk-sysroot-example": lambda root: make_sysroot_sdk(root, header(final, final)),
}


@pytest.fixture(scope="module", params=sorted(ARMHF_SDKS))
def armhf(request, tmp_path_factory):
    if not shutil.which(ARMHF_CC):
        pytest.skip("no armhf cross compiler")
    tmp = tmp_path_factory.mktemp(request.param)
    sdk = ARMHF_SDKS[request.param](str(tmp / "sdk"))
    build = Build(tmp / "build")
    assert build.setup("--cross-file", os.path.join(SOURCE_ROOT, "cross", "armhf.txt"),
                       "--cross-file",
                       sdk_cross_file(str(tmp / "sdk.txt"), request.param, sdk)), build
    assert build.build("src/zem-stream-ctrl", STANDIN), build
    build.sdk = sdk
    return build


def test_armhf_build_with_the_sdk_cross_file(armhf):
    options = json.loads(subprocess.run([MESON, "introspect", "--buildoptions", armhf.path],
                                        capture_output=True, text=True, check=True).stdout)
    assert [o["value"] for o in options if o["name"] == "libzem"] == ["device"]
    binary = armhf.file("src", "zem-stream-ctrl")
    assert re.search(r"Machine:\s+ARM$", readelf("-h", binary), re.M)
    assert "libzem.so.1" in needed(binary)
    link = subprocess.run(["ninja", "-C", armhf.path, "-t", "commands", "src/zem-stream-ctrl"],
                          capture_output=True, text=True, check=True).stdout.splitlines()[-1]
    assert re.search(r" %s/\S*libzem\.so " % re.escape(armhf.sdk), link), link
    # Linked to the stub; runs on the armhf stand-in put in front of it.
    r = run(["qemu-arm", "-L", "/", binary, "--list"], armhf.file("standin", "libzem"))
    assert (r.returncode, r.stderr) == (0, ""), r
    assert r.stdout.startswith(DEMO_HEADER), r


def version(text):
    return tuple(int(n) for n in text.split("."))


def imports(binary):
    """The binary's undefined dynamic symbols as (name, symbol version or None)."""
    out = readelf("--dyn-syms", "-W", binary)
    found = re.findall(r"\bUND ([^\s@]+)(?:@(\S+))?", out)
    return [(name, ver.split(" ")[0] if ver else None) for name, ver in found]


# The runtime package's name changed with the 64-bit time_t transition.
GLIB_SYMBOLS = "/var/lib/dpkg/info/libglib2.0-0*:armhf.symbols"


def test_armhf_binary_needs_glibc_2_34_and_glib_2_56(armhf):
    """What doc/building.md promises of the device's libc and GLib."""
    syms = imports(armhf.file("src", "zem-stream-ctrl"))
    glibc = max(version(v[len("GLIBC_"):]) for _, v in syms if v and v.startswith("GLIBC_"))
    assert glibc <= (2, 34), syms
    # The first GLib version that has each symbol, as Debian records it.
    found = glob.glob(GLIB_SYMBOLS)
    assert len(found) == 1, (GLIB_SYMBOLS, found)
    with open(found[0], encoding="utf-8") as f:
        since = dict(re.findall(r"^ (\w+)@Base (\d+\.\d+)", f.read(), re.M))
    newer = [(n, since[n]) for n, _ in syms if n in since and version(since[n]) > (2, 56)]
    assert newer == []
    assert any(n.startswith("g_object_") for n, _ in syms if n in since), syms


def installed(build, dest):
    subprocess.run([MESON, "install", "-C", build.path, "--quiet", "--destdir", str(dest)],
                   check=True, stdout=subprocess.DEVNULL)
    return sorted(os.path.relpath(os.path.join(d, f), dest)
                  for d, _, names in os.walk(dest) for f in names)


def test_image_builder_options(tmp_path):
    """What a Yocto or Buildroot recipe configures: no tests, so neither the
    stand-in nor the runner is built; the textfile folder in the unit; the
    units left out with -Dsystemd=disabled."""
    build = native_device_build(tmp_path, header(), "--prefix=/usr", "-Dtests=disabled",
                                "-Dsystemd=enabled", "-Dtextfile_dir=/data/node-exporter")
    assert build.build(), build
    targets = subprocess.run(["ninja", "-C", build.path, "-t", "targets", "all"],
                             capture_output=True, text=True, check=True).stdout
    assert "standin/" not in targets, targets
    files = installed(build, tmp_path / "with")
    assert "usr/lib/systemd/system/zem-stream-metrics.timer" in files, files
    unit = (tmp_path / "with/usr/lib/systemd/system/zem-stream-metrics.service").read_text()
    assert re.findall(r"/data/node-exporter\S*", unit) == [
        "/data/node-exporter", "/data/node-exporter/zem-stream.prom", "/data/node-exporter"]
    assert "/var/lib/prometheus" not in unit
    subprocess.run([MESON, "configure", build.path, "-Dsystemd=disabled"], check=True,
                   stdout=subprocess.DEVNULL)
    assert [f for f in installed(build, tmp_path / "without") if "systemd" in f] == []
