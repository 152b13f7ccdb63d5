"""The built program's shared-library needs: libzem, GObject, GLib and the C
library only, so the device needs no C++ runtime or libgcc_s for it.
READELF and ZSC_BIN come from meson."""

import os
import re
import subprocess

ALLOWED = {"libzem.so.1", "libgobject-2.0.so.0", "libglib-2.0.so.0", "libc.so.6"}
# The C library's own loader, which -fstack-protector-strong names on 32-bit
# ARM (Debian's build flags) for its stack guard.
LOADER = re.compile(r"ld-linux[\w.-]*\.so\.\d+$")


def test_needs_only_allowed_libraries():
    out = subprocess.run([os.environ["READELF"], "-d", os.environ["ZSC_BIN"]],
                         capture_output=True, text=True, check=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", out)
    assert sorted(n for n in set(needed) - ALLOWED if not LOADER.match(n)) == [], needed
    assert "libzem.so.1" in needed, needed
