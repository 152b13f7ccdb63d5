# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""The Grafana dashboard of examples/grafana/ against @grafana/schema's
Dashboard type, which only the npm registry has: TypeScript checks the model,
written as an object literal, so a misspelt field or a wrong kind of value
fails. Skipped, saying why, without node and npm or the registry; the
packages are kept outside the clone (scripts/cache-dir.sh)."""

import os
import shutil
import subprocess

import pytest

SOURCE = os.environ["ZSC_SOURCE_ROOT"]
DASHBOARD = os.path.join(SOURCE, "examples", "grafana", "zem-stream-fleet.json")
# The versions checked against, pinned so a new release changes no result.
PACKAGES = ["@grafana/schema@13.2.3", "typescript@5.9.3"]


@pytest.fixture(scope="module")
def modules():
    if not (shutil.which("node") and shutil.which("npm")):
        pytest.skip("needs node and npm, which Debian has as nodejs and npm")
    cache = subprocess.run([os.path.join(SOURCE, "scripts", "cache-dir.sh")],
                           capture_output=True, text=True, check=True).stdout.strip()
    folder = os.path.join(cache, "npm", "-".join(p.replace("/", "+") for p in PACKAGES))
    tsc = os.path.join(folder, "node_modules", ".bin", "tsc")
    if not os.path.exists(tsc):
        os.makedirs(folder, exist_ok=True)
        proc = subprocess.run(["npm", "install", "--prefix", folder, "--no-audit", "--no-fund",
                               "--ignore-scripts", "--no-save"] + PACKAGES,
                              capture_output=True, text=True, timeout=300)
        if proc.returncode != 0 or not os.path.exists(tsc):
            pytest.skip("npm could not install %s: %s" % (" ".join(PACKAGES),
                                                          proc.stderr.strip()[-300:]))
    return folder


def check(modules, tmp_path, model_text):
    """tsc's answer on MODEL_TEXT given as a Dashboard."""
    (tmp_path / "node_modules").symlink_to(os.path.join(modules, "node_modules"))
    (tmp_path / "check.ts").write_text(
        'import type { Dashboard } from "@grafana/schema";\n'
        "export const dashboard: Dashboard = %s;\n" % model_text)
    proc = subprocess.run([os.path.join(modules, "node_modules", ".bin", "tsc"), "--noEmit",
                           "--strict", "--skipLibCheck", "--module", "nodenext",
                           "--moduleResolution", "nodenext", "check.ts"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=300)
    return proc.returncode, proc.stdout + proc.stderr


def test_dashboard_is_a_dashboard(modules, tmp_path):
    assert check(modules, tmp_path, open(DASHBOARD).read()) == (0, "")


@pytest.mark.parametrize("old, new", [
    pytest.param('"gridPos"', '"gridpos"', id="misspelt field"),
    pytest.param('"type": "query"', '"type": "queries"', id="no such variable type"),
    pytest.param('"schemaVersion": 39', '"schemaVersion": "39"', id="a string for a number"),
])
def test_a_wrong_model_fails(modules, tmp_path, old, new):
    text = open(DASHBOARD).read()
    assert old in text
    rc, out = check(modules, tmp_path, text.replace(old, new))
    assert rc != 0 and "error TS" in out, out
