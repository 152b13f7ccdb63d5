# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""zem-stream-query's output checked against its schema,
doc/zem-stream-query.schema.json, with Python's strict reading of JSON."""

import json
import pathlib

import jsonschema

SCHEMA = json.loads((pathlib.Path(__file__).resolve().parents[2] / "doc" /
                     "zem-stream-query.schema.json").read_text(encoding="utf-8"))
jsonschema.Draft202012Validator.check_schema(SCHEMA)
WHOLE = jsonschema.Draft202012Validator(SCHEMA)


def form(name):
    return jsonschema.Draft202012Validator({"$defs": SCHEMA["$defs"], "$ref": "#/$defs/" + name})


STREAMS, STREAM, SERVICE_STATE = form("streams"), form("stream"), form("serviceState")


def no_constant(name):
    raise ValueError("%s is no JSON" % name)


def strict(text):
    return json.loads(text, parse_constant=no_constant)


def output_format(args):
    for i, a in enumerate(args):
        if a.startswith("--format="):
            return a[len("--format="):]
        if a == "--format" and i + 1 < len(args):
            return args[i + 1]
    return "json"


def check_output(args, out):
    """OUT, what a run with ARGS printed, is the form ARGS ask for, line by
    line for JSON Lines."""
    lines = out.splitlines()
    assert out.endswith("\n") or not out, out
    if "--service-state" in args:
        assert len(lines) == 1, out
        SERVICE_STATE.validate(strict(lines[0]))
    elif output_format(args) == "jsonl":
        for line in lines:
            STREAM.validate(strict(line))
    else:
        assert len(lines) == 1, out
        STREAMS.validate(strict(lines[0]))
    for line in lines:
        WHOLE.validate(strict(line))
