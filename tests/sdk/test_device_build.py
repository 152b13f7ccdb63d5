"""What a device build builds and installs, natively and for armhf through the
SDK cross file: the tool linked to the SDK's libzem, and the stand-in only for
the tests, in front of the SDK's library on the library path."""

import json
import os
import re
import shutil
import subprocess

import pytest

from fakesdk import ARMHF_CC, MESON, SOURCE_ROOT, Build, header, make_sdk, \
    native_device_build

STANDIN = "libzem/libzem.so.1.0.0"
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
    assert files == ["usr/bin/zem-stream-ctrl",
                     "usr/share/bash-completion/completions/zem-stream-ctrl",
                     "usr/share/man/man1/zem-stream-ctrl.1"]
    # On the device the loader finds libzem.so.1 in its own folders.
    dynamic = readelf("-d", str(tmp_path / "usr/bin/zem-stream-ctrl"))
    assert "RPATH" not in dynamic and "RUNPATH" not in dynamic, dynamic


def test_sdk_linked_tool_runs_on_the_stand_in(native):
    assert native.build(STANDIN), native
    r = run([native.file("src", "zem-stream-ctrl"), "--list"], native.file("libzem"))
    assert (r.returncode, r.stderr) == (0, ""), r
    assert r.stdout.startswith(DEMO_HEADER), r


def sdk_cross_file(path, sdk):
    """cross/sdk-example.txt pointed at SDK."""
    with open(os.path.join(SOURCE_ROOT, "cross", "sdk-example.txt"), encoding="utf-8") as f:
        text = f.read()
    text, n = re.subn(r"(?m)^sdk = .*$", "sdk = '%s'" % sdk, text)
    assert n == 1, text
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


@pytest.mark.skipif(not shutil.which(ARMHF_CC), reason="no armhf cross compiler")
def test_armhf_build_with_the_sdk_cross_file(tmp_path):
    sdk = make_sdk(str(tmp_path / "sdk"), header(), cc=ARMHF_CC)
    build = Build(tmp_path / "build")
    assert build.setup("--cross-file", os.path.join(SOURCE_ROOT, "cross", "armhf.txt"),
                       "--cross-file", sdk_cross_file(str(tmp_path / "sdk.txt"), sdk)), build
    options = json.loads(subprocess.run([MESON, "introspect", "--buildoptions", build.path],
                                        capture_output=True, text=True, check=True).stdout)
    assert [o["value"] for o in options if o["name"] == "libzem"] == ["device"]
    assert build.build("src/zem-stream-ctrl", STANDIN), build
    binary = build.file("src", "zem-stream-ctrl")
    assert re.search(r"Machine:\s+ARM$", readelf("-h", binary), re.M)
    assert "libzem.so.1" in needed(binary)
    # Linked to the stub; runs on the armhf stand-in put in front of it.
    r = run(["qemu-arm", "-L", "/", binary, "--list"], build.file("libzem"))
    assert (r.returncode, r.stderr) == (0, ""), r
    assert r.stdout.startswith(DEMO_HEADER), r
