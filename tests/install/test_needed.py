# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""The built programs' shared-library needs: libzem, GObject, GLib and the C
library only (and json-glib for zem-stream-query), so the device needs no
C++ runtime or libgcc_s for them. READELF, ZSC_BIN and ZSC_QUERY (empty where
it is not built) come from meson."""

import os
import re
import subprocess

import pytest

ALLOWED = {"libzem.so.1", "libgobject-2.0.so.0", "libglib-2.0.so.0", "libc.so.6"}
# The C library's own loader, which -fstack-protector-strong names on 32-bit
# ARM (Debian's build flags) for its stack guard.
LOADER = re.compile(r"ld-linux[\w.-]*\.so\.\d+$")


@pytest.mark.parametrize("program, allowed", [
    ("ZSC_BIN", ALLOWED),
    ("ZSC_QUERY", ALLOWED | {"libjson-glib-1.0.so.0"}),
])
def test_needs_only_allowed_libraries(program, allowed):
    if not os.environ.get(program):
        pytest.skip("zem-stream-query is not built")
    out = subprocess.run([os.environ["READELF"], "-d", os.environ[program]],
                         capture_output=True, text=True, check=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", out)
    assert sorted(n for n in set(needed) - allowed if not LOADER.match(n)) == [], needed
    assert "libzem.so.1" in needed, needed
