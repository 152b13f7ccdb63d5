# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""include/zem/zem.h is the one source of the library's interface: every other
copy of it (the stand-in's and the second library's exports, the recorder's
wraps, the fault operations, the fake SDKs' declarations, the declaration
pins) holds the same functions. A function added to the header alone fails
here, by name, in each copy that lacks it."""

import os
import re
import subprocess

import pytest

import fakesdk

ROOT = os.environ["ZSC_SOURCE_ROOT"]

# Each copy's own gaps, with the reason it has them.
NOT_WRAPPED = {
    # Nothing of the service's comes back from them.
    "zem_stream_get_type", "zem_map_get_type", "zem_format_get_type",
    "zem_map_new", "zem_map_new_from_variant",
    # A stream's id is the one the recorder noted when the stream came.
    "zem_stream_get_id",
}
# The program never calls it.
NOT_PINNED = {"zem_map_get_type"}


def source(*parts):
    with open(os.path.join(ROOT, *parts), encoding="utf-8") as f:
        return f.read()


def squeeze(declaration):
    """A declaration with its spacing made plain, for comparing texts."""
    text = re.sub(r"\s+", " ", declaration).strip()
    return re.sub(r"\s*([(),*;])\s*", r"\1", text)


def declarations():
    """zem.h's functions: name -> declaration."""
    text = re.sub(r"/\*.*?\*/", "", source("include", "zem", "zem.h"), flags=re.S)
    text = re.sub(r"^#.*$", "", text, flags=re.M)
    found = re.findall(r"^([A-Za-z][\w \t*]*?\b(zem_\w+)\s*\([^;]*\);)", text, re.M)
    return {name: squeeze(decl) for decl, name in found}


HEADER = declarations()


def test_the_header_is_read():
    assert {"zem_stream_get", "zem_map_dump", "zem_map_get_type"} <= set(HEADER), HEADER


def exported(path):
    """The zem_* functions that the shared object at PATH defines."""
    syms = subprocess.run(["readelf", "--dyn-syms", "-W", path], capture_output=True,
                          text=True, check=True).stdout
    return {m for m in re.findall(r"\bFUNC +GLOBAL +DEFAULT +\d+ (zem_\w+)", syms)}


def fault_ops():
    """The operations that a service file's fault may name."""
    table = re.search(r"fault_ops\[\] = \{(.*?)\};", source("standin", "servicefile", "service-read.c"),
                      re.S)
    return {"zem_" + op for op in re.findall(r'"(\w+)"', table.group(1))}


def pinned():
    return set(re.findall(r"^PIN\((\w+),", source("src", "sdk_declarations_check.cpp"), re.M))


# Each copy: the functions it holds, and the header's functions it should.
COPIES = {
    "stand-in exports": (lambda: exported(os.environ["ZSC_STANDIN_LIB"]), lambda: set(HEADER)),
    "second library's exports": (lambda: exported(os.environ["ZSC_OTHER_LIB"]),
                                 lambda: set(HEADER)),
    "recorder's wraps": (lambda: exported(os.environ["ZSC_RECORDER"]),
                         lambda: set(HEADER) - NOT_WRAPPED),
    # The calls that can fail: those with an error slot.
    "fault operations": (fault_ops,
                         lambda: {n for n, d in HEADER.items() if "GError**" in d}),
    "fake SDK functions": (lambda: set(fakesdk.function_names()), lambda: set(HEADER)),
    "declaration pins": (pinned, lambda: set(HEADER) - NOT_PINNED),
}


@pytest.mark.parametrize("copy", COPIES)
def test_each_copy_holds_the_headers_functions(copy):
    held, wanted = (f() for f in COPIES[copy])
    assert (sorted(wanted - held), sorted(held - wanted)) == ([], []), \
        "%s: (missing, not in zem.h)" % copy


def test_the_fault_operations_are_the_stand_ins_calls():
    """Each operation that a fault may name is traced under that name."""
    traced = set(re.findall(r'"(stream_\w+)"', source("standin", "libzem", "ops.c")))
    assert sorted({op[len("zem_"):] for op in fault_ops()} - traced) == []


def test_the_fake_sdk_declares_the_headers_prototypes():
    fakes = {p.split("(")[0].split()[-1].lstrip("*"): squeeze(p) for p in fakesdk.PROTOTYPES}
    differ = sorted(n for n in fakes if fakes[n] != HEADER.get(n))
    assert differ == [], [(fakes[n], HEADER.get(n)) for n in differ]
