# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""Golden files: a case's whole output held in a file under tests/e2e/golden/,
compared byte for byte. `ZSC_UPDATE_GOLDEN=1 meson test ...` writes them
instead, for a change meant to alter the output; `git diff` then shows it."""

import os
import re

FOLDER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                      "e2e", "golden")


def golden_path(request):
    """A case's file: its test file's topic, then its id or its name."""
    topic = request.node.module.__name__.rsplit(".", 1)[-1].replace("test_", "", 1)
    case = request.node.callspec.id if hasattr(request.node, "callspec") else (
        request.node.name.replace("test_", "", 1))
    name = re.sub(r"[^\w.,+-]+", "-", case)
    return os.path.join(FOLDER, topic, name + ".txt")


def check_golden(request, text):
    path = golden_path(request)
    if os.environ.get("ZSC_UPDATE_GOLDEN") == "1":
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(text)
        return
    with open(path, encoding="utf-8", newline="") as f:
        held = f.read()
    assert text == held, "%s: ZSC_UPDATE_GOLDEN=1 rewrites it" % os.path.relpath(path, FOLDER)
