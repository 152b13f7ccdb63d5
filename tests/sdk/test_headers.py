# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""The device build compiles against the SDK's own zem/zem.h, whichever GObject
style it is written in, and refuses one whose declarations differ from the
interface the program was written for."""

import os
import re
import subprocess

import pytest

from fakesdk import PROTOTYPES, SOURCE_ROOT, classic, derivable, final, header, \
    native_device_build

TARGET = "src/zem-stream-ctrl"
# The pins' one object: a header's declarations are judged by its compile.
PINS = "src/libzsc-core.a.p/sdk_declarations_check.cpp.o"


class PinBuild:
    """One device build against a classic header, whose SDK header each case
    replaces before compiling the pins alone, and puts back after."""

    def __init__(self, tmp):
        self.build = native_device_build(tmp, header())
        self.built = self.build.build(TARGET)
        self.zem_h = os.path.join(tmp, "sdk", "include", "zem", "zem.h")

    def compile_pins(self, zem_h):
        with open(self.zem_h, encoding="utf-8") as f:
            kept = f.read()
        with open(self.zem_h, "w", encoding="utf-8") as f:
            f.write(zem_h)
        self.build.log = ""
        try:
            return self.build.build(PINS)
        finally:
            with open(self.zem_h, "w", encoding="utf-8") as f:
                f.write(kept)


@pytest.fixture(scope="module")
def pin_build(tmp_path_factory):
    return PinBuild(tmp_path_factory.mktemp("pins"))


def test_builds_against_the_classic_style(pin_build):
    assert pin_build.built, pin_build.build


@pytest.mark.parametrize("stream, map_", [
    (final, final),
    (derivable, derivable),
    # Each type's cleanups are looked for on their own.
    (final, classic),
    (classic, derivable),
], ids=["final", "derivable", "final-stream-classic-map", "classic-stream-derivable-map"])
def test_builds_against_either_gobject_style(tmp_path, stream, map_):
    build = native_device_build(tmp_path, header(stream, map_))
    assert build.build(TARGET), build


def retyped(function, old, new):
    """PROTOTYPES with one parameter type of FUNCTION changed."""
    out = []
    for p in PROTOTYPES:
        if p.split("(")[0].split()[-1].lstrip("*") == function:
            assert old in p
            p = p.replace(old, new, 1)
        out.append(p)
    return out


@pytest.mark.parametrize("function, old, new", [
    # Converted silently at the call; on 32-bit ARM it would go in another
    # register pair.
    ("zem_stream_set_bitrate", "guint32 bitrate", "guint64 bitrate"),
    ("zem_stream_set_framerate", "gdouble framerate", "gfloat framerate"),
    ("zem_map_get_int64", "gint64 default_value", "gint default_value"),
    ("zem_stream_get_id", "guint32 zem_stream_get_id", "gint zem_stream_get_id"),
], ids=["bitrate-guint64", "framerate-gfloat", "int64-default-gint", "id-returns-gint"])
def test_a_declaration_of_another_type_fails_naming_the_function(pin_build, function, old,
                                                                  new):
    assert not pin_build.compile_pins(header(prototypes=retyped(function, old, new))), \
        pin_build.build
    assert "static assertion failed: %s is not declared as" % function in pin_build.build.log, \
        pin_build.build


def test_the_sdk_header_is_the_one_compiled(pin_build):
    """Were the repository's own zem.h found first, this would build."""
    assert not pin_build.compile_pins(header(first_line="#error vendor header reached\n")), \
        pin_build.build
    assert "#error vendor header reached" in pin_build.build.log, pin_build.build


def test_every_library_function_the_program_calls_is_pinned():
    path = os.path.join(SOURCE_ROOT, "src", "sdk_declarations_check.cpp")
    with open(path, encoding="utf-8") as f:
        pinned = set(re.findall(r"^PIN\((\w+),", f.read(), re.M))
    syms = subprocess.run(["readelf", "--dyn-syms", "-W", os.environ["ZSC_BIN"]],
                          capture_output=True, text=True, check=True).stdout
    called = set(re.findall(r"\bUND (zem_\w+)", syms))
    assert len(called) > 20, syms
    assert sorted(called - pinned) == []
