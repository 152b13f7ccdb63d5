"""The built program's shared-library needs: libzem, GObject, GLib and the C
library only, so the device needs no C++ runtime or libgcc_s for it.
Usage: test_needed.py READELF BINARY"""

import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from legacy_zemtest import check, eq, main, test  # noqa: E402

READELF, BINARY = sys.argv[1:3]
ALLOWED = {"libzem.so.1", "libgobject-2.0.so.0", "libglib-2.0.so.0", "libc.so.6"}


def dynamic_section():
    out = subprocess.run([READELF, "-d", BINARY], capture_output=True, text=True, check=True)
    return out.stdout


@test
def needs_only_allowed_libraries():
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", dynamic_section())
    eq(sorted(set(needed) - ALLOWED), [], needed)
    check("libzem.so.1" in needed, needed)


main()
